#pragma once
// Moves the calling process (a test's own child) into a network namespace of
// its own with its loopback up, so that a server of the test's may take a
// well-known port (53, 995) without meeting another run's or the host's.
// Threads started before keep the host's network; children started after
// share the new one. Empty on success, else why not.
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

inline std::string EnterPrivateNetworkNamespace()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    const int err = errno;
    if (fd >= 0)
        ::close(fd);
    return up ? std::string() : std::string("lo: ") + std::strerror(err);
}

} // namespace testsupport
