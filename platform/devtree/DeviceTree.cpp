/*
 * Answers Windows-style device queries (class members, properties, children, device ids) from
 * sysfs. NodeOf resolves a device directory to its real path and gives it a number, the DEVINST;
 * later calls turn the number back into the path with NodePath and read the attributes afresh.
 * ClassMembers picks the directories for a GUID through a helper for that kind of device. The
 * SetupDi iterators walk that list and CmChildIterator walks a node's children, both from a
 * snapshot taken in the constructor. The node table is shared between callers and guarded by its
 * mutex.
 */
#include "platform/devtree/DeviceTree.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/os/TextFile.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace devtree {

namespace {

// Attributes end in a line end; blanks before it belong to the value (device strings keep them).
std::string TrimRight(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// stat follows links, so a link to a directory counts; sysfs lists class and bus members as such
// links.
bool IsDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a link counts even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Names of the directories (or links to them) in `dir`, in name order.
std::vector<std::string> ListDirs(const std::string& dir)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !IsDir(Join(dir, name)))
            continue;
        names.push_back(name);
    }
    // readdir promises no order; sorting makes walks repeatable. The order is by bytes, so
    // "ttyS10" comes before "ttyS2".
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links to the one real path; empty when the path does not exist. realpath allocates the
// buffer with malloc, hence free as the deleter.
std::string Resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
    return r ? std::string(r.get()) : std::string();
}

// A missing attribute and an empty one look the same here; use ReadAttribute where the difference
// matters.
std::string Attr(const std::string& dir, const char* name)
{
    std::string v;
    return ReadAttribute(dir, name, &v) ? v : std::string();
}

// Base 16 takes digits with or without "0x", so the USB form "1a2b" and the PCI form "0x1a2b" both
// read as 0x1A2B. A missing attribute gives 0.
uint32_t HexAttr(const std::string& dir, const char* name)
{
    return static_cast<uint32_t>(std::strtoul(Attr(dir, name).c_str(), nullptr, 16));
}

// The kernel's subsystem of a device directory.
std::string Subsystem(const std::string& dir)
{
    char target[PATH_MAX];
    // readlink writes no terminator, so the string is built from the length. A target such as
    // "../../../bus/usb" gives "usb".
    const ssize_t n = ::readlink(Join(dir, "subsystem").c_str(), target, sizeof target - 1);
    if (n > 0)
        return BaseName(std::string(target, static_cast<size_t>(n)));
    // Without the link, the kind is derived from DEVTYPE; type stays empty when uevent has no such
    // line, and the tests below then fall through to the path.
    std::string type;
    ReadUevent(dir, "DEVTYPE", &type);
    if (type == "usb_device" || type == "usb_interface")
        return "usb";
    if (type == "scsi_device" || type == "scsi_target" || type == "scsi_host")
        return "scsi";
    if (type == "disk" || type == "partition")
        return "block";
    // A device known only by where it is listed: /sys/block/X, /sys/class/C/X, /sys/bus/B/devices/X.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    // For /sys/class/tty/ttyS0 parent is /sys/class/tty and grand is /sys/class, so the answer is
    // "tty". For /sys/bus/usb/devices/1-2 grand is /sys/bus/usb, and its own parent ends in "bus",
    // so the answer is "usb".
    const std::string grand = parent.substr(0, parent.rfind('/'));
    if (BaseName(parent) == "block")
        return "block";
    if (BaseName(grand) == "class")
        return BaseName(parent);
    if (BaseName(parent) == "devices" && BaseName(grand.substr(0, grand.rfind('/'))) == "bus")
        return BaseName(grand);
    return std::string();
}

// The uevent value wins; the name is a fallback for USB only. Other devices without DEVTYPE give
// an empty type, which matches none of the callers' special cases.
std::string DevType(const std::string& dir)
{
    std::string type;
    if (ReadUevent(dir, "DEVTYPE", &type))
        return type;
    // USB devices are "N-P.P", their interfaces "N-P.P:C.I", root hubs "usbN".
    if (Subsystem(dir) == "usb")
        return BaseName(dir).find(':') != std::string::npos ? "usb_interface" : "usb_device";
    return std::string();
}

