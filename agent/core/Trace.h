#pragma once
// Tracing: one call with a level, a facility and a number, a message pattern
// and its arguments. A call below the threshold costs one comparison: no
// formatting, no allocation. Lines go to the debug character sink, which the
// agent does not install, so traces produce no output unless one is set.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Common { class Error; }

namespace Processor {

class String;
class Variant;

namespace detail {
extern std::atomic<int32_t> g_traceThreshold;
}

inline int32_t traceThreshold() { return detail::g_traceThreshold.load(std::memory_order_relaxed); }
void setTraceThreshold(int32_t level);
inline bool traceEnabled(int32_t level) { return level >= traceThreshold(); }
// "D", "I", "W", "E", "E" for 1 to 5, "?" otherwise.
const char* traceLevelLetter(int32_t level);

// Receives each finished line (UTF-8, ending in a line feed).
using TraceSink = void (*)(const char* line, size_t length);
void setTraceSink(TraceSink sink);
TraceSink traceSink();

// Formats a message pattern with its arguments ("{0}" placeholders). The text
// subsystem installs the full message format; until then placeholders are
// replaced by the arguments' text.
using MessageFormatter = String (*)(const String& pattern, const Variant* arguments, int count);
void setMessageFormatter(MessageFormatter formatter);
String formatMessage(const String& pattern, const Variant* arguments, int count);
String formatMessage2(const String& pattern, const Variant& argument1, const Variant& argument2);

// A named trace argument.
struct TraceArgument {
  const char* name;
  int tag;  // 0 i32, 1 u32, 2 date, 3 double, 4 wide text, 5 i64, 6 u64, 7 narrow text, 8 bool, 10 bytes
  union {
    int32_t i32;
    uint32_t u32;
    double f64;
    int64_t i64;
    uint64_t u64;
    const char16_t* wide;
    const char* narrow;
    bool flag;
    const uint8_t* bytes;
  };
  size_t length = 0;  // of bytes
};
Variant traceArgumentValue(const TraceArgument& argument);

void trace(int32_t level, uint16_t facility, uint16_t number, const String& pattern, const Variant* arguments,
           int count);
void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const Variant* arguments,
           int count);
void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const String& argument);
void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const char16_t* a1,
           const char16_t* a2, uint32_t a3);
void trace(int32_t level, uint16_t facility, uint16_t number, const char* pattern, const String& argument);
void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const char16_t* a1,
           const char16_t* a2, const Common::Error& error);
void traceNarrow(int32_t level, uint16_t facility, uint16_t number, const char* text);
void traceNarrowFormat(int32_t level, uint16_t facility, uint16_t number, const char* pattern,
                       const TraceArgument* arguments, int count);
void traceError(int32_t level, const Common::Error& error);

void writeTrace(int32_t level, uint16_t facility, uint16_t number, const char16_t* text);
void writeTraceFormat(int32_t level, uint16_t facility, uint16_t number, const String& pattern,
                      const TraceArgument* arguments, int count);
void writeTraceError(int32_t level, const Common::Error& error);
// The line as the console writer builds it (without the sink).
std::string traceLine(int32_t level, uint16_t facility, uint16_t number, const char16_t* text);
// Drops "<...>" markup; "<<" gives a literal "<".
std::u16string stripMarkup(const char16_t* text);

// The process GUID text, made once.
void processGuid(String& out);
// Sets ENV_TRACE_PRODUCT_NAME, ENV_TRACE_PROCESS_GUID and ENV_TRACE_STORAGE_DIR.
void initTraceEnvironment();
const char* traceVariableName(int index);
void setTraceVariable(int index, const String& value);

} // namespace Processor

// Trace call sites: the threshold is tested before any argument is built.
#define KN_TRACE(level, facility, number, ...)                                  \
  do {                                                                          \
    if (::Processor::traceEnabled(level))                                       \
      ::Processor::trace(level, facility, number, __VA_ARGS__);                 \
  } while (0)
