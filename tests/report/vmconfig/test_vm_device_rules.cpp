// Rules of the VM device model that one class shows best: when a signal goes
// out, how values and attributes are read, the adapter's filter and DHCP rule,
// hard-disk partitions, kinds, equality, failing copies, the factory's
// refusals, the SystemName path rules, the meta-objects and file loading.
#include "CVmGenericDevices.h"
#include "CVmGenericNetworkAdapter.h"
#include "CVmPorts.h"
#include "CVmSoundDevice.h"
#include "CVmStorageDisks.h"
#include "CVmUsbDevice.h"
#include "support/TempDir.h"
#include "VmTestSupport.h"

#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace {

using vmtest::MinOccursError;
using vmtest::ReadData;
using vmtest::WithoutChildren;

// A floppy element with the given children in place of the usual ones.
QString Fdd(const QString& attributes, const QString& children)
{
    // The attributes must begin with a space, as in ' index="3"', since they follow the tag name
    // directly. Both texts go in with one arg call, so a percent sign in the first is not taken
    // for a placeholder.
    return QStringLiteral("<Fdd%1>%2</Fdd>").arg(attributes, children);
}

// All required children of a floppy except Index, left out so that each case decides where the
// index comes from. The text must keep starting with "<Enabled": one case splits it after those 8
// characters.
const QString kFddChildren = QStringLiteral(
    "<Enabled>1</Enabled><Connected>1</Connected><EmulatedType>1</EmulatedType><SystemName>s</SystemName>"
    "<UserFriendlyName>u</UserFriendlyName><Remote>0</Remote>");

// Fixes the order inside a setter: signal first, store second. A handler that calls the getter
// still sees the old value and must take the new one from the signal's argument.
TEST(VmDeviceSignals, GoOutBeforeTheStoreWithTheOldObjectId)
{
    CVmGenericScsiDevice device;
    // Neither the old index 0 nor the new index 5, so the check below also proves that the handler
    // ran.
    uint seenInHandler = 99;
    QObject::connect(&device, &CVmDevice::signalIndexChanged, &device,
                     [&](uint, const QString&) { seenInHandler = device.getIndex(); });
    QSignalSpy spy(&device, &CVmDevice::signalIndexChanged);
    device.setIndex(5);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toUInt(), 5u);
    // The id is the device kind, a space and the index. It reads "18 0" in the signal and "18 5"
    // once the setter has returned, so receivers can find the object under the id they know.
    EXPECT_EQ(spy.at(0).at(1).toString(), QStringLiteral("18 0"));
    EXPECT_EQ(seenInHandler, 0u);
    EXPECT_EQ(device.getIndex(), 5u);
    EXPECT_EQ(device.getObjectId(), QStringLiteral("18 5"));
}

// fromString first puts the object back to its defaults through the signalling path. Connected
// goes from 7 to its default 1, then to the 4 in the text, which makes two signals.
TEST(VmDeviceSignals, ReadingSignalsTheResetThenTheValuesRead)
{
    CVmUsbDevice usb;
    // Must differ from the default 1, otherwise the reset would change nothing and stay silent.
    usb.setConnected(7);
    QSignalSpy spy(&usb, &CVmDevice::signalConnectedChanged);
    ASSERT_EQ(usb.fromString(QStringLiteral("<USB><Enabled>0</Enabled><Connected>4</Connected><EmulatedType>0"
                                            "</EmulatedType><SystemName/><UserFriendlyName/><Remote>0</Remote>"
                                            "<AutoConnect>1</AutoConnect></USB>")),
              0);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toUInt(), 1u);
    EXPECT_EQ(spy.at(1).at(0).toUInt(), 4u);
    EXPECT_EQ(spy.at(1).at(1).toString(), QStringLiteral("15 0"));
}

// The full signal keeps its second argument for nodes without an id, so a receiver can be
// connected in the same way to either sort of node.
TEST(VmDeviceSignals, NodesThatAreNoDeviceSendAnEmptyObjectId)
{
    CNetPktFilter filter;
    QSignalSpy spy(&filter, &CNetPktFilter::signalPreventIpSpoofChanged);
    filter.setPreventIpSpoof(true);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.at(0).at(1).toString().isEmpty());
}

// One text and what a floppy holds after reading it. A result of -1 stands for any negative code.
// The index and enabled fields are expected values on failure too, not just on success.
struct ReadCase {
    const char* name;
    QString text;
    int result;
    QString error;
    uint index;
    uint enabled;
};