bool IsUsbHub(const std::string& dir) { return DevType(dir) == "usb_device" && Attr(dir, "bDeviceClass") == "09"; }

// The port of a USB device on its hub: the last number of "1-2.3".
bool UsbPort(const std::string& name, uint32_t* port)
{
    // Root hubs ("usb1") have no dash and interfaces ("1-2:1.0") have a colon; neither has a port,
    // and *port stays untouched.
    const size_t dash = name.find('-');
    if (dash == std::string::npos || name.find(':') != std::string::npos)
        return false;
    // "1-2.3" splits at the dot and gives 3; "1-2" has no dot, splits at the dash and gives 2.
    const size_t sep = name.find_last_of("-.");
    const std::string digits = name.substr(sep + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
    return true;
}

// The USB device an interface belongs to is its parent directory.
std::string UsbDeviceOfInterface(const std::string& dir) { return dir.substr(0, dir.rfind('/')); }

QString UsbIds(const std::string& device)
{
    return QString::asprintf("VID_%04X&PID_%04X", HexAttr(device, "idVendor") & 0xFFFF,
                             HexAttr(device, "idProduct") & 0xFFFF);
}

QString ScsiClass(const std::string& dir)
{
    const std::string type = Attr(dir, "type");
    // atoi would read an empty type as 0 and call the device a disk.
    if (type.empty())
        return QString();
    switch (std::atoi(type.c_str())) {
    case 0:
    case 7:
    case 14:
        return QStringLiteral("DiskDrive");
    case 1:
        return QStringLiteral("TapeDrive");
    case 2:
        return QStringLiteral("Printer");
    case 3:
        return QStringLiteral("Processor");
    case 5:
        return QStringLiteral("CDROM");
    case 6:
        return QStringLiteral("Image");
    case 8:
        return QStringLiteral("MediumChanger");
    case 13:
        return QStringLiteral("Enclosure");
    default:
        return QStringLiteral("SCSIDevice");
    }
}

QString BlockFriendlyName(const std::string& dir)
{
    const std::string device = Join(dir, "device");
    // SCSI pads these strings with blanks; simplified() drops them and joins inner runs into one.
    const QString model = QString::fromUtf8(Attr(device, "model")).simplified();
    if (model.isEmpty())
        return QString();
    QString vendor = QString::fromUtf8(Attr(device, "vendor")).simplified();
    // Buses such as virtio give a numeric vendor id, which names nothing.
    if (vendor.startsWith(QLatin1String("0x")))
        vendor.clear();
    return vendor.isEmpty() ? model : vendor + QLatin1Char(' ') + model;
}

// The table only grows: a number, once given, keeps naming the same path for the life of the
// process, even if the device goes away. byPath is the reverse map and has to gain an entry with
// each push to paths.
struct NodeTable {
    std::mutex mutex;
    std::vector<std::string> paths;  // node n is paths[n - 1]
    std::map<std::string, DEVINST> byPath;
};

NodeTable& Nodes()
{
    static NodeTable table;
    return table;
}

// The node is 0 when the directory no longer resolves; ClassMembers drops such members at the end.
ClassMember Member(const std::string& dir, const std::string& devicePath)
{
    ClassMember m;
    m.node = NodeOf(dir);
    m.devicePath = QString::fromStdString(devicePath);
    return m;
}

// Interfaces have a colon in their name ("1-2:1.0") and devices do not. The HID GUID picks
// interfaces of class 03, the hub GUID picks devices of class 09, and the remaining GUID takes the
// devices, hubs included.
void UsbMembers(const GUID& guid, std::vector<ClassMember>* out)
{
    const std::string root = HostPath("/sys/bus/usb/devices");
    for (const std::string& name : ListDirs(root)) {
        const std::string dir = Join(root, name);
        const bool isInterface = name.find(':') != std::string::npos;
        if (guid == GUID_DEVCLASS_HIDCLASS) {
            if (isInterface && Attr(dir, "bInterfaceClass") == "03")
                out->push_back(Member(dir, dir));
        } else if (guid == GUID_DEVINTERFACE_USB_HUB) {
            // The hub is reached through its sysfs node, which answers the port requests.
            if (!isInterface && Attr(dir, "bDeviceClass") == "09")
                out->push_back(Member(dir, dir));
        } else if (!isInterface) {
            std::string devName;
            if (!ReadUevent(dir, "DEVNAME", &devName)) {
                const unsigned bus = static_cast<unsigned>(std::atoi(Attr(dir, "busnum").c_str()));
                const unsigned num = static_cast<unsigned>(std::atoi(Attr(dir, "devnum").c_str()));
                char buf[32];
                // Rebuilds the usual node name from the numbers: bus 1 and device 4 give
                // "bus/usb/001/004". The remainder caps both at three digits, so the text fits
                // buf.
                std::snprintf(buf, sizeof buf, "bus/usb/%03u/%03u", bus % 1000, num % 1000);
                devName = buf;
            }
            out->push_back(Member(dir, HostPath("/dev/" + devName)));
        }
    }
}

void BlockMembers(const GUID& guid, std::vector<ClassMember>* out)
{
    const std::string root = HostPath("/sys/block");
    for (const std::string& name : ListDirs(root)) {
        const std::string dir = Join(root, name);
        const bool optical = name.rfind("sr", 0) == 0;
        const bool floppy = name.rfind("fd", 0) == 0;
        // A CD-ROM query keeps only "sr" names, a floppy query only "fd" names, and the disk query
        // drops both.
        if (guid == GUID_DEVINTERFACE_CDROM ? !optical : guid == GUID_DEVINTERFACE_FLOPPY ? !floppy : optical || floppy)
            continue;
        // Optical and floppy drives skip these tests: an empty drive is still listed.
        if (guid == GUID_DEVINTERFACE_DISK) {
            // Without hardware behind it (loop, zram, ram, dm, md, nbd) a block device is no disk drive.
            if (!Exists(Join(dir, "device")) || Attr(dir, "hidden") == "1")
                continue;
            // Drives without a medium.
            if (std::strtoull(Attr(dir, "size").c_str(), nullptr, 10) == 0)
                continue;
        }
        out->push_back(Member(dir, HostPath("/dev/" + name)));
    }
}

void SerialMembers(std::vector<ClassMember>* out)
{
    const std::string root = HostPath("/sys/class/tty");
    for (const std::string& name : ListDirs(root)) {
        const std::string dir = Join(root, name);
        // Only ports with hardware behind them; 8250 placeholders report UART type 0.
        if (!Exists(Join(dir, "device/driver")))
            continue;
        if (name.rfind("ttyS", 0) == 0 && Attr(dir, "type") == "0")
            continue;
        out->push_back(Member(dir, HostPath("/dev/" + name)));
    }
}

void ParallelMembers(std::vector<ClassMember>* out)
{
    // The parport class in sysfs; older kernels show the ports in /proc only.
    const std::string sys = HostPath("/sys/class/parport");
    const std::string proc = HostPath("/proc/sys/dev/parport");
    std::vector<std::string> names = ListDirs(sys);
    for (const std::string& name : ListDirs(proc)) {
        if (name.rfind("parport", 0) == 0 && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // What follows "parport" (7 characters) has to be a number; a bare "parport" has none.
        if (name.rfind("parport", 0) != 0 || name.size() == 7 ||
            name.find_first_not_of("0123456789", 7) != std::string::npos)
            continue;
        const std::string dir = IsDir(Join(sys, name)) ? Join(sys, name) : Join(proc, name);
        // The printer device when the lp driver has the port, else the raw port.
        std::string dev = HostPath("/dev/lp" + name.substr(7));
        if (!Exists(dev))
            dev = HostPath("/dev/" + name);
        out->push_back(Member(dir, dev));
    }
}

void ScsiAdapterMembers(std::vector<ClassMember>* out)
{
    const std::string root = HostPath("/sys/class/scsi_host");
    for (const std::string& name : ListDirs(root)) {
        const std::string dir = Join(root, name);
        // The adapter's device node ("hostN") holds its targets and devices.
        const std::string device = IsDir(Join(dir, "device")) ? Join(dir, "device") : dir;
        // An adapter gets no device path, so SetupDiInterfaceIterator reports no detail for it.
        out->push_back(Member(device, std::string()));
    }
}

void PciMembers(std::vector<ClassMember>* out)
{
    const std::string root = HostPath("/sys/bus/pci/devices");
    for (const std::string& name : ListDirs(root))
        out->push_back(Member(Join(root, name), Join(root, name)));
}

} // namespace

// A value longer than limit is cut and still counts as read. Line ends stay in, unlike with
// ReadAttribute.
bool ReadAttributeBytes(const std::string& dir, const char* name, size_t limit, std::string* value)
{
    if (!ReadTextFile(Join(dir, name), value, kMaxAttributeFileSize))
        return false;
    if (value->size() > limit)
        value->resize(limit);
    return true;
}

bool ReadAttribute(const std::string& dir, const char* name, std::string* value)
{
    if (!ReadAttributeBytes(dir, name, 65536, value))
        return false;
    *value = TrimRight(*value);
    return true;
}

// Looks up one KEY=value line of the uevent file. *value is written only on success, so a default
// the caller put there survives a miss.
bool ReadUevent(const std::string& dir, const char* key, std::string* value)
{
    std::string text;
    if (!ReadAttributeBytes(dir, "uevent", 65536, &text))
        return false;
    // The equals sign belongs to the prefix, so "DEV" does not match "DEVNAME=sda".
    const std::string prefix = std::string(key) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        // A key holds no line feed, so a match lies within this line and the length below cannot
        // go under zero.
        if (text.compare(pos, prefix.size(), prefix) == 0) {
            *value = TrimRight(text.substr(pos + prefix.size(), eol - pos - prefix.size()));
            return true;
        }
        pos = eol + 1;
    }
    return false;
}

