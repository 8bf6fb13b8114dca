// Installer of the platform's virtual adapters: creates or deletes the
// persistent tap link "vsonic<n>" with the alias "Vessora Virtual NIC <n>".
//
//   vso_net_inst -InstallNet <driver package> *vsovnic<n> [further argument]
//   vso_net_inst -RemoveNet *vsovnic<n>
//
// Exit code 0 on success, 2 on failure or a bad command line.
#include "platform/netlinks/HostLinks.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr int kFailure = 2;
constexpr const char* kHardwareIdPrefix = "*vsovnic";

void Usage()
{
    std::fprintf(stderr,
                 "usage: vso_net_inst -InstallNet <driver package> *vsovnic<n> [argument]\n"
                 "       vso_net_inst -RemoveNet *vsovnic<n>\n");
}

// n of "*vsovnic<n>" (prefix without case), else -1.
int AdapterNumber(const char* hardwareId)
{
    // The prefix length is both the comparison length and the offset of the digits. strncasecmp
    // stops at the end of a shorter argument, so the offset is used only when the whole prefix is
    // there.
    const size_t len = std::strlen(kHardwareIdPrefix);
    if (strncasecmp(hardwareId, kHardwareIdPrefix, len) != 0)
        return -1;
    // The rest goes through the link-name parser, so both spellings obey one number rule:
    // "*VSOVNIC3" becomes "vsonic3" and gives 3, while "*vsovnic03" gives -1. The literal here
    // must stay equal to kPlatformLinkPrefix, or every id is refused.
    return platform::PlatformAdapterNumber(std::string("vsonic") + (hardwareId + len));
}

bool SetAlias(const std::string& name, const std::string& alias)
{
    nl_sock* sock = nl_socket_alloc();
    if (!sock)
        return false;
    bool ok = false;
    nl_cache* cache = nullptr;
    if (nl_connect(sock, NETLINK_ROUTE) == 0 && rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache) == 0) {
        rtnl_link* link = rtnl_link_get_by_name(cache, name.c_str());
        rtnl_link* change = rtnl_link_alloc();
        if (link && change) {
            // The change object carries the alias alone, so the request leaves the link's other
            // settings as they are; the cached link only says which link is meant.
            rtnl_link_set_ifalias(change, alias.c_str());
            const int err = rtnl_link_change(sock, link, change, 0);
            ok = err == 0;
            if (!ok)
                std::fprintf(stderr, "vso_net_inst: %s: cannot set the alias: %s\n", name.c_str(), nl_geterror(err));
        }
        // Both objects are counted references, and the lookup by name takes one of its own, so
        // each is put back before the cache goes.
        if (change)
            rtnl_link_put(change);
        if (link)
            rtnl_link_put(link);
        nl_cache_free(cache);
    }
    nl_socket_free(sock);
    return ok;
}

// Attaches to the tap called name and sets or clears its persist flag. TUNSETIFF creates the tap
// when it does not exist, and a tap without the flag goes away when its last descriptor closes, so
// one routine serves both to create and to delete.
bool TapPersist(const std::string& name, bool persist)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "vso_net_inst: /dev/net/tun: %s\n", std::strerror(errno));
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The structure was zeroed and one byte is held back, so the name stays terminated. The
    // longest platform name, "vsonic9999", has 10 characters and fits the 15 available.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, TUNSETIFF, &ifr) == 0 && ::ioctl(fd, TUNSETPERSIST, persist ? 1 : 0) == 0;
    // errno is printed before the close below, which could overwrite it.
    if (!ok)
        std::fprintf(stderr, "vso_net_inst: %s: %s\n", name.c_str(), std::strerror(errno));
    ::close(fd);
    return ok;
}

int Install(int n)
{
    const std::string name = platform::PlatformLinkName(n);
    // An adapter that already exists is not created again, but its alias is still written, so
    // repeating an install is a normal success. The link must exist first, since SetAlias looks it
    // up by name.
    if (::if_nametoindex(name.c_str()) == 0 && !TapPersist(name, true))
        return kFailure;
    if (!SetAlias(name, platform::PlatformLinkAlias(n))) {
        TapPersist(name, false);
        return kFailure;
    }
    return 0;
}

int Remove(int n)
{
    const std::string name = platform::PlatformLinkName(n);
    // This check must come before TapPersist, which would otherwise create the missing tap just to
    // drop it.
    if (::if_nametoindex(name.c_str()) == 0)
        return 0;  // nothing to remove
    return TapPersist(name, false) ? 0 : kFailure;
}

} // namespace

int main(int argc, char** argv)
{
    // The driver package in argv[2] is required by the count but not read. A matching option with
    // a bad adapter id falls through to the usage text and the failure code.
    if (argc >= 4 && argc <= 5 && strcasecmp(argv[1], "-InstallNet") == 0) {
        const int n = AdapterNumber(argv[3]);
        if (n >= 0)
            return Install(n);
    } else if (argc == 3 && strcasecmp(argv[1], "-RemoveNet") == 0) {
        const int n = AdapterNumber(argv[2]);
        if (n >= 0)
            return Remove(n);
    }
    Usage();
    return kFailure;
}
