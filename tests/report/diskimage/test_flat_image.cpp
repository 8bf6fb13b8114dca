// The flat image and what all image kinds share: size rules, transfers checked
// against the raw file, zero-filling with its progress protocol, growing and
// shrinking, 64-bit sectors.
#include "AlignedBuffer.h"
#include "DiskImagePlain.h"
#include "FileSyscalls.h"
#include "platform/lasterror/LastError.h"
#include "report/diskimage/test_diskimage_support.h"
#include "support/PrivateMountNamespace.h"
#include "support/SmallDisk.h"

#include <cstring>
#include <memory>

using namespace ditest;

namespace {

// Makes the base image's file object and open flags visible, because the tests below check which
// kind of file object a set of flags selects and no public call used here shows it.
class ExposedPlainImage : public CPlainImage {
public:
    ICommonFile* File() { return m_pFile; }
    uint32_t Flags() const { return m_OpenFlags; }
};

struct ProgressLog {
    std::vector<std::pair<int, int>> m_Calls;
    // The default of -1 matches no call, since the first call has index 0, so a log left as it is
    // lets the whole operation run.
    int m_InterruptAt = -1;  // the call index that answers 0
};

// The image hands `user` back untouched, so each test passes the address of its own log as an
// integer. The call is stored before the comparison, which makes `size - 1` the index of the call
// being answered. A 0 asks the operation to stop, a 1 lets it go on.
int RecordProgress(int value, int scale, uintptr_t user)
{
    ProgressLog* log = reinterpret_cast<ProgressLog*>(user);
    log->m_Calls.emplace_back(value, scale);
    return static_cast<int>(log->m_Calls.size()) - 1 == log->m_InterruptAt ? 0 : 1;
}

std::vector<int> Values(const ProgressLog& log)
{
    std::vector<int> values;
    for (const auto& call : log.m_Calls)
        values.push_back(call.first);
    return values;
}

class FlatImageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    // The check is an EXPECT because an ASSERT cannot stand in a function that returns a value.
    // The path is returned even when the file could not be made, so the test then goes on and
    // fails at its own Open.
    QString Sparse(const QString& name, uint64_t bytes)
    {
        const QString path = m_Dir.File(name);
        EXPECT_TRUE(MakeSparseFile(path, bytes));
        return path;
    }
    TempFolder m_Dir;
};

// 25 MiB, which is 51200 sectors of 512 bytes. From this size up every whole number of sectors in
// the table below is accepted; under it only 1 sector and 33 sectors are.
constexpr uint64_t kMinImage = 26214400;

} // namespace

