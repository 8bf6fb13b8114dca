/*
 * Checks two byte formats by taking files through them and back. A producer turns an open file
 * into one stream of headed sub-streams, and a consumer rebuilds a file from such a stream; the
 * helpers pump both in pieces of a chosen size, so headers and data get cut at arbitrary places.
 * Other cases build or cut streams by hand to see bad input refused. The file_security cases check
 * the block layout of its parts, then carry mode, owner and group from one file to another through
 * such a block.
 */
#include "agent/fs/BackupStreamFormat.h"
#include "agent/fs/FileSecurity.h"

#include "agent/fs/FsTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Processor;

namespace {

// A negative number from a failed open is kept but not closed. In the helpers it is declared
// before the producer or consumer, so the descriptor is closed after they are destroyed.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads until a call reports zero bytes, which marks the end of the stream. Failures are EXPECTs,
// so the loop carries on past an error as long as bytes still arrive.
std::string produce(const std::string& path, bool security, size_t chunk = 4096) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.fd, 0);
  BackupStreamProducer producer(fd.fd, path, security);
  std::string all;
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    // Reset for each read: a call that fails without setting it then ends the loop instead of
    // appending old buffer bytes again.
    size_t count = 0;
    EXPECT_EQ(producer.read(buffer.data(), buffer.size(), count), 0);
    if (count == 0) break;
    all.append(reinterpret_cast<char*>(buffer.data()), count);
  }
  return all;
}

// Returns the first nonzero error of a write and in that case skips finish(). With the bytes
// accepted, the answer is that of finish(), which is where a stream that simply stops can be
// noticed.
int consume(const std::string& path, const std::string& stream, bool security, size_t chunk = 4096) {
  // O_TRUNC empties an existing target first, so cases that reuse one name start from length zero.
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_GE(fd.fd, 0);
  BackupStreamConsumer consumer(fd.fd, path, security);
  for (size_t at = 0; at < stream.size(); at += chunk) {
    // The last piece may be shorter: 20 bytes with a chunk of 7 go in as 7, 7 and 6.
    size_t n = std::min(chunk, stream.size() - at);
    if (int e = consumer.write(reinterpret_cast<const uint8_t*>(stream.data() + at), n)) return e;
  }
  return consumer.finish();
}

struct SubStream {
  BackupStreamHeader header;
  std::u16string name;
  std::string data;
};

// Walks the stream by the sizes in its headers, independently of the consumer. It expects
// well-formed input: a data size larger than what is left gives shortened data, but the position
// still moves by the full size, so the check at the end fails.
std::vector<SubStream> split(const std::string& s) {
  std::vector<SubStream> out;
  size_t at = 0;
  while (at + kStreamHeaderSize <= s.size()) {
    SubStream sub;
    sub.header = BackupStreamHeader::decode(reinterpret_cast<const uint8_t*>(s.data() + at));
    at += kStreamHeaderSize;
    // nameSize counts bytes, two per UTF-16 unit with the low byte first: 16 bytes give the 8
    // units of ":b:$DATA". The casts to uint8_t keep bytes above 0x7F from being sign-extended
    // into the other half.
    for (uint32_t i = 0; i + 1 < sub.header.nameSize; i += 2)
      sub.name.push_back(static_cast<char16_t>(static_cast<uint8_t>(s[at + i]) | (static_cast<uint8_t>(s[at + i + 1]) << 8)));
    at += sub.header.nameSize;
    sub.data = s.substr(at, sub.header.size);
    at += sub.header.size;
    out.push_back(sub);
  }
  EXPECT_EQ(at, s.size());
  return out;
}

// Tries a real attribute, because support depends on the file system under the temporary folder.
// The probe is removed again so that it doesn't turn up as an extra sub-stream.
bool xattrsSupported(const std::string& path) {
  if (setxattr(path.c_str(), "user.probe", "x", 1, 0) != 0) return false;
  removexattr(path.c_str(), "user.probe");
  return true;
}

