#pragma once
// The executable's module: command line, registration and the server run.
#include "platform/com/Com.h"

#include <cstdint>
#include <string>
#include <vector>

namespace browsehelper {

// Resource 101 (the application's keys) and 102 (the class's keys).
extern const char* const kAppIdScript;
extern const char* const kClassScript;
// The type library's keys (TypeLib and Interface).
extern const char* const kTypeLibScript;
// Printed for a command line the helper does not know.
extern const char* const kUsage;

class CLqxBrowseHelperModule {
public:
    enum class Action { Run, RegServer, UnregServer, Usage };

    // Idle time after the last object is gone ($VSO_BROWSE_IDLE_MS, default 5000)
    // and the pause before the process ends ($VSO_BROWSE_EXIT_PAUSE_MS, default 1000).
    static constexpr uint32_t kDefaultIdleMs = 5000;
    static constexpr uint32_t kDefaultExitPauseMs = 1000;
    static uint32_t IdleMs();
    static uint32_t ExitPauseMs();

    // The first token after a "-" or "/" that is the whole word "UnregServer" or
    // "RegServer" (any case) decides. Otherwise the server runs when every argument
    // is -Embedding or -Automation (or none is given); anything else is Usage.
    static Action ParseCommandLine(const std::vector<std::string>& args);

    // `modulePath`: the absolute path of this executable.
    static platform::com::HRESULT RegisterServer(const std::string& modulePath);
    static platform::com::HRESULT UnregisterServer(const std::string& modulePath);

    // Offers the class and answers calls until the idle shutdown. The answer is the exit code.
    static int RunServer();

    static int WinMain(const std::vector<std::string>& args);

    // One line to standard error and to the helper's log (LogPath()), which keeps
    // what a server started on demand, without a console, has to say.
    static void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // $XDG_DATA_HOME/Vessora/LqxBrowseHelper.log
    static std::string LogPath();
};

} // namespace browsehelper
