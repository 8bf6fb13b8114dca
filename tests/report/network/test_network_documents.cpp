// The network configuration document: the rich file round trip, broken
// documents against their innermost error text, value forms and the writer's
// promise that a saved configuration always loads again.
#include "CVessoraNetworkConfig.h"
#include "report/network/NetModelTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/LogToTempDir.h"

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace {

using namespace nettest;

// Cast once so the same constant can be compared with what fromString returns and with
// m_iLoadResult.
constexpr int kFail = static_cast<int>(VSO_ERR_PARSE_VM_CONFIG);

// The comparisons run over the whole text, so the data file has to stay in exactly the form the
// writer produces, down to indentation and element order. The counts and values checked at the end
// are tied to the file's content too, and both must change together.
TEST(NetworkDocument, RichFileRoundTripsByteForByte)
{
    const QString path = DataFile("network_rich.xml");
    const QByteArray original = ReadAll(path);
    // Stops here if the data file gave no bytes, before anything is compared with it.
    ASSERT_FALSE(original.isEmpty());

    CVessoraNetworkConfig config;
    ASSERT_EQ(0, config.loadFromFile(path)) << config.getErrorMessage().toStdString();
    EXPECT_EQ(QString::fromUtf8(original), config.toString(true));

    // Saved through the safe save, the file is the same and an outside reader accepts it.
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("network.xml"));
    // Has to come before saveToFile, since the point is to run the save with this switch on.
    config.setSafeSave();
    ASSERT_EQ(0, config.saveToFile(saved));
    EXPECT_EQ(original, ReadAll(saved));
    EXPECT_EQ(0, XmlLint(saved));
    // The section call takes the part after the last slash, here network.xml. Requiring it to be
    // the only entry shows that the save leaves no helper file beside the result.
    EXPECT_EQ(QStringList{saved.section(QLatin1Char('/'), -1)}, QDir(dir.path()).entryList(QDir::Files));

    // A copy goes through the text form and holds the same document.
    const CVessoraNetworkConfig copy(config);
    EXPECT_EQ(config.toString(true), copy.toString(true));

    // What the file holds, read through the accessors.
    const QList<CVirtualNetwork*>& networks = config.getVirtualNetworks()->m_lstVirtualNetwork;
    // An assertion rather than an expectation, because networks[0] and networks[1] are indexed
    // below.
    ASSERT_EQ(2, networks.size());
    const CHostOnlyNetwork* hostOnly = networks[0]->getHostOnlyNetwork();
    EXPECT_EQ(QStringLiteral("Shared Networking & more <x>"), networks[0]->getDescription());
    EXPECT_EQ(QHostAddress(QStringLiteral("10.37.130.2")), hostOnly->getHostIPAddress());
    ASSERT_EQ(2, hostOnly->getDHCPServer()->getIPReservations()->m_lstIPReservation.size());
    EXPECT_EQ(2, hostOnly->getNATServer()->getPortForwarding()->getTCP()->m_lstForwardEntry.size());
    // The largest value 32 unsigned bits can hold, so the upper end of the timeout's range is
    // accepted. One more would be refused, as 4294967296 is for the adapter index in the
    // RefusedValue cases.
    EXPECT_EQ(4294967295u, hostOnly->getNATServer()->getIdleConnectionTimeoutSecs());
    // The bridge holds two SlaveInterfaces elements, while the getter used next hands out one of
    // them with its three names.
    EXPECT_EQ(2, networks[0]->m_lstDXVirtualNetwork.first()->m_lstSlaveInterfaces.size());
    // The empty middle name keeps its place: were empty names skipped, veth3 would move up to
    // second position.
    EXPECT_EQ((QStringList{QStringLiteral("veth1"), QString(), QStringLiteral("veth3")}),
              networks[0]->getDXVirtualNetwork()->getSlaveInterfaces()->getInterfaceName());
    EXPECT_EQ(4095, networks[1]->getVLANTag());
    // Tags keep the order of the file and duplicates stay, so 10 is listed twice.
    EXPECT_EQ((QList<quint16>{10, 20, 10}),
              config.getDXNetworkConfig()->getVLANList()->m_lstVLANMapping.first()->getVLANTagsList()->getVLANTag());
    EXPECT_EQ(2, config.getDXNetworkConfig()->m_lstIPAddressMappingList.size());
}

// One document that must fail to load. The name becomes part of the test's name, so it must be
// unique in its table and hold only letters, digits or underscores.
struct BrokenCase {
    const char* name;
    // A factory instead of a node: test parameters are copied, which a unique_ptr does not allow,
    // and the test needs a freshly built node.
    std::function<std::unique_ptr<CBaseNode>()> make;
    QString xml;
    QString error;
    // The complete list in its order, not a selection; an empty list means that no warning may be
    // there.
    QStringList warnings;
};

// GoogleTest finds this overload by the argument's type, so it must stay in the same namespace as
// the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.name;
}

// Lets a table row name the class it reads, while the test body handles only CBaseNode.
template <class C>
std::function<std::unique_ptr<CBaseNode>()> Make()
{
    // The unique_ptr<C> converts to unique_ptr<CBaseNode> on return, so C must derive from
    // CBaseNode.
    return [] { return std::make_unique<C>(); };
}

