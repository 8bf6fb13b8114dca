#pragma once
// Binary XML: names sent once and then referred to by number, lengths as
// variable-length integers, texts as UTF-8.
#include "agent/text/Xml.h"

#include <map>
#include <vector>

namespace Processor {

class xml_reader_interface {
public:
  virtual ~xml_reader_interface() = default;
  virtual void startDocument() {}
  virtual void endDocument() {}
  virtual void startElement(const std::string&) {}
  virtual void endElement() {}
  virtual void attribute(const std::string&, const String&) {}
  virtual void text(const String&) {}
  virtual void rawData(const std::string&) {}
  // Texts and values as the file holds them, UTF-8; these decode them and
  // hand them on to text and attribute.
  virtual void textBytes(const uint8_t* bytes, size_t length);
  virtual void attributeBytes(const std::string& name, const uint8_t* bytes, size_t length);
  // Set by a callback that has what it wants: the reader reads no further.
  bool stopped = false;
};

class xml_reader_core {
public:
  xml_reader_core(i_file& stream, xml_reader_interface& callback) : stream(stream), callback(callback) {}
  virtual ~xml_reader_core() = default;
  // Reads one element with its subtree; false when there is none or the
  // input is bad.
  virtual bool readElement() = 0;
  // Set for input the reader refuses on its own (bad names, too deep).
  bool refused = false;
  // After the root: true when no byte follows it. A root whose count of
  // children is too small leaves the rest of them behind.
  bool atEndOfData();
  // An element deeper than kXmlMaxDepth is read past, given to no
  // callback, instead of refusing the input; `deepSkipped` counts those.
  bool skipTooDeep = false;
  size_t deepSkipped = 0;

protected:
  bool good() const { return !refused && !callback.stopped && stream.succeeded(); }
  uint32_t readInt();
  bool readBytes(uint32_t length, std::string& out);
  // The name of a reference, defined here or before; null on bad input.
  const std::string* readName();
  // The name of an id read already: known, or defined right behind it.
  const std::string* defineName(uint32_t id);
  // A text's bytes, cut at a NUL, into `bytes`; false on a read error.
  bool readTextBytes();
  // What the stream holds is read in blocks; a short read at the end is
  // the stream's error as it would be for a read of the byte itself.
  bool take(void* destination, size_t length);
  bool takeByte(uint8_t& b) {
    if (pos_ < end_) {
      b = buffer_[pos_++];
      return true;
    }
    return take(&b, 1);
  }

  i_file& stream;
  xml_reader_interface& callback;
  std::map<uint32_t, std::string> names;
  int depth = 0;
  std::string bytes;

private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0, end_ = 0;
};

class xml_reader_binary_old : public xml_reader_core {
public:
  using xml_reader_core::xml_reader_core;
  bool readElement() override;
private:
  bool skipElement();
};

class xml_reader_binary_new : public xml_reader_core {
public:
  using xml_reader_core::xml_reader_core;
  bool readElement() override;
private:
  bool readChunk();
  bool skipChunk();
  bool skipElement();
};

class XmlTreeBuilder;

// Builds the element tree of a document from the reader's calls.
class binary_reader : public xml_reader_interface {
public:
  explicit binary_reader(XmlTreeBuilder& tree) : tree(tree) {}
  // The stream stands right behind the magic.
  bool read(i_file& stream);

  void startElement(const std::string& name) override;
  void endElement() override;
  void attribute(const std::string& name, const String& value) override;
  void text(const String& value) override;
  void textBytes(const uint8_t* bytes, size_t length) override;
  void attributeBytes(const std::string& name, const uint8_t* bytes, size_t length) override;

private:
  const std::u16string& decode(const uint8_t* bytes, size_t length);
  XmlTreeBuilder& tree;
  std::u16string units;
};

class BxmlWriter {
public:
  // Version 1. An element with more than 255 attributes cannot be written
  // in it: nothing is written then and the result is false.
  bool write(const XmlDocument& document, o_file& stream);

private:
  bool fits(const XmlNode& element) const;
  void writeInt(o_file& stream, uint32_t value);
  void writeName(o_file& stream, const std::string& name);
  void writeText(o_file& stream, const XmlText& text);
  void writeElement(o_file& stream, const XmlNode& element);

  std::map<std::string, uint32_t> names;
  uint32_t nextId = 0;
};

} // namespace Processor
