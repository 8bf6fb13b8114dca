#pragma once
// The one process-wide layer through which the agent reaches the Windows
// functions it uses, one virtual operation per function in a fixed order.
// Texts are UTF-16; on Linux the operations run over the platform layer
// (registry store, files, environment, posix_spawn, dlopen, ICU locale data).
// Operations with no Linux meaning (windows, messages, menus, clipboard,
// fonts, dialogs, help, the shell and the tray) fail as Windows does for a
// missing function: 0 with ERROR_CALL_NOT_IMPLEMENTED. Every operation sets
// the last error (platform::GetLastError) as Windows does.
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
using HANDLE = void*;
using BOOL = int;
using LCID = uint32_t;

inline constexpr uint32_t LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// File attributes.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1, FILE_ATTRIBUTE_HIDDEN = 0x2,
                          FILE_ATTRIBUTE_DIRECTORY = 0x10, FILE_ATTRIBUTE_NORMAL = 0x80,
                          INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// CreateFile.
inline constexpr uint32_t GENERIC_READ = 0x80000000, GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, OPEN_ALWAYS = 4,
                          TRUNCATE_EXISTING = 5;
// MoveFileEx.
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 1, MOVEFILE_COPY_ALLOWED = 2;
// GetDriveType.
inline constexpr uint32_t DRIVE_UNKNOWN = 0, DRIVE_NO_ROOT_DIR = 1, DRIVE_REMOVABLE = 2, DRIVE_FIXED = 3,
                          DRIVE_REMOTE = 4, DRIVE_CDROM = 5, DRIVE_RAMDISK = 6;
// CreateProcess.
inline constexpr uint32_t CREATE_UNICODE_ENVIRONMENT = 0x400;
// GetTimeFormat / GetDateFormat.
inline constexpr uint32_t TIME_NOMINUTESORSECONDS = 1, TIME_NOSECONDS = 2, TIME_NOTIMEMARKER = 4,
                          TIME_FORCE24HOURFORMAT = 8;
inline constexpr uint32_t DATE_SHORTDATE = 1, DATE_LONGDATE = 2;
// Locales and locale information.
inline constexpr LCID LOCALE_USER_DEFAULT = 0x400, LOCALE_SYSTEM_DEFAULT = 0x800, LOCALE_INVARIANT = 0x7F;
inline constexpr uint32_t LOCALE_NOUSEROVERRIDE = 0x80000000, LOCALE_RETURN_NUMBER = 0x20000000;
inline constexpr uint32_t LOCALE_SDECIMAL = 0x0E, LOCALE_STHOUSAND = 0x0F, LOCALE_SGROUPING = 0x10,
                          LOCALE_IDIGITS = 0x11, LOCALE_ILZERO = 0x12, LOCALE_SNATIVEDIGITS = 0x13,
                          LOCALE_SDATE = 0x1D, LOCALE_STIME = 0x1E, LOCALE_SSHORTDATE = 0x1F,
                          LOCALE_SLONGDATE = 0x20, LOCALE_S1159 = 0x28, LOCALE_S2359 = 0x29,
                          LOCALE_SISO639LANGNAME = 0x59, LOCALE_SISO3166CTRYNAME = 0x5A,
                          LOCALE_SENGLANGUAGE = 0x1001, LOCALE_SENGCOUNTRY = 0x1002,
                          LOCALE_STIMEFORMAT = 0x1003, LOCALE_IDEFAULTANSICODEPAGE = 0x1004,
                          LOCALE_INEGNUMBER = 0x1010;
// Bound entry points.
inline constexpr uint32_t SHGFI_PIDL = 0x8, NIF_TIP = 0x4, NIF_INFO = 0x10, SEE_MASK_CLASSNAME = 0x1,
                          SPI_GETNONCLIENTMETRICS = 41, MF_BITMAP = 0x4;
inline constexpr uint32_t FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;

inline constexpr size_t MAX_PATH = 260;

struct Point {
  int32_t x = 0, y = 0;
};

struct Message {
  HWND window = nullptr;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  uint32_t time = 0;
  Point point;
};

