#include "agent/core/Startup.h"

#include "agent/core/Interface.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/core/RefObject.h"
#include "agent/core/ResourceLibrary.h"
#include "agent/core/Settings.h"
#include "agent/core/Singleton.h"
#include "agent/core/String.h"
#include "agent/core/SystemServices.h"
#include "agent/core/Trace.h"
#include "platform/resource/ResourceApi.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Processor {

namespace {

struct ExitStep {
  std::string name;
  StepFunction function;
};

std::mutex g_lock;
std::vector<ExitStep>* g_exitSteps = new std::vector<ExitStep>;
std::vector<std::string>* g_log = new std::vector<std::string>;
bool g_started = false;

void log(const std::string& line) {
  std::lock_guard g(g_lock);
  g_log->push_back(line);
}

void registerExit(const char* name, StepFunction fn) {
  std::lock_guard g(g_lock);
  g_exitSteps->push_back({name, fn});
}

void step(const char* name) { log(std::string("start: ") + name); }

void freeCatalogue() { messageCatalogue().clear(); }

bool resourceSetting(const char* name, String& value) {
  const char16_t* text = loadResourceString(name);
  if (!text) return false;
  value = String(text);
  return true;
}
void nothing() {}

// False, with the reason, when the archive holds the settings table but
// cannot give it whole; a table that is not there leaves every setting unknown.
bool settingsTableReadable(Common::Error* failure) {
  std::unique_ptr<SIFileWrapper> file = openModuleArchiveFile(kResourceTableName);
  if (!file) return true;
  std::string bytes;
  Common::Error why;
  if (readWholeArchiveFile(*file, bytes, knresource::kMaxTableSize, &why)) return true;
  *failure = Common::Error({}, why.code(), "The settings table cannot be read.");
  failure->append(why);
  return false;
}

} // namespace

bool archiveOverridden() {
  const char* dir = std::getenv("KN_ARCHIVE_DIR");
  return dir && *dir == '/';
}

std::string archiveFilePath(const char* name) {
  const char* dir = std::getenv("KN_ARCHIVE_DIR");
  std::string base;
  if (dir && *dir == '/') {
    base = dir;
  } else {
    base = modulePathUtf8();
    size_t slash = base.rfind('/');
    base = slash == std::string::npos ? std::string(".") : base.substr(0, slash);
  }
  return base + "/" + name;
}

bool startup(Common::Error* failure) {
  if (g_started) return true;
  clearLifecycleLog();
  // The Windows entry points, the Windows layer and the delay-loaded
  // libraries of the original start-up have no counterpart here: the
  // platform layer is linked in.
  step("collector detach");
  registerExit("collector detach", detachRefkeeper);
  step("empty error");
  registerExit("empty error", nothing);

  step("message catalogue");
  Common::Error why;
  // The resource library's load error ends the start as a bad catalogue does.
  bool loaded = false;
  try {
    loaded = archiveOverridden() ? loadMessageCatalogue(archiveFilePath(kCatalogueFileName), &why)
                                 : loadMessageCatalogueFromArchive(&why);
  } catch (const Common::Error& e) {
    why = e;
  }
  if (!loaded) {
    if (failure) *failure = why;
    shutdown();
    return false;
  }
  registerExit("message catalogue", freeCatalogue);

  step("thread starter");
  step("settings");
  if (archiveOverridden()) {
    // A missing settings table leaves every setting unknown (null), as a
    // setting the table does not hold; a damaged one is refused.
    Common::Error settingsWhy;
    std::string settingsPath = archiveFilePath(kSettingsFileName);
    if (!settingsTable().loadFile(settingsPath, &settingsWhy)) {
      std::FILE* f = std::fopen(settingsPath.c_str(), "rb");
      if (f) {
        std::fclose(f);
        if (failure) *failure = settingsWhy;
        shutdown();
        return false;
      }
    }
  } else {
    // The library gives no loader for a table it cannot read whole, and every
    // setting would then pass for unknown: a table the archive holds is read
    // once through the file interface, whose failure names the member.
    try {
      if (!settingsTableReadable(&why)) {
        if (failure) *failure = why;
        shutdown();
        return false;
      }
    } catch (const Common::Error& e) {
      if (failure) *failure = e;
      shutdown();
      return false;
    }
    setSettingsSource(resourceSetting);
  }
  try {
    readStartupSettings();
  } catch (const Common::Error& e) {
    if (failure) *failure = e;
    shutdown();
    return false;
  }

  step("locks");
  registerExit("locks", closeFrameworkLocks);
  step("process identifier");
  registerExit("process identifier", nothing);
  step("singleton registry");
  if (SingletonRegistry::state() != SingletonRegistry::Open) SingletonRegistry::reopen();
  registerExit("singleton registry", SingletonRegistry::destroy);
  setTraceThreshold(2);  // a previous exit in this process raised it
  g_started = true;
  return true;
}

void startupOrExit() {
  Common::Error why;
  if (startup(&why)) return;
  std::fprintf(stderr, "KestrionNotify: cannot start: %s\n", why.textUtf8().c_str());
  std::exit(70);
}

void shutdown() {
  for (;;) {
    ExitStep s;
    {
      std::lock_guard g(g_lock);
      if (g_exitSteps->empty()) break;
      s = g_exitSteps->back();
      g_exitSteps->pop_back();
    }
    log("exit: " + s.name);
    if (s.function) s.function();
  }
  g_started = false;
}

bool started() { return g_started; }

void addStartupStep(const char* name, StepFunction init, StepFunction exit) {
  step(name);
  if (init) init();
  registerExit(name, exit);
}

std::vector<std::string> lifecycleLog() {
  std::lock_guard g(g_lock);
  return *g_log;
}

void clearLifecycleLog() {
  std::lock_guard g(g_lock);
  g_log->clear();
}

} // namespace Processor
