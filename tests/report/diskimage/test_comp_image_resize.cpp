// Growing and shrinking the expanding image: the header and the layout each
// path leaves, the blocks that move, the grid of whole blocks kept across
// resizes, and interruptions that leave an image of an intermediate size.
#include "report/diskimage/test_compimage_support.h"

#include <map>

using namespace ditest;

namespace {

// The data of a few virtual blocks; every other block reads zeros.
typedef std::map<uint32_t, std::vector<uint8_t>> SparseModel;

class CompImageResizeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }

    // Creates the image and writes the blocks in the order given, so that they lie
    // in the file in that order.
    CompImagePtr Make(const QString& name, uint32_t blocks, uint32_t spb, const std::vector<uint32_t>& order,
                      SparseModel* model)
    {
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(uint64_t(blocks) * spb, spb);
        EXPECT_EQ(image->Create(m_Dir.File(name), &params, nullptr, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        for (uint32_t block : order) {
            const std::vector<uint8_t> data = Pattern(spb * 512, 100 + block);
            EXPECT_EQ(disk.Write(uint64_t(block) * spb, data.data(), spb), VSO_ERR_SUCCESS);
            (*model)[block] = data;
        }
        return image;
    }

    // Every modelled block reads its data, every other allocated block zeros.
    void ExpectContent(CCompImage* image, const SparseModel& model, uint32_t upTo)
    {
        VirtualDisk disk(image);
        const uint32_t spb = disk.BlockSectors();
        const uint32_t blocks = static_cast<uint32_t>(disk.Sectors() / spb);
        const std::vector<uint32_t> table = ReadRawTable(image->GetFileName(), blocks);
        std::vector<uint8_t> data(spb * 512);
        for (uint32_t block = 0; block < std::min(blocks, upTo); ++block) {
            const auto it = model.find(block);
            if (it == model.end() && table[block] == 0)
                continue;
            ASSERT_EQ(disk.Read(uint64_t(block) * spb, data.data(), spb), VSO_ERR_SUCCESS);
            if (it != model.end())
                EXPECT_EQ(data, it->second) << "block " << block;
            else
                EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) << block;
        }
    }

    TempFolder m_Dir;
};

} // namespace

