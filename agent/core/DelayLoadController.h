#pragma once
// Where the libraries bound on first use are loaded from: each one's full
// path as the installation wrote it under HKEY_LOCAL_MACHINE\<reg_common_components>.
// Binding is explicit: bindLibrary/bindFunction run the notification hook, then
// the failure hook, as the platform's delay-load support would. A library
// without a registered path is never searched for by its bare name.
#include "agent/core/Error.h"
#include "agent/core/String.h"
#include "agent/core/WindowsLayer.h"

#include <map>
#include <optional>
#include <string>

namespace Windows {

class DelayLoadController {
public:
  virtual ~DelayLoadController() = default;
  virtual bool findLibraryDirectory(const std::u16string& library) = 0;
  virtual void setLibraryPath(const std::u16string& library, const std::u16string& path, bool* isNew) = 0;
  // Null when the library has no registered path.
  virtual const std::u16string* libraryPath(const std::u16string& library) const = 0;
  virtual void unloadAll() = 0;
};

class DelayLoadControllerImpl : public DelayLoadController {
public:
  bool findLibraryDirectory(const std::u16string& library) override;
  void setLibraryPath(const std::u16string& library, const std::u16string& path, bool* isNew) override;
  const std::u16string* libraryPath(const std::u16string& library) const override;
  // Frees every library this controller loaded.
  void unloadAll() override;

  HMODULE loadedModule(const std::u16string& library) const;
  void rememberModule(const std::u16string& library, HMODULE module);

private:
  std::optional<Processor::String> keyPath_;  // looked up once, also when missing
  std::map<std::u16string, std::u16string> paths_;  // compared exactly
  std::map<std::u16string, HMODULE> loaded_;
};

// The libraries handled, in order.
inline constexpr const char* kDelayLoadLibraries = "tellport,refkeeper,icu38,libcrypto9,libssl9,";

// The process-wide controller, made on first use.
DelayLoadController& delayLoadController();
// Registers each listed library ("<name>.dll") that has a registry entry.
void registerDelayLoadLibraries(DelayLoadController& controller);
void registerDelayLoadLibraries();

// What the delay-load hooks are told.
struct DelayLoadInfo {
  const char* libraryName = nullptr;
  bool importByName = true;
  const char* functionName = nullptr;
  uint32_t ordinal = 0;
  uint32_t lastError = 0;
};
inline constexpr unsigned kNotePreLoadLibrary = 1;
inline constexpr unsigned kFailLoadLibrary = 3;
inline constexpr unsigned kFailGetProc = 4;

constexpr Common::ErrorKind kLibraryLoadKind{0x665f1f51, 0xcfa70efa};
constexpr Common::ErrorKind kFunctionByNameKind{0x665f1f51, 0xcfa70f01};
constexpr Common::ErrorKind kFunctionByOrdinalKind{0x665f1f51, 0xcfa70f06};
constexpr uint32_t kCannotLoadLibrary = 0x140FA1;
constexpr uint32_t kFunctionNameMissing = 0x140FA2;
constexpr uint32_t kFunctionOrdinalMissing = 0x140FA3;

HMODULE delayLoadNotifyHook(DelayLoadController& controller, unsigned code, const DelayLoadInfo* info);
// Throws for the two failure codes; null for others.
HMODULE delayLoadFailureHook(DelayLoadController& controller, unsigned code, const DelayLoadInfo* info);

// A library on first use: its registered path, else error 0x140FA1.
HMODULE bindLibrary(DelayLoadControllerImpl& controller, const char* library);
// A function of it: error 0x140FA2 when missing.
void* bindFunction(DelayLoadControllerImpl& controller, const char* library, const char* function);

} // namespace Windows
