#pragma once
#include "agent/text/Xml.h"

#include <algorithm>
#include <string>

namespace xmltest {

// name{k=v;}[segment 0] child [segment 1] ... with the texts as UTF-8.
inline std::string dump(const Processor::XmlNode* n) {
  if (!n) return "(none)";
  std::string s = n->name + "{";
  for (const auto& [k, v] : n->attributes) s += k + "=" + v.toUtf8() + ";";
  s += "}[" + n->texts[0].toUtf8() + "]";
  for (size_t i = 0; i < n->children.size(); ++i) s += dump(n->children[i]) + "[" + n->texts[i + 1].toUtf8() + "]";
  return s;
}

struct Loaded {
  bool ok;
  int32_t line, column;
  std::string tree;
};

inline Loaded load(const std::string& bytes) {
  Processor::MemoryFile in(bytes);
  Processor::XmlDocument doc;
  Loaded r{};
  r.ok = doc.load(in, r.line, r.column);
  r.tree = dump(doc.root);
  return r;
}

inline std::string save(const Processor::XmlDocument& doc, uint32_t flags) {
  Processor::StringOutputFile out;
  doc.save(out, flags);
  return out.bytes();
}

// Hands out at most `step` bytes per read, as pipes and archive members do.
class TrickleFile : public Processor::i_file {
public:
  TrickleFile(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  bool read(void* destination, size_t length, size_t& count) override {
    count = std::min({length, step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, count, static_cast<char*>(destination));
    pos_ += count;
    return true;
  }
  size_t consumed() const { return pos_; }
private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

} // namespace xmltest
