// The collector against fixture host trees and against the machine it runs on.
#include "CDspHostInfo.h"
#include "report/hostinfo/HostInfoTestSupport.h"
#include "support/FifoWatchdog.h"
#include "support/PrivateMountNamespace.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

namespace {

using hostinfotest::FixtureHost;
using hostinfotest::LogCapture;

// Selects the extra sysfs entry of a link: Hardware gets a device folder, Tap gets a tun_flags
// file, and Virtual gets neither, which is how the fixture makes a link the collector has to leave
// out.
enum class LinkKind { Hardware, Virtual, Tap };

// Writes the sysfs files of one link under the fixture root. Values end with a line break as the
// kernel's files do, so the collector has to trim them. An empty alias still makes an ifalias file
// holding just that line break, and the kernel name is then expected as the adapter's name.
void WriteNetIface(const FixtureHost& host, const QString& name, int type, const char* mac, const char* flags,
                   LinkKind kind = LinkKind::Hardware, const char* alias = "")
{
    const QString base = QStringLiteral("sys/class/net/") + name + QLatin1Char('/');
    host.Write(base + QStringLiteral("type"), QByteArray::number(type) + '\n');
    host.Write(base + QStringLiteral("address"), QByteArray(mac) + '\n');
    host.Write(base + QStringLiteral("flags"), QByteArray(flags) + '\n');
    host.Write(base + QStringLiteral("ifalias"), QByteArray(alias) + '\n');
    // This folder alone separates eth0 from ifb0, since both have type 1; without it the adapter
    // would drop out of the expected list.
    if (kind == LinkKind::Hardware)
        host.Mkdir(base + QStringLiteral("device"));
    if (kind == LinkKind::Tap)
        host.Write(base + QStringLiteral("tun_flags"), "0x1002\n");
}

// One primary, and an extended partition with two logical drives.
bool MakeMbrDisk(const QString& path)
{
    // Opening for writing empties an existing file, and resize then sets the size: 32768 sectors
    // of 512 bytes are 16777216 bytes, matching the sector count the fixture writes to
    // sys/block/sda/size.
    QFile image(path);
    if (!image.open(QIODevice::WriteOnly) || !image.resize(32768LL * 512))
        return false;
    // Closed before sfdisk opens the same path, so the file has its full size by then.
    image.close();
    QProcess sfdisk;
    sfdisk.start(QStringLiteral("/usr/sbin/sfdisk"), {QStringLiteral("--quiet"), path});
    // A machine without sfdisk at this path ends here with false, and the caller's ASSERT stops
    // the test instead of letting it examine an empty image.
    if (!sfdisk.waitForStarted())
        return false;
    // The type 5 entry spans sectors 8192 to 24575 and the last two lines lie inside it, which
    // makes them logical drives. The gap in front of each leaves room for the boot record that
    // describes it. The second drive is reached by a link entry, which is why the collector's tree
    // is one level deeper there.
    sfdisk.write("label: dos\n"
                 "start=2048, size=4096, type=83, bootable\n"
                 "start=8192, size=16384, type=5\n"
                 "start=10240, size=2048, type=83\n"
                 "start=14336, size=2048, type=83\n");
    // sfdisk reads its script until end of input. Without closing the channel it would keep
    // waiting and waitForFinished would run into its timeout.
    sfdisk.closeWriteChannel();
    return sfdisk.waitForFinished() && sfdisk.exitCode() == 0;
}

// The same steps as MakeMbrDisk, with the size and the script left to the caller. The size is in
// sectors: 65536 gives an image of 33554432 bytes.
bool RunSfdisk(const QString& path, qint64 sectors, const QByteArray& script)
{
    QFile image(path);
    if (!image.open(QIODevice::WriteOnly) || !image.resize(sectors * 512))
        return false;
    image.close();
    QProcess sfdisk;
    sfdisk.start(QStringLiteral("/usr/sbin/sfdisk"), {QStringLiteral("--quiet"), path});
    if (!sfdisk.waitForStarted())
        return false;
    sfdisk.write(script);
    sfdisk.closeWriteChannel();
    return sfdisk.waitForFinished() && sfdisk.exitCode() == 0;
}

// Builds a small host tree that the collector reads in place of the real one. Tests add to it,
// remove from it or overwrite it before they run a collector, so a changed value in SetUp shifts
// expected numbers in many of them.
class FixtureCollector : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 8048576 kB divided by 1024 is 7859.9, and the tests expect 7859: the size is cut to
        // whole megabytes, not rounded.
        host.Write(QStringLiteral("proc/meminfo"), "MemTotal:        8048576 kB\nMemFree:  1000 kB\n");
        // The two processors differ in spacing and speed. The padded model name has to come out
        // with single spaces, and the speed of the first processor, 2893, is the one expected.
        host.Write(QStringLiteral("proc/cpuinfo"),
                   "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Fixture(R)   Core  CPU  \n"
                   "cpu MHz\t\t: 2893.204\nflags\t\t: fpu lm\n\n"
                   "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Fixture(R) Core CPU\n"
                   "cpu MHz\t\t: 1200.000\nflags\t\t: fpu lm\n\n");
        host.Write(QStringLiteral("etc/os-release"), "NAME=\"Fixture\"\nPRETTY_NAME=\"Fixture Linux 12\"\nID=fixture\n");
        // Five links with three to be listed: lo and ifb0 have no hardware and are not taps. The
        // flags of wlan0 lack the lowest bit that eth0 has set, to show that an adapter counts as
        // enabled without it.
        WriteNetIface(host, QStringLiteral("eth0"), 1, "00:1c:42:aa:bb:0c", "0x1003");
        WriteNetIface(host, QStringLiteral("lo"), 772, "00:00:00:00:00:00", "0x9", LinkKind::Virtual);
        WriteNetIface(host, QStringLiteral("ifb0"), 1, "5a:00:00:00:00:01", "0x82", LinkKind::Virtual);
        WriteNetIface(host, QStringLiteral("wlan0"), 1, "f0:de:f1:01:02:03", "0x1002");
        WriteNetIface(host, QStringLiteral("vsonic3"), 1, "00:1c:42:00:00:03", "0x1003", LinkKind::Tap,
                      "Vessora Virtual NIC 3");
        // Both lines have a playback part but the second has no capture part, so the output list
        // and the mixer list differ in length.
        host.Write(QStringLiteral("proc/asound/pcm"),
                   "00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1\n"
                   "00-01: ALC892 Digital : ALC892 Digital : playback 1\n");
        // The size file counts sectors of 512 bytes, and vendor and model are joined to the disk's
        // name with one space.
        host.Write(QStringLiteral("sys/block/sda/size"), "32768\n");
        host.Write(QStringLiteral("sys/block/sda/device/vendor"), "ACME\n");
        host.Write(QStringLiteral("sys/block/sda/device/model"), "Fixture Disk\n");
        host.Mkdir(QStringLiteral("dev"));
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on
        // without its disk image.
        ASSERT_TRUE(MakeMbrDisk(host.Path(QStringLiteral("dev/sda"))));
        // Block devices with no hardware behind them are no disk drives, readable or not.
        for (const char* name : {"loop0", "zram0", "dm-0"}) {
            // These get valid images but no device folder, so a collector that judged a disk by
            // its readable partition table would list them and break the disk counts.
            host.Write(QStringLiteral("sys/block/%1/size").arg(QLatin1String(name)), "32768\n");
            ASSERT_TRUE(MakeMbrDisk(host.Path(QStringLiteral("dev/%1").arg(QLatin1String(name)))));
        }
        // The address reads as domain, bus, device and function. Tests expect this function as
        // 3:0:1:1234.0001.
        host.Write(QStringLiteral("sys/bus/pci/devices/0000:03:00.1/vendor"), "0x1234\n");
        host.Write(QStringLiteral("sys/bus/pci/devices/0000:03:00.1/device"), "0x0001\n");
        host.Write(QStringLiteral("sys/bus/pci/devices/0000:03:00.1/class"), "0x020000\n");
    }

    // Constructed before SetUp and destroyed after the test body, so the tree exists for as long
    // as a collector created in a test can read it.
    FixtureHost host;
};