TEST_F(FlatImageTest, OpenAcceptsOnlyTheFlatImageSizes)
{
    struct Case {
        uint64_t bytes;
        VSO_RESULT result;
        const char* message;
        uint32_t cylinders;
    };
    // Two different refusals are told apart. Zero and sizes that are no multiple of 512 are
    // "Incorrect"; a whole number of sectors that is not allowed is "Too small". Thus 16896 bytes
    // (33 sectors) open, 17408 (34 sectors) are too small, and one byte under the minimum is
    // reported as incorrect, not as too small. Cylinders are the sectors divided by 16 * 63 =
    // 1008, rounded down: 51200 / 1008 gives 50, and one sector more still gives 50.
    const Case cases[] = {
        {0, VSO_ERR_DISK_INVALID_FORMAT, "Incorrect size for plain disk 0", 0},
        {512, VSO_ERR_SUCCESS, nullptr, 0},
        {1000, VSO_ERR_DISK_INVALID_FORMAT, "Incorrect size for plain disk 1000", 0},
        {1024, VSO_ERR_DISK_INVALID_FORMAT, "Too small size for plain disk 1024", 0},
        {16896, VSO_ERR_SUCCESS, nullptr, 0},
        {17408, VSO_ERR_DISK_INVALID_FORMAT, "Too small size for plain disk 17408", 0},
        {kMinImage - 512, VSO_ERR_DISK_INVALID_FORMAT, "Too small size for plain disk 26213888", 0},
        {kMinImage - 1, VSO_ERR_DISK_INVALID_FORMAT, "Incorrect size for plain disk 26214399", 0},
        {kMinImage, VSO_ERR_SUCCESS, nullptr, 50},
        {kMinImage + 512, VSO_ERR_SUCCESS, nullptr, 50},
        {3 * TiB, VSO_ERR_SUCCESS, nullptr, static_cast<uint32_t>(3 * TiB / 512 / 1008)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const QString path = Sparse(QString("size-%1.img").arg(c.bytes), c.bytes);
        CPlainImage image;
        // One capture per case, started before Open, so a message left by an earlier size cannot
        // satisfy this one.
        LogCapture log;
        EXPECT_EQ(image.Open(path, DISK_OPEN_READ, 0), c.result);
        DiskParameters params;
        if (c.result != VSO_ERR_SUCCESS) {
            EXPECT_TRUE(log.Contains(c.message));
            EXPECT_FALSE(image.IsFileOpened());
            // A refused Open leaves the image closed, so the parameters of the rejected file must
            // not be readable afterwards.
            EXPECT_EQ(image.GetParameters(&params), VSO_ERR_DISK_DISK_NOT_OPENED);
            continue;
        }
        ASSERT_EQ(image.GetParameters(&params), VSO_ERR_SUCCESS);
        EXPECT_EQ(params.m_Sectors, c.bytes / 512);
        EXPECT_EQ(params.m_Heads, 16u);
        EXPECT_EQ(params.m_SectorsPerTrack, 63u);
        EXPECT_EQ(params.m_BlockSize, 63u);
        EXPECT_EQ(params.m_Cylinders, c.cylinders);
        // A flat image is described as a single storage that starts at sector 0 and covers the
        // whole disk.
        ASSERT_EQ(params.m_Storages.size(), 1u);
        EXPECT_EQ(params.m_Storages.front().m_Type, DISK_TYPE_PLAIN);
        EXPECT_EQ(params.m_Storages.front().m_Start, 0u);
        EXPECT_EQ(params.m_Storages.front().m_Length, c.bytes / 512);
        EXPECT_EQ(params.m_Storages.front().m_FileName, path);
    }
}

TEST_F(FlatImageTest, CreatedImageReadsAndWritesTheFileSectorBySector)
{
    const QString path = m_Dir.File("created.img");
    DiskParameters wanted;
    wanted.m_Sectors = kMinImage / 512;
    CPlainImage image;
    ProgressLog progress;
    ASSERT_EQ(image.Create(path, &wanted, RecordProgress, reinterpret_cast<uintptr_t>(&progress)), VSO_ERR_SUCCESS);
    EXPECT_EQ(progress.m_Calls.back(), std::make_pair(PROGRESS_FINISHED, PROGRESS_SCALE));
    // Created closed: the caller opens it.
    EXPECT_FALSE(image.IsFileOpened());
    DiskParameters params;
    EXPECT_EQ(image.GetParameters(&params), VSO_ERR_DISK_DISK_NOT_OPENED);
    EXPECT_EQ(FileSize(path), kMinImage);
    EXPECT_EQ(RawRead(path, kMinImage - 4096, 4096), std::vector<uint8_t>(4096, 0));

    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    AlignedBuffer buffer(8192);
    // Each write is 8192 bytes, or 16 sectors. The starts cover the beginning, an overlap with the
    // write before (0 and 1), the edge of a 63-sector track, the edge of a 1008-sector cylinder,
    // and a write that ends exactly on the last sector: 51184 + 16 = 51200. The pattern is seeded
    // with the sector, so overlapping writes carry different data.
    for (uint64_t sector : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{1008}, wanted.m_Sectors - 16}) {
        SCOPED_TRACE(sector);
        const std::vector<uint8_t> data = Pattern(8192, static_cast<uint32_t>(sector));
        std::memcpy(buffer.Data(), data.data(), data.size());
        ASSERT_EQ(image.Write(buffer.Data(), 8192, sector), VSO_ERR_SUCCESS);
        EXPECT_EQ(RawRead(path, sector * 512, 8192), data);

        // The opposite direction: the bytes are put into the file behind the image's back and read
        // through it. They lie within the 16 sectors just written and use another seed, so a read
        // that returned the earlier data would not match.
        const std::vector<uint8_t> raw = Pattern(512, static_cast<uint32_t>(sector) + 99);
        ASSERT_TRUE(RawWrite(path, (sector + 3) * 512, raw.data(), raw.size()));
        ASSERT_EQ(image.Read(buffer.Data(), 512, sector + 3), VSO_ERR_SUCCESS);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), buffer.Data()));
    }
    // No bounds check of its own: past the end of the file the read fails.
    EXPECT_EQ(image.ReadDirect(buffer.Data(), 512, wanted.m_Sectors), VSO_ERR_DISK_READ_FAILED);
    EXPECT_EQ(image.Close(), VSO_ERR_SUCCESS);
    EXPECT_FALSE(image.IsFileOpened());
    // Close also forgets the path, so a closed image no longer names a file.
    EXPECT_TRUE(image.GetFileName().isEmpty());
}

