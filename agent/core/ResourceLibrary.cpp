/*
 * Binds the functions of a resource library loaded at run time and serves two things through them:
 * setting texts by name and files read from an archive. Two process-wide objects, the string
 * loader and the data file, are made on first use and hold the library's handles; the loader is
 * created over the data file, and both are undone newest first at exit or on release. Each
 * SIFileWrapper keeps a library reference of its own, and once it has failed its reads, rewinds
 * and size calls refuse.
 */
#include "agent/core/ResourceLibrary.h"

#include "agent/core/FileErrorTexts.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/core/RegistryKey.h"
#include "agent/core/SystemServices.h"
#include "platform/drivemap/NameText.h"

#include <cstdlib>

namespace Processor {

namespace {

// An error blob arrives as a bare pointer without a length, so fail() passes this bound along when
// it has one parsed.
constexpr size_t kErrorBlobLimit = 4096;

// Nothing checks the signature: Fn must match what the library exports under that name. The
// callers test the pointer for null before they call through it.
template <typename Fn>
Fn bind(const Common::SharedLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.symbol(name));
}

// Only the low byte of the library's answer counts: 0x100 is false, 0x101 is true.
bool truth(int result) { return (result & 0xFF) != 0; }

struct StringResourceLoader {
  std::shared_ptr<Common::SharedLibrary> library;
  ResourceHandle loader = 0;
  knresource::CreateResourceLoaderFn create = nullptr;
  knresource::ValidResourceLoaderFn valid = nullptr;
  knresource::StringResourceLoaderFn common = nullptr;
  knresource::StringResourceLoaderFn lookup = nullptr;
  knresource::FreeResourceLoaderFn free = nullptr;

  // The body runs before the members are destroyed, so the library is still referenced while its
  // free function is called.
  ~StringResourceLoader() {
    if (free && loader) free(loader);
  }
  // The answer of create() is not looked at in stringLoader(), so a creation that left no valid
  // handle shows here.
  bool usable() const { return library && loader && valid && truth(valid(loader)); }
};

struct ResourceDataFile {
  std::shared_ptr<Common::SharedLibrary> library;
  knresource::InitResourceDataFileFn init = nullptr;
  knresource::CloseResourceDataFileFn close = nullptr;
  ResourceHandle handle = 0;

  ~ResourceDataFile() {
    if (close && handle) close(handle);
  }
};

// First use happens on the main thread during start-up; later calls only read.
StringResourceLoader* g_loader = nullptr;
bool g_loaderMade = false;
ResourceDataFile* g_dataFile = nullptr;
// Stays set after destroyAll(), so that use after a release does not register the exit handler a
// second time.
bool g_exitRegistered = false;
// Creation order, so that exit undoes them newest first.
int g_order[2] = {0, 0};
int g_created = 0;

void destroyLoader() {
  delete g_loader;
  g_loader = nullptr;
  g_loaderMade = false;
}

void destroyDataFile() {
  delete g_dataFile;
  g_dataFile = nullptr;
}

// An entry of g_order is 1 for the loader and 2 for the data file. With {1, 2} the data file is
// closed first and the loader freed after it. The count returns to 0, so the run at exit after an
// explicit release has work only if objects were made again.
void destroyAll() {
  for (int i = g_created - 1; i >= 0; --i) (g_order[i] == 1 ? destroyLoader : destroyDataFile)();
  g_created = 0;
}

void created(int which) {
  if (!g_exitRegistered) {
    std::atexit(destroyAll);
    g_exitRegistered = true;
  }
  if (g_created < 2) g_order[g_created++] = which;
}

StringResourceLoader* stringLoader() {
  if (g_loaderMade) return g_loader;
  g_loaderMade = true;
  auto made = std::make_unique<StringResourceLoader>();
  try {
    made->library = loadResourceLibrary();
  } catch (...) {
    g_loaderMade = false;  // the next lookup tries anew
    throw;
  }
  const Common::SharedLibrary& lib = *made->library;
  made->create = bind<knresource::CreateResourceLoaderFn>(lib, "CreateResourceLoaderApi");
  made->valid = bind<knresource::ValidResourceLoaderFn>(lib, "ValidResourceLoaderApi");
  made->common = bind<knresource::StringResourceLoaderFn>(lib, "CommonStringResourceLoaderApi");
  made->lookup = bind<knresource::StringResourceLoaderFn>(lib, "StringResourceLoaderApi");
  made->free = bind<knresource::FreeResourceLoaderFn>(lib, "FreeResourceLoaderApi");
  g_loader = made.release();
  // Recorded before getResourceDataFile() below can record the data file, so a data file first
  // made there is closed before the loader is freed.
  created(1);
  if (g_loader->create) {
    String exe;
    modulePath(exe);
    ResourceHandle dataFile = getResourceDataFile();
    g_loader->create(&g_loader->loader, exe.terminatedBuffer(), kResourceTableName, dataFile);
  }
  return g_loader;
}

} // namespace

