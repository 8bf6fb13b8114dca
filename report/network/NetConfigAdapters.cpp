/*
 * Resolves a VM's network adapter, or a virtual network, to an entry in a list of bindable
 * adapters. A virtual network identifier on the VM adapter takes precedence; without one the
 * emulated type decides, either directly for bridged types or through the shared and host-only
 * lookups. Networks then go through one common resolver, which matches virtual adapters by number
 * and bridged ones by MAC and VLAN. Results are positions inside the caller's list, so that list
 * must stay unchanged while they are in use.
 */
#include "NetConfigAdapters.h"

#include "Logging.h"

#include <cstring>

namespace {

constexpr const char kCategory[] = "netconfig";
#define NC_LOG(function, ...) VSO_LOG(kCategory, DBG_FATAL, function, __VA_ARGS__)

// Emulation types of a VM network adapter.
constexpr unsigned kHostOnly = 0;
constexpr unsigned kShared = 1;
constexpr unsigned kBridged = 2;
constexpr unsigned kBridgedToVirtual = 3;

// Keeps the low 32 bits and then only those under the mask. Both sides of a comparison must pass
// through here, or bits outside the mask would make equal numbers differ.
int32_t AdapterNumber(int64_t index)
{
    return static_cast<int32_t>(static_cast<uint32_t>(index) & VsoNet::kAdapterNumberMask);
}

// The returned array owns the bytes, so it must be kept alive for as long as its constData() is in
// use.
QByteArray Text(const QString& s)
{
    return s.toUtf8();
}

} // namespace

// An identifier that matches no network gives null; there is no fallback to the emulated type. A
// network found by identifier may be disabled, while the two role lookups return enabled ones
// only. Bridged types without an identifier give null.
CVirtualNetwork* findNetworkForVmAdapter(const CVessoraNetworkConfig* config, const CVmGenericNetworkAdapter* adapter)
{
    if (config == nullptr || adapter == nullptr)
        return nullptr;
    if (!adapter->getVirtualNetworkID().isEmpty())
        return findNetworkById(config, adapter->getVirtualNetworkID());
    switch (adapter->getEmulatedType()) {
    case kHostOnly:
        return findHostOnlyNetwork(config);
    case kShared:
        return findSharedNetwork(config);
    default:
        return nullptr;
    }
}

CVmGenericNetworkAdapter* findVmAdapterByIndex(const QList<CVmGenericNetworkAdapter*>& adapters, int index)
{
    for (CVmGenericNetworkAdapter* adapter : adapters) {
        if (adapter != nullptr && static_cast<int>(adapter->getIndex()) == index)
            return adapter;
    }
    return nullptr;
}