class BrokenDocument : public ::testing::TestWithParam<BrokenCase> {};

// Reads the text into a new node and checks four things that must agree: the returned code, the
// code kept in the node, the error text and the warnings. The error is that of the deepest node
// that failed. In BridgeFailsTheNetwork a CVirtualNetwork is read, yet the text names
// CDXVirtualNetwork and its missing MasterInterface.
TEST_P(BrokenDocument, FailsWithTheInnermostText)
{
    const BrokenCase& c = GetParam();
    std::unique_ptr<CBaseNode> node = c.make();
    EXPECT_EQ(kFail, node->fromString(c.xml));
    EXPECT_EQ(kFail, node->m_iLoadResult);
    EXPECT_EQ(c.error, node->getErrorMessage());
    EXPECT_EQ(c.warnings, node->getWarnings());
}

// The three address elements a HostOnlyNetwork needs, without the enclosing tag. Cases about its
// adapter or DHCP server put them first, so that the failure comes from the part under test and
// not from a missing address.
const QString kHostOnlyAddresses = QStringLiteral(
    "<HostIPAddress>1.1.1.1</HostIPAddress><DhcpIPAddress>1.1.1.2</DhcpIPAddress><IPNetMask>255.0.0.0</IPNetMask>");

// Builds one complete forwarding rule. The ports are passed as text so that a case can also write
// values that no port field can hold, such as 70000 or -1.
QString Rule(const char* name, const char* inPort, const char* outPort)
{
    // The arg overload with several strings fills all the places in one pass, so a percent sign
    // inside an argument is not taken for another place.
    return QStringLiteral("<ForwardEntry><RuleName>%1</RuleName><IncomingPort>%2</IncomingPort>"
                          "<RedirectIp>10.0.0.1</RedirectIp><RedirectPort>%3</RedirectPort></ForwardEntry>")
        .arg(name, inPort, outPort);
}

