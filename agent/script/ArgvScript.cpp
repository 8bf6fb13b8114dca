/*
 * Splits the command line into pairs and hands each to evaluatePair as soon as it is complete, so
 * pairs ahead of a rejected one have already taken effect. A switch that ends in a colon waits in
 * pending for the next argument.
 */
#include "agent/script/ArgvScript.h"

#include "agent/core/Trace.h"
#include "agent/text/Converter.h"

#include <cstring>
#include <memory>

namespace Processor {

bool ArgvScript::parse(int count, const char* const* arguments) {
  // Linux hands arguments over in the locale's character set, UTF-8.
  std::unique_ptr<Converter> converter(createConverter(1, false));
  if (!converter) {
    traceNarrowFormat(1, 0, 0, "ArgvScriptProcessor: filed to create defaut converter", nullptr, 0);
    converter.reset(createFastConverter());
    if (!converter) {
      traceNarrowFormat(1, 0, 0, "ArgvScriptProcessor: filed to create converter", nullptr, 0);
      return false;
    }
  }
  auto wide = [&converter](const char* text) {
    String out;
    converter->toUnicode(out, text, static_cast<int32_t>(std::strlen(text)));
    return out;
  };

  std::string pending;
  bool hasPending = false;
  // Stop counts as success here; only Failed ends the parse.
  auto evaluate = [this](const std::string& name, const String& text) {
    return evaluatePair(name.c_str(), text) != ScriptResult::Failed;
  };

  for (int i = 1; i < count; ++i) {
    const char* arg = arguments[i] != nullptr ? arguments[i] : "";
    if (arg[0] != '/' && arg[0] != '-') {
      // With no switch waiting, the value goes out under an empty name, like a text segment.
      bool ok = evaluate(pending, wide(arg));
      pending.clear();
      hasPending = false;
      if (!ok) return false;
      continue;
    }
    const char* name = arg + 1;
    if (arg[0] == '-' && arg[1] == '-') name = arg + 2;
    const char* colon = std::strchr(name, ':');
    // Another switch came instead of the awaited value, so the waiting one goes out first, with an
    // empty text.
    if (hasPending) {
      bool ok = evaluate(pending, String());
      pending.clear();
      hasPending = false;
      if (!ok) return false;
    }
    if (colon != nullptr) {
      std::string switchName(name, static_cast<size_t>(colon - name));
      // "/task: nightly" waits here and takes the next argument, while "--task:nightly" gives the
      // same pair at once.
      if (colon[1] == '\0') {
        pending = switchName;
        hasPending = true;
        continue;
      }
      if (!evaluate(switchName, wide(colon + 1))) return false;
    } else {
      if (!evaluate(name, String())) return false;
    }
  }
  if (hasPending && !evaluate(pending, String())) return false;
  return true;
}

} // namespace Processor