// Walks through the single-valued parts of the model after one refresh. The lists have tests of
// their own below.
TEST_F(FixtureCollector, FullRefreshDescribesTheFixtureHost)
{
    CDspHostInfo info;
    // There is no model until a refresh or CreateHwInfoModel has made one, so callers have to
    // expect null here.
    EXPECT_EQ(nullptr, info.GetHostHwInfo());
    info.RefreshHostInfo();
    CHostHardwareInfo* hw = info.GetHostHwInfo();
    ASSERT_NE(nullptr, hw);

    CHwMemorySettings* mem = hw->getMemorySettings();
    // From 7859 the limit is 7859 - 1024 = 6835, brought down to a multiple of 4: 6832. The
    // recommended maximum lies 315 below that, at 6517.
    EXPECT_EQ(7859u, mem->getHostRamSize());
    EXPECT_EQ(6832u, mem->getReservedMemoryLimit());
    EXPECT_EQ(6517u, mem->getRecommendedMaxMemory());

    CHwCpu* cpu = hw->getCpu();
    EXPECT_EQ(2u, cpu->getNumber());
    EXPECT_EQ(QStringLiteral("Fixture(R) Core CPU"), cpu->getModel());
    EXPECT_EQ(2893u, cpu->getSpeed());
    EXPECT_EQ(0, cpu->getVtxMode());

    CHwOsVersion* os = hw->getOsVersion();
    // Only the start is compared, because what follows Version does not come from the fixture's
    // os-release.
    EXPECT_TRUE(os->getStringPresentation().startsWith(QStringLiteral("Fixture Linux 12 Version ")))
        << qPrintable(os->getStringPresentation());
    EXPECT_EQ(QStringLiteral("64"), os->getOsArchitecture());

    // The no-answer word of the VT-d state claims nothing.
    EXPECT_FALSE(hw->getVtdSupported());
    // Only the partial refresh states an adapter limit.
    EXPECT_EQ(0u, hw->getNetworkSettings()->getMaxVmNetAdapters());
    EXPECT_FALSE(hw->getHostNotebookFlag());
}

// Checks each field of the listed adapters against rows in list order, so it also pins that order:
// the position decides which row an adapter is compared with.
TEST_F(FixtureCollector, NetworkAdaptersCarryMacFlagsAndIndex)
{
    CDspHostInfo info;
    info.RefreshHostInfo();
    const QList<CHwNetAdapter*>& adapters = *info.GetHostHwInfo()->m_plstNetworkAdapter;
    // The index is the running number among the listed adapters, so wlan0 is 1 although lo and
    // ifb0 exist. The tap instead carries 0x10000000 plus the 3 of its name. Its alias serves as
    // the name, and MAC letters come out in upper case.
    struct Expected {
        const char* name;
        qint32 index;
        const char* mac;
        bool enabled;
    };
    // Links without hardware (loopback, ifb) are not bridgeable; every listed adapter
    // counts as enabled, whatever its link state.
    const Expected expected[] = {
        {"eth0", 0, "00:1C:42:AA:BB:0C", true},
        {"wlan0", 1, "F0:DE:F1:01:02:03", true},
        {"Vessora Virtual NIC 3", 0x10000003, "00:1C:42:00:00:03", true},
    };
    // The identity is made from the kernel name even where an alias is shown, so changing an alias
    // does not change it.
    const char* ids[] = {"\\DEVICE\\eth0", "\\DEVICE\\wlan0", "\\DEVICE\\vsonic3"};
    // Fatal, because the loop indexes the list and would run past a shorter one.
    ASSERT_EQ(3, adapters.size());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(QLatin1String(expected[i].name), adapters[i]->getName());
        EXPECT_EQ(QLatin1String(ids[i]), adapters[i]->getUuid());
        EXPECT_EQ(expected[i].index, adapters[i]->getIndex());
        EXPECT_EQ(QLatin1String(expected[i].mac), adapters[i]->getMacAddress());
        EXPECT_EQ(expected[i].enabled, adapters[i]->getEnabled());
        // 0xFFFF stands for a link without a VLAN tag, as no fixture link is a VLAN.
        EXPECT_EQ(0xFFFF, adapters[i]->getVLANTag());
        EXPECT_EQ(0, adapters[i]->getType());
    }
    // The given name becomes the root around the adapter's own element. The index appears in
    // decimal: 0x10000003 is 268435459.
    const QString xml = ElementToXmlText(adapters[2], QStringLiteral("debug_hw_adapter_info"));
    EXPECT_TRUE(xml.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))) << qPrintable(xml);
    EXPECT_TRUE(xml.contains(QStringLiteral("<debug_hw_adapter_info>\n   <NetworkAdapter"))) << qPrintable(xml);
    EXPECT_TRUE(xml.contains(QStringLiteral("268435459"))) << qPrintable(xml);
}

// Real devices stand between a Default entry and a Null device entry, and the identities are the
// positions in the finished list. Two playback devices therefore give four outputs numbered 0 to
// 3.
TEST_F(FixtureCollector, SoundListsAreFramedByDefaultAndNullEntries)
{
    CDspHostInfo info;
    info.RefreshHostInfo();
    CHostHardwareInfo* hw = info.GetHostHwInfo();
    const QStringList outputs = {QStringLiteral("Default"), QStringLiteral("ALC892 Analog"),
                                 QStringLiteral("ALC892 Digital"), QStringLiteral("Null device")};
    ASSERT_EQ(4, hw->m_plstOutputDevice->size());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(outputs[i], hw->m_plstOutputDevice->at(i)->getName());
        EXPECT_EQ(QString::number(i), hw->m_plstOutputDevice->at(i)->getUuid());
    }
    // One device fewer than the outputs. Position 1 is the first real device, because the frame's
    // opening entry takes position 0.
    ASSERT_EQ(3, hw->m_plstMixerDevice->size());
    EXPECT_EQ(QStringLiteral("ALC892 Analog"), hw->m_plstMixerDevice->at(1)->getName());
    EXPECT_EQ(1u, hw->getSoundDefaultEnabled());
}

// With the pcm file gone the two frame entries remain and are renumbered, so Null device moves
// from 3 to 1. The sound flag, 1 in the test above, has to fall to 0.
TEST_F(FixtureCollector, NoSoundDeviceGivesTheTwoPlaceholderEntries)
{
    QFile::remove(host.Path(QStringLiteral("proc/asound/pcm")));
    CDspHostInfo info;
    info.RefreshHostInfo();
    CHostHardwareInfo* hw = info.GetHostHwInfo();
    ASSERT_EQ(2, hw->m_plstOutputDevice->size());
    EXPECT_EQ(QStringLiteral("Default"), hw->m_plstOutputDevice->at(0)->getName());
    EXPECT_EQ(QStringLiteral("0"), hw->m_plstOutputDevice->at(0)->getUuid());
    EXPECT_EQ(QStringLiteral("Null device"), hw->m_plstOutputDevice->at(1)->getName());
    EXPECT_EQ(QStringLiteral("1"), hw->m_plstOutputDevice->at(1)->getUuid());
    EXPECT_EQ(0u, hw->getSoundDefaultEnabled());
}

// Follows the partition tree of the MBR image. Children hang in m_lstPartition, and extended and
// link entries appear as nodes of their own above the drives they lead to.
TEST_F(FixtureCollector, ImageFileStandsInForADiskWithItsPartitionTree)
{
    CDspHostInfo info;
    info.RefreshHostInfo();
    const QList<CHwHardDisk*>& disks = *info.GetHostHwInfo()->m_plstHardDisk;
    ASSERT_EQ(1, disks.size());
    const CHwHardDisk* disk = disks[0];
    const QString path = host.Path(QStringLiteral("dev/sda"));
    // The device path is the disk's identity, and partitions build their system names from it with
    // a colon and the index.
    EXPECT_EQ(path, disk->getUuid());
    EXPECT_EQ(QStringLiteral("ACME Fixture Disk"), disk->getName());
    EXPECT_EQ(32768LL * 512, disk->getSize());

    const QList<CHwHddPartition*>& top = disk->m_lstPartition;
    ASSERT_EQ(2, top.size());
    // An ordinary partition keeps its number, here 1, and type=83 of the script is the hexadecimal
    // 0x83. Its 4096 sectors make 2097152 bytes.
    EXPECT_EQ(1u, top[0]->getIndex());
    EXPECT_EQ(path + QStringLiteral(":1"), top[0]->getSystemName());
    EXPECT_EQ(0x83u, top[0]->getType());
    EXPECT_EQ(1u, top[0]->getActive());
    EXPECT_EQ(4096LL * 512, top[0]->getSize());

    const CHwHddPartition* ext = top[1];
    // Container entries count from 0x10000000, which keeps them apart from numbered partitions.
    // The system name has the same number in decimal, 268435456.
    EXPECT_EQ(0x10000000u, ext->getIndex());
    EXPECT_EQ(path + QStringLiteral(":268435456"), ext->getSystemName());
    EXPECT_EQ(5u, ext->getType());
    ASSERT_EQ(2, ext->m_lstPartition.size());
    EXPECT_EQ(0x83u, ext->m_lstPartition[0]->getType());
    EXPECT_EQ(2048LL * 512, ext->m_lstPartition[0]->getSize());
    // The second logical drive does not sit beside the first but under this link node. The link
    // takes the next container number, 0x10000001, and its single child is the drive.
    const CHwHddPartition* link = ext->m_lstPartition[1];
    EXPECT_EQ(0x10000001u, link->getIndex());
    ASSERT_EQ(1, link->m_lstPartition.size());
    EXPECT_EQ(0x83u, link->m_lstPartition[0]->getType());
    EXPECT_TRUE(link->m_lstPartition[0]->m_lstPartition.isEmpty());
}

