#pragma once
// Child processes, started without a shell by absolute path with an argument vector.
#include "platform/process/UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

struct ProcessResult {
    bool started = false;   // the program was executed
    bool finished = false;  // it ended within the time limit
    int exitCode = -1;      // when it ended normally
    int termSignal = 0;     // when a signal ended it
    std::string output;     // all of its standard output read so far
};

// Runs `path` (absolute) with `args` (args[0] is the program name as the child sees it),
// collecting standard output. After `timeoutMs` (negative: no limit) the child is killed
// and reaped; the output read until then is kept. A relative path is refused.
// The child reads /dev/null, shares our standard error, inherits no other descriptor
// and runs in a process group of its own, which the time limit kills as a whole.
// True when the child started and ended within the limit; otherwise false with the
// last error (ERROR_INVALID_PARAMETER, the spawn error, or ERROR_TIMEOUT 1460).
bool RunProcess(const std::string& path, const std::vector<std::string>& args, int timeoutMs,
                ProcessResult* result);

// A started child that the caller waits for.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // a child still running is left running, but reaped if it has ended
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `path` absolute; `env` ("NAME=value" entries) empty: the parent's environment.
    // The child reads /dev/null, shares our standard output and error and inherits
    // no other descriptor.
    bool Start(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    // True when the child ended within `timeoutMs` (negative: wait without limit).
    // `exitCode`: its exit status, 128 + the signal when a signal ended it (as a
    // shell reports it), -1 when the status was lost (SIGCHLD ignored).
    bool Wait(int timeoutMs, int* exitCode);
    bool Kill(int signal);
    pid_t Pid() const { return m_pid; }
    int TermSignal() const { return m_iTermSignal; }  // after Wait: the signal that ended it, else 0

private:
    pid_t m_pid = -1;
    bool m_bReaped = false;
    int m_iExitCode = -1;
    int m_iTermSignal = 0;
    UniqueFd m_pidfd;  // -1 on kernels without pidfd_open
};

} // namespace platform
