/*
 * Starts children with posix_spawn and learns of their end through waitpid, sleeping in poll in
 * between. RunProcess does everything in one call: it gathers the child's output from a pipe and
 * kills the child at the time limit. ChildProcess spreads the work over Start, Wait and Kill, with
 * m_pid and m_bReaped telling which of them may act. Signals go to a pid only before it is reaped,
 * since the kernel may reuse it afterwards.
 */
#include "platform/process/Process.h"

#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorTimeout = 1460;

// Without a pidfd to poll, the end of a child is noticed by looking this often.
constexpr int kReapSliceMs = 10;

using Clock = std::chrono::steady_clock;

// Holds the descriptor steps posix_spawn runs in the child. The destructor frees them only when
// init succeeded, and copies are barred because each would free them again.
class SpawnFileActions {
public:
    SpawnFileActions() { m_err = posix_spawn_file_actions_init(&m_actions); }
    ~SpawnFileActions()
    {
        if (m_err == 0)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    int Error() const { return m_err; }
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    int m_err;
};

class SpawnAttr {
public:
    SpawnAttr() { m_err = posix_spawnattr_init(&m_attr); }
    ~SpawnAttr()
    {
        if (m_err == 0)
            posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    int Error() const { return m_err; }
    posix_spawnattr_t* Get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
    int m_err;
};

// Through syscall(): glibc 2.36's <sys/pidfd.h> cannot be included from C++.
int OpenPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// The pointers lead into `texts`, so those strings must outlive the result unchanged. An empty
// vector gives just the closing null.
std::vector<char*> CStrings(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts)
        out.push_back(const_cast<char*>(t.c_str()));  // posix_spawn does not write through them
    out.push_back(nullptr);
    return out;
}

// Starts the child; returns 0 or the errno value of the failure (exec failures included:
// glibc's posix_spawn reports them from the child). `stdoutFd` -1 keeps our stdout.
int Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
          int stdoutFd, bool ownProcessGroup, pid_t* pid)
{
    SpawnFileActions actions;
    if (actions.Error() != 0)
        return actions.Error();
    int err = 0;
    // The actions run in the order added. Were stdoutFd 0, opening /dev/null first would replace
    // it; closing from 3 up comes last because stdoutFd is normally among those descriptors.
    if (stdoutFd >= 0)
        err = posix_spawn_file_actions_adddup2(actions.Get(), stdoutFd, STDOUT_FILENO);
    if (err == 0)
        err = posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Descriptors opened without O_CLOEXEC anywhere in the process must not leak into the child.
    if (err == 0)
        err = posix_spawn_file_actions_addclosefrom_np(actions.Get(), STDERR_FILENO + 1);
    if (err != 0)
        return err;

    SpawnAttr attr;
    if (attr.Error() != 0)
        return attr.Error();
    // Our ignored signals (SIGPIPE, typically) and blocked mask are ours, not the child's.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownProcessGroup)
        flags |= POSIX_SPAWN_SETPGROUP;
    err = posix_spawnattr_setsigdefault(attr.Get(), &all);
    if (err == 0)
        err = posix_spawnattr_setsigmask(attr.Get(), &none);
    // Group 0 means a new group whose id is the child's own pid, which KillGroupAndChild relies
    // on.
    if (err == 0 && ownProcessGroup)
        err = posix_spawnattr_setpgroup(attr.Get(), 0);
    // Without these flags posix_spawn ignores the attributes set above.
    if (err == 0)
        err = posix_spawnattr_setflags(attr.Get(), flags);
    if (err != 0)
        return err;

    // Kept in a named variable because argv points into its strings until posix_spawn returns.
    // With no args the path becomes argv[0].
    const std::vector<std::string> argvTexts = args.empty() ? std::vector<std::string>{path} : args;
    std::vector<char*> argv = CStrings(argvTexts);
    std::vector<char*> envp = CStrings(env);
    return posix_spawn(pid, path.c_str(), actions.Get(), attr.Get(), argv.data(), env.empty() ? environ : envp.data());
}

enum class ReapState { Running, Reaped, Lost };

// `Lost`: the status went elsewhere (SIGCHLD ignored makes the kernel reap by itself).
ReapState Reap(pid_t pid, bool block, int* status)
{
    for (;;) {
        pid_t r = waitpid(pid, status, block ? 0 : WNOHANG);
        if (r == pid)
            return ReapState::Reaped;
        if (r == 0)
            return ReapState::Running;
        if (errno == EINTR)
            continue;
        return ReapState::Lost;
    }
}

// Milliseconds left until `deadline`, rounded up so that we never poll early and spin.
int RemainingMs(bool limited, Clock::time_point deadline)
{
    if (!limited)
        return -1;
    // With 0.3 ms left this gives 1; a passed deadline gives 0, which callers take as time up. The
    // upper bound keeps the value inside int, and callers compute it anew each round.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

int PollTimeout(int remainingMs, bool havePidfd)
{
    if (havePidfd)
        return remainingMs;
    // Without a pidfd the wait is cut into slices: 500 ms left gives 10, 4 ms left gives 4, no
    // limit gives 10.
    return remainingMs < 0 ? kReapSliceMs : std::min(remainingMs, kReapSliceMs);
}

void KillGroupAndChild(pid_t pid)
{
    // A negative pid addresses the whole group; the child alone is the fallback when that fails.
    // Call this only before the child is reaped.
    if (kill(-pid, SIGKILL) != 0)
        kill(pid, SIGKILL);
}

void StoreStatus(ReapState state, int status, ProcessResult* result)
{
    if (state != ReapState::Reaped)
        return;
    if (WIFEXITED(status))
        result->exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result->termSignal = WTERMSIG(status);
}

} // namespace

