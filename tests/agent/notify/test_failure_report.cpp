// The agent's one line for a failure or a warning: what a server replied or
// a file held, made one line of UTF-8 and cut between characters.
#include "NotifyTestSupport.h"

#include "agent/notify/FailureReport.h"

#include <gtest/gtest.h>

namespace {

using Kestrion::oneLine;

// Strings are joined with this mark byte by byte, so it is spelled as its three UTF-8 bytes and
// counts as three towards a limit.
const std::string kMark = "\xEF\xBF\xBD";  // U+FFFD

// Strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool isUtf8(const std::string& s) {
  // Each round decodes one character and steps over its n bytes, so the loop ends exactly at the
  // end of the text or returns false. Empty text passes.
  for (size_t i = 0; i < s.size();) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. A stray continuation byte (0x80 to 0xBF), 0xC0, 0xC1 and
    // anything above 0xF4 fall through to 0 and are refused.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
    uint32_t v = n == 1 ? c : c & (0xFFu >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const unsigned d = static_cast<unsigned char>(s[i + k]);
      if (d < 0x80 || d > 0xBF) return false;
      v = v << 6 | (d & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. E0 80 AF decodes to 0x2F,
    // below 0x800, so it is overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

TEST(FailureLine, TextsBecomeOneLineOfUtf8CutBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string shown;
  };
  // The limit counts bytes after bad ones have become marks, and "..." comes on top of it. With 97
  // letters and E0 80 AF, the marks would end at 100, 103 and 106: only the first fits in 100, so
  // one mark and the dots remain.
  const Case cases[] = {
      {"line breaks", "554 no\r\n554 never\nend\r", 400, "554 no / 554 never / end"},
      {"control bytes", "a\x01" "b\x7F", 400, "a b"},
      // C1 as C0: U+0080 and U+009F are blanks, U+00A0 is a character.
      {"C1 controls", "a\xC2\x80" "b\xC2\x9B" "2Jc\xC2\x85" "d\xC2\x9F" "e\xC2\xA0" "f", 400, "a b 2Jc d e\xC2\xA0" "f"},
      {"characters of 2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 400, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"the lowest and highest forms", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 400,
       "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"an overlong 2-byte form", "a\xC0\xAFz", 400, "a" + kMark + kMark + "z"},
      {"an overlong 3-byte form", "a\xE0\x80\xAFz", 400, "a" + kMark + kMark + kMark + "z"},
      {"an overlong 4-byte form", "a\xF0\x80\x80\xAFz", 400, "a" + kMark + kMark + kMark + kMark + "z"},
      {"an encoded surrogate", "a\xED\xA0\x80z", 400, "a" + kMark + kMark + kMark + "z"},
      {"past U+10FFFF", "a\xF4\x90\x80\x80z", 400, "a" + kMark + kMark + kMark + kMark + "z"},
      {"a Latin-1 byte", "Caf\xE9", 400, "Caf" + kMark},
      {"exactly the limit", std::string(100, 'a'), 100, std::string(100, 'a')},
      {"exactly the limit, ending in a 3-byte character", std::string(97, 'a') + "\xE2\x82\xAC", 100,
       std::string(97, 'a') + "\xE2\x82\xAC"},
      {"one byte past the limit", std::string(101, 'a'), 100, std::string(100, 'a') + "..."},
      {"a character across the limit", std::string(99, 'a') + "\xE2\x82\xAC", 100, std::string(99, 'a') + "..."},
      {"an overlong 3-byte form at the cut", std::string(97, 'a') + "\xE0\x80\xAF", 100,
       std::string(97, 'a') + kMark + "..."},
      {"an overlong 4-byte form at the cut", std::string(96, 'a') + "\xF0\x80\x80\xAF", 100,
       std::string(96, 'a') + kMark + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = oneLine(c.text, c.limit);
    EXPECT_EQ(line, c.shown);
    EXPECT_TRUE(isUtf8(line));
  }
}

// The line on standard error is cut at 2000 bytes; what stands at the cut
// is never passed on as raw bytes.
TEST(FailureLine, TheReportedLineIsUtf8WhereverItIsCut) {
  notifytest::startFramework();
  // An overlong 3-byte form, an overlong 4-byte form and an encoded surrogate.
  for (const std::string bad : {"\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xED\xA0\x80"}) {
    // Ten start positions in a row let the cut fall at different places in and around the two
    // copies of the bad sequence.
    for (size_t before = 1990; before < 2000; ++before) {
      SCOPED_TRACE(std::to_string(before) + " bytes before");
      ::testing::internal::CaptureStderr();
      Kestrion::reportFailure(std::string(before, 'r') + bad + bad + "tail");
      const std::string said = ::testing::internal::GetCapturedStderr();
      // A search from the back limited to position 0 is a prefix test. It also proves that the
      // output holds at least 16 + 1990 bytes, so the substr(2000) in the messages below cannot
      // throw.
      ASSERT_EQ(said.rfind("KestrionNotify: " + std::string(before, 'r'), 0), 0u) << said.substr(0, 40);
      EXPECT_TRUE(isUtf8(said)) << said.substr(2000);
      EXPECT_EQ(said.find(bad), std::string::npos) << said.substr(2000);
    }
  }
}

} // namespace
