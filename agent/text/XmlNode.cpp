/*
 * Holds an XML tree in memory and moves it between streams and nodes. Loading empties the arena,
 * lets the lexer's first token choose the text or the binary reader, and has either one drive the
 * same builder. The builder gathers open elements on shared stacks and copies each one into the
 * arena at its final size when it ends. Every element keeps one text more than it has children:
 * texts[i] stands before child i and the last one after them all. Later edits put new text on the
 * heap, so texts and nodes remember which memory is theirs to free, and nodes must be destroyed
 * before their arena is emptied.
 */
#include "agent/text/Xml.h"

#include "agent/core/Base64.h"
#include "agent/text/XmlBinary.h"
#include "agent/text/XmlBuilder.h"
#include "agent/text/XmlText.h"

#include <algorithm>

namespace Processor {

// --- arena ---

void* XmlArena::allocateSlow(size_t bytes, size_t align) {
  // Header plus worst-case alignment padding, so that the repeated allocate fits wherever the
  // block's usable part begins.
  const size_t need = bytes + align + sizeof(Block);
  // A kept block that is large enough is used first.
  for (Block** p = &spare_; *p; p = &(*p)->next) {
    if ((*p)->size >= need) {
      Block* block = *p;
      *p = block->next;
      use(block);
      return allocate(bytes, align);
    }
  }
  // Blocks grow with the tree, so that a small document takes little and a
  // large one few blocks.
  size_t size = std::clamp<size_t>(reserved_ / 2, 16u << 10, 4u << 20);
  // Half of what is reserved, between 16 KB and 4 MB: with 1 MB reserved the next block has 512
  // KB. A larger request gets a block of its own size.
  size = std::max(size, need);
  auto* block = static_cast<Block*>(::operator new(size));
  block->size = size;
  reserved_ += size;
  use(block);
  return allocate(bytes, align);
}

// Whatever was left of the previous block stays unused until the next reset, since only one cursor
// is kept.
void XmlArena::use(Block* block) {
  block->next = blocks_;
  blocks_ = block;
  cursor_ = reinterpret_cast<char*>(block) + sizeof(Block);
  end_ = reinterpret_cast<char*>(block) + block->size;
}

// Keeps the blocks for the next document, so reserved_ stays as it is. No destructor runs here;
// the nodes must be gone already.
void XmlArena::reset() {
  while (blocks_) {
    Block* next = blocks_->next;
    blocks_->next = spare_;
    spare_ = blocks_;
    blocks_ = next;
  }
  cursor_ = end_ = nullptr;
}

void XmlArena::clear() {
  reset();
  while (spare_) {
    Block* next = spare_->next;
    ::operator delete(spare_);
    spare_ = next;
  }
  reserved_ = 0;
}

// --- texts ---

void XmlText::assign(const char16_t* units, int32_t length) {
  // The old buffer goes before the copy is made, so `units` must not point into it.
  if (owned_) delete[] data_;
  data_ = nullptr;
  length_ = 0;
  owned_ = false;
  if (length <= 0 || !units) return;
  auto* copy = new char16_t[static_cast<size_t>(length)];
  std::memcpy(copy, units, static_cast<size_t>(length) * sizeof(char16_t));
  data_ = copy;
  length_ = static_cast<uint32_t>(length);
  owned_ = true;
}

// The old units are released only after both parts are copied, so a text can be appended to
// itself. A text that lay in the arena moves to the heap here.
void XmlText::append(const char16_t* units, int32_t length) {
  if (length <= 0) return;
  size_t total = length_ + static_cast<size_t>(length);
  auto* joined = new char16_t[total];
  if (length_) std::memcpy(joined, data_, length_ * sizeof(char16_t));
  std::memcpy(joined + length_, units, static_cast<size_t>(length) * sizeof(char16_t));
  if (owned_) delete[] data_;
  data_ = joined;
  length_ = static_cast<uint32_t>(total);
  owned_ = true;
}

// The test for NUL stops the loop at the end of a shorter `other`; a text with a NUL inside
// therefore equals no string. Null counts as empty.
bool XmlText::operator==(const char16_t* other) const {
  if (!other) return length_ == 0;
  for (uint32_t i = 0; i < length_; ++i)
    if (other[i] != data_[i] || other[i] == 0) return false;
  return other[length_] == 0;
}

// Compares byte by byte with code units, not as UTF-8: the byte 0xE9 matches U+00E9.
bool XmlText::operator==(const char* other) const {
  if (!other) return length_ == 0;
  for (uint32_t i = 0; i < length_; ++i)
    if (static_cast<uint8_t>(other[i]) != data_[i] || other[i] == 0) return false;
  return other[length_] == 0;
}

// --- builder ---

XmlTreeBuilder::~XmlTreeBuilder() {
  // Every element but the root is listed in children_ from its start on,
  // open or ended; the open root only in the first frame.
  for (XmlNode* n : children_) delete n;
  // Children of an ended element have left children_ for that element's own list, so no node is
  // deleted twice.
  if (!frames_.empty()) delete frames_.front().node;
  delete root_;
}

void XmlTreeBuilder::startElement(std::string_view name) {
  XmlNode* parent = nullptr;
  if (!frames_.empty()) {
    Frame& top = frames_.back();
    // attributes_ and values_ serve one element at a time, so the parent's must be laid out before
    // the child gathers its own.
    if (!top.attributesDone) endAttributes(top);
    parent = top.node;
  }
  auto* node = new (arena_.allocate(sizeof(XmlNode), alignof(XmlNode))) XmlNode(name, XmlNode::InArena{});
  node->parent = parent;
  if (parent) children_.push_back(node);
  // Taken after the node itself was pushed, so firstChild points behind it, at its own first
  // child.
  frames_.push_back(Frame{node, children_.size(), segments_.size(), false});
  segments_.push_back(Segment{chars_.size(), 0});
}

bool XmlTreeBuilder::hasAttribute(std::string_view name) {
  // Few names are compared one by one. At 16 pending ones the set is filled once, and attribute()
  // then keeps it up to date.
  if (attributes_.size() < 16) {
    for (const Pending& p : attributes_)
      if (p.name == name) return true;
    return false;
  }
  if (seen_.empty())
    for (const Pending& p : attributes_) seen_.insert(p.name);
  return seen_.count(std::string(name)) != 0;
}

bool XmlTreeBuilder::attribute(std::string_view name, const char16_t* value, size_t length) {
  if (frames_.back().attributesDone || hasAttribute(name)) return false;
  if (!seen_.empty()) seen_.insert(std::string(name));
  attributes_.push_back(Pending{std::string(name), values_.size(), length});
  values_.append(value, length);
  return true;
}

void XmlTreeBuilder::placeText(XmlText* slot, const char16_t* units, size_t length) {
  if (length == 0) {
    new (slot) XmlText();
    return;
  }
  auto* kept = arena_.allocateArray<char16_t>(length);
  std::memcpy(kept, units, length * sizeof(char16_t));
  new (slot) XmlText(XmlText::inPlace(kept, length));
}

void XmlTreeBuilder::endAttributes(Frame& frame) {
  frame.attributesDone = true;
  size_t n = attributes_.size();
  if (n == 0) return;
  std::vector<uint32_t>& order = order_;
  order.resize(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Sorts indices instead of entries: the names b, a, c give the order 1, 0, 2. Names are unique
  // by now, so the result is definite.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return attributes_[a].name < attributes_[b].name; });
  auto* list = arena_.allocateArray<XmlAttribute>(n);
  for (size_t i = 0; i < n; ++i) {
    Pending& p = attributes_[order[i]];
    auto* a = new (&list[i].first) std::string(std::move(p.name));
    (void)a;
    placeText(&list[i].second, values_.data() + p.start, p.length);
  }
  frame.node->attributes.adopt(list, n);
  attributes_.clear();
  values_.clear();
  seen_.clear();
}

void XmlTreeBuilder::endElement() {
  Frame& f = frames_.back();
  if (!f.attributesDone) endAttributes(f);
  XmlNode* node = f.node;
  size_t kids = children_.size() - f.firstChild;
  if (kids) {
    auto* list = arena_.allocateArray<XmlNode*>(kids);
    std::memcpy(list, children_.data() + f.firstChild, kids * sizeof(XmlNode*));
    node->children.adopt(list, kids);
  }
  // One segment from the start and one after each ended child: two children give three texts.
  size_t count = segments_.size() - f.firstSegment;
  auto* texts = arena_.allocateArray<XmlText>(count);
  for (size_t i = 0; i < count; ++i) {
    const Segment& s = segments_[f.firstSegment + i];
    placeText(texts + i, chars_.data() + s.start, s.length);
  }
  node->texts.adopt(texts, count);
  // Cuts the shared stacks back to where this element began, which leaves the parent's own entries
  // on top again.
  chars_.resize(segments_[f.firstSegment].start);
  segments_.resize(f.firstSegment);
  children_.resize(f.firstChild);
  frames_.pop_back();
  if (frames_.empty()) {
    delete root_;
    root_ = node;
  } else {
    // Opens the parent's text behind this child, so that appendText has a segment to extend.
    segments_.push_back(Segment{chars_.size(), 0});
  }
}

// --- node ---

XmlNode::XmlNode(std::string n) : name(std::move(n)) { texts.emplace_back(); }

XmlNode::XmlNode(const XmlNode& other) : name(other.name), attributes(other.attributes), texts(other.texts) {
  children.reserve(other.children.size());
  for (const XmlNode* c : other.children) {
    auto* copy = new XmlNode(*c);
    copy->parent = this;
    children.push_back(copy);
  }
}

XmlNode::~XmlNode() {
  for (XmlNode* c : children) delete c;
}

// The flag is read first because the node no longer exists after its destructor. An arena node is
// only destroyed; its memory stays with the arena.
void XmlNode::operator delete(XmlNode* node, std::destroying_delete_t) {
  const bool inArena = node->inArena_;
  node->~XmlNode();
  if (!inArena) ::operator delete(node);
}

XmlNode* XmlNode::findChild(const std::string& childName) const {
  for (XmlNode* c : children)
    if (c->name == childName) return c;
  return nullptr;
}

String XmlNode::getAttribute(const std::string& attribute, const String& defaultValue) const {
  auto it = attributes.find(attribute);
  return it == attributes.end() ? defaultValue : it->second.str();
}

std::string XmlNode::getAttributeNarrow(const std::string& attribute, const std::string& defaultValue) const {
  auto it = attributes.find(attribute);
  return it == attributes.end() ? defaultValue : it->second.narrow();
}

// Skips leading blanks and reads digits up to the first other character: " 12px" gives 12. A value
// without digits, such as "-5", gives 0, not the default, and 4294967296 is held at 4294967295.
uint32_t XmlNode::getAttributeUInt(const std::string& attribute, uint32_t defaultValue) const {
  auto it = attributes.find(attribute);
  if (it == attributes.end()) return defaultValue;
  const XmlText& v = it->second;
  int32_t i = 0;
  while (i < v.length() && (v[i] == u' ' || (v[i] >= u'\t' && v[i] <= u'\r'))) ++i;
  uint64_t value = 0;
  for (; i < v.length() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(v[i] - u'0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

// `k` counts texts: the child lands right before a new empty text k. With texts t0, t1 around one
// child, k = 1 puts the new child after t0 and the empty text between the two children. A larger k
// appends. The node deletes the child from then on.
void XmlNode::insertChild(size_t k, XmlNode* child) {
  k = std::min(k, texts.size());
  child->parent = this;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(k == 0 ? 0 : k - 1), child);
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(k), XmlText());
}

// Joins the texts on both sides, so "ab" and "cd" become "abcd" and the count stays one above the
// children. The child is not deleted; it passes to the caller.
bool XmlNode::removeChild(XmlNode* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it == children.end()) return false;
  size_t i = static_cast<size_t>(it - children.begin());
  texts[i].append(texts[i + 1]);
  texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(i + 1));
  children.erase(it);
  return true;
}

std::unique_ptr<MemoryFile> XmlNode::decodeBase64Text() const {
  const XmlText& t = texts[0];
  // Four units give three bytes; the 3 added below cover an incomplete last group, so 10 units get
  // 6 + 3 bytes.
  size_t capacity = static_cast<size_t>(t.length()) / 4 * 3;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity + 3]);
  const char16_t* first = t.getBuffer();
  uint8_t* end = base64Decode(buffer.get(), first, first + t.length());
  if (!end) return nullptr;
  return std::make_unique<MemoryFile>(std::move(buffer), end - buffer.get());
}

