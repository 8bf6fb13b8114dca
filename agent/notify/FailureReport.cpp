#include "agent/notify/FailureReport.h"

#include "agent/core/Trace.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace Kestrion {

std::string oneLine(const std::string& text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      if (i + 1 < text.size()) out += " / ";
    } else {
      out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() >= limit) out += "...";
  return out;
}

namespace {
void report(const std::string& text, bool warning) {
  const std::string line = oneLine(text, 2000);
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("KestrionNotify", LOG_PID, LOG_USER); });
  syslog(warning ? LOG_WARNING : LOG_ERR, "%s", line.c_str());
  std::fprintf(stderr, "KestrionNotify: %s\n", line.c_str());
  std::fflush(stderr);
  Processor::traceNarrow(warning ? 3 : 4, 100, 0, line.c_str());
}
} // namespace

void reportFailure(const std::string& text) { report(text, false); }
void reportWarning(const std::string& text) { report(text, true); }

} // namespace Kestrion
