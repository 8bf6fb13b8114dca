// The "message" and "response" documents and the memory files under them.
#include "MessagingTestSupport.h"

#include "agent/messaging/MessageDocument.h"

using namespace Processor;
using namespace Processor::Network;

namespace {

// Feeds message and response documents to MessageDocument as raw bytes and checks what is
// accepted, what lands in the records and what is written back. Small helpers build a document
// around the part under test and pass it on with its size, so each case varies one detail. Written
// responses come back in a block the test frees with delete[], and are read again to prove the
// round trip. The last tests go a layer down, to the binary XML form and the memory files.
std::string messageDoc(const std::string& id, const std::string& extra = "") {
  return "<message><message_id>" + id +
         "</message_id><code>3</code><message_text>Insert disk</message_text><details>two of three</details>"
         "<options>0x21</options><title></title><user_buttons>OK|Cancel</user_buttons>" +
         extra + "</message>";
}

bool readMessage(const std::string& doc, ServiceMessage& m) {
  MessageDocument d;
  return d.readMessageDocument(reinterpret_cast<const uint8_t*>(doc.data()), uint32_t(doc.size()), m);
}

TEST(MessageDocument, NumbersInMessageIds) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t id;
  };
  // Hexadecimal needs a 0x prefix or an h suffix: 1Ah is 1 * 16 + 10 = 26, while 12a is refused.
  // 4294967295 is the largest 32-bit value. 4294967298 would wrap to 2 and 4294967303 to 7, and
  // 18446744073709551616 is 2^64, which would wrap to 0 even in 64 bits, so all three must fail.
  const Case cases[] = {
      {" 12 ", true, 12}, {"1Ah", true, 26}, {"0x10", true, 16}, {"12a", false, 0},
      {"4294967295", true, 4294967295u}, {"4294967298", false, 0}, {"4294967303", false, 0}, {"", false, 0}, {"18446744073709551616", false, 0}, {"-1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceMessage m;
    m.message_id = 99;
    ASSERT_EQ(readMessage(messageDoc(c.text), m), c.ok);
    EXPECT_EQ(m.message_id, c.ok ? c.id : 99u);  // a failed read leaves the record alone
  }
}

TEST(MessageDocument, MessageFieldsAndValues) {
  ServiceMessage m;
  // disk appears twice and the first value, 2, is kept. An empty element still yields a key, with
  // an empty string.
  ASSERT_TRUE(readMessage(messageDoc("5", "<values><disk>2</disk><disk>1</disk><empty/><name>C</name></values>"), m));
  EXPECT_EQ(m.code, 3u);
  EXPECT_EQ(m.options, 0x21u);
  EXPECT_EQ(m.message_text, String(u"Insert disk"));
  EXPECT_EQ(m.details, String(u"two of three"));
  EXPECT_EQ(m.title, String());
  EXPECT_EQ(m.user_buttons, String(u"OK|Cancel"));
  ValueMap expected = {{"disk", String(u"2")}, {"empty", String()}, {"name", String(u"C")}};
  EXPECT_EQ(m.values, expected);

  ServiceMessage noValues;
  // An entry left from earlier use must go: a message without a values element is accepted and
  // empties the map.
  noValues.values["old"] = String(u"x");
  ASSERT_TRUE(readMessage(messageDoc("5"), noValues));
  EXPECT_TRUE(noValues.values.empty());
}

TEST(MessageDocument, RefusedDocuments) {
  // Only the title element is left out. messageDoc() has an empty title and is accepted, so it is
  // the absence that is refused.
  const std::string missingTitle =
      "<message><message_id>1</message_id><code>3</code><message_text>a</message_text><details>b</details>"
      "<options>0</options><user_buttons>c</user_buttons></message>";
  // The two oversized numbers would look valid if cut to 32 bits: 4294967296 would become 0, and
  // 0x100000021 would become 0x21.
  const std::pair<const char*, std::string> cases[] = {
      {"empty block", ""},
      {"not XML", "garbage"},
      {"wrong root", "<response><message_id>1</message_id></response>"},
      {"missing element", missingTitle},
      {"bad number", messageDoc("seven")},
      {"code past 32 bits", "<message><message_id>1</message_id><code>4294967296</code><message_text>a</message_text>"
                            "<details>b</details><options>0</options><title></title><user_buttons>c</user_buttons>"
                            "</message>"},
      {"options past 32 bits", messageDoc("1").replace(messageDoc("1").find("0x21"), 4, "0x100000021")},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    ServiceMessage m;
    EXPECT_FALSE(readMessage(doc, m));
  }
}

bool readResponse(const std::string& doc, ServiceResponse& r) {
  MessageDocument d;
  return d.readResponseDocument(reinterpret_cast<const uint8_t*>(doc.data()), uint32_t(doc.size()), r);
}

TEST(ResponseDocument, ValuesAreRequiredWhenRead) {
  ServiceResponse r;
  // Unlike a message, a response without a values element is refused.
  EXPECT_FALSE(readResponse("<response><message_id>4</message_id><response_code>2</response_code></response>", r));
  ASSERT_TRUE(readResponse(
      "<response><message_id>4</message_id><response_code>2</response_code><values><a>1</a></values></response>", r));
  EXPECT_EQ(r.message_id, 4u);
  EXPECT_EQ(r.response_code, 2u);
  EXPECT_EQ(r.values.at("a"), String(u"1"));
}

