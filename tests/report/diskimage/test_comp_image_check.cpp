// The consistency check against damaged images: a table of byte patches on a
// small image, each with what the check must find, what a check without repair
// answers (and that it changes nothing), and what the image reads after repair.
#include "report/diskimage/test_compimage_support.h"

using namespace ditest;
using compimage::CheckReport;

namespace {

constexpr uint32_t kSpb = 8;
constexpr uint32_t kBlocks = 64;
constexpr uint32_t kWritten = 6;  // blocks 0..5 hold data, at sectors 8, 16, ... 48
constexpr uint64_t kFirst = 8;
constexpr uint64_t kEnd = kFirst + kWritten * kSpb;  // 56 sectors

struct Expected {
    uint32_t pastEnd = 0;
    uint32_t acrossEnd = 0;
    uint32_t inMetadata = 0;
    uint32_t offGrid = 0;
    uint32_t shared = 0;
    bool truncated = false;
    bool partialTail = false;
    bool firstBlock = false;
    uint32_t stale = 0;
};

struct Row {
    const char* name;
    std::function<void(const QString&)> patch;
    VSO_RESULT open;              // opening the damaged file at all
    Expected found;
    std::vector<uint32_t> lost;   // virtual blocks that read zeros after the repair
    uint64_t repairedSectors;     // file length after the repair, copies of shared blocks not counted
};

void Entry(const QString& path, uint32_t entry, uint32_t value) { ASSERT_TRUE(RawWrite32(path, 64 + 4 * entry, value)); }

void Append(const QString& path, uint64_t bytes)
{
    const std::vector<uint8_t> junk = Pattern(bytes, 99);
    ASSERT_TRUE(RawWrite(path, FileSize(path), junk.data(), junk.size()));
}

void Header(const QString& path, uint32_t offset, uint32_t value) { ASSERT_TRUE(RawWrite32(path, offset, value)); }

std::vector<uint32_t> AllBlocks()
{
    std::vector<uint32_t> all(kBlocks);
    for (uint32_t block = 0; block < kBlocks; ++block)
        all[block] = block;
    return all;
}

class CompImageCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.Valid());
        m_Base = m_Dir.File("base.img");
        ASSERT_TRUE(MakeWrittenImage(m_Base, kBlocks, kSpb, Pattern(kWritten * kSpb * 512, 11)));
        ASSERT_EQ(FileSize(m_Base), kEnd * 512);
        ASSERT_EQ(ReadRawHeader(m_Base).m_FirstBlock, kFirst);
    }

    QString Copy(const char* name)
    {
        const QString path = m_Dir.File(QString(name).replace(' ', '-') + ".img");
        EXPECT_TRUE(CopyWritable(m_Base, path));
        return path;
    }

    // What each virtual block reads before the repair, lost blocks as zeros.
    std::vector<uint8_t> View(const QString& path, const std::vector<uint32_t>& lost)
    {
        CompImagePtr image(new TestCompImage());
        EXPECT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        std::vector<uint8_t> view(kBlocks * kSpb * 512, 0);
        for (uint32_t block = 0; block < kBlocks; ++block) {
            if (std::find(lost.begin(), lost.end(), block) != lost.end())
                continue;
            EXPECT_EQ(disk.Read(uint64_t(block) * kSpb, view.data() + size_t(block) * kSpb * 512, kSpb), VSO_ERR_SUCCESS)
                << block;
        }
        return view;
    }

    TempFolder m_Dir;
    QString m_Base;
};

void ExpectFindings(const CheckReport& report, const Expected& e)
{
    EXPECT_EQ(report.m_EntriesPastEnd, e.pastEnd);
    EXPECT_EQ(report.m_EntriesAcrossEnd, e.acrossEnd);
    EXPECT_EQ(report.m_EntriesInMetadata, e.inMetadata);
    EXPECT_EQ(report.m_EntriesOffGrid, e.offGrid);
    EXPECT_EQ(report.m_SharedEntries, e.shared);
    EXPECT_EQ(report.m_bMetadataTruncated, e.truncated);
    EXPECT_EQ(report.m_bPartialTail, e.partialTail);
    EXPECT_EQ(report.m_bFirstBlockDamaged, e.firstBlock);
    EXPECT_EQ(report.m_StaleSlots, e.stale);
}

} // namespace

