// Every class of the VM device model against the same rules: its default
// element, its rich fixture written back byte for byte, the first missing
// required child, the warnings for absent optional children, copies, the
// change signals of every property, and the factory for the device kinds.
#include "CVmGenericDevices.h"
#include "CVmGenericNetworkAdapter.h"
#include "CVmPorts.h"
#include "CVmSoundDevice.h"
#include "CVmStorageDisks.h"
#include "CVmUsbDevice.h"
#include "VmTestSupport.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace {

using vmtest::AbsentWarning;
using vmtest::MinOccursError;
using vmtest::ReadData;
using vmtest::WithoutChildren;

using NodePtr = std::unique_ptr<CBaseNodeSignals>;

// Type-erases one model class so that a single parameterised suite can drive types that share only
// CBaseNodeSignals. The functions of a row are built for the same class and cast without a check,
// so objects made by one row must not be passed to another.
struct ClassRow {
    const char* className;
    std::function<NodePtr()> make;
    // Copy-constructs from the source; the copy's copyFrom result goes to *result.
    std::function<NodePtr(const CBaseNodeSignals&, int* result)> copy;
    // The class's own equality (devices) or value comparison (other nodes).
    std::function<bool(const CBaseNodeSignals&, const CBaseNodeSignals&)> equal;
    // The order matters: one test removes a whole tail of this list and expects the error to name
    // the first entry of that tail.
    QStringList required;  // in the order the reader checks them
    QStringList optional;  // children taken out for the warnings case
    // Kept apart from optional because the reader may warn in another order than the children are
    // listed there. For CVmHardDisk, Partition is reported before DiskVersion.
    QStringList warnings;  // tags of the warnings that then appear, in order
    // Also the value expected from the factory's device. 0 is a real kind, so "not a device" has
    // to be negative.
    int deviceType;        // -1: not a device
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClassRow. Without it a failing case would print the raw bytes of the row instead of the class
// name.
void PrintTo(const ClassRow& row, std::ostream* out)
{
    *out << row.className;
}

// Fills a row with lambdas that know the concrete type T. The class name passed in is also used to
// find the fixtures and to build the expected messages, so it must match the name T's meta-object
// reports.
template <class T>
ClassRow Row(const char* className, QStringList required, QStringList optional, QStringList warnings,
             int deviceType)
{
    ClassRow row;
    row.className = className;
    row.make = [] { return NodePtr(new T); };
    row.copy = [](const CBaseNodeSignals& source, int* result) {
        auto copy = std::make_unique<T>(static_cast<const T&>(source));
        // The copy constructor went through copyFrom; run it once more on the same
        // object to see its result.
        *result = copy->copyFrom(static_cast<const T&>(source));
        return NodePtr(copy.release());
    };
    row.equal = [](const CBaseNodeSignals& a, const CBaseNodeSignals& b) {
        const T& x = static_cast<const T&>(a);
        const T& y = static_cast<const T&>(b);
        // The condition depends on T, so the branch not taken is never instantiated: a device
        // needs no sameAs and another node needs no operator==.
        if constexpr (std::is_base_of_v<CVmDevice, T>)
            return x == y;
        else
            return x.sameAs(y);
    };
    row.required = std::move(required);
    row.optional = std::move(optional);
    row.warnings = std::move(warnings);
    row.deviceType = deviceType;
    return row;
}

// These come first in the rows that use them because the reader checks them first; children
// specific to a class are appended behind.
const QStringList kCommon = {"Index", "Enabled", "Connected", "EmulatedType", "SystemName", "UserFriendlyName",
                             "Remote"};
// For the classes whose element loads without an Index child. Their warning lists do not name
// Index either, so its absence passes without a word.
const QStringList kCommonNoIndex = {"Enabled", "Connected", "EmulatedType", "SystemName", "UserFriendlyName",
                                    "Remote"};

std::vector<ClassRow> Rows()
{
    // A new class needs a row here and two fixtures, named after the class with .default.xml and
    // .rich.xml. The rich one must hold all optional children, since reading it unchanged may give
    // no warning. In the adapter's row MAC is first among the children removed, yet PktFilter
    // leads the warnings; keep that difference.
    return {
        Row<CVmGenericDevice>("CVmGenericDevice", kCommon + QStringList{"InterfaceType", "StackIndex"},
                              {"DeviceDescription"}, {"DeviceDescription"}, 0),
        Row<CVmGenericPciDevice>("CVmGenericPciDevice",
                                 kCommon + QStringList{"InterfaceType", "StackIndex", "DeviceDescription"}, {"Type"},
                                 {"Type"}, 17),
        Row<CVmPciVideoAdapter>("CVmPciVideoAdapter", kCommon, {"Type", "DeviceDescription"},
                                {"Type", "DeviceDescription"}, 20),
        Row<CVmGenericScsiDevice>("CVmGenericScsiDevice",
                                  kCommon + QStringList{"InterfaceType", "StackIndex", "Passthrough",
                                                        "DeviceDescription"},
                                  {}, {}, 18),
        Row<CVmFloppyDisk>("CVmFloppyDisk", kCommon, {"DeviceDescription"}, {"DeviceDescription"}, 3),
        Row<CVmOpticalDisk>("CVmOpticalDisk", kCommon + QStringList{"InterfaceType", "StackIndex", "Passthrough"},
                            {"DeviceDescription"}, {"DeviceDescription"}, 5),
        Row<CVmHardDisk>("CVmHardDisk",
                         kCommon + QStringList{"InterfaceType", "StackIndex", "DiskType", "Size", "SizeOnDisk",
                                               "Passthrough", "Splitted"},
                         {"DiskVersion", "Partition", "DeviceDescription"},
                         {"Partition", "DiskVersion", "DeviceDescription"}, 6),
        Row<CVmHddPartition>("CVmHddPartition", {"SystemName"}, {}, {}, -1),
        Row<CVmSerialPort>("CVmSerialPort", kCommon, {"SocketMode", "OperateAtRealSpeed", "DeviceDescription"},
                           {"SocketMode", "OperateAtRealSpeed", "DeviceDescription"}, 10),
        Row<CVmParallelPort>("CVmParallelPort", kCommon, {"DeviceDescription"}, {"DeviceDescription"}, 11),
        Row<CVmSoundDevice>("CVmSoundDevice", kCommonNoIndex + QStringList{"Output"}, {"Mixer", "DeviceDescription"},
                            {"Mixer", "DeviceDescription"}, 12),
        Row<CVmUsbDevice>("CVmUsbDevice", kCommonNoIndex + QStringList{"AutoConnect"},
                          {"ConnectReason", "DeviceDescription"}, {"ConnectReason", "DeviceDescription"}, 15),
        Row<AllowedIPv4Src>("AllowedIPv4Src", {}, {"Ip"}, {"Ip"}, -1),
        Row<CNetPktFilter>("CNetPktFilter", {"PreventPromisc", "PreventMacSpoof", "PreventIpSpoof"},
                           {"AllowedIPv4Src"}, {"AllowedIPv4Src"}, -1),
        Row<CVmGenericNetworkAdapter>(
            "CVmGenericNetworkAdapter", kCommon + QStringList{"AdapterNumber", "AdapterName"},
            {"MAC", "Router", "DHCPUseHostMac", "ForceHostMacAddress", "VirtualNetworkID", "StaticAddress", "PktFilter",
             "AutoApply", "NetAddress", "ConfigureWithDhcp", "DefaultGateway", "DnsIPAddress", "SearchDomain",
             "DeviceDescription"},
            {"PktFilter", "MAC", "Router", "DHCPUseHostMac", "ForceHostMacAddress", "VirtualNetworkID",
             "StaticAddress", "AutoApply", "NetAddress", "ConfigureWithDhcp", "DefaultGateway", "DnsIPAddress",
             "SearchDomain", "DeviceDescription"},
            8),
    };
}

class VmDeviceClass : public ::testing::TestWithParam<ClassRow> {
protected:
    QString className() const { return QString::fromLatin1(GetParam().className); }
    // Reads the fixture again on each call, so a test may alter the returned text freely.
    QString rich() const { return ReadData(className() + QStringLiteral(".rich.xml")); }
};

// Besides the text, this compares the meta-object's name: a class that lacks its own meta-object
// would report its parent's name here.
TEST_P(VmDeviceClass, DefaultObjectWritesTheGoldenElement)
{
    NodePtr node = GetParam().make();
    EXPECT_EQ(node->toString(false), ReadData(className() + QStringLiteral(".default.xml")));
    EXPECT_EQ(node->metaObject()->className(), className());
}

// Goes from text to object to text, then feeds the written text to a second object. Comparing the
// two objects shows that the class's own equality holds between independently read instances, not
// just between an object and its copy.
TEST_P(VmDeviceClass, RichFixtureRoundTripsByteForByte)
{
    const QString text = rich();
    NodePtr first = GetParam().make();
    ASSERT_EQ(first->fromString(text), 0) << first->getErrorMessage();
    EXPECT_TRUE(first->getWarnings().isEmpty()) << first->getWarnings();
    const QString written = first->toString(false);
    EXPECT_EQ(written, text);

    NodePtr second = GetParam().make();
    ASSERT_EQ(second->fromString(written), 0) << second->getErrorMessage();
    EXPECT_EQ(second->toString(false), written);
    EXPECT_TRUE(GetParam().equal(*first, *second));
}

// For CVmGenericDevice and k = 7 the first pass removes InterfaceType alone, the second
// InterfaceType and StackIndex; both must name InterfaceType. This pins down the order of the
// reader's checks as well as their presence. A row without required children runs no pass.
TEST_P(VmDeviceClass, FirstMissingRequiredChildIsTheError)
{
    const QStringList& required = GetParam().required;
    for (qsizetype k = 0; k < required.size(); ++k) {
        SCOPED_TRACE(required[k].toStdString());
        // Only this one missing, then this one and every later one: the error names it.
        for (const QStringList& removed : {QStringList{required[k]}, required.mid(k)}) {
            // A fresh object for each pass, so that neither values nor an error text from the
            // previous failure can satisfy the checks.
            NodePtr node = GetParam().make();
            EXPECT_EQ(node->fromString(WithoutChildren(rich(), removed)), static_cast<int>(VSO_ERR_PARSE_VM_CONFIG));
            EXPECT_EQ(node->getErrorMessage(), MinOccursError(className(), required[k]));
            // The member must repeat what fromString returned, because a caller that loads through
            // a constructor has only this member to look at.
            EXPECT_EQ(node->m_iLoadResult, static_cast<int>(VSO_ERR_PARSE_VM_CONFIG));
        }
    }
}

// The required children stay in place, so the read succeeds and the warnings are the whole
// outcome. The lists are compared entire: an extra, missing or reordered warning fails. A row with
// nothing optional expects an empty list.
TEST_P(VmDeviceClass, AbsentOptionalChildrenWarnInOrder)
{
    NodePtr node = GetParam().make();
    ASSERT_EQ(node->fromString(WithoutChildren(rich(), GetParam().optional)), 0) << node->getErrorMessage();
    QStringList expected;
    for (const QString& tag : GetParam().warnings)
        expected.append(AbsentWarning(className(), tag));
    EXPECT_EQ(node->getWarnings(), expected);
}

// The reader looks at attributes while it visits child elements. With no child there is no visit,
// so even a full set of attributes leaves the first required value missing.
TEST_P(VmDeviceClass, ElementWithoutChildrenReadsNoAttribute)
{
    if (GetParam().required.isEmpty())
        GTEST_SKIP() << "no required child";
    // Every value as an attribute of the element, but no child element to visit.
    QString attributes;
    // The attribute for Index is spelled in lower case, unlike the others, so it is written as the
    // reader would accept it; otherwise the failure could be blamed on the spelling.
    for (const QString& tag : GetParam().required)
        attributes += QStringLiteral(" %1=\"1\"").arg(tag == QLatin1String("Index") ? QStringLiteral("index") : tag);
    NodePtr node = GetParam().make();
    // The element's tag is not part of the row, so it is taken from the fixture, for example Fdd
    // for CVmFloppyDisk.
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(rich()));
    const QString text = QStringLiteral("<%1%2/>").arg(doc.documentElement().tagName(), attributes);
    EXPECT_NE(node->fromString(text), 0);
    EXPECT_EQ(node->getErrorMessage(), MinOccursError(className(), GetParam().required.first()));
}

