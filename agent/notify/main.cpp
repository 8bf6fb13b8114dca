// KestrionNotify: runs a task's engine and notifies the user of its end.
#include "agent/core/Startup.h"
#include "agent/fs/BackupControl.h"
#include "agent/core/Error.h"
#include "agent/core/ResourceLibrary.h"
#include "agent/notify/FailureReport.h"
#include "agent/notify/KnNotifyApp.h"
#include "agent/text/TextFormats.h"
#include "platform/registry/RegistryStore.h"

#include <mutex>
#include <set>

namespace {

// A registry hive that is there but cannot be read leaves its callers with
// nothing but a code: the file is named once, with the store's reason, so
// that no setting seems merely missing.
void nameUnusableHive(const char* file, uint32_t error, const char* reason) {
  static auto* lock = new std::mutex;
  static auto* named = new std::set<std::string>;
  const std::string line = std::string("the registry hive ") + file + " cannot be read: " + reason + " (error " +
                           std::to_string(error) + ")";
  {
    std::lock_guard g(*lock);
    if (!named->insert(line).second) return;
  }
  Kestrion::reportFailure(line);
}

// The start-up failure with what a user needs to mend it: for the resource
// library, where its path comes from and what the loader said.
std::string startupFailure(const Common::Error& why) {
  std::string causes;
  for (const Common::ErrorRecord* r = why.first(); r != nullptr; r = r->next()) {
    Processor::String text;
    r->text(text);
    if (text.isEmpty()) continue;
    if (!causes.empty()) {
      if (causes.back() == '.') causes.pop_back();
      causes += ": ";
    }
    causes += text.toUtf8();
  }
  const Common::ErrorRecord* first = why.first();
  if (first != nullptr && first->code() == Processor::kLibraryNotLoaded) {
    const char16_t* token = first->wideField("token");
    const std::string path = token != nullptr ? Processor::String(token).toUtf8() : Processor::resourceLibraryPath();
    return "cannot start: the resource library " + path + " cannot be loaded (registry value HKEY_LOCAL_MACHINE\\" +
           Processor::String(Processor::kResourceLibraryKey).toUtf8() + "\\" +
           Processor::String(Processor::kResourceLibraryValue).toUtf8() + "): " + causes;
  }
  return "cannot start: " + causes;
}

} // namespace

int main(int argc, char** argv) {
  platform::SetHiveFailureObserver(&nameUnusableHive);
  Common::Error why;
  if (!Processor::startup(&why)) {
    Kestrion::reportFailure(startupFailure(why));
    return 70;
  }
  Processor::initTextFormats();
  // The back end answers the backup and restore requests of its files.
  Processor::install_backup_requests();
  int exitCode = KnNotifyApp::main(argc, argv);
  Processor::shutdown();
  return exitCode;
}