TEST_F(CompImageCheckTest, FindsWhatEachDamageLeavesAndRepairsItWithoutLosingOtherData)
{
    const Row rows[] = {
        {"untouched", [](const QString&) {}, VSO_ERR_SUCCESS, {}, {}, kEnd},
        {"entry past the end", [](const QString& p) { Entry(p, 10, 1000); }, VSO_ERR_SUCCESS, {.pastEnd = 1}, {10}, kEnd},
        {"entry at the end sector", [](const QString& p) { Entry(p, 10, kEnd); }, VSO_ERR_SUCCESS, {.pastEnd = 1},
         {10}, kEnd},
        {"entry across the end", [](const QString& p) { Entry(p, 10, kEnd - 4); }, VSO_ERR_SUCCESS,
         {.acrossEnd = 1}, {10}, kEnd},
        {"entry into the table", [](const QString& p) { Entry(p, 10, 1); }, VSO_ERR_SUCCESS, {.inMetadata = 1}, {10},
         kEnd},
        {"cross-linked entries", [](const QString& p) { Entry(p, 10, kFirst + 2 * kSpb); }, VSO_ERR_SUCCESS,
         {.shared = 1}, {}, kEnd},
        {"three entries on one block",
         [](const QString& p) {
             Entry(p, 10, kFirst + 2 * kSpb);
             Entry(p, 40, kFirst + 2 * kSpb);
         },
         VSO_ERR_SUCCESS, {.shared = 2}, {}, kEnd},
        {"entry off the block grid", [](const QString& p) { Entry(p, 10, kFirst + 4); }, VSO_ERR_SUCCESS,
         {.offGrid = 1}, {}, kEnd},
        {"torn append", [](const QString& p) { Append(p, 2048); }, VSO_ERR_SUCCESS, {.partialTail = true}, {}, kEnd},
        {"torn append an entry points at",
         [](const QString& p) {
             Append(p, 2048);
             Entry(p, 10, kEnd);
         },
         VSO_ERR_SUCCESS, {.acrossEnd = 1, .partialTail = true}, {10}, kEnd},
        {"file cut inside its last block", [](const QString& p) { TruncateFile(p, (kEnd - 4) * 512); },
         VSO_ERR_SUCCESS, {.acrossEnd = 1, .partialTail = true}, {5}, kEnd - kSpb},
        {"file cut inside its metadata", [](const QString& p) { TruncateFile(p, 4 * 512); }, VSO_ERR_SUCCESS,
         {.pastEnd = kWritten, .truncated = true}, {0, 1, 2, 3, 4, 5}, kFirst},
        // Not one entry left in the file: no block reads before the repair.
        {"file cut after its header", [](const QString& p) { TruncateFile(p, 64); }, VSO_ERR_SUCCESS,
         {.truncated = true}, AllBlocks(), kFirst},
        // A damaged first block offset is mended from the table; no block is lost
        // and the file keeps its length.
        {"header: first block near 2^32", [](const QString& p) { Header(p, 48, 0xFFFFFFF0u); }, VSO_ERR_SUCCESS,
         {.firstBlock = true}, {}, kEnd},
        {"header: first block past the end", [](const QString& p) { Header(p, 48, kEnd + kSpb); }, VSO_ERR_SUCCESS,
         {.firstBlock = true}, {}, kEnd},
        {"header: first block inside the data area", [](const QString& p) { Header(p, 48, kFirst + 2 * kSpb); },
         VSO_ERR_SUCCESS, {.firstBlock = true}, {}, kEnd},
        // A slot after the table that a grow would take for an entry.
        {"stale entry after the table", [](const QString& p) { Entry(p, kBlocks + 3, kFirst + kSpb); },
         VSO_ERR_SUCCESS, {.stale = 1}, {}, kEnd},
        {"header: signature", [](const QString& p) { Header(p, 4, 0x21212121); }, VSO_ERR_DISK_INVALID_FORMAT, {}, {},
         0},
        {"header: no sectors per block", [](const QString& p) { Header(p, 28, 0); }, VSO_ERR_DISK_INVALID_FORMAT, {},
         {}, 0},
        {"header: blocks over 25 MiB",
         [](const QString& p) {
             Header(p, 28, 51201);
             Header(p, 36, kBlocks * 51201);
         },
         VSO_ERR_DISK_INVALID_FORMAT, {}, {}, 0},
        {"header: total sectors differ", [](const QString& p) { Header(p, 36, kBlocks * kSpb + 1); },
         VSO_ERR_DISK_INVALID_FORMAT, {}, {}, 0},
        {"header: first block inside the table",
         [](const QString& p) {
             Header(p, 32, 2000);
             Header(p, 36, 2000 * kSpb);
         },
         VSO_ERR_DISK_INVALID_FORMAT, {}, {}, 0},
        {"header: more blocks than the format holds",
         [](const QString& p) {
             Header(p, 32, 0x40000001);
             Header(p, 36, 0x40000001u * kSpb);
         },
         VSO_ERR_DISK_INVALID_FORMAT, {}, {}, 0},
        {"file shorter than a header", [](const QString& p) { TruncateFile(p, 40); }, VSO_ERR_DISK_INVALID_FORMAT, {},
         {}, 0},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = Copy(row.name);
        row.patch(path);
        // A writable open mends by itself a file that cannot hold its table or the
        // blocks its entries name, and a table with an entry that names a place
        // before the data area, off its grid or of another entry; the others are
        // mended through the marker.
        const bool viaMarker = index++ % 2 == 0;
        const bool mendedByOpen = row.found.truncated || row.found.pastEnd != 0 || row.found.acrossEnd != 0 ||
                                  row.found.inMetadata != 0 || row.found.offGrid != 0 || row.found.shared != 0 ||
                                  row.found.firstBlock;

        if (row.open != VSO_ERR_SUCCESS) {
            for (uint32_t flags : {DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, DISK_OPEN_READ | DISK_OPEN_WRITE}) {
                CompImagePtr image(new TestCompImage());
                EXPECT_EQ(image->Open(path, flags, 0), row.open);
                DiskParameters out;
                EXPECT_EQ(image->GetParameters(&out), VSO_ERR_DISK_DISK_NOT_OPENED);
            }
            continue;
        }

        // Without repair: the findings, a failure when there are any, and not one byte changed.
        const std::vector<uint8_t> before = RawRead(path, 0, FileSize(path));
        {
            CompImagePtr image(new TestCompImage());
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, 0), VSO_ERR_SUCCESS);
            ProgressRecord progress;
            const bool clean = row.found.pastEnd + row.found.acrossEnd + row.found.inMetadata + row.found.offGrid +
                                   row.found.shared ==
                               0 && !row.found.truncated && !row.found.partialTail && !row.found.firstBlock &&
                           row.found.stale == 0;
            const VSO_RESULT expected = clean ? VSO_ERR_SUCCESS : VSO_ERR_DISK_IMAGES_CORRUPTED;
            EXPECT_EQ(image->CheckConsistency(0, &RecordProgress, UserOf(&progress)), expected);
            ExpectFindings(image->GetCheckReport(), row.found);
            EXPECT_FALSE(image->GetCheckReport().m_bRepaired);
            ASSERT_FALSE(progress.m_Values.empty());
            EXPECT_EQ(progress.m_Values.back(), clean ? PROGRESS_FINISHED : VSO_ERR_DISK_IMAGES_CORRUPTED);
        }
        EXPECT_EQ(RawRead(path, 0, FileSize(path)), before);
        // Opened for reading with the checks on: what a writable open mends is
        // refused, and left as it is.
        {
            CompImagePtr image(new TestCompImage());
            EXPECT_EQ(image->Open(path, DISK_OPEN_READ, 0),
                      mendedByOpen ? VSO_ERR_DISK_IMAGES_CORRUPTED : VSO_ERR_SUCCESS);
        }
        EXPECT_EQ(RawRead(path, 0, FileSize(path)), before);
        const std::vector<uint8_t> view = View(path, row.lost);

        // With repair, through the marker of an unclean close or by asking.
        CompImagePtr image(new TestCompImage());
        if (viaMarker)
            Header(path, 44, 0x746F6E59);
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        if (!viaMarker && !mendedByOpen) {
            EXPECT_EQ(image->CheckConsistency(1, nullptr, 0), VSO_ERR_SUCCESS);
        }
        ExpectFindings(image->GetCheckReport(), row.found);
        EXPECT_EQ(image->GetCheckReport().m_bRepaired, !image->GetCheckReport().Clean());
        const uint32_t copies = row.found.shared + row.found.offGrid;
        EXPECT_EQ(FileSize(path), (row.repairedSectors + copies * kSpb) * 512);
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_TRUE(image->GetCheckReport().Clean());
        VirtualDisk disk(image.get());
        EXPECT_EQ(FirstDifference(disk.ReadAll(), view), -1);

        // A repaired block of its own: writing it leaves the others alone.
        if (copies != 0) {
            const std::vector<uint8_t> fresh = Pattern(kSpb * 512, 5);
            ASSERT_EQ(disk.Write(10 * kSpb, fresh.data(), kSpb), VSO_ERR_SUCCESS);
            std::vector<uint8_t> expected = view;
            std::copy(fresh.begin(), fresh.end(), expected.begin() + 10 * kSpb * 512);
            EXPECT_EQ(FirstDifference(disk.ReadAll(), expected), -1);
        }
        image->Close();
        EXPECT_TRUE(LayoutIsConsistent(path));
        EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
    }
}

