// Decoding of the engine's progress packets (kept apart so the packet
// fuzzer needs nothing but the packet code).
#include "agent/messaging/ClientCommit.h"

namespace Processor::Network {

using namespace ProgressField;

bool decodeProgressPacket(const uint8_t* p, ProgressState& s) {
  if (!p || readWord(p) != kPacketProgressState) return false;
  const uint32_t length = readWord(p + 4);
  // The fixed part must be there, and the field list must start behind it.
  if (length < kProgressFixedEnd || readWord(p + 12) < kProgressFixedEnd) return false;
  s = ProgressState();
  s.stamp = readWord(p + 16);
  s.flags = readWord(p + 20);
  s.state = readWord(p + 24);
  s.kind = readWord(p + 28);
  s.value1 = readWord(p + 32);
  s.value2 = readWord(p + 36);
  s.scale = readWord(p + 40);
  s.position = readWord(p + 44);
  s.flag1 = p[48] != 0;
  s.elapsed = readWord(p + 49);
  s.startTime = readWord(p + 53);
  for (int i = 0; i < 36 && p[57 + i] != 0; ++i) s.shortText.append(char16_t(p[57 + i]));
  s.smallValue = p[93];
  s.flag2 = p[94] != 0;
  s.text1 = CorvathPacket::textField(p, kFieldProgressText1);
  s.text2 = CorvathPacket::textField(p, kFieldProgressText2);
  s.text4 = CorvathPacket::textField(p, kFieldProgressText4);
  return true;
}

} // namespace Processor::Network