TEST_F(FlatImageTest, CreateRefusesAnExistingFileAndLeavesItAlone)
{
    const QString path = m_Dir.File("existing.img");
    const std::vector<uint8_t> content = Pattern(4096, 1);
    ASSERT_TRUE(MakeSparseFile(path, 4096));
    ASSERT_TRUE(RawWrite(path, 0, content.data(), content.size()));
    DiskParameters wanted;
    // 51200 sectors is an acceptable size, so the refusal below can only come from the file that
    // is already there.
    wanted.m_Sectors = 51200;
    CPlainImage image;
    EXPECT_EQ(image.Create(path, &wanted, nullptr, 0), VSO_ERR_DISK_FILE_CREATE_ERROR);
    EXPECT_EQ(RawRead(path, 0, 4096), content);
    EXPECT_EQ(FileSize(path), 4096u);
    // A missing path and missing parameters are refused with a code of their own, distinct from
    // the failure to create the file.
    EXPECT_EQ(image.Create(QString(), &wanted, nullptr, 0), VSO_ERR_DISK_INVALID_PARAMETERS);
    EXPECT_EQ(image.Create(m_Dir.File("other.img"), nullptr, nullptr, 0), VSO_ERR_DISK_INVALID_PARAMETERS);
}

TEST_F(FlatImageTest, CreateOfNoSectorsReportsTheFillError)
{
    const QString path = m_Dir.File("empty.img");
    DiskParameters wanted;
    CPlainImage image;
    LogCapture log;
    ProgressLog progress;
    EXPECT_EQ(image.Create(path, &wanted, RecordProgress, reinterpret_cast<uintptr_t>(&progress)),
              VSO_ERR_DISK_INVALID_PARAMETERS);
    EXPECT_TRUE(log.Contains("Error filling disk 0x80021011"));
    // The closing progress call carries the error code in place of a progress value, and it is the
    // only call: nothing was filled, so no step was reported before it.
    EXPECT_EQ(Values(progress), std::vector<int>{VSO_ERR_DISK_INVALID_PARAMETERS});
    // The file is created before the fill is tried and is not removed when the fill fails, so an
    // empty file stays behind. A caller that wants to try the same path again has to delete it
    // first, because Create refuses an existing file.
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(FileSize(path), 0u);
}

TEST_F(FlatImageTest, FillFileRangeWritesZerosWithProgressAndClosingCall)
{
    const QString path = Sparse("fill.img", kMinImage);
    const std::vector<uint8_t> dirt = Pattern(3 * MiB, 2);
    ASSERT_TRUE(RawWrite(path, 0, dirt.data(), dirt.size()));
    CPlainImage image;
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);

    // The switch is static and therefore shared by all images in the process. Whether this fill is
    // the first one depends on which tests ran earlier, so the state is noted beforehand: the
    // first fill tries to reserve space, logs one failure and turns the switch off, and later
    // fills log nothing.
    const bool firstFill = CPlainImage::FallocateEnabled();
    LogCapture log;
    ProgressLog progress;
    // 2049 sectors: one whole MiB, then 512 bytes.
    ASSERT_EQ(image.FillFileRange(8, 2049, RecordProgress, reinterpret_cast<uintptr_t>(&progress)), VSO_ERR_SUCCESS);
    // The last 512 bytes bring no progress call of their own: the log holds one for the whole MiB
    // and then the closing one.
    EXPECT_EQ(Values(progress), (std::vector<int>{0, PROGRESS_FINISHED}));
    EXPECT_FALSE(CPlainImage::FallocateEnabled());
    EXPECT_EQ(log.Count("fallocate failured") + log.Count("Error filling space with Fallocate"), firstFill ? 1u : 0u);
    const std::vector<uint8_t> after = RawRead(path, 0, 3 * MiB);
    // Sector 8 is byte 4096 and 2049 sectors are 1049088 bytes, so the zeros must end at byte
    // 1053184. The old pattern has to survive on both sides, which catches a fill that rounds its
    // range to whole steps.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 4096, dirt.begin()));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 4096, after.begin() + 4096 + 2049 * 512),
              std::vector<uint8_t>(2049 * 512, 0));
    EXPECT_TRUE(std::equal(after.begin() + 4096 + 2049 * 512, after.end(), dirt.begin() + 4096 + 2049 * 512));

    // The second fill writes zeros without trying to reserve.
    LogCapture second;
    ProgressLog interrupted;
    // Four steps of 1 MiB are asked for and the second call answers 0. On the scale of 1000 the
    // values are 0 and then 250, one step of four, followed by a closing call with the
    // interruption code. That closing call comes even though the callback has already asked to
    // stop.
    interrupted.m_InterruptAt = 1;
    EXPECT_EQ(image.FillFileRange(0, 4 * 2048, RecordProgress, reinterpret_cast<uintptr_t>(&interrupted)),
              VSO_ERR_DISK_USER_INTERRUPTED);
    EXPECT_EQ(Values(interrupted), (std::vector<int>{0, 250, VSO_ERR_DISK_USER_INTERRUPTED}));
    // The lowercase fragment "allocate" occurs in both messages counted above, whether they spell
    // the word with a small or a capital F.
    EXPECT_EQ(second.Count("allocate"), 0u);
    // The two steps written before the interruption stay written.
    EXPECT_EQ(RawRead(path, 0, 2 * MiB), std::vector<uint8_t>(2 * MiB, 0));

    ProgressLog none;
    // An empty range is an error and not a fill that succeeds at once. Like the closed image
    // further down, it is still reported through the callback, so a caller that only watches
    // progress learns of the end.
    EXPECT_EQ(image.FillFileRange(0, 0, RecordProgress, reinterpret_cast<uintptr_t>(&none)),
              VSO_ERR_DISK_INVALID_PARAMETERS);
    EXPECT_EQ(none.m_Calls, (std::vector<std::pair<int, int>>{{VSO_ERR_DISK_INVALID_PARAMETERS, 1000}}));
    image.Close();
    ProgressLog closed;
    EXPECT_EQ(image.FillFileRange(0, 8, RecordProgress, reinterpret_cast<uintptr_t>(&closed)),
              VSO_ERR_DISK_DISK_NOT_OPENED);
    EXPECT_EQ(Values(closed), std::vector<int>{VSO_ERR_DISK_DISK_NOT_OPENED});
}

