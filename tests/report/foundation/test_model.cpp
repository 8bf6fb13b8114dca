// The model machinery proved on small test-only classes that use every property
// form: reader rules, writer output, copies, list ownership and signalling setters.
#include "CBaseNodeSignals.h"
#include "Logging.h"
#include "ModelNode.h"

#include <QFile>
#include <QMetaObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/LogToTempDir.h"

#include <ostream>

#include <functional>
#include <vector>

namespace {


// The fixed qint32 base lets a mode travel as a plain number in the XML: the default ModeTwo is
// written as <Mode>2</Mode>, and the text 1 reads back as ModeOne.
enum TestMode : qint32 { ModeNone = 0, ModeOne = 1, ModeTwo = 2 };

// Serves two kinds of list: the fixed pair of children in CTestNode and the open list in
// CTestExtras. The two values share the default text "no data" but differ in form, Name being
// plain text and Data CDATA.
class CTestLeaf : public vso::model::Node<CTestLeaf> {
    VSO_MODEL_CLASS(CTestLeaf)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(QString, Data, m_qsData)

public:
    // A second writer, as a list may ask its items for.
    QDomElement toNamedElement(QDomDocument* doc) const
    {
        // The element is only created from doc, not inserted, so the caller has to place it. Name
        // travels as an attribute and Data is left out, which gives <Named Name="n"/> for a leaf
        // named n.
        QDomElement element = doc->createElement(QStringLiteral("Named"));
        element.setAttribute(QStringLiteral("Name"), getName());
        return element;
    }
};

// Counts live objects so that tests can see what the lists delete.
struct LiveCount {
    // Both constructors must count up because the destructor always counts down. With an implicit
    // copy constructor, each copy would lower the total by one when destroyed. Assignment creates
    // no object, so the default operator is right for it.
    LiveCount() { ++live; }
    LiveCount(const LiveCount&) { ++live; }
    ~LiveCount() { --live; }
    LiveCount& operator=(const LiveCount&) = default;
    static int live;
};
// The total is shared by the whole test program and isn't reset between tests, so a test notes the
// value at its start and compares against that instead of against 0.
int LiveCount::live = 0;

// The LiveCount member is constructed and destroyed together with the item, so each CTestItem
// counts as one object whichever constructor made it. Id is required by the table, so an Item
// element without one fails the read.
class CTestItem : public vso::model::Node<CTestItem> {
    VSO_MODEL_CLASS(CTestItem)
    VSO_VALUE(quint32, Id, m_uId)
    LiveCount m_liveCount;
};

// Every property form: text and CDATA values of each type, an attribute whose
// name differs from the element, write departures, repeated values, a fixed
// list of two default children, an open list with a default child added by
// initExtraLists, and a hand-written addition.
class CTestNode : public vso::model::Node<CTestNode> {
    VSO_MODEL_CLASS(CTestNode)
    VSO_CHILD(CTestLeaf, Leaf)
    VSO_CHILDREN(CTestItem, Item)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(quint32, Count, m_uCount)
    VSO_VALUE(qint32, Delta, m_iDelta)
    VSO_VALUE(bool, Flag, m_bFlag)
    VSO_VALUE(TestMode, Mode, m_mode)
    VSO_VALUE(qint64, Size, m_llSize)
    VSO_VALUE(qint32, Low, m_iLow)
    VSO_VALUE(quint32, Index, m_uIndex)
    VSO_VALUE(QString, Note, m_qsNote)
    VSO_VALUE(QString, Secret, m_qsSecret)
    VSO_VALUES(QString, Tag)
    VSO_VALUES(QString, Blob)

public:
    // Supplies the item with Id 7 that the default text shows. It only appends, so the list must
    // be empty beforehand, or a reset would leave a second 7. The list owns the new item, and a
    // read drops it even when the document has no Item element.
    void initExtraLists() override
    {
        auto* item = new CTestItem;
        item->setId(7);
        m_lstItem.append(item);
    }
    // Turns the open list into plain strings in list order, so one comparison checks both the
    // number of items and their sequence. Every pointer is dereferenced, so the list must hold no
    // null entry here.
    QStringList itemIds() const
    {
        QStringList ids;
        for (const CTestItem* item : m_lstItem)
            ids << QString::number(item->getId());
        return ids;
    }
};

// The remaining table options on a class with a plain QObject first base.
class CTestExtras : public vso::model::Node<CTestExtras, vso::model::QObjectNode> {
    VSO_MODEL_CLASS(CTestExtras)
    VSO_VALUE(QString, Id, m_qsId)
    VSO_VALUES(quint16, Port)
    VSO_CHILDREN(CTestItem, Item)
    VSO_CHILDREN(CTestLeaf, Leaf)
};

// A signalling class: signals and slots are declared by hand for moc.
class CTestSignals : public vso::model::Node<CTestSignals, CBaseNodeSignals> {
    Q_OBJECT
    VSO_MODEL_CLASS(CTestSignals)
    VSO_SIGNAL_VALUE(qint32, Level, m_iLevel)
    VSO_SIGNAL_VALUE(QString, Label, m_qsLabel)

public:
    // Built from the stored member, so the text tells when it was made: while setLevel(6) is
    // replacing 5, an id of "9 5" proves that it was taken before the store.
    QString getObjectId() const { return QStringLiteral("9 %1").arg(m_iLevel); }

signals:
    // The default argument makes moc register a second, one-argument form,
    // signalLevelChanged(qint32). String-based connections can name that form, and a single
    // emission serves both.
    void signalLevelChanged(qint32 value, QString object_id = QString());
    void signalLabelChanged(QString value, QString object_id = QString());

private slots:
    // The slots go through the setters and don't write the members, so a change made by a slot
    // also emits its signal, and an unchanged value stays silent.
    void slotChangeLevel(qint32 value) { setLevel(value); }
    void slotChangeLabel(QString value) { setLabel(value); }
};

// Listens to the one-argument form of a signal, which only the meta-object knows.
class CLevelReceiver : public QObject {
    Q_OBJECT
public slots:
    // Keeps every value in order of arrival, so a double delivery would show up as an extra entry.
    // It has to be a declared slot, since SLOT(onLevel(qint32)) looks it up by its signature text.
    void onLevel(qint32 value) { values << value; }

public:
    QList<qint32> values;
};

} // namespace

