#include "agent/core/WindowsLayer.h"

#include "platform/lasterror/LastError.h"
#include "platform/registry/RegistryStore.h"

#include <unicode/ustring.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

namespace Windows {

namespace {

using namespace platform;

std::string narrow(const char16_t* text, size_t units) {
  if (text == nullptr || units == 0) return {};
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &needed, text, static_cast<int32_t>(units), 0xFFFD, nullptr, &status);
  std::string out(static_cast<size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, text, static_cast<int32_t>(units), 0xFFFD, nullptr, &status);
  return out;
}

std::string narrow(const char16_t* text) {
  return text == nullptr ? std::string() : narrow(text, std::char_traits<char16_t>::length(text));
}

std::u16string widen(const char* text, size_t bytes) {
  if (text == nullptr || bytes == 0) return {};
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &needed, text, static_cast<int32_t>(bytes), 0xFFFD, nullptr, &status);
  std::u16string out(static_cast<size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, &needed, text, static_cast<int32_t>(bytes), 0xFFFD, nullptr, &status);
  return out;
}

std::u16string widen(const std::string& text) { return widen(text.data(), text.size()); }

bool isTextType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies a text with its terminator when it fits; the Windows "needed size"
// answer (terminator included) otherwise.
uint32_t copyOut(const std::u16string& text, char16_t* buffer, uint32_t count) {
  uint32_t needed = static_cast<uint32_t>(text.size() + 1);
  if (buffer == nullptr || count < needed) return needed;
  std::memcpy(buffer, text.c_str(), needed * sizeof(char16_t));
  return needed - 1;
}

uint32_t notImplemented() {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL fromPosix(int rc) {
  if (rc == 0) {
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  SetLastErrorFromErrno(errno);
  return 0;
}

} // namespace

LayerNT::~LayerNT() = default;

intptr_t LayerNT::SendMessage(HWND, uint32_t, uintptr_t, intptr_t) { return notImplemented(); }
BOOL LayerNT::PostMessage(HWND, uint32_t, uintptr_t, intptr_t) { return notImplemented(); }
uint32_t LayerNT::RegisterClipboardFormat(const char16_t*) { return notImplemented(); }
BOOL LayerNT::AppendMenu(void*, uint32_t, uintptr_t, const char16_t*) { return notImplemented(); }
BOOL LayerNT::SetWindowText(HWND, const char16_t*) { return notImplemented(); }

// --- files ---

uint32_t LayerNT::GetCurrentDirectory(uint32_t count, char16_t* buffer) {
  char path[PATH_MAX];
  if (getcwd(path, sizeof path) == nullptr) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  return copyOut(widen(std::string(path)), buffer, count);
}

BOOL LayerNT::SetCurrentDirectory(const char16_t* path) { return fromPosix(chdir(narrow(path).c_str())); }

BOOL LayerNT::CreateDirectory(const char16_t* path, const void*) {
  return fromPosix(mkdir(narrow(path).c_str(), 0777));
}

BOOL LayerNT::RemoveDirectory(const char16_t* path) { return fromPosix(rmdir(narrow(path).c_str())); }

BOOL LayerNT::DeleteFile(const char16_t* path) { return fromPosix(unlink(narrow(path).c_str())); }

BOOL LayerNT::MoveFile(const char16_t* from, const char16_t* to) {
  std::string target = narrow(to);
  // MoveFile never replaces an existing file.
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return 0;
  }
  return fromPosix(rename(narrow(from).c_str(), target.c_str()));
}

uint32_t LayerNT::GetTempPath(uint32_t count, char16_t* buffer) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (path.back() != '/') path += '/';
  return copyOut(widen(path), buffer, count);
}

// --- registry ---

uint32_t LayerNT::RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, REGSAM sam, HKEY* result) {
  return platform::RegOpenKeyEx(key, subKey ? narrow(subKey).c_str() : nullptr, options, sam, result);
}