TEST_F(FixtureCollector, GptEntriesAreNumberedByTheirPlaceInTheArray)
{
    // Adds a second disk beside sda. The device folder is what qualifies it as a drive, and 65536
    // sectors match the image made below.
    host.Write(QStringLiteral("sys/block/sdb/size"), "65536\n");
    host.Mkdir(QStringLiteral("sys/block/sdb/device"));
    const QString path = host.Path(QStringLiteral("dev/sdb"));
    // The second array slot stays empty, so places and running numbers differ.
    ASSERT_TRUE(RunSfdisk(path, 65536,
                          "label: gpt\n"
                          "1 : start=2048, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\"\n"
                          "3 : start=8192, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"esp\"\n"
                          "4 : start=16384, size=2048, type=01234567-89AB-CDEF-0123-456789ABCDEF, name=\"odd\"\n"));
    CDspHostInfo info;
    info.RefreshHostInfo();
    const QList<CHwHardDisk*>& disks = *info.GetHostHwInfo()->m_plstHardDisk;
    ASSERT_EQ(2, disks.size());
    // Sorted by path: sda before sdb.
    EXPECT_EQ(host.Path(QStringLiteral("dev/sda")), disks[0]->getUuid());
    const QList<CHwHddPartition*>& parts = disks[1]->m_lstPartition;
    // The expected index is 0x80000000 plus the zero-based array place, while sfdisk numbers from
    // 1: entry 3 of the script is place 2 and becomes 0x80000002 with the suffix :2. A running
    // number would have given it 1.
    struct Expected {
        uint32_t index;
        const char* suffix;
        const char* name;
        qint64 sectors;
    };
    const Expected expected[] = {
        {0x80000000u, ":0", "root", 4096}, {0x80000002u, ":2", "esp", 4096}, {0x80000003u, ":3", "odd", 2048}};
    ASSERT_EQ(3, parts.size());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].index, parts[i]->getIndex());
        EXPECT_EQ(path + QLatin1String(expected[i].suffix), parts[i]->getSystemName());
        EXPECT_EQ(QLatin1String(expected[i].name), parts[i]->getName());
        EXPECT_EQ(expected[i].sectors * 512, parts[i]->getSize());
        EXPECT_TRUE(parts[i]->m_lstPartition.isEmpty());
    }
    EXPECT_EQ(0xFFu, parts[2]->getType());  // a type the registry does not know
}

// Callers may keep the model pointer across RefreshDevices. The lists have to be emptied before
// they are filled again, or the counts here would double.
TEST_F(FixtureCollector, PartialRefreshKeepsTheModelAndRebuildsItsLists)
{
    CDspHostInfo info;
    info.RefreshHostInfo();
    CHostHardwareInfo* hw = info.GetHostHwInfo();
    // Remembered as a number, because the list itself is rebuilt by the call that follows.
    const qsizetype outputs = hw->m_plstOutputDevice->size();
    info.RefreshDevices();
    EXPECT_EQ(hw, info.GetHostHwInfo());
    EXPECT_EQ(outputs, hw->m_plstOutputDevice->size());
    EXPECT_EQ(3, hw->m_plstNetworkAdapter->size());
    EXPECT_EQ(1, hw->m_plstHardDisk->size());
    EXPECT_EQ(1, hw->m_plstGenericPciDevice->size());
    // The full refresh leaves this at 0, as another test pins; the partial one sets 16.
    EXPECT_EQ(16u, hw->getNetworkSettings()->getMaxVmNetAdapters());
}

// Calls the disk pass repeatedly on one collector, so entries from the previous pass have to be
// matched with the host instead of being added again.
TEST_F(FixtureCollector, DiskPassesFollowTheHost)
{
    // Created before the collector, so that messages of the first refresh are captured as well.
    LogCapture log;
    CDspHostInfo info;
    info.RefreshHostInfo();
    ASSERT_EQ(1, info.GetHostHwInfo()->m_plstHardDisk->size());
    // An unchanged host: nothing added, nothing removed, nothing logged.
    info.GetHddList();
    EXPECT_EQ(1, info.GetHostHwInfo()->m_plstHardDisk->size());
    EXPECT_FALSE(log.Contains("undeleted"));
    // A second full refresh lists the disk again.
    info.RefreshHostInfo();
    EXPECT_EQ(1, info.GetHostHwInfo()->m_plstHardDisk->size());
    // A disk that went away is dropped.
    QDir(host.Path(QStringLiteral("sys/block/sda"))).removeRecursively();
    // The image dev/sda is still there at this point: the disk has to disappear because its sysfs
    // entry did, not because its node cannot be opened.
    host.Mkdir(QStringLiteral("sys/block"));
    info.GetHddList();
    EXPECT_TRUE(info.GetHostHwInfo()->m_plstHardDisk->isEmpty());
}

// Bus, device, function and both ids form the identity, and the name is put together from the
// device class and the same numbers. The address parts are decimal, the ids keep four hexadecimal
// digits.
TEST_F(FixtureCollector, PciFunctionsComeFromTheBusWithoutAHypervisor)
{
    LogCapture log;
    CDspHostInfo info;
    info.RefreshHostInfo();
    const QList<CHwGenericPciDevice*>& pci = *info.GetHostHwInfo()->m_plstGenericPciDevice;
    ASSERT_EQ(1, pci.size());
    EXPECT_EQ(QStringLiteral("3:0:1:1234.0001"), pci[0]->getUuid());
    EXPECT_EQ(QStringLiteral("Network device 1234:0001 (PCI bus 3, device 0, function 1)"), pci[0]->getName());
    EXPECT_EQ(0, pci[0]->getType());
    EXPECT_EQ(0u, pci[0]->getDeviceState());
    EXPECT_TRUE(pci[0]->getSupported());
    EXPECT_TRUE(log.Contains("Hypervisor not found on the system - reverting back to OS API (arch=64)"));
}

// Steps across the sizes where the rule changes. Up to 2048 the limit agrees with 70 percent
// brought down to a multiple of 4: 512 gives 358.4, hence 356. From 3073 it is the size less 1024,
// again a multiple of 4. The recommended value lies 228 below the limit in the rows from 512 to
// 4096 and 315 below it at 8192. For 100 both values are floors, 128 and 64.
TEST_F(FixtureCollector, MemoryLimitsFollowTheHostRam)
{
    struct Case {
        uint32_t ramMb, reserved, recommended;
    };
    const Case cases[] = {{512, 356, 128},   {1024, 716, 488},   {1048, 732, 504},   {1049, 732, 504},
                          {2048, 1432, 1204}, {3073, 2048, 1820}, {4096, 3072, 2844}, {8192, 7168, 6853},
                          {100, 128, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ramMb);
        // The file is in kB, so 512 becomes 524288. It is rewritten for each row, and a new
        // collector reads it.
        host.Write(QStringLiteral("proc/meminfo"), "MemTotal: " + QByteArray::number(c.ramMb * 1024ull) + " kB\n");
        CDspHostInfo info;
        // Makes the empty model without collecting, so that GetMemorySettings can be called alone.
        // It has to come first, because that pass fills the model.
        info.CreateHwInfoModel();
        info.GetMemorySettings();
        CHwMemorySettings* mem = info.GetHostHwInfo()->getMemorySettings();
        EXPECT_EQ(c.ramMb, mem->getHostRamSize());
        EXPECT_EQ(c.reserved, mem->getReservedMemoryLimit());
        EXPECT_EQ(c.reserved, mem->getReservedMemoryMax());
        EXPECT_EQ(c.recommended, mem->getRecommendedMaxMemory());
        EXPECT_EQ(4u, mem->getMinVmMemory());
    }
}

