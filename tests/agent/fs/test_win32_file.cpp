// Files over real descriptors in a temporary folder: reads, seeks, sizes,
// locks between two descriptors, and the write rules under injected refusals.
#include "agent/fs/FileInterfaces.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Processor;

namespace {

// GoogleTest builds a new fixture for each test, so tests share no open files or state through
// dir_. The helpers take bare names and place them inside that folder.
class FileTest : public ::testing::Test {
protected:
  std::string path(const char* name) { return (dir_.Path() / name).string(); }
  // Opens without O_TRUNC, so opening a name a second time keeps what the file held. The content
  // is written through the same descriptor that is returned, so the position is put back to 0
  // afterwards; otherwise a first read would start at the end.
  int openFile(const char* name, const std::string& content = std::string()) {
    int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    if (!content.empty()) {
      EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
  }
  // Reads through a descriptor of its own, so neither the position nor the error state of the file
  // under test affects the result. A file that can't be opened yields an empty string, because
  // read then fails at once.
  std::string contents(const char* name) {
    std::string out;
    int fd = ::open(path(name).c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return out;
  }
  testsupport::TempDir dir_{"kn_fs_file"};
};

TEST_F(FileTest, ReadSeekSizeAndEnd) {
  win32_file f(openFile("a", "0123456789"));
  char buf[16];
  // The count starts at a value no read here can give, so a read that left it alone would show.
  size_t n = 99;
  f.seek_set(4);
  EXPECT_EQ(f.size(), 10u);
  EXPECT_EQ(f.seek_cur(0), 4u) << "size leaves the position where it was";
  EXPECT_TRUE(f.read(buf, sizeof buf, n));
  EXPECT_EQ(std::string(buf, n), "456789");
  EXPECT_TRUE(f.read(buf, sizeof buf, n));
  EXPECT_EQ(n, 0u) << "the end is a count of 0";
  EXPECT_TRUE(f.succeeded());

  // The position was 10 after the reads. Cutting the file to 3 bytes also puts the position at 3,
  // which is the new end.
  f.set_end_of_file(3);
  EXPECT_TRUE(f.succeeded());
  EXPECT_EQ(f.seek_cur(0), 3u);
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(contents("a"), "012");
}

TEST_F(FileTest, ErrorsAreStickyButSeeksMove) {
  win32_file f(openFile("b", "abcdef"));
  // An offset of 2^63 does not fit a signed 64-bit file offset, so the seek has to fail.
  f.seek_set(uint64_t(1) << 63);
  ASSERT_EQ(f.errorCode(), kFsSeekError);
  EXPECT_STREQ(f.lastError().first()->narrowField("function"), "SetFilePointer");
  // A seek still moves while the error stands, but read and write refuse and set the count to 0.
  // The position 2 chosen here is the one the read after resetError starts from, hence "cdef".
  EXPECT_EQ(f.seek_set(2), 2u);
  char buf[4];
  size_t n = 7;
  EXPECT_FALSE(f.read(buf, 4, n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.errorCode(), kFsSeekError);
  EXPECT_FALSE(f.write("x", 1, n));
  f.resetError();
  EXPECT_TRUE(f.read(buf, 4, n));
  EXPECT_EQ(std::string(buf, n), "cdef");
}

TEST_F(FileTest, ReadFailureIsMapped) {
  // A write-only descriptor makes the system refuse the read itself, without any injected answer.
  int fd = ::open(path("w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  win32_file f(fd);
  char buf[4];
  size_t n = 0;
  EXPECT_FALSE(f.read(buf, 4, n));
  EXPECT_EQ(f.errorCode(), kFsReadError);
  EXPECT_STREQ(f.lastError().first()->narrowField("function"), "ReadFile");
}

TEST_F(FileTest, LocksConflictBetweenDescriptors) {
  openFile("l", "0123456789");
  // Two separate open calls give a and b separate open file descriptions. Ordinary fcntl record
  // locks belong to the process and would not conflict here, so the lock has to be tied to the
  // descriptor.
  win32_file a(::open(path("l").c_str(), O_RDWR | O_CLOEXEC));
  win32_file b(::open(path("l").c_str(), O_RDWR | O_CLOEXEC));
  a.lock_exclusive(0, 4, false);
  ASSERT_TRUE(a.succeeded());

  // a holds bytes 0 to 3 and b asks for 2 to 5, so they overlap on 2 and 3. Both run on one
  // thread: a call that waited for the lock would never return.
  b.lock_exclusive(2, 4, false);
  ASSERT_EQ(b.errorCode(), kFsLockFailed) << "the same process, another descriptor";
  EXPECT_STREQ(b.lastError().first()->narrowField("function"), "LockFileEx");
  // The error is a chain: the first entry names the function, and the system's code sits in the
  // next one.
  EXPECT_EQ(nextError(b.lastError()).first()->numberField("code"), 0x80070021);
  b.lock_shared(4, 2, false);
  EXPECT_EQ(b.errorCode(), kFsLockFailed) << "a file with an error does nothing";
  b.resetError();
  b.lock_shared(4, 2, false);
  EXPECT_TRUE(b.succeeded()) << "outside the locked range";
  // Even a shared request is refused on byte 0, since a holds that byte exclusively.
  b.lock_shared(0, 1, false);
  EXPECT_EQ(b.errorCode(), kFsLockFailed);
  b.resetError();

  // The unlock names the same range as the lock did. b can then take bytes 0 to 3, while it still
  // keeps its shared lock on 4 and 5.
  a.unlock(0, 4);
  ASSERT_TRUE(a.succeeded());
  b.lock_exclusive(0, 4, false);
  EXPECT_TRUE(b.succeeded());
  a.lock_shared(5, 1, false);
  EXPECT_TRUE(a.succeeded()) << "shared locks do not conflict";
  a.lock_exclusive(5, 1, false);
  EXPECT_EQ(a.errorCode(), kFsLockFailed) << "b holds a shared lock on 4-5";
}

// The system write replaced by a script of answers; every call is recorded.
struct Answer {
  // Looked at only when error is 0; a refusal accepts nothing.
  size_t maxWritten;  // bytes the call accepts
  uint32_t error;     // 0 for success
};

// Only the two virtual hooks are replaced, so the splitting, retrying and error mapping being
// tested are those of Base. Once the script runs out, calls go to the real write.
template <class Base>
class ScriptedFile : public Base {
public:
  template <class... A>
  explicit ScriptedFile(A... a) : Base(a...) {}
  std::deque<Answer> script;
  // Holds the lengths requested, not those accepted, and includes refused calls.
  std::vector<size_t> asked;
  bool growAnswer = false;
  int grows = 0;

protected:
  system_write_result system_write(const void* buffer, size_t length) override {
    asked.push_back(length);
    if (script.empty()) return Base::system_write(buffer, length);
    Answer a = script.front();
    script.pop_front();
    system_write_result r;
    r.error = a.error;
    r.written = a.error ? 0 : std::min(length, a.maxWritten);
    // Accepted bytes really reach the file, cut to the scripted count, so contents() agrees with
    // the reported total. With {10, 0} and a request of 20, 10 bytes are written and 10 reported.
    if (!a.error && r.written) Base::system_write(buffer, r.written);
    return r;
  }
  bool grow_working_set(size_t) override {
    ++grows;
    return growAnswer;
  }
};

TEST_F(FileTest, BufferedWriteHalvesAfterARefusal) {
  ScriptedFile<win32_file> f(openFile("c"));
  // Only the first call is refused. After that each request is half of what remains, rounded up:
  // 50 of 100, 25 of 50, 13 of 25, 6 of 12, 3 of 6, 2 of 3, then 1. Together they make the full
  // 100.
  f.script = {{0, 112}};
  std::string data(100, 'x');
  size_t n = 0;
  EXPECT_TRUE(f.write(data.data(), data.size(), n));
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(f.asked, (std::vector<size_t>{100, 50, 25, 13, 6, 3, 2, 1}));
  EXPECT_EQ(contents("c"), data);
}

TEST_F(FileTest, BufferedWriteReportsWhatTheRefusalWas) {
  struct Case {
    uint32_t win32;
    uint32_t code;
  } cases[] = {{5, kFsAccessDenied}, {19, kFsReadOnly}, {112, kFsDiskFull}, {39, kFsDiskFull}, {87, kFsWriteError}};
  for (const auto& c : cases) {
    ScriptedFile<win32_file> f(openFile("d"));
    // Twenty refusals are more than the write can use up: 4, 2 and 1 bytes are tried, and a
    // refusal at 1 byte ends it. If the script ran out earlier, a real write would succeed and
    // hide the mapping.
    for (int i = 0; i < 20; ++i) f.script.push_back({0, c.win32});
    size_t n = 9;
    EXPECT_FALSE(f.write("abcd", 4, n)) << c.win32;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f.errorCode(), c.code) << "refusal " << c.win32 << " is not taken for a full disk";
    EXPECT_EQ(f.asked, (std::vector<size_t>{4, 2, 1})) << c.win32;
  }
  // Any other error stops at once.
  ScriptedFile<win32_file> g(openFile("e"));
  // This code is not among those that lead to smaller requests, so 4 bytes are asked for once and
  // no half is tried.
  g.script = {{0, 6}};
  size_t n = 0;
  EXPECT_FALSE(g.write("abcd", 4, n));
  EXPECT_EQ(g.errorCode(), kFsWriteError);
  EXPECT_STREQ(g.lastError().first()->narrowField("function"), "WriteFile");
  EXPECT_EQ(g.asked.size(), 1u);
}

TEST_F(FileTest, WriteAllTurnsAShortCountIntoDiskFull) {
  ScriptedFile<win32_file> f(openFile("g"));
  // The short answer carries no error and is the last in the script. A retry would have written
  // the other 10 bytes for real, so the failure shows that write stops at 10 and write_all turns
  // 10 of 20 into an error.
  f.script = {{10, 0}};
  std::string data(20, 'y');
  EXPECT_FALSE(o_file::write_all(f, data.data(), data.size()));
  EXPECT_EQ(f.errorCode(), kFsDiskFull);
}

TEST_F(FileTest, UnbufferedWritesGoInWholeSectors) {
  // Long enough for the largest write below, 64 sectors or 32768 bytes.
  std::vector<char> data(64 * 512 + 100, 'z');
  {
    ScriptedFile<win32_nocache_file> f(openFile("h"), 512u);
    size_t n = 0;
    // Of the 5220 bytes, 10 whole sectors (5120) go in one request and the remaining 100 in a
    // second.
    EXPECT_TRUE(f.write(data.data(), 10 * 512 + 100, n));
    EXPECT_EQ(n, 5220u) << "the tail is written, not dropped";
    EXPECT_EQ(f.asked, (std::vector<size_t>{5120, 100}));
    f.asked.clear();
    EXPECT_TRUE(f.write(data.data(), 300, n));
    EXPECT_EQ(n, 300u) << "less than one sector goes through the page cache";
    EXPECT_EQ(f.asked, (std::vector<size_t>{300}));
    EXPECT_TRUE(f.succeeded());
  }
  EXPECT_EQ(contents("h"), std::string(10 * 512 + 100 + 300, 'z'));
  {
    // A tail refused for room is a full disk, not a short success.
    ScriptedFile<win32_nocache_file> f(openFile("t"), 512u);
    // The sector is accepted and the 10-byte tail is refused. The count keeps the 512 bytes
    // already on disk although the write as a whole fails.
    f.script = {{512, 0}, {0, 112}};
    size_t n = 0;
    EXPECT_FALSE(f.write(data.data(), 512 + 10, n));
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(f.errorCode(), kFsDiskFull);
  }
  {
    ScriptedFile<win32_nocache_file> f(openFile("i"), 512u);
    f.script = {{0, 1450}};
    size_t n = 0;
    EXPECT_TRUE(f.write(data.data(), 64 * 512, n));
    EXPECT_EQ(n, 64u * 512u);
    ASSERT_GE(f.asked.size(), 2u);
    EXPECT_EQ(f.asked[0], 32768u);
    EXPECT_EQ(f.asked[1], 16384u);
    // 16640 is 32.5 sectors. Requests must be whole sectors, so the limit gives 32 of them, or
    // 16384 bytes.
    EXPECT_EQ(f.chunk_limit(), 16640u) << "the lowered limit stays with the file";
    f.asked.clear();
    EXPECT_TRUE(f.write(data.data(), 64 * 512, n));
    EXPECT_EQ(f.asked.front(), 16384u) << "later writes start from the limit";
  }
  {
    // The working set is grown once; a second quota refusal shrinks the chunk.
    ScriptedFile<win32_nocache_file> f(openFile("j"), 512u);
    f.growAnswer = true;
    // The first refusal grows the working set and repeats the 2048 bytes unchanged. The second
    // does not grow it again but shrinks the request, and 1024 + 512 + 512 completes the 2048.
    f.script = {{0, 1453}, {0, 1453}};
    size_t n = 0;
    EXPECT_TRUE(f.write(data.data(), 4 * 512, n));
    EXPECT_EQ(f.grows, 1);
    EXPECT_EQ(f.asked, (std::vector<size_t>{2048, 2048, 1024, 512, 512}));
    EXPECT_EQ(n, 2048u);
  }
  {
    ScriptedFile<win32_nocache_file> f(openFile("k"), 512u);
    f.script = {{0, 1450}};
    size_t n = 0;
    EXPECT_FALSE(f.write(data.data(), 512, n)) << "no room to shrink below one sector";
    EXPECT_EQ(f.errorCode(), kFsWriteError);
    EXPECT_STREQ(f.lastError().first()->narrowField("function"), "WriteFileNoCache");
  }
}

TEST_F(FileTest, InterfaceDefaultsAnswerNotSupported) {
  // Overrides just enough to be instantiated, so lock_shared and unlock run the defaults of
  // ri_file.
  struct Bare : ri_file {
    bool read(void*, size_t, size_t& c) override { c = 0; return true; }
    uint64_t seek_set(uint64_t p) override { return p; }
    uint64_t seek_cur(int64_t) override { return 0; }
    uint64_t seek_end(int64_t) override { return 0; }
  } bare;
  bare.lock_shared(0, 1, false);
  EXPECT_EQ(bare.errorCode(), kFsNotSupported);
  // With an error already present, the default unlock keeps it instead of replacing it with
  // kFsNotSupported.
  bare.setError(fsTag(1, 1), kFsReadError);
  bare.unlock(0, 1);
  EXPECT_EQ(bare.errorCode(), kFsReadError);
  bare.resetError();
  char c;
  // read succeeds with a count of 0, which means the end. readFull still lacks its 1 byte, so it
  // reports the end as an error.
  EXPECT_FALSE(readFull(bare, &c, 1));
  EXPECT_EQ(bare.errorCode(), kFsEndOfFile);
}

} // namespace

#include "agent/fs/FileControl.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

TEST_F(FileTest, ControlRequests) {
  std::string data(8192, 'q');
  win32_file f(openFile("ctl", data));

  // Requests reach control by a cast to control_request, so the four-letter code must stay the
  // first member of each. bytesReturned starts at 77 to show that it is cleared on failure.
  file_ioctl_request bad{controlCode("WIOC"), 0x12345, nullptr, 0, nullptr, 0, 77, 0};
  f.control(reinterpret_cast<control_request*>(&bad));
  EXPECT_EQ(bad.bytesReturned, 0u);
  EXPECT_NE(bad.win32Error, 0u);
  EXPECT_TRUE(f.succeeded()) << "the outcome goes only into the request";
  uint16_t state = 9;
  // The error starts at 5 so that success has to clear it; the 2 bytes returned are the size of
  // state.
  file_ioctl_request compression{controlCode("WIOC"), kFsctlGetCompression, nullptr, 0, &state, 2, 0, 5};
  f.control(reinterpret_cast<control_request*>(&compression));
  EXPECT_EQ(compression.bytesReturned, 2u);
  EXPECT_EQ(compression.win32Error, 0u);

  file_range_request ranges{controlCode("ALCM"), 0, 100, 1000000, nullptr};
  f.control(reinterpret_cast<control_request*>(&ranges));
  ASSERT_TRUE(f.succeeded());
  // control allocates the block and the caller owns it, releasing it with std::free.
  auto* block = static_cast<allocated_ranges*>(ranges.ranges);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->count, 1u);
  EXPECT_EQ(block->ranges[0].offset, 100u);
  EXPECT_EQ(block->ranges[0].length, 8192u - 100u) << "within the file";
  std::free(block);

  struct stat before {};
  ASSERT_EQ(::stat(path("ctl").c_str(), &before), 0);
  // The access time is in milliseconds: 1000000000000 becomes 1000000000 seconds.
  file_times_request times{controlCode("SFTM"), 0, 0, 0, 1000000000000LL};
  f.control(reinterpret_cast<control_request*>(&times));
  EXPECT_TRUE(f.succeeded());
  struct stat after {};
  ASSERT_EQ(::stat(path("ctl").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "a write time of 0 is left alone";
  EXPECT_EQ(after.st_atim.tv_sec, 1000000000);

  // Zeroes 4096 bytes from offset 4096. The size stays 8192 and the first half is untouched.
  file_range_request zero{controlCode("SDAT"), 0, 4096, 4096, nullptr};
  f.control(reinterpret_cast<control_request*>(&zero));
  EXPECT_TRUE(f.succeeded());
  EXPECT_EQ(contents("ctl"), std::string(4096, 'q') + std::string(4096, '\0'));

  f.seek_set(1);
  file_sector_request sector{controlCode("GSEC"), 0, 0, 0};
  f.control(reinterpret_cast<control_request*>(&sector));
  EXPECT_EQ(f.errorCode(), kFsEndOfFile) << "not on a sector boundary";
  EXPECT_EQ(sector.found, 0);
  f.resetError();

  // The error this leaves on the file is needed by the next check, so it must not be reset before
  // the second use of bad.
  file_priority_request hint{controlCode("SPHI"), 1};
  f.control(reinterpret_cast<control_request*>(&hint));
  EXPECT_EQ(f.errorCode(), kFsNotSupported);
  bad.bytesReturned = 77;
  f.control(reinterpret_cast<control_request*>(&bad));
  EXPECT_EQ(bad.bytesReturned, 77u) << "a file with an error ignores requests";
  f.resetError();
  // An unknown request code is an error of the file, unlike the unknown control number in bad,
  // which is reported inside the request.
  control_request other{controlCode("ABCD")};
  f.control(&other);
  EXPECT_EQ(f.errorCode(), kFsNotSupported);
}

} // namespace
