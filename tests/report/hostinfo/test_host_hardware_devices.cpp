// Host device entries (plain devices, network adapters, PCI functions) and the
// device list elements that hold them.
#include "HostHwDevices.h"
#include "report/hostinfo/HostHwTestData.h"

#include <QDomDocument>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace {

using hwtest::DoesNotFit;
using hwtest::Warning;

// Writes the device alone into a fresh document with an indent of one space. The element has to be
// appended first, as toString prints only what hangs in the document's tree.
QString DeviceText(const CHwGenericDevice& device)
{
    QDomDocument doc;
    doc.appendChild(device.toDeviceXmlElement(&doc));
    return doc.toString(1);
}

// ---------------------------------------------------------------------------
// Plain devices.

struct WriteCase {
    // The type code handed to the constructor and the exact text the writer must give for it.
    VSO_DEVICE_TYPE type;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and uses it to label the parameter, instead
// of dumping the struct's bytes. The other PrintTo functions here work the same way.
void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << "type " << c.type;
}

class HostHardwareDeviceWriter : public ::testing::TestWithParam<WriteCase> {};

// The VM id and the state are set for each type, so their absence from the expected text shows
// that the writer drops them: USB writes both, PCI only the state, the others neither.
TEST_P(HostHardwareDeviceWriter, ElementAndFieldsFollowTheTypeCode)
{
    CHwGenericDevice device(GetParam().type, QStringLiteral("n"), QStringLiteral("u"));
    device.setVmUuid(QStringLiteral("vm"));
    // Above 2147483647, so a writer that went through a signed 32-bit number would print a
    // negative value.
    device.setDeviceState(4000000000u);
    EXPECT_EQ(QString::fromLatin1(GetParam().text), DeviceText(device));
}

// The type code picks the element name. Code 7 has no element of its own and falls back to
// GenericDevice, the same as VSO_DEV_GENERIC.
INSTANTIATE_TEST_SUITE_P(
    Types, HostHardwareDeviceWriter,
    ::testing::Values(
        WriteCase{VSO_DEV_USB_DEVICE, "<UsbDevice>\n <Name>n</Name>\n <Uuid>u</Uuid>\n <VmUuid>vm</VmUuid>\n"
                                      " <DeviceState>4000000000</DeviceState>\n</UsbDevice>\n"},
        WriteCase{VSO_DEV_GENERIC_PCI, "<GenericPciDevice>\n <Name>n</Name>\n <Uuid>u</Uuid>\n"
                                       " <DeviceState>4000000000</DeviceState>\n</GenericPciDevice>\n"},
        WriteCase{VSO_DEV_FLOPPY_DISK, "<FloppyDisk>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</FloppyDisk>\n"},
        WriteCase{VSO_DEV_CDROM, "<CdROM>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</CdROM>\n"},
        WriteCase{VSO_DEV_HARD_DISK, "<HardDisk>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</HardDisk>\n"},
        WriteCase{VSO_DEV_NET_ADAPTER, "<NetworkAdapter>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</NetworkAdapter>\n"},
        WriteCase{VSO_DEV_SERIAL_PORT, "<SerialPort>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</SerialPort>\n"},
        WriteCase{VSO_DEV_PARALLEL_PORT, "<ParallelPort>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</ParallelPort>\n"},
        WriteCase{VSO_DEV_SOUND_OUTPUT, "<OutputDevice>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</OutputDevice>\n"},
        WriteCase{VSO_DEV_SOUND_MIXER, "<MixerDevice>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</MixerDevice>\n"},
        WriteCase{VSO_DEV_PRINTER, "<Printer>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</Printer>\n"},
        WriteCase{VSO_DEV_GENERIC_SCSI,
                  "<GenericScsiDevice>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</GenericScsiDevice>\n"},
        WriteCase{static_cast<VSO_DEVICE_TYPE>(7),
                  "<GenericDevice>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</GenericDevice>\n"},
        WriteCase{VSO_DEV_GENERIC, "<GenericDevice>\n <Name>n</Name>\n <Uuid>u</Uuid>\n</GenericDevice>\n"}));

TEST(HostHardwareDevice, DefaultDeviceHasAKnownTypeAndState)
{
    CHwGenericDevice device;
    EXPECT_EQ(VSO_DEV_GENERIC, device.getDeviceType());
    EXPECT_EQ(0u, device.getDeviceState());
    EXPECT_EQ(QStringLiteral("<GenericDevice>\n <Name></Name>\n <Uuid></Uuid>\n</GenericDevice>\n"),
              DeviceText(device));
    // Without a document no element can be created, and the writer answers with a null element.
    EXPECT_TRUE(device.toXmlElement(nullptr).isNull());
}