// An untouched leaf is therefore written as <Name>no data</Name> followed by <Data><![CDATA[no
// data]]></Data>, which is what the default text of CTestNode contains twice.
VSO_MODEL_TABLE(CTestLeaf, "Leaf",
                VSO_FIELD(Name).byDefault("no data"),
                VSO_FIELD(Data).cdata().byDefault("no data"))

VSO_MODEL_TABLE(CTestItem, "Item", VSO_FIELD(Id).required())

VSO_MODEL_TABLE(CTestNode, "TestNode",
                VSO_FIELD(Name).byDefault("no data"),
                VSO_FIELD(Count).required(),
                VSO_FIELD(Delta).byDefault(-1),
                VSO_FIELD(Flag).byDefault(true),
                VSO_FIELD(Mode).byDefault(ModeTwo),
                VSO_FIELD(Size),
                VSO_FIELD_AS(vso::model::Low32, Low),
                VSO_FIELD(Index).attr("index"),
                VSO_FIXED_LIST(Leaf, 2),
                VSO_FIELD(Note).cdata().writeIfNotEmpty(),
                VSO_REPEATED(Tag),
                VSO_REPEATED(Blob).cdata(),
                VSO_OPEN_LIST(Item),
                VSO_FIELD(Secret).neverWritten())

int g_idCounter = 0;

// The default for Id comes from a function that runs each time defaults are set, so successive
// defaults differ. The counter is global and its value depends on what ran before, so tests
// compare ids with each other and not with a fixed text.
VSO_MODEL_TABLE(CTestExtras, "Extras",
                VSO_FIELD(Id).byDefaultFrom([] { return QStringLiteral("id%1").arg(++g_idCounter); }),
                VSO_REPEATED(Port).checkedWithLists(),
                VSO_OPEN_LIST(Item).initialItems(1).required(),
                F::openList("Leaf", &Self::m_lstLeaf).writeWith(&CTestLeaf::toNamedElement))

VSO_MODEL_TABLE(CTestSignals, "Signals",
                VSO_FIELD(Level).byDefault(0),
                VSO_FIELD(Label))

