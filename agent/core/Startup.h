#pragma once
// The agent's start-up and exit sequence. main() calls startup() first and
// shutdown() last (or startupOrExit() and lets the exit step run at exit).
// The steps of the framework run in a fixed order; later subsystems add
// their own steps with addStartupStep(), and exit steps run in the reverse
// order of their registration.
#include "agent/core/Error.h"

#include <string>
#include <vector>

namespace Processor {

// The message catalogue and the settings come from the archive appended to
// the executable, through the resource library. KN_ARCHIVE_DIR (an absolute
// folder) overrides that for tests: the catalogue and a settings table file
// are then read from that folder as plain files.
bool archiveOverridden();
std::string archiveFilePath(const char* name);

constexpr const char* kCatalogueFileName = "kn_notify.msg";
constexpr const char* kSettingsFileName = "kn_notify.settings";

// Runs the start-up table; false with the reason when a step fails (the
// message catalogue cannot be loaded). Nothing is left half started: the
// exit steps of the steps that ran are run again.
bool startup(Common::Error* failure = nullptr);
// startup(), or a message on stderr and exit code 70.
void startupOrExit();
// Runs the registered exit steps, newest first. Safe to call twice.
void shutdown();
bool started();

using StepFunction = void (*)();
// A step of a later subsystem: runs now (init may be null), its exit step at shutdown.
void addStartupStep(const char* name, StepFunction init, StepFunction exit);

// "start: <name>" and "exit: <name>" lines in the order they ran.
std::vector<std::string> lifecycleLog();
void clearLifecycleLog();

} // namespace Processor