// Takes away the sources of memory, processor and sysfs facts. The refresh still has to finish
// with a model whose lists are empty, and the log has to say what was not found.
TEST_F(FixtureCollector, UnreadableHostKeepsTheDefaultsAndClaimsNothing)
{
    QFile::remove(host.Path(QStringLiteral("proc/meminfo")));
    QFile::remove(host.Path(QStringLiteral("proc/cpuinfo")));
    // With sys gone there is no list of online processors to fall back on either, hence the
    // message about 0 processors.
    QDir(host.Path(QStringLiteral("sys"))).removeRecursively();
    LogCapture log;
    CDspHostInfo info;
    info.RefreshHostInfo();
    CHostHardwareInfo* hw = info.GetHostHwInfo();
    // The model's own default, as no value was read.
    EXPECT_EQ(256u, hw->getMemorySettings()->getHostRamSize());
    EXPECT_TRUE(hw->m_plstNetworkAdapter->isEmpty());
    EXPECT_TRUE(hw->m_plstHardDisk->isEmpty());
    EXPECT_TRUE(hw->m_plstGenericPciDevice->isEmpty());
    EXPECT_TRUE(hw->m_plstUsbDevice->isEmpty());
    EXPECT_TRUE(hw->m_plstPrinter->isEmpty());
    EXPECT_EQ(QString(), hw->getCpu()->getModel());
    EXPECT_TRUE(log.Contains("There is returned 0 processors!"));
    // Both adapter passes fail and say so.
    EXPECT_EQ(2u, log.Count("makeBindableAdapterList() return error 0x80004000"));
}

// Puts near misses beside the real devices. ttyS1 has a driver but type 0 and is dropped, ttyUSB0
// has no type file and is kept for its driver, and tty0 has no device folder at all. Of the two
// floppies only fd0 is expected.
TEST_F(FixtureCollector, DrivesAndSerialPortsFromSysfs)
{
    // A size of 0 must not hide the optical drive, as it does not depend on a disc being inserted.
    host.Write(QStringLiteral("sys/block/sr0/size"), "0\n");
    host.Write(QStringLiteral("sys/block/fd0/size"), "2880\n");
    host.Write(QStringLiteral("sys/block/fd1/size"), "1440\n");
    host.Write(QStringLiteral("sys/class/tty/ttyS0/type"), "4\n");
    host.Mkdir(QStringLiteral("sys/class/tty/ttyS0/device/driver"));
    host.Write(QStringLiteral("sys/class/tty/ttyS1/type"), "0\n");
    host.Mkdir(QStringLiteral("sys/class/tty/ttyS1/device/driver"));
    host.Mkdir(QStringLiteral("sys/class/tty/ttyUSB0/device/driver"));
    host.Mkdir(QStringLiteral("sys/class/tty/tty0"));

    CDspHostInfo info;
    info.RefreshHostInfo();
    CHostHardwareInfo* hw = info.GetHostHwInfo();
    const QString dev = host.Path(QStringLiteral("dev/"));
    ASSERT_EQ(1, hw->m_plstCdROM->size());
    // The name is the device path followed by a colon and a space. No vendor or model was written
    // for this drive.
    EXPECT_EQ(dev + QStringLiteral("sr0: "), hw->m_plstCdROM->at(0)->getName());
    EXPECT_EQ(dev + QStringLiteral("sr0"), hw->m_plstCdROM->at(0)->getUuid());
    ASSERT_EQ(1, hw->m_plstFloppyDisk->size());
    EXPECT_EQ(QStringLiteral("Floppy Drive (%1fd0:)").arg(dev), hw->m_plstFloppyDisk->at(0)->getName());
    ASSERT_EQ(2, hw->m_plstSerialPort->size());
    EXPECT_EQ(QStringLiteral("ttyS0"), hw->m_plstSerialPort->at(0)->getName());
    EXPECT_EQ(dev + QStringLiteral("ttyS0"), hw->m_plstSerialPort->at(0)->getUuid());
    EXPECT_EQ(QStringLiteral("ttyUSB0"), hw->m_plstSerialPort->at(1)->getName());
    // The optical drive is not a hard disk.
    EXPECT_EQ(1, hw->m_plstHardDisk->size());
}

// ------------------------------------------------------------------ odd but real hosts

