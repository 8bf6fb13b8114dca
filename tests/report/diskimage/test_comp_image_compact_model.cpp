// Compaction against a model of the written blocks. Every image is compared
// block by block with what the model says the virtual disk holds, before and
// after a reopen, and checked for consistency; the blocks carry their entry and
// their sectors' places, so a lost, mixed or shifted block shows.
//
// The random cases build images larger than several of the in-place procedure's
// read runs, with blocks of zeros in runs of every length and place and
// scattered, blocks no entry refers to, block sizes from 8 to 16384 sectors and
// data areas that start past the metadata; each is compacted in place (with and
// without room for a copy), by copy, by a bitmap, and interrupted then resumed.
// CI runs seeds 1 to 60 (some seconds under AddressSanitizer); more by hand:
//
//     VSO_COMPACT_MODEL_SEEDS=2000 ./test_comp_image_compact_model
//     VSO_COMPACT_MODEL_FIRST_SEED=1234 VSO_COMPACT_MODEL_SEEDS=1 ./test_comp_image_compact_model
//
// Beside compaction, smaller random images are cut short at every block and
// inside their table, have each flush of a grow, a shrink and a compaction by
// copy fail in turn, and grow on a full disk (16, 8 and 2 cases: some seconds).
//
// A failing case names its seed. Images are sparse files whose header and table
// the test writes by their byte layout, so that a table for a disk of 2 TiB
// costs no writes; they live in /dev/shm where it has room.
#include "report/diskimage/test_compimage_support.h"
#include "support/PrivateMountNamespace.h"
#include "support/SmallDisk.h"

#include <array>
#include <cinttypes>
#include <cstdlib>

using namespace ditest;

namespace {

constexpr uint32_t kHeads = 16;
// A disk just under 2 TiB: a table of 2^29 entries with blocks of 8 sectors.
constexpr uint64_t kLargeDisk = 4294963200;

// The bytes the model writes into the block of `entry`: every sector starts
// with the seed, the entry and its place in the block; the rest of each sector
// is the seed's own pseudo-random bytes.
void FillData(uint8_t* out, uint32_t blockBytes, uint32_t seed, uint32_t entry)
{
    static thread_local uint32_t patternSeed = 0;
    static thread_local std::vector<uint8_t> pattern;
    if (pattern.empty() || patternSeed != seed) {
        pattern = Pattern(512, seed);
        patternSeed = seed;
    }
    for (uint32_t sector = 0; sector < blockBytes / 512; ++sector) {
        uint8_t* at = out + uint64_t(sector) * 512;
        std::memcpy(at, pattern.data(), 512);
        const uint32_t stamp[4] = {0x4D4F444Cu, seed, entry, sector};
        std::memcpy(at, stamp, sizeof(stamp));
    }
}

uint64_t MetadataBytesOf(uint64_t entries) { return (entries * 4 + 575) / 512 * 512; }

// A new image's data area starts at the metadata rounded up to a whole block.
uint64_t FirstBlockOf(uint64_t entries, uint32_t spb)
{
    const uint64_t block = uint64_t(spb) * 512;
    return (MetadataBytesOf(entries) + block - 1) / block * block / 512;
}

// An empty image written by its byte layout: the header, and the table and the
// room up to the first block as a hole of the sparse file.
bool MakeEmptyImage(const QString& path, uint64_t entries, uint32_t spb, uint64_t firstBlock)
{
    std::vector<uint8_t> header(64, 0);
    std::memcpy(header.data(), "WithoutFreeSpace", 16);
    const uint64_t total = entries * spb;
    PutLe32(&header, 16, 2);
    PutLe32(&header, 20, kHeads);
    PutLe32(&header, 24, static_cast<uint32_t>(total / (uint64_t(spb) * kHeads)));
    PutLe32(&header, 28, spb);
    PutLe32(&header, 32, static_cast<uint32_t>(entries));
    PutLe32(&header, 36, static_cast<uint32_t>(total));
    PutLe32(&header, 48, static_cast<uint32_t>(firstBlock));
    return MakeSparseFile(path, firstBlock * 512) && RawWrite(path, 0, header.data(), header.size());
}

// What the virtual disk holds: per entry, whether its block carries the model's data.
struct Model {
    uint32_t m_Seed = 0;
    uint32_t m_Spb = 0;
    uint64_t m_Entries = 0;
    std::vector<uint8_t> m_Data;
    // Entries that read these bytes instead (a block another entry's place gave them).
    std::map<uint64_t, std::vector<uint8_t>> m_Other;

