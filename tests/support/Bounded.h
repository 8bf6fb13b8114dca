#pragma once
// Runs a piece of a test in a forked child with a time limit of its own, so a call
// that would hang (a FIFO, a device) or crash (deep recursion) fails the test
// instead of stalling or killing the whole test program. The child runs `body`
// without exec, so the caller may have no other thread.
#include "support/OtherThreads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

struct BoundedRun {
    bool finished = false;  // ended on its own within the limit
    bool exitedCleanly = false;  // and by returning, not by a signal
    std::string answer;     // what `body` returned
};

inline BoundedRun RunBounded(const std::function<std::string()>& body, int timeoutMs = 20000)
{
    BoundedRun run;
    if (const int others = OtherThreads(); others > 0) {
        ADD_FAILURE() << "a bounded run forks only while this process has one thread; it has " << others + 1;
        return run;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string answer = body();
        size_t done = 0;
        while (done < answer.size()) {
            const ssize_t n = write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            run.finished = true;
            break;
        }
        run.answer.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitedCleanly = run.finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

} // namespace testsupport
