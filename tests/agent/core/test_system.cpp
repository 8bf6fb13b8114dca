// Strings, GUID texts, number texts, SIDs, shutdown requests and shared libraries.
#include "CoreTestSupport.h"

#include "agent/core/SharedLibrary.h"
#include "agent/core/String.h"
#include "agent/core/SystemServices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace Processor;

TEST(StringTest, OperationsOnValidAndBogusStrings) {
  EXPECT_EQ(String("\xE9").length(), 1);
  EXPECT_EQ(String("\xE9").charAt(0), u'\u00e9');
  EXPECT_TRUE(String("caf\xE9") == "caf\xE9") << "a string equals the bytes it was made from";
  // The count of 5 is an upper bound; the text ends at the first zero byte.
  EXPECT_EQ(String("ab\0cd", 5), String(u"ab"));
  EXPECT_EQ(String(static_cast<const char*>(nullptr), 3), String());
  String s(u"abc");
  // An index outside the text, at the end or negative, gives 0xFFFF and does not fail.
  EXPECT_EQ(s.charAt(3), 0xFFFF);
  EXPECT_EQ(s.charAt(-1), 0xFFFF);
  String bogus;
  bogus.setToBogus();
  String bogus2;
  bogus2.setToBogus();
  // A valid string sorts after a bogus one, and two bogus strings are equal. That is why s < bogus
  // is false below.
  EXPECT_EQ(s.compare(bogus), 1);
  EXPECT_EQ(bogus.compare(bogus2), 0);
  EXPECT_TRUE(bogus == bogus2);
  EXPECT_FALSE(s == bogus);
  EXPECT_FALSE(s < bogus);
  EXPECT_TRUE(String(u"abc") < String(u"abd"));
  // A bogus string has no buffer, so callers must be ready for null.
  EXPECT_EQ(bogus.terminatedBuffer(), nullptr);
  String t(u"xyz");
  EXPECT_EQ(std::u16string(t.terminatedBuffer()), u"xyz");
  // Setting a new text makes a bogus string valid again.
  bogus.setTo(u"ok", 2);
  EXPECT_EQ(bogus, String(u"ok"));
  String part;
  // The arguments are start and length: three units from index 1 of "hello" are "ell".
  String(u"hello").extract(1, 3, part);
  EXPECT_EQ(part, String(u"ell"));
}

TEST(StringTest, NarrowAndWideCopies) {
  char16_t wide[4];
  // The capacity includes the terminator: 4 units hold 3 characters and the zero, and the result
  // counts only the characters.
  EXPECT_EQ(copyNarrowToWide(wide, 4, "abcdef", 6), 3);
  EXPECT_EQ(std::u16string(wide), u"abc");
  EXPECT_EQ(copyNarrowToWide(wide, 0, "a", 1), 0);
  char narrow[8];
  // Each unit keeps its low byte, so U+20AC becomes 0xAC. No code page is involved.
  EXPECT_EQ(copyWideToNarrow(narrow, 8, u"\u20acx", 2), 2);
  EXPECT_EQ(std::string(narrow), "\xAC" "x");
  char16_t* made = nullptr;
  EXPECT_EQ(newWideFromNarrow(made, "hi"), 2);
  EXPECT_EQ(std::u16string(made), u"hi");
  // The caller owns the array and must release it with delete[].
  delete[] made;
  // For a null text the pointer is set to null as well, so made no longer points at the array just
  // deleted.
  EXPECT_EQ(newWideFromNarrow(made, nullptr), 0);
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(equalNoCase("Hello", "hELLO"));
  EXPECT_FALSE(equalNoCase("Hello", "Hell"));
  EXPECT_TRUE(equalNoCase("\xE9", "\xE9"));
  // The same cut to the low byte: U+0141 becomes 0x41, which is "A".
  NarrowText n(u"\u0141x");
  EXPECT_STREQ(n.get(), "Ax");
}