bool RunProcess(const std::string& path, const std::vector<std::string>& args, int timeoutMs,
                ProcessResult* result)
{
    if (!result) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *result = ProcessResult();
    if (!IsAbsolute(path)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t pid = -1;
    int err = Spawn(path, args, {}, writeEnd.Get(), true, &pid);
    writeEnd.Reset();  // so that the child's exit gives us EOF
    if (err != 0) {
        SetLastErrorFromErrno(err);
        return false;
    }
    result->started = true;

    UniqueFd pidfd(OpenPidfd(pid));
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    ReapState state = ReapState::Running;
    int status = 0;
    bool eof = false;
    bool timedOut = false;
    int pollErr = 0;
    char buf[65536];

    for (;;) {
        // Done before the deadline check, so that a child that ended just in time is not reported
        // as timed out.
        if (state == ReapState::Running)
            state = Reap(pid, false, &status);
        const bool exited = state != ReapState::Running;
        // Both are needed: a child can close its output and run on, or end with output still in
        // the pipe.
        if (exited && eof)
            break;
        int remaining = RemainingMs(limited, deadline);
        if (remaining == 0) {
            // A child that has ended by the deadline did not time out, even if the pipe has not
            // reached its end.
            timedOut = !exited;
            break;
        }

        pollfd pfds[2];
        nfds_t n = 0;
        // While open, the pipe sits at index 0, which the check after poll relies on. After EOF
        // without a pidfd the set is empty and poll merely sleeps.
        if (!eof)
            pfds[n++] = {readEnd.Get(), POLLIN, 0};
        if (!exited && pidfd.Valid())
            pfds[n++] = {pidfd.Get(), POLLIN, 0};
        // Once the child has ended, take only what it left in the pipe: a descendant that
        // holds the pipe open must not keep us waiting.
        int wait = exited ? 0 : PollTimeout(remaining, pidfd.Valid());
        int rc = poll(pfds, n, wait);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            // Saved now, because the killing and reaping below can change errno.
            pollErr = errno;
            break;
        }
        // Nothing to read, no EOF and the child gone: another process still holds the write end,
        // so the output is taken as complete.
        if (rc == 0 && exited)
            break;
        if (!eof && pfds[0].revents != 0) {
            // poll has reported something here, so this does not block; a hangup with an empty
            // pipe makes it return 0, the EOF.
            ssize_t got = read(readEnd.Get(), buf, sizeof buf);
            if (got > 0)
                result->output.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                eof = true;
        }
    }

    // Reached after a timeout or a poll failure. The blocking Reap can be used because SIGKILL
    // cannot be caught, and it leaves no zombie.
    if (state == ReapState::Running) {
        KillGroupAndChild(pid);
        state = Reap(pid, true, &status);
    }
    StoreStatus(state, status, result);
    if (timedOut) {
        SetLastError(kErrorTimeout);
        return false;
    }
    if (pollErr != 0) {
        SetLastErrorFromErrno(pollErr);
        return false;
    }
    result->finished = true;
    return true;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_bReaped) {
        int status;
        Reap(m_pid, false, &status);
    }
}

bool ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env)
{
    // Overwriting m_pid would lose an unreaped child, so Wait must collect it first, even when it
    // has already ended.
    if (m_pid > 0 && !m_bReaped) {
        SetLastError(kErrorBusy);
        return false;
    }
    if (!IsAbsolute(path)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    pid_t pid = -1;
    int err = Spawn(path, args, env, -1, false, &pid);
    if (err != 0) {
        SetLastErrorFromErrno(err);
        return false;
    }
    // Set only after success: a failed Start leaves an earlier child's results readable.
    m_pid = pid;
    m_bReaped = false;
    m_iExitCode = -1;
    m_iTermSignal = 0;
    m_pidfd.Reset(OpenPidfd(pid));
    return true;
}

bool ChildProcess::Wait(int timeoutMs, int* exitCode)
{
    if (m_pid <= 0) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    // Reaping comes before the deadline check, so a timeout of 0 asks once without waiting. Once
    // reaped, further calls return the stored result.
    while (!m_bReaped) {
        int status = 0;
        ReapState state = Reap(m_pid, false, &status);
        if (state != ReapState::Running) {
            m_bReaped = true;
            m_pidfd.Reset();
            if (state == ReapState::Reaped && WIFEXITED(status)) {
                m_iExitCode = WEXITSTATUS(status);
            } else if (state == ReapState::Reaped && WIFSIGNALED(status)) {
                m_iTermSignal = WTERMSIG(status);
                // SIGKILL, signal 9, gives 137.
                m_iExitCode = 128 + m_iTermSignal;
            }
            break;
        }
        int remaining = RemainingMs(limited, deadline);
        if (remaining == 0) {
            SetLastError(kErrorTimeout);
            return false;
        }
        pollfd pfd = {m_pidfd.Get(), POLLIN, 0};
        // EINTR falls through to another round, which computes the remaining time afresh.
        if (poll(&pfd, m_pidfd.Valid() ? 1 : 0, PollTimeout(remaining, m_pidfd.Valid())) < 0 && errno != EINTR) {
            SetLastErrorFromErrno();
            return false;
        }
    }
    if (exitCode)
        *exitCode = m_iExitCode;
    return true;
}

bool ChildProcess::Kill(int signal)
{
    // After reaping, the pid may already belong to someone else.
    if (m_pid <= 0 || m_bReaped) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (kill(m_pid, signal) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

} // namespace platform