TEST_F(CompImageResizeTest, GrowingWithinTheRoomBeforeTheFirstBlockChangesOnlyTheHeader)
{
    SparseModel model;
    CompImagePtr image = Make("room.img", 100, 63, {5, 0, 99}, &model);
    const QString path = image->GetFileName();
    const uint64_t size = FileSize(path);
    const std::vector<uint8_t> afterHeader = RawRead(path, 64, size - 64);
    // 12 slots in the last table sector and 128 in each of the 62 sectors before the first block.
    DiskParameters grown = Geometry(uint64_t(100 + 7948) * 63, 63);
    ProgressRecord progress;
    ASSERT_EQ(image->IncreaseCapacity(&grown, &RecordProgress, UserOf(&progress)), VSO_ERR_SUCCESS);
    EXPECT_EQ(progress.m_Values, (std::vector<int>{0, PROGRESS_FINISHED}));
    EXPECT_EQ(FileSize(path), size);
    EXPECT_EQ(RawRead(path, 64, size - 64), afterHeader);
    const RawHeader header = ReadRawHeader(path);
    EXPECT_EQ(header.m_BlockCount, 8048u);
    EXPECT_EQ(header.m_TotalSectors, 8048u * 63);
    EXPECT_EQ(header.m_Cylinders, 8048u * 63 / (63 * 16));
    EXPECT_EQ(header.m_FirstBlock, 63u);
    DiskParameters out;
    ASSERT_EQ(image->GetParameters(&out), VSO_ERR_SUCCESS);
    EXPECT_EQ(out.m_Sectors, 8048u * 63);
    ExpectContent(image.get(), model, ~0u);
    EXPECT_TRUE(LayoutIsConsistent(path));

    // One entry more than the room holds: the blocks in the way move.
    grown.m_Sectors = uint64_t(8049) * 63;
    ASSERT_EQ(image->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(ReadRawHeader(path).m_BlockCount, 8049u);
    ExpectContent(image.get(), model, ~0u);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

TEST_F(CompImageResizeTest, GrowingMovesTheBlocksInsideTheNewTableToTheEnd)
{
    // 8000 blocks of 63 sectors: the first block at sector 63; the new table ends at 126.
    SparseModel model;
    CompImagePtr image = Make("move.img", 8000, 63, {7, 3000, 42}, &model);
    const QString path = image->GetFileName();
    ASSERT_EQ(ReadRawTable(path, 8000)[7], 63u);
    const uint64_t size = FileSize(path);
    const DiskParameters grown = Geometry(uint64_t(16000) * 63, 63);
    ProgressRecord progress;
    ASSERT_EQ(image->IncreaseCapacity(&grown, &RecordProgress, UserOf(&progress)), VSO_ERR_SUCCESS);
    EXPECT_EQ(progress.m_Values.back(), PROGRESS_FINISHED);
    EXPECT_TRUE(std::is_sorted(progress.m_Values.begin(), progress.m_Values.end()));
    const RawHeader header = ReadRawHeader(path);
    EXPECT_EQ(header.m_BlockCount, 16000u);
    EXPECT_EQ(header.m_FirstBlock, 126u);  // the lowest block that stayed
    const std::vector<uint32_t> table = ReadRawTable(path, 16000);
    EXPECT_EQ(table[3000], 126u);
    EXPECT_EQ(table[42], 189u);
    EXPECT_EQ(table[7], size / 512);  // moved to the end
    EXPECT_EQ(FileSize(path), size + 63 * 512);
    ExpectContent(image.get(), model, ~0u);
    EXPECT_TRUE(LayoutIsConsistent(path));
    EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
}

TEST_F(CompImageResizeTest, GrowingKeepsTheDataAreaOnItsGridOfWholeBlocks)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> order;
        bool leaveGarbage;  // the block at the first place loses its entry
        uint32_t firstBlock;
        uint32_t grownBlocks = 1400;
    };
    const Case cases[] = {
        // The only block moves; the new table ends at sector 12, inside the old grid's second block.
        {"no block stays", {0}, false, 16},
        // Bytes nobody refers to lie where the new table grows.
        {"unreferenced bytes in the way", {0, 1}, true, 16},
        {"an image without blocks", {}, false, 12},
        // The new table ends at sector 20, past the end of the file: the block goes to 24, not 20.
        {"the table grows past the file's end", {0}, false, 24, 2540},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SparseModel model;
        CompImagePtr image = Make(QString(c.what).replace(' ', '-') + ".img", 16, 8, c.order, &model);
        const QString path = image->GetFileName();
        if (c.leaveGarbage) {
            ASSERT_TRUE(RawWrite32(path, 64, 0));
            model.erase(0);
        }
        const DiskParameters grown = Geometry(uint64_t(c.grownBlocks) * 8, 8);
        ASSERT_EQ(image->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_EQ(ReadRawHeader(path).m_FirstBlock, c.firstBlock);
        EXPECT_TRUE(LayoutIsConsistent(path));
        ExpectContent(image.get(), model, ~0u);
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        image->m_FreeSpace = 0;
        EXPECT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
        ExpectContent(image.get(), model, ~0u);
    }
}

TEST_F(CompImageResizeTest, GrowingAnEmptyImageLengthensTheFileToTheNewTable)
{
    SparseModel model;
    CompImagePtr image = Make("empty.img", 100, 1, {}, &model);
    const QString path = image->GetFileName();
    ASSERT_EQ(FileSize(path), 512u);
    const DiskParameters grown = Geometry(1000, 1);
    ASSERT_EQ(image->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(FileSize(path), 4096u);
    EXPECT_EQ(ReadRawHeader(path).m_FirstBlock, 8u);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

TEST_F(CompImageResizeTest, ShrinkingGathersTheKeptBlocksAndCutsTheFile)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> order;  // allocation order of 64 blocks of 8 sectors, first block at 8
        uint32_t keep;                // blocks after the shrink
        uint64_t sectors;             // file length after it
        uint32_t firstBlock;
        std::vector<uint32_t> table;  // the kept entries
    };
    const Case cases[] = {
        // Blocks at 8, 16, 24 for 0..2 and 32, 40 for removed ones; a block that ends at the limit counts as outside.
        {"kept blocks inside the limit", {0, 1, 2, 40, 41}, 3, 32, 8, {8, 16, 24}},
        {"nothing kept, nowhere to go", {40, 41}, 1, 1, 1, {0}},
        // Block 0 lies outside the limit; the removed block at 8 takes it.
        {"a removed block takes a kept one", {40, 41, 0, 1}, 2, 40, 8, {8, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SparseModel model;
        CompImagePtr image = Make(QString(c.what).replace(' ', '-').replace(',', "") + ".img", 64, 8, c.order, &model);
        const QString path = image->GetFileName();
        for (auto it = model.begin(); it != model.end();)
            it = it->first >= c.keep ? model.erase(it) : std::next(it);
        ProgressRecord progress;
        ASSERT_EQ(image->DecreaseCapacity(uint64_t(c.keep) * 8, &RecordProgress, UserOf(&progress)), VSO_ERR_SUCCESS);
        EXPECT_EQ(progress.m_Values.back(), PROGRESS_FINISHED);
        const RawHeader header = ReadRawHeader(path);
        EXPECT_EQ(header.m_BlockCount, c.keep);
        EXPECT_EQ(header.m_TotalSectors, c.keep * 8);
        EXPECT_EQ(header.m_FirstBlock, c.firstBlock);
        EXPECT_EQ(FileSize(path), c.sectors * 512);
        EXPECT_EQ(ReadRawTable(path, c.keep), c.table);
        // The entries that went are zeros, the room before the first block too.
        const std::vector<uint8_t> rest = RawRead(path, 64 + 4 * c.keep, 4 * (64 - c.keep));
        EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(LayoutIsConsistent(path));
        ExpectContent(image.get(), model, ~0u);
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
    }
}

TEST_F(CompImageResizeTest, ShrinkingKeepsTheDataAreaOnItsGrid)
{
    // 8000 entries put the first block at sector 64. Shrunk to 4 blocks, the kept
    // blocks all lie past the limit and go into the room the table leaves: on the
    // grid of whole blocks, not at the table's end.
    SparseModel model;
    CompImagePtr image = Make("grid.img", 8000, 8, {0, 1, 2, 3}, &model);
    const QString path = image->GetFileName();
    ASSERT_EQ(ReadRawHeader(path).m_FirstBlock, 64u);
    for (uint32_t blocks : {4u, 2u}) {
        SCOPED_TRACE(blocks);
        ASSERT_EQ(image->DecreaseCapacity(uint64_t(blocks) * 8, nullptr, 0), VSO_ERR_SUCCESS);
        for (auto it = model.begin(); it != model.end();)
            it = it->first >= blocks ? model.erase(it) : std::next(it);
        const RawHeader header = ReadRawHeader(path);
        EXPECT_EQ(header.m_BlockCount, blocks);
        EXPECT_EQ(header.m_FirstBlock % 8, 0u);
        EXPECT_TRUE(LayoutIsConsistent(path));
        ExpectContent(image.get(), model, ~0u);
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
    }
    image->m_FreeSpace = 0;
    EXPECT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
    ExpectContent(image.get(), model, ~0u);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

TEST_F(CompImageResizeTest, SizesThatDoNotGrowShrinkOrFitAreRefused)
{
    SparseModel model;
    CompImagePtr image = Make("refused.img", 100, 8, {1}, &model);
    struct Case {
        const char* what;
        std::function<VSO_RESULT(CCompImage*, ProgressCallback, uintptr_t)> call;
        VSO_RESULT result;
    };
    const Case cases[] = {
        {"grow to the same size",
         [](CCompImage* i, ProgressCallback p, uintptr_t u) {
             const DiskParameters same = Geometry(800, 8);
             return i->IncreaseCapacity(&same, p, u);
         },
         VSO_ERR_DISK_INVALID_PARAMETERS},
        {"grow without parameters",
         [](CCompImage* i, ProgressCallback p, uintptr_t u) { return i->IncreaseCapacity(nullptr, p, u); },
         VSO_ERR_DISK_INVALID_PARAMETERS},
        {"grow past 2^32 sectors",
         [](CCompImage* i, ProgressCallback p, uintptr_t u) {
             const DiskParameters huge = Geometry(1ull << 32, 8);
             return i->IncreaseCapacity(&huge, p, u);
         },
         VSO_ERR_DISK_INVALID_PARAMETERS},
        {"shrink to the same size",
         [](CCompImage* i, ProgressCallback p, uintptr_t u) { return i->DecreaseCapacity(793, p, u); },
         VSO_ERR_INVALID_ARG},
    };
    const std::vector<uint8_t> before = RawRead(image->GetFileName(), 0, FileSize(image->GetFileName()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressRecord progress;
        EXPECT_EQ(c.call(image.get(), &RecordProgress, UserOf(&progress)), c.result);
        EXPECT_EQ(progress.m_Values.back(), c.result);
        EXPECT_EQ(RawRead(image->GetFileName(), 0, FileSize(image->GetFileName())), before);
    }
    CompImagePtr closed(new TestCompImage());
    const DiskParameters grown = Geometry(8000, 8);
    EXPECT_EQ(closed->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_DISK_DISK_NOT_OPENED);
    EXPECT_EQ(closed->DecreaseCapacity(8, nullptr, 0), VSO_ERR_DISK_DISK_NOT_OPENED);
}

TEST_F(CompImageResizeTest, AnInterruptedResizeLeavesAnImageOfAnIntermediateSize)
{
    struct Case {
        const char* what;
        uint32_t blocks;
        std::vector<uint32_t> order;
        uint32_t target;
    };
    // 16 blocks of 8 sectors, first block at 8; 1400 blocks end the table at sector 12.
    const Case cases[] = {
        {"grow", 16, {0, 1, 2, 3, 9, 15}, 1400},
        {"shrink", 24, {20, 21, 0, 1, 23, 2, 12}, 3},
    };
    for (const Case& c : cases) {
        for (int stop = 0;; ++stop) {
            SCOPED_TRACE(::testing::Message() << c.what << " stopped at call " << stop);
            SparseModel model;
            CompImagePtr image = Make(QString("%1-%2.img").arg(c.what).arg(stop), c.blocks, 8, c.order, &model);
            const QString path = image->GetFileName();
            ProgressRecord progress;
            progress.m_InterruptAt = stop;
            VSO_RESULT result = VSO_ERR_SUCCESS;
            if (c.target > c.blocks) {
                const DiskParameters grown = Geometry(uint64_t(c.target) * 8, 8);
                result = image->IncreaseCapacity(&grown, &RecordProgress, UserOf(&progress));
            } else {
                result = image->DecreaseCapacity(uint64_t(c.target) * 8, &RecordProgress, UserOf(&progress));
            }
            // The first call of a growth only reports; a stop asked there is not heard.
            const bool reached = static_cast<int>(progress.m_Values.size()) > stop;
            if (result == VSO_ERR_DISK_USER_INTERRUPTED) {
                EXPECT_NE(progress.m_Values.back(), PROGRESS_FINISHED);  // no closing call
            } else {
                EXPECT_EQ(result, VSO_ERR_SUCCESS);
                EXPECT_EQ(progress.m_Values.back(), PROGRESS_FINISHED);
            }
            image->Close();
            EXPECT_TRUE(LayoutIsConsistent(path));
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
            const uint32_t blocks = ReadRawHeader(path).m_BlockCount;
            EXPECT_GE(blocks, std::min(c.blocks, c.target));
            EXPECT_LE(blocks, std::max(c.blocks, c.target));
            ExpectContent(image.get(), model, std::min(c.blocks, c.target));
            if (result == VSO_ERR_SUCCESS) {
                EXPECT_EQ(blocks, c.target);
            }
            if (!reached)
                break;
        }
    }
}

namespace {

// Blocks 0 to 3 written in order from sector 8 (blocks of 8 sectors), every
// sector carrying its own number; blocks that were never written read zeros.
QString MakeStamped(const QString& path, uint32_t blocks)
{
    EXPECT_TRUE(MakeWrittenImage(path, blocks, 8, StampedSectors(0, 4 * 8)));
    EXPECT_EQ(ReadRawHeader(path).m_FirstBlock, 8u);
    return path;
}

std::vector<std::string> FirstFourOwn(uint32_t blocks)
{
    std::vector<std::string> classes(blocks, "zeros");
    std::fill(classes.begin(), classes.begin() + 4, "own");
    return classes;
}

} // namespace

// Another program left non-zero words after the table (here the places of
// blocks 0 to 3): a grow takes them as zeros, inside the room before the first
// block and past it, and a block written after the grow leaves the old ones alone.
TEST_F(CompImageResizeTest, AGrowWritesZerosOverTheRoomItTakesIntoUse)
{
    struct Case {
        const char* what;
        uint32_t grownBlocks;
        std::vector<uint32_t> junk;  // the slots after the table that hold junk
    };
    // 16 entries end the table at byte 128, the room at sector 8 (byte 4096).
    const Case cases[] = {
        {"inside the room", 24, {16, 17, 18, 19}},
        {"past the room", 1400, {16, 17, 18, 19, 500, 1007}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = MakeStamped(m_Dir.File(QString("junk-%1.img").arg(c.grownBlocks)), 16);
        const std::vector<uint32_t> table = ReadRawTable(path, 4);
        for (size_t k = 0; k < c.junk.size(); ++k)
            ASSERT_TRUE(RawWrite32(path, 64 + 4 * c.junk[k], table[k % 4]));
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        const DiskParameters grown = Geometry(uint64_t(c.grownBlocks) * 8, 8);
        ASSERT_EQ(image->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        EXPECT_EQ(BlockClasses(&disk), FirstFourOwn(c.grownBlocks));
        const std::vector<uint8_t> own = StampedSectors(16 * 8, 8);
        ASSERT_EQ(disk.Write(16 * 8, own.data(), 8), VSO_ERR_SUCCESS);
        std::vector<std::string> expected = FirstFourOwn(c.grownBlocks);
        expected[16] = "own";
        EXPECT_EQ(BlockClasses(&disk), expected);
        ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
        EXPECT_TRUE(LayoutIsConsistent(path));
    }
}

// A dropped entry that names a kept block or a place in the table: the
// writable open repairs the table first, so that the shrink keeps every kept
// block's data; a table damaged while the image is open is refused by both
// resizes, the file left as it is.
TEST_F(CompImageResizeTest, AResizeNeverWorksThroughAnEntryThatNamesAnotherBlockOrTheTable)
{
    struct Case {
        const char* what;
        uint32_t value;  // entry 9's new value
    };
    // 200 entries: the table fills sectors 0 and 1; blocks 0 to 3 lie at 8 to 32.
    const Case cases[] = {
        {"block 3's place", 8 + 3 * 8},
        {"a place in the table", 1},
        {"half of block 2, half of block 3", 8 + 2 * 8 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = MakeStamped(m_Dir.File(QString("shrink-%1.img").arg(c.value)), 200);
        ASSERT_TRUE(RawWrite32(path, 64 + 4 * 9, c.value));
        {
            CompImagePtr image(new TestCompImage());
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            ASSERT_EQ(image->DecreaseCapacity(8 * 8, nullptr, 0), VSO_ERR_SUCCESS);
            VirtualDisk disk(image.get());
            EXPECT_EQ(BlockClasses(&disk), FirstFourOwn(8));
            ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
            EXPECT_TRUE(LayoutIsConsistent(path));
        }

        const QString later = MakeStamped(m_Dir.File(QString("later-%1.img").arg(c.value)), 200);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(later, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        ASSERT_TRUE(RawWrite32(later, 64 + 4 * 9, c.value));
        const std::vector<uint8_t> before = RawRead(later, 0, FileSize(later));
        LogCapture log;
        const DiskParameters grown = Geometry(2000 * 8, 8);
        ProgressRecord progress;
        EXPECT_EQ(image->IncreaseCapacity(&grown, &RecordProgress, UserOf(&progress)), VSO_ERR_DISK_IMAGES_CORRUPTED);
        EXPECT_EQ(progress.m_Values.back(), VSO_ERR_DISK_IMAGES_CORRUPTED);
        EXPECT_EQ(image->DecreaseCapacity(8 * 8, nullptr, 0), VSO_ERR_DISK_IMAGES_CORRUPTED);
        EXPECT_TRUE(log.Contains("entry 9 names sector " + std::to_string(c.value)));
        EXPECT_TRUE(log.Contains("its table is damaged; it is not grown"));
        EXPECT_TRUE(log.Contains("its table is damaged; it is not shrunk"));
        EXPECT_EQ(RawRead(later, 0, FileSize(later)), before);
    }
}

namespace {

// Counts the loads of its table into memory.
class TableLoadCounter : public TestCompImage {
public:
    uint64_t m_Loads = 0;

protected:
    uint64_t MaxCachedEntries() override
    {
        ++m_Loads;
        return TestCompImage::MaxCachedEntries();
    }
};

} // namespace

TEST_F(CompImageResizeTest, GrowingReadsTheTableOnceHoweverManyBlocksMove)
{
    // 256 Ki entries of 4 KiB blocks: the doubled table covers the first 256
    // blocks, which move one by one, each with a header of its own.
    constexpr uint32_t kEntries = 256 * 1024;
    constexpr uint32_t kWritten = 300;
    std::unique_ptr<TableLoadCounter, CompImageDeleter> image(new TableLoadCounter());
    const DiskParameters params = Geometry(uint64_t(kEntries) * 8, 8);
    const QString path = m_Dir.File("many-moves.img");
    ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
    SparseModel model;
    {
        VirtualDisk disk(image.get());
        for (uint32_t b = 0; b < kWritten; ++b) {
            model[b] = Pattern(4096, 100 + b);
            ASSERT_EQ(disk.Write(uint64_t(b) * 8, model[b].data(), 8), VSO_ERR_SUCCESS);
        }
    }
    image->m_Loads = 0;
    const DiskParameters grown = Geometry(uint64_t(kEntries) * 2 * 8, 8);
    ASSERT_EQ(image->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_SUCCESS);
    EXPECT_LE(image->m_Loads, 2u) << "the table was read again for each moved block";
    const std::vector<uint32_t> table = ReadRawTable(path, kEntries * 2);
    ASSERT_GT(table[0], table[kWritten - 1]) << "block 0 did not move past the blocks that stayed";
    // A new block after the grow goes past every moved one.
    {
        VirtualDisk disk(image.get());
        model[kEntries + 5] = Pattern(4096, 7);
        ASSERT_EQ(disk.Write(uint64_t(kEntries + 5) * 8, model[kEntries + 5].data(), 8), VSO_ERR_SUCCESS);
    }
    ExpectContent(image.get(), model, kWritten);
    EXPECT_TRUE(LayoutIsConsistent(path));
    EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
}
