// The host hardware document as a whole: the golden default and rich fixture,
// the root's reader rules, reset, the append operations with their ownership,
// and copies through text with the device-list pointers of each copy.
#include "CHostHardwareInfo.h"
#include "report/hostinfo/HostHwTestData.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using hwtest::DataPath;
using hwtest::ReadBytes;
using hwtest::ReadText;
using hwtest::Warning;

// Counts the devices deleted so that tests see what the lists delete, and how often.
class CountedDevice : public CHwGenericDevice {
public:
    // The name "counted" is what later tests look for in the written text. The type can be chosen
    // so that one class serves all lists of generic devices.
    explicit CountedDevice(VSO_DEVICE_TYPE type = VSO_DEV_FLOPPY_DISK)
        : CHwGenericDevice(type, QStringLiteral("counted"), QStringLiteral("c"))
    {
    }
    // Reached through base class pointers as well, since the destructor is virtual. Devices that a
    // copy builds from text are not of this class and so are not counted.
    ~CountedDevice() override { ++deleted; }
    // Shared by the tests of this file; each test that counts sets it to 0 first.
    static int deleted;
};
int CountedDevice::deleted = 0;

TEST(HostHardwareDocument, DefaultHostIsTheGoldenFile)
{
    const QString golden = ReadText("host_default.xml");
    ASSERT_FALSE(golden.isEmpty());
    // Three ways to an untouched host must give the same text: the default constructor, the base
    // class alone, and a copy from a null pointer, which is taken as a default host.
    EXPECT_EQ(golden, CHostHardwareInfo().toString(true));
    EXPECT_EQ(golden, CHostHardwareInfoBase().toString(true));
    // The cast selects the constructor that takes a pointer to a host.
    EXPECT_EQ(golden, CHostHardwareInfo(static_cast<const CHostHardwareInfo*>(nullptr)).toString(true));
    // With false the text starts directly at the root element, and its children are indented by
    // three spaces. Other tests here rely on both.
    const QString bare = CHostHardwareInfo().toString(false);
    EXPECT_TRUE(bare.startsWith(QStringLiteral("<VessoraHostInfo>\n   <SoundDefaultEnabled>0<"))) << qPrintable(bare);
}

TEST(HostHardwareDocument, RichHostBuiltThroughTheAppendsIsTheFixture)
{
    // Ties the builder to the file, so tests that start from BuildRichHost() and tests that read
    // host_rich.xml work with the same host.
    EXPECT_EQ(ReadText("host_rich.xml"), hwtest::BuildRichHost()->toString(true));
}

