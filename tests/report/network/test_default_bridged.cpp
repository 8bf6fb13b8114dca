// The default bridged adapter, chosen from the host's route table, and the
// address lookups of the platform's adapters, on fixture host trees read by the
// driver and IP Helper stand-ins.
#include "VsoNetInternal.h"
#include "report/network/NetTestSupport.h"

#include <gtest/gtest.h>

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

} // namespace
