#pragma once
// The agent's XML element tree and document, loaded from text or binary XML
// and saved in either form.
#include "agent/core/String.h"
#include "agent/text/Stream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Processor {

class XmlNode {
public:
  explicit XmlNode(std::string name);
  XmlNode(const XmlNode& other);
  XmlNode& operator=(const XmlNode&) = delete;
  ~XmlNode();

  std::string name;
  std::map<std::string, String> attributes;
  std::vector<XmlNode*> children;
  std::vector<String> texts;
  XmlNode* parent = nullptr;

  XmlNode* findChild(const std::string& childName) const;
  String getAttribute(const std::string& attribute, const String& defaultValue) const;
  std::string getAttributeNarrow(const std::string& attribute, const std::string& defaultValue) const;
  // Decimal digits only: a sign or no digit gives 0, an overflow 0xFFFFFFFF.
  uint32_t getAttributeUInt(const std::string& attribute, uint32_t defaultValue) const;
  // Position k is an index into `texts`; k == texts.size() appends.
  void insertChild(size_t k, XmlNode* child);
  void appendChild(XmlNode* child) { insertChild(texts.size(), child); }
  // The caller owns the child afterwards.
  bool removeChild(XmlNode* child);
  // Segment 0 as Base64; null when it is not valid Base64.
  std::unique_ptr<MemoryFile> decodeBase64Text() const;
  void setBase64Text(i_file& stream);
};

// Structural equality: names, attributes, texts and children.
bool sameTree(const XmlNode* a, const XmlNode* b);

enum XmlSaveFlags : uint32_t {
  kXmlIndent = 1,
  kXmlByteOrderMark = 2,
  kXmlNoDeclaration = 4,
  kXmlBinary = 8,
};

class XmlDocument {
public:
  XmlDocument() = default;
  XmlDocument(const XmlDocument& other);
  XmlDocument& operator=(const XmlDocument&) = delete;
  ~XmlDocument() { delete root; }

  // Text XML or binary XML, told apart by the first bytes. Line and column
  // are 1-based; on failure they give where reading stopped and the
  // document is left empty.
  bool load(i_file& stream, int32_t& line, int32_t& column);
  void save(o_file& stream, uint32_t flags) const;
  void setRoot(XmlNode* node) { delete root; root = node; }

  XmlNode* root = nullptr;
};

// Deeper documents are refused by both readers.
constexpr int kXmlMaxDepth = 256;

} // namespace Processor
