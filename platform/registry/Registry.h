#pragma once
// The Windows registry calls, over the file-backed store (RegistryStore.h), for
// code ported from Windows. Texts are UTF-8 and every size is a byte count
// (name sizes count the terminating NUL on input, not on output, as the A calls do).
// Every call returns ERROR_SUCCESS or the Win32 error code Windows would give.
//
// Not modelled: security attributes, key classes (always empty), volatile keys
// (stored like the others), the 32/64-bit views (KEY_WOW64_* are ignored) and
// per-key write times (always 0). A handle names its key by path: after the key is
// deleted the handle answers ERROR_KEY_DELETED.
#include "platform/lasterror/Win32Errors.h"
#include "platform/registry/RegistryStore.h"

#include <cstdint>

namespace platform {

struct RegistryHandle;
typedef RegistryHandle* HKEY;
typedef uint32_t REGSAM;

namespace registry_detail {
extern RegistryHandle predefinedClassesRoot;
extern RegistryHandle predefinedCurrentUser;
extern RegistryHandle predefinedLocalMachine;
} // namespace registry_detail

// Constant addresses, so they are usable from static initialisers of other files.
inline constexpr HKEY HKEY_CLASSES_ROOT = &registry_detail::predefinedClassesRoot;
inline constexpr HKEY HKEY_CURRENT_USER = &registry_detail::predefinedCurrentUser;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &registry_detail::predefinedLocalMachine;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = 0x20019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr uint32_t REG_OPTION_VOLATILE = 0x1;
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Handles of the predefined keys need no closing (RegCloseKey accepts them).
// A handle checks its access mask as Windows does: querying and enumerating values
// need KEY_QUERY_VALUE, setting and deleting them KEY_SET_VALUE, enumerating
// subkeys KEY_ENUMERATE_SUB_KEYS, creating a subkey through it KEY_CREATE_SUB_KEY.

uint32_t RegOpenKeyEx(HKEY key, const char* subKey, uint32_t options, REGSAM samDesired, HKEY* result);
uint32_t RegCreateKeyEx(HKEY key, const char* subKey, uint32_t reserved, const char* className, uint32_t options,
                        REGSAM samDesired, const void* securityAttributes, HKEY* result, uint32_t* disposition);
uint32_t RegCloseKey(HKEY key);

// `valueName` null or "": the default value. With `data` null, `*dataSize` gets
// the size; with a buffer too small, ERROR_MORE_DATA and `*dataSize` the size.
uint32_t RegQueryValueEx(HKEY key, const char* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize);
uint32_t RegSetValueEx(HKEY key, const char* valueName, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t dataSize);
uint32_t RegDeleteValue(HKEY key, const char* valueName);

// Deletes a subkey without subkeys of its own (else ERROR_ACCESS_DENIED).
uint32_t RegDeleteKey(HKEY key, const char* subKey);
uint32_t RegDeleteKeyEx(HKEY key, const char* subKey, REGSAM samDesired, uint32_t reserved);

// Subkeys in case-insensitive name order, values in the order they were first stored;
// ERROR_NO_MORE_ITEMS past the last. A name buffer too small gives ERROR_MORE_DATA
// and leaves `*nameSize` as it was; a data buffer too small gives ERROR_MORE_DATA
// with the name returned and `*dataSize` set to the size.
uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* reserved,
                      char* className, uint32_t* classSize, uint64_t* lastWriteTime);
uint32_t RegEnumValue(HKEY key, uint32_t index, char* valueName, uint32_t* valueNameSize, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize);

} // namespace platform