// save, load, save: the same bytes each time, and the values behind them.
TEST(HostHardwareDocument, RichFixtureRoundTripsByteForByteThroughFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Compared as bytes, not as decoded text, so a change of encoding or line ends would count as
    // a difference too.
    const QByteArray fixture = ReadBytes(DataPath("host_rich.xml"));
    ASSERT_FALSE(fixture.isEmpty());

    CHostHardwareInfo loaded;
    ASSERT_EQ(0, loaded.loadFromFile(DataPath("host_rich.xml"))) << qPrintable(loaded.getErrorMessage());
    const QString first = dir.filePath(QStringLiteral("first.xml"));
    ASSERT_EQ(0, loaded.saveToFile(first));
    EXPECT_EQ(fixture, ReadBytes(first));

    // A fresh object reads what the first one wrote. This shows that the writer's own output can
    // be read back, and that nothing was carried over in memory.
    CHostHardwareInfo again;
    ASSERT_EQ(0, again.loadFromFile(first));
    const QString second = dir.filePath(QStringLiteral("second.xml"));
    ASSERT_EQ(0, again.saveToFile(second));
    EXPECT_EQ(fixture, ReadBytes(second));

    // Warnings about absent elements are acceptable here. One saying that a value does not fit
    // would mean that the number had been replaced by a default.
    for (const QString& warning : again.getWarnings())
        EXPECT_FALSE(warning.contains(QStringLiteral("does not fit"))) << qPrintable(warning);
    // Checked with ASSERT because the at() calls that follow need the entries to exist.
    ASSERT_EQ(3, again.m_plstHardDisk->size());
    const CHwHardDisk* mbr = again.m_plstHardDisk->at(0);
    EXPECT_EQ(Q_INT64_C(2000398934016), mbr->getSize());
    // The positions used below are those of the flattened walk, parents before their descendants,
    // and not positions in the disk's own list.
    const QList<CHwHddPartition*> all = CHwHardDisk::collectAllPartitions(mbr->m_lstPartition);
    ASSERT_EQ(5, all.size());
    EXPECT_EQ(Q_INT64_C(1999862063104), all[1]->getSize());
    EXPECT_EQ(0x10000001u, all[3]->getIndex());
    EXPECT_EQ(Q_INT64_C(4294967296), all[4]->getFreeSize());
    // All 32 bits set: the value must come back unsigned and whole after two reads and two writes.
    EXPECT_EQ(0xFFFFFFFFu, again.m_plstGenericPciDevice->at(1)->getDeviceState());
    EXPECT_EQ(0x10000002, again.m_plstNetworkAdapter->at(1)->getIndex());
    EXPECT_TRUE(again.m_plstNetworkAdapter->at(1)->getConfigureWithDhcp());
    EXPECT_EQ(VSO_DEV_SOUND_MIXER, again.m_plstMixerDevice->at(1)->getDeviceType());
    EXPECT_EQ(QStringLiteral("{a1b2c3d4-e5f6-4789-8abc-def012345678}"), again.m_plstUsbDevice->at(1)->getVmUuid());
    // A name outside ASCII shows that the text survives the files as UTF-8.
    EXPECT_EQ(QString::fromUtf8("Größe Laufwerk"), again.m_plstCdROM->at(1)->getName());
}

TEST(HostHardwareDocument, OnlyTheRequiredValuesGiveSeventeenWarningsInOrder)
{
    CHostHardwareInfo host;
    ASSERT_EQ(0, host.fromString(QStringLiteral("<VessoraHostInfo><SoundDefaultEnabled>1</SoundDefaultEnabled>"
                                                 "<UsbSupported>1</UsbSupported></VessoraHostInfo>")));
    QStringList expected;
    // The first fifteen are child elements and the last two are plain values. The lists are
    // compared in order, so this is also the order in which the reader looks for them.
    for (const char* tag : {"MemorySettings", "NetworkSettings", "FloppyDisks", "CdROMs", "HardDisks", "SerialPorts",
                            "ParallelPorts", "NetworkAdapters", "SoundDevices", "UsbDevices", "Printers", "Cpu",
                            "OsVersion", "GenericPciDevices", "GenericScsiDevices", "VtdSupported", "HostNotebookFlag"})
        expected << Warning("CHostHardwareInfoBase", tag);
    EXPECT_EQ(expected, host.getWarnings());
    EXPECT_EQ(1u, host.getSoundDefaultEnabled());
    // The expected text is the default file with the two given values changed. Everything that was
    // missing is therefore written out again with its default content.
    EXPECT_EQ(ReadText("host_default.xml").replace(QStringLiteral("<SoundDefaultEnabled>0"),
                                                   QStringLiteral("<SoundDefaultEnabled>1"))
                  .replace(QStringLiteral("<UsbSupported>0"), QStringLiteral("<UsbSupported>1")),
              host.toString(true));
}