// A file that reaches the last sector a 32-bit entry names (sparse) leaves no
// room for the copy a shared entry needs: the repair changes nothing, says so
// with the entries, and the image is damaged, not incorrectly closed; a later
// read-only open still names the shared entry.
TEST_F(CompImageCheckTest, ARepairWithoutRoomForItsCopiesLeavesTheFileAsItWas)
{
    struct Road {
        const char* name;
        bool leftOpen;  // the in-use marker set
        uint32_t flags;
        uint32_t type;  // 0: the image class itself
    };
    const Road roads[] = {
        {"cleanly closed, opened for writing", false, DISK_OPEN_READ | DISK_OPEN_WRITE, 0},
        {"left open, opened for writing", true, DISK_OPEN_READ | DISK_OPEN_WRITE, 0},
        {"left open, factory read-only open", true, DISK_OPEN_READ, DISK_TYPE_COMPRESSED},
    };
    constexpr uint64_t kLastSector = (1ull << 32) - kSpb;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const QString path = Copy("no room");
        ASSERT_TRUE(TruncateFile(path, (1ull << 32) * 512));
        Entry(path, 6, static_cast<uint32_t>(kLastSector));
        Entry(path, 7, kFirst);            // entry 0's block
        Entry(path, 8, kFirst + kSpb);     // entry 1's block
        Entry(path, 9, 2);                 // inside the table
        if (road.leftOpen)
            Header(path, 44, 0x746F6E59);
        const std::vector<uint8_t> metadata = RawRead(path, 0, kFirst * 512);
        {
            LogCapture log;
            VSO_RESULT result = 0;
            if (road.type == 0) {
                CompImagePtr image(new TestCompImage());
                result = image->Open(path, road.flags, 0);
            } else {
                std::unique_ptr<IDiskImage, void (*)(IDiskImage*)> image(
                    IDiskImage::OpenImage(path, road.flags, road.type, 0, &result),
                    [](IDiskImage* opened) {
                        if (opened)
                            opened->Release();
                    });
                EXPECT_EQ(image, nullptr);
            }
            EXPECT_EQ(result, VSO_ERR_DISK_IMAGES_CORRUPTED);
            EXPECT_TRUE(log.Contains("can't be repaired: no room for a block of its own for entries 7, 8"));
            EXPECT_FALSE(log.Contains("copied"));
            EXPECT_FALSE(log.Contains("cleared"));
            EXPECT_FALSE(log.Contains("Disk was fixed"));
        }
        EXPECT_EQ(RawRead(path, 0, kFirst * 512), metadata);
        EXPECT_EQ(FileSize(path), (1ull << 32) * 512);
        if (road.leftOpen)
            continue;
        LogCapture log;
        CompImagePtr image(new TestCompImage());
        EXPECT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_IMAGES_CORRUPTED);
        EXPECT_TRUE(log.Contains("entry 7 names sector 8, a block an earlier entry names too"));
    }
}