TEST(VmDeviceReader, ValuesAndAttributes)
{
    const QString idx = QStringLiteral("<Index>5</Index>");
    // The index attribute is applied at the first child and prevails over that child's own value.
    // With Index 5 in front and index="3" the result is 3; with Index 5 at the end, the 3 is
    // already stored and the 5 replaces it. Numbers are unsigned 32-bit: -1 becomes 4294967295,
    // while 4294967296, one past the maximum, gives 0.
    const std::vector<ReadCase> cases = {
        {"index attribute read at the first child", Fdd(" index=\"3\"", kFddChildren), 0, {}, 3, 1},
        {"a later Index child overrides the attribute", Fdd(" index=\"3\"", kFddChildren + idx), 0, {}, 5, 1},
        {"the attribute wins at the first child", Fdd(" index=\"3\"", idx + kFddChildren), 0, {}, 3, 1},
        {"index attribute on a child element", Fdd("", kFddChildren.left(8) + " index=\"4\"" + kFddChildren.mid(8)),
         0, {}, 4, 1},
        {"Index in capitals is no attribute of Index", Fdd(" Index=\"3\"", kFddChildren), -1,
         MinOccursError("CVmFloppyDisk", "Index"), 0, 1},
        {"attributes without children", Fdd(" index=\"3\" Enabled=\"1\"", ""), -1,
         MinOccursError("CVmFloppyDisk", "Index"), 0, 0},
        {"two Index children: the last", Fdd("", idx + kFddChildren + "<Index>6</Index>"), 0, {}, 6, 1},
        {"an older writer's negative spelling", Fdd("", idx + QString(kFddChildren).replace(">1</Enabled", ">-1</Enabled")),
         0, {}, 5, 4294967295u},
        {"full unsigned width", Fdd("", idx + QString(kFddChildren).replace(">1</Enabled", ">4294967295</Enabled")), 0,
         {}, 5, 4294967295u},
        {"no number reads as 0", Fdd("", idx + QString(kFddChildren).replace(">1</Enabled", ">abc</Enabled")), 0, {}, 5,
         0},
        {"beyond 32 bits reads as 0", Fdd("", idx + QString(kFddChildren).replace(">1</Enabled", ">4294967296</Enabled")),
         0, {}, 5, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CVmFloppyDisk fdd;
        const int result = fdd.fromString(c.text);
        // Folds each negative code into -1, so the table need not name the error code; other
        // results are compared as they are.
        EXPECT_EQ(result < 0 ? -1 : result, c.result);
        EXPECT_EQ(fdd.getErrorMessage(), c.error);
        // Checked after failures as well. With Index missing, Enabled still reads 1, because the
        // children present are read before the missing one is reported.
        EXPECT_EQ(fdd.getIndex(), c.index);
        EXPECT_EQ(fdd.getEnabled(), c.enabled);
    }
}

// Enumerations and switches are converted differently from the plain unsigned fields, so they have
// their own cases.
TEST(VmDeviceReader, EnumerationsAndSwitches)
{
    CVmUsbDevice usb;
    const QString base = ReadData(QStringLiteral("CVmUsbDevice.rich.xml"));
    // 4294967297 is 2^32 + 1; reading it as 1 is what keeping the low 32 bits gives. The
    // replacement depends on the fixture holding -1 here: if that changed, the text would stay as
    // it was and the check below would fail.
    ASSERT_EQ(usb.fromString(QString(base).replace(QStringLiteral(">-1</AutoConnect"),
                                                    QStringLiteral(">4294967297</AutoConnect"))),
              0);
    EXPECT_EQ(usb.getAutoconnectDevices(), 1);

    CNetPktFilter filter;
    const QString text = QStringLiteral("<PktFilter><PreventPromisc>2</PreventPromisc><PreventMacSpoof>true"
                                        "</PreventMacSpoof><PreventIpSpoof>7</PreventIpSpoof></PktFilter>");
    ASSERT_EQ(filter.fromString(text), 0);
    // A switch is read as a number and is on for anything but 0, so 2 and 7 both give true. The
    // word "true" is no number, reads as 0 and leaves the switch off.
    EXPECT_TRUE(filter.getPreventPromisc());
    EXPECT_FALSE(filter.getPreventMacSpoof());
    EXPECT_TRUE(filter.getPreventIpSpoof());
    EXPECT_EQ(filter.getWarnings(),
              QStringList{QStringLiteral("Warning in class 'CNetPktFilter': tag 'AllowedIPv4Src' is absent")});
}

TEST(VmNetworkAdapter, ServesTheNetworkConfigurationLookups)
{
    CVmGenericNetworkAdapter adapter;
    ASSERT_EQ(adapter.fromString(ReadData(QStringLiteral("CVmGenericNetworkAdapter.rich.xml"))), 0);
    // Reads through a const reference to the base, as code that handles devices in general does,
    // so the values must be reachable without knowing the adapter class.
    const CVmDevice& device = adapter;
    EXPECT_EQ(device.getEmulatedType(), 4294967295u);
    EXPECT_EQ(device.getIndex(), 4294967295u);
    // This property is signed and keeps -1, whereas the unsigned fields above hold 4294967295 for
    // a value with all bits set.
    EXPECT_EQ(adapter.getBoundAdapterIndex(), -1);
    EXPECT_EQ(adapter.getBoundAdapterName(), QStringLiteral("Host Adapter #2"));
    EXPECT_EQ(adapter.getVirtualNetworkID(), QStringLiteral("{5f1c0d7e-0000-4000-8000-00000000abcd}"));
    EXPECT_EQ(adapter.getInterfaceType(), 0u);
    ASSERT_NE(adapter.getPktFilter(), nullptr);
    ASSERT_NE(adapter.getPktFilter()->getAllowedIPv4Src(), nullptr);
    EXPECT_EQ(adapter.getPktFilter()->getAllowedIPv4Src()->getIp(),
              (QStringList{QStringLiteral("10.0.0.3"), QStringLiteral("10.0.0.4")}));
    const QList<QObject*> nodes = adapter.getSelfAndChildren();
    // The size check ends the test on failure, so the access to the second node cannot run past a
    // shorter list.
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_EQ(nodes[1], adapter.getPktFilter());
}

// The rule belongs to reading: when the element holds static addresses, the DHCP switch ends up
// off whatever its own child says.
TEST(VmNetworkAdapter, StaticAddressesSwitchDhcpOff)
{
    // Turns the switch on in a fixture that also has NetAddress, which makes the two settings
    // conflict. Removing NetAddress from the same text further down lets the 1 stand.
    const QString rich = ReadData(QStringLiteral("CVmGenericNetworkAdapter.rich.xml"))
                             .replace(QStringLiteral(">0</ConfigureWithDhcp"), QStringLiteral(">1</ConfigureWithDhcp"));
    CVmGenericNetworkAdapter withAddresses;
    ASSERT_EQ(withAddresses.fromString(rich), 0);
    EXPECT_FALSE(withAddresses.getConfigureWithDhcp());

    CVmGenericNetworkAdapter withoutAddresses;
    ASSERT_EQ(withoutAddresses.fromString(WithoutChildren(rich, {QStringLiteral("NetAddress")})), 0);
    EXPECT_TRUE(withoutAddresses.getConfigureWithDhcp());

    // A copy keeps what its source holds, the rule notwithstanding.
    CVmGenericNetworkAdapter source;
    // The setters do not apply the rule, so this object holds both an address and DHCP on. Copying
    // must restore that state after any reading it does, or the copy would differ from its source
    // and report a failure.
    source.setNetAddresses({QStringLiteral("10.1.1.1/8")});
    source.setConfigureWithDhcp(true);
    CVmGenericNetworkAdapter copy(source);
    EXPECT_TRUE(copy.getConfigureWithDhcp());
    EXPECT_EQ(copy.m_iLoadResult, 0);
}

// Reuses one adapter for a failed read, two good ones and a removed filter, so it also shows that
// a read does not depend on what the previous one left behind.
TEST(VmNetworkAdapter, FilterFailuresAndTheFilterList)
{
    const QString rich = ReadData(QStringLiteral("CVmGenericNetworkAdapter.rich.xml"));
    CVmGenericNetworkAdapter adapter;
    EXPECT_NE(adapter.fromString(QString(rich).replace(QStringLiteral("<PreventIpSpoof>1</PreventIpSpoof>"),
                                                        QString())),
              0);
    // The message names the nested class where the child is missing, not the adapter, although the
    // adapter's read is what fails.
    EXPECT_EQ(adapter.getErrorMessage(), MinOccursError(QStringLiteral("CNetPktFilter"), QStringLiteral("PreventIpSpoof")));

    // A second filter element is ignored.
    const QString second = QStringLiteral("<PktFilter><PreventPromisc>1</PreventPromisc><PreventMacSpoof>1"
                                          "</PreventMacSpoof><PreventIpSpoof>0</PreventIpSpoof></PktFilter>");
    // The extra filter has PreventPromisc set to 1 and the first one has it off, so a false value
    // afterwards shows that the first filter was kept.
    ASSERT_EQ(adapter.fromString(QString(rich).replace(QStringLiteral("<AutoApply>"), second + "<AutoApply>")), 0);
    EXPECT_FALSE(adapter.getPktFilter()->getPreventPromisc());

    // Without a filter nothing is written; a read brings one back.
    adapter.setPktFilter(nullptr);
    EXPECT_EQ(adapter.getPktFilter(), nullptr);
    EXPECT_FALSE(adapter.toString(false).contains(QStringLiteral("PktFilter")));
    ASSERT_EQ(adapter.fromString(rich), 0);
    // The read has to create a filter object again, since the adapter held none; a pointer fetched
    // before a removal must not be expected to be the current one.
    ASSERT_NE(adapter.getPktFilter(), nullptr);
    EXPECT_TRUE(adapter.getPktFilter()->getPreventIpSpoof());
}

TEST(VmHardDisk, PartitionsAreOwnedAndReadInOrder)
{
    const QString rich = ReadData(QStringLiteral("CVmHardDisk.rich.xml"));
    CVmHardDisk disk;
    ASSERT_EQ(disk.fromString(rich), 0);
    // The second read is deliberate: partitions must be replaced, not appended. Without clearing
    // the list there would be 4 instead of 2.
    ASSERT_EQ(disk.fromString(rich), 0);
    ASSERT_EQ(disk.m_Partitions.size(), 2);
    EXPECT_EQ(disk.m_Partitions[0]->getSystemName(), QStringLiteral("/dev/sda1"));
    EXPECT_EQ(disk.asList().size(), 5);

    auto source = std::make_unique<CVmHardDisk>(disk);
    CVmHardDisk copy(*source);
    // Destroying the source before looking at the copy proves that the copy owns partitions of its
    // own and does not share pointers.
    source.reset();
    ASSERT_EQ(copy.m_Partitions.size(), 2);
    EXPECT_EQ(copy.m_Partitions[0]->getSystemName(), QStringLiteral("/dev/sda1"));
    // 6442450944 is 6 times 2^30 and does not fit into 32 bits, so a narrowed size would be
    // noticed.
    EXPECT_EQ(copy.getSize(), 6442450944ul);

    // A failing partition fails the disk; the partitions before it stay.
    const QString broken = QString(rich).replace(QStringLiteral("<SystemName></SystemName>"), QString());
    // The replacement takes out the empty SystemName element, which leaves a later partition
    // without its required child. The named partition before it is read normally, which is why
    // exactly one remains after the failure.
    EXPECT_NE(disk.fromString(broken), 0);
    EXPECT_EQ(disk.getErrorMessage(), MinOccursError(QStringLiteral("CVmHddPartition"), QStringLiteral("SystemName")));
    EXPECT_EQ(disk.m_Partitions.size(), 1);
}

// The kind must survive being written and read. It decides the element's tag, and the factory has
// only that tag to go by.
TEST(VmDeviceKinds, ComeBackAsWritten)
{
    std::unique_ptr<CVmDevice> generic(CVmDevice::getDeviceInstanceFromString(
        ReadData(QStringLiteral("CVmGenericDevice.default.xml"))));
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->getDeviceType(), VSO_DEV_GENERIC);
    EXPECT_EQ(generic->getObjectId(), QStringLiteral("0 0"));

    CVmSoundDevice mixer;
    EXPECT_EQ(mixer.getDeviceType(), VSO_DEV_SOUND_OUTPUT);
    // One class serves two kinds here, so the stored type counts and has to travel with the text
    // and with a copy, unlike the classes that report a constant.
    mixer.setDeviceType(VSO_DEV_SOUND_MIXER);
    std::unique_ptr<CVmDevice> read(CVmDevice::getDeviceInstanceFromString(mixer.toString(false)));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->getDeviceType(), VSO_DEV_SOUND_MIXER);
    CVmSoundDevice copy(mixer);
    EXPECT_EQ(copy.getDeviceType(), VSO_DEV_SOUND_MIXER);

    // Kinds with a constant ignore the stored one; the bases report theirs.
    CVmFloppyDisk floppy;
    // The setter may be called, but the getter of this class answers with its own kind. Code that
    // sets a type must not rely on reading it back.
    floppy.setDeviceType(VSO_DEV_PORT);
    EXPECT_EQ(floppy.getDeviceType(), VSO_DEV_FLOPPY_DISK);
    EXPECT_EQ(CVmClusteredDevice().getObjectId(), QStringLiteral("1 0"));
    EXPECT_EQ(CVmStorageDevice().getDeviceType(), VSO_DEV_STORAGE);
    EXPECT_EQ(CVmMassStorageDevice().getDeviceType(), VSO_DEV_MASS_STORAGE);
    EXPECT_EQ(CVmPort().getDeviceType(), VSO_DEV_PORT);
    CVmStorageDevice bare;
    // This base class requires no child, so an empty element is enough. The tag alone turns the
    // reported kind from storage into CD-ROM.
    ASSERT_EQ(bare.fromString(QStringLiteral("<CdRom/>")), 0);
    EXPECT_EQ(bare.getDeviceType(), VSO_DEV_CDROM);
}

