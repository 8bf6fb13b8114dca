// Expanding images that several processes reach at once: one process holds an
// image for writing while others try to write it, read it or tell its type.
// The others are forked children; every sector written carries its own number
// and its writer, so each read is classed as its own data, zeros, another
// sector's or another writer's.
#include "DiskImage.h"
#include "DiskImagePlain.h"
#include "report/diskimage/test_compimage_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

using namespace ditest;

namespace {

// What the header's m_InUse holds while a writer has the image open, and still holds after that
// writer died. A clean close sets it to 0.
constexpr uint32_t kMarker = 0x746F6E59;
constexpr uint32_t kSpb = 8;
constexpr uint32_t kReadWrite = DISK_OPEN_READ | DISK_OPEN_WRITE;

// Images from the factory are given back with Release, not with delete, so a plain unique_ptr
// would not do.
struct ImageDeleter {
    void operator()(IDiskImage* image) const
    {
        if (image)
            image->Release();
    }
};
typedef std::unique_ptr<IDiskImage, ImageDeleter> ImagePtr;

// A forked child that talks to the test through two pipes, one byte at a time.
// It ends itself after a minute (its own watchdog); the test's handle waits for
// it with a deadline and kills and reaps it whatever happens.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body)
    {
        int up[2];
        int down[2];
        // On failure the process id stays -1, so Started answers false and the destructor has
        // nothing to kill.
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            return;
        m_Pid = ::fork();
        // The child never leaves this branch: _exit ends it with the body's result, so it doesn't
        // go on running the test, nor destroy its copies of the parent's objects. The result
        // becomes an exit status, of which only the low 8 bits arrive.
        if (m_Pid == 0) {
            ::alarm(60);
            ::close(up[0]);
            ::close(down[1]);
            // "Up" carries bytes from the child to the test and "down" the other way. After the
            // fork the two processes keep opposite ends, so here m_Up is written and m_Down read,
            // while in the test it is the reverse.
            m_Up = up[1];
            m_Down = down[0];
            ::_exit(body(*this));
        }
        ::close(up[1]);
        ::close(down[0]);
        m_Up = up[0];
        m_Down = down[1];
    }
    ~Child()
    {
        // An assertion that leaves the test early comes through here, so no child outlives its
        // test. A reaped child is skipped because its number may by then belong to another
        // process.
        if (m_Pid > 0 && !m_bReaped) {
            ::kill(m_Pid, SIGKILL);
            ::waitpid(m_Pid, nullptr, 0);
        }
        if (m_Up >= 0)
            ::close(m_Up);
        if (m_Down >= 0)
            ::close(m_Down);
    }
    // A copy would close the same pipes and kill the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_Pid > 0; }

    // In the child.
    void Report(char c) { (void)!::write(m_Up, &c, 1); }
    char Await()
    {
        // Stays 0 when the pipe ends or the read fails, so a body sees a byte that is none of its
        // commands.
        char c = 0;
        return ::read(m_Down, &c, 1) == 1 ? c : 0;
    }

    // In the test: the child's next byte, 0 when none came within the limit.
    char Next(int timeoutMs = 20000)
    {
        pollfd p = {m_Up, POLLIN, 0};
        char c = 0;
        // poll also returns 1 when the child has gone and its end is closed; the read then yields
        // no byte and the answer is again 0. A test waiting for 'o' thus fails at once when the
        // child died.
        if (::poll(&p, 1, timeoutMs) != 1 || ::read(m_Up, &c, 1) != 1)
            return 0;
        return c;
    }
    void Tell(char c) { (void)!::write(m_Down, &c, 1); }
    // The exit code; -1 when the child was killed or had to be killed at the limit.
    int Join(int timeoutMs = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        // With WNOHANG waitpid answers 0 while the child runs, so the loop looks about once a
        // millisecond until it ends or the deadline passes.
        while (::waitpid(m_Pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "child " << m_Pid << " still runs after " << timeoutMs << " ms";
                ::kill(m_Pid, SIGKILL);
                ::waitpid(m_Pid, &status, 0);
                m_bReaped = true;
                return -1;
            }
            ::usleep(1000);
        }
        m_bReaped = true;
        // A child ended by a signal, its own alarm included, has no exit code and gives -1, which
        // no body here returns.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Running() { return !m_bReaped && ::waitpid(m_Pid, nullptr, WNOHANG) == 0; }
    // SIGKILL gives the child no chance to close its image, which is how the tests stage a crashed
    // writer. The wait makes sure the process is really gone before the next check.
    void Kill()
    {
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, nullptr, 0);
        m_bReaped = true;
    }

private:
    pid_t m_Pid = -1;
    int m_Up = -1;
    int m_Down = -1;
    bool m_bReaped = false;
};

// Every 16 bytes of a sector: its virtual sector number and its writer.
std::vector<uint8_t> Tagged(uint64_t firstSector, uint64_t sectors, uint32_t writer)
{
    std::vector<uint8_t> data(sectors * 512);
    for (uint64_t s = 0; s < sectors; ++s) {
        // 32 records fill a sector. Each has the sector number in bytes 0 to 7, the writer in 8 to
        // 11 and four filler bytes, so a sector put together from two writes shows records that
        // disagree.
        for (uint32_t k = 0; k < 512; k += 16) {
            const uint64_t sector = firstSector + s;
            std::memcpy(data.data() + s * 512 + k, &sector, 8);
            std::memcpy(data.data() + s * 512 + k + 8, &writer, 4);
            // The filler is never zero, so written data can't be taken for an empty block, not
            // even for sector 0.
            std::memset(data.data() + s * 512 + k + 12, 0xA5, 4);
        }
    }
    return data;
}

// The order of the values is also the order of the names in Describe; a new one needs its name at
// the same place.
enum class Read { Own, Zeros, OtherSector, OtherWriter, Garbled };