// Links are resolved first, so a device reached through /sys/class and through /sys/bus gets one
// number. 0 means no such directory.
DEVINST NodeOf(const std::string& sysfsDir)
{
    const std::string path = Resolved(sysfsDir);
    if (path.empty() || !IsDir(path))
        return 0;
    NodeTable& t = Nodes();
    std::lock_guard<std::mutex> guard(t.mutex);
    const auto it = t.byPath.find(path);
    if (it != t.byPath.end())
        return it->second;
    t.paths.push_back(path);
    // Taken after the push, so numbers start at 1 and 0 stays free for "no node".
    const DEVINST node = static_cast<DEVINST>(t.paths.size());
    t.byPath.emplace(path, node);
    return node;
}

// Returns a copy made under the lock, since a push by another thread may move the vector's
// strings. The directory may have vanished since; attribute reads on it then give nothing.
std::string NodePath(DEVINST node)
{
    NodeTable& t = Nodes();
    std::lock_guard<std::mutex> guard(t.mutex);
    return node == 0 || node > t.paths.size() ? std::string() : t.paths[node - 1];
}

QString NodeStringProperty(DEVINST node, uint32_t spdrp)
{
    const std::string dir = NodePath(node);
    if (dir.empty())
        return QString();
    const std::string name = BaseName(dir);
    const std::string subsystem = Subsystem(dir);
    const std::string type = DevType(dir);
    switch (spdrp) {
    case SPDRP_FRIENDLYNAME:
        if (subsystem == "block")
            return BlockFriendlyName(dir);
        // "parport0" becomes LPT1: the kernel counts ports from 0, the LPT names from 1.
        if (name.rfind("parport", 0) == 0 && name.size() > 7)
            return QStringLiteral("Printer Port (LPT%1)").arg(std::atoi(name.c_str() + 7) + 1);
        return QString();
    case SPDRP_DEVICEDESC: {
        if (type == "scsi_device")
            return QString::fromUtf8(Attr(dir, "vendor") + " " + Attr(dir, "model")).simplified();
        std::string product;
        return ReadAttribute(dir, "product", &product) ? QString::fromUtf8(product) : QString();
    }
    case SPDRP_LOCATION_INFORMATION:
    case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
        return QString::fromStdString(name);
    case SPDRP_HARDWAREID:
        if (type == "usb_device")
            return QStringLiteral("USB\\%1&REV_%2").arg(UsbIds(dir), QString::asprintf("%04X", HexAttr(dir, "bcdDevice") & 0xFFFF));
        // Vendor and product ids sit on the device, so they are read from the parent directory.
        // Interface 1 of a HID device gives "HID\VID_1A2B&PID_0003&MI_01".
        if (type == "usb_interface") {
            const std::string device = UsbDeviceOfInterface(dir);
            const bool hid = Attr(dir, "bInterfaceClass") == "03";
            return QStringLiteral("%1\\%2&MI_%3")
                .arg(hid ? QStringLiteral("HID") : QStringLiteral("USB"), UsbIds(device),
                     QString::asprintf("%02X", HexAttr(dir, "bInterfaceNumber") & 0xFF));
        }
        if (subsystem == "pci")
            return QString::asprintf("PCI\\VEN_%04X&DEV_%04X", HexAttr(dir, "vendor") & 0xFFFF,
                                     HexAttr(dir, "device") & 0xFFFF);
        return QString();
    case SPDRP_COMPATIBLEIDS:
        if (type == "usb_interface")
            return QString::asprintf("USB\\Class_%02X&SubClass_%02X&Prot_%02X", HexAttr(dir, "bInterfaceClass") & 0xFF,
                                     HexAttr(dir, "bInterfaceSubClass") & 0xFF, HexAttr(dir, "bInterfaceProtocol") & 0xFF);
        if (type == "usb_device")
            return QString::asprintf("USB\\DevClass_%02X&SubClass_%02X&Prot_%02X", HexAttr(dir, "bDeviceClass") & 0xFF,
                                     HexAttr(dir, "bDeviceSubClass") & 0xFF, HexAttr(dir, "bDeviceProtocol") & 0xFF);
        return QString();
    case SPDRP_CLASS:
        if (type == "scsi_device")
            return ScsiClass(dir);
        if (subsystem == "block")
            return name.rfind("sr", 0) == 0   ? QStringLiteral("CDROM")
                   : name.rfind("fd", 0) == 0 ? QStringLiteral("FloppyDisk")
                                              : QStringLiteral("DiskDrive");
        if (subsystem == "tty" || subsystem == "parport")
            return QStringLiteral("Ports");
        if (type == "usb_device")
            return IsUsbHub(dir) ? QStringLiteral("USB") : QStringLiteral("USBDevice");
        if (type == "usb_interface" && Attr(dir, "bInterfaceClass") == "03")
            return QStringLiteral("HIDClass");
        return QString::fromStdString(subsystem);
    default:
        return QString();
    }
}

