/*
 * Validates, reads and builds the byte packets exchanged over a connection. Received bytes should
 * pass checkPacket first, since the static field readers get no byte count and take the packet's
 * own length word as their limit. Those readers share findField, which walks the field list and
 * yields pointers into the packet, valid as long as its block. A CorvathPacket either borrows a
 * contiguous block or assembles one on the first call to buffer(). Fielded packets are built by
 * starting with an empty field list and appending, which reallocates the block.
 */
#include "agent/messaging/Packet.h"

#include <cstring>

namespace Processor::Network {

const char* packetFaultText(PacketFault fault) {
  switch (fault) {
    case PacketFault::None: return "well formed";
    case PacketFault::ShortHeader: return "shorter than its header";
    case PacketFault::LengthBeyondBlock: return "length word beyond the bytes delivered";
    case PacketFault::LengthTooSmall: return "length word below the fixed part";
    case PacketFault::FirstFieldOutside: return "first field outside the packet";
    case PacketFault::FieldOutside: return "field beyond the packet's length";
    case PacketFault::FieldTooShort: return "field length below 8";
  }
  return "?";
}

bool isFieldedKind(uint32_t kind) {
  return kind == kPacketMessage || kind == kPacketMessageDocument || kind == kPacketResponseDocument ||
         kind == kPacketProgressState;
}

namespace {

// Smallest length each kind may have, which is also the lowest offset for its first field. A
// message has the 16-byte fielded header plus three words, giving 28; an answer has the 8-byte
// header plus two words, giving 16.
uint32_t fixedEnd(uint32_t kind) {
  switch (kind) {
    case kPacketMessage: return 28;  // message_id, code, options
    case kPacketProgressState: return kProgressFixedEnd;
    case kPacketMessageAnswer:
    case kPacketProgressRequest: return 16;
    case kPacketCommitRequest: return 12;
    default: return isFieldedKind(kind) ? kFieldedHeaderSize : kPacketHeaderSize;
  }
}

} // namespace

PacketFault checkPacket(const uint8_t* bytes, size_t delivered) {
  if (bytes == nullptr || delivered < kPacketHeaderSize) return PacketFault::ShortHeader;
  const uint32_t kind = readWord(bytes);
  const uint32_t length = readWord(bytes + 4);
  // Bytes delivered beyond the length word are tolerated; from here on length is the limit, not
  // delivered.
  if (length > delivered) return PacketFault::LengthBeyondBlock;
  if (length < fixedEnd(kind)) return PacketFault::LengthTooSmall;
  if (!isFieldedKind(kind)) return PacketFault::None;
  const uint32_t count = readWord(bytes + 8);
  const uint32_t first = readWord(bytes + 12);
  // Establishes that at is no greater than length, which the loop keeps, so length - at cannot
  // wrap around.
  if (first < fixedEnd(kind) || first > length) return PacketFault::FirstFieldOutside;
  uint32_t at = first;
  // Each accepted field advances at by at least 8, so a huge count fails once the bytes run out.
  // With length 40, first 28 and one field of 12, at reaches 40 and the packet passes; a count of
  // 2 would leave 0 bytes and give FieldOutside.
  for (uint32_t i = 0; i < count; ++i) {
    if (length - at < kFieldHeaderSize) return PacketFault::FieldOutside;
    const uint32_t fieldLength = readWord(bytes + at + 4);
    if (fieldLength < kFieldHeaderSize) return PacketFault::FieldTooShort;
    // Compared with the remaining bytes because at + fieldLength could overflow 32 bits.
    if (fieldLength > length - at) return PacketFault::FieldOutside;
    at += fieldLength;
  }
  return PacketFault::None;
}

// Reads the first 8 bytes at once, so a non-null block must have at least a full header. The block
// is borrowed and must outlive the packet.
CorvathPacket::CorvathPacket(const uint8_t* block) : block_(block), payload_(block ? block + 8 : nullptr) {
  if (block) {
    kind = readWord(block);
    length = readWord(block + 4);
  }
}

CorvathPacket::CorvathPacket(uint32_t k, uint32_t l, const uint8_t* payload) : payload_(payload) {
  kind = k;
  length = l;
}

// owned_ stays null in the copy, which assembles its own block when needed; sharing it would free
// the same block twice.
CorvathPacket::CorvathPacket(const CorvathPacket& other)
    : APacket(other), block_(other.block_), payload_(other.payload_) {}

CorvathPacket& CorvathPacket::operator=(const CorvathPacket& other) {
  if (this != &other) {
    // The assembled block belongs to the old kind, length and payload, so it is dropped. Pointers
    // obtained earlier from buffer() become invalid.
    delete[] owned_;
    owned_ = nullptr;
    APacket::operator=(other);
    block_ = other.block_;
    payload_ = other.payload_;
  }
  return *this;
}

CorvathPacket::~CorvathPacket() { delete[] owned_; }

// The assembled block is kept and returned again by later calls, so changes to kind or length
// after the first call do not show in it. For length 12, four payload bytes are copied to offset
// 8, or zeros when there is no payload. The packet keeps ownership of the result.
const uint8_t* CorvathPacket::buffer() {
  if (block_) return block_;
  // A length below the header would underflow the payload size.
  if (length < kPacketHeaderSize) return nullptr;
  if (owned_) return owned_;
  owned_ = new uint8_t[length];
  writeWord(owned_, kind);
  writeWord(owned_ + 4, length);
  if (length > kPacketHeaderSize && payload_) std::memcpy(owned_ + 8, payload_, length - 8);
  else if (length > kPacketHeaderSize) std::memset(owned_ + 8, 0, length - 8);
  return owned_;
}

// Zero is also the answer for a field that is present but empty; in that case payload has been
// set. A field length of 14 yields 6 payload bytes. The packet must be readable up to its length
// word.
uint32_t CorvathPacket::findField(const uint8_t* packet, uint32_t tag, const uint8_t*& payload) {
  if (!packet) return 0;
  const uint32_t length = readWord(packet + 4);
  if (length < kFieldedHeaderSize) return 0;
  const uint32_t count = readWord(packet + 8);
  uint32_t at = readWord(packet + 12);
  for (uint32_t i = 0; i < count; ++i) {
    // The same bounds as checkPacket: nothing past the length word is read.
    if (at > length || length - at < kFieldHeaderSize) return 0;
    const uint32_t fieldTag = readWord(packet + at);
    const uint32_t fieldLength = readWord(packet + at + 4);
    if (fieldLength < kFieldHeaderSize || fieldLength > length - at) return 0;
    if (fieldTag == tag) {
      payload = packet + at + kFieldHeaderSize;
      return fieldLength - kFieldHeaderSize;
    }
    at += fieldLength;
  }
  return 0;
}

namespace {
// The text points into the packet and is not terminated here, so callers must use the count. An
// odd last byte is dropped: 7 payload bytes give 3 units.
uint32_t textOf(const uint8_t* packet, uint32_t tag, const char16_t*& text) {
  const uint8_t* p = nullptr;
  uint32_t n = CorvathPacket::findField(packet, tag, p);
  if (n == 0) return 0;
  text = reinterpret_cast<const char16_t*>(p);
  return n / 2;
}
} // namespace

uint32_t CorvathPacket::messageText(const uint8_t* packet, const char16_t*& text) {
  return textOf(packet, kFieldMessageText, text);
}
uint32_t CorvathPacket::details(const uint8_t* packet, const char16_t*& text) {
  return textOf(packet, kFieldDetails, text);
}
uint32_t CorvathPacket::title(const uint8_t* packet, const char16_t*& text) {
  return textOf(packet, kFieldTitle, text);
}
uint32_t CorvathPacket::userButtons(const uint8_t* packet, const char16_t*& text) {
  return textOf(packet, kFieldUserButtons, text);
}
uint32_t CorvathPacket::documentBlob(const uint8_t* packet, const uint8_t*& data) {
  return findField(packet, kFieldMessageDocument, data);
}
uint32_t CorvathPacket::responseBlob(const uint8_t* packet, const uint8_t*& data) {
  return findField(packet, kFieldResponseDocument, data);
}

String CorvathPacket::textField(const uint8_t* packet, uint32_t tag) {
  const uint8_t* p = nullptr;
  uint32_t n = findField(packet, tag, p) / 2;
  String out;
  // Units may sit at odd addresses: read them byte by byte.
  for (uint32_t i = 0; i < n; ++i) out.append(char16_t(p[2 * i] | p[2 * i + 1] << 8));
  return out;
}

// The field goes at the old end of the packet, so the existing fields must already fill it up to
// the length word. The first-field offset stays valid because nothing before the end moves. The
// old block is freed, which invalidates other pointers into it.
void CorvathPacket::appendField(uint8_t*& packet, const uint8_t* field) {
  const uint32_t packetLength = readWord(packet + 4);
  const uint32_t fieldLength = readWord(field + 4);
  auto* grown = new uint8_t[packetLength + fieldLength];
  std::memcpy(grown, packet, packetLength);
  std::memcpy(grown + packetLength, field, fieldLength);
  delete[] packet;
  packet = grown;
  writeWord(packet + 4, packetLength + fieldLength);
  writeWord(packet + 8, readWord(packet + 8) + 1);
}

// The field is built in a temporary block because appendField copies it; that copy lets it be
// freed straight afterwards.
void CorvathPacket::appendResponseBlob(uint8_t*& packet, const uint8_t* data, uint32_t n) {
  auto* field = new uint8_t[n + kFieldHeaderSize];
  writeWord(field, kFieldResponseDocument);
  writeWord(field + 4, n + kFieldHeaderSize);
  if (n) std::memcpy(field + kFieldHeaderSize, data, n);
  appendField(packet, field);
  delete[] field;
}

void buildMessageAnswer(uint8_t out[16], uint32_t messageId, uint32_t responseCode) {
  writeWord(out, kPacketMessageAnswer);
  writeWord(out + 4, 16);
  writeWord(out + 8, messageId);
  writeWord(out + 12, responseCode);
}

// Starts with no fields and a first-field offset of 16, the packet's own end, which is exactly
// where the append puts the field. A 100-byte document makes a field of 108 and a packet of 124
// with count 1. The caller frees the block with delete[].
uint8_t* buildResponsePacket(const uint8_t* document, uint32_t n) {
  auto* packet = new uint8_t[kFieldedHeaderSize];
  writeWord(packet, kPacketResponseDocument);
  writeWord(packet + 4, kFieldedHeaderSize);
  writeWord(packet + 8, 0);
  writeWord(packet + 12, kFieldedHeaderSize);
  CorvathPacket::appendResponseBlob(packet, document, n);
  return packet;
}

} // namespace Processor::Network
