#pragma once
// Carries the DHCP ranges, masks and port-forwarding rules of the older
// INI-style network configuration over into the default networks. All or
// nothing: a file with a value that does not parse or does not fit changes nothing.
#include "CVessoraNetworkConfig.h"
#include "IniFile.h"

bool legacyNetworkConfigExists();
bool importLegacyNetworkConfig(CVessoraNetworkConfig* config);
// The same from a file of the caller's choice.
bool importLegacyNetworkConfig(CVessoraNetworkConfig* config, const QString& path);
// Pair position 0 is the host-only network, 1 the shared one.
bool importAdapterSection(const CIniSection* section, CVessoraNetworkConfig* config, int pairPosition);
bool importPortForwardSection(const CIniSection* section, CVessoraNetworkConfig* config);
