#pragma once
// Holds one thread of a process at the entry of a system call, through ptrace:
// the call has not run yet, and the thread stays there until it is let go. A
// test uses it to act at an exact point of another process (its sync, its
// unlink, its n-th read) without a sleep. All calls come from the one thread
// that attached, as ptrace asks.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

class SyscallHold {
public:
    // The number and the six arguments of a call the thread enters.
    struct Call {
        uint64_t nr;
        uint64_t args[6];
    };

    SyscallHold() = default;
    SyscallHold(const SyscallHold&) = delete;
    SyscallHold& operator=(const SyscallHold&) = delete;
    ~SyscallHold() { Release(); }

    // Takes thread `tid` (of a process of this user, or any as root); it runs on
    // until RunUntil. False (errno) when ptrace is refused.
    bool Attach(pid_t tid)
    {
        std::ifstream stat("/proc/" + std::to_string(tid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        m_ourChild = close != std::string::npos && std::atoi(text.c_str() + close + 4) == ::getpid();
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0)
            return false;
        m_tid = tid;
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || !WaitStop(std::chrono::seconds(20)))
            return false;
        return true;
    }

    // Lets the thread run until it enters a call `match` takes: it is held
    // there. False when it ended first (Ended()) or `bound` passed.
    bool RunUntil(const std::function<bool(const Call&)>& match,
                  std::chrono::milliseconds bound = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int signal = 0;
        while (m_tid > 0 && std::chrono::steady_clock::now() < deadline) {
            if (::ptrace(PTRACE_SYSCALL, m_tid, nullptr, reinterpret_cast<void*>(intptr_t(signal))) != 0)
                return false;
            m_stopped = false;
            signal = 0;
            if (!WaitStop(deadline - std::chrono::steady_clock::now()))
                return false;
            if (m_stopSignal == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, m_tid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
                    return false;
                if (info.op != PTRACE_SYSCALL_INFO_ENTRY)
                    continue;
                Call call{info.entry.nr, {}};
                for (int i = 0; i < 6; ++i)
                    call.args[i] = info.entry.args[i];
                if (match(call))
                    return true;
            } else if (m_event == 0 && m_stopSignal != SIGTRAP) {
                signal = m_stopSignal;  // a signal on its way to the thread: delivered as it came
            }
        }
        return false;
    }

#if defined(__x86_64__)
    // Makes the call the thread is held at fail with `error` instead of running:
    // it is held again where the call returns.
    bool FailCall(int error)
    {
        user_regs_struct regs{};
        if (m_tid <= 0 || ::ptrace(PTRACE_GETREGS, m_tid, nullptr, &regs) != 0)
            return false;
        regs.orig_rax = uint64_t(-1);  // no call: the kernel answers ENOSYS, replaced below
        if (::ptrace(PTRACE_SETREGS, m_tid, nullptr, &regs) != 0 ||
            ::ptrace(PTRACE_SYSCALL, m_tid, nullptr, nullptr) != 0)
            return false;
        m_stopped = false;
        if (!WaitStop(std::chrono::seconds(20)) || ::ptrace(PTRACE_GETREGS, m_tid, nullptr, &regs) != 0)
            return false;
        regs.rax = uint64_t(-int64_t(error));
        return ::ptrace(PTRACE_SETREGS, m_tid, nullptr, &regs) == 0;
    }
#endif

    // The text at `address` of the held process (a path argument), at most 4 KiB.
    std::string String(uint64_t address) const
    {
        char buffer[4096];
        iovec local{buffer, sizeof buffer}, remote{reinterpret_cast<void*>(address), sizeof buffer};
        ssize_t n = ::process_vm_readv(m_tid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return {};
        return std::string(buffer, strnlen(buffer, size_t(n)));
    }

    // What descriptor `fd` of the held process names ("" when it names nothing).
    std::string FdPath(uint64_t fd) const
    {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(m_tid) + "/fd/" + std::to_string(fd), ec)
            .string();
    }

    // Lets the thread go on untraced. A process that ended is left to its parent
    // (this one, when it is this one's child).
    void Release()
    {
        if (m_tid <= 0)
            return;
        int signal = 0;
        if (!m_stopped) {
            // Running on between calls: stopped first, as a detach needs.
            if (::ptrace(PTRACE_INTERRUPT, m_tid, nullptr, nullptr) == 0 && WaitStop(std::chrono::seconds(20)) &&
                m_event == 0 && m_stopSignal != (SIGTRAP | 0x80) && m_stopSignal != SIGTRAP)
                signal = m_stopSignal;
            if (m_tid <= 0)
                return;  // ended meanwhile
        }
        if (::ptrace(PTRACE_DETACH, m_tid, nullptr, reinterpret_cast<void*>(intptr_t(signal))) != 0 && errno == ESRCH &&
            !m_ourChild) {
            // Ended while traced: it goes to its parent once its tracer has seen it.
            int status = 0;
            for (int i = 0; i < 2000 && ::waitpid(m_tid, &status, __WALL | WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_tid = -1;
    }

    bool Ended() const { return m_ended; }
    int Status() const { return m_status; }  // the wait status of a thread that ended

private:
    bool WaitStop(std::chrono::steady_clock::duration left)
    {
        const auto deadline = std::chrono::steady_clock::now() + left;
        for (;;) {
            int status = 0;
            pid_t got = ::waitpid(m_tid, &status, __WALL | WNOHANG);
            if (got == m_tid) {
                if (WIFEXITED(status) || WIFSIGNALED(status)) {
                    m_ended = true;
                    m_status = status;
                    m_tid = -1;
                    return false;
                }
                m_stopSignal = WSTOPSIG(status);
                m_event = status >> 16;
                m_stopped = true;
                return true;
            }
            if (got < 0 || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    pid_t m_tid = -1;
    bool m_ourChild = false;
    bool m_ended = false;
    bool m_stopped = false;
    int m_status = 0;
    int m_stopSignal = 0;
    int m_event = 0;
};

} // namespace testsupport
