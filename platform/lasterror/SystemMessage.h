#pragma once
// The system's message text for a Win32 error code (FormatMessage from the
// system table). Linux has texts for errno values only, so a code has text
// when some errno maps to it (Win32ErrorFromErrno); the catch-all
// ERROR_GEN_FAILURE, which many errno values fall into, has none.
#include <cstdint>
#include <string>

namespace platform {

// True with the text (strerror_r, no line end) when the code has one.
bool SystemMessageText(uint32_t code, std::string* text);

} // namespace platform
