#include "agent/network/Mailbox.h"

#include "agent/network/MIMEDocument.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Smtp {

namespace {

bool isWsp(char c) { return c == ' ' || c == '\t'; }

// atext of RFC 5322, and any byte of a UTF-8 sequence (RFC 6532), whose
// form is checked once for the whole text.
bool isAtext(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Well-formed UTF-8 without control characters (C0 other than TAB, DEL,
// C1): such bytes would reach a header line or a reader's screen raw.
bool checkCharacters(const std::string& text, std::string& why) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        why = "it holds a control character";
        return false;
      }
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool ok = length != 0 && i + length <= text.size();
    for (size_t k = 1; ok && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok) ok = !(length == 3 && code < 0x800) && !(length == 4 && (code < 0x10000 || code > 0x10FFFF)) &&
                 !(code >= 0xD800 && code <= 0xDFFF);
    if (!ok) {
      why = "it is not UTF-8 text";
      return false;
    }
    if (code >= 0x80 && code <= 0x9F) {
      why = "it holds a control character";
      return false;
    }
    i += length;
  }
  return true;
}

// A quoted string at `at` (on its opening quote); its text without the
// quotes and escapes in `value`, `at` past the closing quote.
bool quotedString(const std::string& text, size_t& at, std::string& value, std::string& why) {
  value.clear();
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      at = i + 1;
      return true;
    }
    if (text[i] == '\\') {
      if (++i == text.size()) break;
    }
    value += text[i];
  }
  why = "a quoted string is not closed";
  return false;
}

size_t skipWsp(const std::string& text, size_t at) {
  while (at < text.size() && isWsp(text[at])) ++at;
  return at;
}

bool isDomain(const std::string& domain) {
  if (domain.size() > 255) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    // An address literal: dtext only, no brackets or escapes inside.
    for (size_t i = 1; i + 1 < domain.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(domain[i]);
      if (c <= 0x20 || c == '[' || c == ']' || c == '\\' || c >= 0x7F) return false;
    }
    return domain.size() > 2;
  }
  return isDomainName(domain, true);
}

// An addr-spec: a dot-atom or a quoted string, "@", a domain.
bool addrSpec(const std::string& text, std::string& why) {
  const size_t at = text.rfind('@');
  if (at == std::string::npos) {
    why = "it has no \"@\"";
    return false;
  }
  const std::string local = text.substr(0, at);
  const std::string domain = text.substr(at + 1);
  if (local.empty()) {
    why = "nothing comes before the \"@\"";
    return false;
  }
  // RFC 5321 has no control character in a path, quoted or not: a TAB
  // would reach MAIL FROM and RCPT TO (the others are refused before).
  if (local.find('\t') != std::string::npos) {
    why = "the part before the \"@\" holds a TAB, which no address may hold";
    return false;
  }
  if (local.front() == '"') {
    size_t end = 0;
    std::string value;
    if (!quotedString(local, end, value, why)) return false;
    if (end != local.size()) {
      why = "text follows the quoted local part";
      return false;
    }
  } else {
    for (size_t i = 0; i < local.size(); ++i) {
      const bool dotOk = local[i] == '.' && i != 0 && i + 1 != local.size() && local[i + 1] != '.';
      if (!isAtext(local[i]) && !dotOk) {
        why = "the part before the \"@\" holds \"" + std::string(1, local[i]) + "\" outside quotes";
        return false;
      }
    }
  }
  if (local.size() > 64) {
    why = "the part before the \"@\" is longer than 64 bytes";
    return false;
  }
  if (!isDomain(domain)) {
    why = "\"" + domain + "\" is not a domain name or an address literal";
    return false;
  }
  return true;
}

// The display name for a header: as written when it is words of ASCII,
// quoted when it needs quotes, in encoded words when it is not ASCII.
std::string headerPhrase(const std::string& display, bool plainWords) {
  if (!isAscii(display)) {
    // "B" words of at most 45 bytes (60 characters of base64), cut only
    // between characters; foldHeader puts them on lines.
    std::string out;
    for (size_t at = 0; at < display.size();) {
      size_t end = std::min(at + 45, display.size());
      while (end < display.size() && (static_cast<unsigned char>(display[end]) & 0xC0) == 0x80) --end;
      if (!out.empty()) out += ' ';
      out += "=?UTF-8?B?" + mimeBase64(display.data() + at, end - at) + "?=";
      at = end;
    }
    return out;
  }
  if (plainWords) return display;
  std::string out = "\"";
  for (char c : display) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The ">" that closes the "<" at `open`, passing over quoted strings and
// their escapes: `<"a>b"@example.org>` closes at its last byte.
size_t closingAngle(const std::string& text, size_t open) {
  bool quoted = false;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') ++i;
    else if (text[i] == '"') quoted = !quoted;
    else if (text[i] == '>' && !quoted) return i;
  }
  return std::string::npos;
}

} // namespace

