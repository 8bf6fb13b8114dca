#pragma once
// The host's bindable Ethernet interfaces, as the collector lists them. On Linux
// they come from /sys/class/net (under the host root): every interface of
// Ethernet type, in name order.
#include <QList>
#include <QString>

#include <cstdint>

struct EthIface {
    QString name;
    QString id;          // the system's identifier: the kernel's interface name
    int32_t index = 0;   // 0, 1, ...; the platform's own virtual adapters carry 0x10000000
    QString description;
    uint16_t vlan = 0xFFFF;
    uint8_t mac[6] = {};
    uint8_t enabled = 0;  // the interface is up
};

namespace VsoNet {

inline constexpr int VSO_NET_ETHLIST_CREATE_ERROR = static_cast<int>(0x80004000u);
inline constexpr uint32_t kVirtualAdapterBit = 0x10000000u;

// 0, or VSO_NET_ETHLIST_CREATE_ERROR (logged) when the interface list cannot be read.
// The flag does not change the list.
int makeBindableAdapterList(QList<EthIface>* list, bool flag);
QString getSysErrorText();
int getLastSysError();
void setLastSysError(int error);
bool isAltTypeAdapter(const EthIface& iface);

} // namespace VsoNet