std::string resourceLibraryPath() {
  Windows::RegistryKey key(platform::HKEY_LOCAL_MACHINE);
  String path = key.readExpandedString(kResourceLibraryKey, kResourceLibraryValue, String(u""));
  if (path.isBogus() || path.isEmpty()) return "resource.dll";
  // The path's own bytes, a byte that is not UTF-8 too (the registry layer
  // hands it over as U+DC00 + the byte).
  std::string bytes;
  if (platform::NameFromUtf16(std::u16string_view(path.getBuffer(), static_cast<size_t>(path.length())), bytes))
    return bytes;
  return path.toUtf8();
}

std::shared_ptr<Common::SharedLibrary> loadResourceLibrary() {
  return std::shared_ptr<Common::SharedLibrary>(Common::SharedLibrary::load(resourceLibraryPath()));
}

// The loader is fetched before the name is looked at, so a library that cannot be loaded throws
// even for a null name.
const char16_t* loadResourceString(const char* name) {
  StringResourceLoader* loader = stringLoader();
  if (!loader || !loader->usable() || !loader->lookup || !name) return nullptr;
  return loader->lookup(loader->loader, name);
}

ResourceHandle getResourceDataFile() {
  if (!g_dataFile) {
    g_dataFile = new ResourceDataFile;
    created(2);
  }
  // Each step that succeeded is kept, and a later call repeats what is still missing. If loading
  // throws, the empty object stays and the next call loads again; if init answers 0 with both
  // functions bound, the next call runs only init again.
  ResourceDataFile& d = *g_dataFile;
  if (!d.library) d.library = loadResourceLibrary();
  if (!d.init || !d.close) {
    d.init = bind<knresource::InitResourceDataFileFn>(*d.library, "InitResourceDataFileApi");
    d.close = bind<knresource::CloseResourceDataFileFn>(*d.library, "CloseResourceDataFileApi");
  }
  if (!d.handle && d.init) d.handle = d.init();
  return d.handle;
}

void releaseResourceObjects() { destroyAll(); }

SIFileWrapper::SIFileWrapper(const char* fileName, bool byExtension, ResourceHandle dataFile,
                             const String& executable)
    : library_(loadResourceLibrary()), byExtension_(byExtension) {
  const Common::SharedLibrary& lib = *library_;
  open_ = bind<knresource::OpenResourceFileFn>(lib, byExtension_ ? "OpenResourceFileExtApi" : "OpenResourceFileZipApi");
  close_ = bind<knresource::CloseResourceFileFn>(lib, "CloseResourceFileApi");
  rewind_ = bind<knresource::RewindResourceFileFn>(lib, "RewindResourceFileApi");
  size_ = bind<knresource::SizeResourceFileFn>(lib, "SizeResourceFileApi");
  read_ = bind<knresource::ReadResourceFileFn>(lib, "ReadResourceFileApi");
  error_ = bind<knresource::GetResourceFileErrorFn>(lib, "GetResourceFileErrorApi");
  if (open_) {
    String exe(executable);
    open_(&file_, exe.terminatedBuffer(), fileName, dataFile);
  }
  // The handle alone decides: a missing open function and an open that leaves file_ at 0 both end
  // in this code, without asking the library for its own error.
  if (!file_) lastError_ = Common::Error({}, kFileDoesNotExist);
}

