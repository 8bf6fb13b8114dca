// Crash consistency of the expanding image: a forked child writes (or compacts)
// and reports its progress through a pipe; the parent kills it with SIGKILL at a
// random point, reopens the image for writing (which checks and repairs it) and
// proves that everything the child finished before the kill reads back.
#include "report/diskimage/test_compimage_support.h"

#include <signal.h>

using namespace ditest;

namespace {

// Eight bytes are far below the size up to which a pipe write is atomic, so the parent finds a
// message whole or not at all, even when the kill comes while one is being sent. m_Index is the
// write's number for 'B' and 'D', the progress value for 'P' and the result code for 'E'.
struct Message {
    uint32_t m_Kind;  // 'B' write begun, 'D' write done, 'P' progress call, 'E' compaction ended
    uint32_t m_Index;
};

void Send(int fd, uint32_t kind, uint32_t index)
{
    const Message message{kind, index};
    // _exit ends the forked child at once, without running the exit handlers it inherited from the
    // test program.
    if (::write(fd, &message, sizeof(message)) != static_cast<ssize_t>(sizeof(message)))
        ::_exit(3);
}

// Reads messages until `stop` says so or the pipe ends.
std::vector<Message> Receive(int fd, const std::function<bool(const std::vector<Message>&)>& stop)
{
    std::vector<Message> messages;
    Message message;
    // The condition is tested before each read, so a `stop` that already holds for an empty list
    // returns without touching the pipe. With a null `stop`, only the end of the pipe or a failed
    // read ends the loop.
    while (!(stop && stop(messages)) && ::read(fd, &message, sizeof(message)) == static_cast<ssize_t>(sizeof(message)))
        messages.push_back(message);
    return messages;
}

// The child's i-th write, known to both sides from the seed alone.
struct WriteOp {
    uint64_t start;
    uint64_t length;
    std::vector<uint8_t> data;
};

// Child and parent must pass the same arguments and the random draws must keep their order;
// otherwise the parent would rebuild other data than the child wrote.
WriteOp Describe(uint32_t seed, uint32_t index, uint64_t sectors, uint32_t spb)
{
    // Neighbouring seeds start 7919 apart, so two rounds share no generator seed as long as a
    // round stays below 7919 writes.
    std::mt19937 random(seed * 7919 + index);
    WriteOp op;
    op.start = random() % sectors;
    // With 8 sectors per block the length is 1 to 28 sectors, enough to touch up to five blocks.
    // The rest of the disk caps it: a write starting at sector 2040 of 2048 gets at most 8.
    op.length = std::min<uint64_t>(1 + random() % (3 * spb + 4), sectors - op.start);
    op.data.assign(op.length * 512, 0);
    // About one write in six keeps the zeros, so zero data also lands on sectors that may hold a
    // pattern.
    if (random() % 6 != 0)
        op.data = Pattern(op.data.size(), static_cast<uint32_t>(random()));
    return op;
}

// Runs `child` in a forked process that writes its messages to a pipe; the
// parent reads them until `killWhen` holds, lets the child go on for up to
// `slackUs` microseconds (so that the kill lands anywhere in its work), kills it
// and collects what it had sent by then.
std::vector<Message> RunAndKill(const std::function<void(int)>& child,
                                const std::function<bool(const std::vector<Message>&)>& killWhen, uint32_t slackUs)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own copy of the write end by now. Without that, the pipe would
    // never end for the parent, and the second Receive below would wait forever.
    std::vector<Message> messages = Receive(fds[0], killWhen);
    if (slackUs != 0)
        ::usleep(slackUs);
    ::kill(pid, SIGKILL);
    // Waiting here reaps the child and makes sure it can send nothing more before the pipe is
    // drained.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // What the child sent before it died counts too.
    const std::vector<Message> rest = Receive(fds[0], nullptr);
    // Data in a pipe outlives its writer, so messages sent during the slack are still there.
    // Appending them keeps the order in which they were sent, which the callers rely on.
    messages.insert(messages.end(), rest.begin(), rest.end());
    ::close(fds[0]);
    return messages;
}

size_t Count(const std::vector<Message>& messages, uint32_t kind)
{
    return size_t(std::count_if(messages.begin(), messages.end(), [kind](const Message& m) { return m.m_Kind == kind; }));
}

class CompImageCrashTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    TempFolder m_Dir;
};

} // namespace

