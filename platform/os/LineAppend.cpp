#include "platform/os/LineAppend.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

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

} // namespace

int AppendWholeLines(int fd, const char* text, size_t length)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    std::string lines;
    if (EndsInPartLine(fd, st.st_size)) {
        lines = kCutLineMark;
        lines += '\n';
    }
    lines.append(text, length);

    // One write for the whole text, so that writers in other processes never land inside it.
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
    if (error == 0 || done == 0)
        return error;
    // Part of the text is in the file: take it back while nobody else wrote after it.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size == st.st_size + static_cast<off_t>(done))
        (void)!::ftruncate(fd, st.st_size);
    return error;
}

} // namespace platform
