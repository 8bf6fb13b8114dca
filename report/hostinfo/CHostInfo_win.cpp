// The collection steps that read the host through the platform layer: memory,
// drives, ports, USB and SCSI devices, printers, the operating system and the
// processor. Devices are walked with the device enumeration iterators.
#include "CDspHostInfo.h"

#include "CUsbHostDevInfo.h"
#include "HostUtils.h"
#include "IdListReader.h"
#include "Logging.h"
#include "OsInfo.h"
#include "platform/cpu/Cpu.h"
#include "platform/devtree/DeviceTree.h"
#include "platform/devtree/UsbHub.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/os/TextFile.h"

#include <QFile>
#include <QMap>

#include <map>

#include <cmath>

#ifdef VSO_HAVE_CUPS
#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#endif

namespace {

constexpr const char* kCategory = "vvsHostInfo";
// Bit 29 of EDX in CPUID leaf 0x80000001 reports 64-bit long mode.
constexpr uint32_t kLongModeBit = 1u << 29;

// Tells what the processor can do, not what the system runs: a 32-bit system on a 64-bit processor
// gives true here. The running mode comes from GetHostOsMode.
bool HasLongMode()
{
    return (static_cast<uint32_t>(HostUtils::GetCpuidEdx(static_cast<int>(0x80000001u))) & kLongModeBit) != 0;
}

// MemTotal of /proc/meminfo in megabytes; false when it cannot be read.
bool ReadHostRamMb(uint32_t* ramMb)
{
    std::string text;
    if (!platform::ReadTextFile(platform::HostPath("/proc/meminfo"), &text, platform::kMaxAttributeFileSize))
        return false;
    for (const QByteArray& line : QByteArray(text.data(), static_cast<qsizetype>(text.size())).split('\n')) {
        if (!line.startsWith("MemTotal:"))
            continue;
        // "MemTotal:       16307244 kB" loses its nine-character label, and simplified() shrinks
        // the padding, which leaves the fields "16307244" and "kB".
        const QList<QByteArray> fields = line.mid(9).simplified().split(' ');
        bool ok = false;
        const quint64 kb = fields.value(0).toULongLong(&ok);
        // fields.value() yields an empty array for a missing field, so a cut-off line fails here
        // instead of reading past the list. For the line above the result is 16307244 / 1024 =
        // 15925 MB, rounded down. `ramMb` is written on success and otherwise left alone.
        if (!ok || fields.value(1) != "kB")
            return false;
        *ramMb = static_cast<uint32_t>(std::min<quint64>(kb / 1024, UINT32_MAX));
        return true;
    }
    return false;
}

// Vendor and product names from the USB id list the system ships (usb.ids).
class UsbIdTable {
public:
    static const UsbIdTable& Instance()
    {
        static const UsbIdTable table;
        return table;
    }
    // The pointer leads into the constant table and stays valid for the rest of the run; null
    // means that the id is not listed.
    const QString* Vendor(uint16_t vendor) const
    {
        const auto it = m_vendors.find(vendor);
        return it == m_vendors.end() ? nullptr : &it->second;
    }
    const QString* Product(uint16_t vendor, uint16_t product) const
    {
        // Product numbers are given out per vendor, so the vendor is part of the key: 0x1234 and
        // 0x0001 give 0x12340001.
        const auto it = m_products.find((static_cast<uint32_t>(vendor) << 16) | product);
        return it == m_products.end() ? nullptr : &it->second;
    }

private:
    UsbIdTable()
    {
        // Read without blocking and within a cap, as every other file.
        std::string text;
        // Without the list both maps stay empty, and GetUsbVendorProductName writes the numbers
        // instead of names.
        if (!platform::ReadTextFile("/usr/share/misc/usb.ids", &text, platform::kMaxSettingsFileSize))
            return;
        CIdListReader file("/usr/share/misc/usb.ids", std::move(text));
        uint32_t vendor = 0;
        bool inVendor = false;
        for (CIdListReader::Line read; file.Next(&read);) {
            // A line too long to read may have been a vendor's: its products are no one's.
            if (read.skipped) {
                // An indented line that was skipped keeps the current vendor; one at the margin
                // ends it.
                inVendor = inVendor && read.indented;
                continue;
            }
            const QString& line = read.text;
            if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
                continue;
            bool ok = false;
            if (!line.startsWith(QLatin1Char('\t'))) {
                // Device classes and the other lists follow the vendors.
                vendor = line.left(4).toUInt(&ok, 16);
                // Four hexadecimal digits are not enough: the space after them is required too, so
                // a longer word that happens to start with such letters is not taken for a vendor.
                inVendor = ok && line.size() > 4 && line[4] == QLatin1Char(' ');
                // Stops at the first line at the margin that is no vendor, but not before a vendor
                // has been found, so stray text ahead of the list does not end the reading.
                if (!inVendor && m_vendors.size() > 0)
                    break;
                if (inVendor)
                    m_vendors.emplace(static_cast<uint16_t>(vendor), line.mid(4).trimmed());
                continue;
            }
            // Two tabs mark an interface below a product, which has no place in these maps.
            if (!inVendor || line.startsWith(QStringLiteral("\t\t")))
                continue;
            const uint32_t product = line.mid(1, 4).toUInt(&ok, 16);
            // emplace keeps the first entry if an id is listed twice.
            if (ok)
                m_products.emplace((vendor << 16) | product, line.mid(5).trimmed());
        }
    }
    std::map<uint16_t, QString> m_vendors;
    std::map<uint32_t, QString> m_products;
};

// The word becomes part of the device id built by MakeUsbDeviceId, so changing one changes the ids
// of the devices concerned. Speeds without a case here read "unknown".
const char* UsbSpeedText(uint32_t speed)
{
    switch (speed) {
    case platform::UsbLowSpeed:
        return "low";
    case platform::UsbFullSpeed:
        return "full";
    case platform::UsbHighSpeed:
        return "high";
    default:
        return "unknown";
    }
}

} // namespace