// The expected texts follow from a round trip through a zero-terminated UTF-8 string: the leading
// byte order mark is gone and the text ends at the first NUL, so "na", NUL, "me" is written as
// "na". The ">" stays unescaped, as QDom escapes only "<" and "&" in this text.
TEST(HostHardwareDevice, TextsAreWrittenAsTheyComeBackFromUtf8)
{
    CHwGenericDevice device(VSO_DEV_PRINTER, QString(QChar(0xFEFF)) + QStringLiteral("na") + QChar(0) +
                                                 QStringLiteral("me"),
                            QStringLiteral("u<&>") + QChar(0) + QStringLiteral("tail"));
    EXPECT_EQ(QStringLiteral("<Printer>\n <Name>na</Name>\n <Uuid>u&lt;&amp;></Uuid>\n</Printer>\n"),
              DeviceText(device));
}

// One document and the full state expected after reading it. typeBefore is the code the device has
// beforehand, which shows whether the tag replaced it or left it alone.
struct ReadCase {
    const char* name;
    const char* xml;
    VSO_DEVICE_TYPE typeBefore;
    int result;
    VSO_DEVICE_TYPE type;
    const char* deviceName;
    const char* uuid;
    const char* vmUuid;
    quint32 state;
    QStringList warnings;
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostHardwareDeviceReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HostHardwareDeviceReader, ReadsTheCommonFields)
{
    const ReadCase& c = GetParam();
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QString::fromUtf8(c.xml)));
    QDomElement element = doc.documentElement();
    // The device starts out with values in its fields, so a field the document does not hold must
    // come back empty or zero and cannot pass by having been empty already.
    CHwGenericDevice device(c.typeBefore, QStringLiteral("old"), QStringLiteral("old"));
    device.setVmUuid(QStringLiteral("old"));
    device.setDeviceState(9);
    // The second argument has no effect on any result expected here.
    EXPECT_EQ(c.result, device.fromXmlElement(&element, QStringLiteral("ignored")));
    // Holds for the failing cases as well: a plain device reports a missing name or id only
    // through its return code. The list cases below rely on the same thing when they expect an
    // error without text.
    EXPECT_EQ(QString(), device.getErrorMessage());
    EXPECT_EQ(c.warnings, device.getWarnings());
    EXPECT_EQ(c.type, device.getDeviceType());
    EXPECT_EQ(QString::fromUtf8(c.deviceName), device.getName());
    EXPECT_EQ(QString::fromUtf8(c.uuid), device.getUuid());
    EXPECT_EQ(QString::fromUtf8(c.vmUuid), device.getVmUuid());
    EXPECT_EQ(c.state, device.getDeviceState());
}