template <class C>
struct WindowClassT {
  uint32_t size = sizeof(WindowClassT);
  uint32_t style = 0;
  void* windowProc = nullptr;
  int32_t classExtra = 0, windowExtra = 0;
  HMODULE instance = nullptr;
  HANDLE icon = nullptr, cursor = nullptr, background = nullptr;
  const C* menuName = nullptr;
  const C* className = nullptr;
  HANDLE smallIcon = nullptr;
};
using WindowClass = WindowClassT<char16_t>;

// Times are FILETIME values: 100 ns units since 1601-01-01 UTC.
template <class C>
struct FindDataT {
  uint32_t fileAttributes = 0;
  uint64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;
  uint32_t fileSizeHigh = 0, fileSizeLow = 0;
  uint32_t reserved0 = 0, reserved1 = 0;
  C fileName[MAX_PATH] = {};
  C alternateFileName[14] = {};
};
using FindData = FindDataT<char16_t>;
using FindDataA = FindDataT<char>;

template <class C>
struct StartupInfoT {
  uint32_t size = sizeof(StartupInfoT);
  C* reserved = nullptr;
  C* desktop = nullptr;
  C* title = nullptr;
  uint32_t x = 0, y = 0, xSize = 0, ySize = 0, xCountChars = 0, yCountChars = 0, fillAttribute = 0, flags = 0;
  uint16_t showWindow = 0, reserved2Size = 0;
  uint8_t* reserved2 = nullptr;
  HANDLE stdInput = nullptr, stdOutput = nullptr, stdError = nullptr;
};
using StartupInfo = StartupInfoT<char16_t>;
using StartupInfoA = StartupInfoT<char>;

struct ProcessInformation {
  pid_t processId = 0;
  uint32_t threadId = 0;
};

struct SystemTime {
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
};

template <class C>
struct NumberFormatT {
  uint32_t numDigits = 0;
  uint32_t leadingZero = 0;
  uint32_t grouping = 0;  // 3, 32 (3;2;0), 0 ...
  C* decimalSep = nullptr;
  C* thousandSep = nullptr;
  uint32_t negativeOrder = 0;  // 0 "(1.1)", 1 "-1.1", 2 "- 1.1", 3 "1.1-", 4 "1.1 -"
};
using NumberFormat = NumberFormatT<char16_t>;
using NumberFormatA = NumberFormatT<char>;

struct SystemInfo {
  uint16_t processorArchitecture = 0;  // 0 x86, 5 ARM, 9 x64, 12 ARM64
  uint16_t reserved = 0;
  uint32_t pageSize = 0;
  void* minimumApplicationAddress = nullptr;
  void* maximumApplicationAddress = nullptr;
  uintptr_t activeProcessorMask = 0;
  uint32_t numberOfProcessors = 0;
  uint32_t processorType = 0;
  uint32_t allocationGranularity = 0;
  uint16_t processorLevel = 0, processorRevision = 0;
};

// Records of the operations that are missing on Linux are passed through
// untouched; their layouts are the callers' business.
struct NonClientMetrics;
struct LogFont;
struct TextMetric;
struct OpenFileName;
struct ShellExecuteInfo;
struct ShFileInfo;
struct ProcessEntry32;
struct ModuleEntry32;
struct NotifyIconData;
struct Credential;
using FontEnumProc = int (*)(const LogFont*, const TextMetric*, uint32_t fontType, intptr_t parameter);

