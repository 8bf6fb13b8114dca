#pragma once
// The threads of this process besides the caller. A test that forks and then
// runs code (not exec) needs none: a thread holding the allocator's lock at the
// fork leaves the child waiting for it forever.
#include <filesystem>
#include <system_error>

namespace testsupport {

inline int OtherThreads()
{
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++n;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a thread of its own, and holds its allocator's
    // locks across a fork itself.
    --n;
#endif
    return n - 1;
}

} // namespace testsupport