    uint32_t BlockBytes() const { return m_Spb * 512; }
    uint64_t DataBlocks() const { return uint64_t(std::count(m_Data.begin(), m_Data.end(), 1)); }
};

// Compares the first `entries` entries of the open image with the model: each
// allocated one on a block of its own inside the file, holding the model's bytes.
::testing::AssertionResult MatchesModel(CCompImage* image, const Model& model, uint64_t entries)
{
    std::vector<BLOCKS_TABLE> elements(entries, BLOCKS_TABLE{0, 0xFFFF, 7});
    std::list<BLOCKS_TABLE*> tables{elements.data()};
    const VSO_RESULT filled = image->FillTable(0, 0, &tables, static_cast<uint32_t>(entries), model.m_Spb, model.m_Spb,
                                               1, 7, true);
    if (filled != VSO_ERR_SUCCESS)
        return ::testing::AssertionFailure() << "FillTable answers 0x" << std::hex << filled;
    const uint32_t blockBytes = model.BlockBytes();
    // Kept from call to call: blocks of 8 MiB, allocated and zeroed afresh, cost more than the comparison.
    static AlignedBuffer read, expected, zeros;
    if (zeros.Size() < blockBytes && !(read.AllocateUnzeroed(blockBytes) && expected.AllocateUnzeroed(blockBytes) &&
                                       zeros.Allocate(blockBytes)))
        return ::testing::AssertionFailure() << "no memory for blocks of " << blockBytes << " bytes";
    std::vector<uint64_t> places;
    for (uint64_t entry = 0; entry < entries; ++entry) {
        const uint64_t at = elements[entry].m_Offset;
        const auto other = model.m_Other.find(entry);
        if (at == 0) {
            const bool zeros =
                other == model.m_Other.end()
                    ? !model.m_Data[entry]
                    : std::all_of(other->second.begin(), other->second.end(), [](uint8_t b) { return b == 0; });
            if (!zeros)
                return ::testing::AssertionFailure() << "block " << entry << " of data is no longer allocated";
            continue;
        }
        places.push_back(at);
        const VSO_RESULT result = image->ReadDirect(read.Data(), blockBytes, at);
        if (result != VSO_ERR_SUCCESS)
            return ::testing::AssertionFailure() << "block " << entry << " at sector " << at << " reads 0x" << std::hex
                                                 << result;
        const uint8_t* want = zeros.Data();
        if (other != model.m_Other.end()) {
            want = other->second.data();
        } else if (model.m_Data[entry]) {
            FillData(expected.Data(), blockBytes, model.m_Seed, static_cast<uint32_t>(entry));
            want = expected.Data();
        }
        if (std::memcmp(read.Data(), want, blockBytes) != 0) {
            const uint8_t* got = read.Data();
            const size_t where = std::mismatch(got, got + blockBytes, want).first - got;
            uint32_t stamp[4];
            std::memcpy(stamp, got + where / 512 * 512, sizeof(stamp));
            return ::testing::AssertionFailure()
                   << "block " << entry << " at sector " << at << " differs from byte " << where
                   << "; its sector there is stamped entry " << stamp[2] << " sector " << stamp[3]
                   << (stamp[0] == 0x4D4F444Cu ? "" : " (no stamp)") << "; the model holds "
                   << (model.m_Data[entry] ? "data" : "zeros");
        }
    }
    std::sort(places.begin(), places.end());
    if (std::adjacent_find(places.begin(), places.end()) != places.end())
        return ::testing::AssertionFailure() << "two entries share a block";
    return ::testing::AssertionSuccess();
}

// The image holds the model and says it is consistent.
::testing::AssertionResult SoundAndMatching(CCompImage* image, const Model& model, uint64_t entries)
{
    ::testing::AssertionResult matches = MatchesModel(image, model, entries);
    if (!matches)
        return matches;
    const VSO_RESULT checked = image->CheckConsistency(0, nullptr, 0);
    if (checked != VSO_ERR_SUCCESS || !image->GetCheckReport().Clean())
        return ::testing::AssertionFailure() << "CheckConsistency answers 0x" << std::hex << checked;
    return ::testing::AssertionSuccess();
}

// Closes the image, opens it again for writing and compares once more.
::testing::AssertionResult SameAfterReopen(CCompImage* image, const QString& path, const Model& model,
                                           uint64_t entries, bool check = true)
{
    const VSO_RESULT closed = image->Close();
    if (closed != VSO_ERR_SUCCESS)
        return ::testing::AssertionFailure() << "Close answers 0x" << std::hex << closed;
    const RawHeader header = ReadRawHeader(path);
    if (header.m_InUse != 0)
        return ::testing::AssertionFailure() << "the in-use marker stays after Close";
    const VSO_RESULT opened = image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0);
    if (opened != VSO_ERR_SUCCESS)
        return ::testing::AssertionFailure() << "Open answers 0x" << std::hex << opened;
    return check ? SoundAndMatching(image, model, entries) : MatchesModel(image, model, entries);
}

// The file holds the data area's start and one block per block of data, no more.
::testing::AssertionResult FullyCompacted(const QString& path, const Model& model)
{
    const RawHeader header = ReadRawHeader(path);
    const uint64_t first = header.m_FirstBlock ? header.m_FirstBlock : MetadataBytesOf(header.m_BlockCount) / 512;
    const uint64_t expected = first * 512 + model.DataBlocks() * model.BlockBytes();
    if (FileSize(path) != expected)
        return ::testing::AssertionFailure() << "the file has " << FileSize(path) << " bytes, not " << expected << " ("
                                             << model.DataBlocks() << " blocks of data from sector " << first << ")";
    return ::testing::AssertionSuccess();
}

enum class Mode { kLowSpace, kRoom, kCopying, kInterrupted, kBitmap };

const char* NameOf(Mode mode)
{
    switch (mode) {
    case Mode::kLowSpace:
        return "in place, no room for a copy";
    case Mode::kRoom:
        return "in place, room for a copy";
    case Mode::kCopying:
        return "by copy";
    case Mode::kInterrupted:
        return "interrupted and resumed";
    case Mode::kBitmap:
        return "by bitmap";
    }
    return "?";
}

// Runs the procedure of one mode that needs no stop: low space, room, copying.
void Choose(TestCompImage* image, Mode mode)
{
    image->m_FreeSpace = mode == Mode::kLowSpace ? 0 : ~uint64_t(0);
    image->m_PrefersCopying = mode == Mode::kCopying;
}

// Memory where the host has a tmpfs with room (the images are up to some
// hundred MiB), so that the direct transfers wait for no device.
QString MemoryFolder()
{
    struct statfs fs;
    const char* shm = "/dev/shm";
    if (IsTmpfs(shm) && ::access(shm, W_OK) == 0 && ::statfs(shm, &fs) == 0 &&
        uint64_t(fs.f_bavail) * fs.f_bsize >= 1 * GiB)
        return shm;
    return QString();
}

class CompImageCompactModelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    TempFolder m_Dir{MemoryFolder()};
};

} // namespace

