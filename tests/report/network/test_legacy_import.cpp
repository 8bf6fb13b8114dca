// The older INI-style configuration: the reader and writer, and the import of
// its DHCP ranges, masks and forwarding rules into the default networks.
#include "LegacyNetConfig.h"
#include "NetConfig.h"
#include "VessoraDirs.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/LogToTempDir.h"

namespace {

// Checks the older INI settings at two levels: CIniFile alone, then importLegacyNetworkConfig,
// which puts a file's values into a network configuration. The fixture writes each text to a
// temporary folder and hands its path to the reader or the import. Import tests start from a
// default configuration and judge the outcome through its networks or its serialised text. The
// directory mode is set up once, before the first test runs.
class StationMode : public ::testing::Environment {
public:
    void SetUp() override { VessoraDirs::Init(VAM_STATION_WIN_LIN); }
};
// Registering during static initialisation puts the environment in place before the tests start;
// googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_mode = ::testing::AddGlobalTestEnvironment(new StationMode);

class Legacy : public ::testing::Test {
protected:
    // Each call truncates and reuses the same file, so a path from an earlier call then names the
    // newer text. The QFile closes on return, which flushes the text before a reader opens it.
    QString write(const QByteArray& text)
    {
        const QString path = m_dir.filePath(QStringLiteral("legacy.cfg"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }
    // A new object per call, so changes made by one import cannot reach the next case.
    static std::unique_ptr<CVessoraNetworkConfig> Defaults()
    {
        auto config = std::make_unique<CVessoraNetworkConfig>();
        createDefaultNetworkConfig(config.get(), false);
        return config;
    }

    QTemporaryDir m_dir;
};

TEST_F(Legacy, IniKeepsOrderAndTheLastValue)
{
    CIniFile ini;
    // The second [b] joins the first instead of making a third section, and its x = 4 replaces the
    // 1.
    ASSERT_TRUE(ini.load(write("[b]\n x = 1 \ny=2\n\n; note\n[a]\nz = 3\n[b]\nx = 4\n")));
    ASSERT_EQ(2, ini.sectionCount());
    EXPECT_EQ(QStringLiteral("b"), ini.section(0)->name());
    EXPECT_EQ(QStringLiteral("4"), ini.getString(QStringLiteral("b"), QStringLiteral("x"), QString()));
    // The replaced key keeps its place ahead of y.
    EXPECT_EQ(QStringLiteral("x"), ini.section(0)->values().first().first);
    EXPECT_EQ(3, ini.getInt(QStringLiteral("a"), QStringLiteral("z"), 10, -1));
    // The last argument comes back when the key is absent; the one before it is the number base.
    EXPECT_EQ(-1, ini.getInt(QStringLiteral("a"), QStringLiteral("missing"), 10, -1));
    EXPECT_TRUE(ini.getSection(QStringLiteral("none")).values().isEmpty());

    ini.setInt(QStringLiteral("c"), QStringLiteral("hex"), 255, 16);
    ini.setInt(QStringLiteral("c"), QStringLiteral("dec"), 255, 10);
    ini.removeKey(QStringLiteral("b"), QStringLiteral("y"));
    const QString out = m_dir.filePath(QStringLiteral("out.cfg"));
    ASSERT_TRUE(ini.save(out));
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Blank lines and the note are not written back, and the new section goes last. Base 16 is
    // padded to eight digits, so 255 becomes 0x000000ff.
    EXPECT_EQ(QByteArray("[b]\nx = 4\n[a]\nz = 3\n[c]\nhex = 0x000000ff\ndec = 255\n"), file.readAll());
}

TEST_F(Legacy, IniRefusesWhatItCannotRead)
{
    CIniFile ini;
    EXPECT_FALSE(ini.load(write("\n[a]\nx=1\n")));              // first line unknown
    EXPECT_FALSE(ini.load(m_dir.filePath(QStringLiteral("none.cfg"))));
    EXPECT_FALSE(CIniFile().load());
    QByteArray big = "[a]\n";
    // The header takes 4 bytes, so 16379 spaces and a newline make exactly 16384, the largest size
    // accepted; one more byte is refused.
    big += QByteArray(16384 - big.size() - 1, ' ') + "\n";
    EXPECT_TRUE(ini.load(write(big)));
    EXPECT_FALSE(ini.load(write(big + "\n")));
}

TEST_F(Legacy, ImportCarriesRangesAndRulesIntoBothNetworks)
{
    auto config = Defaults();
    // Values under vnic1 land in the host-only network, those under vnic0 in the shared one.
    const QString path = write("[vnic1]\naddrmin = 10.37.129.0\naddrmax = 10.37.129.200\nmask = 255.255.255.0\n"
                               "disabled = 1\n[vnic0]\naddrmin = 10.211.55.10\naddrmax = 10.211.55.99\n"
                               "mask = 255.255.0.0\ndisabled = 0\n[tcp]\n80 = 10.0.0.5:8080\n22 = 10.0.0.6:2222\n"
                               "[udp]\n53 = 10.0.0.7:53\n");
    ASSERT_TRUE(importLegacyNetworkConfig(config.get(), path));

    const CVirtualNetwork* hostOnly = findHostOnlyNetwork(config.get());
    const CVirtualNetwork* shared = findSharedNetwork(config.get());
    ASSERT_NE(nullptr, hostOnly);
    ASSERT_NE(nullptr, shared);
    const CHostOnlyNetwork* h = hostOnly->getHostOnlyNetwork();
    // A range starting at .0 gives DHCP .1 and host .2; one starting at .10 gives .10 and .11.
    EXPECT_EQ(QStringLiteral("10.37.129.1"), h->getDhcpIPAddress().toString());
    EXPECT_EQ(QStringLiteral("10.37.129.2"), h->getHostIPAddress().toString());
    EXPECT_EQ(QStringLiteral("10.37.129.200"), h->getDHCPServer()->getIPScopeEnd().toString());
    EXPECT_FALSE(h->getDHCPServer()->getEnabled());
    const CHostOnlyNetwork* s = shared->getHostOnlyNetwork();
    EXPECT_EQ(QStringLiteral("10.211.55.10"), s->getDhcpIPAddress().toString());
    EXPECT_EQ(QStringLiteral("10.211.55.11"), s->getHostIPAddress().toString());
    EXPECT_EQ(QStringLiteral("255.255.0.0"), s->getIPNetMask().toString());
    EXPECT_TRUE(s->getDHCPServer()->getEnabled());

    EXPECT_FALSE(h->getNATServer()->getEnabled());
    EXPECT_TRUE(s->getNATServer()->getEnabled());
    // Both networks get the rules, even with the host-only NAT off. Names count from 0 for each
    // protocol, in file order: port 80 stays ahead of 22.
    for (const CHostOnlyNetwork* part : {h, s}) {
        const QList<CPortForwardEntry*>& tcp = part->getNATServer()->getPortForwarding()->getTCP()->m_lstForwardEntry;
        ASSERT_EQ(2, tcp.size());
        EXPECT_EQ(QStringLiteral("fw rule 0"), tcp[0]->getRuleName());
        EXPECT_EQ(80, tcp[0]->getIncomingPort());
        EXPECT_EQ(QStringLiteral("10.0.0.5"), tcp[0]->getRedirectIp().toString());
        EXPECT_EQ(8080, tcp[0]->getRedirectPort());
        EXPECT_EQ(QStringLiteral("fw rule 1"), tcp[1]->getRuleName());
        const QList<CPortForwardEntry*>& udp = part->getNATServer()->getPortForwarding()->getUDP()->m_lstForwardEntry;
        ASSERT_EQ(1, udp.size());
        EXPECT_EQ(QStringLiteral("fw rule 0"), udp[0]->getRuleName());
    }
    // The imported configuration saves and loads like any other.
    CVessoraNetworkConfig again;
    EXPECT_EQ(0, again.fromString(config->toString(true)));
}

// Anything the import cannot take leaves the configuration as it was.
TEST_F(Legacy, RefusedFileChangesNothing)
{
    // Among these are a lone vnic1 section, a missing addrmin, ports above 65535, a target without
    // a port, a host name instead of an address, and a non-numeric disabled.
    const char* files[] = {
        "[vnic1]\naddrmin = 10.37.129.0\naddrmax = 10.37.129.200\nmask = 255.255.255.0\ndisabled = 0\n",
        "[vnic1]\naddrmax = 10.37.129.200\nmask = 255.255.255.0\ndisabled = 0\n[vnic0]\n",
        "[tcp]\n70000 = 10.0.0.5:8080\n",
        "[tcp]\n80 = 10.0.0.5:65536\n",
        "[tcp]\n80 = 10.0.0.5\n",
        "[udp]\n80 = host:53\n",
        "[a]\naddrmin = nowhere\naddrmax = 10.0.0.9\nmask = 255.0.0.0\ndisabled = 0\n[b]\naddrmin = 10.0.0.1\n"
        "addrmax = 10.0.0.9\nmask = 255.0.0.0\ndisabled = 0\n",
        "[a]\naddrmin = 10.0.0.1\naddrmax = 10.0.0.9\nmask = 255.0.0.0\ndisabled = off\n[b]\naddrmin = 10.0.0.1\n"
        "addrmax = 10.0.0.9\nmask = 255.0.0.0\ndisabled = 0\n",
        "# not an ini file\n[tcp]\n80 = 10.0.0.5:80\n",
    };
    for (const char* text : files) {
        auto config = Defaults();
        // Comparing the whole serialised text also catches a partial import, such as one network
        // changed before the bad value was met.
        const QString before = config->toString(true);
        EXPECT_FALSE(importLegacyNetworkConfig(config.get(), write(text))) << text;
        EXPECT_EQ(before, config->toString(true)) << text;
    }
    auto config = Defaults();
    EXPECT_FALSE(importLegacyNetworkConfig(config.get(), m_dir.filePath(QStringLiteral("missing.cfg"))));
    // The product keeps no older file: the default location is empty.
    EXPECT_FALSE(legacyNetworkConfigExists());
    EXPECT_FALSE(importLegacyNetworkConfig(config.get()));
}

} // namespace