// Known tags set the type code, while GenericDevice and unknown tags keep the one before. The code
// is set before the fields are read, so the failing cases still show VSO_DEV_CDROM. The name is
// read before the id: without a name the id stays empty even though the document holds one, and
// without an id the name is already stored. Names are searched at any depth in document order, so
// a nested one standing earlier beats a direct child. A state of "busy" or "-1" reads as 0 with a
// warning, and reading still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostHardwareDeviceReader,
    ::testing::Values(
        ReadCase{"FloppyTagSetsTheCode", "<FloppyDisk><Name>f</Name><Uuid>A:</Uuid></FloppyDisk>", VSO_DEV_CDROM, 0,
                 VSO_DEV_FLOPPY_DISK, "f", "A:", "", 0, {}},
        ReadCase{"GenericDeviceKeepsTheCode", "<GenericDevice><Name>g</Name><Uuid>1</Uuid></GenericDevice>",
                 VSO_DEV_PRINTER, 0, VSO_DEV_PRINTER, "g", "1", "", 0, {}},
        ReadCase{"UnknownTagKeepsTheCode", "<Anything><Name>g</Name><Uuid>1</Uuid></Anything>", VSO_DEV_CDROM, 0,
                 VSO_DEV_CDROM, "g", "1", "", 0, {}},
        ReadCase{"UsbFields",
                 "<UsbDevice><Name>k</Name><Uuid>1-1</Uuid><VmUuid>{v}</VmUuid><DeviceState>3</DeviceState>"
                 "</UsbDevice>",
                 VSO_DEV_GENERIC, 0, VSO_DEV_USB_DEVICE, "k", "1-1", "{v}", 3, {}},
        ReadCase{"NoNameGivesSix", "<CdROM><Uuid>u</Uuid></CdROM>", VSO_DEV_GENERIC, CHwGenericDevice::NoName,
                 VSO_DEV_CDROM, "", "", "", 0, {}},
        ReadCase{"NoUuidGivesSevenAndKeepsTheName", "<CdROM><Name>n</Name></CdROM>", VSO_DEV_GENERIC,
                 CHwGenericDevice::NoUuid, VSO_DEV_CDROM, "n", "", "", 0, {}},
        ReadCase{"NestedNameFound", "<Printer><Info><Name>deep</Name></Info><Uuid>u</Uuid></Printer>",
                 VSO_DEV_GENERIC, 0, VSO_DEV_PRINTER, "deep", "u", "", 0, {}},
        ReadCase{"FirstNameInDocumentOrderWins",
                 "<Printer><Info><Name>deep</Name></Info><Name>direct</Name><Uuid>u</Uuid></Printer>",
                 VSO_DEV_GENERIC, 0, VSO_DEV_PRINTER, "deep", "u", "", 0, {}},
        ReadCase{"StateThatIsNoNumberReadsZeroAndIsReported",
                 "<UsbDevice><Name>k</Name><Uuid>u</Uuid><DeviceState>busy</DeviceState></UsbDevice>",
                 VSO_DEV_GENERIC, 0, VSO_DEV_USB_DEVICE, "k", "u", "", 0,
                 {DoesNotFit("CHwGenericDevice", "DeviceState", "busy", "0")}},
        ReadCase{"NegativeStateIsReported",
                 "<UsbDevice><Name>k</Name><Uuid>u</Uuid><DeviceState>-1</DeviceState></UsbDevice>",
                 VSO_DEV_GENERIC, 0, VSO_DEV_USB_DEVICE, "k", "u", "", 0,
                 {DoesNotFit("CHwGenericDevice", "DeviceState", "-1", "0")}}));

TEST(HostHardwareDevice, NullElementGivesFour)
{
    CHwGenericDevice device;
    // A null element is answered with a code of its own, not dereferenced.
    EXPECT_EQ(CHwGenericDevice::NoElement, device.fromXmlElement(nullptr, QString()));
}

TEST(HostHardwareDevice, CopyCarriesWhatTheWriterWritesAndTheTypeCode)
{
    CHwGenericDevice usb(VSO_DEV_USB_DEVICE, QStringLiteral("k"), QStringLiteral("u"));
    usb.setVmUuid(QStringLiteral("{vm}"));
    usb.setDeviceState(2);
    const CHwGenericDevice usbCopy(usb);
    EXPECT_EQ(DeviceText(usb), DeviceText(usbCopy));
    EXPECT_EQ(QStringLiteral("{vm}"), usbCopy.getVmUuid());
    EXPECT_EQ(2u, usbCopy.getDeviceState());

    // Code 20 is not a known type. The copy keeps the number, but the VM id is lost, since only
    // what the writer would write for the type is copied.
    CHwGenericDevice odd(static_cast<VSO_DEVICE_TYPE>(20), QStringLiteral("o"), QStringLiteral("1"));
    odd.setVmUuid(QStringLiteral("not written"));
    CHwGenericDevice oddCopy(odd);
    EXPECT_EQ(20, oddCopy.getDeviceType()) << "a code outside the table survives the copy";
    EXPECT_EQ(QStringLiteral("o"), oddCopy.getName());
    EXPECT_EQ(QString(), oddCopy.getVmUuid());

    // Assignment is held to the same rule as the copy constructor, here over a device that starts
    // from defaults.
    CHwGenericDevice assigned;
    assigned = usb;
    EXPECT_EQ(DeviceText(usb), DeviceText(assigned));
}

// ---------------------------------------------------------------------------
// Network adapters and PCI functions.

TEST(HostHardwareAdapter, DefaultAdapterText)
{
    CHwNetAdapter adapter;
    CHwNetAdapter other;
    // Each default adapter draws a new id, so the expected text below has to take the id from the
    // object.
    EXPECT_NE(adapter.getUuid(), other.getUuid());
    // A UUID has 36 characters; the two braces around it make 38.
    EXPECT_EQ(38, adapter.getUuid().size());
    EXPECT_EQ(VSO_DEV_NET_ADAPTER, adapter.getDeviceType());
    // The address, DNS and search domain lists are empty and leave no elements. toString(false)
    // indents by three spaces, unlike DeviceText above. 65535 is the default VLAN tag.
    EXPECT_EQ(QStringLiteral("<NetworkAdapter>\n   <Name></Name>\n   <Uuid>%1</Uuid>\n   <index>-1</index>\n"
                             "   <Type>1</Type>\n   <Enabled>0</Enabled>\n   <MacAddress></MacAddress>\n"
                             "   <ConfigureWithDhcp>0</ConfigureWithDhcp>\n   <DefaultGateway></DefaultGateway>\n"
                             "   <VLANTag>65535</VLANTag>\n</NetworkAdapter>\n")
                  .arg(adapter.getUuid()),
              adapter.toString(false));
}