Read Classify(const uint8_t* sector, uint64_t number, uint32_t writer)
{
    // Zeros come first: an unwritten or dropped block reads this way, and as a record it would
    // look like sector 0 of writer 0.
    if (std::all_of(sector, sector + 512, [](uint8_t b) { return b == 0; }))
        return Read::Zeros;
    if (std::memcmp(sector, Tagged(number, 1, writer).data(), 512) == 0)
        return Read::Own;
    // Takes the number and writer claimed by the first record and rebuilds the sector they stand
    // for. If the rest doesn't match, the contents are a mixture and the claim means nothing.
    uint32_t who = 0;
    uint64_t where = 0;
    std::memcpy(&where, sector, 8);
    std::memcpy(&who, sector + 8, 4);
    const std::vector<uint8_t> theirs = Tagged(where, 1, who);
    if (std::memcmp(sector, theirs.data(), 512) != 0)
        return Read::Garbled;
    // The writer counts before the place. When sector 9 of writer 1 is expected, the data of
    // sector 12 from writer 1 is OtherSector, but from writer 2 it is OtherWriter.
    return who != writer ? Read::OtherWriter : Read::OtherSector;
}

// How the sectors of blocks [first, first + count) read, counted by class.
std::map<Read, uint64_t> ClassBlocks(const QString& path, uint64_t first, uint64_t count, uint32_t writer)
{
    std::map<Read, uint64_t> classes;
    CompImagePtr image(new TestCompImage());
    // On a failure the classes found so far, here none, are returned along with a recorded error,
    // since a function with a result can't use the ASSERT macros.
    if (image->Open(path, DISK_OPEN_READ, 0) != VSO_ERR_SUCCESS) {
        ADD_FAILURE() << "the image does not open to be read back";
        return classes;
    }
    VirtualDisk disk(image.get());
    std::vector<uint8_t> block(kSpb * 512);
    for (uint64_t b = first; b < first + count; ++b) {
        if (disk.Read(b * kSpb, block.data(), kSpb) != VSO_ERR_SUCCESS) {
            ADD_FAILURE() << "block " << b << " does not read";
            return classes;
        }
        // Counts sectors, not blocks: 200 blocks that read well give Own a count of 1600.
        for (uint32_t s = 0; s < kSpb; ++s)
            ++classes[Classify(block.data() + s * 512, b * kSpb + s, writer)];
    }
    return classes;
}

std::string Describe(const std::map<Read, uint64_t>& classes)
{
    // Indexed by the numeric value of Read.
    static const char* const names[] = {"own", "zeros", "other sector", "other writer", "garbled"};
    std::string text;
    for (const auto& [kind, count] : classes)
        text += std::string(names[static_cast<int>(kind)]) + " " + std::to_string(count) + "; ";
    return text;
}

// Writes blocks [first, first + count) tagged with `writer`; 0 or the failing
// result's low byte (1 when that is 0). `onBlock` is told after each block.
int WriteTaggedBlocks(CCompImage* image, uint64_t first, uint64_t count, uint32_t writer,
                      const std::function<void(uint64_t)>& onBlock = nullptr)
{
    VirtualDisk disk(image);
    for (uint64_t b = first; b < first + count; ++b) {
        const std::vector<uint8_t> data = Tagged(b * kSpb, kSpb, writer);
        // Several children return this result as their exit code, so it is brought down to one
        // byte and kept from becoming 0, which would pass for success.
        const VSO_RESULT result = disk.Write(b * kSpb, data.data(), kSpb);
        if (result != VSO_ERR_SUCCESS)
            return (result & 0xFF) ? int(result & 0xFF) : 1;
        if (onBlock)
            onBlock(b);
    }
    return 0;
}

class CompImageProcessesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }

    // A closed image of `blocks` blocks of kSpb sectors, the first `written` of
    // them written by writer 1.
    QString Make(const QString& name, uint64_t blocks, uint64_t written, uint32_t spb = kSpb)
    {
        const QString path = m_Dir.File(name);
        CompImagePtr image(new TestCompImage());
        const DiskParameters params = Geometry(blocks * spb, spb);
        // EXPECT and not ASSERT, because this function returns a path and ASSERT can only leave a
        // void function.
        EXPECT_EQ(image->Create(path, &params, nullptr, 0), VSO_ERR_SUCCESS);
        VirtualDisk disk(image.get());
        for (uint64_t b = 0; b < written; ++b) {
            // Numbers follow the image's own block size, which may differ from kSpb, so every
            // sector carries its true place on the disk.
            const std::vector<uint8_t> data = Tagged(b * spb, spb, 1);
            EXPECT_EQ(disk.Write(b * spb, data.data(), spb), VSO_ERR_SUCCESS);
        }
        // The clean close clears the in-use marker, so a test starts from an image that needs no
        // repair.
        EXPECT_EQ(image->Close(), VSO_ERR_SUCCESS);
        return path;
    }

    TempFolder m_Dir;
};

// A child that opens the image with `flags`, says 'o' (or 'f' when the open
// fails) and then waits: 'c' closes it cleanly, 'w' writes one more block first.
std::function<int(Child&)> Holder(const QString& path, uint32_t flags)
{
    // The path is captured by value, as the returned function outlives this call.
    return [path, flags](Child& self) {
        CompImagePtr image(new TestCompImage());
        if (image->Open(path, flags, 0) != VSO_ERR_SUCCESS) {
            self.Report('f');
            return 1;
        }
        self.Report('o');
        for (;;) {
            const char c = self.Await();
            if (c == 'w') {
                // Writes block 1 in units of kSpb, that is sectors 8 to 15, as writer 2. On an
                // image with larger blocks those sectors lie inside its first block.
                self.Report(WriteTaggedBlocks(image.get(), 1, 1, 2) == 0 ? 'd' : 'f');
                continue;
            }
            if (c == 'c')
                return image->Close() == VSO_ERR_SUCCESS ? 0 : 2;
            // Any other byte, and also the 0 of a closed pipe, ends the child without an explicit
            // close of the image.
            return 3;
        }
    };
}

} // namespace

