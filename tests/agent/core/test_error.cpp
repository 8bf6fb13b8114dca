// Error chains: codes, system-code mapping, copy on write, the error blob,
// enum name tables and the UTF-8 helpers.
#include "CoreTestSupport.h"

#include "agent/core/EnumTable.h"
#include "agent/core/Error.h"
#include "agent/core/String.h"
#include "agent/core/Variant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Common::Error;
using Common::ErrorKind;

namespace {
constexpr ErrorKind kTestKind{0x11, 0x22};

// Builds error blobs record by record.
struct Blob {
  // A blob opens with one version byte, and 1 is the version the reader accepts.
  std::vector<uint8_t> bytes{1};
  Blob& u32(uint32_t v) {
    // Numbers are written low byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Blob& str(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return *this;
  }
  // Writes code, the two halves of the kind, and the text, but leaves the field list open. Fields
  // may follow, and end() must close the record or the reader drops it.
  Blob& record(uint32_t code, const std::string& text) { return u32(code).u32(0xAAAA).u32(0xBBBB).str(text); }
  // The zero byte stands where the next field name would start, so it reads as an empty name and
  // ends the list.
  Blob& end() { bytes.push_back(0); return *this; }
  Blob& raw(std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); return *this; }
};
} // namespace

TEST(ErrorCodes, MakeAndSplit) {
  struct Case { uint32_t facility, number, code; };
  // The facility sits above the low 16 bits: facility 8 gives 0x80000, number 2004 is 0x7D4, and
  // together they make 0x807D4.
  for (Case c : {Case{8, 2004, 0x000807D4u}, Case{1, 1, 0x10001u}, Case{0, 0xFFF0, 0xFFF0u}, Case{0xF, 2, 0xF0002u}}) {
    EXPECT_EQ(Common::makeErrorCode(c.facility, c.number), c.code);
    EXPECT_EQ(Common::errorFacility(c.code), c.facility);
    EXPECT_EQ(Common::errorNumber(c.code), c.number);
  }
  EXPECT_TRUE(Error(kTestKind, 0).empty());
  // Code 0 means no error, so even a text passed with it leaves the error empty.
  EXPECT_TRUE(Error(kTestKind, 0, "text").empty());
  EXPECT_EQ(Error().code(), 0u);
}

TEST(ErrorCodes, SystemCodesMapToTheirFacilities) {
  struct Case { const char* what; Error (*make)(); uint32_t value; };
  // A positive Win32 code keeps its low 16 bits under 0x80070000, so 0x12345 becomes 0x80072345,
  // while zero and negative values pass through unchanged. An NTSTATUS gets bit 0x10000000 set,
  // and one that already has it stays the same.
  const Case cases[] = {
      {"win32 5", [] { return Error(kTestKind, 7).appendWin32(5); }, 0x80070005u},
      {"win32 0", [] { return Error(kTestKind, 7).appendWin32(0); }, 0u},
      {"win32 negative", [] { return Error(kTestKind, 7).appendWin32(-5); }, 0xFFFFFFFBu},
      {"win32 high bits dropped", [] { return Error(kTestKind, 7).appendWin32(0x12345); }, 0x80072345u},
      {"hresult", [] { return Error(kTestKind, 7).appendHResult(0x80004005u); }, 0x80004005u},
      {"ntstatus", [] { return Error(kTestKind, 7).appendNtStatus(0xC0000022u); }, 0xD0000022u},
      {"ntstatus bit set", [] { return Error(kTestKind, 7).appendNtStatus(0xD0000022u); }, 0xD0000022u},
  };
  for (const Case& c : cases) {
    Error e = c.make();
    Error cause = e.cause();
    ASSERT_FALSE(cause.empty()) << c.what;
    // The cause has the same code, 0xFFF0, for each kind of system error; the mapped value is
    // found only in its "code" field.
    EXPECT_EQ(cause.code(), 0xFFF0u) << c.what;
    EXPECT_EQ(static_cast<uint32_t>(cause.first()->numberField("code")), c.value) << c.what;
    EXPECT_EQ(cause.first()->fieldNames(), "code");
  }
}

TEST(ErrorChains, AppendCopiesASharedFirstRecordAndReplacesAnUnsharedCause) {
  Error a(kTestKind, 1, "first");
  Error shared = a;
  // Both handles point at one record here, so append must copy it before linking the cause, or
  // shared would grow a cause as well.
  a.append(Error(kTestKind, 2, "cause"));
  EXPECT_EQ(a.chainLength(), 2u);
  EXPECT_EQ(shared.chainLength(), 1u) << "the other handle's chain changed";
  EXPECT_NE(a.first(), shared.first());
  EXPECT_EQ(a.textUtf8(), "first");

  Error b(kTestKind, 1);
  // The second append replaces the cause set by the first instead of extending the chain, so the
  // length stays 2 and code 3 is left.
  b.append(Error(kTestKind, 2)).append(Error(kTestKind, 3));
  ASSERT_EQ(b.chainLength(), 2u);
  EXPECT_EQ(b.cause().code(), 3u);

  Error empty;
  // With no record to hang a cause on, the appended error becomes the error itself.
  empty.append(Error(kTestKind, 9, "x"));
  EXPECT_EQ(empty.code(), 9u);

  Error copy = b;
  copy = a;
  EXPECT_EQ(copy.first(), a.first());
  // Only a and copy hold this record; shared kept the original when append made its copy.
  EXPECT_EQ(a.first()->references(), 2);
}