// False means the device has no such value or the property is not supported; *out is then left
// alone.
bool NodeDwordProperty(DEVINST node, uint32_t spdrp, uint32_t* out)
{
    const std::string dir = NodePath(node);
    if (dir.empty() || out == nullptr)
        return false;
    switch (spdrp) {
    case SPDRP_ADDRESS:
        return DevType(dir) == "usb_device" && UsbPort(BaseName(dir), out);
    case SPDRP_CAPABILITIES: {
        // The attribute reads "removable" or "1" depending on the kind of device; another value
        // gives 0 with success, while a missing attribute gives false.
        std::string removable;
        if (!ReadAttribute(dir, "removable", &removable))
            return false;
        *out = (removable == "removable" || removable == "1") ? CM_DEVCAP_REMOVABLE : 0;
        return true;
    }
    default:
        return false;
    }
}

// Ids end in the directory name, which tells two equal devices apart: "USB\VID_1A2B&PID_0003\1-2"
// and the same with "1-3". Devices outside USB get their subsystem in capitals, as in "BLOCK\sda".
QString NodeDeviceId(DEVINST node)
{
    const std::string dir = NodePath(node);
    if (dir.empty())
        return QString();
    const QString name = QString::fromStdString(BaseName(dir));
    const std::string type = DevType(dir);
    if (type == "usb_device")
        return QStringLiteral("USB\\%1\\%2").arg(UsbIds(dir), name);
    if (type == "usb_interface")
        return QStringLiteral("USB\\%1&MI_%2\\%3")
            .arg(UsbIds(UsbDeviceOfInterface(dir)), QString::asprintf("%02X", HexAttr(dir, "bInterfaceNumber") & 0xFF),
                 name);
    std::string subsystem = Subsystem(dir);
    if (subsystem.empty())
        subsystem = "ROOT";
    return QString::fromStdString(subsystem).toUpper() + QLatin1Char('\\') + name;
}

