/*
 * Converts an INI network configuration into settings on the networks that currently play the
 * host-only and the shared role. The import works on a copy of the caller's configuration:
 * sections are walked in file order, adapter sections are taken two at a time and "tcp" or "udp"
 * sections singly, and the finished lists are swapped in at the end. Which network a section
 * reaches is decided by the role lookups of the service layer, so networks must already exist for
 * values to land anywhere. The small helpers parse numbers and addresses strictly and create
 * missing NAT nodes on demand.
 */
#include "LegacyNetConfig.h"

#include "NetConfig.h"
#include "VessoraDirs.h"

#include <QFile>

#include <optional>
#include <utility>

namespace {

std::optional<quint32> ParseIPv4(const QString& text)
{
    // QHostAddress reports another protocol for text it cannot parse and for IPv6, so this one
    // test refuses both.
    const QHostAddress address(text.trimmed());
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    return address.toIPv4Address();
}

std::optional<quint32> ParseUnsigned(const QString& text, quint32 max)
{
    bool ok = false;
    // Parsing in 64 bits lets a value just above the limit be seen and refused instead of
    // wrapping: with max 0xFFFF, "65536" parses and then fails the comparison.
    const qulonglong value = text.trimmed().toULongLong(&ok, 10);
    if (!ok || value > max)
        return std::nullopt;
    return static_cast<quint32>(value);
}

// Creates the missing levels on the way down and attaches them to the network first, so what the
// caller sets on the result lands in the tree.
CNATServer* NatOf(CVirtualNetwork* network)
{
    if (network->getHostOnlyNetwork() == nullptr)
        network->setHostOnlyNetwork(new CHostOnlyNetwork);
    CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
    if (hostOnly->getNATServer() == nullptr)
        hostOnly->setNATServer(new CNATServer);
    return hostOnly->getNATServer();
}

// Hands out the address of the list inside the tree, not a copy. Appending through it changes the
// network directly, and the pointer is good only while that forwards node stays attached.
QList<CPortForwardEntry*>* RulesOf(CNATServer* nat, bool tcp)
{
    if (nat->getPortForwarding() == nullptr)
        nat->setPortForwarding(new CPortForwarding);
    CPortForwarding* forwarding = nat->getPortForwarding();
    if (tcp) {
        if (forwarding->getTCP() == nullptr)
            forwarding->setTCP(new CTCPForwardsList);
        return &forwarding->getTCP()->m_lstForwardEntry;
    }
    if (forwarding->getUDP() == nullptr)
        forwarding->setUDP(new CUDPForwardsList);
    return &forwarding->getUDP()->m_lstForwardEntry;
}

} // namespace

bool legacyNetworkConfigExists()
{
    const QString path = VessoraDirs::getLegacyNetworkConfigFilePath();
    return !path.isEmpty() && QFile::exists(path);
}

bool importLegacyNetworkConfig(CVessoraNetworkConfig* config)
{
    if (!legacyNetworkConfigExists())
        return false;
    return importLegacyNetworkConfig(config, VessoraDirs::getLegacyNetworkConfigFilePath());
}

bool importLegacyNetworkConfig(CVessoraNetworkConfig* config, const QString& path)
{
    if (config == nullptr || path.isEmpty() || !QFile::exists(path))
        return false;
    // All section importers write to this copy. Any early return below just drops it, even when
    // earlier sections were already applied.
    CVessoraNetworkConfig working;
    if (working.copyFrom(*config) != 0)
        return false;
    CIniFile ini;
    if (!ini.load(path))
        return false;

    for (int position = 0; position < ini.sectionCount(); ++position) {
        const CIniSection* section = ini.section(position);
        // The comparison is case-sensitive, so a section called "TCP" is taken as half of an
        // adapter pair.
        if (section->name() == QLatin1String("tcp") || section->name() == QLatin1String("udp")) {
            if (!importPortForwardSection(section, &working))
                return false;
            continue;
        }
        // Adapter sections are told apart by order, not by name: the first of a pair is position
        // 0, the next one position 1. A first section with nothing after it fails the import.
        const CIniSection* partner = ini.section(position + 1);
        if (!importAdapterSection(section, &working, 0) || partner == nullptr ||
            !importAdapterSection(partner, &working, 1))
            return false;
        // Steps over the partner, and the loop's own increment then moves on. With two adapter
        // sections followed by "tcp", position 0 handles sections 0 and 1, and the next round
        // starts at 2.
        ++position;
    }

    // The converted tree changes hands whole: nothing can fail half way.
    std::swap(config->m_lstVirtualNetworks, working.m_lstVirtualNetworks);
    std::swap(config->m_lstDXNetworkConfig, working.m_lstDXNetworkConfig);
    return true;
}

