#pragma once
// Identity of the running process and thread.
#include <cstdint>

#include <sys/types.h>

namespace platform {

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();
// Whether `process` is `ancestor` or a process it started, followed up the
// parents (/proc); a process whose starter has ended has been handed to
// another parent and no longer counts as started by it.
bool ProcessStartedBy(pid_t process, pid_t ancestor);

} // namespace platform
