#pragma once
// Cryptographically strong random bytes from the kernel.
#include <cstddef>

namespace platform {

// Fills `buf` with `len` random bytes; false (and the last error) on failure.
bool RandomBytes(void* buf, size_t len);

} // namespace platform