// Refuses names that say nothing about the device: empty ones, generic descriptions and plain port
// labels. GetUSBList runs its candidates through this test and moves on to the next source when
// one fails.
bool CDspHostInfo::IsGoodUsbName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QStringLiteral("composite device"), Qt::CaseInsensitive) &&
           !name.contains(QStringLiteral("port_#"), Qt::CaseInsensitive) &&
           !name.contains(QStringLiteral("vessora usb device"), Qt::CaseInsensitive);
}

// The last resort for a name, and never empty: the parts not found are replaced by numbers, as in
// "Vendor 1234 - USB Device ABCD". A product is looked up once its vendor is known.
QString CDspHostInfo::GetUsbVendorProductName(uint8_t /*deviceClass*/, uint16_t vendor, uint16_t product)
{
    const UsbIdTable& table = UsbIdTable::Instance();
    const QString* vendorName = table.Vendor(vendor);
    const QString* productName = vendorName ? table.Product(vendor, product) : nullptr;
    return QStringLiteral("%1 - %2")
        .arg(vendorName ? *vendorName : QString::asprintf("Vendor %04X", vendor),
             productName ? *productName : QString::asprintf("USB Device %04X", product));
}

QString CDspHostInfo::MakeUsbDeviceId(const QString& location, uint16_t vendor, uint16_t product, const QString& speed,
                                      const QString& status, const QString& last)
{
    // All six texts go into one arg() call, which fills the markers in a single pass, so a percent
    // sign in the location is not taken for a marker. An example is
    // "hub@3@|1234|abcd|high|--|Empty".
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(location, QStringLiteral("%1").arg(vendor, 4, 16, QLatin1Char('0')),
             QStringLiteral("%1").arg(product, 4, 16, QLatin1Char('0')), speed, status, last);
}

