/*
 * Checks the text rules that turn a base path and a relative or absolute name into one normalized
 * path, and the forms derived from it. Normalized paths end with a backslash, and the empty string
 * stands for the level above drives and servers. The derived forms add or swap prefixes for long
 * paths and for the NT namespace. The tests work on strings alone and touch no file system.
 */
#include "agent/fs/PathRules.h"

#include <gtest/gtest.h>

#include <string>

using namespace Processor;

namespace {

// Both helpers convert one unit at a time without decoding, which is enough for the ASCII text in
// these tables.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct NormCase {
  const char* base;
  const char* name;
  bool streams;
  const char* expected;  // null: rejected
};

TEST(PathRulesTest, NormalizeTable) {
  const NormCase cases[] = {
      {"C:\\dir\\", "a\\.\\b", false, "C:\\dir\\a\\b\\"},
      {"C:\\dir\\", "..\\x", false, "C:\\x\\"},
      {"C:\\dir\\", "\\x", false, "C:\\x\\"},
      {"C:\\dir\\", "D:x", false, "D:\\x\\"},
      {"C:\\dir\\", "C:x", false, "C:\\dir\\x\\"},
      {"C:\\dir\\", "c:\\X", false, "C:\\X\\"},
      {"C:\\dir\\", "a//b\\\\c", false, "C:\\dir\\a\\b\\c\\"},
      {"", "C:\\..", false, ""},
      {"", "C:\\..\\x", false, nullptr},
      {"", "\\\\srv\\shr\\a", false, "\\\\srv\\shr\\a\\"},
      {"", "//srv/shr", false, "\\\\srv\\shr\\"},
      {"", "\\\\?\\UNC\\srv\\shr", false, "\\\\srv\\shr\\"},
      {"", "\\\\?\\c:\\a", false, "C:\\a\\"},
      {"", "\\\\?\\Volume{x}\\a", false, "\\\\?\\Volume{x}\\a\\"},
      {"\\\\srv\\shr\\", "..", false, "\\\\srv\\"},
      {"\\\\srv\\", "..", false, ""},
      {"\\\\srv\\", "\\x", false, nullptr},
      {"", "\\x", false, nullptr},
      {"", "x", false, nullptr},
      {"", "\\\\", false, nullptr},
      {"", "\\\\?\\", false, nullptr},
      {"C:\\", "", false, nullptr},
      {"C:\\", "a*b", false, nullptr},
      {"C:\\", "a|b", false, nullptr},
      {"C:\\", "a\x01", false, nullptr},
      {"C:\\", "abc. ", false, "C:\\abc\\"},
      {"C:\\", "...", false, nullptr},
      {"C:\\", " ", false, nullptr},
      {"C:\\d\\", "file:s", true, "C:\\d\\file:s\\"},
      {"C:\\d\\", "file:s:t", true, nullptr},
      {"C:\\d\\", "file:s\\x", true, nullptr},
      {"C:\\d\\", "file:", true, "C:\\d\\file\\"},
      {"C:\\d\\", "file:s", false, nullptr},
  };
  for (const auto& c : cases) {
    std::u16string out = u"untouched";
    std::u16string name = wide(c.name);
    bool ok = normalize_path(wide(c.base), name.c_str(), c.streams, out);
    // An empty expected string is still a success; only null stands for a rejection.
    if (c.expected) {
      EXPECT_TRUE(ok) << c.base << " + " << c.name;
      EXPECT_EQ(narrow(out), c.expected) << c.base << " + " << c.name;
    } else {
      EXPECT_FALSE(ok) << c.base << " + " << c.name << " gave " << narrow(out);
      EXPECT_EQ(out, u"untouched") << "a rejected name leaves the result alone";
    }
  }
}