namespace {

// Builds the exact text the reader must report. The two-argument arg() fills both places in one
// pass, so a percent sign in the class name couldn't be mistaken for the second place.
QString Warning(const char* cls, const char* tag)
{
    return QStringLiteral("Warning in class '%1': tag '%2' is absent").arg(QLatin1String(cls), QLatin1String(tag));
}

// The order of the tags matters, since warning lists are compared entry by entry. The reader
// reports absent lists first and then absent values in table order, so Leaf and Item stand before
// Name although the table puts them later.
QStringList NodeWarnings(std::initializer_list<const char*> tags)
{
    QStringList list;
    for (const char* tag : tags)
        list << Warning("CTestNode", tag);
    return list;
}

// The warnings of a document that holds only Count.
const QStringList kAllAbsentButCount = NodeWarnings(
    {"Leaf", "Item", "Name", "Delta", "Flag", "Mode", "Size", "Low", "Index", "Note", "Tag", "Blob", "Secret"});

// One row of the reader test: a document, the expected return code and error text, and optional
// checks of the warnings and of the node. The name also becomes part of the test's name, so it
// must be unique and made of letters, digits or underscores.
struct ReadCase {
    const char* name;
    const char* xml;
    int result;
    // Compared in every case, so a successful read must leave it empty.
    QString error;
    QStringList warnings;  // checked only when `checkWarnings`
    bool checkWarnings;
    // May be null when the code, error and warnings already say everything.
    std::function<void(const CTestNode&)> check;
};

// GoogleTest finds this overload through the namespace of ReadCase, so it must stay beside that
// type. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Count is the one value CTestNode requires, so putting it in the text lets a test give just the
// children it cares about. Wrap("") is the smallest document made this way that still reads
// without error. The children must be Latin-1 text.
QString Wrap(const char* children)
{
    return QStringLiteral("<TestNode><Count>1</Count>%1</TestNode>").arg(QLatin1String(children));
}

class ModelReader : public ::testing::TestWithParam<ReadCase> {};

// Each case starts from a new node, so nothing read by one case can reach another. Expectations
// are used instead of assertions, so a wrong return code doesn't hide what happened to the error,
// the warnings or the values.
TEST_P(ModelReader, ReadsByTheTemplateRules)
{
    const ReadCase& c = GetParam();
    CTestNode node;
    const int rc = node.fromString(QString::fromUtf8(c.xml));
    EXPECT_EQ(c.result, rc);
    EXPECT_EQ(c.error, node.getErrorMessage());
    // Most cases leave many tags out and would need long warning lists that have nothing to do
    // with their point, so only those that ask for it are compared.
    if (c.checkWarnings) {
        EXPECT_EQ(c.warnings, node.getWarnings());
    }
    // Runs after a failed read too, so a case can fix what is left behind. In
    // FailingChildFailsTheRead the second Item has no Id, the read stops there, and the list holds
    // just the item with Id 1; the third is not reached.
    if (c.check)
        c.check(node);
}

// Shared by the cases in which Count is found neither as a child element nor as a usable
// attribute.
const QString kCountError =
    QStringLiteral("Error in class 'CTestNode': tag 'Count' does not satisfy 'minOccurs = 1' condition");

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelReader,
    ::testing::Values(
        ReadCase{"OnlyRequired", "<TestNode><Count>5</Count></TestNode>", 0, QString(), kAllAbsentButCount, true,
                 [](const CTestNode& n) {
                     // Only Count comes from the text; the other values are the defaults in the
                     // table. The two kinds of list differ: the fixed one keeps its two leaves
                     // without any Leaf element, while the open one ends up empty.
                     EXPECT_EQ(5u, n.getCount());
                     EXPECT_EQ(QStringLiteral("no data"), n.getName());
                     EXPECT_EQ(-1, n.getDelta());
                     EXPECT_TRUE(n.getFlag());
                     EXPECT_EQ(ModeTwo, n.getMode());
                     EXPECT_EQ(2, n.m_lstLeaf.size());
                     EXPECT_TRUE(n.m_lstItem.isEmpty()) << "a read drops the default child of an open list";
                 }},
        ReadCase{"RequiredMissingStopsAfterListWarnings", "<TestNode><Name>x</Name></TestNode>",
                 VSO_ERR_PARSE_VM_CONFIG, kCountError, NodeWarnings({"Leaf", "Item"}), true, nullptr},
        ReadCase{"AttributesOfTheElement", "<TestNode Count=\"3\" Name=\"a\"><Delta>4</Delta></TestNode>", 0,
                 QString(), QStringList(), false,
                 [](const CTestNode& n) {
                     // Attributes can stand in for child elements, even for the required Count.
                     // They are looked at only when the root has at least one child element, here
                     // Delta; the next case has the same attributes, no children, and fails on
                     // Count.
                     EXPECT_EQ(3u, n.getCount());
                     EXPECT_EQ(QStringLiteral("a"), n.getName());
                     EXPECT_EQ(4, n.getDelta());
                 }},
        ReadCase{"AttributesWithoutChildElementsAreNotRead", "<TestNode Count=\"3\" Name=\"a\"/>",
                 VSO_ERR_PARSE_VM_CONFIG, kCountError, NodeWarnings({"Leaf", "Item", "Name"}), true,
                 [](const CTestNode& n) { EXPECT_EQ(QStringLiteral("no data"), n.getName()); }},
        ReadCase{"AttributeOfAnyChild", "<TestNode><Other Count=\"9\"/></TestNode>", 0, QString(), QStringList(),
                 false, [](const CTestNode& n) { EXPECT_EQ(9u, n.getCount()); }},
        ReadCase{"AttributeNameDiffersFromElement", "<TestNode index=\"4\" Index=\"5\"><Count>1</Count></TestNode>",
                 0, QString(), QStringList(), false, [](const CTestNode& n) { EXPECT_EQ(4u, n.getIndex()); }},
        ReadCase{"LaterChildOverridesAttribute", "<TestNode Count=\"3\"><Name>n</Name><Count>8</Count></TestNode>", 0,
                 QString(), QStringList(), false, [](const CTestNode& n) { EXPECT_EQ(8u, n.getCount()); }},
        ReadCase{"AttributeWinsOverTheFirstChild", "<TestNode Count=\"3\"><Count>8</Count></TestNode>", 0,
                 QString(), QStringList(), false, [](const CTestNode& n) { EXPECT_EQ(3u, n.getCount()); }},
        ReadCase{"LastElementWins", "<TestNode><Count>1</Count><Count>2</Count><Name>a</Name><Name>b</Name></TestNode>",
                 0, QString(), QStringList(), false,
                 [](const CTestNode& n) {
                     // A single value that appears several times is overwritten each time, so the
                     // last element decides: Count ends as 2 and Name as b, with no error.
                     EXPECT_EQ(2u, n.getCount());
                     EXPECT_EQ(QStringLiteral("b"), n.getName());
                 }},
        ReadCase{"TrueReadsFalse", "<TestNode><Count>1</Count><Flag>true</Flag></TestNode>", 0, QString(),
                 QStringList(), false, [](const CTestNode& n) { EXPECT_FALSE(n.getFlag()); }},
        ReadCase{"NonZeroReadsTrue", "<TestNode><Count>1</Count><Flag>2</Flag></TestNode>", 0, QString(),
                 QStringList(), false, [](const CTestNode& n) { EXPECT_TRUE(n.getFlag()); }},
        ReadCase{"EmptyBoolReadsFalse", "<TestNode><Count>1</Count><Flag/></TestNode>", 0, QString(), QStringList(),
                 false, [](const CTestNode& n) { EXPECT_FALSE(n.getFlag()); }},
        ReadCase{"NumberConversions",
                 "<TestNode><Count>-1</Count><Delta>-7</Delta><Size>9000000000</Size><Low>4294967297</Low>"
                 "<Mode>1</Mode><Index>abc</Index></TestNode>",
                 0, QString(), QStringList(), false,
                 [](const CTestNode& n) {
                     // A failed conversion gives 0, neither the wrapped value 4294967295 nor an
                     // error. The required check is still met, because the tag was present.
                     EXPECT_EQ(0u, n.getCount()) << "unsigned text with a sign does not convert";
                     EXPECT_EQ(-7, n.getDelta());
                     EXPECT_EQ(Q_INT64_C(9000000000), n.getSize());
                     // 4294967297 is 2^32 + 1, so its low 32 bits are 1. Only Low has this
                     // treatment, through the Low32 entry in the table.
                     EXPECT_EQ(1, n.getLow()) << "64-bit read keeps the low 32 bits";
                     EXPECT_EQ(ModeOne, n.getMode());
                     EXPECT_EQ(0u, n.getIndex());
                 }},
        ReadCase{"SignedOutOfRangeReadsZero", "<TestNode><Count>1</Count><Delta>4294967297</Delta><Low>-1</Low></TestNode>",
                 0, QString(), QStringList(), false,
                 [](const CTestNode& n) {
                     // The same number that gives 1 in a Low32 field gives 0 in an ordinary qint32
                     // field, as it doesn't fit. The default of -1 isn't used either, because the
                     // element was present.
                     EXPECT_EQ(0, n.getDelta());
                     EXPECT_EQ(-1, n.getLow());
                 }},
        ReadCase{"CDataFormIgnoresPlainText",
                 "<TestNode><Count>1</Count><Note>plain</Note><Blob>p</Blob><Blob><![CDATA[c]]></Blob></TestNode>", 0,
                 QString(), QStringList(), false,
                 [](const CTestNode& n) {
                     // A CDATA field accepts only a CDATA section. For the repeated Blob, the
                     // plain "p" still takes a place as an empty string, so the entries keep the
                     // count and order of the elements.
                     EXPECT_EQ(QString(), n.getNote());
                     EXPECT_EQ(QStringList({QString(), QStringLiteral("c")}), n.getBlob());
                 }},
        ReadCase{"TextFormTakesCData", "<TestNode><Count>1</Count><Name><![CDATA[c<d]]></Name></TestNode>", 0,
                 QString(), QStringList(), false,
                 [](const CTestNode& n) { EXPECT_EQ(QStringLiteral("c<d"), n.getName()); }},
        ReadCase{"ChildElementFirstGivesEmptyText", "<TestNode><Count>1</Count><Name><x/>t</Name></TestNode>", 0,
                 QString(), QStringList(), false, [](const CTestNode& n) { EXPECT_EQ(QString(), n.getName()); }},
        ReadCase{"RepeatedValuesInOrder", "<TestNode><Count>1</Count><Tag>a</Tag><Tag/><Tag>c</Tag></TestNode>", 0,
                 QString(), QStringList(), false,
                 [](const CTestNode& n) {
                     // The empty element is kept as an empty string, so three Tag elements give
                     // three entries and c stays at index 2.
                     EXPECT_EQ(QStringList({QStringLiteral("a"), QString(), QStringLiteral("c")}), n.getTag());
                 }},
        ReadCase{"FixedListFilledByPosition",
                 "<TestNode><Count>1</Count><Leaf><Name>1st</Name></Leaf><Leaf><Name>2nd</Name></Leaf>"
                 "<Leaf><Name>3rd</Name></Leaf></TestNode>",
                 0, QString(), QStringList(), false,
                 [](const CTestNode& n) {
                     // The list has exactly two places, so the third Leaf is dropped without an
                     // error. The size is asserted first because the next lines index into the
                     // list.
                     ASSERT_EQ(2, n.m_lstLeaf.size());
                     EXPECT_EQ(QStringLiteral("1st"), n.m_lstLeaf[0]->getName());
                     EXPECT_EQ(QStringLiteral("2nd"), n.m_lstLeaf[1]->getName());
                 }},
        ReadCase{"OpenListOneItemPerElement",
                 "<TestNode><Count>1</Count><Item><Id>1</Id></Item><Item><Id>2</Id></Item></TestNode>", 0, QString(),
                 QStringList(), false,
                 [](const CTestNode& n) {
                     // The default item with Id 7 is gone: the open list is emptied before one new
                     // item is added for each Item element.
                     EXPECT_EQ(QStringList({QStringLiteral("1"), QStringLiteral("2")}), n.itemIds());
                 }},
        ReadCase{"FailingChildFailsTheRead",
                 "<TestNode><Count>1</Count><Item><Id>1</Id></Item><Item/><Item><Id>3</Id></Item></TestNode>",
                 VSO_ERR_PARSE_VM_CONFIG,
                 QStringLiteral("Error in class 'CTestItem': tag 'Id' does not satisfy 'minOccurs = 1' condition"),
                 QStringList(), false,
                 [](const CTestNode& n) { EXPECT_EQ(QStringList({QStringLiteral("1")}), n.itemIds()); }},
        ReadCase{"ChildWarningsComeFirst", "<TestNode><Count>1</Count><Leaf/></TestNode>", 0, QString(),
                 QStringList({Warning("CTestLeaf", "Name"), Warning("CTestLeaf", "Data")}) +
                     NodeWarnings({"Item", "Name", "Delta", "Flag", "Mode", "Size", "Low", "Index", "Note", "Tag",
                                   "Blob", "Secret"}),
                 true, nullptr},
        ReadCase{"WrongRoot", "<Other><Count>1</Count></Other>", VSO_ERR_PARSE_VM_CONFIG,
                 QStringLiteral("Error in class 'CTestNode': wrong root element with tag name 'Other'"), QStringList(),
                 true, nullptr},
        ReadCase{"RootTagIsCaseSensitive", "<testnode><Count>1</Count></testnode>", VSO_ERR_PARSE_VM_CONFIG,
                 QStringLiteral("Error in class 'CTestNode': wrong root element with tag name 'testnode'"),
                 QStringList(), true, nullptr},
        ReadCase{"UnknownChildrenIgnored", "<TestNode><Zzz Count=\"4\">1</Zzz><Count>2</Count></TestNode>", 0,
                 QString(), QStringList(), false, [](const CTestNode& n) { EXPECT_EQ(2u, n.getCount()); }}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ModelParse, NotWellFormedTextGivesParserPosition)
{
    CTestNode node;
    QString message;
    int line = -1;
    int column = -1;
    // An empty document has no root element, so the parser itself fails. The three pointers
    // receive its message and position.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.fromString(QString(), &message, &line, &column));
    EXPECT_FALSE(message.isEmpty());
    // The expected text is put together from the values just returned, so the test fixes the
    // format without relying on the parser's wording or position.
    EXPECT_EQ(QStringLiteral("Error: %1, line: %2, column: %3.\n").arg(message).arg(line).arg(column),
              node.getErrorMessage());
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.m_iLoadResult);
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.m_iParseResult);
    EXPECT_EQ(message, node.m_qsParseErrorText);

    // The root is never closed, and the text ends on its second line, so that is the line
    // reported. The position is kept in the node even though no pointers were passed.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.fromString(QStringLiteral("<TestNode>\n<Count>1</Count>")));
    EXPECT_EQ(2, node.m_iParseErrorLine);
    // A good read on the same node must clear what the failed one left, or stale error details
    // would remain beside a result of 0.
    EXPECT_EQ(0, node.fromString(Wrap("")));
    EXPECT_EQ(0, node.m_iLoadResult);
    EXPECT_EQ(0, node.m_iParseErrorLine);
    EXPECT_TRUE(node.m_qsParseErrorText.isEmpty());
}

