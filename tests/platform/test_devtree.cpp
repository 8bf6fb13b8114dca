// Device enumeration over a fixture device tree: which devices each class
// lists, their device paths and properties, and the child walks.
#include "platform/devtree/DeviceTree.h"
#include "platform/devtree/UsbHub.h"
#include "support/SysfsTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform;
using testsupport::SysfsTree;

// Builds a scratch tree of sys, dev and proc entries for each test, holding devices to list next
// to near misses that must be left out. The iterators take no root argument: the current SysfsTree
// decides what they read.
class DeviceTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Supplies the USB devices that the tests name as usb1, 1-1, 1-2 and so on. The rest of
        // SetUp adds the other classes.
        testsupport::AddUsbHost(t);
        // Disks: one with hardware behind it, the virtual ones without.
        const std::string sda = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
        t.Write(sda + "/uevent", "DEVTYPE=scsi_device\n");
        t.Write(sda + "/type", "0\n");
        // Vendor and model are padded with blanks, as SCSI reports them. The name test expects the
        // padding trimmed and the two joined as "ATA Fixture SSD".
        t.Write(sda + "/vendor", "ATA     \n");
        t.Write(sda + "/model", "Fixture SSD     \n");
        t.Write(sda + "/block/sda/size", "65536\n");
        t.Write(sda + "/block/sda/uevent", "DEVTYPE=disk\nDEVNAME=sda\n");
        // The target is relative to the directory holding the link: three steps up from
        // 0:0:0:0/block/sda is target0:0:0, and 0:0:0:0 below that is the disk's own SCSI device.
        t.Link(sda + "/block/sda/device", "../../../0:0:0:0");
        t.Link("sys/block/sda", "../devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda");
        // These have a size like a real disk but no "device" entry, and the disk class must list
        // none of them.
        for (const char* name : {"loop0", "zram0", "dm-0", "md0", "nbd0", "ram0"}) {
            t.Write(std::string("sys/devices/virtual/block/") + name + "/size", "2048\n");
            t.Link(std::string("sys/block/") + name, std::string("../devices/virtual/block/") + name);
        }
        // A size of 0, as for a drive with no medium, must not hide the optical drive.
        t.Write("sys/block/sr0/size", "0\n");
        t.Mkdir("sys/block/sr0/device");
        // The floppy has no "device" entry and is still expected in its own class, while the disk
        // list must leave it out.
        t.Write("sys/block/fd0/size", "2880\n");
        // A SCSI adapter with a tape drive behind its target.
        const std::string host3 = "sys/devices/pci0000:00/0000:00:1f.0/host3";
        t.Write(host3 + "/uevent", "DEVTYPE=scsi_host\n");
        t.Write(host3 + "/target3:0:0/uevent", "DEVTYPE=scsi_target\n");
        t.Write(host3 + "/target3:0:0/3:0:0:0/uevent", "DEVTYPE=scsi_device\n");
        // SCSI type 1 is a tape, which the child walk test reads back as the class "TapeDrive".
        t.Write(host3 + "/target3:0:0/3:0:0:0/type", "1\n");
        t.Write(host3 + "/target3:0:0/3:0:0:0/vendor", "HP      \n");
        t.Write(host3 + "/target3:0:0/3:0:0:0/model", "Ultrium 3-SCSI  \n");
        t.Mkdir(host3 + "/scsi_host/host3");
        // The class entry leads back to the adapter's node under sys/devices, where the target and
        // the tape hang. Without this link the walk from the adapter would have no children to
        // find.
        t.Link("sys/class/scsi_host/host3/device", "../../../devices/pci0000:00/0000:00:1f.0/host3");
        // Serial ports: a real UART, a placeholder and a console without hardware.
        t.Write("sys/class/tty/ttyS0/type", "4\n");
        t.Mkdir("sys/class/tty/ttyS0/device/driver");
        // ttyS1 has a driver just like ttyS0, so the type of 0 is what marks it as the
        // placeholder.
        t.Write("sys/class/tty/ttyS1/type", "0\n");
        t.Mkdir("sys/class/tty/ttyS1/device/driver");
        // No type file is written here, yet ttyUSB0 must be listed: a missing type does not count
        // as type 0.
        t.Mkdir("sys/class/tty/ttyUSB0/device/driver");
        t.Mkdir("sys/class/tty/tty0");
        // Parallel ports: one in sysfs with its printer device, one known to /proc only.
        t.Mkdir("sys/class/parport/parport0");
        // Because lp0 exists, parport0 is expected at dev/lp0. parport1 has no printer device and
        // falls back to dev/parport1.
        t.Write("dev/lp0", "");
        t.Mkdir("proc/sys/dev/parport/parport1");
        // This directory sits beside the port directories but is not a port, so the /proc scan
        // must skip it.
        t.Mkdir("proc/sys/dev/parport/default");
        // PCI functions.
        t.Write("sys/bus/pci/devices/0000:03:00.1/vendor", "0x1234\n");
        t.Write("sys/bus/pci/devices/0000:03:00.1/device", "0x0001\n");
    }

    // Gives the full path of a USB device inside the scratch tree, in the form that
    // devtree::NodeOf and UsbHubHandle::Open are given.
    std::string Usb(const std::string& name) const { return t.Path("sys/bus/usb/devices/" + name); }

    SysfsTree t;
};