// The entry points bound by name at start-up; null when the running system
// lacks the function. On Linux only RegDeleteKeyExW is bound (to the registry
// store); tests rebind the table to reach both paths of each operation.
struct EntryPoints {
  // shell32
  uintptr_t (*SHGetFileInfoW)(const char16_t*, uint32_t, ShFileInfo*, uint32_t, uint32_t) = nullptr;
  BOOL (*SHGetPathFromIDListW)(const void*, char16_t*) = nullptr;
  BOOL (*Shell_NotifyIconW)(uint32_t, NotifyIconData*) = nullptr;
  // version
  BOOL (*VerQueryValueW)(const void*, const char16_t*, void**, uint32_t*) = nullptr;
  uint32_t (*GetFileVersionInfoSizeW)(const char16_t*, uint32_t*) = nullptr;
  BOOL (*GetFileVersionInfoW)(const char16_t*, uint32_t, uint32_t, void*) = nullptr;
  // kernel32
  BOOL (*Process32FirstW)(HANDLE, ProcessEntry32*) = nullptr;
  BOOL (*Process32NextW)(HANDLE, ProcessEntry32*) = nullptr;
  BOOL (*Module32FirstW)(HANDLE, ModuleEntry32*) = nullptr;
  BOOL (*Process32First)(HANDLE, void*) = nullptr;
  BOOL (*Process32Next)(HANDLE, void*) = nullptr;
  BOOL (*Module32First)(HANDLE, void*) = nullptr;
  BOOL (*Wow64DisableWow64FsRedirection)(void**) = nullptr;
  BOOL (*Wow64RevertWow64FsRedirection)(void*) = nullptr;
  void (*GetNativeSystemInfo)(SystemInfo*) = nullptr;
  // advapi32
  BOOL (*CredWriteW)(const Credential*, uint32_t) = nullptr;
  BOOL (*CredReadW)(const char16_t*, uint32_t, uint32_t, Credential**) = nullptr;
  BOOL (*CredDeleteW)(const char16_t*, uint32_t, uint32_t) = nullptr;
  void (*CredFree)(void*) = nullptr;
  BOOL (*CredEnumerateW)(const char16_t*, uint32_t, uint32_t*, Credential***) = nullptr;
  BOOL (*CredMarshalCredentialW)(uint32_t, void*, char16_t**) = nullptr;
  BOOL (*CredUnmarshalCredentialW)(const char16_t*, uint32_t*, void**) = nullptr;
  uint32_t (*RegDeleteKeyExW)(HKEY, const char16_t*, REGSAM, uint32_t) = nullptr;
};

// The table as bound at start-up.
EntryPoints& entryPoints();
// Binds the table as start-up does (before the layer is created).
void bindEntryPoints();

class LayerNT {
public:
  virtual ~LayerNT();                                                                                  // 0

