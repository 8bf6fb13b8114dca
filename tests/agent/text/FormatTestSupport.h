#pragma once
// Shared helpers of the format tests: a fixed locale and time zone per test,
// and the process catalogue.
#include "agent/core/MessageCatalogue.h"
#include "agent/core/Singleton.h"
#include "agent/core/String.h"
#include "agent/text/NumberFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

// Readable strings in test failures (both support headers may be in).
#ifndef KN_TEST_STRING_PRINTTO
#define KN_TEST_STRING_PRINTTO
namespace Processor {
inline void PrintTo(const String& s, std::ostream* os) { *os << '"' << s.toUtf8() << '"'; }
} // namespace Processor
#endif

namespace fmttest {

inline std::string catalogueFile() { return std::string(VSO_BINARY_DIR) + "/bin/kn_notify.msg"; }

inline void loadCatalogue() {
  Common::Error why;
  ASSERT_TRUE(Processor::loadMessageCatalogue(catalogueFile(), &why)) << why.textUtf8();
}

// Sets LANG and TZ for the test's life (LC_ALL cleared) and rereads the
// regional settings; restores both afterwards.
class LocaleScope {
public:
  LocaleScope(const char* locale, const char* zone) {
    save("LC_ALL", lcAll_);
    save("LANG", lang_);
    save("TZ", tz_);
    unsetenv("LC_ALL");
    setenv("LANG", locale, 1);
    setenv("TZ", zone, 1);
    refresh();
  }
  ~LocaleScope() {
    restore("LC_ALL", lcAll_);
    restore("LANG", lang_);
    restore("TZ", tz_);
    refresh();
  }
  static void refresh() { Processor::Singleton<Processor::NumberFormatWinOptions, 1>::instance()->refresh(); }

private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  static void save(const char* name, Saved& s) {
    const char* v = std::getenv(name);
    s.set = v != nullptr;
    if (v) s.value = v;
  }
  static void restore(const char* name, const Saved& s) {
    if (s.set) setenv(name, s.value.c_str(), 1);
    else unsetenv(name);
  }
  Saved lcAll_, lang_, tz_;
};

inline Processor::String u(const char16_t* text) { return Processor::String(text); }

} // namespace fmttest