void CDspHostInfo::GetUSBList()
{
    // Boot keyboards and mice, by the hardware ids of their HID functions.
    QStringList keyboardsAndMice;
    for (platform::SetupDiDeviceIterator it(&platform::GUID_DEVCLASS_HIDCLASS, platform::DIGCF_PRESENT); it.IsValid();
         it.Next()) {
        const QString compatible = it.GetStringProperty(platform::SPDRP_COMPATIBLEIDS);
        // Class 03 with subclass 01 is the HID boot interface; protocol 01 is the keyboard, 02 the
        // mouse. Other HID devices are not collected.
        if (compatible.isEmpty() ||
            !(compatible.contains(QStringLiteral("usb\\class_03&subclass_01&prot_01"), Qt::CaseInsensitive) ||
              compatible.contains(QStringLiteral("usb\\class_03&subclass_01&prot_02"), Qt::CaseInsensitive)))
            continue;
        const QString hardwareId = it.GetStringProperty(platform::SPDRP_HARDWAREID);
        if (!hardwareId.isEmpty())
            keyboardsAndMice.append(hardwareId);
    }

    // The old entries are kept aside until the new list is complete, because assignments to
    // virtual machines live in them. clear() drops the pointers without deleting the objects,
    // which `old` now owns.
    QList<CHwGenericDevice*> old = *m_pHostHwInfo->m_plstUsbDevice;
    m_pHostHwInfo->m_plstUsbDevice->clear();

    for (platform::SetupDiInterfaceIterator hub(&platform::GUID_DEVINTERFACE_USB_HUB); hub.IsValid(); hub.Next()) {
        const QString hubPath = hub.GetDevicePath();
        for (platform::CmChildIterator child(hub.GetDevInst()); child.IsValid(); child.Next()) {
            uint32_t port = 0;
            // The port number, together with the hub's path, addresses the device for the query
            // below, so a child without one cannot be described.
            if (!child.GetDwordProperty(platform::CM_DRP_ADDRESS, &port)) {
                VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetUSBList", "[HOSTINFO] Error: can not detect port for device");
                continue;
            }
            CUsbHostDevInfo dev(hubPath, port);
            if (!dev.IsValid())
                continue;
            QString status = QStringLiteral("--");
            // From "USB\VID_1234&PID_ABCD\..." this skips the four characters "USB\" and takes the
            // next 17, "VID_1234&PID_ABCD".
            const QString id = child.GetDeviceId().mid(4, 17);
            if (id.contains(QStringLiteral("vid_fffe&pid_0001"), Qt::CaseInsensitive)) {
                status = isUsbDeviceStared(child.GetStringProperty(platform::CM_DRP_PHYSICAL_DEVICE_OBJECT_NAME))
                             ? QStringLiteral("PR")
                             : QStringLiteral("PW");
            } else {
                // The collected hardware ids are longer than the vendor and product part, so that
                // part is searched for inside them. A match on one function marks the whole device
                // as "KM".
                for (const QString& km : keyboardsAndMice) {
                    if (km.contains(id, Qt::CaseInsensitive)) {
                        status = QStringLiteral("KM");
                        break;
                    }
                }
            }
            // Hub, port, ids, speed and status together form the identity. A device moved to
            // another port, or one whose status changed, therefore counts as a new device in the
            // comparison with the old list.
            const QString uuid =
                MakeUsbDeviceId(hubPath + QLatin1Char('@') + QString::number(port) + QLatin1Char('@'), dev.GetVendorId(),
                                dev.GetProductId(), QLatin1String(UsbSpeedText(dev.GetSpeed())), status,
                                QStringLiteral("Empty"));
            QString name = child.GetStringProperty(platform::CM_DRP_FRIENDLYNAME);
            // Name sources in order of preference: friendly name, the device's own manufacturer
            // and product texts, the system's description, and finally the USB id list, whose
            // result is used without a further test.
            if (!IsGoodUsbName(name)) {
                if (!dev.GetManufacturer().isEmpty())
                    name = dev.GetManufacturer().trimmed() + QLatin1Char(' ');
                if (!dev.GetProduct().isEmpty())
                    name += dev.GetProduct().trimmed();
                if (!IsGoodUsbName(name))
                    name = child.GetStringProperty(platform::CM_DRP_DEVICEDESC).trimmed();
                if (!IsGoodUsbName(name))
                    name = GetUsbVendorProductName(dev.GetDeviceClass(), dev.GetVendorId(), dev.GetProductId()).trimmed();
            }
            auto* device = new CHwGenericDevice(VSO_DEV_USB_DEVICE, name, uuid);
            // A device with the same identity as before keeps its virtual machine and its state,
            // so a refresh does not undo the assignment. Old entries without a match are dropped
            // with their settings.
            for (const CHwGenericDevice* before : old) {
                if (before->getUuid() == uuid) {
                    device->setVmUuid(before->getVmUuid());
                    device->setDeviceState(before->getDeviceState());
                    break;
                }
            }
            m_pHostHwInfo->addUsbDevice(device);
        }
    }
    // Deleted last, since the loop above reads from these objects.
    qDeleteAll(old);
}

