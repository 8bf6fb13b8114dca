#pragma once
// Identity of the running process and thread.
#include <cstdint>

namespace platform {

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();

} // namespace platform