namespace {

// One block more than a read run, the first two of them zeros: the moves that
// fill the two holes take their blocks from both ends of the run's buffers.
struct RunRow {
    uint32_t spb;
    uint32_t blocks;
    uint64_t diskSectors;  // rounded down to whole blocks
    std::vector<Mode> modes;
};

const std::vector<Mode> kEveryProcedure = {Mode::kRoom, Mode::kLowSpace, Mode::kCopying};
// A large table is read whole by every compaction and check: those rows
// run the failing case alone, in place with room for a copy.
const RunRow kRunRows[] = {
    {2048, 33, 2097152, kEveryProcedure},                 // a disk of 1 GiB, blocks of 1 MiB
    {2048, 32, 2097152, kEveryProcedure},                 // one read run exactly
    {2048, 33, kLargeDisk, {Mode::kRoom, Mode::kCopying}},
    {16384, 5, kLargeDisk, kEveryProcedure},              // blocks of 8 MiB
    {16384, 33, kLargeDisk, {Mode::kRoom}},
    {128, 513, kLargeDisk, {Mode::kRoom}},                // blocks of 64 KiB, a table of 128 MiB
    {128, 513, 2097152, kEveryProcedure},
    {128, 33, 2097152, kEveryProcedure},
    {8, 8193, kLargeDisk, {Mode::kRoom}},                 // blocks of 4 KiB, a table of 2 GiB
    {8, 8193, 2097152, kEveryProcedure},
    {8, 33, 2097152, kEveryProcedure},
};

// Every row in every one of its procedures: one case each, so that shards spread them.
std::vector<std::pair<const RunRow*, Mode>> RunRowsByProcedure()
{
    std::vector<std::pair<const RunRow*, Mode>> cases;
    for (const RunRow& row : kRunRows)
        for (const Mode mode : row.modes)
            cases.emplace_back(&row, mode);
    return cases;
}

class CompImageCompactRunTest : public CompImageCompactModelTest, public ::testing::WithParamInterface<size_t> {};

} // namespace

TEST_P(CompImageCompactRunTest, TheBlocksPastOneReadRunSurviveInEveryProcedure)
{
    const auto [rowOf, mode] = RunRowsByProcedure()[GetParam()];
    const RunRow& row = *rowOf;
    SCOPED_TRACE(::testing::Message() << row.blocks << " blocks of " << row.spb << " sectors on a disk of "
                                      << row.diskSectors << " sectors, " << NameOf(mode));
    const QString path = m_Dir.File(QString("row%1.img").arg(GetParam() + 1));
    Model model;
    model.m_Seed = static_cast<uint32_t>(GetParam()) + 1;
    model.m_Spb = row.spb;
    model.m_Entries = row.diskSectors / row.spb;
    model.m_Data.assign(row.blocks, 1);
    model.m_Data[0] = model.m_Data[1] = 0;
    ASSERT_TRUE(MakeEmptyImage(path, model.m_Entries, row.spb, FirstBlockOf(model.m_Entries, row.spb)));
    CompImagePtr image(new TestCompImage());
    ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    // Written block by block, as a guest writes them; the first two wiped.
    AlignedBuffer block(model.BlockBytes());
    for (uint32_t entry = 0; entry < row.blocks; ++entry) {
        if (model.m_Data[entry])
            FillData(block.Data(), model.BlockBytes(), model.m_Seed, entry);
        else
            std::memset(block.Data(), 0, model.BlockBytes());
        uint64_t created = 0;
        ASSERT_EQ(image->CreateBlock(uint64_t(entry) * row.spb, &created, block.Data(), model.BlockBytes()),
                  VSO_ERR_SUCCESS);
    }
    ASSERT_EQ(image->FlushCache(), VSO_ERR_SUCCESS);
    ASSERT_TRUE(MatchesModel(image.get(), model, row.blocks));

    Choose(image.get(), mode);
    ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
    EXPECT_TRUE(MatchesModel(image.get(), model, row.blocks));
    EXPECT_TRUE(FullyCompacted(path, model));
    // The check, once, on the image opened again. A table of GiBs it
    // reads twice, longer than all the rest: there the written entries
    // on blocks of their own and the file's length stand for it.
    const bool check = MetadataBytesOf(model.m_Entries) <= 256 * MiB;
    EXPECT_TRUE(SameAfterReopen(image.get(), path, model, row.blocks, check));
    image->Close();
    QFile::remove(path);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, CompImageCompactRunTest, ::testing::Range(size_t(0), RunRowsByProcedure().size()));

