#include "agent/fs/FsCalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace Processor {

namespace {

int renameNoReplace(const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }

const FsCalls kSystem = {::write, ::pwrite, ::ftruncate, ::fallocate, ::fsync, ::rename, renameNoReplace, ::unlink};

} // namespace

const FsCalls& systemFsCalls() { return kSystem; }

FsCalls& fsCalls() {
  static FsCalls calls = kSystem;
  return calls;
}

} // namespace Processor
