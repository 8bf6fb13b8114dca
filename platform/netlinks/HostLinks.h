#pragma once
// The host's network links as the kernel shows them in sysfs
// (HostPath("/sys/class/net")), the one source of link facts for the driver
// stand-in and the IP Helper layer, so both name a link the same way.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The type of a link whose "type" file is there but cannot be read: the link is
// kept (its name is what identifies it) and judged by the rest of what it shows.
inline constexpr uint32_t kLinkTypeUnreadable = 0xFFFFFFFFu;

struct HostLink {
    std::string name;               // kernel name ("eth0", "vsonic0")
    std::string alias;              // ifalias, empty when none
    uint32_t ifindex = 0;
    uint32_t type = 0;              // ARPHRD_*: 1 Ethernet, 772 loopback; kLinkTypeUnreadable
    std::array<uint8_t, 6> mac{};
    uint32_t flags = 0;             // IFF_*
    bool hasDevice = false;         // hardware behind it (a "device" link)
    bool isBridge = false;
    bool isBond = false;
    bool isVlan = false;
    bool isTap = false;

    bool IsUp() const { return (flags & 0x1u) != 0; }
    // What the system shows as the link's description: its alias, else its name.
    const std::string& DisplayName() const { return alias.empty() ? name : alias; }
};

// The platform's own virtual adapters are tap links named "vsonic<n>".
inline constexpr const char* kPlatformLinkPrefix = "vsonic";
// n for "vsonic<n>" (decimal, no sign, no leading zero unless n is 0), else -1.
int PlatformAdapterNumber(const std::string& linkName);
std::string PlatformLinkName(int n);
// The alias a platform adapter carries: "Vessora Virtual NIC <n>".
std::string PlatformLinkAlias(int n);

// Every link, in name order. False with the last error set when the folder
// cannot be read (ERROR_FILE_NOT_FOUND when it is missing).
bool ReadHostLinks(std::vector<HostLink>* links);

// A link that a virtual machine can be bridged to: Ethernet with hardware behind
// it, a bridge, a bond or a VLAN; or one of the platform's tap adapters.
// Loopback, dummy, ifb, veth and other taps have no hardware and are left out.
bool IsBridgeableLink(const HostLink& link);

// Link names and aliases are UTF-8; the platform's interfaces speak UTF-16.
// A byte that is not part of well-formed UTF-8 becomes U+FFFD, as everywhere in
// the report, so a name that is not UTF-8 does not pass for another legal name.
std::u16string Utf16FromUtf8(const std::string& text);
std::string Utf8FromUtf16(const std::u16string& text);

} // namespace platform