// Derives the memory limits for virtual machines from the host's RAM, all in megabytes. First
// comes the amount that may be reserved, then the recommended maximum, which is computed from the
// reserved amount and not from the RAM.
void CDspHostInfo::GetMemorySettings()
{
    uint32_t ram = 256;
    if (!ReadHostRamMb(&ram))
        ram = 256;
    // The upper limit for one machine follows the processor's 64-bit ability, not the RAM present.
    const uint32_t maxVm = HasLongMode() ? 65536 : 8192;
    CHwMemorySettings* mem = m_pHostHwInfo->getMemorySettings();
    mem->setHostRamSize(ram);
    mem->setMinVmMemory(4);
    mem->setMaxVmMemory(maxVm);
    uint32_t reserved = 0;
    // Small hosts give 70 percent, but no less than the floor: 512 MB gives 358, while 200 MB
    // gives 140 and is raised to 168 or 128, whichever floor applies, if that is more.
    if (ram <= 1048) {
        reserved = ram * 70 / 100;
        const uint32_t floor = m_pHostHwInfo->getCpu()->getMode() != 0 ? 168 : 128;
        reserved = std::max(reserved, floor);
    } else if (ram > 3072) {
        // Large hosts keep a fixed 1024 MB for themselves: 16000 leaves 14976. The range between
        // the two limits uses 70 percent without a floor.
        reserved = ram - 1024;
    } else {
        reserved = ram * 70 / 100;
    }
    // Rounds down to a multiple of 4 MB: 2048 MB of RAM gives 1433, then 1432.
    reserved &= ~3u;
    mem->setReservedMemoryLimit(reserved);
    mem->setReservedMemoryMax(reserved);
    uint32_t recommended = 0;
    // The subtraction is done in signed 64-bit arithmetic because an unsigned 168 - 228 would wrap
    // to a huge number. Reserved amounts below 292 get 64; 1432 gives 1204, and 14976 gives 14661.
    if (static_cast<int64_t>(reserved) - 228 < 64)
        recommended = 64;
    else if (reserved <= 3072)
        recommended = reserved - 228;
    else
        recommended = reserved - 315;
    // The recommendation never exceeds what one machine may have, which matters on a large host
    // without long mode.
    mem->setRecommendedMaxMemory(recommended < maxVm ? recommended : maxVm);
}