namespace {

// A random image: its table, its data area's start, and per place of the data
// area the entry that refers to it (or none) and whether it holds zeros.
struct Layout {
    uint32_t m_Spb = 0;
    uint64_t m_Entries = 0;
    uint64_t m_FirstBlock = 0;
    uint32_t m_RunBytes = 0;          // the in-place read run (0: the library's own)
    std::vector<int64_t> m_SlotEntry; // -1: a block no entry refers to
    std::vector<bool> m_SlotZero;
};

uint32_t Below(std::mt19937& random, uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(random() % n); }

Layout RandomLayout(std::mt19937& random)
{
    Layout layout;
    // Block sizes spread over the whole range, small ones most often.
    static const uint32_t kSizes[] = {8, 8, 9, 16, 24, 63, 64, 128, 129, 1000, 2048, 4096, 16384};
    layout.m_Spb = kSizes[Below(random, sizeof(kSizes) / sizeof(kSizes[0]))];
    const uint32_t blockBytes = layout.m_Spb * 512;
    // A few MiB of blocks at most, in read runs of 1 to 40 blocks (or the
    // library's own run); mostly between one and four runs of blocks, where
    // the two ends of the in-place procedure meet inside their buffers.
    const uint32_t maxPlaces = std::max<uint32_t>(3, std::min<uint32_t>(160, (4u << 20) / blockBytes));
    const uint32_t run = 1 + Below(random, std::min<uint32_t>(40, maxPlaces));
    layout.m_RunBytes = Below(random, 8) == 0 ? 0 : run * blockBytes;
    uint32_t places = 1 + Below(random, maxPlaces);
    if (Below(random, 4) != 0 && run < maxPlaces)
        places = run + 1 + Below(random, std::min(maxPlaces, 4 * run) - run);

    // Zero blocks: none, all, one run at the start (as a wiped disk has them),
    // one run anywhere, several runs, or scattered at any density.
    layout.m_SlotZero.assign(places, false);
    const uint32_t kind = Below(random, 7);
    if (kind == 1) {
        layout.m_SlotZero.assign(places, true);
    } else if (kind == 2 || kind == 3) {
        std::fill(layout.m_SlotZero.begin(), layout.m_SlotZero.begin() + 1 + Below(random, places), true);
    } else if (kind == 4 || kind == 5) {
        const uint32_t runs = kind == 4 ? 1 : 2 + Below(random, 4);
        for (uint32_t r = 0; r < runs; ++r) {
            const uint32_t length = 1 + Below(random, kind == 4 ? places : std::max<uint32_t>(1, places / 3));
            const uint32_t start = Below(random, places - length + 1);
            std::fill(layout.m_SlotZero.begin() + start, layout.m_SlotZero.begin() + start + length, true);
        }
    } else if (kind == 6) {
        const uint32_t percent = Below(random, 101);
        for (uint32_t s = 0; s < places; ++s)
            layout.m_SlotZero[s] = Below(random, 100) < percent;
    }

    // Entries: a table at least as long as the blocks, sometimes much longer
    // (a table of several MiB: more than one window of the copy's table).
    const uint64_t maxEntries = 0xFFFFFFFFull / layout.m_Spb;
    uint64_t entries = places + Below(random, 2 * places + 1);
    if (Below(random, 8) == 0)
        entries += Below(random, 400000);
    layout.m_Entries = std::min<uint64_t>(entries, maxEntries);
    std::vector<int64_t> owners(layout.m_Entries);
    for (uint64_t e = 0; e < owners.size(); ++e)
        owners[e] = int64_t(e);
    // Which entries get blocks: mostly the first ones, sometimes spread over the table.
    if (Below(random, 2) == 0)
        std::shuffle(owners.begin(), owners.end(), random);
    else
        std::shuffle(owners.begin(), owners.begin() + std::min<uint64_t>(owners.size(), places + places / 2), random);
    layout.m_SlotEntry.assign(owners.begin(), owners.begin() + places);
    // A few blocks no entry refers to (left by a crash between a block and its entry).
    if (Below(random, 4) == 0) {
        const uint32_t leaked = 1 + Below(random, 3);
        for (uint32_t k = 0; k < leaked; ++k)
            layout.m_SlotEntry[Below(random, places)] = -1;
    }

    // The data area where a new image has it, or further on (after a resize),
    // off the block grid of the metadata.
    layout.m_FirstBlock = FirstBlockOf(layout.m_Entries, layout.m_Spb);
    if (Below(random, 3) == 0)
        layout.m_FirstBlock =
            MetadataBytesOf(layout.m_Entries) / 512 + Below(random, std::min<uint32_t>(3 * layout.m_Spb, 2048));
    return layout;
}

// Writes the layout's image without the library and answers the model of its disk.
::testing::AssertionResult BuildImage(const QString& path, const Layout& layout, uint32_t seed, Model* model)
{
    model->m_Seed = seed;
    model->m_Spb = layout.m_Spb;
    model->m_Entries = layout.m_Entries;
    model->m_Data.assign(layout.m_Entries, 0);
    if (!MakeEmptyImage(path, layout.m_Entries, layout.m_Spb, layout.m_FirstBlock))
        return ::testing::AssertionFailure() << "can't write " << path.toStdString();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return ::testing::AssertionFailure() << "can't open " << path.toStdString();
    const uint32_t blockBytes = layout.m_Spb * 512;
    std::vector<uint8_t> block(blockBytes);
    bool written = true;
    for (size_t slot = 0; slot < layout.m_SlotEntry.size() && written; ++slot) {
        const int64_t entry = layout.m_SlotEntry[slot];
        const uint64_t sector = layout.m_FirstBlock + uint64_t(slot) * layout.m_Spb;
        // A block of zeros is a hole of the sparse file.
        if (!layout.m_SlotZero[slot]) {
            FillData(block.data(), blockBytes, seed, static_cast<uint32_t>(entry < 0 ? 0xFFFFFFFF : entry));
            written = ::pwrite(fd, block.data(), blockBytes, off_t(sector * 512)) == ssize_t(blockBytes);
        }
        if (entry < 0)
            continue;
        uint8_t value[4];
        for (int i = 0; i < 4; ++i)
            value[i] = static_cast<uint8_t>(sector >> (8 * i));
        written = written && ::pwrite(fd, value, 4, off_t(64 + 4 * entry)) == 4;
        model->m_Data[entry] = layout.m_SlotZero[slot] ? 0 : 1;
    }
    const uint64_t end = (layout.m_FirstBlock + uint64_t(layout.m_SlotEntry.size()) * layout.m_Spb) * 512;
    written = written && ::ftruncate(fd, off_t(end)) == 0;
    written = ::close(fd) == 0 && written;
    if (!written)
        return ::testing::AssertionFailure() << "can't write the blocks of " << path.toStdString();
    return ::testing::AssertionSuccess();
}

// Flushes that only say they did: the order of writes is what is tested here
// (the power-loss tests prove what reaches the disk), and hundreds of
// compactions would otherwise wait for the device.
class NoFlushSyscalls : public CFileSyscalls {
public:
    int FSync(int) override { return 0; }
};

uint32_t EnvNumber(const char* name, uint32_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The seeds in groups, one case each, so that shards spread them.
constexpr uint32_t kSeedGroups = 6;

class CompImageCompactSeedsTest : public CompImageCompactModelTest, public ::testing::WithParamInterface<uint32_t> {};

} // namespace

TEST_P(CompImageCompactSeedsTest, RandomLayoutsKeepEveryBlockInEveryMode)
{
    const uint32_t firstSeed = EnvNumber("VSO_COMPACT_MODEL_FIRST_SEED", 1);
    const uint32_t seeds = EnvNumber("VSO_COMPACT_MODEL_SEEDS", 60);
    const uint32_t perGroup = (seeds + kSeedGroups - 1) / kSeedGroups;
    const uint32_t from = firstSeed + GetParam() * perGroup;
    const uint32_t to = std::min(firstSeed + seeds, from + perGroup);
    NoFlushSyscalls calls;
    ScopedSyscalls scoped(&calls);
    for (uint32_t seed = from; seed < to; ++seed) {
        std::mt19937 random(seed);
        const Layout layout = RandomLayout(random);
        for (const Mode mode : {Mode::kLowSpace, Mode::kRoom, Mode::kCopying, Mode::kInterrupted, Mode::kBitmap}) {
            SCOPED_TRACE(::testing::Message()
                         << "seed " << seed << ", " << NameOf(mode) << ": " << layout.m_SlotEntry.size()
                         << " blocks of " << layout.m_Spb << " sectors, " << layout.m_Entries << " entries, data from "
                         << layout.m_FirstBlock << ", run of " << layout.m_RunBytes / 512 / layout.m_Spb << " blocks");
            const QString path = m_Dir.File(QString("model%1.img").arg(seed));
            Model model;
            ASSERT_TRUE(BuildImage(path, layout, seed, &model));
            CompImagePtr image(new TestCompImage());
            image->m_RunBytes = layout.m_RunBytes;
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            ASSERT_TRUE(MatchesModel(image.get(), model, model.m_Entries));
            const uint64_t sizeBefore = FileSize(path);

            if (mode == Mode::kBitmap) {
                // Unused blocks are dropped: the model reads zeros there.
                std::vector<uint8_t> bitmap((model.m_Entries + 7) / 8, 0);
                const uint32_t percent = Below(random, 101);
                for (uint64_t e = 0; e < model.m_Entries; ++e) {
                    if (Below(random, 100) < percent)
                        bitmap[e / 8] |= uint8_t(0x80 >> (e % 8));
                    else
                        model.m_Data[e] = 0;
                }
                ASSERT_EQ(image->Compact(bitmap.data(), layout.m_Spb, nullptr, 0), VSO_ERR_SUCCESS);
                EXPECT_LE(FileSize(path), sizeBefore);
            } else if (mode == Mode::kInterrupted) {
                const Mode procedure = std::array<Mode, 3>{Mode::kLowSpace, Mode::kRoom, Mode::kCopying}[Below(random, 3)];
                SCOPED_TRACE(NameOf(procedure));
                Choose(image.get(), procedure);
                ProgressRecord progress;
                progress.m_InterruptAt = static_cast<int>(Below(random, 2 * uint32_t(layout.m_SlotEntry.size()) + 2));
                const VSO_RESULT stopped = image->Compact(&RecordProgress, UserOf(&progress));
                const bool cancelled = progress.m_Interrupted && procedure != Mode::kLowSpace;
                ASSERT_EQ(stopped, cancelled ? VSO_ERR_DISK_USER_INTERRUPTED : VSO_ERR_SUCCESS);
                EXPECT_TRUE(SoundAndMatching(image.get(), model, model.m_Entries));
                EXPECT_TRUE(LayoutIsConsistent(path));
                EXPECT_TRUE(SameAfterReopen(image.get(), path, model, model.m_Entries));
                // Resumed to the end.
                ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
                EXPECT_TRUE(FullyCompacted(path, model));
            } else {
                Choose(image.get(), mode);
                ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
                EXPECT_TRUE(FullyCompacted(path, model));
            }
            EXPECT_TRUE(SoundAndMatching(image.get(), model, model.m_Entries));
            EXPECT_TRUE(LayoutIsConsistent(path));
            EXPECT_TRUE(SameAfterReopen(image.get(), path, model, model.m_Entries));
            image->Close();
            QFile::remove(path);
            if (HasFatalFailure() || HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SeedGroups, CompImageCompactSeedsTest, ::testing::Range(uint32_t(0), kSeedGroups));

namespace {

// A small random image for the cases that copy it once per step: up to a dozen
// blocks of 1 to 128 sectors, a table of one or several sectors.
Layout SmallLayout(std::mt19937& random)
{
    Layout layout;
    static const uint32_t kSizes[] = {1, 1, 8, 9, 63, 128};
    layout.m_Spb = kSizes[Below(random, sizeof(kSizes) / sizeof(kSizes[0]))];
    const uint32_t places = 2 + Below(random, 11);
    layout.m_Entries = places + Below(random, 2 * places + 1);
    if (Below(random, 4) == 0)
        layout.m_Entries += Below(random, 3000);
    layout.m_SlotZero.assign(places, false);
    for (uint32_t s = 0; s < places; ++s)
        layout.m_SlotZero[s] = Below(random, 4) == 0;
    std::vector<int64_t> owners(layout.m_Entries);
    for (uint64_t e = 0; e < owners.size(); ++e)
        owners[e] = int64_t(e);
    std::shuffle(owners.begin(), owners.end(), random);
    layout.m_SlotEntry.assign(owners.begin(), owners.begin() + places);
    if (Below(random, 3) == 0)
        layout.m_SlotEntry[Below(random, places)] = -1;
    layout.m_FirstBlock = FirstBlockOf(layout.m_Entries, layout.m_Spb);
    if (Below(random, 3) == 0)
        layout.m_FirstBlock = MetadataBytesOf(layout.m_Entries) / 512 + Below(random, 3 * layout.m_Spb);
    return layout;
}

bool CopyImage(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The small random image of a seed, written at `m_Base`; `m_Random` goes on
// from where the layout left it.
struct SmallImage {
    std::mt19937 m_Random;
    Layout m_Layout;
    Model m_Model;
    QString m_Base;
};

::testing::AssertionResult BuildSmallImage(const QString& base, uint32_t seed, SmallImage* image)
{
    image->m_Random.seed(seed);
    image->m_Layout = SmallLayout(image->m_Random);
    image->m_Base = base;
    return BuildImage(base, image->m_Layout, seed, &image->m_Model);
}

// Writes the model's data of `entry` into a new block of the open image.
VSO_RESULT WriteBack(CCompImage* image, Model* model, uint32_t entry)
{
    AlignedBuffer block(model->BlockBytes());
    FillData(block.Data(), model->BlockBytes(), model->m_Seed, entry);
    uint64_t created = 0;
    model->m_Data[entry] = 1;
    return image->CreateBlock(uint64_t(entry) * model->m_Spb, &created, block.Data(), model->BlockBytes());
}

} // namespace

// An image closed cleanly, then its file cut (a copy or a transfer that
// stopped): at every block of its data area, inside its last block and inside
// its table. Opened for reading it is refused and left as it is; opened for
// writing it is repaired (logged), the cut blocks read as unallocated, and the
// blocks written again take places no other entry names.
TEST_F(CompImageCompactModelTest, AFileCutShortIsNeverReadAsDataNorHandsOutAPlaceAnEntryNames)
{
    NoFlushSyscalls calls;
    ScopedSyscalls scoped(&calls);
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SmallImage small;
        ASSERT_TRUE(BuildSmallImage(m_Dir.File(QString("cut%1.img").arg(seed)), seed, &small));
        auto& [random, layout, model, base] = small;
        const uint64_t spb = layout.m_Spb;
        const uint64_t tableEnd = 64 + 4 * layout.m_Entries;
        std::vector<uint64_t> cuts;
        for (size_t slot = 0; slot < layout.m_SlotEntry.size(); ++slot)
            cuts.push_back((layout.m_FirstBlock + slot * spb) * 512);
        // Inside the last block, where an entry reaches past the end (a cut
        // inside a block no entry refers to leaves only room).
        if (spb > 1 && layout.m_SlotEntry.back() >= 0)
            cuts.push_back(FileSize(base) - 512);
        cuts.push_back(64);
        cuts.push_back(64 + Below(random, 4 * uint32_t(layout.m_Entries)));
        cuts.push_back(tableEnd - 1);
        for (const uint64_t cut : cuts) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << layout.m_SlotEntry.size() << " blocks of "
                                              << spb << " sectors, " << layout.m_Entries << " entries, data from "
                                              << layout.m_FirstBlock << ", cut at byte " << cut);
            const bool tableCut = cut < tableEnd;
            Model left = model;
            std::vector<uint32_t> cutEntries;
            for (size_t slot = 0; slot < layout.m_SlotEntry.size(); ++slot) {
                const int64_t entry = layout.m_SlotEntry[slot];
                if (entry >= 0 && (layout.m_FirstBlock + (slot + 1) * spb) * 512 > cut) {
                    cutEntries.push_back(static_cast<uint32_t>(entry));
                    left.m_Data[entry] = 0;
                }
            }
            const bool damaged = tableCut || !cutEntries.empty();
            const QString path = m_Dir.File("cut.img");
            ASSERT_TRUE(CopyImage(base, path));
            ASSERT_TRUE(TruncateFile(path, cut));
            const std::vector<uint8_t> bytes = RawRead(path, 0, cut);
            {
                LogCapture log;
                CompImagePtr image(new TestCompImage());
                const VSO_RESULT opened = image->Open(path, DISK_OPEN_READ, 0);
                if (damaged) {
                    EXPECT_EQ(opened, VSO_ERR_DISK_IMAGES_CORRUPTED) << std::hex << opened;
                    EXPECT_TRUE(log.Contains("is cut short"));
                } else {
                    ASSERT_EQ(opened, VSO_ERR_SUCCESS);
                    EXPECT_TRUE(MatchesModel(image.get(), model, model.m_Entries));
                }
            }
            EXPECT_EQ(FileSize(path), cut);
            EXPECT_EQ(RawRead(path, 0, cut), bytes);
            {
                LogCapture log;
                CompImagePtr image(new TestCompImage());
                ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
                EXPECT_EQ(log.Contains("is cut short"), damaged);
                EXPECT_EQ(log.Contains("Disk was fixed"), damaged);
                EXPECT_TRUE(SoundAndMatching(image.get(), left, left.m_Entries));
                for (const uint32_t entry : cutEntries)
                    ASSERT_EQ(WriteBack(image.get(), &left, entry), VSO_ERR_SUCCESS);
                EXPECT_TRUE(SoundAndMatching(image.get(), left, left.m_Entries));
                EXPECT_TRUE(SameAfterReopen(image.get(), path, left, left.m_Entries));
                EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
            }
            EXPECT_TRUE(LayoutIsConsistent(path));
            if (HasFailure())
                return;
        }
        QFile::remove(base);
    }
}

// Each flush inside a grow, a shrink and a compaction by copy fails in turn
// (the first, the second, ... until one runs through): the operation answers
// it, a failed grow leaves the disk's size as it was, and the image, opened
// again, holds every block it kept.
TEST_F(CompImageCompactModelTest, AFailedFlushAtAnyStepOfAResizeOrACopyIsAnsweredAndLosesNoBlock)
{
    enum class Op { kGrow, kShrink, kCopy };
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SmallImage small;
        ASSERT_TRUE(BuildSmallImage(m_Dir.File(QString("flush%1.img").arg(seed)), seed, &small));
        auto& [random, layout, model, base] = small;
        const uint64_t spb = layout.m_Spb;
        const uint64_t oldEntries = layout.m_Entries;
        // A grow past the room before the first block, so that blocks move.
        const uint64_t room = (layout.m_FirstBlock * 512 - (64 + 4 * oldEntries)) / 4;
        const uint64_t grown =
            oldEntries + room + 1 + Below(random, uint32_t(layout.m_SlotEntry.size() * spb * 128) + 1);
        const uint64_t shrunk = 1 + Below(random, uint32_t(oldEntries - 1));
        for (const Op op : {Op::kGrow, Op::kShrink, Op::kCopy}) {
            int folderFlushes = 0;
            for (int n = 0;; ++n) {
                const char* what = op == Op::kGrow ? "grow to " : op == Op::kShrink ? "shrink to " : "copy";
                SCOPED_TRACE(::testing::Message()
                             << "seed " << seed << ", " << what
                             << (op == Op::kGrow ? grown : op == Op::kShrink ? shrunk : 0) << ": "
                             << layout.m_SlotEntry.size() << " blocks of " << spb << " sectors, " << oldEntries
                             << " entries, data from " << layout.m_FirstBlock << "; flush " << n << " fails");
                ASSERT_LT(n, 500);
                const QString path = m_Dir.File("flush.img");
                ASSERT_TRUE(CopyImage(base, path));
                CompImagePtr image(new TestCompImage());
                image->m_PrefersCopying = true;
                ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
                ScriptedSyscalls calls;
                int seen = 0;
                calls.m_Fail = [&](const ScriptedSyscalls::Call& call) { return call.m_Kind == 's' && seen++ == n; };
                LogCapture log;
                VSO_RESULT result = VSO_ERR_SUCCESS;
                {
                    ScopedSyscalls scoped(&calls);
                    if (op == Op::kGrow) {
                        const DiskParameters params = Geometry(grown * spb, layout.m_Spb);
                        result = image->IncreaseCapacity(&params, nullptr, 0);
                    } else if (op == Op::kShrink) {
                        result = image->DecreaseCapacity(shrunk * spb, nullptr, 0);
                    } else {
                        result = image->Compact(nullptr, 0);
                    }
                }
                const std::string kinds = calls.Kinds();
                const bool failed = seen > n;
                if (!failed) {
                    EXPECT_EQ(result, VSO_ERR_SUCCESS) << std::hex << result;
                } else if (op == Op::kCopy) {
                    EXPECT_TRUE(VSO_FAILED(result));
                    // The flush of the folder after the rename: the copy stands, the line says so.
                    const size_t renamed = kinds.find('n');
                    if (renamed != std::string::npos && kinds.find('s', renamed) != std::string::npos &&
                        size_t(std::count(kinds.begin(), kinds.begin() + kinds.find('s', renamed), 's')) == size_t(n)) {
                        ++folderFlushes;
                        EXPECT_EQ(result, VSO_ERR_DISK_FSYNC_FAILED) << std::hex << result;
                        EXPECT_TRUE(log.Contains("is in place"));
                        EXPECT_TRUE(MatchesModel(image.get(), model, oldEntries));
                    }
                } else {
                    EXPECT_EQ(result, VSO_ERR_DISK_FSYNC_FAILED) << std::hex << result;
                }
                if (failed && op == Op::kGrow && image->IsFileOpened()) {
                    DiskParameters params;
                    ASSERT_EQ(image->GetParameters(&params), VSO_ERR_SUCCESS);
                    EXPECT_EQ(params.m_Sectors, oldEntries * spb);
                }
                image->Close();
                ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
                DiskParameters params;
                ASSERT_EQ(image->GetParameters(&params), VSO_ERR_SUCCESS);
                uint64_t expected = oldEntries;
                if (op == Op::kGrow && !failed)
                    expected = grown;
                if (op == Op::kShrink && !failed)
                    expected = shrunk;
                if (op != Op::kShrink || !failed) {
                    EXPECT_EQ(params.m_Sectors, expected * spb);
                }
                // A shrink that failed may have dropped any of the entries it was to drop.
                const uint64_t kept = op == Op::kShrink ? shrunk : oldEntries;
                EXPECT_TRUE(SoundAndMatching(image.get(), model, kept));
                EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
                EXPECT_TRUE(LayoutIsConsistent(path));
                if (HasFailure() || !failed)
                    break;
            }
            if (op == Op::kCopy) {
                EXPECT_EQ(folderFlushes, 1);
            }
            if (HasFailure())
                return;
        }
        QFile::remove(base);
    }
}

// A grow on a disk that keeps 0, 1, 2, ... pages free until one is enough,
// with blocks of one sector (the new table reaches past the end of the file,
// which is lengthened first) and of eight (blocks inside the new table move to
// the end): every failure is the full disk's code, the disk keeps its size, and
// the image, opened again, holds every block.
TEST_F(CompImageCompactModelTest, AGrowOnAFullDiskAnswersTheFullDisksCodeAndKeepsTheSize)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    TempFolder dir;
    ASSERT_TRUE(dir.Valid());
    testsupport::SmallDisk disk(QFile::encodeName(dir.Path()).toStdString(), 4 * MiB);
    ASSERT_TRUE(disk.Mounted()) << disk.Why();
    struct Row {
        uint32_t spb;
        uint32_t blocks;
        uint32_t written;
        uint32_t grownBlocks;
    };
    const Row rows[] = {
        {1, 2000, 10, 7000},
        {8, 8000, 12, 16000},
    };
    for (const Row& row : rows) {
        int failures = 0;
        for (uint32_t pages = 0;; ++pages) {
            SCOPED_TRACE(::testing::Message() << "blocks of " << row.spb << " sectors, " << pages << " pages free");
            ASSERT_LT(pages, 64u);
            const QString path = dir.File("grow.img");
            QFile::remove(path);
            Model model;
            model.m_Seed = 100 + row.spb;
            model.m_Spb = row.spb;
            model.m_Entries = row.blocks;
            model.m_Data.assign(row.blocks, 0);
            CompImagePtr image(new TestCompImage());
            const DiskParameters params = Geometry(uint64_t(row.blocks) * row.spb, row.spb);
            ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
            for (uint32_t entry = 0; entry < row.written; ++entry)
                ASSERT_EQ(WriteBack(image.get(), &model, entry), VSO_ERR_SUCCESS);
            ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
            const QString reserve = dir.File("reserve");
            const std::vector<uint8_t> room(size_t(pages) * 4096, 0);
            QFile::remove(reserve);
            ASSERT_TRUE(MakeSparseFile(reserve, 0));
            ASSERT_TRUE(room.empty() || RawWrite(reserve, 0, room.data(), room.size()));
            ASSERT_TRUE(disk.Fill());
            ASSERT_TRUE(QFile::remove(reserve));

            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            const DiskParameters grown = Geometry(uint64_t(row.grownBlocks) * row.spb, row.spb);
            const VSO_RESULT result = image->IncreaseCapacity(&grown, nullptr, 0);
            DiskParameters now;
            ASSERT_EQ(image->GetParameters(&now), VSO_ERR_SUCCESS);
            ASSERT_TRUE(disk.Free());
            if (result == VSO_ERR_SUCCESS) {
                EXPECT_EQ(now.m_Sectors, uint64_t(row.grownBlocks) * row.spb);
            } else {
                ++failures;
                EXPECT_EQ(result, VSO_ERR_DISK_INSUFFICIENT_SPACE) << std::hex << result;
                EXPECT_EQ(now.m_Sectors, uint64_t(row.blocks) * row.spb);
            }
            image->Close();
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            EXPECT_TRUE(SoundAndMatching(image.get(), model, row.blocks));
            EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
            EXPECT_TRUE(LayoutIsConsistent(path));
            if (HasFailure())
                return;
            if (result == VSO_ERR_SUCCESS)
                break;
        }
        // The room ran out at more than one step of the grow.
        EXPECT_GT(failures, 1);
    }
}

