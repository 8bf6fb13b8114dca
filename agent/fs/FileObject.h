#pragma once
// file_object: the base of every file, directory and iterator, holding the
// object's last error. File-system operations never throw: they answer 0,
// false, null or a short count and leave the reason here.
#include "agent/core/Error.h"

#include <cstddef>
#include <cstdint>

namespace Processor {

// The facility-4 codes of the file-system layer.
enum : uint32_t {
  kFsReadError = 0x40001,
  kFsEndOfFile = 0x40002,
  kFsWriteError = 0x40003,
  kFsDiskFull = 0x40004,
  kFsSeekError = 0x40005,
  kFsNoMemory = 0x40006,
  kFsOpenError = 0x40007,
  kFsDeleteError = 0x40008,
  kFsRenameError = 0x40009,
  kFsCreateError = 0x4000a,
  kFsNotReady = 0x4000b,
  kFsReadOnly = 0x4000c,
  kFsCorrupted = 0x4000d,
  kFsNotSupported = 0x4000e,
  kFsCanceled = 0x4000f,
  kFsBusy = 0x40010,
  kFsNotFound = 0x40011,
  kFsNotLastVolume = 0x40012,
  kFsAlreadyExists = 0x40013,
  kFsAccessDenied = 0x40014,
  kFsNetworkDown = 0x40015,
  kFsNetworkTimeout = 0x40016,
  kFsLockFailed = 0x40017,
  kFsBackupFailed = 0x40019,
  kFsRestoreFailed = 0x4001a,
};

// The 64-bit tag of a raising site: the class's source in the high half, the
// site in the low half.
constexpr Common::ErrorKind fsTag(uint32_t source, uint32_t site) { return {source, site}; }

// A control request's four letters as the first word of the record, in memory order.
constexpr uint32_t controlCode(const char (&letters)[5]) {
  return uint32_t(uint8_t(letters[0])) | uint32_t(uint8_t(letters[1])) << 8 |
         uint32_t(uint8_t(letters[2])) << 16 | uint32_t(uint8_t(letters[3])) << 24;
}

// A caller-owned control record; the fields after the code depend on it.
struct control_request {
  uint32_t code;
};

class file_object {
public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object();

  // Requests the typed interfaces do not have. The base answers "not
  // supported" unless an error is already present.
  virtual void control(control_request* request);

  bool succeeded() const { return error_.empty() || error_.code() == 0; }
  bool failed() const { return !succeeded(); }
  bool at_end() const { return error_.code() == kFsEndOfFile; }
  // Hands the last error over and leaves the object succeeding.
  Common::Error resetError();

  const Common::Error& lastError() const { return error_; }
  // The first record's code, 0 when empty.
  uint32_t errorCode() const { return error_.code(); }
  // Stores an operation's outcome (the empty error on success).
  void setError(const Common::Error& error) { error_ = error; }
  void setError(Common::Error&& error) { error_ = std::move(error); }
  void setError(Common::ErrorKind tag, uint32_t code);
  void clearError() { error_ = Common::Error(); }

private:
  Common::Error error_;
};

// Win32 error -> facility-4 code; values outside the table give the default.
uint32_t win32_error_code(uint32_t win32Error, uint32_t defaultCode);

// The error of a failed Windows call: reads the thread's last error first,
// a record with the field "function", the Win32 error chained behind.
Common::Error win32_call_failure(Common::ErrorKind tag, const char* function, uint32_t defaultCode);
// The same with the Win32 error given.
Common::Error win32_call_failure_of(Common::ErrorKind tag, const char* function, uint32_t defaultCode,
                                    uint32_t win32Error);
// The error of a failed shell or COM call.
Common::Error shell_failure(Common::ErrorKind tag, uint32_t hresult, uint32_t defaultCode);

// The record chained behind the first one, as an error of its own.
Common::Error nextError(const Common::Error& error);

} // namespace Processor
