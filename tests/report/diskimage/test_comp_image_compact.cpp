// Compaction of the expanding image: dropping zero blocks in place and through
// a copy, dropping blocks a bitmap marks unused; the order of writes, flushes and
// cuts that keeps each step safe; and the copy's all-or-nothing replacement.
#include "OrdinaryFile.h"
#include "report/diskimage/test_compimage_support.h"

#include <QDir>

#include <linux/fs.h>
#include <sys/stat.h>

#include <mutex>

using namespace ditest;

namespace {

// Room that must be left over besides the copy itself: 256 << 20 is 268435456 bytes. The procedure
// test sets free space to the file size plus this amount, give or take one byte, to hit both sides
// of the limit.
constexpr uint64_t kHeadroom = 256ull << 20;

// An image whose blocks follow `pattern`: 'D' data, 'Z' an allocated block of
// zeros, '.' unallocated; blocks are allocated in a shuffled order.
struct Built {
    // The bytes the virtual disk must read back, 512 per sector. Blocks of zeros and unallocated
    // blocks look alike here, which is why dropping the former must not change a read.
    std::vector<uint8_t> model;
    // Counts only the 'D' blocks, so a full compaction must leave exactly this many blocks in the
    // file.
    uint32_t dataBlocks = 0;
    // In sectors, as the header stores it; sizes in bytes need the factor 512.
    uint64_t firstBlock = 0;
};

// Creates the image through the caller's object and leaves it open, so a test can compact it at
// once. Failures are reported with EXPECT because the fatal ASSERT macros can't be used in a
// function that returns a value.
Built Build(TestCompImage* image, const QString& path, uint32_t spb, const std::string& pattern, uint32_t seed)
{
    Built built;
    const uint64_t sectors = uint64_t(pattern.size()) * spb;
    const DiskParameters params = Geometry(sectors, spb);
    EXPECT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
    built.firstBlock = ReadRawHeader(path).m_FirstBlock;
    built.model.assign(sectors * 512, 0);
    // Writing in shuffled order makes a block's place in the file differ from its place on the
    // disk. Compaction then has holes scattered through the file, and a mix-up of the two
    // numberings shows up in the reads.
    std::vector<uint32_t> order(pattern.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    VirtualDisk disk(image);
    for (uint32_t block : order) {
        if (pattern[block] == '.')
            continue;
        std::vector<uint8_t> data(spb * 512, 0);
        if (pattern[block] == 'D') {
            // Seed and block number both enter the pattern, for example 3002 for block 2 under
            // seed 3, so that data taken from a wrong block is noticed.
            data = Pattern(spb * 512, seed * 1000 + block);
            ++built.dataBlocks;
        }
        EXPECT_EQ(disk.Write(uint64_t(block) * spb, data.data(), spb), VSO_ERR_SUCCESS);
        std::copy(data.begin(), data.end(), built.model.begin() + uint64_t(block) * spb * 512);
    }
    // The new blocks' batch is on the disk: what the tests record starts from there.
    EXPECT_EQ(image->FlushCache(), VSO_ERR_SUCCESS);
    return built;
}

// Tells whether the last value reported was the finish mark or a negative error code. An empty
// record counts as not closed. The tests need the distinction because some successful procedures
// end with the finish mark and others do not.
bool HasClosingCall(const ProgressRecord& progress)
{
    return !progress.m_Values.empty() && (progress.m_Values.back() == PROGRESS_FINISHED || progress.m_Values.back() < 0);
}

// Packs one bit per block, the highest bit of each byte first: block 0 is 0x80 of byte 0, block 9
// is 0x40 of byte 1. The size rounds up to whole bytes, so 12650 blocks take 1582, and spare bits
// at the end stay 0.
std::vector<uint8_t> Bitmap(size_t blocks, const std::function<bool(size_t)>& used)
{
    std::vector<uint8_t> bitmap((blocks + 7) / 8, 0);
    for (size_t i = 0; i < blocks; ++i)
        if (used(i))
            bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
    return bitmap;
}

// Shows whether the path still names the same file. A copy renamed over the original brings
// another inode, while work in place keeps it. The result is 0 when stat fails.
ino_t Inode(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with a chmod value. It is 0 when stat fails.
mode_t Mode(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class CompImageCompactTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // folder.
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    TempFolder m_Dir;
};

} // namespace

// Runs every pattern through all three procedures and holds them to the same result: the same file
// size, the same disk contents and an image that still takes writes. Only the log line, the
// closing call and the inode may tell the procedures apart.
TEST_F(CompImageCompactTest, BothProceduresDropTheZeroBlocksAndKeepWhatTheDiskReads)
{
    struct Case {
        const char* pattern;
        uint32_t spb;
    };
    // The patterns cover mixed blocks, an image that shrinks to no blocks, one that never had any,
    // one with nothing to drop, and block sizes that are not powers of two (3 and 63 sectors).
    const Case cases[] = {
        {"DZ.DDZZ.D..ZDZD", 8}, {"ZZZZ", 8}, {"....", 8}, {"DDDD", 1}, {"Z.DZ.DZZD", 3}, {"D", 63}, {"ZD", 63},
    };
    enum Procedure { kLowSpace, kInPlace, kCopying };
    // Indexed by the enum above, so the two lists must stay in the same order.
    const char* const logged[] = {"through destructive procedure.", "Compact process run in place.",
                                  "Compact process run via copying."};
    int seed = 1;
    for (const Case& c : cases) {
        for (const Procedure procedure : {kLowSpace, kInPlace, kCopying}) {
            const bool inPlace = procedure != kCopying;
            SCOPED_TRACE(::testing::Message() << c.pattern << " spb " << c.spb << " " << logged[procedure]);
            // The seed also names the file. It is read here before Build advances it, so each run
            // gets a file and a shuffle of its own.
            const QString path = m_Dir.File(QString("zero-%1.img").arg(seed));
            CompImagePtr image(new TestCompImage());
            const Built built = Build(image.get(), path, c.spb, c.pattern, seed++);
            ::chmod(QFile::encodeName(path).constData(), 0600);
            const ino_t inode = Inode(path);
            // No free space forces the low-space run. With the largest value there is room for a
            // copy, and the preference set next decides between moving in place and copying.
            image->m_FreeSpace = procedure == kLowSpace ? 0 : ~uint64_t(0);
            image->m_PrefersCopying = procedure == kCopying;
            ProgressRecord progress;
            LogCapture log;
            ASSERT_EQ(image->Compact(&RecordProgress, UserOf(&progress)), VSO_ERR_SUCCESS);
            EXPECT_TRUE(log.Contains(logged[procedure]));
            // Only data blocks may remain. The first pattern has six of them at 8 sectors each, so
            // its file must end 48 sectors after the first block.
            EXPECT_EQ(FileSize(path), (built.firstBlock + uint64_t(built.dataBlocks) * c.spb) * 512);
            if (procedure == kLowSpace) {
                EXPECT_EQ(progress.m_Values.back(), PROGRESS_FINISHED);
                EXPECT_EQ(Inode(path), inode);
            } else if (inPlace) {
                // In place of the copy it answers as the copy: no closing call.
                EXPECT_FALSE(HasClosingCall(progress));
                EXPECT_EQ(Inode(path), inode);
            } else {
                // A successful copy makes no closing call; the file is a new one with the old rights.
                EXPECT_FALSE(HasClosingCall(progress));
                // The original and its copy exist side by side until the rename, so they can't
                // share an inode number.
                EXPECT_NE(Inode(path), inode);
                EXPECT_EQ(Mode(path), 0600u);
                EXPECT_FALSE(QFile::exists(path + ".tmp"));
                // The image stays open across the replacement, so the new file's header must carry
                // the in-use mark too; Close has to clear it, as checked further down.
                EXPECT_EQ(ReadRawHeader(path).m_InUse, 0x746F6E59u);
            }
            // Reads through the same image object without reopening it, so its own view of the
            // table and its file handle must have followed the new layout.
            VirtualDisk disk(image.get());
            EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
            EXPECT_TRUE(LayoutIsConsistent(path));
            EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
            // The compacted image keeps working.
            const std::vector<uint8_t> more = Pattern(c.spb * 512, 77);
            // In several patterns block 0 was dropped or never allocated, so this write needs a
            // new block in the compacted file. That shows allocation continues from the new end
            // without landing on a kept block.
            ASSERT_EQ(disk.Write(0, more.data(), c.spb), VSO_ERR_SUCCESS);
            std::vector<uint8_t> expected = built.model;
            std::copy(more.begin(), more.end(), expected.begin());
            EXPECT_EQ(FirstDifference(disk.ReadAll(), expected), -1);
            image->Close();
            EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
            EXPECT_TRUE(LayoutIsConsistent(path));
        }
    }
}

// Varies the free space by single bytes around the limit and checks the choice through the log and
// the inode. Room has to exceed the limit: an extra of 0 still counts as too little, an extra of 1
// is enough.
TEST_F(CompImageCompactTest, BlocksMoveInPlaceAndACopyIsMadeOnlyWhereTheyCannot)
{
    // Free space beyond the copy and its headroom allows a copy; it is made only
    // for a file whose blocks do not lie on its block grid.
    struct Case {
        const char* what;
        int64_t extra;    // free space less file size less 256 MiB
        bool offTheGrid;  // a stray byte after the last block
        const char* procedure;
        VSO_RESULT result;
    };
    const Case cases[] = {
        {"no room for a copy", 0, false, "destructive", VSO_ERR_SUCCESS},
        {"one byte short of room", -1, false, "destructive", VSO_ERR_SUCCESS},
        {"room for a copy", 1, false, "run in place", VSO_ERR_SUCCESS},
        {"free space unknown", INT64_MAX, false, "run in place", VSO_ERR_SUCCESS},
        {"off the grid with room", 1, true, "via copying", VSO_ERR_SUCCESS},
        {"off the grid without room", 0, true, "destructive", VSO_ERR_DISK_INVALID_FORMAT},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = m_Dir.File(QString("choice%1.img").arg(n++));
        Built built;
        {
            // This object goes out of scope before the file is altered, so the later Open meets
            // the stray byte as part of the file it finds.
            CompImagePtr image(new TestCompImage());
            built = Build(image.get(), path, 8, "DZD.", 3);
        }
        if (c.offTheGrid) {
            // One byte past the last block makes the data area no longer a whole number of blocks.
            // The in-place procedure refuses such a file, while the copy can still be made.
            ASSERT_TRUE(RawWrite(path, FileSize(path), "x", 1));
        }
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        const ino_t inode = Inode(path);
        // INT64_MAX stands for unknown free space and becomes the largest unsigned value.
        // Otherwise the sum is unsigned, and adding -1 wraps round to one byte less, which is the
        // case just short of room.
        image->m_FreeSpace = c.extra == INT64_MAX ? ~uint64_t(0) : FileSize(path) + kHeadroom + c.extra;
        LogCapture log;
        ASSERT_EQ(image->Compact(nullptr, 0), c.result);
        EXPECT_TRUE(log.Contains(c.procedure));
        // Both sides are booleans: the inode must stay the same exactly when the expected
        // procedure is not the copy.
        EXPECT_EQ(Inode(path) == inode, strcmp(c.procedure, "via copying") != 0);
        VirtualDisk disk(image.get());
        EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
        // A refused file must still read the same, but it keeps its size and its stray byte, so
        // size and layout are checked only after a success. Two data blocks of 8 sectors are left
        // from "DZD.".
        if (c.result == VSO_ERR_SUCCESS) {
            EXPECT_EQ(FileSize(path), (built.firstBlock + 2 * 8) * 512);
            EXPECT_TRUE(LayoutIsConsistent(path));
        }
    }
    CompImagePtr closed(new TestCompImage());
    ProgressRecord progress;
    // On an image that was never opened the callback must still get the error, once and with
    // nothing before it.
    EXPECT_EQ(closed->Compact(&RecordProgress, UserOf(&progress)), VSO_ERR_DISK_DISK_NOT_OPENED);
    EXPECT_EQ(progress.m_Values, std::vector<int>{VSO_ERR_DISK_DISK_NOT_OPENED});
}

// The checks have to come before the first write: after a refusal the file must match, byte for
// byte, what it was just after the damage.
TEST_F(CompImageCompactTest, InPlaceRefusesAMalformedFileBeforeWritingAnything)
{
    struct Case {
        const char* what;
        std::function<void(const QString&, uint64_t first)> damage;
        VSO_RESULT result;
    };
    // The second case edits the table directly. Entries are 4 bytes each from byte 64 on, so entry
    // 3 lies at byte 76; it gets the value of entry 0, and two allocated blocks then claim one
    // place.
    const Case cases[] = {
        {"data area not whole blocks", [](const QString& p, uint64_t) { RawWrite(p, FileSize(p), "x", 1); },
         VSO_ERR_DISK_INVALID_FORMAT},
        {"two entries on one block",
         [](const QString& p, uint64_t) { RawWrite32(p, 64 + 4 * 3, ReadRawTable(p, 1)[0]); },
         VSO_ERR_DISK_SHARED_BLOCK},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = m_Dir.File(QString("bad%1.img").arg(n++));
        uint64_t first = 0;
        {
            CompImagePtr image(new TestCompImage());
            first = Build(image.get(), path, 8, "DZ.Z", 5).firstBlock;
        }
        // Damaged by another program while the image is open: the open's own
        // look at the table found nothing to mend.
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        // The damage comes after Open, so Compact can report it only by looking at the file again
        // rather than relying on what was loaded earlier.
        c.damage(path, first);
        const std::vector<uint8_t> before = RawRead(path, 0, FileSize(path));
        image->m_FreeSpace = 0;
        ProgressRecord progress;
        EXPECT_EQ(image->Compact(&RecordProgress, UserOf(&progress)), c.result);
        // The error must reach the progress callback as its last value as well as the caller.
        EXPECT_EQ(progress.m_Values.back(), c.result);
        std::vector<uint8_t> after = RawRead(path, 0, FileSize(path));
        EXPECT_EQ(after, before);
        image->Close();
    }
}

// Makes two unreferenced blocks, one at the end of the file and one at the very first place, and
// expects both to be reclaimed together with the block of zeros.
TEST_F(CompImageCompactTest, InPlaceTakesBackBlocksThatNoEntryRefersTo)
{
    // A crash between appending a block and recording it leaves such a block at
    // the end; one in the middle is a hole like a block of zeros.
    const QString path = m_Dir.File("leaked.img");
    const std::string pattern = "DDZD";
    CompImagePtr image(new TestCompImage());
    const Built built = Build(image.get(), path, 8, pattern, 6);
    const std::vector<uint8_t> junk = Pattern(4096, 8);
    ASSERT_TRUE(RawWrite(path, FileSize(path), junk.data(), junk.size()));
    // The block at the first place loses its entry; its bytes stay in the file.
    const std::vector<uint32_t> table = ReadRawTable(path, 4);
    // The smallest entry belongs to the block stored first in the file. This works because the
    // pattern has no unallocated block, whose entry of 0 would otherwise be the minimum.
    const uint32_t victim = uint32_t(std::min_element(table.begin(), table.end()) - table.begin());
    ASSERT_EQ(table[victim], built.firstBlock);
    ASSERT_TRUE(RawWrite32(path, 64 + 4 * victim, 0));
    std::vector<uint8_t> model = built.model;
    // An entry of 0 means unallocated, so the victim must read as zeros from now on, whatever its
    // old bytes in the file say.
    std::fill(model.begin() + victim * 4096, model.begin() + (victim + 1) * 4096, 0);
    // The shuffle decides which block came first. If it is the 'Z', all three data blocks remain;
    // if it is a 'D', two do.
    const uint32_t dataLeft = built.dataBlocks - (pattern[victim] == 'D' ? 1 : 0);

    image->m_FreeSpace = 0;
    ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(FileSize(path), (built.firstBlock + dataLeft * 8) * 512);
    VirtualDisk disk(image.get());
    EXPECT_EQ(FirstDifference(disk.ReadAll(), model), -1);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

// Records the system calls of a single move and compares their exact order, since a wrong order
// would leave the same final file and show only after a crash.
TEST_F(CompImageCompactTest, InPlaceMakesEachMoveDurableBeforeTheNextStepDependsOnIt)
{
    // A block of zeros first and a data block after it: one move.
    const QString path = m_Dir.File("order.img");
    CompImagePtr image(new TestCompImage());
    const DiskParameters params = Geometry(16, 8);
    ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
    const uint64_t first = ReadRawHeader(path).m_FirstBlock;
    AlignedBuffer zeros(4096);
    AlignedBuffer data(4096);
    std::memset(data.Data(), 0x33, 4096);
    uint64_t at = 0;
    // The zeros are created first so that they take the first place in the file and the data lands
    // behind them; only then does the data block have to move.
    ASSERT_EQ(image->CreateBlock(0, &at, zeros.Data(), 4096), VSO_ERR_SUCCESS);
    ASSERT_EQ(image->CreateBlock(8, &at, data.Data(), 4096), VSO_ERR_SUCCESS);
    // Flushing here keeps the creation of the blocks out of the calls recorded below.
    ASSERT_EQ(image->FlushCache(), VSO_ERR_SUCCESS);
    image->m_FreeSpace = 0;
    ScriptedSyscalls calls;
    {
        ScopedSyscalls scoped(&calls);
        ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
    }
    // Each flush guards the step after it. The old entry must be gone before its place is
    // overwritten, or it would show another block's data; the copied bytes must be stored before
    // an entry points to them; and that entry must be stored before the cut, or the table could
    // still refer to a place beyond the end.
    std::string kinds;
    for (const auto& call : calls.m_Calls) {
        if (call.m_Kind == 'r')
            continue;
        kinds += call.m_Kind;
        // A write is followed by B when it goes to the first block's place, the target of the
        // move, and by M for any other offset, which here means the table.
        if (call.m_Kind == 'w')
            kinds += call.m_Offset == first * 512 ? "B" : "M";
    }
    // Old entry cleared, flush; block copied, flush; entry set, flush; cut.
    EXPECT_EQ(kinds, "wMswBswMst");
    EXPECT_EQ(ReadRawTable(path, 2), (std::vector<uint32_t>{0, uint32_t(first)}));
    EXPECT_EQ(FileSize(path), (first + 8) * 512);
}

// Repeats the compaction on fresh images, asking it to stop at callback 0, then 1, and so on,
// until a run finishes before the stop is reached. After each stop the closed and reopened image
// must be consistent and read the same.
TEST_F(CompImageCompactTest, AnInterruptedInPlaceCompactionLeavesAConsistentImage)
{
    // With too little room the in-place run is the chosen procedure and a stop is
    // a success; with room it stands in for the copy and answers as the copy does.
    struct Case {
        const char* what;
        uint64_t freeSpace;
        VSO_RESULT stopped;
    };
    const Case cases[] = {
        {"low disk space", 0, VSO_ERR_SUCCESS},
        {"room for a copy", ~uint64_t(0), VSO_ERR_DISK_USER_INTERRUPTED},
    };
    const std::string pattern = "ZDZZD.DZDZZD";
    for (const Case& c : cases) {
        // There is no upper bound here; the loop ends through the break at the bottom once the
        // callback was never asked to interrupt.
        for (int stop = 0;; ++stop) {
            SCOPED_TRACE(::testing::Message() << c.what << ", stop at call " << stop);
            const QString path = m_Dir.File(QString("stop%1-%2.img").arg(c.freeSpace != 0).arg(stop));
            CompImagePtr image(new TestCompImage());
            const Built built = Build(image.get(), path, 8, pattern, 9);
            const uint64_t sizeBefore = FileSize(path);
            image->m_FreeSpace = c.freeSpace;
            {
                VirtualDisk before(image.get());
                // Confirms the starting state, so that a difference found after the stop can only
                // come from the compaction.
                ASSERT_EQ(FirstDifference(before.ReadAll(), built.model), -1);
            }
            ProgressRecord progress;
            progress.m_InterruptAt = stop;
            const VSO_RESULT result = image->Compact(&RecordProgress, UserOf(&progress));
            ASSERT_FALSE(progress.m_Values.empty());
            // Decided by the callback, not by the outcome under test: a stop answered
            // as a success must fail here.
            const bool ranOut = !progress.m_Interrupted;
            if (ranOut) {
                EXPECT_EQ(result, VSO_ERR_SUCCESS);
                // Even when it runs to the end, the low-space procedure closes with the finish
                // mark, while the one standing in for a copy closes with nothing.
                EXPECT_EQ(HasClosingCall(progress), c.freeSpace == 0);
            } else {
                EXPECT_EQ(result, c.stopped);
                EXPECT_EQ(progress.m_Values.back(), c.stopped == VSO_ERR_SUCCESS ? PROGRESS_FINISHED : c.stopped);
                // Counts the closing values over the whole record: a stop must be answered once,
                // not by an error followed by a finish mark or the other way round.
                EXPECT_EQ(std::count_if(progress.m_Values.begin(), progress.m_Values.end(),
                                        [](int v) { return v == PROGRESS_FINISHED || v < 0; }),
                          1);
            }
            // A stop may come before anything was cut, so the size may stay the same but must
            // never grow.
            EXPECT_LE(FileSize(path), sizeBefore);
            image->Close();
            EXPECT_TRUE(LayoutIsConsistent(path));
            // Opening the file afresh makes the checks below depend on what was stored, not on
            // state kept by the object that did the compaction.
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
            VirtualDisk disk(image.get());
            EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
            EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
            if (ranOut)
                break;  // the run ended before the stop was asked
        }
    }
}

// Breaks the copying procedure at one step after another and expects the same outcome each time:
// the step's own error code, an untouched original under its old inode, no temporary file left
// behind, and an image object that still reads.
TEST_F(CompImageCompactTest, AFailedCopyLeavesTheOriginalAsItWas)
{
    struct Case {
        const char* what;
        std::function<void(ScriptedSyscalls*)> arrange;
        int interruptAt;
        bool tempExists;
        VSO_RESULT result;
    };
    // Builds a rule that fails one call of the given kind, counted from 0. Calls of other kinds
    // are not counted because the comparison stops at the kind: nth('s', 1) lets the first flush
    // pass and fails the second.
    const auto nth = [](char kind, int n) {
        return [kind, n](ScriptedSyscalls* calls) {
            // The counter is shared because a std::function may copy its lambda; separate counters
            // would lose the count.
            auto seen = std::make_shared<int>(0);
            calls->m_Fail = [kind, n, seen](const ScriptedSyscalls::Call& call) {
                return call.m_Kind == kind && (*seen)++ == n;
            };
        };
    };
    // An interruptAt of -1 means no stop is asked. Each row uses either a stop, a failing call or
    // an occupied temporary file, so the expected code points to a single cause.
    const Case cases[] = {
        {"interrupted", nullptr, 3, false, VSO_ERR_DISK_USER_INTERRUPTED},
        {"copy's metadata not written", nth('w', 0), -1, false, VSO_ERR_DISK_WRITE_FAILED},
        {"blocks not written into the copy", nth('w', 1), -1, false, VSO_ERR_DISK_WRITE_FAILED},
        {"copy not flushed", nth('s', 1), -1, false, VSO_ERR_DISK_FSYNC_FAILED},
        {"rename refused", nth('n', 0), -1, false, VSO_ERR_DISK_RENAME_ERROR},
        {"temporary copy held by another opener", nullptr, -1, true, VSO_ERR_DISK_SHARING_VIOLATION},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = m_Dir.File(QString("copy%1.img").arg(n++));
        CompImagePtr image(new TestCompImage());
        const Built built = Build(image.get(), path, 8, "DZDZ.DZD", 12);
        image->m_PrefersCopying = true;
        COrdinaryFile holder;
        if (c.tempExists) {
            // The temporary name is already taken by a file that someone holds open. Compaction
            // must neither remove nor overwrite it, so its 512 bytes are checked again at the end.
            ASSERT_TRUE(MakeSparseFile(path + ".tmp", 512));
            ASSERT_NE(holder.Open(path + ".tmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0),
                      INVALID_HANDLE_VALUE);
        }
        // Taken while the image is open, so the header's in-use mark is part of what must come
        // back unchanged.
        const std::vector<uint8_t> before = RawRead(path, 0, FileSize(path));
        const ino_t inode = Inode(path);
        ScriptedSyscalls calls;
        if (c.arrange)
            c.arrange(&calls);
        ProgressRecord progress;
        progress.m_InterruptAt = c.interruptAt;
        {
            // The scope covers Compact alone, so neither the setup nor the checks afterwards are
            // counted or made to fail.
            ScopedSyscalls scoped(&calls);
            EXPECT_EQ(image->Compact(&RecordProgress, UserOf(&progress)), c.result);
        }
        EXPECT_EQ(progress.m_Values.back(), c.result);
        EXPECT_EQ(RawRead(path, 0, FileSize(path)), before);
        EXPECT_EQ(Inode(path), inode);
        EXPECT_EQ(QFile::exists(path + ".tmp"), c.tempExists);
        if (c.tempExists) {
            EXPECT_EQ(FileSize(path + ".tmp"), 512u);
        }
        // Still open and in use.
        VirtualDisk disk(image.get());
        EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
        EXPECT_EQ(ReadRawHeader(path).m_InUse, 0x746F6E59u);
    }
}

// Works through one move with fixed numbers: five blocks at sectors 100 to 116, two holes, and
// only the block at 116 has to go.
TEST_F(CompImageCompactTest, BitmapCompactionMovesTheHighestUsedBlocksIntoTheLowestHoles)
{
    // 4 sectors per block and 12650 entries put the first block at sector 100.
    const QString path = m_Dir.File("bitmap.img");
    CompImagePtr image(new TestCompImage());
    const DiskParameters params = Geometry(12650 * 4, 4);
    ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
    ASSERT_EQ(ReadRawHeader(path).m_FirstBlock, 100u);
    VirtualDisk disk(image.get());
    // Five blocks of 4 sectors, 2048 bytes each. Blocks 2 and 3 are written to the disk but left
    // as zeros in the model, as their entries are cleared below.
    std::vector<uint8_t> model(5 * 2048, 0);
    // Written in ascending order, so the blocks lie at 100, 104, 108, 112 and 116, and the later
    // expectations can name exact sectors.
    for (uint32_t block = 0; block < 5; ++block) {
        const std::vector<uint8_t> data = Pattern(2048, 40 + block);
        ASSERT_EQ(disk.Write(block * 4, data.data(), 4), VSO_ERR_SUCCESS);
        if (block != 2 && block != 3)
            std::copy(data.begin(), data.end(), model.begin() + block * 2048);
    }
    ASSERT_EQ(image->FlushCache(), VSO_ERR_SUCCESS);
    // Blocks at 100, 104 and 116 are referenced; 108 and 112 are not.
    ASSERT_TRUE(RawWrite32(path, 64 + 4 * 2, 0));
    ASSERT_TRUE(RawWrite32(path, 64 + 4 * 3, 0));
    // Marks every block used, so the two holes come only from the cleared entries and not from the
    // bitmap.
    const std::vector<uint8_t> bitmap = Bitmap(12650, [](size_t) { return true; });
    ScriptedSyscalls calls;
    ProgressRecord progress;
    {
        ScopedSyscalls scoped(&calls);
        ASSERT_EQ(image->Compact(bitmap.data(), 4, &RecordProgress, UserOf(&progress)), VSO_ERR_SUCCESS);
    }
    EXPECT_EQ(progress.m_Values.back(), PROGRESS_FINISHED);
    // Block 4 moves from 116 into the lowest hole at 108, while blocks 0 and 1 already lie low
    // enough and stay. The hole at 112 then sits behind the last used block, so the file ends at
    // sector 112.
    std::vector<uint32_t> expectedTable(12650, 0);
    expectedTable[0] = 100;
    expectedTable[1] = 104;
    expectedTable[4] = 108;
    EXPECT_EQ(ReadRawTable(path, 12650), expectedTable);
    EXPECT_EQ(FileSize(path), 112u * 512);
    std::vector<uint8_t> head(5 * 2048);
    ASSERT_EQ(disk.Read(0, head.data(), 20), VSO_ERR_SUCCESS);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), model.begin()));
    // Flush after clearing, the copy, flush, its entry, flush, the cut.
    std::string kinds;
    for (const auto& call : calls.m_Calls)
        if (call.m_Kind != 'r')
            kinds += call.m_Kind;
    // The first flush has no write before it, because with every block marked used there is no
    // entry to clear. One pair of write and flush follows for the data and one for the entry, then
    // the cut.
    EXPECT_EQ(kinds, "swswst");
    EXPECT_TRUE(LayoutIsConsistent(path));

    // The bitmap's unit must match the image's block size; 8 sectors against 4 is refused.
    EXPECT_EQ(image->Compact(bitmap.data(), 8, nullptr, 0), VSO_ERR_INVALID_ARG);
    // A missing bitmap is refused too, and the callback hears of the error although no work was
    // started.
    EXPECT_EQ(image->Compact(nullptr, 4, &RecordProgress, UserOf(&progress)), VSO_ERR_INVALID_ARG);
    EXPECT_EQ(progress.m_Values.back(), VSO_ERR_INVALID_ARG);
}

// Checks the bitmap procedure in three parts: random mixes of used and unused blocks, an image
// with nothing to move, and a table with a shared block.
TEST_F(CompImageCompactTest, BitmapCompactionDropsUnusedBlocksAndKeepsUsedOnes)
{
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        const QString path = m_Dir.File(QString("bits%1.img").arg(seed));
        std::mt19937 random(seed);
        std::string pattern;
        // A draw gives 'D' in two cases of four and 'Z' or '.' in one each. With a fixed seed the
        // generator yields the same pattern on every run, so a failure can be repeated.
        for (int i = 0; i < 40; ++i)
            pattern += "DDZ."[random() % 4];
        CompImagePtr image(new TestCompImage());
        Built built = Build(image.get(), path, 8, pattern, seed);
        std::vector<bool> used(pattern.size());
        for (size_t i = 0; i < used.size(); ++i)
            used[i] = random() % 3 != 0;
        const std::vector<uint8_t> bitmap = Bitmap(used.size(), [&](size_t i) { return used[i]; });
        // Unused blocks must read as zeros afterwards even if they held data, so the model is
        // cleared for them before comparing.
        for (size_t i = 0; i < used.size(); ++i)
            if (!used[i])
                std::fill(built.model.begin() + i * 4096, built.model.begin() + (i + 1) * 4096, 0);
        const uint64_t sizeBefore = FileSize(path);
        ASSERT_EQ(image->Compact(bitmap.data(), 8, nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_LE(FileSize(path), sizeBefore);
        VirtualDisk disk(image.get());
        EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
        EXPECT_TRUE(LayoutIsConsistent(path));
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
    }
    // The highest used block lies below every hole: nothing to move, nothing cut.
    const QString path = m_Dir.File("low.img");
    CompImagePtr image(new TestCompImage());
    const DiskParameters params = Geometry(16, 8);
    ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
    VirtualDisk disk(image.get());
    const std::vector<uint8_t> data = Pattern(8192, 3);
    ASSERT_EQ(disk.Write(0, data.data(), 16), VSO_ERR_SUCCESS);
    std::vector<uint8_t> model = data;
    std::fill(model.begin() + 4096, model.end(), 0);
    // 0x80 marks block 0 used and block 1 unused.
    const std::vector<uint8_t> firstOnly = {0x80};
    const uint64_t sizeBefore = FileSize(path);
    ASSERT_EQ(image->Compact(firstOnly.data(), 8, nullptr, 0), VSO_ERR_SUCCESS);
    // Block 1 loses its entry and reads as zeros, yet its space stays in the file: without a block
    // to move, the end is not cut.
    EXPECT_EQ(FileSize(path), sizeBefore);
    EXPECT_EQ(FirstDifference(disk.ReadAll(), model), -1);

    // Two entries on one block: refused before anything is written.
    const QString shared = m_Dir.File("shared.img");
    CompImagePtr twice(new TestCompImage());
    Build(twice.get(), shared, 8, "DD", 2);
    const uint32_t block0 = ReadRawTable(shared, 2)[0];
    // Entry 1 lies at byte 68 and now names the place of block 0.
    ASSERT_TRUE(RawWrite32(shared, 64 + 4, block0));
    const std::vector<uint8_t> before = RawRead(shared, 0, FileSize(shared));
    // 0xC0 sets the bits of both blocks, so neither entry is dropped and the clash between them
    // has to be found.
    const std::vector<uint8_t> all = {0xC0};
    EXPECT_EQ(twice->Compact(all.data(), 8, nullptr, 0), VSO_ERR_DISK_SHARED_BLOCK);
    EXPECT_EQ(RawRead(shared, 0, FileSize(shared)), before);
}

// Stops the bitmap procedure at its first progress call. The used blocks must still be found at
// their old places, and the stop is reported as an interruption, unlike in the low-space run,
// where it counts as success.
TEST_F(CompImageCompactTest, AnInterruptedBitmapCopyLeavesTheTableAsItWas)
{
    const QString path = m_Dir.File("bitstop.img");
    CompImagePtr image(new TestCompImage());
    const Built built = Build(image.get(), path, 8, "ZZZDDDD", 4);
    // The zero blocks are unused; the data blocks move into their places.
    const std::vector<uint8_t> bitmap = Bitmap(7, [](size_t i) { return i >= 3; });
    const std::vector<uint32_t> tableBefore = ReadRawTable(path, 7);
    ProgressRecord progress;
    progress.m_InterruptAt = 0;
    EXPECT_EQ(image->Compact(bitmap.data(), 8, &RecordProgress, UserOf(&progress)), VSO_ERR_DISK_USER_INTERRUPTED);
    EXPECT_EQ(progress.m_Values.back(), VSO_ERR_DISK_USER_INTERRUPTED);
    const std::vector<uint32_t> tableAfter = ReadRawTable(path, 7);
    // Only the entries of used blocks are compared. Those of blocks 0 to 2 may already have been
    // cleared, which doesn't affect reads, since these blocks hold zeros.
    for (uint32_t i = 3; i < 7; ++i)
        EXPECT_EQ(tableAfter[i], tableBefore[i]) << i;
    VirtualDisk disk(image.get());
    EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

// A temporary file that no one holds open is a leftover and must not block the next run. Both
// procedures have to remove it, including the one that makes no copy of its own.
TEST_F(CompImageCompactTest, ACopyLeftByAKilledCompactionIsRemovedAndTheNextOneRuns)
{
    for (const bool copying : {true, false}) {
        SCOPED_TRACE(copying ? "copying" : "in place");
        const QString path = m_Dir.File(QString("leftover%1.img").arg(copying));
        CompImagePtr image(new TestCompImage());
        const Built built = Build(image.get(), path, 8, "DZD.ZD", 4);
        // The leftover is given a block of real data, so the comparison below would notice if any
        // of it found its way into the image.
        ASSERT_TRUE(MakeSparseFile(path + ".tmp", 4096));
        ASSERT_TRUE(RawWrite(path + ".tmp", 0, built.model.data(), 4096));
        image->m_PrefersCopying = copying;
        ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_FALSE(QFile::exists(path + ".tmp"));
        VirtualDisk disk(image.get());
        EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
        EXPECT_EQ(FileSize(path), (built.firstBlock + 3 * 8) * 512);
    }
}

// Checks two refusals, a second opener and a read-only open, and that neither changes the file or
// puts another one in its place.
TEST_F(CompImageCompactTest, CompactionRefusesAnImageOthersHoldOrThatIsNotOpenForWriting)
{
    const QString path = m_Dir.File("held.img");
    CompImagePtr image(new TestCompImage());
    const Built built = Build(image.get(), path, 8, "DZDZ", 5);
    const std::vector<uint8_t> before = RawRead(path, 0, FileSize(path));
    const ino_t inode = Inode(path);
    for (const bool copying : {true, false}) {
        SCOPED_TRACE(copying ? "copying" : "in place");
        image->m_PrefersCopying = copying;
        COrdinaryFile other;
        // This opener allows others to read and write, so the refusal comes from compaction
        // needing the file to itself, not from the sharing mode asked for here.
        ASSERT_NE(other.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0),
                  INVALID_HANDLE_VALUE);
        ProgressRecord progress;
        EXPECT_EQ(image->Compact(&RecordProgress, UserOf(&progress)), VSO_ERR_DISK_SHARING_VIOLATION);
        ASSERT_FALSE(progress.m_Values.empty());
        EXPECT_EQ(progress.m_Values.back(), VSO_ERR_DISK_SHARING_VIOLATION);
        // Closed inside the loop, so that the second round again starts with the image as the only
        // holder.
        other.Close();
        EXPECT_EQ(Inode(path), inode);
        EXPECT_EQ(RawRead(path, 0, before.size()), before);
    }
    image->Close();
    CompImagePtr reader(new TestCompImage());
    // The writer was closed first, which leaves the read-only mode as the reason for the refusal.
    ASSERT_EQ(reader->Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
    EXPECT_EQ(reader->Compact(nullptr, 0), VSO_ERR_ACCESS_DENIED_TO_DISK_IMAGE);
    reader->Close();
    EXPECT_EQ(Inode(path), inode);
    (void)built;
}

// Takes away the right to create files in the image's folder, so no temporary copy can be made
// beside it, and expects the compaction to succeed on the file itself.
TEST_F(CompImageCompactTest, AFolderWithoutRoomForACopyCompactsInPlace)
{
    // The superuser is not bound by the folder's mode, so the copy would not be prevented and the
    // test would prove nothing.
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser may write any folder";
    const QString folder = m_Dir.File("locked");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/image.img";
    CompImagePtr image(new TestCompImage());
    const Built built = Build(image.get(), path, 8, "DZZD", 6);
    const ino_t inode = Inode(path);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    // The result is kept and checked only after the folder's rights are restored. A failing ASSERT
    // leaves the test at once, and the folder would stay locked against clean-up.
    const VSO_RESULT result = image->Compact(nullptr, 0);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ASSERT_EQ(result, VSO_ERR_SUCCESS);
    EXPECT_EQ(Inode(path), inode);
    VirtualDisk disk(image.get());
    EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
    EXPECT_EQ(FileSize(path), (built.firstBlock + 2 * 8) * 512);
}

namespace {

// Offers the kernel's copy as a file system that shares extents would, then
// takes it back as the case says: the copy's data must come out the same
// whichever way each piece took.
class KernelCopySyscalls : public CFileSyscalls {
public:
    // When false, the clone request fails with EOPNOTSUPP, as on a file system that can't share
    // extents.
    bool m_bClones = true;
    int m_CopiesBeforeFailure = -1; // -1: every copy succeeds
    // The errno set once the allowed number of copies is used up.
    int m_FailWith = EXDEV;
    size_t m_ShortCopy = 0; // a copy moves at most this many bytes (0: all)

    // Stands in for the clone by copying the range, so the test doesn't depend on the file system
    // under it. It calls the base class's copy directly, so the failures and short copies arranged
    // for CopyFileRange don't apply here. Other requests pass through.
    int Ioctl(int fd, unsigned long request, void* argument) override
    {
        if (request != FICLONERANGE)
            return CFileSyscalls::Ioctl(fd, request, argument);
        // Counts refused requests as well, so the test can see how often a clone was tried.
        ++m_Clones;
        if (!m_bClones) {
            errno = EOPNOTSUPP;
            return -1;
        }
        const auto* range = static_cast<const struct file_clone_range*>(argument);
        uint64_t done = 0;
        // One kernel copy may move fewer bytes than asked, so it is repeated from where it
        // stopped. Zero bytes or an error before the end makes the whole clone fail.
        while (done < range->src_length) {
            const ssize_t n = CFileSyscalls::CopyFileRange(static_cast<int>(range->src_fd),
                                                           off_t(range->src_offset + done), fd,
                                                           off_t(range->dest_offset + done), range->src_length - done);
            if (n <= 0)
                return -1;
            done += uint64_t(n);
        }
        m_KernelBytes += done;
        return 0;
    }
    // Passes calls to the real copy until the allowed number is reached, then fails that call and
    // all later ones: with a limit of 1, the first succeeds and the second fails. The lock keeps
    // both the call count and the byte count right if copies come from several threads.
    ssize_t CopyFileRange(int from, off_t fromOffset, int to, off_t toOffset, size_t bytes) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_CopiesBeforeFailure >= 0 && m_Copies++ >= m_CopiesBeforeFailure) {
            errno = m_FailWith;
            return -1;
        }
        const ssize_t n = CFileSyscalls::CopyFileRange(from, fromOffset, to, toOffset,
                                                       m_ShortCopy ? std::min(bytes, m_ShortCopy) : bytes);
        // The result is signed and may be -1, which would turn into a huge number if added to the
        // unsigned total.
        if (n > 0)
            m_KernelBytes += uint64_t(n);
        return n;
    }
    int m_Clones = 0;
    uint64_t m_KernelBytes = 0;

private:
    std::mutex m_Mutex;
    int m_Copies = 0;
};

} // namespace

// Compares the bytes moved by the kernel with the size of all data blocks, to show which way the
// pieces took. However the work was shared out, Compact must succeed and the image must read the
// same.
TEST_F(CompImageCompactTest, TheCopyTakesTheKernelsCopyWhereOfferedAndWritesTheRestItself)
{
    struct Case {
        const char* what;
        bool clones;
        int copiesBeforeFailure;
        int failWith;
        size_t shortCopy;
        bool kernelMovesAll;
    };
    // With the 4096-byte limit a kernel copy moves one block at most, so a piece of three blocks
    // needs three calls. The row refused after two copies therefore has to go on by other means
    // from where the kernel stopped.
    const Case cases[] = {
        {"extents not shared", false, -1, 0, 0, false},
        {"every piece copied in the kernel", true, -1, 0, 0, true},
        {"across file systems", true, 0, EXDEV, 0, false},
        {"no such call", true, 1, ENOSYS, 0, false},
        {"refused halfway through a piece", true, 2, EOPNOTSUPP, 4096, false},
        {"short copies", true, -1, 0, 4096, true},
    };
    // Pieces of kept blocks between zero and unallocated ones.
    const char* pattern = "DZDDZ.DDDZZD.DZDDDD";
    const uint32_t spb = 8;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = m_Dir.File(QString("kernel%1.img").arg(n++));
        CompImagePtr image(new TestCompImage());
        const Built built = Build(image.get(), path, spb, pattern, 40 + n);
        image->m_PrefersCopying = true;
        KernelCopySyscalls calls;
        calls.m_bClones = c.clones;
        calls.m_CopiesBeforeFailure = c.copiesBeforeFailure;
        calls.m_FailWith = c.failWith;
        calls.m_ShortCopy = c.shortCopy;
        {
            ScopedSyscalls scoped(&calls);
            ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
        }
        // The pattern has 12 data blocks of 4096 bytes, so this is 49152.
        const uint64_t dataBytes = uint64_t(built.dataBlocks) * spb * 512;
        // The clone is tried once per compaction, even when it is refused, and not again for every
        // piece.
        EXPECT_EQ(calls.m_Clones, 1);
        // The total includes the cloned bytes. Equality means no data block was written by other
        // means and none was moved twice.
        if (c.kernelMovesAll) {
            EXPECT_EQ(calls.m_KernelBytes, dataBytes);
        } else {
            EXPECT_LT(calls.m_KernelBytes, dataBytes);
        }
        // After a refused clone the kernel's copy is not used at all, so every byte is written by
        // the program itself.
        if (!c.clones) {
            EXPECT_EQ(calls.m_KernelBytes, 0u);
        }
        EXPECT_EQ(FileSize(path), (built.firstBlock + uint64_t(built.dataBlocks) * spb) * 512);
        VirtualDisk disk(image.get());
        EXPECT_EQ(FirstDifference(disk.ReadAll(), built.model), -1);
        EXPECT_TRUE(LayoutIsConsistent(path));
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        image->Close();
        EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
    }
}
