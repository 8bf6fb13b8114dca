/*
 * Ties the DHCP classes to their elements in the configuration file. Enabled and both scope ends
 * are required, and the addresses default to loopback.
 */
#include "CDHCPServer.h"

#include "NetModelFields.h"

using vso::net::Address;
using vso::net::Flag;
using vso::net::Loopback;

// HostName alone is not marked required, so a reservation can do without it.
VSO_MODEL_TABLE(CIPReservation, "IPReservation",
                VSO_FIELD(HostName),
                VSO_NET_FIELD(Address, IPAddress).required().byDefault(Loopback()),
                VSO_FIELD(MacAddress).required())

VSO_MODEL_TABLE(CIPReservations, "IPReservations", VSO_OPEN_LIST(IPReservation))

VSO_MODEL_TABLE(CDHCPServer, "DHCPServer",
                VSO_NET_FIELD(Flag, Enabled).required(),
                VSO_NET_FIELD(Address, IPScopeStart).required().byDefault(Loopback()),
                VSO_NET_FIELD(Address, IPScopeEnd).required().byDefault(Loopback()),
                VSO_FIXED_LIST(IPReservations, 1))