TEST_F(CompImageCheckTest, ProgressOfTheCheckStepsThroughTheMetadataByMiB)
{
    struct Case {
        uint64_t sectors;  // one sector per block
        std::vector<int> values;
    };
    const Case cases[] = {
        {1000, {0, 1005}},              // under 1 MiB: a single step
        {262128, {0, 500, 1005}},       // exactly 1 MiB: a second step of 0 bytes
        {300000, {0, 500, 1005}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(c.sectors, 1);
        ASSERT_EQ(image->Create(m_Dir.File(QString("steps-%1.img").arg(c.sectors)), &params, nullptr, 0),
                  VSO_ERR_SUCCESS);
        ProgressRecord progress;
        EXPECT_EQ(image->CheckConsistency(0, &RecordProgress, UserOf(&progress)), VSO_ERR_SUCCESS);
        EXPECT_EQ(progress.m_Values, c.values);
        // A stop asked for at the first step.
        ProgressRecord stop;
        stop.m_InterruptAt = 0;
        EXPECT_EQ(image->CheckConsistency(1, &RecordProgress, UserOf(&stop)), VSO_ERR_DISK_USER_INTERRUPTED);
        EXPECT_EQ(stop.m_Values, std::vector<int>{0});
    }
    CompImagePtr closed(new TestCompImage());
    EXPECT_EQ(closed->CheckConsistency(1, nullptr, 0), VSO_ERR_DISK_DISK_NOT_OPENED);
}

// Opened without checks (flag 0x400), a file cut inside its table answers a
// failed read for the entries it no longer holds, as for the blocks it no
// longer holds: neither reads as zeros. Every entry from the cut on, cut on an
// entry's boundary and inside one, through the table in memory and read per request.
TEST_F(CompImageCheckTest, AnOpenWithoutChecksFailsTheReadsOfWhatTheFileNoLongerHolds)
{
    // The table ends at byte 64 + 4 * 64 = 320.
    for (const uint64_t cut : {64ull, 200ull, 202ull, 316ull, 319ull}) {
        for (const bool windowed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "cut at byte " << cut << (windowed ? ", table read per request" : ""));
            const QString path = Copy("cut table");
            ASSERT_TRUE(TruncateFile(path, cut));
            const uint64_t held = (cut - 64) / 4;  // whole entries left in the file
            CompImagePtr image(new TestCompImage());
            image->m_MaxCachedEntries = windowed ? 0 : ~uint64_t(0);
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, 0), VSO_ERR_SUCCESS);
            VirtualDisk disk(image.get());
            for (uint32_t block = 0; block < kBlocks; ++block) {
                SCOPED_TRACE(block);
                std::vector<uint8_t> data(kSpb * 512, 0xAA);
                // Blocks 0 to 5 are cut away with the data area; the others are
                // unallocated while their entries are in the file.
                const bool readable = block >= kWritten && block < held;
                EXPECT_EQ(disk.Read(uint64_t(block) * kSpb, data.data(), kSpb),
                          readable ? VSO_ERR_SUCCESS : VSO_ERR_DISK_READ_FAILED);
                if (readable) {
                    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }));
                }
            }
            // A run that ends on the last entry held resolves; one more entry fails it.
            if (held > 0) {
                std::vector<BLOCKS_TABLE> elements(held + 1, BLOCKS_TABLE{0, 0xFFFF, 7});
                std::list<BLOCKS_TABLE*> tables{elements.data()};
                EXPECT_EQ(image->FillTable(0, 0, &tables, static_cast<uint32_t>(held), kSpb, kSpb, 1, 7, true),
                          VSO_ERR_SUCCESS);
                EXPECT_EQ(image->FillTable(0, 0, &tables, static_cast<uint32_t>(held + 1), kSpb, kSpb, 1, 7, true),
                          VSO_ERR_DISK_READ_FAILED);
            }
            EXPECT_TRUE(disk.ReadAll().empty());
            image->Close();
            EXPECT_EQ(FileSize(path), cut);
        }
    }
}

