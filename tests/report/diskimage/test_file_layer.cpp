// The file layers: ordinary, non-cached and merging files against a simple model
// of the file's bytes, the transfers they hand to the system, fault injection,
// share modes and 64-bit offsets.
#include "CommonFile.h"
#include "FileSyscalls.h"
#include "MergedFile.h"
#include "NonCachedFile.h"
#include "OrdinaryFile.h"
#include "platform/lasterror/LastError.h"
#include "report/diskimage/test_diskimage_support.h"
#include "support/FifoWatchdog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace ditest;

namespace {

// The releaser runs in place of delete, so a file is given up even when a failed ASSERT leaves the
// test early.
typedef std::unique_ptr<ICommonFile, CommonFileReleaser> FilePtr;

// The alignment is fixed at 512, and the block arithmetic of the tests below depends on it. The
// factory returns null for a kind it does not know, so callers pass one of the FILE_TYPE
// constants.
FilePtr MakeFile(uint32_t type) { return FilePtr(CreateFileAbstraction(type, 512)); }

// Records the transfers and can make chosen ones fail.
class RecordingSyscalls : public CFileSyscalls {
public:
    struct Call {
        char m_Kind;  // 'r' pread, 'w' pwrite, 'R' preadv, 'W' pwritev
        uint64_t m_Offset;
        // The size that was asked for, not the size that was transferred.
        uint64_t m_Bytes;
        bool operator==(const Call& o) const
        {
            return m_Kind == o.m_Kind && m_Offset == o.m_Offset && m_Bytes == o.m_Bytes;
        }
    };

    ssize_t PRead(int fd, void* buf, size_t bytes, off_t offset) override
    {
        // The call is recorded before the fault check, so a read that is made to fail still shows
        // up in the list.
        m_Calls.push_back({'r', static_cast<uint64_t>(offset), bytes});
        if (FailsAt(offset))
            return Fail();
        return CFileSyscalls::PRead(fd, buf, bytes, offset);
    }
    ssize_t PWrite(int fd, const void* buf, size_t bytes, off_t offset) override
    {
        m_Calls.push_back({'w', static_cast<uint64_t>(offset), bytes});
        return CFileSyscalls::PWrite(fd, buf, bytes, offset);
    }
    ssize_t PReadV(int fd, const struct iovec* iov, int count, off_t offset) override
    {
        // A vectored transfer becomes one entry with the lengths of its parts added up, so tests
        // compare the range covered and not how it was split.
        m_Calls.push_back({'R', static_cast<uint64_t>(offset), Total(iov, count)});
        return CFileSyscalls::PReadV(fd, iov, count, offset);
    }
    ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset) override
    {
        m_Calls.push_back({'W', static_cast<uint64_t>(offset), Total(iov, count)});
        return CFileSyscalls::PWriteV(fd, iov, count, offset);
    }

    // Returns a copy, so a list taken earlier does not change with later transfers or with Reset.
    std::vector<Call> Transfers() const { return m_Calls; }
    void Reset() { m_Calls.clear(); }
    // Reads at this offset fail with an I/O error.
    void FailReadsAt(int64_t offset) { m_FailAt = offset; }

private:
    static uint64_t Total(const struct iovec* iov, int count)
    {
        uint64_t total = 0;
        for (int i = 0; i < count; ++i)
            total += iov[i].iov_len;
        return total;
    }
    // A read fails when it starts exactly at the chosen offset; one that starts earlier and merely
    // covers it goes through. A negative m_FailAt switches the fault off.
    bool FailsAt(off_t offset) const { return m_FailAt >= 0 && offset == m_FailAt; }
    static ssize_t Fail()
    {
        // The caller gets both signs of a failed call: the last error is set and the result is -1.
        platform::SetLastError(platform::ERROR_IO_DEVICE);
        return -1;
    }

    std::vector<Call> m_Calls;
    // Signed, so that -1 can stand for no failing offset while 0 remains a usable one.
    int64_t m_FailAt = -1;
};

class FileLayerTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    QString NewFile(const QString& name, const std::vector<uint8_t>& content)
    {
        // The QFile below is closed when it goes out of scope, so the content is written out
        // before the caller opens the path by other means. The check on the open is an EXPECT
        // because an ASSERT needs a function that returns void.
        const QString path = m_Dir.File(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(content.data()), static_cast<qint64>(content.size()));
        return path;
    }
    TempFolder m_Dir;
};

std::vector<uint8_t> WholeFile(const QString& path) { return RawRead(path, 0, FileSize(path)); }

