// Processor::String's UTF-8 form: ASCII, every encoded length, lone
// surrogates and texts far larger than any buffer on the way.
#include "agent/core/String.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Processor::String;

TEST(StringUtf8, EveryEncodedLengthAndLoneSurrogates) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"plain ASCII \r\n\t~", "plain ASCII \r\n\t~"},
      {u"\u007f\u0080", "\x7f\xc2\x80"},
      {u"caf\u00e9 \u20ac \U0001F600", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // A half of a pair alone becomes U+FFFD, the text around it stays.
      {std::u16string(u"a") + char16_t(0xD83D) + u"b", "a\xef\xbf\xbd" "b"},
      {std::u16string(u"a") + char16_t(0xDE00), "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const String text(c.in.data(), int32_t(c.in.size()));
    EXPECT_EQ(text.toUtf8(), c.out) << c.out;
  }
}

TEST(StringUtf8, BogusIsEmpty) {
  String bogus;
  bogus.setToBogus();
  EXPECT_EQ(bogus.toUtf8(), "");
}

TEST(StringUtf8, LargeTextsWholeAndExact) {
  // 3 MB of output from 1 M units: one non-ASCII unit at the very end
  // turns the whole text to the general path.
  std::u16string wide(1 << 20, u'x');
  std::string narrow(1 << 20, 'x');
  EXPECT_EQ(String(wide.data(), int32_t(wide.size())).toUtf8(), narrow);
  wide.back() = u'\u20ac';
  narrow.back() = '\xe2';
  narrow += "\x82\xac";
  EXPECT_EQ(String(wide.data(), int32_t(wide.size())).toUtf8(), narrow);
  std::u16string euros(1 << 20, u'\u20ac');
  std::string encoded;
  for (size_t i = 0; i < euros.size(); ++i) encoded += "\xe2\x82\xac";
  EXPECT_EQ(String(euros.data(), int32_t(euros.size())).toUtf8(), encoded);
}

} // namespace
