#include "agent/fs/FileObject.h"

#include "agent/core/FileErrorTexts.h"
#include "platform/lasterror/LastError.h"

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x9f5a0101;

struct CodeText {
  uint32_t code;
  const char16_t* text;
};

constexpr CodeText kCodeTexts[] = {
    {0x40001, u"Error occurred while reading the file."},
    {0x40002, u"End of file has been encountered."},
    {0x40003, u"Error occurred while writing to the file."},
    {0x40004, u"Disk is full."},
    {0x40005, u"Error occurred while searching in the file."},
    {0x40006, u"Insufficient memory to complete the operation."},
    {0x40007, u"Error occurred while opening the file."},
    {0x40008, u"Error occurred while deleting the file."},
    {0x40009, u"Error occurred while renaming the file."},
    {0x4000a, u"Error occurred while creating the file."},
    {0x4000b, u"The drive is not ready."},
    {0x4000c, u"The file is read-only."},
    {0x4000d, u"The file is corrupted."},
    {0x4000e, u"Operation is not supported."},
    {0x4000f, u"Canceled."},
    {0x40010, u"Device is busy."},
    {0x40011, u"Specified file does not exist."},
    {0x40012, u"This is not the last volume of the backup archive."},
    {0x40013, u"The file or folder already exists."},
    {0x40014, u"Access to the file is denied."},
    {0x40015, u"Network disconnected."},
    {0x40016, u"Network disconnected by timeout."},
    {0x40017, u"Failed to lock the file."},
    {0x40019, u"Failed to back up the file (folder)."},
    {0x4001a, u"Failed to restore the file (folder)."},
};

const CodeText* findCode(uint32_t code) {
  for (const auto& c : kCodeTexts)
    if (c.code == code) return &c;
  return nullptr;
}

} // namespace

uint32_t fsErrorCatalogueIndex(uint32_t code) {
  return fileErrorCatalogueIndex(code);
}

const char16_t* fsErrorMessage(uint32_t code) {
  const CodeText* c = findCode(code);
  return c ? c->text : u"";
}

file_object::~file_object() = default;

void file_object::control(control_request*) {
  if (succeeded()) setError(fsTag(kSource, 1), kFsNotSupported);
}

Common::Error file_object::resetError() {
  Common::Error out(std::move(error_));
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
  if (function == nullptr) e = Common::Error(tag, win32_error_code(win32Error, defaultCode));
  e.appendWin32(static_cast<int32_t>(win32Error));
  return e;
}

Common::Error shell_failure(Common::ErrorKind tag, uint32_t hresult, uint32_t defaultCode) {
  uint32_t code = (hresult >> 16) == 0x8007 ? win32_error_code(hresult & 0xFFFF, defaultCode) : defaultCode;
  Common::Error e(tag, code);
  e.appendHResult(hresult);
  return e;
}

Common::Error nextError(const Common::Error& error) { return error.cause(); }

} // namespace Processor