// A cleanly closed image whose table another program edited: an entry pointed
// at another entry's block, into the table, into the room after it or off the
// block grid. Opened for reading it is refused and left as it is; opened for
// writing it is repaired (logged): the entry reads zeros, or a copy of what it
// named, and writing it changes no other block. The image then shrinks and
// grows again over junk left after its table, each block keeping its data and
// each new one reading zeros.
TEST_F(CompImageCompactModelTest, AHandEditedTableIsNeverReadOrWrittenThroughAndResizesKeepEveryBlock)
{
    enum class Edit { kShared, kTable, kRoom, kOffGrid };
    const char* const names[] = {"another entry's block", "a sector of the table", "the room after the table",
                                 "a place off the block grid"};
    NoFlushSyscalls calls;
    ScopedSyscalls scoped(&calls);
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SmallImage small;
        ASSERT_TRUE(BuildSmallImage(m_Dir.File(QString("edit%1.img").arg(seed)), seed, &small));
        auto& [random, layout, model, base] = small;
        const uint64_t spb = layout.m_Spb;
        const uint64_t metaSectors = MetadataBytesOf(layout.m_Entries) / 512;
        std::vector<size_t> owned;  // slots an entry refers to, the last slot left out
        for (size_t slot = 0; slot + 1 < layout.m_SlotEntry.size(); ++slot)
            if (layout.m_SlotEntry[slot] >= 0)
                owned.push_back(slot);
        for (const Edit edit : {Edit::kShared, Edit::kTable, Edit::kRoom, Edit::kOffGrid}) {
            uint64_t value = 0;
            if (edit == Edit::kTable && metaSectors > 1)
                value = 1 + Below(random, uint32_t(metaSectors - 1));
            if (edit == Edit::kRoom && layout.m_FirstBlock > metaSectors)
                value = metaSectors + Below(random, uint32_t(layout.m_FirstBlock - metaSectors));
            if ((edit == Edit::kShared || (edit == Edit::kOffGrid && spb > 1)) && !owned.empty()) {
                const size_t slot = owned[Below(random, uint32_t(owned.size()))];
                value = layout.m_FirstBlock + slot * spb;
                if (edit == Edit::kOffGrid)
                    value += 1 + Below(random, uint32_t(spb - 1));
            }
            if (value == 0)
                continue;
            const uint32_t entry = Below(random, uint32_t(layout.m_Entries));
            if (layout.m_Entries < 2 || ReadRawTable(base, uint32_t(layout.m_Entries))[entry] == value)
                continue;
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << layout.m_SlotEntry.size() << " blocks of "
                                              << spb << " sectors, " << layout.m_Entries << " entries, data from "
                                              << layout.m_FirstBlock << "; entry " << entry << " names "
                                              << names[int(edit)] << " (sector " << value << ")");
            const QString path = m_Dir.File("edited.img");
            ASSERT_TRUE(CopyImage(base, path));
            ASSERT_TRUE(RawWrite32(path, 64 + 4 * entry, static_cast<uint32_t>(value)));
            Model edited = model;
            edited.m_Data[entry] = 0;
            if (edit == Edit::kShared || edit == Edit::kOffGrid)
                edited.m_Other[entry] = RawRead(path, value * 512, spb * 512);
            const std::vector<uint8_t> bytes = RawRead(path, 0, FileSize(path));
            {
                LogCapture log;
                CompImagePtr image(new TestCompImage());
                EXPECT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_IMAGES_CORRUPTED);
                EXPECT_TRUE(log.Contains("names sector " + std::to_string(value)));
            }
            EXPECT_EQ(RawRead(path, 0, FileSize(path)), bytes);

            LogCapture log;
            CompImagePtr image(new TestCompImage());
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            EXPECT_TRUE(log.Contains("checking and repairing it"));
            EXPECT_TRUE(SoundAndMatching(image.get(), edited, edited.m_Entries));
            // The entry written: the model's data there, every other block as it was.
            VirtualDisk disk(image.get());
            AlignedBuffer block(edited.BlockBytes());
            FillData(block.Data(), edited.BlockBytes(), edited.m_Seed, entry);
            ASSERT_EQ(disk.Write(uint64_t(entry) * spb, block.Data(), spb), VSO_ERR_SUCCESS);
            edited.m_Other.erase(entry);
            edited.m_Data[entry] = 1;
            EXPECT_TRUE(SoundAndMatching(image.get(), edited, edited.m_Entries));

            // Shrunk, then grown over junk: the places of blocks in the slots after
            // the table that the grow takes.
            const uint64_t kept = 1 + Below(random, uint32_t(edited.m_Entries - 1));
            ASSERT_EQ(image->DecreaseCapacity(kept * spb, nullptr, 0), VSO_ERR_SUCCESS);
            EXPECT_TRUE(SoundAndMatching(image.get(), edited, kept));
            const RawHeader header = ReadRawHeader(path);
            const uint64_t first = header.m_FirstBlock;
            const std::vector<uint32_t> table = ReadRawTable(path, uint32_t(kept));
            const uint64_t room = (first * 512 - (64 + 4 * kept)) / 4;
            std::vector<uint32_t> places;
            for (const uint32_t place : table)
                if (place != 0)
                    places.push_back(place);
            if (places.empty())
                places.push_back(static_cast<uint32_t>(first));
            const uint64_t grown = kept + 1 + Below(random, uint32_t(2 * room + 2));
            for (uint64_t slot = kept; slot < std::min(grown, kept + room); ++slot)
                ASSERT_TRUE(RawWrite32(path, 64 + 4 * slot, places[slot % places.size()]));
            const DiskParameters params = Geometry(grown * spb, layout.m_Spb);
            ASSERT_EQ(image->IncreaseCapacity(&params, nullptr, 0), VSO_ERR_SUCCESS);
            edited.m_Entries = grown;
            edited.m_Data.resize(kept);
            edited.m_Data.resize(grown, 0);
            EXPECT_TRUE(SoundAndMatching(image.get(), edited, grown));
            EXPECT_TRUE(SameAfterReopen(image.get(), path, edited, grown));
            EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
            EXPECT_TRUE(LayoutIsConsistent(path));
            if (HasFailure())
                return;
        }
        QFile::remove(base);
    }
}
