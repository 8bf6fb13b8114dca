/*
 * Loads libraries on first use from registered full paths and finds functions in them.
 * Registration comes first: registerDelayLoadLibraries reads each path from the registry into the
 * controller's path map. bindLibrary then answers a remembered module, or has the notify hook load
 * one from that map, and bindFunction looks the symbol up in it. Either failure goes to the
 * failure hook, which throws. The maps have no lock of their own, so a call that changes a
 * controller must not overlap another on it.
 */
#include "agent/core/DelayLoadController.h"

#include "agent/core/RegistryKey.h"
#include "agent/core/Settings.h"
#include "platform/lasterror/LastError.h"

#include <dlfcn.h>

namespace Windows {

namespace {
// Gives each byte the unit of the same value. The step through unsigned char keeps E9 as 00E9; a
// signed char would widen to FFE9 and no longer match a map key.
std::u16string widenBytes(const char* text) {
  std::u16string out;
  if (text != nullptr)
    for (const char* p = text; *p != '\0'; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

std::u16string units(const Processor::String& s) {
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}
} // namespace

bool DelayLoadControllerImpl::findLibraryDirectory(const std::u16string& library) {
  // The optional is filled even when the setting is missing, so configValue is asked once per
  // controller and a setting added later goes unnoticed.
  if (!keyPath_) keyPath_ = Processor::configValue("reg_common_components");
  if (keyPath_->isBogus() || keyPath_->isEmpty()) return false;
  RegistryKey key(platform::HKEY_LOCAL_MACHINE);
  std::u16string path = units(*keyPath_);
  if (!key.exists(path, 0, true)) return false;
  // The library name, such as "icu38.dll", is also the name of the registry value. With an empty
  // default, a missing value and an empty one both count as not registered.
  Processor::String value = key.readExpandedString(path, library.c_str(), Processor::String(u""));
  if (value.isEmpty()) return false;
  setLibraryPath(library, units(value), nullptr);
  return true;
}

void DelayLoadControllerImpl::setLibraryPath(const std::u16string& library, const std::u16string& path,
                                             bool* isNew) {
  auto [it, inserted] = paths_.insert_or_assign(library, path);
  (void)it;
  if (isNew != nullptr) *isNew = inserted;
}

const std::u16string* DelayLoadControllerImpl::libraryPath(const std::u16string& library) const {
  auto it = paths_.find(library);
  // The pointer leads into the map. No method here erases a path, so it stays valid while the
  // controller lives, but a later setLibraryPath for the same library changes the text behind it.
  return it == paths_.end() ? nullptr : &it->second;
}

void DelayLoadControllerImpl::unloadAll() {
  // Function pointers got from bindFunction must not be used after this. The registered paths
  // stay, so the next bind loads the library afresh.
  for (auto& [name, module] : loaded_) layer().FreeLibrary(module);
  loaded_.clear();
}

HMODULE DelayLoadControllerImpl::loadedModule(const std::u16string& library) const {
  auto it = loaded_.find(library);
  return it == loaded_.end() ? nullptr : it->second;
}

void DelayLoadControllerImpl::rememberModule(const std::u16string& library, HMODULE module) {
  loaded_[library] = module;
}

DelayLoadController& delayLoadController() {
  static DelayLoadControllerImpl* controller = new DelayLoadControllerImpl;  // hooks may run until exit
  return *controller;
}

void registerDelayLoadLibraries(DelayLoadController& controller) {
  std::u16string name;
  for (const char* p = kDelayLoadLibraries;; ++p) {
    if (*p == ',' || *p == '\0') {
      // The suffix becomes part of the map key: "tellport" is stored as "tellport.dll", and
      // bindLibrary must be given that same spelling. The result is ignored, so a library without
      // an entry fails only when it is bound. The empty name after the list's last comma is
      // skipped.
      if (!name.empty()) controller.findLibraryDirectory(name + u".dll");
      name.clear();
      if (*p == '\0') break;
    } else {
      name += static_cast<char16_t>(static_cast<unsigned char>(*p));
    }
  }
}

void registerDelayLoadLibraries() { registerDelayLoadLibraries(delayLoadController()); }

HMODULE delayLoadNotifyHook(DelayLoadController& controller, unsigned code, const DelayLoadInfo* info) {
  if (code != kNotePreLoadLibrary || info == nullptr) return nullptr;
  const std::u16string* path = controller.libraryPath(widenBytes(info->libraryName));
  if (path == nullptr) return nullptr;
  // With a full path, this flag makes Windows look for the library's own dependencies in its
  // directory first, not in the program's.
  return layer().LoadLibraryEx(path->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE delayLoadFailureHook(DelayLoadController& controller, unsigned code, const DelayLoadInfo* info) {
  if (code != kFailLoadLibrary && code != kFailGetProc) return nullptr;
  // An unregistered library leaves the path empty in the error's text and "path" field.
  const std::u16string* registered = controller.libraryPath(widenBytes(info ? info->libraryName : nullptr));
  std::u16string path = registered != nullptr ? *registered : std::u16string();
  Common::Error error;
  if (code == kFailLoadLibrary) {
    error = Common::Error(kLibraryLoadKind, kCannotLoadLibrary, path.c_str(),
                          {Common::ErrorField::wtext("path", path.c_str())});
  } else if (info == nullptr || info->importByName) {
    const char* function = info != nullptr && info->functionName != nullptr ? info->functionName : "";
    error = Common::Error(kFunctionByNameKind, kFunctionNameMissing, path.c_str(),
                          {Common::ErrorField::wtext("path", path.c_str()), Common::ErrorField::text("function", function)});
  } else {
    error = Common::Error(kFunctionByOrdinalKind, kFunctionOrdinalMissing, path.c_str(),
                          {Common::ErrorField::wtext("path", path.c_str()),
                           Common::ErrorField::num("function", static_cast<int64_t>(info->ordinal))});
  }
  // The system code becomes the cause of the error thrown; zero means none is known, and no cause
  // is added.
  uint32_t lastError = info != nullptr ? info->lastError : 0;
  if (lastError != 0) error.appendWin32(static_cast<int32_t>(lastError));
  throw error;
}

HMODULE bindLibrary(DelayLoadControllerImpl& controller, const char* library) {
  std::u16string name = widenBytes(library);
  if (HMODULE module = controller.loadedModule(name)) return module;
  DelayLoadInfo info;
  info.libraryName = library;
  HMODULE module = delayLoadNotifyHook(controller, kNotePreLoadLibrary, &info);
  // No fallback to the bare name: a library is only ever loaded from its registered path.
  if (module == nullptr) {
    // The last error tells something only if a load was tried. Without a registered path the hook
    // returned before loading, so a fixed code stands in.
    info.lastError = controller.libraryPath(name) != nullptr ? platform::GetLastError() : platform::ERROR_MOD_NOT_FOUND;
    delayLoadFailureHook(controller, kFailLoadLibrary, &info);
  }
  // Reached only with a loaded module, because the failure hook throws for kFailLoadLibrary; a
  // failed load is therefore tried again on the next call.
  controller.rememberModule(name, module);
  return module;
}

void* bindFunction(DelayLoadControllerImpl& controller, const char* library, const char* function) {
  HMODULE module = bindLibrary(controller, library);
  void* symbol = layer().GetProcAddress(module, function);
  if (symbol == nullptr) {
    // importByName keeps its default of true, which leads the failure hook to the by-name error.
    DelayLoadInfo info;
    info.libraryName = library;
    info.functionName = function;
    info.lastError = platform::ERROR_PROC_NOT_FOUND;
    delayLoadFailureHook(controller, kFailGetProc, &info);
  }
  return symbol;
}

} // namespace Windows