// Drives are named by their device paths: there are no drive letters here.
void CDspHostInfo::GetFloppyList()
{
    // A filled list is kept; RefreshDevices empties it first to have the drives read again.
    if (!m_pHostHwInfo->m_plstFloppyDisk->isEmpty())
        return;
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_FLOPPY); it.IsValid(); it.Next()) {
        // 2880 sectors of 512 bytes: the 3.5-inch 1.44 MB geometry.
        std::string sectors;
        if (!platform::devtree::ReadAttribute(platform::devtree::NodePath(it.GetDevInst()), "size", &sectors) ||
            sectors != "2880")
            continue;
        const QString dev = it.GetDevicePath();
        m_pHostHwInfo->addFloppyDisk(
            new CHwGenericDevice(VSO_DEV_FLOPPY_DISK, QStringLiteral("Floppy Drive (%1:)").arg(dev), dev));
    }
}

void CDspHostInfo::GetCdRomList()
{
    // Unlike the floppy and port steps, this one does not look whether the list is filled. A
    // caller has to start from an empty list, or the drives would appear twice.
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_CDROM); it.IsValid(); it.Next()) {
        const QString dev = it.GetDevicePath();
        m_pHostHwInfo->addCdROM(new CHwGenericDevice(VSO_DEV_CDROM, QStringLiteral("%1: ").arg(dev), dev));
    }
}

void CDspHostInfo::GetSerialPortsList()
{
    if (!m_pHostHwInfo->m_plstSerialPort->isEmpty())
        return;
    // The device name is what is shown; the path is the id.
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_COMPORT); it.IsValid(); it.Next())
        m_pHostHwInfo->addSerialPort(new CHwGenericDevice(VSO_DEV_SERIAL_PORT, it.GetDeviceName(), it.GetDevicePath()));
}

// Each port's device path stands for the value's data, its friendly name
// ("Printer Port (LPT1)") gives the LPT name.
void CDspHostInfo::GetPortsList()
{
    if (!m_pHostHwInfo->m_plstParallelPort->isEmpty())
        return;
    uint32_t number = 0;
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_PARALLEL); it.IsValid(); it.Next()) {
        const QString text = it.GetDevicePath();
        // Paths that contain a dot are left out, as are ports without a path. The counter below
        // moves on for listed ports alone, so their numbers have no gaps.
        if (text.isEmpty() || text.contains(QLatin1Char('.')))
            continue;
        const QString friendly = it.GetStringProperty(platform::SPDRP_FRIENDLYNAME);
        // In "Printer Port (LPT1)" the last "LPT" starts at position 14, and four characters from
        // there give "LPT1".
        const QString lpt = friendly.mid(friendly.lastIndexOf(QStringLiteral("LPT")), 4);
        ++number;
        m_pHostHwInfo->addParallelPort(new CHwGenericDevice(
            VSO_DEV_PARALLEL_PORT, QStringLiteral("Parallel Port ") + QString::number(number) + QStringLiteral(" (") + lpt +
                                       QLatin1Char(')'),
            text));
    }
}

#ifdef VSO_HAVE_CUPS
namespace {

// The print service gets a few seconds of its own ($VSO_CUPS_TIMEOUT_MS), so one
// that never answers cannot hold the report.
constexpr int kDefaultCupsTimeoutMs = 5000;

// The variable counts if the whole text is a number from 1 to 600000. "2000" gives 2000, while
// "2s", "0", an empty text or an unset variable give the default.
int CupsTimeoutMs()
{
    const char* text = std::getenv("VSO_CUPS_TIMEOUT_MS");
    char* end = nullptr;
    const long value = text ? std::strtol(text, &end, 10) : 0;
    return text && *text && *end == '\0' && value > 0 && value <= 600000 ? static_cast<int>(value)
                                                                          : kDefaultCupsTimeoutMs;
}

// Shared between GetPrintersList and the callback: the former sets the end, the latter reports
// through `passed` that it gave up.
struct CupsDeadline {
    std::chrono::steady_clock::time_point end;
    bool passed = false;
};

// Asked by libcups each time a wait runs out: go on waiting until the deadline.
int KeepWaitingForCups(http_t*, void* data)
{
    auto* deadline = static_cast<CupsDeadline*>(data);
    if (std::chrono::steady_clock::now() < deadline->end)
        return 1;
    // Returning 0 makes libcups abandon the request. The flag is needed because the destination
    // count alone does not tell a timeout from a service without printers.
    deadline->passed = true;
    return 0;
}

} // namespace
#endif

