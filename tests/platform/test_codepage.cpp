// The code-page settings that stand in for the system's ANSI and OEM pages.
#include "platform/codepage/CodePage.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Gives both variables the same value and asks for both pages at once, case after case in one
// process, so an answer remembered from an earlier case would fail. Zero, 65536, signs, a leading
// space and trailing letters all fall back to 1252 and 437.
TEST(CodePageTest, SettingsAreReadOnEveryCallAndBadOnesIgnored) {
  struct Case {
    const char* value;  // null: unset
    uint32_t ansi;
    uint32_t oem;
  } cases[] = {
      {nullptr, 1252, 437}, {"1251", 1251, 1251}, {"65001", 65001, 65001}, {"", 1252, 437},
      {"0", 1252, 437},     {"65536", 1252, 437}, {"-1", 1252, 437},       {"866x", 1252, 437},
      {" 866", 1252, 437},  {"+866", 1252, 437},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("KN_ANSI_CODEPAGE", c.value, 1);
      setenv("KN_OEM_CODEPAGE", c.value, 1);
    } else {
      unsetenv("KN_ANSI_CODEPAGE");
      unsetenv("KN_OEM_CODEPAGE");
    }
    EXPECT_EQ(platform::GetACP(), c.ansi) << (c.value ? c.value : "unset");
    EXPECT_EQ(platform::GetOEMCP(), c.oem) << (c.value ? c.value : "unset");
  }
  // Later tests in this process would otherwise inherit the last case's " +866"-style setting.
  unsetenv("KN_ANSI_CODEPAGE");
  unsetenv("KN_OEM_CODEPAGE");
}

} // namespace