// The non-cached file's sequential transfers against a byte model: the file grows
// in whole blocks, reads end at the end of the file.
void RunNonCachedModel(const QString& path, uint32_t seed)
{
    FilePtr file = MakeFile(FILE_TYPE_NON_CACHED);
    // CREATE_ALWAYS makes the file start empty like the model, even when the path is already in
    // use, as it is in the buffered fallback test.
    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
    std::vector<uint8_t> model;
    uint64_t position = 0;
    // A fixed seed repeats the same sequence of operations, so the step number in a failure
    // message is enough to find the operation again.
    std::mt19937 random(seed);
    for (int step = 0; step < 400; ++step) {
        // Of ten values, 0 to 3 write, 4 to 7 read, and 8 and 9 move the pointer.
        const uint32_t choice = random() % 10;
        if (choice < 4) {
            const uint32_t bytes = random() % 5000;
            const std::vector<uint8_t> data = Pattern(bytes, random());
            uint32_t done = 0;
            ASSERT_TRUE(file->Write(data.data(), bytes, &done)) << "step " << step;
            ASSERT_EQ(done, bytes);
            // A write of zero bytes must change nothing. Without this condition the model would be
            // padded up to the position whenever the pointer stands past the end.
            if (bytes > 0) {
                const uint64_t end = position + bytes;
                // Rounds the end up to a block. A write of 100 bytes at 1000 ends at 1100, so the
                // file must be at least 1536 bytes long, with zeros after the data.
                const uint64_t blockEnd = (end + 511) / 512 * 512;
                if (model.size() < blockEnd)
                    model.resize(blockEnd, 0);
                std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(position));
                // The pointer moves by the bytes written and not to the end of the padded block;
                // in the example it stands at 1100, not 1536.
                position = end;
            }
        } else if (choice < 8) {
            const uint32_t bytes = random() % 5000;
            // The extra byte keeps data() a real pointer when zero bytes are asked for. The filler
            // 0xCC differs from the zeros of the padding, so bytes that were counted but not
            // filled in are noticed there.
            std::vector<uint8_t> data(bytes + 1, 0xCC);
            uint32_t done = 0;
            const bool ok = file->Read(data.data(), bytes, &done);
            // The pointer may stand past the end, where the unsigned subtraction would wrap to a
            // huge number.
            const uint64_t available = position < model.size() ? model.size() - position : 0;
            const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(bytes, available));
            ASSERT_EQ(done, expected) << "step " << step;
            // A short read counts as a failure although it delivers bytes, while a read of zero
            // bytes succeeds even past the end.
            ASSERT_EQ(ok, expected == bytes) << "step " << step;
            ASSERT_TRUE(std::equal(data.begin(), data.begin() + done, model.begin() + static_cast<long>(position)))
                << "step " << step;
            position += done;
        } else {
            const uint32_t method = random() % 3;
            // From the beginning the distance is 0 to 69999. From the current position or the end
            // it is -35000 to 34999, so targets before the start of the file come up as well.
            const int32_t distance = static_cast<int32_t>(random() % 70000) - (method == FILE_BEGIN ? 0 : 35000);
            const int64_t base = method == FILE_BEGIN ? 0 : method == FILE_CURRENT ? static_cast<int64_t>(position)
                                                                                    : static_cast<int64_t>(model.size());
            const int64_t target = base + distance;
            // With no high part the distance is taken as a signed 32-bit number, which is why a
            // negative one can be passed through the unsigned cast.
            const uint32_t low = file->SetPointer(static_cast<uint32_t>(distance), nullptr, method);
            if (target < 0) {
                // A move to before the start is refused. The model keeps its position here, so the
                // next transfer also checks that the file's pointer did not move.
                ASSERT_EQ(low, 0xFFFFFFFFu);
            } else {
                ASSERT_EQ(low, static_cast<uint32_t>(target)) << "step " << step;
                position = static_cast<uint64_t>(target);
            }
        }
    }
    ASSERT_TRUE(file->Close());
    // The vectors are compared with their lengths, so this also proves that the file was padded to
    // whole blocks and no further.
    EXPECT_EQ(WholeFile(path), model);
}

} // namespace

TEST_F(FileLayerTest, NonCachedSequentialTransfersMatchByteModel)
{
    RunNonCachedModel(m_Dir.File("model.bin"), 1);
}

namespace {
// A file system that refuses O_DIRECT, as tmpfs did before Linux 6.6.
class NoDirectSyscalls : public CFileSyscalls {
public:
    int Open(const char* path, int flags, mode_t mode) override
    {
        // Just the direct open is refused, with the EINVAL that Linux gives for it. A second
        // attempt without the flag reaches the real system.
        if (flags & O_DIRECT) {
            ++m_Refused;
            platform::SetLastErrorFromErrno(EINVAL);
            return -1;
        }
        return CFileSyscalls::Open(path, flags, mode);
    }
    int m_Refused = 0;
};
} // namespace

TEST_F(FileLayerTest, NonCachedFallsBackToBufferedWhereDirectIsRefused)
{
    NoDirectSyscalls calls;
    ScopedSyscalls scoped(&calls);
    const QString path = m_Dir.File("buffered.bin");
    {
        // Held as the concrete class because the test asks IsDirect, in a block of its own so that
        // the file is released before the path is opened again. Its share mode 0 would make that
        // second open a sharing violation.
        std::unique_ptr<CNCFile, CommonFileReleaser> file(CNCFile::New(512));
        ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
        EXPECT_FALSE(file->IsDirect());
        // Exactly one direct attempt is made before the buffered one.
        EXPECT_EQ(calls.m_Refused, 1);
    }
    // The refusing layer is still installed here, so the whole model run goes through the buffered
    // path.
    RunNonCachedModel(path, 2);
}