void XmlNode::setBase64Text(i_file& stream) {
  // A multiple of 3, so a full chunk encodes without padding and padding can occur only at the
  // very end of the text.
  constexpr size_t kChunk = 1536;
  std::u16string t;
  uint8_t chunk[kChunk];
  char16_t encoded[base64EncodedLength(kChunk)];
  // A short read is not the end (pipes and archive members give them):
  // each chunk is filled up until an empty read or an error.
  bool more = true;
  while (more) {
    size_t have = 0;
    while (have < kChunk) {
      size_t count = 0;
      if (!stream.read(chunk + have, kChunk - have, count) || count == 0) {
        more = false;
        break;
      }
      have += count;
    }
    if (have == 0) break;
    char16_t* end = base64Encode(chunk, chunk + have, encoded);
    t.append(encoded, static_cast<size_t>(end - encoded));
  }
  texts[0] = XmlText(t.data(), static_cast<int32_t>(t.size()));
}

bool sameTree(const XmlNode* a, const XmlNode* b) {
  if (!a || !b) return a == b;
  if (a->name != b->name || a->attributes != b->attributes || a->texts != b->texts ||
      a->children.size() != b->children.size())
    return false;
  for (size_t i = 0; i < a->children.size(); ++i)
    if (!sameTree(a->children[i], b->children[i])) return false;
  return true;
}