TEST(ModelParse, ExplicitTagIsReadAndWrittenBack)
{
    CTestNode node;
    // Without an explicit tag the root must carry the class's own name, so the same text that
    // succeeds below is refused here.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, node.fromString(QStringLiteral("<Other><Count>4</Count></Other>")));
    ASSERT_EQ(0, node.fromString(QStringLiteral("<Other><Count>4</Count></Other>"), QStringLiteral("Other"), nullptr,
                                 nullptr, nullptr));
    EXPECT_EQ(QStringLiteral("Other"), node.m_qsReadTagName);
    // The tag accepted by the read becomes the node's own, and the writer uses it, so the object
    // goes back out as <Other> instead of <TestNode>.
    EXPECT_EQ(QStringLiteral("Other"), node.m_qsTagName);
    EXPECT_TRUE(node.toString(false).startsWith(QStringLiteral("<Other>\n")));
}

// Items of lists are read under their own element's tag and keep it.
TEST(ModelParse, ListItemsKeepTheirElementTag)
{
    CTestNode node;
    ASSERT_EQ(0, node.fromString(Wrap("<Leaf><Name>x</Name></Leaf>")));
    EXPECT_EQ(QStringLiteral("Leaf"), node.m_lstLeaf[0]->m_qsTagName);
    // The document has one Leaf, so the second child was only set to its defaults and never read.
    // An empty tag is no obstacle to writing: untouched leaves still come out as <Leaf>.
    EXPECT_TRUE(node.m_lstLeaf[1]->m_qsTagName.isEmpty());
}

