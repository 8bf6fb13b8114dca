#pragma once
// Every read of host facts (/proc, /sys, /dev, /etc) goes through the host root,
// so tests can point the collectors at a small fixture tree.
#include <string>

namespace platform {

// $VSO_HOST_ROOT, default "/"; read on every call.
std::string HostRoot();

// `absPath` (e.g. "/proc/meminfo") under the host root.
std::string HostPath(const std::string& absPath);

} // namespace platform