TEST_F(CompImageProcessesTest, AnImageAnotherProcessWritesIsInUseForEveryOtherOpener)
{
    // 26 blocks of 1 MiB: past the size from which the raw file passes for a flat
    // disk. The holder ends by closing, or killed: its death lets the image go.
    struct Size {
        const char* name;
        uint64_t blocks;
        uint32_t spb;
        bool killed;
    };
    // The small image has 64 blocks of 4 KiB with one written, and its holder closes it. The large
    // one has 32 blocks of 1 MiB with 26 written, and its holder is killed.
    const Size sizes[] = {{"small.img", 64, kSpb, false}, {"large.img", 32, 2048, true}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.name);
        const QString path = Make(size.name, size.blocks, size.spb == kSpb ? 1 : 26, size.spb);
        Child holder(Holder(path, kReadWrite));
        ASSERT_TRUE(holder.Started());
        // The child reports only after its open succeeded, so from here on the image is surely
        // held and the checks don't race with the open.
        ASSERT_EQ(holder.Next(), 'o');
        ASSERT_EQ(ReadRawHeader(path).m_InUse, kMarker);
        // The whole file as the holder left it. Each refused opener is compared with it, since a
        // refusal that repaired or marked anything would damage a live image.
        const std::vector<uint8_t> held = RawRead(path, 0, FileSize(path));

        // Type 0: the image class itself; otherwise through the factory with that type.
        struct Opener {
            const char* name;
            uint32_t flags;
            uint32_t type;
            const char* line;
        };
        // A writer and a reader are refused with different words, so the log tells which of the
        // two was turned away.
        const char* const writerLine = "is in use: another process has it open for writing";
        const char* const readerLine = "is in use: it is open for writing";
        const Opener openers[] = {
            {"second writer", kReadWrite, 0, writerLine},
            {"second writer, cached file layer", kReadWrite | DISK_OPEN_FILE_ORDINARY, 0, writerLine},
            {"second writer, merging file layer", kReadWrite | DISK_OPEN_FILE_MERGED, 0, writerLine},
            {"factory writer of a detected type", kReadWrite, DISK_TYPE_DETECT, writerLine},
            {"reader", DISK_OPEN_READ, 0, readerLine},
            {"factory reader", DISK_OPEN_READ, DISK_TYPE_COMPRESSED, readerLine},
            {"factory reader of a detected type", DISK_OPEN_READ, DISK_TYPE_DETECT, readerLine},
        };
        for (const Opener& opener : openers) {
            SCOPED_TRACE(opener.name);
            LogCapture log;
            VSO_RESULT result = 0;
            if (opener.type == 0) {
                CompImagePtr image(new TestCompImage());
                result = image->Open(path, opener.flags, 0);
            } else {
                ImagePtr image(IDiskImage::OpenImage(path, opener.flags, opener.type, 0, &result));
                // The factory returns an image exactly when its result is a success; neither a
                // null with a success nor an image with an error may come out.
                EXPECT_EQ(image == nullptr, VSO_FAILED(result));
            }
            EXPECT_EQ(result, VSO_ERR_DISK_SHARING_VIOLATION);
            EXPECT_TRUE(log.Contains(opener.line));
            // The marker is set just as after a crash. The opener must still see that the writer
            // is alive, and neither call the image badly closed nor repair it.
            EXPECT_FALSE(log.Contains("incorrectly closed"));
            EXPECT_TRUE(RawRead(path, 0, FileSize(path)) == held) << "the held image changed";
        }
        uint32_t type = 0;
        // Telling the type is no open of the disk, so it has to work while the image is held.
        EXPECT_EQ(IDiskImage::DetectImageType(path, &type), VSO_ERR_SUCCESS);
        EXPECT_EQ(type, DISK_TYPE_COMPRESSED);

        // The holder still owns its image: its next block lands, and its close clears the marker.
        holder.Tell('w');
        EXPECT_EQ(holder.Next(), 'd');
        if (size.killed) {
            holder.Kill();
            // The claim died with the holder but the marker stays in the file. That pair of facts
            // is what tells a crashed writer from a live one.
            EXPECT_EQ(ReadRawHeader(path).m_InUse, kMarker);
            CompImagePtr reader(new TestCompImage());
            // A direct read-only open may not write, so it can't repair and has to report the
            // state.
            EXPECT_EQ(reader->Open(path, DISK_OPEN_READ, 0), VSO_ERR_DISK_INCORRECTLY_CLOSED);
            // The factory's road repairs it with a write open of its own.
            LogCapture log;
            VSO_RESULT result = 0;
            ImagePtr image(IDiskImage::OpenImage(path, DISK_OPEN_READ, DISK_TYPE_COMPRESSED, 0, &result));
            EXPECT_EQ(result, VSO_ERR_SUCCESS);
            EXPECT_TRUE(log.Contains("Image was incorrectly closed!!"));
            // The marker was cleared by the repair although the caller asked only to read.
            EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
            continue;
        }
        holder.Tell('c');
        EXPECT_EQ(holder.Join(), 0);
        EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
        // ClassBlocks counts in blocks of kSpb sectors, so its answer fits only an image made with
        // that size.
        if (size.spb == kSpb) {
            const std::map<Read, uint64_t> classes = ClassBlocks(path, 1, 1, 2);
            // `at` throws for a class that never occurred, so it is asked only after `count`. The
            // block the holder wrote on command gives 8 sectors of its own.
            EXPECT_EQ(classes.count(Read::Own) ? classes.at(Read::Own) : 0, kSpb) << Describe(classes);
        }
        EXPECT_TRUE(LayoutIsConsistent(path));
        LogCapture log;
        CompImagePtr after(new TestCompImage());
        EXPECT_EQ(after->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
        // After a clean close the next writer must find nothing to repair.
        EXPECT_FALSE(log.Contains("incorrectly closed"));
    }
}