TEST(ResponseDocument, WrittenAsIndentedTextWithByteOrderMark) {
  ServiceResponse r;
  r.message_id = 7;
  r.response_code = 2;
  MessageDocument d;
  // The writer takes the pointer by reference and leaves its own block there, far longer than
  // these 3 bytes. It has to come from new[], as the test releases it with delete[].
  uint8_t* block = new uint8_t[3];
  uint32_t size = 0;
  ASSERT_TRUE(d.writeResponseDocument(r, block, size));
  std::string text(reinterpret_cast<char*>(block), size);
  // The empty map is still written as a values element, because the reader refuses a response that
  // lacks one.
  EXPECT_EQ(text,
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<response>\r\n"
            "\t<message_id>\r\n\t\t7\r\n\t</message_id>\r\n"
            "\t<response_code>\r\n\t\t2\r\n\t</response_code>\r\n"
            "\t<values />\r\n</response>\r\n");
  ServiceResponse back;
  back.values["stale"] = String(u"x");
  // The 7 now stands between line breaks and tabs, and must still read back as a number.
  ASSERT_TRUE(d.readResponseDocument(block, size, back));
  EXPECT_EQ(back.message_id, 7u);
  EXPECT_EQ(back.response_code, 2u);
  EXPECT_TRUE(back.values.empty());
  delete[] block;
}

TEST(ResponseDocument, ValuesRoundTripAndBadNamesAreNotWritten) {
  ServiceResponse r;
  r.message_id = 1;
  r.response_code = 9;
  // The ampersand and angle brackets must be escaped on writing and restored on reading. The
  // second entry covers an empty value and a name with a dot and a digit.
  r.values = {{"choice", String(u"Retry & <go>")}, {"z.2", String()}};
  MessageDocument d;
  uint8_t* block = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(d.writeResponseDocument(r, block, size));
  ServiceResponse back;
  ASSERT_TRUE(d.readResponseDocument(block, size, back));
  EXPECT_EQ(back.values, r.values);

  // A name that would inject markup into the reply is refused; the old block stays.
  for (const char* bad : {"a b", "x/><evil", "", "1st", "-x"}) {
    SCOPED_TRACE(bad);
    // A fresh copy each round, so the one bad name is the only reason for the refusal.
    ServiceResponse injected = r;
    injected.values[bad] = String(u"v");
    uint8_t* before = block;
    EXPECT_FALSE(d.writeResponseDocument(injected, block, size));
    // The pointer must be unchanged and its block not freed, since the test deletes it after the
    // loop.
    EXPECT_EQ(block, before);
  }
  delete[] block;
}

TEST(MessageDocument, BinaryAndTextFormsReadTheSame) {
  std::string text = messageDoc("0x2A", "<values><k>v</k></values>");
  MemoryFile in(text);
  XmlDocument doc;
  int32_t line = 0, column = 0;
  ASSERT_TRUE(doc.load(in, line, column));
  StringOutputFile out;
  doc.save(out, kXmlBinary);
  const std::string& binary = out.bytes();
  // Proves the save really produced the binary form; otherwise the comparison below would set text
  // against text.
  ASSERT_EQ(binary.substr(0, 4), "BXML");
  ServiceMessage a, b;
  ASSERT_TRUE(readMessage(text, a));
  // Nothing tells the reader which form it gets, so it has to find out from the bytes.
  ASSERT_TRUE(readMessage(binary, b));
  EXPECT_EQ(a.message_id, 42u);
  EXPECT_EQ(b.message_id, a.message_id);
  EXPECT_EQ(b.message_text, a.message_text);
  EXPECT_EQ(b.options, a.options);
  EXPECT_EQ(b.values, a.values);
}

TEST(MemoryFiles, ReadsAndUncheckedSeeks) {
  const uint8_t block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  buf_ifile<unsigned char> f(block, 10, false);
  uint8_t out[8] = {};
  size_t n = 0;
  // From position 8 of 10 only two bytes remain, so a read of 4 reports 2 and is no error.
  f.seek_set(8);
  f.read(out, 4, n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[0], 8);
  // Counted back from the end: 10 - 3 = 7, leaving the bytes 7, 8 and 9 for a read of 5.
  f.seek_end(-3);
  f.read(out, 5, n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(out[0], 7);
  // A seek past the end is accepted as it is; it shows only in the next read, which delivers
  // nothing.
  f.seek_set(20);
  f.read(out, 1, n);
  EXPECT_EQ(n, 0u);
  f.seek_set(uint64_t(1) << 32);  // high word set: nothing, even though the low word is 0
  f.read(out, 1, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.size(), 10u);

  // A copying file reads its own copy.
  uint8_t mutableBlock[2] = {5, 6};
  buf_ifile<unsigned char> copy(mutableBlock, 2, true);
  // Changed after construction, so reading 5 below shows that the bytes were copied when the file
  // was made.
  mutableBlock[0] = 0;
  copy.read(out, 2, n);
  EXPECT_EQ(out[0], 5);

  buf_ofile<unsigned char> o;
  o.write("ab", 2, n);
  // The second write continues after the first rather than replacing it.
  o.write("c", 1, n);
  EXPECT_EQ(std::string(o.bytes().begin(), o.bytes().end()), "abc");
}

} // namespace
