#pragma once
// A document that loads saves in both forms, and each saved form loads
// again to the same tree.
#include "agent/text/Xml.h"

#include <cstdlib>

// Binary XML cuts texts at a NUL character by design.
inline bool holdsNul(const Processor::XmlNode* n) {
  for (const auto& t : n->texts)
    if (t.indexOf(u'\0') >= 0) return true;
  for (const auto& a : n->attributes)
    if (a.second.indexOf(u'\0') >= 0) return true;
  for (const auto* c : n->children)
    if (holdsNul(c)) return true;
  return false;
}

// The text form writes what XML 1.0 cannot hold as U+FFFD: the tree it
// must give back.
inline bool unwritable(const Processor::XmlText& t, int32_t i) {
  char16_t u = t[i];
  if (u < 0x20) return u != u'\t' && u != u'\n' && u != u'\r';
  if (u == 0xFFFE || u == 0xFFFF) return true;
  if (u >= 0xD800 && u <= 0xDBFF) return !(i + 1 < t.length() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF);
  if (u >= 0xDC00 && u <= 0xDFFF) return !(i > 0 && t[i - 1] >= 0xD800 && t[i - 1] <= 0xDBFF);
  return false;
}

inline void writable(Processor::XmlText& t) {
  std::u16string out;
  for (int32_t i = 0; i < t.length(); ++i) out.push_back(unwritable(t, i) ? char16_t(0xFFFD) : t[i]);
  t = Processor::XmlText(out.data(), static_cast<int32_t>(out.size()));
}

inline void makeWritable(Processor::XmlNode* n) {
  for (auto& t : n->texts) writable(t);
  for (auto& a : n->attributes) writable(a.second);
  for (auto* c : n->children) makeWritable(c);
}

inline void checkDocument(const std::string& input) {
  Processor::MemoryFile in(input);
  Processor::XmlDocument doc;
  int32_t line = 0, column = 0;
  if (!doc.load(in, line, column)) {
    if (doc.root || line < 1 || column < 1) std::abort();
    return;
  }
  for (uint32_t flags : {0u, static_cast<uint32_t>(Processor::kXmlBinary)}) {
    Processor::StringOutputFile out;
    doc.save(out, flags);
    if (!doc.root) return;
    Processor::MemoryFile again(out.bytes());
    Processor::XmlDocument back;
    if (!back.load(again, line, column)) std::abort();
    if (flags == 0) {
      Processor::XmlNode expected(*doc.root);
      makeWritable(&expected);
      if (!Processor::sameTree(&expected, back.root)) std::abort();
    } else if (!holdsNul(doc.root) && !Processor::sameTree(doc.root, back.root)) {
      std::abort();
    }
  }
}
