/*
 * Answers adapter, address and route queries from facts read anew on each call, and changes
 * addresses or DHCP leases on request. The table queries clear their output first, then match
 * routes and addresses to HostLinks records by kernel link name. Link and route files follow the
 * host root, while getifaddrs and netlink always speak to the running kernel. Lease changes run an
 * external program through RunDhcpClient; SetAdapterIpAddress talks netlink itself and turns
 * library errors into Win32 codes with Win32FromNl.
 */
#include "platform/iphlpapi/IpHelper.h"

#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/netlinks/HostLinks.h"
#include "platform/os/TextFile.h"
#include "platform/process/Process.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace platform {

namespace {

constexpr uint32_t kServiceDoesNotExist = 1060;
constexpr int kDhcpTimeoutMs = 30000;

std::string DottedText(uint32_t networkOrder)
{
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // inet_ntop wants the bytes in network order, so the value goes in without a swap.
    a.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// IPv4 addresses per link name, in getifaddrs order.
std::map<std::string, std::vector<IpAddrString>> AddressesByLink()
{
    std::map<std::string, std::vector<IpAddrString>> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs lists one entry per address, IPv6 and packet addresses among them, and
        // ifa_addr may be null.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        IpAddrString entry;
        entry.IpAddress = DottedText(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        entry.IpMask = a->ifa_netmask
                           ? DottedText(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
                           : "0.0.0.0";
        out[a->ifa_name].push_back(entry);
    }
    ::freeifaddrs(list);
    return out;
}

uint32_t RunDhcpClient(const char* option, const IpAdapterIndexMap& adapter)
{
    const std::string path = DhcpClientPath();
    // Tested before the start, so a missing or non-executable client is told apart from one that
    // ran and failed.
    if (::access(path.c_str(), X_OK) != 0)
        return kServiceDoesNotExist;
    ProcessResult result;
    // The started flag splits the failures: a client that was started but did not complete counts
    // as a timeout, one that never started as a missing service.
    if (!RunProcess(path, {path, option, adapter.Name}, kDhcpTimeoutMs, &result))
        return result.started ? ERROR_TIMEOUT : kServiceDoesNotExist;
    return result.exitCode == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// These deleters let unique_ptr release the netlink objects on every early return of
// SetAdapterIpAddress.
struct NlSockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct NlCacheDeleter {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
// The put calls drop one reference and free the object with the last one, so an address shared by
// two holders stays valid.
struct NlAddrDeleter {
    void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct NlBinAddrDeleter {
    void operator()(nl_addr* a) const { nl_addr_put(a); }
};

uint32_t Win32FromNl(int nlError)
{
    // The library returns its codes negated; either sign is accepted here.
    switch (nlError < 0 ? -nlError : nlError) {
    case NLE_PERM:
        return ERROR_ACCESS_DENIED;
    case NLE_NODEV:
    case NLE_OBJ_NOTFOUND:
        return ERROR_NOT_FOUND;
    case NLE_INVAL:
        return ERROR_INVALID_PARAMETER;
    case NLE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

int PrefixLength(uint32_t maskHostOrder)
{
    int len = 0;
    while (len < 32 && (maskHostOrder & (0x80000000u >> len)) != 0)
        ++len;
    // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart; an all-zero mask
    // is therefore valid.
    const uint32_t expected = len == 0 ? 0 : ~0u << (32 - len);
    return maskHostOrder == expected ? len : -1;
}

} // namespace

uint32_t GetIfTable(std::vector<MibIfRow>* rows)
{
    rows->clear();
    std::vector<HostLink> links;
    if (!ReadHostLinks(&links))
        return GetLastError();
    // Every link is reported here, with no filter by type as in GetAdaptersInfo and
    // GetInterfaceInfo.
    for (const HostLink& link : links) {
        MibIfRow row;
        row.dwIndex = link.ifindex;
        row.bDescr = link.DisplayName();
        row.bPhysAddr = link.mac;
        row.up = link.IsUp();
        rows->push_back(row);
    }
    return ERROR_SUCCESS;
}

uint32_t GetIpForwardTable(std::vector<MibIpForwardRow>* rows)
{
    rows->clear();
    std::string table;
    if (!ReadTextFile(HostPath("/proc/net/route"), &table))
        return ERROR_NOT_SUPPORTED;  // no IPv4 stack, or not a readable table
    std::istringstream in(table);
    std::vector<HostLink> links;
    // The result is not checked: without links the routes are still returned, each with interface
    // index 0.
    ReadHostLinks(&links);
    std::string line;
    std::getline(in, line);  // the column header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        // Lines with fewer than eight fields are skipped; columns after the mask are not read.
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        MibIpForwardRow row;
        // The kernel prints the addresses as the 32-bit words it holds, i.e. in
        // network byte order read as a host number.
        row.dwForwardDest = static_cast<uint32_t>(std::strtoul(dest.c_str(), nullptr, 16));
        row.dwForwardNextHop = static_cast<uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        row.dwForwardMask = static_cast<uint32_t>(std::strtoul(mask.c_str(), nullptr, 16));
        // The metric is printed in decimal, unlike the hexadecimal addresses around it.
        row.dwForwardMetric1 = static_cast<uint32_t>(std::strtoul(metric.c_str(), nullptr, 10));
        for (const HostLink& link : links) {
            if (link.name == iface)
                row.dwForwardIfIndex = link.ifindex;
        }
        rows->push_back(row);
    }
    return ERROR_SUCCESS;
}

uint32_t GetAdaptersInfo(std::vector<IpAdapterInfo>* adapters)
{
    adapters->clear();
    std::vector<HostLink> links;
    if (!ReadHostLinks(&links))
        return GetLastError();
    const auto addresses = AddressesByLink();
    for (const HostLink& link : links) {
        // The type alone is not enough: a link must also have a device or be a bridge, bond, VLAN
        // or tap, so other virtual links of type 1 are left out.
        if ((link.type != 1 && link.type != kLinkTypeUnreadable) || !(link.hasDevice || link.isBridge || link.isBond || link.isVlan || link.isTap))
            continue;
        IpAdapterInfo info;
        info.AdapterName = link.name;
        info.Description = link.DisplayName();
        info.Index = link.ifindex;
        info.Address = link.mac;
        auto it = addresses.find(link.name);
        if (it != addresses.end())
            info.IpAddressList = it->second;
        // Keeps the list non-empty, so a caller may read its first entry without a check.
        if (info.IpAddressList.empty())
            info.IpAddressList.push_back({"0.0.0.0", "0.0.0.0"});
        adapters->push_back(std::move(info));
    }
    // An empty result is an error code here, while the other table queries return success with no
    // rows.
    return adapters->empty() ? ERROR_NO_DATA : ERROR_SUCCESS;
}

uint32_t GetInterfaceInfo(std::vector<IpAdapterIndexMap>* map)
{
    map->clear();
    std::vector<HostLink> links;
    if (!ReadHostLinks(&links))
        return GetLastError();
    for (const HostLink& link : links) {
        // Only the type is tested, so this list can hold links that GetAdaptersInfo leaves out.
        if (link.type == 1 || link.type == kLinkTypeUnreadable)
            map->push_back({link.ifindex, link.name});
    }
    return ERROR_SUCCESS;
}

std::string DhcpClientPath()
{
    const char* value = std::getenv("VSO_DHCP_CLIENT");
    // An empty or relative value is ignored, so the client is not searched for in PATH or the
    // working directory.
    if (value && value[0] == '/')
        return value;
    return "/sbin/dhclient";
}

uint32_t IpReleaseAddress(const IpAdapterIndexMap& adapter) { return RunDhcpClient("-r", adapter); }

uint32_t IpRenewAddress(const IpAdapterIndexMap& adapter) { return RunDhcpClient("-1", adapter); }

uint32_t SetAdapterIpAddress(const std::string& adapterName, uint32_t dhcp, uint32_t address, uint32_t mask,
                             uint32_t gateway)
{
    if (dhcp != 0 || gateway != 0)
        return ERROR_NOT_SUPPORTED;
    // PrefixLength counts from the top bit, so the mask must be in host order first. All arguments
    // are checked before a socket is opened or an address touched.
    const int prefix = PrefixLength(ntohl(mask));
    if (prefix < 0 || address == 0)
        return ERROR_INVALID_PARAMETER;

    std::unique_ptr<nl_sock, NlSockDeleter> sock(nl_socket_alloc());
    if (!sock)
        return ERROR_NOT_ENOUGH_MEMORY;
    int err = nl_connect(sock.get(), NETLINK_ROUTE);
    if (err < 0)
        return Win32FromNl(err);
    nl_cache* raw = nullptr;
    if ((err = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw)) < 0)
        return Win32FromNl(err);
    std::unique_ptr<nl_cache, NlCacheDeleter> linkCache(raw);
    const int ifindex = rtnl_link_name2i(linkCache.get(), adapterName.c_str());
    // Kernel interface indexes start at 1, so 0 can only mean that the name was not found.
    if (ifindex == 0)
        return ERROR_NOT_FOUND;

    // Drop the link's other IPv4 addresses first: the adapter has one address.
    raw = nullptr;
    if ((err = rtnl_addr_alloc_cache(sock.get(), &raw)) < 0)
        return Win32FromNl(err);
    std::unique_ptr<nl_cache, NlCacheDeleter> addrCache(raw);
    // These pointers are borrowed from addrCache without a reference of their own, so the cache
    // must outlive the loop that deletes them.
    std::vector<rtnl_addr*> stale;
    for (nl_object* o = nl_cache_get_first(addrCache.get()); o; o = nl_cache_get_next(o)) {
        auto* a = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_ifindex(a) == ifindex && rtnl_addr_get_family(a) == AF_INET)
            stale.push_back(a);
    }
    // The requested address is removed too if the link already has it, and is added back below.
    // Each delete takes effect in the kernel at once, and an error return does not restore earlier
    // ones.
    for (rtnl_addr* a : stale) {
        if ((err = rtnl_addr_delete(sock.get(), a, 0)) < 0)
            return Win32FromNl(err);
    }

    std::unique_ptr<rtnl_addr, NlAddrDeleter> addr(rtnl_addr_alloc());
    // Takes the four bytes as they stand, already in network order.
    std::unique_ptr<nl_addr, NlBinAddrDeleter> local(nl_addr_build(AF_INET, &address, sizeof address));
    if (!addr || !local)
        return ERROR_NOT_ENOUGH_MEMORY;
    // An address built from four bytes starts with a prefix of 32, so the length from the mask has
    // to be set.
    nl_addr_set_prefixlen(local.get(), prefix);
    rtnl_addr_set_ifindex(addr.get(), ifindex);
    rtnl_addr_set_family(addr.get(), AF_INET);
    // The address object takes its own reference to local, so both smart pointers may release
    // theirs on return.
    rtnl_addr_set_local(addr.get(), local.get());
    rtnl_addr_set_prefixlen(addr.get(), prefix);
    // NLM_F_REPLACE lets the add succeed even if the same address has reappeared since the
    // deletes.
    if ((err = rtnl_addr_add(sock.get(), addr.get(), NLM_F_REPLACE)) < 0)
        return Win32FromNl(err);
    return ERROR_SUCCESS;
}

} // namespace platform