std::string getAttr(const std::string& path, const char* name) {
  char buffer[256];
  ssize_t n = getxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
}

} // namespace

// The expected order is security, data, then attributes by name: "user.b" comes before
// "user.comment" although it was set later. An attribute travels as alternate data, with the
// "user." prefix dropped and ":$DATA" added.
TEST(BackupStreamFormat, PlainFileWithAttributesRoundTrips) {
  fstest::TempDir dir;
  std::string source = dir / "a.bin";
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  fstest::writeFile(source, content);
  if (!xattrsSupported(source)) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_EQ(setxattr(source.c_str(), "user.comment", "hello", 5, 0), 0);
  ASSERT_EQ(setxattr(source.c_str(), "user.b", "", 0, 0), 0);

  std::string stream = produce(source, true, 777);
  auto subs = split(stream);
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0].header.id, BackupStreamId::kSecurityData);
  EXPECT_EQ(subs[1].header.id, BackupStreamId::kData);
  EXPECT_EQ(subs[1].data, content);
  EXPECT_EQ(subs[2].header.id, BackupStreamId::kAlternateData);
  EXPECT_EQ(subs[2].name, u":b:$DATA");
  EXPECT_EQ(subs[3].name, u":comment:$DATA");
  EXPECT_EQ(subs[3].data, "hello");

  std::string target = dir / "b.bin";
  fstest::writeFile(target, std::string(20000, 'z'));  // longer old content must go
  // The stream holds a security sub-stream but the consumer is told not to apply security; it must
  // still get past it to the data. The chunk of 333 differs from the 777 used for reading, so the
  // two sides cut at different places.
  ASSERT_EQ(consume(target, stream, false, 333), 0);
  EXPECT_EQ(fstest::readFile(target), content);
  EXPECT_EQ(getAttr(target, "user.comment"), "hello");
  EXPECT_EQ(getAttr(target, "user.b"), "");
}