TEST_P(VmDeviceClass, CopyEqualsItsSource)
{
    NodePtr source = GetParam().make();
    ASSERT_EQ(source->fromString(rich()), 0);
    // Values the element does not carry travel too.
    if (auto* device = qobject_cast<CVmDevice*>(source.get()))
        device->setIndex(42);
    // Clustered classes such as CVmFloppyDisk do not list these three as required children, so
    // text alone might not show a loss. 4000000001 is above 2147483647 and would not survive a
    // detour through a signed 32-bit integer.
    if (auto* clustered = qobject_cast<CVmClusteredDevice*>(source.get())) {
        clustered->setInterfaceType(4000000001u);
        clustered->setStackIndex(12);
        clustered->setPassthrough(13);
    }
    // Starts as a failure, so a copy function that never filled it in would be noticed.
    int result = -1;
    NodePtr copy = GetParam().copy(*source, &result);
    EXPECT_EQ(result, 0) << copy->getErrorMessage();
    EXPECT_EQ(copy->m_iLoadResult, 0);
    EXPECT_TRUE(GetParam().equal(*copy, *source));
    // The text covers values that equality leaves out, such as a hard disk's SizeOnDisk; the
    // getters below cover values that the text may leave out.
    EXPECT_EQ(copy->toString(false), source->toString(false));
    if (auto* device = qobject_cast<CVmDevice*>(copy.get())) {
        EXPECT_EQ(device->getIndex(), 42u);
    }
    if (auto* clustered = qobject_cast<CVmClusteredDevice*>(copy.get())) {
        EXPECT_EQ(clustered->getInterfaceType(), 4000000001u);
        EXPECT_EQ(clustered->getStackIndex(), 12u);
        EXPECT_EQ(clustered->getPassthrough(), 13u);
    }
}