namespace {
// Writes at or past a byte offset fail with a full disk.
class FullDiskSyscalls : public CFileSyscalls {
public:
    explicit FullDiskSyscalls(uint64_t limit) : m_Limit(limit) {}
    // The end of the write decides, not its start: one that ends exactly on the limit goes
    // through, while one that would cross it is refused whole and leaves no partial data.
    ssize_t PWrite(int fd, const void* buf, size_t bytes, off_t offset) override
    {
        if (static_cast<uint64_t>(offset) + bytes > m_Limit) {
            platform::SetLastErrorFromErrno(ENOSPC);
            return -1;
        }
        return CFileSyscalls::PWrite(fd, buf, bytes, offset);
    }
    uint64_t m_Limit;
};
} // namespace

TEST_F(FlatImageTest, CapacityGrowsAndShrinksWithinTheSizeRules)
{
    const QString path = Sparse("resize.img", kMinImage);
    const std::vector<uint8_t> marker = Pattern(512, 3);
    // Sector 100 lies well inside the old length, so its bytes show that growing does not disturb
    // existing content.
    ASSERT_TRUE(RawWrite(path, 100 * 512, marker.data(), marker.size()));
    CPlainImage image;
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);

    DiskParameters bigger;
    // One whole MiB and one sector more, 53249 sectors in all, so the growth does not end on a
    // step boundary. The cylinders become 53249 / 1008 = 52.
    bigger.m_Sectors = 51200 + 2049;
    ProgressLog progress;
    ASSERT_EQ(image.IncreaseCapacity(&bigger, RecordProgress, reinterpret_cast<uintptr_t>(&progress)), VSO_ERR_SUCCESS);
    EXPECT_EQ(progress.m_Calls.back().first, PROGRESS_FINISHED);
    EXPECT_EQ(FileSize(path), bigger.m_Sectors * 512);
    DiskParameters params;
    ASSERT_EQ(image.GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Sectors, bigger.m_Sectors);
    EXPECT_EQ(params.m_Cylinders, static_cast<uint32_t>(bigger.m_Sectors / 1008));
    EXPECT_EQ(params.m_Storages.front().m_Length, bigger.m_Sectors);
    EXPECT_EQ(RawRead(path, 100 * 512, 512), marker);

    // The new size must be larger than the present one; asking for the size the image already has
    // is refused.
    EXPECT_EQ(image.IncreaseCapacity(&bigger, nullptr, 0), VSO_ERR_DISK_INVALID_PARAMETERS);
    EXPECT_EQ(image.IncreaseCapacity(nullptr, nullptr, 0), VSO_ERR_DISK_INVALID_PARAMETERS);

    struct Step {
        uint64_t sectors;
        VSO_RESULT result;
    };
    // The steps run on one image, so each starts from the last size that was accepted, and their
    // order matters. 34 fails as a size a flat image may not have, the second 33 fails because it
    // shrinks nothing, and 0 fails because an image needs at least one sector.
    const Step steps[] = {{51200, VSO_ERR_SUCCESS},
                          {34, VSO_ERR_DISK_INVALID_PARAMETERS},
                          {33, VSO_ERR_SUCCESS},
                          {33, VSO_ERR_DISK_INVALID_PARAMETERS},
                          {1, VSO_ERR_SUCCESS},
                          {0, VSO_ERR_DISK_INVALID_PARAMETERS}};
    uint64_t current = bigger.m_Sectors;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sectors);
        ProgressLog closing;
        EXPECT_EQ(image.DecreaseCapacity(step.sectors, RecordProgress, reinterpret_cast<uintptr_t>(&closing)), step.result);
        // Shrinking reports no intermediate steps: there is one call, with either the finished
        // value or the error code.
        EXPECT_EQ(Values(closing), std::vector<int>{step.result == VSO_ERR_SUCCESS ? PROGRESS_FINISHED : step.result});
        if (step.result == VSO_ERR_SUCCESS)
            current = step.sectors;
        // A refused step must change neither the file nor the parameters, so both are compared
        // with the last accepted size.
        EXPECT_EQ(FileSize(path), current * 512);
        ASSERT_EQ(image.GetParameters(&params), VSO_ERR_SUCCESS);
        EXPECT_EQ(params.m_Sectors, current);
    }
}

