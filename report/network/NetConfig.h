#pragma once
// The service layer over the network configuration: the default virtual
// networks and their addresses, lookups by identifier, adapter number and role,
// the host-only address check, MAC address texts and DHCP reservations; and the
// file's lifecycle (read, write, recover, create, move a damaged file aside).
#include "CVessoraNetworkConfig.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

using MacBytes = std::array<quint8, 6>;

// The unbound card text of a bridged network.
inline constexpr const char kUnboundMac[] = "FF:FF:FF:FF:FF:FF";

// Default texts of the platform's virtual adapter number n.
QString getDefaultAdapterName(int n);
QString getDefaultNetworkId(int n);
QString getDefaultNetworkDescription(int n);
// Default subnet of adapter n in the current application mode, and in a given one.
void getDefaultHostOnlyAddresses(int n, QHostAddress& first, QHostAddress& last, QHostAddress& mask);
void getDefaultHostOnlyAddresses(unsigned mode, int n, QHostAddress& first, QHostAddress& last, QHostAddress& mask);

void setDefaultNetworkParams(CVirtualNetwork* network, int n);
// Makes sure the networks of adapters 0 and 1 exist and gives both their defaults.
void createDefaultNetworks(CVirtualNetworks* networks);
// A new network list holding the two default networks and, when asked, the bridged "Default".
void createDefaultNetworkConfig(CVessoraNetworkConfig* config, bool withBridgedNetwork);
// A new bridged network; the caller owns it.
CVirtualNetwork* createBridgedNetwork(const QString& id, const QString& cardMac, quint16 vlanTag);

// Lookups; none when the configuration has no network list.
CVirtualNetwork* findNetworkById(const CVessoraNetworkConfig* config, const QString& id);
CVirtualNetwork* findNetworkByUuid(const CVessoraNetworkConfig* config, const QString& uuid);
CVirtualNetwork* findNetworkByAdapterIndex(const CVirtualNetworks* networks, int n);
// Host-only-type networks with an adapter, by adapter number, one per number (the later wins).
QList<CVirtualNetwork*> getHostOnlyTypeNetworks(const CVessoraNetworkConfig* config);
QList<CVessoraAdapter*> getEnabledVsoAdapters(const CVessoraNetworkConfig* config);
// The first enabled host-only-type network without, respectively with, an enabled NAT.
CVirtualNetwork* findHostOnlyNetwork(const CVessoraNetworkConfig* config);
CVirtualNetwork* findSharedNetwork(const CVessoraNetworkConfig* config);
// Removes every occurrence of a network of the list and destroys it.
void removeVirtualNetwork(CVessoraNetworkConfig* config, CVirtualNetwork* network);

CIPReservations* getNetworkIPReservations(const CVirtualNetwork* network);
// Creates the host-only part, the DHCP server and the reservation list where missing.
CIPReservations* getOrCreateIPReservations(CVirtualNetwork* network);
bool isAddressReserved(const CIPReservations* reservations, const QHostAddress& address, const QString& mac);

bool isHostOnlyNetworkValid(const CVirtualNetwork* network);

bool parseMacAddress(const QString& text, MacBytes& mac);
QString macToString(const MacBytes& mac);
// Both texts must parse; then their six bytes are compared.
bool isMacEqual(const QString& a, const QString& b);
bool isUnboundMac(const CVirtualNetwork* network);
void setUnboundMac(CVirtualNetwork* network);

// Lifecycle. A mode of 65535 stands for the current application mode.
inline constexpr int kCurrentMode = 65535;
int readNetworkConfig(CVessoraNetworkConfig* config, int mode = kCurrentMode);
int tryToRecoverNetworkConfig(CVessoraNetworkConfig* config);
bool networkConfigExists();
// "<path>.BACKUP.yyyy-MM-dd_hh-mm-ss"; a name already taken gets ".1", ".2", ... after it.
QString networkConfigBackupName(const QString& path);

namespace VsoNet {
int WriteNetworkConfig(CVessoraNetworkConfig* config);
int InitNetworkConfig(CVessoraNetworkConfig* config, bool* created);
} // namespace VsoNet