TEST_F(CompImageProcessesTest, FlatImagesAndHandlesOfOneProcessKeepTheShareModesRules)
{
    // A flat image held for writing by a child: a second writer elsewhere is let in, as its share mode says.
    const QString flat = m_Dir.File("flat.img");
    ASSERT_TRUE(MakeSparseFile(flat, 32 * MiB));
    {
        Child holder([flat](Child& self) {
            CPlainImage image;
            // The child reports either way, so the test gets an answer at once and doesn't wait
            // for a timeout when the open fails.
            self.Report(image.Open(flat, kReadWrite, 0) == VSO_ERR_SUCCESS ? 'o' : 'f');
            self.Await();
            return 0;
        });
        ASSERT_EQ(holder.Next(), 'o');
        CPlainImage second;
        // The counterpart of the test before: the refusal of a second writing process belongs to
        // expanding images, and flat ones must not pick it up.
        EXPECT_EQ(second.Open(flat, kReadWrite, 0), VSO_ERR_SUCCESS);
        uint32_t type = 0;
        EXPECT_EQ(IDiskImage::DetectImageType(flat, &type), VSO_ERR_SUCCESS);
        EXPECT_EQ(type, DISK_TYPE_PLAIN);
        holder.Tell('c');
        EXPECT_EQ(holder.Join(), 0);
    }

    // Two handles of one process: the share modes decide, a withheld write share refuses.
    const QString path = Make("one-process.img", 64, 2);
    CompImagePtr first(new TestCompImage());
    ASSERT_EQ(first->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
    {
        CompImagePtr second(new TestCompImage());
        EXPECT_EQ(second->Open(path, kReadWrite | DISK_OPEN_DENY_READ_SHARE, 0), VSO_ERR_DISK_SHARING_VIOLATION);
    }
    // The claim stays with the process while one of its writers is open.
    CompImagePtr second(new TestCompImage());
    // A second writer in the same process is admitted here, since neither handle withholds a
    // share.
    ASSERT_EQ(second->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
    first->Close();
    // Runs after `first` was closed while `second` is still open: closing one handle must not give
    // up the claim that the other one needs.
    Child other([path](Child&) {
        CompImagePtr image(new TestCompImage());
        return image->Open(path, kReadWrite, 0) == VSO_ERR_DISK_SHARING_VIOLATION ? 0 : 1;
    });
    EXPECT_EQ(other.Join(), 0);
    second->Close();
    // With the last writer closed, another process must get in. A claim left behind would show
    // here as a sharing violation.
    Child later([path](Child&) {
        CompImagePtr image(new TestCompImage());
        return image->Open(path, kReadWrite, 0) == VSO_ERR_SUCCESS ? 0 : 1;
    });
    EXPECT_EQ(later.Join(), 0);
}

TEST_F(CompImageProcessesTest, TwoWriterProcessesNeverMixTheirBlocks)
{
    struct Layer {
        const char* name;
        uint32_t kind;
    };
    const Layer layers[] = {
        {"non-cached", DISK_OPEN_FILE_NON_CACHED},
        {"cached", DISK_OPEN_FILE_ORDINARY},
        {"merging", DISK_OPEN_FILE_MERGED},
    };
    // Writer 1 takes blocks 0 to 199 and writer 2 blocks 200 to 399. The data never overlaps, so
    // any mixing comes from the file's layout and not from the order of the writes.
    constexpr uint64_t kBlocksEach = 200;
    for (const Layer& layer : layers) {
        SCOPED_TRACE(layer.name);
        const QString path = Make(QString("two-writers-%1.img").arg(layer.kind), 2 * kBlocksEach, 0);
        // Each writer waits for the word to go, then opens (again while the
        // other holds the image) and writes its own 200 blocks.
        auto writer = [path, layer](uint32_t id) {
            return [path, layer, id](Child& self) {
                self.Await();
                // Measured from the signal to go, so the time the child spent waiting for it
                // doesn't count.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                CompImagePtr image(new TestCompImage());
                VSO_RESULT opened = VSO_ERR_DISK_SHARING_VIOLATION;
                // Tries again only while the other process holds the image. Any other error ends
                // the loop and the child returns 10, so a real failure isn't hidden by the
                // retries.
                while ((opened = image->Open(path, kReadWrite | layer.kind, 0)) == VSO_ERR_DISK_SHARING_VIOLATION &&
                       std::chrono::steady_clock::now() < deadline)
                    ::usleep(200);
                if (opened != VSO_ERR_SUCCESS)
                    return 10;
                const int written = WriteTaggedBlocks(image.get(), (id - 1) * kBlocksEach, kBlocksEach, id);
                if (written != 0)
                    return written;
                // Code 11 tells a failed close from a failed open; a failed write returns its own
                // low byte.
                return image->Close() == VSO_ERR_SUCCESS ? 0 : 11;
            };
        };
        Child one(writer(1));
        Child two(writer(2));
        ASSERT_TRUE(one.Started() && two.Started());
        // Both children already exist when the first is told to go, so their opens fall as close
        // together as the test can bring them.
        one.Tell('g');
        two.Tell('g');
        EXPECT_EQ(one.Join(), 0);
        EXPECT_EQ(two.Join(), 0);

        for (uint32_t id = 1; id <= 2; ++id) {
            SCOPED_TRACE(id);
            const std::map<Read, uint64_t> classes = ClassBlocks(path, (id - 1) * kBlocksEach, kBlocksEach, id);
            // Exactly one class may appear. If two processes had placed blocks at the same
            // position of the file, one range would show the other writer's data, or zeros for
            // lost table entries.
            EXPECT_EQ(classes.size(), 1u) << Describe(classes);
            EXPECT_EQ(classes.count(Read::Own) ? classes.at(Read::Own) : 0, kBlocksEach * kSpb) << Describe(classes);
        }
        EXPECT_TRUE(LayoutIsConsistent(path));
        CompImagePtr image(new TestCompImage());
        // Opened for writing once more, so the check runs on an image that another writer can take
        // over.
        ASSERT_EQ(image->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
        EXPECT_EQ(image->CheckConsistency(0, nullptr, 0), VSO_ERR_SUCCESS);
    }
}

TEST_F(CompImageProcessesTest, ReadersOpeningWhileAWriterAppendsNeverCostItABlock)
{
    // Enough blocks that many reader opens fall between two writes of the appending process.
    constexpr uint64_t kBlocks = 1500;
    const QString path = Make("appending.img", kBlocks, 0);
    Child writer([path](Child& self) {
        CompImagePtr image(new TestCompImage());
        if (image->Open(path, kReadWrite, 0) != VSO_ERR_SUCCESS)
            return 10;
        self.Report('o');
        // The writer holds the image but waits here, so the first reader below is certain to meet
        // a live writer and only one answer is right.
        self.Await();
        const int written = WriteTaggedBlocks(image.get(), 0, kBlocks, 1);
        if (written != 0)
            return written;
        return image->Close() == VSO_ERR_SUCCESS ? 0 : 11;
    });
    ASSERT_EQ(writer.Next(), 'o');
    {
        VSO_RESULT result = 0;
        ImagePtr image(IDiskImage::OpenImage(path, DISK_OPEN_READ, DISK_TYPE_DETECT, 0, &result));
        EXPECT_EQ(result, VSO_ERR_DISK_SHARING_VIOLATION);
    }
    writer.Tell('g');
    // Readers through the factory, by type and by detection, until the writer is done.
    std::map<VSO_RESULT, uint64_t> answers;
    // Ends the reader loop even if the writer hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint64_t round = 0;
    while (writer.Running() && std::chrono::steady_clock::now() < deadline) {
        VSO_RESULT result = 0;
        // The type alternates from one round to the next, starting with the named one, so both
        // ways through the factory meet the writer at changing moments.
        const uint32_t type = round++ % 2 ? DISK_TYPE_DETECT : DISK_TYPE_COMPRESSED;
        ImagePtr image(IDiskImage::OpenImage(path, DISK_OPEN_READ, type, 0, &result));
        ++answers[result];
    }
    EXPECT_EQ(writer.Join(), 0);
    // A success is allowed because the writer may close between the check that it runs and the
    // reader's open. Any other answer, such as a badly closed image, means that a reader misjudged
    // a live writer.
    for (const auto& [result, count] : answers)
        EXPECT_TRUE(result == VSO_ERR_SUCCESS || result == VSO_ERR_DISK_SHARING_VIOLATION)
            << std::hex << result << " answered " << std::dec << count << " times";

    const std::map<Read, uint64_t> classes = ClassBlocks(path, 0, kBlocks, 1);
    EXPECT_EQ(classes.size(), 1u) << Describe(classes);
    // All 12000 sectors must be the writer's own. A reader that had repaired the image during the
    // writing could have dropped blocks it didn't know yet, and these would read zeros.
    EXPECT_EQ(classes.count(Read::Own) ? classes.at(Read::Own) : 0, kBlocks * kSpb) << Describe(classes);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

TEST_F(CompImageProcessesTest, ACompactedCopyStaysHeldByItsWriter)
{
    const QString path = Make("compacted.img", 64, 6);
    CompImagePtr image(new TestCompImage());
    ASSERT_EQ(image->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
    {
        // Zeros over blocks 1 and 3, so that the copy drops them.
        VirtualDisk disk(image.get());
        // Zeroed blocks still take their place in the file until a compaction leaves them out.
        const std::vector<uint8_t> zeros(kSpb * 512, 0);
        ASSERT_EQ(disk.Write(1 * kSpb, zeros.data(), kSpb), VSO_ERR_SUCCESS);
        ASSERT_EQ(disk.Write(3 * kSpb, zeros.data(), kSpb), VSO_ERR_SUCCESS);
    }
    image->m_PrefersCopying = true;
    ASSERT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
    // Six blocks of data alone would take 24576 bytes. A file smaller than that shows that the
    // compaction did drop the zeroed ones and that the rest of the test works on a shortened
    // image.
    ASSERT_LT(FileSize(path), uint64_t(6 * kSpb * 512));

    // The name now holds the copy: still claimed by the image's writer.
    auto opener = [path](VSO_RESULT expected) {
        // The child turns the comparison into its exit code, so the same body serves for the
        // refusal now and the admission after the close.
        return [path, expected](Child&) {
            CompImagePtr other(new TestCompImage());
            return other->Open(path, kReadWrite, 0) == expected ? 0 : 1;
        };
    };
    Child refused(opener(VSO_ERR_DISK_SHARING_VIOLATION));
    EXPECT_EQ(refused.Join(), 0);
    // Writes through the handle that was open before the compaction. Reading block 10 back by name
    // further down shows that this handle moved on to the copy and doesn't write into the replaced
    // file.
    EXPECT_EQ(WriteTaggedBlocks(image.get(), 10, 1, 1), 0);
    ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
    Child admitted(opener(VSO_ERR_SUCCESS));
    EXPECT_EQ(admitted.Join(), 0);
    const std::map<Read, uint64_t> classes = ClassBlocks(path, 10, 1, 1);
    EXPECT_EQ(classes.count(Read::Own) ? classes.at(Read::Own) : 0, kSpb) << Describe(classes);
    EXPECT_TRUE(LayoutIsConsistent(path));
}

namespace {

// A writer whose open stops at its first look at the table: it holds its claim,
// and the in-use marker is not yet set.
class PausedOpener : public TestCompImage {
public:
    explicit PausedOpener(Child* child) : m_Child(child) {}

protected:
    uint64_t MaxCachedEntries() override
    {
        // The open asks for this limit on its way, which gives the test a place to hold it. The
        // pointer is cleared after the first stop, so later calls answer without waiting for a
        // byte nobody sends.
        if (m_Child) {
            m_Child->Report('h');
            m_Child->Await();
            m_Child = nullptr;
        }
        return TestCompImage::MaxCachedEntries();
    }

private:
    Child* m_Child;
};

} // namespace

TEST_F(CompImageProcessesTest, AReaderIsRefusedWhileAWriterIsStillOpeningTheImage)
{
    // A cleanly closed image: sound, or with entry 15 on block 3's place, which
    // the writer's open repairs.
    struct Case {
        const char* name;
        bool shared;
    };
    const Case cases[] = {{"sound table", false}, {"entry 15 names block 3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = Make(QString("opening-%1.img").arg(c.shared), 64, 16);
        if (c.shared) {
            // Gives entry 15 the position of block 3, so two written blocks name the same place in
            // the file. The entry lies at byte 64 + 15 * 4 = 124.
            const std::vector<uint32_t> table = ReadRawTable(path, 64);
            ASSERT_TRUE(RawWrite32(path, 64 + 15 * 4, table.at(3)));
        }
        Child writer([path](Child& self) {
            CompImagePtr image(new PausedOpener(&self));
            if (image->Open(path, kReadWrite, 0) != VSO_ERR_SUCCESS)
                return 10;
            self.Report('o');
            self.Await();
            return image->Close() == VSO_ERR_SUCCESS ? 0 : 11;
        });
        ASSERT_TRUE(writer.Started());
        // From this byte on the writer stands still in the middle of its open until it is told to
        // go on.
        ASSERT_EQ(writer.Next(), 'h');
        // The header still looks cleanly closed, so the refusals below can't come from the marker.
        // They have to come from the claim the writer already holds.
        ASSERT_EQ(ReadRawHeader(path).m_InUse, 0u);
        const std::vector<uint8_t> held = RawRead(path, 0, FileSize(path));
        for (const uint32_t type : {0u, uint32_t(DISK_TYPE_COMPRESSED)}) {
            SCOPED_TRACE(type);
            LogCapture log;
            VSO_RESULT result = 0;
            if (type == 0) {
                CompImagePtr image(new TestCompImage());
                result = image->Open(path, DISK_OPEN_READ, 0);
            } else {
                ImagePtr image(IDiskImage::OpenImage(path, DISK_OPEN_READ, type, 0, &result));
            }
            EXPECT_EQ(result, VSO_ERR_DISK_SHARING_VIOLATION);
            EXPECT_TRUE(log.Contains("is in use: it is open for writing"));
            // In the second case the table really is inconsistent while the writer is paused. The
            // reader must be refused before it judges a table that the writer is about to repair.
            EXPECT_FALSE(log.Contains("damaged"));
            EXPECT_TRUE(RawRead(path, 0, FileSize(path)) == held) << "the held image changed";
        }
        writer.Tell('g');
        // The pause happens once, so the open now runs to its end and reports.
        EXPECT_EQ(writer.Next(), 'o');
        writer.Tell('c');
        EXPECT_EQ(writer.Join(), 0);
        // In the second case this shows that the shared place is gone from the table; in the
        // first, that the pause did no harm.
        EXPECT_TRUE(LayoutIsConsistent(path));
    }
}

namespace {

// A file system that takes no locks: every lock call fails with ENOLCK, as on a
// network file system mounted without them.
class NoLockSyscalls : public CFileSyscalls {
public:
    int Fcntl(int fd, int command, struct flock* lock) override
    {
        // Only the locks tied to an open file description fail; any other fcntl command goes to
        // the real system.
        if (command == F_OFD_SETLK || command == F_OFD_GETLK || command == F_OFD_SETLKW) {
            errno = ENOLCK;
            // The error is put both in errno and in the platform layer's last error, so the code
            // under test finds it whichever of the two it asks.
            platform::SetLastErrorFromErrno(ENOLCK);
            return -1;
        }
        return CFileSyscalls::Fcntl(fd, command, lock);
    }
};

} // namespace

TEST_F(CompImageProcessesTest, OnAFileSystemWithoutLocksNoWriterIsAdmittedNorAReaderOfAMarkedImage)
{
    const QString clean = Make("no-locks.img", 64, 2);
    const QString marked = Make("no-locks-marked.img", 64, 2);
    // The image is made with a bare new and neither closed nor deleted, so the child ends with the
    // marker still set, as a crashed writer would leave it.
    ASSERT_EQ(RunInChild([&] {
                  TestCompImage* image = new TestCompImage();
                  return image->Open(marked, kReadWrite, 0) == VSO_ERR_SUCCESS ? 0 : 1;
              }),
              0);
    ASSERT_EQ(ReadRawHeader(marked).m_InUse, kMarker);
    // Both files are read before the calls are replaced, while everything still behaves normally.
    const std::vector<uint8_t> cleanBytes = RawRead(clean, 0, FileSize(clean));
    const std::vector<uint8_t> markedBytes = RawRead(marked, 0, FileSize(marked));
    NoLockSyscalls noLocks;
    // Stays in place to the end of the test, so the creation at the bottom runs without locks too.
    ScopedSyscalls installed(&noLocks);

    const char* const writerLine = "can't be opened for writing: its file system takes no locks";
    const char* const readerLine = "can't be opened to read: its file system takes no locks";
    struct Row {
        const char* name;
        const QString* path;
        uint32_t flags;
        uint32_t type;  // 0: the image class itself
        VSO_RESULT result;
        const char* line;
    };
    // Without locks nobody can tell whether a marked image has a live writer or a dead one, so
    // even its readers are refused. A cleanly closed image shows no writer and may be read; a
    // writer is refused in either case because it couldn't make its claim known.
    const Row rows[] = {
        {"writer", &clean, kReadWrite, 0, VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM, writerLine},
        {"writer, cached file layer", &clean, kReadWrite | DISK_OPEN_FILE_ORDINARY, 0,
         VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM, writerLine},
        {"factory writer", &clean, kReadWrite, DISK_TYPE_DETECT, VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM, writerLine},
        {"writer of a marked image", &marked, kReadWrite, 0, VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM, writerLine},
        {"reader of a marked image", &marked, DISK_OPEN_READ, 0, VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM, readerLine},
        {"factory reader of a marked image", &marked, DISK_OPEN_READ, DISK_TYPE_DETECT,
         VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM, readerLine},
        {"reader of a cleanly closed image", &clean, DISK_OPEN_READ, 0, VSO_ERR_SUCCESS, nullptr},
        {"factory reader of a cleanly closed image", &clean, DISK_OPEN_READ, DISK_TYPE_DETECT, VSO_ERR_SUCCESS,
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        VSO_RESULT result = 0;
        if (row.type == 0) {
            CompImagePtr image(new TestCompImage());
            result = image->Open(*row.path, row.flags, 0);
        } else {
            ImagePtr image(IDiskImage::OpenImage(*row.path, row.flags, row.type, 0, &result));
        }
        EXPECT_EQ(result, row.result);
        // The rows that succeed expect no message and have a null line.
        if (row.line) {
            EXPECT_TRUE(log.Contains(QFileInfo(*row.path).fileName().toStdString() + " " + row.line));
        }
        EXPECT_FALSE(log.Contains("incorrectly closed!!"));
        // Both images are compared after every row, so the row that changes one is the row that
        // gets reported.
        EXPECT_TRUE(RawRead(clean, 0, FileSize(clean)) == cleanBytes) << "the clean image changed";
        EXPECT_TRUE(RawRead(marked, 0, FileSize(marked)) == markedBytes) << "the marked image changed";
    }
    // A new image is refused the same way and leaves no file behind.
    const QString created = m_Dir.File("no-locks-new.img");
    LogCapture log;
    CompImagePtr image(new TestCompImage());
    const DiskParameters params = Geometry(64 * kSpb, kSpb);
    // A creation opens for writing as well, so it meets the same refusal, and the file it had to
    // make for that must be gone again.
    EXPECT_EQ(image->Create(created, &params, nullptr, 0), VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM);
    EXPECT_TRUE(log.Contains(writerLine));
    EXPECT_FALSE(QFile::exists(created));
}

namespace {

// Before the first open for writing of this process, a writer in `other` takes the image.
class WriterComesFirst : public CFileSyscalls {
public:
    explicit WriterComesFirst(Child* other) : m_pOther(other) {}
    int Open(const char* path, int flags, mode_t mode) override
    {
        // O_ACCMODE masks out the access mode, so further flags don't disturb the comparison.
        // Opens only for reading pass, which lets the factory's first look at the image go by
        // untouched.
        if (m_pOther && (flags & O_ACCMODE) == O_RDWR) {
            Child* other = m_pOther;
            // Cleared before the handover, so only the first open for writing is held up.
            m_pOther = nullptr;
            other->Tell('g');
            // Waits until the other writer has answered before this process's own open goes on.
            // This makes a race that would seldom happen by itself happen on each run.
            m_Held = other->Next() == 'o';
        }
        return CFileSyscalls::Open(path, flags, mode);
    }
    bool m_Held = false;

private:
    Child* m_pOther;
};

} // namespace

TEST_F(CompImageProcessesTest, AWriterThatTakesALeftOpenImageBeforeTheFactorysRepairKeepsItInUse)
{
    const QString path = Make("taken-first.img", 64, 2);
    // Leaves the image marked in the same way as a crash: the child ends without closing it.
    ASSERT_EQ(RunInChild([&] {
                  TestCompImage* image = new TestCompImage();
                  return image->Open(path, kReadWrite, 0) == VSO_ERR_SUCCESS ? 0 : 1;
              }),
              0);
    ASSERT_EQ(ReadRawHeader(path).m_InUse, kMarker);
    // Forked before the hook is installed, so the child's own opens use the real calls and don't
    // wait for themselves.
    Child writer([path](Child& self) {
        self.Await();
        CompImagePtr image(new TestCompImage());
        if (image->Open(path, kReadWrite, 0) != VSO_ERR_SUCCESS) {
            self.Report('f');
            return 10;
        }
        self.Report('o');
        self.Await();
        return image->Close() == VSO_ERR_SUCCESS ? 0 : 11;
    });
    ASSERT_TRUE(writer.Started());
    WriterComesFirst hook(&writer);
    VSO_RESULT result = 0;
    LogCapture log;
    {
        ScopedSyscalls installed(&hook);
        ImagePtr image(IDiskImage::OpenImage(path, DISK_OPEN_READ, DISK_TYPE_COMPRESSED, 0, &result));
        EXPECT_EQ(image, nullptr);
    }
    // If the hook was never reached or the child could not open the image, the order this test is
    // about didn't occur and the checks below would prove nothing.
    ASSERT_TRUE(hook.m_Held) << "the other writer did not take the image first";
    EXPECT_EQ(result, VSO_ERR_DISK_SHARING_VIOLATION);
    // The two messages show both steps: the read open found the image left open, and the open for
    // its repair then found that a live writer had taken it.
    EXPECT_TRUE(log.Contains("was incorrectly closed, but is opened as readonly"));
    EXPECT_TRUE(log.Contains("is in use: another process has it open for writing"));
    writer.Tell('c');
    EXPECT_EQ(writer.Join(), 0);
    // The refused factory left the image to its writer, whose clean close could then clear the
    // marker.
    EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
}

TEST_F(CompImageProcessesTest, AChildForkedWithoutExecHoldsNothingOfItsParentsWriter)
{
    // This process writes, forks an idle child, closes and opens again: as if the child were not there.
    {
        const QString path = Make("forked-here.img", 64, 2);
        CompImagePtr image(new TestCompImage());
        ASSERT_EQ(image->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
        // Forked while the image is open, so the child starts with copies of this process's
        // descriptors. If these kept the lock alive, the close below would not release the image.
        Child idle([](Child& self) {
            self.Report('i');
            self.Await();
            return 0;
        });
        // Waits until the child really runs, so that it exists throughout the close and the second
        // open.
        ASSERT_EQ(idle.Next(), 'i');
        ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
        LogCapture log;
        ASSERT_EQ(image->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
        EXPECT_FALSE(log.Contains("is in use"));
        // Nobody else holds the file either: a compaction by copy may replace it.
        image->m_PrefersCopying = true;
        // A copy takes the place of the file under its name, which must not happen while somebody
        // else has it open. The idle child must not count as such an opener.
        EXPECT_EQ(image->Compact(nullptr, 0), VSO_ERR_SUCCESS);
        EXPECT_FALSE(log.Contains("another opener holds it"));
        ASSERT_EQ(image->Close(), VSO_ERR_SUCCESS);
        idle.Tell('e');
        EXPECT_EQ(idle.Join(), 0);
    }

    // A writer in a child forks an idle grandchild and then closes, exits or is
    // killed: every other process after it opens the image as if the grandchild did not exist.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enum class End { kExits, kKilled };
    for (const End end : {End::kExits, End::kKilled}) {
        SCOPED_TRACE(end == End::kExits ? "the writer exits" : "the writer is killed");
        const QString path = Make(QString("forked-%1.img").arg(int(end)), 64, 2);
        // One pipe keeps the grandchild waiting until the test closes its write end; the other
        // brings the grandchild's process id here, which only the writer learns from its fork.
        int release[2];
        int pidPipe[2];
        ASSERT_EQ(::pipe(release), 0);
        ASSERT_EQ(::pipe(pidPipe), 0);
        Child writer([&, path](Child& self) {
            CompImagePtr image(new TestCompImage());
            if (image->Open(path, kReadWrite, 0) != VSO_ERR_SUCCESS)
                return 10;
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                // Idle until the test closes its end of the pipe.
                ::alarm(60);
                ::close(release[1]);
                // The grandchild has closed its own copy of the write end above. While any copy is
                // open the read blocks, and it returns 0 only after the last one is gone.
                char c;
                while (::read(release[0], &c, 1) > 0) {
                }
                ::_exit(0);
            }
            (void)!::write(pidPipe[1], &grandchild, sizeof(grandchild));
            // For the clean ending the writer is told 'x' and closes its image. Otherwise it
            // sleeps until it is killed, with the image still open.
            if (self.Await() == 'x')
                return image->Close() == VSO_ERR_SUCCESS ? 0 : 11;
            for (;;)
                ::pause();
        });
        ::close(release[0]);
        ::close(pidPipe[1]);
        pid_t grandchild = -1;
        // The test closed its own write end first, so a writer that failed before the fork ends
        // this read with no bytes and the assertion fails without hanging.
        ASSERT_EQ(::read(pidPipe[0], &grandchild, sizeof(grandchild)), ssize_t(sizeof(grandchild)));
        ::close(pidPipe[0]);
        ASSERT_GT(grandchild, 0);
        if (end == End::kExits) {
            writer.Tell('x');
            EXPECT_EQ(writer.Join(), 0);
            EXPECT_EQ(ReadRawHeader(path).m_InUse, 0u);
        } else {
            writer.Kill();
            // Unlike after the clean exit, the marker remains. The factory's open below must then
            // repair the image, for which it needs the claim the dead writer held.
            EXPECT_EQ(ReadRawHeader(path).m_InUse, kMarker);
        }
        // Signal 0 sends nothing and only asks whether the process exists. Had the grandchild
        // already ended, the opens below would succeed for the wrong reason.
        ASSERT_EQ(::kill(grandchild, 0), 0) << "the grandchild lives on";
        {
            LogCapture log;
            VSO_RESULT result = 0;
            ImagePtr reader(IDiskImage::OpenImage(path, DISK_OPEN_READ, DISK_TYPE_COMPRESSED, 0, &result));
            EXPECT_EQ(result, VSO_ERR_SUCCESS);
            EXPECT_FALSE(log.Contains("is in use"));
        }
        {
            LogCapture log;
            // The factory's reader has been released at the end of its block, so this writer
            // competes only with whatever the grandchild might still hold.
            CompImagePtr image(new TestCompImage());
            EXPECT_EQ(image->Open(path, kReadWrite, 0), VSO_ERR_SUCCESS);
            EXPECT_FALSE(log.Contains("is in use"));
        }
        // It ends once its pipe closes, and comes to this process (the subreaper) to be reaped.
        ::close(release[1]);
        // waitpid returns the process id only for a child of the caller, so this also confirms
        // that the orphan was handed to this process.
        EXPECT_EQ(::waitpid(grandchild, nullptr, 0), grandchild);
    }
}
