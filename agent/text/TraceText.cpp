#include "agent/text/TraceText.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

namespace Processor {

namespace {

int32_t doNothing(int32_t character) { return character; }
std::atomic<DebugCharSink> g_sink{&doNothing};

} // namespace

char* formatHex32(char* destination, uint32_t value, uint32_t flags) {
  static const char digits[] = "0123456789ABCDEF";
  char* p = destination;
  bool upper = (flags & kHexUpperMark) != 0;
  if (flags & (kHexPrefix0x | kHexSuffixH)) *p++ = '0';
  if (flags & kHexPrefix0x) *p++ = upper ? 'X' : 'x';
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = digits[(value >> shift) & 0xF];
  if (flags & kHexSuffixH) *p++ = upper ? 'H' : 'h';
  if (flags & kHexTerminate) *p = '\0';
  return p;
}

void setDebugCharSink(DebugCharSink sink) { g_sink.store(sink ? sink : &doNothing); }
DebugCharSink debugCharSink() { return g_sink.load(); }

int32_t formatDebugText(const char* format, ...) {
  DebugCharSink sink = g_sink.load();
  if (sink == &doNothing) return 0;
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) length = 1024;
  char small[200];
  std::unique_ptr<char[]> large;
  char* buffer = small;
  size_t size = sizeof small;
  if (length >= 200) {
    large.reset(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (!large) {
      va_end(args);
      return -1;
    }
    buffer = large.get();
    size = static_cast<size_t>(length) + 1;
  }
  int written = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (written < 0) return -1;
  int32_t taken = 0;
  for (const char* p = buffer; *p; ++p) {
    if (sink(static_cast<unsigned char>(*p)) == -1) break;
    ++taken;
  }
  return taken;
}

} // namespace Processor
