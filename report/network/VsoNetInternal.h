#pragma once
// The network driver's adapter list and the IP Helper lookups built on it; used
// inside the library only.
#include "VsoNet.h"

#include "platform/iphlpapi/IpHelper.h"

#include <vector>

// One Ethernet interface as the network driver reports it.
struct EthIface {
    QString name;
    QString id;
    int32_t index = 0;
    uint8_t mac[6] = {};
    int16_t vlan = -1;
};

// Asks the driver "\\.\vso_net" for its list. False (last error set) when the
// device cannot be opened, the request fails or the answer is damaged.
bool makeEthIfacesList(QList<EthIface>* list);

// The largest answer asked for: 16 MiB hold some 30 000 links with the longest
// names and aliases, 190 000 with short ones. A driver that has more gives the
// adapters that fit, and only those are listed.
inline constexpr uint32_t kMaxEthListBytes = 16u << 20;

BindableAdapter ToBindableAdapter(const EthIface& iface);

namespace VsoNetInternal {

// The adapter number of a driver name with the platform's marker text, -1 when
// the name does not yield one (the interface is then left out).
int VirtualAdapterNumber(const QString& name);

// The default bridged interface by the route table; VSO_NET_SYSTEM_ERROR or
// VSO_NET_ERR_ETH_NO_BINDABLE_ADAPTER.
VSO_RESULT chooseDefaultBridgedIface(const QList<EthIface>& ifaces, EthIface* chosen);

VSO_RESULT findVsoAdapter(int adapterNumber, const std::vector<platform::IpAdapterInfo>& adapters,
                          const platform::IpAdapterInfo** entry);

} // namespace VsoNetInternal
