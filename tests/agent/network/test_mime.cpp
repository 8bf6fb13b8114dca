/*
 * Checks the bytes a MIME document sends, by replacing its output method with one that gathers
 * them in a string. A document is built as a tree with addPart, writeHeader sends the top header,
 * and beginNextPart moves to the next leaf, whose body then goes through sendBase64 or
 * sendQuotedPrintable. For a document of one part, beginNextPart sends nothing, so the body tests
 * can compare the whole output without clearing it first. Quoted-printable output is also decoded
 * by Python and compared with the data.
 */
#include "agent/network/MIMEDocument.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Collects everything the document sends, with the traffic kind.
class Capture : public MIMEDocument {
public:
  // A failed send records nothing and returns 13, a value that the document's own result must not
  // be confused with.
  int32_t sendText(const std::string& text, int32_t kind) override {
    if (failSends) return 13;
    out += text;
    kinds.push_back(kind);
    return 0;
  }
  std::string out;
  // One entry for each successful send, so its size also tells how many pieces the output came in.
  std::vector<int32_t> kinds;
  bool failSends = false;
};

// One byte over gives two letters and "==", two give three and "=". The last row needs its
// explicit length because of the zero byte, and its bits split into 63, 48, 3 and 62, which
// reaches "/" and "+", the two signs at the end of the alphabet.
TEST(MimeBase64, EncodesWithPadding) {
  const struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
               {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) EXPECT_EQ(mimeBase64(c.in.data(), c.in.size()), c.out) << c.in;
}

// The first row has no part at all and gets a default text type. A charset is written for text
// only and left out when empty, so the image row ignores its "utf-8"; a multipart type gets a
// boundary instead.
TEST(MimeHeader, Table) {
  struct Case {
    const char* type;
    const char* subtype;
    int32_t kind;
    const char* charset;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, nullptr, "Mime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n"},
      {"text", "plain", Transfer8Bit, "utf-8",
       "Mime-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n"},
      {"text", "html", Transfer7Bit, "",
       "Mime-Version: 1.0\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n"},
      {"image", "png", TransferBase64, "utf-8",
       "Mime-Version: 1.0\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"},
      {"multipart", "mixed", Transfer7Bit, nullptr,
       "Mime-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"----_=_Nextpart__000_000007DA.3B95D19_1\"\r\n"
       "Content-Transfer-Encoding: 7bit\r\n"},
  };
  for (const Case& c : cases) {
    Capture doc;
    if (c.type != nullptr) {
      ASSERT_NE(doc.addPart(nullptr, c.type, c.subtype, c.kind, c.charset, nullptr), nullptr);
    }
    EXPECT_EQ(doc.writeHeader(), 0);
    EXPECT_EQ(doc.out, c.expected) << (c.type ? c.type : "(none)");
    // State 8 is reached only when the header went out; the failure test below checks that it is
    // not.
    EXPECT_EQ(doc.state(), 8);
  }
}

// The 13 from sendText does not come through: writeHeader returns 7 and keeps the same value for
// resultCode.
TEST(MimeHeader, SendFailureAnswers7) {
  Capture doc;
  doc.failSends = true;
  EXPECT_EQ(doc.writeHeader(), 7);
  EXPECT_EQ(doc.resultCode(), 7);
  EXPECT_NE(doc.state(), 8);
}

