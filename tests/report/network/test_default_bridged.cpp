// The default bridged adapter, chosen from the host's route table, and the
// address lookups of the platform's adapters, on fixture host trees read by the
// driver and IP Helper stand-ins.
#include "NetConfigAdapters.h"
#include "VsoNetInternal.h"
#include "report/network/NetTestSupport.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>

namespace {

using nettest::FixtureHost;
using nettest::LinkKind;

class DefaultBridged : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Link(QStringLiteral("eth0"), 2, "00:1c:42:00:00:01");
        host.Link(QStringLiteral("eth1"), 3, "00:1c:42:00:00:02");
        host.Link(QStringLiteral("br0"), 4, "00:1c:42:00:00:03", LinkKind::Bridge);
        host.Link(QStringLiteral("dummy0"), 5, "00:1c:42:00:00:04", LinkKind::Virtual);
        host.Link(QStringLiteral("vsonic0"), 6, "00:1c:42:00:00:05", LinkKind::Tap, "Vessora Virtual NIC 0");
        host.Link(QStringLiteral("lo"), 1, "00:00:00:00:00:00", LinkKind::Virtual, "", 772);
    }

    // The name of the adapter chosen, or the result code as text.
    std::string Chosen()
    {
        QList<BindableAdapter> list;
        EXPECT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
        QList<BindableAdapter>::const_iterator position;
        const VSO_RESULT r = VsoNet::getDefaultBridgedAdapter(list, &position);
        if (r != 0) {
            EXPECT_EQ(list.cend(), position);
            return std::to_string(static_cast<uint32_t>(r));
        }
        return position->name.toStdString();
    }

    FixtureHost host;
};

