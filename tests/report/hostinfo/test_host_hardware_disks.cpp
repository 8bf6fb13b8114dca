// Host disks and their partition trees: 64-bit sizes, nested reads with their
// warnings and errors, the flattened walk over a tree, and ownership.
#include "CHwHardDisk.h"
#include "report/hostinfo/HostHwTestData.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

using hwtest::DoesNotFit;
using hwtest::MinOccurs;
using hwtest::Partition;
using hwtest::Warning;

// Each entry is dereferenced without a check, so a list that may hold null has to go through
// collectAllPartitions first, which drops the nulls.
QStringList Names(const QList<CHwHddPartition*>& partitions)
{
    QStringList names;
    for (const CHwHddPartition* partition : partitions)
        names << partition->getSystemName();
    return names;
}

// The name given here comes back as the system name that Names() reads. The returned partition has
// no owner yet: the caller either puts it into a disk or parent list, which then deletes it, or
// clears it by hand. Nested partitions keep the order given and pass to the new partition.
CHwHddPartition* Named(const char* name, std::initializer_list<CHwHddPartition*> nested = {})
{
    CHwHddPartition* partition = Partition(QString::fromLatin1(name), 512, -1, 1, 7);
    for (CHwHddPartition* child : nested)
        partition->m_lstPartition.append(child);
    return partition;
}

// Counts partitions deleted, to see that a disk takes its whole tree along.
class CountedPartition : public CHwHddPartition {
public:
    // Runs for deletions through a CHwHddPartition pointer too, because the base destructor is
    // virtual; the lists under test hold such pointers.
    ~CountedPartition() override { ++deleted; }
    // Shared by all instances and never reset on its own, so a test sets it to 0 before it counts.
    static int deleted;
};
int CountedPartition::deleted = 0;

TEST(HostHardwareDisk, CollectAllPartitionsWalksEachParentBeforeItsDescendants)
{
    CHwHardDisk disk(QStringLiteral("d"), 1, 0, QStringLiteral("p"), 0);
    disk.m_lstPartition << Named("P1", {Named("P1a"), Named("P1b", {Named("P1b1")})}) << Named("P2");
    const QList<CHwHddPartition*> all = disk.collectAllPartitions(disk.m_lstPartition);
    // P1 comes first, then its child P1a, then P1b followed at once by P1b1, and only then the
    // sibling P2. A walk level by level would put P2 second.
    EXPECT_EQ(QStringList({"P1", "P1a", "P1b", "P1b1", "P2"}), Names(all));
    EXPECT_EQ(disk.m_lstPartition[0]->m_lstPartition[1]->m_lstPartition[0], all[3]) << "the tree's own objects";

    EXPECT_TRUE(CHwHardDisk::collectAllPartitions({}).isEmpty());
    // No disk owns these three, and the walk takes no ownership, so the test has to delete them
    // itself. The comparison below is by pointer: a list without nesting comes back with the same
    // objects in the same order.
    const QList<CHwHddPartition*> flat = {Named("a"), Named("b"), Named("c")};
    EXPECT_EQ(flat, CHwHardDisk::collectAllPartitions(flat));
    // clearList changes the list it is given and flat is const, hence the second list. Both hold
    // the same pointers, so flat must not be used after the clearing.
    QList<CHwHddPartition*> owned = flat;
    CBaseNode::clearList(owned);
}

