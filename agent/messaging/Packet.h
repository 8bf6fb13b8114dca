#pragma once
// Packets between the agent and the backup engine's message server. Every
// packet begins with its kind and total length (little-endian words, the 8
// header bytes included); fielded packets continue with a field count, the
// offset of the first field, fixed words and a list of tagged fields
// {tag, length incl. 8, payload}. Nothing is aligned.
//
// Packets come from another process: wellFormed() checks every length and
// offset against the bytes delivered before anything else reads them, and
// the field readers never step past the packet's length word.
#include "agent/core/String.h"

#include <cstddef>
#include <cstdint>

namespace Processor::Network {

enum PacketKind : uint32_t {
  kPacketMessage = 1100,
  kPacketMessageAnswer = 1102,
  kPacketMessageDocument = 1200,
  kPacketResponseDocument = 1202,
  kPacketProgressRequest = 20001,
  kPacketCommitRequest = 20002,
  kPacketProgressState = 40003,
};

enum FieldTag : uint32_t {
  kFieldMessageText = 101,
  kFieldDetails = 102,
  kFieldTitle = 103,
  kFieldUserButtons = 104,
  kFieldMessageDocument = 201,
  kFieldResponseDocument = 301,
  kFieldProgressText1 = 10001,
  kFieldProgressText2 = 10002,
  kFieldProgressText4 = 10004,
};

// Offsets of the fielded form.
constexpr uint32_t kPacketHeaderSize = 8;
constexpr uint32_t kFieldedHeaderSize = 16;
constexpr uint32_t kFieldHeaderSize = 8;
// The fixed part of a progress state ends here.
constexpr uint32_t kProgressFixedEnd = 95;

inline uint32_t readWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void writeWord(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Why a delivered block is refused (0: it is well formed).
enum class PacketFault {
  None = 0,
  ShortHeader,        // fewer than 8 bytes delivered
  LengthBeyondBlock,  // the length word exceeds the bytes delivered
  LengthTooSmall,     // below the header or the kind's fixed part
  FirstFieldOutside,  // first field below the fixed part or past the end
  FieldOutside,       // a field header or field length runs past the end
  FieldTooShort,      // a field length below 8
};
const char* packetFaultText(PacketFault fault);

// Checks a delivered block: the header, and for the kinds the agent reads,
// the fixed part and every field of the field count.
PacketFault checkPacket(const uint8_t* bytes, size_t delivered);
inline bool wellFormed(const uint8_t* bytes, size_t delivered) {
  return checkPacket(bytes, delivered) == PacketFault::None;
}
// True for the kinds that carry a field list.
bool isFieldedKind(uint32_t kind);

struct APacket {
  uint32_t kind = 0;
  uint32_t length = 0;
};

class CorvathPacket : public APacket {
public:
  CorvathPacket() = default;
  // Over a contiguous packet, not copied (kind and length read from it).
  explicit CorvathPacket(const uint8_t* block);
  // Kind, length and the bytes behind the header, assembled by buffer().
  CorvathPacket(uint32_t kind, uint32_t length, const uint8_t* payload);
  // Copies share the block or payload and never the owned block.
  CorvathPacket(const CorvathPacket& other);
  CorvathPacket& operator=(const CorvathPacket& other);
  virtual ~CorvathPacket();

  // The contiguous packet; null for a length below 8.
  const uint8_t* buffer();
  const uint8_t* block() const { return block_; }
  const uint8_t* payload() const { return payload_; }

  // Field readers on a contiguous fielded packet: texts answer the
  // character count, blobs the byte count; an absent tag answers 0 and
  // leaves the out-parameter alone. The first field with the tag wins.
  static uint32_t messageText(const uint8_t* packet, const char16_t*& text);
  static uint32_t details(const uint8_t* packet, const char16_t*& text);
  static uint32_t title(const uint8_t* packet, const char16_t*& text);
  static uint32_t userButtons(const uint8_t* packet, const char16_t*& text);
  static uint32_t documentBlob(const uint8_t* packet, const uint8_t*& data);
  static uint32_t responseBlob(const uint8_t* packet, const uint8_t*& data);
  // Any tag: the payload and its byte count (0 when absent).
  static uint32_t findField(const uint8_t* packet, uint32_t tag, const uint8_t*& payload);
  // A text field as a String (empty when absent); units are read unaligned.
  static String textField(const uint8_t* packet, uint32_t tag);

  // Replaces `packet` (a new[] block) by one with the field behind it.
  static void appendField(uint8_t*& packet, const uint8_t* field);
  static void appendResponseBlob(uint8_t*& packet, const uint8_t* data, uint32_t n);

private:
  const uint8_t* block_ = nullptr;
  const uint8_t* payload_ = nullptr;
  uint8_t* owned_ = nullptr;
};

// The bare answer {1102, 16, message_id, response_code}.
void buildMessageAnswer(uint8_t out[16], uint32_t messageId, uint32_t responseCode);
// A new[] block {1202, 24 + n, 1, 16, 301, 8 + n, document}.
uint8_t* buildResponsePacket(const uint8_t* document, uint32_t n);

} // namespace Processor::Network