// Elements follow the table order with three spaces per level. Count appears as 0 although nothing
// set it, while Note, Tag and Blob are missing because they are empty, and Secret because it is
// never written.
const char kDefaultText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<TestNode schemaVersion=\"1.0\">\n"
    "   <Name>no data</Name>\n"
    "   <Count>0</Count>\n"
    "   <Delta>-1</Delta>\n"
    "   <Flag>1</Flag>\n"
    "   <Mode>2</Mode>\n"
    "   <Size>0</Size>\n"
    "   <Low>0</Low>\n"
    "   <Index>0</Index>\n"
    "   <Leaf>\n"
    "      <Name>no data</Name>\n"
    "      <Data><![CDATA[no data]]></Data>\n"
    "   </Leaf>\n"
    "   <Leaf>\n"
    "      <Name>no data</Name>\n"
    "      <Data><![CDATA[no data]]></Data>\n"
    "   </Leaf>\n"
    "   <Item>\n"
    "      <Id>7</Id>\n"
    "   </Item>\n"
    "</TestNode>\n";

TEST(ModelWriter, DefaultObjectText)
{
    CTestNode node;
    EXPECT_EQ(QString::fromUtf8(kDefaultText), node.toString(true));
    // The short form leaves out both the XML declaration and the schemaVersion attribute; the
    // elements stay the same.
    const QString bare = node.toString(false);
    EXPECT_TRUE(bare.startsWith(QStringLiteral("<TestNode>\n   <Name>"))) << qPrintable(bare);
    EXPECT_FALSE(bare.contains(QStringLiteral("schemaVersion")));
}

// Returns a node with its values moved away from their defaults, so a value lost on the way can't
// pass unseen. The caller owns the result, and the tests hold it in a unique_ptr.
CTestNode* MakeFull()
{
    auto* node = new CTestNode;
    node->setName(QStringLiteral("name & <more>"));
    // Larger than the qint32 maximum of 2147483647, so handling this value as signed anywhere on
    // the way would show.
    node->setCount(4000000000u);
    node->setDelta(-5);
    node->setFlag(false);
    node->setMode(ModeOne);
    node->setSize(Q_INT64_C(-9000000000));
    node->setLow(-2);
    node->setIndex(3);
    node->getLeaf()->setName(QStringLiteral("leaf"));
    node->getLeaf()->setData(QStringLiteral("line 1\nline 2"));
    node->setNote(QStringLiteral("note"));
    node->setSecret(QStringLiteral("never written"));
    node->setTag({QStringLiteral("a"), QString(), QStringLiteral("c")});
    node->setBlob({QStringLiteral("b1"), QString()});
    auto* item = new CTestItem;
    item->setId(12);
    // Comes after the default item, so the list holds the ids 7 and 12 and takes ownership of the
    // new one.
    node->m_lstItem.append(item);
    return node;
}