TEST(ErrorChains, OutOfMemoryRecordIsSharedAndNeverChanged) {
  Common::ErrorRecord* oom = Common::ErrorRecord::outOfMemory();
  oom->addReference();
  Error e = Error::adopt(oom);
  EXPECT_EQ(e.code(), 0xFFF2u);
  // The record is shared by the whole process, so append leaves it alone and the new cause is
  // dropped.
  e.append(Error(kTestKind, 3));
  EXPECT_EQ(e.chainLength(), 1u);
}

TEST(ErrorChains, SystemMessagesAreTrimmed) {
  struct Case { std::u16string in, out; };
  // The line end goes first, then one closing full stop, but a text with an inner line break keeps
  // its stop, as the second case shows.
  for (const Case& c : {Case{u"Access is denied.\r\n", u"Access is denied"},
                        Case{u"Line one.\nLine two.\r\n", u"Line one.\nLine two."},
                        Case{u"No stop\r\n", u"No stop"}, Case{u"", u""}})
    EXPECT_EQ(Common::trimSystemMessage(c.in), c.out);

  // The source is asked with the mapped value, 0x80070005, and not with the raw 5. For 6 it
  // returns false, and the cause then has an empty text.
  Common::setSystemMessageSource([](uint32_t v, std::u16string& out) {
    if (v != 0x80070005u) return false;
    out = u"Access is denied.\r\n";
    return true;
  });
  Error e = Error(kTestKind, 1).appendWin32(5);
  EXPECT_EQ(e.cause().textUtf8(), "Access is denied");
  EXPECT_EQ(Error(kTestKind, 1).appendWin32(6).cause().textUtf8(), "");
  Common::setSystemMessageSource(nullptr);
}

// Records completed before the bad place are kept, while the record that contains it is dropped
// whole, even if its text was readable.
TEST(ErrorBlob, ReadsRecordsAndStopsAtTheFirstMalformedPlace) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t chain;
  };
  Blob two = Blob().record(0x10001, "one").end().record(0x20002, "two").end();
  Blob truncatedThird = two;
  truncatedThird.record(0x30003, "three");  // no end of fields
  // 0xC3 announces a two-byte character, but 0x28 is no continuation byte, so the text is
  // rejected.
  Blob badUtf8 = Blob().u32(5).u32(0).u32(0).raw({0xC3, 0x28, 0}).end();
  Blob badType = Blob().record(1, "t").str("f").raw({'Q'}).end();
  // A number field needs eight bytes after its type letter and only three follow.
  Blob shortNumber = Blob().record(1, "t").str("n").raw({'N', 1, 2, 3});
  // The raw zero already closes the record; the one written by end() is left over, too short to be
  // another header, and does no harm to the first record.
  Blob emptyName = Blob().record(1, "t").raw({0}).end();  // "\0" ends the fields: valid
  Blob version2 = Blob().record(1, "x").end();
  version2.bytes[0] = 2;
  const Case cases[] = {
      {"empty", {}, 0},
      {"version 2", version2.bytes, 0},
      {"one record", Blob().record(7, "seven").end().bytes, 1},
      {"two records", two.bytes, 2},
      {"two then a truncated third", truncatedThird.bytes, 2},
      {"bad utf-8 text", badUtf8.bytes, 0},
      {"bad field type", badType.bytes, 0},
      {"short number", shortNumber.bytes, 0},
      {"no fields", emptyName.bytes, 1},
      {"code 0 ends", Blob().record(7, "a").end().u32(0).bytes, 1},
      {"header cut short", Blob().record(7, "a").end().u32(9).u32(1).bytes, 1},
      {"text without NUL", Blob().u32(7).u32(0).u32(0).raw({'a', 'b'}).bytes, 0},
  };
  for (const Case& c : cases) {
    // The empty case passes a size of 0, where data() may be null, so the reader must check the
    // size before it reads the version byte.
    Error e = Error::fromBlob(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(e.chainLength(), c.chain) << c.what;
  }
}

