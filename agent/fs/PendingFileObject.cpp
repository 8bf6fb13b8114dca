/*
 * Maps Win32 error numbers to the file layer's codes; numbers without a case give the caller's
 * default d.
 */
#include "agent/fs/PendingFileObject.h"

namespace Processor {

uint32_t win32_error_code(uint32_t e, uint32_t d) {
  switch (e) {
  case 2: return 0x40011;
  case 5: case 32: return 0x40014;
  case 8: return 0x40006;
  // file_object::at_end() tests for this code, so both count as the end.
  case 18: case 38: return 0x40002;
  case 19: return 0x4000c;
  case 21: return 0x4000b;
  case 33: return 0x40017;
  case 39: case 112: return 0x40004;
  case 67: case 1203: case 1231: case 1232: return 0x40015;
  case 183: case 1219: return 0x40013;
  case 1005: return 0x4000e;
  case 1223: return 0x4000f;
  default: return d;
  }
}

} // namespace Processor
