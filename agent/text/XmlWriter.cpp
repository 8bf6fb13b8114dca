#include "agent/text/XmlText.h"

#include <cstdio>

namespace Processor {

namespace {
void tabs(std::string& out, int32_t n) {
  if (n > 0) out.append(static_cast<size_t>(n), '\t');
}
} // namespace

void XmlTextWriter::appendUtf8(std::string& out, const String& text, int32_t& index) {
  uint32_t u = text[index];
  if (u >= 0xD800 && u <= 0xDFFF) {
    char16_t low = index + 1 < text.length() ? text[index + 1] : 0;
    if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      uint32_t v = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00u);
      out.push_back(static_cast<char>(0xF0 | v >> 18));
      out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
      ++index;
      return;
    }
    u = 0xFFFD;
  }
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | u >> 6));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | u >> 12));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

void XmlTextWriter::writeEscaped(std::string& out, const String& text, bool attribute) {
  const int32_t n = text.length();
  if (!attribute && text.indexOf(u'\n') >= 0 && text.indexOf(String(u"]]>")) < 0) {
    bool plain = true;
    for (int32_t i = 0; i < n && plain; ++i)
      if (text[i] < 0x20 && text[i] != u'\t' && text[i] != u'\n') plain = false;
    if (plain) {
      out += "<![CDATA[";
      for (int32_t i = 0; i < n; ++i) {
        if (text[i] == u'\n') out += "\r\n";
        else appendUtf8(out, text, i);
      }
      out += "]]>";
      return;
    }
  }
  bool afterSpace = true;
  for (int32_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    if (c == u' ' && i + 1 < n && !afterSpace) {
      out.push_back(' ');
      afterSpace = true;
      continue;
    }
    afterSpace = false;
    if (c <= 0x20) {
      char ref[16];
      std::snprintf(ref, sizeof ref, "&#%u;", static_cast<unsigned>(c));
      out += ref;
    } else if (c == u'<') {
      out += "&lt;";
    } else if (c == u'&') {
      out += "&amp;";
    } else if (c == u'"' && attribute) {
      out += "&quot;";
    } else {
      appendUtf8(out, text, i);
    }
  }
}

void XmlTextWriter::writeNode(const XmlNode& element, o_file& stream, int32_t level) {
  std::string out = "<" + element.name;
  for (const auto& [name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    writeEscaped(out, value, true);
    out += '"';
  }
  if (element.children.empty() && element.texts[0].isEmpty()) {
    out += " />";
    stream.write_all(out);
    return;
  }
  out += '>';
  for (size_t i = 0; i < element.texts.size(); ++i) {
    String t = element.texts[i];
    const bool childFollows = i < element.children.size();
    bool lineAfter = level >= 0;
    // A lone space right after the start tag stays a reference: as a line
    // break it would be folded away.
    if (childFollows && !t.isEmpty() && t[t.length() - 1] == u' ' && !(i == 0 && t.length() == 1)) {
      t.truncate(t.length() - 1);
      lineAfter = true;
    }
    if (!t.isEmpty()) {
      if (i > 0 && t.length() >= 2 && t[0] == u' ') {
        t.remove(0, 1);
        out += "\r\n";
        tabs(out, level + 1);
      } else if (level >= 0) {
        out += "\r\n";
        tabs(out, level + 1);
      }
      writeEscaped(out, t, false);
    }
    if (lineAfter) {
      out += "\r\n";
      if (childFollows) tabs(out, level + 1);
    }
    if (childFollows) {
      stream.write_all(out);
      out.clear();
      writeNode(*element.children[i], stream, level < 0 ? -1 : level + 1);
    }
  }
  tabs(out, level);
  out += "</" + element.name + ">";
  stream.write_all(out);
}

} // namespace Processor