TEST(HostHardwareDisk, CollectAllPartitionsPassesOverNullAndDeepChains)
{
    QList<CHwHddPartition*> withNull = {Named("a"), nullptr, Named("b")};
    EXPECT_EQ(QStringList({"a", "b"}), Names(CHwHardDisk::collectAllPartitions(withNull)));
    CBaseNode::clearList(withNull);

    // Each logical drive of an extended chain sits one level deeper.
    CHwHardDisk disk;
    // Points at the list the next partition goes into. Moving it on to the new partition's own
    // list makes each round one level deeper; the address holds because the lists store pointers,
    // not the partitions themselves.
    QList<CHwHddPartition*>* level = &disk.m_lstPartition;
    for (int i = 0; i < 1000; ++i) {
        CHwHddPartition* partition = Named("x");
        // The index records the depth, so the deepest partition of the 1000 carries 999 and can be
        // recognised at the end of the walk.
        partition->setIndex(static_cast<quint32>(i));
        level->append(partition);
        level = &partition->m_lstPartition;
    }
    const QList<CHwHddPartition*> all = CHwHardDisk::collectAllPartitions(disk.m_lstPartition);
    // Stops the test here on a wrong count, since last() needs a list that is not empty.
    ASSERT_EQ(1000, all.size());
    EXPECT_EQ(999u, all.last()->getIndex());

    // A copy goes through the model's own text, however deep the chain: the bounds
    // on texts from outside do not cut it short.
    const CHwHardDisk copy(disk);
    const QList<CHwHddPartition*> copied = CHwHardDisk::collectAllPartitions(copy.m_lstPartition);
    ASSERT_EQ(1000, copied.size());
    EXPECT_EQ(999u, copied.last()->getIndex());
}

TEST(HostHardwareDisk, ValueConstructorResetAndFreshIdentifiers)
{
    // The size is above 4294967295, so a cut to 32 bits anywhere on the way would show.
    CHwHardDisk disk(QStringLiteral("Disk"), Q_INT64_C(8001563222016), 2, QStringLiteral("/dev/x"), 3);
    EXPECT_EQ(QStringLiteral("Disk"), disk.getName());
    EXPECT_EQ(Q_INT64_C(8001563222016), disk.getSize());
    EXPECT_EQ(2u, disk.getType());
    EXPECT_EQ(QStringLiteral("/dev/x"), disk.getUuid());
    EXPECT_EQ(3u, disk.getIndex());
    EXPECT_TRUE(disk.m_lstPartition.isEmpty());
    // getType returned the constructor's third argument, 2, above; the device type is a separate
    // value that this argument does not set.
    EXPECT_EQ(6, disk.getDeviceType());

    CHwHardDisk a;
    CHwHardDisk b;
    EXPECT_NE(a.getUuid(), b.getUuid());
    // A UUID in braces has 32 hex digits, four hyphens and two braces, 38 characters together.
    EXPECT_EQ(38, a.getUuid().size());

    CountedPartition::deleted = 0;
    auto* top = new CountedPartition;
    // Three counted objects in all: the top one and two nested in it. Only the top one goes into
    // the disk's list, so the nested ones can be deleted only through their parent.
    top->m_lstPartition << new CountedPartition << new CountedPartition;
    a.m_lstPartition << top;
    const QString before = a.getUuid();
    a.reset();
    EXPECT_NE(before, a.getUuid());
    EXPECT_TRUE(a.m_lstPartition.isEmpty());
    EXPECT_EQ(3, CountedPartition::deleted);

    // The object top pointed to was deleted by the reset, so the variable gets a new one before it
    // is used again.
    top = new CountedPartition;
    top->m_lstPartition << new CountedPartition;
    {
        // The inner block ends the disk's life before the count is checked, which tests the
        // destructor rather than reset().
        CHwHardDisk owner;
        owner.m_lstPartition << top;
    }
    // The counter was not set back: three from the reset plus this parent and its one child make
    // 5.
    EXPECT_EQ(5, CountedPartition::deleted);
}

// The text is put into both Size and FreeSize. Where fits is false, value is the 0 that both
// fields then hold.
struct SizeCase {
    const char* text;
    qint64 value;
    bool fits;
};

class HostHardwareDiskSize : public ::testing::TestWithParam<SizeCase> {};