// Equality is chosen by the static type, and each level compares only its own set of values.
// Comparing through a base reference can therefore call two objects equal that differ as hard
// disks.
TEST(VmDeviceEquality, ComparesWhatEachLevelKnows)
{
    CVmHardDisk a;
    CVmHardDisk b;
    b.setIndex(3);
    b.setDescription(QStringLiteral("other"));
    b.setSizeOnDisk(77);
    // Index, description and SizeOnDisk differ at this point and are left out of the comparison.
    // Equality therefore does not mean that the two objects write the same text.
    EXPECT_TRUE(a == b);
    b.setSize(1);
    EXPECT_FALSE(a == b);
    // The sizes still differ, but Size belongs to the hard disk and is unknown at this level. The
    // stack index set next is known to the storage level and makes that comparison fail.
    EXPECT_TRUE(static_cast<const CVmMassStorageDevice&>(a) == static_cast<const CVmMassStorageDevice&>(b));
    b.setStackIndex(2);
    EXPECT_FALSE(static_cast<const CVmStorageDevice&>(a) == static_cast<const CVmStorageDevice&>(b));

    CVmFloppyDisk c;
    CVmFloppyDisk d;
    // The names differ only in letter case, which must be enough to make two devices unequal.
    d.setSystemName(QStringLiteral("A"));
    c.setSystemName(QStringLiteral("a"));
    EXPECT_FALSE(c == d);
}

