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

class CLqxBrowseHelperModule {
public:
    enum class Action { Run, RegServer, UnregServer };

    // Idle time after the last object is gone ($VSO_BROWSE_IDLE_MS, default 5000)
    // and the pause before the process ends ($VSO_BROWSE_EXIT_PAUSE_MS, default 1000).
    static constexpr uint32_t kDefaultIdleMs = 5000;
    static constexpr uint32_t kDefaultExitPauseMs = 1000;
    static uint32_t IdleMs();
    static uint32_t ExitPauseMs();

    // The first token after a "-" or "/" that is the whole word "UnregServer" or
    // "RegServer" (any case) decides; anything else runs the server.
    static Action ParseCommandLine(const std::vector<std::string>& args);

    // `modulePath`: the absolute path of this executable.
    static platform::com::HRESULT RegisterServer(const std::string& modulePath);
    static platform::com::HRESULT UnregisterServer(const std::string& modulePath);

    // Offers the class and answers calls until the idle shutdown. The answer is the exit code.
    static int RunServer();

    static int WinMain(const std::vector<std::string>& args);
};

} // namespace browsehelper