TEST_F(FlatImageTest, FailedGrowthCutsTheFileBackToItsOldLength)
{
    const QString path = Sparse("full.img", kMinImage);
    CPlainImage image;
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    // The growth asks for 8 MiB but the limit lies 2 MiB past the old end, so it can fail after
    // new data has been written. The length check below then shows that the part already added is
    // taken away again.
    FullDiskSyscalls calls(kMinImage + 2 * MiB);
    // Installed after Open, so only the growth meets the limit. It is declared after `calls` and
    // therefore destroyed before it, which keeps the pointer valid for as long as it is in use.
    ScopedSyscalls scoped(&calls);
    DiskParameters bigger;
    bigger.m_Sectors = (kMinImage + 8 * MiB) / 512;
    ProgressLog progress;
    // A full disk answers its own code, not the generic write failure.
    EXPECT_EQ(image.IncreaseCapacity(&bigger, RecordProgress, reinterpret_cast<uintptr_t>(&progress)),
              VSO_ERR_DISK_INSUFFICIENT_SPACE);
    EXPECT_EQ(progress.m_Calls.back().first, VSO_ERR_DISK_INSUFFICIENT_SPACE);
    EXPECT_EQ(FileSize(path), kMinImage);
    DiskParameters params;
    // The image stays open after the failure and still describes its old size, so it can be used
    // further.
    ASSERT_EQ(image.GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Sectors, kMinImage / 512);
}

