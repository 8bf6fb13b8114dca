// Power failures at any point of an expanding image's work: every write, cut,
// flush and rename is recorded, and sampled crash states (the file at one
// flush plus any subset of the later writes) are opened with repair. Each must
// hold every write flushed before the failure; every other sector reads one of
// the values it held since.
#include "report/diskimage/power_loss_support.h"
#include "report/diskimage/test_compimage_support.h"

#include <QDir>

#include <set>

using namespace ditest;

namespace {

// A sector's contents say which write put them there: its tag and its own number.
void FillSector(uint8_t* sector, uint32_t tag, uint64_t number)
{
    // The upper half of the word holds the tag and the lower half the sector's number, so tag 3 on
    // sector 5 gives 0x0000000300000005. Tag 0 gives an all-zero word with no number in it, the
    // same bytes as a sector nobody wrote. The other tags start at 1, so even sector 0 gets a
    // nonzero word.
    const uint64_t word = tag == 0 ? 0 : (uint64_t(tag) << 32) | (number & 0xFFFFFFFFu);
    for (int i = 0; i < 64; ++i)
        std::memcpy(sector + 8 * i, &word, 8);
}

// The tag of a sector, or all ones for contents no write made.
uint32_t TagOf(const uint8_t* sector, uint64_t number)
{
    uint64_t word;
    std::memcpy(&word, sector, 8);
    // The 64 words of a sector must be equal. One that differs means the sector mixes two
    // contents, which no single write here produces.
    for (int i = 1; i < 64; ++i)
        if (std::memcmp(sector + 8 * i, &word, 8) != 0)
            return ~0u;
    // Zeros are accepted for any sector, because a zero write carries no number to compare.
    if (word == 0)
        return 0;
    // A sector that holds another sector's data keeps a plausible tag but the wrong number: sector
    // 9 reading 0x0000000300000005 is data of sector 5 in the wrong place, so it must not count as
    // tag 3.
    if ((word & 0xFFFFFFFFu) != (number & 0xFFFFFFFFu))
        return ~0u;
    return static_cast<uint32_t>(word >> 32);
}

enum OpKind { kWriteOp, kFlushOp, kGrowOp, kShrinkOp, kCompactCopyOp, kCompactInPlaceOp, kCompactBitmapOp, kReopenOp };

// One step of a workload. A test fills in the kind and its arguments; Run adds the extent while it
// executes the step.
struct Op {
    explicit Op(OpKind kind) : m_Kind(kind) {}
    OpKind m_Kind;
    uint64_t m_Start = 0, m_Count = 0;  // write: sectors; resize: new size in sectors
    uint32_t m_Tag = 0;
    std::vector<uint32_t> m_Dropped;    // bitmap compaction: the blocks marked unused
    // Both are event counts of the recorder: events m_Begin up to but not including m_End belong
    // to this operation. An operation that records nothing has both equal.
    size_t m_Begin = 0, m_End = 0;      // the record's extent of the operation
};

// Everything but a plain write counts as a durability point: once it has completed, nothing older
// may come back. A new kind added to OpKind falls under this rule unless it is excluded here.
bool Flushes(OpKind kind) { return kind != kWriteOp; }

// What each sector may read after a failure at a cut.
struct Expectation {
    // Indexed by sector up to the workload's largest size, so sectors beyond the present end of
    // the disk have an entry too.
    std::vector<std::set<uint32_t>> m_Allowed;
    // The two differ only when the cut falls inside a resize; the disk may then have either size.
    uint64_t m_MinSectors = 0, m_MaxSectors = 0;
};

// The operations of one test together with the model of what they promise. The extents in m_Ops
// come from Run, so At means something only after the workload has been executed.
class Workload {
public:
    Workload(uint64_t sectors, uint32_t spb, uint64_t maxSectors)
        : m_Sectors(sectors), m_Spb(spb), m_MaxSectors(maxSectors)
    {
    }

    std::vector<Op> m_Ops;
    uint64_t m_Sectors;
    uint32_t m_Spb;
    uint64_t m_MaxSectors;

