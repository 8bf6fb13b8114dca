#pragma once
// The file-backed registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER each live in
// one hive file; HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on
// Windows without per-user classes.
//
// Key and value names compare case-insensitively and keep the spelling they were
// first stored with. Texts are UTF-8. Every change is one locked read-modify-write
// of the whole hive file, replaced atomically, so several processes may write at once.
// Every operation returns ERROR_SUCCESS or a Win32 error code, which it also stores
// as the last error on failure.
#include "platform/lasterror/Win32Errors.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

enum class RegistryRoot { LocalMachine, CurrentUser, ClassesRoot };

// Windows' limits: a key lies at most 512 levels below its hive's root, and a key
// name has at most 255 characters (UTF-16 units). A hive beyond them is damaged;
// a path beyond them is refused with ERROR_INVALID_PARAMETER.
inline constexpr size_t kMaxRegistryKeyDepth = 512;
// The longest a change waits for a hive's lock that other processes hold without
// changing the hive (each change of the hive starts the wait anew, so writers
// queued behind each other all get their turn): it is then refused with
// ERROR_TIMEOUT, told to the hive failure observer.
inline constexpr std::chrono::seconds kRegistryLockWait{10};
inline constexpr size_t kMaxRegistryKeyNameLength = 255;

// Length of a name in UTF-16 units (a byte outside well-formed UTF-8 counts as one).
size_t RegistryNameLength(std::string_view name);

// Case-insensitive comparison of key and value names (Unicode simple upper case).
bool RegistryNamesEqual(std::string_view a, std::string_view b);
bool RegistryNameLess(std::string_view a, std::string_view b);

struct RegistryValue {
    std::string name;  // empty: the key's default value
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;  // exactly the bytes stored

    bool operator==(const RegistryValue&) const = default;
};

// One key and everything below it.
struct RegistryKey {
    std::string name;
    std::vector<RegistryValue> values;  // in the order they were first stored
    std::vector<RegistryKey> subkeys;   // sorted by RegistryNameLess (AddSubkey keeps it so; lookups rely on it)

    RegistryKey* FindSubkey(std::string_view subName);
    const RegistryKey* FindSubkey(std::string_view subName) const;
    // The existing subkey of that name, or a new one. References to other
    // subkeys of this key do not survive the call.
    RegistryKey& AddSubkey(std::string_view subName, bool* created = nullptr);
    bool RemoveSubkey(std::string_view subName);

    RegistryValue* FindValue(std::string_view valueName);
    const RegistryValue* FindValue(std::string_view valueName) const;
    // Replaces type and data of an existing value (keeping its spelling) or appends one.
    void SetValue(std::string_view valueName, uint32_t type, std::vector<uint8_t> data);
    bool RemoveValue(std::string_view valueName);

    bool operator==(const RegistryKey&) const = default;
};

// A key path split at backslashes; empty components are dropped, so "" is the
// key itself. False when the path holds a NUL byte.
bool SplitRegistryPath(std::string_view keyPath, std::vector<std::string>* components);
// True when a key at `path` (components from the hive's root) keeps within the limits above.
bool WithinRegistryLimits(const std::vector<std::string>& path);

namespace registry_detail {
struct Location;
}

// Told of every hive file that is there but cannot be used (damaged, refused
// for its owner, mode, type or size, a link, a failed read), or whose folder
// or lock file is refused (see platform/README.md) or whose lock another
// process held past kRegistryLockWait, with the answer
// the calls give (ERROR_REGISTRY_CORRUPT, ERROR_ACCESS_DENIED, ...) and the
// store's reason in words, so that a program can name the file: its callers
// see only the code. It may be called from any thread, once per failed read.
// Set it once at start-up, before any thread runs.
using HiveFailureObserver = void (*)(const char* hiveFile, uint32_t error, const char* reason);
void SetHiveFailureObserver(HiveFailureObserver observer);

