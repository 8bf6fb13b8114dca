#include "platform/os/TextFile.h"

#include "platform/lasterror/LastError.h"
#include "platform/process/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool ReadTextFile(const std::string& path, std::string* text)
{
    text->clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        SetLastErrorFromErrno();
        return false;
    }
    // /proc files report size 0, so read until EOF rather than by st_size.
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n > 0) {
            text->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            SetLastErrorFromErrno();
            return false;
        }
    }
}

} // namespace platform