// Both lists run in parallel: entry i of each describes the same device.
struct ClassCase {
    const char* what;
    const GUID* guid;
    std::vector<std::string> locations;  // LOCATION_INFORMATION in order
    std::vector<std::string> paths;      // device paths below the root, in order
};

TEST_F(DeviceTreeTest, EachClassListsItsPresentDevicesWithTheirPaths)
{
    const std::string usbDev = "sys/bus/usb/devices/";
    // Order is part of the expectation. Names sort as text, so "1-2" comes before "usb1". USB
    // device paths use three-digit bus and device numbers, not the port name: 1-1 has address 2 on
    // bus 1 and becomes dev/bus/usb/001/002, while the root hub is 001/001 although it is listed
    // last.
    const ClassCase cases[] = {
        {"usb hubs", &GUID_DEVINTERFACE_USB_HUB, {"1-2", "usb1"}, {usbDev + "1-2", usbDev + "usb1"}},
        {"usb devices",
         &GUID_DEVINTERFACE_USB_DEVICE,
         {"1-1", "1-2", "1-2.3", "1-2.4", "1-4", "usb1"},
         {"dev/bus/usb/001/002", "dev/bus/usb/001/003", "dev/bus/usb/001/004", "dev/bus/usb/001/005",
          "dev/bus/usb/001/006", "dev/bus/usb/001/001"}},
        {"hid functions", &GUID_DEVCLASS_HIDCLASS, {"1-1:1.0"}, {usbDev + "1-1:1.0"}},
        {"disks without the virtual block devices", &GUID_DEVINTERFACE_DISK, {"sda"}, {"dev/sda"}},
        {"optical drives", &GUID_DEVINTERFACE_CDROM, {"sr0"}, {"dev/sr0"}},
        {"floppy drives", &GUID_DEVINTERFACE_FLOPPY, {"fd0"}, {"dev/fd0"}},
        {"serial ports with hardware", &GUID_DEVINTERFACE_COMPORT, {"ttyS0", "ttyUSB0"}, {"dev/ttyS0", "dev/ttyUSB0"}},
        {"parallel ports", &GUID_DEVINTERFACE_PARALLEL, {"parport0", "parport1"}, {"dev/lp0", "dev/parport1"}},
        {"pci functions", &GUID_BUS_PCI_FUNCTIONS, {"0000:03:00.1"}, {"sys/bus/pci/devices/0000:03:00.1"}},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> locations, paths;
        for (SetupDiInterfaceIterator it(c.guid); it.IsValid(); it.Next()) {
            // Zero stands for no node, so a listed device must have something else.
            EXPECT_NE(0u, it.GetDevInst());
            locations.push_back(it.GetStringProperty(SPDRP_LOCATION_INFORMATION).toStdString());
            paths.push_back(it.GetDevicePath().toStdString());
        }
        std::vector<std::string> want;
        for (const std::string& p : c.paths)
            want.push_back(t.Path(p));
        EXPECT_EQ(c.locations, locations);
        EXPECT_EQ(want, paths);
    }
}