TEST(GuidTest, TextIsThirtySixUpperCaseDigitsInGroups) {
  String a, b;
  EXPECT_EQ(createGuidString(a), 36);
  createGuidString(b);
  EXPECT_TRUE(std::regex_match(a.toUtf8(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_NE(a, b);
}

TEST(NumberTextTest, ParseInteger) {
  struct Case { const char16_t* text; int radix; bool ok; uint64_t value; };
  // A trailing h or a leading 0x switches to base 16 whatever radix is passed: "1Fh" with radix 10
  // is 1 * 16 + 15 = 31. Blanks around the number are allowed, within it not. The largest 64-bit
  // value is accepted and one more is refused, not wrapped. In radix 36 z is 35, so "zz" is 35 *
  // 36 + 35 = 1295.
  const Case cases[] = {
      {u"1Fh", 10, true, 31},        {u"0x1F", 10, true, 31},   {u"x1F", 10, false, 0},
      {u" 42 ", 10, true, 42},       {u"4 2", 10, false, 0},    {u"", 10, false, 0},
      {u"18446744073709551615", 10, true, 18446744073709551615ull},
      {u"18446744073709551616", 10, false, 0},
      {u"ff", 16, true, 255},        {u"777", 8, true, 511},    {u"8", 8, false, 0},
      {u"1fH ", 10, true, 31},       {u"0x0x1", 10, false, 0},  {u"zz", 36, true, 1295},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(parseInteger(v, c.text, c.radix), c.ok) << String(c.text).toUtf8();
    // The value is compared only after a success; a failed parse promises nothing about it.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << String(c.text).toUtf8();
    }
  }
}

TEST(NumberTextTest, FormatUnsigned) {
  char16_t buf[32];
  EXPECT_EQ(formatUInt32(buf, 0, 4), 1);
  EXPECT_EQ(std::u16string(buf), u"0");
  // With 5 as the last argument the number is right-aligned in 10 places, and the returned length
  // counts the blanks: nine and one digit for 0. With 4 it is written without padding.
  EXPECT_EQ(formatUInt32(buf, 0, 5), 10);
  EXPECT_EQ(std::u16string(buf), u"         0");
  EXPECT_EQ(formatUInt32(buf, 4294967295u, 4), 10);
  EXPECT_EQ(std::u16string(buf), u"4294967295");
  EXPECT_EQ(formatUInt32(buf, 1002, 5), 10);
  EXPECT_EQ(std::u16string(buf), u"      1002");
  EXPECT_EQ(formatUInt64(buf, 18446744073709551615ull, 4), 20);
  EXPECT_EQ(std::u16string(buf), u"18446744073709551615");
}

TEST(SidTest, TextsRoundTrip) {
  auto admins = Windows::stringToSid(u"S-1-5-32-544");
  ASSERT_TRUE(admins);
  // Each part may be written in hexadecimal or octal: 0x20 and 040 are 32, 0x220 and 01040 are
  // 544, so all three texts name the same SID.
  auto hex = Windows::stringToSid(u"S-1-5-0x20-0x220");
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->subAuthorities, admins->subAuthorities);
  auto octal = Windows::stringToSid(u"S-1-5-040-01040");
  ASSERT_TRUE(octal);
  EXPECT_EQ(octal->subAuthorities, admins->subAuthorities);
  String text;
  ASSERT_TRUE(Windows::sidToString(text, admins.get()));
  EXPECT_EQ(text, String(u"S-1-5-32-544"));
  // An authority that needs more than 32 bits is written back in hexadecimal with all 12 digits;
  // smaller ones are decimal, like the 5 above.
  auto wide = Windows::stringToSid(u"S-1-0x010203040506-1");
  ASSERT_TRUE(wide);
  Windows::sidToString(text, wide.get());
  EXPECT_EQ(text, String(u"S-1-0x010203040506-1"));
  // The refused texts have a wrong revision, a wrong first letter, a missing part, an empty last
  // part, nine sub-authorities where eight are the limit, and a part that is no number.
  for (const char16_t* bad : {u"S-2-5-32", u"X-1-5", u"S-1-", u"S-1-5-32-", u"S-1-5-1-2-3-4-5-6-7-8-9", u"S-1-5-x"})
    EXPECT_FALSE(Windows::stringToSid(bad)) << String(bad).toUtf8();
  EXPECT_FALSE(Windows::sidToString(text, nullptr));
}

namespace {
std::vector<std::pair<bool, bool>> g_requests;
// Notes each request before refusing it, so the test can see both the flags and the number of
// attempts.
uint32_t lockedMachine(bool force, bool reboot) {
  g_requests.emplace_back(force, reboot);
  return 0x4A7;  // ERROR_MACHINE_LOCKED unless forced
}
} // namespace

TEST(CodePageTextTest, BytesOfACodePageBecomeWideText) {
  // Pages 0 and 1 stand for the ANSI and OEM pages, which these variables can change. Unset, they
  // are 1252 and 437, as the table expects.
  unsetenv("KN_ANSI_CODEPAGE");
  unsetenv("KN_OEM_CODEPAGE");
  struct Case {
    uint32_t page;
    const char* bytes;
    int count;
    bool ok;
    std::u16string text;
  };
  // The count decides how much is read: 4 leaves out the "!" of the first row, -1 reads to the
  // terminating zero, and 0 succeeds with an empty text.
  const Case cases[] = {
      {1252, "caf\xE9!", 4, true, u"caf\u00e9"},
      {65001, "caf\xC3\xA9", -1, true, u"caf\u00e9"},
      {0, "\x80", -1, true, u"\u20ac"},   // the ANSI page: 1252
      {1, "\x82", 1, true, u"\u00e9"},    // the OEM page: 437
      {866, "\xE4", 1, true, u"\u0444"},
      {65001, "a\xC3", 2, false, u""},    // a cut sequence
      {1252, "x", 0, true, u""},
      {99999, "a", 1, false, u""},
      {1252, nullptr, 3, false, u""},
  };
  for (const auto& c : cases) {
    // Starts with a text so that a success has to replace it, even when the result is empty.
    Processor::String out(u"old");
    bool ok = Windows::multiByteToWide(c.page, out, c.bytes, c.count);
    EXPECT_EQ(ok, c.ok) << c.page << " " << (c.bytes ? c.bytes : "(null)");
    if (ok) {
      EXPECT_EQ(out, Processor::String(c.text.c_str())) << c.page;
    }
  }
}

TEST(CodePageTextTest, MapStringCases) {
  Processor::String s(u"Ab\u00e9");
  EXPECT_TRUE(Windows::mapString(Windows::kMapUpperCase, s));
  EXPECT_EQ(s, Processor::String(u"AB\u00c9"));
  EXPECT_TRUE(Windows::mapString(Windows::kMapLowerCase, s));
  EXPECT_EQ(s, Processor::String(u"ab\u00e9"));
  EXPECT_FALSE(Windows::mapString(0x400, s));
  EXPECT_EQ(s, Processor::String(u"ab\u00e9")) << "an unknown mapping leaves the text";
}

TEST(ShutdownTest, RefusedRequestIsReportedAndNeverRetriedWithForce) {
  g_requests.clear();
  Windows::setShutdownHook(lockedMachine);
  EXPECT_FALSE(onShutdownNow(false));
  EXPECT_EQ(Windows::systemShutdown(false, true), 0x4A7u);
  // Exactly one entry for each of the two calls. A second attempt with force would add an entry
  // whose first flag is true.
  EXPECT_EQ(g_requests, (std::vector<std::pair<bool, bool>>{{false, false}, {false, true}}));
  // Without a hook the requests go to systemctl again, which the next test relies on.
  Windows::setShutdownHook(nullptr);
}

TEST(ShutdownTest, DefaultRunsSystemctlByPathWithoutAShell) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kn-shutdown-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path tool = dir / "systemctl";
  fs::path record = dir / "args";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream s(tool);
    s << "#!/bin/sh\necho \"$@\" > '" << record.string() << "'\nexit 0\n";
  }
  ::chmod(tool.c_str(), 0755);
  Windows::setSystemctlPath(tool.string());
  EXPECT_TRUE(onShutdownNow(false));
  std::ifstream in(record);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "poweroff");
  // A tool that cannot be run counts as a refused shutdown.
  Windows::setSystemctlPath(dir.string() + "/missing");
  EXPECT_FALSE(onShutdownNow(false));
  // The path is shared by the whole process, so it is put back for whatever runs afterwards.
  Windows::setSystemctlPath("/usr/bin/systemctl");
  fs::remove_all(dir);
}

TEST(SharedLibraryTest, MissingLibraryThrowsWithItsPath) {
  try {
    Common::SharedLibrary::load("/nonexistent/libnothing.so");
    // Reached only when load() returns, which for this path would be the error.
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), 1u);
    EXPECT_EQ(e.textUtf8(), "Cannot load dynamic library.");
    // The path is not part of the message text but travels in the error's first record as the
    // field "token".
    EXPECT_EQ(std::u16string(e.first()->wideField("token")), u"/nonexistent/libnothing.so");
    EXPECT_FALSE(e.cause().empty());
  }
  // A bare name is looked up by the system's loader.
  auto libc = Common::SharedLibrary::load("libc.so.6");
  EXPECT_NE(libc->symbol("strlen"), nullptr);
  // A missing symbol gives null and no exception, unlike a missing library.
  EXPECT_EQ(libc->symbol("no_such_symbol_here"), nullptr);
}

TEST(ModulePathTest, IsThisExecutable) {
  String p;
  modulePath(p);
  // Looks only for the program's name, since its directory depends on the build.
  EXPECT_NE(p.toUtf8().find("test_system"), std::string::npos);
}
