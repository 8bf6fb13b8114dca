#pragma once
// Stand-in for the platform's network driver, device "vso_net". It answers the
// adapter list request from the host's links: per bridgeable link its
// identifier ("\DEVICE\" and the kernel name), its name (the link's alias, else
// its kernel name; the platform's adapters carry "Vessora Virtual NIC <n>") and
// its MAC address, in the driver's byte layout.
#include "platform/devices/DeviceRegistry.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint32_t IOCTL_VSO_NET_GET_ETH_LIST = 0x226004;
inline constexpr const char* kVsoNetDeviceName = "vso_net";
inline constexpr const char* kVsoNetIdPrefix = "\\DEVICE\\";

struct VsoNetEntry {
    std::u16string id;
    std::u16string name;
    std::array<uint8_t, 6> mac{};
};

// Packed entries: id UTF-16LE + 16-bit zero, name UTF-16LE + 16-bit zero, 6-byte
// MAC; followed by an empty identifier (one 16-bit zero) that ends the list.
std::vector<uint8_t> EncodeVsoNetEntries(const std::vector<VsoNetEntry>& entries);

// The entries the driver reports for this host (UTF-8 link names widened).
bool ReadVsoNetEntries(std::vector<VsoNetEntry>* entries);

// The kernel name behind an identifier this driver reports ("\DEVICE\" and the
// name); empty for an identifier of any other form. The kernel name is what marks
// the platform's own adapters: the alias is the user's to change.
std::string VsoNetLinkOfId(const std::u16string& id);

// The VLAN tag of a link (HostPath("/proc/net/vlan/config")), -1 for a link that
// is no VLAN or when the table cannot be read.
int VsoNetLinkVlan(const std::string& linkName);

class VsoNetDriver : public IDevice {
public:
    // The host's link folder must exist, as the driver's device must for an open.
    bool Open() override;
    // 0x226004 without input: the entries, or ERROR_INSUFFICIENT_BUFFER (122) with
    // nothing returned when they do not fit. Other codes: ERROR_INVALID_FUNCTION.
    bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                   uint32_t* returned) override;
};

} // namespace platform