TEST_F(FlatImageTest, ResizingNeedsAnOpenImageWithAccess)
{
    const QString path = Sparse("access.img", kMinImage);
    CPlainImage image;
    DiskParameters bigger;
    // More than the present 51200 sectors and a valid size, so the refusals below come from the
    // state of the image and not from the number.
    bigger.m_Sectors = 60000;
    ProgressLog closed;
    EXPECT_EQ(image.IncreaseCapacity(&bigger, RecordProgress, reinterpret_cast<uintptr_t>(&closed)),
              VSO_ERR_DISK_DISK_NOT_OPENED);
    EXPECT_EQ(Values(closed), std::vector<int>{VSO_ERR_DISK_DISK_NOT_OPENED});
    EXPECT_EQ(image.DecreaseCapacity(33, nullptr, 0), VSO_ERR_DISK_DISK_NOT_OPENED);
    // Flags of 0 ask for neither reading nor writing. Opening still succeeds, but both resize
    // calls then refuse with a different code from the one for a closed image.
    ASSERT_EQ(image.Open(path, 0, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.IncreaseCapacity(&bigger, nullptr, 0), VSO_ERR_INVALID_ARG);
    EXPECT_EQ(image.DecreaseCapacity(33, nullptr, 0), VSO_ERR_INVALID_ARG);
    EXPECT_EQ(FileSize(path), kMinImage);
}

TEST_F(FlatImageTest, WriteToAnImageOpenedReadOnlyFailsAndSaysSo)
{
    const QString path = Sparse("readonly.img", kMinImage);
    CPlainImage image;
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    AlignedBuffer buffer(512);
    // A sparse file reads as zeros, so a non-zero fill makes any byte that slipped through visible
    // in the raw read.
    std::memset(buffer.Data(), 0xAB, 512);
    LogCapture log;
    EXPECT_EQ(image.Write(buffer.Data(), 512, 10), VSO_ERR_DISK_WRITE_FAILED);
    EXPECT_TRUE(log.Contains("write() failed!: 5"));
    EXPECT_EQ(RawRead(path, 10 * 512, 512), std::vector<uint8_t>(512, 0));
}

// On a write-protected disk the flat image answers the code of that reason,
// opened for writing as created; reading needs no write and still opens.
TEST(FlatImageReadOnly, OpenForWritingOnAReadOnlyDiskAnswersItsOwnCode)
{
    // Mounting and remounting happen in a mount namespace of the test's own, so the rest of the
    // system does not see them.
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    TempFolder dir;
    ASSERT_TRUE(dir.Valid());
    testsupport::SmallDisk disk(QFile::encodeName(dir.Path()).toStdString(), 256 * 1024);
    ASSERT_TRUE(disk.Mounted()) << disk.Why();
    const QString path = dir.File("flat.img");
    // The file has to exist before the remount, since nothing can be created on the disk once it
    // is read-only.
    ASSERT_TRUE(MakeSparseFile(path, kMinImage));
    ASSERT_TRUE(disk.RemountReadOnly());
    {
        LogCapture log;
        CPlainImage image;
        EXPECT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_READONLY_FILESYSTEM);
        EXPECT_FALSE(image.IsFileOpened());
        DiskParameters params;
        // A valid size, so that only the disk itself can make Create fail.
        params.m_Sectors = kMinImage / 512;
        EXPECT_EQ(image.Create(dir.File("new.img"), &params, nullptr, 0), VSO_ERR_READONLY_FILESYSTEM);
        // One message comes from Open and one from Create.
        EXPECT_EQ(log.Count("Read-only file system"), 2u);
        EXPECT_EQ(image.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    }
    EXPECT_TRUE(disk.RemountWritable());
}

namespace {

// Flushes that fail with EIO as long as `m_Failing` says so.
class FailingFlushes : public CFileSyscalls {
public:
    int m_Flushes = 0;
    bool m_bFailing = true;
    int FSync(int fd) override
    {
        // Counted before the branch, so flushes that are passed on to the system count as well as
        // those made to fail.
        ++m_Flushes;
        if (!m_bFailing)
            return CFileSyscalls::FSync(fd);
        // The failure is set both in errno and in the platform's last error, so it is seen
        // whichever of the two the caller reads.
        errno = EIO;
        platform::SetLastErrorFromErrno(EIO);
        return -1;
    }
};

} // namespace

// A failed flush may have lost what was written before it, and the system says
// so only once: every later flush and Close answer it, until the image is
// opened again.
TEST_F(FlatImageTest, AFailedFlushIsAnsweredUntilTheImageIsOpenedAgain)
{
    const QString path = Sparse("flush.img", kMinImage);
    CPlainImage image;
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    AlignedBuffer buffer(512);
    std::memset(buffer.Data(), 0x5C, 512);
    ASSERT_EQ(image.Write(buffer.Data(), 512, 7), VSO_ERR_SUCCESS);
    FailingFlushes calls;
    {
        ScopedSyscalls scoped(&calls);
        EXPECT_EQ(image.FlushCache(), VSO_ERR_DISK_FSYNC_FAILED);
        // From here on the system's flush is used again, so the failures below can only come from
        // what the image remembers. The write in between succeeds and does not clear that memory.
        calls.m_bFailing = false;
        ASSERT_EQ(image.Write(buffer.Data(), 512, 8), VSO_ERR_SUCCESS);
        EXPECT_EQ(image.FlushCache(), VSO_ERR_DISK_FSYNC_FAILED);
        EXPECT_EQ(image.Close(), VSO_ERR_DISK_FSYNC_FAILED);
    }
    // Three calls answered the failure but only two reached FSync: the first, which was made to
    // fail, and one of the later two. The remaining answer was given without asking the system at
    // all.
    EXPECT_EQ(calls.m_Flushes, 2);
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.FlushCache(), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.Close(), VSO_ERR_SUCCESS);
}

