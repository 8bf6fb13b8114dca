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
    if ((flags == 0 || !holdsNul(doc.root)) && !Processor::sameTree(doc.root, back.root)) std::abort();
  }
}