TEST_F(DefaultBridged, LowestMetricDefaultRouteWins)
{
    struct Case {
        const char* what;
        std::vector<FixtureHost::Route> routes;
        const char* chosen;
    };
    const Case cases[] = {
        {"lower metric later in the table", {{"eth0", "00000000", 20}, {"eth1", "00000000", 10}}, "eth1"},
        {"equal metrics keep the first", {{"eth1", "00000000", 10}, {"eth0", "00000000", 10}}, "eth1"},
        {"only default routes count", {{"eth1", "0000A8C0", 0}, {"br0", "00000000", 100}}, "br0"},
        {"a route over a link that is not bridgeable is passed over",
         {{"dummy0", "00000000", 0}, {"eth1", "00000000", 50}}, "eth1"},
        {"a route over the platform's adapter is passed over",
         {{"vsonic0", "00000000", 0}, {"eth1", "00000000", 50}}, "eth1"},
        {"no default route: the first ordinary adapter", {{"eth1", "0000A8C0", 0}}, "br0"},
        {"an empty table: the first ordinary adapter", {}, "br0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.Routes(c.routes);
        EXPECT_EQ(c.chosen, Chosen());
    }
}

TEST_F(DefaultBridged, HostWithOnlyVirtualAdaptersHasNoBindableAdapter)
{
    for (const char* name : {"eth0", "eth1", "br0"})
        QDir(host.Path(QStringLiteral("sys/class/net/") + QLatin1String(name))).removeRecursively();
    host.Routes({{"vsonic0", "00000000", 0}});
    nettest::LogCapture log;
    EXPECT_EQ(std::to_string(static_cast<uint32_t>(VSO_NET_ERR_ETH_NO_BINDABLE_ADAPTER)), Chosen());
    EXPECT_TRUE(log.Contains("getDefaultBridgedAdapter(): Failed to detect default bridged adapter "));
}

TEST_F(DefaultBridged, FailuresOfTheQueriesAndOfTheGivenList)
{
    nettest::LogCapture log;
    // No route table at all: the route query fails.
    QFile::remove(host.Path(QStringLiteral("proc/net/route")));
    EXPECT_EQ(std::to_string(static_cast<uint32_t>(VSO_NET_SYSTEM_ERROR)), Chosen());

    // The chosen adapter must be in the caller's list, matched by MAC and VLAN tag.
    host.Routes({{"eth1", "00000000", 1}});
    QList<BindableAdapter> list;
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    list.removeIf([](const BindableAdapter& a) { return a.name == QStringLiteral("eth1"); });
    QList<BindableAdapter>::const_iterator position;
    EXPECT_EQ(VSO_ERR_UNEXPECTED, VsoNet::getDefaultBridgedAdapter(list, &position));
    EXPECT_EQ(list.cend(), position);
    EXPECT_TRUE(log.Contains("Internal errorL getDefaultBridgedAdapter(): Passed list of adapters doesn't contain "
                             "adaptersList."));

    // A record with another VLAN tag is not the adapter.
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    for (BindableAdapter& a : list)
        if (a.name == QStringLiteral("eth1"))
            a.vlan = 5;
    EXPECT_EQ(VSO_ERR_UNEXPECTED, VsoNet::getDefaultBridgedAdapter(list, &position));

    // No driver: the list cannot be made.
    QDir(host.Path(QStringLiteral("sys"))).removeRecursively();
    EXPECT_EQ(VSO_NET_ETHLIST_CREATE_ERROR, VsoNet::getDefaultBridgedAdapter(list, &position));
    EXPECT_EQ(2, VsoNet::getLastSysError());
}

TEST_F(DefaultBridged, VirtualAdapterLookupsNeedTheAdapter)
{
    nettest::LogCapture log;
    uint32_t address = 1, mask = 1;
    // Adapter 4 is not in the driver's list.
    EXPECT_EQ(VSO_ERR_FAILURE, VsoNet::getVsoAdapterIpAddress(4, &address, &mask));
    EXPECT_TRUE(log.Contains("[VsoNetInternal::getVsoSystemAdapterParams] Vessora Adapter 268435460 doesn't exist"));
    EXPECT_EQ(VSO_ERR_FAILURE, VsoNet::renewVsoAdapterIpAddress(4));
    EXPECT_EQ(VSO_ERR_FAILURE, VsoNet::setVsoAdapterIpAddress(4, 0x0A258202, 0xFFFFFF00));
    EXPECT_TRUE(log.Contains("[setVsoAdapterIpAddress] Adapter 4 was not found"));
    // Adapter 0 is; its fixture link holds no address.
    EXPECT_EQ(0, VsoNet::getVsoAdapterIpAddress(0x10000000, &address, &mask));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(0u, mask);
}

// The platform's adapters are the links "vsonic<n>": an alias the user gives
// (or takes) changes the name shown, never whose adapter it is. VLAN links carry
// their tag, so a network bound to a card and a tag reaches the VLAN link.
TEST(AdapterIdentity, LinkNamesDecideAndVlanLinksCarryTheirTag)
{
    FixtureHost host;
    host.Link(QStringLiteral("eth0"), 2, "00:1c:42:00:00:01", LinkKind::Hardware, "Vessora Virtual NIC 3");
    host.Link(QStringLiteral("eth1"), 3, "00:1c:42:00:00:02");
    host.Link(QStringLiteral("eth1.7"), 4, "00:1c:42:00:00:02", LinkKind::Virtual);
    host.Write(QStringLiteral("sys/class/net/eth1.7/uevent"), "DEVTYPE=vlan\nINTERFACE=eth1.7\n");
    host.Write(QStringLiteral("proc/net/vlan/config"),
               "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\neth1.7         | 7  | eth1\n");
    host.Link(QStringLiteral("vsonic0"), 6, "00:1c:42:00:00:05", LinkKind::Tap, "Lab NIC");
    host.Link(QStringLiteral("vsonic1"), 7, "00:1c:42:00:00:06", LinkKind::Tap, "");
    // The renamed adapter has the best default route: it must still not be chosen.
    host.Routes({{"vsonic0", "00000000", 0}, {"eth1", "00000000", 10}});

    QList<BindableAdapter> list;
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    struct Row {
        const char* name;
        int32_t index;
        bool isVirtual;
        int16_t vlan;
    };
    const Row expected[] = {
        {"Vessora Virtual NIC 3", 0, false, -1},  // an ordinary card named like ours
        {"eth1", 1, false, -1},
        {"eth1.7", 2, false, 7},
        {"Lab NIC", 0x10000000, true, -1},
        {"vsonic1", 0x10000001, true, -1},
    };
    ASSERT_EQ(static_cast<qsizetype>(std::size(expected)), list.size());
    for (size_t i = 0; i < std::size(expected); ++i) {
        const BindableAdapter& a = list[static_cast<qsizetype>(i)];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(QString::fromLatin1(expected[i].name), a.name);
        EXPECT_EQ(expected[i].index, a.index);
        EXPECT_EQ(expected[i].isVirtual, a.isVirtual);
        EXPECT_EQ(expected[i].vlan, a.vlan);
    }

    // The diagnostic listing of the route choice goes to the log, not to standard
    // output (the log's own echo to the console is switched off for this).
    nettest::LogCapture log;
    Logger::Instance()->SetConsoleOutput(0);
    ::testing::internal::CaptureStdout();
    QList<BindableAdapter>::const_iterator position;
    const VSO_RESULT r = VsoNet::getDefaultBridgedAdapter(list, &position);
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    Logger::Instance()->SetConsoleOutput(1);
    ASSERT_EQ(0, r);
    EXPECT_EQ(QStringLiteral("eth1"), position->name);
    EXPECT_TRUE(log.Contains("------------"));
    EXPECT_TRUE(log.Contains("Lab NIC"));

    // Networks of both roles find their adapters.
    CVessoraNetworkConfig config;
    createDefaultNetworkConfig(&config, false);
    struct Binding {
        const char* network;
        const char* card;
        quint16 tag;
        const char* chosen;
    };
    const Binding bindings[] = {
        {"Shared", nullptr, 0, "Lab NIC"},   // adapter 0, renamed
        {"HostOnly", nullptr, 0, "vsonic1"},
        {"Tagged", "00:1C:42:00:00:02", 7, "eth1.7"},
        {"Untagged", "00:1C:42:00:00:02", 0xFFFF, "eth1"},
        {"OtherTag", "00:1C:42:00:00:02", 8, ""},
    };
    for (const Binding& b : bindings) {
        SCOPED_TRACE(b.network);
        std::unique_ptr<CVirtualNetwork> owned;
        const CVirtualNetwork* network = findNetworkById(&config, QString::fromLatin1(b.network));
        if (b.card != nullptr) {
            owned.reset(createBridgedNetwork(QString::fromLatin1(b.network), QString::fromLatin1(b.card), b.tag));
            network = owned.get();
        }
        ASSERT_NE(nullptr, network);
        const VSO_RESULT found = VsoNet::GetAdapterForNetwork(list, network, &position);
        if (*b.chosen == 0) {
            EXPECT_EQ(VSO_NET_VMDEVICE_VIRTUAL_NETWORK_NO_ADAPTER, found);
            continue;
        }
        ASSERT_EQ(0, found);
        EXPECT_EQ(QString::fromLatin1(b.chosen), position->name);
    }
}

} // namespace