XmlDocument::XmlDocument(const XmlDocument& other) : root(other.root ? new XmlNode(*other.root) : nullptr) {}

bool XmlDocument::load(i_file& stream, int32_t& line, int32_t& column) {
  // The old nodes lie in the arena and must be destroyed before its blocks are used again.
  setRoot(nullptr);
  arena_.reset();
  XmlLexer lexer(stream);
  bool ok = false;
  {
    // The inner scope matters: on failure the builder destroys its unfinished nodes here, before
    // the arena's memory is freed below.
    XmlTreeBuilder tree(arena_);
    if (lexer.token() == XmlLexer::StartTag) {
      tree.startElement(lexer.tokenName());
      lexer.next();
      ok = readXmlElement(tree, lexer) && lexer.token() == XmlLexer::EndOfInput && stream.succeeded();
    } else if (lexer.token() == XmlLexer::BinaryMagic) {
      // The lexer has read just the 4 bytes of the magic, so the stream stands where this reader
      // begins.
      binary_reader reader(tree);
      ok = reader.read(stream);
    }
    if (ok) root = tree.takeRoot();
  }
  // Set on failure too, where they tell how far the lexer came. Its columns start at 0, the
  // caller's at 1.
  line = lexer.line();
  column = lexer.column() + 1;
  if (!ok) arena_.clear();
  return ok;
}

void XmlDocument::save(o_file& stream, uint32_t flags) const {
  if (!root) return;
  // The binary form ignores the flags for byte order mark, declaration and indent.
  if (flags & kXmlBinary) {
    BxmlWriter writer;
    writer.write(*this, stream);
    stream.flush();
    return;
  }
  std::string out;
  if (flags & kXmlByteOrderMark) out += "\xEF\xBB\xBF";
  if (!(flags & kXmlNoDeclaration)) out += "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
  size_t replaced = 0;
  XmlTextWriter::appendNode(out, *root, (flags & kXmlIndent) ? 0 : -1, &stream, replaced);
  out += "\r\n";
  stream.write_all(out);
  stream.flush();
  XmlTextWriter::warnReplaced(replaced);
}

} // namespace Processor