TEST(HostHardwareDocument, MissingRequiredValueFailsAfterTheChildWarnings)
{
    CHostHardwareInfo host;
    // SoundDefaultEnabled is the one required value left out. VtdSupported is given, so it causes
    // no warning of its own.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG,
              host.fromString(QStringLiteral("<VessoraHostInfo><UsbSupported>1</UsbSupported><VtdSupported>1"
                                             "</VtdSupported><Cpu><Number>2</Number><Model>m</Model><Mode>0</Mode>"
                                             "<Speed>1</Speed></Cpu></VessoraHostInfo>")));
    EXPECT_EQ(hwtest::MinOccurs("CHostHardwareInfoBase", "SoundDefaultEnabled"), host.getErrorMessage());
    const QStringList warnings = host.getWarnings();
    // Fourteen of the fifteen child elements are absent and give one warning each; the Cpu, which
    // is present but incomplete, adds the other two.
    ASSERT_EQ(16, warnings.size());
    EXPECT_EQ(Warning("CHwCpu", "VtxEnabled"), warnings[0]) << "the Cpu's own warnings come as it is read";
    EXPECT_EQ(Warning("CHostHardwareInfoBase", "GenericScsiDevices"), warnings.last());
    // The read stops at the missing required value before it looks for HostNotebookFlag, so no
    // warning mentions that element although it is absent.
    EXPECT_FALSE(warnings.contains(Warning("CHostHardwareInfoBase", "HostNotebookFlag")));
}

TEST(HostHardwareDocument, RootValuesAndFixedChildren)
{
    CHostHardwareInfo host;
    // Holds two irregular inputs: a flag with the value 2 and a second Cpu element where the host
    // keeps just one.
    ASSERT_EQ(0, host.fromString(QStringLiteral(
                     "<VessoraHostInfo><SoundDefaultEnabled>0</SoundDefaultEnabled><UsbSupported>0</UsbSupported>"
                     "<VtdSupported>2</VtdSupported>"
                     "<Cpu><Number>4</Number><Model>first</Model><Mode>1</Mode><Speed>10</Speed></Cpu>"
                     "<Cpu><Number>9</Number><Model>second</Model><Mode>0</Mode><Speed>20</Speed></Cpu>"
                     "</VessoraHostInfo>")));
    // Any trace of the 2 is gone after the read: it counts as true, and true is written as 1.
    EXPECT_TRUE(host.getVtdSupported());
    EXPECT_TRUE(host.toString(false).contains(QStringLiteral("<VtdSupported>1</VtdSupported>")));
    // The first Cpu wins and the second neither replaces it nor is added beside it.
    EXPECT_EQ(1, host.m_lstCpu.size());
    EXPECT_EQ(QStringLiteral("first"), host.getCpu()->getModel());
    EXPECT_EQ(4u, host.getCpu()->getNumber());
}

TEST(HostHardwareDocument, ResetEmptiesTheDeviceListsAndKeepsHostWideValues)
{
    std::unique_ptr<CHostHardwareInfo> host = hwtest::BuildRichHost();
    // Set back just before the two counted devices go in, so the count below covers these alone.
    CountedDevice::deleted = 0;
    host->addPrinter(new CountedDevice(VSO_DEV_PRINTER));
    host->addOutputDevice(new CountedDevice(VSO_DEV_SOUND_OUTPUT));
    // The addresses are taken before the reset. Comparing them afterwards shows that the same
    // child objects are still in place, which matters to callers that keep such pointers. The
    // output devices are included as a child one level further down.
    const QList<CBaseNode*> children = {host->getMemorySettings(), host->getNetworkSettings(), host->getFloppyDisks(),
                                        host->getSoundDevices(),   host->getSoundDevices()->getOutputDevices(),
                                        host->getCpu(),            host->getOsVersion()};
    host->reset();

    EXPECT_EQ(2, CountedDevice::deleted);
    const QList<CBaseNode*> after = {host->getMemorySettings(), host->getNetworkSettings(), host->getFloppyDisks(),
                                     host->getSoundDevices(),   host->getSoundDevices()->getOutputDevices(),
                                     host->getCpu(),            host->getOsVersion()};
    EXPECT_EQ(children, after) << "no child is replaced";
    // All twelve device lists, read through the host's own list pointers, which must still work
    // after the reset.
    for (int size : {host->m_plstFloppyDisk->size(), host->m_plstCdROM->size(), host->m_plstHardDisk->size(),
                     host->m_plstSerialPort->size(), host->m_plstParallelPort->size(),
                     host->m_plstNetworkAdapter->size(), host->m_plstOutputDevice->size(),
                     host->m_plstMixerDevice->size(), host->m_plstUsbDevice->size(), host->m_plstPrinter->size(),
                     host->m_plstGenericPciDevice->size(), host->m_plstGenericScsiDevice->size()})
        EXPECT_EQ(0, size);
    // The root's own four values go back to zero or false. Values held inside the children, such
    // as the RAM size, the network settings and the Cpu, keep what they had, as the checks below
    // show.
    EXPECT_EQ(0u, host->getSoundDefaultEnabled());
    EXPECT_EQ(0u, host->getUsbSupported());
    EXPECT_FALSE(host->getVtdSupported());
    EXPECT_FALSE(host->getHostNotebookFlag());
    EXPECT_TRUE(host->getHardDisks()->getBootCamp());
    EXPECT_EQ(32768u, host->getMemorySettings()->getHostRamSize());
    EXPECT_EQ(16u, host->getNetworkSettings()->getMaxVmNetAdapters());
    EXPECT_EQ(QStringLiteral("build-host.example.org"), host->getNetworkSettings()->getGlobalNetwork()->getHostName());
    EXPECT_EQ(8u, host->getCpu()->getNumber());
    EXPECT_EQ(QStringLiteral("64"), host->getOsVersion()->getOsArchitecture());
}

