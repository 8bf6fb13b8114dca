#pragma once
// The NT back end's requests that copy an object into backup streams and
// back, and that read and write its security block.
//   "BKUP" BackupControlRequest, "RSTR" RestoreControlRequest (FileBackup.h);
//   "SRSQ" SecurityWriteRequest on a directory;
//   "GRSQ" SecurityReadRequest on a directory iterator: the answer's buffer is
//          allocated with new[] and belongs to the requester.
#include <cstddef>
#include <cstdint>

namespace Processor {

struct SecurityWriteRequest {
  uint32_t code;  // "SRSQ"
  const char16_t* name;
  const uint8_t* block;
  size_t size;
};

struct SecurityReadRequest {
  uint32_t code;  // "GRSQ"
  uint8_t* block = nullptr;
  size_t size = 0;
};

// Adds the four requests to the NT back end (once per process; the start-up
// sequence calls it).
void install_backup_requests();

} // namespace Processor