TEST(VmDeviceCopy, ACopyThatDiffersFails)
{
    CVmFloppyDisk source;
    // U+0001 is not allowed in XML 1.0, so the name cannot pass through element text unchanged.
    // copyFrom compares the result with the source and reports the difference instead of returning
    // an altered copy as a success.
    source.setSystemName(QStringLiteral("a") + QChar(0x01) + QStringLiteral("b"));
    CVmFloppyDisk copy;
    EXPECT_EQ(copy.copyFrom(source), static_cast<int>(VSO_ERR_PARSE_VM_CONFIG));
    EXPECT_EQ(copy.getErrorMessage(), QStringLiteral("Error in class 'CVmFloppyDisk': the copy differs from its source"));
    // The result is kept in the object too, because the copy constructor has no return value and
    // its callers can look only here.
    EXPECT_LT(copy.m_iLoadResult, 0);

    // A copy of a source read under another tag reads it under that tag.
    CVmOpticalDisk odd;
    // Reads the element under a tag the caller names rather than the usual CdRom. The object has
    // to remember that tag, or copying would look for one that its source does not write.
    ASSERT_EQ(odd.fromString(ReadData(QStringLiteral("CVmOpticalDisk.rich.xml")).replace(QStringLiteral("CdRom"),
                                                                                         QStringLiteral("Drive")),
                             QStringLiteral("Drive"), nullptr, nullptr, nullptr),
              0);
    CVmOpticalDisk oddCopy(odd);
    EXPECT_EQ(oddCopy.m_iLoadResult, 0) << oddCopy.getErrorMessage();
    EXPECT_TRUE(oddCopy == odd);
}

