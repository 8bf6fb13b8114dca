// The reader's errors and warnings of every host hardware class, as small
// broken documents against their exact texts.
#include "CHostHardwareInfo.h"
#include "report/hostinfo/HostHwTestData.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace {

using hwtest::DoesNotFit;
using hwtest::MinOccurs;
using hwtest::Warning;
using hwtest::WrongRoot;

// A row of the table. The rows are filled by position as aggregates, so a new or moved field
// changes the meaning of every row below. The last three fields are the complete expected outcome:
// result, error text and warnings are all compared, so a row also states what must stay empty.
struct BrokenCase {
    // Reaches the output through PrintTo when a row fails. The suite is instantiated without a
    // name generator, so gtest numbers the tests by position and this text is what tells a reader
    // which document was parsed.
    const char* name;
    // A factory instead of a node: gtest copies its parameters, which a unique_ptr member would
    // forbid, and calling it in the test body gives a new node, so no state of one document can
    // reach the next.
    std::function<std::unique_ptr<CBaseNode>()> make;
    // Points to a string literal, so it outlives the copies gtest makes of the row. The test
    // decodes it as UTF-8.
    const char* xml;
    // Either 0 or kFail. Warnings do not change it: a document whose numbers do not fit or whose
    // optional elements are absent still expects 0.
    int result;
    // Stays an empty QString for a document that parses. One failing row expects it empty too:
    // UsbItemWithoutUuid, where the list fails because of its item but carries no text of its own.
    QString error;
    // Compared as a whole list, so order, count and duplicates matter. A failing row can expect
    // warnings as well, as DiskWithoutUuid does with its absent Partition.
    QStringList warnings;
};

// gtest finds this overload by argument-dependent lookup, which works because it stands in the
// same namespace as BrokenCase. Without it a failing parameter would be printed as a dump of its
// raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.name;
}

// Lets a row name its class as a template argument. C must be default constructible and derive
// from CBaseNode, since the row keeps nothing but the base type and the test talks to the node
// through that interface.
template <class C>
std::function<std::unique_ptr<CBaseNode>()> Make()
{
    // The lambda returns a unique_ptr to C, which std::function converts to the base pointer on
    // the call. The node is later deleted through CBaseNode, so that class needs a virtual
    // destructor.
    return [] { return std::make_unique<C>(); };
}

// Builds the expected list for elements that are absent, with one text per tag in the order given.
// That order has to be the order in which the reader reports them, because the test compares the
// lists position by position.
QStringList Warnings(const char* cls, std::initializer_list<const char*> tags)
{
    // Rows that mix both kinds of warning append this list to their DoesNotFit texts:
    // RootNumbersThatDoNotFit expects its two number warnings first and the fifteen absent
    // elements after them.
    QStringList list;
    for (const char* tag : tags)
        list << Warning(cls, tag);
    return list;
}

// Needs no members, as the parameter carries both the input and the expected outcome.
class HostHardwareReader : public ::testing::TestWithParam<BrokenCase> {};

// Parses one document and compares the three things the node reports about it. The same body
// serves single elements, lists and the whole root, because they share the CBaseNode interface.
TEST_P(HostHardwareReader, ReportsTheExactTexts)
{
    // A reference is enough: gtest keeps the parameter alive until the test has ended.
    const BrokenCase& c = GetParam();
    std::unique_ptr<CBaseNode> node = c.make();
    // Has to run before the two getters, which report on this parse. A non-fatal check is used so
    // that a wrong result code still shows the error and the warnings that explain it.
    EXPECT_EQ(c.result, node->fromString(QString::fromUtf8(c.xml)));
    // QString compares null and empty as equal, so the QString() of a row matches either form of
    // an absent error.
    EXPECT_EQ(c.error, node->getErrorMessage());
    // An unexpected extra warning fails here just as an absent one does. This is what makes the
    // empty braces of a row a real expectation.
    EXPECT_EQ(c.warnings, node->getWarnings());
}

// The single failure code of the table. Rows expect it alike for a wrong root tag, for an absent
// required element and for a failure inside a child, so the text is what tells those apart. The
// cast gives it the type of the result field.
constexpr int kFail = static_cast<int>(VSO_ERR_PARSE_VM_CONFIG);