    // Replays the operations that began before the cut. `current` holds the newest completed value
    // of each sector, while the allowed set gathers every value since the last durability point.
    // If tag 1 was written and flushed and a write of tag 2 is cut midway, current stays 1 and the
    // set is {1, 2}.
    Expectation At(size_t cut, uint64_t startSectors) const
    {
        Expectation expect;
        std::vector<uint32_t> current(m_MaxSectors, 0);
        expect.m_Allowed.assign(m_MaxSectors, std::set<uint32_t>{0});
        uint64_t size = startSectors;
        expect.m_MinSectors = expect.m_MaxSectors = size;
        // A shrink discards everything from its new end on, so those sectors must read zeros if
        // the disk grows again. When the shrink was cut short, zero only joins the values that
        // were possible before.
        auto zeroFrom = [&](uint64_t from, bool done) {
            for (uint64_t s = from; s < m_MaxSectors; ++s) {
                if (done)
                    current[s] = 0;
                expect.m_Allowed[s].insert(0);
            }
        };
        // Turns block numbers into sector ranges: with 8 sectors per block, block 5 covers sectors
        // 40 to 47. The blocks must lie within m_MaxSectors, since the index is not checked.
        auto zeroBlocks = [&](const std::vector<uint32_t>& blocks, bool done) {
            for (uint32_t block : blocks)
                for (uint64_t s = uint64_t(block) * m_Spb; s < uint64_t(block + 1) * m_Spb; ++s) {
                    if (done)
                        current[s] = 0;
                    expect.m_Allowed[s].insert(0);
                }
        };
        for (const Op& op : m_Ops) {
            // An operation that begins at the cut has none of its events in the state. The extents
            // follow one another in order, so all later operations can be skipped as well.
            if (op.m_Begin >= cut)
                break;
            // An end equal to the cut still counts as done, because the cut keeps every event
            // before it. At most the last operation replayed can be unfinished: the next one
            // begins no earlier than this one's end and so stops the loop.
            const bool done = op.m_End <= cut;
            switch (op.m_Kind) {
            case kWriteOp:
                for (uint64_t s = op.m_Start; s < op.m_Start + op.m_Count; ++s) {
                    if (done)
                        current[s] = op.m_Tag;
                    // The new tag is added without removing the old ones, even for a completed
                    // write: until something flushes it, the failure may still lose it.
                    expect.m_Allowed[s].insert(op.m_Tag);
                }
                break;
            case kShrinkOp:
                zeroFrom(op.m_Count, done);
                break;
            case kCompactBitmapOp:
                zeroBlocks(op.m_Dropped, done);
                break;
            // The other kinds must leave the contents as they were. Growing needs no case either,
            // since sectors past the old end already stand at zero in the model.
            default: break;
            }
            if (op.m_Kind == kGrowOp || op.m_Kind == kShrinkOp) {
                if (done) {
                    size = op.m_Count;
                    expect.m_MinSectors = expect.m_MaxSectors = size;
                } else {
                    // A resize cut midway may show the old or the new size. A shrink from 400 to
                    // 300 sectors gives the range 300 to 400.
                    expect.m_MinSectors = std::min(size, op.m_Count);
                    expect.m_MaxSectors = std::max(size, op.m_Count);
                }
            }
            // A completed durability point reduces each set to the newest value. After tags 1 and
            // 2 were written to a sector and flushed, only 2 is allowed, and reading 1 would be a
            // lost write.
            if (done && Flushes(op.m_Kind))
                for (uint64_t s = 0; s < m_MaxSectors; ++s)
                    expect.m_Allowed[s] = {current[s]};
        }
        return expect;
    }
};

// Keeps two folders apart: the recorder watches "work", where the workload runs, and each crash
// state is written to "state" and opened there. A test runs its workload once and then checks many
// states of that one record.
class CompImagePowerLossTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.Valid());
        ASSERT_TRUE(QDir().mkpath(m_Dir.File("work")));
        ASSERT_TRUE(QDir().mkpath(m_Dir.File("state")));
        m_Path = m_Dir.File("work/disk.img");
        m_StatePath = m_Dir.File("state/disk.img");
    }

    // Called before a recorder is installed, so creating the image is not part of the record and
    // the cuts start from a complete, empty image.
    void CreateImage(uint64_t sectors, uint32_t spb)
    {
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(sectors, spb);
        ASSERT_EQ(image->Create(m_Path, &params, nullptr, 0), VSO_ERR_SUCCESS);
    }

    // Runs the operations on the image while `recorder` watches.
    void Run(Workload* work, PowerLossSyscalls* recorder, TestCompImage* image)
    {
        VirtualDisk disk(image);
        for (Op& op : work->m_Ops) {
            // Taken before the operation makes its first call, so that a cut at this number leaves
            // out the whole operation.
            op.m_Begin = recorder->Now();
            recorder->Mark(op.m_Kind);
            VSO_RESULT result = VSO_ERR_SUCCESS;
            switch (op.m_Kind) {
            case kWriteOp: {
                std::vector<uint8_t> data(op.m_Count * 512);
                for (uint64_t i = 0; i < op.m_Count; ++i)
                    FillSector(data.data() + 512 * i, op.m_Tag, op.m_Start + i);
                result = disk.Write(op.m_Start, data.data(), op.m_Count);
                break;
            }
            case kFlushOp: result = image->FlushCache(); break;
            case kGrowOp: {
                DiskParameters params = Geometry(op.m_Count, work->m_Spb);
                result = image->IncreaseCapacity(&params, nullptr, 0);
                break;
            }
            case kShrinkOp: result = image->DecreaseCapacity(op.m_Count, nullptr, 0); break;
            case kCompactCopyOp:
                // Selects the way Compact works for this one call; the in-place case below sets it
                // back, so the order of the two in a workload doesn't matter.
                image->m_PrefersCopying = true;
                result = image->Compact(nullptr, 0);
                break;
            case kCompactInPlaceOp:
                image->m_PrefersCopying = false;
                result = image->Compact(nullptr, 0);
                break;
            case kCompactBitmapOp: {
                DiskParameters params;
                // The size is asked from the image, not taken from the workload, because an
                // earlier operation may have resized the disk.
                image->GetParameters(&params);
                const uint32_t blocks = static_cast<uint32_t>(params.m_Sectors / work->m_Spb);
                // A set bit marks a block in use. The length is rounded up to whole bytes, so 64
                // blocks take 8 bytes and 65 would take 9.
                std::vector<uint8_t> bitmap((blocks + 7) / 8, 0xFF);
                // Bits count from the top of each byte: block 5 clears 0x04 in byte 0, and block
                // 30 clears 0x02 in byte 3.
                for (uint32_t block : op.m_Dropped)
                    bitmap[block / 8] &= static_cast<uint8_t>(~(0x80u >> (block % 8)));
                result = image->Compact(bitmap.data(), work->m_Spb, nullptr, 0);
                break;
            }
            case kReopenOp:
                result = image->Close();
                // Opens again only after a successful close; otherwise the result of the open
                // would hide the close error from the check below.
                if (VSO_SUCCEEDED(result))
                    result = image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0);
                break;
            }
            // The operation's index is computed from its address, which works only because the
            // loop takes each Op by reference. The same reference lets the extent be stored in the
            // workload.
            ASSERT_EQ(result, VSO_ERR_SUCCESS) << "operation " << (&op - work->m_Ops.data());
            // A resize or a reopen may have changed the image under the disk object, and the next
            // write goes through it.
            disk.Refresh();
            op.m_End = recorder->Now();
        }
    }

    // Opens the state as the next user would (with repair) and reads the whole
    // disk grown to `maxSectors`.
    ::testing::AssertionResult OpenState(const std::vector<uint8_t>& bytes, uint64_t maxSectors, uint32_t spb,
                                         uint64_t* sectors, std::vector<uint8_t>* contents)
    {
        QFile::remove(m_StatePath);
        {
            // The file lives in a block of its own so that it is closed, and its buffered bytes
            // written out, before the image opens the path.
            QFile file(m_StatePath);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()))
                return ::testing::AssertionFailure() << "can't write the state";
        }
        CompImagePtr image(new TestCompImage());
        VSO_RESULT result = image->Open(m_StatePath, DISK_OPEN_READ | DISK_OPEN_WRITE, 0);
        if (result != VSO_ERR_SUCCESS)
            return ::testing::AssertionFailure() << "open: " << std::hex << result;
        // The open has repaired what it found; a separate check must then find nothing left to
        // complain about, even where the contents would happen to read well.
        result = image->CheckConsistency(0, nullptr, 0);
        if (result != VSO_ERR_SUCCESS)
            return ::testing::AssertionFailure() << "not consistent after the repair: " << std::hex << result;
        VirtualDisk disk(image.get());
        *sectors = disk.Sectors();
        // Growing a shrunken disk back makes the dropped sectors readable, so old data that
        // survived a shrink shows up. The size was passed out above, before this growth changes
        // it.
        if (disk.Sectors() < maxSectors) {
            DiskParameters params = Geometry(maxSectors, spb);
            result = image->IncreaseCapacity(&params, nullptr, 0);
            if (result != VSO_ERR_SUCCESS)
                return ::testing::AssertionFailure() << "grow back: " << std::hex << result;
            disk.Refresh();
        }
        *contents = disk.ReadAll();
        // Callers index the contents by sector up to maxSectors, so a short read has to end here.
        if (contents->size() != maxSectors * 512)
            return ::testing::AssertionFailure() << "can't read the disk";
        return ::testing::AssertionSuccess();
    }

    // Checks `samples` crash states of the record (every operation's ends among them).
    void CheckStates(const Workload& work, const PowerLossSyscalls& recorder, uint64_t startSectors, uint32_t seed,
                     size_t samples)
    {
        // A fixed seed draws the same cuts and the same choice of unflushed writes on each run, so
        // a failing state can be produced again.
        std::mt19937 random(seed);
        std::vector<size_t> cuts;
        for (const Op& op : work.m_Ops) {
            // The ends of each operation are the cuts where the model changes: at m_Begin nothing
            // of it has happened, at m_End all of it has.
            cuts.push_back(op.m_Begin);
            cuts.push_back(op.m_End);
        }
        const size_t events = recorder.Now();
        // The modulus is one more than the number of events, so a cut may also fall after the last
        // one: 100 events give cuts from 0 to 100.
        for (size_t i = 0; i < samples; ++i)
            cuts.push_back(random() % (events + 1));
        CheckCuts(work, recorder, startSectors, &random, cuts);
    }

    void CheckCuts(const Workload& work, const PowerLossSyscalls& recorder, uint64_t startSectors,
                   std::mt19937* drawn, const std::vector<size_t>& cuts)
    {
        // One generator runs through all the cuts. A cut listed twice therefore draws its
        // unflushed writes anew and can give two different states.
        std::mt19937& random = *drawn;
        const size_t events = recorder.Now();
        for (size_t cut : cuts) {
            SCOPED_TRACE(::testing::Message() << "cut at event " << cut << " of " << events);
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(recorder.StateAt(cut, "disk.img", &random, &bytes));
            const Expectation expect = work.At(cut, startSectors);
            uint64_t sectors = 0;
            std::vector<uint8_t> contents;
            ASSERT_TRUE(OpenState(bytes, work.m_MaxSectors, work.m_Spb, &sectors, &contents));
            EXPECT_GE(sectors, expect.m_MinSectors);
            EXPECT_LE(sectors, expect.m_MaxSectors);
            for (uint64_t s = 0; s < work.m_MaxSectors; ++s) {
                const uint32_t tag = TagOf(contents.data() + 512 * s, s);
                if (!expect.m_Allowed[s].count(tag)) {
                    ADD_FAILURE() << "sector " << s << " reads tag " << tag << ", allowed "
                                  << ::testing::PrintToString(expect.m_Allowed[s]);
                    // Stops at the first wrong sector, leaving out the later cuts too: one
                    // misplaced block would otherwise report every sector in it.
                    return;
                }
            }
        }
    }

    TempFolder m_Dir;
    QString m_Path;
    QString m_StatePath;
};