// Every append lands in the list its element writes, and the element owns it.
TEST(HostHardwareDocument, AppendsGoToTheListsTheWriterWrites)
{
    // One row of the table: how to append, the type the device gets, and the element it should be
    // written as. The lambdas capture nothing, so they convert to plain function pointers.
    struct Append {
        void (*add)(CHostHardwareInfo&, CountedDevice*);
        VSO_DEVICE_TYPE type;
        const char* element;
    };
    // Nine appends that take a generic device. Hard disks, network adapters and PCI devices have
    // classes of their own and are added separately further down.
    const Append appends[] = {
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addFloppyDisk(d); }, VSO_DEV_FLOPPY_DISK, "FloppyDisk"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addCdROM(d); }, VSO_DEV_CDROM, "CdROM"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addSerialPort(d); }, VSO_DEV_SERIAL_PORT, "SerialPort"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addParallelPort(d); }, VSO_DEV_PARALLEL_PORT, "ParallelPort"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addOutputDevice(d); }, VSO_DEV_SOUND_OUTPUT, "OutputDevice"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addMixerDevice(d); }, VSO_DEV_SOUND_MIXER, "MixerDevice"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addUsbDevice(d); }, VSO_DEV_USB_DEVICE, "UsbDevice"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addPrinter(d); }, VSO_DEV_PRINTER, "Printer"},
        {[](CHostHardwareInfo& h, CountedDevice* d) { h.addGenericScsiDevice(d); }, VSO_DEV_GENERIC_SCSI,
         "GenericScsiDevice"},
    };
    CountedDevice::deleted = 0;
    {
        // Appends after a read of a complete document, too.
        CHostHardwareInfo host(ReadText("host_rich.xml"));
        // The constructor returns no result, so an empty error message is the sign that the
        // fixture was read.
        ASSERT_EQ(QString(), host.getErrorMessage());
        for (const Append& append : appends) {
            append.add(host, new CountedDevice(append.type));
            const QString element = QStringLiteral("<%1>\n").arg(QLatin1String(append.element));
            // Copying goes through text, so finding the device in the copy shows that it was both
            // written by the host and read back under the right element.
            CHostHardwareInfo copy(&host);
            // Two indents are possible at three spaces a level. Name stands at nine under a list
            // that hangs directly on the root, as in FloppyDisks, and at twelve for output and
            // mixer devices, whose lists lie one level deeper in SoundDevices.
            EXPECT_TRUE(copy.toString(false).contains(element + QStringLiteral("         <Name>counted</Name>")) ||
                        copy.toString(false).contains(element + QStringLiteral("            <Name>counted</Name>")))
                << append.element;
        }
        host.addHardDisk(new CHwHardDisk(QStringLiteral("added disk"), 1, 0, QStringLiteral("p"), 0));
        host.addNetworkAdapter(new CHwNetAdapter(VSO_DEV_NET_ADAPTER, QStringLiteral("added nic"),
                                                 QStringLiteral("u"), 9, QString(), 1, true));
        auto* pci = new CHwGenericPciDevice;
        pci->setName(QStringLiteral("added pci"));
        host.addGenericPciDevice(pci);
        const QString text = host.toString(false);
        for (const char* name : {"added disk", "added nic", "added pci"})
            EXPECT_TRUE(text.contains(QStringLiteral("<Name>%1</Name>").arg(QLatin1String(name)))) << name;
        // The fixture has three hard disks, and the appended one makes four.
        EXPECT_EQ(4, host.getHardDisks()->m_lstHardDisk.size());
    }
    // One deletion for each row of the table, when the host ends with the block. The copies made
    // in the loop add none, because they hold plain devices built from text.
    EXPECT_EQ(9, CountedDevice::deleted);
}

