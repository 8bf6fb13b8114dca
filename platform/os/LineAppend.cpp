#include "platform/os/LineAppend.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Writers hold the log's lock for one write; anyone who can open the log can take it
// too, so a holder that never lets go is waited for this long, then passed by.
constexpr long kLockWaitMs = 2000;

// True when the file's last byte could be read and is no line end.
bool EndsInPartLine(int fd, off_t size)
{
    if (size <= 0)
        return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, size - 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

long NowMs()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The file whose lock was last passed by: its holder may keep it for good, so the
// next appends to it try once and do not wait again, until the lock is had.
std::mutex g_passedByLock;
dev_t g_passedByDev = 0;
ino_t g_passedByIno = 0;

// Takes the file's lock (flock: it belongs to this open of the file, so it does not
// mix with other locks of the process). False when it could not be had in time, or
// the file system takes no lock.
bool LockForAppend(int fd)
{
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    bool passedBefore = false;
    if (known) {
        std::lock_guard<std::mutex> guard(g_passedByLock);
        passedBefore = g_passedByIno == st.st_ino && g_passedByDev == st.st_dev;
    }
    auto remember = [&](bool passedBy) {
        if (!known)
            return;
        std::lock_guard<std::mutex> guard(g_passedByLock);
        if (passedBy) {
            g_passedByDev = st.st_dev;
            g_passedByIno = st.st_ino;
        } else if (g_passedByIno == st.st_ino && g_passedByDev == st.st_dev) {
            g_passedByDev = 0;
            g_passedByIno = 0;
        }
    };
    const long deadline = NowMs() + (passedBefore ? 0 : kLockWaitMs);
    long pauseUs = 20;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (passedBefore)
                remember(false);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        if (NowMs() >= deadline) {
            remember(true);
            return false;
        }
        // The holder writes one line: short pauses first, longer ones for a holder that stays.
        struct timespec pause {0, pauseUs * 1000};
        ::nanosleep(&pause, nullptr);
        if (pauseUs < 5000)
            pauseUs *= 2;
    }
}

} // namespace

int AppendWholeLines(int fd, const char* text, size_t length)
{
    // The look at the file's end and the write are one step for all writers that
    // lock: a line another writer is half-way through is never taken for a part line.
    const bool locked = LockForAppend(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        if (locked)
            ::flock(fd, LOCK_UN);
        return error;
    }
    std::string lines;
    // Unlocked, the end may be a line in progress: it is left as it is.
    if (locked && EndsInPartLine(fd, st.st_size)) {
        lines = kCutLineMark;
        lines += '\n';
    }
    lines.append(text, length);

    // One write for the whole text, so that writers that take no lock never land inside it.
    size_t done = 0;
    int error = 0;
    while (done < lines.size()) {
        const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (error != 0 && done != 0) {
        // Part of the text is in the file: take it back while nobody else wrote after it.
        struct stat now {};
        if (::fstat(fd, &now) == 0 && now.st_size == st.st_size + static_cast<off_t>(done))
            (void)!::ftruncate(fd, st.st_size);
    }
    if (locked)
        ::flock(fd, LOCK_UN);
    return error;
}

} // namespace platform