TEST(HostHardwareAdapter, ValueConstructorAndOwnNameAndUuid)
{
    CHwNetAdapter adapter(VSO_DEV_NET_ADAPTER, QStringLiteral("eth1"), QStringLiteral("{id}"), 0x10000003,
                          QStringLiteral("00:11:22:33:44:55"), 7, true);
    EXPECT_EQ(0, adapter.getType());
    EXPECT_FALSE(adapter.getConfigureWithDhcp());
    EXPECT_EQ(0x10000003, adapter.getIndex());
    EXPECT_EQ(7, adapter.getVLANTag());
    EXPECT_TRUE(adapter.getEnabled());
    EXPECT_TRUE(adapter.getDefaultGateway().isEmpty());

    // The calls go through a base reference to show that setName is virtual: the name lands in the
    // adapter's own field.
    CHwGenericDevice& device = adapter;
    device.setName(QStringLiteral("renamed"));
    EXPECT_EQ(QStringLiteral("renamed"), adapter.getName());
    // The qualified call bypasses virtual dispatch and reads the base class's separate field,
    // which still holds the constructor's value. Code that wants the adapter's current name must
    // not call it this way.
    EXPECT_EQ(QStringLiteral("eth1"), adapter.CHwGenericDevice::getName()) << "the device's own member stays";
    EXPECT_TRUE(adapter.toString(false).contains(QStringLiteral("<Name>renamed</Name>")));

    CHwNetAdapter copy(adapter);
    EXPECT_EQ(adapter.toString(false), copy.toString(false));
}

// children is put into the adapter element after the fixed fields. fitWarnings lists only the
// messages about values that do not fit.
struct AdapterCase {
    const char* name;
    const char* children;
    bool dhcp;
    quint16 vlan;
    qint32 index;
    QStringList fitWarnings;
};

void PrintTo(const AdapterCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostHardwareAdapterReader : public ::testing::TestWithParam<AdapterCase> {};

// The common fields are fixed so that reading succeeds, and the case adds what it wants to vary.
TEST_P(HostHardwareAdapterReader, DhcpRuleAndValueRanges)
{
    const AdapterCase& c = GetParam();
    CHwNetAdapter adapter;
    ASSERT_EQ(0, adapter.fromString(QStringLiteral("<NetworkAdapter><Name>n</Name><Uuid>u</Uuid><index>1</index>"
                                                   "<Type>0</Type><Enabled>1</Enabled>%1</NetworkAdapter>")
                                        .arg(QLatin1String(c.children))))
        << qPrintable(adapter.getErrorMessage());
    EXPECT_EQ(c.dhcp, adapter.getConfigureWithDhcp());
    EXPECT_EQ(c.vlan, adapter.getVLANTag());
    EXPECT_EQ(c.index, adapter.getIndex());
    QStringList fit;
    for (const QString& warning : adapter.getWarnings()) {
        // Optional tags the document leaves out each give an "is absent" warning. They are not the
        // point of these cases, so they are filtered out before comparing.
        if (!warning.endsWith(QStringLiteral(" is absent")))
            fit << warning;
    }
    EXPECT_EQ(c.fitWarnings, fit);
}

// An address in the document turns DHCP off even when its tag says 1. A missing VLAN tag reads
// 65535, but one out of range reads 0: "-1" is not wrapped round to 65535, and "65536" is reported
// instead of silently becoming 0. In the last case the document holds two index elements, 1 and
// then 4294967297, and the later one counts. Cutting it to 32 bits would give 1, so the expected 0
// shows that it was rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostHardwareAdapterReader,
    ::testing::Values(
        AdapterCase{"DhcpWithAnAddressIsNoDhcp",
                    "<NetAddress>10.0.0.2</NetAddress><ConfigureWithDhcp>1</ConfigureWithDhcp>", false, 65535, 1, {}},
        AdapterCase{"DhcpWithoutAddressStays", "<ConfigureWithDhcp>1</ConfigureWithDhcp>", true, 65535, 1, {}},
        AdapterCase{"LargestTag", "<VLANTag>65535</VLANTag>", false, 65535, 1, {}},
        AdapterCase{"TagAbove16BitsIsReported", "<VLANTag>65536</VLANTag>", false, 0, 1,
                    {DoesNotFit("CHwNetAdapter", "VLANTag", "65536", "0")}},
        AdapterCase{"NegativeTagIsReported", "<VLANTag>-1</VLANTag>", false, 0, 1,
                    {DoesNotFit("CHwNetAdapter", "VLANTag", "-1", "0")}},
        AdapterCase{"IndexAbove32BitsIsReported", "<index>4294967297</index>", false, 65535, 0,
                    {DoesNotFit("CHwNetAdapter", "index", "4294967297", "0")}}));