  // Windows, messages, dialogs, clipboard: missing on Linux.
  virtual uint16_t RegisterClassEx(const WindowClass* windowClass);                                    // 1
  virtual intptr_t DefWindowProc(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);    // 2
  virtual intptr_t GetWindowLong(HWND window, int32_t index);                                          // 3
  virtual intptr_t SetWindowLong(HWND window, int32_t index, intptr_t value);                          // 4
  virtual intptr_t SendMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);      // 5
  virtual BOOL SendNotifyMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);    // 6
  virtual BOOL PostMessage(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);          // 7
  virtual HWND CreateDialogIndirectParam(HMODULE instance, const void* dialogTemplate, HWND parent,
                                         void* dialogProc, intptr_t initParam);                        // 8
  virtual BOOL PeekMessage(Message* message, HWND window, uint32_t filterMin, uint32_t filterMax,
                           uint32_t remove);                                                           // 9
  virtual intptr_t DispatchMessage(const Message* message);                                            // 10
  virtual uint32_t RegisterClipboardFormat(const char16_t* name);                                      // 11
  virtual int32_t GetClipboardFormatName(uint32_t format, char16_t* buffer, int32_t count);            // 12

  // Files and directories. Find handles are closed with FindClose.
  virtual BOOL FindNextFile(HANDLE find, FindData* data);                                              // 13
  virtual HANDLE FindFirstFile(const char16_t* pattern, FindData* data);                               // 14
  virtual uint32_t GetCurrentDirectory(uint32_t count, char16_t* buffer);                              // 15
  virtual BOOL SetCurrentDirectory(const char16_t* path);                                              // 16
  // File handles are closed with CloseHandle.
  virtual HANDLE CreateFile(const char16_t* name, uint32_t access, uint32_t share, const void* security,
                            uint32_t creation, uint32_t flags, HANDLE templateFile);                   // 17
  virtual BOOL AppendMenu(void* menu, uint32_t flags, uintptr_t id, const char16_t* text);             // 18
  virtual BOOL ModifyMenu(void* menu, uint32_t position, uint32_t flags, uintptr_t id,
                          const char16_t* text);                                                       // 19
  virtual uint32_t FormatMessage(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                                 char16_t* buffer, uint32_t size, void* arguments);                    // 20
  virtual uint32_t GetTempPath(uint32_t count, char16_t* buffer);                                      // 21
  virtual uint32_t GetTempFileName(const char16_t* path, const char16_t* prefix, uint32_t unique,
                                   char16_t* buffer);                                                  // 22
  virtual uint32_t GetLogicalDriveStrings(uint32_t count, char16_t* buffer);                           // 23
  virtual uint32_t GetDriveType(const char16_t* root);                                                 // 24
  virtual uint32_t GetSystemDirectory(char16_t* buffer, uint32_t count);                               // 25
  virtual uint32_t GetWindowsDirectory(char16_t* buffer, uint32_t count);                              // 26
  virtual uint32_t GetShortPathName(const char16_t* longPath, char16_t* buffer, uint32_t count);       // 27
  virtual BOOL CreateDirectory(const char16_t* path, const void* securityAttributes);                  // 28
  virtual BOOL RemoveDirectory(const char16_t* path);                                                  // 29
  virtual uint32_t GetFileAttributes(const char16_t* name);                                            // 30
  virtual BOOL SetFileAttributes(const char16_t* name, uint32_t attributes);                           // 31
  virtual BOOL DeleteFile(const char16_t* path);                                                       // 32
  virtual BOOL CopyFile(const char16_t* from, const char16_t* to, BOOL failIfExists);                  // 33
  virtual BOOL MoveFile(const char16_t* from, const char16_t* to);                                     // 34
  virtual BOOL MoveFileEx(const char16_t* from, const char16_t* to, uint32_t flags);                   // 35
  virtual uint32_t GetFullPathName(const char16_t* name, uint32_t count, char16_t* buffer,
                                   char16_t** filePart);                                               // 36
  virtual BOOL SetWindowText(HWND window, const char16_t* text);                                       // 37
  // To the debug character sink, when one is installed.
  virtual void OutputDebugString(const char16_t* text);                                                // 38

  // Registry: names and string data in UTF-16, sizes in bytes of the UTF-16 form.
  virtual uint32_t RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, REGSAM sam,
                                HKEY* result);                                                         // 39
  virtual uint32_t RegCreateKeyEx(HKEY key, const char16_t* subKey, uint32_t reserved,
                                  const char16_t* className, uint32_t options, REGSAM sam,
                                  const void* securityAttributes, HKEY* result, uint32_t* disposition); // 40
  // Counts in units, terminator excluded on return.
  virtual uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount,
                                uint32_t* reserved, char16_t* className, uint32_t* classCount,
                                uint64_t* lastWriteTime);                                              // 41
  virtual uint32_t RegEnumValue(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount,
                                uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* dataSize); // 42
  virtual uint32_t RegDeleteKey(HKEY key, const char16_t* subKey);                                     // 43
  virtual uint32_t RegSetValueEx(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                                 const uint8_t* data, uint32_t dataSize);                              // 44
  virtual uint32_t RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                                   uint8_t* data, uint32_t* dataSize);                                 // 45
  virtual uint32_t RegDeleteValue(HKEY key, const char16_t* valueName);                                // 46

  // Fonts and system metrics: missing on Linux.
  virtual BOOL SystemParametersInfo(uint32_t action, uint32_t param, void* data, uint32_t winIni);     // 47
  virtual HANDLE CreateFontIndirect(const LogFont* font);                                              // 48
  virtual BOOL GetTextMetrics(HANDLE dc, TextMetric* metrics);                                         // 49
  virtual int32_t EnumFontFamiliesEx(HANDLE dc, LogFont* font, FontEnumProc callback, intptr_t parameter,
                                     uint32_t flags);                                                  // 50

  // Unknown %NAME% stays as written. Results in units, terminator included.
  virtual uint32_t ExpandEnvironmentStrings(const char16_t* source, char16_t* buffer, uint32_t count); // 51

  // File dialogs, keyboard and help: missing on Linux.
  virtual BOOL GetOpenFileName(OpenFileName* request);                                                 // 52
  virtual BOOL GetSaveFileName(OpenFileName* request);                                                 // 53
  virtual int16_t VkKeyScan(char16_t character);                                                       // 54
  virtual int16_t VkKeyScanEx(char16_t character, HANDLE keyboardLayout);                              // 55
  virtual BOOL WinHelp(HWND window, const char16_t* helpFile, uint32_t command, uintptr_t data);       // 56

  // Libraries by absolute path only: a bare name is never searched for.
  virtual HMODULE LoadLibrary(const char16_t* path);                                                   // 57
  virtual HMODULE LoadLibraryEx(const char16_t* path, void* file, uint32_t flags);                     // 58

  // The program is the application name, or the first argument of the command
  // line; either way an absolute path. The command line is split by the
  // Windows rules and passed as an argument vector: no shell sees it. The
  // environment block, when given, replaces the inherited one (UTF-16 with
  // CREATE_UNICODE_ENVIRONMENT, else bytes).
  virtual BOOL CreateProcess(const char16_t* applicationName, const char16_t* commandLine,
                             const void* processAttributes, const void* threadAttributes, BOOL inheritHandles,
                             uint32_t creationFlags, const void* environment, const char16_t* currentDirectory,
                             const StartupInfo* startupInfo, ProcessInformation* information);         // 59
  virtual void GetStartupInfo(StartupInfo* info);                                                      // 60
  // Counts in units, terminator included on success.
  virtual BOOL GetUserName(char16_t* buffer, uint32_t* count);                                         // 61
  virtual BOOL GetComputerName(char16_t* buffer, uint32_t* count);                                     // 62
  virtual BOOL SetComputerName(const char16_t* name);                                                  // 63
  // Only the running executable (module null).
  virtual uint32_t GetModuleFileName(HMODULE module, char16_t* buffer, uint32_t count);                // 64

  // Locale data and formats from ICU for the user's locale (LC_ALL, LC_MESSAGES, LANG).
  virtual int32_t GetLocaleInfo(LCID locale, uint32_t type, char16_t* buffer, int32_t count);          // 65
  virtual int32_t GetTimeFormat(LCID locale, uint32_t flags, const SystemTime* time, const char16_t* format,
                                char16_t* buffer, int32_t count);                                      // 66
  virtual int32_t GetDateFormat(LCID locale, uint32_t flags, const SystemTime* date, const char16_t* format,
                                char16_t* buffer, int32_t count);                                      // 67
  virtual int32_t GetNumberFormat(LCID locale, uint32_t flags, const char16_t* value,
                                  const NumberFormat* format, char16_t* buffer, int32_t count);        // 68

  // The shell: missing on Linux.
  virtual HMODULE ShellExecute(HWND window, const char16_t* operation, const char16_t* file,
                               const char16_t* parameters, const char16_t* directory, int32_t show);   // 69
  virtual BOOL ShellExecuteEx(ShellExecuteInfo* info);                                                 // 70

  // Bound entry points: 0 when unbound (the last error then ERROR_PROC_NOT_FOUND).
  virtual uintptr_t SHGetFileInfo(const char16_t* path, uint32_t attributes, ShFileInfo* info,
                                  uint32_t infoSize, uint32_t flags);                                  // 71
  virtual BOOL SHGetPathFromIDList(const void* idList, char16_t* path);                                // 72
  virtual BOOL Shell_NotifyIcon(uint32_t message, NotifyIconData* data);                               // 73
  virtual BOOL Process32First(HANDLE snapshot, ProcessEntry32* entry);                                 // 74
  virtual BOOL Process32Next(HANDLE snapshot, ProcessEntry32* entry);                                  // 75
  virtual BOOL Module32First(HANDLE snapshot, ModuleEntry32* entry);                                   // 76
  virtual uint32_t GetFileVersionInfoSize(const char16_t* name, uint32_t* handle);                     // 77
  virtual BOOL GetFileVersionInfo(const char16_t* name, uint32_t handle, uint32_t size, void* data);   // 78
  virtual BOOL VerQueryValue(const void* block, const char16_t* subBlock, void** buffer, uint32_t* size); // 79
  virtual BOOL CredWrite(const Credential* credential, uint32_t flags);                                // 80
  virtual BOOL CredRead(const char16_t* target, uint32_t type, uint32_t flags, Credential** credential); // 81
  virtual BOOL CredDelete(const char16_t* target, uint32_t type, uint32_t flags);                      // 82
  virtual void CredFree(void* buffer);                                                                 // 83
  virtual BOOL CredEnumerate(const char16_t* filter, uint32_t flags, uint32_t* count,
                             Credential*** credentials);                                               // 84
  virtual BOOL CredMarshalCredential(uint32_t type, void* credential, char16_t** marshaled);           // 85
  virtual BOOL CredUnmarshalCredential(const char16_t* marshaled, uint32_t* type, void** credential);   // 86

  // A handle from CreateFile; the text goes out as UTF-8.
  virtual BOOL WriteConsole(HANDLE output, const char16_t* text, uint32_t count, uint32_t* written,
                            void* reserved);                                                           // 87
  virtual uint32_t GetEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t count);     // 88
  virtual BOOL SetEnvironmentVariable(const char16_t* name, const char16_t* value);                    // 89
  // Without the entry point: RegDeleteKey with the key and subkey.
  virtual uint32_t RegDeleteKeyEx(HKEY key, const char16_t* subKey, REGSAM sam, uint32_t reserved);    // 90
  virtual BOOL Wow64DisableWow64FsRedirection(void** oldValue);                                        // 91
  virtual BOOL Wow64RevertWow64FsRedirection(void* oldValue);                                          // 92
  // Without the entry point: GetSystemInfo.
  virtual void GetNativeSystemInfo(SystemInfo* info);                                                  // 93

  // Calls outside the ordered table, the same on both lines.
  uint32_t RegCloseKey(HKEY key);
  BOOL FreeLibrary(HMODULE module);
  void* GetProcAddress(HMODULE module, const char* name);
  BOOL FindClose(HANDLE find);
  BOOL CloseHandle(HANDLE handle);
  BOOL ReadFile(HANDLE file, void* buffer, uint32_t size, uint32_t* read);
  BOOL WriteFile(HANDLE file, const void* buffer, uint32_t size, uint32_t* written);
  void GetSystemInfo(SystemInfo* info);
  // The short forms the agent uses.
  uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount) {
    return RegEnumKeyEx(key, index, name, nameCount, nullptr, nullptr, nullptr, nullptr);
  }
  BOOL CreateProcess(const char16_t* applicationName, const char16_t* commandLine,
                     const char16_t* currentDirectory, ProcessInformation* information) {
    return CreateProcess(applicationName, commandLine, nullptr, nullptr, 0, 0, nullptr, currentDirectory, nullptr,
                         information);
  }
};

