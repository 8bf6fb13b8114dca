#pragma once
// Narrow text helpers of the console trace writer: fixed-width hexadecimal
// and printf-style text handed to the debug character sink one by one.
#include <cstdint>

namespace Processor {

enum Hex32Flags : uint32_t {
  kHexTerminate = 0x04,  // a NUL after the text
  kHexUpperMark = 0x10,  // with 0x20 or 0x40: "0X" / "H"
  kHexPrefix0x = 0x20,   // "0x" in front
  kHexSuffixH = 0x40,    // "0" in front and "h" behind
};

// Exactly 8 upper-case digits; returns the position behind the last
// character written (where the terminator, when written, stands).
char* formatHex32(char* destination, uint32_t value, uint32_t flags);

// Takes one character (0-255); -1 means stop.
using DebugCharSink = int32_t (*)(int32_t character);
// The do-nothing sink returns its argument; null restores it.
void setDebugCharSink(DebugCharSink sink);
DebugCharSink debugCharSink();

// The count of characters the sink took; 0 with the do-nothing sink, -1
// when the text cannot be formatted.
int32_t formatDebugText(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace Processor