// Each refusal returns null and leaves its cause in resultCode. A parent given while the tree is
// empty answers kRootExists, a null parent once there is a root answers kNoParent, and a parent
// that is not multipart answers kParentNotContainer. The root can still be added after the first
// refusal.
TEST(MimeParts, StructureErrorsLeaveTreeUnchanged) {
  Capture doc;
  MIMEPart dummy;
  EXPECT_EQ(doc.addPart(&dummy, "text", "plain", 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(doc.resultCode(), Mime::kRootExists);
  MIMEPart* root = doc.addPart(nullptr, "text", "plain", 1, nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(doc.addPart(nullptr, "text", "plain", 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(doc.resultCode(), Mime::kNoParent);
  EXPECT_EQ(doc.addPart(root, "text", "plain", 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(doc.resultCode(), Mime::kParentNotContainer);
  // The refused child must not have been linked in.
  EXPECT_EQ(root->firstChild, nullptr);
}

// The root holds inner and second, inner holds third, and third holds leaf. The walk stops only at
// leaves, and the number in a boundary is the depth of its container: 3 for leaf, inside third,
// and 1 for second, directly under the root.
TEST(MimeParts, NestedWalkWritesBoundariesByDepth) {
  Capture doc;
  MIMEPart* root = doc.addPart(nullptr, "multipart", "mixed", 0, nullptr, nullptr);
  MIMEPart* inner = doc.addPart(root, "multipart", "alternative", 0, nullptr, nullptr);
  MIMEPart* third = doc.addPart(inner, "multipart", "related", 0, nullptr, nullptr);
  MIMEPart* leaf = doc.addPart(third, "text", "plain", Transfer8Bit, "utf-8", "a.txt");
  MIMEPart* second = doc.addPart(root, "image", "png", TransferBase64, "utf-8", nullptr);
  ASSERT_TRUE(root && inner && third && leaf && second);
  ASSERT_EQ(doc.writeHeader(), 0);
  // Drops the header so that only what the walk sends is compared.
  doc.out.clear();
  ASSERT_EQ(doc.beginNextPart(), 0);
  EXPECT_EQ(doc.currentPart(), leaf);
  // Inner containers have their boundary by the time the walk has gone down through them.
  EXPECT_EQ(third->boundary, MIMEDocument::boundaryText(3));
  EXPECT_EQ(inner->boundary, MIMEDocument::boundaryText(2));
  EXPECT_EQ(doc.out,
            "This is a MIME multipart message. Your mail reader isn't MIME capable.\r\n"
            "You might not be able to read parts or all of this message.\r\n"
            "\r\n\r\n\r\n--" + MIMEDocument::boundaryText(3) +
                "\r\nContent-Type: text/plain; name=\"a.txt\";\r\n charset=\"utf-8\"\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\n");
  doc.out.clear();
  ASSERT_EQ(doc.beginNextPart(), 0);
  EXPECT_EQ(doc.currentPart(), second);
  EXPECT_EQ(doc.out, "\r\n\r\n\r\n--" + MIMEDocument::boundaryText(1) +
                         "\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n");
  // After the last leaf the walk answers with a code of its own, not with 0.
  EXPECT_EQ(doc.beginNextPart(), Mime::kNoMoreParts);
}

class BodyDoc : public ::testing::Test {
protected:
  void SetUp() override {
    doc.addPart(nullptr, "application", "octet-stream", TransferBase64, nullptr, nullptr);
    // A failure here keeps the test body from running, so the tests can count on a current part.
    ASSERT_EQ(doc.beginNextPart(), 0);
  }
  Capture doc;
};

// 54 bytes make 72 letters, and with CRLF 74. As 54 is a multiple of 3 it needs no padding, so a
// second chunk may follow; the 55 bytes then give a full line and a short one that ends in "==".
TEST_F(BodyDoc, Base64LinesOf54Bytes) {
  std::string data(54, 'a');
  ASSERT_EQ(doc.sendBase64(reinterpret_cast<const uint8_t*>(data.data()), 54), 0);
  // The replace overwrites all 72 letters, so what is expected is simply the encoded data.
  EXPECT_EQ(doc.out, std::string(72, 'Y').replace(0, 72, mimeBase64(data.data(), 54)) + "\r\n");
  EXPECT_EQ(doc.out.size(), 74u);
  doc.out.clear();
  std::string more(55, 'b');
  ASSERT_EQ(doc.sendBase64(reinterpret_cast<const uint8_t*>(more.data()), 55), 0);
  EXPECT_EQ(doc.out, mimeBase64(more.data(), 54) + "\r\n" + mimeBase64(more.data() + 54, 1) + "\r\n");
  // After a padded chunk nothing more may follow.
  EXPECT_EQ(doc.sendBase64(reinterpret_cast<const uint8_t*>(more.data()), 3), Mime::kBase64AfterPadding);
  // The refusal lasts for the calls that follow, whatever their size. A caller must therefore send
  // multiples of 3 bytes in every chunk but the last.
  EXPECT_EQ(doc.sendBase64(reinterpret_cast<const uint8_t*>(more.data()), 2), Mime::kBase64AfterPadding);
}

// 5400 bytes are exactly 100 full lines, and more than one send shows that they did not go out in
// one piece.
TEST_F(BodyDoc, Base64LargeChunkSplitsIntoBuffers) {
  std::string data(5400, 'z');
  ASSERT_EQ(doc.sendBase64(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size())), 0);
  EXPECT_EQ(doc.out.size(), 100u * 74u);
  EXPECT_GT(doc.kinds.size(), 1u);
}

// Every chunk ends in CRLF, even an empty one, and a lone LF becomes CRLF. White space is escaped
// only as the last character before a line end: in "two \t" the TAB turns into =09 and the blank
// before it may stay. A long line is cut after 73 characters with a soft break "=".
TEST(MimeQuotedPrintable, ByteTable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\r\n"},
      {"a b\tc", "a b\tc\r\n"},
      {".=", "=2E=3D\r\n"},
      {std::string("\x01\xff", 2), "=01=FF\r\n"},
      {std::string(100, 'x'), std::string(73, 'x') + "=\r\n" + std::string(27, 'x') + "\r\n"},
      {"end \nnext", "end=20\r\nnext\r\n"},
      {"a\r\nb", "a\r\nb\r\n"},
      {"tab\t\r\nnext", "tab=09\r\nnext\r\n"},
      {"last tab\t", "last tab=09\r\n"},
      {"last blank ", "last blank=20\r\n"},
      {"two \t\nx", "two =09\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    Capture doc;
    doc.addPart(nullptr, "text", "plain", TransferQuotedPrintable, nullptr, nullptr);
    ASSERT_EQ(doc.beginNextPart(), 0);
    ASSERT_EQ(doc.sendQuotedPrintable(reinterpret_cast<const uint8_t*>(c.in.data()), uint32_t(c.in.size())), 0);
    EXPECT_EQ(doc.out, c.out) << c.in;
  }
}

// Python's quoted-printable decoder (its pure form, which drops white space
// at a line end as RFC 2045 asks) gives back every chunk, line breaks as LF:
// fixed cases where a blank or TAB ends a line, a chunk or a 2 KB block,
// then random ones (KN_QP_SEEDS for more than the default).
TEST(MimeQuotedPrintable, PythonDecodesEveryChunkToTheData) {
  std::vector<std::string> chunks = {
      "a\t\nb", "ends in a tab\t", "ends in a blank ", "blank \r\nand tab\t\r\n", "\t", " ", " \n\t\n",
      std::string(72, 'x') + " \n", std::string(72, 'x') + "\t", "=. \t=\n.\t",
  };
  // A blank that is the last byte of a 2 KB block, right before a line break.
  for (size_t n = 2040; n < 2056; ++n) chunks.push_back(std::string(n, 'y') + " \nz");
  // Each "=" is written as three characters, so 675 to 689 of them make 2025 to 2067, soft breaks
  // aside: here it is the output that passes 2048 near the TAB.
  for (size_t n = 675; n < 690; ++n) chunks.push_back(std::string(n, '=') + "\t\n");
  const char* seedsText = std::getenv("KN_QP_SEEDS");
  // Text that is not a number counts as 0 and leaves just the fixed chunks.
  const int seeds = seedsText != nullptr ? std::atoi(seedsText) : 200;
  // Blank and TAB appear twice so that they often meet line ends. Bytes are drawn singly, so a
  // chunk need not be valid UTF-8.
  const std::string alphabet = std::string("  \t\t\n\r.=ab") + "\xc3\xa9\x01\x7f";
  for (int seed = 0; seed < seeds; ++seed) {
    // Seeded by its number, and used with a plain remainder, so a chunk comes out the same on each
    // run.
    std::mt19937 random{uint32_t(seed)};
    std::string chunk(random() % 3000, ' ');
    for (char& c : chunk) c = random() % 4 == 0 ? 'k' : alphabet[random() % alphabet.size()];
    chunks.push_back(chunk);
  }
  testsupport::TempDir dir("kn_qp");
  for (size_t i = 0; i < chunks.size(); ++i) {
    Capture doc;
    doc.addPart(nullptr, "text", "plain", TransferQuotedPrintable, nullptr, nullptr);
    ASSERT_EQ(doc.beginNextPart(), 0);
    ASSERT_EQ(doc.sendQuotedPrintable(reinterpret_cast<const uint8_t*>(chunks[i].data()), uint32_t(chunks[i].size())), 0);
    // Every encoded line: at most 76 characters, none ending in white space.
    std::istringstream lines(doc.out);
    for (std::string line; std::getline(lines, line);) {
      // getline removes the LF and leaves the CR, so a line without one was ended by a bare LF.
      ASSERT_FALSE(line.empty() || line.back() != '\r') << i;
      line.pop_back();
      EXPECT_LE(line.size(), 76u) << i;
      // Empty lines are allowed, and back() must not be called on them.
      if (!line.empty()) {
        EXPECT_NE(line.back(), ' ') << i << ": " << line;
        EXPECT_NE(line.back(), '\t') << i << ": " << line;
      }
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python reads it. The index in the name ties input, output and chunk together.
    std::ofstream(dir.Path() / (std::to_string(i) + ".qp"), std::ios::binary) << doc.out;
  }
  // With a2b_qp set to None, quopri falls back to its decoder written in Python. One process
  // decodes all the files.
  const std::string script = "import quopri, sys, os\n"
                             "quopri.a2b_qp = None\n"
                             "d = sys.argv[1]\n"
                             "for n in range(int(sys.argv[2])):\n"
                             "    p = os.path.join(d, str(n))\n"
                             "    open(p + '.out', 'wb').write(quopri.decodestring(open(p + '.qp', 'rb').read()))\n";
  std::ofstream(dir.Path() / "decode.py") << script;
  // Stops the test if Python is missing or fails, since there would be no output to compare.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir.Path() / "decode.py").string() + " " + dir.Path().string() + " " +
                         std::to_string(chunks.size()))
                            .c_str()),
            0);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The model: CR LF, a lone CR and a lone LF are each one line break.
    std::string expected;
    const std::string& c = chunks[i];
    for (size_t k = 0; k < c.size(); ++k) {
      // The CR of a pair is skipped and its LF adds the break, so "\r\r\n" counts as two breaks,
      // one for the lone CR and one for the pair.
      if (c[k] == '\r' && k + 1 < c.size() && c[k + 1] == '\n') continue;
      expected += c[k] == '\r' ? '\n' : c[k];
    }
    // The encoder ends every chunk with a line break, also when the data already ends in one.
    expected += '\n';
    std::ifstream in(dir.Path() / (std::to_string(i) + ".out"), std::ios::binary);
    std::stringstream decoded;
    decoded << in.rdbuf();
    EXPECT_EQ(decoded.str(), expected) << "chunk " << i;
  }
}

} // namespace
