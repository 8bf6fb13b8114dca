#pragma once
// The messenger call of netapi32: a text to a message name. On Linux the name
// is a local user: the text goes to each terminal where that user is logged
// in (the login records of utmp) and accepts messages, as write(1) does
// ("mesg n" turns a terminal's group write permission off and refuses).
// The login records are read from HostPath("/run/utmp") and the terminals
// from HostPath("/dev/<line>"), so tests point both at a fixture root.
#include <cstdint>

namespace platform {

inline constexpr uint32_t NERR_Success = 0;
inline constexpr uint32_t NERR_NameNotFound = 2273;
inline constexpr uint32_t ERROR_INVALID_PARAMETER_NET = 87;

// `buffer` holds `length` bytes of UTF-16 text (no terminator). `server` and
// `fromName` null: the local computer sends. NERR_Success when at least one
// terminal got the text, NERR_NameNotFound when the user has no terminal that
// accepts messages, ERROR_INVALID_PARAMETER for a missing name or an odd length.
uint32_t NetMessageBufferSend(const char16_t* server, const char16_t* messageName, const char16_t* fromName,
                              const uint8_t* buffer, uint32_t length);

} // namespace platform
