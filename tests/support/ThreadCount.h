#pragma once
// How many threads this process has now. A test that forks and then runs code
// (not exec) needs one: a thread holding the allocator's lock at the fork
// leaves the child waiting for it forever.
#include <filesystem>
#include <system_error>

namespace testsupport {

inline int ThreadCount()
{
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

} // namespace testsupport