// Three rules run through these cases. A required child must be an element:
// NetworkOfAttributesOnly gives NetworkID as an attribute and still fails on it. When several are
// missing, the first is named, as with NetworkID before Description. Warnings of a child that
// fails do not reach its parent: NetworkWithoutIdAndDescription expects none from the root, while
// ContainerSectionWithoutAddressMappings still reports the one from VirtualNetworks, which was
// read successfully.
INSTANTIATE_TEST_SUITE_P(
    Documents, BrokenDocument,
    ::testing::Values(
        BrokenCase{"RootWrongTag", Make<CVessoraNetworkConfig>(), "<NetworkConfig><VirtualNetworks/></NetworkConfig>",
                   WrongRoot("CVessoraNetworkConfig", "NetworkConfig"), {}},
        BrokenCase{"RootWithoutNetworks", Make<CVessoraNetworkConfig>(),
                   "<VessoraNetworkConfig><Other/></VessoraNetworkConfig>",
                   MinOccurs("CVessoraNetworkConfig", "VirtualNetworks"), {}},
        BrokenCase{"NetworkWithoutIdAndDescription", Make<CVessoraNetworkConfig>(),
                   RootXml("<VirtualNetwork><Enabled>1</Enabled></VirtualNetwork>"),
                   MinOccurs("CVirtualNetwork", "NetworkID"), {}},
        BrokenCase{"NetworkOfAttributesOnly", Make<CVirtualNetwork>(),
                   "<VirtualNetwork NetworkID='a' Description='b' Enabled='1' NetworkType='0' BoundCardMac='' "
                   "VLANTag='1'/>",
                   MinOccurs("CVirtualNetwork", "NetworkID"),
                   {Warning("CVirtualNetwork", "HostOnlyNetwork"), Warning("CVirtualNetwork", "DXVirtualNetwork"),
                    Warning("CVirtualNetwork", "Uuid")}},
        BrokenCase{"AdapterWithoutNameOrIndex", Make<CVessoraNetworkConfig>(),
                   RootXml(NetworkXml("<HostOnlyNetwork>" + kHostOnlyAddresses +
                                      "<VessoraAdapter><Enabled>1</Enabled></VessoraAdapter></HostOnlyNetwork>")),
                   MinOccurs("CVessoraAdapter", "Name"), {}},
        BrokenCase{"HostOnlyWithoutMaskOrAdapter", Make<CHostOnlyNetwork>(),
                   "<HostOnlyNetwork><HostIPAddress/><DhcpIPAddress/></HostOnlyNetwork>",
                   MinOccurs("CHostOnlyNetwork", "IPNetMask"),
                   {Warning("CHostOnlyNetwork", "VessoraAdapter"), Warning("CHostOnlyNetwork", "DHCPServer"),
                    Warning("CHostOnlyNetwork", "NATServer")}},
        BrokenCase{"HostOnlyAttributesWithoutChildren", Make<CHostOnlyNetwork>(),
                   "<HostOnlyNetwork HostIPAddress='1.1.1.1' DhcpIPAddress='1.1.1.1' IPNetMask='1.1.1.1'/>",
                   MinOccurs("CHostOnlyNetwork", "HostIPAddress"),
                   {Warning("CHostOnlyNetwork", "VessoraAdapter"), Warning("CHostOnlyNetwork", "DHCPServer"),
                    Warning("CHostOnlyNetwork", "NATServer")}},
        BrokenCase{"ReservationWithoutMacDeepInTheFile", Make<CVessoraNetworkConfig>(),
                   RootXml(NetworkXml("<HostOnlyNetwork>" + kHostOnlyAddresses +
                                      "<DHCPServer><Enabled>1</Enabled><IPScopeStart/><IPScopeEnd/><IPReservations>"
                                      "<IPReservation><IPAddress>1.1.1.9</IPAddress></IPReservation>"
                                      "</IPReservations></DHCPServer></HostOnlyNetwork>")),
                   MinOccurs("CIPReservation", "MacAddress"), {}},
        BrokenCase{"ReservationWithoutAddressOrMac", Make<CIPReservation>(),
                   "<IPReservation><HostName>h</HostName></IPReservation>", MinOccurs("CIPReservation", "IPAddress"),
                   {}},
        BrokenCase{"DhcpWithoutScopeEnd", Make<CDHCPServer>(),
                   "<DHCPServer><Enabled>1</Enabled><IPScopeStart/></DHCPServer>",
                   MinOccurs("CDHCPServer", "IPScopeEnd"), {Warning("CDHCPServer", "IPReservations")}},
        BrokenCase{"NatWithoutEnabled", Make<CNATServer>(), "<NATServer><UseIPFilter>1</UseIPFilter></NATServer>",
                   MinOccurs("CNATServer", "Enabled"), {Warning("CNATServer", "PortForwarding")}},
        BrokenCase{"UdpRuleWithoutRedirectPort", Make<CNATServer>(),
                   "<NATServer><Enabled>1</Enabled><PortForwarding><TCP>" + Rule("a", "1", "2") +
                       "</TCP><UDP>" + Rule("b", "3", "4") +
                       "<ForwardEntry><RuleName>c</RuleName><IncomingPort>5</IncomingPort><RedirectIp/>"
                       "</ForwardEntry>" +
                       Rule("d", "6", "7") + "</UDP></PortForwarding></NATServer>",
                   MinOccurs("CPortForwardEntry", "RedirectPort"), {}},
        BrokenCase{"BridgeOfAttributesOnly", Make<CDXVirtualNetwork>(),
                   "<DXVirtualNetwork BridgeName='br0' MasterInterface='eth0'/>",
                   MinOccurs("CDXVirtualNetwork", "BridgeName"), {Warning("CDXVirtualNetwork", "SlaveInterfaces")}},
        BrokenCase{"BridgeFailsTheNetwork", Make<CVirtualNetwork>(),
                   NetworkXml("<DXVirtualNetwork><BridgeName>b</BridgeName></DXVirtualNetwork>"),
                   MinOccurs("CDXVirtualNetwork", "MasterInterface"), {}},
        BrokenCase{"ContainerSectionWithoutAddressMappings", Make<CVessoraNetworkConfig>(),
                   "<VessoraNetworkConfig><VirtualNetworks/><DXNetworkConfig><VLANList/></DXNetworkConfig>"
                   "</VessoraNetworkConfig>",
                   MinOccurs("CDXNetworkConfig", "IPAddressMappingList"),
                   {Warning("CVirtualNetworks", "VirtualNetwork")}},
        BrokenCase{"ContainerSectionEmpty", Make<CDXNetworkConfig>(), "<DXNetworkConfig><x/></DXNetworkConfig>",
                   MinOccurs("CDXNetworkConfig", "VLANList"), {}},
        BrokenCase{"VlanMappingWithNeither", Make<CVLANMapping>(), "<VLANMapping><x/></VLANMapping>",
                   MinOccurs("CVLANMapping", "VLANTagsList"), {}},
        BrokenCase{"VlanMappingWithoutNameInSection", Make<CDXNetworkConfig>(),
                   "<DXNetworkConfig><VLANList><VLANMapping><VLANTagsList><VLANTag>1</VLANTag></VLANTagsList>"
                   "</VLANMapping></VLANList><IPAddressMappingList/></DXNetworkConfig>",
                   MinOccurs("CVLANMapping", "InterfaceName"), {}},
        BrokenCase{"AddressMappingOfAttributeOnly", Make<CIPAddressMapping>(),
                   "<IPAddressMapping InterfaceName='eth0'/>", MinOccurs("CIPAddressMapping", "IPAddressList"), {}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// Here the text is not well-formed, so the failure comes from the XML parser and not from the
// check for required children.
TEST(NetworkDocument, SyntaxErrorCarriesTheParsersPlace)
{
    CVessoraNetworkConfig config;
    // Both elements are left open, so the parser notices only at the end of the text. The first
    // tag has 22 characters and the second 17, which gives the column 39 expected below.
    EXPECT_EQ(kFail, config.fromString(QStringLiteral("<VessoraNetworkConfig><VirtualNetworks>")));
    // Only the start and the end are compared; the words between them are the parser's own and may
    // differ between Qt releases.
    EXPECT_TRUE(config.getErrorMessage().startsWith(QStringLiteral("Error: ")));
    EXPECT_TRUE(config.getErrorMessage().endsWith(QStringLiteral(", line: 1, column: 39.\n")))
        << config.getErrorMessage().toStdString();
}

TEST(NetworkDocument, FailedChildKeepsWhatWasReadBefore)
{
    // The third of four reservations lacks its MAC: the first two stay, the fourth is never read.
    CDHCPServer dhcp;
    QString reservations;
    for (int i = 1; i <= 4; ++i)
        reservations += i == 3 ? QStringLiteral("<IPReservation><IPAddress>1.1.1.3</IPAddress></IPReservation>")
                               : QStringLiteral("<IPReservation><IPAddress>1.1.1.%1</IPAddress><MacAddress>m%1"
                                                "</MacAddress></IPReservation>")
                                     .arg(i);
    EXPECT_EQ(kFail, dhcp.fromString("<DHCPServer><IPReservations>" + reservations + "</IPReservations></DHCPServer>"));
    // The return code alone does not show where reading stopped; the count does. Had the broken
    // reservation been kept, or the fourth been read, there would be more than two.
    ASSERT_EQ(2, dhcp.getIPReservations()->m_lstIPReservation.size());
    EXPECT_EQ(QStringLiteral("m2"), dhcp.getIPReservations()->m_lstIPReservation[1]->getMacAddress());
}

// One value form inside a network that loads successfully, and what it must read as.
struct ValueCase {
    const char* name;
    // Handed to fromString as it stands, so it holds a whole VirtualNetwork element, mostly built
    // by Complete.
    QString networkXml;   // children of a VirtualNetwork besides NetworkID
    // Either asks a getter or goes through Written, depending on whether the stored value or its
    // text in the file matters.
    std::function<QString(const CVirtualNetwork&)> read;
    QString expected;
};

// As for BrokenCase, makes a failing case show its name.
void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetworkValue : public ::testing::TestWithParam<ValueCase> {};

// The load must succeed first: an odd value form is no reason to reject the document, and the
// accessors are checked only on a network that was fully read.
TEST_P(NetworkValue, ReadsAsTheFileFormSays)
{
    const ValueCase& c = GetParam();
    CVirtualNetwork network;
    ASSERT_EQ(0, network.fromString(c.networkXml)) << network.getErrorMessage().toStdString();
    EXPECT_EQ(c.expected, c.read(network));
}

// Gives the text a network would write for one tag, by writing it and parsing the result again.
// The tag is looked up among the direct children first and then inside HostOnlyNetwork, so Enabled
// means the network's own and HostIPAddress the nested one.
QString Written(const CVirtualNetwork& n, const char* tag)
{
    QDomDocument doc;
    doc.setContent(n.toString(false));
    QDomElement e = doc.documentElement().firstChildElement(QLatin1String(tag));
    if (e.isNull())
        e = doc.documentElement().firstChildElement(QStringLiteral("HostOnlyNetwork")).firstChildElement(QLatin1String(tag));
    // The marker keeps an absent element apart from one written empty.
    // HostNameInAnAddressWrittenEmpty expects an empty text and would not pass if the element were
    // left out.
    return e.isNull() ? QStringLiteral("<missing>") : e.text();
}

// Builds a network with the elements it needs, so that a case spells out only what it is about.
// What is passed as extra goes after them, so a tag repeated there is a second occurrence:
// Complete with a VLANTag of 65535 holds 1 first and 65535 later.
QString Complete(const QString& extra, const char* first = "")
{
    return QStringLiteral("<VirtualNetwork>%1<NetworkID>n</NetworkID><Description/><Enabled>1</Enabled>"
                          "<NetworkType>1</NetworkType><BoundCardMac/><VLANTag>1</VLANTag>%2</VirtualNetwork>")
        .arg(QLatin1String(first), extra);
}

// A value wider than its field is refused, not cut into another value: the field
// takes its default, the refusal is a warning, and everything else is read.
struct RefusedCase {
    // Becomes part of the test's name, with the same limits as in BrokenCase.
    const char* name;
    std::function<std::unique_ptr<CBaseNode>()> make;
    QString xml;
    // Takes the base class so that cases for different node classes fit in one table; Read makes
    // the step down to the real class.
    std::function<QString(const CBaseNode&)> read;
    QString expected;
    // The exact warning that must be among those reported. It names the class, the field and the
    // refused text.
    QString refusal;
};

// Same purpose as the other PrintTo overloads: a readable name in the failure output.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedValue : public ::testing::TestWithParam<RefusedCase> {};

// A refusal must leave the load successful. The warning is the only trace of it, so the test
// checks the default, the warning and the absence of an error text together.
TEST_P(RefusedValue, TakesTheDefaultAndTheRestIsRead)
{
    const RefusedCase& c = GetParam();
    std::unique_ptr<CBaseNode> node = c.make();
    ASSERT_EQ(0, node->fromString(c.xml)) << node->getErrorMessage().toStdString();
    EXPECT_EQ(c.expected, c.read(*node));
    // Looks for the one warning instead of comparing the list, because these short documents also
    // leave out optional children, and those add warnings of their own.
    EXPECT_TRUE(node->getWarnings().contains(c.refusal)) << node->getWarnings().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(node->getErrorMessage().isEmpty()) << node->getErrorMessage().toStdString();
}

// Wraps a reader for one class into the form RefusedCase stores.
template <class C>
std::function<QString(const CBaseNode&)> Read(std::function<QString(const C&)> read)
{
    // The cast is not checked at run time, so the class named here must be the one given to Make
    // in the same case.
    return [read](const CBaseNode& node) { return read(static_cast<const C&>(node)); };
}

// Puts a rule into one comparable line: name a, incoming port 0 and redirect port 2 give "a 0->2".
QString PortRule(const CPortForwardEntry& e)
{
    return QStringLiteral("%1 %2->%3").arg(e.getRuleName()).arg(e.getIncomingPort()).arg(e.getRedirectPort());
}

// The expected defaults are 65535 for the network's tag, 0 for ports and the adapter index, 1 for
// the network type and 7440 for the timeout. Cutting 65536 to 16 bits would give 0, so the tag
// cases tell a refusal from a cut. 4294967297 cut to 32 bits would be 1, the same as the default,
// so in that case only the warning tells them apart. In LaterRefusedTagDoesNotKeepTheEarlierOne
// the tag 1 comes first and must not survive.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedValue,
    ::testing::Values(
        RefusedCase{"VlanTagAbove16Bits", Make<CVessoraNetworkConfig>(),
                    RootXml("<VirtualNetwork><NetworkID>n</NetworkID><Description>d</Description><Enabled>1</Enabled>"
                            "<NetworkType>0</NetworkType><BoundCardMac>00:1C:42:00:00:01</BoundCardMac>"
                            "<VLANTag>65536</VLANTag></VirtualNetwork>"),
                    Read<CVessoraNetworkConfig>([](const CVessoraNetworkConfig& c) {
                        const CVirtualNetwork* n = c.getVirtualNetworks()->m_lstVirtualNetwork.value(0);
                        return QStringLiteral("%1 %2 %3").arg(n->getNetworkID(), n->getBoundCardMac()).arg(n->getVLANTag());
                    }),
                    "n 00:1C:42:00:00:01 65535", OutOfRange("CVirtualNetwork", "VLANTag", "65536")},
        RefusedCase{"LaterRefusedTagDoesNotKeepTheEarlierOne", Make<CVirtualNetwork>(),
                    Complete("<VLANTag>65536</VLANTag>"),
                    Read<CVirtualNetwork>([](const CVirtualNetwork& n) { return QString::number(n.getVLANTag()); }),
                    "65535", OutOfRange("CVirtualNetwork", "VLANTag", "65536")},
        RefusedCase{"RefusedAttributeValue", Make<CVirtualNetwork>(),
                    QStringLiteral("<VirtualNetwork VLANTag='65536'><NetworkID>n</NetworkID><Description/>"
                                   "<Enabled>1</Enabled><NetworkType>1</NetworkType><BoundCardMac/></VirtualNetwork>"),
                    Read<CVirtualNetwork>([](const CVirtualNetwork& n) { return QString::number(n.getVLANTag()); }),
                    "65535", OutOfRange("CVirtualNetwork", "VLANTag", "65536")},
        RefusedCase{"PortAbove65535", Make<CNATServer>(),
                    "<NATServer><Enabled>1</Enabled><PortForwarding><TCP>" + Rule("a", "70000", "2") +
                        Rule("b", "3", "4") + "</TCP></PortForwarding></NATServer>",
                    Read<CNATServer>([](const CNATServer& nat) {
                        // Lists all the rules, so the result shows both the refused port as 0 and
                        // the second rule read as usual.
                        QStringList rules;
                        for (const CPortForwardEntry* e : nat.getPortForwarding()->getTCP()->m_lstForwardEntry)
                            rules << PortRule(*e);
                        return rules.join(QLatin1String(", "));
                    }),
                    "a 0->2, b 3->4", OutOfRange("CPortForwardEntry", "IncomingPort", "70000")},
        RefusedCase{"RedirectPortNegative", Make<CPortForwardEntry>(), Rule("a", "1", "-1"),
                    Read<CPortForwardEntry>(PortRule), "a 1->0", OutOfRange("CPortForwardEntry", "RedirectPort", "-1")},
        RefusedCase{"ContainerTagAbove16BitsLeavesTheOthers", Make<CVLANTagsList>(),
                    "<VLANTagsList><VLANTag>7</VLANTag><VLANTag>70000</VLANTag><VLANTag>9</VLANTag></VLANTagsList>",
                    Read<CVLANTagsList>([](const CVLANTagsList& l) {
                        // In a list there is no default to fall back on: the refused entry is left
                        // out, and 7, 70000, 9 becomes 7 and 9.
                        QStringList tags;
                        for (quint16 t : l.getVLANTag())
                            tags << QString::number(t);
                        return tags.join(QLatin1Char(' '));
                    }),
                    "7 9", OutOfRange("CVLANTagsList", "VLANTag", "70000")},
        RefusedCase{"AdapterIndexAbove32Bits", Make<CVessoraAdapter>(),
                    "<VessoraAdapter><Name>Lab</Name><VsoAdapterIndex>4294967296</VsoAdapterIndex></VessoraAdapter>",
                    Read<CVessoraAdapter>([](const CVessoraAdapter& a) {
                        // The name is included to show that the element before the refused one was
                        // kept.
                        return QStringLiteral("%1 %2").arg(a.getName()).arg(a.getVsoAdapterIndex());
                    }),
                    "Lab 0", OutOfRange("CVessoraAdapter", "VsoAdapterIndex", "4294967296")},
        RefusedCase{"NetworkTypeAbove32Bits", Make<CVirtualNetwork>(), Complete("<NetworkType>4294967297</NetworkType>"),
                    Read<CVirtualNetwork>([](const CVirtualNetwork& n) { return QString::number(n.getNetworkType()); }),
                    "1", OutOfRange("CVirtualNetwork", "NetworkType", "4294967297")},
        RefusedCase{"TimeoutBeyond64Bits", Make<CNATServer>(),
                    "<NATServer><Enabled>1</Enabled><IdleConnectionTimeoutSecs>99999999999999999999"
                    "</IdleConnectionTimeoutSecs></NATServer>",
                    Read<CNATServer>([](const CNATServer& nat) {
                        // Enabled stands beside the timeout to show that it was read. The refused
                        // number has twenty digits and lies above the largest unsigned 64-bit
                        // value, about 1.8e19.
                        return QStringLiteral("%1 %2").arg(nat.getEnabled() ? 1 : 0).arg(nat.getIdleConnectionTimeoutSecs());
                    }),
                    "1 7440", OutOfRange("CNATServer", "IdleConnectionTimeoutSecs", "99999999999999999999")}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// For plain values the last element wins, while a second HostOnlyNetwork is ignored. Text that is
// no number reads as 0 and not as the default, unlike a number that is too large. Two cases fix
// when attributes count: an attribute replaces the value of the first child element but is itself
// replaced by a later one. So NetworkID as first child yields "attr", and as second child "elem".
INSTANTIATE_TEST_SUITE_P(
    Values, NetworkValue,
    ::testing::Values(
        ValueCase{"TagThatIsNoNumberReadsZero", Complete("<VLANTag>abc</VLANTag>"),
                  [](const CVirtualNetwork& n) { return QString::number(n.getVLANTag()); }, "0"},
        ValueCase{"TagLastElementWins", Complete("<VLANTag>65535</VLANTag>"),
                  [](const CVirtualNetwork& n) { return QString::number(n.getVLANTag()); }, "65535"},
        ValueCase{"EnabledYesIsFalse", Complete("<Enabled>yes</Enabled>"),
                  [](const CVirtualNetwork& n) { return Written(n, "Enabled"); }, "0"},
        ValueCase{"EnabledTwoIsWrittenAsOne", Complete("<Enabled>2</Enabled>"),
                  [](const CVirtualNetwork& n) { return Written(n, "Enabled"); }, "1"},
        ValueCase{"NegativeNetworkType", Complete("<NetworkType>-5</NetworkType>"),
                  [](const CVirtualNetwork& n) { return Written(n, "NetworkType"); }, "-5"},
        ValueCase{"IPv6WrittenInEightGroups",
                  Complete("<HostOnlyNetwork><HostIPAddress>fe80::1</HostIPAddress><DhcpIPAddress/><IPNetMask/>"
                           "</HostOnlyNetwork>"),
                  [](const CVirtualNetwork& n) { return Written(n, "HostIPAddress"); }, "FE80:0:0:0:0:0:0:1"},
        ValueCase{"HostNameInAnAddressWrittenEmpty",
                  Complete("<HostOnlyNetwork><HostIPAddress>host.example</HostIPAddress><DhcpIPAddress/>"
                           "<IPNetMask/></HostOnlyNetwork>"),
                  [](const CVirtualNetwork& n) { return Written(n, "HostIPAddress"); }, ""},
        ValueCase{"AttributeThenLaterElementWins",
                  QStringLiteral("<VirtualNetwork NetworkID='attr'><Description/><NetworkID>elem</NetworkID>"
                                 "<Enabled>1</Enabled><NetworkType>1</NetworkType><BoundCardMac/><VLANTag>1</VLANTag>"
                                 "</VirtualNetwork>"),
                  [](const CVirtualNetwork& n) { return n.getNetworkID(); }, "elem"},
        ValueCase{"ElementFirstThenAttributeWins",
                  QStringLiteral("<VirtualNetwork NetworkID='attr'><NetworkID>elem</NetworkID><Description/>"
                                 "<Enabled>1</Enabled><NetworkType>1</NetworkType><BoundCardMac/><VLANTag>1</VLANTag>"
                                 "</VirtualNetwork>"),
                  [](const CVirtualNetwork& n) { return n.getNetworkID(); }, "attr"},
        ValueCase{"SecondHostOnlyIgnored",
                  Complete("<HostOnlyNetwork><HostIPAddress>1.2.3.4</HostIPAddress><DhcpIPAddress/><IPNetMask/>"
                           "</HostOnlyNetwork><HostOnlyNetwork><HostIPAddress>5.6.7.8</HostIPAddress>"
                           "<DhcpIPAddress/><IPNetMask/></HostOnlyNetwork>"),
                  [](const CVirtualNetwork& n) { return Written(n, "HostIPAddress"); }, "1.2.3.4"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(NetworkDocument, MissingUuidIsNewOnEveryRead)
{
    CVirtualNetwork network;
    const QString xml = Complete(QString());
    ASSERT_EQ(0, network.fromString(xml));
    // Kept as a copy, because the second read into the same object replaces the id.
    const QString first = network.getUuid();
    // The id's warning comes after those for the absent optional children, hence last().
    EXPECT_EQ(Warning("CVirtualNetwork", "Uuid"), network.getWarnings().last());
    ASSERT_EQ(0, network.fromString(xml));
    // The form with braces: 32 hexadecimal digits, 4 hyphens and 2 braces make 38.
    EXPECT_EQ(38, first.size());
    EXPECT_NE(first, network.getUuid());
}

TEST(NetworkDocument, DefaultsWriteAndReadBack)
{
    CVessoraNetworkConfig config;
    // An untouched configuration writes its network list even when empty, since loading requires
    // that element, and leaves out the optional container section.
    EXPECT_EQ(QStringLiteral("<VessoraNetworkConfig>\n   <VirtualNetworks/>\n</VessoraNetworkConfig>\n"),
              config.toString(false));
    ASSERT_EQ(0, config.fromString(config.toString(false)));
    // The child's warning comes before the parent's own: VirtualNetworks has been read by the time
    // the root notes that DXNetworkConfig is absent.
    EXPECT_EQ((QStringList{Warning("CVirtualNetworks", "VirtualNetwork"),
                           Warning("CVessoraNetworkConfig", "DXNetworkConfig")}),
              config.getWarnings());

    CNATServer nat;
    // The forwarding lists are written even without rules, and the timeout shows its default of
    // 7440.
    EXPECT_EQ(QStringLiteral("<NATServer>\n   <Enabled>0</Enabled>\n   <PortForwarding>\n      <TCP/>\n      <UDP/>\n"
                             "   </PortForwarding>\n   <IdleConnectionTimeoutSecs>7440</IdleConnectionTimeoutSecs>\n"
                             "   <UseIPFilter>0</UseIPFilter>\n</NATServer>\n"),
              nat.toString(false));

    CHostOnlyNetwork hostOnly;
    ASSERT_EQ(0, hostOnly.fromString("<HostOnlyNetwork>" + kHostOnlyAddresses + "</HostOnlyNetwork>"));
    EXPECT_EQ((QStringList{Warning("CHostOnlyNetwork", "VessoraAdapter"), Warning("CHostOnlyNetwork", "DHCPServer"),
                           Warning("CHostOnlyNetwork", "NATServer")}),
              hostOnly.getWarnings());
    // An absent adapter brings a warning, but the object still has one, and it is enabled by
    // default.
    ASSERT_NE(nullptr, hostOnly.getVessoraAdapter());
    EXPECT_TRUE(hostOnly.getVessoraAdapter()->getEnabled());
    // A network nobody has filled in still writes a HostOnlyNetwork, and its mask has this
    // default.
    EXPECT_EQ(QStringLiteral("127.0.0.1"), Written(CVirtualNetwork(), "IPNetMask"));

    CDXNetworkConfig section;
    // Empty VLANList and IPAddressMappingList elements satisfy the requirement that both be
    // present; the lack of entries inside them brings only warnings.
    ASSERT_EQ(0, section.fromString(section.toString(false)));
    EXPECT_EQ((QStringList{Warning("CVLANList", "VLANMapping"), Warning("CIPAddressMappingList", "IPAddressMapping")}),
              section.getWarnings());
}

// A second read into the same object resets the contents but reuses the child objects, so pointers
// taken before it still point to the current children.
TEST(NetworkDocument, ReadKeepsTheKeptChildrenAndDropsTheRules)
{
    CNATServer nat;
    const QString xml = "<NATServer><Enabled>1</Enabled><PortForwarding><TCP>" + Rule("a", "1", "2") +
                        "</TCP></PortForwarding></NATServer>";
    ASSERT_EQ(0, nat.fromString(xml));
    const CPortForwarding* forwarding = nat.getPortForwarding();
    const CTCPForwardsList* tcp = forwarding->getTCP();
    const CUDPForwardsList* udp = forwarding->getUDP();
    // This text has neither PortForwarding nor a timeout, so whatever is found below comes from
    // the reset and not from the document.
    ASSERT_EQ(0, nat.fromString("<NATServer><Enabled>0</Enabled></NATServer>"));
    EXPECT_EQ(forwarding, nat.getPortForwarding());
    EXPECT_EQ(tcp, forwarding->getTCP());
    EXPECT_EQ(udp, forwarding->getUDP());
    // Rule a from the first read must not live on in the list that was kept.
    EXPECT_TRUE(tcp->m_lstForwardEntry.isEmpty());
    EXPECT_EQ(7440u, nat.getIdleConnectionTimeoutSecs());
}

// Every setter that can empty a required or kept child list, then a save and a load.
TEST(NetworkDocument, SavedConfigurationAlwaysLoadsAgain)
{
    CVessoraNetworkConfig config;
    ASSERT_EQ(0, config.loadFromFile(DataFile("network_rich.xml")));
    CVirtualNetwork* first = config.getVirtualNetworks()->m_lstVirtualNetwork.first();
    // The control character 0x01 and U+FFFE are both outside what XML 1.0 allows, so writing them
    // unchanged would give a file no parser accepts. The hex escape ends at the t, which is not a
    // hex digit; a letter from a to f there would become part of it.
    first->setNetworkID(QStringLiteral("bad\x01text") + QChar(0xFFFE));
    // From here on, children are taken away at several depths. The writer has to put something
    // loadable in their place, because loading fails when a required element is absent.
    first->getHostOnlyNetwork()->setVessoraAdapter(nullptr);
    first->getHostOnlyNetwork()->getDHCPServer()->setIPReservations(nullptr);
    first->getHostOnlyNetwork()->getNATServer()->getPortForwarding()->setUDP(nullptr);
    config.getDXNetworkConfig()->setVLANList(nullptr);
    config.getDXNetworkConfig()->getIPAddressMappingList()->m_lstIPAddressMapping.first()->setIPAddressList(nullptr);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("network.xml"));
    ASSERT_EQ(0, config.saveToFile(path));
    // The outside check comes before our own load, so a file that only our reader accepts would
    // still show.
    EXPECT_EQ(0, XmlLint(path));
    CVessoraNetworkConfig again;
    ASSERT_EQ(0, again.loadFromFile(path)) << again.getErrorMessage().toStdString();
    // Each forbidden character is replaced by U+FFFD and not dropped, so the text keeps its length
    // of nine.
    EXPECT_EQ(QString(QStringLiteral("bad")) + QChar(0xFFFD) + "text" + QChar(0xFFFD),
              again.getVirtualNetworks()->m_lstVirtualNetwork.first()->getNetworkID());

    // The whole network list gone: still an empty list in the file.
    config.setVirtualNetworks(nullptr);
    // The container section is optional, so unlike the network list it may vanish from the file.
    config.setDXNetworkConfig(nullptr);
    ASSERT_EQ(0, config.saveToFile(path));
    // The same object is loaded a second time. It still holds the networks and the container
    // section of the first load, so the checks below also show that old content does not remain.
    ASSERT_EQ(0, again.loadFromFile(path)) << again.getErrorMessage().toStdString();
    ASSERT_NE(nullptr, again.getVirtualNetworks());
    EXPECT_TRUE(again.getVirtualNetworks()->m_lstVirtualNetwork.isEmpty());
    // Absent from the file means null here, in contrast to the network list, which must exist even
    // when empty.
    EXPECT_EQ(nullptr, again.getDXNetworkConfig());
}

// The counterpart to the test of kept children: with no object left to reuse, the read has to
// create one before filling it.
TEST(NetworkDocument, KeptChildEmptiedByHandIsReadIntoANewOne)
{
    CVirtualNetwork network;
    network.setHostOnlyNetwork(nullptr);
    ASSERT_EQ(0, network.fromString(Complete("<HostOnlyNetwork>" + kHostOnlyAddresses + "</HostOnlyNetwork>")));
    ASSERT_NE(nullptr, network.getHostOnlyNetwork());
    EXPECT_EQ(QHostAddress(QStringLiteral("1.1.1.1")), network.getHostOnlyNetwork()->getHostIPAddress());
}

// Counts its own destruction, so a second delete (or none) shows.
struct CountedReservation : CIPReservation {
    // The counter is only pointed to, so it must outlive the object.
    explicit CountedReservation(int* deaths) : m_deaths(deaths) {}
    // Overriding works only because the base destructor is virtual, which is also why a delete
    // through a CIPReservation pointer reaches this count.
    ~CountedReservation() override { ++*m_deaths; }
    int* m_deaths;
};

// Fills a holder's list with repeated and null entries, lets the holder go and counts the
// destructions. The holder owns what its list points to, and the test itself deletes nothing.
TEST(NetworkDocument, ObjectsHeldSeveralTimesInAListAreDeletedOnce)
{
    struct Case {
        const char* what;
        // How many objects are created, and so how many destructions are expected. The entries
        // must use each index below this number at least once, or that object would never reach
        // the holder.
        int distinct;
        std::vector<int> entries;  // which object each list entry holds; -1 null
    };
    // Short lists are cleared one way, long ones (above eight) another.
    const Case cases[] = {
        {"one object twice", 1, {0, 0}},
        {"two objects interleaved, with a null", 2, {0, -1, 1, 0, 1}},
        {"long list of three objects repeated", 3, {0, 1, 2, 0, 1, 2, 0, 1, 2, 2, 1, 0}},
        {"long list of distinct objects and nulls", 10, {0, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the inner block, because the destructors write to it when that block
        // ends.
        int deaths = 0;
        {
            CIPReservations holder;
            // Plain pointers without ownership; this vector goes away without deleting anything.
            std::vector<CIPReservation*> objects;
            for (int i = 0; i < c.distinct; ++i)
                objects.push_back(new CountedReservation(&deaths));
            // The sign is tested before the conversion to size_t, as -1 would otherwise become a
            // huge index. For {0, -1, 1, 0, 1} the list holds the first object, null, the second,
            // the first and the second.
            for (int entry : c.entries)
                holder.m_lstIPReservation.append(entry < 0 ? nullptr : objects[static_cast<size_t>(entry)]);
        }
        // Fewer destructions than objects would mean a leak, more a repeated delete. The case just
        // traced has five entries but expects 2.
        EXPECT_EQ(c.distinct, deaths);
    }
}

} // namespace
