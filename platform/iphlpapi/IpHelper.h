#pragma once
// The IP Helper calls on Linux facts. Links and their descriptions come from
// HostLinks (sysfs under the host root), routes from HostPath("/proc/net/route"),
// addresses from getifaddrs. Each call returns NO_ERROR (0) or a Win32 code and
// fills plain records with the fields callers read; there is no size query.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct MibIfRow {
    uint32_t dwIndex = 0;
    std::string bDescr;                 // the link's alias, else its kernel name
    std::array<uint8_t, 6> bPhysAddr{};
    bool up = false;
};

struct MibIpForwardRow {
    uint32_t dwForwardDest = 0;         // network byte order, as Windows keeps it
    uint32_t dwForwardMask = 0;
    uint32_t dwForwardNextHop = 0;
    uint32_t dwForwardIfIndex = 0;      // 0 when the route's link is unknown
    uint32_t dwForwardMetric1 = 0;
};

struct IpAddrString {
    std::string IpAddress;              // dotted text, "0.0.0.0" when none
    std::string IpMask;
};

struct IpAdapterInfo {
    std::string AdapterName;            // the kernel name
    std::string Description;            // as MibIfRow::bDescr
    uint32_t Index = 0;
    std::array<uint8_t, 6> Address{};
    std::vector<IpAddrString> IpAddressList;  // never empty, as on Windows
};

struct IpAdapterIndexMap {
    uint32_t Index = 0;
    std::string Name;                   // the kernel name
};

uint32_t GetIfTable(std::vector<MibIfRow>* rows);
// IPv4 routes of the main table in table order.
uint32_t GetIpForwardTable(std::vector<MibIpForwardRow>* rows);
// Ethernet links (hardware, bridge, bond, VLAN, tap) with their IPv4 addresses.
uint32_t GetAdaptersInfo(std::vector<IpAdapterInfo>* adapters);
uint32_t GetInterfaceInfo(std::vector<IpAdapterIndexMap>* map);

// DHCP release and renew through the DHCP client program ($VSO_DHCP_CLIENT,
// default /sbin/dhclient: "-r <link>" releases, "-1 <link>" renews), started by
// absolute path and given 30 s. Without the program: ERROR_SERVICE_DOES_NOT_EXIST
// (1060), as Windows answers when its DHCP client service is missing. A client
// that fails: ERROR_GEN_FAILURE; one that overruns: ERROR_TIMEOUT.
uint32_t IpReleaseAddress(const IpAdapterIndexMap& adapter);
uint32_t IpRenewAddress(const IpAdapterIndexMap& adapter);
std::string DhcpClientPath();

// Gives the link `adapterName` the one static IPv4 address `address`/`mask`
// (network byte order) through netlink, replacing its other IPv4 addresses.
// DHCP on and gateways are not supported (ERROR_NOT_SUPPORTED); a mask whose
// bits are not contiguous is ERROR_INVALID_PARAMETER; an unknown link
// ERROR_NOT_FOUND.
uint32_t SetAdapterIpAddress(const std::string& adapterName, uint32_t dhcp, uint32_t address, uint32_t mask,
                             uint32_t gateway);

} // namespace platform
