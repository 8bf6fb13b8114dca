// The expanding image's format and I/O: the layout a new image has on disk, the
// rules for opening (header checks, in-use marker, share modes), direct transfers,
// block allocation and its ordering on the disk, table resolution and updates,
// and the limits of the format's 32-bit fields.
#include "report/diskimage/test_compimage_support.h"
#include "support/PrivateMountNamespace.h"
#include "support/SmallDisk.h"

#include <cinttypes>

using namespace ditest;

namespace {

constexpr uint32_t kMarker = 0x746F6E59;

class CompImageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }

    CompImagePtr Make(const QString& name, uint64_t sectors, uint32_t spb, VSO_RESULT expected = VSO_ERR_SUCCESS)
    {
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(sectors, spb);
        EXPECT_EQ(image->Create(m_Dir.File(name), &params, nullptr, 0), expected);
        return image;
    }
    CompImagePtr OpenAs(const QString& name, uint32_t flags, VSO_RESULT expected = VSO_ERR_SUCCESS)
    {
        CompImagePtr image(new TestCompImage());
        EXPECT_EQ(image->Open(m_Dir.File(name), flags, 0), expected);
        return image;
    }

    TempFolder m_Dir;
};

} // namespace

TEST_F(CompImageTest, CreateLaysOutHeaderTableAndFirstBlockAsTheFormatSays)
{
    struct Case {
        uint64_t sectors;
        uint32_t spb;
        uint32_t blocks;
        uint32_t firstBlock;  // sectors; the new file is exactly this long
        std::vector<int> progress;
    };
    const Case cases[] = {
        {63 * 8000, 63, 8000, 63, {1005}},  // the metadata is exactly one block
        {1000, 8, 125, 8, {1005}},
        {1001, 8, 126, 8, {1005}},          // rounded up to whole blocks
        {100, 1, 100, 1, {1005}},           // a file of one sector
        {0, 8, 0, 8, {1005}},
        {300000, 1, 300000, 2344, {0, 1005}},
        {524272, 1, 524272, 4096, {0, 500, 1005}},  // metadata of exactly 2 MiB: two steps and an empty one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sectors << " sectors, " << c.spb << " per block");
        const QString path = m_Dir.File(QString("layout-%1-%2.img").arg(c.sectors).arg(c.spb));
        ScriptedSyscalls calls;
        ProgressRecord progress;
        CompImagePtr image(new TestCompImage());
        DiskParameters params = Geometry(c.sectors, c.spb, 4);
        params.m_Cylinders = 77;
        {
            ScopedSyscalls scoped(&calls);
            ASSERT_EQ(image->Create(path, &params, &RecordProgress, UserOf(&progress)), VSO_ERR_SUCCESS);
        }
        EXPECT_EQ(progress.m_Values, c.progress);
        const uint64_t metadata = (uint64_t(c.blocks) * 4 + 575) / 512 * 512;
        // The metadata goes out in whole MiB and one write for the rest; the header once.
        uint64_t written = 0;
        for (const auto& call : calls.m_Calls) {
            if (call.m_Kind == 'w') {
                EXPECT_EQ(call.m_Offset, written);
                written += call.m_Bytes;
            }
        }
        EXPECT_EQ(written, uint64_t(c.firstBlock) * 512);
        EXPECT_EQ(calls.Kinds().back(), 's');

        RawHeader header = ReadRawHeader(path);
        EXPECT_EQ(header.m_Signature, "WithoutFreeSpace");
        EXPECT_EQ(header.m_Version, 2u);
        EXPECT_EQ(header.m_Heads, 4u);
        EXPECT_EQ(header.m_Cylinders, 77u);
        EXPECT_EQ(header.m_SectorsPerBlock, c.spb);
        EXPECT_EQ(header.m_BlockCount, c.blocks);
        EXPECT_EQ(header.m_TotalSectors, c.blocks * c.spb);
        EXPECT_EQ(header.m_InUse, kMarker);
        EXPECT_EQ(header.m_FirstBlock, c.firstBlock);
        EXPECT_TRUE(header.m_bReservedZero);
        EXPECT_EQ(FileSize(path), uint64_t(c.firstBlock) * 512);
        const std::vector<uint8_t> rest = RawRead(path, 64, c.firstBlock * 512 - 64);
        EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_GE(uint64_t(c.firstBlock) * 512, metadata);

        DiskParameters out;
        ASSERT_EQ(image->GetParameters(&out), VSO_ERR_SUCCESS);
        EXPECT_EQ(out.m_Heads, 4u);
        EXPECT_EQ(out.m_Cylinders, 77u);
        EXPECT_EQ(out.m_SectorsPerTrack, c.spb);
        EXPECT_EQ(out.m_BlockSize, c.spb);
        EXPECT_EQ(out.m_Sectors, uint64_t(c.blocks) * c.spb);
        ASSERT_EQ(out.m_Storages.size(), 1u);
        EXPECT_EQ(out.m_Storages.front().m_Type, DISK_TYPE_COMPRESSED);
        EXPECT_EQ(out.m_Storages.front().m_Length, uint64_t(c.blocks) * c.spb);
        EXPECT_EQ(out.m_Storages.front().m_FileName, path);
        EXPECT_EQ(image->GetMetadataSize(), metadata);

        EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
        header = ReadRawHeader(path);
        EXPECT_EQ(header.m_InUse, 0u);
        EXPECT_EQ(FileSize(path), uint64_t(c.firstBlock) * 512);
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        ASSERT_EQ(image->GetParameters(&out), VSO_ERR_SUCCESS);
        EXPECT_EQ(out.m_Sectors, uint64_t(c.blocks) * c.spb);
    }
}