TEST_F(DeviceTreeTest, AWalkWithNothingToListIsInvalidAtOnceAndStaysSo)
{
    const GUID unknown = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    SetupDiDeviceIterator none(&unknown, DIGCF_PRESENT);
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(0u, none.GetDevInst());
    EXPECT_TRUE(none.GetStringProperty(SPDRP_LOCATION_INFORMATION).isNull());

    // Constructing a second tree redirects the walks that follow, so neither iterator below sees
    // the fixture's parallel ports or its sr0.
    SysfsTree empty;  // a host with no parallel port at all
    SetupDiInterfaceIterator ports(&GUID_DEVINTERFACE_PARALLEL);
    EXPECT_FALSE(ports.IsValid());
    EXPECT_TRUE(ports.GetDevicePath().isNull());

    SetupDiDeviceIterator cdrom(&GUID_DEVINTERFACE_CDROM, DIGCF_PRESENT);
    // Next on a walk that is already over must be harmless, however often it is called.
    cdrom.Next();
    cdrom.Next();
    EXPECT_FALSE(cdrom.IsValid());
}

struct PropertyCase {
    const char* device;  // under sys/bus/usb/devices
    uint32_t property;
    const char* text;  // nullptr: a null string
};

TEST_F(DeviceTreeTest, UsbPropertiesReadAsWindowsNamesThem)
{
    // Ids carry four upper-case hex digits each for vendor, product and revision. The interface
    // 1-1:1.0 gets the HID prefix and MI_00 in place of the revision, and its compatible id says
    // Class where a whole device says DevClass. The last two rows ask for texts this device does
    // not have.
    const PropertyCase cases[] = {
        {"1-1", SPDRP_HARDWAREID, "USB\\VID_046D&PID_C31C&REV_0100"},
        {"1-1", SPDRP_COMPATIBLEIDS, "USB\\DevClass_00&SubClass_00&Prot_00"},
        {"1-1:1.0", SPDRP_HARDWAREID, "HID\\VID_046D&PID_C31C&MI_00"},
        {"1-1:1.0", SPDRP_COMPATIBLEIDS, "USB\\Class_03&SubClass_01&Prot_01"},
        {"1-1:1.0", SPDRP_CLASS, "HIDClass"},
        {"1-2", SPDRP_DEVICEDESC, "USB2.0 Hub"},
        {"1-2", SPDRP_CLASS, "USB"},
        {"1-4", SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, "1-4"},
        {"1-1", SPDRP_DEVICEDESC, nullptr},
        {"1-1", SPDRP_FRIENDLYNAME, nullptr},
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.property));
        const QString value = devtree::NodeStringProperty(devtree::NodeOf(Usb(c.device)), c.property);
        // A null string means the property is absent. It is tested with isNull because converting
        // it to std::string would make it look the same as an empty text.
        if (c.text == nullptr)
            EXPECT_TRUE(value.isNull()) << value.toStdString();
        else
            EXPECT_EQ(std::string(c.text), value.toStdString());
    }
}

TEST_F(DeviceTreeTest, DwordPropertiesAreOnlyThoseStoredAsNumbers)
{
    uint32_t v = 77;
    EXPECT_TRUE(devtree::NodeDwordProperty(devtree::NodeOf(Usb("1-2.3")), SPDRP_ADDRESS, &v));
    // The address is the port on the parent hub, the last number in the name: 3 for 1-2.3.
    EXPECT_EQ(3u, v);
    EXPECT_TRUE(devtree::NodeDwordProperty(devtree::NodeOf(Usb("1-1")), SPDRP_CAPABILITIES, &v));
    EXPECT_EQ(CM_DEVCAP_REMOVABLE, v);
    EXPECT_TRUE(devtree::NodeDwordProperty(devtree::NodeOf(Usb("1-2")), SPDRP_CAPABILITIES, &v));
    // Zero is a valid answer here. The return value, not the number, tells whether the property
    // exists.
    EXPECT_EQ(0u, v);
    // A text property asked as a number, a root hub's address, an interface's address.
    v = 77;
    EXPECT_FALSE(devtree::NodeDwordProperty(devtree::NodeOf(Usb("1-1")), SPDRP_HARDWAREID, &v));
    EXPECT_FALSE(devtree::NodeDwordProperty(devtree::NodeOf(Usb("usb1")), SPDRP_ADDRESS, &v));
    EXPECT_FALSE(devtree::NodeDwordProperty(devtree::NodeOf(Usb("1-1:1.0")), SPDRP_ADDRESS, &v));
    // All three refusals must leave the output alone. It was set back to 77 because the last
    // successful read had stored 0.
    EXPECT_EQ(77u, v);
    // A number asked as text.
    EXPECT_TRUE(devtree::NodeStringProperty(devtree::NodeOf(Usb("1-1")), SPDRP_ADDRESS).isNull());
}

