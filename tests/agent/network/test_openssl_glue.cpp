// URIs, the hexadecimal writer, the BIOs over our own buffers and files, and
// OpenSSL's error queue as error chains.
#include "agent/core/String.h"
#include "agent/network/OpenSslGlue.h"
#include "support/TempDir.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

using Network::Uri;

// One input and the parts expected from it. The text is also what toString must give back, so that
// needs no field.
struct UriCase {
  const char16_t* text;
  const char16_t* scheme;
  const char16_t* host;
  const char16_t* path;
  const char16_t* query;
  const char16_t* fragment;
};

// A text without a scheme is taken whole as the path: C:/x.pem#AB keeps its "#AB" there and has no
// fragment.
TEST(UriTest, PartsOfEveryForm) {
  const UriCase cases[] = {
      {u"store:///LM?Disallowed#00FF", u"store", u"", u"LM", u"Disallowed", u"00FF"},
      {u"store:///LM?Disallowed", u"store", u"", u"LM", u"Disallowed", u""},
      {u"file:///C:/certs/a.pem", u"file", u"", u"C:/certs/a.pem", u"", u""},
      {u"C:\\certs\\a.pem", u"file", u"", u"C:\\certs\\a.pem", u"", u""},
      {u"C:/x.pem#AB", u"file", u"", u"C:/x.pem#AB", u"", u""},
      {u"/etc/ssl/a.pem", u"file", u"", u"/etc/ssl/a.pem", u"", u""},
      {u"", u"file", u"", u"", u"", u""},
      {u"store://host", u"store", u"host", u"", u"", u""},
      // A "?" anywhere ends the path, even behind a "#".
      {u"file://server/dir/a.pem#AB?x", u"file", u"server", u"dir/a.pem#AB", u"x", u""},
      {u"xy://h/p?q?r#f#g", u"xy", u"h", u"p", u"q?r", u"f#g"},
      // A colon at index 1 is a drive letter, whatever follows.
      {u"c://h/p", u"file", u"", u"c://h/p", u"", u""},
  };
  for (const UriCase& c : cases) {
    SCOPED_TRACE(Network::narrow(c.text));
    std::unique_ptr<Uri> uri(Network::createUri(c.text));
    EXPECT_EQ(uri->getScheme(), c.scheme);
    EXPECT_EQ(uri->getHost(), c.host);
    EXPECT_EQ(uri->getPath(), c.path);
    EXPECT_EQ(uri->getQuery(), c.query);
    EXPECT_EQ(uri->getFragment(), c.fragment);
    EXPECT_EQ(uri->toString(), c.text);
    std::unique_ptr<Uri> copy(uri->clone());
    EXPECT_EQ(copy->toString(), c.text);
    EXPECT_EQ(copy->getQuery(), c.query);
  }
}

// The clone is made before the cut and must still hold 00FF afterwards, so cutting one object has
// to leave the other as it was.
TEST(UriTest, RemoveFragmentCutsTheText) {
  std::unique_ptr<Uri> uri(Network::createUri(u"store:///LM?Disallowed#00FF"));
  std::unique_ptr<Uri> copy(uri->clone());
  uri->removeFragment();
  EXPECT_EQ(uri->toString(), u"store:///LM?Disallowed");
  EXPECT_EQ(uri->getFragment(), u"");
  EXPECT_EQ(uri->getQuery(), u"Disallowed");
  EXPECT_EQ(copy->getFragment(), u"00FF");
}

TEST(UriTest, SchemeWithoutSlashesIsRejectedWithTheText) {
  for (const char16_t* text : {u"file:C:/x", u"store:/LM?My", u"ab:"}) {
    try {
      // The delete is reached just when a text is wrongly accepted, and frees that object before
      // the failure is recorded. "ab:" has its colon at index 2, one past the drive letter's
      // place, so it counts as a scheme.
      delete Network::createUri(text);
      ADD_FAILURE() << Network::narrow(text);
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.code(), 0x30406u);
      EXPECT_NE(e.textUtf8().find(Network::narrow(text)), std::string::npos) << e.textUtf8();
    }
  }
}

TEST(HexTest, UpperCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF, 0x1c};
  char out[9];
  Network::toHex(3, bytes, out);
  EXPECT_STREQ(out, "00ABFF");
  // A count of zero must still write the terminator, or the 00ABFF of the call before would remain
  // in out.
  Network::toHex(0, bytes, out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Network::toHex(Network::ByteVector(bytes, bytes + 4)), "00ABFF1C");
}

