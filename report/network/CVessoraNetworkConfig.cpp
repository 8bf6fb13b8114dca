/*
 * Ties the root of the network configuration file, and the virtual networks below it, to their
 * elements.
 */
#include "CVessoraNetworkConfig.h"

#include "NetModelFields.h"
#include "Uuid.h"

using vso::net::Flag;
using vso::net::I32;
using vso::net::U16;

namespace {
// Passed to the table as a function rather than a value, since one fixed text would give the same
// identifier to different networks.
QString NewUuidText()
{
    return Uuid::createUuid().toString();
}
} // namespace

// By these defaults a network is enabled, host-only (type 1) and without a VLAN (65535). Uuid is
// not marked required; its default is generated.
VSO_MODEL_TABLE(CVirtualNetwork, "VirtualNetwork",
                VSO_FIELD(Uuid).byDefaultFrom(NewUuidText),
                VSO_FIELD(NetworkID).required(),
                VSO_FIELD(Description).required(),
                VSO_NET_FIELD(Flag, Enabled).required().byDefault(true),
                VSO_NET_FIELD(I32, NetworkType).required().byDefault(1),
                VSO_FIELD(BoundCardMac).required(),
                VSO_NET_FIELD(U16, VLANTag).required().byDefault(quint16(65535)),
                VSO_FIXED_LIST(HostOnlyNetwork, 1),
                VSO_OPEN_LIST(DXVirtualNetwork))

VSO_MODEL_TABLE(CVirtualNetworks, "VirtualNetworks", VSO_OPEN_LIST(VirtualNetwork))

// An emptied network list is still written, as an empty VirtualNetworks element,
// so that a saved file always loads again.
VSO_MODEL_TABLE(CVessoraNetworkConfig, "VessoraNetworkConfig",
                VSO_OPEN_LIST(VirtualNetworks).required().initialItems(1).defaultWhenEmpty(),
                VSO_OPEN_LIST(DXNetworkConfig))
