#include "agent/notify/StorageDirs.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Settings.h"
#include "agent/fs/FileInterfaces.h"
#include "agent/fs/StorageDirectories.h"
#include "agent/fs/Win32Directory.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/lasterror/Win32Errors.h"
#include "platform/registry/StoreFolder.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrion {

using Processor::i_dir;
using Processor::String;

const char* const kUntrustedWriters = "others than its owner can write it";
const uint64_t kMaxTrustedFileBytes = 64ull << 20;

String storageMakerName() { return Processor::catalogueText(Processor::kTextMakerName); }

String storageName() {
  const String& name = Processor::storageDirName();
  return name.isBogus() || name.isEmpty() ? Processor::catalogueText(Processor::kTextStorageDirDefault) : name;
}

std::unique_ptr<i_dir> openStorageUnion(const char16_t* sub, const Processor::security_source* attributes) {
  String maker = storageMakerName(), name = storageName();
  return std::unique_ptr<i_dir>(
      Processor::openStorageUnionDir(nullptr, maker.terminatedBuffer(), name.terminatedBuffer(), sub, attributes));
}

std::unique_ptr<i_dir> openUserStorage() {
  String maker = storageMakerName(), name = storageName();
  return std::unique_ptr<i_dir>(
      Processor::openStorageDir(nullptr, maker.terminatedBuffer(), name.terminatedBuffer(), u"", nullptr));
}

std::unique_ptr<i_dir> openFolder(const std::string& posixPath) {
  std::u16string path;
  Processor::win32_dir* current = Processor::current_dir();
  if (!current || !platform::PosixToDrivePath(posixPath, path)) return nullptr;
  std::unique_ptr<i_dir> dir(current->open_dir(path.c_str()));
  current->resetError();
  return dir;
}

namespace {

// Whether the opened file `fd` lies, under its name, in a folder that passes
// OpenTrustedFolder; the folder's reason otherwise.
bool inTrustedFolder(int fd, const struct stat& st, std::string* why) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    *why = "its folder cannot be told";
    return false;
  }
  platform::UniqueFd folder;
  std::string reason;
  if (platform::OpenTrustedFolder(slash == 0 ? "/" : path.substr(0, slash), false, &folder, &reason) !=
      platform::ERROR_SUCCESS) {
    *why = reason.empty() ? "its folder cannot be opened" : reason;
    return false;
  }
  // Still the file that was opened: not moved away and replaced since.
  struct stat there {};
  if (::fstatat(folder.Get(), path.c_str() + slash + 1, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
    *why = "it was moved while it was opened";
    return false;
  }
  return true;
}

// The opened file when it passes the checks; null with the reason otherwise.
std::unique_ptr<Processor::ri_file> checkOpened(Processor::ri_file* opened, i_dir& dir, std::string* why,
                                                TrustedFileInfo* info, size_t headBytes) {
  std::unique_ptr<Processor::ri_file> file(opened);
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    dir.resetError();
    return nullptr;
  };
  if (!file) return fail("cannot be opened");
  // The check looks at what was opened, so a file swapped in after it cannot pass.
  auto* native = dynamic_cast<Processor::win32_file*>(file.get());
  struct stat st {};
  if (!native || ::fstat(native->descriptor(), &st) != 0) return fail("not a file of this system");
  // Known before the checks, so that a refusal can name the file.
  if (info) {
    info->size = static_cast<uint64_t>(st.st_size);
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(native->descriptor());
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    info->path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail("owned by user " + std::to_string(st.st_uid) + ", neither this user (" + std::to_string(::geteuid()) +
                ") nor root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(kUntrustedWriters);
  // In a folder another user may change, even a file of ours or root's is theirs
  // to choose: the folders are held to the registry store's rule.
  if (std::string folderWhy; !inTrustedFolder(native->descriptor(), st, &folderWhy)) return fail(folderWhy);
  // Logs, task scripts and settings are small; a file past this is no such file.
  if (headBytes == 0 && static_cast<uint64_t>(st.st_size) > kMaxTrustedFileBytes) return fail("too large");
  return file;
}

bool readOpened(Processor::ri_file* opened, i_dir& dir, std::string& bytes, std::string* why, TrustedFileInfo* info,
                size_t headBytes) {
  std::unique_ptr<Processor::ri_file> file = checkOpened(opened, dir, why, info, headBytes);
  if (!file) return false;
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    dir.resetError();
    return false;
  };
  bytes.clear();
  char buffer[65536];
  for (;;) {
    size_t count = 0;
    const size_t want = headBytes != 0 ? std::min(sizeof buffer, headBytes - bytes.size()) : sizeof buffer;
    if (want == 0) break;
    bool ok = file->read(buffer, want, count);
    bytes.append(buffer, count);
    // The file may still grow while it is read.
    if (bytes.size() > kMaxTrustedFileBytes) return fail("too large");
    if (!ok || file->failed()) {
      if (file->at_end()) break;
      return fail("cannot be read");
    }
    if (count == 0) break;
  }
  return true;
}

} // namespace

std::unique_ptr<Processor::ri_file> openTrustedFile(i_dir& dir, i_dir::iterator* entry, std::string* why,
                                                    TrustedFileInfo* info) {
  const uint32_t kind = entry->kind();
  if (kind != Processor::kEntryFile) {
    if (why) *why = kind == Processor::kEntryFileLink ? "a link" : "not a regular file";
    return nullptr;
  }
  return checkOpened(dir.open_read(entry, false), dir, why, info, 0);
}

bool readTrustedFile(i_dir& dir, i_dir::iterator* entry, std::string& bytes, std::string* why, TrustedFileInfo* info,
                     size_t headBytes) {
  const uint32_t kind = entry->kind();
  if (kind != Processor::kEntryFile) {
    if (why) *why = kind == Processor::kEntryFileLink ? "a link" : "not a regular file";
    return false;
  }
  return readOpened(dir.open_read(entry, false), dir, bytes, why, info, headBytes);
}

bool readTrustedFile(i_dir& dir, const char16_t* name, std::string& bytes, std::string* why) {
  // Looked up first, so that a link in the name's place is passed over.
  std::unique_ptr<i_dir::iterator> entry(dir.find(name));
  if (!entry || entry->failed()) {
    if (why) *why = "cannot be opened";
    dir.resetError();
    return false;
  }
  return readTrustedFile(dir, entry.get(), bytes, why);
}

} // namespace Kestrion
