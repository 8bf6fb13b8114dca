#pragma once
// Builds a loaded tree in a document's arena: each element's attributes,
// children and text segments are gathered while it is open and laid out
// once, at their final size, when it ends.
#include "agent/text/Xml.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace Processor {

class XmlTreeBuilder {
public:
  explicit XmlTreeBuilder(XmlArena& arena) : arena_(arena) {}
  XmlTreeBuilder(const XmlTreeBuilder&) = delete;
  XmlTreeBuilder& operator=(const XmlTreeBuilder&) = delete;
  // Destroys what was built and not taken.
  ~XmlTreeBuilder();

  // A new element in the open one, or the root.
  void startElement(std::string_view name);
  bool open() const { return !frames_.empty(); }
  const std::string& openName() const { return frames_.back().node->name; }
  bool hasAttribute(std::string_view name);
  // False, and the value dropped, when the open element has the name.
  bool attribute(std::string_view name, const char16_t* value, size_t length);
  // Appends to, or replaces, the open element's current segment.
  void appendText(const char16_t* units, size_t length) {
    chars_.append(units, length);
    segments_.back().length += length;
  }
  void replaceText(const char16_t* units, size_t length) {
    chars_.resize(segments_.back().start);
    segments_.back().length = 0;
    appendText(units, length);
  }
  void endElement();
  // The root once it has ended; the caller owns it from then on.
  XmlNode* takeRoot() {
    XmlNode* r = root_;
    root_ = nullptr;
    return r;
  }

private:
  struct Frame {
    XmlNode* node;
    size_t firstChild;
    size_t firstSegment;
    bool attributesDone;
  };
  struct Segment {
    size_t start;
    size_t length;
  };
  struct Pending {
    std::string name;
    size_t start;
    size_t length;
  };
  void endAttributes(Frame& frame);
  // A text laid out in the arena.
  void placeText(XmlText* slot, const char16_t* units, size_t length);

  XmlArena& arena_;
  std::vector<Frame> frames_;
  std::vector<XmlNode*> children_;
  std::vector<Segment> segments_;
  std::u16string chars_;
  std::vector<Pending> attributes_;
  std::u16string values_;
  std::unordered_set<std::string> seen_;
  std::vector<uint32_t> order_;
  XmlNode* root_ = nullptr;
};

} // namespace Processor
