/*
 * Formats trace messages and passes them as UTF-8 lines to an installed sink. The overloads check
 * the threshold, wrap their arguments in Variants and lead to writeTrace, which strips markup,
 * builds the line and calls the sink. Placeholders are filled by an installed formatter or, until
 * there is one, by substitute. The threshold, sink and formatter are atomics that may change at
 * run time. Separately, the process GUID and some trace settings are published as environment
 * variables.
 */
#include "agent/core/Trace.h"

#include "agent/core/Binary.h"
#include "agent/core/CriticalSection.h"
#include "agent/core/Error.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/core/Settings.h"
#include "agent/core/String.h"
#include "agent/core/SystemMessages.h"
#include "agent/core/Variant.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Processor {

namespace detail {
// Levels below this are dropped, so by default level 1 is not written.
std::atomic<int32_t> g_traceThreshold{2};
}

namespace {
// Null until installed; without a sink nothing is written.
std::atomic<TraceSink> g_sink{nullptr};
std::atomic<MessageFormatter> g_formatter{nullptr};

// Text of a Variant for a message; never throws.
String argumentText(const Variant& v) {
  // An error gives its own text, which may be empty; codeOnlyText is not used for arguments.
  if (v.type() == Variant::TError) {
    String text;
    v.getError().getText(text);
    return text;
  }
  try {
    return v.toString();
  } catch (const Common::Error&) {
    return String();
  }
}

// Until the message format is installed: "{n}" takes argument n's text.
String substitute(const String& pattern, const Variant* args, int count) {
  // With one argument "x", "a {0} b" gives "a x b". A number with no matching argument is removed
  // together with its braces, while a brace not followed by digits and "}" is copied as plain
  // text.
  String out;
  int32_t n = pattern.length();
  for (int32_t i = 0; i < n; ++i) {
    char16_t c = pattern.charAt(i);
    if (c == u'{') {
      int32_t j = i + 1;
      int index = 0;
      bool digits = false;
      while (j < n && pattern.charAt(j) >= u'0' && pattern.charAt(j) <= u'9') {
        index = index * 10 + (pattern.charAt(j) - u'0');
        digits = true;
        ++j;
      }
      if (digits && j < n && pattern.charAt(j) == u'}') {
        if (index < count) out.append(argumentText(args[index]));
        // Moves to the closing brace, which the loop's own step then passes.
        i = j;
        continue;
      }
    }
    out.appendChar(c);
  }
  return out;
}

// Allocated once and not freed, so a call made while static objects are being destroyed still
// finds the lock.
Common::CriticalSection& guidLock() {
  static Common::CriticalSection* cs = new Common::CriticalSection;
  return *cs;
}
// Guarded by guidLock().
String* g_processGuid = nullptr;

// The position is the index that setTraceVariable takes, so the order and the bound in
// traceVariableName have to match this list.
const char* const kTraceVariables[] = {"ENV_TRACE_PRODUCT_NAME", "ENV_TRACE_TASK_GUID", "ENV_TRACE_TASK_NAME",
                                       "ENV_TRACE_PROCESS_GUID", "ENV_TRACE_STORAGE_DIR"};
} // namespace

// Relaxed order is enough, as the level is a filter and no other data depends on it.
void setTraceThreshold(int32_t level) { detail::g_traceThreshold.store(level, std::memory_order_relaxed); }

const char* traceLevelLetter(int32_t level) {
  switch (level) {
    case 1: return "D";
    case 2: return "I";
    case 3: return "W";
    case 4: case 5: return "E";
    default: return "?";
  }
}

void setTraceSink(TraceSink sink) { g_sink.store(sink); }
TraceSink traceSink() { return g_sink.load(); }
void setMessageFormatter(MessageFormatter f) { g_formatter.store(f); }

// The formatter is loaded once, so a change by another thread cannot come between the test and the
// call.
String formatMessage(const String& pattern, const Variant* arguments, int count) {
  MessageFormatter f = g_formatter.load();
  return f ? f(pattern, arguments, count) : substitute(pattern, arguments, count);
}

String formatMessage2(const String& pattern, const Variant& a1, const Variant& a2) {
  Variant args[2] = {a1, a2};
  return formatMessage(pattern, args, 2);
}