// Twelve rounds take the four block sizes three times each. The parent replays the child's
// messages into a model of the disk and compares the reopened image with it sector by sector.
TEST_F(CompImageCrashTest, EveryWriteFinishedBeforeAKillReadsBack)
{
    const uint32_t spbs[] = {8, 1, 63, 3};
    for (uint32_t round = 0; round < 12; ++round) {
        const uint32_t seed = 1000 + round;
        const uint32_t spb = spbs[round % 4];
        // Rounds the disk down to whole blocks: 63 sectors per block gives 32 blocks and 2016
        // sectors, 3 gives 682 blocks and 2046 sectors.
        const uint64_t sectors = uint64_t(2048 / spb) * spb;
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << spb << " sectors per block");
        const QString path = m_Dir.File(QString("writes-%1.img").arg(round));
        {
            // This scope drops the parent's image before the fork, so the child opens the file for
            // itself.
            CompImagePtr image(new TestCompImage());
            const DiskParameters params = Geometry(sectors, spb);
            ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
        }
        std::mt19937 random(seed);
        const size_t killAfter = 1 + random() % 50;
        const std::vector<Message> messages = RunAndKill(
            [&](int fd) {
                // Nothing deletes this object: the child leaves only by _exit or SIGKILL, so no
                // destructor gets to tidy up the image.
                TestCompImage* image = new TestCompImage();
                if (image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0) != VSO_ERR_SUCCESS)
                    ::_exit(2);
                VirtualDisk disk(image);
                for (uint32_t i = 0;; ++i) {
                    const WriteOp op = Describe(seed, i, sectors, spb);
                    // Announcing the write before it starts tells the parent which sectors may be
                    // half done. 'D' follows only after Write has returned success.
                    Send(fd, 'B', i);
                    if (disk.Write(op.start, op.data.data(), op.length) != VSO_ERR_SUCCESS)
                        ::_exit(4);
                    Send(fd, 'D', i);
                }
            },
            [&](const std::vector<Message>& m) { return Count(m, 'D') >= killAfter; }, random() % 4000);
        // Too few finished writes mean that the child ended by itself, for example with code 2
        // after a failed open or 4 after a failed write.
        ASSERT_GE(Count(messages, 'D'), killAfter);

        // The model: every finished write; the one under way may have landed in part.
        std::vector<uint8_t> model(sectors * 512, 0);
        std::vector<uint8_t> alternative;
        uint64_t flightStart = 0;
        uint64_t flightLength = 0;
        // After B0 D0 B1 the model holds write 0, and write 1 is left as the one in flight. If the
        // list ends with a 'D', flightLength is 0 and no sector may differ from the model.
        for (const Message& m : messages) {
            const WriteOp op = Describe(seed, m.m_Index, sectors, spb);
            if (m.m_Kind == 'D') {
                std::copy(op.data.begin(), op.data.end(), model.begin() + op.start * 512);
                flightLength = 0;
            } else {
                alternative = op.data;
                flightStart = op.start;
                flightLength = op.length;
            }
        }

        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        const std::vector<uint8_t> actual = disk.ReadAll();
        ASSERT_EQ(actual.size(), model.size());
        // Each sector in flight is judged alone, so old and new sectors may be mixed, but a sector
        // torn between the two fails. With a flight of 4 sectors from 100, sector 102 is compared
        // with the new data at byte 1024.
        for (uint64_t sector = 0; sector < sectors; ++sector) {
            const size_t at = sector * 512;
            if (std::equal(actual.begin() + at, actual.begin() + at + 512, model.begin() + at))
                continue;
            const bool inFlight = sector >= flightStart && sector < flightStart + flightLength;
            ASSERT_TRUE(inFlight && std::equal(actual.begin() + at, actual.begin() + at + 512,
                                               alternative.begin() + (sector - flightStart) * 512))
                << "sector " << sector << " after " << Count(messages, 'D') << " writes";
        }
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        image->Close();
        EXPECT_TRUE(LayoutIsConsistent(path));
    }
}