// Sizes are signed 64-bit; a text outside that range is reported, not cut.
TEST_P(HostHardwareDiskSize, SizeAndFreeSizeKeepAllSixtyFourBits)
{
    const SizeCase& c = GetParam();
    CHwHddPartition partition;
    // The result is 0 for every case, as a size that does not fit gives a warning and does not
    // fail the read. SystemName and a nested Partition are left out on purpose and account for the
    // two fixed warnings below.
    ASSERT_EQ(0, partition.fromString(QStringLiteral("<Partition><Name/><Size>%1</Size><FreeSize>%1</FreeSize>"
                                                     "<Index>0</Index><InUse>0</InUse><Type>0</Type>"
                                                     "<Logical>0</Logical><Active>0</Active></Partition>")
                                          .arg(QLatin1String(c.text))));
    EXPECT_EQ(c.value, partition.getSize());
    EXPECT_EQ(c.value, partition.getFreeSize());
    QStringList expected = {Warning("CHwHddPartition", "Partition"), Warning("CHwHddPartition", "SystemName")};
    if (!c.fits) {
        // Prepending FreeSize first and Size second leaves Size in front, so the expected order is
        // Size, FreeSize, Partition, SystemName.
        expected.prepend(DoesNotFit("CHwHddPartition", "FreeSize", c.text, "0"));
        expected.prepend(DoesNotFit("CHwHddPartition", "Size", c.text, "0"));
    }
    EXPECT_EQ(expected, partition.getWarnings());
    if (c.fits) {
        CHwHddPartition back;
        ASSERT_EQ(0, back.fromString(partition.toString(false)));
        EXPECT_EQ(c.value, back.getSize());
        EXPECT_EQ(partition.toString(false), back.toString(false));
    }
}

// 4294967296 is the first value that needs more than 32 bits. 9223372036854775807 is the largest
// signed 64-bit value and the text one above it no longer fits. Exponent notation such as 1e12 is
// not read as a number.
INSTANTIATE_TEST_SUITE_P(Sizes, HostHardwareDiskSize,
                         ::testing::Values(SizeCase{"4294967296", Q_INT64_C(4294967296), true},
                                           SizeCase{"8001563222016", Q_INT64_C(8001563222016), true},
                                           SizeCase{"9223372036854775807", std::numeric_limits<qint64>::max(), true},
                                           SizeCase{"-1", -1, true},
                                           SizeCase{"9223372036854775808", 0, false},
                                           SizeCase{"1e12", 0, false},
                                           SizeCase{"", 0, false}));

TEST(HostHardwareDisk, UnsignedFieldsReportNegativeValues)
{
    CHwHddPartition partition;
    ASSERT_EQ(0, partition.fromString(QStringLiteral(
                     "<Partition><Name>n</Name><SystemName>s</SystemName><Size>1</Size><FreeSize>2</FreeSize>"
                     "<Index>4294967295</Index><InUse>-1</InUse><Type>-1</Type><Logical>4294967296</Logical>"
                     "<Active>1</Active></Partition>")));
    // 4294967295 is the largest unsigned 32-bit value and is kept, while 4294967296 in Logical is
    // one too many. Neither that nor -1 wraps round: the fields become 0 and each gets a warning.
    EXPECT_EQ(0xFFFFFFFFu, partition.getIndex());
    EXPECT_EQ(0u, partition.getInUse());
    EXPECT_EQ(0u, partition.getType());
    EXPECT_EQ(0u, partition.getLogical());
    EXPECT_EQ(QStringList({DoesNotFit("CHwHddPartition", "InUse", "-1", "0"),
                           DoesNotFit("CHwHddPartition", "Type", "-1", "0"),
                           DoesNotFit("CHwHddPartition", "Logical", "4294967296", "0"),
                           Warning("CHwHddPartition", "Partition")}),
              partition.getWarnings());
}

// Only the content of a partition, without its tag, so that tests can put nested partitions behind
// it. SystemName, FreeSize and nested partitions are missing, which gives three warnings for each
// leaf read.
const char kLeaf[] = "<Name/><Size>1</Size><Index>%1</Index><InUse>0</InUse><Type>0</Type><Logical>0</Logical>"
                     "<Active>0</Active>";

QString Leaf(int index)
{
    // The inner arg() fills in the index before the outer one wraps the result in its tag.
    return QStringLiteral("<Partition>%1</Partition>").arg(QString::fromLatin1(kLeaf).arg(index));
}