// Drops "<...>" tags and turns "<<" into one "<": "a<b>c<<d" becomes "ac<d". A tag that is not
// closed swallows the rest of the text, and a ">" outside a tag is kept.
std::u16string stripMarkup(const char16_t* text) {
  std::u16string out;
  if (!text) return out;
  // The result is never longer than the text: one buffer, not grown unit by unit.
  out.reserve(std::char_traits<char16_t>::length(text));
  bool inTag = false;
  for (const char16_t* p = text; *p; ++p) {
    if (inTag) {
      if (*p == u'>') inTag = false;
      continue;
    }
    if (*p == u'<') {
      // Reading p[1] stays within the text, since it is at worst the ending NUL.
      if (p[1] == u'<') {
        out.push_back(u'<');
        ++p;
      } else {
        inTag = true;
      }
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

std::string traceLine(int32_t level, uint16_t facility, uint16_t number, const char16_t* text) {
  std::u16string body = stripMarkup(text);
  std::string utf8;
  toUtf8(utf8, body.c_str(), body.size());
  // Text that is empty once the markup is gone gives no line, not even a header.
  if (utf8.empty()) return {};
  // Level 4, facility 1 and number 0 give "E00010000:". That is ten characters and a NUL, so 16
  // bytes suffice.
  char head[16];
  std::snprintf(head, sizeof head, "%s%08X:", traceLevelLetter(level),
                static_cast<unsigned>(static_cast<uint32_t>(facility) << 16 | number));
  return head + utf8 + "\n";
}

// Callers may come here directly, so the threshold is tested again. The sink gets a pointer into a
// local string, valid during the call alone.
void writeTrace(int32_t level, uint16_t facility, uint16_t number, const char16_t* text) {
  if (level < traceThreshold()) return;
  TraceSink sink = g_sink.load();
  if (!sink) return;  // no sink installed: nothing would be written
  std::string line = traceLine(level, facility, number, text);
  if (!line.empty()) sink(line.data(), line.size());
}

void trace(int32_t level, uint16_t facility, uint16_t number, const String& pattern, const Variant* args,
           int count) {
  if (level < traceThreshold()) return;
  // Tested before formatting, so that no text is built when nobody would receive it.
  if (!g_sink.load()) return;
  if (count > 0) {
    String text = formatMessage(pattern, args, count);
    writeTrace(level, facility, number, text.terminatedBuffer());
  } else {
    // Without arguments the pattern is not formatted, and a "{0}" in it stays as it is.
    String text(pattern);
    writeTrace(level, facility, number, text.terminatedBuffer());
  }
}

void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const Variant* args,
           int count) {
  if (level < traceThreshold()) return;
  // Skips building a String when there is nothing to insert.
  if (count == 0) {
    writeTrace(level, facility, number, pattern);
    return;
  }
  trace(level, facility, number, String(pattern), args, count);
}

void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const String& argument) {
  // Tested in each overload before Variants are built, so a suppressed message costs a comparison.
  if (level < traceThreshold()) return;
  Variant arg(argument);
  trace(level, facility, number, pattern, &arg, 1);
}

void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const char16_t* a1,
           const char16_t* a2, uint32_t a3) {
  if (level < traceThreshold()) return;
  Variant args[3] = {Variant(a1), Variant(a2), Variant(a3)};
  trace(level, facility, number, pattern, args, 3);
}

void trace(int32_t level, uint16_t facility, uint16_t number, const char* pattern, const String& argument) {
  if (level < traceThreshold()) return;
  Variant arg(argument);
  trace(level, facility, number, String(pattern), &arg, 1);
}

void trace(int32_t level, uint16_t facility, uint16_t number, const char16_t* pattern, const char16_t* a1,
           const char16_t* a2, const Common::Error& error) {
  if (level < traceThreshold()) return;
  Variant args[3] = {Variant(a1), Variant(a2), Variant(error)};
  trace(level, facility, number, pattern, args, 3);
}

void traceNarrow(int32_t level, uint16_t facility, uint16_t number, const char* text) {
  if (level < traceThreshold()) return;
  String wide(text);
  writeTrace(level, facility, number, wide.terminatedBuffer());
}

// The tag says which field of the argument is valid. Tags 2 and 3 read the same number, once as a
// date and once as a plain value; an unlisted tag gives an empty Variant.
Variant traceArgumentValue(const TraceArgument& a) {
  switch (a.tag) {
    case 0: return Variant(a.i32);
    case 1: return Variant(a.u32);
    case 2: return Variant::date(a.f64);
    case 3: return Variant(a.f64);
    case 4: return Variant(a.wide);
    case 5: return Variant(a.i64);
    case 6: return Variant(a.u64);
    case 7: return Variant(String(a.narrow));
    case 8: return Variant(a.flag);
    case 10: {
      RefPtr<Binary> b = Binary::create(static_cast<int32_t>(a.length));
      // The bytes are copied into the new Binary, so the Variant does not depend on the caller's
      // buffer.
      if (b && a.length) std::memcpy(b->data(), a.bytes, a.length);
      return Variant(std::move(b));
    }
    default: return Variant();
  }
}