TEST(HostHardwareDocument, RepeatedAndNullAppendsAreWrittenAndDeletedSafely)
{
    CountedDevice::deleted = 0;
    {
        CHostHardwareInfo host;
        auto* floppy = new CountedDevice;
        host.addFloppyDisk(floppy);
        host.addFloppyDisk(nullptr);
        // The same pointer goes in a second time, so the list now holds floppy, null, floppy.
        // Appending filters nothing: the list has three entries.
        host.addFloppyDisk(floppy);
        host.addHardDisk(nullptr);
        EXPECT_EQ(3, host.m_plstFloppyDisk->size());
        const QString text = host.toString(false);
        // The writer passes over null but writes the repeated device each time it is listed. The
        // closing bracket in the search text keeps the enclosing FloppyDisks element out of the
        // count.
        EXPECT_EQ(2, text.count(QStringLiteral("<FloppyDisk>")));
        EXPECT_EQ(0, text.count(QStringLiteral("<HardDisk>")));
        // Two entries point to one object, and clearList must delete it just once; the count of 1
        // shows that it does.
        CBaseNode::clearList(*host.m_plstFloppyDisk);
        EXPECT_EQ(1, CountedDevice::deleted);
        // The list can be used again after the clearing. This device is deleted by the host at the
        // end of the block and brings the count to 2.
        host.addFloppyDisk(new CountedDevice);
    }
    EXPECT_EQ(2, CountedDevice::deleted);
}