TEST(HostHardwareAdapter, PciFunctionDefaultsAndSignedState)
{
    CHwGenericPciDevice pci;
    EXPECT_EQ(VSO_DEV_GENERIC_PCI, pci.getDeviceType());
    EXPECT_NE(pci.getUuid(), CHwGenericPciDevice().getUuid());
    EXPECT_EQ(QStringLiteral("<GenericPciDevice>\n   <Name></Name>\n   <Uuid>%1</Uuid>\n   <Type>0</Type>\n"
                             "   <DeviceState>0</DeviceState>\n   <Supported>1</Supported>\n</GenericPciDevice>\n")
                  .arg(pci.getUuid()),
              pci.toString(false));

    // Type and Supported are left out, which gives the two warnings checked below but no failure.
    ASSERT_EQ(0, pci.fromString(QStringLiteral("<GenericPciDevice><Name>p</Name><Uuid>00:02.0</Uuid>"
                                               "<DeviceState>-2</DeviceState></GenericPciDevice>")));
    // -2 is kept as its unsigned 32-bit pattern, 4294967296 - 2 = 0xFFFFFFFE, and the writer turns
    // it back into -2.
    EXPECT_EQ(0xFFFFFFFEu, pci.getDeviceState());
    // Unlike the adapter, a PCI function's name read from the text is visible through the base
    // class's own getter.
    EXPECT_EQ(QStringLiteral("p"), pci.CHwGenericDevice::getName());
    EXPECT_TRUE(pci.toString(false).contains(QStringLiteral("<DeviceState>-2</DeviceState>")));
    EXPECT_EQ(QStringList({Warning("CHwGenericPciDevice", "Type"), Warning("CHwGenericPciDevice", "Supported")}),
              pci.getWarnings());
    // The same field also takes the unsigned form, so 4294967295 and -1 stand for the same stored
    // state. No clash arises, because the two ranges differ only in the upper half.
    ASSERT_EQ(0, pci.fromString(QStringLiteral("<GenericPciDevice><Name>p</Name><Uuid>u</Uuid>"
                                               "<DeviceState>4294967295</DeviceState></GenericPciDevice>")));
    EXPECT_EQ(0xFFFFFFFFu, pci.getDeviceState());
}

// ---------------------------------------------------------------------------
// List elements.

struct ListCase {
    // One document for a list element. The case holds a factory and not a node, since parameters
    // are copied and must not share a node between runs. check may be left empty.
    const char* name;
    std::function<std::unique_ptr<CBaseNode>()> make;
    const char* xml;
    int result;
    QString error;
    QStringList warnings;
    std::function<void(CBaseNode&)> check;
};

void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

// Returns a factory for the list type, with the new object handed out through its base class.
template <class L>
std::function<std::unique_ptr<CBaseNode>()> Make()
{
    return [] { return std::make_unique<L>(); };
}

// Wraps a check on the concrete list type so that it fits the common signature. The cast is not
// checked at run time, so Make and Check within a case must name the same type.
template <class L>
std::function<void(CBaseNode&)> Check(std::function<void(L&)> check)
{
    return [check](CBaseNode& node) { check(static_cast<L&>(node)); };
}

class HostHardwareListReader : public ::testing::TestWithParam<ListCase> {};

// The result, error text and warnings are compared exactly, including the order of the warnings.
TEST_P(HostHardwareListReader, ReadsByTheListRules)
{
    const ListCase& c = GetParam();
    std::unique_ptr<CBaseNode> node = c.make();
    EXPECT_EQ(c.result, node->fromString(QString::fromUtf8(c.xml)));
    EXPECT_EQ(c.error, node->getErrorMessage());
    EXPECT_EQ(c.warnings, node->getWarnings());
    // Calling an empty std::function would throw, hence the test first.
    if (c.check)
        c.check(*node);
}