uint32_t LayerNT::RegCreateKeyEx(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* className,
                                 uint32_t options, REGSAM sam, const void* securityAttributes, HKEY* result,
                                 uint32_t* disposition) {
  std::string cls = narrow(className);
  return platform::RegCreateKeyEx(key, narrow(subKey).c_str(), reserved, className ? cls.c_str() : nullptr, options,
                                  sam, securityAttributes, result, disposition);
}

uint32_t LayerNT::RegCloseKey(HKEY key) { return platform::RegCloseKey(key); }

uint32_t LayerNT::RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount) {
  if (name == nullptr || nameCount == nullptr) return ERROR_INVALID_PARAMETER;
  char utf8[1024];
  uint32_t size = sizeof utf8;
  uint32_t rc = platform::RegEnumKeyEx(key, index, utf8, &size, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string wide = widen(utf8, size);
  if (wide.size() + 1 > *nameCount) return ERROR_MORE_DATA;
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *nameCount = static_cast<uint32_t>(wide.size());
  return ERROR_SUCCESS;
}

uint32_t LayerNT::RegDeleteKey(HKEY key, const char16_t* subKey) {
  return platform::RegDeleteKey(key, narrow(subKey).c_str());
}

uint32_t LayerNT::RegSetValueEx(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                                const uint8_t* data, uint32_t dataSize) {
  std::string name = narrow(valueName);
  if (!isTextType(type) || data == nullptr)
    return platform::RegSetValueEx(key, name.c_str(), reserved, type, data, dataSize);
  // The store keeps texts as UTF-8; every unit given is kept, NULs included.
  std::u16string units(dataSize / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  std::string utf8 = narrow(units.data(), units.size());
  return platform::RegSetValueEx(key, name.c_str(), reserved, type, reinterpret_cast<const uint8_t*>(utf8.data()),
                                 static_cast<uint32_t>(utf8.size()));
}

uint32_t LayerNT::RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                                  uint8_t* data, uint32_t* dataSize) {
  std::string name = narrow(valueName);
  uint32_t storedType = 0, storedSize = 0;
  uint32_t rc = platform::RegQueryValueEx(key, name.c_str(), reserved, &storedType, nullptr, &storedSize);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<uint8_t> stored(storedSize);
  rc = platform::RegQueryValueEx(key, name.c_str(), reserved, &storedType, stored.data(), &storedSize);
  if (rc != ERROR_SUCCESS) return rc;
  stored.resize(storedSize);
  if (isTextType(storedType)) {
    std::u16string wide = widen(reinterpret_cast<const char*>(stored.data()), stored.size());
    stored.assign(reinterpret_cast<const uint8_t*>(wide.data()),
                  reinterpret_cast<const uint8_t*>(wide.data()) + wide.size() * sizeof(char16_t));
  }
  if (type != nullptr) *type = storedType;
  if (dataSize == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  uint32_t room = *dataSize;
  *dataSize = static_cast<uint32_t>(stored.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < stored.size()) return ERROR_MORE_DATA;
  if (!stored.empty()) std::memcpy(data, stored.data(), stored.size());
  return ERROR_SUCCESS;
}

uint32_t LayerNT::RegDeleteValue(HKEY key, const char16_t* valueName) {
  return platform::RegDeleteValue(key, narrow(valueName).c_str());
}

uint32_t LayerNT::RegDeleteKeyEx(HKEY key, const char16_t* subKey, REGSAM sam, uint32_t reserved) {
  return platform::RegDeleteKeyEx(key, narrow(subKey).c_str(), sam, reserved);
}

// --- environment ---

uint32_t LayerNT::ExpandEnvironmentStrings(const char16_t* source, char16_t* buffer, uint32_t count) {
  std::u16string in = source != nullptr ? std::u16string(source) : std::u16string();
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t open = in.find(u'%', i);
    if (open == std::u16string::npos) {
      out.append(in, i, std::u16string::npos);
      break;
    }
    size_t close = in.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(in, i, std::u16string::npos);
      break;
    }
    out.append(in, i, open - i);
    std::u16string name = in.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(narrow(name.c_str()).c_str());
    if (value != nullptr) {
      out += widen(std::string(value));
      i = close + 1;
    } else {
      // Unknown names stay as written; the closing % may open the next name.
      out.append(in, open, close - open);
      i = close;
    }
  }
  uint32_t needed = static_cast<uint32_t>(out.size() + 1);
  if (buffer != nullptr && count >= needed) std::memcpy(buffer, out.c_str(), needed * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return needed;
}

uint32_t LayerNT::GetEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t count) {
  const char* value = std::getenv(narrow(name).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return copyOut(widen(std::string(value)), buffer, count);
}

BOOL LayerNT::SetEnvironmentVariable(const char16_t* name, const char16_t* value) {
  std::string n = narrow(name);
  if (n.empty() || n.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return fromPosix(value == nullptr ? unsetenv(n.c_str()) : setenv(n.c_str(), narrow(value).c_str(), 1));
}

// --- libraries ---

HMODULE LayerNT::LoadLibrary(const char16_t* path) { return LoadLibraryEx(path, nullptr, 0); }

HMODULE LayerNT::LoadLibraryEx(const char16_t* path, void*, uint32_t) {
  std::string file = narrow(path);
  if (file.empty() || file[0] != '/') {
    // A bare name would go through the search path: never.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The library's own dependencies are found through its RUNPATH, which is
  // what the altered search path asks for on Windows.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    struct stat st;
    SetLastError(stat(file.c_str(), &st) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL LayerNT::FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

void* LayerNT::GetProcAddress(HMODULE module, const char* name) {
  void* symbol = module != nullptr && name != nullptr ? dlsym(module, name) : nullptr;
  SetLastError(symbol != nullptr ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND);
  return symbol;
}

// --- processes ---

std::vector<std::u16string> splitCommandLine(const std::u16string& line) {
  std::vector<std::u16string> args;
  size_t i = 0, n = line.size();
  while (true) {
    while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == u' ' || c == u'\t')) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

BOOL LayerNT::CreateProcess(const char16_t* applicationName, const char16_t* commandLine,
                            const char16_t* currentDirectory, ProcessInformation* information) {
  std::vector<std::u16string> args = splitCommandLine(commandLine != nullptr ? commandLine : u"");
  std::string program = applicationName != nullptr ? narrow(applicationName)
                        : args.empty()             ? std::string()
                                                   : narrow(args[0].c_str(), args[0].size());
  if (program.empty() || program[0] != '/') {
    SetLastError(program.empty() ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::vector<std::string> argv8;
  if (args.empty()) argv8.push_back(program);
  for (const auto& a : args) argv8.push_back(narrow(a.c_str(), a.size()));
  std::vector<char*> argv;
  for (auto& a : argv8) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string dir = narrow(currentDirectory);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return 0;
  }
  if (information != nullptr) information->processId = pid;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

uint32_t LayerNT::GetModuleFileName(HMODULE module, char16_t* buffer, uint32_t count) {
  if (module != nullptr) return notImplemented();
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  std::u16string wide = widen(path, static_cast<size_t>(n));
  if (buffer == nullptr || count == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Windows truncates to the buffer and reports it full.
  if (wide.size() + 1 > count) {
    std::memcpy(buffer, wide.data(), (count - 1) * sizeof(char16_t));
    buffer[count - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return count;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<uint32_t>(wide.size());
}

uint32_t GetVersion() {
  struct utsname u;
  unsigned major = 0, minor = 0;
  if (uname(&u) == 0) std::sscanf(u.release, "%u.%u", &major, &minor);
  return ((minor & 0xFF) << 8) | (major & 0xFF);
}

LayerNT* createLayer() {
  // A high bit in the version would pick the 9x line, which Linux never is.
  return new LayerNT;
}

LayerNT& layer() {
  static LayerNT* instance = createLayer();
  return *instance;
}

} // namespace Windows
