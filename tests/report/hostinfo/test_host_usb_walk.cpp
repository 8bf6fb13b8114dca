// The USB walk, the port and SCSI lists over a fixture device tree laid out as
// the kernel lays it out.
#include "CDspHostInfo.h"
#include "CUsbHostDevInfo.h"
#include "platform/devices/FakeDevice.h"
#include "report/hostinfo/HostInfoTestSupport.h"
#include "support/SysfsTree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hostinfotest::LogCapture;
using testsupport::SysfsTree;

// Google Test creates a new fixture object for each test, so SetUp lays out the USB host again
// before every one of them.
class UsbWalk : public ::testing::Test {
protected:
    void SetUp() override { testsupport::AddUsbHost(t); }
    // Hubs are identified by their full path inside the fixture tree, and the device identifiers
    // start with that path.
    QString Hub(const char* name) const { return QString::fromStdString(t.Path(std::string("sys/bus/usb/devices/") + name)); }

    SysfsTree t;
};

// An identifier is the hub path and port, then vendor, product, speed and two more fields. The
// list is read twice with one info object, to see what survives a second walk.
TEST_F(UsbWalk, TheListHoldsEveryDeviceOnEveryHubPort)
{
    LogCapture log;
    CDspHostInfo info;
    info.CreateHwInfoModel();
    info.GetUSBList();
    struct Expected {
        QString uuid;
        QString name;
    };
    // Hub by hub in the order of their paths. The keyboard's manufacturer alone keeps
    // its trailing blank; a one-character string carries no text; the platform's own
    // device is started when its device node opens.
    const Expected expected[] = {
        {Hub("1-2") + QStringLiteral("@3@|ffef|5678|high|--|Empty"), QStringLiteral("Vendor FFEF - USB Device 5678")},
        {Hub("usb1") + QStringLiteral("@1@|046d|c31c|low|KM|Empty"), QStringLiteral("Logitech ")},
        {Hub("usb1") + QStringLiteral("@4@|fffe|0001|unknown|PR|Empty"), QStringLiteral("Vendor FFFE - USB Device 0001")},
    };
    const QList<CHwGenericDevice*>& usb = *info.GetHostHwInfo()->m_plstUsbDevice;
    // An ASSERT, because the loop and the later checks index three entries.
    ASSERT_EQ(3, usb.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i].uuid.toStdString(), usb[i]->getUuid().toStdString());
        EXPECT_EQ(expected[i].name.toStdString(), usb[i]->getName().toStdString());
        EXPECT_EQ(VSO_DEV_USB_DEVICE, usb[i]->getDeviceType());
    }
    // The hub on a hub and the device the hub could not read are told apart only in the log.
    EXPECT_TRUE(log.Contains("Info: Device at port 2 is not connected to hub: " + Hub("usb1").toStdString()));
    EXPECT_TRUE(log.Contains("Info: Device at port 4 is not connected to hub: " + Hub("1-2").toStdString()));
    EXPECT_FALSE(log.Contains("can not detect port"));

    // A device that stays on its port keeps what was recorded for it; one that
    // moved to another port is a new entry.
    usb[2]->setVmUuid(QStringLiteral("{vm}"));
    // Recorded on the entry whose device node is about to disappear, so that the loss of both
    // values can be seen afterwards.
    usb[2]->setDeviceState(1);
    usb[1]->setVmUuid(QStringLiteral("{kbd}"));
    // Only the device node goes away; port, vendor and product stay the same. The identifier still
    // changes, from PR to PW in its fifth field, and what was recorded under the old one is not
    // carried over.
    std::filesystem::rename(t.Path("dev/bus/usb/001/006"), t.Path("dev/bus/usb/001/106"));
    info.GetUSBList();
    const QList<CHwGenericDevice*>& again = *info.GetHostHwInfo()->m_plstUsbDevice;
    ASSERT_EQ(3, again.size());
    // The keyboard's identifier did not change, so its recorded value is found again after the
    // second walk.
    EXPECT_EQ(QStringLiteral("{kbd}"), again[1]->getVmUuid());
    // Its device node is gone, so it now waits: another identifier.
    EXPECT_TRUE(again[2]->getUuid().endsWith(QStringLiteral("|PW|Empty")));
    EXPECT_EQ(QString(), again[2]->getVmUuid());
    EXPECT_EQ(0u, again[2]->getDeviceState());
    EXPECT_TRUE(log.Contains("isUsbDeviceStared() can't open device <" + t.Path("dev/bus/usb/001/006") + ">"));
}