// The print system's destinations, all of them: the list has no size limit to overflow.
void CDspHostInfo::GetPrintersList()
{
    // A filled list is kept. In a build without CUPS support nothing follows, and the list stays
    // empty.
    if (!m_pHostHwInfo->m_plstPrinter->isEmpty())
        return;
#ifdef VSO_HAVE_CUPS
    const int limitMs = CupsTimeoutMs();
    const auto start = std::chrono::steady_clock::now();
    // The clock starts before the connection is made, so time spent connecting is taken from the
    // time left for the answer.
    CupsDeadline deadline{start + std::chrono::milliseconds(limitMs)};
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, limitMs, nullptr);
    // The time is compared with nine tenths of the limit, 4500 of 5000 ms, so a connection attempt
    // that ended slightly early still counts as timed out, while a quick refusal stays silent.
    if (http == nullptr) {
        // No print service is a normal answer; one that does not take the connection in time is worth a line.
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limitMs * 9 / 10))
            VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetPrintersList",
                    "The print service did not answer within %d ms; no printers are listed.", limitMs);
        return;
    }
    // Waits are cut into steps of a second, or of the whole limit if that is shorter (0.3 s for
    // 300 ms). After each step the callback compares with the deadline, so a short step keeps the
    // overrun small.
    httpSetTimeout(http, std::min(1.0, limitMs / 1000.0), KeepWaitingForCups, &deadline);
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(http, &dests);
    httpClose(http);
    // Whatever arrived before the deadline may be incomplete, so it is freed and not shown as the
    // full list.
    if (deadline.passed) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetPrintersList",
                "The print service did not answer within %d ms; no printers are listed.", limitMs);
        cupsFreeDests(count, dests);
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (dests[i].name == nullptr || dests[i].instance != nullptr)
            continue;  // an instance is the same printer with other options
        const QString name = QString::fromUtf8(dests[i].name);
        m_pHostHwInfo->addPrinter(new CHwGenericDevice(VSO_DEV_PRINTER, name, name));
    }
    cupsFreeDests(count, dests);
#endif
}

// Lists the children of the SCSI adapters that have no place of their own elsewhere, such as tape
// drives. RefreshDevices does not call this, so the list dates from the last RefreshHostInfo.
void CDspHostInfo::GetScsiDevicesList()
{
    if (!m_pHostHwInfo->m_plstGenericScsiDevice->isEmpty())
        return;
    // Maps a device class to the interface GUID that ends the device path; a class without an
    // entry gets the all-zero GUID.
    static const QMap<QString, QString> kInterfaces = {
        {QStringLiteral("DiskDrive"), QStringLiteral("{53f56307-b6bf-11d0-94f2-00a0c91efb8b}")},
        {QStringLiteral("Volume"), QStringLiteral("{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}")},
        {QStringLiteral("CDROM"), QStringLiteral("{53f56308-b6bf-11d0-94f2-00a0c91efb8b}")},
        {QStringLiteral("TapeDrive"), QStringLiteral("{53f5630b-b6bf-11d0-94f2-00a0c91efb8b}")},
    };
    for (platform::SetupDiDeviceIterator adapter(&platform::GUID_DEVCLASS_SCSIADAPTER, platform::DIGCF_PRESENT);
         adapter.IsValid(); adapter.Next()) {
        for (platform::CmChildIterator child(adapter.GetDevInst()); child.IsValid(); child.Next()) {
            const QString cls = child.GetStringProperty(platform::CM_DRP_CLASS);
            if (cls == QLatin1String("DiskDrive") || cls == QLatin1String("CDROM") || cls == QLatin1String("Volume") ||
                cls == QLatin1String("System"))
                continue;
            QString name = child.GetStringProperty(platform::CM_DRP_FRIENDLYNAME);
            if (name.isEmpty())
                name = child.GetStringProperty(platform::CM_DRP_DEVICEDESC);
            // Builds a Windows-style interface path from the device id: "SCSI\TAPE\1" becomes
            // "\\?\scsi#tape#1#" followed by the GUID.
            const QString path = QStringLiteral("\\\\?\\") +
                                 child.GetDeviceId().toLower().replace(QLatin1Char('\\'), QLatin1Char('#')) +
                                 QLatin1Char('#') +
                                 kInterfaces.value(cls, QStringLiteral("{00000000-0000-0000-0000-000000000000}"));
            m_pHostHwInfo->addGenericScsiDevice(new CHwGenericDevice(VSO_DEV_GENERIC_SCSI, name, path));
        }
    }
}

