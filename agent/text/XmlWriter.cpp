/*
 * Turns an XmlNode tree into UTF-8 text. writeNode starts appendNode at the top element;
 * appendNode writes tags and line breaks and calls itself for the children, escape writes
 * attribute values and texts, and appendUnit encodes what is not plain ASCII. One output string
 * and one count of replaced characters are passed by reference through the whole walk. With a sink
 * the string is emptied in between, so whoever passes one must write what is left at the end.
 */
#include "agent/text/XmlText.h"


namespace Processor {

namespace {

// Level -1 gets here as n, and cast to size_t it would ask for a huge string, hence the test.
void tabs(std::string& out, int32_t n) {
  if (n > 0) out.append(static_cast<size_t>(n), '\t');
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// One unit (or a pair of surrogates) at p[index] of n units, as UTF-8.
// What no reader takes back (a lone surrogate half, U+FFFE, U+FFFF) is
// written as U+FFFD and counted.
void appendUnit(std::string& out, const char16_t* p, int32_t n, int32_t& index, size_t& replaced) {
  uint32_t u = p[index];
  if (u == 0xFFFE || u == 0xFFFF) {
    out += kReplacement;
    ++replaced;
    return;
  }
  if (u >= 0xD800 && u <= 0xDFFF) {
    // A high half in the last place gets 0 as its partner and so counts as lone.
    char16_t low = index + 1 < n ? p[index + 1] : 0;
    if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as
      // F0 9F 98 80.
      uint32_t v = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00u);
      char b[4] = {static_cast<char>(0xF0 | v >> 18), static_cast<char>(0x80 | ((v >> 12) & 0x3F)),
                   static_cast<char>(0x80 | ((v >> 6) & 0x3F)), static_cast<char>(0x80 | (v & 0x3F))};
      out.append(b, 4);
      // Leaves index on the low half; the caller's own increment then steps past the pair.
      ++index;
      return;
    }
    out += kReplacement;
    ++replaced;
    return;
  }
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | u >> 6), static_cast<char>(0x80 | (u & 0x3F))};
    out.append(b, 2);
  } else {
    char b[3] = {static_cast<char>(0xE0 | u >> 12), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (u & 0x3F))};
    out.append(b, 3);
  }
}

// Units that stand for themselves in escaped text. ">" is looked at in
// texts, where "]]>" may not stand.
bool plainUnit(char16_t c, bool attribute) {
  // The blank is left out because escape has to decide whether it may stand as it is.
  return c > 0x20 && c < 0x80 && c != u'<' && c != u'&' && (attribute ? c != u'"' : c != u'>');
}

// Appends p[start, end) narrowed; all of them are ASCII.
void appendAscii(std::string& out, const char16_t* p, int32_t start, int32_t end) {
  for (int32_t k = start; k < end; ++k) out.push_back(static_cast<char>(p[k]));
}

bool contains(const char16_t* p, int32_t n, char16_t c) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] == c) return true;
  return false;
}

bool containsCDataEnd(const char16_t* p, int32_t n) {
  for (int32_t i = 0; i + 2 < n; ++i)
    if (p[i] == u']' && p[i + 1] == u']' && p[i + 2] == u'>') return true;
  return false;
}

void escape(std::string& out, const char16_t* p, int32_t n, bool attribute, size_t& replaced) {
  // A text with a line feed goes out as one CDATA section, which has no escapes: "]]>" would end
  // it early, and a CR would be read back as a line feed. Such texts take the escaped form below.
  if (!attribute && contains(p, n, u'\n') && !containsCDataEnd(p, n)) {
    bool plain = true;
    for (int32_t i = 0; i < n && plain; ++i)
      if (p[i] < 0x20 && p[i] != u'\t' && p[i] != u'\n') plain = false;
    if (plain) {
      out += "<![CDATA[";
      for (int32_t i = 0; i < n; ++i) {
        // An XML reader turns CR LF back into a single LF.
        if (p[i] == u'\n') out += "\r\n";
        else appendUnit(out, p, n, i, replaced);
      }
      out += "]]>";
      return;
    }
  }
  // Starting as if behind a space makes a leading blank a reference. So are the last blank and
  // every second one of a run: "a  b " becomes "a &#32;b&#32;".
  bool afterSpace = true;
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    while (i < n && plainUnit(p[i], attribute)) ++i;
    if (i > start) {
      appendAscii(out, p, start, i);
      afterSpace = false;
      if (i == n) break;
    }
    char16_t c = p[i];
    if (c == u' ' && i + 1 < n && !afterSpace) {
      out.push_back(' ');
      afterSpace = true;
      ++i;
      continue;
    }
    afterSpace = false;
    if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') {
      // No XML 1.0 document holds these, not even as references.
      out += kReplacement;
      ++replaced;
    } else if (c <= 0x20) {
      // Gives "&#9;", "&#10;", "&#13;" or "&#32;", which a reader does not take for layout.
      char ref[8] = {'&', '#'};
      int len = 2;
      if (c >= 10) ref[len++] = static_cast<char>('0' + c / 10);
      ref[len++] = static_cast<char>('0' + c % 10);
      ref[len++] = ';';
      out.append(ref, static_cast<size_t>(len));
    } else if (c == u'<') {
      out += "&lt;";
    } else if (c == u'&') {
      out += "&amp;";
    } else if (c == u'"' && attribute) {
      out += "&quot;";
    } else if (c == u'>') {
      out += i >= 2 && p[i - 1] == u']' && p[i - 2] == u']' ? "&gt;" : ">";
    } else {
      appendUnit(out, p, n, i, replaced);
    }
    ++i;
  }
}

