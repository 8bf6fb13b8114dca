#pragma once
// The resource library binding: the product's settings by name and the files
// of the archive appended to the executable. The library is found through the
// registry (HKLM\SOFTWARE\Corvath\KestrionHome\CommonComponents, value
// "resource.dll") and loaded by that path; without the value, by its bare name.
// A library that cannot be loaded throws Common::SharedLibrary's load error
// out of every operation here that needs it.
#include "agent/core/Error.h"
#include "agent/core/SharedLibrary.h"
#include "agent/core/String.h"
#include "platform/resource/ResourceApi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Processor {

using ResourceHandle = knresource::Handle;

inline constexpr const char16_t* kResourceLibraryKey = u"SOFTWARE\\Corvath\\KestrionHome\\CommonComponents";
inline constexpr const char16_t* kResourceLibraryValue = u"resource.dll";
inline constexpr const char* kResourceTableName = "kn_notify.xml";

// File-layer codes the archive files leave.
inline constexpr uint32_t kFileReadFailure = 0x40001;
inline constexpr uint32_t kFileSeekFailure = 0x40005;
inline constexpr uint32_t kFileNotSupported = 0x4000E;
inline constexpr uint32_t kFileDoesNotExist = 0x40011;

// The registry's path of the library, else the bare name.
std::string resourceLibraryPath();
// A reference of its own to the loaded library; throws when it cannot be loaded.
std::shared_ptr<Common::SharedLibrary> loadResourceLibrary();

// The setting's text (owned by the library) or null.
const char16_t* loadResourceString(const char* name);
// The library's data-file handle; 0 on failure (the next call tries again).
ResourceHandle getResourceDataFile();
// Runs the exit work of both process-wide objects now and forgets them, so
// that the next use binds afresh (tests switch libraries this way).
void releaseResourceObjects();

// A sized sequential input over one archive file served by the library.
class SIFileWrapper {
public:
  SIFileWrapper(const char* fileName, bool byExtension, ResourceHandle dataFile, const String& executable);
  ~SIFileWrapper();
  SIFileWrapper(const SIFileWrapper&) = delete;
  SIFileWrapper& operator=(const SIFileWrapper&) = delete;

  // count: in, the caller's count; out, the bytes read (a count below
  // `length` marks the end). Left as passed when an error is set already.
  bool read(void* destination, size_t length, size_t& count);
  void rewind();
  uint64_t size();
  // Not supported: leaves 0x4000E when no error is set yet.
  bool control();

  const Common::Error& lastError() const { return lastError_; }
  bool failed() const { return !lastError_.empty() && lastError_.code() != 0; }

private:
  void fail(uint32_t ownCode);

  ResourceHandle file_ = 0;
  std::shared_ptr<Common::SharedLibrary> library_;
  bool byExtension_;
  knresource::OpenResourceFileFn open_ = nullptr;
  knresource::CloseResourceFileFn close_ = nullptr;
  knresource::RewindResourceFileFn rewind_ = nullptr;
  knresource::SizeResourceFileFn size_ = nullptr;
  knresource::ReadResourceFileFn read_ = nullptr;
  knresource::GetResourceFileErrorFn error_ = nullptr;
  Common::Error lastError_;
};

// The named file of the archive appended to this executable; null when it
// cannot be opened or reports an error. Throws when the library cannot be loaded.
std::unique_ptr<SIFileWrapper> openModuleArchiveFile(const char* name);
// The whole file, read through the wrapper; false with the file's error.
bool readWholeArchiveFile(SIFileWrapper& file, std::string& bytes, uint64_t limit, Common::Error* failure);

// The text of a file-layer error: the record's own text, else the catalogue's
// text for its code, else empty.
String fileErrorText(const Common::Error& error);

} // namespace Processor