// Lists the direct child devices in name order, with SCSI targets replaced by the devices below
// them. The test for a uevent file tells devices from plain sysfs directories such as "power".
std::vector<DEVINST> NodeChildren(DEVINST node)
{
    std::vector<DEVINST> children;
    const std::string dir = NodePath(node);
    if (dir.empty())
        return children;
    const bool hub = IsUsbHub(dir);
    for (const std::string& name : ListDirs(dir)) {
        const std::string child = Join(dir, name);
        // Links such as "subsystem", "driver" and "port" lead elsewhere in the tree.
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !Exists(Join(child, "uevent")))
            continue;
        const std::string type = DevType(child);
        if ((hub && type != "usb_device") || type == "usb_endpoint")
            continue;  // the hub's own interfaces and the endpoints are no child devices
        if (type == "scsi_target") {
            // A target is left out of the result and its own children take its place. The table's
            // lock is held only inside NodeOf and NodePath, so the recursion cannot block on it. A
            // target that has vanished is node 0 and gives no children.
            const std::vector<DEVINST> grand = NodeChildren(NodeOf(child));
            children.insert(children.end(), grand.begin(), grand.end());
            continue;
        }
        if (const DEVINST n = NodeOf(child))
            children.push_back(n);
    }
    return children;
}

// False is for a GUID not handled here; a known class without devices gives true and an empty
// list. Old contents of *members are dropped either way.
bool ClassMembers(const GUID& guid, std::vector<ClassMember>* members)
{
    members->clear();
    if (guid == GUID_DEVCLASS_HIDCLASS || guid == GUID_DEVINTERFACE_USB_HUB || guid == GUID_DEVINTERFACE_USB_DEVICE)
        UsbMembers(guid, members);
    else if (guid == GUID_DEVINTERFACE_DISK || guid == GUID_DEVINTERFACE_CDROM || guid == GUID_DEVINTERFACE_FLOPPY)
        BlockMembers(guid, members);
    else if (guid == GUID_DEVINTERFACE_COMPORT)
        SerialMembers(members);
    else if (guid == GUID_DEVINTERFACE_PARALLEL)
        ParallelMembers(members);
    else if (guid == GUID_DEVCLASS_SCSIADAPTER)
        ScsiAdapterMembers(members);
    else if (guid == GUID_BUS_PCI_FUNCTIONS)
        PciMembers(members);
    else
        return false;
    // A directory that vanished while listed has no node.
    members->erase(std::remove_if(members->begin(), members->end(), [](const ClassMember& m) { return m.node == 0; }),
                   members->end());
    return true;
}

} // namespace devtree

