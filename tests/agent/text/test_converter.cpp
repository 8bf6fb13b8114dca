#include "agent/text/Converter.h"

#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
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

TEST(ConverterTest, Utf8EncodesAndDecodesEveryPlane) {
  ConverterPtr c(createConverter(1, true));
  struct Case { const char16_t* text; std::string bytes; } cases[] = {
    {u"\u00e9", "\xC3\xA9"}, {u"\u20ac", "\xE2\x82\xAC"}, {u"\U0001F600", "\xF0\x9F\x98\x80"}, {u"a", "a"},
    {u"\uFFFF", "\xEF\xBF\xBF"}, {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"}, {u"\u0080", "\xC2\x80"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(encode(*c, String(k.text)), k.bytes);
    EXPECT_EQ(decode(*c, k.bytes), String(k.text));
  }
  // A destination too small for a whole character gets none of it.
  char small[2];
  EXPECT_EQ(c->fromUnicode(small, 2, String(u"a\u20ac")), 1);
}

// Ill-formed UTF-8 decodes as ICU's own UTF-8 converter decodes it: one
// U+FFFD per maximal subpart, and no byte after a broken sequence lost.
TEST(ConverterTest, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string inputs[] = {
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
      "\xC3\x28", "\xE2\x82\x28", "\xF0\x9F\x98\x28", "x\xE2\x82", "\xE2\x82", "\x80\xBF", "\xA9",
      "\xC3", "a\xF0\x9F\x98", "\xE2\x28\xA1", "\xF0\x9F\xC3\xA9", "ok\xC3\xA9\xED\x9F\xBF",
  };
  UErrorCode status = U_ZERO_ERROR;
  UConverter* icu = ucnv_open("UTF-8", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  ConverterPtr ours(createConverter(1, false));
  for (const std::string& in : inputs) {
    char16_t expected[32];
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(icu, expected, 32, in.data(), static_cast<int32_t>(in.size()), &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string hex;
    for (unsigned char b : in) hex += " " + std::to_string(b);
    EXPECT_EQ(decode(*ours, in), String(expected, n)) << hex;
    // The buffer form agrees with the text form.
    char16_t units[32];
    int32_t m = ours->toUnicode(units, 32, in.data(), static_cast<int32_t>(in.size()));
    EXPECT_EQ(String(units, m), String(expected, n)) << hex;
  }
  ucnv_close(icu);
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

// Whether a text is an encoded form is the converter's to say: every text it
// writes, of any length (past the key stream's 2040 values too) and with any
// of its 64 characters, decodes whole; nothing else does.
TEST(ConverterTest, EveryEncodedFormDecodesWholeAndNothingElse) {
  ConverterPtr c(createConverter(4, false));
  auto* encoded = dynamic_cast<ConverterEncode*>(c.get());
  ASSERT_NE(encoded, nullptr);
  std::set<char> seen;
  uint32_t x = 12345;
  for (int32_t n = 0; n <= 2100; n += n < 64 ? 1 : 97) {
    std::u16string units;
    for (int32_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      units.push_back(static_cast<char16_t>(x >> 16));
    }
    const String text(units.data(), n);
    const std::string form = encode(*c, text);
    ASSERT_EQ(form.size(), size_t(3 * n + 3));
    seen.insert(form.begin(), form.end());
    String back;
    ASSERT_TRUE(encoded->decodeWhole(form.data(), int32_t(form.size()), back)) << n;
    EXPECT_EQ(back, text) << n;
  }
  EXPECT_EQ(seen.size(), 64u);

  const std::string form = encode(*c, String(u"s3cret"));
  auto refused = [&](std::string bytes) {
    String out(u"kept");
    const bool ok = encoded->decodeWhole(bytes.data(), int32_t(bytes.size()), out);
    EXPECT_EQ(out, String(u"kept")) << bytes;
    return !ok;
  };
  EXPECT_TRUE(refused(""));
  EXPECT_TRUE(refused(form.substr(0, form.size() - 1)));  // a group cut short
  EXPECT_TRUE(refused(form + form.substr(0, 2)));
  EXPECT_TRUE(refused(form.substr(0, 4) + "!" + form.substr(5)));  // a stranger to the alphabet
  EXPECT_TRUE(refused(form.substr(0, 3) + std::string(1, '\0') + form.substr(4)));
  EXPECT_TRUE(refused("plain secret"));
  std::string other = form;
  other[2] = other[2] == 'Q' ? '7' : 'Q';  // another check value
  EXPECT_TRUE(refused(other));
  // The first character of a group holds 4 bits: one of the alphabet's last 48 there is no form.
  std::string wide = form;
  wide[3] = 'O';
  EXPECT_TRUE(refused(wide));
}

// Runs the check in a child process: the OEM converter is opened once per
// process, at its first use.
int inChild(const std::function<int()>& check) {
  pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string upperHalf() {
  std::string bytes;
  for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// The ICU converter of the OEM code page decodes the upper half as the
// Windows OEM code page does and encodes it back byte for byte; two code
// pages ICU lacks read as their nearest relative, and one without a table
// reads as ICU's default converter.
TEST(ConverterTest, TheIcuOemConverterReadsAsTheOemCodePage) {
  struct Case { const char* codePage; const char* readsAs; } cases[] = {
      {"437", "437"}, {"850", "850"}, {"852", "852"}, {"855", "855"}, {"857", "857"}, {"866", "866"},
      {"869", "869"}, {"737", "869"}, {"775", "850"}, {"932", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inChild([&] {
      setenv("KN_OEM_CODEPAGE", c.codePage, 1);
      ConverterPtr icuOem(createConverter(2, false));
      String ours = decode(*icuOem, upperHalf());
      String reference;
      if (c.readsAs) {
        setenv("KN_OEM_CODEPAGE", c.readsAs, 1);
        ConverterPtr windows(createConverter(2, true));
        reference = decode(*windows, upperHalf());
        // Every byte the code page defines encodes back to itself.
        for (int b = 0x80; b <= 0xFF; ++b) {
          std::string one(1, static_cast<char>(b));
          String text = decode(*icuOem, one);
          if (text == String(u"\uFFFD") || text == String(u"\u001A")) continue;
          if (encode(*icuOem, text) != one) return 2;  // no round trip
        }
      } else {
        ConverterPtr fallback(createConverter(0, false));
        reference = decode(*fallback, upperHalf());
      }
      return ours.length() == 0 ? 3 : ours == reference ? 0 : 1;  // 1: decodes differently
    }), 0) << c.codePage;
  }
}

TEST(ConverterTest, IcuConverters) {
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