// The Windows 9x line: every text and every record holding text goes through
// the ANSI code page (KN_ANSI_CODEPAGE, default 1252) on its way to the
// system and back, with the 9x byte-count rules. Characters the code page
// lacks become its default character.
class Layer9x : public LayerNT {
public:
  Layer9x();
  ~Layer9x() override;

  uint32_t GetCurrentDirectory(uint32_t count, char16_t* buffer) override;
  BOOL SetCurrentDirectory(const char16_t* path) override;
  BOOL FindNextFile(HANDLE find, FindData* data) override;
  HANDLE FindFirstFile(const char16_t* pattern, FindData* data) override;
  HANDLE CreateFile(const char16_t* name, uint32_t access, uint32_t share, const void* security,
                    uint32_t creation, uint32_t flags, HANDLE templateFile) override;
  uint32_t GetTempPath(uint32_t count, char16_t* buffer) override;
  uint32_t GetTempFileName(const char16_t* path, const char16_t* prefix, uint32_t unique,
                           char16_t* buffer) override;
  uint32_t GetLogicalDriveStrings(uint32_t count, char16_t* buffer) override;
  uint32_t GetDriveType(const char16_t* root) override;
  uint32_t GetSystemDirectory(char16_t* buffer, uint32_t count) override;
  uint32_t GetWindowsDirectory(char16_t* buffer, uint32_t count) override;
  uint32_t GetShortPathName(const char16_t* longPath, char16_t* buffer, uint32_t count) override;
  BOOL CreateDirectory(const char16_t* path, const void* securityAttributes) override;
  BOOL RemoveDirectory(const char16_t* path) override;
  uint32_t GetFileAttributes(const char16_t* name) override;
  BOOL SetFileAttributes(const char16_t* name, uint32_t attributes) override;
  BOOL DeleteFile(const char16_t* path) override;
  BOOL CopyFile(const char16_t* from, const char16_t* to, BOOL failIfExists) override;
  BOOL MoveFile(const char16_t* from, const char16_t* to) override;
  BOOL MoveFileEx(const char16_t* from, const char16_t* to, uint32_t flags) override;
  uint32_t GetFullPathName(const char16_t* name, uint32_t count, char16_t* buffer, char16_t** filePart) override;
  void OutputDebugString(const char16_t* text) override;
  uint32_t RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, REGSAM sam, HKEY* result) override;
  uint32_t RegCreateKeyEx(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* className,
                          uint32_t options, REGSAM sam, const void* securityAttributes, HKEY* result,
                          uint32_t* disposition) override;
  // The caller's counts are byte counts here.
  uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount, uint32_t* reserved,
                        char16_t* className, uint32_t* classCount, uint64_t* lastWriteTime) override;
  using LayerNT::RegEnumKeyEx;
  uint32_t RegEnumValue(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount, uint32_t* reserved,
                        uint32_t* type, uint8_t* data, uint32_t* dataSize) override;
  uint32_t RegDeleteKey(HKEY key, const char16_t* subKey) override;
  uint32_t RegSetValueEx(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                         const uint8_t* data, uint32_t dataSize) override;
  uint32_t RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                           uint8_t* data, uint32_t* dataSize) override;
  uint32_t RegDeleteValue(HKEY key, const char16_t* valueName) override;
  uint32_t ExpandEnvironmentStrings(const char16_t* source, char16_t* buffer, uint32_t count) override;
  HMODULE LoadLibrary(const char16_t* path) override;
  HMODULE LoadLibraryEx(const char16_t* path, void* file, uint32_t flags) override;
  BOOL CreateProcess(const char16_t* applicationName, const char16_t* commandLine, const void* processAttributes,
                     const void* threadAttributes, BOOL inheritHandles, uint32_t creationFlags,
                     const void* environment, const char16_t* currentDirectory, const StartupInfo* startupInfo,
                     ProcessInformation* information) override;
  using LayerNT::CreateProcess;
  void GetStartupInfo(StartupInfo* info) override;
  BOOL GetUserName(char16_t* buffer, uint32_t* count) override;
  BOOL GetComputerName(char16_t* buffer, uint32_t* count) override;
  BOOL SetComputerName(const char16_t* name) override;
  uint32_t GetModuleFileName(HMODULE module, char16_t* buffer, uint32_t count) override;
  int32_t GetLocaleInfo(LCID locale, uint32_t type, char16_t* buffer, int32_t count) override;
  int32_t GetTimeFormat(LCID locale, uint32_t flags, const SystemTime* time, const char16_t* format,
                        char16_t* buffer, int32_t count) override;
  int32_t GetDateFormat(LCID locale, uint32_t flags, const SystemTime* date, const char16_t* format,
                        char16_t* buffer, int32_t count) override;
  int32_t GetNumberFormat(LCID locale, uint32_t flags, const char16_t* value, const NumberFormat* format,
                          char16_t* buffer, int32_t count) override;
  BOOL WriteConsole(HANDLE output, const char16_t* text, uint32_t count, uint32_t* written,
                    void* reserved) override;
  uint32_t GetEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t count) override;
  BOOL SetEnvironmentVariable(const char16_t* name, const char16_t* value) override;
  virtual BOOL Shell_NotifyIconA(uint32_t message, NotifyIconData* data);                              // 94

  // The code-page conversions (null in, null out).
  std::string toAnsi(const char16_t* text) const;
  std::u16string fromAnsi(const char* text, size_t bytes) const;

private:
  struct Converter;
  Converter* converter_;
};

// The NT line's version value (high bit clear): the kernel's major and minor.
uint32_t GetVersion();
// The layer that the version selects: the NT line unless its high bit is set.
LayerNT* createLayer(uint32_t version = GetVersion());
// The process-wide layer, made on first use.
LayerNT& layer();

// The Windows rules for splitting a command line into arguments: white space
// separates; double quotes group; 2n backslashes before a quote give n and the
// quote is special, 2n+1 give n and a literal quote; "" inside quotes gives ".
std::vector<std::u16string> splitCommandLine(const std::u16string& commandLine);

} // namespace Windows