// Random writes of up to a few blocks; about one in five writes zeros.
void AddWrites(Workload* work, std::mt19937* random, size_t count, uint64_t sectors, uint32_t* tag)
{
    for (size_t i = 0; i < count; ++i) {
        Op op(kWriteOp);
        // The disk must not be empty, as the modulus would then be zero.
        op.m_Start = (*random)() % sectors;
        // From 1 to 2 * spb + 2 sectors, cut off at the end of the disk. With 8 per block that is
        // 1 to 18, enough for partial blocks at both ends with a whole one between; starting at
        // sector 1020 of 1024 leaves at most 4.
        op.m_Count = std::min<uint64_t>(1 + (*random)() % (2 * work->m_Spb + 2), sectors - op.m_Start);
        // The counter advances only for data writes, so each of them has a tag of its own and a
        // sector tells exactly which write it shows. The caller keeps the counter across calls for
        // the same reason.
        op.m_Tag = (*random)() % 5 == 0 ? 0 : (*tag)++;
        work->m_Ops.push_back(op);
        if ((*random)() % 4 == 0)
            work->m_Ops.push_back(Op(kFlushOp));
    }
}

} // namespace

TEST_F(CompImagePowerLossTest, WritesFlushesAndReopens)
{
    const uint32_t spbs[] = {8, 63, 1};
    for (uint32_t spb : spbs) {
        SCOPED_TRACE(::testing::Message() << spb << " sectors per block");
        // Rounds down to whole blocks: 63 sectors per block give 16 blocks, or 1008 sectors, while
        // 8 and 1 give the full 1024.
        const uint64_t sectors = uint64_t(1024 / spb) * spb;
        CreateImage(sectors, spb);
        Workload work(sectors, spb, sectors);
        std::mt19937 random(spb);
        uint32_t tag = 1;
        AddWrites(&work, &random, 30, sectors, &tag);
        work.m_Ops.push_back(Op(kReopenOp));
        AddWrites(&work, &random, 10, sectors, &tag);
        PowerLossSyscalls recorder(m_Dir.File("work"));
        {
            // Declared before the image, so the image is destroyed first and whatever it still
            // does then goes through the recorder.
            ScopedSyscalls scope(&recorder);
            CompImagePtr image(new TestCompImage());
            ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            Run(&work, &recorder, image.get());
        }
        CheckStates(work, recorder, sectors, spb, 25);
        // The next block size creates its image under the same name.
        QFile::remove(m_Path);
    }
}

