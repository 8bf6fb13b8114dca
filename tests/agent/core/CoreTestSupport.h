#pragma once
// Shared helpers of the agent core tests.
#include "agent/core/MessageCatalogue.h"
#include "agent/core/Trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/core/String.h"

#include <ostream>

// Readable strings in test failures (both support headers may be in).
#ifndef KN_TEST_STRING_PRINTTO
#define KN_TEST_STRING_PRINTTO
namespace Processor {
inline void PrintTo(const String& s, std::ostream* os) { *os << '"' << s.toUtf8() << '"'; }
} // namespace Processor
#endif

namespace kntest {

inline std::string catalogueFile() { return std::string(VSO_BINARY_DIR) + "/bin/kn_notify.msg"; }
inline std::string settingsFile() { return std::string(VSO_BINARY_DIR) + "/bin/kn_notify.settings"; }

// The process catalogue, loaded from the file the build made.
inline void loadCatalogue() {
  if (Processor::messageCatalogue().loaded()) return;
  Common::Error why;
  ASSERT_TRUE(Processor::loadMessageCatalogue(catalogueFile(), &why)) << why.textUtf8();
}

// Captures trace lines while it lives.
class TraceCapture {
public:
  TraceCapture() {
    std::lock_guard g(lock());
    lines().clear();
    Processor::setTraceSink(&sink);
  }
  ~TraceCapture() { Processor::setTraceSink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard g(lock());
    return lines();
  }

private:
  static std::mutex& lock() { static std::mutex m; return m; }
  static std::vector<std::string>& lines() { static std::vector<std::string> l; return l; }
  static void sink(const char* line, size_t n) {
    std::lock_guard g(lock());
    lines().emplace_back(line, n);
  }
};

} // namespace kntest
