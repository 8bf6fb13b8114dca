#include "agent/text/XmlBinary.h"

#include "agent/core/Error.h"
#include "agent/text/XmlBuilder.h"
#include "agent/text/XmlText.h"

#include <algorithm>
#include <cstring>

namespace Processor {

namespace {
constexpr uint32_t kReadChunk = 64 * 1024;

bool validName(const std::string& name) {
  if (name.empty() || !isXmlNameStart(static_cast<uint8_t>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isXmlNameChar(static_cast<uint8_t>(c)); });
}
} // namespace

void xml_reader_interface::textBytes(const uint8_t* bytes, size_t length) {
  std::u16string units;
  fromUtf8(units, bytes, length);
  text(xmlExactText(units.data(), units.size()));
}

void xml_reader_interface::attributeBytes(const std::string& name, const uint8_t* bytes, size_t length) {
  std::u16string units;
  fromUtf8(units, bytes, length);
  attribute(name, xmlExactText(units.data(), units.size()));
}

bool xml_reader_core::take(void* destination, size_t length) {
  auto* out = static_cast<uint8_t*>(destination);
  for (;;) {
    size_t have = std::min(length, end_ - pos_);
    if (have) std::memcpy(out, buffer_.get() + pos_, have);
    pos_ += have;
    out += have;
    length -= have;
    if (length == 0) return true;
    if (stream.failed()) return false;
    // Large texts go straight to their place.
    if (length >= kReadChunk) return readFull(stream, out, length);
    if (!buffer_) buffer_.reset(new uint8_t[kReadChunk]);
    size_t count = 0;
    stream.read(buffer_.get(), kReadChunk, count);
    pos_ = 0;
    end_ = stream.failed() ? 0 : std::min<size_t>(count, kReadChunk);
    if (stream.failed()) return false;
    // The end: the read of what is missing records it on the stream.
    if (end_ == 0) return readFull(stream, out, length);
  }
}

bool xml_reader_core::atEndOfData() {
  if (pos_ < end_) return false;
  if (stream.failed()) return false;
  uint8_t b = 0;
  size_t count = 0;
  stream.read(&b, 1, count);
  if (count != 0) return false;
  // A read at the end may leave a short-read error on the stream.
  stream.resetError();
  return true;
}

uint32_t xml_reader_core::readInt() {
  uint32_t value = 0;
  unsigned shift = 0;
  for (;;) {
    uint8_t b = 0;
    if (!takeByte(b)) return value;
    value += static_cast<uint32_t>(b & 0x7F) << (shift % 32);
    shift += 7;
    if (!(b & 0x80)) return value;
  }
}

// Reads in bounded pieces, so that a forged length ends at the end of the
// input instead of allocating it in one go.
bool xml_reader_core::readBytes(uint32_t length, std::string& out) {
  out.clear();
  while (length > 0 && stream.succeeded()) {
    uint32_t piece = std::min(length, kReadChunk);
    size_t old = out.size();
    out.resize(old + piece);
    if (!take(out.data() + old, piece)) {
      out.resize(old);
      return false;
    }
    length -= piece;
  }
  return stream.succeeded();
}

const std::string* xml_reader_core::readName() {
  uint32_t id = readInt();
  if (!good()) return nullptr;
  return defineName(id);
}

const std::string* xml_reader_core::defineName(uint32_t id) {
  auto it = names.find(id);
  if (it != names.end()) return &it->second;
  std::string name;
  if (!readBytes(readInt(), name)) return nullptr;
  // A name that the text writer could not write back is refused.
  if (!validName(name)) {
    refused = true;
    return nullptr;
  }
  return &names.emplace(id, std::move(name)).first->second;
}

bool xml_reader_core::readTextBytes() {
  bytes.clear();
  uint32_t n = readInt();
  if (n == 0 || !good()) return good();
  if (!readBytes(n, bytes)) return false;
  size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  return true;
}

// Past an element with its subtree, without a callback and without
// recursion: the subtree may nest as deep as the data allows. The names it
// defines are kept for the elements after it.
bool xml_reader_binary_old::skipElement() {
  std::vector<uint32_t> childrenLeft;  // of each element open in the subtree
  for (;;) {
    if (!readName()) return false;
    uint8_t count = 0;
    if (!takeByte(count)) return false;
    for (unsigned i = 0; i < count; ++i)
      if (!readName() || !readTextBytes() || !good()) return false;
    const uint32_t segments = readInt();
    if (!good()) return false;
    if (segments == 0) {
      refused = true;
      return false;
    }
    if (!readTextBytes() || !good()) return false;
    childrenLeft.push_back(segments - 1);
    while (childrenLeft.back() == 0) {
      childrenLeft.pop_back();
      if (childrenLeft.empty()) return true;
      // The text after the child that has just ended.
      if (!readTextBytes() || !good()) return false;
      --childrenLeft.back();
    }
  }
}

bool xml_reader_binary_old::readElement() {
  if (depth >= kXmlMaxDepth) {
    if (!skipTooDeep) {
      refused = true;
      return false;
    }
    ++deepSkipped;
    return skipElement();
  }
  const std::string* name = readName();
  if (!name) return false;
  callback.startElement(*name);
  uint8_t count = 0;
  if (takeByte(count)) {
    for (unsigned i = 0; i < count && good(); ++i) {
      const std::string* attr = readName();
      if (!attr) break;
      if (readTextBytes() && good())
        callback.attributeBytes(*attr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
  uint32_t segments = good() ? readInt() : 0;
  if (good() && segments == 0) refused = true;  // at least one segment
  auto text = [&] {
    if (readTextBytes() && good()) callback.textBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  if (good()) {
    text();
    ++depth;
    for (uint32_t i = 1; i < segments && good(); ++i) {
      readElement();
      if (!good()) break;
      text();
    }
    --depth;
  }
  callback.endElement();
  return good();
}

bool xml_reader_binary_new::readChunk() {
  uint32_t v = readInt();
  if (!good() || !readBytes(v >> 1, bytes)) return false;
  if (v & 1) callback.rawData(bytes);
  else callback.textBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

bool xml_reader_binary_new::skipChunk() {
  const uint32_t v = readInt();
  return good() && readBytes(v >> 1, bytes);
}

// As the version 1 reader does; an id 0 in place of a child's name ends the
// element open innermost.
bool xml_reader_binary_new::skipElement() {
  uint32_t id = readInt();
  if (!good() || id == 0) return false;
  ++deepSkipped;
  size_t open = 0;
  for (;;) {
    if (!defineName(id)) return false;
    for (;;) {
      const uint32_t attrId = readInt();
      if (!good()) return false;
      if (attrId == 0) break;
      if (!defineName(attrId)) return false;
      const uint32_t v = readInt();
      if (!good() || !readBytes(v >> 1, bytes)) return false;
    }
    if (!skipChunk()) return false;
    ++open;
    for (;;) {
      id = readInt();
      if (!good()) return false;
      if (id != 0) break;
      if (--open == 0) return true;
      // The chunk after the child that has just ended.
      if (!skipChunk()) return false;
    }
  }
}

bool xml_reader_binary_new::readElement() {
  if (depth >= kXmlMaxDepth) {
    if (skipTooDeep) return skipElement();
    // The id 0 that ends a child list is no element, at any depth.
    const uint32_t id = readInt();
    if (good() && id != 0) refused = true;
    return false;
  }
  uint32_t id = readInt();
  if (!good() || id == 0) return false;
  const std::string* name = defineName(id);
  if (!name) return false;
  callback.startElement(*name);
  while (good()) {
    uint32_t attrId = readInt();
    if (!good() || attrId == 0) break;
    const std::string* attr = defineName(attrId);
    if (!attr) break;
    uint32_t v = readInt();
    if (!good() || !readBytes(v >> 1, bytes)) break;
    callback.attributeBytes(*attr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  if (good() && readChunk()) {
    ++depth;
    while (good() && readElement())
      if (!readChunk()) break;
    --depth;
  }
  callback.endElement();
  return good();
}

const std::u16string& binary_reader::decode(const uint8_t* bytes, size_t length) {
  // Plain ASCII, the common case, widens as it stands; anything else goes
  // through the one decoder of the file's texts.
  size_t i = 0;
  while (i < length && bytes[i] < 0x80) ++i;
  if (i == length) {
    units.resize(length);
    for (size_t k = 0; k < length; ++k) units[k] = bytes[k];
  } else {
    fromUtf8(units, bytes, length);
  }
  return units;
}

void binary_reader::startElement(const std::string& name) { tree.startElement(name); }

void binary_reader::endElement() {
  if (tree.open()) tree.endElement();
}

void binary_reader::attribute(const std::string& name, const String& value) {
  if (tree.open()) tree.attribute(name, value.getBuffer(), static_cast<size_t>(value.length()));
}

void binary_reader::attributeBytes(const std::string& name, const uint8_t* bytes, size_t length) {
  if (!tree.open()) return;
  const std::u16string& u = decode(bytes, length);
  tree.attribute(name, u.data(), u.size());
}

void binary_reader::text(const String& value) {
  if (tree.open()) tree.replaceText(value.getBuffer(), static_cast<size_t>(value.length()));
}

void binary_reader::textBytes(const uint8_t* bytes, size_t length) {
  if (!tree.open()) return;
  const std::u16string& u = decode(bytes, length);
  tree.replaceText(u.data(), u.size());
}

bool binary_reader::read(i_file& stream) {
  uint8_t version = 0, skipped = 0;
  if (!readFull(stream, &version, 1) || !readFull(stream, &skipped, 1)) return false;
  std::unique_ptr<xml_reader_core> reader;
  if (version == 1) reader = std::make_unique<xml_reader_binary_old>(stream, *this);
  else if (version == 2) reader = std::make_unique<xml_reader_binary_new>(stream, *this);
  else return false;
  startDocument();
  reader->readElement();
  endDocument();
  // Nothing follows the root: data behind it is damage, such as a count of
  // children that stops short of the children written.
  return stream.succeeded() && !reader->refused && reader->atEndOfData();
}

bool BxmlWriter::fits(const XmlNode& element) const {
  if (element.attributes.size() > 255) return false;
  return std::all_of(element.children.begin(), element.children.end(), [this](const XmlNode* c) { return fits(*c); });
}

void BxmlWriter::writeInt(o_file& stream, uint32_t value) {
  do {
    if (stream.failed()) return;
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value) b |= 0x80;
    stream.write_all(&b, 1);
  } while (value);
}

void BxmlWriter::writeName(o_file& stream, const std::string& name) {
  auto it = names.find(name);
  if (it != names.end()) {
    writeInt(stream, it->second);
    return;
  }
  names.emplace(name, nextId);
  writeInt(stream, nextId++);
  writeInt(stream, static_cast<uint32_t>(name.size()));
  stream.write_all(name);
}

void BxmlWriter::writeText(o_file& stream, const XmlText& text) {
  int32_t n = text.indexOf(u'\0');
  if (n < 0) n = text.length();
  // A lone surrogate half has no UTF-8 form the reader accepts: it is
  // written as U+FFFD, as the text writer does.
  std::u16string units = n > 0 ? std::u16string(text.getBuffer(), static_cast<size_t>(n)) : std::u16string();
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      units[i] = 0xFFFD;
    }
  }
  std::string bytes;
  toUtf8(bytes, units.data(), units.size());
  writeInt(stream, static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) stream.write_all(bytes);
}

void BxmlWriter::writeElement(o_file& stream, const XmlNode& element) {
  writeName(stream, element.name);
  uint8_t count = static_cast<uint8_t>(element.attributes.size());
  stream.write_all(&count, 1);
  for (const auto& [name, value] : element.attributes) {
    writeName(stream, name);
    writeText(stream, value);
  }
  writeInt(stream, static_cast<uint32_t>(element.texts.size()));
  writeText(stream, element.texts[0]);
  for (size_t i = 0; i < element.children.size(); ++i) {
    writeElement(stream, *element.children[i]);
    writeText(stream, element.texts[i + 1]);
  }
}

bool BxmlWriter::write(const XmlDocument& document, o_file& stream) {
  names.clear();
  nextId = 0;
  if (!document.root || !fits(*document.root)) return false;
  stream.write_all("BXML\x01\x01", 6);
  writeElement(stream, *document.root);
  return stream.succeeded();
}

} // namespace Processor