// Two distinct values of a slot's parameter type.
bool TwoValues(const QMetaType& type, QVariant* first, QVariant* second)
{
    // The numbers are chosen to expose narrowing: the unsigned pair lies above the signed 32-bit
    // range, and 5000000000 lies above 4294967295, so the ulong pair needs a 64-bit unsigned long.
    // The two string lists share their first entry, so a comparison must notice the length.
    switch (type.id()) {
    case QMetaType::Bool:
        *first = QVariant(true);
        *second = QVariant(false);
        return true;
    case QMetaType::UInt:
        *first = QVariant(4000000000u);
        *second = QVariant(4000000001u);
        return true;
    case QMetaType::Int:
        *first = QVariant(-7);
        *second = QVariant(-8);
        return true;
    case QMetaType::ULong:
        *first = QVariant::fromValue(5000000000ul);
        *second = QVariant::fromValue(5000000001ul);
        return true;
    case QMetaType::QString:
        *first = QVariant(QStringLiteral("first"));
        *second = QVariant(QStringLiteral("second"));
        return true;
    case QMetaType::QStringList:
        *first = QVariant(QStringList{QStringLiteral("a")});
        *second = QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")});
        return true;
    default:
        // Enumerations are built from raw 32-bit values, hence the size check: QVariant copies as
        // many bytes as the type holds. The values need not be enumerators; the setters must store
        // and signal them all the same.
        if ((type.flags() & QMetaType::IsEnumeration) && type.sizeOf() == 4) {
            const qint32 a = -3;
            const qint32 b = 2147483647;
            *first = QVariant(type, &a);
            *second = QVariant(type, &b);
            return true;
        }
        // A property of a type not handled above makes the caller's assertion fail, so it cannot
        // go untested; add a case for the new type.
        return false;
    }
}

