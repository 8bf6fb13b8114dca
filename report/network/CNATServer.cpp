/*
 * Ties the NAT service and its forwarding rules to their elements in the configuration file. The
 * TCP and UDP lists share one kind of rule and differ only in their element. The idle timeout
 * defaults to 7440 seconds, which is 124 minutes.
 */
#include "CNATServer.h"

#include "NetModelFields.h"

using vso::net::Address;
using vso::net::Flag;
using vso::net::Loopback;
using vso::net::U16;
using vso::net::U32;

// The element is called ForwardEntry, unlike the class; both protocol lists refer to it by that
// name.
VSO_MODEL_TABLE(CPortForwardEntry, "ForwardEntry",
                VSO_FIELD(RuleName).required(),
                VSO_NET_FIELD(U16, IncomingPort).required(),
                VSO_NET_FIELD(Address, RedirectIp).required().byDefault(Loopback()),
                VSO_NET_FIELD(U16, RedirectPort).required())

VSO_MODEL_TABLE(CTCPForwardsList, "TCP", VSO_OPEN_LIST(ForwardEntry))

VSO_MODEL_TABLE(CUDPForwardsList, "UDP", VSO_OPEN_LIST(ForwardEntry))

VSO_MODEL_TABLE(CPortForwarding, "PortForwarding", VSO_FIXED_LIST(TCP, 1), VSO_FIXED_LIST(UDP, 1))

// PortForwarding stands between Enabled and the two optional values in the file.
VSO_MODEL_TABLE(CNATServer, "NATServer",
                VSO_NET_FIELD(Flag, Enabled).required(),
                VSO_FIXED_LIST(PortForwarding, 1),
                VSO_NET_FIELD(U32, IdleConnectionTimeoutSecs).byDefault(7440u),
                VSO_NET_FIELD(Flag, UseIPFilter))
