// Which host adapter carries a virtual network or a VM's network adapter: the
// resolution rules as tables over one adapter list and one configuration.
#include "NetConfigAdapters.h"
#include "report/network/NetTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Makes a list record by hand, so the resolution rules can be tested without a driver. A vlan of
// -1 means the adapter is untagged.
BindableAdapter Adapter(const char* name, int32_t index, const char* mac, int16_t vlan = -1)
{
    BindableAdapter a;
    a.name = a.description = QString::fromLatin1(name);
    a.index = index;
    // Whether the record is virtual follows from its number alone: 0x10000001 carries the marker
    // bit, 3 does not.
    a.isVirtual = (static_cast<uint32_t>(index) & VsoNet::kVirtualAdapterBit) != 0;
    a.vlan = vlan;
    a.enabled = true;
    // The parse result is not looked at, so callers must pass a well-formed address.
    MacBytes bytes{};
    parseMacAddress(QString::fromLatin1(mac), bytes);
    std::copy(bytes.begin(), bytes.end(), a.mac);
    return a;
}

// The list and the configuration are built anew for each test, so a test may disable networks or
// replace the list without affecting the others.
class AdapterResolution : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two entries are there to catch loose matching. eth1.7 shares its MAC with eth1 and
        // differs only by its tag, and eth9's address is what a card text parsed for just two
        // bytes would give.
        list = {Adapter("eth0", 0, "00:1C:42:00:00:01"), Adapter("eth1", 1, "00:1C:42:00:00:02"),
                Adapter("eth1.7", 2, "00:1C:42:00:00:02", 7), Adapter("vsonic0", 0x10000000, "00:1C:42:00:00:10"),
                Adapter("vsonic1", 0x10000001, "00:1C:42:00:00:11"), Adapter("eth9", 3, "00:1C:00:00:00:00")};
        // Supplies the Shared and HostOnly networks that the tests look up by name; the bridged
        // networks are appended after them.
        createDefaultNetworkConfig(&config, false);
        CVirtualNetworks* networks = config.getVirtualNetworks();
        networks->m_lstVirtualNetwork.append(createBridgedNetwork(QStringLiteral("Office"),
                                                                  QStringLiteral("00-1c-42-00-00-02"), 7));
        // A card text that stops parsing after two bytes: the rest would read as zeros.
        networks->m_lstVirtualNetwork.append(createBridgedNetwork(QStringLiteral("Garbled"),
                                                                  QStringLiteral("00:1C:ZZ:00:00:00"), 0xFFFF));
        // 0xFFFF is the network's way of saying no VLAN tag, where an adapter record uses -1.
        networks->m_lstVirtualNetwork.append(createBridgedNetwork(QStringLiteral("Gone"),
                                                                  QStringLiteral("00:1C:42:00:00:99"), 0xFFFF));
        // The card is eth0's, which the list holds, so a failure to resolve this network can come
        // only from its being disabled.
        CVirtualNetwork* off = createBridgedNetwork(QStringLiteral("Off"), QStringLiteral("00:1C:42:00:00:01"), 0xFFFF);
        off->setEnabled(false);
        networks->m_lstVirtualNetwork.append(off);
        for (CVirtualNetwork* n : networks->m_lstVirtualNetwork)
            if (n != off)
                n->setEnabled(true);
    }

    // The chosen adapter's name, or the result code in hex.
    std::string Name(VSO_RESULT r, BindableAdapterPosition position) const
    {
        // On failure the position must be the end of the list. The code is cast to unsigned so
        // that it prints as eight hex digits, as the tables spell it.
        if (r != 0) {
            EXPECT_EQ(list.cend(), position);
            return QString::asprintf("0x%08X", static_cast<uint32_t>(r)).toStdString();
        }
        // The position points into `list`, so it must be read before the list is changed or
        // rebuilt.
        return position->name.toStdString();
    }

    std::string ForVm(unsigned type, int boundIndex, const char* boundName, const char* networkId = "")
    {
        CVmGenericNetworkAdapter vm;
        vm.setEmulatedType(type);
        vm.setBoundAdapterIndex(boundIndex);
        vm.setBoundAdapterName(QString::fromLatin1(boundName));
        vm.setVirtualNetworkID(QString::fromLatin1(networkId));
        BindableAdapterPosition position;
        // Kept as its own statement so that the position is filled in before it is copied into
        // Name.
        const VSO_RESULT r = VsoNet::GetAdapterForVM(list, &config, &vm, &position);
        return Name(r, position);
    }

    QList<BindableAdapter> list;
    CVessoraNetworkConfig config;
};

// Shared and HostOnly resolve through the platform adapter number they hold, the bridged networks
// through card and tag. Office writes its card with dashes and in lower case and still matches,
// since addresses are compared as bytes.
TEST_F(AdapterResolution, VirtualNetworkToItsHostAdapter)
{
    struct Case {
        const char* network;
        const char* chosen;
    };
    const Case cases[] = {
        {"Shared", "vsonic0"},     // adapter 0 with the marker bit
        {"HostOnly", "vsonic1"},   // adapter 1
        {"Office", "eth1.7"},      // card and VLAN both match; the untagged eth1 does not
        {"Gone", "0x80004019"},    // no card with that MAC
        {"Garbled", "0x80004020"}, // a malformed card is a configuration error, not eth9's zeros
    };
    for (const Case& c : cases) {
        BindableAdapterPosition position;
        const VSO_RESULT r =
            VsoNet::GetAdapterForNetwork(list, findNetworkById(&config, QString::fromLatin1(c.network)), &position);
        EXPECT_EQ(c.chosen, Name(r, position)) << c.network;
    }
}

