// The configuration service: default networks and addresses, lookups by role,
// the host-only address check, MAC texts and reservations.
#include "NetConfig.h"
#include "VessoraDirs.h"
#include "report/network/NetModelTestSupport.h"

#include <gtest/gtest.h>

#include "support/LogToTempDir.h"

#include <ostream>

namespace {

// gtest calls SetUp once before the first test, so all tests of this program share one mode. Tests
// that need another mode pass it as an argument.
class StationMode : public ::testing::Environment {
public:
    void SetUp() override { VessoraDirs::Init(VAM_STATION_WIN_LIN); }
};
// Runs during static initialization, before the tests start. gtest takes ownership of the
// environment, so nothing here may delete it; the pointer exists only to make the registration
// happen.
[[maybe_unused]] ::testing::Environment* const g_mode = ::testing::AddGlobalTestEnvironment(new StationMode);

// Comparing texts makes a failed check print readable addresses.
QString Ip(const QHostAddress& a)
{
    return a.toString();
}

struct SubnetCase {
    unsigned mode;
    int n;
    const char* first;
    const char* last;
};

// gtest finds this by argument lookup, so it must stay in the namespace of SubnetCase. Without it
// a failing case would be shown as raw bytes.
void PrintTo(const SubnetCase& c, std::ostream* os)
{
    *os << "mode " << c.mode << " n " << c.n;
}

class DefaultSubnet : public ::testing::TestWithParam<SubnetCase> {};

// The mode comes from the case, not from the process, which is how one run can cover several
// modes.
TEST_P(DefaultSubnet, FollowsModeAndAdapterNumber)
{
    const SubnetCase& c = GetParam();
    QHostAddress first, last, mask;
    getDefaultHostOnlyAddresses(c.mode, c.n, first, last, mask);
    EXPECT_EQ(QLatin1String(c.first), Ip(first));
    EXPECT_EQ(QLatin1String(c.last), Ip(last));
    EXPECT_EQ(QStringLiteral("255.255.255.0"), Ip(mask));
}

// For adapters 0 and 1 the mode decides the subnet: number 0 gives 10.211.55 in one mode and
// 10.37.130 in another. For number 2 both modes listed give 10.37.132.
INSTANTIATE_TEST_SUITE_P(Modes, DefaultSubnet,
                         ::testing::Values(SubnetCase{VAM_STATION_MAC, 0, "10.211.55.1", "10.211.55.254"},
                                           SubnetCase{VAM_STATION_STM, 1, "10.37.129.1", "10.37.129.254"},
                                           SubnetCase{VAM_STATION_MAC, 2, "10.37.132.1", "10.37.132.254"},
                                           SubnetCase{VAM_HUB, 0, "10.37.130.1", "10.37.130.254"},
                                           SubnetCase{VAM_STATION_WIN_LIN, 1, "10.37.131.1", "10.37.131.254"},
                                           SubnetCase{VAM_HUB, 2, "10.37.132.1", "10.37.132.254"}));

// Numbers 0 and 1 have fixed texts, the others get the number appended. The number is not checked
// for range: -1 simply becomes "HostOnly #-1".
TEST(NetworkService, DefaultTextsByAdapterNumber)
{
    EXPECT_EQ(QStringLiteral("Shared"), getDefaultNetworkId(0));
    EXPECT_EQ(QStringLiteral("Host Only Networking"), getDefaultNetworkDescription(1));
    EXPECT_EQ(QStringLiteral("Vessora Host-Only Networking Adapter"), getDefaultAdapterName(1));
    EXPECT_EQ(QStringLiteral("HostOnly #2"), getDefaultNetworkId(2));
    EXPECT_EQ(QStringLiteral("Host Only Network #2"), getDefaultNetworkDescription(2));
    EXPECT_EQ(QStringLiteral("Vessora Adapter #2"), getDefaultAdapterName(2));
    EXPECT_EQ(QStringLiteral("HostOnly #-1"), getDefaultNetworkId(-1));
}

// Runs in the station mode set above, hence the 10.37.130 addresses of the first network. The
// order of the list is part of what is checked: shared, host-only, bridged.
TEST(NetworkService, DefaultConfigurationHoldsSharedHostOnlyAndBridged)
{
    CVessoraNetworkConfig config;
    createDefaultNetworkConfig(&config, true);
    // A reference to the live list, so the later calls show up in it without fetching it again.
    const QList<CVirtualNetwork*>& list = config.getVirtualNetworks()->m_lstVirtualNetwork;
    ASSERT_EQ(3, list.size());

    const CVirtualNetwork* shared = list[0];
    EXPECT_EQ(QStringLiteral("Shared"), shared->getNetworkID());
    const CHostOnlyNetwork* hostOnly = shared->getHostOnlyNetwork();
    // Within the subnet the DHCP server takes .1, the host .2, and the scope ends at .254.
    EXPECT_EQ(QStringLiteral("10.37.130.1"), Ip(hostOnly->getDhcpIPAddress()));
    EXPECT_EQ(QStringLiteral("10.37.130.2"), Ip(hostOnly->getHostIPAddress()));
    EXPECT_TRUE(hostOnly->getDHCPServer()->getEnabled());
    EXPECT_EQ(QStringLiteral("10.37.130.254"), Ip(hostOnly->getDHCPServer()->getIPScopeEnd()));
    // No reservations object exists by default; getOrCreateIPReservations makes one when it is
    // needed.
    EXPECT_EQ(nullptr, hostOnly->getDHCPServer()->getIPReservations());
    ASSERT_NE(nullptr, hostOnly->getNATServer());
    EXPECT_TRUE(hostOnly->getNATServer()->getEnabled());
    EXPECT_EQ(nullptr, hostOnly->getNATServer()->getPortForwarding());
    EXPECT_TRUE(isHostOnlyNetworkValid(shared));

    EXPECT_EQ(QStringLiteral("HostOnly"), list[1]->getNetworkID());
    // The missing NAT server is what sets this network apart from the shared one.
    EXPECT_EQ(nullptr, list[1]->getHostOnlyNetwork()->getNATServer());
    EXPECT_EQ(1u, list[1]->getHostOnlyNetwork()->getVessoraAdapter()->getVsoAdapterIndex());

    EXPECT_EQ(QStringLiteral("Default"), list[2]->getNetworkID());
    EXPECT_EQ(0, list[2]->getNetworkType());
    EXPECT_TRUE(isUnboundMac(list[2]));
    EXPECT_EQ(0xFFFF, list[2]->getVLANTag());

    EXPECT_EQ(list[0], findSharedNetwork(&config));
    EXPECT_EQ(list[1], findHostOnlyNetwork(&config));
    // Three networks but two adapters: the bridged one uses a card of the host and adds none.
    EXPECT_EQ(2, getEnabledVsoAdapters(&config).size());

    // Defaults again keep the networks that exist.
    list[1]->setDescription(QStringLiteral("changed"));
    // Kept to prove that the second call updates the same object rather than putting a new one in
    // its place.
    CVirtualNetwork* before = list[1];
    createDefaultNetworks(config.getVirtualNetworks());
    EXPECT_EQ(3, list.size());
    EXPECT_EQ(before, list[1]);
    // The networks are kept, but their settings return to the defaults: the changed description is
    // gone.
    EXPECT_EQ(QStringLiteral("Host Only Networking"), before->getDescription());
}

TEST(NetworkService, BridgedNetworkNamesItsCardOnlyWithAnIdentifier)
{
    // The caller owns the network it gets back; here it is not added to a configuration.
    std::unique_ptr<CVirtualNetwork> named(createBridgedNetwork(QStringLiteral("lan"), QStringLiteral("00:11"), 5));
    EXPECT_EQ(QStringLiteral("00:11"), named->getBoundCardMac());
    EXPECT_EQ(QStringLiteral("lan"), named->getDescription());
    // With an empty identifier the network becomes "Default", and the card's address passed along
    // is ignored in favour of the unbound one.
    std::unique_ptr<CVirtualNetwork> anonymous(createBridgedNetwork(QString(), QStringLiteral("00:11"), 5));
    EXPECT_EQ(QStringLiteral("Default"), anonymous->getNetworkID());
    EXPECT_EQ(QLatin1String(kUnboundMac), anonymous->getBoundCardMac());
}

// The defaults for the adapter number come first and the setters after them, so that the chosen
// identifier and state win. Networks are appended in call order, which the lookups below depend
// on, and the returned pointer lets a test compare by identity.
CVirtualNetwork* AddHostOnly(CVessoraNetworkConfig& config, int index, bool enabled, bool nat)
{
    auto* network = new CVirtualNetwork;
    setDefaultNetworkParams(network, index);
    network->setNetworkID(QStringLiteral("net%1").arg(index));
    network->setEnabled(enabled);
    CHostOnlyNetwork* hostOnly = network->getHostOnlyNetwork();
    // An enabled NAT server gives the network the shared role; without one it counts as host-only.
    if (nat) {
        hostOnly->setNATServer(new CNATServer);
        hostOnly->getNATServer()->setEnabled(true);
    }
    config.getVirtualNetworks()->m_lstVirtualNetwork.append(network);
    return network;
}

// The list holds adapters 5, 3, 1, 4 and 4 in this order, with 1 and the second 4 disabled. The
// numbers are out of order on purpose, to tell a lookup by adapter number from one by position.
TEST(NetworkService, RoleLookupsFollowAdapterNumbers)
{
    CVessoraNetworkConfig config;
    CVirtualNetwork* shared5 = AddHostOnly(config, 5, true, true);
    CVirtualNetwork* shared3 = AddHostOnly(config, 3, true, true);
    AddHostOnly(config, 1, false, false);
    CVirtualNetwork* hostOnly4 = AddHostOnly(config, 4, true, false);
    CVirtualNetwork* replacing4 = AddHostOnly(config, 4, false, false);

    // Adapter 3 wins over 5 although it was added later: the lowest number counts, not the place
    // in the list.
    EXPECT_EQ(shared3, findSharedNetwork(&config));
    const QList<CVirtualNetwork*> typed = getHostOnlyTypeNetworks(&config);
    // Five networks give four entries, as the two on adapter 4 share one. Sorted by adapter they
    // are 1, 3, 4 and 5, so index 2 is adapter 4 and the last one is 5.
    ASSERT_EQ(4, typed.size());
    EXPECT_EQ(shared5, typed.last());
    // Of two networks on adapter 4 the later one counts, and it is disabled.
    EXPECT_EQ(replacing4, typed[2]);
    // Adapter 1 is disabled, and on adapter 4 the disabled network hides the enabled one, so no
    // candidate is left.
    EXPECT_EQ(nullptr, findHostOnlyNetwork(&config));
    // This lookup walks the list and stops at the first match, so it finds the other network on
    // adapter 4 than the sorted list does.
    EXPECT_EQ(hostOnly4, findNetworkByAdapterIndex(config.getVirtualNetworks(), 4));
    EXPECT_EQ(shared3, findNetworkById(&config, QStringLiteral("net3")));
    // Identifiers are compared with regard to case.
    EXPECT_EQ(nullptr, findNetworkById(&config, QStringLiteral("NET3")));
    EXPECT_EQ(shared5, findNetworkByUuid(&config, shared5->getUuid()));

    removeVirtualNetwork(&config, shared3);
    // With adapter 3 gone, the next shared network by number takes the role.
    EXPECT_EQ(shared5, findSharedNetwork(&config));
    EXPECT_EQ(4, config.getVirtualNetworks()->m_lstVirtualNetwork.size());

    // The lookups must cope with a configuration that has no network list at all, and answer with
    // null or an empty list.
    config.setVirtualNetworks(nullptr);
    EXPECT_EQ(nullptr, findSharedNetwork(&config));
    EXPECT_EQ(nullptr, findNetworkById(&config, QStringLiteral("net5")));
    EXPECT_TRUE(getHostOnlyTypeNetworks(&config).isEmpty());
}

struct CheckCase {
    const char* name;
    const char* mask;
    const char* host;
    const char* start;
    const char* end;
    // Decides whether the scope is judged at all; with false, `start` and `end` do not matter.
    bool dhcp;
    bool valid;
};

void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostOnlyCheck : public ::testing::TestWithParam<CheckCase> {};

// The DHCP address is the same in all cases, so a verdict depends on the mask, the host address
// and the scope alone.
TEST_P(HostOnlyCheck, JudgesMaskAddressesAndScope)
{
    const CheckCase& c = GetParam();
    CVirtualNetwork network;
    CHostOnlyNetwork* hostOnly = network.getHostOnlyNetwork();
    hostOnly->setIPNetMask(QHostAddress(QLatin1String(c.mask)));
    hostOnly->setHostIPAddress(QHostAddress(QLatin1String(c.host)));
    hostOnly->setDhcpIPAddress(QHostAddress(QStringLiteral("10.0.0.1")));
    hostOnly->getDHCPServer()->setEnabled(c.dhcp);
    hostOnly->getDHCPServer()->setIPScopeStart(QHostAddress(QLatin1String(c.start)));
    hostOnly->getDHCPServer()->setIPScopeEnd(QHostAddress(QLatin1String(c.end)));
    EXPECT_EQ(c.valid, isHostOnlyNetworkValid(&network));
}

INSTANTIATE_TEST_SUITE_P(
    Networks, HostOnlyCheck,
    ::testing::Values(CheckCase{"Mask27", "255.255.255.224", "10.0.0.2", "10.0.0.1", "10.0.0.16", true, true},
                      CheckCase{"Mask24", "255.255.255.0", "10.0.0.2", "10.0.0.1", "10.0.0.254", true, true},
                      CheckCase{"Mask8", "255.0.0.0", "10.0.0.2", "10.0.0.1", "10.0.0.254", true, true},
                      CheckCase{"Mask4", "240.0.0.0", "10.0.0.2", "10.0.0.1", "10.0.0.254", true, true},
                      CheckCase{"Mask28", "255.255.255.240", "10.0.0.2", "10.0.0.1", "10.0.0.14", false, false},
                      CheckCase{"Mask3", "224.0.0.0", "10.0.0.2", "10.0.0.1", "10.0.0.254", false, false},
                      CheckCase{"MaskWithHole", "255.0.255.0", "10.0.0.2", "10.0.0.1", "10.0.0.254", false, false},
                      CheckCase{"HostOctet255", "255.255.255.0", "10.0.0.255", "10.0.0.1", "10.0.0.254", true, false},
                      CheckCase{"ScopeOf14", "255.255.255.0", "10.0.0.2", "10.0.0.1", "10.0.0.15", true, false},
                      CheckCase{"ScopeOf15", "255.255.255.0", "10.0.0.2", "10.0.0.1", "10.0.0.16", true, true},
                      CheckCase{"ScopeBackwards", "255.255.255.0", "10.0.0.2", "10.0.0.100", "10.0.0.1", true, false},
                      CheckCase{"ScopeAcrossSubnets", "255.255.255.0", "10.0.0.2", "10.0.0.1", "10.0.1.100", true,
                                false},
                      CheckCase{"ScopeIgnoredWithDhcpOff", "255.255.255.0", "10.0.0.2", "0.0.0.0", "0.0.0.0", false,
                                true}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(NetworkService, CheckNeedsTheHostOnlyPart)
{
    CVirtualNetwork network;
    // A new network comes with a host-only part, so it has to be taken away for this case.
    network.setHostOnlyNetwork(nullptr);
    EXPECT_FALSE(isHostOnlyNetworkValid(&network));
    EXPECT_FALSE(isHostOnlyNetworkValid(nullptr));
}

struct MacCase {
    const char* text;
    bool parses;
    const char* bytes;  // as macToString writes them
};

class MacText : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacText, ParsesToBytes)
{
    const MacCase& c = GetParam();
    // Zeroed first, so that bytes the parser did not reach show up as 00.
    MacBytes mac{};
    EXPECT_EQ(c.parses, parseMacAddress(QLatin1String(c.text), mac)) << c.text;
    EXPECT_EQ(QLatin1String(c.bytes), macToString(mac)) << c.text;
}

// Colons, dashes or no separator are accepted, in either case. A failed parse may leave the
// leading bytes filled: "00:1C:4G:AA:BB:CC" stops at the third pair and keeps 00:1C. Only the
// returned bool tells whether the bytes are a whole address.
INSTANTIATE_TEST_SUITE_P(Texts, MacText,
                         ::testing::Values(MacCase{"00:1C:42:aa:BB:cc", true, "00:1C:42:AA:BB:CC"},
                                           MacCase{"00-1c-42-aa-bb-cc", true, "00:1C:42:AA:BB:CC"},
                                           MacCase{"001c42aabbcc", true, "00:1C:42:AA:BB:CC"},
                                           MacCase{"00:1C:4G:AA:BB:CC", false, "00:1C:00:00:00:00"},
                                           MacCase{"00:1C:42", false, "00:1C:42:00:00:00"},
                                           MacCase{"00::1C:42:AA:BB:CC", false, "00:00:00:00:00:00"},
                                           MacCase{"", false, "00:00:00:00:00:00"}));

TEST(NetworkService, MacEqualityAndUnboundCard)
{
    EXPECT_TRUE(isMacEqual(QStringLiteral("00-1c-42-aa-bb-cc"), QStringLiteral("00:1C:42:AA:BB:CC")));
    EXPECT_FALSE(isMacEqual(QStringLiteral("00:1C:42:AA:BB:CD"), QStringLiteral("00:1C:42:AA:BB:CC")));
    // Both texts must parse before they can be equal, so even two identical texts fail here.
    EXPECT_FALSE(isMacEqual(QStringLiteral("bad"), QStringLiteral("bad")));
    CVirtualNetwork network;
    // A card address that was not set is not the same as the unbound address.
    EXPECT_FALSE(isUnboundMac(&network));
    network.setBoundCardMac(QStringLiteral("ff:ff:ff:ff:ff:ff"));
    EXPECT_TRUE(isUnboundMac(&network));
    // Cleared first, so that the value checked below can only come from setUnboundMac.
    network.setBoundCardMac(QString());
    setUnboundMac(&network);
    EXPECT_EQ(QLatin1String(kUnboundMac), network.getBoundCardMac());
}

TEST(NetworkService, ReservationsAreCreatedOnDemandAndLookedUp)
{
    CVirtualNetwork network;
    network.setHostOnlyNetwork(nullptr);
    EXPECT_EQ(nullptr, getNetworkIPReservations(&network));
    // Builds the missing host-only part along with the list, as the network had neither. Calling
    // it again returns the same object, so earlier reservations are kept.
    CIPReservations* reservations = getOrCreateIPReservations(&network);
    ASSERT_NE(nullptr, reservations);
    EXPECT_EQ(reservations, getNetworkIPReservations(&network));
    EXPECT_EQ(reservations, getOrCreateIPReservations(&network));
    EXPECT_EQ(nullptr, getOrCreateIPReservations(nullptr));

    auto* reservation = new CIPReservation;
    reservation->setIPAddress(QHostAddress(QStringLiteral("10.0.0.9")));
    reservation->setMacAddress(QStringLiteral("00:1C:42:AA:BB:CC"));
    reservations->m_lstIPReservation.append(reservation);
    // A match on the address is enough: "x" is no MAC address at all.
    EXPECT_TRUE(isAddressReserved(reservations, QHostAddress(QStringLiteral("10.0.0.9")), QStringLiteral("x")));
    // The other way round, the address is free but the card already has a reservation. The MACs
    // are compared by value, so dashes and lower case make no difference.
    EXPECT_TRUE(isAddressReserved(reservations, QHostAddress(QStringLiteral("10.0.0.8")),
                                  QStringLiteral("00-1c-42-aa-bb-cc")));
    // Neither matches: another address, and a MAC that differs in its last byte.
    EXPECT_FALSE(isAddressReserved(reservations, QHostAddress(QStringLiteral("10.0.0.8")),
                                   QStringLiteral("00:1C:42:AA:BB:CD")));
}

} // namespace
