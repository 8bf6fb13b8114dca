#include "platform/os/TextFile.h"

#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<FileRefusalObserver> g_observer{nullptr};
std::atomic<FileReadFailureObserver> g_readObserver{nullptr};

// The last error from `err`, and the read-failure observer told.
void Unreadable(const std::string& path, int err)
{
    SetLastErrorFromErrno(err);
    ReportUnreadableFile(path, err);
    errno = err;
}

bool Fail(const std::string& path, uint32_t error, int err)
{
    ReportRefusedFile(path, error);
    SetLastError(error);
    errno = err;
    return false;
}

} // namespace

void SetFileRefusalObserver(FileRefusalObserver observer) { g_observer.store(observer); }

void ReportRefusedFile(const std::string& path, uint32_t error)
{
    LastErrorKeeper keep;
    if (FileRefusalObserver observer = g_observer.load())
        observer(path.c_str(), error);
}

void SetFileReadFailureObserver(FileReadFailureObserver observer) { g_readObserver.store(observer); }

void ReportUnreadableFile(const std::string& path, int err)
{
    LastErrorKeeper keep;
    if (FileReadFailureObserver observer = g_readObserver.load())
        observer(path.c_str(), err);
}

UniqueFd OpenRegularFile(const std::string& path, int extraFlags, struct stat* st)
{
    return OpenRegularFileAt(AT_FDCWD, path.c_str(), path, extraFlags, st);
}

UniqueFd OpenRegularFileAt(int folder, const char* name, const std::string& path, int extraFlags, struct stat* st)
{
    // O_NONBLOCK: opening a FIFO waits for a writer, a device may wait for its line.
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags));
    if (!fd.Valid()) {
        const int err = errno;
        // A file that is not there is an answer; one that is there and will not open is told.
        if (err == ENOENT || err == ENOTDIR)
            SetLastErrorFromErrno(err);
        else if (err == ELOOP && (extraFlags & O_NOFOLLOW))
            Fail(path, ERROR_CANT_RESOLVE_FILENAME, ELOOP);  // a link where none is taken: refused, not unreadable
        else
            Unreadable(path, err);
        return fd;
    }
    struct stat own {};
    struct stat* info = st ? st : &own;
    if (::fstat(fd.Get(), info) != 0) {
        Unreadable(path, errno);
        return UniqueFd();
    }
    if (!S_ISREG(info->st_mode)) {
        Fail(path, ERROR_BAD_FILE_TYPE, EINVAL);
        return UniqueFd();
    }
    return fd;
}

bool ReadOpenFile(int fd, const std::string& path, size_t maxBytes, std::string* text)
{
    text->clear();
    // /proc files report size 0, so read until EOF rather than by st_size. The
    // descriptor stays non-blocking: a /proc file that would wait fails instead.
    char buf[16384];
    for (;;) {
        const size_t room = maxBytes - text->size() + 1;  // one byte more shows a file over the cap
        const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
        if (n > 0) {
            text->append(buf, static_cast<size_t>(n));
            if (text->size() > maxBytes) {
                text->clear();
                return Fail(path, ERROR_FILE_TOO_LARGE, EFBIG);
            }
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            const int err = errno;
            text->clear();
            Unreadable(path, err);
            return false;
        }
    }
}

bool ReadTextFile(const std::string& path, std::string* text, size_t maxBytes)
{
    text->clear();
    UniqueFd fd = OpenRegularFile(path);
    if (!fd.Valid())
        return false;
    return ReadOpenFile(fd.Get(), path, maxBytes, text);
}

} // namespace platform
