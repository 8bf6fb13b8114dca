/*
 * Serves the backup, restore and security requests that reach a directory or its iterator. Each
 * handler compares the request's code, casts the request to the matching struct and turns a name
 * into a system path before passing the work on to backupObject, restoreObject or file_security.
 * The answer true means the code was recognised, even when the work failed; the outcome itself is
 * left as the error state of the directory or iterator. An unknown code gets false and changes
 * nothing.
 */
#include "agent/fs/BackupControl.h"

#include "agent/fs/FileBackup.h"
#include "agent/fs/FileSecurity.h"
#include "agent/fs/NtDirectory.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/lasterror/LastError.h"

#include <cerrno>
#include <new>

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x46534234;  // this file's raising sites

// The system path of `name` below the directory (null: the directory).
bool systemPathOf(winnt_dir& dir, const char16_t* name, std::string& posix, uint32_t& win32Error) {
  std::u16string longPath;
  // Set before long_path so that an early false still carries a code; DrivePathToPosix gets the
  // same variable for its own failures.
  win32Error = 3;  // ERROR_PATH_NOT_FOUND
  if (!dir.long_path(name ? name : u".", false, longPath)) return false;
  return platform::DrivePathToPosix(longPath, posix, win32Error);
}

bool handleDirectory(winnt_dir& dir, control_request* request) {
  const uint32_t code = request->code;
  std::string posix;
  uint32_t win32Error = 0;
  if (code == kControlBackup) {
    auto* r = reinterpret_cast<BackupControlRequest*>(request);
    const char16_t* name = nullptr;
    // An identifier of another type, or none, leaves name null, and the request then means the
    // directory itself.
    if (auto* id = dynamic_cast<const the_identifier*>(r->request.identifier)) name = id->path();
    if (!systemPathOf(dir, name, posix, win32Error)) {
      dir.setError(fsTag(kSource, 1), kFsOpenError);
      return true;
    }
    dir.setError(backupObject(posix, r->request));
    return true;
  }
  if (code == kControlRestore) {
    auto* r = reinterpret_cast<RestoreControlRequest*>(request);
    if (!systemPathOf(dir, r->request.name, posix, win32Error)) {
      dir.setError(fsTag(kSource, 2), kFsCreateError);
      return true;
    }
    dir.setError(restoreObject(posix, r->request));
    return true;
  }
  if (code == controlCode("SRSQ")) {
    auto* r = reinterpret_cast<SecurityWriteRequest*>(request);
    // Unlike restore, a null name is refused here instead of standing for the directory.
    if (!r->name || !systemPathOf(dir, r->name, posix, win32Error)) {
      dir.setError(fsTag(kSource, 3), kFsCreateError);
      return true;
    }
    file_security security;
    if (!security.fromBlock(r->block, r->size)) {
      // A block whose lengths run past its size is refused whole.
      dir.setError(fsTag(kSource, 4), kFsWriteError);
      return true;
    }
    int err = 0;
    if (!security.write(posix, &err)) {
      dir.setError(posixFailure(fsTag(kSource, 5), err, kFsAccessDenied, "SetFileSecurityW"));
      return true;
    }
    dir.clearError();
    return true;
  }
  return false;
}

bool handleIterator(winnt_dir::iterator& it, control_request* request) {
  if (request->code != controlCode("GRSQ")) return false;
  // The iterator keeps its earlier error, and the requester's block and size stay untouched.
  if (it.failed()) return true;
  auto* r = reinterpret_cast<SecurityReadRequest*>(request);
  file_security security;
  security.read(it.entry_path());
  auto block = security.toBlock();
  // The nothrow form turns exhausted memory into an error on the iterator instead of an exception
  // passing through the handler.
  auto* bytes = new (std::nothrow) uint8_t[block.size()];
  if (!bytes) {
    it.setError(fsTag(kSource, 6), kFsNoMemory);
    return true;
  }
  std::copy(block.begin(), block.end(), bytes);
  r->block = bytes;
  r->size = block.size();
  return true;
}

} // namespace

void install_backup_requests() {
  set_winnt_control_handler(handleDirectory);
  set_winnt_iterator_control_handler(handleIterator);
}

} // namespace Processor