SetupDiDeviceIterator::SetupDiDeviceIterator(const GUID* classGuid, uint32_t /*flags*/) : m_pClassGuid(classGuid)
{
    // Only present devices exist in sysfs, so every walk is a DIGCF_PRESENT one.
    if (classGuid == nullptr || !devtree::ClassMembers(*classGuid, &m_List))
        return;
    m_bHaveList = true;
    m_bValid = true;
    ReadElement();
}

void SetupDiDeviceIterator::ReadElement()
{
    // Once the end is reached m_bValid stays false, so a further Next moves only the index.
    if (!m_bValid)
        return;
    m_bValid = m_uIndex < m_List.size();
}

void SetupDiDeviceIterator::Next()
{
    ++m_uIndex;
    ReadElement();
}

// m_uIndex may lie past the list, so m_bValid has to be tested before the element is touched, here
// and in the getters below.
DEVINST SetupDiDeviceIterator::GetDevInst() const { return m_bValid ? m_List[m_uIndex].node : 0; }

QString SetupDiDeviceIterator::GetStringProperty(uint32_t property) const
{
    if (!m_bValid)
        return QString();
    return devtree::NodeStringProperty(m_List[m_uIndex].node, property);
}

bool SetupDiDeviceIterator::GetDwordProperty(uint32_t property, uint32_t* out) const
{
    if (!m_bValid)
        return false;
    return devtree::NodeDwordProperty(m_List[m_uIndex].node, property, out);
}