const char kFloppy[] = "<FloppyDisk><Name>f</Name><Uuid>A:</Uuid></FloppyDisk>";

// An empty list succeeds with a warning, and elements of another item type are skipped. A failing
// item stops the reading: of three drives with a nameless second, only the first stays. BootCamp
// is true when absent, true for any non-zero number such as 2, and false for "yes" or an empty
// element. As an attribute it counts only if the element has children; without them the default
// stays and its absence is reported. Warnings of the items show up in the list's own. An adapter's
// error text is passed up, while a plain device has none to pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostHardwareListReader,
    ::testing::Values(
        ListCase{"EmptyList", Make<FloppyDisks>(), "<FloppyDisks/>", 0, QString(),
                 {Warning("FloppyDisks", "FloppyDisk")},
                 Check<FloppyDisks>([](FloppyDisks& l) { EXPECT_TRUE(l.m_lstFloppyDisk.isEmpty()); })},
        ListCase{"OtherItemElementsArePassedOver", Make<FloppyDisks>(),
                 "<FloppyDisks><CdROM><Name>c</Name><Uuid>D:</Uuid></CdROM>"
                 "<FloppyDisk><Name>f</Name><Uuid>A:</Uuid></FloppyDisk></FloppyDisks>",
                 0, QString(), {}, Check<FloppyDisks>([](FloppyDisks& l) {
                     // ASSERT leaves only this lambda, which is enough here: it guards the index
                     // access that follows.
                     ASSERT_EQ(1, l.m_lstFloppyDisk.size());
                     EXPECT_EQ(VSO_DEV_FLOPPY_DISK, l.m_lstFloppyDisk[0]->getDeviceType());
                 })},
        ListCase{"ItemWithoutNameFailsWithoutText", Make<CdROMs>(),
                 "<CdROMs><CdROM><Name>1</Name><Uuid>1</Uuid></CdROM><CdROM><Uuid>2</Uuid></CdROM>"
                 "<CdROM><Name>3</Name><Uuid>3</Uuid></CdROM></CdROMs>",
                 VSO_ERR_PARSE_VM_CONFIG, QString(), {}, Check<CdROMs>([](CdROMs& l) {
                     // The third drive is complete but is not in the list, as nothing after the
                     // failing one is read.
                     ASSERT_EQ(1, l.m_lstCdROM.size());
                     EXPECT_EQ(QStringLiteral("1"), l.m_lstCdROM[0]->getName());
                 })},
        ListCase{"WrongRootLeavesAnEmptyList", Make<HardDisks>(), "<Disks/>", VSO_ERR_PARSE_VM_CONFIG,
                 hwtest::WrongRoot("HardDisks", "Disks"), {},
                 Check<HardDisks>([](HardDisks& l) { EXPECT_TRUE(l.getBootCamp()); })},
        ListCase{"BootCampZero", Make<HardDisks>(), "<HardDisks><BootCamp>0</BootCamp></HardDisks>", 0, QString(),
                 {Warning("HardDisks", "HardDisk")},
                 Check<HardDisks>([](HardDisks& l) { EXPECT_FALSE(l.getBootCamp()); })},
        ListCase{"BootCampTwo", Make<HardDisks>(), "<HardDisks><BootCamp>2</BootCamp></HardDisks>", 0, QString(),
                 {Warning("HardDisks", "HardDisk")},
                 Check<HardDisks>([](HardDisks& l) { EXPECT_TRUE(l.getBootCamp()); })},
        ListCase{"BootCampYes", Make<HardDisks>(), "<HardDisks><BootCamp>yes</BootCamp></HardDisks>", 0, QString(),
                 {Warning("HardDisks", "HardDisk")},
                 Check<HardDisks>([](HardDisks& l) { EXPECT_FALSE(l.getBootCamp()); })},
        ListCase{"BootCampEmpty", Make<HardDisks>(), "<HardDisks><BootCamp/></HardDisks>", 0, QString(),
                 {Warning("HardDisks", "HardDisk")},
                 Check<HardDisks>([](HardDisks& l) { EXPECT_FALSE(l.getBootCamp()); })},
        ListCase{"BootCampAttributeWithAChild", Make<HardDisks>(),
                 "<HardDisks BootCamp=\"0\"><HardDisk><Name>d</Name><Size>1</Size><Uuid>u</Uuid><Type>0</Type>"
                 "<Index>0</Index></HardDisk></HardDisks>",
                 0, QString(), {Warning("CHwHardDisk", "Partition")}, Check<HardDisks>([](HardDisks& l) {
                     // The attribute takes effect here because the element has a child.
                     EXPECT_FALSE(l.getBootCamp());
                     EXPECT_EQ(1, l.m_lstHardDisk.size());
                 })},
        ListCase{"BootCampAttributeWithoutChildren", Make<HardDisks>(), "<HardDisks BootCamp=\"0\"/>", 0, QString(),
                 {Warning("HardDisks", "HardDisk"), Warning("HardDisks", "BootCamp")},
                 Check<HardDisks>([](HardDisks& l) { EXPECT_TRUE(l.getBootCamp()); })},
        ListCase{"SecondOutputDevicesIgnored", Make<SoundDevices>(),
                 "<SoundDevices><OutputDevices><OutputDevice><Name>a</Name><Uuid>0</Uuid></OutputDevice>"
                 "</OutputDevices><OutputDevices><OutputDevice><Name>b</Name><Uuid>1</Uuid></OutputDevice>"
                 "</OutputDevices><MixerDevices/></SoundDevices>",
                 0, QString(), {Warning("MixerDevices", "MixerDevice")}, Check<SoundDevices>([](SoundDevices& s) {
                     // Only the first OutputDevices element is read; the second is neither merged
                     // into it nor kept as a second child, as the count of 1 below shows.
                     ASSERT_EQ(1, s.getOutputDevices()->m_lstOutputDevice.size());
                     EXPECT_EQ(QStringLiteral("a"), s.getOutputDevices()->m_lstOutputDevice[0]->getName());
                     EXPECT_EQ(1, s.m_lstOutputDevices.size());
                 })},
        ListCase{"FailingSubListFailsTheSoundDevices", Make<SoundDevices>(),
                 "<SoundDevices><OutputDevices><OutputDevice><Name>a</Name></OutputDevice></OutputDevices>"
                 "</SoundDevices>",
                 VSO_ERR_PARSE_VM_CONFIG, QString(), {},
                 Check<SoundDevices>([](SoundDevices& s) { EXPECT_NE(nullptr, s.getOutputDevices()); })},
        ListCase{"AdapterListPassesTheAdaptersError", Make<NetworkAdapters>(),
                 "<NetworkAdapters><NetworkAdapter><Name>n</Name></NetworkAdapter></NetworkAdapters>",
                 VSO_ERR_PARSE_VM_CONFIG, hwtest::MinOccurs("CHwNetAdapter", "Uuid"), {},
                 Check<NetworkAdapters>([](NetworkAdapters& l) { EXPECT_TRUE(l.m_lstNetworkAdapter.isEmpty()); })},
        ListCase{"PciListReadsItsFunctions", Make<GenericPciDevices>(),
                 "<GenericPciDevices><GenericPciDevice><Name>p</Name><Uuid>u</Uuid><Type>6</Type>"
                 "<DeviceState>1</DeviceState><Supported>1</Supported></GenericPciDevice></GenericPciDevices>",
                 0, QString(), {}, Check<GenericPciDevices>([](GenericPciDevices& l) {
                     ASSERT_EQ(1, l.m_lstGenericPciDevice.size());
                     EXPECT_EQ(6, l.m_lstGenericPciDevice[0]->getType());
                     EXPECT_EQ(1u, l.m_lstGenericPciDevice[0]->getDeviceState());
                 })}));