// DoesNotFit takes the text read and the value kept. An unsigned 32-bit field given 4294967297
// keeps 1 and given 4294967296 keeps 0, the remainder modulo 2^32, while -1, yes and empty text
// give 0 in the rows here. Where two required elements are absent, the row pins the one reported:
// PartitionWithoutNameAndSystemName expects Name. Errors of the root's single children come up
// with the child's class in the text, even from a partition three levels down. Rows for
// CHostHardwareInfo expect the class name CHostHardwareInfoBase.
INSTANTIATE_TEST_SUITE_P(
    Documents, HostHardwareReader,
    ::testing::Values(
        BrokenCase{"RootWrongTag", Make<CHostHardwareInfo>(), "<HostInfo/>", kFail,
                   WrongRoot("CHostHardwareInfoBase", "HostInfo"), {}},
        BrokenCase{"RootTagCaseMatters", Make<CHostHardwareInfoBase>(), "<vessorahostinfo/>", kFail,
                   WrongRoot("CHostHardwareInfoBase", "vessorahostinfo"), {}},
        BrokenCase{"RootPassesAChildsError", Make<CHostHardwareInfo>(),
                   "<VessoraHostInfo><SoundDefaultEnabled>0</SoundDefaultEnabled><MemorySettings/>"
                   "<NetworkSettings><MaxVmNetAdapters>0</MaxVmNetAdapters><GlobalNetwork><HostName/>"
                   "<DefaultGateway/><DnsIPAddress/><SearchDomain/></GlobalNetwork></NetworkSettings>"
                   "</VessoraHostInfo>",
                   kFail, MinOccurs("CHwMemorySettings", "ReservedMemoryLimit"), {}},
        BrokenCase{"RootWithoutUsbSupported", Make<CHostHardwareInfo>(),
                   "<VessoraHostInfo><SoundDefaultEnabled>0</SoundDefaultEnabled><VtdSupported>0</VtdSupported>"
                   "<HostNotebookFlag>0</HostNotebookFlag><MemorySettings><ReservedMemoryLimit>0"
                   "</ReservedMemoryLimit><ReservedMemoryMax>0</ReservedMemoryMax><MinVmMemory>0</MinVmMemory>"
                   "<MaxVmMemory>0</MaxVmMemory><RecommendedMaxMemory>0</RecommendedMaxMemory><HostRamSize>0"
                   "</HostRamSize></MemorySettings></VessoraHostInfo>",
                   kFail, MinOccurs("CHostHardwareInfoBase", "UsbSupported"),
                   Warnings("CHostHardwareInfoBase",
                            {"NetworkSettings", "FloppyDisks", "CdROMs", "HardDisks", "SerialPorts", "ParallelPorts",
                             "NetworkAdapters", "SoundDevices", "UsbDevices", "Printers", "Cpu", "OsVersion",
                             "GenericPciDevices", "GenericScsiDevices"})},
        BrokenCase{"RootPassesADeepPartitionError", Make<CHostHardwareInfo>(),
                   "<VessoraHostInfo><SoundDefaultEnabled>0</SoundDefaultEnabled><UsbSupported>0</UsbSupported>"
                   "<HardDisks><BootCamp>1</BootCamp><HardDisk><Name>d</Name><Size>1</Size><Uuid>u</Uuid>"
                   "<Type>0</Type><Index>0</Index><Partition><Name/><Size>1</Size><Index>1</Index>"
                   "<InUse>0</InUse><Type>0</Type><Logical>0</Logical></Partition></HardDisk></HardDisks>"
                   "</VessoraHostInfo>",
                   kFail, MinOccurs("CHwHddPartition", "Active"), {}},
        BrokenCase{"RootNumbersThatDoNotFit", Make<CHostHardwareInfo>(),
                   "<VessoraHostInfo><SoundDefaultEnabled>-1</SoundDefaultEnabled><UsbSupported>yes</UsbSupported>"
                   "<VtdSupported>1</VtdSupported><HostNotebookFlag>0</HostNotebookFlag></VessoraHostInfo>",
                   0, QString(),
                   QStringList({DoesNotFit("CHostHardwareInfoBase", "SoundDefaultEnabled", "-1", "0"),
                                DoesNotFit("CHostHardwareInfoBase", "UsbSupported", "yes", "0")}) +
                       Warnings("CHostHardwareInfoBase",
                                {"MemorySettings", "NetworkSettings", "FloppyDisks", "CdROMs", "HardDisks",
                                 "SerialPorts", "ParallelPorts", "NetworkAdapters", "SoundDevices", "UsbDevices",
                                 "Printers", "Cpu", "OsVersion", "GenericPciDevices", "GenericScsiDevices"})},
        BrokenCase{"MemoryWithoutHostRamSize", Make<CHwMemorySettings>(),
                   "<MemorySettings><ReservedMemoryLimit>1</ReservedMemoryLimit><ReservedMemoryMax>2"
                   "</ReservedMemoryMax><MinVmMemory>3</MinVmMemory><MaxVmMemory>4</MaxVmMemory>"
                   "<RecommendedMaxMemory>5</RecommendedMaxMemory></MemorySettings>",
                   kFail, MinOccurs("CHwMemorySettings", "HostRamSize"), {}},
        BrokenCase{"NetworkWithoutMaxAdapters", Make<CHwNetworkSettings>(), "<NetworkSettings/>", kFail,
                   MinOccurs("CHwNetworkSettings", "MaxVmNetAdapters"),
                   Warnings("CHwNetworkSettings", {"GlobalNetwork"})},
        BrokenCase{"GlobalNetworkWithoutHostName", Make<CHwNetworkSettings>(),
                   "<NetworkSettings><MaxVmNetAdapters>1</MaxVmNetAdapters><GlobalNetwork><DefaultGateway>g"
                   "</DefaultGateway></GlobalNetwork></NetworkSettings>",
                   kFail, MinOccurs("CHwGlobalNetwork", "HostName"), {}},
        BrokenCase{"GlobalNetworkWarnings", Make<CHwGlobalNetwork>(), "<GlobalNetwork><HostName>h</HostName>"
                   "</GlobalNetwork>", 0, QString(),
                   Warnings("CHwGlobalNetwork", {"DefaultGateway", "DnsIPAddress", "SearchDomain"})},
        BrokenCase{"CpuWithoutTheOptionalValues", Make<CHwCpu>(),
                   "<Cpu><Number>2</Number><Model>m</Model><Mode>1</Mode><Speed>3</Speed></Cpu>", 0, QString(),
                   Warnings("CHwCpu", {"VtxEnabled", "VtxMode"})},
        BrokenCase{"CpuWithoutModeAndVtxMode", Make<CHwCpu>(),
                   "<Cpu><Number>2</Number><Model>m</Model><Speed>3</Speed><VtxEnabled>1</VtxEnabled></Cpu>", kFail,
                   MinOccurs("CHwCpu", "Mode"), {}},
        BrokenCase{"CpuWithoutSpeed", Make<CHwCpu>(), "<Cpu><Number>2</Number><Model>m</Model><Mode>1</Mode></Cpu>",
                   kFail, MinOccurs("CHwCpu", "Speed"), {}},
        BrokenCase{"CpuNumbersThatDoNotFit", Make<CHwCpu>(),
                   "<Cpu><Number>-1</Number><Model>m</Model><Mode>4294967297</Mode><Speed></Speed>"
                   "<VtxEnabled>0</VtxEnabled><VtxMode>x</VtxMode></Cpu>",
                   0, QString(),
                   {DoesNotFit("CHwCpu", "Number", "-1", "0"), DoesNotFit("CHwCpu", "Mode", "4294967297", "1"),
                    DoesNotFit("CHwCpu", "Speed", "", "0"), DoesNotFit("CHwCpu", "VtxMode", "x", "0")}},
        BrokenCase{"OsWithoutStringPresentation", Make<CHwOsVersion>(),
                   "<OsVersion><Type>2</Type><Major>6</Major><Minor>1</Minor><SubMinor>0</SubMinor></OsVersion>",
                   kFail, MinOccurs("CHwOsVersion", "StringPresentation"), {}},
        BrokenCase{"OsWarnings", Make<CHwOsVersion>(),
                   "<OsVersion><Type>2</Type><Major>6</Major><Minor>1</Minor><SubMinor>0</SubMinor>"
                   "<StringPresentation>s</StringPresentation></OsVersion>",
                   0, QString(), Warnings("CHwOsVersion", {"OsArchitecture", "DxRunning"})},
        BrokenCase{"DiskWithoutUuid", Make<CHwHardDisk>(),
                   "<HardDisk><Name>d</Name><Size>1</Size><Type>0</Type><Index>0</Index></HardDisk>", kFail,
                   MinOccurs("CHwHardDisk", "Uuid"), Warnings("CHwHardDisk", {"Partition"})},
        BrokenCase{"PartitionWithoutInUse", Make<CHwHddPartition>(),
                   "<Partition><Name/><SystemName/><Size>1</Size><FreeSize>1</FreeSize><Index>1</Index>"
                   "<Type>0</Type><Logical>0</Logical><Active>0</Active></Partition>",
                   kFail, MinOccurs("CHwHddPartition", "InUse"), Warnings("CHwHddPartition", {"Partition"})},
        BrokenCase{"PartitionWithoutNameAndSystemName", Make<CHwHddPartition>(),
                   "<Partition><Size>1</Size><Index>1</Index><InUse>0</InUse><Type>0</Type><Logical>0</Logical>"
                   "<Active>0</Active></Partition>",
                   kFail, MinOccurs("CHwHddPartition", "Name"), Warnings("CHwHddPartition", {"Partition"})},
        BrokenCase{"AdapterRequiredInOrder", Make<CHwNetAdapter>(),
                   "<NetworkAdapter><Name>n</Name><Uuid>u</Uuid><Type>0</Type></NetworkAdapter>", kFail,
                   MinOccurs("CHwNetAdapter", "index"), {}},
        BrokenCase{"AdapterWithoutEnabled", Make<CHwNetAdapter>(),
                   "<NetworkAdapter><Name>n</Name><Uuid>u</Uuid><index>0</index><Type>0</Type></NetworkAdapter>",
                   kFail, MinOccurs("CHwNetAdapter", "Enabled"), {}},
        BrokenCase{"AdapterWarnings", Make<CHwNetAdapter>(),
                   "<NetworkAdapter><Name>n</Name><Uuid>u</Uuid><index>0</index><Type>0</Type><Enabled>1</Enabled>"
                   "</NetworkAdapter>",
                   0, QString(),
                   Warnings("CHwNetAdapter", {"MacAddress", "NetAddress", "ConfigureWithDhcp", "DefaultGateway",
                                              "DnsIPAddress", "SearchDomain", "VLANTag"})},
        BrokenCase{"PciWithoutUuid", Make<CHwGenericPciDevice>(), "<GenericPciDevice><Name>n</Name>"
                   "</GenericPciDevice>", kFail, MinOccurs("CHwGenericPciDevice", "Uuid"), {}},
        BrokenCase{"PciWarnings", Make<CHwGenericPciDevice>(),
                   "<GenericPciDevice><Name>n</Name><Uuid>u</Uuid></GenericPciDevice>", 0, QString(),
                   Warnings("CHwGenericPciDevice", {"Type", "DeviceState", "Supported"})},
        BrokenCase{"PciStateBeyond32Bits", Make<CHwGenericPciDevice>(),
                   "<GenericPciDevice><Name>n</Name><Uuid>u</Uuid><Type>1</Type><DeviceState>4294967296"
                   "</DeviceState><Supported>1</Supported></GenericPciDevice>",
                   0, QString(), {DoesNotFit("CHwGenericPciDevice", "DeviceState", "4294967296", "0")}},
        BrokenCase{"ListWrongTag", Make<UsbDevices>(), "<UsbDevice/>", kFail, WrongRoot("UsbDevices", "UsbDevice"),
                   {}},
        BrokenCase{"EmptyPlainLists", Make<GenericScsiDevices>(), "<GenericScsiDevices/>", 0, QString(),
                   Warnings("GenericScsiDevices", {"GenericScsiDevice"})},
        BrokenCase{"SoundDevicesWithoutChildren", Make<SoundDevices>(), "<SoundDevices/>", 0, QString(),
                   Warnings("SoundDevices", {"OutputDevices", "MixerDevices"})},
        BrokenCase{"UsbItemWithoutUuid", Make<UsbDevices>(),
                   "<UsbDevices><UsbDevice><Name>n</Name></UsbDevice></UsbDevices>", kFail, QString(), {}},
        BrokenCase{"UsbItemStateIsReportedUpwards", Make<UsbDevices>(),
                   "<UsbDevices><UsbDevice><Name>n</Name><Uuid>u</Uuid><DeviceState>x</DeviceState></UsbDevice>"
                   "</UsbDevices>",
                   0, QString(), {DoesNotFit("CHwGenericDevice", "DeviceState", "x", "0")}}));

} // namespace