TEST_F(DeviceTreeTest, DeviceNamesFallBackToTheLocation)
{
    std::vector<std::string> names;
    for (SetupDiInterfaceIterator it(&GUID_DEVINTERFACE_COMPORT); it.IsValid(); it.Next())
        names.push_back(it.GetDeviceName().toStdString());
    // These ports have no descriptive text, so the name shown is the same as their location.
    EXPECT_EQ((std::vector<std::string>{"ttyS0", "ttyUSB0"}), names);
    SetupDiInterfaceIterator disk(&GUID_DEVINTERFACE_DISK);
    ASSERT_TRUE(disk.IsValid());
    EXPECT_EQ("ATA Fixture SSD", disk.GetDeviceName().toStdString());
    SetupDiInterfaceIterator lpt(&GUID_DEVINTERFACE_PARALLEL);
    ASSERT_TRUE(lpt.IsValid());
    // Printer ports are numbered from 1 in the display name, so parport0 becomes LPT1.
    EXPECT_EQ("Printer Port (LPT1)", lpt.GetDeviceName().toStdString());
}

TEST_F(DeviceTreeTest, ChildWalksShowTheDevicesWindowsWouldShow)
{
    struct Case {
        const char* what;
        DEVINST parent;
        std::vector<std::string> ids;
    };
    // The adapter's node is obtained by a class walk and not from a path. If the walk were empty,
    // its DEVINST would be 0 and the row below would repeat the "no node" case.
    SetupDiDeviceIterator adapter(&GUID_DEVCLASS_SCSIADAPTER, DIGCF_PRESENT);
    ASSERT_TRUE(adapter.IsValid());
    // A USB child's id is its vendor and product part without the revision, then a backslash and
    // its name in the tree. The last two rows must give an empty walk: a real node with no
    // children, and node 0.
    const Case cases[] = {
        // The root hub's own interface is not on a port.
        {"root hub", devtree::NodeOf(Usb("usb1")),
         {"USB\\VID_046D&PID_C31C\\1-1", "USB\\VID_05E3&PID_0608\\1-2", "USB\\VID_FFFE&PID_0001\\1-4"}},
        {"hub on a hub", devtree::NodeOf(Usb("1-2")), {"USB\\VID_FFEF&PID_5678\\1-2.3", "USB\\VID_1234&PID_0001\\1-2.4"}},
        // A device's children are its functions, not its endpoints.
        {"keyboard", devtree::NodeOf(Usb("1-1")), {"USB\\VID_046D&PID_C31C&MI_00\\1-1:1.0"}},
        // The target level is walked through.
        {"scsi adapter", adapter.GetDevInst(), {"SCSI\\3:0:0:0"}},
        {"no children", devtree::NodeOf(Usb("1-2.3")), {}},
        {"no node", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> ids;
        for (CmChildIterator it(c.parent); it.IsValid(); it.Next())
            ids.push_back(it.GetDeviceId().toStdString());
        EXPECT_EQ(c.ids, ids);
    }
    // A second walk from the same node starts afresh and reads the tape's properties, which come
    // from the type, vendor and model files written in SetUp.
    CmChildIterator tape(adapter.GetDevInst());
    ASSERT_TRUE(tape.IsValid());
    EXPECT_EQ("TapeDrive", tape.GetStringProperty(CM_DRP_CLASS).toStdString());
    EXPECT_EQ("HP Ultrium 3-SCSI", tape.GetStringProperty(CM_DRP_DEVICEDESC).toStdString());
    tape.Next();
    EXPECT_FALSE(tape.IsValid());
    // Once the walk is over the id reads as empty text and not as the last child's id.
    EXPECT_EQ("", tape.GetDeviceId().toStdString());
}

TEST_F(DeviceTreeTest, AnIdentifierTooLongForItsBufferEndsTheWalk)
{
    // With the "ROOT\" prefix this id would be 205 characters long. The name sorts between "a" and
    // "z", so the missing "z" in the result shows that the walk stops there and does not merely
    // skip one child.
    const std::string longName(200, 'x');
    t.Write("sys/devices/platform/bus/a/uevent", "\n");
    t.Write("sys/devices/platform/bus/" + longName + "/uevent", "\n");
    t.Write("sys/devices/platform/bus/z/uevent", "\n");
    std::vector<std::string> ids;
    for (CmChildIterator it(devtree::NodeOf(t.Path("sys/devices/platform/bus"))); it.IsValid(); it.Next())
        ids.push_back(it.GetDeviceId().toStdString());
    EXPECT_EQ((std::vector<std::string>{"ROOT\\a"}), ids);
}

TEST_F(DeviceTreeTest, HubPortsAnswerConnectionAndStringRequests)
{
    UsbHubHandle hub;
    EXPECT_FALSE(hub.Open(QString::fromStdString(Usb("1-1"))));  // not a hub
    ASSERT_TRUE(hub.Open(QString::fromStdString(Usb("usb1"))));
    UsbConnectionInfo info;
    // Ports count from 1 and match the last number in the device name, so port 1 of usb1 is 1-1.
    ASSERT_TRUE(hub.ConnectionInformation(1, &info));
    EXPECT_EQ(DeviceConnected, info.ConnectionStatus);
    EXPECT_EQ(UsbLowSpeed, info.Speed);
    EXPECT_EQ(2, info.DeviceAddress);
    EXPECT_FALSE(info.DeviceIsHub);
    // Bytes 8 and 9 of a USB device descriptor hold the vendor id, low byte first, so 0x046D puts
    // 0x6D at index 8.
    EXPECT_EQ(0x6d, info.DeviceDescriptor[8]);
    ASSERT_TRUE(hub.ConnectionInformation(2, &info));
    EXPECT_TRUE(info.DeviceIsHub);
    // Asking about an empty port still succeeds. The status field carries the news that nothing is
    // connected.
    ASSERT_TRUE(hub.ConnectionInformation(3, &info));
    EXPECT_EQ(NoDeviceConnected, info.ConnectionStatus);
    ASSERT_TRUE(hub.ConnectionInformation(4, &info));
    EXPECT_EQ(UsbSuperSpeed, info.Speed);

    uint8_t request[kUsbDescriptorRequestSize] = {};
    uint32_t returned = 0;
    // The arguments are port 1 and string index 1. The reply goes into the request buffer after
    // its header, which is why the descriptor is checked from byte 12 on.
    ASSERT_TRUE(hub.StringDescriptor(1, 1, request, &returned));
    // "  Logitech " as the kernel keeps it: 11 units.
    EXPECT_EQ(kUsbDescriptorRequestHeader + 2 + 22, returned);
    // The first descriptor byte is its whole length: 2 bytes of prefix plus 11 UTF-16 units of 2
    // bytes make 24. The next byte, 3, is the USB type for a string, and the blank after it shows
    // that the text is not trimmed.
    EXPECT_EQ(24, request[12]);
    EXPECT_EQ(3, request[13]);
    EXPECT_EQ(' ', request[14]);
    EXPECT_FALSE(hub.StringDescriptor(1, 7, request, &returned));  // no such string

    UsbHubHandle inner;
    ASSERT_TRUE(inner.Open(QString::fromStdString(Usb("1-2"))));
    // Port 4 of the inner hub is 1-2.4. The device is listed by the class walk, yet the port
    // reports a failed enumeration while the request itself succeeds.
    ASSERT_TRUE(inner.ConnectionInformation(4, &info));
    EXPECT_EQ(DeviceFailedEnumeration, info.ConnectionStatus);  // a short descriptor
}

} // namespace