TEST(HostHardwareList, MissingMixerDevicesKeepsTheChildAndEmptiesIt)
{
    // The mixer list is filled beforehand, so the test can tell an emptied child from one that was
    // left untouched or replaced.
    SoundDevices sound;
    MixerDevices* mixer = sound.getMixerDevices();
    mixer->m_lstMixerDevice.append(new CHwGenericDevice(VSO_DEV_SOUND_MIXER, QStringLiteral("m"), QStringLiteral("0")));
    ASSERT_EQ(0, sound.fromString(QStringLiteral("<SoundDevices><OutputDevices/></SoundDevices>")));
    // The same object must survive reading, because callers may hold the pointer from
    // getMixerDevices. Only its contents are cleared.
    EXPECT_EQ(mixer, sound.getMixerDevices());
    EXPECT_TRUE(mixer->m_lstMixerDevice.isEmpty());
    EXPECT_EQ(QStringList({Warning("OutputDevices", "OutputDevice"), Warning("SoundDevices", "MixerDevices")}),
              sound.getWarnings());
}

TEST(HostHardwareList, ItemsAreWrittenByTheirOwnTypeCode)
{
    FloppyDisks floppies;
    // A null entry is skipped by the writer, and the CD-ROM keeps its own element name although it
    // sits in a floppy list.
    floppies.m_lstFloppyDisk << new CHwGenericDevice(VSO_DEV_FLOPPY_DISK, QStringLiteral("a"), QStringLiteral("1"))
                             << nullptr
                             << new CHwGenericDevice(VSO_DEV_CDROM, QStringLiteral("b"), QStringLiteral("2"));
    const QString text = floppies.toString(false);
    EXPECT_EQ(QStringLiteral("<FloppyDisks>\n   <FloppyDisk>\n      <Name>a</Name>\n      <Uuid>1</Uuid>\n"
                             "   </FloppyDisk>\n   <CdROM>\n      <Name>b</Name>\n      <Uuid>2</Uuid>\n"
                             "   </CdROM>\n</FloppyDisks>\n"),
              text);
    // The round trip is not lossless for a mixed list: two elements were written, but the reader
    // takes only FloppyDisk, so one item comes back.
    FloppyDisks back;
    ASSERT_EQ(0, back.fromString(text));
    ASSERT_EQ(1, back.m_lstFloppyDisk.size()) << "the CdROM element is not a FloppyDisks item";
}