TEST(ErrorBlob, FieldsAreReadByNameAndType) {
  Blob b;
  b.record(0x40011, "Datei f\xC3\xBCr").str("path").raw({'W'}).str("C:\\x\xE2\x82\xAC").str("size").raw({'N'});
  // A 64-bit number is stored low half first, so these two words read back as 0x0506070801020304.
  b.u32(0x01020304).u32(0x05060708);
  b.str("token").raw({'A'}).str("tok").end();
  b.record(0x40002, "cause").end();
  Error e = Error::fromBlob(b.bytes.data(), b.bytes.size());
  ASSERT_EQ(e.chainLength(), 2u);
  EXPECT_EQ(e.code(), 0x40011u);
  EXPECT_EQ(e.first()->kind().low, 0xAAAAu);
  EXPECT_EQ(e.first()->kind().high, 0xBBBBu);
  EXPECT_EQ(e.textUtf8(), "Datei f\xC3\xBCr");
  EXPECT_EQ(std::u16string(e.first()->wideField("path")), u"C:\\x\u20AC");
  EXPECT_EQ(e.first()->numberField("size"), 0x0506070801020304);
  EXPECT_STREQ(e.first()->narrowField("token"), "tok");
  EXPECT_EQ(e.first()->narrowField("path"), nullptr) << "a field is answered only for its own type";
  EXPECT_EQ(e.first()->fieldNames(), "path,size,token");
  EXPECT_EQ(e.cause().code(), 0x40002u);
}

TEST(EnumTables, NamesValuesAndTheirErrors) {
  kntest::loadCatalogue();
  const Processor::EnumTable& types = Processor::Variant::typeNameTable();
  EXPECT_EQ(types.valueOf("TBool"), 10);
  EXPECT_STREQ(types.nameOf(13), "TEmpty");
  try {
    // 13 is the last value in use here, so 14 has no name and the lookup throws instead of
    // returning null.
    types.nameOf(14);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 0x10073u);
    EXPECT_STREQ(e.first()->narrowField("ErrorValue"), "14");
    EXPECT_STREQ(e.first()->narrowField("EnumTypeName"), "Type");
    EXPECT_EQ(e.textUtf8(), "Failed to convert value '14' of enumerator 'Type' to a string value.");
  }
  try {
    // Names compare with case, so tbool does not find TBool.
    types.valueOf("tbool");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 0x10074u);
    EXPECT_STREQ(e.first()->narrowField("ErrorValue"), "tbool");
    EXPECT_EQ(e.textUtf8(), "Failed to convert string value 'tbool' to value of enumerator 'Type'.");
  }
  // An entry without a number takes the previous value plus one, starting at 0, and blanks or tabs
  // before the equals sign are not part of the name. That gives 0, 9, 10, 20, 21.
  Processor::EnumTable t("T", {"A", "B = 9", "C", "D\t=20", "E"});
  EXPECT_EQ(t.valueOf("A"), 0);
  EXPECT_EQ(t.valueOf("B"), 9);
  EXPECT_EQ(t.valueOf("C"), 10);
  EXPECT_EQ(t.valueOf("D"), 20);
  EXPECT_EQ(t.valueOf("E"), 21);
}

TEST(Utf8, RoundTripsAndReportsInvalidSequences) {
  std::string out;
  Processor::toUtf8(out, u"a\u00e9\u20ac\U0001F600", 100);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::u16string back;
  EXPECT_TRUE(Processor::fromUtf8(back, reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  EXPECT_EQ(back, u"a\u00e9\u20ac\U0001F600");
  // The older 3+3-byte form of a pair still reads as the pair.
  const uint8_t cesu[] = {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80};
  // ED A0 BD decodes to D83D and ED B8 80 to DE00, the two surrogate halves of U+1F600. A half is
  // accepted only as part of such a pair.
  EXPECT_TRUE(Processor::fromUtf8(back, cesu, sizeof cesu));
  EXPECT_EQ(back, u"\U0001F600");

  struct Case { std::vector<uint8_t> in; std::u16string out; };
  // Each rejected byte gives one question mark and reading resumes at the next byte, so the three
  // bytes of an overlong E0 80 80 give three marks and the A after a lone surrogate survives.
  for (const Case& c : {Case{{0xC3}, u"?"}, Case{{0xE0, 0x80, 0x80}, u"???"}, Case{{0xC0, 0xAF}, u"??"},
                        Case{{0xE2, 0x82}, u"??"}, Case{{0x41, 0xFF, 0x42}, u"A?B"},
                        // A lone encoded surrogate half, high or low.
                        Case{{0xED, 0xAD, 0xAD, 0x41}, u"???A"}, Case{{0xED, 0xB0, 0x80}, u"???"}}) {
    std::u16string r;
    // False reports that something was replaced; the output is still filled in full.
    EXPECT_FALSE(Processor::fromUtf8(r, c.in.data(), c.in.size()));
    EXPECT_EQ(r, c.out);
  }
}