TEST_F(CompImagePowerLossTest, GrowingMovesBlocksOutOfTheTable)
{
    // 64 blocks of one sector: the table must grow over the first data blocks.
    const uint32_t spb = 1;
    CreateImage(64, spb);
    // The model covers the largest size from the start, so the sectors gained by each growth are
    // already expected to read zeros.
    Workload work(64, spb, 1200);
    std::mt19937 random(7);
    uint32_t tag = 1;
    AddWrites(&work, &random, 25, 64, &tag);
    Op grow(kGrowOp);
    grow.m_Count = 600;
    work.m_Ops.push_back(grow);
    AddWrites(&work, &random, 10, 600, &tag);
    // The operation was copied into the workload, so the same variable can serve for the second
    // growth.
    grow.m_Count = 1200;
    work.m_Ops.push_back(grow);
    PowerLossSyscalls recorder(m_Dir.File("work"));
    {
        ScopedSyscalls scope(&recorder);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        Run(&work, &recorder, image.get());
    }
    CheckStates(work, recorder, 64, 7, 60);
}

TEST_F(CompImagePowerLossTest, ShrinkingLeavesNothingToComeBack)
{
    const uint32_t spb = 4;
    const uint64_t sectors = 400;
    CreateImage(sectors, spb);
    Workload work(sectors, spb, sectors);
    std::mt19937 random(11);
    uint32_t tag = 1;
    AddWrites(&work, &random, 40, sectors, &tag);
    for (uint64_t to : {uint64_t(300), uint64_t(120), uint64_t(0)}) {
        Op shrink(kShrinkOp);
        shrink.m_Count = to;
        work.m_Ops.push_back(shrink);
        // A disk of no sectors has nowhere to write, and AddWrites can't draw a start in it.
        if (to != 0)
            AddWrites(&work, &random, 6, to, &tag);
    }
    // Growing back to the full size puts the dropped sectors in reach again. Data written before a
    // completed shrink must not reappear in them, whatever the cut.
    Op grow(kGrowOp);
    grow.m_Count = sectors;
    work.m_Ops.push_back(grow);
    AddWrites(&work, &random, 5, sectors, &tag);
    PowerLossSyscalls recorder(m_Dir.File("work"));
    {
        ScopedSyscalls scope(&recorder);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        Run(&work, &recorder, image.get());
    }
    CheckStates(work, recorder, sectors, 11, 150);
}

