// Physical disks: geometry and size from the driver (a regular image file, a
// block device stood in for by fakes, and a real loop device when running as
// root), the host disk list from sysfs, and the partition tree of a real device.
#include "BlockDevice.h"
#include "DiskImage.h"
#include "HostDisks.h"
#include "NonCachedFile.h"
#include "Partition.h"
#include "RealHdd.h"
#include "platform/lasterror/LastError.h"
#include "report/diskimage/test_diskimage_support.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

using namespace ditest;

namespace {

// Owns the raw pointer that OpenImage hands back. A failed ASSERT returns from the test body
// early, and the image is still given to DiskImageReleaser on that path.
typedef std::unique_ptr<IDiskImage, DiskImageReleaser> ImagePtr;
// Keyed by partition number, with extended entries under keys from 0x10000000: the layout made by
// PartitionWithSfdisk gives 1, 5, 6 and 7 next to three extended ones.
typedef std::map<unsigned, CPartition::INFO> PartitionMap;

class PhysicalDiskTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works in a folder that
    // could not be made. Each test gets its own fixture object and with it its own folder.
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    TempFolder m_Dir;
};

// A file layer whose descriptor of a regular file says it is a node of the
// given type.
template <mode_t NodeType>
class RegularFileAs : public CFileSyscalls {
public:
    // The real call runs first, so a bad descriptor still fails as it would without the fake.
    int FStatMode(int fd, mode_t* mode) override
    {
        if (CFileSyscalls::FStatMode(fd, mode) < 0)
            return -1;
        // Only the type bits are swapped; the permissions stay. With S_IFBLK a mode of 0100644
        // becomes 0060644. A node that is not a regular file keeps its real type.
        if (S_ISREG(*mode))
            *mode = (*mode & ~S_IFMT) | NodeType;
        return 0;
    }
};

// A regular file that answers like a block device with a driver geometry.
class FakeBlockDevice : public RegularFileAs<S_IFBLK> {
public:
    // Nothing here reaches the kernel, since a regular file would refuse these requests. Two
    // requests can be answered, each switched off by a zero in its field; any other one,
    // BLKGETSIZE64 included, fails with ENOTTY.
    int Ioctl(int, unsigned long request, void* argument) override
    {
        if (request == BLKSSZGET && m_SectorSize > 0) {
            *static_cast<int*>(argument) = m_SectorSize;
            return 0;
        }
        if (request == HDIO_GETGEO && m_Heads > 0) {
            struct hd_geometry* geometry = static_cast<struct hd_geometry*>(argument);
            // The heads and sectors of hd_geometry are single bytes, so a test has to stay at 255
            // or below: 256 would arrive as 0.
            geometry->heads = static_cast<unsigned char>(m_Heads);
            geometry->sectors = static_cast<unsigned char>(m_SectorsPerTrack);
            // No cylinder count is offered. A test that still expects one shows that it was worked
            // out from the size of the disk.
            geometry->cylinders = 0;
            geometry->start = 0;
            return 0;
        }
        // The error goes into the platform's last error as well as the return value, as callers of
        // the file layer look for it there.
        platform::SetLastErrorFromErrno(ENOTTY);
        return -1;
    }
    int m_SectorSize = 512;
    // Zero heads means that the driver reports no geometry, which is the default; a test that
    // wants one sets both this and the sectors per track.
    uint32_t m_Heads = 0;
    uint32_t m_SectorsPerTrack = 0;
};

// The map comes back whatever the enumeration returned, so a caller that has to tell a failure
// from a disk without partitions must pass a result pointer.
PartitionMap Partitions(IDiskImage* image, VSO_RESULT* result = nullptr)
{
    PartitionMap partitions;
    const VSO_RESULT r = CPartition::EnumeratePartitions(image, &partitions);
    if (result)
        *result = r;
    return partitions;
}

bool SameRecords(const PartitionMap& a, const PartitionMap& b)
{
    // With equal sizes, finding each key of one map in the other is enough to prove that both have
    // the same keys, so the loop needs to run one way only.
    if (a.size() != b.size())
        return false;
    for (const auto& [key, info] : a) {
        const auto it = b.find(key);
        // The end check must come first, because the comparisons after it dereference the
        // iterator.
        if (it == b.end() || it->second.m_Start != info.m_Start || it->second.m_End != info.m_End ||
            it->second.m_ParentId != info.m_ParentId || it->second.m_Type != info.m_Type ||
            it->second.m_TypeGuid != info.m_TypeGuid || it->second.m_Name != info.m_Name)
            return false;
    }
    return true;
}

