// Partition images and the shared drive behind them: each image reads exactly
// its partition's bytes, images of one disk share one drive and one descriptor,
// and closing one leaves the others working.
#include "AlignedBuffer.h"
#include "DiskImage.h"
#include "DiskPartition.h"
#include "report/diskimage/test_diskimage_support.h"

#include <QDirIterator>

#include <cstring>
#include <memory>

using namespace ditest;

namespace {

// Frees an image through DiskImageReleaser instead of a plain delete, so a test that stops at a
// failed ASSERT still lets go of the drive and its descriptor.
typedef std::unique_ptr<IDiskImage, DiskImageReleaser> ImagePtr;

// What a test expects of one partition: the number used after the colon in the image name, then
// its first sector on the disk and its length, both in 512-byte sectors.
struct Layout {
    uint32_t m_Key;
    uint64_t m_Start;
    uint64_t m_Sectors;
};

// Descriptors of this process open on the file.
int OpenDescriptors(const QString& path)
{
    // The links under /proc/self/fd hold resolved paths, so the name is resolved the same way
    // before comparing. Two spellings of one file are therefore counted together.
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    QDirIterator it("/proc/self/fd", QDir::Files | QDir::System);
    while (it.hasNext()) {
        it.next();
        if (QFileInfo(it.filePath()).symLinkTarget() == target)
            ++count;
    }
    return count;
}

// Gives each test its own 64 MiB disk with a DOS table: primary 1, an extended partition over
// sectors 10240 to 51199, and logical partitions 5, 6 and 7 inside it. The sizes 8191 and 4097 are
// deliberately no multiple of eight sectors, so rounding to 4096-byte blocks would show.
class DiskPartitionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.Valid());
        // Inside SetUp a skip also keeps the test body from running, so no test works on a disk
        // without partitions.
        VSO_REQUIRE_TOOL("sfdisk");
        m_Disk = m_Dir.File("drive.img");
        ASSERT_TRUE(MakeSparseFile(m_Disk, 64 * MiB));
        // These starts and sizes must stay in step with kLayout and with the boot record sectors
        // listed further down. Each logical partition starts 2048 sectors after its boot record,
        // for example 12288 after 10240.
        const QByteArray script =
            "label: dos\nunit: sectors\n"
            "start=2048, size=8192, type=83\n"
            "start=10240, size=40960, type=5\n"
            "start=12288, size=4096, type=83\n"
            "start=18432, size=8191, type=82\n"
            "start=28672, size=4097, type=7\n";
        ASSERT_EQ(RunTool("sfdisk", {"--no-reread", "--no-tell-kernel", m_Disk}, script).m_ExitCode, 0);
        // Every sector of the disk carries its own number, so any misplaced read shows.
        std::vector<uint8_t> marks(1 * MiB);
        // Stamping starts at sector 2048 and goes on in 1 MiB steps, which leaves the master boot
        // record in the first MiB as it is.
        for (uint64_t chunk = 2048; chunk < 64 * MiB / 512; chunk += 2048) {
            for (uint64_t s = 0; s < 2048; ++s) {
                const uint64_t sector = chunk + s;
                // The fill goes first and the eight-byte number over it. Sector 12288 is filled
                // with 240 (12288 % 251) and then starts with the value 12288, so both its head
                // and its tail tell it from its neighbours.
                std::memset(&marks[s * 512], static_cast<int>(sector % 251), 512);
                std::memcpy(&marks[s * 512], &sector, sizeof(sector));
            }
            // The extended boot records stay as sfdisk wrote them.
            for (uint64_t ebr : {10240u, 16384u, 26624u}) {
                if (ebr >= chunk && ebr < chunk + 2048)
                    std::memcpy(&marks[(ebr - chunk) * 512], RawRead(m_Disk, ebr * 512, 512).data(), 512);
            }
            ASSERT_TRUE(RawWrite(m_Disk, chunk * 512, marks.data(), marks.size()));
        }
    }
    QString Name(uint32_t key) const { return QString("%1:%2").arg(m_Disk).arg(key); }

    TempFolder m_Dir;
    QString m_Disk;
};