// The list pointers find the list anew: a replaced child never leaves them dangling.
TEST(HostHardwareDocument, DeviceListPointersFollowReplacedChildren)
{
    CountedDevice::deleted = 0;
    CHostHardwareInfo host;
    host.addFloppyDisk(new CountedDevice);
    // The host takes the new child and deletes the old one, together with the device just added.
    host.setFloppyDisks(new FloppyDisks);
    EXPECT_EQ(1, CountedDevice::deleted) << "the replaced child took its devices along";
    host.addFloppyDisk(new CountedDevice);
    // The address is compared, not the content: the pointer must lead to the list inside the new
    // child, where the second device has gone.
    EXPECT_EQ(&host.getFloppyDisks()->m_lstFloppyDisk, host.m_plstFloppyDisk.get());
    EXPECT_EQ(1, host.toString(false).count(QStringLiteral("<FloppyDisk>")));

    // Replaces a child and then a child of that child, so the mixer list moves twice. The output
    // list comes with the new SoundDevices and must be found there as well.
    host.setSoundDevices(new SoundDevices);
    host.getSoundDevices()->setMixerDevices(new MixerDevices);
    host.addMixerDevice(new CountedDevice(VSO_DEV_SOUND_MIXER));
    host.addOutputDevice(new CountedDevice(VSO_DEV_SOUND_OUTPUT));
    EXPECT_EQ(1, host.getSoundDevices()->getMixerDevices()->m_lstMixerDevice.size());
    EXPECT_EQ(1, host.getSoundDevices()->getOutputDevices()->m_lstOutputDevice.size());

    // Null keeps the child held; the child held passed back stays alive.
    FloppyDisks* held = host.getFloppyDisks();
    host.setFloppyDisks(nullptr);
    // Passing in the child already held must not delete it first, or the host would be left with a
    // dangling pointer. The device still in the list shows that it survived.
    host.setFloppyDisks(held);
    host.getSoundDevices()->setOutputDevices(nullptr);
    host.getSoundDevices()->setOutputDevices(host.getSoundDevices()->getOutputDevices());
    EXPECT_EQ(held, host.getFloppyDisks());
    EXPECT_EQ(1, held->m_lstFloppyDisk.size());
    EXPECT_EQ(1, host.m_plstOutputDevice->size());

    // A child list emptied by hand gets its default child back on the next use.
    CBaseNode::clearList(host.m_lstPrinters);
    host.addPrinter(new CountedDevice(VSO_DEV_PRINTER));
    ASSERT_NE(nullptr, host.getPrinters());
    EXPECT_EQ(1, host.getPrinters()->m_lstPrinter.size());
    // Still only the floppy device that went with the replaced child. The others remain owned by
    // the host, which is alive at this point.
    EXPECT_EQ(1, CountedDevice::deleted);
}

// Checks that each of the copy's pointers reaches the copy's own list.
void ExpectOwnLists(CHostHardwareInfo& host)
{
    // Addresses are compared because equal contents would prove nothing: a pointer still leading
    // into the source's list would show the same devices until the source changed or was deleted.
    EXPECT_EQ(&host.getFloppyDisks()->m_lstFloppyDisk, host.m_plstFloppyDisk.get());
    EXPECT_EQ(&host.getCdROMs()->m_lstCdROM, host.m_plstCdROM.get());
    EXPECT_EQ(&host.getHardDisks()->m_lstHardDisk, host.m_plstHardDisk.get());
    EXPECT_EQ(&host.getSerialPorts()->m_lstSerialPort, host.m_plstSerialPort.get());
    EXPECT_EQ(&host.getParallelPorts()->m_lstParallelPort, host.m_plstParallelPort.get());
    EXPECT_EQ(&host.getNetworkAdapters()->m_lstNetworkAdapter, host.m_plstNetworkAdapter.get());
    EXPECT_EQ(&host.getSoundDevices()->getOutputDevices()->m_lstOutputDevice, host.m_plstOutputDevice.get());
    EXPECT_EQ(&host.getSoundDevices()->getMixerDevices()->m_lstMixerDevice, host.m_plstMixerDevice.get());
    EXPECT_EQ(&host.getUsbDevices()->m_lstUsbDevice, host.m_plstUsbDevice.get());
    EXPECT_EQ(&host.getPrinters()->m_lstPrinter, host.m_plstPrinter.get());
    EXPECT_EQ(&host.getGenericPciDevices()->m_lstGenericPciDevice, host.m_plstGenericPciDevice.get());
    EXPECT_EQ(&host.getGenericScsiDevices()->m_lstGenericScsiDevice, host.m_plstGenericScsiDevice.get());
}