TEST(VmDeviceFactory, RefusesWhatIsNoDeviceOfItsClass)
{
    const QString fdd = ReadData(QStringLiteral("CVmFloppyDisk.rich.xml"));
    // Each text is to be refused for a single reason. The case variant changes the opening and
    // closing tag together and stays well-formed, and the oversized one puts its 17 MiB into a
    // comment, so the device in it is otherwise complete.
    const std::vector<std::pair<const char*, QString>> cases = {
        {"empty", QString()},
        {"not well-formed", QStringLiteral("<Fdd><Index>1</Fdd>")},
        {"no device tag", QStringLiteral("<Printer><Index>1</Index></Printer>")},
        {"letter case differs", QString(fdd).replace(QStringLiteral("Fdd>"), QStringLiteral("fdd>"))},
        {"a required child missing", WithoutChildren(fdd, {QStringLiteral("Remote")})},
        // Bounded before the DOM sees it: a deep nest would take the parser minutes.
        {"nested a hundred thousand levels",
         QString(fdd).replace(QStringLiteral("</Fdd>"),
                              QStringLiteral("<x>").repeated(100000) + QStringLiteral("</x>").repeated(100000) +
                                  QStringLiteral("</Fdd>"))},
        {"nested behind a document type whose comment holds a quote",
         QStringLiteral("<!DOCTYPE Fdd [<!-- it's -->]>") +
             QString(fdd).replace(QStringLiteral("</Fdd>"), QStringLiteral("<x>").repeated(100000) +
                                                                QStringLiteral("</x>").repeated(100000) +
                                                                QStringLiteral("</Fdd>"))},
        {"larger than 16 MiB", QString(fdd).replace(QStringLiteral("</Fdd>"),
                                                    QStringLiteral("<!--") + QString(17 * 1024 * 1024, QLatin1Char('x')) +
                                                        QStringLiteral("--></Fdd>"))},
    };
    // A refusal is a null pointer and nothing else, so callers must test the result before using
    // it.
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CVmDevice::getDeviceInstanceFromString(text), nullptr);
    }
    // Just within both bounds, the device is read.
    const QString nested = QString(fdd).replace(
        QStringLiteral("</Fdd>"), QStringLiteral("<x>").repeated(60) + QStringLiteral("</x>").repeated(60) +
                                      QStringLiteral("</Fdd>"));
    // 60 unknown levels inside Fdd make 61 in all. The device is still built, so unknown children
    // are skipped and nesting alone is no reason to refuse below the bound.
    std::unique_ptr<CVmDevice> device(CVmDevice::getDeviceInstanceFromString(nested));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getDeviceType(), VSO_DEV_FLOPPY_DISK);
}