TEST_F(AdapterResolution, HostOnlyNetworkWithoutItsPartsIsAConfigurationError)
{
    CVirtualNetwork* hostOnly = findNetworkById(&config, QStringLiteral("HostOnly"));
    // A reference to the network's own list, so the edit changes the configuration. qDeleteAll
    // frees the objects but leaves their pointers in the list, hence the clear right after it.
    QList<CVessoraAdapter*>& adapters = hostOnly->getHostOnlyNetwork()->m_lstVessoraAdapter;
    qDeleteAll(adapters);
    adapters.clear();
    BindableAdapterPosition position;
    EXPECT_EQ("0x80004020", Name(VsoNet::GetAdapterForNetwork(list, hostOnly, &position), position));

    // An adapter number the list lacks.
    CVirtualNetwork* shared = findNetworkById(&config, QStringLiteral("Shared"));
    // Number 5 would be 0x10000005, while the list ends at 0x10000001. The network itself is
    // complete, so the result is a missing adapter and not the configuration error above.
    shared->getHostOnlyNetwork()->getVessoraAdapter()->setVsoAdapterIndex(5);
    EXPECT_EQ("0x80004019", Name(VsoNet::GetAdapterForNetwork(list, shared, &position), position));
}

TEST_F(AdapterResolution, VmAdapterOfEachTypeToItsHostAdapter)
{
    struct Case {
        const char* what;
        // 0 is host-only, 1 shared, 2 bridged and 3 bridged to one of the platform's own adapters.
        unsigned type;
        // For type 3 this is the platform adapter's number without the marker bit: 1 reaches
        // 0x10000001. For type 2 the name decides: wlan9 fails although an adapter with index 1
        // exists.
        int boundIndex;
        const char* boundName;
        // When set, it outranks the type and the bound name: the Office row names eth0 and still
        // gets eth1.7.
        const char* networkId;
        const char* chosen;
    };
    const Case cases[] = {
        {"host-only networking", 0, 0, "", "", "vsonic1"},
        {"shared networking", 1, 0, "", "", "vsonic0"},
        {"bridged by name", 2, 1, "eth1", "", "eth1"},
        {"bridged to a name the host lacks", 2, 1, "wlan9", "", "0x80004004"},
        {"bridged to the platform's adapter 1", 3, 1, "", "", "vsonic1"},
        {"bridged to a platform adapter the host lacks", 3, 4, "", "", "0x80004004"},
        {"by its virtual network", 2, 0, "eth0", "Office", "eth1.7"},
        {"a virtual network that is not configured", 0, 0, "", "Nowhere", "0x80004018"},
        {"a disabled virtual network", 0, 0, "", "Off", "0x80004021"},
        {"an unknown emulation type", 7, 0, "", "", "0x80000106"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.chosen, ForVm(c.type, c.boundIndex, c.boundName, c.networkId)) << c.what;
}

// Types 0 and 1 search for an enabled network of their role, so with all networks disabled they
// report that no adapter can be bound. A disabled network asked for by its ID has a different
// code, as the Off row above shows.
TEST_F(AdapterResolution, MissingRoleNetworksGiveNoBindableAdapter)
{
    for (CVirtualNetwork* n : config.getVirtualNetworks()->m_lstVirtualNetwork)
        n->setEnabled(false);
    EXPECT_EQ("0x80004007", ForVm(0, 0, ""));
    EXPECT_EQ("0x80004007", ForVm(1, 0, ""));
}

TEST_F(AdapterResolution, DefaultAdapterComesFromTheRouteTable)
{
    nettest::FixtureHost host;
    host.Link(QStringLiteral("eth0"), 2, "00:1c:42:00:00:01");
    host.Link(QStringLiteral("eth1"), 3, "00:1c:42:00:00:02");
    host.Routes({{"eth0", "00000000", 20}, {"eth1", "00000000", 10}});
    // Replaces the hand-made list with one read from the fixture tree, so that the adapter the
    // route table selects is found in it.
    ASSERT_EQ(0, VsoNet::makeBindableAdapterList(&list, true));
    // An index of -1 asks for the default adapter even though eth0 is named. eth1 wins with metric
    // 10 against 20, although its route comes second.
    EXPECT_EQ("eth1", ForVm(2, -1, "eth0"));

    // A bridged network bound to no card takes the same rule.
    CVirtualNetwork* unbound = createBridgedNetwork(QString(), QString(), 0xFFFF);
    // This network is never appended to the configuration, so the test has to free it.
    std::unique_ptr<CVirtualNetwork> owner(unbound);
    BindableAdapterPosition position;
    EXPECT_EQ("eth1", Name(VsoNet::GetAdapterForNetwork(list, unbound, &position), position));
}

TEST_F(AdapterResolution, VmAdapterLookups)
{
    CVmGenericNetworkAdapter a, b;
    a.setIndex(0);
    b.setIndex(3);
    const QList<CVmGenericNetworkAdapter*> adapters{&a, &b};
    // The lookup compares the stored index, not the place in the list: 3 finds the second entry,
    // and 1 finds nothing.
    EXPECT_EQ(&b, findVmAdapterByIndex(adapters, 3));
    EXPECT_EQ(nullptr, findVmAdapterByIndex(adapters, 1));

    b.setVirtualNetworkID(QStringLiteral("Office"));
    EXPECT_EQ(findNetworkById(&config, QStringLiteral("Office")), findNetworkForVmAdapter(&config, &b));
    a.setEmulatedType(1);
    EXPECT_EQ(findNetworkById(&config, QStringLiteral("Shared")), findNetworkForVmAdapter(&config, &a));
    // A bridged adapter without a network ID belongs to no role network, so the answer is null.
    a.setEmulatedType(2);
    EXPECT_EQ(nullptr, findNetworkForVmAdapter(&config, &a));
}

} // namespace