// Writes a DOS table with one primary partition and an extended one holding three logical ones.
// The extended one covers sectors 10240 to 51199, and the gaps before 12288, 18432 and 28672 leave
// room for the record that describes each logical partition. The last sector used is well inside
// the 131072 sectors of a 64 MiB image.
bool PartitionWithSfdisk(const QString& path)
{
    const QByteArray script =
        "label: dos\nunit: sectors\n"
        "start=2048, size=8192, type=83, bootable\n"
        "start=10240, size=40960, type=f\n"
        "start=12288, size=4096, type=83\n"
        "start=18432, size=8192, type=82\n"
        "start=28672, size=4096, type=7\n";
    // The target is an image file here, so sfdisk is told neither to check whether the disk is in
    // use nor to pass the new table to the kernel.
    return RunTool("sfdisk", {"--no-reread", "--no-tell-kernel", path}, script).m_ExitCode == 0;
}

} // namespace

TEST_F(PhysicalDiskTest, GeometryOfWideDisksIsFoldedToSixteenHeads)
{
    // Cylinders are rounded up over tracks of 16 * 63 = 1008 sectors: 16065000 / 1008 is 15937.5,
    // which gives 15938, and 100 more sectors still fall in that last cylinder. 2016 sectors
    // divide evenly into 2.
    struct Case {
        uint64_t sectors;
        uint32_t cylinders;
    };
    // Disks report 255 heads and 63 sectors per track; a partial last cylinder
    // still counts in the size.
    for (const Case& c : {Case{16065000, 15938}, Case{16065000 + 100, 15938}, Case{2 * 1008, 2}}) {
        SCOPED_TRACE(c.sectors);
        const QString path = m_Dir.File(QString("disk-%1.img").arg(c.sectors));
        // The larger cases are about 8 GB long, so the file has to be sparse to fit in a temporary
        // folder.
        ASSERT_TRUE(MakeSparseFile(path, c.sectors * 512));
        CPhysicalHdd disk;
        ASSERT_EQ(disk.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        DiskParameters params;
        ASSERT_EQ(disk.GetParameters(&params), VSO_ERR_SUCCESS);
        EXPECT_EQ(params.m_Sectors, c.sectors);
        EXPECT_EQ(params.m_Heads, 16u);
        EXPECT_EQ(params.m_SectorsPerTrack, 63u);
        // The block size is one track, here and in the CalculateParameters cases.
        EXPECT_EQ(params.m_BlockSize, 63u);
        EXPECT_EQ(params.m_Cylinders, c.cylinders);
        ASSERT_EQ(params.m_Storages.size(), 1u);
        EXPECT_EQ(params.m_Storages.front().m_Type, DISK_TYPE_PHYSICAL);
        EXPECT_EQ(params.m_Storages.front().m_Length, c.sectors);
        EXPECT_EQ(params.m_Storages.front().m_FileName, path);
    }
}

TEST_F(PhysicalDiskTest, DriverGeometryOfSixteenHeadsOrFewerStaysAsReported)
{
    const QString path = m_Dir.File("driver.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    FakeBlockDevice device;
    device.m_Heads = 4;
    device.m_SectorsPerTrack = 32;
    // Declared after the fake and before the disk: locals go in reverse order, so the disk closes
    // while the fake is still in place, and the fake outlives its use.
    ScopedSyscalls scoped(&device);
    CPhysicalHdd disk;
    ASSERT_EQ(disk.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    DiskParameters params;
    ASSERT_EQ(disk.GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Heads, 4u);
    EXPECT_EQ(params.m_SectorsPerTrack, 32u);
    // 131072 sectors over 4 * 32 = 128 per cylinder make 1024, although the fake reports 0
    // cylinders.
    EXPECT_EQ(params.m_Cylinders, 64 * MiB / 512 / (4 * 32));
    EXPECT_EQ(params.m_Sectors, 64 * MiB / 512);
}

TEST_F(PhysicalDiskTest, FailedGeometryQueryClosesTheDisk)
{
    const QString path = m_Dir.File("nogeometry.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    FakeBlockDevice device;
    device.m_SectorSize = 0;  // BLKSSZGET fails
    ScopedSyscalls scoped(&device);
    CPhysicalHdd disk;
    EXPECT_EQ(disk.Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_GET_PARAMS_FAILED);
    // The file was opened before the geometry was asked for, so the failed Open has to close it
    // again.
    EXPECT_FALSE(disk.IsFileOpened());
}

TEST_F(PhysicalDiskTest, DiskWithLargerSectorsReadsSmallTransfersThroughTheCache)
{
    const QString path = m_Dir.File("4kn.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    const std::vector<uint8_t> data = Pattern(512, 5);
    // Sector 7 covers bytes 3584 to 4095, the tail of the first 4096-byte device sector. Neither
    // its offset nor its length is a multiple of 4096, so a direct transfer of just this range
    // would not be aligned.
    ASSERT_TRUE(RawWrite(path, 7 * 512, data.data(), 512));
    FakeBlockDevice device;
    device.m_SectorSize = 4096;
    ScopedSyscalls scoped(&device);
    CPhysicalHdd disk;
    ASSERT_EQ(disk.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    CNCFile* file = dynamic_cast<CNCFile*>(static_cast<COrdinaryFile*>(disk.GetFile()));
    // A null here means that the disk is not using the non-cached file class, and the alignment
    // check below would have nothing to ask.
    ASSERT_NE(file, nullptr);
    // Direct where the file system allows it, in the device's sector size.
    if (file->IsDirect()) {
        EXPECT_EQ(file->Alignment(), 4096u);
    }
    // Our 512-byte sectors still read where a direct transfer would be refused.
    AlignedBuffer buffer(512);
    ASSERT_EQ(disk.Read(buffer.Data(), 512, 7), VSO_ERR_SUCCESS);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.Data()));
}

TEST(PhysicalDisk, CalculateParametersFindsAGeometryOrSaysWhyNot)
{
    struct Case {
        uint64_t sectors;
        VSO_RESULT result;
        uint32_t spt, heads, cylinders;
        const char* message;
    };
    // The sizes that work split evenly: 1008000 = 63 * 16 * 1000 and 1024 = 32 * 16 * 2. In the
    // failing rows 189 = 63 * 3 leaves 3 tracks and 16 leaves a single one, too few for a heads
    // count, while 1001 fails at the sectors per track. The last row is above 4294967295, so a
    // sector count cut to 32 bits would show up.
    const Case cases[] = {
        {1008000, VSO_ERR_SUCCESS, 63, 16, 1000, nullptr},
        {1024, VSO_ERR_SUCCESS, 32, 16, 2, nullptr},
        {8 * 2, VSO_ERR_SUCCESS, 16, 0, 0, "Unable to determine heads count from size 1 [spt 16]"},
        {1001, VSO_ERR_DISK_INVALID_PARAMETERS, 0, 0, 0, "Can't determine sectors count for size 1001"},
        {189, VSO_ERR_DISK_INVALID_PARAMETERS, 0, 0, 0, "Unable to determine heads count from size 3 [spt 63]"},
        {6442450944ull, VSO_ERR_SUCCESS, 32, 16, 12582912, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        CPhysicalHdd disk;
        // A new capture for each case, made before the call, so a message from an earlier row
        // cannot satisfy this one.
        LogCapture log;
        const VSO_RESULT result = disk.CalculateParameters(c.sectors);
        // Rows with a message are checked for the error code and the log text alone; their other
        // columns are not read.
        if (c.message) {
            EXPECT_EQ(result, VSO_ERR_DISK_INVALID_PARAMETERS);
            EXPECT_TRUE(log.Contains(c.message));
            continue;
        }
        EXPECT_EQ(result, c.result);
        // Only an open disk hands its parameters out; the fields are checked through a probe.
        struct Probe : CPhysicalHdd {
            using CPhysicalHdd::m_Parameters;
        };
        // The calculation runs a second time, on an object whose protected parameters the using
        // declaration has made public.
        Probe probe;
        ASSERT_EQ(probe.CalculateParameters(c.sectors), VSO_ERR_SUCCESS);
        EXPECT_EQ(probe.m_Parameters.m_SectorsPerTrack, c.spt);
        EXPECT_EQ(probe.m_Parameters.m_Heads, c.heads);
        EXPECT_EQ(probe.m_Parameters.m_Cylinders, c.cylinders);
        EXPECT_EQ(probe.m_Parameters.m_BlockSize, c.spt);
        EXPECT_EQ(probe.m_Parameters.m_Sectors, c.sectors);
    }
}

TEST_F(PhysicalDiskTest, AnOpenDiskRefusesResizingAndCachingPolicy)
{
    const QString path = m_Dir.File("refuse.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    CPhysicalHdd disk;
    // Create succeeds without any parameters and leaves the existing image as it is, which the
    // size check at the end confirms.
    EXPECT_EQ(disk.Create(path, nullptr, nullptr, 0), VSO_ERR_SUCCESS);
    ASSERT_EQ(disk.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    DiskParameters bigger;
    // 1048576 sectors are 512 MiB, a real increase over the 131072 sectors of the image, so the
    // refusal is not about a size that is too small.
    bigger.m_Sectors = 1 << 20;
    EXPECT_EQ(disk.IncreaseCapacity(&bigger, nullptr, 0), VSO_ERR_INVALID_ARG);
    EXPECT_EQ(disk.DecreaseCapacity(51200, nullptr, 0), VSO_ERR_INVALID_ARG);
    EXPECT_EQ(disk.SetCachingPolicy(2), VSO_ERR_DISK_NOT_PERMITTED);
    EXPECT_EQ(disk.FlushCache(), VSO_ERR_SUCCESS);
    EXPECT_EQ(FileSize(path), 64 * MiB);
}

TEST_F(PhysicalDiskTest, OpenFailuresSayWhy)
{
    const QString path = m_Dir.File("held.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    CPhysicalHdd holder, second, missing;
    // The holder stays open to the end of the test; the second open is refused even though both
    // are in the same process and ask only to read.
    ASSERT_EQ(holder.Open(path, DISK_OPEN_READ | DISK_OPEN_DENY_READ_SHARE | DISK_OPEN_DENY_WRITE_SHARE, 0),
              VSO_ERR_SUCCESS);
    EXPECT_EQ(second.Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_SHARING_VIOLATION);
    LogCapture log;
    EXPECT_EQ(missing.Open(m_Dir.File("none"), DISK_OPEN_READ, 0), VSO_ERR_DISK_FILE_OPEN_ERROR);
    // The number is the system error, and 2 is ENOENT on Linux.
    EXPECT_TRUE(log.Contains("failed!: 2"));
    EXPECT_EQ(missing.Open(QString(), DISK_OPEN_READ, 0), VSO_ERR_DISK_INVALID_PARAMETERS);
    // A descriptor that is neither a disk nor a file has no geometry.
    EXPECT_EQ(missing.Open("/dev/null", DISK_OPEN_READ, 0), VSO_ERR_DISK_GET_PARAMS_FAILED);
}

namespace {
// A file layer whose descriptor of a regular image says "character device", as a
// node swapped between a check of the path and the open would.
using CharacterDeviceSyscalls = RegularFileAs<S_IFCHR>;
} // namespace

// The kind of the disk is taken from the opened descriptor, never from the path.
TEST_F(PhysicalDiskTest, KindOfTheDiskComesFromItsDescriptor)
{
    const QString path = m_Dir.File("image.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    // The path still names an ordinary 64 MiB image, which opens without this layer in the other
    // tests. The refusal can therefore come only from the mode of the descriptor.
    CharacterDeviceSyscalls calls;
    ScopedSyscalls scoped(&calls);
    LogCapture log;
    CPhysicalHdd disk;
    EXPECT_EQ(disk.Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_GET_PARAMS_FAILED);
    EXPECT_TRUE(log.Contains("Disk '" + path.toStdString() + "' is left out: it is a character device, not a disk."));
    EXPECT_FALSE(disk.IsFileOpened());
}

namespace {
// A host root with a sysfs tree of its own.
class HostRootFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Root.Valid());
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after setenv. An unset variable and an empty one are both kept as an empty string, and
        // both end up unset in TearDown.
        m_Previous = std::getenv("VSO_HOST_ROOT") ? std::getenv("VSO_HOST_ROOT") : "";
        setenv("VSO_HOST_ROOT", m_Root.Path().toUtf8().constData(), 1);
    }
    void TearDown() override
    {
        if (m_Previous.empty())
            unsetenv("VSO_HOST_ROOT");
        else
            setenv("VSO_HOST_ROOT", m_Previous.c_str(), 1);
    }
    // Writes one attribute file below the root, making its folders as needed, with the closing
    // newline that sysfs values have. The ASSERT leaves only this helper, so the calling test goes
    // on after a failure.
    void Attribute(const QString& relative, const QByteArray& value)
    {
        const QString path = m_Root.File(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(value + "\n");
    }
    TempFolder m_Root;
    std::string m_Previous;
};
} // namespace

// Left out are the hidden nvme0c0n1, the empty loop0 and ram0, the optical drive sr0 in spite of
// its size, and the partition sda1. The five that remain are expected in name order.
TEST_F(HostRootFixture, HostDiskListHasTheWholeDisksThatHaveSectorsEveryTime)
{
    Attribute("sys/block/sda/size", "2000");
    // Padded with blanks as the kernel reports it; the friendly name has a single space between
    // vendor and model and none at the end.
    Attribute("sys/block/sda/device/vendor", "ATA     ");
    Attribute("sys/block/sda/device/model", "Samsung SSD 860 ");
    Attribute("sys/block/sda/sda1/partition", "1");
    Attribute("sys/block/vda/size", "4096");
    // A numeric vendor id is no use as a name, and there is no model, so the friendly name falls
    // back to the device name.
    Attribute("sys/block/vda/device/vendor", "0x1af4");
    Attribute("sys/block/nvme0n1/size", "8192");
    Attribute("sys/block/nvme0n1/device/model", "NVMe Disk");
    Attribute("sys/block/nvme0n1/removable", "0");
    Attribute("sys/block/nvme0c0n1/size", "8192");
    Attribute("sys/block/nvme0c0n1/hidden", "1");
    Attribute("sys/block/loop0/size", "0");
    Attribute("sys/block/loop1/size", "2048");
    Attribute("sys/block/sr0/size", "100");
    Attribute("sys/block/ram0/size", "0");
    Attribute("sys/block/sdb/size", "512");
    Attribute("sys/block/sdb/removable", "1");

    const QString dev = m_Root.Path() + "/dev/";
    // The second pass must give the same list, so nothing may be kept from the first one that
    // changes it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const QList<HostDisk> disks = ListHostDisks();
        // Has to stop the test on a mismatch, as the lines after it index the list.
        ASSERT_EQ(disks.size(), 5);
        EXPECT_EQ(disks[0].m_DevicePath, dev + "loop1");
        EXPECT_EQ(disks[1].m_DevicePath, dev + "nvme0n1");
        EXPECT_EQ(disks[2].m_DevicePath, dev + "sda");
        EXPECT_EQ(disks[3].m_DevicePath, dev + "sdb");
        EXPECT_EQ(disks[4].m_DevicePath, dev + "vda");
        EXPECT_EQ(disks[0].m_FriendlyName, QString("loop1"));
        EXPECT_EQ(disks[1].m_FriendlyName, QString("NVMe Disk"));
        EXPECT_EQ(disks[2].m_FriendlyName, QString("ATA Samsung SSD 860"));
        EXPECT_EQ(disks[4].m_FriendlyName, QString("vda"));
        EXPECT_EQ(disks[2].m_Sectors, 2000u);
        EXPECT_TRUE(disks[3].m_bRemovable);
        EXPECT_FALSE(disks[2].m_bRemovable);
    }
}

TEST_F(HostRootFixture, ListedDiskOpensAsAPhysicalDiskWithItsPartitions)
{
    VSO_REQUIRE_TOOL("sfdisk");
    // The size attribute counts 512-byte sectors: 64 MiB gives 131072.
    Attribute("sys/block/sdx/size", QByteArray::number(64 * MiB / 512));
    // The list builds device paths under the same root, so the image has to lie exactly where the
    // path of sdx will point.
    const QString image = m_Root.File("dev/sdx");
    QDir().mkpath(m_Root.File("dev"));
    ASSERT_TRUE(MakeSparseFile(image, 64 * MiB));
    ASSERT_TRUE(PartitionWithSfdisk(image));
    const QList<HostDisk> disks = ListHostDisks();
    ASSERT_EQ(disks.size(), 1);
    VSO_RESULT result = 0;
    ImagePtr disk(IDiskImage::OpenImage(disks[0].m_DevicePath, DISK_OPEN_READ, DISK_TYPE_PHYSICAL, 0, &result));
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(result, VSO_ERR_SUCCESS);
    DiskParameters params;
    ASSERT_EQ(disk->GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Sectors * 512, 64 * MiB);
    const PartitionMap partitions = Partitions(disk.get());
    EXPECT_EQ(partitions.size(), 7u);  // 1, 5, 6, 7 and three extended entries
    EXPECT_EQ(partitions.at(1).m_Bootable, 1u);
    // The first extended entry has the type 0x0F that the sfdisk script asked for with type=f.
    EXPECT_EQ(partitions.at(0x10000000).m_Type, 0x0Fu);
}

namespace {
// A loop device over an image file, detached when it goes.
class LoopDevice {
public:
    explicit LoopDevice(const QString& image)
    {
        // losetup picks a free device itself and prints its path. If it fails the path stays
        // empty, which callers must check before they use the device.
        const ToolResult run = RunTool("losetup", {"--find", "--show", image});
        if (run.m_ExitCode == 0)
            m_Device = QString::fromUtf8(run.m_Out).trimmed();
    }
    ~LoopDevice()
    {
        if (!m_Device.isEmpty())
            RunTool("losetup", {"--detach", m_Device});
    }
    // A copy would detach the same device a second time, perhaps after something else had taken
    // it.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    QString Device() const { return m_Device; }

private:
    QString m_Device;
};

bool LoopDevicesUsable() { return geteuid() == 0 && QFile::exists("/dev/loop-control") && !FindTool("losetup").isEmpty(); }
} // namespace

TEST_F(PhysicalDiskTest, LoopDeviceListsTheSameTreeAsItsImageFile)
{
    VSO_REQUIRE_TOOL("sfdisk");
    if (!LoopDevicesUsable())
        GTEST_SKIP() << "needs root, loop devices and losetup";
    const QString image = m_Dir.File("loop.img");
    ASSERT_TRUE(MakeSparseFile(image, 64 * MiB));
    ASSERT_TRUE(PartitionWithSfdisk(image));
    // Attached after the table is written, so the device shows the finished layout. It is declared
    // before the images and so detached after they are released, and still before the folder with
    // its backing file goes.
    LoopDevice loop(image);
    if (loop.Device().isEmpty())
        GTEST_SKIP() << "no free loop device";

    ImagePtr fromFile(IDiskImage::OpenImage(image, DISK_OPEN_READ, DISK_TYPE_PHYSICAL, 0, nullptr));
    ImagePtr fromDevice(IDiskImage::OpenImage(loop.Device(), DISK_OPEN_READ, DISK_TYPE_PHYSICAL, 0, nullptr));
    ASSERT_NE(fromFile, nullptr);
    ASSERT_NE(fromDevice, nullptr);
    DiskParameters params;
    ASSERT_EQ(fromDevice->GetParameters(&params), VSO_ERR_SUCCESS);
    // blockdev gives the size in 512-byte sectors, a reference that does not depend on the code
    // being tested.
    const ToolResult size = RunTool("blockdev", {"--getsz", loop.Device()});
    ASSERT_EQ(size.m_ExitCode, 0);
    EXPECT_EQ(params.m_Sectors, QString::fromUtf8(size.m_Out).trimmed().toULongLong());
    EXPECT_EQ(params.m_Storages.front().m_FileName, loop.Device());

    VSO_RESULT fileResult = -1, deviceResult = -1;
    const PartitionMap fileTree = Partitions(fromFile.get(), &fileResult);
    const PartitionMap deviceTree = Partitions(fromDevice.get(), &deviceResult);
    EXPECT_EQ(fileResult, VSO_ERR_SUCCESS);
    EXPECT_EQ(deviceResult, VSO_ERR_SUCCESS);
    EXPECT_EQ(deviceTree.size(), 7u);
    // The keys must match as well as the records, so both trees have to be numbered alike.
    EXPECT_TRUE(SameRecords(fileTree, deviceTree));

    // The host disk list has it, and has it again on a second listing.
    const QString name = QFileInfo(loop.Device()).fileName();
    for (int pass = 0; pass < 2; ++pass) {
        // Without the flag, a list that lacks the device would pass, because the checks inside the
        // loop would not run at all.
        bool listed = false;
        for (const HostDisk& disk : ListHostDisks()) {
            if (disk.m_Name == name) {
                listed = true;
                // This reads the host's own sysfs, so the test relies on HostRootFixture having
                // put VSO_HOST_ROOT back after its tests.
                EXPECT_EQ(disk.m_DevicePath, loop.Device());
                EXPECT_EQ(disk.m_Sectors, params.m_Sectors);
            }
        }
        EXPECT_TRUE(listed) << "pass " << pass;
    }
}