// What a device is given and what both names must be after makeSystemNameRelative. Where the rule
// does not apply, the expected names repeat the input.
struct PathCase {
    const char* name;
    int kind;  // 0 image hard disk, 1 floppy file, 2 network adapter
    QString systemName;
    QString friendlyName;
    bool remote;
    QString expectedSystem;
    QString expectedFriendly;
};

// Builds the device and sets the emulated type that the path rules look at: 0 for the hard disk, 1
// for the others. A kind other than 0 or 1 yields a network adapter.
std::unique_ptr<CVmDevice> PathDevice(int kind)
{
    std::unique_ptr<CVmDevice> device;
    if (kind == 0) {
        device = std::make_unique<CVmHardDisk>();
        device->setEmulatedType(0);
        return device;
    }
    if (kind == 1)
        device = std::make_unique<CVmFloppyDisk>();
    else
        device = std::make_unique<CVmGenericNetworkAdapter>();
    device->setEmulatedType(1);
    return device;
}

TEST(VmDevicePaths, SystemNameRelativeToTheHome)
{
    testsupport::TempDir temp;
    const QString root = QString::fromStdString(temp.Path().string());
    const QString home = root + QStringLiteral("/vm");
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/sub")));
    // The sibling really exists, so the refusal in its case comes from comparing whole folder
    // names and not from a folder that is not there.
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/vmab")));
    // Only the leading home is removed, once: home + "/x" + home + "/d.hdd" becomes "x" + home +
    // "/d.hdd". The friendly name follows only where it equalled the system name, as with
    // sub/f.img; "Disk" stays as it is. Remote devices and adapters keep both names, even when the
    // text starts with the home.
    const std::vector<PathCase> cases = {
        {"image inside the home", 0, home + "/disk.hdd", "Disk", false, "disk.hdd", "Disk"},
        {"file in a sub folder", 1, home + "/sub/f.img", home + "/sub/f.img", false, "sub/f.img", "sub/f.img"},
        {"a sibling folder sharing the prefix", 0, root + "/vmab/disk.hdd", "D", false, root + "/vmab/disk.hdd", "D"},
        {"letter case differs", 0, root + "/VM/disk.hdd", "D", false, root + "/VM/disk.hdd", "D"},
        {"home text twice", 0, home + "/x" + home + "/d.hdd", "D", false, "x" + home + "/d.hdd", "D"},
        {"remote", 0, home + "/disk.hdd", "D", true, home + "/disk.hdd", "D"},
        {"network adapter", 2, home + "/disk.hdd", home + "/disk.hdd", false, home + "/disk.hdd", home + "/disk.hdd"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CVmDevice> device = PathDevice(c.kind);
        device->setSystemName(c.systemName);
        device->setUserFriendlyName(c.friendlyName);
        device->setRemote(c.remote);
        device->makeSystemNameRelative(home);
        EXPECT_EQ(device->getSystemName(), c.expectedSystem);
        EXPECT_EQ(device->getUserFriendlyName(), c.expectedFriendly);
    }
    std::unique_ptr<CVmDevice> device = PathDevice(0);
    device->setSystemName(home + "/disk.hdd");
    // This home neither exists nor contains the disk, so the absolute name must stay usable as it
    // was.
    device->makeSystemNameRelative(root + QStringLiteral("/missing"));
    EXPECT_EQ(device->getSystemName(), home + "/disk.hdd");
}

TEST(VmDevicePaths, SystemNameAbsoluteStaysInsideTheHome)
{
    // Never created on disk: turning a name absolute works on the text alone here, unlike the
    // relative case above, which uses real folders.
    const QString home = QStringLiteral("/vms/one");
    CVmHardDisk disk;
    disk.setEmulatedType(3);
    disk.setSystemName(QStringLiteral("sub/disk.hdd"));
    disk.setUserFriendlyName(QStringLiteral("Disk"));
    EXPECT_EQ(disk.makeSystemNameAbsolute(home), QStringLiteral("/vms/one/sub/disk.hdd"));
    EXPECT_EQ(disk.getUserFriendlyName(), QStringLiteral("Disk"));

    disk.setSystemName(QStringLiteral("../../etc/passwd"));
    // Two steps up from /vms/one reach the root, so the path would become /etc/passwd, outside the
    // home. The answer is an empty string and the stored name is not touched; callers must treat
    // an empty result as a refusal.
    EXPECT_EQ(disk.makeSystemNameAbsolute(home), QString());
    EXPECT_EQ(disk.getSystemName(), QStringLiteral("../../etc/passwd"));

    // Without a home there is nothing to resolve against, so the stored name comes back unchanged
    // and still relative.
    EXPECT_EQ(disk.makeSystemNameAbsolute(QString()), QStringLiteral("../../etc/passwd"));
    disk.setUserFriendlyName(QString());
    // Emptying the friendly name does not alter the outcome; the refusal depends on the system
    // name alone.
    EXPECT_EQ(disk.makeSystemNameAbsolute(home), QString());

    CVmFloppyDisk floppy;
    floppy.setEmulatedType(1);
    floppy.setSystemName(QStringLiteral("f.img"));
    floppy.setUserFriendlyName(QStringLiteral("f.img"));
    EXPECT_EQ(floppy.makeSystemNameAbsolute(home), QStringLiteral("/vms/one/f.img"));
    // The friendly name equalled the system name beforehand, so both become absolute together. The
    // disk above, with a friendly name of its own, kept it.
    EXPECT_EQ(floppy.getUserFriendlyName(), QStringLiteral("/vms/one/f.img"));
}

// Callers outside the model connect by the signature text, as the old connect form
// does: each name must reach a receiver with the new value and the object's id as
// it stood before the change, in both the full and the short form.
TEST(VmDeviceMetaObjects, SignalsReachReceiversConnectedByTheirText)
{
    // Keeps the object behind QObject, because a connection by text needs nothing more; only the
    // change function knows the concrete class.
    struct Row {
        const char* signature;  // full form, with the object id
        std::function<std::unique_ptr<QObject>()> make;
        std::function<void(QObject*)> change;
        QVariant value;
        QString id;
    };
    // The expected ids come from newly built objects, which makes them the ids before the change.
    // That matters most for signalDeviceTypeChanged, where the change itself alters the id.
    // AllowedIPv4Src is no device and expects an empty one.
    const Row rows[] = {
        {"signalIndexChanged(uint,QString)", [] { return std::make_unique<CVmDevice>(); },
         [](QObject* o) { static_cast<CVmDevice*>(o)->setIndex(7); }, QVariant::fromValue(7u),
         CVmDevice().getObjectId()},
        {"signalDeviceTypeChanged(VSO_DEVICE_TYPE,QString)", [] { return std::make_unique<CVmDevice>(); },
         [](QObject* o) { static_cast<CVmDevice*>(o)->setDeviceType(VSO_DEV_CDROM); },
         QVariant::fromValue(VSO_DEV_CDROM), CVmDevice().getObjectId()},
        {"signalSystemNameChanged(QString,QString)", [] { return std::make_unique<CVmHardDisk>(); },
         [](QObject* o) { static_cast<CVmHardDisk*>(o)->setSystemName(QStringLiteral("d\u00efsk.hdd")); },
         QVariant(QStringLiteral("d\u00efsk.hdd")), CVmHardDisk().getObjectId()},
        {"signalSizeChanged(ulong,QString)", [] { return std::make_unique<CVmHardDisk>(); },
         [](QObject* o) { static_cast<CVmHardDisk*>(o)->setSize(65536); }, QVariant::fromValue(65536ul),
         CVmHardDisk().getObjectId()},
        {"signalBoundAdapterNameChanged(QString,QString)", [] { return std::make_unique<CVmGenericNetworkAdapter>(); },
         [](QObject* o) { static_cast<CVmGenericNetworkAdapter*>(o)->setBoundAdapterName(QStringLiteral("eth0")); },
         QVariant(QStringLiteral("eth0")), CVmGenericNetworkAdapter().getObjectId()},
        {"signalBoundAdapterIndexChanged(int,QString)", [] { return std::make_unique<CVmGenericNetworkAdapter>(); },
         [](QObject* o) { static_cast<CVmGenericNetworkAdapter*>(o)->setBoundAdapterIndex(-7); }, QVariant(-7),
         CVmGenericNetworkAdapter().getObjectId()},
        // moc spells QList<QString> by its other name; both spellings must connect.
        {"signalIpChanged(QStringList,QString)", [] { return std::make_unique<AllowedIPv4Src>(); },
         [](QObject* o) { static_cast<AllowedIPv4Src*>(o)->setIp({QStringLiteral("10.0.0.1")}); },
         QVariant(QStringList{QStringLiteral("10.0.0.1")}), QString()},
        {"signalIpChanged(QList<QString>,QString)", [] { return std::make_unique<AllowedIPv4Src>(); },
         [](QObject* o) { static_cast<AllowedIPv4Src*>(o)->setIp({QStringLiteral("10.0.0.2")}); },
         QVariant(QStringList{QStringLiteral("10.0.0.2")}), QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signature);
        std::unique_ptr<QObject> object = row.make();
        const QByteArray full = QByteArray("2") + row.signature;  // what SIGNAL() makes
        QByteArray shortForm = full;
        // Derives the short signature: signalIndexChanged(uint,QString) becomes
        // signalIndexChanged(uint). Only the last parameter goes, so a signal with two QString
        // parameters keeps its first.
        shortForm.replace(",QString)", ")");
        QSignalSpy fullSpy(object.get(), full.constData());
        QSignalSpy shortSpy(object.get(), shortForm.constData());
        // A signature that does not match leaves the spy unconnected. Stopping here tells a
        // misspelt name apart from a signal that was never sent.
        ASSERT_TRUE(fullSpy.isValid());
        ASSERT_TRUE(shortSpy.isValid());
        row.change(object.get());
        ASSERT_EQ(fullSpy.count(), 1);
        EXPECT_EQ(fullSpy.at(0).at(0), row.value) << fullSpy.at(0).at(0).metaType().name();
        EXPECT_EQ(fullSpy.at(0).at(1).toString(), row.id);
        ASSERT_EQ(shortSpy.count(), 1);
        // The same value again reaches no one.
        row.change(object.get());
        EXPECT_EQ(fullSpy.count(), 1);
    }
}

TEST(VmDeviceMetaObjects, ClassesAndTheirParents)
{
    // Casts with qobject_cast follow this chain, so a changed parent would alter which branches
    // callers take. The name given is the nearest ancestor with a meta-object of its own, which
    // need not be the direct C++ base.
    const std::vector<std::pair<const QMetaObject*, const char*>> parents = {
        {&CVmFloppyDisk::staticMetaObject, "CVmClusteredDevice"},
        {&CVmGenericScsiDevice::staticMetaObject, "CVmClusteredDevice"},
        {&CVmPciVideoAdapter::staticMetaObject, "CVmGenericPciDevice"},
        {&CVmSoundDevice::staticMetaObject, "CVmDevice"},
        {&CVmHddPartition::staticMetaObject, "CBaseNodeSignals"},
    };
    for (const auto& [meta, parent] : parents)
        EXPECT_STREQ(meta->superClass()->className(), parent) << meta->className();
    CVmPort port;
    // CVmPort has no meta-object of its own and answers with its ancestor's, so the class name
    // cannot be used to recognise a bare port.
    EXPECT_STREQ(port.metaObject()->className(), "CVmClusteredDevice");
}

// A constructor cannot return a code, so m_iLoadResult is the only sign of whether loading worked
// and has to be checked before the object is used.
TEST(VmDeviceFiles, LoadThroughTheFileConstructor)
{
    testsupport::TempDir temp;
    const QString path = QString::fromStdString((temp.Path() / "serial.xml").string());
    CVmSerialPort port;
    ASSERT_EQ(port.fromString(ReadData(QStringLiteral("CVmSerialPort.rich.xml"))), 0);
    ASSERT_EQ(port.saveToFile(path), 0);

    // Passed in without being opened; the constructor does the opening itself.
    QFile file(path);
    CVmSerialPort loaded(&file);
    EXPECT_EQ(loaded.m_iLoadResult, 0);
    EXPECT_TRUE(loaded == port);
    // The negative mode passes through file and enumeration unchanged, so reading does not
    // restrict it to known values.
    EXPECT_EQ(loaded.getSocketMode(), -5);

    QFile missing(path + QStringLiteral(".none"));
    CVmSerialPort fresh(&missing);
    // A file that does not exist gives a negative result but still a usable object: it keeps its
    // defaults, among them Connected 1, and writes the same text as a newly built port.
    EXPECT_LT(fresh.m_iLoadResult, 0);
    EXPECT_EQ(fresh.getConnected(), 1u);
    EXPECT_EQ(fresh.toString(false), ReadData(QStringLiteral("CVmSerialPort.default.xml")));
}

} // namespace