const char16_t* unitsOf(const String& s) {
  static const char16_t kEmpty[1] = {0};
  const char16_t* p = s.getBuffer();
  return p ? p : kEmpty;
}

} // namespace

// The index must lie inside the text, as it is not checked here. Afterwards it stands on the last
// unit used, not behind it.
void XmlTextWriter::appendUtf8(std::string& out, const String& text, int32_t& index) {
  size_t replaced = 0;
  appendUnit(out, unitsOf(text), text.length(), index, replaced);
}

void XmlTextWriter::writeEscaped(std::string& out, const String& text, bool attribute) {
  size_t replaced = 0;
  writeEscaped(out, text, attribute, replaced);
}

void XmlTextWriter::writeEscaped(std::string& out, const String& text, bool attribute, size_t& replaced) {
  escape(out, unitsOf(text), text.length(), attribute, replaced);
}

// Without a sink the whole text stays in out, and the count of replaced characters is dropped.
void XmlTextWriter::appendNode(std::string& out, const XmlNode& element, int32_t level) {
  size_t replaced = 0;
  appendNode(out, element, level, nullptr, replaced);
}

void XmlTextWriter::appendNode(std::string& out, const XmlNode& element, int32_t level, o_file* sink, size_t& replaced) {
  // With a sink the text goes out in blocks of about this size: one small
  // buffer stays in the cache, where one of many megabytes would be grown
  // and copied.
  constexpr size_t kBlock = 64 * 1024;
  // Checked only where an element starts, so a long text can take out well past the block size.
  if (sink && out.size() >= kBlock) {
    sink->write_all(out);
    out.clear();
  }
  out += '<';
  out += element.name;
  for (const auto& [name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    escape(out, value.getBuffer(), value.length(), true, replaced);
    out += '"';
  }
  // texts needs at least one entry, even in an element without text. texts[i] stands before
  // children[i].
  if (element.children.empty() && element.texts[0].isEmpty()) {
    out += " />";
    return;
  }
  out += '>';
  for (size_t i = 0; i < element.texts.size(); ++i) {
    const XmlText& text = element.texts[i];
    const char16_t* t = text.getBuffer();
    int32_t length = text.length();
    const bool childFollows = i < element.children.size();
    bool lineAfter = level >= 0;
    // A lone space right after the start tag stays a reference: as a line
    // break it would be folded away.
    if (childFollows && length > 0 && t[length - 1] == u' ' && !(i == 0 && length == 1)) {
      --length;
      lineAfter = true;
    }
    if (length > 0) {
      // Behind a child, a leading blank is likewise replaced by the line break. A text of one
      // blank is left to escape, which writes it as a reference.
      if (i > 0 && length >= 2 && t[0] == u' ') {
        ++t;
        --length;
        out += "\r\n";
        tabs(out, level + 1);
      } else if (level >= 0) {
        out += "\r\n";
        tabs(out, level + 1);
      }
      escape(out, t, length, false, replaced);
    }
    if (lineAfter) {
      out += "\r\n";
      if (childFollows) tabs(out, level + 1);
    }
    // Level -1 is passed on unchanged, since adding 1 would switch indentation on for the
    // children.
    if (childFollows) appendNode(out, *element.children[i], level < 0 ? -1 : level + 1, sink, replaced);
  }
  // Closes the line begun above: at level 0, r with an empty child c gives "<r>", a TAB and "<c
  // />", then "</r>", each on its own line.
  tabs(out, level);
  out += "</";
  out += element.name;
  out += '>';
}

void XmlTextWriter::writeNode(const XmlNode& element, o_file& stream, int32_t level) {
  std::string out;
  size_t replaced = 0;
  appendNode(out, element, level, &stream, replaced);
  stream.write_all(out);
  warnReplaced(replaced);
}

} // namespace Processor