TEST(HostHardwareDocument, CopiesCarryTheSourceAndPointIntoTheirOwnLists)
{
    std::unique_ptr<CHostHardwareInfo> source = hwtest::BuildRichHost();
    const QString text = source->toString(true);

    // The three ways to copy, from a pointer, by copy constructor and by assignment, are held to
    // the same checks in the loop below.
    CHostHardwareInfo fromPointer(source.get());
    CHostHardwareInfo copied(*source);
    CHostHardwareInfo assigned;
    // Gives the target a device before the assignment. The text comparison below fails if this
    // printer is still there afterwards, so assignment has to replace and not add.
    assigned.addPrinter(new CHwGenericDevice(VSO_DEV_PRINTER, QStringLiteral("gone"), QStringLiteral("g")));
    assigned = *source;
    for (CHostHardwareInfo* copy : {&fromPointer, &copied, &assigned}) {
        EXPECT_EQ(0, copy->m_iLoadResult);
        EXPECT_EQ(QString(), copy->getErrorMessage());
        EXPECT_EQ(text, copy->toString(true));
        ExpectOwnLists(*copy);
        EXPECT_NE(source->m_plstUsbDevice.get(), copy->m_plstUsbDevice.get());
        // The devices themselves must be new objects too, since source and copy each delete what
        // their lists hold.
        EXPECT_NE(source->m_plstHardDisk->first(), copy->m_plstHardDisk->first());
    }
    // Changing the source after the copy leaves the copy alone.
    source->addUsbDevice(new CHwGenericDevice(VSO_DEV_USB_DEVICE, QStringLiteral("late"), QStringLiteral("l")));
    EXPECT_EQ(text, fromPointer.toString(true));
    // This is the reset of the unique_ptr, which destroys the source, and not the reset of the
    // host. The append that follows would go wrong if the copy still pointed into the source.
    source.reset();
    fromPointer.addUsbDevice(new CHwGenericDevice(VSO_DEV_USB_DEVICE, QStringLiteral("mine"), QStringLiteral("m")));
    // Two USB devices came with the rich host and "mine" is the third; "late" went only into the
    // source.
    EXPECT_EQ(3, fromPointer.m_plstUsbDevice->size());
}

TEST(HostHardwareDocument, CopyOfAHostReadUnderAnotherTagKeepsItsValues)
{
    CHostHardwareInfo source;
    // The second argument names the root tag to expect. Without it this text would be refused, as
    // HostInfo is not the default root.
    ASSERT_EQ(0, source.fromString(QStringLiteral("<HostInfo><SoundDefaultEnabled>1</SoundDefaultEnabled>"
                                                  "<UsbSupported>7</UsbSupported><Printers><Printer><Name>p</Name>"
                                                  "<Uuid>u</Uuid></Printer></Printers></HostInfo>"),
                                   QStringLiteral("HostInfo"), nullptr, nullptr, nullptr));
    CHostHardwareInfo copy(&source);
    // The copy is read from text that starts with HostInfo, so it works only if the copying side
    // expects the tag the source was read under, not the default one.
    EXPECT_EQ(0, copy.m_iLoadResult);
    EXPECT_EQ(QString(), copy.getErrorMessage());
    // UsbSupported is kept as the number it is, 7, whereas VtdSupported is reduced to 0 or 1.
    EXPECT_EQ(7u, copy.getUsbSupported());
    ASSERT_EQ(1, copy.m_plstPrinter->size());
    EXPECT_EQ(QStringLiteral("p"), copy.m_plstPrinter->first()->getName());
    EXPECT_TRUE(copy.toString(false).startsWith(QStringLiteral("<HostInfo>")));
}

// A device whose writer leaves out its Uuid, so that its list cannot be read back.
class UuidlessDevice : public CHwGenericDevice {
public:
    UuidlessDevice() : CHwGenericDevice(VSO_DEV_PRINTER, QStringLiteral("half"), QStringLiteral("u")) {}
    // Writes Name alone in place of the usual common fields. The host can still be written with
    // such a device, but reading that text fails for want of the Uuid.
    void writeCommonFields(QDomDocument* doc, QDomElement* element) const override
    {
        vso::model::AppendValueElement(*doc, *element, QStringLiteral("Name"), getName(), vso::model::Form::Text);
    }
};

