#include "agent/text/Converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Processor;

namespace {

std::string encode(Converter& c, const String& text) {
  std::string out(static_cast<size_t>(c.maxBytes(text)) + 1, '\0');
  int32_t n = c.fromUnicode(out.data(), static_cast<int32_t>(out.size()), text);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

String decode(Converter& c, const std::string& bytes) {
  String out;
  c.toUnicode(out, bytes.data(), static_cast<int32_t>(bytes.size()));
  return out;
}

TEST(ConverterTest, FactoryKindsAndSizes) {
  struct Case { uint32_t kind; bool windows; int32_t maxFor10; } cases[] = {
    {0, true, 20}, {1, false, 40}, {1, true, 40}, {2, true, 20}, {4, false, 33},
  };
  for (const auto& c : cases) {
    ConverterPtr conv(createConverter(c.kind, c.windows));
    ASSERT_TRUE(conv) << c.kind;
    EXPECT_EQ(conv->maxBytes(10), c.maxFor10) << c.kind << " " << c.windows;
  }
  EXPECT_EQ(ConverterPtr(createFastConverter())->maxBytes(10), 10);
  EXPECT_EQ(createConverter(5, true), nullptr);
  EXPECT_EQ(createConverter(5, false), nullptr);
  EXPECT_FALSE(ConverterPtr(createConverter(1, false))->setSubstitution(1));
}

TEST(ConverterTest, Utf8IsLenientAndKeepsCharactersBeyondTheBmp) {
  ConverterPtr c(createConverter(1, true));
  struct Case { const char16_t* text; std::string bytes; } cases[] = {
    {u"\u00e9", "\xC3\xA9"}, {u"\u20ac", "\xE2\x82\xAC"}, {u"\U0001F600", "\xF0\x9F\x98\x80"}, {u"a", "a"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(encode(*c, String(k.text)), k.bytes);
    EXPECT_EQ(decode(*c, k.bytes), String(k.text));
  }
  EXPECT_EQ(decode(*c, "\xA9"), String(u"\u00a9"));
  // A sequence cut off by the end passes its lead byte through.
  EXPECT_EQ(decode(*c, "x\xE2\x82"), String(u"x\u00e2\u0082"));
  // A destination too small for a whole character gets none of it.
  char small[2];
  EXPECT_EQ(c->fromUnicode(small, 2, String(u"a\u20ac")), 1);
}

TEST(ConverterTest, FastIsLatin1) {
  ConverterPtr c(createFastConverter());
  EXPECT_EQ(encode(*c, String(u"\u20ac")), "\xAC");
  EXPECT_EQ(decode(*c, "\xE9"), String(u"\u00e9"));
}

TEST(ConverterTest, EncodedTextRoundTripsAndChecksItsHeader) {
  ConverterPtr c(createConverter(4, false));
  String secret(u"p\u00e4ss w\u20acrd");
  std::string enc = encode(*c, secret);
  EXPECT_EQ(enc.size(), static_cast<size_t>(3 * secret.length() + 3));
  EXPECT_EQ(enc.find("\xE2"), std::string::npos);
  EXPECT_EQ(decode(*c, enc), secret);
  std::string damaged = enc;
  damaged[1] = damaged[1] == 'Q' ? '7' : 'Q';
  EXPECT_EQ(decode(*c, damaged), String());
  EXPECT_EQ(encode(*c, String()).size(), 3u);
  EXPECT_EQ(decode(*c, encode(*c, String())), String());
  // Too little room: the check value alone or nothing.
  char two[2];
  EXPECT_EQ(c->fromUnicode(two, 2, secret), 0);
}

TEST(ConverterTest, IcuConvertersAndTheOemTable) {
  EXPECT_STREQ(oemConverterName(737), "windows-869");
  EXPECT_STREQ(oemConverterName(775), "windows-850");
  EXPECT_EQ(oemConverterName(932), nullptr);
  ConverterPtr utf8(createConverter(3, false));
  EXPECT_EQ(encode(*utf8, String(u"\u00e9\U0001F600")), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(decode(*utf8, "\xC3\xA9"), String(u"\u00e9"));
  ConverterICU latin("ISO-8859-1");
  ASSERT_TRUE(latin.isOpen());
  EXPECT_TRUE(latin.setSubstitution(2));
  char out[8];
  EXPECT_EQ(latin.fromUnicode(out, 8, u"a\u20ac", 2), 0) << "stop on an unmappable character";
  EXPECT_TRUE(latin.setSubstitution(1));
  EXPECT_EQ(latin.fromUnicode(out, 8, u"a\u20acb", 3), 2);
  EXPECT_FALSE(latin.setSubstitution(3));
  ConverterICU missing("no-such-converter");
  EXPECT_EQ(missing.fromUnicode(out, 8, u"a", 1), 0);
  EXPECT_FALSE(missing.setSubstitution(0));
}

TEST(ConverterTest, WindowsCodePagesFollowTheSetting) {
  setenv("KN_ANSI_CODEPAGE", "1251", 1);
  ConverterPtr c(createConverter(0, true));
  EXPECT_EQ(encode(*c, String(u"\u0416")), "\xC6");
  EXPECT_EQ(decode(*c, "\xC6"), String(u"\u0416"));
  unsetenv("KN_ANSI_CODEPAGE");
  ConverterPtr def(createConverter(0, true));
  EXPECT_EQ(encode(*def, String(u"\u20ac")), "\x80");
  setenv("KN_OEM_CODEPAGE", "866", 1);
  ConverterPtr oem(createConverter(2, true));
  EXPECT_EQ(decode(*oem, "\x80"), String(u"\u0410"));
  unsetenv("KN_OEM_CODEPAGE");
}

} // namespace
