/*
 * Fills a buffer from the kernel's getrandom, calling it again after short or interrupted reads
 * until the buffer is full; another failure sets the last error.
 */
#include "platform/random/Random.h"

#include "platform/lasterror/LastError.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool RandomBytes(void* buf, size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno();
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace platform