TEST(HostHardwareDisk, NestedWarningsComeBeforeTheirParentsOwn)
{
    CHwHardDisk disk;
    const QString xml = QStringLiteral("<HardDisk><Name>d</Name><Size>1</Size><Uuid>u</Uuid><Type>0</Type>"
                                       "<Index>0</Index><Partition><Name/><SystemName>s</SystemName><Size>1</Size>"
                                       "<FreeSize>0</FreeSize><Index>1</Index><InUse>0</InUse><Type>0</Type>"
                                       "<Logical>0</Logical><Active>0</Active>%1%2</Partition></HardDisk>")
                            .arg(Leaf(2), Leaf(3));
    ASSERT_EQ(0, disk.fromString(xml));
    const QString leafPartition = Warning("CHwHddPartition", "Partition");
    const QString leafSystem = Warning("CHwHddPartition", "SystemName");
    const QString leafFree = Warning("CHwHddPartition", "FreeSize");
    // The outer partition has all its fields and nested partitions, so it adds nothing. The six
    // warnings are three from leaf 2, then three from leaf 3, and within a leaf the missing
    // Partition is named first.
    EXPECT_EQ(QStringList({leafPartition, leafSystem, leafFree, leafPartition, leafSystem, leafFree}),
              disk.getWarnings());
    ASSERT_EQ(1, disk.m_lstPartition.size());
    // A FreeSize that is absent reads as -1, unlike one whose text does not fit, which reads as 0.
    EXPECT_EQ(-1, disk.m_lstPartition[0]->m_lstPartition[1]->getFreeSize());
    EXPECT_EQ(3u, disk.m_lstPartition[0]->m_lstPartition[1]->getIndex());

    // A disk without partitions is still read with success and only warns. Its Uuid from the text
    // replaces the one generated at construction.
    CHwHardDisk bare;
    ASSERT_EQ(0, bare.fromString(QStringLiteral("<HardDisk><Name>d</Name><Size>1</Size><Uuid>u</Uuid><Type>0</Type>"
                                                "<Index>0</Index></HardDisk>")));
    EXPECT_EQ(QStringList({Warning("CHwHardDisk", "Partition")}), bare.getWarnings());
    EXPECT_EQ(QStringLiteral("u"), bare.getUuid());
}

TEST(HostHardwareDisk, DeepFailureFailsTheDiskAndKeepsWhatWasRead)
{
    // The third level's second partition lacks Active.
    const QString broken = QStringLiteral("<Partition><Name/><Size>1</Size><Index>9</Index><InUse>0</InUse>"
                                          "<Type>0</Type><Logical>0</Logical></Partition>");
    // Partition 1 is complete, partition 2 holds 3, which holds 4 and the broken one, and 5
    // follows at the top level. The failure therefore has to climb from the third level through 3
    // and 2 to the disk.
    const QString xml =
        QStringLiteral("<HardDisk><Name>d</Name><Size>1</Size><Uuid>u</Uuid><Type>0</Type><Index>0</Index>%1"
                       "<Partition>%2<Partition>%3%4%5</Partition></Partition>%6</HardDisk>")
            .arg(Leaf(1), QString::fromLatin1(kLeaf).arg(2), QString::fromLatin1(kLeaf).arg(3), Leaf(4), broken,
                 Leaf(5));
    CHwHardDisk disk;
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG, disk.fromString(xml));
    EXPECT_EQ(MinOccurs("CHwHddPartition", "Active"), disk.getErrorMessage());
    // Only partition 1 remains: 2 is dropped because something inside it failed, and 5 comes too
    // late.
    ASSERT_EQ(1, disk.m_lstPartition.size()) << "the partitions after the failing one are not read";
    EXPECT_EQ(1u, disk.m_lstPartition[0]->getIndex());

    // The same failure seen from a partition as the root. Partition 3 goes as a whole, although
    // its first child, 4, was read without error.
    CHwHddPartition parent;
    EXPECT_EQ(VSO_ERR_PARSE_VM_CONFIG,
              parent.fromString(QStringLiteral("<Partition>%1<Partition>%2%3%4</Partition></Partition>")
                                    .arg(QString::fromLatin1(kLeaf).arg(2), QString::fromLatin1(kLeaf).arg(3),
                                         Leaf(4), broken)));
    ASSERT_EQ(0, parent.m_lstPartition.size()) << "the failing middle partition is deleted";
}

} // namespace
