#pragma once
// Result codes of the report program: 0 is success, the top bit marks an error.
#include <cstdint>

typedef int32_t VSO_RESULT;

#define VSO_CODE(value, name) inline constexpr VSO_RESULT name = static_cast<VSO_RESULT>(value##u);
#include "VsoResultCodes.inc"
#undef VSO_CODE

inline constexpr bool VSO_SUCCEEDED(VSO_RESULT r) { return r >= 0; }
inline constexpr bool VSO_FAILED(VSO_RESULT r) { return r < 0; }
