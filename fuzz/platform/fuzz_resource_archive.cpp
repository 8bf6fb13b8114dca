// libFuzzer target for the resource library: the input is a program with a ZIP
// archive appended. Every member the library opens is read twice, in one call
// and in pieces, with the same outcome and bytes; a member read as good holds
// exactly its declared size and its declared CRC; and the settings table is
// never taken from a member that the file reads refuse.
#include "platform/resource/ResourceApi.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace knresource;

extern "C" {
Handle InitResourceDataFileApi();
void CloseResourceDataFileApi(Handle);
void CreateResourceLoaderApi(Handle*, const char16_t*, const char*, Handle);
int ValidResourceLoaderApi(Handle);
void FreeResourceLoaderApi(Handle);
void OpenResourceFileZipApi(Handle*, const char16_t*, const char*, Handle);
void CloseResourceFileApi(Handle);
int RewindResourceFileApi(Handle);
int SizeResourceFileApi(Handle, uint64_t*);
int ReadResourceFileApi(Handle, void*, uint32_t, uint32_t*);
}

namespace {

constexpr size_t kMostRead = 4u << 20;  // a member inflating beyond this is not followed to its end

struct Read {
  bool ok = false;
  bool whole = true;  // false when stopped at kMostRead
  std::string bytes;
};

Read readMember(Handle file, uint32_t piece) {
  Read r;
  std::vector<char> buffer(piece);
  for (;;) {
    uint32_t count = 0;
    if (!ReadResourceFileApi(file, buffer.data(), piece, &count)) return r;
    if (count > piece) std::abort();
    r.bytes.append(buffer.data(), count);
    if (count < piece) break;
    if (r.bytes.size() >= kMostRead) {
      r.whole = false;
      break;
    }
  }
  r.ok = true;
  return r;
}

struct Member {
  std::string name;
  uint64_t size;
  uint32_t crc;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const std::u16string path16(path.begin(), path.end());

  // The members as the central directory lists them.
  std::vector<Member> members;
  if (unzFile z = unzOpen64(path.c_str())) {
    for (int rc = unzGoToFirstFile(z); rc == UNZ_OK && members.size() < 8; rc = unzGoToNextFile(z)) {
      char name[256];
      unz_file_info64 info{};
      if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
      bool known = false;  // a name opens its first member
      for (const Member& m : members) known = known || m.name == name;
      if (!known) members.push_back({name, info.uncompressed_size, uint32_t(info.crc)});
    }
    unzClose(z);
  }

  Handle dataFile = InitResourceDataFileApi();
  const uint32_t piece = size ? 1 + data[size - 1] % 251 : 1;
  bool tableRead = false;
  for (const Member& m : members) {
    Handle file = 0;
    OpenResourceFileZipApi(&file, path16.c_str(), m.name.c_str(), dataFile);
    if (!file) continue;
    uint64_t declared = 0;
    if (!SizeResourceFileApi(file, &declared)) std::abort();
    const Read once = readMember(file, 1u << 16);
    if (!RewindResourceFileApi(file)) {
      CloseResourceFileApi(file);
      continue;
    }
    const Read inPieces = readMember(file, piece);
    CloseResourceFileApi(file);
    if (once.whole && inPieces.whole && (once.ok != inPieces.ok || (once.ok && once.bytes != inPieces.bytes))) {
      std::fprintf(stderr, "member %s: read at once %d (%zu bytes), in pieces of %u %d (%zu bytes)\n", m.name.c_str(),
                   once.ok, once.bytes.size(), piece, inPieces.ok, inPieces.bytes.size());
      std::abort();
    }
    if (once.ok && once.whole) {
      const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(once.bytes.data()), uInt(once.bytes.size())));
      if (once.bytes.size() != declared || declared != m.size || crc != m.crc) {
        std::fprintf(stderr, "member %s read as good: %zu bytes of %llu declared, CRC %08x of %08x\n", m.name.c_str(),
                     once.bytes.size(), static_cast<unsigned long long>(declared), crc, m.crc);
        std::abort();
      }
    }
  }
  // The table as the file reads give it.
  Handle table = 0;
  OpenResourceFileZipApi(&table, path16.c_str(), kSettingsTableName, dataFile);
  if (table) {
    const Read r = readMember(table, 1u << 16);
    tableRead = r.ok && r.whole;
    CloseResourceFileApi(table);
  }

  Handle loader = 0;
  CreateResourceLoaderApi(&loader, path16.c_str(), kSettingsTableName, dataFile);
  if (loader && ValidResourceLoaderApi(loader) && !tableRead) {
    std::fprintf(stderr, "the settings table is taken from a member the file reads refuse\n");
    std::abort();
  }
  FreeResourceLoaderApi(loader);
  CloseResourceDataFileApi(dataFile);
  return 0;
}
