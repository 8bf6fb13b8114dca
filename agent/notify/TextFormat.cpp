/*
 * Expands a pattern by one left-to-right scan over its UTF-16 units. The scan copies literal text
 * and cuts out each brace group whole; a choice group picks one alternative by the argument's
 * length, and that alternative is expanded by the same scan, so it may hold placeholders of its
 * own. No state is kept between calls.
 */
#include "agent/notify/TextFormat.h"

#include <cstdlib>
#include <string>

namespace Kestrion {

using Processor::String;

namespace {

// The end of the brace group that starts at `open`, or -1.
int32_t closingBrace(const std::u16string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == u'{') ++depth;
    if (text[i] == u'}' && --depth == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

std::u16string trim(const std::u16string& s) {
  size_t b = s.find_first_not_of(u' '), e = s.find_last_not_of(u' ');
  return b == std::u16string::npos ? std::u16string() : s.substr(b, e - b + 1);
}

// Declared ahead because choose and format call each other.
std::u16string format(const std::u16string& pattern, const std::vector<String>& args);

// "limit#text|limit<text|...": the last alternative whose limit the length meets.
std::u16string choose(const std::u16string& spec, size_t length, const std::vector<String>& args) {
  std::u16string chosen;
  bool any = false;
  size_t start = 0;
  int depth = 0;
  // Runs one step past the last unit so that the end of the text closes the final alternative.
  for (size_t i = 0; i <= spec.size(); ++i) {
    if (i < spec.size() && spec[i] == u'{') ++depth;
    if (i < spec.size() && spec[i] == u'}') --depth;
    // A bar inside nested braces belongs to an inner choice and does not split this one.
    if (i < spec.size() && !(spec[i] == u'|' && depth == 0)) continue;
    std::u16string alternative = spec.substr(start, i - start);
    start = i + 1;
    size_t mark = alternative.find_first_of(u"#<");
    if (mark == std::u16string::npos) continue;
    std::u16string limitWide = trim(alternative.substr(0, mark));
    std::string limitText;
    for (char16_t c : limitWide) limitText += static_cast<char>(c < 0x80 ? c : '?');
    double limit = limitText.empty() ? 0.0 : std::strtod(limitText.c_str(), nullptr);
    bool meets = alternative[mark] == u'#' ? double(length) >= limit : double(length) > limit;
    // The first alternative with a mark stands in until a later one meets its limit. With
    // "0#A|0<B", length 0 gives A, as 0 > 0 fails; length 3 meets both and B replaces A.
    if (meets || !any) {
      chosen = alternative.substr(mark + 1);
      any = true;
    }
  }
  return format(chosen, args);
}

std::u16string format(const std::u16string& pattern, const std::vector<String>& args) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != u'{') {
      out += pattern[i];
      continue;
    }
    int32_t close = closingBrace(pattern, i);
    // An unclosed brace makes the rest of the pattern literal.
    if (close < 0) {
      out += pattern.substr(i);
      break;
    }
    std::u16string inner = pattern.substr(i + 1, static_cast<size_t>(close) - i - 1);
    size_t comma = inner.find(u',');
    std::u16string indexText = trim(inner.substr(0, comma));
    size_t index = 0;
    bool numeric = !indexText.empty();
    for (char16_t c : indexText) {
      if (c < u'0' || c > u'9') numeric = false;
      else index = index * 10 + (c - u'0');
    }
    // A group without a usable index stays in the text, braces included.
    if (!numeric || index >= args.size()) {
      out += pattern.substr(i, static_cast<size_t>(close) - i + 1);
    } else {
      const String& arg = args[index];
      std::u16string value(arg.getBuffer(), static_cast<size_t>(arg.length()));
      if (comma == std::u16string::npos) {
        out += value;
      } else {
        std::u16string rest = inner.substr(comma + 1);
        size_t comma2 = rest.find(u',');
        if (trim(rest.substr(0, comma2)) == u"choice" && comma2 != std::u16string::npos)
          out += choose(rest.substr(comma2 + 1), value.size(), args);
        else
          out += value;
      }
    }
    // Resumes after the group; inserted argument text is not scanned, so braces in it stay
    // literal.
    i = static_cast<size_t>(close);
  }
  return out;
}

} // namespace

String formatNotifyText(const String& pattern, const std::vector<String>& arguments) {
  std::u16string p(pattern.getBuffer(), static_cast<size_t>(pattern.length()));
  std::u16string r = format(p, arguments);
  return String(r.data(), static_cast<int32_t>(r.size()));
}

} // namespace Kestrion