// Takes the first non-empty of three properties. The location is the directory name, so an element
// without the first two still gets a name; after the end the fixed text is returned.
QString SetupDiDeviceIterator::GetDeviceName() const
{
    for (uint32_t p : {SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC, SPDRP_LOCATION_INFORMATION}) {
        const QString name = GetStringProperty(p);
        if (!name.isEmpty())
            return name;
    }
    return QStringLiteral("Unknown Device");
}

SetupDiInterfaceIterator::SetupDiInterfaceIterator(const GUID* interfaceGuid)
    : SetupDiDeviceIterator(interfaceGuid, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
{
    ReadInterface();
}

// Each listed device is its own interface, so element and interface never part.
void SetupDiInterfaceIterator::ReadInterface()
{
    // Cleared first so that the last path does not linger past the end.
    m_Detail.clear();
    m_bHaveDetail = false;
    if (!m_bValid)
        return;
    m_Detail = m_List[m_uIndex].devicePath;
    m_bHaveDetail = !m_Detail.isEmpty();
}

void SetupDiInterfaceIterator::Next()
{
    // The base step has to come first: ReadInterface reads at the index it sets.
    SetupDiDeviceIterator::Next();
    ReadInterface();
}

QString SetupDiInterfaceIterator::GetDevicePath() const { return m_bHaveDetail ? m_Detail : QString(); }

CmChildIterator::CmChildIterator(DEVINST parent)
{
    if (parent == 0)
        return;
    // The children are fetched once; devices added or removed later do not change the walk.
    m_Children = devtree::NodeChildren(parent);
    m_Current = m_Children.empty() ? 0 : m_Children[0];
    ReadId();
}

void CmChildIterator::ReadId()
{
    // Validity rests on the id, not on the node: with a refused id m_Current stays set, and the
    // property getters, which test only m_Current, still answer.
    m_bValid = false;
    m_DeviceId.clear();
    if (m_Current == 0)
        return;
    const QString id = devtree::NodeDeviceId(m_Current);
    // An identifier that does not fit the buffer is refused, as the walk's end.
    if (id.isEmpty() || id.size() >= MAX_DEVICE_ID_LEN)
        return;
    m_DeviceId = id;
    m_bValid = true;
}

void CmChildIterator::Next()
{
    ++m_uPos;
    m_Current = m_uPos < m_Children.size() ? m_Children[m_uPos] : 0;
    ReadId();
}

QString CmChildIterator::GetStringProperty(uint32_t cmProperty) const
{
    // CM_DRP_* numbers are one above their SPDRP_* partners, so CM_DRP_DEVICEDESC (1) maps to
    // SPDRP_DEVICEDESC (0). A property of 0 names nothing and would wrap round on the subtraction.
    if (m_Current == 0 || cmProperty == 0)
        return QString();
    return devtree::NodeStringProperty(m_Current, cmProperty - 1);
}

bool CmChildIterator::GetDwordProperty(uint32_t cmProperty, uint32_t* out) const
{
    if (m_Current == 0 || cmProperty == 0)
        return false;
    return devtree::NodeDwordProperty(m_Current, cmProperty - 1, out);
}

} // namespace platform