void CDspHostInfo::GetOsVersion()
{
    OsProductInfo info;
    // On failure the model's version entry keeps what it had, and the architecture is not set
    // either, because getSystemBitwise runs at the end of this method.
    if (!OsInfo::GetOsProductInfo(&info)) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetOsVersion",
                "CDspHostInfo::GetOsVersion() : GetVersionEx() failed. Err=%d",
                static_cast<int>(platform::GetLastError()));
        return;
    }
    CHwOsVersion* os = m_pHostHwInfo->getOsVersion();
    if (os == nullptr) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetOsVersion", "CDspHostInfo::GetOsVersion() : CHwOsVersion is NULL!");
        return;
    }
    os->setType(2);
    os->setMajor(info.major);
    os->setMinor(info.minor);
    os->setSubMinor(info.build);
    // Blank only when no name was found: a distribution may call itself "Unknown ...".
    if (info.productFound) {
        // Product "Name" with 5, 4 and 2 reads "Name Version 5.4.2".
        os->setStringPresentation(QStringLiteral("%1 Version %2.%3.%4")
                                      .arg(info.product)
                                      .arg(info.major)
                                      .arg(info.minor)
                                      .arg(info.build));
    } else {
        // The version numbers set above remain; just the text is blank.
        os->setStringPresentation(QString());
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetOsVersion", "Windows Unknown OS.");
    }
    getSystemBitwise();
}

// Called through GetCpuCommon, which sets the VT-x mode first. Count, model, 64-bit mode and speed
// are filled in here.
void CDspHostInfo::GetCpu()
{
    const int mode = HasLongMode() ? 1 : 0;
    platform::CpuInfo info;
    if (!platform::ReadCpuInfo(&info) || info.processorCount == 0) {
        // A cpuinfo that cannot be read (over its cap, say) still leaves the count of
        // processors the kernel has online; model and speed stay unknown.
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetCpu", "CDspHostInfo::GetCpu() : There is returned 0 processors!");
        // Starts again from an empty record, so half-read values from the failed attempt do not
        // reach the model.
        info = platform::CpuInfo();
        info.processorCount = platform::HostOnlineProcessorCount();
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetCpu", "CDspHostInfo::GetCpu() : %u processors are online.",
                info.processorCount);
    }
    CHwCpu* cpu = m_pHostHwInfo->getCpu();
    if (cpu == nullptr) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetCpu", "CDspHostInfo::GetCpu() : CHwCpu is NULL!");
        return;
    }
    cpu->setNumber(info.processorCount);
    // simplified() trims the name and shrinks runs of spaces, with which some processors pad it.
    cpu->setModel(QString::fromStdString(info.modelName).simplified());
    cpu->setMode(mode);
    // Converting a double outside the target's range is undefined in C++, so the bounds are tested
    // first; NaN fails them too and gives 0. The fraction is cut off: 2899.9 becomes 2899.
    cpu->setSpeed(info.mhz > 0 && info.mhz < 4294967295.0 ? static_cast<uint32_t>(info.mhz) : 0);
}
