/*
 * Keeps the last error of a file-system object and turns system failures into errors of this
 * layer. Win32 codes go through one table, so callers can test a small set of codes whatever call
 * failed, while the raw system code stays chained behind the record.
 */
#include "agent/fs/FileObject.h"

#include "platform/lasterror/LastError.h"

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x9f5a0101;

} // namespace

file_object::~file_object() = default;

// An error already present is kept, so the first failure is the one reported.
void file_object::control(control_request*) {
  if (succeeded()) setError(fsTag(kSource, 1), kFsNotSupported);
}

Common::Error file_object::resetError() {
  Common::Error out(std::move(error_));
  // A moved-from error need not be empty, so a fresh one is put in its place.
  error_ = Common::Error();
  return out;
}

void file_object::setError(Common::ErrorKind tag, uint32_t code) { error_ = Common::Error(tag, code); }

uint32_t win32_error_code(uint32_t win32Error, uint32_t defaultCode) {
  switch (win32Error) {
  case 2: return kFsNotFound;
  case 5:
  case 32: return kFsAccessDenied;
  case 8: return kFsNoMemory;
  case 18:
  case 38: return kFsEndOfFile;
  case 19: return kFsReadOnly;
  case 21: return kFsNotReady;
  case 33: return kFsLockFailed;
  case 39:
  case 112: return kFsDiskFull;
  case 67:
  case 1203:
  case 1231:
  case 1232: return kFsNetworkDown;
  case 183:
  case 1219: return kFsAlreadyExists;
  case 1005: return kFsNotSupported;
  case 1223: return kFsCanceled;
  default: return defaultCode;
  }
}

Common::Error win32_call_failure(Common::ErrorKind tag, const char* function, uint32_t defaultCode) {
  return win32_call_failure_of(tag, function, defaultCode, platform::GetLastError());
}

Common::Error win32_call_failure_of(Common::ErrorKind tag, const char* function, uint32_t defaultCode,
                                    uint32_t win32Error) {
  Common::Error e(tag, win32_error_code(win32Error, defaultCode), nullptr,
                  {Common::ErrorField::text("function", function ? function : "")});
  // Without a function name the record is rebuilt without the field, rather than carrying an empty
  // one.
  if (function == nullptr) e = Common::Error(tag, win32_error_code(win32Error, defaultCode));
  e.appendWin32(static_cast<int32_t>(win32Error));
  return e;
}

Common::Error shell_failure(Common::ErrorKind tag, uint32_t hresult, uint32_t defaultCode) {
  // 0x80070005 has 0x8007 in its high half, so its low half, 5, is mapped like the Win32 error and
  // gives kFsAccessDenied. Any other high half gives the default.
  uint32_t code = (hresult >> 16) == 0x8007 ? win32_error_code(hresult & 0xFFFF, defaultCode) : defaultCode;
  Common::Error e(tag, code);
  e.appendHResult(hresult);
  return e;
}

Common::Error nextError(const Common::Error& error) { return error.cause(); }

} // namespace Processor