// Reads single ports directly, without the list. An unusable port or hub gives an invalid object
// and one log line, and a missing hub is logged in the same words as a device that is no hub.
TEST_F(UsbWalk, OnePortOfOneHub)
{
    struct Case {
        const char* hub;
        uint32_t port;
        bool valid;
        uint16_t vendor, product;
        // The numbers correspond to the words in the list's identifiers: 0 is low, 2 is high and 3
        // is unknown.
        uint32_t speed;
        const char* manufacturer;
        const char* product_text;
        // Null where no particular line is expected; the log is then not checked.
        const char* log;
    };
    const Case cases[] = {
        {"usb1", 1, true, 0x046d, 0xc31c, 0, "  Logitech ", "", nullptr},
        {"usb1", 2, false, 0, 0, 0, "", "", "Info: Device at port 2 is not connected to hub"},  // a hub
        {"usb1", 3, false, 0, 0, 0, "", "", "Info: Device at port 3 is not connected to hub"},  // empty
        {"usb1", 4, true, 0xfffe, 0x0001, 3, "", "Vessora USB Device", nullptr},
        {"1-2", 3, true, 0xffef, 0x5678, 2, "", "", nullptr},
        {"1-2", 4, false, 0, 0, 0, "", "", "Info: Device at port 4 is not connected to hub"},  // short descriptor
        {"1-1", 1, false, 0, 0, 0, "", "", "Error: Can't open usb hub device"},                // not a hub
        {"nowhere", 1, false, 0, 0, 0, "", "", "Error: Can't open usb hub device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hub) + "@" + std::to_string(c.port));
        LogCapture log;
        CUsbHostDevInfo dev(Hub(c.hub), c.port);
        EXPECT_EQ(c.valid, dev.IsValid());
        if (c.log) {
            EXPECT_EQ(1u, log.Count(c.log));
        }
        // For an invalid object the ids, speed and texts in the table are mere fillers and are
        // never compared.
        if (!c.valid)
            continue;
        EXPECT_EQ(c.vendor, dev.GetVendorId());
        EXPECT_EQ(c.product, dev.GetProductId());
        EXPECT_EQ(c.speed, dev.GetSpeed());
        // The text is returned raw, with blanks on both sides. The list's name for the same device
        // has lost the leading ones: "  Logitech " becomes "Logitech ".
        EXPECT_EQ(std::string(c.manufacturer), dev.GetManufacturer().toStdString());
        EXPECT_EQ(std::string(c.product_text), dev.GetProduct().toStdString());
    }
}

// A name is a hub path, "@" and a port number; anything after a second "@" is ignored. An empty
// port, a port that is no number and a missing port all give an empty string instead of an error.
TEST_F(UsbWalk, DevicesNamedByTheirPhysicalObject)
{
    const QString usb1 = Hub("usb1");
    EXPECT_EQ(QStringLiteral("1-4"), CUsbHostDevInfo::GetPdoFromName(usb1 + QStringLiteral("@4")));
    // Hub paths compare without case.
    EXPECT_EQ(QStringLiteral("1-1"), CUsbHostDevInfo::GetPdoFromName(usb1.toUpper() + QStringLiteral("@1@rest")));
    EXPECT_EQ(QString(), CUsbHostDevInfo::GetPdoFromName(usb1 + QStringLiteral("@3")));
    EXPECT_EQ(QString(), CUsbHostDevInfo::GetPdoFromName(usb1 + QStringLiteral("@x")));
    EXPECT_EQ(QString(), CUsbHostDevInfo::GetPdoFromName(usb1));

    // True only for a port whose device is marked removable. Fixed, unstated and nonexistent all
    // count as not removable.
    EXPECT_TRUE(IsUsbDeviceRemovable(usb1 + QStringLiteral("@1")));
    EXPECT_FALSE(IsUsbDeviceRemovable(usb1 + QStringLiteral("@4")));  // fixed
    EXPECT_FALSE(IsUsbDeviceRemovable(Hub("1-2") + QStringLiteral("@3")));  // says nothing
    EXPECT_FALSE(IsUsbDeviceRemovable(usb1 + QStringLiteral("@9")));

    LogCapture log;
    EXPECT_TRUE(isUsbDeviceStared(QStringLiteral("1-4")));
    // The trailing blank makes this another name, and the failure is logged with the name as
    // given, blank included.
    EXPECT_FALSE(isUsbDeviceStared(QStringLiteral("1-4 ")));  // names compare exactly
    EXPECT_TRUE(log.Contains("isUsbDeviceStared() ther is no symbolic link for pdo <1-4 >"));
}

// The port is read as decimal and the two ids as hexadecimal; each lands in a two-byte field, low
// byte first. The hub text follows from byte 34 on in two-byte characters.
TEST(UsbTags, TheRecordCarriesTheTextsFields)
{
    auto device = std::make_shared<platform::FakeDevice>();
    // A single answer is queued, because only the first of the two calls below may reach the
    // device.
    device->Push(platform::FakeDevice::Answer::Success({}));
    platform::BindDevice("vso_usbtags_test", device);
    const platform::DeviceHandle handle = platform::OpenDevice("vso_usbtags_test");
    ASSERT_NE(platform::INVALID_DEVICE_HANDLE, handle);
    EXPECT_TRUE(UsbRequestControlForTags(handle, QStringLiteral("\\\\?\\usb#hub@12@|046d|c31c|x"), 0x220123));
    const std::vector<platform::FakeDevice::Request> requests = device->Requests();
    ASSERT_EQ(1u, requests.size());
    const std::vector<uint8_t>& r = requests[0].input;
    ASSERT_EQ(kUsbTagRequestSize, r.size());
    // 554 is 34 bytes of header plus 260 characters of two bytes each.
    EXPECT_EQ(554, r[0] | (r[1] << 8));
    EXPECT_EQ(0x046d, r[2] | (r[3] << 8));
    EXPECT_EQ(0xc31c, r[4] | (r[5] << 8));
    EXPECT_EQ(12, r[6] | (r[7] << 8));
    const std::string text = "\\??\\usb#hub";
    for (size_t i = 0; i < text.size(); ++i)
        EXPECT_EQ(text[i], r[34 + 2 * i]) << i;
    // The text is closed by a zero character, which has to fit into the 260 as well.
    EXPECT_EQ(0, r[34 + 2 * text.size()]);

    // A hub text longer than the record holds is refused, not cut.
    LogCapture log;
    // With 260 characters there is no room left for the closing zero, so the request fails before
    // anything is sent; the count below stays at one.
    EXPECT_FALSE(UsbRequestControlForTags(handle, QString(260, QLatin1Char('h')) + QStringLiteral("@1"), 0x220123));
    EXPECT_EQ(1u, device->Requests().size());
    EXPECT_TRUE(log.Contains("Error: ioctl 00220123 request failed (00000057)"));
    platform::CloseDevice(handle);
    platform::UnbindDevice("vso_usbtags_test");
}

TEST(HostPorts, ParallelSerialAndScsiDevicesAsTheReportListsThem)
{
    SysfsTree t;
    t.Mkdir("sys/class/parport/parport0");
    t.Write("dev/lp0", "");
    // This port exists only under proc and has no lp node, so its path falls back to dev/parport2.
    // The "default" directory next to it is not a port and must not be listed.
    t.Mkdir("proc/sys/dev/parport/parport2");
    t.Mkdir("proc/sys/dev/parport/default");
    t.Write("sys/class/tty/ttyS0/type", "4\n");
    t.Mkdir("sys/class/tty/ttyS0/device/driver");
    // Host, target and devices are nested directories, and each states its own DEVTYPE.
    const std::string host3 = "sys/devices/pci0000:00/0000:00:1f.0/host3";
    t.Write(host3 + "/uevent", "DEVTYPE=scsi_host\n");
    t.Write(host3 + "/target3:0:0/uevent", "DEVTYPE=scsi_target\n");
    // Four devices with the SCSI types 1 (tape), 0 (disk), 8 and 5 (optical); only the first and
    // the third are expected in the list.
    for (const auto& [name, type] : {std::pair<const char*, const char*>{"3:0:0:0", "1"}, {"3:0:1:0", "0"},
                                     {"3:0:2:0", "8"}, {"3:0:3:0", "5"}}) {
        const std::string dev = host3 + "/target3:0:0/" + name;
        t.Write(dev + "/uevent", "DEVTYPE=scsi_device\n");
        t.Write(dev + "/type", std::string(type) + "\n");
        // Vendor and model are padded with blanks, as SCSI reports them; the listed name joins
        // them with one blank and drops the padding.
        t.Write(dev + "/vendor", "HP      \n");
        t.Write(dev + "/model", "Ultrium 3-SCSI  \n");
    }
    // The target is relative to the link's own directory: three steps up from
    // sys/class/scsi_host/host3 lead to sys.
    t.Link("sys/class/scsi_host/host3/device", "../../../devices/pci0000:00/0000:00:1f.0/host3");

    CDspHostInfo info;
    info.CreateHwInfoModel();
    info.GetPortsList();
    info.GetSerialPortsList();
    info.GetScsiDevicesList();
    CHostHardwareInfo* hw = info.GetHostHwInfo();
    ASSERT_EQ(2, hw->m_plstParallelPort->size());
    EXPECT_EQ(QStringLiteral("Parallel Port 1 (LPT1)"), hw->m_plstParallelPort->at(0)->getName());
    EXPECT_EQ(QString::fromStdString(t.Path("dev/lp0")), hw->m_plstParallelPort->at(0)->getUuid());
    // The two numbers differ on purpose: the first counts the listed ports, the second is the
    // kernel's index plus one, so parport2 is the second port but LPT3.
    EXPECT_EQ(QStringLiteral("Parallel Port 2 (LPT3)"), hw->m_plstParallelPort->at(1)->getName());
    EXPECT_EQ(QString::fromStdString(t.Path("dev/parport2")), hw->m_plstParallelPort->at(1)->getUuid());
    EXPECT_EQ(VSO_DEV_PARALLEL_PORT, hw->m_plstParallelPort->at(0)->getDeviceType());

    ASSERT_EQ(1, hw->m_plstSerialPort->size());
    EXPECT_EQ(QStringLiteral("ttyS0"), hw->m_plstSerialPort->at(0)->getName());

    // Disks and optical drives are listed elsewhere; a tape drive gets the tape
    // interface in its path, another class the null one.
    ASSERT_EQ(2, hw->m_plstGenericScsiDevice->size());
    // The path carries the device's own address, so two drives with the same vendor and model
    // still get different identifiers.
    EXPECT_EQ(QStringLiteral("HP Ultrium 3-SCSI"), hw->m_plstGenericScsiDevice->at(0)->getName());
    EXPECT_EQ(QStringLiteral("\\\\?\\scsi#3:0:0:0#{53f5630b-b6bf-11d0-94f2-00a0c91efb8b}"),
              hw->m_plstGenericScsiDevice->at(0)->getUuid());
    EXPECT_EQ(QStringLiteral("\\\\?\\scsi#3:0:2:0#{00000000-0000-0000-0000-000000000000}"),
              hw->m_plstGenericScsiDevice->at(1)->getUuid());

    // The lists are filled once.
    info.GetPortsList();
    // A repeated call does not append the same ports again, whereas GetUSBList picks up changes on
    // its second call.
    EXPECT_EQ(2, hw->m_plstParallelPort->size());
}

} // namespace