TEST_F(CompImageTest, CreateRefusesWhatTheFormatCannotHoldAndLeavesNoFile)
{
    struct Case {
        const char* name;
        uint64_t sectors;
        uint32_t spb;
        VSO_RESULT result;
    };
    const Case cases[] = {
        {"zero-block.img", 1000, 0, VSO_ERR_DISK_INVALID_PARAMETERS},
        {"huge-block.img", 1000000, 51201, VSO_ERR_DISK_INVALID_PARAMETERS},
        // 32-bit total sectors: 83886 blocks of 51200 sectors fit, one sector more does not.
        {"sectors-over.img", 4294963201ull, 51200, VSO_ERR_DISK_INVALID_PARAMETERS},
        {"sectors-2tib.img", 1ull << 32, 8, VSO_ERR_DISK_INVALID_PARAMETERS},
        // A table whose size no longer fits the 32-bit metadata size.
        {"table-over.img", 1073741681ull, 1, VSO_ERR_DISK_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Make(c.name, c.sectors, c.spb, c.result);
        EXPECT_FALSE(QFile::exists(m_Dir.File(c.name)));
        EXPECT_TRUE(log.Contains("Create: can't make"));
    }
    CompImagePtr image(new TestCompImage());
    EXPECT_EQ(image->Create(m_Dir.File("none.img"), nullptr, nullptr, 0), VSO_ERR_DISK_INVALID_PARAMETERS);
    const DiskParameters params = Geometry(1000, 8);
    EXPECT_EQ(image->Create(QString(), &params, nullptr, 0), VSO_ERR_DISK_INVALID_PARAMETERS);

    // An existing file stays as it is.
    ASSERT_TRUE(MakeSparseFile(m_Dir.File("taken.img"), 4096));
    EXPECT_EQ(image->Create(m_Dir.File("taken.img"), &params, nullptr, 0), VSO_ERR_DISK_FILE_CREATE_ERROR);
    EXPECT_EQ(FileSize(m_Dir.File("taken.img")), 4096u);

    // Interrupted while its metadata is written, the new file goes again.
    ProgressRecord progress;
    progress.m_InterruptAt = 0;
    const DiskParameters big = Geometry(300000, 1);
    EXPECT_EQ(image->Create(m_Dir.File("stopped.img"), &big, &RecordProgress, UserOf(&progress)),
              VSO_ERR_DISK_USER_INTERRUPTED);
    EXPECT_FALSE(QFile::exists(m_Dir.File("stopped.img")));
    DiskParameters out;
    EXPECT_EQ(image->GetParameters(&out), VSO_ERR_DISK_DISK_NOT_OPENED);

    // The largest disk of the format: 2 TiB less one block.
    CompImagePtr largest = Make("largest.img", 4294963200ull, 51200);
    ASSERT_EQ(largest->GetParameters(&out), VSO_ERR_SUCCESS);
    EXPECT_EQ(out.m_Sectors, 4294963200ull);
}

TEST_F(CompImageTest, InUseMarkerDecidesHowAnImageLeftOpenIsOpened)
{
    const QString path = m_Dir.File("left-open.img");
    {
        CompImagePtr image = Make("left-open.img", 8 * 64, 8);
        VirtualDisk disk(image.get());
        const std::vector<uint8_t> data = Pattern(8 * 512, 1);
        ASSERT_EQ(disk.Write(0, data.data(), 8), VSO_ERR_SUCCESS);
    }
    // A clean image: read-only leaves the marker alone, writing sets it while open.
    EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
    {
        CompImagePtr reader = OpenAs("left-open.img", DISK_OPEN_READ);
        EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
        CompImagePtr writer = OpenAs("left-open.img", DISK_OPEN_READ | DISK_OPEN_WRITE);
        const std::vector<uint8_t> marker = RawRead(path, 44, 4);
        EXPECT_EQ(marker, (std::vector<uint8_t>{0x59, 0x6E, 0x6F, 0x74}));
    }

    // A process that ends without closing leaves the marker; a block entry that
    // points past the end stands for what a crash can leave behind.
    ASSERT_EQ(RunInChild([&] {
                  TestCompImage* image = new TestCompImage();
                  return image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0) == VSO_ERR_SUCCESS ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(RawWrite32(path, 64 + 4 * 5, 100000));
    EXPECT_EQ(ReadRawHeader(path).m_InUse, kMarker);
    const std::vector<uint8_t> before = RawRead(path, 0, FileSize(path));

    struct Case {
        uint32_t flags;
        VSO_RESULT result;
        const char* message;
    };
    const Case refused[] = {
        {DISK_OPEN_READ, VSO_ERR_DISK_INCORRECTLY_CLOSED, "was incorrectly closed, but is opened as readonly"},
        {DISK_OPEN_READ | DISK_OPEN_WRITE | DISK_OPEN_DENY_WRITE_SHARE, VSO_ERR_INVALID_ARG,
         "Invalid parameters specified: write & no error checking"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.flags);
        LogCapture log;
        CompImagePtr image = OpenAs("left-open.img", c.flags, c.result);
        EXPECT_TRUE(log.Contains(c.message));
        DiskParameters out;
        EXPECT_EQ(image->GetParameters(&out), VSO_ERR_DISK_DISK_NOT_OPENED);
        EXPECT_EQ(RawRead(path, 0, FileSize(path)), before);
    }
    {
        // No error checking: opens as it is.
        CompImagePtr image = OpenAs("left-open.img", DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE);
        EXPECT_EQ(RawRead(path, 0, FileSize(path)), before);
    }
    {
        LogCapture log;
        CompImagePtr image = OpenAs("left-open.img", DISK_OPEN_READ | DISK_OPEN_WRITE);
        EXPECT_TRUE(log.Contains("Image was incorrectly closed!!"));
        EXPECT_TRUE(log.Contains("There are errors found. Disk was fixed."));
        EXPECT_EQ(image->GetCheckReport().m_EntriesPastEnd, 1u);
        EXPECT_EQ(ReadRawTable(path, 64)[5], 0u);
        VirtualDisk disk(image.get());
        std::vector<uint8_t> block(8 * 512);
        ASSERT_EQ(disk.Read(0, block.data(), 8), VSO_ERR_SUCCESS);
        EXPECT_EQ(block, Pattern(8 * 512, 1));
    }
    EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

TEST_F(CompImageTest, OpenersAreKeptApartByTheirShareModes)
{
    CompImagePtr first = Make("shared.img", 1000, 8);
    first->Close();
    ASSERT_EQ(first->Open(m_Dir.File("shared.img"), DISK_OPEN_READ | DISK_OPEN_WRITE | DISK_OPEN_DENY_READ_SHARE, 0),
              VSO_ERR_SUCCESS);
    LogCapture log;
    CompImagePtr second = OpenAs("shared.img", DISK_OPEN_READ, VSO_ERR_DISK_SHARING_VIOLATION);
    EXPECT_TRUE(log.Contains("is in use: another opener's share mode refuses this open"));
    first->Close();
    ASSERT_EQ(second->Open(m_Dir.File("shared.img"), DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    OpenAs("missing.img", DISK_OPEN_READ, VSO_ERR_DISK_FILE_OPEN_ERROR);
    EXPECT_EQ(second->Open(QString(), DISK_OPEN_READ, 0), VSO_ERR_DISK_INVALID_PARAMETERS);
}

TEST_F(CompImageTest, DirectTransfersStayInsideTheFile)
{
    const QString path = m_Dir.File("direct.img");
    CompImagePtr image = Make("direct.img", 8 * 16, 8);
    const uint64_t end = FileSize(path) / 512;
    AlignedBuffer data(4096);
    std::memcpy(data.Data(), Pattern(4096, 3).data(), 4096);

    // Exactly at the end appends; one sector beyond writes nothing.
    EXPECT_EQ(image->WriteDirect(data.Data(), 4096, end), VSO_ERR_SUCCESS);
    EXPECT_EQ(FileSize(path), (end + 8) * 512);
    {
        LogCapture log;
        EXPECT_EQ(image->WriteDirect(data.Data(), 512, end + 9), VSO_ERR_DISK_WRITE_FAILED);
        EXPECT_TRUE(log.Contains("OOOOOOPS! We have invalid direct offset"));
    }
    EXPECT_EQ(FileSize(path), (end + 8) * 512);
    AlignedBuffer back(4096);
    ASSERT_EQ(image->ReadDirect(back.Data(), 4096, end), VSO_ERR_SUCCESS);
    EXPECT_EQ(std::memcmp(back.Data(), data.Data(), 4096), 0);

    // A read beyond the end marks the image for a check at the next writable open.
    EXPECT_EQ(image->ReadDirect(back.Data(), 512, end + 100), VSO_ERR_DISK_READ_FAILED);
    image->Close();
    EXPECT_EQ(ReadRawHeader(path).m_InUse, kMarker);
    EXPECT_EQ(image->ReadDirect(back.Data(), 512, 0), VSO_ERR_DISK_DISK_NOT_OPENED);
    EXPECT_EQ(image->WriteDirect(back.Data(), 512, 0), VSO_ERR_DISK_DISK_NOT_OPENED);
    ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    image->Close();
    EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
}

TEST_F(CompImageTest, CreateBlockPlacesTheDataInAWholeBlockAtTheEnd)
{
    const QString path = m_Dir.File("blocks.img");
    CompImagePtr image = Make("blocks.img", 8 * 16, 8);
    const uint64_t firstBlock = ReadRawHeader(path).m_FirstBlock;
    AlignedBuffer data(4096);
    std::memcpy(data.Data(), Pattern(4096, 5).data(), 4096);

    struct Case {
        uint64_t sector;
        uint32_t bytes;
        VSO_RESULT result;
        uint32_t entry;
        uint32_t dataAt;  // byte offset of the data inside the block
    };
    const Case cases[] = {
        {8 * 3 + 2, 512, VSO_ERR_SUCCESS, 3, 1024},  // the third sector of an 8-sector block
        {8 * 5, 4096, VSO_ERR_SUCCESS, 5, 0},        // a whole block as given
        {8 * 6 + 7, 512, VSO_ERR_SUCCESS, 6, 3584},
        {8 * 7 + 7, 1024, VSO_ERR_INVALID_PARAM, 7, 0},   // reaches past the block
        {8 * 16, 512, VSO_ERR_DISK_INVALID_PARAMETERS, 0, 0},  // past the disk
    };
    uint64_t expectedAt = firstBlock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sector);
        const uint64_t sizeBefore = FileSize(path);
        uint64_t created = 0;
        EXPECT_EQ(image->CreateBlock(c.sector, &created, data.Data(), c.bytes), c.result);
        if (c.result != VSO_ERR_SUCCESS) {
            EXPECT_EQ(FileSize(path), sizeBefore);
            continue;
        }
        EXPECT_EQ(created, expectedAt);
        EXPECT_EQ(ReadRawTable(path, 16)[c.entry], expectedAt);
        const std::vector<uint8_t> block = RawRead(path, expectedAt * 512, 4096);
        std::vector<uint8_t> expected(4096, 0);
        std::memcpy(expected.data() + c.dataAt, data.Data(), c.bytes);
        EXPECT_EQ(block, expected);
        expectedAt += 8;
    }
    EXPECT_TRUE(LayoutIsConsistent(path));
    image->Close();
    uint64_t created = 0;
    EXPECT_EQ(image->CreateBlock(0, &created, data.Data(), 512), VSO_ERR_DISK_DISK_NOT_OPENED);
}

// The file's end moved by another program: cut under the writer that holds it,
// or grown by a tail of zeros (a transfer's padding) before the open. A new
// block never takes a place an entry still names, and starts on the grid,
// whether the writer keeps its table in memory or reads it from the file.
TEST_F(CompImageTest, NewBlocksGoPastEveryNamedBlockAndOnTheGrid)
{
    struct Case {
        const char* name;
        int64_t change;   // bytes added to the file's end (negative: cut)
        bool whileOpen;   // the change comes while the writer holds the image
        bool windowed;    // the writer reads its table from the file, window by window
    };
    const Case cases[] = {
        {"cut by a block while held", -4096, true, false},
        {"cut by half a block while held", -2048, true, false},
        {"1000 zeros appended before the open", 1000, false, false},
        {"1000 zeros appended while held", 1000, true, false},
        {"cut by a block while held, table not in memory", -4096, true, true},
        {"1000 zeros appended while held, table not in memory", 1000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString("end-%1-%2-%3.img").arg(c.change).arg(c.whileOpen).arg(c.windowed);
        const QString path = m_Dir.File(name);
        std::vector<uint8_t> model(32 * 4096, 0);
        {
            CompImagePtr image = Make(name, 8 * 32, 8);
            VirtualDisk disk(image.get());
            for (uint32_t b = 0; b < 20; ++b) {
                const std::vector<uint8_t> data = Pattern(4096, 100 + b);
                ASSERT_EQ(disk.Write(b * 8, data.data(), 8), VSO_ERR_SUCCESS);
                std::memcpy(model.data() + b * 4096, data.data(), 4096);
            }
        }
        const uint64_t size = FileSize(path);
        CompImagePtr image(new TestCompImage());
        image->m_MaxCachedEntries = c.windowed ? 0 : ~uint64_t(0);
        if (c.whileOpen) {
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        }
        if (c.change < 0) {
            ASSERT_TRUE(TruncateFile(path, size + c.change));
            // Block 19 was last: what was cut of it reads as zeros from now on.
            std::memset(model.data() + 20 * 4096 + c.change, 0, size_t(-c.change));
        } else {
            const std::vector<uint8_t> zeros(size_t(c.change), 0);
            ASSERT_TRUE(RawWrite(path, size, zeros.data(), zeros.size()));
        }
        if (!c.whileOpen) {
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        }
        {
            VirtualDisk disk(image.get());
            const std::vector<uint8_t> data = Pattern(4096, 300);
            ASSERT_EQ(disk.Write(30 * 8, data.data(), 8), VSO_ERR_SUCCESS);
            std::memcpy(model.data() + 30 * 4096, data.data(), 4096);
        }
        ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
        EXPECT_TRUE(LayoutIsConsistent(path));
        image = OpenAs(name, DISK_OPEN_READ | DISK_OPEN_WRITE);
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        const std::vector<uint8_t> all = disk.ReadAll();
        EXPECT_EQ(FirstDifference(all, model), -1);
    }
}

TEST_F(CompImageTest, NewBlocksAreFlushedInBatchesAndTheMarkerGoesLast)
{
    const QString path = m_Dir.File("order.img");
    CompImagePtr image = Make("order.img", 8 * 16, 8);
    const uint64_t blockAt = ReadRawHeader(path).m_FirstBlock * 512ull;
    AlignedBuffer data(512);
    ScriptedSyscalls calls;
    {
        ScopedSyscalls scoped(&calls);
        uint64_t created = 0;
        ASSERT_EQ(image->CreateBlock(3, &created, data.Data(), 512), VSO_ERR_SUCCESS);
        image->Close();
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    }
    // Block and entry page, flushed with the close before the marker is cleared;
    // then marker cleared, flush; then marker set, flush.
    std::string writes;
    for (const auto& call : calls.m_Calls) {
        if (call.m_Kind == 'w')
            writes += call.m_Offset == blockAt ? 'B' : 'M';
        else if (call.m_Kind == 's')
            writes += 's';
    }
    EXPECT_EQ(writes, "BMsMsMs");

    // Many new blocks share one flush per batch of 64.
    calls.m_Calls.clear();
    {
        ScopedSyscalls scoped(&calls);
        for (uint64_t block = 1; block <= 64 && block < 16; ++block) {
            uint64_t created = 0;
            ASSERT_EQ(image->CreateBlock(block * 8, &created, data.Data(), 512), VSO_ERR_SUCCESS);
        }
    }
    EXPECT_EQ(calls.Kinds().find('s'), std::string::npos);
    EXPECT_EQ(image->FlushCache(), VSO_ERR_SUCCESS);

    // With caching policy 2 a block needs no flush of its own.
    ASSERT_EQ(image->SetCachingPolicy(2), VSO_ERR_SUCCESS);
    calls.m_Calls.clear();
    {
        ScopedSyscalls scoped(&calls);
        uint64_t created = 0;
        ASSERT_EQ(image->CreateBlock(8 * 4, &created, data.Data(), 512), VSO_ERR_SUCCESS);
    }
    EXPECT_EQ(calls.Kinds().find('s'), std::string::npos);
}

TEST_F(CompImageTest, AFailedAllocationLeavesAConsistentImage)
{
    struct Case {
        const char* what;
        char failing;          // the kind of call that fails
        int nth;               // which call of that kind during CreateBlock
        VSO_RESULT result;
        bool blockStays;
    };
    const Case cases[] = {
        {"block write", 'w', 0, VSO_ERR_DISK_WRITE_FAILED, false},
        {"entry write", 'w', 1, VSO_ERR_DISK_WRITE_FAILED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QString("fail-%1.img").arg(c.failing) + QString::number(c.nth);
        const QString path = m_Dir.File(name);
        CompImagePtr image = Make(name, 8 * 16, 8);
        const uint64_t sizeBefore = FileSize(path);
        ScriptedSyscalls calls;
        int seen = 0;
        calls.m_Fail = [&](const ScriptedSyscalls::Call& call) { return call.m_Kind == c.failing && seen++ == c.nth; };
        AlignedBuffer data(4096);
        std::memset(data.Data(), 0x5A, 4096);
        {
            ScopedSyscalls scoped(&calls);
            uint64_t created = 0;
            EXPECT_EQ(image->CreateBlock(8 * 2, &created, data.Data(), 4096), c.result);
        }
        EXPECT_EQ(ReadRawTable(path, 16)[2], 0u);
        EXPECT_EQ(FileSize(path), c.blockStays ? sizeBefore + 4096 : sizeBefore);
        EXPECT_TRUE(LayoutIsConsistent(path));
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        // A block left without entry is room the in-place compaction takes back.
        image->m_FreeSpace = 0;
        EXPECT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_EQ(FileSize(path), sizeBefore);
    }
    // A marker that cannot be cleared stays: the next writable open checks the image.
    const QString path = m_Dir.File("close-fails.img");
    CompImagePtr image = Make("close-fails.img", 8 * 16, 8);
    ScriptedSyscalls calls;
    calls.m_Fail = [](const ScriptedSyscalls::Call& call) { return call.m_Kind == 's'; };
    {
        ScopedSyscalls scoped(&calls);
        EXPECT_EQ(image->Close(), VSO_ERR_DISK_FSYNC_FAILED);
    }
    EXPECT_EQ(ReadRawHeader(path).m_InUse, kMarker);
}

// A flush that fails is never hidden by a later one: the system reports a lost
// write-back once, and a later flush that succeeds says nothing of the data
// written before it. Every later flush and Close answer the failure, and the
// marker stays so that the next open checks; the image opened again is sound.
TEST_F(CompImageTest, AFailedFlushIsAnsweredUntilTheImageIsOpenedAgain)
{
    const struct {
        const char* what;
        bool laterFlushesFail;  // the device stays broken, or the system reported the loss once
    } cases[] = {
        {"every flush fails", true},
        {"the loss is reported once", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QString("flush-%1.img").arg(c.laterFlushesFail);
        CompImagePtr image = Make(name, 8 * 16, 8);
        AlignedBuffer data(512);
        std::memset(data.Data(), 0x6B, 512);
        uint64_t created = 0;
        ASSERT_EQ(image->CreateBlock(8, &created, data.Data(), 512), VSO_ERR_SUCCESS);
        ScriptedSyscalls calls;
        int flushes = 0;
        calls.m_Fail = [&](const ScriptedSyscalls::Call& call) {
            return call.m_Kind == 's' && (flushes++ == 0 || c.laterFlushesFail);
        };
        {
            ScopedSyscalls scoped(&calls);
            EXPECT_EQ(image->FlushCache(), VSO_ERR_DISK_FSYNC_FAILED);
            // Written after the failure and flushed: still the failure.
            ASSERT_EQ(image->CreateBlock(24, &created, data.Data(), 512), VSO_ERR_SUCCESS);
            EXPECT_EQ(image->FlushCache(), VSO_ERR_DISK_FSYNC_FAILED);
            EXPECT_EQ(image->FlushCache(), VSO_ERR_DISK_FSYNC_FAILED);
            EXPECT_EQ(image->Close(), VSO_ERR_DISK_FSYNC_FAILED);
        }
        EXPECT_GE(flushes, 4) << "every flush and Close still flush what was written";
        EXPECT_EQ(ReadRawHeader(m_Dir.File(name)).m_InUse, kMarker);
        // Opened again, the image is checked and answers for its own flushes.
        LogCapture log;
        ASSERT_EQ(image->Open(m_Dir.File(name), DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        EXPECT_TRUE(log.Contains("Image was incorrectly closed!!"));
        EXPECT_EQ(image->FlushCache(), VSO_ERR_SUCCESS);
        EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
        EXPECT_EQ(ReadRawHeader(m_Dir.File(name)).m_InUse, 0u);
    }
}

// Written until the disk is full, or on a write-protected disk, an image answers
// the code of that reason and its log line says it; the image stays whole.
TEST_F(CompImageTest, AFullOrReadOnlyDiskAnswersItsOwnCode)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    TempFolder dir;
    ASSERT_TRUE(dir.Valid());
    testsupport::SmallDisk disk(QFile::encodeName(dir.Path()).toStdString(), 256 * 1024);
    ASSERT_TRUE(disk.Mounted()) << disk.Why();
    const QString path = dir.File("grows.img");
    {
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(8 * 4096, 8);
        ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
        AlignedBuffer data(4096);
        std::memset(data.Data(), 0x3C, 4096);
        LogCapture log;
        VSO_RESULT result = VSO_ERR_SUCCESS;
        uint64_t blocks = 0;
        for (; blocks < 4096 && VSO_SUCCEEDED(result); ++blocks) {
            uint64_t created = 0;
            result = image->CreateBlock(blocks * 8, &created, data.Data(), 4096);
        }
        EXPECT_EQ(result, VSO_ERR_DISK_INSUFFICIENT_SPACE) << std::hex << result;
        EXPECT_GT(blocks, 8u);
        EXPECT_TRUE(log.Contains("No space left on device"));
        EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
    }
    EXPECT_TRUE(LayoutIsConsistent(path));

    ASSERT_TRUE(disk.RemountReadOnly());
    {
        LogCapture log;
        CompImagePtr image(new TestCompImage());
        EXPECT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_READONLY_FILESYSTEM);
        const DiskParameters params = Geometry(8 * 16, 8);
        EXPECT_EQ(image->Create(dir.File("new.img"), &params, nullptr, 0), VSO_ERR_READONLY_FILESYSTEM);
        EXPECT_EQ(log.Count("Read-only file system"), 2u);
        // Reading needs no write: it still opens.
        EXPECT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    }
    EXPECT_TRUE(disk.RemountWritable());
}

TEST_F(CompImageTest, FillTableResolvesRunsThroughTheTable)
{
    CompImagePtr image = Make("table.img", 8 * 8, 8);
    AlignedBuffer data(4096);
    uint64_t block0 = 0;
    uint64_t block2 = 0;
    ASSERT_EQ(image->CreateBlock(0, &block0, data.Data(), 4096), VSO_ERR_SUCCESS);
    ASSERT_EQ(image->CreateBlock(8 * 2, &block2, data.Data(), 4096), VSO_ERR_SUCCESS);

    // Elements of 2 sectors over blocks 0 to 3 (block 1 and 3 unallocated).
    const uint32_t count = 16;
    std::vector<BLOCKS_TABLE> first(count + 2, BLOCKS_TABLE{77, 0xFFFF, 1});
    std::vector<BLOCKS_TABLE> second(count + 2, BLOCKS_TABLE{77, 0xFFFF, 1});
    second[2].m_Key = 9;     // another key: left alone
    second[3].m_Owner = 4;   // already owned: left alone without overwrite
    std::list<BLOCKS_TABLE*> tables{first.data(), second.data()};
    // The element packs its 64-bit offset on a 4-byte boundary: read it by value.
    auto offset = [](const BLOCKS_TABLE& element) { return uint64_t(element.m_Offset); };
    ASSERT_EQ(image->FillTable(0, 1, &tables, count, 2, 8, 3, 1, false), VSO_ERR_SUCCESS);
    for (uint32_t w = 0; w < count; ++w) {
        SCOPED_TRACE(w);
        const uint64_t block = w / 4;
        const uint64_t expected = block == 0 ? block0 + 2 * (w % 4) : block == 2 ? block2 + 2 * (w % 4) : 77;
        EXPECT_EQ(offset(first[1 + w]), expected);
        EXPECT_EQ(first[1 + w].m_Owner, expected == 77 ? 0xFFFF : 3);
        if (w == 1 || w == 2) {
            EXPECT_EQ(offset(second[1 + w]), 77u);
            continue;
        }
        EXPECT_EQ(offset(second[1 + w]), expected);
    }
    EXPECT_EQ(offset(first[0]), 77u);
    EXPECT_EQ(offset(first[count + 1]), 77u);
    // Overwrite takes the owned element too.
    std::list<BLOCKS_TABLE*> one{second.data()};
    ASSERT_EQ(image->FillTable(0, 1, &one, count, 2, 8, 3, 1, true), VSO_ERR_SUCCESS);
    EXPECT_EQ(offset(second[3]), block0 + 4);

    // Runs that would map elements onto unrelated parts of the file are refused.
    struct Bad {
        uint64_t start;
        uint32_t count;
        uint32_t perElement;
        uint32_t blockSectors;
    };
    for (const Bad& bad : {Bad{0, 4, 2, 16}, Bad{0, 4, 3, 8}, Bad{1, 4, 2, 8}, Bad{0, 33, 2, 8}, Bad{64, 1, 8, 8},
                           Bad{0, 1, 0, 8}}) {
        SCOPED_TRACE(::testing::Message() << bad.start << " " << bad.count << " " << bad.perElement << " "
                                          << bad.blockSectors);
        EXPECT_EQ(image->FillTable(bad.start, 0, &one, bad.count, bad.perElement, bad.blockSectors, 3, 1, true),
                  VSO_ERR_INVALID_ARG);
    }
    image->Close();
    EXPECT_EQ(image->FillTable(0, 0, &one, 1, 8, 8, 3, 1, true), VSO_ERR_DISK_DISK_NOT_OPENED);
}

TEST_F(CompImageTest, TableUpdatesUsePagesOnlyInsideTheMetadata)
{
    // 3500 blocks of 1 sector: the metadata ends at sector 28, inside its last page.
    const QString path = m_Dir.File("pages.img");
    CompImagePtr image = Make("pages.img", 3500, 1);
    ASSERT_EQ(ReadRawHeader(path).m_FirstBlock, 28u);
    ScriptedSyscalls calls;
    {
        ScopedSyscalls scoped(&calls);
        ASSERT_EQ(image->WriteOffset(10, 1000), VSO_ERR_SUCCESS);
        ASSERT_EQ(image->WriteOffset(11, 1001), VSO_ERR_SUCCESS);  // same page: no second read
        ASSERT_EQ(image->WriteOffset(3499, 1002), VSO_ERR_SUCCESS);  // its page would reach the data area
    }
    ASSERT_EQ(calls.m_Calls.size(), 5u);
    const std::vector<std::tuple<char, uint64_t, uint64_t>> expected = {
        {'r', 0, 4096}, {'w', 0, 4096}, {'w', 0, 4096}, {'r', 13824, 512}, {'w', 13824, 512}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls.m_Calls[i].m_Kind, std::get<0>(expected[i])) << i;
        EXPECT_EQ(calls.m_Calls[i].m_Offset, std::get<1>(expected[i])) << i;
        EXPECT_EQ(calls.m_Calls[i].m_Bytes, std::get<2>(expected[i])) << i;
    }
    const std::vector<uint32_t> table = ReadRawTable(path, 3500);
    EXPECT_EQ(table[10], 1000u);
    EXPECT_EQ(table[11], 1001u);
    EXPECT_EQ(table[3499], 1002u);
    // Nothing is written outside the table.
    EXPECT_EQ(image->WriteOffset(3500, 1), VSO_ERR_INVALID_ARG);
    std::map<unsigned, unsigned> offsets{{1, 5}, {2, 6}, {3500, 7}};
    EXPECT_EQ(image->WriteOffsets(offsets), VSO_ERR_INVALID_ARG);
    EXPECT_EQ(ReadRawTable(path, 3)[2], 6u);
    EXPECT_EQ(RawRead(path, 64 + 4 * 3500, 4), std::vector<uint8_t>(4, 0));
}

TEST_F(CompImageTest, ProcessBatHandsOverTheTableInPieces)
{
    struct Case {
        uint64_t sectors;
        uint32_t spb;
        std::vector<std::pair<uint32_t, uint32_t>> calls;  // first entry, count
    };
    const Case cases[] = {
        {100 * 63, 63, {{0, 112}}},  // 100 entries and the padding of the last sector
        {300000, 1, {{0, 262128}, {262128, 37888}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        CompImagePtr image = Make(QString("bat-%1.img").arg(c.sectors), c.sectors, c.spb);
        ASSERT_EQ(image->WriteOffset(7, 1234567), VSO_ERR_SUCCESS);
        struct Seen {
            std::vector<std::pair<uint32_t, uint32_t>> calls;
            uint32_t at7 = 0;
        } seen;
        auto collect = [](CCompImage*, uint32_t first, uint32_t* entries, uint32_t count, void* extra) -> VSO_RESULT {
            Seen* s = static_cast<Seen*>(extra);
            s->calls.emplace_back(first, count);
            if (first == 0)
                s->at7 = entries[7];
            return VSO_ERR_SUCCESS;
        };
        ASSERT_EQ(image->ProcessBAT(collect, &seen), VSO_ERR_SUCCESS);
        EXPECT_EQ(seen.calls, c.calls);
        EXPECT_EQ(seen.at7, 1234567u);
        auto refuse = [](CCompImage*, uint32_t, uint32_t*, uint32_t, void*) -> VSO_RESULT { return VSO_ERR_FAILURE; };
        EXPECT_EQ(image->ProcessBAT(refuse, nullptr), VSO_ERR_FAILURE);
    }
}

TEST_F(CompImageTest, ImagesWithSmallBlocksReopenAndAreToldApart)
{
    for (uint32_t spb = 1; spb <= 8; ++spb) {
        SCOPED_TRACE(spb);
        const QString name = QString("small-%1.img").arg(spb);
        const QString path = m_Dir.File(name);
        std::vector<uint8_t> model(spb * 6 * 512, 0);
        {
            CompImagePtr image = Make(name, spb * 6, spb);
            VirtualDisk disk(image.get());
            const std::vector<uint8_t> data = Pattern(spb * 2 * 512, spb);
            ASSERT_EQ(disk.Write(spb, data.data(), spb * 2), VSO_ERR_SUCCESS);
            std::copy(data.begin(), data.end(), model.begin() + spb * 512);
        }
        EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
        EXPECT_TRUE(LayoutIsConsistent(path));
        uint32_t type = 0;
        EXPECT_EQ(IDiskImage::DetectImageType(path, &type), VSO_ERR_SUCCESS);
        EXPECT_EQ(type, DISK_TYPE_COMPRESSED);
        for (uint32_t flags : {DISK_OPEN_READ, DISK_OPEN_READ | DISK_OPEN_WRITE}) {
            CompImagePtr image = OpenAs(name, flags);
            VirtualDisk disk(image.get());
            EXPECT_EQ(disk.ReadAll(), model);
        }
        EXPECT_TRUE(LayoutIsConsistent(path));
    }
}

TEST_F(CompImageTest, AFileAtTheFormatsLimitTakesNoFurtherBlock)
{
    const QString path = m_Dir.File("limit.img");
    CompImagePtr image = Make("limit.img", 8 * 16, 8);
    image->Close();
    // A sparse file that ends at sector 2^32: a block there could not be recorded.
    ASSERT_TRUE(TruncateFile(path, (1ull << 32) * 512));
    ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    AlignedBuffer data(4096);
    uint64_t created = 0;
    LogCapture log;
    EXPECT_EQ(image->CreateBlock(0, &created, data.Data(), 4096), VSO_ERR_DISK_INSUFFICIENT_SPACE);
    EXPECT_TRUE(log.Contains("does not fit a 32-bit table entry"));
    EXPECT_EQ(ReadRawTable(path, 16)[0], 0u);
    EXPECT_EQ(FileSize(path), (1ull << 32) * 512);
    // One block lower still fits.
    image->Close();
    ASSERT_TRUE(TruncateFile(path, ((1ull << 32) - 8) * 512));
    ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(image->CreateBlock(0, &created, data.Data(), 4096), VSO_ERR_SUCCESS);
    EXPECT_EQ(created, (1ull << 32) - 8);
    EXPECT_EQ(ReadRawTable(path, 16)[0], 0xFFFFFFF8u);
}

TEST_F(CompImageTest, DroppingAnOpenImageClosesItCleanly)
{
    const QString path = m_Dir.File("dropped.img");
    {
        CompImagePtr image = Make("dropped.img", 1000, 8);
        EXPECT_EQ(ReadRawHeader(path).m_InUse, kMarker);
    }
    EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
    CompImagePtr image = OpenAs("dropped.img", DISK_OPEN_READ);
    EXPECT_TRUE(image->IsCompactable());
    EXPECT_EQ(image->Read(nullptr, 512, 0), VSO_ERR_UNIMPLEMENTED);
    EXPECT_EQ(image->Write(nullptr, 512, 0), VSO_ERR_UNIMPLEMENTED);
}