TEST_F(CompImagePowerLossTest, EveryCompaction)
{
    const uint32_t spb = 8;
    const uint64_t sectors = 512;
    CreateImage(sectors, spb);
    Workload work(sectors, spb, sectors);
    std::mt19937 random(13);
    uint32_t tag = 1;
    AddWrites(&work, &random, 30, sectors, &tag);
    work.m_Ops.push_back(Op(kCompactInPlaceOp));
    AddWrites(&work, &random, 15, sectors, &tag);
    work.m_Ops.push_back(Op(kCompactCopyOp));
    AddWrites(&work, &random, 10, sectors, &tag);
    Op bitmap(kCompactBitmapOp);
    // With 8 sectors per block these are sectors 8 to 15, 40 to 55 and 240 to 247. They must read
    // zeros once the compaction is done, until a later write fills them.
    bitmap.m_Dropped = {1, 5, 6, 30};
    work.m_Ops.push_back(bitmap);
    AddWrites(&work, &random, 5, sectors, &tag);
    PowerLossSyscalls recorder(m_Dir.File("work"));
    {
        ScopedSyscalls scope(&recorder);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        Run(&work, &recorder, image.get());
    }
    CheckStates(work, recorder, sectors, 13, 150);
}

TEST_F(CompImagePowerLossTest, InPlaceCompactionLosesNothingWhereverItStops)
{
    // Small groups, so that the file holds many of them; a failure after every
    // recorded step, each twice with other unflushed writes kept.
    const uint32_t spb = 8;
    const uint64_t sectors = 512;
    CreateImage(sectors, spb);
    Workload work(sectors, spb, sectors);
    std::mt19937 random(21);
    uint32_t tag = 1;
    AddWrites(&work, &random, 40, sectors, &tag);
    // Zeros over every third block: holes all along the file.
    for (uint64_t block = 0; block < sectors / spb; block += 3) {
        // The tag stays at its default of 0, so the write carries zeros. Every third of 64 blocks
        // makes 22 such writes.
        Op zeros(kWriteOp);
        zeros.m_Start = block * spb;
        zeros.m_Count = spb;
        work.m_Ops.push_back(zeros);
    }
    AddWrites(&work, &random, 5, sectors, &tag);
    // Remembers the index, not a pointer: the operations pushed afterwards may move the vector's
    // elements.
    const size_t compaction = work.m_Ops.size();
    work.m_Ops.push_back(Op(kCompactInPlaceOp));
    AddWrites(&work, &random, 5, sectors, &tag);
    PowerLossSyscalls recorder(m_Dir.File("work"));
    {
        ScopedSyscalls scope(&recorder);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        // Three blocks of 4096 bytes, 12288 in all. It is set on the open image before the
        // workload reaches the compaction.
        image->m_RunBytes = 3 * spb * 512;
        Run(&work, &recorder, image.get());
    }
    const Op& op = work.m_Ops[compaction];
    std::vector<size_t> cuts;
    // Both ends are included, so the states run from the compaction not yet begun to the
    // compaction complete.
    for (size_t cut = op.m_Begin; cut <= op.m_End; ++cut) {
        cuts.push_back(cut);
        cuts.push_back(cut);
    }
    // The compaction did move blocks in several groups.
    size_t flushes = 0;
    // Counts the syncs recorded within the compaction. Too few would mean it finished in one or
    // two steps and the cuts above tested little.
    for (size_t i = op.m_Begin; i < op.m_End; ++i)
        flushes += recorder.Events()[i].m_Kind == PowerLossSyscalls::kSync;
    EXPECT_GE(flushes, 6u);
    CheckCuts(work, recorder, sectors, &random, cuts);
}

