/*
 * Places a host path under the configured root, with HostPath asking HostRoot anew and joining the
 * two as text.
 */
#include "platform/hostroot/HostRoot.h"

#include <cstdlib>

namespace platform {

std::string HostRoot()
{
    const char* v = std::getenv("VSO_HOST_ROOT");
    return (v && *v) ? std::string(v) : std::string("/");
}

std::string HostPath(const std::string& absPath)
{
    std::string root = HostRoot();
    // Root "/fix/" with "/proc/stat" gives "/fix/proc/stat".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        return absPath.empty() || absPath.front() != '/' ? "/" + absPath : absPath;

    size_t skip = 0;
    while (skip < absPath.size() && absPath[skip] == '/')
        ++skip;
    return root + "/" + absPath.substr(skip);
}

} // namespace platform
