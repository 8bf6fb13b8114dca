// A scripted resource library for the binding's tests. The full build knows
// one setting and three files; FAKE_INVALID answers its validity check with a
// value whose low byte is 0; FAKE_PARTIAL exports only the file functions.
#include "platform/resource/ResourceApi.h"

#include <cstring>
#include <string>

// C linkage keeps the names unmangled so that they can be looked up as written; default visibility
// exports them even if the build hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using knresource::Handle;

namespace {

// A file handle is the address of one of these, made by the open functions and deleted by
// CloseResourceFileApi.
struct FakeFile {
  std::string name;
  size_t position = 0;
  // Set by a refused read and not cleared by a rewind.
  bool failed = false;
};

const std::string kContent = "0123456789abcdef";

// Version 1: code 0x4000D, kind, text, field "file" = "blob.bin", end, list end.
const uint8_t kBlob[] = {1,   0x0D, 0x00, 0x04, 0x00, 1,   2,   3,   4,   5,   6,   7,   8,   'b', 'a',
                         'd', 0,    'f',  'i',  'l',  'e', 0,   'A', 'b', 'l', 'o', 'b', '.', 'b', 'i',
                         'n', 0,    0,    0,    0,    0,   0};

} // namespace

#ifndef FAKE_PARTIAL
// CreateResourceLoaderApi checks for this same number, so a loader is made only when the caller
// passes the handle on.
FAKE_EXPORT Handle InitResourceDataFileApi() { return 0x5150; }
FAKE_EXPORT void CloseResourceDataFileApi(Handle) {}

FAKE_EXPORT void CreateResourceLoaderApi(Handle* loader, const char16_t* executable, const char* table,
                                         Handle dataFile) {
  // Only the agent's own call is answered.
  *loader = executable && executable[0] == u'/' && std::strcmp(table, "kn_notify.xml") == 0 && dataFile == 0x5150
                ? 0x77
                : 0;
}

FAKE_EXPORT int ValidResourceLoaderApi(Handle loader) {
#ifdef FAKE_INVALID
  // 0x100 is non-zero as an int but its low byte is 0, so the answer depends on how much of the
  // result the caller tests.
  return loader == 0x77 ? 0x100 : 0;
#else
  return loader == 0x77 ? 1 : 0;
#endif
}

FAKE_EXPORT const char16_t* StringResourceLoaderApi(Handle, const char* name) {
  return std::strcmp(name, "known") == 0 ? u"fake value" : nullptr;
}
FAKE_EXPORT const char16_t* CommonStringResourceLoaderApi(Handle, const char*) { return nullptr; }
FAKE_EXPORT void FreeResourceLoaderApi(Handle) {}
#endif

// All three files open, but only good.bin can be read. After a failed read blob.bin offers an
// error blob and plain.bin offers none.
FAKE_EXPORT void OpenResourceFileExtApi(Handle* file, const char16_t*, const char* name, Handle) {
  std::string n = name;
  *file = n == "good.bin" || n == "blob.bin" || n == "plain.bin" ? reinterpret_cast<Handle>(new FakeFile{n}) : 0;
}
FAKE_EXPORT void OpenResourceFileZipApi(Handle* file, const char16_t* executable, const char* name, Handle data) {
  OpenResourceFileExtApi(file, executable, name, data);
}
// Closing handle 0 does nothing, since deleting a null pointer has no effect.
FAKE_EXPORT void CloseResourceFileApi(Handle file) { delete reinterpret_cast<FakeFile*>(file); }

FAKE_EXPORT int RewindResourceFileApi(Handle file) {
  auto* f = reinterpret_cast<FakeFile*>(file);
  f->position = 0;
  return f->name == "good.bin" ? 1 : 0;
}

FAKE_EXPORT int SizeResourceFileApi(Handle file, uint64_t* size) {
  *size = kContent.size();
  return reinterpret_cast<FakeFile*>(file)->name == "good.bin" ? 1 : 0;
}

FAKE_EXPORT int ReadResourceFileApi(Handle file, void* destination, uint32_t length, uint32_t* count) {
  auto* f = reinterpret_cast<FakeFile*>(file);
  if (f->name != "good.bin") {
    f->failed = true;
    *count = 0;
    return 0;
  }
  // The position never passes the end, so the subtraction cannot wrap. Asking for 10 bytes at
  // position 10 gives 6; at position 16 it gives 0 and still succeeds.
  size_t n = std::min<size_t>(length, kContent.size() - f->position);
  std::memcpy(destination, kContent.data() + f->position, n);
  f->position += n;
  *count = static_cast<uint32_t>(n);
  return 1;
}

FAKE_EXPORT int GetResourceFileErrorApi(Handle file, const uint8_t** blob) {
  auto* f = reinterpret_cast<FakeFile*>(file);
  // The blob is static data, so the caller must not free it.
  if (f->name != "blob.bin" || !f->failed) return 0;
  *blob = kBlob;
  return 1;
}
