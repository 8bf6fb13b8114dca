#pragma once
// The calls through which the file layer changes what is on the disk, in one
// table so that a test can watch every write, flush, rename and removal (and
// rebuild what a power loss would leave). Each entry answers like the system
// call it stands for.
#include <sys/types.h>

namespace Processor {

struct FsCalls {
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t length, off_t offset);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  // rename that fails with EEXIST on an existing target
  int (*rename_noreplace)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // The same beside a folder handle: names inside a mapped tree are made,
  // moved and removed in their folder opened beneath the tree.
  int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
  int (*renameat_noreplace)(int fromDir, const char* from, int toDir, const char* to);
  int (*unlinkat)(int dir, const char* name, int flags);
};

// The table in use: the system's calls unless a test replaced entries.
FsCalls& fsCalls();
// The system's own calls.
const FsCalls& systemFsCalls();

} // namespace Processor