// A table of more than 1 MiB, looked at in memory and, with a small limit for
// the table kept in memory, window by window: damage past the first window is
// found as at its start. A read-only open refuses it, a writable one repairs it.
TEST_F(CompImageCheckTest, DamagePastTheTablesFirstMiBIsFoundThroughEitherRoad)
{
    // 300000 entries of one sector: the table ends at byte 1200064, the data
    // area starts at sector 2344; the first MiB of the table holds entries 0 to 262127.
    constexpr uint32_t kEntries = 300000;
    const QString base = m_Dir.File("large-base.img");
    {
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(kEntries, 1);
        ASSERT_EQ(image->Create(base, &params, nullptr, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        for (const uint32_t block : {0u, 1u, 2u, 3u, 299996u, 299997u, 299998u, 299999u}) {
            const std::vector<uint8_t> data = StampedSectors(block, 1);
            ASSERT_EQ(disk.Write(block, data.data(), 1), VSO_ERR_SUCCESS);
        }
        ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
    }
    ASSERT_EQ(ReadRawHeader(base).m_FirstBlock, 2344u);
    const uint64_t end = FileSize(base);
    ASSERT_EQ(end, (2344u + 8) * 512);
    struct Row {
        const char* name;
        std::function<void(const QString&)> damage;
        const char* line;    // what the read-only open logs
        uint32_t block;      // the damaged entry
        const char* reads;   // and what it reads after the repair
    };
    const Row rows[] = {
        {"the last block cut", [&](const QString& p) { TruncateFile(p, end - 512); }, "is cut short", 299999,
         "zeros"},
        {"an entry on block 0's place", [](const QString& p) { RawWrite32(p, 64 + 4 * 299998, 2344); },
         "entry 299998 names sector 2344, a block an earlier entry names too", 299998, "sector 0+"},
        {"an entry into the table", [](const QString& p) { RawWrite32(p, 64 + 4 * 299998, 2000); },
         "entry 299998 names sector 2000, before the data area", 299998, "zeros"},
    };
    for (const Row& row : rows) {
        for (const bool windowed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.name << (windowed ? ", table read window by window" : ""));
            const QString path = m_Dir.File("large.img");
            ASSERT_TRUE(CopyWritable(base, path));
            row.damage(path);
            const std::vector<uint8_t> before = RawRead(path, 0, FileSize(path));
            {
                LogCapture log;
                CompImagePtr image(new TestCompImage());
                image->m_MaxCachedEntries = windowed ? 1000 : ~uint64_t(0);
                EXPECT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_IMAGES_CORRUPTED);
                EXPECT_TRUE(log.Contains(row.line));
            }
            EXPECT_EQ(RawRead(path, 0, FileSize(path)), before);
            CompImagePtr image(new TestCompImage());
            image->m_MaxCachedEntries = windowed ? 1000 : ~uint64_t(0);
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            VirtualDisk disk(image.get());
            std::vector<uint8_t> data(512);
            for (const uint32_t block : {0u, 3u, 299996u, 299997u, 299998u, 299999u}) {
                SCOPED_TRACE(block);
                ASSERT_EQ(disk.Read(block, data.data(), 1), VSO_ERR_SUCCESS);
                EXPECT_EQ(ClassOf(data.data(), block, 1), block == row.block ? row.reads : "own");
            }
            ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
            EXPECT_TRUE(LayoutIsConsistent(path));
        }
    }
}