TEST(HostHardwareList, DefaultElementsAndCopies)
{
    // A default HardDisks still writes its BootCamp flag, and a default SoundDevices both of its
    // children, although they are empty.
    EXPECT_EQ(QStringLiteral("<HardDisks>\n   <BootCamp>1</BootCamp>\n</HardDisks>\n"), HardDisks().toString(false));
    EXPECT_EQ(QStringLiteral("<SoundDevices>\n   <OutputDevices/>\n   <MixerDevices/>\n</SoundDevices>\n"),
              SoundDevices().toString(false));

    HardDisks disks;
    disks.setBootCamp(false);
    // 5000000000 does not fit in 32 bits, so the equal texts below also show that the copy keeps
    // the full size.
    disks.m_lstHardDisk.append(new CHwHardDisk(QStringLiteral("d"), Q_INT64_C(5000000000), 0, QStringLiteral("p"), 1));
    HardDisks copy(disks);
    EXPECT_FALSE(copy.getBootCamp());
    ASSERT_EQ(1, copy.m_lstHardDisk.size());
    // The copy must hold a disk of its own: lists delete their items, so a shared pointer would be
    // deleted by both.
    EXPECT_NE(disks.m_lstHardDisk[0], copy.m_lstHardDisk[0]);
    EXPECT_EQ(disks.toString(false), copy.toString(false));
}

TEST(HostHardwareList, SameItemTwiceIsDeletedOnce)
{
    auto* device = new CHwGenericDevice(VSO_DEV_USB_DEVICE, QStringLiteral("u"), QStringLiteral("1"));
    UsbDevices usb;
    // The same pointer goes in twice. The writer treats the entries separately and prints two
    // elements, but on reset the object behind them may be deleted only once, or the heap would be
    // corrupted.
    usb.m_lstUsbDevice << device << device;
    EXPECT_EQ(2, usb.toString(false).count(QStringLiteral("<UsbDevice>")));
    usb.reset();
    EXPECT_TRUE(usb.m_lstUsbDevice.isEmpty());
}

TEST(HostHardwareList, SoundSettersKeepBothChildren)
{
    SoundDevices sound;
    OutputDevices* held = sound.getOutputDevices();
    // Setting the child that is already held must not delete it first, and a null pointer must not
    // remove it, so that the getter still has a child to return.
    sound.setOutputDevices(held);
    sound.setOutputDevices(nullptr);
    EXPECT_EQ(held, sound.getOutputDevices());
    // The new child replaces the old one, and SoundDevices owns it from here on; the list behind
    // the getter still has a single entry.
    auto* fresh = new MixerDevices;
    sound.setMixerDevices(fresh);
    EXPECT_EQ(fresh, sound.getMixerDevices());
    EXPECT_EQ(1, sound.m_lstMixerDevices.size());
    // Reading fills the child already in place, so fresh is still the live object and can be
    // checked directly.
    ASSERT_EQ(0, sound.fromString(QStringLiteral("<SoundDevices><OutputDevices/><MixerDevices><MixerDevice>"
                                                 "<Name>m</Name><Uuid>0</Uuid></MixerDevice></MixerDevices>"
                                                 "</SoundDevices>")));
    EXPECT_EQ(1, fresh->m_lstMixerDevice.size());
}

} // namespace