TEST_F(CompImagePowerLossTest, AnInterruptedRepairKeepsWhatTheRepairKeeps)
{
    // Unclean images from failures during writes; then failures during their repair.
    const uint32_t spb = 8;
    const uint64_t sectors = 512;
    CreateImage(sectors, spb);
    Workload work(sectors, spb, sectors);
    std::mt19937 random(17);
    uint32_t tag = 1;
    AddWrites(&work, &random, 40, sectors, &tag);
    PowerLossSyscalls recorder(m_Dir.File("work"));
    {
        ScopedSyscalls scope(&recorder);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        Run(&work, &recorder, image.get());
    }
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        // From 1 up to the whole record; cut 0 is left out, as it would only give the untouched
        // new image.
        const size_t cut = 1 + random() % recorder.Now();
        std::vector<uint8_t> unclean;
        ASSERT_TRUE(recorder.StateAt(cut, "disk.img", &random, &unclean));
        // Truncated and damaged tails too: a torn last block.
        if (round % 2 == 1 && unclean.size() > 4096 * 3)
            unclean.resize(unclean.size() - 512 * (1 + random() % 3));
        // The result of a repair nobody interrupted. Every interrupted repair further down is
        // measured against these bytes.
        uint64_t repairedSectors = 0;
        std::vector<uint8_t> repaired;
        ASSERT_TRUE(OpenState(unclean, sectors, spb, &repairedSectors, &repaired));
        // The model knows only about lost writes, not about a shortened file, so it is applied to
        // the even rounds that kept the full length.
        if (round % 2 == 0) {
            const Expectation expect = work.At(cut, sectors);
            for (uint64_t s = 0; s < sectors; ++s)
                ASSERT_TRUE(expect.m_Allowed[s].count(TagOf(repaired.data() + 512 * s, s))) << "sector " << s;
        }

        TempFolder repairDir;
        const QString path = repairDir.File("disk.img");
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(reinterpret_cast<const char*>(unclean.data()), qint64(unclean.size()));
        }
        // The unclean image is in the folder before the recorder is made and the calls are
        // replaced, so the record holds the repair alone and cut 0 is the unrepaired file.
        PowerLossSyscalls repairRecord(repairDir.Path());
        {
            ScopedSyscalls scope(&repairRecord);
            CompImagePtr image(new TestCompImage());
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        }
        for (int sample = 0; sample < 25; ++sample) {
            const size_t at = random() % (repairRecord.Now() + 1);
            SCOPED_TRACE(::testing::Message() << "repair cut at " << at << " of " << repairRecord.Now());
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(repairRecord.StateAt(at, "disk.img", &random, &bytes));
            uint64_t got = 0;
            std::vector<uint8_t> contents;
            ASSERT_TRUE(OpenState(bytes, sectors, spb, &got, &contents));
            // Stopping the repair anywhere and repairing again must give the same disk as a single
            // full repair. A difference means a first attempt destroyed something the second one
            // needed.
            ASSERT_EQ(FirstDifference(contents, repaired), -1);
        }
    }
}