TEST(PathRulesTest, ComponentLengthLimit) {
  std::u16string out;
  std::u16string ok(255, u'a'), tooLong(256, u'a');
  EXPECT_TRUE(normalize_path(u"C:\\", ok.c_str(), false, out));
  // Three characters for C:\, 255 for the longest component allowed, and one for the closing
  // backslash.
  EXPECT_EQ(out.size(), 3u + 255u + 1u);
  EXPECT_FALSE(normalize_path(u"C:\\", tooLong.c_str(), false, out));
}

TEST(PathRulesTest, ValidNames) {
  // With driveOnly set, just a letter and a colon pass, without a trailing backslash. Without it
  // the name must be a single component, so separators and colons are refused, and so is a name
  // made up of dots and spaces.
  struct Case {
    const char* name;
    bool driveOnly;
    bool valid;
  } cases[] = {{"a.b", false, true}, {". .", false, false}, {"a:b", false, false}, {"", false, false},
               {"a\\b", false, false}, {"a/b", false, false}, {"c:", true, true}, {"c:\\", true, false},
               {"1:", true, false}, {"cd", true, false}};
  for (const auto& c : cases) {
    std::u16string n = wide(c.name);
    EXPECT_EQ(is_valid_name(n.c_str(), c.driveOnly), c.valid) << c.name << " drive-only " << c.driveOnly;
  }
}

TEST(PathRulesTest, DerivedForms) {
  std::u16string out;
  EXPECT_FALSE(long_form(u"", out));
  ASSERT_TRUE(long_form(u"C:\\d\\f:s\\", out));
  EXPECT_EQ(narrow(out), "\\\\?\\C:\\d\\f:s");
  ASSERT_TRUE(long_form(u"\\\\srv\\shr\\x\\", out));
  EXPECT_EQ(narrow(out), "\\\\?\\UNC\\srv\\shr\\x");
  ASSERT_TRUE(long_form(u"\\\\?\\Volume{x}\\", out));
  EXPECT_EQ(narrow(out), "\\\\?\\Volume{x}");

  // Exactly two components must follow the UNC prefix: a server alone is too short, and anything
  // below the share is too long.
  EXPECT_TRUE(is_share_root(u"\\\\?\\UNC\\server\\share"));
  EXPECT_FALSE(is_share_root(u"\\\\?\\UNC\\server\\share\\x"));
  EXPECT_FALSE(is_share_root(u"\\\\?\\UNC\\server"));
  EXPECT_FALSE(is_share_root(u"\\\\?\\C:\\a\\b"));

  EXPECT_EQ(narrow(nt_namespace_form(u"\\\\?\\C:\\x")), "\\??\\C:\\x");
  EXPECT_EQ(narrow(nt_object_path(u"C:\\a")), "\\??\\C:\\a");
  EXPECT_EQ(narrow(nt_object_path(u"\\\\?\\C:\\a")), "\\??\\C:\\a");
  EXPECT_EQ(narrow(nt_object_path(u"\\\\srv\\sh\\a")), "\\??\\UNC\\srv\\sh\\a");
  EXPECT_EQ(narrow(nt_object_path(u"\\Device\\HarddiskVolume1\\a")), "\\Device\\HarddiskVolume1\\a");

  EXPECT_EQ(narrow(last_component(u"a\\b/c")), "c");
  EXPECT_EQ(narrow(last_component(u"c")), "c");
  EXPECT_EQ(root_prefix_length(u"C:\\x\\"), 3u);
  // The two leading backslashes, srv, a backslash, shr and a backslash add up to 2 + 3 + 1 + 3 + 1
  // = 10. A server without a share has no root yet, so the next check expects 0.
  EXPECT_EQ(root_prefix_length(u"\\\\srv\\shr\\x\\"), 10u);
  EXPECT_EQ(root_prefix_length(u"\\\\srv\\"), 0u);
  EXPECT_TRUE(is_ansi_share_root("\\\\server\\share"));
  EXPECT_FALSE(is_ansi_share_root("\\\\server\\share\\x"));
}

} // namespace
