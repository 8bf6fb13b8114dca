#pragma once
// The control requests a file over a descriptor answers (win32_file::control).
// 64-bit values sit in two 32-bit fields, low half first.
#include "agent/fs/FileObject.h"

#include <cstdint>

namespace Processor {

#pragma pack(push, 4)
struct file_sector_request {  // "GSEC": volume sector of the current position
  uint32_t code;
  uint32_t unused;
  uint64_t sector;
  uint8_t found;
};
struct file_ioctl_request {  // "WIOC": a raw control call; only the request holds the outcome
  uint32_t code;
  uint32_t control;
  const void* in;
  uint32_t inSize;
  void* out;
  uint32_t outSize;
  uint32_t bytesReturned;
  uint32_t win32Error;
};
struct file_priority_request {  // "SPHI"
  uint32_t code;
  uint32_t hint;
};
struct file_range_request {  // "ALCM" (ranges answered) and "SDAT" (range zeroed)
  uint32_t code;
  uint32_t unused;
  uint64_t offset;
  uint64_t length;
  void* ranges;  // ALCM: a block the caller frees with free()
};
struct file_times_request {  // "SFTM": milliseconds since 1970, 0 leaves a time alone
  uint32_t code;
  uint32_t unused;
  int64_t write;
  int64_t creation;
  int64_t access;
};
struct file_compression_request {  // "CMPR"
  uint32_t code;
  uint8_t compress;
};
#pragma pack(pop)

// The block of an "ALCM" answer: a count, then offset and length pairs.
struct allocated_ranges {
  uint32_t count;
  uint32_t pad;
  struct range {
    uint64_t offset;
    uint64_t length;
  } ranges[1];
};

constexpr uint32_t kFsctlGetCompression = 0x9003C;

} // namespace Processor
