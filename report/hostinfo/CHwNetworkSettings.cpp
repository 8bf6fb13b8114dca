/*
 * Ties the members of both network classes to element names; the gateway, DNS and search domain
 * entries are not marked required.
 */
#include "CHwNetworkSettings.h"

VSO_MODEL_TABLE(CHwGlobalNetwork, "GlobalNetwork",
                VSO_FIELD(HostName).required(),
                VSO_FIELD(DefaultGateway),
                VSO_REPEATED(DnsIPAddress),
                VSO_REPEATED(SearchDomain))

VSO_MODEL_TABLE(CHwNetworkSettings, "NetworkSettings",
                VSO_HW_NUMBER(MaxVmNetAdapters).required(),
                VSO_FIXED_LIST(GlobalNetwork, 1))