TEST_F(CompImagePowerLossTest, ShrinkingToNothingDropsEveryEntryForGood)
{
    const uint32_t spb = 8;
    const uint64_t sectors = 90 * spb;
    CreateImage(sectors, spb);
    CompImagePtr image(new TestCompImage());
    ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
    {
        VirtualDisk disk(image.get());
        const std::vector<uint8_t> data = Pattern(sectors * 512, 3);
        ASSERT_EQ(disk.Write(0, data.data(), sectors), VSO_ERR_SUCCESS);
    }
    ASSERT_EQ(image->DecreaseCapacity(0, nullptr, 0), VSO_ERR_SUCCESS);
    DiskParameters params;
    ASSERT_EQ(image->GetParameters(&params), VSO_ERR_SUCCESS);
    EXPECT_EQ(params.m_Sectors, 0u);
    // The block table starts at byte 64 with 4 bytes per entry, so this reads the former entries
    // of all 90 blocks straight from the file. A leftover entry could bring its block back on the
    // next growth.
    const std::vector<uint8_t> room = RawRead(m_Path, 64, 90 * 4);
    EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](uint8_t b) { return b == 0; }));
    DiskParameters grown = Geometry(sectors, spb);
    ASSERT_EQ(image->IncreaseCapacity(&grown, nullptr, 0), VSO_ERR_SUCCESS);
    VirtualDisk disk(image.get());
    EXPECT_EQ(FirstDifference(disk.ReadAll(), std::vector<uint8_t>(sectors * 512, 0)), -1);
    // The layout check reads the file by its path, so the image is closed first.
    image->Close();
    EXPECT_TRUE(LayoutIsConsistent(m_Path));
}

