#pragma once
// Inside the registry layer: hive files and places in them.
#include "platform/lasterror/Win32Errors.h"
#include "platform/registry/RegistryStore.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry_detail {

// A key: its hive file and its path from the hive's root. The first `fixedDepth`
// components always exist (HKEY_CLASSES_ROOT's "SOFTWARE\Classes").
struct Location {
    std::string hiveFile;
    std::vector<std::string> path;
    size_t fixedDepth = 0;
};

// The text form of a hive (described in platform/README.md).
std::string SerializeHive(const RegistryKey& root);
// False when the text is damaged; `root` is then unspecified and `why`, when
// given, says where.
bool ParseHive(std::string_view text, RegistryKey* root, std::string* why = nullptr);

// Tells the hive failure observer of a hive that cannot be used, and answers `error`.
uint32_t TellUnusable(const std::string& file, uint32_t error, const std::string& reason);

// Reads a hive file; a missing file is an empty hive, a damaged one ERROR_REGISTRY_CORRUPT.
uint32_t LoadHive(const std::string& file, RegistryKey* root);
// Locks the hive, loads it, lets `change` edit it and, on ERROR_SUCCESS, replaces the
// file atomically when the text changed. Creates the folder (0700) when missing.
uint32_t UpdateHive(const std::string& file, const std::function<uint32_t(RegistryKey& root)>& change);

// The key at `loc` in a loaded hive, or null. Missing fixed components read as an empty key.
const RegistryKey* FindKey(const RegistryKey& root, const Location& loc);
// The key at `loc`, created with its parents when `create`; null when missing.
RegistryKey* FindOrCreateKey(RegistryKey& root, const Location& loc, bool create, bool* created);

// Reads the hive of `loc` and hands the key to `read`; ERROR_FILE_NOT_FOUND when it is missing.
// `missingKey` is the answer when the key is not there.
uint32_t ReadAt(const Location& loc, const std::function<uint32_t(const RegistryKey& key)>& read,
                uint32_t missingKey = ERROR_FILE_NOT_FOUND);
// UpdateHive with the key at `loc` (see RegistryStore::Update).
uint32_t UpdateAt(const Location& loc, bool create, const std::function<uint32_t(RegistryKey& key)>& change,
                  uint32_t missingKey = ERROR_FILE_NOT_FOUND);

// Deletes the key at `loc` (only without subkeys unless `withSubkeys`); a root is refused.
uint32_t DeleteKeyAt(const Location& loc, bool withSubkeys);

// A location below `base`; false for a path with a NUL byte.
bool Descend(const Location& base, std::string_view subPath, Location* out);

// Length of the well-formed UTF-8 sequence at `s[i]`, 0 when the byte there starts none.
size_t Utf8SequenceLength(std::string_view s, size_t i);
// Appends the name as compared: upper-cased code points; a byte outside well-formed UTF-8 stands
// for itself above the code point range, so it never equals a character.
void AppendFoldedName(std::string_view name, std::u32string* out);
// A hash of the name as compared: names RegistryNamesEqual calls equal hash alike.
size_t HashName(std::string_view name);

} // namespace platform::registry_detail