// The partitions that hold data. The extended one in slot 2 is left out because it is opened under
// a number of its own, and the logical ones count from 5 whatever primary slots are free.
const Layout kLayout[] = {{1, 2048, 8192}, {5, 12288, 4096}, {6, 18432, 8191}, {7, 28672, 4097}};

} // namespace

TEST_F(DiskPartitionTest, PartitionImageReadsExactlyItsPartitionsBytes)
{
    for (const Layout& p : kLayout) {
        SCOPED_TRACE(p.m_Key);
        VSO_RESULT result = -1;
        ImagePtr image(IDiskImage::OpenImage(Name(p.m_Key), DISK_OPEN_READ, DISK_TYPE_PARTITION, 0, &result));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(result, VSO_ERR_SUCCESS);

        DiskParameters params;
        ASSERT_EQ(image->GetParameters(&params), VSO_ERR_SUCCESS);
        EXPECT_EQ(params.m_Sectors, p.m_Sectors);
        EXPECT_EQ(params.m_Heads, 16u);
        EXPECT_EQ(params.m_SectorsPerTrack, 63u);
        // A cylinder is 16 * 63 = 1008 sectors and the division drops the rest: 8192 sectors give
        // 8 cylinders with 128 sectors left over. The capacity must therefore come from m_Sectors,
        // not from the geometry.
        EXPECT_EQ(params.m_Cylinders, static_cast<uint32_t>(p.m_Sectors / 1008));
        ASSERT_EQ(params.m_Storages.size(), 1u);
        EXPECT_EQ(params.m_Storages.front().m_Type, DISK_TYPE_PARTITION);
        EXPECT_EQ(params.m_Storages.front().m_Start, p.m_Start);
        EXPECT_EQ(params.m_Storages.front().m_Length, p.m_Sectors);
        EXPECT_EQ(params.m_Storages.front().m_FileName, Name(p.m_Key));

        AlignedBuffer buffer(4096);
        // First, second and last sector: an offset error shows at the start, a length error at the
        // end. Read takes its size in bytes but its position in sectors from the start of the
        // partition.
        for (uint64_t sector : {uint64_t{0}, uint64_t{1}, p.m_Sectors - 1}) {
            ASSERT_EQ(image->Read(buffer.Data(), 512, sector), VSO_ERR_SUCCESS);
            EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + 512),
                      RawRead(m_Disk, (p.m_Start + sector) * 512, 512));
        }
        // 4096 bytes are eight sectors, so this read ends exactly on the last one. Starting one
        // sector later, at m_Sectors - 7, it would need one sector too many and is refused as a
        // whole.
        ASSERT_EQ(image->Read(buffer.Data(), 4096, p.m_Sectors - 8), VSO_ERR_SUCCESS);
        // The partition ends where it ends: the next sector is not its to read.
        EXPECT_EQ(image->Read(buffer.Data(), 512, p.m_Sectors), VSO_ERR_DISK_INVALID_PARAMETERS);
        EXPECT_EQ(image->Read(buffer.Data(), 4096, p.m_Sectors - 7), VSO_ERR_DISK_INVALID_PARAMETERS);
    }
}

TEST_F(DiskPartitionTest, PartitionImagesOfOneDiskShareOneDriveAndClosingOneLeavesTheOthers)
{
    ImagePtr first(IDiskImage::OpenImage(Name(1), DISK_OPEN_READ, DISK_TYPE_PARTITION, 0, nullptr));
    ImagePtr second(IDiskImage::OpenImage(Name(6), DISK_OPEN_READ, DISK_TYPE_PARTITION, 0, nullptr));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The lookup adds no reference of its own: the count read right after it is 2, one for each
    // open image. The bare pointer stays valid just as long as some image holds the drive.
    CDrive* drive = CDrive::FindDrive(m_Disk);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->GetReferenceCount(), 2u);
    EXPECT_EQ(OpenDescriptors(m_Disk), 1);

    // Close gives up the reference while the object itself lives on, so the count falls before the
    // first image is destroyed.
    EXPECT_EQ(first->Close(), VSO_ERR_SUCCESS);
    EXPECT_EQ(drive->GetReferenceCount(), 1u);
    AlignedBuffer buffer(512);
    ASSERT_EQ(second->Read(buffer.Data(), 512, 10), VSO_ERR_SUCCESS);
    // Partition 6 starts at 18432, so its sector 10 is disk sector 18442.
    EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + 512), RawRead(m_Disk, (18432 + 10) * 512, 512));

    // Opened again, the first image finds the same drive.
    ImagePtr again(IDiskImage::OpenImage(Name(5), DISK_OPEN_READ, DISK_TYPE_PARTITION, 0, nullptr));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(CDrive::FindDrive(m_Disk), drive);
    EXPECT_EQ(drive->GetReferenceCount(), 2u);

    // The first image was closed earlier, so these two hold the last references. Destroying the
    // closed image must not drop a reference a second time. From here on the drive pointer dangles
    // and is not used again.
    second.reset();
    again.reset();
    first.reset();
    EXPECT_EQ(CDrive::FindDrive(m_Disk), nullptr);
    EXPECT_EQ(OpenDescriptors(m_Disk), 0);
}