SIFileWrapper::~SIFileWrapper() {
  if (file_ && close_) close_(file_);
}

// Prefers the library's own description of the error. ownCode is used when the error function is
// missing or answers false, or when the blob is null or parses to an empty error.
void SIFileWrapper::fail(uint32_t ownCode) {
  const uint8_t* blob = nullptr;
  if (error_ && truth(error_(file_, &blob)) && blob) {
    Common::Error described = Common::Error::fromBlob(blob, kErrorBlobLimit);
    if (!described.empty()) {
      lastError_ = described;
      return;
    }
  }
  lastError_ = Common::Error({}, ownCode);
}

bool SIFileWrapper::read(void* destination, size_t length, size_t& count) {
  if (failed() || !read_) return false;
  // The library counts in 32 bits: a larger request reads a first part.
  uint32_t asked = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  // The count travels both ways: the library sees the caller's value, capped to 32 bits, and what
  // it leaves there is stored back even when the read fails.
  uint32_t n = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  bool ok = truth(read_(file_, destination, asked, &n));
  count = n;
  if (!ok) fail(kFileReadFailure);
  return ok;
}

void SIFileWrapper::rewind() {
  if (failed() || !rewind_) return;
  if (!truth(rewind_(file_))) fail(kFileSeekFailure);
}

// 0 stands for an empty file as well as for a failure, so a caller tells them apart with failed().
uint64_t SIFileWrapper::size() {
  if (failed() || !size_) return 0;
  uint64_t bytes = 0;
  if (truth(size_(file_, &bytes))) return bytes;
  fail(kFileReadFailure);
  return 0;
}

bool SIFileWrapper::control() {
  if (lastError_.empty()) lastError_ = Common::Error({}, kFileNotSupported);
  return false;
}

std::unique_ptr<SIFileWrapper> openModuleArchiveFile(const char* name) {
  ResourceHandle dataFile = getResourceDataFile();
  String exe;
  modulePath(exe);
  auto file = std::make_unique<SIFileWrapper>(name, true, dataFile, exe);
  if (file->failed()) return nullptr;
  return file;
}

// Reads from the wrapper's present position without rewinding. The reported size serves the early
// limit check and the reservation; the end is found by a short read, so a file of 65536 bytes
// takes two reads, of 65536 and 0 bytes. After a failure inside the loop, bytes still holds the
// chunks read before it.
bool readWholeArchiveFile(SIFileWrapper& file, std::string& bytes, uint64_t limit, Common::Error* failure) {
  bytes.clear();
  uint64_t expected = file.size();
  if (file.failed() || expected > limit) {
    if (failure) *failure = file.failed() ? file.lastError() : Common::Error({}, kFileReadFailure);
    return false;
  }
  bytes.reserve(static_cast<size_t>(expected));
  char buffer[64 * 1024];
  for (;;) {
    size_t count = 0;
    bool ok = file.read(buffer, sizeof buffer, count);
    // The count is held against the buffer before append() copies that much out of it. The limit
    // is tested per chunk too, since the data may run past the size reported; exactly limit bytes
    // still pass.
    if (!ok || count > sizeof buffer || bytes.size() + count > limit) {
      if (failure) *failure = file.failed() ? file.lastError() : Common::Error({}, kFileReadFailure);
      return false;
    }
    bytes.append(buffer, count);
    if (count < sizeof buffer) return true;
  }
}

String fileErrorText(const Common::Error& error) {
  String text;
  const Common::ErrorRecord* first = error.first();
  if (!first) return text;
  first->text(text);
  if (!text.isEmpty()) return text;
  const uint32_t index = fileErrorCatalogueIndex(first->code());
  return index ? catalogueText(index) : String();
}

} // namespace Processor
