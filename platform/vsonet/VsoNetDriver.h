#pragma once
// Stand-in for the platform's network driver, device "vso_net". It answers the
// adapter list request from the host's links: per bridgeable link its
// identifier ("\DEVICE\" and the kernel name), its name (the link's alias, else
// its kernel name; the platform's adapters carry "Vessora Virtual NIC <n>") and
// its MAC address, in the driver's byte layout.
#include "platform/devices/DeviceRegistry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
// With `maxBytes`, only the whole entries that fit before the end mark within it;
// `complete` (when given) tells whether all did.
std::vector<uint8_t> EncodeVsoNetEntries(const std::vector<VsoNetEntry>& entries, size_t maxBytes = SIZE_MAX,
                                         bool* complete = nullptr);

// The entries the driver reports for this host (UTF-8 link names widened).
bool ReadVsoNetEntries(std::vector<VsoNetEntry>* entries);

// The identifier's text for a kernel link name. A UTF-8 name is itself. In a name
// that is not, each byte outside a well-formed sequence, each control character
// and ':' become ':' and two upper-case hex digits ("eth\x80" is "eth:80"), so
// every byte stays apart and the text is valid XML. The kernel refuses ':' in a
// link name: no UTF-8 name has the escaped form, and two names never share one.
std::string VsoNetIdTextOfLink(const std::string& linkName);
// The kernel name back from that text.
std::string VsoNetLinkOfIdText(const std::string& text);

// The kernel name behind an identifier this driver reports ("\DEVICE\" and the
// name's text above); empty for an identifier of any other form. The kernel name
// is what marks the platform's own adapters: the alias is the user's to change.
std::string VsoNetLinkOfId(const std::u16string& id);

// The VLAN tag of a link (HostPath("/proc/net/vlan/config")), -1 for a link that
// is no VLAN or when the table cannot be read.
int VsoNetLinkVlan(const std::string& linkName);

class VsoNetDriver : public IDevice {
public:
    // The host's link folder must exist, as the driver's device must for an open.
    bool Open() override;
    // 0x226004 without input: the entries. When they do not fit, ERROR_MORE_DATA
    // (234) with the whole entries that fit and the end mark, as a driver answers a
    // buffer overflow; ERROR_INSUFFICIENT_BUFFER (122) when not even the end mark
    // fits. Other codes: ERROR_INVALID_FUNCTION. One handle answers from one
    // reading of the host's links.
    bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                   uint32_t* returned) override;

private:
    // The links as the first list request of this handle found them: a caller that
    // asks again with more room gets the same list, without reading the host anew.
    std::mutex m_mutex;
    bool m_bHaveEntries = false;
    std::vector<VsoNetEntry> m_entries;
};

} // namespace platform