TEST_F(FileLayerTest, NonCachedWorksOnTmpfs)
{
    if (!IsTmpfs("/dev/shm"))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    TempFolder shm("/dev/shm");
    ASSERT_TRUE(shm.Valid());
    // Whether the kernel grants or refuses O_DIRECT on tmpfs, the bytes must come out the same, so
    // IsDirect is not checked.
    RunNonCachedModel(shm.File("model.bin"), 3);
}

TEST_F(FileLayerTest, NonCachedOpensPastTheCacheWhereTheFileSystemAllows)
{
    if (IsTmpfs(m_Dir.Path()))
        GTEST_SKIP() << "the temporary folder is on tmpfs";
    std::unique_ptr<CNCFile, CommonFileReleaser> file(CNCFile::New(512));
    ASSERT_NE(file->Open(m_Dir.File("direct.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_TRUE(file->IsDirect());
}

TEST_F(FileLayerTest, NonCachedUnalignedWriteReadsModifiesAndWritesTheTwoBlocks)
{
    const std::vector<uint8_t> original = Pattern(2048, 7);
    const QString path = NewFile("rmw.bin", original);
    FilePtr file = MakeFile(FILE_TYPE_NON_CACHED);
    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    // The 100 bytes from 1000 to 1099 cross a block border: 24 of them lie in the block at 512 and
    // 76 in the block at 1024.
    ASSERT_EQ(file->SetPointer(1000, nullptr, FILE_BEGIN), 1000u);

    RecordingSyscalls calls;
    const std::vector<uint8_t> data = Pattern(100, 8);
    uint32_t done = 0;
    {
        ScopedSyscalls scoped(&calls);
        ASSERT_TRUE(file->Write(data.data(), 100, &done));
    }
    EXPECT_EQ(done, 100u);
    // The order matters as well: the first block is read, changed and written before the second
    // one is touched, so an error in the second leaves a complete first block.
    const std::vector<RecordingSyscalls::Call> expected = {
        {'r', 512, 512}, {'w', 512, 512}, {'r', 1024, 512}, {'w', 1024, 512}};
    EXPECT_EQ(calls.Transfers(), expected);
    // Moving by zero from the current position asks for the pointer, which follows the 100 bytes
    // and not the blocks that were written.
    EXPECT_EQ(file->SetPointer(0, nullptr, FILE_CURRENT), 1100u);
    file->Close();

    std::vector<uint8_t> model = original;
    std::copy(data.begin(), data.end(), model.begin() + 1000);
    EXPECT_EQ(WholeFile(path), model);
}

TEST_F(FileLayerTest, NonCachedAlignedReadGoesStraightToTheCallersBuffer)
{
    const std::vector<uint8_t> original = Pattern(4096, 9);
    const QString path = NewFile("direct-read.bin", original);
    FilePtr file = MakeFile(FILE_TYPE_NON_CACHED);
    ASSERT_NE(file->Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    ASSERT_EQ(file->SetPointer(512, nullptr, FILE_BEGIN), 512u);
    // Direct transfers need aligned memory as well as an aligned offset and length. Here 512 and
    // 1536 are multiples of the block, so no copy through a block buffer is called for.
    AlignedBuffer buffer(1536);
    RecordingSyscalls calls;
    uint32_t done = 0;
    {
        ScopedSyscalls scoped(&calls);
        ASSERT_TRUE(file->Read(buffer.Data(), 1536, &done));
    }
    // One read of the full 1536 bytes; a detour through a single block would show up as three
    // entries.
    EXPECT_EQ(calls.Transfers(), (std::vector<RecordingSyscalls::Call>{{'r', 512, 1536}}));
    EXPECT_EQ(done, 1536u);
    EXPECT_TRUE(std::equal(buffer.Data(), buffer.Data() + 1536, original.begin() + 512));
}

// A block that could not be read is never written back (zeros would replace its
// other bytes).
TEST_F(FileLayerTest, NonCachedWriteNeverWritesBackABlockWhoseReadFailed)
{
    struct Case {
        const char* name;
        uint64_t position;
        uint32_t bytes;
        int64_t failingBlock;
        // Counts the caller's bytes in the blocks completed before the failure, not the bytes of
        // whole blocks on disk.
        uint32_t expectedDone;
    };
    // A write of 100 at 1000 puts 24 bytes in the head block, so a failing tail leaves 24 done. A
    // write of 1100 at 512 first covers the whole blocks from 512 to 1535, which is 1024 bytes,
    // and then fails on the 76 bytes at 1536.
    const Case cases[] = {
        {"head block", 1000, 100, 512, 0},
        {"tail block", 1000, 100, 1024, 24},
        {"tail after whole blocks", 512, 1100, 1536, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> original = Pattern(4096, 11);
        // The failing block is part of the name, so each case works on a file of its own.
        const QString path = NewFile(QString("fail-%1.bin").arg(c.failingBlock), original);
        FilePtr file = MakeFile(FILE_TYPE_NON_CACHED);
        ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        file->SetPointer(static_cast<uint32_t>(c.position), nullptr, FILE_BEGIN);
        RecordingSyscalls calls;
        calls.FailReadsAt(c.failingBlock);
        const std::vector<uint8_t> data = Pattern(c.bytes, 12);
        uint32_t done = 0;
        {
            ScopedSyscalls scoped(&calls);
            EXPECT_FALSE(file->Write(data.data(), c.bytes, &done));
        }
        EXPECT_EQ(done, c.expectedDone);
        for (const RecordingSyscalls::Call& call : calls.Transfers())
            EXPECT_FALSE(call.m_Kind == 'w' && call.m_Offset == static_cast<uint64_t>(c.failingBlock));
        file->Close();
        std::vector<uint8_t> model = original;
        // The first done bytes must be in the file, and every byte after them must still be the
        // original.
        std::copy(data.begin(), data.begin() + done, model.begin() + static_cast<long>(c.position));
        EXPECT_EQ(WholeFile(path), model);
    }
}

namespace {
// Every read fails with the quota error until `m_FailuresLeft` runs out.
class QuotaSyscalls : public CFileSyscalls {
public:
    explicit QuotaSyscalls(int failures) : m_FailuresLeft(failures) {}
    ssize_t PRead(int fd, void* buf, size_t bytes, off_t offset) override
    {
        ++m_Calls;
        // The test is for unequal to zero, so a count that starts at -1 moves away from zero and
        // the reads go on failing, while 3 gives three failures and then real reads.
        if (m_FailuresLeft != 0) {
            --m_FailuresLeft;
            platform::SetLastError(diskimage::ERROR_WORKING_SET_QUOTA);
            return -1;
        }
        return CFileSyscalls::PRead(fd, buf, bytes, offset);
    }
    int m_FailuresLeft;
    int m_Calls = 0;
};
} // namespace

TEST_F(FileLayerTest, OrdinaryReadRetriesTheQuotaErrorAHundredTimes)
{
    const QString path = NewFile("quota.bin", Pattern(4096, 13));
    struct Case {
        int failures;
        bool ok;
        int calls;
        size_t retryLines;
    };
    // With endless failures there are 101 calls, the first attempt and 100 retries, and one log
    // line for each retry. With three failures the fourth call succeeds after three lines.
    for (const Case& c : {Case{-1, false, 101, 100}, Case{3, true, 4, 3}}) {
        FilePtr file = MakeFile(FILE_TYPE_ORDINARY);
        ASSERT_NE(file->Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        QuotaSyscalls calls(c.failures);
        LogCapture log;
        uint8_t buffer[512];
        {
            ScopedSyscalls scoped(&calls);
            EXPECT_EQ(file->Read(buffer, sizeof(buffer), nullptr), c.ok);
        }
        EXPECT_EQ(calls.m_Calls, c.calls);
        EXPECT_EQ(log.Count("Quota exceeded"), c.retryLines);
        EXPECT_TRUE(log.Contains("[Read] Quota exceeded [1]. Sleep 1 millisecond."));
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("[Read] Quota exceeded [100]. Sleep 1 millisecond."));
            // The 101st failure ends the loop with no further sleep or log line, and its error is
            // the one the file reports below.
            EXPECT_FALSE(log.Contains("[Read] Quota exceeded [101]"));
            EXPECT_EQ(file->GetErrorCode(), diskimage::ERROR_WORKING_SET_QUOTA);
        }
    }
}

namespace {
// Pretends to read whatever is asked without touching the buffer.
class PretendingSyscalls : public CFileSyscalls {
public:
    ssize_t PRead(int, void*, size_t bytes, off_t) override
    {
        // The buffer is left alone on purpose: filling it would make the system back two gibibytes
        // with real memory.
        ++m_Calls;
        m_Bytes += bytes;
        return static_cast<ssize_t>(bytes);
    }
    int m_Calls = 0;
    uint64_t m_Bytes = 0;
};
} // namespace

TEST_F(FileLayerTest, NonCachedReadOfTwoGibibytesIsCutIntoPiecesNotSkipped)
{
    // One more than the largest signed 32-bit number, so a count kept in an int on the way would
    // turn negative.
    const size_t bytes = 0x80000000u;
    // Reserves addresses without committing memory, which is enough because the fake read never
    // touches the pages. The mapping is also page-aligned, as a direct transfer requires.
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    FilePtr file = MakeFile(FILE_TYPE_NON_CACHED);
    // The file has just 512 bytes. The full count below comes from the fake's return values, so
    // the reader has to go by what each call returns and not by the file's size.
    ASSERT_NE(file->Open(NewFile("big.bin", Pattern(512, 1)), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    PretendingSyscalls calls;
    uint32_t done = 0;
    bool ok = false;
    {
        ScopedSyscalls scoped(&calls);
        ok = file->Read(memory, static_cast<uint32_t>(bytes), &done);
    }
    munmap(memory, bytes);
    EXPECT_TRUE(ok);
    EXPECT_EQ(done, 0x80000000u);
    EXPECT_EQ(calls.m_Bytes, bytes);
    // 2 GiB in 256 calls makes 8 MiB a piece on average.
    EXPECT_EQ(calls.m_Calls, 256);
}

TEST_F(FileLayerTest, CallsOnBadArgumentsOrClosedFilesFailWithoutTouchingTheSystem)
{
    const QString path = NewFile("args.bin", Pattern(1024, 2));
    for (uint32_t type : {FILE_TYPE_ORDINARY, FILE_TYPE_NON_CACHED, FILE_TYPE_MERGED}) {
        SCOPED_TRACE(type);
        FilePtr file = MakeFile(type);
        uint8_t buffer[512];
        // The file has not been opened yet, so these three calls check the closed state; Seek
        // reports its failure as all bits set.
        EXPECT_FALSE(file->Truncate(0));
        EXPECT_FALSE(file->PRead(buffer, 512, nullptr, 0));
        EXPECT_EQ(file->Seek(0, FILE_END), ~0ull);
        ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        // Installed after the open, so what is recorded from here on belongs to the refused calls.
        RecordingSyscalls calls;
        ScopedSyscalls scoped(&calls);
        EXPECT_FALSE(file->PRead(nullptr, 512, nullptr, 0));
        // The positioned read refuses 2 GiB for each kind, whereas the sequential Read of the
        // non-cached file takes the same count in the test above.
        EXPECT_FALSE(file->PRead(buffer, 0x80000000u, nullptr, 0));
        EXPECT_FALSE(file->ReadV(nullptr, 1, nullptr, 0));
        EXPECT_TRUE(calls.Transfers().empty());
        EXPECT_EQ(file->Fallocate(0, 512), VSO_ERR_UNIMPLEMENTED);
        EXPECT_EQ(file->GetType(), type);
    }
}

TEST(FileAbstractionFactory, MakesTheThreeKindsAndNothingElse)
{
    struct Case {
        uint32_t type;
        uint32_t alignment;
        bool made;
    };
    // Kinds 1, 3 and 4 exist, 0 and 2 do not. For kind 3 the alignment matters too: 512 and 4096
    // are accepted, 100 and 0 give null.
    const Case cases[] = {{1, 512, true}, {3, 512, true},  {3, 4096, true}, {3, 100, false},
                          {3, 0, false},  {4, 512, true}, {2, 512, false}, {0, 512, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.alignment);
        FilePtr file(CreateFileAbstraction(c.type, c.alignment));
        EXPECT_EQ(file != nullptr, c.made);
        if (file) {
            EXPECT_EQ(file->GetType(), c.type);
            EXPECT_FALSE(file->IsOpened());
        }
    }
}

// Windows share modes between two openers of one file.
TEST_F(FileLayerTest, ShareModesRefuseContradictingOpenersWithSharingViolation)
{
    const QString path = NewFile("share.bin", Pattern(512, 3));
    const uint32_t R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
    const uint32_t SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
    struct Case {
        uint32_t access1, share1, access2, share2;
        bool second;
    };
    // The check runs both ways: each opener's access must be covered by what the other one shares.
    // R sharing SR against RW fails because the first does not share writing; RW sharing SRW
    // against RW sharing SR fails because the first already writes and the second does not allow
    // it.
    const Case cases[] = {
        {R, SRW, R, SRW, true},  {R, SR, R, SR, true},   {R, SR, RW, SRW, false}, {RW, SRW, RW, SR, false},
        {RW, 0, R, SRW, false},  {R, SRW, RW, SRW, true}, {W, SRW, R, SW, true},   {R, SW, R, SRW, false},
        {RW, SR, R, SRW, true},  {RW, SR, RW, SRW, false}, {RW, SRW, R, SRW, true}, {R, SRW, R, SW, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                          << c.share2);
        FilePtr first = MakeFile(FILE_TYPE_ORDINARY);
        // The two openers are of different kinds, so the share modes have to hold between kinds
        // and not just within one.
        FilePtr second = MakeFile(FILE_TYPE_NON_CACHED);
        ASSERT_NE(first->Open(path, c.access1, c.share1, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        const bool opened = second->Open(path, c.access2, c.share2, OPEN_EXISTING, 0) != INVALID_HANDLE_VALUE;
        EXPECT_EQ(opened, c.second);
        if (!opened) {
            EXPECT_EQ(second->GetErrorCode(), platform::ERROR_SHARING_VIOLATION);
            first->Close();
            // Closing the first opener ends its claim, and the object whose open was refused can
            // be used again for the same request.
            EXPECT_NE(second->Open(path, c.access2, c.share2, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        }
    }
}

TEST_F(FileLayerTest, OpenDispositionsAndAccessRightsBehaveAsOnWindows)
{
    const QString path = m_Dir.File("dispositions.bin");
    FilePtr file = MakeFile(FILE_TYPE_ORDINARY);
    EXPECT_EQ(file->Open(path, GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(file->GetErrorCode(), platform::ERROR_FILE_NOT_FOUND);
    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> data = Pattern(1024, 4);
    ASSERT_TRUE(file->PWrite(data.data(), 1024, nullptr, 0));
    file->Close();
    // CREATE_NEW on an existing name must fail without touching the content, which the size check
    // below confirms.
    EXPECT_EQ(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(file->GetErrorCode(), platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(FileSize(path), 1024u);

    // A handle without write access refuses writes before the system sees them.
    ASSERT_NE(file->Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(file->PWrite(data.data(), 512, nullptr, 0));
    EXPECT_EQ(file->GetErrorCode(), platform::ERROR_ACCESS_DENIED);
    // Shrinking changes the file, so it needs write access just like a write; the old content is
    // compared after the close.
    EXPECT_FALSE(file->Truncate(0));
    file->Close();
    EXPECT_EQ(RawRead(path, 0, 1024), data);

    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, TRUNCATE_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FileSize(path), 0u);
    file->Close();
    // Opening a directory as a file gives access denied on Windows, and the same error is expected
    // here.
    EXPECT_EQ(file->Open(m_Dir.Path(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(file->GetErrorCode(), platform::ERROR_ACCESS_DENIED);
}

// A FIFO holds no data at an offset: every kind refuses it at once, for reading
// and for writing, instead of waiting in the open for a writer.
TEST_F(FileLayerTest, FifoIsRefusedAtOnceByEveryKind)
{
    const QString path = m_Dir.File("fifo");
    const QByteArray native = QFile::encodeName(path);
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, so a plain
    // open would hang this test.
    ASSERT_EQ(0, mkfifo(native.constData(), 0600));
    // Should an open wait for a writer, one comes after 5 s: the test fails, not hangs.
    testsupport::FifoWatchdog writer(native.toStdString(), std::chrono::seconds(5));
    for (const uint32_t type : {FILE_TYPE_ORDINARY, FILE_TYPE_NON_CACHED, FILE_TYPE_MERGED}) {
        for (const uint32_t access : {GENERIC_READ, GENERIC_READ | GENERIC_WRITE}) {
            SCOPED_TRACE(::testing::Message() << "kind " << type << ", access " << std::hex << access);
            FilePtr file = MakeFile(type);
            // Both share flags are given, so the refusal cannot come from a share mode and must
            // come from the kind of file.
            EXPECT_EQ(file->Open(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
            EXPECT_EQ(file->GetErrorCode(), platform::ERROR_BAD_FILE_TYPE);
        }
    }
    EXPECT_FALSE(writer.Stop()) << "an open waited for a writer";
}

// A FIFO put in the file's place after the open: the buffered second descriptor of
// a non-cached file, opened for an unaligned transfer, never waits for a writer;
// the transfer fails at once.
TEST_F(FileLayerTest, NonCachedBufferedReopenNeverWaitsOnAFifoSwappedIn)
{
    const QString path = NewFile("swapped.bin", Pattern(8192, 9));
    std::unique_ptr<CNCFile, CommonFileReleaser> file(CNCFile::New(512));
    ASSERT_NE(file->Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    // Without a direct descriptor an unaligned transfer has no need of a second, buffered one, and
    // there would be nothing to test.
    if (!file->IsDirect())
        GTEST_SKIP() << "the temporary folder takes no transfers past the cache";
    const QByteArray native = QFile::encodeName(path);
    const QByteArray fifo = native + ".fifo";
    ASSERT_EQ(0, mkfifo(fifo.constData(), 0600));
    // The rename replaces the name in one step. The descriptor already open keeps the old regular
    // file, but opening the path again now finds the FIFO.
    ASSERT_EQ(0, ::rename(fifo.constData(), native.constData()));
    // Should the reopen wait for a writer, one comes after 5 s: the test fails, not hangs.
    testsupport::FifoWatchdog writer(native.toStdString(), std::chrono::seconds(5));
    std::vector<uint8_t> a(100);
    FileIoVec vector[] = {{a.data(), 100}};
    uint32_t done = 0;
    // Neither the offset 1000 nor the length 100 is a multiple of 512, which is what sends the
    // read to the buffered descriptor.
    EXPECT_FALSE(file->ReadV(vector, 1, &done, 1000));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(writer.Stop()) << "the buffered reopen waited for a writer";
}

// Offsets above 2 TiB (and 4 GiB) on a sparse file, through every kind.
TEST_F(FileLayerTest, SixtyFourBitOffsetsReachTheRightBytes)
{
    const QString path = m_Dir.File("huge.bin");
    ASSERT_TRUE(MakeSparseFile(path, 3 * TiB));
    // In hexadecimal this is 0x20140001000, so the high part is 0x201. Cut to 32 bits it would be
    // 0x40001000, a little above 1 GiB, and 32-bit numbers of 512-byte sectors end at 2 TiB. It is
    // a multiple of 4096, so the direct write below is aligned.
    const uint64_t far = 2 * TiB + 5 * GiB + 4096;
    for (uint32_t type : {FILE_TYPE_ORDINARY, FILE_TYPE_NON_CACHED, FILE_TYPE_MERGED}) {
        SCOPED_TRACE(type);
        // The kind is the seed, so the bytes left behind by the previous kind cannot pass for
        // those of the current one.
        const std::vector<uint8_t> positioned = Pattern(4096, type);
        const std::vector<uint8_t> sequential = Pattern(1000, type + 10);
        AlignedBuffer aligned(4096);
        std::memcpy(aligned.Data(), positioned.data(), 4096);
        {
            FilePtr file = MakeFile(type);
            ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
            ASSERT_TRUE(file->PWrite(aligned.Data(), 4096, nullptr, far));
            // A SetPointer without a high part moves from the current 64-bit position.
            uint32_t high = static_cast<uint32_t>((far + 8192) >> 32);
            ASSERT_EQ(file->SetPointer(static_cast<uint32_t>(far + 8192), &high, FILE_BEGIN),
                      static_cast<uint32_t>(far + 8192));
            EXPECT_EQ(file->SetPointer(100, nullptr, FILE_CURRENT), static_cast<uint32_t>(far + 8292));
            // Cleared first, so the value checked below must have been filled in by the call.
            high = 0;
            EXPECT_EQ(file->SetPointer(0, &high, FILE_CURRENT), static_cast<uint32_t>(far + 8292));
            EXPECT_EQ(high, static_cast<uint32_t>((far + 8292) >> 32));
            uint32_t done = 0;
            ASSERT_TRUE(file->Write(sequential.data(), 1000, &done));
            // The writes lie inside the 3 TiB, so the end must not have moved.
            EXPECT_EQ(file->Seek(0, FILE_END), 3 * TiB);
            // The file must be closed before the raw reads below, because the merging kind may
            // still hold the 1000 bytes, which fill no whole page.
            ASSERT_TRUE(file->Close());
        }
        EXPECT_EQ(RawRead(path, far, 4096), positioned);
        EXPECT_EQ(RawRead(path, far + 8292, 1000), sequential);
    }
}

TEST_F(FileLayerTest, VectoredTransfersCoverConsecutiveBytesAndNameTheFailingPart)
{
    const std::vector<uint8_t> original = Pattern(8192, 5);
    const QString path = NewFile("vector.bin", original);
    for (uint32_t type : {FILE_TYPE_ORDINARY, FILE_TYPE_MERGED}) {
        FilePtr file = MakeFile(type);
        ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        std::vector<uint8_t> a(100), b(3000), c(996);
        // The parts add up to 4096 bytes. Read from 1000, the third begins at 1000 + 100 + 3000 =
        // 4100.
        FileIoVec vector[] = {{a.data(), 100}, {b.data(), 3000}, {c.data(), 996}};
        uint32_t done = 0;
        ASSERT_TRUE(file->ReadV(vector, 3, &done, 1000));
        EXPECT_EQ(done, 4096u);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), original.begin() + 1000));
        EXPECT_TRUE(std::equal(c.begin(), c.end(), original.begin() + 4100));

        LogCapture log;
        // Starting at 7192 leaves 1000 bytes: part 0 takes 100, and part 1 gets 900 of its 3000
        // and fails. Parts are counted from 0, and the bytes of the incomplete part count in done.
        EXPECT_FALSE(file->ReadV(vector, 3, &done, 8192 - 1000));
        EXPECT_EQ(done, 1000u);
        EXPECT_TRUE(log.Contains("Error reading part 1 "));
    }
}

namespace {
// The merging file against the plain bytes it must end up with.
void RunMergedModel(const QString& path, uint32_t seed)
{
    std::unique_ptr<CMergedFile, CommonFileReleaser> file(CMergedFile::New());
    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
    std::vector<uint8_t> model;
    std::mt19937 random(seed);
    for (int step = 0; step < 600; ++step) {
        // Of twenty values, 0 to 12 write, 13 to 16 read, and 17, 18 and 19 sync, switch merging
        // and truncate.
        const uint32_t choice = random() % 20;
        if (choice < 13) {
            // A third of the writes start on one of sixteen neighbouring sectors, so that they
            // often meet, overlap and fill pages; the others start anywhere below 40000.
            const uint64_t offset = random() % 3 == 0 ? (random() % 16) * 512 : random() % 40000;
            // A quarter of the writes are up to 12000 bytes long and can span several pages, while
            // the rest stay at 700 or less and tend to wait in a block.
            const uint32_t bytes = random() % 4 == 0 ? 1 + random() % 12000 : 1 + random() % 700;
            const std::vector<uint8_t> data = Pattern(bytes, random());
            uint32_t done = 0;
            ASSERT_TRUE(file->PWrite(data.data(), bytes, &done, offset)) << "step " << step;
            ASSERT_EQ(done, bytes);
            // Unlike the non-cached file, this one grows to the exact end of the write, with no
            // rounding to a block.
            if (model.size() < offset + bytes)
                model.resize(offset + bytes, 0);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(offset));
        } else if (choice < 17) {
            const uint64_t offset = random() % 40000;
            const uint32_t bytes = 1 + random() % 3000;
            std::vector<uint8_t> data(bytes);
            uint32_t done = 0;
            // Bytes that are still waiting must be visible here, and the end of the file has to
            // take them into account.
            const bool ok = file->PRead(data.data(), bytes, &done, offset);
            const uint64_t available = offset < model.size() ? model.size() - offset : 0;
            ASSERT_EQ(done, std::min<uint64_t>(bytes, available)) << "step " << step;
            ASSERT_EQ(ok, done == bytes);
            ASSERT_TRUE(std::equal(data.begin(), data.begin() + done, model.begin() + static_cast<long>(offset)));
        } else if (choice == 17) {
            ASSERT_EQ(file->Sync(), VSO_ERR_SUCCESS);
        } else if (choice == 18) {
            // The switch can come while bytes are waiting; they must neither get lost nor overtake
            // later writes.
            file->SetMerging(random() % 2 == 0);
        } else {
            const uint64_t size = random() % 40000;
            // The new size may be larger than the old one, in which case the file grows with
            // zeros, as the resize of the model does.
            ASSERT_TRUE(file->Truncate(size));
            model.resize(size, 0);
        }
    }
    ASSERT_TRUE(file->Close());
    // Compared after the close, so bytes that were waiting until then must have reached the file.
    EXPECT_EQ(WholeFile(path), model);
}
} // namespace

TEST_F(FileLayerTest, MergedWritesEndUpAsThePlainBytes)
{
    LogCapture log;
    for (uint32_t seed = 1; seed <= 3; ++seed)
        RunMergedModel(m_Dir.File(QString("merged-%1.bin").arg(seed)), seed);
    // The bytes can be right even though the merging code met a case it does not handle, so the
    // log is checked for its messages as well.
    EXPECT_FALSE(log.Contains("UNHANDLED STORE"));
    EXPECT_FALSE(log.Contains("Unhandled condition"));
}

TEST_F(FileLayerTest, MergedWritesReachTheFileAsWholeAlignedPages)
{
    const QString path = m_Dir.File("pages.bin");
    std::unique_ptr<CMergedFile, CommonFileReleaser> file(CMergedFile::New());
    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    RecordingSyscalls calls;
    ScopedSyscalls scoped(&calls);
    const std::vector<uint8_t> data = Pattern(10000, 6);
    typedef std::vector<RecordingSyscalls::Call> Calls;

    uint32_t done = 0;
    ASSERT_TRUE(file->PWrite(data.data(), 512, &done, 0));
    EXPECT_EQ(done, 512u);
    // The 512 bytes are reported as done but wait in the start block; nothing has been handed to
    // the system yet.
    EXPECT_TRUE(calls.Transfers().empty());
    EXPECT_TRUE(file->StartBlock().m_bValid);
    EXPECT_EQ(file->StartBlock().m_Offset, 0u);
    EXPECT_EQ(file->StartBlock().m_Size, 512u);

    ASSERT_TRUE(file->PWrite(data.data() + 512, 512, &done, 512));
    EXPECT_TRUE(calls.Transfers().empty());
    EXPECT_EQ(file->StartBlock().m_Size, 1024u);
    // Six more sectors complete the page, and the last of them triggers the write: one vectored
    // transfer of 4096 bytes, after which both blocks are empty.
    for (uint32_t offset = 1024; offset < 4096; offset += 512)
        ASSERT_TRUE(file->PWrite(data.data() + offset, 512, &done, offset));
    EXPECT_EQ(calls.Transfers(), (Calls{{'W', 0, 4096}}));
    EXPECT_FALSE(file->StartBlock().m_bValid);
    EXPECT_FALSE(file->EndBlock().m_bValid);

    calls.Reset();
    ASSERT_TRUE(file->PWrite(data.data(), 10000, &done, 100));
    // The write covers 100 to 10099. The whole page from 4096 goes out at once, the 3996 bytes
    // before it wait in the start block and the 1908 after it in the end block: 3996 + 4096 + 1908
    // = 10000.
    EXPECT_EQ(calls.Transfers(), (Calls{{'W', 4096, 4096}}));
    EXPECT_EQ(file->StartBlock().m_Offset, 100u);
    EXPECT_EQ(file->StartBlock().m_Size, 3996u);
    EXPECT_EQ(file->EndBlock().m_Offset, 8192u);
    EXPECT_EQ(file->EndBlock().m_Size, 1908u);

    // A write that meets neither block writes both out first.
    calls.Reset();
    ASSERT_TRUE(file->PWrite(data.data(), 512, &done, 100000));
    // The waiting blocks go out in file order as plain writes of their exact ranges, with no
    // padding to a page. The new 512 bytes are not in the list because they are now waiting
    // themselves.
    EXPECT_EQ(calls.Transfers(), (Calls{{'w', 100, 3996}, {'w', 8192, 1908}}));

    // Reading sees the buffered bytes.
    uint8_t back[512];
    ASSERT_TRUE(file->PRead(back, 512, &done, 100000));
    EXPECT_TRUE(std::equal(back, back + 512, data.begin()));
    // A read of zero bytes fails for this kind, while the model of the non-cached file expects it
    // to succeed.
    EXPECT_FALSE(file->Read(back, 0, &done));
}

TEST_F(FileLayerTest, MergedTruncateDoesNotLetWaitingBytesGrowTheFileAgain)
{
    const QString path = m_Dir.File("truncate.bin");
    std::unique_ptr<CMergedFile, CommonFileReleaser> file(CMergedFile::New());
    ASSERT_NE(file->Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> data = Pattern(512, 7);
    // Less than a page, so the bytes wait in memory at 8192, beyond the size set by the truncate
    // that follows.
    ASSERT_TRUE(file->PWrite(data.data(), 512, nullptr, 8192));
    ASSERT_TRUE(file->Truncate(4096));
    ASSERT_TRUE(file->Close());
    // Had the waiting bytes survived the truncate, the close would have written them and left a
    // file of 8192 + 512 = 8704 bytes.
    EXPECT_EQ(FileSize(path), 4096u);
}
