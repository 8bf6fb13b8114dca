#include "agent/text/Xml.h"

#include "agent/core/Base64.h"
#include "agent/text/XmlBinary.h"
#include "agent/text/XmlText.h"

#include <algorithm>

namespace Processor {

XmlNode::XmlNode(std::string n) : name(std::move(n)), texts(1) {}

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

XmlNode* XmlNode::findChild(const std::string& childName) const {
  for (XmlNode* c : children)
    if (c->name == childName) return c;
  return nullptr;
}

String XmlNode::getAttribute(const std::string& attribute, const String& defaultValue) const {
  auto it = attributes.find(attribute);
  return it == attributes.end() ? defaultValue : it->second;
}

std::string XmlNode::getAttributeNarrow(const std::string& attribute, const std::string& defaultValue) const {
  auto it = attributes.find(attribute);
  return it == attributes.end() ? defaultValue : it->second.narrow();
}

uint32_t XmlNode::getAttributeUInt(const std::string& attribute, uint32_t defaultValue) const {
  auto it = attributes.find(attribute);
  if (it == attributes.end()) return defaultValue;
  const String& v = it->second;
  int32_t i = 0;
  while (i < v.length() && (v[i] == u' ' || (v[i] >= u'\t' && v[i] <= u'\r'))) ++i;
  uint64_t value = 0;
  for (; i < v.length() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(v[i] - u'0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

void XmlNode::insertChild(size_t k, XmlNode* child) {
  k = std::min(k, texts.size());
  child->parent = this;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(k == 0 ? 0 : k - 1), child);
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(k), String());
}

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
  const String& t = texts[0];
  size_t capacity = static_cast<size_t>(t.length()) / 4 * 3;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity + 3]);
  const char16_t* first = t.getBuffer();
  uint8_t* end = base64Decode(buffer.get(), first, first + t.length());
  if (!end) return nullptr;
  return std::make_unique<MemoryFile>(std::move(buffer), end - buffer.get());
}

void XmlNode::setBase64Text(i_file& stream) {
  constexpr size_t kChunk = 1536;
  String& t = texts[0];
  t.remove();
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
    t.append(encoded, static_cast<int32_t>(end - encoded));
  }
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
  setRoot(nullptr);
  XmlLexer lexer(stream);
  bool ok = false;
  if (lexer.token() == XmlLexer::StartTag) {
    root = new XmlNode(lexer.tokenName());
    lexer.next();
    ok = readXmlElement(*root, lexer) && lexer.token() == XmlLexer::EndOfInput && stream.succeeded();
  } else if (lexer.token() == XmlLexer::BinaryMagic) {
    binary_reader reader(*this);
    ok = reader.read(stream);
  }
  line = lexer.line();
  column = lexer.column() + 1;
  if (!ok) setRoot(nullptr);
  return ok;
}

void XmlDocument::save(o_file& stream, uint32_t flags) const {
  if (!root) return;
  if (flags & kXmlBinary) {
    BxmlWriter writer;
    writer.write(*this, stream);
    stream.flush();
    return;
  }
  std::string out;
  if (flags & kXmlByteOrderMark) out += "\xEF\xBB\xBF";
  if (!(flags & kXmlNoDeclaration)) out += "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
  XmlTextWriter::appendNode(out, *root, (flags & kXmlIndent) ? 0 : -1, &stream);
  out += "\r\n";
  stream.write_all(out);
  stream.flush();
}

} // namespace Processor