TEST(BackupStreamFormat, FileWithHolesKeepsItsHolesAndLength) {
  fstest::TempDir dir;
  std::string source = dir / "sparse";
  {
    // The inner scope closes the descriptor before the producer opens the file. The layout is 4
    // bytes at 0, 6 bytes at 1 MiB and a length of 3 MiB.
    Fd fd(open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(pwrite(fd.fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd.fd, "middle", 6, 1 << 20), 6);
    ASSERT_EQ(ftruncate(fd.fd, 3 << 20), 0);  // a hole at the end too
  }
  std::string stream = produce(source, false);
  auto subs = split(stream);
  ASSERT_FALSE(subs.empty());
  if (!(subs[0].header.attributes & kStreamSparseAttribute)) GTEST_SKIP() << "file system reports no holes";
  EXPECT_EQ(subs[0].header.id, BackupStreamId::kData);
  // For a sparse file the data sub-stream carries just the 8-byte file length; the content follows
  // in sparse blocks. Two separate written ranges make at least two blocks, hence three
  // sub-streams or more.
  EXPECT_EQ(subs[0].header.size, 8u);
  ASSERT_GE(subs.size(), 3u);
  EXPECT_EQ(subs[1].header.id, BackupStreamId::kSparseBlock);
  EXPECT_LT(stream.size(), 1u << 20);  // the holes are not in the stream

  std::string target = dir / "copy";
  ASSERT_EQ(consume(target, stream, false, 1000), 0);
  std::string original = fstest::readFile(source);
  std::string copy = fstest::readFile(target);
  EXPECT_EQ(copy.size(), size_t(3) << 20);
  EXPECT_TRUE(copy == original);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so this compares allocated space, not length: the copy is
  // 3 MiB long but must occupy less than 1 MiB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

std::string header(uint32_t id, uint32_t attributes, uint64_t size) {
  BackupStreamHeader h;
  h.id = id;
  h.attributes = attributes;
  h.size = size;
  uint8_t bytes[kStreamHeaderSize];
  h.encode(bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// Lowest byte first: 16 becomes 0x10 followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// A sparse file declared `length` long with one block of `block` at `offset`.
std::string sparseStream(uint64_t length, uint64_t offset, const std::string& block) {
  return header(BackupStreamId::kData, kStreamSparseAttribute, 8) + le64(length) +
         header(BackupStreamId::kSparseBlock, kStreamSparseAttribute, 8 + block.size()) + le64(offset) + block;
}

// The limits around a length of 16: 12 + 4 = 16 still fits, 14 + 4 = 18 does not. The wrapping
// offset is 2^64 - 2, and adding 4 gives 2, which a plain "offset + size <= length" test would
// accept.
TEST(BackupStreamFormat, SparseBlocksStayInsideTheDeclaredLength) {
  fstest::TempDir dir;
  struct Case {
    const char* what;
    std::string stream;
    bool accepted;
  } cases[] = {
      {"a block inside", sparseStream(16, 4, "abcd"), true},
      {"a block ending at the length", sparseStream(16, 12, "wxyz"), true},
      {"a block far past the length", sparseStream(16, uint64_t(1) << 40, "abcd"), false},
      {"a block running past the length", sparseStream(16, 14, "abcd"), false},
      {"an offset that wraps", sparseStream(16, ~uint64_t(0) - 1, "abcd"), false},
      {"a block without a sparse data stream",
       header(BackupStreamId::kSparseBlock, kStreamSparseAttribute, 12) + le64(0) + "abcd", false},
  };
  for (const auto& c : cases) {
    std::string target = dir / "t";
    int e = consume(target, c.stream, false, 7);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0) << c.what;
    if (c.accepted) {
      EXPECT_EQ(e, 0) << c.what;
      // The length comes from the declaration, not from the last block: the block at 4 ends at 8,
      // yet the file must be 16 long.
      EXPECT_EQ(st.st_size, 16) << c.what;
    } else {
      EXPECT_NE(e, 0) << c.what;
      EXPECT_LE(st.st_size, 16) << c.what << ": nothing was written outside the declared length";
    }
  }
}

TEST(BackupStreamFormat, SeekStaysInsideTheCurrentSubStream) {
  fstest::TempDir dir;
  std::string source = dir / "f";
  fstest::writeFile(source, std::string(100, 'x'));
  Fd fd(open(source.c_str(), O_RDONLY));
  BackupStreamProducer producer(fd.fd, source, false);
  uint8_t header[kStreamHeaderSize];
  size_t count = 0;
  ASSERT_EQ(producer.read(header, sizeof header, count), 0);
  ASSERT_EQ(count, kStreamHeaderSize);
  EXPECT_EQ(BackupStreamHeader::decode(header).size, 100u);
  uint64_t passed = 0;
  // The header has been read in full, so the producer stands at the first of 100 data bytes.
  // Asking for 1000 passes 100, and a further seek passes 0 rather than entering a following
  // header.
  ASSERT_EQ(producer.seek(1000, passed), 0);
  EXPECT_EQ(passed, 100u);  // only the data of this sub-stream
  ASSERT_EQ(producer.seek(5, passed), 0);
  EXPECT_EQ(passed, 0u);
  ASSERT_EQ(producer.read(header, sizeof header, count), 0);
  EXPECT_EQ(count, 0u);  // no attributes: the end
}

TEST(BackupStreamFormat, StreamCutShortIsAnError) {
  fstest::TempDir dir;
  std::string source = dir / "f";
  fstest::writeFile(source, "abcdef");
  std::string stream = produce(source, false);
  // The first cut falls inside the header, the second after 2 of the 6 data bytes.
  for (size_t cut : {size_t(3), kStreamHeaderSize + 2}) {
    EXPECT_NE(consume(dir / "t", stream.substr(0, cut), false), 0) << cut;
  }
  // Sub-streams that Linux has no meaning for are passed over.
  BackupStreamHeader foreign{BackupStreamId::kObjectId, 0, 3, 0};
  uint8_t h[kStreamHeaderSize];
  foreign.encode(h);
  // The foreign sub-stream has 3 bytes of data. Passing over any other number would make the
  // consumer read the next header from the wrong place.
  std::string withForeign = std::string(reinterpret_cast<char*>(h), sizeof h) + "xyz" + stream;
  ASSERT_EQ(consume(dir / "t", withForeign, false), 0);
  EXPECT_EQ(fstest::readFile(dir / "t"), "abcdef");
}

// A block is four parts in order, each a 4-byte little-endian length followed by its bytes. Four
// empty parts take 16 zero bytes; with 3 bytes in part 0 and 1 byte in part 2 the block is 16 + 4
// = 20 long.
TEST(FileSecurity, BlockLayout) {
  file_security empty;
  auto block = empty.toBlock();
  EXPECT_EQ(block, std::vector<uint8_t>(16, 0));

  file_security s;
  s.part(0).buffer = {1, 2, 3};
  s.part(2).buffer = {9};
  block = s.toBlock();
  std::vector<uint8_t> expected = {3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0};
  EXPECT_EQ(block, expected);
  file_security back;
  ASSERT_TRUE(back.fromBlock(block.data(), block.size()));
  EXPECT_EQ(back.toBlock(), expected);
}

TEST(FileSecurity, BlocksRunningPastTheirSizeAreRefused) {
  std::vector<uint8_t> good = {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  file_security s;
  s.part(1).buffer = {5};
  // Sizes 0 and 3 cut the first length, 4 leaves out the byte it announces, and 16 cuts the last
  // length. A refused block must leave the object as it was, so part 1 keeps its 5.
  for (size_t size : {size_t(0), size_t(3), size_t(4), good.size() - 1}) {
    EXPECT_FALSE(s.fromBlock(good.data(), size)) << size;
    EXPECT_EQ(s.part(1).buffer, std::vector<uint8_t>{5}) << size;
  }
  // A length of 0x7FFFFFFF with 4 bytes behind it: the length has to be checked against what is
  // left before it is used.
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
  EXPECT_FALSE(s.fromBlock(huge.data(), huge.size()));
  EXPECT_TRUE(s.fromBlock(good.data(), good.size()));
  EXPECT_EQ(s.part(0).buffer, std::vector<uint8_t>{7});
}

TEST(FileSecurity, CopiesModeOwnerAndGroupToAnotherFile) {
  fstest::TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  fstest::writeFile(a, "x");
  fstest::writeFile(b, "y");
  ASSERT_EQ(chmod(a.c_str(), 0640), 0);
  ASSERT_EQ(chmod(b.c_str(), 0600), 0);
  // Giving a file to another owner needs privilege, so owner and group are changed and compared
  // just for root; the mode is checked for any user.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(a.c_str(), 1234, 4321), 0);
  }

  file_security read;
  ASSERT_TRUE(read.read(a));
  EXPECT_EQ(read.part(3).buffer.size(), 0u);  // no audit list on Linux
  auto block = read.toBlock();
  file_security write;
  ASSERT_TRUE(write.fromBlock(block.data(), block.size()));
  int err = 0;
  EXPECT_TRUE(write.write(b, &err)) << err;
  struct stat st;
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST(FileSecurity, AFailedPartIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root may give files away";
  fstest::TempDir dir;
  std::string b = dir / "b";
  fstest::writeFile(b, "y");
  file_security s;
  ASSERT_TRUE(s.read(b));
  s.part(2).buffer = {0, 0, 0, 0};  // owner root
  int err = 0;
  EXPECT_FALSE(s.write(b, &err));
  EXPECT_EQ(err, EPERM);
}
