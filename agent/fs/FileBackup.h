#pragma once
// Backing one file or directory up into a set of numbered streams and
// restoring it from them.
//
// Stream kinds: 1 attributes (u32 LE, Windows attribute bits), 2 the backup
// stream (BackupStreamFormat.h), 3 raw encrypted content, 4 plain content of
// an encrypted file, 5 times (last write, then creation: i64 LE milliseconds
// since 1970-01-01 UTC, 0 = not set). Linux has no encrypted files in that
// sense, so a backup here never writes kinds 3 and 4, and a restore passes
// kind 3 over and writes kind 4 as plain content.
#include "agent/fs/BackupStreams.h"

namespace Processor {

class BackupStreamFactory : public virtual file_object {
public:
  // A new stream owned by the caller; failure is the factory's last error.
  virtual file_backup_stream* createStream(uint32_t kind) = 0;
};

class BackupStreamSource : public virtual file_object {
public:
  // The next stream (owned by the caller) and its kind; at the end null with
  // the last error 0x40002, any other error is a failure.
  virtual i_file* nextStream(uint32_t& kind) = 0;
};

// Backup flags.
constexpr uint32_t kBackupNoSecurity = 1;
constexpr uint32_t kBackupNoRawEncrypted = 2;
// kBackupLeaveDataOut (4) and kBackupDataOnly (8): BackupStreams.h.

// Restore flags.
constexpr uint32_t kRestoreNoSecurity = 1;
constexpr uint32_t kRestoreNoTimes = 2;

struct BackupRequest {
  BackupStreamFactory* factory = nullptr;
  BackupProgress* progress = nullptr;
  uint32_t flags = 0;
  file_identifier* identifier = nullptr;  // read by the directory, not here
};

struct RestoreRequest {
  BackupStreamSource* source = nullptr;
  BackupProgress* progress = nullptr;
  uint32_t flags = 0;
  void* unused1 = nullptr;
  void* unused2 = nullptr;
  const char16_t* name = nullptr;  // read by the directory, not here
};

// The control records: the four letters "BKUP" / "RSTR", then the request.
struct BackupControlRequest {
  uint32_t code;
  BackupRequest request;
};
struct RestoreControlRequest {
  uint32_t code;
  RestoreRequest request;
};
constexpr uint32_t kControlBackup = 0x50554B42;   // "BKUP"
constexpr uint32_t kControlRestore = 0x52545352;  // "RSTR"

constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kAttributeReparsePoint = 0x400;
constexpr uint32_t kAttributeCompressed = 0x800;
constexpr uint32_t kAttributeEncrypted = 0x4000;

// The Windows attribute bits of the object at `path` (not following a final
// link); false with errno set when it cannot be examined.
bool fileAttributes(const std::string& path, uint32_t& attributes);

// `path` is the object's native path. The answer is empty on success.
Common::Error backupObject(const std::string& path, const BackupRequest& request);
// The restored file is written beside the target and put in its place only
// when every stream went in, so a failed restore leaves the target as it was.
Common::Error restoreObject(const std::string& path, const RestoreRequest& request);

// Raw encrypted files have no Linux counterpart: both answer false.
bool rawEfsAvailable();
bool decryptFileAvailable();

} // namespace Processor
