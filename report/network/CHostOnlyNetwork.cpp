/*
 * Ties the host-only part of a virtual network to its HostOnlyNetwork element, with the adapter,
 * DHCP and NAT nested in it as fixed lists of one.
 */
#include "CHostOnlyNetwork.h"

#include "NetModelFields.h"

using vso::net::Address;
using vso::net::Flag;
using vso::net::Loopback;
using vso::net::U32;

// Enabled is not marked required and defaults to true, while the name and index must be given.
VSO_MODEL_TABLE(CVessoraAdapter, "VessoraAdapter",
                VSO_NET_FIELD(Flag, Enabled).byDefault(true),
                VSO_FIELD(Name).required(),
                VSO_NET_FIELD(U32, VsoAdapterIndex).required())

// The mask's default is the loopback text like the addresses', not a mask value.
VSO_MODEL_TABLE(CHostOnlyNetwork, "HostOnlyNetwork",
                VSO_NET_FIELD(Address, HostIPAddress).required().byDefault(Loopback()),
                VSO_NET_FIELD(Address, DhcpIPAddress).required().byDefault(Loopback()),
                VSO_NET_FIELD(Address, IPNetMask).required().byDefault(Loopback()),
                VSO_FIXED_LIST(VessoraAdapter, 1),
                VSO_FIXED_LIST(DHCPServer, 1),
                VSO_FIXED_LIST(NATServer, 1))
