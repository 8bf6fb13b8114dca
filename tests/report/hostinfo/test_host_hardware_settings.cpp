// The host-wide elements: memory, network settings with their global network,
// processor and operating system.
#include "CHwCpu.h"
#include "CHwMemorySettings.h"
#include "CHwNetworkSettings.h"
#include "CHwOsVersion.h"
#include "report/hostinfo/HostHwTestData.h"

#include <gtest/gtest.h>

namespace {

using hwtest::Warning;

// Supplies the four elements Number, Model, Mode and Speed, so that a test can vary the optional
// rest without failing on a required one.
QString Cpu(const char* extra)
{
    return QStringLiteral("<Cpu><Number>2</Number><Model>m</Model><Mode>1</Mode><Speed>3</Speed>%1</Cpu>")
        .arg(QLatin1String(extra));
}

// Pins the text of untouched objects, including element order, the indent of three spaces and the
// final line break. Code that reads or compares stored text depends on these details.
TEST(HostHardwareSettings, DefaultTexts)
{
    // The optional Vtx elements are written even at their defaults, and the processor count starts
    // at 1, not 0.
    EXPECT_EQ(QStringLiteral("<Cpu>\n   <Number>1</Number>\n   <Model></Model>\n   <Mode>0</Mode>\n"
                             "   <Speed>0</Speed>\n   <VtxEnabled>0</VtxEnabled>\n   <VtxMode>0</VtxMode>\n</Cpu>\n"),
              CHwCpu().toString(false));
    // Empty single strings still get an element, but the empty lists DnsIPAddress and SearchDomain
    // leave no trace.
    EXPECT_EQ(QStringLiteral("<NetworkSettings>\n   <MaxVmNetAdapters>0</MaxVmNetAdapters>\n   <GlobalNetwork>\n"
                             "      <HostName></HostName>\n      <DefaultGateway></DefaultGateway>\n"
                             "   </GlobalNetwork>\n</NetworkSettings>\n"),
              CHwNetworkSettings().toString(false));
}

// A flag is read as a number and anything but zero is true, so 2 is accepted without a warning.
// The enumerations are signed and keep -1.
TEST(HostHardwareSettings, FlagsAndEnumerations)
{
    CHwCpu cpu;
    ASSERT_EQ(0, cpu.fromString(Cpu("<VtxEnabled>2</VtxEnabled><VtxMode>-1</VtxMode>")));
    EXPECT_TRUE(cpu.getVtxEnabled());
    EXPECT_EQ(-1, cpu.getVtxMode());
    EXPECT_TRUE(cpu.getWarnings().isEmpty()) << qPrintable(cpu.getWarnings().join('\n'));
    // The flag is stored as a truth value: the 2 that was read is written back as 1.
    EXPECT_TRUE(cpu.toString(false).contains(QStringLiteral("<VtxEnabled>1</VtxEnabled>")));
    // The word true is no number and gives false. The same object is parsed again, so this also
    // shows that the earlier true does not survive.
    ASSERT_EQ(0, cpu.fromString(Cpu("<VtxEnabled>true</VtxEnabled>")));
    EXPECT_FALSE(cpu.getVtxEnabled());

    CHwOsVersion os;
    ASSERT_EQ(0, os.fromString(QStringLiteral("<OsVersion><Type>-1</Type><Major>10</Major><Minor>0</Minor>"
                                              "<SubMinor>19045</SubMinor><StringPresentation>s</StringPresentation>"
                                              "<DxRunning>2</DxRunning></OsVersion>")));
    EXPECT_EQ(-1, os.getType());
    EXPECT_TRUE(os.getDxRunning());
    EXPECT_EQ(QStringList({Warning("CHwOsVersion", "OsArchitecture")}), os.getWarnings());
    EXPECT_TRUE(os.toString(false).contains(QStringLiteral("<DxRunning>1</DxRunning>")));
}

TEST(HostHardwareSettings, GlobalNetworkListsAndTheFixedItem)
{
    CHwNetworkSettings settings;
    // Taken before parsing on purpose: the checks below require that a parse refills this very
    // object, so pointers held by callers stay valid.
    CHwGlobalNetwork* item = settings.getGlobalNetwork();
    // The second GlobalNetwork must not replace the first, so the host name stays h. The empty
    // DnsIPAddress counts as an entry and keeps its place.
    ASSERT_EQ(0, settings.fromString(QStringLiteral(
                     "<NetworkSettings><MaxVmNetAdapters>16</MaxVmNetAdapters><GlobalNetwork><HostName>h</HostName>"
                     "<DnsIPAddress>1.1.1.1</DnsIPAddress><DnsIPAddress/><DnsIPAddress>9.9.9.9</DnsIPAddress>"
                     "</GlobalNetwork><GlobalNetwork><HostName>second</HostName></GlobalNetwork></NetworkSettings>")));
    EXPECT_EQ(item, settings.getGlobalNetwork());
    EXPECT_EQ(QStringLiteral("h"), item->getHostName());
    EXPECT_EQ(QStringList({"1.1.1.1", "", "9.9.9.9"}), item->getDnsIPAddress());
    // Warnings of the child are read from the parent.
    EXPECT_EQ(QStringList({Warning("CHwGlobalNetwork", "DefaultGateway"), Warning("CHwGlobalNetwork", "SearchDomain")}),
              settings.getWarnings());
    const QString text = settings.toString(false);
    EXPECT_TRUE(text.contains(QStringLiteral("<DnsIPAddress>1.1.1.1</DnsIPAddress>\n"
                                             "      <DnsIPAddress></DnsIPAddress>\n"
                                             "      <DnsIPAddress>9.9.9.9</DnsIPAddress>")))
        << qPrintable(text);

    // Leaves a value behind that the next document does not mention; it must be gone after that
    // parse, not carried over.
    item->setSearchDomain({QStringLiteral("kept?")});
    ASSERT_EQ(0, settings.fromString(QStringLiteral("<NetworkSettings><MaxVmNetAdapters>1</MaxVmNetAdapters>"
                                                    "</NetworkSettings>")));
    EXPECT_EQ(QStringList({Warning("CHwNetworkSettings", "GlobalNetwork")}), settings.getWarnings());
    EXPECT_EQ(item, settings.getGlobalNetwork());
    EXPECT_EQ(CHwGlobalNetwork().toString(false), item->toString(false)) << "the item holds its defaults again";
}

TEST(HostHardwareSettings, GlobalNetworkSetter)
{
    CHwNetworkSettings settings;
    // Handed over by the setter and not deleted here, so the settings own it from then on.
    auto* fresh = new CHwGlobalNetwork;
    fresh->setHostName(QStringLiteral("new"));
    settings.setGlobalNetwork(fresh);
    EXPECT_EQ(fresh, settings.getGlobalNetwork());
    settings.setGlobalNetwork(nullptr);
    EXPECT_EQ(fresh, settings.getGlobalNetwork()) << "null keeps the item";
    // Setting the item already held must not delete it first; the host name read next would come
    // from freed memory.
    settings.setGlobalNetwork(settings.getGlobalNetwork());
    EXPECT_EQ(QStringLiteral("new"), settings.getGlobalNetwork()->getHostName());
    // Replacing has to swap the one entry, not append a second.
    EXPECT_EQ(1, settings.m_lstGlobalNetwork.size());
}

// 4294967295 is 2^32 - 1, which a signed 32-bit step in the setter, the copy constructor or the
// getter would turn into -1.
TEST(HostHardwareSettings, MemoryValuesUseAllThirtyTwoBits)
{
    CHwMemorySettings memory;
    memory.setHostRamSize(4294967295u);
    CHwMemorySettings copy(memory);
    EXPECT_EQ(4294967295u, copy.getHostRamSize());
    EXPECT_TRUE(copy.getWarnings().isEmpty());
}

} // namespace