TEST_F(DiskPartitionTest, NamesAndNumbersThatDoNotNameAPartition)
{
    struct Case {
        QString name;
        VSO_RESULT result;
    };
    // Malformed names, a missing number and a relative path fail as invalid parameters; a
    // well-formed number the disk lacks is data not found; a missing disk file is an open error.
    // Number 2 is not found although slot 2 is in use, because that slot holds the extended
    // partition.
    const Case cases[] = {
        {m_Disk, VSO_ERR_DISK_INVALID_PARAMETERS},
        {m_Disk + ":", VSO_ERR_DISK_INVALID_PARAMETERS},
        {m_Disk + ":x1", VSO_ERR_DISK_INVALID_PARAMETERS},
        {"drive.img:1", VSO_ERR_DISK_INVALID_PARAMETERS},
        {m_Disk + ":2", VSO_ERR_DISK_DATA_NOT_FOUND},
        {m_Disk + ":99", VSO_ERR_DISK_DATA_NOT_FOUND},
        {m_Dir.File("missing.img") + ":1", VSO_ERR_DISK_FILE_OPEN_ERROR},
        {QString(), VSO_ERR_DISK_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        CDiskPartition image;
        // Made anew for each case, since its constructor empties the collected lines; otherwise a
        // message from an earlier case could satisfy the check.
        LogCapture log;
        EXPECT_EQ(image.Open(c.name, DISK_OPEN_READ, 0), c.result);
        EXPECT_FALSE(image.IsFileOpened());
        if (!c.name.isEmpty()) {
            EXPECT_TRUE(log.Contains("Partition is not opened with code"));
        }
        // A number the drive does not have takes no reference with it.
        EXPECT_EQ(CDrive::FindDrive(m_Disk), nullptr);
    }
    // The extended entries have numbers of their own.
    CDiskPartition extended;
    // 268435456 is 0x10000000. The image covers the whole extended area of 40960 sectors, boot
    // records included, not just the logical partitions inside it.
    ASSERT_EQ(extended.Open(m_Disk + ":268435456", DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    DiskParameters params;
    ASSERT_EQ(extended.GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Sectors, 40960u);
    EXPECT_EQ(extended.SetCachingPolicy(2), VSO_ERR_DISK_NOT_PERMITTED);
    EXPECT_EQ(extended.Create(Name(1), nullptr, nullptr, 0), VSO_ERR_SUCCESS);
    EXPECT_TRUE(extended.GetDescription().isEmpty());
}

TEST_F(DiskPartitionTest, TheSameDiskSpelledTwiceIsTwoDrives)
{
    // Both names lead to the same file, but drives are found by the text of the path. Sharing
    // therefore needs the same spelling, and here each image brings a drive of its own.
    const QString doubled = QString(m_Disk).replace("/drive.img", "//drive.img");
    CDiskPartition a, b;
    ASSERT_EQ(a.Open(Name(1), DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    ASSERT_EQ(b.Open(doubled + ":1", DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    ASSERT_NE(CDrive::FindDrive(m_Disk), nullptr);
    ASSERT_NE(CDrive::FindDrive(doubled), nullptr);
    EXPECT_NE(CDrive::FindDrive(m_Disk), CDrive::FindDrive(doubled));
}

TEST_F(DiskPartitionTest, WritesStayInsideAWritablePartitionAndAreRefusedWhenReadOnly)
{
    // A copy of the whole disk, so that a stray write anywhere shows and not just one near the
    // partition.
    const std::vector<uint8_t> before = RawRead(m_Disk, 0, 64 * MiB);
    AlignedBuffer buffer(1024);
    std::memset(buffer.Data(), 0x5A, 1024);
    {
        // The inner block closes the read-only image before the writable one opens, so the second
        // open does not join a drive that the first still holds.
        CDiskPartition readOnly;
        ASSERT_EQ(readOnly.Open(Name(5), DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        LogCapture log;
        EXPECT_EQ(readOnly.Write(buffer.Data(), 512, 3), VSO_ERR_DISK_WRITE_FAILED);
        EXPECT_TRUE(log.Contains("because it is opened read-only"));
    }
    EXPECT_EQ(RawRead(m_Disk, 0, 64 * MiB), before);

    CDiskPartition writable;
    ASSERT_EQ(writable.Open(Name(5), DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    // Two sectors at 4094 end exactly at the partition's 4096. They land on disk sectors 16382 and
    // 16383; sector 16384 is the boot record that leads to partition 6, so one sector too many
    // would damage the chain.
    ASSERT_EQ(writable.Write(buffer.Data(), 1024, 4094), VSO_ERR_SUCCESS);
    // Past the last sector nothing is written, not even the part that would fit.
    EXPECT_EQ(writable.Write(buffer.Data(), 1024, 4095), VSO_ERR_DISK_INVALID_PARAMETERS);
    EXPECT_EQ(writable.Write(buffer.Data(), 512, 4096), VSO_ERR_DISK_INVALID_PARAMETERS);
    std::vector<uint8_t> expected = before;
    std::memset(&expected[(12288 + 4094) * 512], 0x5A, 1024);
    EXPECT_EQ(RawRead(m_Disk, 0, 64 * MiB), expected);
}

TEST_F(DiskPartitionTest, PartitionSizeIsItsTrueSize)
{
    // A primary partition at sector 63 of 1000 sectors.
    const QString path = m_Dir.File("sixty-three.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    ASSERT_EQ(RunTool("sfdisk", {"--no-reread", "--no-tell-kernel", path},
                      "label: dos\nunit: sectors\nstart=63, size=1000, type=83\n")
                  .m_ExitCode,
              0);
    CDiskPartition image;
    ASSERT_EQ(image.Open(path + ":1", DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    DiskParameters params;
    ASSERT_EQ(image.GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Sectors, 1000u);
    // 1000 sectors are less than one cylinder of 1008, so the count is 0. A size worked out from
    // the geometry would come to nothing, while m_Sectors keeps the true 1000.
    EXPECT_EQ(params.m_Cylinders, 0u);
    EXPECT_EQ(params.m_Storages.front().m_Start, 63u);
    AlignedBuffer buffer(512);
    EXPECT_EQ(image.Read(buffer.Data(), 512, 999), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.Read(buffer.Data(), 512, 1000), VSO_ERR_DISK_INVALID_PARAMETERS);
}

TEST(DiskPartition, GptPartitionBeyondTwoTebibytesReadsItsBytes)
{
    VSO_REQUIRE_TOOL("sgdisk");
    TempFolder dir;
    const QString path = dir.File("big.img");
    ASSERT_TRUE(MakeSparseFile(path, 3 * TiB));
    // This comes to sector 4303355904, which does not fit in 32 bits. Cut to 32 bits it would be
    // 8388608, the 4 GiB mark, and the read would find zeros instead of the pattern.
    const uint64_t start = (2 * TiB + 4 * GiB) / 512;
    ASSERT_EQ(RunTool("sgdisk", {"-n", "1:2048:+1G", "-n", QString("2:%1:+1G").arg(start), path}).m_ExitCode, 0);
    const std::vector<uint8_t> data = Pattern(4096, 77);
    ASSERT_TRUE(RawWrite(path, (start + 100) * 512, data.data(), data.size()));

    // The first GPT partition is number 0x80000001.
    ImagePtr first(IDiskImage::OpenImage(path + ":2147483649", DISK_OPEN_READ, DISK_TYPE_PARTITION, 0, nullptr));
    ASSERT_NE(first, nullptr);
    // Number 0x80000002, the second entry. It opens for writing while the read-only image of the
    // same disk is still open, and the write below must succeed all the same.
    ImagePtr image(IDiskImage::OpenImage(path + ":2147483650", DISK_OPEN_READ | DISK_OPEN_WRITE, DISK_TYPE_PARTITION,
                                         0, nullptr));
    ASSERT_NE(image, nullptr);
    DiskParameters params;
    ASSERT_EQ(image->GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Sectors, 1 * GiB / 512);
    EXPECT_EQ(params.m_Storages.front().m_Start, start);
    AlignedBuffer buffer(4096);
    ASSERT_EQ(image->Read(buffer.Data(), 4096, 100), VSO_ERR_SUCCESS);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.Data()));
    std::memset(buffer.Data(), 0x33, 4096);
    // The last eight of 2097152 sectors, so the write ends on the partition's final sector.
    ASSERT_EQ(image->Write(buffer.Data(), 4096, params.m_Sectors - 8), VSO_ERR_SUCCESS);
    EXPECT_EQ(RawRead(path, (start + params.m_Sectors - 8) * 512, 4096), std::vector<uint8_t>(4096, 0x33));
}

TEST(DiskPartition, ADriveWhoseTablesCannotBeReadIsNotKept)
{
    TempFolder dir;
    const QString path = dir.File("broken.img");
    ASSERT_TRUE(MakeSparseFile(path, 64 * MiB));
    // An extended partition that reaches past the end of the disk.
    std::vector<uint8_t> mbr(512, 0);
    // Table entries start at byte 446 and take 16 bytes each: the type at offset 4, the first
    // sector at 8 and the sector count at 12. The bytes 0x55 0xAA at the end mark the sector as a
    // boot record.
    mbr[446 + 4] = 0x05;
    // The end is 2048 + 4294967040 = 4294969088. In 32 bits that sum would wrap to 1792 and seem
    // to lie inside the 131072-sector disk, so the bounds check needs 64 bits.
    const uint32_t start = 2048, count = 0xFFFFFF00u;
    std::memcpy(&mbr[446 + 8], &start, 4);
    std::memcpy(&mbr[446 + 12], &count, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_TRUE(RawWrite(path, 0, mbr.data(), 512));
    CDiskPartition image;
    EXPECT_EQ(image.Open(path + ":1", DISK_OPEN_READ, 0), VSO_ERR_DISK_FILE_OPEN_ERROR);
    // The image object is still alive here, so the failed open itself must have dropped the drive
    // and closed the descriptor.
    EXPECT_EQ(CDrive::FindDrive(path), nullptr);
    EXPECT_EQ(OpenDescriptors(path), 0);
}

TEST_F(DiskPartitionTest, OneBadEntryLeavesTheSoundPartitionsOpenable)
{
    // Slot 4 of the master boot record reaches far past the end of the disk.
    std::vector<uint8_t> mbr = RawRead(m_Disk, 0, 512);
    const uint32_t start = 2048, count = 0xFFFFFF00u;
    // Slot 4 is three entries of 16 bytes past the first. Type 0x83 makes it an ordinary partition
    // with no chain to follow, so unlike an unreadable extended partition it costs just its own
    // number.
    mbr[446 + 48 + 4] = 0x83;
    std::memcpy(&mbr[446 + 48 + 8], &start, 4);
    std::memcpy(&mbr[446 + 48 + 12], &count, 4);
    ASSERT_TRUE(RawWrite(m_Disk, 0, mbr.data(), 512));
    for (const Layout& p : kLayout) {
        SCOPED_TRACE(p.m_Key);
        ImagePtr image(IDiskImage::OpenImage(Name(p.m_Key), DISK_OPEN_READ, DISK_TYPE_PARTITION, 0, nullptr));
        ASSERT_NE(image, nullptr);
        AlignedBuffer buffer(512);
        ASSERT_EQ(image->Read(buffer.Data(), 512, 0), VSO_ERR_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + 512), RawRead(m_Disk, p.m_Start * 512, 512));
    }
    ImagePtr bad(IDiskImage::OpenImage(Name(4), DISK_OPEN_READ, DISK_TYPE_PARTITION, 0, nullptr));
    EXPECT_EQ(bad, nullptr);
}