namespace {

// 512 blocks of 8 sectors: the table fills sectors 0 to 4, the room after it
// sectors 5 to 7, and blocks 0 to 19 lie in order from sector 8. Every sector
// carries its own number.
class CompImageEditedTableTest : public ::testing::Test {
protected:
    static constexpr uint32_t kSpb = 8;
    static constexpr uint32_t kBlocks = 512;
    static constexpr uint32_t kWritten = 20;

    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.Valid());
        m_Base = m_Dir.File("edited-base.img");
        ASSERT_TRUE(MakeWrittenImage(m_Base, kBlocks, kSpb, StampedSectors(0, kWritten * kSpb)));
        ASSERT_EQ(ReadRawHeader(m_Base).m_FirstBlock, 8u);
        ASSERT_EQ(ReadRawTable(m_Base, 4)[3], 8u + 3 * kSpb);
    }

    // What a sound image of these blocks reads, with `changes` over it.
    static std::vector<std::string> Expected(const std::map<uint32_t, std::string>& changes)
    {
        std::vector<std::string> classes(kBlocks, "zeros");
        std::fill(classes.begin(), classes.begin() + kWritten, "own");
        for (const auto& [block, what] : changes)
            classes[block] = what;
        return classes;
    }

    TempFolder m_Dir;
    QString m_Base;
};

} // namespace