// Each of the three procedures gets four rounds. The image is checked against the model twice:
// right after the kill, and after a second compaction that runs undisturbed.
TEST_F(CompImageCrashTest, AKillDuringCompactionLosesNothing)
{
    enum Procedure { kInPlace, kCopying, kBitmap };
    const char* names[] = {"in place", "copying", "bitmap"};
    for (uint32_t round = 0; round < 12; ++round) {
        const Procedure procedure = Procedure(round % 3);
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << names[procedure]);
        const QString path = m_Dir.File(QString("compact-%1.img").arg(round));
        const uint32_t spb = 8;
        const uint32_t blocks = 48;
        std::mt19937 random(2000 + round);
        std::vector<uint8_t> model(blocks * spb * 512, 0);
        std::vector<bool> used(blocks, true);
        std::vector<uint8_t> bitmap((blocks + 7) / 8, 0);
        {
            CompImagePtr image(new TestCompImage());
            const DiskParameters params = Geometry(blocks * spb, spb);
            ASSERT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
            VirtualDisk disk(image.get());
            std::vector<uint32_t> order(blocks);
            for (uint32_t i = 0; i < blocks; ++i)
                order[i] = i;
            // Blocks are first written in random order, so that the compaction doesn't start from
            // an image filled from front to back.
            std::shuffle(order.begin(), order.end(), random);
            for (uint32_t block : order) {
                // About a quarter of the blocks stay unwritten, a quarter are written with zeros
                // and half get a pattern. The first two look alike in the model, since both read
                // as zeros.
                const uint32_t kind = random() % 4;
                if (kind == 0)
                    continue;
                std::vector<uint8_t> data(spb * 512, 0);
                if (kind != 1)
                    data = Pattern(data.size(), 3000 + block);
                ASSERT_EQ(disk.Write(block * spb, data.data(), spb), VSO_ERR_SUCCESS);
                std::copy(data.begin(), data.end(), model.begin() + block * spb * 512);
            }
            for (uint32_t i = 0; i < blocks; ++i) {
                used[i] = random() % 3 != 0;
                // The highest bit of a byte stands for its lowest block: block 10 sets 0x20 in
                // byte 1. The choice ignores what was written, so blocks holding data can be given
                // up too.
                if (used[i])
                    bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
            }
        }
        // With 0 the kill condition holds at once, and the child may die before it has even opened
        // the image.
        const size_t killAfter = random() % 60;
        const std::vector<Message> messages = RunAndKill(
            [&](int fd) {
                TestCompImage* image = new TestCompImage();
                if (image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0) != VSO_ERR_SUCCESS)
                    ::_exit(2);
                // These settings tell the in-place rounds from the copying ones; the bitmap rounds
                // differ by calling the other Compact overload below.
                image->m_FreeSpace = procedure == kInPlace ? 0 : ~uint64_t(0);
            image->m_PrefersCopying = procedure == kCopying;
                image->m_PrefersCopying = procedure == kCopying;
                ProgressRecord progress;
                // The message goes out from within the progress call, so the parent can time its
                // kill by how far the compaction has come.
                progress.m_OnCall = [fd](int value) { Send(fd, 'P', static_cast<uint32_t>(value)); };
                const VSO_RESULT result = procedure == kBitmap
                                              ? image->Compact(bitmap.data(), spb, &RecordProgress, UserOf(&progress))
                                              : image->Compact(&RecordProgress, UserOf(&progress));
                // After the end message the child waits for the kill with the image still open.
                // The 'E' test in the kill condition is needed for this: a compaction with fewer
                // than killAfter progress calls would otherwise leave both processes waiting.
                Send(fd, 'E', static_cast<uint32_t>(result));
                ::pause();
            },
            [&](const std::vector<Message>& m) { return Count(m, 'P') >= killAfter || Count(m, 'E') > 0; },
            random() % 2000);
        for (const Message& m : messages) {
            // Only a compaction that finished before the kill sends 'E', and it must have
            // succeeded. Rounds killed earlier have nothing to check here.
            if (m.m_Kind == 'E') {
                ASSERT_EQ(m.m_Index, 0u);
            }
        }
        // A copy that was under way is only a temporary file.
        QFile::remove(path + ".tmp");

        // Opens the image afresh on each call, so both checks judge what is in the file and not
        // the state of an earlier object.
        auto verify = [&](const char* when) {
            SCOPED_TRACE(when);
            CompImagePtr image(new TestCompImage());
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            VirtualDisk disk(image.get());
            const std::vector<uint8_t> actual = disk.ReadAll();
            ASSERT_EQ(actual.size(), model.size());
            for (uint32_t block = 0; block < blocks; ++block) {
                const size_t at = size_t(block) * spb * 512;
                const bool same = std::equal(actual.begin() + at, actual.begin() + at + spb * 512, model.begin() + at);
                // A block the bitmap gives up reads as it was or as zeros.
                const bool dropped = procedure == kBitmap && !used[block] &&
                                     std::all_of(actual.begin() + at, actual.begin() + at + spb * 512,
                                                 [](uint8_t b) { return b == 0; });
                // A dropped block must be zero throughout. One that is part old data and part
                // zeros fails, and so does any change to a block the bitmap keeps.
                EXPECT_TRUE(same || dropped) << "block " << block << " after " << Count(messages, 'P')
                                             << " progress calls";
            }
            EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
        };
        verify("after the kill");
        {
            // The compaction runs through on the repaired image.
            CompImagePtr image(new TestCompImage());
            ASSERT_EQ(image->Open(path, DISK_OPEN_READ | DISK_OPEN_WRITE, 0), VSO_ERR_SUCCESS);
            image->m_FreeSpace = procedure == kInPlace ? 0 : ~uint64_t(0);
            const VSO_RESULT result = procedure == kBitmap ? image->Compact(bitmap.data(), spb, nullptr, 0)
                                                           : image->Compact(nullptr, 0);
            EXPECT_EQ(result, VSO_ERR_SUCCESS);
        }
        // The model is unchanged, because a finished compaction must keep the same contents; only
        // blocks given up by the bitmap may have turned to zeros.
        verify("compacted again");
        EXPECT_TRUE(LayoutIsConsistent(path));
    }
}