TEST_F(FlatImageTest, SectorsPastTwoTebibytesReachTheirBytes)
{
    // The file is sparse, so the 3 TiB take up space only where the test writes. The file system
    // under the temporary folder must allow files of that length.
    const QString path = Sparse("huge.img", 3 * TiB);
    CPlainImage image;
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    DiskParameters params;
    ASSERT_EQ(image.GetParameters(&params), VSO_ERR_SUCCESS);
    ASSERT_EQ(params.m_Sectors, 3 * TiB / 512);
    AlignedBuffer buffer(4096);
    // 2 TiB / 512 is 2^32, so the first sector number no longer fits in 32 bits; cut short, it
    // would land on sector 12345. The second, 25165831, fits, but its byte offset just past 12 GiB
    // does not. The third covers the last 4096 bytes of the disk.
    for (uint64_t sector : {(2 * TiB) / 512 + 12345, (4 * GiB) / 512 * 3 + 7, params.m_Sectors - 8}) {
        SCOPED_TRACE(sector);
        const std::vector<uint8_t> data = Pattern(4096, static_cast<uint32_t>(sector));
        std::memcpy(buffer.Data(), data.data(), 4096);
        ASSERT_EQ(image.Write(buffer.Data(), 4096, sector), VSO_ERR_SUCCESS);
        EXPECT_EQ(RawRead(path, sector * 512, 4096), data);
        // Cleared so that the comparison passes only if Read really fills the buffer.
        std::memset(buffer.Data(), 0, 4096);
        ASSERT_EQ(image.Read(buffer.Data(), 4096, sector), VSO_ERR_SUCCESS);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.Data()));
    }
}