namespace VsoNet {

// Returns 0 and a list position on success. The position is set to the end of the list before
// anything is checked, so it never keeps a stale value, and it must not be null. The enabled state
// of the network is not tested here.
VSO_RESULT GetAdapterForNetwork(const QList<BindableAdapter>& list, const CVirtualNetwork* network,
                                BindableAdapterPosition* position)
{
    const char* const function = "VsoNet::GetAdapterForNetwork";
    *position = list.cend();
    if (network == nullptr)
        return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_CONFIG_ERROR;
    const QByteArray id = Text(network->getNetworkID());

    if (network->getNetworkType() != 0) {
        const CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
        if (hostOnly == nullptr) {
            NC_LOG(function, "Host only network params for virtual network %s are not configured.", id.constData());
            return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_CONFIG_ERROR;
        }
        const CVessoraAdapter* vsoAdapter = hostOnly->getVessoraAdapter();
        if (vsoAdapter == nullptr) {
            NC_LOG(function, "Vessora Adapter for network %s are not configured.", id.constData());
            return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_CONFIG_ERROR;
        }
        const int32_t number = AdapterNumber(vsoAdapter->getVsoAdapterIndex());
        for (auto it = list.cbegin(); it != list.cend(); ++it) {
            // Only virtual entries qualify, so a physical card with the same number is passed
            // over.
            if (it->isVirtual && AdapterNumber(it->index) == number) {
                *position = it;
                return 0;
            }
        }
        NC_LOG(function, "Vessora Adapter (%d) for virtual network %s doesn't exist or it is disabled.", number,
               id.constData());
        return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_NO_ADAPTER;
    }

    // The unbound marker must be caught before parsing: it is itself a well-formed MAC and would
    // otherwise be searched for as a card.
    if (isUnboundMac(network))
        return getDefaultBridgedAdapter(list, position);
    // A card text that does not parse names no card: bridging to whatever its
    // zero-filled bytes happen to match could pick the wrong one.
    MacBytes mac{};
    if (!parseMacAddress(network->getBoundCardMac(), mac)) {
        NC_LOG(function, "Virtual network %s has a malformed BoundCardMac '%s'.", id.constData(),
               Text(network->getBoundCardMac()).constData());
        return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_CONFIG_ERROR;
    }
    // The cast brings the tag into the signed form used for comparison: 0xFFFF becomes -1.
    const int16_t vlan = static_cast<int16_t>(network->getVLANTag());
    for (auto it = list.cbegin(); it != list.cend(); ++it) {
        // Both parts must agree, so the same card listed with another VLAN is not a match.
        if (std::memcmp(it->mac, mac.data(), mac.size()) == 0 && it->vlan == vlan) {
            *position = it;
            return 0;
        }
    }
    NC_LOG(function, "Adapter for virtual network %s with MacAddress %s(VLAN=0x%04x) doesn't exist.", id.constData(),
           Text(network->getBoundCardMac()).constData(), static_cast<unsigned>(network->getVLANTag()));
    return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_NO_ADAPTER;
}

VSO_RESULT GetAdapterForVM(const QList<BindableAdapter>& list, const CVessoraNetworkConfig* config,
                           const CVmGenericNetworkAdapter* adapter, BindableAdapterPosition* position)
{
    const char* const function = "VsoNet::GetAdapterForVM";
    *position = list.cend();
    if (adapter == nullptr)
        return VSO_ERR_INCONSISTENCY_VM_CONFIG;

    if (!adapter->getVirtualNetworkID().isEmpty()) {
        const QByteArray id = Text(adapter->getVirtualNetworkID());
        // A missing configuration also ends up here as a network that does not exist, because the
        // lookup returns null for it.
        const CVirtualNetwork* network = findNetworkById(config, adapter->getVirtualNetworkID());
        if (network == nullptr) {
            NC_LOG(function, "Virtual network %s is not configured.", id.constData());
            return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_NOT_EXIST;
        }
        // The disabled state is checked here because neither findNetworkById nor
        // GetAdapterForNetwork does it.
        if (!network->getEnabled()) {
            NC_LOG(function, "Virtual network %s is disabled.", id.constData());
            return VSO_NET_VMDEVICE_VIRTUAL_NETWORK_DISABLED;
        }
        return GetAdapterForNetwork(list, network, position);
    }

    unsigned type = adapter->getEmulatedType();
    int32_t number = adapter->getBoundAdapterIndex();
    const QString name = adapter->getBoundAdapterName();
    // Bridging to a virtual adapter is folded into plain bridging by marking the number with the
    // virtual bit. An index of -1 has all bits set and stays -1, so it still reaches the default
    // adapter below.
    if (type == kBridgedToVirtual) {
        type = kBridged;
        number = static_cast<int32_t>(static_cast<uint32_t>(number) | kVirtualAdapterBit);
    }

    if (type == kBridged) {
        if (number < 0)
            return getDefaultBridgedAdapter(list, position);
        const bool wantsVirtual = (static_cast<uint32_t>(number) & kVirtualAdapterBit) != 0;
        for (auto it = list.cbegin(); it != list.cend(); ++it) {
            // Numbers are compared only if the request and the entry are both virtual; in every
            // other combination the name decides. The first match in list order wins.
            const bool match = (wantsVirtual && it->isVirtual) ? AdapterNumber(it->index) == AdapterNumber(number)
                                                               : it->name == name;
            if (match) {
                *position = it;
                return 0;
            }
        }
        return VSO_NET_ADAPTER_NOT_EXIST;
    }
    // Bridged types have returned by now, so only the two role-based types may pass.
    if (type != kHostOnly && type != kShared) {
        NC_LOG(function, "[VsoNet::getAdapter] Error in parameters: wrong networking type specified: %d",
               static_cast<int>(type));
        return VSO_ERR_INCONSISTENCY_VM_CONFIG;
    }

    const CVirtualNetwork* network = nullptr;
    if (type == kShared) {
        network = findSharedNetwork(config);
        if (network == nullptr)
            NC_LOG(function, "Shared networking is not configured.");
    } else {
        network = findHostOnlyNetwork(config);
        if (network == nullptr)
            NC_LOG(function, "Host only networking is not configured.");
    }
    // Both lookups return enabled networks only, so no disabled check is needed before resolving.
    if (network != nullptr)
        return GetAdapterForNetwork(list, network, position);
    return VSO_NET_ERR_VSO_NO_BINDABLE_ADAPTER;
}

} // namespace VsoNet