// An entry that another program pointed at another entry's block, into the
// table, into the room after it or off the block grid: a read-only open refuses
// the image, names the entry and leaves the file as it is; a writable open
// repairs it, logging the entry, so that no read or write through the entry
// touches another block or the metadata. Through the table kept in memory and
// through the file's table read window by window.
TEST_F(CompImageEditedTableTest, AnEntryOutsideItsOwnBlockIsRefusedReadOnlyAndRepairedForWriting)
{
    struct Row {
        const char* name;
        uint32_t value;      // entry 15's new value
        const char* fault;   // as the lines name it
        const char* repair;  // what the check did with it
        const char* reads;   // block 15 after the repair
    };
    const Row rows[] = {
        {"another entry's block", 8 + 3 * kSpb, "a block an earlier entry names too", "copied to a block of its own",
         "sector 24+"},
        {"inside the table", 2, "before the data area", "cleared", "zeros"},
        {"the room after the table", 5, "before the data area", "cleared", "zeros"},
        {"half of block 3, half of block 4", 8 + 3 * kSpb + 4, "off the grid of the data area's whole blocks",
         "copied to a block of its own", "sector 28+"},
    };
    for (const Row& row : rows) {
        for (const bool windowed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.name << (windowed ? ", table read window by window" : ""));
            const QString path = m_Dir.File("edited.img");
            ASSERT_TRUE(CopyWritable(m_Base, path));
            ASSERT_TRUE(RawWrite32(path, 64 + 4 * 15, row.value));
            const std::string entryLine = "entry 15 names sector " + std::to_string(row.value) + ", " + row.fault;
            const std::vector<uint8_t> before = RawRead(path, 0, FileSize(path));
            {
                LogCapture log;
                CompImagePtr image(new TestCompImage());
                image->m_MaxCachedEntries = windowed ? 0 : ~uint64_t(0);
                EXPECT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_IMAGES_CORRUPTED);
                EXPECT_TRUE(log.Contains(entryLine));
                EXPECT_TRUE(log.Contains("its table is damaged; opened read-only it is not repaired"));
            }
            EXPECT_EQ(RawRead(path, 0, FileSize(path)), before);

            LogCapture log;
            CompImagePtr image(new TestCompImage());
            image->m_MaxCachedEntries = windowed ? 0 : ~uint64_t(0);
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            EXPECT_TRUE(log.Contains(entryLine));
            EXPECT_TRUE(log.Contains("its table is damaged: checking and repairing it"));
            EXPECT_TRUE(log.Contains("Entry 15 names sector " + std::to_string(row.value) + ", " + row.fault));
            EXPECT_TRUE(log.Contains(row.repair));
            VirtualDisk disk(image.get());
            EXPECT_EQ(BlockClasses(&disk), Expected({{15, row.reads}}));
            // Block 15 written: only block 15 changes.
            const std::vector<uint8_t> own = StampedSectors(15 * kSpb, kSpb);
            ASSERT_EQ(disk.Write(15 * kSpb, own.data(), kSpb), VSO_ERR_SUCCESS);
            EXPECT_EQ(BlockClasses(&disk), Expected({}));
            ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
            EXPECT_TRUE(LayoutIsConsistent(path));
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
            VirtualDisk reopened(image.get());
            EXPECT_EQ(BlockClasses(&reopened), Expected({}));
        }
    }
}
