/*
 * Holds the system calls that change the disk in a constant table, and a changeable copy that
 * starts out equal to it.
 */
#include "agent/fs/FsCalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace Processor {

namespace {

int renameNoReplace(const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }

int renameAtNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
}
const FsCalls kSystem = {::write,  ::pwrite,         ::ftruncate,       ::fallocate, ::fsync,
                         ::rename, renameNoReplace, ::unlink,          ::renameat,  renameAtNoReplace,
                         ::unlinkat};

} // namespace

const FsCalls& systemFsCalls() { return kSystem; }

// The reference leads to one table shared by the whole process, so a replaced entry stays in force
// until it is put back.
FsCalls& fsCalls() {
  static FsCalls calls = kSystem;
  return calls;
}

} // namespace Processor