// Disk nodes that are no disks: a FIFO (nobody writes to it), /dev/zero, a folder.
// Each is left out with a line naming it; the run does not wait for any of them.
TEST_F(FixtureCollector, DiskNodesThatAreNoDisksAreLeftOutAtOnce)
{
    // Each gets a size and a device folder, so it passes for a drive in sysfs and the decision
    // falls on the node under dev.
    for (const char* name : {"sdb", "sdc", "sdd"}) {
        host.Write(QStringLiteral("sys/block/%1/size").arg(QLatin1String(name)), "32768\n");
        host.Mkdir(QStringLiteral("sys/block/%1/device").arg(QLatin1String(name)));
    }
    const QByteArray fifo = QFile::encodeName(host.Path(QStringLiteral("dev/sdb")));
    // Opening a FIFO for reading blocks until someone opens it for writing, which is the wait this
    // test is about.
    ASSERT_EQ(0, mkfifo(fifo.constData(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", QFile::encodeName(host.Path(QStringLiteral("dev/sdc"))).constData()));
    host.Mkdir(QStringLiteral("dev/sdd"));

    // Should the collector wait in the FIFO's open, a writer lets it go after 10 s,
    // so the test fails instead of hanging.
    testsupport::FifoWatchdog watchdog(fifo.toStdString(), std::chrono::seconds(10));
    LogCapture log;
    CDspHostInfo info;
    QElapsedTimer timer;
    // Started right before the refresh, so that making the nodes is not measured.
    timer.start();
    info.RefreshHostInfo();
    const qint64 elapsedMs = timer.elapsed();

    // Stop has to report that the watchdog did not need to step in. The time check after it covers
    // waits in the other two nodes.
    EXPECT_FALSE(watchdog.Stop()) << "the collector waited in the open of a FIFO";
    EXPECT_LT(elapsedMs, 10000);
    const QList<CHwHardDisk*>& disks = *info.GetHostHwInfo()->m_plstHardDisk;
    ASSERT_EQ(1, disks.size());
    EXPECT_EQ(host.Path(QStringLiteral("dev/sda")), disks[0]->getUuid());
    const std::string dev = host.Path(QStringLiteral("dev/")).toStdString();
    // The reasons differ by node: the FIFO and the character device are named for what they are,
    // while for the folder the failed open is reported.
    EXPECT_TRUE(log.Contains("Disk '" + dev + "sdb' is left out: it is a FIFO or a socket, not a disk."));
    EXPECT_TRUE(log.Contains("Disk '" + dev + "sdc' is left out: it is a character device, not a disk."));
    EXPECT_TRUE(log.Contains("open(" + dev + "sdd) failed!"));
}

// Names as the kernel keeps them: bytes. A byte that is not UTF-8 reads as U+FFFD,
// the report program's own rule, never as another legal character.
TEST_F(FixtureCollector, LinkNamesAndAliasesThatAreNotUtf8ReadAsReplacement)
{
    // Paths are built as byte strings from here on, because a QString could not carry names that
    // are not UTF-8 without changing them.
    const std::string net = QFile::encodeName(host.Path(QStringLiteral("sys/class/net/"))).toStdString();
    struct Case {
        std::string name, alias;
        int vlan;              // -1: no VLAN
        const char* uuidText;  // after "\DEVICE\": a name that is not UTF-8 has its bytes escaped
    };
    // Escaping is done byte by byte as a colon and two upper-case hexadecimal digits: c\xe2\x82
    // becomes c:E2:82. In such a name a control character is escaped too, while the well-formed é
    // of the fourth row stays as it is.
    const Case cases[] = {
        {"b\xff", "", -1, "b:FF"},                        // the stray byte of the name
        {"c\xe2\x82", "", -1, "c:E2:82"},                 // a sequence cut short
        {"d\xc0\xaf", "", -1, "d:C0:AF"},                 // an overlong slash
        {"e\xff\x01\xc3\xa9", "", -1, "e:FF:01\xc3\xa9"},  // a control character too; UTF-8 stays
        {"eth1", "caf\xe9 \xed\xa0\x80", -1, "eth1"},    // Latin-1 and a surrogate in the alias
        {"eth2", "caf\xc3\xa9 \xe2\x82\xac", -1, "eth2"},  // well-formed: kept as it is
        {"v\xff.9", "", 9, "v:FF.9"},                     // a VLAN keeps its tag
    };
    // The kernel's table opens with two header lines; the rows added below follow its form of
    // name, tag and parent link separated by bars.
    std::string vlans = "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n";
    for (const Case& c : cases) {
        const std::string base = net + c.name + "/";
        std::filesystem::create_directories(base);
        // A link needs one reason to be listed: rows without a tag get hardware behind them, the
        // VLAN row gets its line in the table instead.
        if (c.vlan < 0)
            std::filesystem::create_directories(base + "device");
        else
            vlans += c.name + "         | " + std::to_string(c.vlan) + "  | eth2\n";
        std::ofstream(base + "uevent") << (c.vlan < 0 ? "" : "DEVTYPE=vlan\n") << "INTERFACE=" << c.name << "\n";
        std::ofstream(base + "type") << "1\n";
        std::ofstream(base + "address") << "00:1c:42:00:00:09\n";
        std::ofstream(base + "flags") << "0x1003\n";
        std::ofstream(base + "ifalias") << c.alias << "\n";
    }
    host.Write(QStringLiteral("proc/net/vlan/config"), QByteArray::fromStdString(vlans));
    CDspHostInfo info;
    info.RefreshHostInfo();
    // Keyed by identity, because the order of names with odd bytes is not what is tested here.
    QMap<QString, const CHwNetAdapter*> byUuid;
    for (const CHwNetAdapter* adapter : *info.GetHostHwInfo()->m_plstNetworkAdapter)
        byUuid.insert(adapter->getUuid(), adapter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString uuid = QStringLiteral("\\DEVICE\\") + QString::fromUtf8(c.uuidText);
        // Fatal, because value() would return a null pointer for an absent key and the next checks
        // would follow it.
        ASSERT_TRUE(byUuid.contains(uuid)) << qPrintable(QStringList(byUuid.keys()).join(' '));
        // The alias wins over the name when there is one, and both are decoded by the same rule.
        EXPECT_EQ(QString::fromUtf8(c.alias.empty() ? c.name : c.alias), byUuid.value(uuid)->getName());
        EXPECT_EQ(c.vlan < 0 ? 0xFFFF : c.vlan, byUuid.value(uuid)->getVLANTag());
    }
    // Checks Qt itself: the expectations above use fromUtf8, so they hold the stated rule only if
    // a stray byte really turns into U+FFFD.
    EXPECT_EQ(QString::fromUtf8("b\xef\xbf\xbd"), QString::fromUtf8("b\xff"));
}

// Three VLAN links whose names read alike once decoded: each keeps its own identity
// and its own tag. A UTF-8 name keeps the identity stored reports know.
TEST_F(FixtureCollector, VlanLinksWhoseNamesReadAlikeKeepTheirIdentitiesAndTags)
{
    const std::string net = QFile::encodeName(host.Path(QStringLiteral("sys/class/net/"))).toStdString();
    // One row per kernel name in raw bytes, with the tag that belongs to it and the identity
    // expected for it.
    struct Case {
        std::string name;
        int vlan;
        QString uuid;
    };
    const Case cases[] = {
        {"eth\x80", 10, QStringLiteral("\\DEVICE\\eth:80")},
        {"eth\x81", 20, QStringLiteral("\\DEVICE\\eth:81")},
        {"eth\xef\xbf\xbd", 30, QStringLiteral("\\DEVICE\\eth") + QChar(0xFFFD)},
        {"eth\x3a\x38\x30", 40, QStringLiteral("\\DEVICE\\eth:80")},  // no kernel name holds ':': never listed
    };
    // The table refers to links by name, so a lookup by decoded text would find one entry for
    // three links and hand out wrong tags.
    std::string vlans = "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n";
    for (const Case& c : cases) {
        const std::string base = net + c.name + "/";
        std::filesystem::create_directories(base);
        vlans += c.name + "         | " + std::to_string(c.vlan) + "  | eth0\n";
        // Tag 40 is in the table under the plain text eth:80, which equals the escaped form of the
        // first name. Its folder gets no files. If the collector looked tags up by the escaped
        // text, the first link could receive 40 instead of 10.
        if (c.vlan == 40)
            continue;
        std::ofstream(base + "uevent") << "DEVTYPE=vlan\nINTERFACE=" << c.name << "\n";
        std::ofstream(base + "type") << "1\n";
        std::ofstream(base + "address") << "00:1c:42:00:00:0a\n";
        std::ofstream(base + "flags") << "0x1003\n";
    }
    host.Write(QStringLiteral("proc/net/vlan/config"), QByteArray::fromStdString(vlans));
    CDspHostInfo info;
    info.RefreshHostInfo();
    QMap<QString, int> tagByUuid;
    for (const CHwNetAdapter* adapter : *info.GetHostHwInfo()->m_plstNetworkAdapter) {
        // Checked before inserting, since the map would silently overwrite an earlier adapter with
        // the same identity.
        EXPECT_FALSE(tagByUuid.contains(adapter->getUuid())) << qPrintable(adapter->getUuid());
        tagByUuid.insert(adapter->getUuid(), adapter->getVLANTag());
    }
    for (const Case& c : cases) {
        if (c.vlan == 40)
            continue;
        SCOPED_TRACE(c.vlan);
        ASSERT_TRUE(tagByUuid.contains(c.uuid)) << qPrintable(QStringList(tagByUuid.keys()).join(' '));
        EXPECT_EQ(c.vlan, tagByUuid.value(c.uuid));
    }
    // The identity keeps valid XML: it goes into the report as it is.
    CHostHardwareInfo copy(*info.GetHostHwInfo());
    QDomDocument parsed;
    // The cast suits a setContent that returns bool as well as one that returns a result object
    // convertible to bool.
    EXPECT_TRUE(static_cast<bool>(parsed.setContent(copy.toString(true))));
}

// The host's PCI functions are listed up to 4 096; past them the log says how many
// were left out, as the adapter list does.
TEST_F(FixtureCollector, PciFunctionsPastTheCapAreLeftOutWithALogLine)
{
    // The fixture's own function counts towards the cap: 4095 more make exactly 4096 and nothing
    // is left out, 4096 more leave out 1, and 4999 more make 5000, of which 904 are left out.
    struct Case {
        int functions;  // besides the fixture's one
        int leftOut;
    };
    const Case cases[] = {{4095, 0}, {4096, 1}, {4999, 904}};
    const std::string pci = QFile::encodeName(host.Path(QStringLiteral("sys/bus/pci/devices/"))).toStdString();
    // Kept outside the loop: each case adds to the tree of the one before, so the rows must be in
    // rising order.
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.functions);
        for (; made < c.functions; ++made) {
            char name[32];
            // Spreads the number over bus, device and function, 8 functions to a device and 32
            // devices to a bus. For 300 that is bus 0x11, device 5, function 4. Starting at bus
            // 0x10 keeps clear of the fixture's function on bus 3.
            std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", 0x10 + made / 256, (made / 8) % 32, made % 8);
            const std::string base = pci + name + "/";
            std::filesystem::create_directories(base);
            std::ofstream(base + "vendor") << "0x8086\n";
            std::ofstream(base + "device") << "0x1572\n";
            std::ofstream(base + "class") << "0x020000\n";
        }
        // New for each case, so the counts below do not include messages of an earlier one.
        LogCapture log;
        CDspHostInfo info;
        // Runs the PCI pass alone; the rest of a refresh would add nothing but time to the
        // measurement.
        info.CreateHwInfoModel();
        QElapsedTimer timer;
        timer.start();
        info.GetPciDevicesList();
        // The time is recorded in the test report and not checked, as it depends on the machine.
        RecordProperty("pci_list_ms " + std::to_string(c.functions + 1), std::to_string(timer.elapsed()));
        EXPECT_EQ(std::min(c.functions + 1, 4096), info.GetHostHwInfo()->m_plstGenericPciDevice->size());
        const std::string line = "The host has more than 4096 PCI functions: the first 4096 are listed, " +
                                 std::to_string(c.leftOut) + " left out.";
        EXPECT_EQ(c.leftOut ? 1u : 0u, log.Count(line));
        // Searches for a shorter piece of the message as well, so that a line with a wrong number
        // is noticed even where none is expected.
        EXPECT_EQ(c.leftOut ? 1u : 0u, log.Count("PCI functions: the first"));
    }
}

// Files of the host that are there but fail to read (EIO: a file of /proc that
// answers so, bound over the fixture's): each is logged with its path and the
// error. A device is left out only when what identifies it cannot be read.
TEST_F(FixtureCollector, FilesThatFailToReadAreLoggedAndLeaveOutOnlyWhatTheyIdentify)
{
    // Has to precede the mounts below, which must not become visible to the rest of the system.
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    // Two equal cards, one to lose its vendor file and one its class file. Their different buses
    // tell them apart in the result.
    const QString vendorLess = QStringLiteral("sys/bus/pci/devices/0000:04:00.0/");
    const QString classLess = QStringLiteral("sys/bus/pci/devices/0000:05:00.0/");
    for (const QString& base : {vendorLess, classLess}) {
        host.Write(base + QStringLiteral("vendor"), "0x8086\n");
        host.Write(base + QStringLiteral("device"), "0x1572\n");
        host.Write(base + QStringLiteral("class"), "0x020000\n");
    }
    const QStringList failing = {vendorLess + QStringLiteral("vendor"), classLess + QStringLiteral("class"),
                                 QStringLiteral("sys/class/net/eth0/type"), QStringLiteral("etc/os-release")};
    // Holds the mounts until the test ends. If they were released inside the loop, the collector
    // would read the ordinary files again.
    std::vector<std::unique_ptr<testsupport::BoundOver>> bound;
    for (const QString& rel : failing) {
        bound.push_back(std::make_unique<testsupport::BoundOver>("/proc/self/mem", host.Path(rel).toStdString()));
        ASSERT_TRUE(bound.back()->Bound()) << bound.back()->Why();
        // Proves the premise before the collector runs: the open succeeds and the read fails with
        // EIO. A file that failed on open would exercise a different path.
        char byte = 0;
        const int fd = ::open(host.Path(rel).toUtf8().constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(-1, ::read(fd, &byte, 1));
        ASSERT_EQ(EIO, errno);
        ::close(fd);
    }
    LogCapture log;
    CDspHostInfo info;
    info.RefreshHostInfo();
    // Exactly one line for each path, although a refresh makes more than one adapter pass.
    for (const QString& rel : failing)
        EXPECT_EQ(1u, log.Count("File '" + host.Path(rel).toStdString() + "' cannot be read: Input/output error."))
            << rel.toStdString();

    std::set<std::string> pci;
    for (const CHwGenericPciDevice* device : *info.GetHostHwInfo()->m_plstGenericPciDevice)
        pci.insert(device->getUuid().toStdString());
    // The vendor is part of the identity: that function is left out; the class is not.
    EXPECT_EQ((std::set<std::string>{"3:0:1:1234.0001", "5:0:0:8086.1572"}), pci);
    const auto classless = std::find_if(info.GetHostHwInfo()->m_plstGenericPciDevice->cbegin(),
                                        info.GetHostHwInfo()->m_plstGenericPciDevice->cend(),
                                        [](const CHwGenericPciDevice* d) { return d->getUuid().startsWith('5'); });
    ASSERT_NE(classless, info.GetHostHwInfo()->m_plstGenericPciDevice->cend());
    // A function whose class is unknown gets type 3, where the fixture's network device has type
    // 0.
    EXPECT_EQ(3, (*classless)->getType());

    // The link is named by its folder: it stays, judged by the hardware behind it.
    QStringList links;
    for (const CHwNetAdapter* adapter : *info.GetHostHwInfo()->m_plstNetworkAdapter)
        links.append(adapter->getUuid());
    // The type file of eth0 is the one that cannot be read; its device folder is what keeps it in
    // the list.
    EXPECT_TRUE(links.contains(QStringLiteral("\\DEVICE\\eth0"))) << qPrintable(links.join(' '));
    EXPECT_TRUE(links.contains(QStringLiteral("\\DEVICE\\wlan0"))) << qPrintable(links.join(' '));
}

// Hosts whose adapter list is over a megabyte: 2 000 bridges with the longest alias
// a link can have, and 13 000 bridges with names of 15 bytes, the kernel's longest,
// and no alias. Every one is listed. One case each, so that shards spread them.
struct ManyLinks {
    const char* name;
    int links;
    size_t aliasBytes;  // 0: no alias, the kernel name is shown
};

// Tests select a row by its position, so the rows can be extended without touching the
// instantiation.
const ManyLinks kManyLinks[] = {{"long aliases", 2000, 255}, {"short names", 13000, 0}};

// Inherits the fixture tree and adds an index as parameter, which gtest prints as a plain number.
class FixtureCollectorLinks : public FixtureCollector, public ::testing::WithParamInterface<size_t> {};

// Fills the tree with links, runs the adapter pass alone and then looks for every expected name,
// so that a list cut at a buffer's end is caught by count and by content.
TEST_P(FixtureCollectorLinks, ThousandsOfLinksAreAllListed)
{
    const ManyLinks& c = kManyLinks[GetParam()];
    SCOPED_TRACE(c.name);
    const std::string net = QFile::encodeName(host.Path(QStringLiteral("sys/class/net/"))).toStdString();
    // Removes the fixture's own links, so the number of adapters equals c.links.
    std::filesystem::remove_all(net);
    // Used both for writing the tree and for checking the result. The number comes before the
    // padding, so aliases stay distinct after being filled with x to 255 bytes. Without an alias,
    // br- and twelve digits make the 15 bytes.
    auto shownName = [&](int i) {
        if (c.aliasBytes == 0)
            return "br-" + std::to_string(100000000000 + i);
        std::string alias = "bridge " + std::to_string(i) + " ";
        alias.resize(c.aliasBytes, 'x');
        return alias;
    };
    for (int i = 0; i < c.links; ++i) {
        const std::string base = net + "br-" + std::to_string(100000000000 + i) + "/";
        // The bridge folder is what makes these links listable, as they have no device folder.
        std::filesystem::create_directories(base + "bridge");
        std::ofstream(base + "type") << "1\n";
        std::ofstream(base + "address") << "02:00:00:00:" << std::hex << (i >> 8) << ":" << (i & 0xFF) << "\n";
        std::ofstream(base + "ifalias") << (c.aliasBytes ? shownName(i) : std::string()) << "\n";
    }
    LogCapture log;
    CDspHostInfo info;
    info.CreateHwInfoModel();
    QElapsedTimer timer;
    timer.start();
    info.GetNETList();
    RecordProperty(std::string("adapter_list_ms ") + c.name, std::to_string(timer.elapsed()));
    const QList<CHwNetAdapter*>& adapters = *info.GetHostHwInfo()->m_plstNetworkAdapter;
    // Not fatal, so that the search below can still name a link that was lost.
    EXPECT_EQ(c.links, adapters.size());
    // Lookups in a set keep the search short for 13000 names; scanning the list for each would
    // take millions of comparisons.
    QSet<QString> names;
    for (const CHwNetAdapter* adapter : adapters)
        names.insert(adapter->getName());
    for (int i = 0; i < c.links; ++i) {
        if (!names.contains(QString::fromStdString(shownName(i)))) {
            ADD_FAILURE() << "missing: " << shownName(i);
            // One name is enough to show the fault, where a cut list might otherwise print
            // thousands.
            break;
        }
    }
    EXPECT_FALSE(log.Contains("makeBindableAdapterList() return error"));
    EXPECT_FALSE(log.Contains("adapters are listed, the others left out"));
}

// The range runs from 0 up to, but not including, the number of rows, so a new row in kManyLinks
// becomes a test of its own.
INSTANTIATE_TEST_SUITE_P(EveryHost, FixtureCollectorLinks, ::testing::Range(size_t(0), std::size(kManyLinks)));

// Equal cards at the same place of two PCI domains, and a VMD domain past 16 bits:
// one identity each; domain 0 keeps the form stored reports know.
TEST_F(FixtureCollector, PciFunctionsOfOtherDomainsCarryTheDomain)
{
    // The numbers in a PCI address are hexadecimal and the report's are decimal: 3b is 59, e1 is
    // 225 and the domain 10000 is 65536, one more than 16 bits can hold.
    for (const char* function : {"0000:3b:00.0", "0001:3b:00.0", "10000:e1:00.0"}) {
        const QString base = QStringLiteral("sys/bus/pci/devices/%1/").arg(QLatin1String(function));
        host.Write(base + QStringLiteral("vendor"), "0x8086\n");
        host.Write(base + QStringLiteral("device"), "0x1572\n");
        host.Write(base + QStringLiteral("class"), "0x020000\n");
    }
    CDspHostInfo info;
    info.RefreshHostInfo();
    std::set<std::string> listed;
    // Joins identity and name, so one comparison covers both and a failure shows them side by
    // side.
    for (const CHwGenericPciDevice* pci : *info.GetHostHwInfo()->m_plstGenericPciDevice)
        listed.insert((pci->getUuid() + QStringLiteral(" = ") + pci->getName()).toStdString());
    // Asked from the collector instead of being written out, because the wording depends on the
    // installed id list. An empty answer would make the names below meaningless, hence the fatal
    // check.
    const std::string card = CDspHostInfo::GetPciDeviceName(0x8086, 0x1572).toStdString();
    ASSERT_FALSE(card.empty());
    const std::set<std::string> expected = {
        "3:0:1:1234.0001 = Network device 1234:0001 (PCI bus 3, device 0, function 1)",
        "59:0:0:8086.1572 = " + card + " (PCI bus 59, device 0, function 0)",
        "1:59:0:0:8086.1572 = " + card + " (PCI domain 1, bus 59, device 0, function 0)",
        "65536:225:0:0:8086.1572 = " + card + " (PCI domain 65536, bus 225, device 0, function 0)",
    };
    EXPECT_EQ(expected, listed);
    // The set would merge two equal entries, so the length of the list is checked too.
    EXPECT_EQ(4, info.GetHostHwInfo()->m_plstGenericPciDevice->size());
}

// A cpuinfo over its cap is skipped, yet the processors the kernel has online are
// counted; a distribution may call itself "Unknown ..." and keeps its name.
TEST_F(FixtureCollector, CpuCountAndOsNameSurviveOddFacts)
{
    // Repeats small, well-formed records until the text exceeds 4194304 bytes. The content is
    // valid throughout, so size is the one reason to skip it, and its thousands of processors must
    // not be counted.
    std::string huge;
    for (int i = 0; huge.size() <= 4 * 1024 * 1024; ++i)
        huge += "processor\t: " + std::to_string(i) + "\nmodel name\t: Fixture(R) Core CPU\nflags\t\t: fpu lm\n\n";
    host.Write(QStringLiteral("proc/cpuinfo"), QByteArray::fromStdString(huge));
    // Ranges include both ends: 0-5 gives 6 and 8-9 gives 2, together the 8 expected below.
    host.Write(QStringLiteral("sys/devices/system/cpu/online"), "0-5,8-9\n");
    host.Write(QStringLiteral("etc/os-release"), "NAME=\"Unknown Horizons\"\nPRETTY_NAME=\"Unknown Horizons GNU/Linux 3\"\n");
    CDspHostInfo info;
    info.RefreshHostInfo();
    EXPECT_EQ(8u, info.GetHostHwInfo()->getCpu()->getNumber());
    const QString os = info.GetHostHwInfo()->getOsVersion()->getStringPresentation();
    EXPECT_TRUE(os.startsWith(QStringLiteral("Unknown Horizons GNU/Linux 3 Version "))) << qPrintable(os);

    // No name at all (no os-release to read) is still the blank text.
    QFile::remove(host.Path(QStringLiteral("etc/os-release")));
    // Created after the first refresh, so the message looked for can come only from the host
    // without a name.
    LogCapture log;
    CDspHostInfo nameless;
    nameless.RefreshHostInfo();
    EXPECT_EQ(QString(), nameless.GetHostHwInfo()->getOsVersion()->getStringPresentation());
    EXPECT_TRUE(log.Contains("Windows Unknown OS."));
}

// The id lists with a line of over a mebibyte (a damaged or hand-edited list),
// bound over the system's: the line is skipped whole with one log line and never
// read in pieces, so no piece passes for a vendor. At the bound: a line of 1 024
// bytes is read, one of 1 025 skipped, and the vendor it may have named has no
// devices. The USB list has CR LF line ends (saved on Windows): the CR is no part
// of the line, so the bound is the same.
TEST(IdLists, OverLongLinesAreSkippedWholeNeverReadInPieces)
{
    // The test binds a folder over /usr/share/misc, which would otherwise change the id lists for
    // the whole machine.
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    QTemporaryDir lists;
    ASSERT_TRUE(lists.isValid());
    // The stock lists where the system has them, else lists of the same form.
    const auto stock = [](const char* path, const char* fallback) {
        QFile file(QString::fromLatin1(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(fallback);
    };
    QByteArray pci = stock("/usr/share/misc/pci.ids",
                           "# PCI ids\n8086  Intel Corporation\n\t1572  Ethernet Controller X710 for 10GbE SFP+\n"
                           "\t\t8086 0000  Ethernet Converged Network Adapter X710\n"
                           "C 00  Unclassified device\n");
    QByteArray usb = stock("/usr/share/misc/usb.ids",
                           "# USB ids\n03f0  HP, Inc\n\t0004  DeskJet 895c\n046d  Logitech, Inc.\n\tc31c  Keyboard K120\n"
                           "C 00  (Defined at Interface level)\n");
    // The line is a tab and 1048582 letters, 1048583 bytes without the line break, which is the
    // length the log has to give. The letter matters: four of them read as the hexadecimal id
    // aaaa, so a piece of the line could pass for a vendor.
    const QByteArray longLine = '\t' + QByteArray(1048576 + 6, 'a') + '\n';
    const qsizetype intel = pci.indexOf("\n8086  Intel Corporation\n");
    const qsizetype hp = usb.indexOf("\n03f0  HP, Inc\n");
    ASSERT_GE(intel, 0);
    ASSERT_GE(hp, 0);
    // 25 is the length of the text searched for, line breaks included, so the long line lands
    // directly below the vendor and above its devices. Those have to be found all the same. The 15
    // for the USB list is counted in the same way.
    pci.insert(intel + 25, longLine);
    usb.insert(hp + 15, longLine);
    // Six bytes of id and spaces plus 1018 letters are exactly 1024. The second vendor has one
    // letter more, and its device 0002 follows the skipped line.
    QByteArray edge = "fff0  " + QByteArray(1024 - 6, 'E') + "\n\t0001  Edge device\n";
    edge += "fff1  " + QByteArray(1025 - 6, 'P') + "\n\t0002  Past the edge\n";
    // Placed before the class section, because lines after its heading no longer describe vendors.
    pci.insert(pci.indexOf("\nC 00  ") + 1, edge);
    QByteArray usbEdge = "fff0  " + QByteArray(1024 - 6, 'E') + "\n\t0001  Edge product\n";
    usbEdge += "fff1  " + QByteArray(1025 - 6, 'P') + "\n\t0002  Past the edge\n";
    usb.insert(usb.indexOf("\nC 00  ") + 1, usbEdge);
    // First reduced to plain line feeds, so that a list already stored with CR LF does not end up
    // with two carriage returns.
    usb.replace("\r\n", "\n");
    usb.replace("\n", "\r\n");
    // Writes both lists before the folder is bound. Each QFile closes at the end of its turn, so
    // the text is on disk when the collector reads it.
    for (const auto& [name, text] : {std::pair{"pci.ids", pci}, std::pair{"usb.ids", usb}}) {
        QFile file(lists.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(text.size(), file.write(text));
    }
    // Covers the system's folder until the end of the test, so it has to outlive every lookup
    // below.
    const testsupport::BoundOver bound(lists.path().toStdString(), "/usr/share/misc");
    ASSERT_TRUE(bound.Bound()) << bound.Why();

    LogCapture log;
    const auto pciName = [](uint32_t vendor, uint32_t device) {
        return CDspHostInfo::GetPciDeviceName(vendor, device).toStdString();
    };
    EXPECT_EQ("Intel Corporation Ethernet Controller X710 for 10GbE SFP+", pciName(0x8086, 0x1572));
    // Vendor aaaa is what a piece of the long line would have created. The cut to 80 characters
    // keeps a failure readable, as such a name could be up to a megabyte long.
    EXPECT_EQ("", pciName(0xAAAA, 0x1572).substr(0, 80));
    EXPECT_EQ(std::string(1024 - 6, 'E') + " Edge device", pciName(0xFFF0, 0x0001));
    // Device 0002 stands under the skipped vendor fff1. It must not be attached to fff0, the last
    // vendor that was read.
    EXPECT_EQ("", pciName(0xFFF0, 0x0002));
    EXPECT_EQ("", pciName(0xFFF1, 0x0002).substr(0, 80));
    // Five lookups came before this, yet each long line may be reported once, so the list is not
    // read again with a message for every lookup.
    EXPECT_EQ(1u, log.Count("of '/usr/share/misc/pci.ids' is longer than 1024 bytes (1048583): it is skipped."));
    EXPECT_EQ(1u, log.Count("of '/usr/share/misc/pci.ids' is longer than 1024 bytes (1025): it is skipped."));
    EXPECT_EQ(2u, log.Count("is longer than 1024 bytes"));

    EXPECT_EQ("Logitech, Inc. - Keyboard K120", CDspHostInfo::GetUsbVendorProductName(0, 0x046D, 0xC31C).toStdString());
    // The vendor is found in the list and only its product is not, so the vendor's name has to
    // appear in front of the dash.
    EXPECT_TRUE(CDspHostInfo::GetUsbVendorProductName(0, 0x03F0, 0xFFFF).startsWith(QStringLiteral("HP, Inc - ")));
    EXPECT_EQ(std::string(1024 - 6, 'E') + " - Edge product",
              CDspHostInfo::GetUsbVendorProductName(0, 0xFFF0, 0x0001).toStdString());
    // With the vendor line skipped, both parts fall back to the ids in upper-case hexadecimal.
    EXPECT_EQ("Vendor FFF1 - USB Device 0002", CDspHostInfo::GetUsbVendorProductName(0, 0xFFF1, 0x0002).toStdString());
    EXPECT_EQ(1u, log.Count("of '/usr/share/misc/usb.ids' is longer than 1024 bytes (1048583): it is skipped."));
    EXPECT_EQ(1u, log.Count("of '/usr/share/misc/usb.ids' is longer than 1024 bytes (1025): it is skipped."));
    // The capture still holds the two lines of the PCI list, so two more for USB make four.
    EXPECT_EQ(4u, log.Count("is longer than 1024 bytes"));
}

TEST(UsbNames, UsableNamesAndTheIdListFallbacks)
{
    struct Case {
        const char* name;
        bool usable;
    };
    // Generic descriptions, port locations and empty text do not count as names, and the rejected
    // Vessora entry is in lower case. The last row shows that a trailing space does no harm.
    const Case cases[] = {{"", false},
                          {"USB Composite Device", false},
                          {"Port_#0001.Hub_#0004", false},
                          {"vessora usb device", false},
                          {"Logitech ", true}};
    for (const Case& c : cases)
        EXPECT_EQ(c.usable, CDspHostInfo::IsGoodUsbName(QLatin1String(c.name))) << c.name;
    // Ids are padded to four hexadecimal digits, in upper case here but in lower case in the
    // device id checked next, where 0x0203 becomes 0203.
    EXPECT_EQ(QStringLiteral("Vendor FFEF - USB Device 5678"), CDspHostInfo::GetUsbVendorProductName(0, 0xFFEF, 0x5678));
    EXPECT_EQ(QStringLiteral("x@3@|046d|0203|high|--|Empty"),
              CDspHostInfo::MakeUsbDeviceId(QStringLiteral("x@3@"), 0x046D, 0x0203, QStringLiteral("high"),
                                            QStringLiteral("--"), QStringLiteral("Empty")));
    // The vendor's wording comes from the installed list, so these checks run only where there is
    // one. They look at the start and the end because the rest may differ between lists.
    if (QFile::exists(QStringLiteral("/usr/share/misc/usb.ids"))) {
        EXPECT_TRUE(CDspHostInfo::GetUsbVendorProductName(0, 0x046D, 0xFFFF)
                        .startsWith(QStringLiteral("Logitech")));
        EXPECT_TRUE(CDspHostInfo::GetUsbVendorProductName(0, 0x046D, 0xFFFF).endsWith(QStringLiteral(" - USB Device FFFF")));
    }
}

// The real machine: the collector agrees with the kernel's own files.
TEST(RealHostCollector, AgreesWithProcAndSys)
{
    // The checks below read absolute paths under /proc and /sys, so the collector has to run
    // without this variable in its environment.
    ASSERT_EQ(nullptr, std::getenv("VSO_HOST_ROOT"));
    CDspHostInfo info;
    info.RefreshHostInfo();
    CHostHardwareInfo* hw = info.GetHostHwInfo();

    QFile meminfo(QStringLiteral("/proc/meminfo"));
    ASSERT_TRUE(meminfo.open(QIODevice::ReadOnly));
    // The multiline option lets the anchors match at each line of the file, not just at its two
    // ends.
    const QRegularExpression memTotal(QStringLiteral("^MemTotal:\\s+(\\d+) kB$"),
                                      QRegularExpression::MultilineOption);
    const auto m = memTotal.match(QString::fromLatin1(meminfo.readAll()));
    ASSERT_TRUE(m.hasMatch());
    // Integer division cuts to whole megabytes in the same way as the fixture's 7859.
    EXPECT_EQ(m.captured(1).toULongLong() / 1024, hw->getMemorySettings()->getHostRamSize());

    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    ASSERT_TRUE(cpuinfo.open(QIODevice::ReadOnly));
    const QString cpuText = QString::fromLatin1(cpuinfo.readAll());
    const auto processors = cpuText.count(QRegularExpression(QStringLiteral("(?m)^processor\\s*:")));
    EXPECT_EQ(static_cast<uint32_t>(processors), hw->getCpu()->getNumber());
    // The count may exceed the online processors but not fall below them.
    EXPECT_GE(static_cast<long>(hw->getCpu()->getNumber()), sysconf(_SC_NPROCESSORS_ONLN));
    const auto model = QRegularExpression(QStringLiteral("(?m)^model name\\s*:(.*)$")).match(cpuText);
    // Some architectures have no model name line in cpuinfo, so its absence is no failure.
    if (model.hasMatch()) {
        EXPECT_EQ(model.captured(1).simplified(), hw->getCpu()->getModel());
    }

    // Ethernet links with hardware behind them (or bridges and bonds), by kernel name.
    QStringList ethernet;
    const QString net = QStringLiteral("/sys/class/net");
    // Sorted by name, because the final comparison expects the collector's list in the same order.
    for (const QString& name : QDir(net).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        const QString base = net + QLatin1Char('/') + name;
        QFile type(base + QStringLiteral("/type"));
        // Repeats the collector's expected rule independently: hardware, a bridge or a bond behind
        // the link, together with type 1.
        const bool bridgeable = QFileInfo::exists(base + QStringLiteral("/device")) ||
                                QFileInfo::exists(base + QStringLiteral("/bridge")) ||
                                QFileInfo::exists(base + QStringLiteral("/bonding"));
        if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "1" && bridgeable)
            ethernet.append(name);
    }
    QStringList listed;
    for (const CHwNetAdapter* adapter : *hw->m_plstNetworkAdapter) {
        ASSERT_TRUE(adapter->getUuid().startsWith(QStringLiteral("\\DEVICE\\"))) << qPrintable(adapter->getUuid());
        const QString name = adapter->getUuid().mid(8);
        listed.append(name);
        QFile address(net + QLatin1Char('/') + name + QStringLiteral("/address"));
        ASSERT_TRUE(address.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromLatin1(address.readAll().trimmed()).toUpper(), adapter->getMacAddress());
    }
    // Compares order as well as content, so an extra, absent or misplaced adapter fails.
    EXPECT_EQ(ethernet, listed);
    EXPECT_FALSE(hw->getOsVersion()->getStringPresentation().isEmpty());
}

} // namespace
