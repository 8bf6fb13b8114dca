#pragma once
// The messenger call of netapi32: a text to a message name. On Linux the name
// is a local user: the text goes to each terminal where that user is logged
// in (the login records of utmp) and accepts messages, as write(1) does
// ("mesg n" turns a terminal's group write permission off and refuses).
// The login records are read from HostPath("/run/utmp"), the terminals
// from HostPath("/dev/<line>") and the users from HostPath("/etc/passwd")
// (and the system's user database on the real root), so tests point them at
// a fixture root. A terminal node must be a character device itself, not a
// link: anything else is refused before it is opened, and it is opened
// without waiting and without becoming the controlling terminal.
#include <cstdint>
#include <string>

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

// Why the last NetMessageBufferSend of this thread reached no terminal, in
// words ("bob is not logged in", "there is no user mallory", "alice has
// messages off (mesg n) on pts/3", ...); empty after one that did.
std::string NetMessageFailureReason();

} // namespace platform