bool foldHeader(const std::string& field, std::string& out, bool structured) {
  out.clear();
  out.reserve(field.size() + field.size() / 32);
  size_t lineStart = 0;
  // Where the line may be broken: before a run of blanks after a word, not
  // before the value's first word; npos when there is no such place yet.
  size_t breakAt = std::string::npos;
  const size_t colon = field.find(':');
  size_t longest = 0;
  bool quoted = false;
  bool angle = false;
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '\r' && i + 1 < field.size() && field[i + 1] == '\n') {
      longest = std::max(longest, out.size() - lineStart);
      out += "\r\n";
      ++i;
      lineStart = out.size();
      breakAt = std::string::npos;
      continue;
    }
    if ((c == ' ' || c == '\t') && !angle && out.size() > lineStart && out.back() != ' ' && out.back() != '\t' &&
        (colon == std::string::npos || i > colon + 2))
      breakAt = out.size();
    out += c;
    if (structured) {
      // A quoted pair is text; quotes and brackets only outside each other.
      if (quoted && c == '\\' && i + 1 < field.size()) out += field[++i];
      else if (c == '"' && !angle) quoted = !quoted;
      else if (c == '<' && !quoted) angle = true;
      else if (c == '>' && !quoted) angle = false;
    }
    if (out.size() - lineStart > kFoldedHeaderLine && breakAt != std::string::npos) {
      longest = std::max(longest, breakAt - lineStart);
      out.insert(breakAt, "\r\n");
      lineStart = breakAt + 2;
      breakAt = std::string::npos;
    }
  }
  longest = std::max(longest, out.size() - lineStart);
  return longest <= kMaxHeaderLine;
}

bool isAscii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool isDomainName(const std::string& name, bool utf8) {
  // RFC 5321 4.5.3.1.2: 255 octets; RFC 1035: 63 to a label (a label
  // beyond ASCII is held to it in its A-label form, which is not made here).
  if (name.size() > 255) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find('.', start), name.size());
    if (end == start || name[start] == '-' || name[end - 1] == '-') return false;
    bool ascii = true;
    bool digits = true;
    for (size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (!((utf8 && c >= 0x80) || c == '-' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')))
        return false;
      ascii = ascii && c < 0x80;
      digits = digits && c >= '0' && c <= '9';
    }
    if (ascii && end - start > 63) return false;
    // A top label of digits alone makes an address, not a name (RFC 3696 2).
    if (end == name.size()) return !digits;
    start = end + 1;
  }
}

bool parseMailbox(const std::string& input, Mailbox& out, std::string* whyOut) {
  std::string ignored;
  std::string& why = whyOut != nullptr ? *whyOut : ignored;
  why.clear();
  size_t first = skipWsp(input, 0);
  size_t last = input.size();
  while (last > first && isWsp(input[last - 1])) --last;
  const std::string text = input.substr(first, last - first);
  if (text.empty()) {
    why = "it is empty";
    return false;
  }
  if (!checkCharacters(text, why)) return false;
  // A comma outside quotes is a list of RFC 5322's own, or a display name
  // that needs quotes: either way not one mailbox.
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') ++i;
    else if (text[i] == '"') quoted = !quoted;
    else if (text[i] == ',' && !quoted) {
      why = "it holds a \",\" outside quotes: recipients are separated by \";\", and a display name with a comma "
            "needs quotes (\"Ops, Backup\" <name@example.org>)";
      return false;
    }
  }
  // The display name: words and quoted strings up to "<"; a text without
  // "<" outside quotes is a bare address.
  std::string display;
  bool plainWords = true;
  size_t at = 0;
  bool angle = false;
  while (at < text.size()) {
    if (text[at] == '<') {
      angle = true;
      break;
    }
    std::string word;
    if (text[at] == '"') {
      if (!quotedString(text, at, word, why)) return false;
      plainWords = false;
    } else if (isAtext(text[at]) || text[at] == '.') {
      // A "." among the words (as in "J. Smith") is the obsolete phrase
      // form: taken, and written quoted.
      while (at < text.size() && (isAtext(text[at]) || text[at] == '.')) {
        if (text[at] == '.') plainWords = false;
        word += text[at++];
      }
    } else {
      break;
    }
    if (!display.empty()) display += ' ';
    display += word;
    at = skipWsp(text, at);
  }
  if (!angle) {
    // No display name: the whole text is the address.
    if (!addrSpec(text, why)) {
      if (text.find_first_of(" \t") != std::string::npos && why.find("outside quotes") != std::string::npos)
        why = "a display name needs the address in angle brackets (Name <name@example.org>)";
      return false;
    }
    out.address = text;
    out.header = "<" + text + ">";
    return true;
  }
  const size_t close = closingAngle(text, at);
  if (close == std::string::npos) {
    why = "the \"<\" is not closed by \">\"";
    return false;
  }
  if (close + 1 != text.size()) {
    why = "text follows the closing \">\"";
    return false;
  }
  const std::string address = text.substr(at + 1, close - at - 1);
  if (!addrSpec(address, why)) return false;
  const std::string header =
      display.empty() ? "<" + address + ">" : headerPhrase(display, plainWords) + " <" + address + ">";
  // The longest line it could make: after "From: ", with a list's "," after it.
  std::string folded;
  if (!foldHeader("From: " + header + ",", folded)) {
    why = "its display name has a word too long for a header line, which holds at most " +
          std::to_string(kMaxHeaderLine) + " octets (RFC 5322): put blanks between its words";
    return false;
  }
  out.address = address;
  out.header = header;
  return true;
}

std::vector<std::string> splitMailboxList(const std::string& text) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  bool angle = false;
  auto push = [&] {
    const size_t first = entry.find_first_not_of(" \t");
    if (first != std::string::npos) out.push_back(entry.substr(first, entry.find_last_not_of(" \t") - first + 1));
    entry.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ';' && !quoted && !angle) {
      push();
      continue;
    }
    entry += c;
    if (quoted && c == '\\' && i + 1 < text.size()) entry += text[++i];
    else if (c == '"') quoted = !quoted;
    else if (c == '<' && !quoted) angle = true;
    else if (c == '>' && !quoted) angle = false;
  }
  push();
  return out;
}

} // namespace Smtp
