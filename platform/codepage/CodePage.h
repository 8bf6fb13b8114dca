#pragma once
// GetACP / GetOEMCP: the system's ANSI and OEM code pages. Linux has no such
// setting; $KN_ANSI_CODEPAGE and $KN_OEM_CODEPAGE (decimal, 1..65535) stand
// in for it, read on every call; otherwise 1252 and 437, what an English
// Windows answers.
#include <cstdint>

namespace platform {

uint32_t GetACP();
uint32_t GetOEMCP();

} // namespace platform
