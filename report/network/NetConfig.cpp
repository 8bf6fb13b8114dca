/*
 * Builds, looks up and checks the virtual networks of a configuration tree. A network's role is
 * not stored but derived: type 1 with an adapter makes it a candidate, and an enabled NAT server
 * separates shared from host-only. The default builders set up the tree so that these lookups find
 * adapter 0 as shared and adapter 1 as host-only, provided the networks are enabled. Lookups
 * return pointers into the tree, which stay valid only while the network remains in its list. MAC
 * texts are compared as parsed bytes, except for the unbound marker, which is compared as text.
 */
#include "NetConfig.h"

#include "Logging.h"
#include "VessoraDirs.h"

#include <QMap>

namespace {

// The two stock adapter names, for the life of the program.
const QString kDefaultAdapterNames[2] = {QStringLiteral("Vessora Shared Networking Adapter"),
                                         QStringLiteral("Vessora Host-Only Networking Adapter")};

// Folds a missing configuration and a missing network list into one null result, so the lookups
// need a single check.
const QList<CVirtualNetwork*>* NetworksOf(const CVessoraNetworkConfig* config)
{
    if (config == nullptr)
        return nullptr;
    const CVirtualNetworks* networks = config->getVirtualNetworks();
    return networks != nullptr ? &networks->m_lstVirtualNetwork : nullptr;
}

// Looks at NAT alone and needs a network that is not null. Type and enabled state are left to the
// callers.
bool IsSharedNetwork(const CVirtualNetwork* network)
{
    const CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
    const CNATServer* nat = hostOnly != nullptr ? hostOnly->getNATServer() : nullptr;
    return nat != nullptr && nat->getEnabled();
}

// An address a host or server may hold: not 0 and no octet 255.
bool IsUsableAddress(quint32 a)
{
    if (a == 0)
        return false;
    for (int shift = 0; shift < 32; shift += 8) {
        if (((a >> shift) & 0xFF) == 0xFF)
            return false;
    }
    return true;
}

bool IsValidMask(quint32 m)
{
    // Together with the contiguity test below, these bits limit the mask to prefix lengths 4 to
    // 27: bit 28 must be set and the low five bits must be clear.
    if ((m & 0x10000000u) == 0 || (m & 0x1Fu) != 0)
        return false;
    const quint32 inverse = ~m;
    return (inverse & (inverse + 1)) == 0;
}

int HexDigit(QChar c)
{
    const char16_t u = c.toUpper().unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

QString getDefaultAdapterName(int n)
{
    // As unsigned, a negative number becomes a large one, so a single comparison keeps the array
    // index in range. Other numbers get a numbered name, such as "Vessora Adapter #2" for 2.
    const unsigned u = static_cast<unsigned>(n);
    if (u < 2)
        return kDefaultAdapterNames[u];
    return QString::asprintf("%s #%d", "Vessora Adapter", n);
}

QString getDefaultNetworkId(int n)
{
    switch (static_cast<unsigned>(n)) {
    case 0:
        return QStringLiteral("Shared");
    case 1:
        return QStringLiteral("HostOnly");
    default:
        return QString::asprintf("%s #%d", "HostOnly", n);
    }
}

QString getDefaultNetworkDescription(int n)
{
    switch (static_cast<unsigned>(n)) {
    case 0:
        return QStringLiteral("Shared Networking");
    case 1:
        return QStringLiteral("Host Only Networking");
    default:
        return QString::asprintf("%s #%d", "Host Only Network", n);
    }
}

void getDefaultHostOnlyAddresses(unsigned mode, int n, QHostAddress& first, QHostAddress& last, QHostAddress& mask)
{
    const quint32 m = 0xFFFFFF00u;
    const unsigned u = static_cast<unsigned>(n);
    quint32 subnet = 0x0A258200u + u * 256u; // 10.37.130.0 + n * 256
    if ((mode == VAM_STATION_MAC || mode == VAM_STATION_STM) && u < 2)
        subnet = u == 0 ? 0x0AD33700u /* 10.211.55.0 */ : 0x0A258100u /* 10.37.129.0 */;
    mask = QHostAddress(m);
    first = QHostAddress(subnet + 1);
    last = QHostAddress((subnet | ~m) - 1);
}

void getDefaultHostOnlyAddresses(int n, QHostAddress& first, QHostAddress& last, QHostAddress& mask)
{
    getDefaultHostOnlyAddresses(VessoraDirs::getAppExecuteMode(), n, first, last, mask);
}

// Resets the addressing, adapter, DHCP and NAT settings of a network to the defaults of adapter n.
// Existing nodes are reused, so settings not assigned here survive; the enabled state of the
// network is one of them.
void setDefaultNetworkParams(CVirtualNetwork* network, int n)
{
    if (network == nullptr)
        return;
    network->setNetworkType(1);
    network->setNetworkID(getDefaultNetworkId(n));
    network->setDescription(getDefaultNetworkDescription(n));

    if (network->getHostOnlyNetwork() == nullptr)
        network->setHostOnlyNetwork(new CHostOnlyNetwork);
    CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
    QHostAddress first, last, mask;
    getDefaultHostOnlyAddresses(n, first, last, mask);
    hostOnly->setDhcpIPAddress(first);
    hostOnly->setHostIPAddress(QHostAddress(first.toIPv4Address() + 1));
    hostOnly->setIPNetMask(mask);

    if (hostOnly->getVessoraAdapter() == nullptr)
        hostOnly->setVessoraAdapter(new CVessoraAdapter);
    CVessoraAdapter* adapter = hostOnly->getVessoraAdapter();
    adapter->setName(getDefaultAdapterName(n));
    // This number is what findNetworkByAdapterIndex and getHostOnlyTypeNetworks go by, so it must
    // be set for the network to be found again.
    adapter->setVsoAdapterIndex(static_cast<quint32>(n));

    if (hostOnly->getDHCPServer() == nullptr)
        hostOnly->setDHCPServer(new CDHCPServer);
    CDHCPServer* dhcp = hostOnly->getDHCPServer();
    dhcp->setEnabled(true);
    dhcp->setIPScopeStart(first);
    dhcp->setIPScopeEnd(last);
    // A reset drops the DHCP reservations, and for adapter 0 the port forwarding rules below as
    // well.
    dhcp->setIPReservations(nullptr);

    // Only adapter 0 gets NAT, which is what makes findSharedNetwork pick it. The others lose any
    // NAT server they had and so count as host-only.
    if (n == 0) {
        if (hostOnly->getNATServer() == nullptr)
            hostOnly->setNATServer(new CNATServer);
        CNATServer* nat = hostOnly->getNATServer();
        nat->setEnabled(true);
        nat->setPortForwarding(nullptr);
    } else {
        hostOnly->setNATServer(nullptr);
    }
}

void createDefaultNetworks(CVirtualNetworks* networks)
{
    if (networks == nullptr)
        return;
    for (int n = 0; n < 2; ++n) {
        // A network already holding this adapter number is reset in place, so a repeated call adds
        // no duplicates.
        CVirtualNetwork* network = findNetworkByAdapterIndex(networks, n);
        if (network == nullptr) {
            network = new CVirtualNetwork;
            networks->m_lstVirtualNetwork.append(network);
        }
        setDefaultNetworkParams(network, n);
    }
}

void createDefaultNetworkConfig(CVessoraNetworkConfig* config, bool withBridgedNetwork)
{
    if (config == nullptr)
        return;
    auto* networks = new CVirtualNetworks;
    // The list is attached first and filled through the same pointer afterwards, so the
    // configuration has to hold this very object.
    config->setVirtualNetworks(networks);
    createDefaultNetworks(networks);
    if (withBridgedNetwork)
        networks->m_lstVirtualNetwork.append(createBridgedNetwork(QString(), QString(), 0xFFFF));
}

CVirtualNetwork* createBridgedNetwork(const QString& id, const QString& cardMac, quint16 vlanTag)
{
    auto* network = new CVirtualNetwork;
    const QString name = id.isEmpty() ? QStringLiteral("Default") : id;
    network->setNetworkID(name);
    network->setDescription(name);
    network->setNetworkType(0);
    network->setVLANTag(vlanTag);
    // A card is bound only when both the identifier and the MAC are given. With an empty
    // identifier the network becomes "Default" and stays unbound, even if a MAC was passed.
    network->setBoundCardMac(!id.isEmpty() && !cardMac.isEmpty() ? cardMac : QString::fromLatin1(kUnboundMac));
    return network;
}

// Compares identifiers exactly, including case. The first match in list order wins and null
// entries are skipped.
CVirtualNetwork* findNetworkById(const CVessoraNetworkConfig* config, const QString& id)
{
    const QList<CVirtualNetwork*>* list = NetworksOf(config);
    if (list == nullptr)
        return nullptr;
    for (CVirtualNetwork* network : *list) {
        if (network != nullptr && network->getNetworkID() == id)
            return network;
    }
    return nullptr;
}

CVirtualNetwork* findNetworkByUuid(const CVessoraNetworkConfig* config, const QString& uuid)
{
    const QList<CVirtualNetwork*>* list = NetworksOf(config);
    if (list == nullptr)
        return nullptr;
    for (CVirtualNetwork* network : *list) {
        if (network != nullptr && network->getUuid() == uuid)
            return network;
    }
    return nullptr;
}

// Returns the first network with this number, whereas getHostOnlyTypeNetworks keeps the last one.
// The two can differ when a number occurs twice.
CVirtualNetwork* findNetworkByAdapterIndex(const CVirtualNetworks* networks, int n)
{
    if (networks == nullptr)
        return nullptr;
    for (CVirtualNetwork* network : networks->m_lstVirtualNetwork) {
        if (network == nullptr || network->getNetworkType() != 1)
            continue;
        const CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
        const CVessoraAdapter* adapter = hostOnly != nullptr ? hostOnly->getVessoraAdapter() : nullptr;
        if (adapter != nullptr && adapter->getVsoAdapterIndex() == static_cast<quint32>(n))
            return network;
    }
    return nullptr;
}

QList<CVirtualNetwork*> getHostOnlyTypeNetworks(const CVessoraNetworkConfig* config)
{
    const QList<CVirtualNetwork*>* list = NetworksOf(config);
    if (list == nullptr)
        return {};
    // The map sorts by adapter number, and inserting an existing key replaces its network.
    // Networks numbered 1, 0, 1 come out as the second entry followed by the third. Callers test
    // the enabled state afterwards, so a disabled later duplicate still hides an enabled earlier
    // one.
    QMap<quint32, CVirtualNetwork*> byIndex;
    for (CVirtualNetwork* network : *list) {
        if (network == nullptr || network->getNetworkType() != 1)
            continue;
        const CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
        const CVessoraAdapter* adapter = hostOnly != nullptr ? hostOnly->getVessoraAdapter() : nullptr;
        if (adapter != nullptr)
            byIndex.insert(adapter->getVsoAdapterIndex(), network);
    }
    return byIndex.values();
}

QList<CVessoraAdapter*> getEnabledVsoAdapters(const CVessoraNetworkConfig* config)
{
    QList<CVessoraAdapter*> adapters;
    for (CVirtualNetwork* network : getHostOnlyTypeNetworks(config)) {
        // The chained calls need no null checks, since the list holds only networks with a
        // host-only part and an adapter.
        if (network->getEnabled())
            adapters.append(network->getHostOnlyNetwork()->getVessoraAdapter());
    }
    return adapters;
}

// The candidates come sorted, so the lowest adapter number wins, not the first place in the
// configuration.
CVirtualNetwork* findHostOnlyNetwork(const CVessoraNetworkConfig* config)
{
    for (CVirtualNetwork* network : getHostOnlyTypeNetworks(config)) {
        if (network->getEnabled() && !IsSharedNetwork(network))
            return network;
    }
    return nullptr;
}

CVirtualNetwork* findSharedNetwork(const CVessoraNetworkConfig* config)
{
    for (CVirtualNetwork* network : getHostOnlyTypeNetworks(config)) {
        if (network->getEnabled() && IsSharedNetwork(network))
            return network;
    }
    return nullptr;
}

// The pointer must not be used after a successful removal. All occurrences leave the list before
// the single delete, so no dangling entry remains.
void removeVirtualNetwork(CVessoraNetworkConfig* config, CVirtualNetwork* network)
{
    if (config == nullptr || network == nullptr || config->getVirtualNetworks() == nullptr)
        return;
    // Only a network the list owns is destroyed.
    if (config->getVirtualNetworks()->m_lstVirtualNetwork.removeAll(network) > 0)
        delete network;
}

// Gives null as soon as a level is missing and changes nothing, unlike getOrCreateIPReservations.
CIPReservations* getNetworkIPReservations(const CVirtualNetwork* network)
{
    const CHostOnlyNetwork* hostOnly = network != nullptr ? network->getHostOnlyNetwork() : nullptr;
    const CDHCPServer* dhcp = hostOnly != nullptr ? hostOnly->getDHCPServer() : nullptr;
    return dhcp != nullptr ? dhcp->getIPReservations() : nullptr;
}

CIPReservations* getOrCreateIPReservations(CVirtualNetwork* network)
{
    if (network == nullptr)
        return nullptr;
    if (network->getHostOnlyNetwork() == nullptr)
        network->setHostOnlyNetwork(new CHostOnlyNetwork);
    CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
    if (hostOnly->getDHCPServer() == nullptr)
        hostOnly->setDHCPServer(new CDHCPServer);
    CDHCPServer* dhcp = hostOnly->getDHCPServer();
    if (dhcp->getIPReservations() == nullptr)
        dhcp->setIPReservations(new CIPReservations);
    return dhcp->getIPReservations();
}

bool isAddressReserved(const CIPReservations* reservations, const QHostAddress& address, const QString& mac)
{
    if (reservations == nullptr)
        return false;
    for (const CIPReservation* reservation : reservations->m_lstIPReservation) {
        if (reservation == nullptr)
            continue;
        // Either match is enough: the same address with another MAC counts as reserved, and so
        // does the same MAC with another address. A MAC that does not parse equals nothing, so
        // with an empty one only the address decides.
        if (reservation->getIPAddress() == address || isMacEqual(reservation->getMacAddress(), mac))
            return true;
    }
    return false;
}

bool isHostOnlyNetworkValid(const CVirtualNetwork* network)
{
    const CHostOnlyNetwork* hostOnly = network != nullptr ? network->getHostOnlyNetwork() : nullptr;
    if (hostOnly == nullptr)
        return false;
    const quint32 mask = hostOnly->getIPNetMask().toIPv4Address();
    if (!IsValidMask(mask))
        return false;
    // An address that was never set reads as 0 and is refused here.
    if (!IsUsableAddress(hostOnly->getHostIPAddress().toIPv4Address()) ||
        !IsUsableAddress(hostOnly->getDhcpIPAddress().toIPv4Address()))
        return false;
    const CDHCPServer* dhcp = hostOnly->getDHCPServer();
    // The scope matters only while DHCP is on; otherwise the mask and the two addresses are
    // enough.
    if (dhcp == nullptr || !dhcp->getEnabled())
        return true;
    const quint32 start = dhcp->getIPScopeStart().toIPv4Address();
    const quint32 end = dhcp->getIPScopeEnd().toIPv4Address();
    if (!IsUsableAddress(start) || !IsUsableAddress(end) || (start & mask) != (end & mask))
        return false;
    // At least 16 addresses are required: .1 to .16 differ by 15 and pass. An end below the start
    // turns negative and fails. Both ends share the masked bits and the mask is at least /4, so
    // the difference always fits the signed type.
    return static_cast<qint32>(end - start) >= 15;
}

// Reads six pairs of hex digits with at most one '-' or ':' between pairs, so "001C42AABBCC" and
// "00-1c:42-aa:bb-cc" give the same bytes. On failure the array holds the pairs read so far and
// zeros after them, so the result must be checked before the bytes are used.
bool parseMacAddress(const QString& text, MacBytes& mac)
{
    mac.fill(0);
    qsizetype at = 0;
    for (int byte = 0;; ++byte) {
        // Both characters must exist before either is read; this also ends the loop on short or
        // empty text.
        if (at + 2 > text.size())
            return false;
        const int high = HexDigit(text[at]);
        const int low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        mac[static_cast<size_t>(byte)] = static_cast<quint8>(high * 16 + low);
        at += 2;
        if (byte == 5)
            return true;
        if (at < text.size() && (text[at] == QLatin1Char('-') || text[at] == QLatin1Char(':')))
            ++at;
    }
}

QString macToString(const MacBytes& mac)
{
    return QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Case and separators do not matter, but two identical texts that do not parse are still unequal.
bool isMacEqual(const QString& a, const QString& b)
{
    MacBytes x{};
    MacBytes y{};
    return parseMacAddress(a, x) && parseMacAddress(b, y) && x == y;
}

// Compares the text and ignores case only. The same bytes written with '-' do not count as
// unbound.
bool isUnboundMac(const CVirtualNetwork* network)
{
    return network != nullptr &&
           network->getBoundCardMac().compare(QLatin1String(kUnboundMac), Qt::CaseInsensitive) == 0;
}

void setUnboundMac(CVirtualNetwork* network)
{
    if (network != nullptr)
        network->setBoundCardMac(QString::fromLatin1(kUnboundMac));
}
