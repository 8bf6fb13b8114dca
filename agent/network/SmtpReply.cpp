// Kept apart from the session so that the fuzzer builds it alone.
#include <cstdint>
#include <string>

namespace Smtp {
bool findReplyEnd(const std::string& text, size_t& scanned, uint32_t& code);
}

#include <climits>

bool Smtp::findReplyEnd(const std::string& text, size_t& scanned, uint32_t& code) {
  for (;;) {
    size_t end = text.find("\r\n", scanned);
    if (end == std::string::npos) return false;
    size_t i = scanned;
    uint64_t value = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + uint64_t(text[i] - '0');
      if (value > UINT32_MAX) value = UINT32_MAX;
      ++i;
    }
    const bool last = i > scanned && (i == end || text[i] == ' ');
    scanned = end + 2;
    if (last) {
      code = uint32_t(value);
      return true;
    }
  }
}
