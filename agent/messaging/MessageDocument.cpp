/*
 * Adapts byte blocks to the XML stream interfaces and converts between service message records and
 * their XML documents. Reading runs from a block through buf_ifile into document_, and from there
 * by child lookups into local values that reach the caller's record after the required elements
 * have been accepted. Writing goes the other way: a new tree replaces the one in document_, is
 * saved into a buf_ofile and is copied to a block the caller owns. Each read or write reuses
 * document_, so node pointers from an earlier call must not be kept.
 */
#include "agent/messaging/MessageDocument.h"

#include "agent/core/SystemServices.h"

#include <cstring>

namespace Processor {

// Without copy the reader borrows the block, which must then outlive it. With copy, block_ is
// redirected to the owned duplicate that the destructor frees.
template <class T>
buf_ifile<T>::buf_ifile(const T* block, uint32_t length, bool copy) : block_(block), length_(length) {
  if (copy && length > 0) {
    owned_ = new T[length];
    std::memcpy(owned_, block, length * sizeof(T));
    block_ = owned_;
  }
}

// Counts are in elements of T, not bytes. With length 10 and position 8, a request for 4 copies 2
// and sets done to 2; the next read returns true with done 0, so callers detect the end by done
// and not by the result.
template <class T>
bool buf_ifile<T>::read(void* destination, size_t count, size_t& done) {
  done = 0;
  // A position at or past the end, or beyond 32 bits, reads nothing.
  if ((position_ >> 32) != 0 || position_ >= length_) return true;
  uint64_t left = length_ - position_;
  size_t n = count < left ? count : size_t(left);
  if (n) std::memcpy(destination, block_ + position_, n * sizeof(T));
  position_ += n;
  done = n;
  return true;
}

template <class T>
bool buf_ofile<T>::write(const void* source, size_t count, size_t& done) {
  const T* p = static_cast<const T*>(source);
  bytes_.insert(bytes_.end(), p, p + count);
  done = count;
  return true;
}

// The member definitions are in this source file, so other files can link only against the element
// types instantiated here.
template class buf_ifile<unsigned char>;
template class buf_ofile<unsigned char>;

namespace Network {

namespace {

// The first text segment of a child, or false when the child is missing.
bool childText(const XmlNode* parent, const char* name, String& out) {
  const XmlNode* child = parent->findChild(name);
  if (!child || child->texts.empty()) return false;
  out = child->texts.front();
  return true;
}

bool childNumber(const XmlNode* parent, const char* name, uint32_t& out) {
  String text;
  if (!childText(parent, name, text)) return false;
  uint64_t value = 0;
  // A number past the field's 32 bits is a damaged document, not a smaller number.
  if (!parseInteger(value, text.terminatedBuffer(), 10) || value > UINT32_MAX) return false;
  out = uint32_t(value);
  return true;
}

void readValues(const XmlNode* values, ValueMap& out) {
  for (const XmlNode* child : values->children)
    out.emplace(child->name, child->texts.empty() ? String() : child->texts.front());
}

// Assigning through front() requires that a newly constructed node already has a text segment.
XmlNode* textElement(const char* name, const String& text) {
  auto* node = new XmlNode(name);
  node->texts.front() = text;
  return node;
}

String decimal(uint32_t value) {
  char16_t digits[16];
  int n = formatUInt32(digits, value, 4);
  return String(digits, n);
}

} // namespace

bool isXmlName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Widening through unsigned char matters where char is signed: a UTF-8 byte such as 0xC3 would
    // otherwise be negative and fail the 0x80 comparison.
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!(letter || (i > 0 && other))) return false;
  }
  return true;
}

bool MessageDocument::readMessageDocument(const uint8_t* data, uint32_t size, ServiceMessage& message) {
  buf_ifile<unsigned char> in(data, data ? size : 0, false);
  int32_t line = 0, column = 0;
  if (size == 0 || !document_.load(in, line, column) || !document_.root) return false;
  const XmlNode* root = document_.root;
  if (root->name != "message") return false;
  // Everything is gathered in a local record first, so a missing or invalid element found late
  // leaves the caller's message as it was.
  ServiceMessage read;
  if (!childNumber(root, "message_id", read.message_id) || !childNumber(root, "code", read.code) ||
      !childText(root, "message_text", read.message_text) || !childText(root, "details", read.details) ||
      !childNumber(root, "options", read.options) || !childText(root, "title", read.title) ||
      !childText(root, "user_buttons", read.user_buttons))
    return false;
  // A message may omit "values", whereas readResponseDocument refuses a response without that
  // element.
  if (const XmlNode* values = root->findChild("values")) readValues(values, read.values);
  message.message_id = read.message_id;
  message.code = read.code;
  message.message_text = read.message_text;
  message.details = read.details;
  message.options = read.options;
  message.title = read.title;
  message.user_buttons = read.user_buttons;
  message.values.swap(read.values);
  return true;
}

bool MessageDocument::readResponseDocument(const uint8_t* data, uint32_t size, ServiceResponse& response) {
  buf_ifile<unsigned char> in(data, data ? size : 0, false);
  int32_t line = 0, column = 0;
  if (size == 0 || !document_.load(in, line, column) || !document_.root) return false;
  const XmlNode* root = document_.root;
  if (root->name != "response") return false;
  uint32_t id = 0, code = 0;
  if (!childNumber(root, "message_id", id) || !childNumber(root, "response_code", code)) return false;
  const XmlNode* values = root->findChild("values");
  if (!values) return false;
  ValueMap map;
  readValues(values, map);
  response.message_id = id;
  response.response_code = code;
  response.values.swap(map);
  return true;
}

bool MessageDocument::writeResponseDocument(const ServiceResponse& response, uint8_t*& buffer, uint32_t& size) {
  // A name that is not an XML name would make the reply malformed, or let a
  // value's name inject elements into it.
  for (const auto& [name, value] : response.values)
    if (!isXmlName(name)) return false;
  // Names were checked before this point, so a refusal leaves both document_ and the caller's
  // buffer untouched.
  auto* root = new XmlNode("response");
  document_.setRoot(root);
  root->appendChild(textElement("message_id", decimal(response.message_id)));
  root->appendChild(textElement("response_code", decimal(response.response_code)));
  auto* values = new XmlNode("values");
  root->appendChild(values);
  for (const auto& [name, value] : response.values) values->appendChild(textElement(name.c_str(), value));
  buf_ofile<unsigned char> out;
  document_.save(out, kXmlIndent | kXmlByteOrderMark);
  const auto& bytes = out.bytes();
  auto* block = new uint8_t[bytes.size() ? bytes.size() : 1];
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  // The caller's pointer must be null or a new[] block on entry, since it is released here. The
  // new block is filled before that, and the caller later frees it with delete[].
  if (buffer && buffer != block) delete[] buffer;
  buffer = block;
  size = uint32_t(bytes.size());
  return true;
}

} // namespace Network

} // namespace Processor