// Placeholders are not filled here; the arguments are appended by name, as in: Started; id="7",
// mode="x". A count of 0 leaves the pattern alone.
void writeTraceFormat(int32_t level, uint16_t facility, uint16_t number, const String& pattern,
                      const TraceArgument* args, int count) {
  if (level < traceThreshold()) return;
  if (!g_sink.load()) return;
  String text(pattern);
  if (count > 0) {
    text.append(String(u"; "));
    for (int i = 0; i < count; ++i) {
      if (i) text.append(String(u", "));
      text.append(String(args[i].name));
      text.append(String(u"=\""));
      text.append(argumentText(traceArgumentValue(args[i])));
      text.appendChar(u'"');
    }
  }
  writeTrace(level, facility, number, text.terminatedBuffer());
}

void traceNarrowFormat(int32_t level, uint16_t facility, uint16_t number, const char* pattern,
                       const TraceArgument* arguments, int count) {
  if (level < traceThreshold()) return;
  writeTraceFormat(level, facility, number, String(pattern), arguments, count);
}

namespace {
// An error that has only a code: the error format's text when the text
// subsystem is in, else the system's message of a system error, always with
// the code, so that the trace line is never dropped as empty.
String codeOnlyText(const Common::Error& error) {
  // Asked first, but an empty result or a thrown Common::Error must not lose the trace line, so
  // both lead on to the plain form.
  if (MessageFormatter f = g_formatter.load()) {
    try {
      Variant argument(error);
      String text = f(String(u"{0,error,full}"), &argument, 1);
      if (!text.isEmpty()) return text;
    } catch (const Common::Error&) {
      // Falls back to the plain form below.
    }
  }
  const Common::ErrorRecord* r = error.first();
  // Code 0xFFF0 marks an error whose real value is in the first record's "code" field. With
  // 0x80004001 there the text is "Not implemented (0x80004001)"; an error with code 0xFFF1 gives
  // "Error (0x0000FFF1)".
  uint32_t value = error.code() == 0xFFF0 && r ? static_cast<uint32_t>(r->numberField("code")) : error.code();
  std::u16string message;
  if (error.code() != 0xFFF0 || !systemMessage(value, message)) message = u"Error";
  char hex[16];
  std::snprintf(hex, sizeof hex, " (0x%08X)", static_cast<unsigned>(value));
  String text(message.data(), static_cast<int32_t>(message.size()));
  text.append(String(hex));
  return text;
}
} // namespace

void writeTraceError(int32_t level, const Common::Error& error) {
  if (level < traceThreshold()) return;
  if (!g_sink.load()) return;
  String text;
  error.getText(text);
  uint32_t code = error.code();
  // writeTrace drops empty text, so an error without words gets one made from its code. An error
  // that is itself empty does not.
  if (text.isEmpty() && !error.empty()) text = codeOnlyText(error);
  writeTrace(level, static_cast<uint16_t>(code >> 16), static_cast<uint16_t>(code & 0xFFFF), text.terminatedBuffer());
}

void traceError(int32_t level, const Common::Error& error) { writeTraceError(level, error); }

// The GUID is made on the first call and is the same for later ones. Should it still be empty
// after that, the next call tries again. The copy is taken under the lock.
void processGuid(String& out) {
  Common::CriticalSection::Guard g(guidLock());
  if (!g_processGuid) g_processGuid = new String;
  if (g_processGuid->isEmpty()) createGuidString(*g_processGuid);
  out = *g_processGuid;
}

const char* traceVariableName(int index) {
  return index >= 0 && index < 5 ? kTraceVariables[index] : "";
}

// An index out of range gives an empty name and is ignored. An existing value is overwritten.
// setenv must not run while another thread reads the environment, so call this early.
void setTraceVariable(int index, const String& value) {
  const char* name = traceVariableName(index);
  if (!*name) return;
  ::setenv(name, value.toUtf8().c_str(), 1);
}

// Fills positions 0, 3 and 4 and leaves 1 and 2 alone. Programs started with this environment
// inherit the values.
void initTraceEnvironment() {
  setTraceVariable(0, catalogueText(kTextProductName));
  String guid;
  processGuid(guid);
  setTraceVariable(3, guid);
  const String& storage = storageDirName();
  // A storage directory that is unset or invalid is replaced by the catalogue's default text.
  setTraceVariable(4, storage.isBogus() || storage.isEmpty() ? catalogueText(kTextStorageDirDefault) : storage);
}

} // namespace Processor
