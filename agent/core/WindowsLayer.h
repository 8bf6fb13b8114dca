#pragma once
// The one process-wide layer through which the agent reaches the Windows
// functions it uses. Texts are UTF-16; on Linux the operations run over the
// platform layer (registry store, files, environment, posix_spawn, dlopen).
// Operations with no Linux meaning (windows, messages, menus, clipboard) fail
// as Windows does for a missing function: 0 with ERROR_CALL_NOT_IMPLEMENTED.
// Every operation sets the last error (platform::GetLastError) as Windows does.
#include "platform/registry/Registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Windows {

using platform::HKEY;
using platform::REGSAM;
using HMODULE = void*;
using HWND = void*;
using BOOL = int;

inline constexpr uint32_t LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;

struct ProcessInformation {
  pid_t processId = 0;
};

class LayerNT {
public:
  virtual ~LayerNT();

  // Windows and messages: no Linux meaning.
  virtual intptr_t SendMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
  virtual BOOL PostMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
  virtual uint32_t RegisterClipboardFormat(const char16_t* name);
  virtual BOOL AppendMenu(void* menu, uint32_t flags, uintptr_t id, const char16_t* text);
  virtual BOOL SetWindowText(HWND window, const char16_t* text);

  // Files and directories.
  virtual uint32_t GetCurrentDirectory(uint32_t count, char16_t* buffer);
  virtual BOOL SetCurrentDirectory(const char16_t* path);
  virtual BOOL CreateDirectory(const char16_t* path, const void* securityAttributes);
  virtual BOOL RemoveDirectory(const char16_t* path);
  virtual BOOL DeleteFile(const char16_t* path);
  virtual BOOL MoveFile(const char16_t* from, const char16_t* to);
  virtual uint32_t GetTempPath(uint32_t count, char16_t* buffer);

  // Registry: names and string data in UTF-16, sizes in bytes of the UTF-16 form.
  virtual uint32_t RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, REGSAM sam, HKEY* result);
  virtual uint32_t RegCreateKeyEx(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* className,
                                  uint32_t options, REGSAM sam, const void* securityAttributes, HKEY* result,
                                  uint32_t* disposition);
  virtual uint32_t RegCloseKey(HKEY key);
  // `nameCount` in units, as RegEnumKeyExW counts them.
  virtual uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount);
  virtual uint32_t RegDeleteKey(HKEY key, const char16_t* subKey);
  virtual uint32_t RegSetValueEx(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                                 const uint8_t* data, uint32_t dataSize);
  virtual uint32_t RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                                   uint8_t* data, uint32_t* dataSize);
  virtual uint32_t RegDeleteValue(HKEY key, const char16_t* valueName);
  virtual uint32_t RegDeleteKeyEx(HKEY key, const char16_t* subKey, REGSAM sam, uint32_t reserved);

  // Environment. Results in units, terminator included where Windows counts it.
  virtual uint32_t ExpandEnvironmentStrings(const char16_t* source, char16_t* buffer, uint32_t count);
  virtual uint32_t GetEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t count);
  virtual BOOL SetEnvironmentVariable(const char16_t* name, const char16_t* value);

  // Libraries by absolute path only: a bare name is never searched for.
  virtual HMODULE LoadLibrary(const char16_t* path);
  virtual HMODULE LoadLibraryEx(const char16_t* path, void* file, uint32_t flags);
  virtual BOOL FreeLibrary(HMODULE module);
  virtual void* GetProcAddress(HMODULE module, const char* name);

  // The program is the application name, or the first argument of the command
  // line; either way an absolute path. The command line is split by the
  // Windows rules and passed as an argument vector: no shell sees it.
  virtual BOOL CreateProcess(const char16_t* applicationName, const char16_t* commandLine,
                             const char16_t* currentDirectory, ProcessInformation* information);
  // Only the running executable (module null).
  virtual uint32_t GetModuleFileName(HMODULE module, char16_t* buffer, uint32_t count);
};

// The NT line's version value (high bit clear): the kernel's major and minor.
uint32_t GetVersion();
// The layer that GetVersion selects; the Linux build is always on the NT line.
LayerNT* createLayer();
// The process-wide layer, made on first use.
LayerNT& layer();

// The Windows rules for splitting a command line into arguments: white space
// separates; double quotes group; 2n backslashes before a quote give n and the
// quote is special, 2n+1 give n and a literal quote; "" inside quotes gives ".
std::vector<std::u16string> splitCommandLine(const std::u16string& commandLine);

} // namespace Windows