TEST(SafeIoBufferTest, FixedCapacityAndOrder) {
  auto channel = std::make_unique<Network::SafeIoChannel>();
  std::vector<uint8_t> data(20000);
  // 7 is odd, so the low byte of i * 7 takes 256 different values before it repeats, and a shift
  // of fewer than 256 bytes would show in the comparisons below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  EXPECT_EQ(channel->outgoing.put(data.data(), 20000), 16384u);
  EXPECT_EQ(channel->outgoing.put(data.data(), 1), 0u);

  // The BIO over a full outgoing buffer asks OpenSSL to retry the write.
  BIO* bio = Network::newBufferBio(*channel);
  ASSERT_NE(bio, nullptr);
  // A full buffer is a passing state: -1 without the retry flags would look to OpenSSL like a
  // broken connection.
  EXPECT_EQ(BIO_write(bio, "x", 1), -1);
  EXPECT_TRUE(BIO_should_retry(bio));
  EXPECT_TRUE(BIO_should_write(bio));
  // And over an empty incoming buffer, to retry the read.
  char byte;
  EXPECT_EQ(BIO_read(bio, &byte, 1), -1);
  EXPECT_TRUE(BIO_should_read(bio));
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr), 0);
  BIO_free(bio);  // the channel lives on

  // Takes come from the front; what is left stays in order, across the wrap.
  std::vector<uint8_t> out(16384);
  EXPECT_EQ(channel->outgoing.take(out.data(), 10), 10u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, data.begin()));
  // The 10 freed places take data[16384] to data[16393], which follow the bytes already stored.
  // The buffer then holds data[10] to data[16393], hence the comparison from data.begin() + 10.
  EXPECT_EQ(channel->outgoing.put(data.data() + 16384, 10), 10u);
  EXPECT_EQ(channel->outgoing.take(out.data(), 16384), 16384u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 10));
  EXPECT_EQ(channel->outgoing.take(out.data(), 1), 0u);

  Network::SafeIoBuffer small;
  // Taking 10 of the 25 leaves 15, the values 11 to 25, so a request for 20 yields 15.
  const uint8_t bytes[25] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  ASSERT_EQ(small.put(bytes, 25), 25u);
  uint8_t first[10];
  EXPECT_EQ(small.take(first, 10), 10u);
  EXPECT_EQ(first[9], 10);
  EXPECT_EQ(small.fill(), 15u);
  EXPECT_EQ(small.put(bytes, 0), 0u);
  uint8_t rest[20];
  EXPECT_EQ(small.take(rest, 20), 15u);
  EXPECT_EQ(rest[0], 11);
  EXPECT_EQ(rest[14], 25);
}

TEST(FileBioTest, GetsReadsOneLineAndLeavesTheRest) {
  testsupport::TempDir dir("kn_bio");
  const std::string path = (dir.Path() / "lines.txt").string();
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the file is opened for reading.
  std::ofstream(path) << "first line\nsecond\n\nlast without end";
  Network::PosixReadableFile file(path);
  ASSERT_TRUE(file.isOpen());
  BIO* bio = Network::newFileBio(file);
  ASSERT_NE(bio, nullptr);
  char buffer[64];
  std::vector<std::string> lines;
  int n;
  while ((n = BIO_gets(bio, buffer, sizeof buffer)) > 0) lines.emplace_back(buffer, size_t(n));
  // The line feed stays on each line, so the empty line has length 1 and does not end the loop.
  EXPECT_EQ(lines, (std::vector<std::string>{"first line\n", "second\n", "\n", "last without end"}));
  BIO_free(bio);
}

TEST(FileBioTest, ShortBufferSplitsALongLine) {
  testsupport::TempDir dir("kn_bio");
  const std::string path = (dir.Path() / "long.txt").string();
  std::ofstream(path) << "abcdefghij\nk\n";
  Network::PosixReadableFile file(path);
  BIO* bio = Network::newFileBio(file);
  // Room for four characters and the terminator, so the 11 bytes of the first line need at least
  // three calls.
  char buffer[5];
  std::string joined;
  int n;
  while ((n = BIO_gets(bio, buffer, sizeof buffer)) > 0) {
    EXPECT_LE(n, 4);
    joined.append(buffer, size_t(n));
  }
  EXPECT_EQ(joined, "abcdefghij\nk\n");
  BIO_free(bio);
}

TEST(OpenSslErrorsTest, EveryQueuedErrorBecomesOneRecord) {
  // The queue belongs to the thread and outlives a test; an error left in it would lengthen the
  // chain counted below.
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE, "first %d", 1);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  ERR_raise(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
  const Common::Error cause(Common::ErrorKind{1, 2}, 0x30412, "handshake");
  const Common::Error result = Network::appendOpenSslErrors(cause);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The cause plus the three raised errors. The cause stays first, so the loop starts at its
  // successor and meets the errors oldest first.
  ASSERT_EQ(result.chainLength(), 4u);
  EXPECT_EQ(result.code(), 0x30412u);
  const Common::ErrorRecord* record = result.first()->next();
  std::vector<std::string> lines;
  for (; record != nullptr; record = record->next()) {
    EXPECT_EQ(record->code(), 0x30002u);
    Processor::String text;
    record->text(text);
    lines.push_back(text.toUtf8());
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(":first 1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("no start line"), std::string::npos) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(std::count(line.begin(), line.end(), ':') >= 4, true) << line;

  // An empty queue leaves the cause alone.
  EXPECT_EQ(Network::appendOpenSslErrors(cause).chainLength(), 1u);
}

} // namespace