TEST(ModelWriter, FullObjectRoundTripsByteForByte)
{
    std::unique_ptr<CTestNode> node(MakeFull());
    const QString text = node->toString(true);
    EXPECT_TRUE(text.contains(QStringLiteral("   <Count>4000000000</Count>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("   <Size>-9000000000</Size>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("   <Note><![CDATA[note]]></Note>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("   <Tag>a</Tag>\n   <Tag></Tag>\n   <Tag>c</Tag>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("   <Blob><![CDATA[b1]]></Blob>\n   <Blob><![CDATA[]]></Blob>\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("Secret")));

    CTestNode back;
    ASSERT_EQ(0, back.fromString(text));
    // Comparing the whole text covers every written value at once. Secret is the one value that
    // can't return this way, so it is checked separately.
    EXPECT_EQ(text, back.toString(true));
    EXPECT_TRUE(back.getSecret().isEmpty());
    EXPECT_EQ(QStringList({QStringLiteral("7"), QStringLiteral("12")}), back.itemIds());
}

TEST(ModelWriter, EmptyNoteIsNotWritten)
{
    CTestNode node;
    node.setNote(QString());
    EXPECT_FALSE(node.toString(false).contains(QStringLiteral("Note")));
}

// Whatever the values hold, the saved file loads again and reads back what was written.
TEST(ModelWriter, ForbiddenCharactersAndCDataEndRoundTripThroughAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A high surrogate without its partner is not a character, and XML can't hold it.
    const QString lone = QString(QChar(0xD800));
    CTestNode node;
    node.setName(QStringLiteral("a") + QChar(0x01) + QStringLiteral("b") + QChar(0xFFFE) + lone + QStringLiteral("]]>"));
    // The mark that ends a CDATA section occurs three times here, twice back to back. Written as
    // it stands, the first one would close the section early and spoil the document.
    node.setNote(QStringLiteral("x]]>y]]>]]>z"));
    // The last entry is a valid character outside the 16-bit range, stored as a surrogate pair. It
    // must survive whole, unlike the lone surrogate in Name.
    node.setBlob({QStringLiteral("]]>"), QStringLiteral("p") + QChar(0x1F), QString::fromUtf8("\xF0\x9F\x98\x80")});
    // Two closing brackets directly before the section's own end mark give "]]]]>", where the
    // content must still come back as exactly two.
    node.getLeaf()->setData(QStringLiteral("]]"));
    const QString file = dir.filePath(QStringLiteral("odd.xml"));
    ASSERT_EQ(0, node.saveToFile(file));

    CTestNode back;
    ASSERT_EQ(0, back.loadFromFile(file)) << qPrintable(back.getErrorMessage());
    const QChar r(QChar::ReplacementCharacter);
    // Each forbidden character turns into one replacement character, so the text keeps its length:
    // U+0001 becomes one, and U+FFFE and the lone surrogate become the two in a row.
    EXPECT_EQ(QStringLiteral("a") + r + QStringLiteral("b") + r + r + QStringLiteral("]]>"), back.getName());
    EXPECT_EQ(QStringLiteral("x]]>y]]>]]>z"), back.getNote());
    EXPECT_EQ(QStringList({QStringLiteral("]]>"), QStringLiteral("p") + r, QString::fromUtf8("\xF0\x9F\x98\x80")}),
              back.getBlob());
    EXPECT_EQ(QStringLiteral("]]"), back.getLeaf()->getData());
    // The first node still holds the forbidden characters and the second their replacements. The
    // texts agree because the replacing happens when writing.
    EXPECT_EQ(node.toString(true), back.toString(true));
}

TEST(ModelWriter, CarriageReturnSurvivesInTextForm)
{
    CTestNode node;
    // XML parsers turn a raw carriage return and line feed into a single line feed, so the pair
    // comes back only if the writer escapes the carriage return.
    node.setName(QStringLiteral("a\r\nb"));
    CTestNode back;
    ASSERT_EQ(0, back.fromString(node.toString(true)));
    EXPECT_EQ(QStringLiteral("a\r\nb"), back.getName());
}

TEST(ModelCopy, CopiesCarryValuesThroughText)
{
    std::unique_ptr<CTestNode> source(MakeFull());
    CTestNode copy(*source);
    EXPECT_EQ(source->toString(false), copy.toString(false));
    EXPECT_TRUE(copy.getSecret().isEmpty()) << "only what the writer writes travels";

    CTestNode fromPointer(source.get());
    EXPECT_EQ(source->toString(false), fromPointer.toString(false));
    // A null source gives a default object. The cast is needed to choose this constructor, because
    // a bare nullptr could also match the one that takes a file.
    CTestNode fromNull(static_cast<const CTestNode*>(nullptr));
    EXPECT_EQ(QString::fromUtf8(kDefaultText), fromNull.toString(true));

    CTestNode assigned;
    assigned = *source;
    EXPECT_EQ(source->toString(false), assigned.toString(false));
    // Assigning an object to itself must not empty it before its values have been taken.
    assigned = assigned;
    EXPECT_EQ(source->toString(false), assigned.toString(false));
    EXPECT_EQ(0, assigned.copyFrom(*source));
}

TEST(ModelCopy, CopyOfObjectReadUnderAnotherTagKeepsValuesAndTag)
{
    CTestNode source;
    ASSERT_EQ(0, source.fromString(QStringLiteral("<Other><Count>4</Count><Name>n</Name></Other>"),
                                   QStringLiteral("Other"), nullptr, nullptr, nullptr));
    // The copy has to read the source's text under the source's own tag. Under the class name,
    // <Other> would be refused as a wrong root and the copy would be left with defaults.
    CTestNode copy(source);
    EXPECT_EQ(QString(), copy.getErrorMessage());
    EXPECT_EQ(4u, copy.getCount());
    EXPECT_EQ(QStringLiteral("n"), copy.getName());
    EXPECT_EQ(source.toString(false), copy.toString(false));
    EXPECT_TRUE(copy.toString(false).startsWith(QStringLiteral("<Other>")));

    CTestNode assigned;
    assigned = source;
    EXPECT_EQ(4u, assigned.getCount());
}

TEST(ModelLists, ClearListDeletesEachObjectOnce)
{
    const int before = LiveCount::live;
    {
        CTestNode node;
        CTestItem* twice = new CTestItem;
        // Together with the default item the list has five entries but only three objects, as one
        // pointer appears twice and one entry is null. That is why the count is expected to rise
        // by 3.
        node.m_lstItem << twice << nullptr << twice << new CTestItem;
        EXPECT_EQ(before + 3, LiveCount::live);
        CBaseNode::clearList(node.m_lstItem);
        EXPECT_TRUE(node.m_lstItem.isEmpty());
        EXPECT_EQ(before, LiveCount::live);
        node.m_lstItem << twice;  // freed memory must not be reached again: nothing to delete now
        // QList::clear() drops the pointers without deleting anything. It must run before the node
        // goes out of scope, or a list the node owns would still hold a pointer to freed memory.
        node.m_lstItem.clear();
    }
    EXPECT_EQ(before, LiveCount::live);
}

TEST(ModelLists, FillListKeepsItemsThere)
{
    QList<CTestItem*> list;
    // The number is a target length and not an amount to add: 2 then 3 adds one item and keeps the
    // first, and a later 1 removes nothing.
    CBaseNode::fillList(2, list);
    CTestItem* first = list[0];
    CBaseNode::fillList(3, list);
    EXPECT_EQ(3, list.size());
    EXPECT_EQ(first, list[0]);
    CBaseNode::fillList(1, list);
    EXPECT_EQ(3, list.size());
    // A plain QList of pointers frees nothing by itself, so the items must be deleted here.
    CBaseNode::clearList(list);
}

TEST(ModelLists, ChildSetterOwnership)
{
    CTestNode node;
    CTestLeaf* held = node.getLeaf();
    // The setter leaves exactly one child, so the list goes from two leaves to one. Passing the
    // child already held must not delete it, which the later use of held relies on.
    node.setLeaf(held);  // the child the list holds stays alive
    ASSERT_EQ(1, node.m_lstLeaf.size());
    EXPECT_EQ(held, node.getLeaf());
    held->setName(QStringLiteral("kept"));

    auto* fresh = new CTestLeaf;
    // The node owns fresh from here on, and held is not used again after being replaced.
    node.setLeaf(fresh);
    EXPECT_EQ(fresh, node.getLeaf());
    EXPECT_EQ(1, node.m_lstLeaf.size());

    // Null empties the list, even though the table describes it as fixed at two. The getter then
    // returns null, so callers must check before using the child.
    node.setLeaf(nullptr);
    EXPECT_EQ(nullptr, node.getLeaf());
    EXPECT_TRUE(node.toString(false).indexOf(QStringLiteral("<Leaf>")) < 0);
}

// A fixed list emptied through its setter gets its children back when a read needs them.
TEST(ModelLists, FixedListEmptiedBySetterIsRefilledByARead)
{
    CTestNode node;
    node.setLeaf(nullptr);
    // The setter left no children, yet both Leaf elements find a place, so the read must first
    // bring the fixed list back to its length of two.
    ASSERT_EQ(0, node.fromString(Wrap("<Leaf><Name>a</Name></Leaf><Leaf><Name>b</Name></Leaf>")));
    ASSERT_EQ(2, node.m_lstLeaf.size());
    EXPECT_EQ(QStringLiteral("a"), node.m_lstLeaf[0]->getName());
    EXPECT_EQ(QStringLiteral("b"), node.m_lstLeaf[1]->getName());
}

TEST(ModelLists, FixedListItemsStayAndAreResetByARead)
{
    CTestNode node;
    CTestLeaf* first = node.m_lstLeaf[0];
    CTestLeaf* second = node.m_lstLeaf[1];
    second->setName(QStringLiteral("changed"));
    ASSERT_EQ(0, node.fromString(Wrap("<Leaf><Name>a</Name></Leaf>")));
    // The read reuses the same objects, so pointers to fixed children stay valid across it. The
    // second leaf has no element in the document and returns to its default instead of keeping
    // "changed".
    EXPECT_EQ(first, node.m_lstLeaf[0]);
    EXPECT_EQ(second, node.m_lstLeaf[1]);
    EXPECT_EQ(QStringLiteral("no data"), second->getName());
}

TEST(ModelLists, ResetReturnsToTheDefaultObject)
{
    std::unique_ptr<CTestNode> node(MakeFull());
    // Takes the list of items back from 7 and 12 to a single 7, so it must empty the open list
    // before the default child is added again.
    node->reset();
    EXPECT_EQ(QString::fromUtf8(kDefaultText), node->toString(true));
}

TEST(ModelFile, ConstructorFromFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::unique_ptr<CTestNode> source(MakeFull());
    const QString name = dir.filePath(QStringLiteral("node.xml"));
    ASSERT_EQ(0, source->saveToFile(name));

    QFile file(name);
    // The file is passed unopened, and the constructor does the whole load. A constructor can't
    // return a code, so the outcome has to be read from m_iLoadResult.
    CTestNode loaded(&file);
    EXPECT_EQ(0, loaded.m_iLoadResult);
    EXPECT_EQ(source->toString(false), loaded.toString(false));
    EXPECT_EQ(name, loaded.getFileName());

    QFile missing(dir.filePath(QStringLiteral("missing.xml")));
    CTestNode defaults(&missing);
    // A file that can't be read still gives a usable object with default values; only the stored
    // result tells it apart from a successful load.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, defaults.m_iLoadResult);
    EXPECT_EQ(QStringLiteral("no data"), defaults.getName());
    EXPECT_EQ(-1, defaults.getDelta());
}

TEST(ModelOptions, DefaultFactoryCheckOrderInitialItemsAndItemWriter)
{
    CTestExtras extras;
    const QString firstId = extras.getId();
    ASSERT_EQ(1, extras.m_lstItem.size()) << "a required open list starts with one default child";
    extras.setDefaults();
    EXPECT_NE(firstId, extras.getId()) << "the default is made anew";

    // 65536 is 2^16, so its low 16 bits are 0, while 80 fits and stays as it is.
    ASSERT_EQ(0, extras.fromString(QStringLiteral("<Extras><Item><Id>1</Id></Item><Port>65536</Port><Port>80</Port></Extras>")));
    EXPECT_EQ(QList<quint16>({0, 80}), extras.getPort()) << "16-bit values keep the low 16 bits";
    ASSERT_EQ(0, extras.fromString(QStringLiteral("<Extras><Item><Id>1</Id></Item></Extras>")));
    // Port is a value but is checked together with the lists, so its warning comes before that of
    // Leaf. Id stands first in the table and is still reported last.
    EXPECT_EQ(QStringList({Warning("CTestExtras", "Port"), Warning("CTestExtras", "Leaf"),
                           Warning("CTestExtras", "Id")}),
              extras.getWarnings());
    // The required open list needs an Item element in the document; the default child the object
    // started with doesn't count.
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, extras.fromString(QStringLiteral("<Extras><Id>x</Id></Extras>")));
    EXPECT_EQ(QStringLiteral("Error in class 'CTestExtras': tag 'Item' does not satisfy 'minOccurs = 1' condition"),
              extras.getErrorMessage());
    EXPECT_TRUE(extras.m_lstItem.isEmpty()) << "the default child of an open list goes with a read";

    auto* leaf = new CTestLeaf;
    leaf->setName(QStringLiteral("n"));
    extras.m_lstLeaf.append(leaf);
    // Leaf items are written by toNamedElement here, so the name appears as an attribute of Named
    // instead of in a Leaf element.
    EXPECT_TRUE(extras.toString(false).contains(QStringLiteral("<Named Name=\"n\"/>"))) << qPrintable(extras.toString(false));
    QObject* asObject = &extras;
    // A cast from one base to the other works only through the runtime type, so this shows that
    // the object is reachable as a QObject and as a CBaseNode.
    EXPECT_EQ(static_cast<CBaseNode*>(&extras), dynamic_cast<CBaseNode*>(asObject));
}

// ---------------------------------------------------------------------------
// Signalling classes.

struct Recorder {
    QList<qint32> values;
    QStringList ids;
    // Holds what getLevel() returned during each emission, which tells whether the signal came
    // before or after the store.
    QList<qint32> seenInside;
};

TEST(ModelSignals, SetterEmitsOnlyWithReceiversAndNewValueBeforeStoring)
{
    CTestSignals node;
    EXPECT_FALSE(node.hasReceivers());
    node.setLevel(5);  // nobody listens: stored all the same
    EXPECT_EQ(5, node.getLevel());

    Recorder full;
    CLevelReceiver shortForm;
    QObject::connect(&node, qOverload<qint32, QString>(&CTestSignals::signalLevelChanged), [&](qint32 v, QString id) {
        full.values << v;
        full.ids << id;
        full.seenInside << node.getLevel();
    });
    // A string-based connection is resolved at run time and only returns false when a signature
    // isn't found, hence the assertion.
    ASSERT_TRUE(QObject::connect(&node, SIGNAL(signalLevelChanged(qint32)), &shortForm, SLOT(onLevel(qint32))));
    // Connections to either form of the signal are added to the same count.
    EXPECT_EQ(2, node.m_iReceiversCount);

    node.setLevel(5);
    EXPECT_TRUE(full.values.isEmpty()) << "same value: nothing emitted";
    // Traced from 5 to 6: the id is made as "9 5", the signal carries 6 while getLevel() still
    // returns 5, and only then is 6 stored. A receiver must use the argument and not the getter.
    node.setLevel(6);
    EXPECT_EQ(QList<qint32>({6}), full.values);
    EXPECT_EQ(QStringList({QStringLiteral("9 5")}), full.ids) << "id made before the store";
    EXPECT_EQ(QList<qint32>({5}), full.seenInside) << "emitted before the store";
    EXPECT_EQ(QList<qint32>({6}), shortForm.values) << "one emission reaches both forms";
    EXPECT_EQ(6, node.getLevel());
}

TEST(ModelSignals, ReaderAndSlotsStoreThroughTheSetters)
{
    CTestSignals node;
    // Set before anything is connected, so it isn't recorded, but it makes the return to the
    // default 0 a real change that the next read emits.
    node.setLevel(5);
    QList<qint32> values;
    QStringList labels;
    QObject::connect(&node, qOverload<qint32, QString>(&CTestSignals::signalLevelChanged),
                     [&](qint32 v, QString) { values << v; });
    QObject::connect(&node, qOverload<QString, QString>(&CTestSignals::signalLabelChanged),
                     [&](QString v, QString) { labels << v; });
    ASSERT_EQ(0, node.fromString(QStringLiteral("<Signals><Level>3</Level><Label>x</Label></Signals>")));
    EXPECT_EQ(QList<qint32>({0, 3}), values) << "defaults first, then the value read";
    // One entry and not two: the label was already empty, so setting its empty default changed
    // nothing, and only x was emitted.
    EXPECT_EQ(QStringList({QStringLiteral("x")}), labels);

    // The slot is private, but a call by name through the meta-object ignores C++ access. Both
    // ends are in one thread, so it has finished when the next line runs.
    ASSERT_TRUE(QMetaObject::invokeMethod(&node, "slotChangeLevel", Q_ARG(qint32, 8)));
    EXPECT_EQ(8, node.getLevel());
    EXPECT_EQ(QList<qint32>({0, 3, 8}), values);

    CTestSignals copy(node);
    EXPECT_EQ(8, copy.getLevel());
    EXPECT_EQ(QStringLiteral("x"), copy.getLabel());
    // A copy takes the values but not the connections, so changing it doesn't reach the receivers
    // of the original.
    EXPECT_EQ(0, copy.m_iReceiversCount);
}

TEST(ModelSignals, ReceiverCountFollowsConnections)
{
    CTestSignals node;
    QObject receiver;
    const QMetaObject::Connection a =
        QObject::connect(&node, qOverload<qint32, QString>(&CTestSignals::signalLevelChanged), &receiver, [] {});
    const QMetaObject::Connection b =
        QObject::connect(&node, qOverload<QString, QString>(&CTestSignals::signalLabelChanged), &receiver, [] {});
    EXPECT_EQ(2, node.m_iReceiversCount);
    EXPECT_TRUE(node.hasReceivers());
    QObject::disconnect(a);
    EXPECT_EQ(1, node.m_iReceiversCount);
    QObject::disconnect(b);
    EXPECT_EQ(0, node.m_iReceiversCount);
    EXPECT_FALSE(node.hasReceivers());
    // The connection is already gone, so Qt returns false, and the count must stay at 0 instead of
    // dropping below it.
    EXPECT_FALSE(QObject::disconnect(b));
    EXPECT_EQ(0, node.m_iReceiversCount);
}

TEST(ModelSignals, MetaCastAnswersBothBases)
{
    CTestSignals node;
    CBaseNodeSignals& base = node;
    EXPECT_EQ(static_cast<void*>(&base), base.qt_metacast("CBaseNodeSignals"));
    // The two bases may lie at different addresses within the object, so the answer must be the
    // adjusted CBaseNode pointer and not simply the address of the QObject part.
    EXPECT_EQ(static_cast<void*>(static_cast<CBaseNode*>(&base)), base.qt_metacast("CBaseNode"));
    EXPECT_EQ(static_cast<void*>(static_cast<QObject*>(&base)), base.qt_metacast("QObject"));
    EXPECT_EQ(nullptr, base.qt_metacast(nullptr));
    EXPECT_EQ(nullptr, base.qt_metacast("Other"));
    EXPECT_STREQ("CBaseNodeSignals", CBaseNodeSignals::staticMetaObject.className());
    // The Node template between the two classes adds no meta-object of its own, so the chain leads
    // straight from CTestSignals to CBaseNodeSignals.
    EXPECT_EQ(&CBaseNodeSignals::staticMetaObject, CTestSignals::staticMetaObject.superClass());
}

} // namespace

#include "test_model.moc"
