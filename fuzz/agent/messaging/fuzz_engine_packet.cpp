// Every block the engine could deliver: the check first, then every reader
// on what it accepts. Reads past the block are caught by the sanitizers.
#include "agent/messaging/ClientCommit.h"
#include "agent/messaging/Packet.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Processor::Network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read beyond the delivered bytes is seen.
  std::vector<uint8_t> block(data, data + size);
  const uint8_t* p = block.data();
  if (!wellFormed(p, size)) return 0;
  CorvathPacket packet(p);
  if (packet.buffer() != p || packet.length > size) std::abort();
  if (!isFieldedKind(packet.kind)) return 0;
  for (uint32_t tag : {101u, 102u, 103u, 104u, 201u, 301u, 10001u, 10002u, 10004u, 0u, 0xFFFFFFFFu}) {
    const uint8_t* payload = nullptr;
    uint32_t n = CorvathPacket::findField(p, tag, payload);
    if (n && (payload < p || payload + n > p + packet.length)) std::abort();
    volatile int32_t length = CorvathPacket::textField(p, tag).length();
    (void)length;
  }
  const char16_t* text = nullptr;
  CorvathPacket::messageText(p, text);
  CorvathPacket::userButtons(p, text);
  const uint8_t* blob = nullptr;
  CorvathPacket::documentBlob(p, blob);
  Processor::ProgressState state;
  decodeProgressPacket(p, state);
  return 0;
}