// The direct connection runs the slot before invoke returns, so spies can be read at once. The
// assertion leaves only this helper: after a failed call the test itself goes on.
void Invoke(QObject* object, const QMetaMethod& slot, const QVariant& value)
{
    ASSERT_TRUE(slot.invoke(object, Qt::DirectConnection, QGenericArgument(value.metaType().name(), value.constData())))
        << slot.methodSignature().toStdString();
}

// Finds the properties through the meta-object, inherited ones included, so a new property is
// tested without being listed. It relies on the naming scheme signalXChanged and slotChangeX with
// the same parameter type.
TEST_P(VmDeviceClass, EveryPropertySignalsOnceOnChangeOnly)
{
    NodePtr node = GetParam().make();
    const QMetaObject* meta = node->metaObject();
    int properties = 0;
    // Starting behind QObject's own methods skips its signals, which do not follow the naming
    // scheme.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod signal = meta->method(i);
        const QByteArray name = signal.name();
        // Two parameters mark the full form, value and object id. The short form with the value
        // alone is passed over here and looked up by name below.
        if (signal.methodType() != QMetaMethod::Signal || signal.parameterCount() != 2)
            continue;
        ASSERT_TRUE(name.startsWith("signal") && name.endsWith("Changed")) << name.constData();
        // 6 and 7 are the lengths of "signal" and "Changed". For signalIndexChanged, 18 characters
        // long, 5 remain: "Index".
        const QByteArray property = name.mid(6, name.size() - 6 - 7);
        SCOPED_TRACE(property.toStdString());
        const QMetaType type = signal.parameterMetaType(0);
        const int slotIndex =
            meta->indexOfSlot(QByteArray("slotChange" + property + "(" + type.name() + ")").constData());
        ASSERT_GE(slotIndex, 0) << "no slot for " << property.constData();
        const QMetaMethod slot = meta->method(slotIndex);
        QVariant first;
        QVariant second;
        ASSERT_TRUE(TwoValues(type, &first, &second)) << type.name();
        ++properties;

        // Without a receiver the value is stored silently.
        Invoke(node.get(), slot, first);
        // The spies are attached only after the first value is stored, so whether the default
        // already equalled that value does not affect the counts.
        QSignalSpy full(node.get(), signal);
        const int shortIndex =
            meta->indexOfSignal(QByteArray(name + "(" + type.name() + ")").constData());
        ASSERT_GE(shortIndex, 0);
        QSignalSpy shortForm(node.get(), meta->method(shortIndex));
        ASSERT_TRUE(full.isValid());
        ASSERT_TRUE(shortForm.isValid());

        Invoke(node.get(), slot, first);
        EXPECT_EQ(full.count(), 0) << "the same value signals";

        auto* device = qobject_cast<CVmDevice*>(node.get());
        // Taken before the change because the signal carries the old id; changing the index or the
        // device type also changes the id.
        const QString id = device != nullptr ? device->getObjectId() : QString();
        Invoke(node.get(), slot, second);
        ASSERT_EQ(full.count(), 1);
        EXPECT_EQ(full.at(0).at(0), second);
        EXPECT_EQ(full.at(0).at(1).toString(), id);
        ASSERT_EQ(shortForm.count(), 1);
        EXPECT_EQ(shortForm.at(0).at(0), second);

        Invoke(node.get(), slot, second);
        EXPECT_EQ(full.count(), 1);
    }
    // Guards against a loop that matched no signal and therefore checked nothing.
    EXPECT_GT(properties, 0);
}

TEST_P(VmDeviceClass, FactoryBuildsTheClassFromItsElement)
{
    if (GetParam().deviceType < 0)
        GTEST_SKIP() << "not a device";
    const QString text = rich();
    // The factory hands over a raw pointer that the caller must delete; the smart pointer takes it
    // at once. The meta-object's name then shows which class was really built behind the base
    // pointer.
    std::unique_ptr<CVmDevice> device(CVmDevice::getDeviceInstanceFromString(text));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->metaObject()->className(), className());
    EXPECT_EQ(static_cast<int>(device->getDeviceType()), GetParam().deviceType);
    EXPECT_EQ(device->toString(false), text);
}

// The class name becomes the suffix of the test name, so it must be unique among the rows and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllClasses, VmDeviceClass, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<ClassRow>& info) { return std::string(info.param.className); });

} // namespace