class RegistryStore {
public:
    // Folders from the environment at construction: $VSO_REGISTRY_DIR (default
    // /var/lib/vessora/registry when unset or empty) and UserConfigDir() +
    // "/vessora/registry". A relative $VSO_REGISTRY_DIR is refused: every call on
    // the machine's hive answers ERROR_ACCESS_DENIED, told to the hive failure
    // observer with SystemDirRefusal().
    RegistryStore();
    RegistryStore(std::string systemDir, std::string userDir);

    const std::string& SystemDir() const { return m_systemDir; }
    // Why the machine's folder is not used; empty when it is.
    const std::string& SystemDirRefusal() const { return m_systemDirRefusal; }
    const std::string& UserDir() const { return m_userDir; }
    // The hive file that holds `root` (empty when the user folder is unknown).
    std::string HivePath(RegistryRoot root) const;

    uint32_t KeyExists(RegistryRoot root, std::string_view keyPath) const;
    uint32_t CreateKey(RegistryRoot root, std::string_view keyPath, bool* created = nullptr);
    // Like RegDeleteKey: a key that still has subkeys is refused with ERROR_ACCESS_DENIED.
    uint32_t DeleteKey(RegistryRoot root, std::string_view keyPath);
    uint32_t DeleteTree(RegistryRoot root, std::string_view keyPath);

    uint32_t QueryValue(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                        RegistryValue* out) const;
    // Creates the key (and its parents) when missing.
    uint32_t SetValue(RegistryRoot root, std::string_view keyPath, std::string_view valueName, uint32_t type,
                      const void* data, size_t size);
    uint32_t DeleteValue(RegistryRoot root, std::string_view keyPath, std::string_view valueName);

    uint32_t EnumSubkeys(RegistryRoot root, std::string_view keyPath, std::vector<std::string>* names) const;
    uint32_t EnumValues(RegistryRoot root, std::string_view keyPath, std::vector<RegistryValue>* values) const;
    // A copy of the key and everything below it.
    uint32_t ReadKey(RegistryRoot root, std::string_view keyPath, RegistryKey* out) const;

    // Typed access. Strings are stored with one terminating NUL and read up to the
    // first NUL. A value of another type gives ERROR_UNSUPPORTED_TYPE, a number of
    // another size ERROR_INVALID_DATA. A multi-string holds no empty text and no NUL
    // (ERROR_INVALID_PARAMETER), since readers stop at the first empty one.
    uint32_t GetString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                       std::string* out) const;  // REG_SZ or REG_EXPAND_SZ, not expanded
    uint32_t SetString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                       std::string_view text, uint32_t type = REG_SZ);
    uint32_t GetDword(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                      uint32_t* out) const;
    uint32_t SetDword(RegistryRoot root, std::string_view keyPath, std::string_view valueName, uint32_t value);
    uint32_t GetQword(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                      uint64_t* out) const;
    uint32_t SetQword(RegistryRoot root, std::string_view keyPath, std::string_view valueName, uint64_t value);
    uint32_t GetBinary(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                       std::vector<uint8_t>* out) const;
    uint32_t SetBinary(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                       const std::vector<uint8_t>& data);
    uint32_t GetMultiString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                            std::vector<std::string>* out) const;
    uint32_t SetMultiString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                            const std::vector<std::string>& texts);

    // One locked read-modify-write of the hive holding `keyPath`. `change` gets the
    // key at `keyPath` (created when `create`, else ERROR_FILE_NOT_FOUND when missing)
    // and answers ERROR_SUCCESS to save; any other answer abandons the change and
    // is returned. Nothing is written when the hive comes out unchanged.
    uint32_t Update(RegistryRoot root, std::string_view keyPath, bool create,
                    const std::function<uint32_t(RegistryKey& key)>& change);

    // Where `keyPath` of `root` lives; for the Windows-named calls, which keep it in a handle.
    uint32_t Locate(RegistryRoot root, std::string_view keyPath, registry_detail::Location* out) const;

private:
    std::string m_systemDir;
    std::string m_systemDirRefusal;
    std::string m_userDir;
};

} // namespace platform
