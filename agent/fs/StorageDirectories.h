#pragma once
// The product's storage directories: a tree maker\storage\sub-path under the
// machine-wide and the per-user application-data folders, joined into one
// union directory.
#include "agent/fs/DirectoryInterfaces.h"

namespace Processor {

// Where the lookups start: the current directory and the directory of the
// agent's executable. Unset, they are the directory layer's current
// directory and the executable's folder; tests install their own. Each
// answers a new directory or null.
struct StorageRoots {
  i_dir* (*currentDirectory)() = nullptr;
  i_dir* (*moduleDirectory)() = nullptr;
};
void setStorageRoots(const StorageRoots& roots);

// Creates `name` in `parent`; true when it exists afterwards.
bool ensureDirectory(i_dir* parent, const char16_t* name, const security_source* attributes);
// True when a file can be created and removed in `dir`.
bool isWritableDirectory(i_dir* dir);

// The storage directory `subPath` (may be empty) as the union of the
// machine-wide and the per-user trees; null when none can be opened. `name1`
// is the maker's name (catalogue text 214), `name2` the storage directory
// name (the setting storage_dir_name). The caller owns the answer.
i_dir* openStorageUnionDir(void* object, const char16_t* name1, const char16_t* name2, const char16_t* subPath,
                           const security_source* attributes);
// The per-user storage directory alone.
i_dir* openStorageDir(void* object, const char16_t* name1, const char16_t* name2, const char16_t* subPath,
                      const security_source* attributes);
// The directory that holds the agent's executable, or null.
i_dir* openModuleDir();
inline i_dir* openModuleFile() { return openModuleDir(); }

} // namespace Processor