TEST(HostHardwareDocument, CopyWhoseReadFailsReportsTheFailure)
{
    CHostHardwareInfo source;
    source.setUsbSupported(1);
    source.addPrinter(new UuidlessDevice);
    // A constructor has no return value, so the outcome of the read behind the copy is found in
    // m_iLoadResult.
    CHostHardwareInfo copy(&source);
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, copy.m_iLoadResult);
    EXPECT_EQ(1u, copy.getUsbSupported()) << "what was read before the failure stays";
    // The printer that failed is not kept half read; the list is left empty.
    EXPECT_TRUE(copy.m_plstPrinter->isEmpty());

    CHostHardwareInfo assigned;
    assigned = source;
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, assigned.m_iLoadResult);
    // copyFrom hands back the same code that assignment leaves in m_iLoadResult, so a caller can
    // test it directly.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, assigned.copyFrom(source));
}

TEST(HostHardwareDocument, ConstructorFromTextKeepsTheReadsOutcome)
{
    CHostHardwareInfo wrong(QStringLiteral("<HostInfo/>"));
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, wrong.m_iLoadResult);
    EXPECT_EQ(hwtest::WrongRoot("CHostHardwareInfoBase", "HostInfo"), wrong.getErrorMessage());
    // A host whose read failed still has its child elements, so appending and writing go on as
    // usual.
    wrong.addCdROM(new CHwGenericDevice(VSO_DEV_CDROM, QStringLiteral("cd"), QStringLiteral("c")));
    EXPECT_EQ(1, wrong.toString(false).count(QStringLiteral("<CdROM>")));

    // The root element is never closed. The rest of the message is the XML parser's wording, so
    // only the start is compared.
    CHostHardwareInfo broken(QStringLiteral("<VessoraHostInfo>"));
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, broken.m_iLoadResult);
    EXPECT_TRUE(broken.getErrorMessage().startsWith(QStringLiteral("Error: "))) << qPrintable(broken.getErrorMessage());
}

// What the reporter does with its copy: free sizes by system name, then the text.
TEST(HostHardwareDocument, ReporterFillsFreeSizesOfEveryPartitionOfItsCopy)
{
    std::unique_ptr<CHostHardwareInfo> collected = hwtest::BuildRichHost();
    CHostHardwareInfo copy(collected.get());
    const QString ata1 = QStringLiteral("/dev/disk/by-path/pci-0000:00:17.0-ata-1");
    // 9007199254740993 is 2 to the power of 53 plus 1, the first whole number a double cannot
    // hold; by way of a double it would end in 992. The other entry is 0, which must count as a
    // known size and not as a missing one.
    const QMap<QString, qint64> freeSpace = {{ata1 + QStringLiteral(":3"), Q_INT64_C(9007199254740993)},
                                             {ata1 + QStringLiteral(":1"), 0}};
    int set = 0;
    for (CHwHardDisk* disk : copy.getHardDisks()->m_lstHardDisk) {
        // The walk returns the tree's own partitions, so setting a size here changes the copy at
        // any depth without a search through the levels.
        for (CHwHddPartition* partition : disk->collectAllPartitions(disk->m_lstPartition)) {
            const auto it = freeSpace.constFind(partition->getSystemName());
            // A partition whose system name is not in the map keeps the free size it had.
            if (it == freeSpace.constEnd())
                continue;
            partition->setFreeSize(it.value());
            ++set;
        }
    }
    // Both names were found exactly once, the nested partition included.
    EXPECT_EQ(2, set);
    const QString text = copy.toString(false);
    EXPECT_TRUE(text.contains(QStringLiteral("<FreeSize>9007199254740993</FreeSize>")));
    // The sizes went into the copy alone; the collected host is still as it was built.
    EXPECT_FALSE(collected->toString(false).contains(QStringLiteral("9007199254740993")));
    CHostHardwareInfo back(text);
    // Position 4 is the last of the disk's five partitions in walk order. Reading the text again
    // shows that the large number is exact after parsing, not only in the writing.
    EXPECT_EQ(Q_INT64_C(9007199254740993),
              CHwHardDisk::collectAllPartitions(back.m_plstHardDisk->first()->m_lstPartition)[4]->getFreeSize());
}

} // namespace
