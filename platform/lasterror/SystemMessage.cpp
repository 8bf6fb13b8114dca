#include "platform/lasterror/SystemMessage.h"

#include "platform/lasterror/LastError.h"

#include <cstring>

namespace platform {

namespace {

// Both strerror_r flavours: the GNU one returns the text, the XSI one fills the buffer.
[[maybe_unused]] const char* TextOf(char* result, char* /*buf*/) { return result; }
[[maybe_unused]] const char* TextOf(int result, char* buf) { return result == 0 ? buf : nullptr; }

} // namespace

bool SystemMessageText(uint32_t code, std::string* text)
{
    const int err = ErrnoFromWin32Error(code);
    if (err < 0)
        return false;
    char buf[512];
    const char* message = TextOf(strerror_r(err, buf, sizeof buf), buf);
    if (!message || std::strncmp(message, "Unknown error", 13) == 0)
        return false;
    *text = message;
    return true;
}

} // namespace platform