TEST_F(CompImagePowerLossTest, AFailedFlushLeavesTheImageToBeChecked)
{
    CreateImage(512, 8);
    ScriptedSyscalls calls;
    {
        ScopedSyscalls scope(&calls);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        const std::vector<uint8_t> data = Pattern(64 * 512, 4);
        ASSERT_EQ(disk.Write(0, data.data(), 64), VSO_ERR_SUCCESS);
        // The write-back error shows at one flush only; later ones succeed, but
        // the image still answers the loss until it is opened again.
        bool failed = false;
        // Installed only after the open and the write, so their own syncs pass. The first sync
        // after this point fails and the flag lets the later ones through.
        calls.m_Fail = [&](const ScriptedSyscalls::Call& call) {
            if (call.m_Kind != 's' || failed)
                return false;
            failed = true;
            return true;
        };
        EXPECT_EQ(image->FlushCache(), VSO_ERR_DISK_FSYNC_FAILED);
        EXPECT_EQ(image->FlushCache(), VSO_ERR_DISK_FSYNC_FAILED);
        EXPECT_EQ(image->Close(), VSO_ERR_DISK_FSYNC_FAILED);
    }
    // The close reported an error and left the in-use marker in the header, so that the next
    // opener knows the contents need checking.
    EXPECT_EQ(ReadRawHeader(m_Path).m_InUse, 0x746F6E59u);
    CompImagePtr image(new TestCompImage());
    // With write sharing denied a reader gets in despite the marker. It must not clear it, and the
    // plain reader below shows that it didn't by still being told of the bad close.
    EXPECT_EQ(image->Open(m_Path, DISK_OPEN_READ | DISK_OPEN_DENY_WRITE_SHARE, 0), VSO_ERR_SUCCESS);
    image->Close();
    EXPECT_EQ(image->Open(m_Path, DISK_OPEN_READ, 0), VSO_ERR_DISK_INCORRECTLY_CLOSED);
}

TEST_F(CompImagePowerLossTest, CreateFailsWhenItsFlushFails)
{
    ScriptedSyscalls calls;
    calls.m_Fail = [](const ScriptedSyscalls::Call& call) { return call.m_Kind == 's'; };
    {
        ScopedSyscalls scope(&calls);
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(512, 8);
        EXPECT_EQ(image->Create(m_Path, &params, nullptr, 0), VSO_ERR_DISK_WRITE_FAILED);
    }
    // A failed creation takes its file away again, so a half-made image can't be mistaken for a
    // usable one.
    EXPECT_FALSE(QFile::exists(m_Path));
}
