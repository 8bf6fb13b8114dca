#include "agent/notify/FailureReport.h"

#include "agent/core/Trace.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace Kestrion {

namespace {
// The length of the UTF-8 character at text[i], 0 when the bytes there are
// none.
size_t characterLength(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = byte(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0) return 0;
  // The second byte's range rules out overlong forms, surrogates and
  // values past U+10FFFF.
  const unsigned d = byte(i + 1);
  const unsigned low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const unsigned high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (d < low || d > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}
} // namespace

std::string oneLine(const std::string& text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  bool cut = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Cut only between characters, so that the line stays UTF-8.
    const size_t n = characterLength(text, i);
    if (out.size() + (n == 0 ? 3 : n) > limit) {
      cut = true;
      break;
    }
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      if (i + 1 < text.size()) out += " / ";
    } else if (n == 0) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8, as U+FFFD
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control (U+0080 to U+009F) is shown as C0 is: a terminal takes
      // U+009B for CSI, U+0085 for a line end.
      out += ' ';
      ++i;
    } else if (n > 1) {
      out.append(text, i, n);
      i += n - 1;
    } else {
      out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (cut) out += "...";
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