bool importAdapterSection(const CIniSection* section, CVessoraNetworkConfig* config, int pairPosition)
{
    if (section == nullptr || config == nullptr)
        return false;
    CVirtualNetwork* network = nullptr;
    if (pairPosition == 0)
        network = findHostOnlyNetwork(config);
    else if (pairPosition == 1)
        network = findSharedNetwork(config);
    else
        return false;
    // With no enabled network in this role there is nothing to update. The section is skipped as a
    // success, before its values are looked at, so the rest of the file can still be imported.
    if (network == nullptr)
        return true;

    const IniValue* addrmin = section->find(QStringLiteral("addrmin"));
    const IniValue* addrmax = section->find(QStringLiteral("addrmax"));
    const IniValue* mask = section->find(QStringLiteral("mask"));
    const IniValue* disabled = section->find(QStringLiteral("disabled"));
    if (addrmin == nullptr || addrmax == nullptr || mask == nullptr || disabled == nullptr)
        return false;
    const std::optional<quint32> first = ParseIPv4(addrmin->second);
    const std::optional<quint32> last = ParseIPv4(addrmax->second);
    const std::optional<quint32> netmask = ParseIPv4(mask->second);
    const std::optional<quint32> off = ParseUnsigned(disabled->second, 0xFFFFFFFFu);
    // All four values must parse before the first setter runs.
    if (!first || !last || !netmask || !off)
        return false;

    // No null check is needed here: both finders return only networks that have a host-only part
    // with an adapter.
    CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
    if (hostOnly->getDHCPServer() == nullptr)
        hostOnly->setDHCPServer(new CDHCPServer);
    CDHCPServer* dhcp = hostOnly->getDHCPServer();
    dhcp->setIPScopeStart(QHostAddress(*first));
    dhcp->setIPScopeEnd(QHostAddress(*last));
    hostOnly->setIPNetMask(QHostAddress(*netmask));
    quint32 start = *first;
    if ((start & 0xFF) == 0)
        ++start;
    hostOnly->setDhcpIPAddress(QHostAddress(start));
    hostOnly->setHostIPAddress(QHostAddress(start + 1));
    // The file stores the opposite flag: 0 turns DHCP on, any other number turns it off.
    dhcp->setEnabled(*off == 0);
    return true;
}

bool importPortForwardSection(const CIniSection* section, CVessoraNetworkConfig* config)
{
    if (section == nullptr || config == nullptr)
        return false;
    const bool tcp = section->name() == QLatin1String("tcp");
    if (!tcp && section->name() != QLatin1String("udp"))
        return false;

    // Every rule is checked before anything changes.
    QList<CPortForwardEntry> rules;
    int count = 0;
    for (const IniValue& pair : section->values()) {
        const qsizetype colon = pair.second.indexOf(QLatin1Char(':'));
        const QString ip = colon < 0 ? pair.second : pair.second.left(colon);
        const QString port = colon < 0 ? pair.second : pair.second.mid(colon + 1);
        const std::optional<quint32> incoming = ParseUnsigned(pair.first, 0xFFFF);
        const std::optional<quint32> address = ParseIPv4(ip);
        const std::optional<quint32> redirect = ParseUnsigned(port, 0xFFFF);
        if (!incoming || !address || !redirect)
            return false;
        CPortForwardEntry entry;
        // Numbering starts again at 0 for each section, so TCP and UDP rules can carry the same
        // names.
        entry.setRuleName(QStringLiteral("fw rule %1").arg(count++));
        entry.setIncomingPort(static_cast<quint16>(*incoming));
        entry.setRedirectIp(QHostAddress(*address));
        entry.setRedirectPort(static_cast<quint16>(*redirect));
        rules.append(entry);
    }

    // Both roles are looked up before any NAT server is touched, because the lookups themselves
    // depend on whether NAT is enabled.
    CVirtualNetwork* hostOnly = findHostOnlyNetwork(config);
    CVirtualNetwork* shared = findSharedNetwork(config);
    for (CVirtualNetwork* network : {hostOnly, shared}) {
        if (network == nullptr)
            continue;
        CNATServer* nat = NatOf(network);
        // Keeps the roles stable: the host-only network also receives the rules, but its NAT stays
        // off, so later sections still find it as host-only.
        nat->setEnabled(network == shared);
        QList<CPortForwardEntry*>* list = RulesOf(nat, tcp);
        // Each network gets its own copies, added after the rules it already has.
        for (const CPortForwardEntry& rule : rules)
            list->append(new CPortForwardEntry(rule));
    }
    return true;
}
