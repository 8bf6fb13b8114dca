#pragma once
// The "message" and "response" documents of service messages, read from and
// written to byte blocks as text or binary XML.
#include "agent/messaging/ServiceMessage.h"
#include "agent/text/Stream.h"
#include "agent/text/Xml.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Processor {

// Random-access input over a byte block (borrowed, or an owned copy).
template <class T>
class buf_ifile : public ri_file {
public:
  buf_ifile(const T* block, uint32_t length, bool copy);
  ~buf_ifile() override { delete[] owned_; }
  bool read(void* destination, size_t count, size_t& done) override;
  uint64_t size() override { return length_; }
  void rewind() override { position_ = 0; }
  // Unchecked moves: a position past the block reads nothing.
  uint64_t seek_set(uint64_t v) override { return position_ = v; }
  uint64_t seek_cur(int64_t v) override { return position_ += uint64_t(v); }
  uint64_t seek_end(int64_t v) override { return position_ = uint64_t(length_) + uint64_t(v); }
  uint64_t position() const { return position_; }

private:
  const T* block_;
  T* owned_ = nullptr;
  uint64_t position_ = 0;
  uint32_t length_;
};

// Output appended to a growable byte array it owns.
template <class T>
class buf_ofile : public o_file {
public:
  bool write(const void* source, size_t count, size_t& done) override;
  bool flush() override { return true; }
  const std::vector<T>& bytes() const { return bytes_; }

private:
  std::vector<T> bytes_;
};

namespace Network {

class MessageDocument {
public:
  MessageDocument() = default;
  MessageDocument(const MessageDocument&) = delete;
  MessageDocument& operator=(const MessageDocument&) = delete;

  // False, leaving the record untouched, unless every required element is
  // there and valid.
  bool readMessageDocument(const uint8_t* data, uint32_t size, ServiceMessage& message);
  bool readResponseDocument(const uint8_t* data, uint32_t size, ServiceResponse& response);
  // A "response" document as a new[] block in `buffer` (an old block there
  // is freed). False when a value name is not an XML name: nothing written.
  bool writeResponseDocument(const ServiceResponse& response, uint8_t*& buffer, uint32_t& size);

  const XmlDocument& document() const { return document_; }

private:
  XmlDocument document_;
};

// True for a name of the XML Name production (ASCII letters, digits, "_",
// "-", "." and ":", and any non-ASCII UTF-8; not starting with a digit,
// "-" or ".").
bool isXmlName(const std::string& name);

} // namespace Network

} // namespace Processor
