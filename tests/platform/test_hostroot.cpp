/*
 * Checks the HostRoot and HostPath results for a table of VSO_HOST_ROOT values, changed within one
 * process, so a root cached at the first call would fail later rows.
 */
#include "platform/hostroot/HostRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct HostRootCase {
    const char* root;  // null: unset
    const char* path;
    const char* expected;
};

const HostRootCase kCases[] = {
    {nullptr, "/proc/meminfo", "/proc/meminfo"},
    {"", "/proc/meminfo", "/proc/meminfo"},
    {"/", "/sys/class", "/sys/class"},
    {"/tmp/fx", "/proc/meminfo", "/tmp/fx/proc/meminfo"},
    {"/tmp/fx/", "/proc/meminfo", "/tmp/fx/proc/meminfo"},
    {"/tmp/fx//", "//etc/os-release", "/tmp/fx/etc/os-release"},
    {"/tmp/fx", "dev/sda", "/tmp/fx/dev/sda"},
    {"/tmp/fx", "/", "/tmp/fx/"},
};

TEST(HostRoot, JoinsRootAndPathWithOneSlash)
{
    for (const HostRootCase& c : kCases) {
        if (c.root)
            setenv("VSO_HOST_ROOT", c.root, 1);
        else
            unsetenv("VSO_HOST_ROOT");
        // Unset and empty both give "/"; any other root comes back as set, so "/tmp/fx//" keeps
        // the slashes that HostPath drops.
        EXPECT_EQ(platform::HostRoot(), c.root && *c.root ? c.root : "/");
        EXPECT_EQ(platform::HostPath(c.path), c.expected) << "root " << (c.root ? c.root : "(unset)") << " path "
                                                          << c.path;
    }
    // Otherwise the last row's "/tmp/fx" would stay set for later tests in this process.
    unsetenv("VSO_HOST_ROOT");
}

} // namespace