TEST_F(FlatImageTest, SharedAccessFollowsTheOpenFlags)
{
    const QString path = Sparse("shared.img", kMinImage);
    struct Case {
        uint32_t first, second;
        VSO_RESULT result;
    };
    // Sharing is decided by what the first image denies against what the second asks for: denying
    // only writers still lets a reader in, while denying both turns the reader away.
    const Case cases[] = {
        {DISK_OPEN_READ, DISK_OPEN_READ, VSO_ERR_SUCCESS},
        {DISK_OPEN_READ | DISK_OPEN_WRITE, DISK_OPEN_READ, VSO_ERR_SUCCESS},
        {DISK_OPEN_READ | DISK_OPEN_DENY_READ_SHARE | DISK_OPEN_DENY_WRITE_SHARE, DISK_OPEN_READ,
         VSO_ERR_DISK_SHARING_VIOLATION},
        {DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, DISK_OPEN_READ | DISK_OPEN_WRITE, VSO_ERR_DISK_SHARING_VIOLATION},
        {DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, DISK_OPEN_READ, VSO_ERR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
        // Both images live for one case only, and the first has to stay open while the second
        // tries. Moved out of the loop, they would carry one case's sharing into the next.
        CPlainImage first, second;
        ASSERT_EQ(first.Open(path, c.first, 0), VSO_ERR_SUCCESS);
        EXPECT_EQ(second.Open(path, c.second, 0), c.result);
    }
}

TEST(DiskImageBase, AccessAndShareFlagsFollowTheOpenFlags)
{
    CPlainImage image;
    struct Case {
        uint32_t flags, access, share;
    };
    // Each flag acts on its own bit. Flags 1 and 2 each add one access bit, and 3 gives both.
    // Sharing starts at 3; flag 4 takes away 1 and flag 0x400 takes away 2, so 0x404 leaves 0. The
    // bits of 0x3C0 change neither result.
    const Case cases[] = {{0, 0, 3},
                          {1, 0x80000000u, 3},
                          {2, 0x40000000u, 3},
                          {3, 0xC0000000u, 3},
                          {4, 0, 2},
                          {0x400, 0, 1},
                          {0x404, 0, 0},
                          {0x3C3, 0xC0000000u, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(image.GetAccessFlags(c.flags), c.access) << c.flags;
        EXPECT_EQ(image.GetShareFlags(c.flags), c.share) << c.flags;
    }
}

TEST(DiskImageBase, FileAbstractionKindComesFromTheFlags)
{
    ExposedPlainImage image;
    struct Case {
        uint32_t flags;
        VSO_RESULT result;
        uint32_t type;
    };
    // Only bits within 0x3C0 vary here. One image serves all rows, so when the two refused values
    // arrive, kind 4 from the row before is already in place, and that is the kind expected
    // afterwards.
    const Case cases[] = {{0x000, VSO_ERR_SUCCESS, 3}, {0x040, VSO_ERR_SUCCESS, 1}, {0x080, VSO_ERR_SUCCESS, 3},
                          {0x0C0, VSO_ERR_SUCCESS, 4}, {0x100, VSO_ERR_INVALID_ARG, 4}, {0x3C0, VSO_ERR_INVALID_ARG, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        LogCapture log;
        EXPECT_EQ(image.SetFileAbstraction(c.flags), c.result);
        ASSERT_NE(image.File(), nullptr);
        EXPECT_EQ(image.File()->GetType(), c.type);
        // Choosing a kind only creates the file object; the file itself is opened later by Open.
        EXPECT_FALSE(image.File()->IsOpened());
        if (c.result != VSO_ERR_SUCCESS) {
            EXPECT_TRUE(log.Contains("Unknown file type specified: 0x"));
        }
    }
}

TEST(DiskImageBase, PolicyFlushAndTheOperationsAFlatImageRefuses)
{
    TempFolder dir;
    const QString path = dir.File("policy.img");
    ASSERT_TRUE(MakeSparseFile(path, kMinImage));
    CPlainImage image;
    // Policy 1 is accepted on a closed image, but policy 2 needs an open one: it is refused here
    // and accepted further down, once the image is open.
    EXPECT_EQ(image.SetCachingPolicy(1), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.SetCachingPolicy(2), VSO_ERR_DISK_DISK_NOT_OPENED);
    EXPECT_EQ(image.FlushCache(), VSO_ERR_SUCCESS);  // no write access asked
    ASSERT_EQ(image.Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.FlushCache(), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.SetCachingPolicy(2), VSO_ERR_SUCCESS);
    EXPECT_EQ(image.FlushCache(), VSO_ERR_SUCCESS);

    LogCapture log;
    EXPECT_EQ(image.Compact(nullptr, 0), VSO_ERR_DISK_NOT_PERMITTED);
    EXPECT_TRUE(log.Contains("Try to execute compact function on noncompactable disk."));
    EXPECT_EQ(image.Compact(nullptr, 63, nullptr, 0), VSO_ERR_DISK_NOT_PERMITTED);
    EXPECT_FALSE(image.IsCompactable());
    EXPECT_TRUE(image.GetDescription().isEmpty());
    // Passed by address, yet the log line shows 5, so the message prints the value pointed to and
    // not the pointer.
    uint64_t block = 5;
    EXPECT_EQ(image.CreateBlock(10, &block, nullptr, 512), VSO_ERR_UNIMPLEMENTED);
    EXPECT_TRUE(log.Contains("Call unimplemented function CreateBlock(10, 5, 512)"));
    ProgressLog progress;
    // There is nothing to examine in a flat image here, so the check succeeds with the closing
    // call alone.
    EXPECT_EQ(image.CheckConsistency(1, RecordProgress, reinterpret_cast<uintptr_t>(&progress)), VSO_ERR_SUCCESS);
    EXPECT_EQ(Values(progress), std::vector<int>{PROGRESS_FINISHED});
}

TEST(DiskImageBase, FillTableMapsElementsLinearly)
{
    CPlainImage image;
    BLOCKS_TABLE first[4], second[4];
    for (BLOCKS_TABLE* table : {first, second}) {
        // Every element starts free: offset 0, owner 0xFFFF, key 7. The cases that differ are set
        // up afterwards.
        for (int i = 0; i < 4; ++i)
            table[i] = BLOCKS_TABLE{0, 0xFFFF, 7};
    }
    second[2].m_Key = 8;    // another key: left alone
    first[3].m_Owner = 3;   // already owned: left alone without overwrite
    std::list<BLOCKS_TABLE*> tables = {first, second};
    // Three elements from index 1 on are mapped from 100 in steps of 8, so indexes 1, 2 and 3
    // stand for 100, 108 and 116. Owner 42 is entered only where the key is 7 and, without
    // overwrite, the element is still free.
    ASSERT_EQ(image.FillTable(100, 1, &tables, 3, 8, 63, 42, 7, false), VSO_ERR_SUCCESS);
    EXPECT_EQ(first[0].m_Owner, 0xFFFF);
    EXPECT_EQ(uint64_t(first[1].m_Offset), 100u);
    EXPECT_EQ(uint64_t(first[2].m_Offset), 108u);
    EXPECT_EQ(first[1].m_Owner, 42);
    EXPECT_EQ(first[3].m_Owner, 3);
    EXPECT_EQ(uint64_t(first[3].m_Offset), 0u);
    EXPECT_EQ(uint64_t(second[1].m_Offset), 100u);
    EXPECT_EQ(second[2].m_Owner, 0xFFFF);
    // The element skipped before this one still uses up its place: the offset follows from the
    // index, 100 + 2 * 8 = 116, and not from the number of elements filled.
    EXPECT_EQ(uint64_t(second[3].m_Offset), 116u);
    // With overwrite the owner no longer protects an element, so index 3 of the first table now
    // takes owner 43 and the offset it was denied before.
    ASSERT_EQ(image.FillTable(100, 1, &tables, 3, 8, 63, 43, 7, true), VSO_ERR_SUCCESS);
    EXPECT_EQ(first[3].m_Owner, 43);
    EXPECT_EQ(uint64_t(first[3].m_Offset), 116u);
}
