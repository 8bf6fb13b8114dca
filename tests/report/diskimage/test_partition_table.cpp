// The partition table reader: tables made by sfdisk and sgdisk and read back by
// sfdisk as the oracle, malformed tables as byte patches against a known table,
// the numbering rules, and a mutation loop under the sanitizers.
#include "AlignedBuffer.h"
#include "DiskImagePlain.h"
#include "GptPartitionTypes.h"
#include "Partition.h"
#include "PartitionTable.h"
#include "platform/lasterror/LastError.h"
#include "report/diskimage/test_diskimage_support.h"

#include <QRegularExpression>

#include <cstring>
#include <map>

using namespace ditest;

namespace {

// 131072 sectors of 512 bytes. The "past the end" cases below choose their numbers against this
// limit.
constexpr uint64_t kDiskBytes = 64 * MiB;
constexpr uint64_t kDiskSectors = kDiskBytes / 512;
// MBR and GPT are the parent ids of records taken from the main tables. GPT is also the base of
// the keys of GPT entries, which start at GPT + 1, and EXT is the key of the first extended entry
// as well as the parent id of what its boot record holds.
constexpr uint32_t MBR = 0x88888888;
constexpr uint32_t GPT = 0x80000000;
constexpr uint32_t EXT = 0x10000000;

// The map is ordered by key, so a walk over it gives numbered partitions first, then extended
// entries from EXT, then GPT entries. The expected lists in the tests are written in that order.
typedef std::map<unsigned, CPartition::INFO> PartitionMap;

struct Read {
    VSO_RESULT m_Result = VSO_ERR_SUCCESS;
    PartitionMap m_Partitions;
};

// When the image does not open, the result is the code from Open and the map stays empty, so
// callers check m_Result before they look up a key.
Read Enumerate(const QString& path)
{
    Read read;
    CPlainImage image;
    read.m_Result = image.Open(path, DISK_OPEN_READ, 0);
    if (read.m_Result == VSO_ERR_SUCCESS)
        read.m_Result = CPartition::EnumeratePartitions(&image, &read.m_Partitions);
    return read;
}

// The partition number sfdisk gives a node ("disk.img5" -> 5).
uint32_t NodeNumber(const QString& node)
{
    // Takes just the digits at the end, so digits elsewhere in a path do no harm. A name without a
    // number at its end gives 0.
    const QRegularExpressionMatch m = QRegularExpression("(\\d+)$").match(node);
    return m.hasMatch() ? m.captured(1).toUInt() : 0;
}

void PutLe32(std::vector<uint8_t>& sector, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        sector[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Slots run from 0 to 3 at 446 + 16 * slot, so slot 1 starts at byte 462. The boot signature is
// written each time, which makes any sector with at least one entry a valid table sector. The old
// cylinder, head and sector bytes are left as they are.
void PutEntry(std::vector<uint8_t>& sector, int slot, uint8_t status, uint8_t type, uint32_t start, uint32_t count)
{
    const size_t at = 446 + 16 * slot;
    sector[at] = status;
    sector[at + 4] = type;
    PutLe32(sector, at + 8, start);
    PutLe32(sector, at + 12, count);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// A known MBR disk: a bootable primary, an extended partition with two logical
// partitions (EBRs at 4096 and 8192).
QString MakeKnownMbrDisk(const QString& path)
{
    // EXPECT is used here because the ASSERT macros of GoogleTest work only in functions that
    // return nothing.
    EXPECT_TRUE(MakeSparseFile(path, kDiskBytes));
    std::vector<uint8_t> mbr(512, 0), ebr1(512, 0), ebr2(512, 0);
    PutEntry(mbr, 0, 0x80, 0x83, 2048, 2048);
    PutEntry(mbr, 1, 0x00, 0x05, 4096, 16384);
    // A logical partition's start counts from its own boot record: 4096 + 2048 = 6144, and 2048
    // sectors end at 8191.
    PutEntry(ebr1, 0, 0, 0x83, 2048, 2048);
    // A link counts from the start of the extended partition, not from the record that holds it:
    // 4096 + 4096 = 8192. For the first record both bases are the same sector; in the second
    // record they differ.
    PutEntry(ebr1, 1, 0, 0x05, 4096, 6144);
    // Relative to its own record again: 8192 + 2048 = 10240, and 4096 sectors end at 14335.
    PutEntry(ebr2, 0, 0, 0x82, 2048, 4096);
    EXPECT_TRUE(RawWrite(path, 0, mbr.data(), 512));
    EXPECT_TRUE(RawWrite(path, 4096 * 512, ebr1.data(), 512));
    EXPECT_TRUE(RawWrite(path, 8192 * 512, ebr2.data(), 512));
    return path;
}

// A GPT disk by sgdisk with used entries in slots 0, 2 and 5.
bool MakeKnownGptDisk(const QString& path)
{
    if (!MakeSparseFile(path, kDiskBytes))
        return false;
    // sgdisk counts from 1, so numbers 1, 3 and 6 are slots 0, 2 and 5. The gaps let the tests
    // tell a running key from a slot index. The ranges are 2048 to 4095, 4096 to 8191 and 10240 to
    // 12287.
    return RunTool("sgdisk", {"-n", "1:2048:+1M", "-t", "1:EF00", "-c", "1:EFI", "-n", "3:4096:+2M", "-t", "3:0700",
                              "-c", "3:Data", "-n", "6:10240:+1M", "-t", "6:8200", "-c", "6:Swap", path})
               .m_ExitCode == 0;
}

class PartitionTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.Valid()); }
    TempFolder m_Dir;
};

// Each sfdisk partition is one of our records: same start, same true size, same type.
void ExpectMatchesOracle(const PartitionMap& partitions, const OracleTable& oracle)
{
    // The check goes one way only: each partition of the oracle needs a record, but records the
    // oracle lacks go unnoticed. The tests therefore check the keys or the number of records
    // themselves.
    for (const OraclePartition& p : oracle.m_Partitions) {
        SCOPED_TRACE(::testing::Message() << "partition at " << p.m_Start);
        int matches = 0;
        for (const auto& [key, info] : partitions) {
            // Sizes are compared through GetSectorCount and not through m_End, because m_End is
            // the last sector of an ordinary partition but one past the last sector of an extended
            // one.
            if (info.m_Start != p.m_Start || CPartition::GetSectorCount(info) != p.m_Size)
                continue;
            if (oracle.m_Label == "gpt") {
                if (!CPartition::IsGptEntry(info))
                    continue;
                // The text form of the GUID has braces round it; the 36 characters between them
                // are what sfdisk prints.
                EXPECT_EQ(info.m_TypeGuid.toString().mid(1, 36).toUpper(), p.m_Type);
                EXPECT_EQ(info.m_Name, p.m_Name);
                EXPECT_EQ(info.m_ParentId, GPT);
            } else {
                // A record at the right place with another type is passed over rather than
                // reported here. It shows up as a match count of 0 below.
                if (info.m_Type != p.m_Type.toUInt(nullptr, 16))
                    continue;
                EXPECT_EQ(info.m_Bootable != 0, p.m_bBootable);
            }
            ++matches;
        }
        EXPECT_EQ(matches, 1);
    }
}

} // namespace

TEST_F(PartitionTableTest, MbrWithAnExtendedChainReadsAsSfdiskSeesIt)
{
    VSO_REQUIRE_TOOL("sfdisk");
    VSO_REQUIRE_TOOL("sgdisk");
    const QString path = m_Dir.File("mbr.img");
    ASSERT_TRUE(MakeSparseFile(path, kDiskBytes));
    // Eight partitions: two primaries, the extended one, and five logical ones inside it. The
    // space left before each logical partition holds its boot record, and the last entry starts
    // after the extended partition ends at 55296, so it takes primary number 3.
    const QByteArray script =
        "label: dos\nunit: sectors\n"
        "start=2048, size=4096, type=83, bootable\n"
        "start=6144, size=49152, type=5\n"
        "start=8192, size=2048, type=83\n"
        "start=12288, size=4096, type=82\n"
        "start=18432, size=2048, type=7\n"
        "start=22528, size=8192, type=c\n"
        "start=32768, size=16384, type=83\n"
        "start=57344, size=8192, type=b\n";
    ASSERT_EQ(RunTool("sfdisk", {"--no-reread", "--no-tell-kernel", path}, script).m_ExitCode, 0);
    const OracleTable oracle = SfdiskJson(path);
    ASSERT_EQ(oracle.m_Label, "dos");
    ASSERT_EQ(oracle.m_Partitions.size(), 8u);

    const Read read = Enumerate(path);
    ASSERT_EQ(read.m_Result, VSO_ERR_SUCCESS);
    ExpectMatchesOracle(read.m_Partitions, oracle);

    // Keys: slots 1-4 (the extended and the empty slots use theirs up), logical
    // partitions from 5 in chain order, extended entries from 0x10000000.
    std::vector<unsigned> keys;
    for (const auto& [key, info] : read.m_Partitions)
        keys.push_back(key);
    // Twelve records against the oracle's eight: the four links that join the five boot records
    // have records of their own, EXT + 1 to EXT + 4, and sfdisk does not list them. Keys 2 and 4
    // are missing because the extended entry took slot 2 and slot 4 is empty.
    EXPECT_EQ(keys, (std::vector<unsigned>{1, 3, 5, 6, 7, 8, 9, EXT, EXT + 1, EXT + 2, EXT + 3, EXT + 4}));
    const PartitionMap& p = read.m_Partitions;
    EXPECT_EQ(p.at(1).m_ParentId, MBR);
    EXPECT_EQ(p.at(3).m_ParentId, MBR);
    EXPECT_EQ(p.at(EXT).m_ParentId, MBR);
    EXPECT_EQ(p.at(EXT).m_Start, 6144u);
    // The end of an extended partition is the sector after its last one, 55296 here. An ordinary
    // partition ends on its last sector, as the check of partition 5 shows with 10239.
    EXPECT_EQ(p.at(EXT).m_End, 6144u + 49152u);
    for (unsigned logical = 5; logical <= 9; ++logical) {
        SCOPED_TRACE(logical);
        // Each logical partition sits in the boot record the previous link pointed at.
        EXPECT_EQ(p.at(logical).m_ParentId, EXT + (logical - 5));
        EXPECT_EQ(p.at(logical).m_TableIndex, 0u);
        if (logical > 5) {
            // The links form a chain in which each one has the link before it as its parent. For
            // logical partition 7, its own parent is EXT + 2, and the parent of EXT + 2 is EXT +
            // 1.
            EXPECT_EQ(p.at(EXT + (logical - 5)).m_ParentId, EXT + (logical - 6));
            EXPECT_EQ(p.at(logical).m_TableLba, p.at(EXT + (logical - 5)).m_Start);
        }
    }
    EXPECT_EQ(p.at(1).m_Bootable, 1u);
    EXPECT_EQ(p.at(5).m_End, 8192u + 2048u - 1);
    for (const auto& [key, info] : p)
        EXPECT_FALSE(CPartition::IsGptEntry(info));
}

TEST_F(PartitionTableTest, GptWithNamedEntriesAndAnUnknownTypeReadsAsSfdiskSeesIt)
{
    VSO_REQUIRE_TOOL("sfdisk");
    VSO_REQUIRE_TOOL("sgdisk");
    const QString path = m_Dir.File("gpt.img");
    ASSERT_TRUE(MakeSparseFile(path, kDiskBytes));
    const QString unknown = "12345678-9ABC-4DEF-8123-456789ABCDEF";
    // Number 3 is left out on purpose, so that slot and key drift apart, and the type of number 4
    // is a made-up GUID that no list of known types has to contain.
    ASSERT_EQ(RunTool("sgdisk", {"-n", "1:2048:+4M", "-t", "1:EF00", "-c", "1:EFI system partition", "-n", "2:0:+8M",
                                 "-t", "2:8300", "-c", "2:Linux root", "-n", "4:0:+2M", "-t", "4:" + unknown, "-c",
                                 "4:Mystery \u00e9t\u00e9", "-n", "5:0:+1M", "-t", "5:0700", "-c", "5:Data", path})
                  .m_ExitCode,
              0);
    const OracleTable oracle = SfdiskJson(path);
    ASSERT_EQ(oracle.m_Label, "gpt");
    ASSERT_EQ(oracle.m_Partitions.size(), 4u);

    const Read read = Enumerate(path);
    ASSERT_EQ(read.m_Result, VSO_ERR_SUCCESS);
    ASSERT_EQ(read.m_Partitions.size(), 4u);
    ExpectMatchesOracle(read.m_Partitions, oracle);

    // Used entries count from 0x80000001 in array order; the slot is the table index.
    const uint8_t mbrTypes[] = {0xEF, 0xFF, 0xFF, 0xD8};
    unsigned key = GPT + 1;
    // The key goes up by one for each used entry whatever its slot. The third one is sgdisk's
    // number 4, so its key is GPT + 3 and its table index is 3.
    for (size_t i = 0; i < oracle.m_Partitions.size(); ++i, ++key) {
        SCOPED_TRACE(key);
        ASSERT_EQ(read.m_Partitions.count(key), 1u);
        const CPartition::INFO& info = read.m_Partitions.at(key);
        EXPECT_EQ(info.m_Start, oracle.m_Partitions[i].m_Start);
        EXPECT_EQ(info.m_TableIndex, NodeNumber(QString("x%1").arg(i == 0 ? 1 : i == 1 ? 2 : i == 2 ? 4 : 5)) - 1);
        EXPECT_EQ(info.m_TableLba, 2u);
        // GPT records keep their type in the GUID and leave the MBR type at zero. GetMbrType
        // translates the GUID, and both the Linux type and the made-up one come out as 0xFF.
        EXPECT_EQ(info.m_Type, 0u);
        EXPECT_EQ(info.m_Bootable, 0u);
        EXPECT_EQ(GptPartitionTypes::GetMbrType(info.m_TypeGuid), mbrTypes[i]);
    }
    EXPECT_EQ(read.m_Partitions.at(GPT + 3).m_Name, QString("Mystery \u00e9t\u00e9"));
}

TEST_F(PartitionTableTest, HybridTableKeepsTheMbrRecordOfEachSharedRange)
{
    VSO_REQUIRE_TOOL("sfdisk");
    VSO_REQUIRE_TOOL("sgdisk");
    const QString path = m_Dir.File("hybrid.img");
    ASSERT_TRUE(MakeSparseFile(path, kDiskBytes));
    // The -h option puts partitions 1 and 2 into the MBR as well, so two of the three ranges are
    // described twice on the disk.
    ASSERT_EQ(RunTool("sgdisk", {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:8300", "-n", "3:0:+4M",
                                 "-t", "3:8200", "-h", "1:2", path})
                  .m_ExitCode,
              0);
    const OracleTable oracle = SfdiskJson(path);
    ASSERT_EQ(oracle.m_Partitions.size(), 3u);
    const Read read = Enumerate(path);
    ASSERT_EQ(read.m_Result, VSO_ERR_SUCCESS);
    // Three records and not five: a range found in both tables is kept once.
    ASSERT_EQ(read.m_Partitions.size(), 3u);
    // The records have both MBR numbers and GPT keys here, so they are sorted by start to line up
    // with the oracle.
    std::map<uint64_t, CPartition::INFO> byStart;
    for (const auto& [key, info] : read.m_Partitions)
        byStart[info.m_Start] = info;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const OraclePartition& o = oracle.m_Partitions[i];
        ASSERT_EQ(byStart.count(o.m_Start), 1u);
        const CPartition::INFO& info = byStart[o.m_Start];
        EXPECT_EQ(CPartition::GetSectorCount(info), o.m_Size);
        // The first two are in the hybrid MBR too: their MBR records stay.
        EXPECT_EQ(CPartition::IsGptEntry(info), i == 2);
        EXPECT_EQ(info.m_ParentId, i == 2 ? GPT : MBR);
    }
    // Types from the MBR entries. The lookup by brackets would add an empty record for an unknown
    // start, but the loop above has already asserted that both starts exist.
    EXPECT_EQ(byStart[2048].m_Type, 0x07u);
    EXPECT_EQ(byStart[oracle.m_Partitions[1].m_Start].m_Type, 0x83u);
}

namespace {

// Offsets count bytes from the start of the image file, not from a sector or a table.
struct Patch {
    uint64_t m_Offset;
    std::vector<uint8_t> m_Bytes;
};

Patch Le32At(uint64_t offset, uint32_t value)
{
    return Patch{offset, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 24)}};
}
Patch ByteAt(uint64_t offset, uint8_t value) { return Patch{offset, {value}}; }
// Replaces all 16 bytes, so the boot flag is cleared too, and a type, start and count of 0 empty
// the slot. Unlike PutEntry it writes no signature, so the sector must already have one.
Patch EntryAt(uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t count)
{
    std::vector<uint8_t> bytes(16, 0);
    bytes[4] = type;
    for (int i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<uint8_t>(start >> (8 * i));
        bytes[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    return Patch{sector * 512 + 446 + 16 * slot, bytes};
}

// Offsets of the known MBR disk.
uint64_t MbrEntry(int slot, int field) { return 446 + 16 * slot + field; }
// Field 4 is the type, 8 the start and 12 the count. The start of the link in the first boot
// record is at 4096 * 512 + 446 + 16 + 8 = 2097622.
uint64_t EbrEntry(uint64_t ebr, int slot, int field) { return ebr * 512 + 446 + 16 * slot + field; }

struct Expected {
    unsigned m_Key;
    uint32_t m_Parent;
    uint64_t m_Start;
    uint64_t m_End;
};

// One table damaged in one way: the patches to make, the code to expect, and the records that must
// still come out, listed in key order.
struct MalformedCase {
    const char* m_Name;
    std::vector<Patch> m_Patches;
    VSO_RESULT m_Result;
    std::vector<Expected> m_Records;
    int m_Reads;  // sector reads the walk makes; -1 when not checked
};

// The ordinary records end on their last sector: 2048 + 2048 - 1 = 4095. The two extended ones end
// one past it: 4096 + 16384 = 20480 and 8192 + 6144 = 14336.
const std::vector<Expected> kKnownMbr = {
    {1, MBR, 2048, 4095}, {5, EXT, 6144, 8191}, {6, EXT + 1, 10240, 14335},
    {EXT, MBR, 4096, 20480}, {EXT + 1, EXT, 8192, 14336}};

void ApplyPatches(const QString& path, const std::vector<Patch>& patches)
{
    // Applied in list order, so a later patch wins where two of them overlap.
    for (const Patch& patch : patches)
        ASSERT_TRUE(RawWrite(path, patch.m_Offset, patch.m_Bytes.data(), patch.m_Bytes.size()));
}

// Counts the sector reads of the walk.
class CountingSyscalls : public CFileSyscalls {
public:
    ssize_t PRead(int fd, void* buf, size_t bytes, off_t offset) override
    {
        // Every read through the installed calls counts, whatever it is for. The object must
        // therefore be in place only while the walk runs.
        ++m_Reads;
        return CFileSyscalls::PRead(fd, buf, bytes, offset);
    }
    int m_Reads = 0;
};

void RunMalformedCases(const TempFolder& dir, const QString& base, const std::vector<MalformedCase>& cases)
{
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        // The index comes from the distance between the element's address and the start of the
        // vector, which works because the loop variable is a reference and not a copy.
        const QString path = dir.File(QString("case-%1.img").arg(&c - cases.data()));
        // QFile::copy does not overwrite, so a file left under this name would make the copy fail.
        QFile::remove(path);
        ASSERT_TRUE(QFile::copy(base, path));
        ApplyPatches(path, c.m_Patches);
        CPlainImage image;
        ASSERT_EQ(image.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        PartitionMap partitions;
        CountingSyscalls calls;
        VSO_RESULT result;
        {
            // Installed after Open, so reads made while opening are left out, and removed as soon
            // as the walk ends.
            ScopedSyscalls scoped(&calls);
            result = CPartition::EnumeratePartitions(&image, &partitions);
        }
        EXPECT_EQ(result, c.m_Result);
        if (c.m_Reads >= 0) {
            EXPECT_EQ(calls.m_Reads, c.m_Reads);
        }
        std::vector<Expected> got;
        for (const auto& [key, info] : partitions)
            got.push_back({key, info.m_ParentId, info.m_Start, info.m_End});
        // An ASSERT, because the loop below uses one index for both lists and would run past the
        // shorter one.
        ASSERT_EQ(got.size(), c.m_Records.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(got[i].m_Key);
            EXPECT_EQ(got[i].m_Key, c.m_Records[i].m_Key);
            EXPECT_EQ(got[i].m_Parent, c.m_Records[i].m_Parent);
            EXPECT_EQ(got[i].m_Start, c.m_Records[i].m_Start);
            EXPECT_EQ(got[i].m_End, c.m_Records[i].m_End);
        }
    }
}

} // namespace

TEST_F(PartitionTableTest, KnownMbrDiskIsWhatSfdiskReads)
{
    const QString path = MakeKnownMbrDisk(m_Dir.File("known.img"));
    // Without sfdisk only the comparison is left out; the fixed expectations below still run, so
    // the disk that the malformed cases build on is checked either way.
    if (!FindTool("sfdisk").isEmpty()) {
        const OracleTable oracle = SfdiskJson(path);
        ASSERT_EQ(oracle.m_Partitions.size(), 4u);
        const Read read = Enumerate(path);
        ExpectMatchesOracle(read.m_Partitions, oracle);
    }
    // Three reads: the MBR at sector 0 and the boot records at 4096 and 8192.
    RunMalformedCases(m_Dir, path, {{"as made", {}, VSO_ERR_SUCCESS, kKnownMbr, 3}});
}

TEST_F(PartitionTableTest, MalformedMbrTablesGiveTheSoundRecordsAndACode)
{
    const QString base = MakeKnownMbrDisk(m_Dir.File("base.img"));
    // A link of 0 leads back to 4096 + 0 = 4096, its own record. Repeated ranges add no records,
    // and the walk gives up with the cycle code after 500 reads. A link of 0xFFFFF000 comes to the
    // same end: 4096 + 0xFFFFF000 is 2^32, which wraps to 0, so the walk goes round through the
    // MBR. A link of 200000 lands at 204096, past the 131072 sectors, and is neither recorded nor
    // read.
    const std::vector<MalformedCase> cases = {
        {"boot record that links to itself",
         {Le32At(EbrEntry(4096, 1, 8), 0)},
         VSO_ERR_DISK_PARTITIONS_TABLE_CYCLE,
         {{1, MBR, 2048, 4095}, {5, EXT, 6144, 8191}, {EXT, MBR, 4096, 20480}, {EXT + 1, EXT, 4096, 10240}},
         500},
        {"boot record with four links to itself",
         {EntryAt(4096, 0, 5, 0, 6144), EntryAt(4096, 1, 5, 0, 6144), EntryAt(4096, 2, 0x0F, 0, 6144),
          EntryAt(4096, 3, 0x85, 0, 6144)},
         VSO_ERR_DISK_PARTITIONS_TABLE_CYCLE,
         {{1, MBR, 2048, 4095}, {EXT, MBR, 4096, 20480}, {EXT + 1, EXT, 4096, 10240}},
         500},
        {"two extended entries share one chain",
         {EntryAt(0, 2, 5, 4096, 16384)},
         VSO_ERR_SUCCESS,
         {{1, MBR, 2048, 4095}, {5, EXT, 6144, 8191}, {7, EXT + 2, 10240, 14335}, {EXT, MBR, 4096, 20480},
          {EXT + 2, EXT, 8192, 14336}},
         5},
        {"link past the end of the disk",
         {Le32At(EbrEntry(4096, 1, 8), 200000)},
         VSO_ERR_DISK_INVALID_FORMAT,
         {{1, MBR, 2048, 4095}, {5, EXT, 6144, 8191}, {EXT, MBR, 4096, 20480}},
         2},
        {"link that wraps around 32 bits",
         {Le32At(EbrEntry(4096, 1, 8), 0xFFFFF000u)},
         VSO_ERR_DISK_PARTITIONS_TABLE_CYCLE,
         {{1, MBR, 2048, 4095}, {5, EXT, 6144, 8191}, {EXT, MBR, 4096, 20480}, {EXT + 1, EXT, 0, 6144}},
         500},
        {"logical partition past the end of the disk",
         {Le32At(EbrEntry(8192, 0, 12), 200000)},
         VSO_ERR_DISK_INVALID_FORMAT,
         {{1, MBR, 2048, 4095}, {5, EXT, 6144, 8191}, {EXT, MBR, 4096, 20480}, {EXT + 1, EXT, 8192, 14336}},
         3},
        {"extended partition past the end of the disk",
         {Le32At(MbrEntry(1, 12), 0xFFFFFFFFu)},
         VSO_ERR_DISK_INVALID_FORMAT,
         {{1, MBR, 2048, 4095}},
         1},
        {"entry of no sectors",
         {Le32At(MbrEntry(0, 12), 0)},
         VSO_ERR_DISK_INVALID_FORMAT,
         {{5, EXT, 6144, 8191}, {6, EXT + 1, 10240, 14335}, {EXT, MBR, 4096, 20480}, {EXT + 1, EXT, 8192, 14336}},
         3},
        {"protective entry in a boot record is an ordinary partition",
         {ByteAt(EbrEntry(8192, 0, 4), 0xEE)},
         VSO_ERR_SUCCESS,
         kKnownMbr,
         3},
        {"slots 1 and 3",
         {EntryAt(0, 1, 0, 0, 0), EntryAt(0, 2, 0x83, 30000, 1000)},
         VSO_ERR_SUCCESS,
         {{1, MBR, 2048, 4095}, {3, MBR, 30000, 30999}},
         1},
        {"three entries of one range",
         {EntryAt(0, 1, 0x83, 2048, 2048), EntryAt(0, 2, 0x07, 2048, 2048)},
         VSO_ERR_SUCCESS,
         {{1, MBR, 2048, 4095}},
         1},
        {"protective entry pointing past the end of the disk",
         {EntryAt(0, 3, 0xEE, 500000, 1)},
         VSO_ERR_DISK_INVALID_FORMAT,
         kKnownMbr,
         3},
    };
    // Keys are used up even when no record is kept. An entry of no sectors in slot 0 leaves key 1
    // out, and the others keep their numbers. With two extended entries for one range, the
    // repeated link and logical partition take EXT + 1 and 6, so the next ones become EXT + 2 and
    // 7. That chain is read twice, which makes 1 + 2 + 2 = 5 reads. An entry past the end sets the
    // error code, but the sound records around it stay.
    RunMalformedCases(m_Dir, base, cases);
}

TEST_F(PartitionTableTest, MalformedGptHeadersAndEntriesGiveTheSoundRecordsAndACode)
{
    VSO_REQUIRE_TOOL("sfdisk");
    VSO_REQUIRE_TOOL("sgdisk");
    const QString base = m_Dir.File("gpt-base.img");
    ASSERT_TRUE(MakeKnownGptDisk(base));
    // The header is in sector 1 and the entry array starts in sector 2. In the header, byte 72
    // holds the first sector of the array, 80 the number of entries and 84 the size of one. In an
    // entry, byte 40 holds the last sector.
    const uint64_t header = 512;
    const uint64_t entries = 1024;
    // The keys are consecutive although the slots are 0, 2 and 5.
    const std::vector<Expected> known = {
        {GPT + 1, GPT, 2048, 4095}, {GPT + 2, GPT, 4096, 8191}, {GPT + 3, GPT, 10240, 12287}};
    // A good table takes three reads: MBR, header and array. Two reads mean that the walk stopped
    // at the header, and one that it never got there. The patches do not renew the checksums in
    // the header, so the rows that expect success rely on the reader not comparing them.
    const std::vector<MalformedCase> cases = {
        {"as made", {}, VSO_ERR_SUCCESS, known, 3},
        {"129 entries", {Le32At(header + 80, 129)}, VSO_ERR_OPERATION_FAILED, {}, 2},
        {"entry size below the fields", {Le32At(header + 84, 64)}, VSO_ERR_OPERATION_FAILED, {}, 2},
        {"entry size of 4 GiB", {Le32At(header + 84, 0xFFFFFFFFu)}, VSO_ERR_OPERATION_FAILED, {}, 2},
        {"entries of 256 bytes",
         {Le32At(header + 80, 64), Le32At(header + 84, 256)},
         VSO_ERR_SUCCESS,
         {{GPT + 1, GPT, 2048, 4095}, {GPT + 2, GPT, 4096, 8191}},
         3},
        {"no entries", {Le32At(header + 80, 0)}, VSO_ERR_SUCCESS, {}, 2},
        {"three entries: part of one sector", {Le32At(header + 80, 3)}, VSO_ERR_SUCCESS,
         {{GPT + 1, GPT, 2048, 4095}, {GPT + 2, GPT, 4096, 8191}}, 3},
        {"entry array past the end of the disk", {Le32At(header + 72, 200000)}, VSO_ERR_DISK_INVALID_FORMAT, {}, 2},
        {"entry array of the backup copy", {Le32At(header + 72, kDiskSectors - 33)}, VSO_ERR_SUCCESS, known, 3},
        {"entry array one sector past the end", {Le32At(header + 72, kDiskSectors - 31)}, VSO_ERR_DISK_INVALID_FORMAT,
         {}, 2},
        {"partition past the end of the disk",
         {Le32At(entries + 2 * 128 + 40, 1000000000u)},
         VSO_ERR_DISK_INVALID_FORMAT,
         {{GPT + 1, GPT, 2048, 4095}, {GPT + 3, GPT, 10240, 12287}},
         3},
        {"partition ending before it starts",
         {Le32At(entries + 40, 100)},
         VSO_ERR_DISK_INVALID_FORMAT,
         {{GPT + 2, GPT, 4096, 8191}, {GPT + 3, GPT, 10240, 12287}},
         3},
        {"wrong signature", {ByteAt(header, 'X')}, VSO_ERR_SUCCESS, {}, 2},
        {"header past the end of the disk", {Le32At(MbrEntry(0, 8), 500000)}, VSO_ERR_DISK_INVALID_FORMAT, {}, 1},
        {"hybrid entry of a GPT range", {EntryAt(0, 1, 0x0C, 4096, 4096)}, VSO_ERR_SUCCESS,
         {{2, MBR, 4096, 8191}, {GPT + 1, GPT, 2048, 4095}, {GPT + 3, GPT, 10240, 12287}}, 3},
    };
    // With entries of 256 bytes, old slot 2 becomes slot 1, and old slot 5 at byte 640 falls into
    // the second half of new slot 2, where it is not seen. The array takes 32 sectors: from
    // kDiskSectors - 33 it ends before the last sector, while from kDiskSectors - 31 it needs one
    // more than the disk has. A bad entry still uses up its key: when the second used entry is
    // refused, GPT + 1 and GPT + 3 remain.
    RunMalformedCases(m_Dir, base, cases);
}

TEST_F(PartitionTableTest, GptNameTakesAtMostThirtySixUnits)
{
    VSO_REQUIRE_TOOL("sfdisk");
    VSO_REQUIRE_TOOL("sgdisk");
    const QString path = m_Dir.File("names.img");
    ASSERT_TRUE(MakeKnownGptDisk(path));
    // The name field is 72 bytes, or 36 units of two bytes. The loop fills all of it and leaves no
    // terminator: unit 25 is Z, unit 26 is A again and unit 35 is J.
    std::vector<uint8_t> name(72);
    for (size_t i = 0; i < 72; i += 2) {
        name[i] = static_cast<uint8_t>('A' + i / 2 % 26);
        name[i + 1] = 0;
    }
    // The name starts at byte 56 of the entry and runs to byte 128, where the entry ends.
    ASSERT_TRUE(RawWrite(path, 1024 + 56, name.data(), name.size()));
    // The next entry's first bytes follow at once: they must not join the name.
    const Read read = Enumerate(path);
    ASSERT_EQ(read.m_Result, VSO_ERR_SUCCESS);
    const QString full = read.m_Partitions.at(GPT + 1).m_Name;
    EXPECT_EQ(full.size(), 36);
    EXPECT_EQ(full, QString("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ"));
    EXPECT_EQ(read.m_Partitions.at(GPT + 2).m_Name, QString("Data"));
    EXPECT_EQ(read.m_Partitions.at(GPT + 1).m_TypeGuid, Uuid("{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}"));
    EXPECT_EQ(GptPartitionTypes::GetMbrType(read.m_Partitions.at(GPT + 3).m_TypeGuid), 0x82);
    std::vector<uint32_t> indexes;
    for (const auto& [key, info] : read.m_Partitions)
        indexes.push_back(info.m_TableIndex);
    // Slot numbers, gaps included, while the keys of the same records run on without a gap.
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 2, 5}));
}

namespace {
class FailingReads : public CFileSyscalls {
public:
    explicit FailingReads(off_t at) : m_At(at) {}
    ssize_t PRead(int fd, void* buf, size_t bytes, off_t offset) override
    {
        // Only a read that starts exactly at this byte fails; one that merely covers it goes
        // through. The last error is set as well, since a real failed read would leave one behind.
        if (offset == m_At) {
            platform::SetLastError(platform::ERROR_IO_DEVICE);
            return -1;
        }
        return CFileSyscalls::PRead(fd, buf, bytes, offset);
    }
    off_t m_At;
};
} // namespace

TEST_F(PartitionTableTest, ReadFailuresOfTheChainEmptyTheMapWithTheReadsCode)
{
    const QString path = MakeKnownMbrDisk(m_Dir.File("failing.img"));
    // The first offset fails before anything is found. The second is the last boot record, reached
    // when several records have already been collected, so the empty map shows that they are
    // thrown away. A malformed table differs: its sound records are kept.
    for (off_t failing : {off_t{0}, off_t{8192 * 512}}) {
        SCOPED_TRACE(failing);
        CPlainImage image;
        ASSERT_EQ(image.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        // Put in place after Open, so that the failure hits the walk and not the opening of the
        // image.
        FailingReads calls(failing);
        ScopedSyscalls scoped(&calls);
        PartitionMap partitions;
        EXPECT_EQ(CPartition::EnumeratePartitions(&image, &partitions), VSO_ERR_DISK_READ_FAILED);
        EXPECT_TRUE(partitions.empty());
    }
    PartitionMap partitions;
    EXPECT_EQ(CPartition::EnumeratePartitions(nullptr, &partitions), VSO_ERR_DISK_INVALID_PARAMETERS);
}

TEST_F(PartitionTableTest, GptOfATwoTebibyteDiskReadsSixtyFourBitSectors)
{
    VSO_REQUIRE_TOOL("sfdisk");
    VSO_REQUIRE_TOOL("sgdisk");
    const QString path = m_Dir.File("big-gpt.img");
    ASSERT_TRUE(MakeSparseFile(path, 3 * TiB));
    // 2 TiB is exactly 2^32 sectors, so this start, 4303355904, does not fit in 32 bits. A reader
    // that cut it short would report 8388608.
    const uint64_t far = (2 * TiB + 4 * GiB) / 512;
    ASSERT_EQ(RunTool("sgdisk", {"-n", "1:2048:+1G", "-n", QString("2:%1:+1G").arg(far), "-n", "3:0:0", path})
                  .m_ExitCode,
              0);
    const OracleTable oracle = SfdiskJson(path);
    ASSERT_EQ(oracle.m_Partitions.size(), 3u);
    const Read read = Enumerate(path);
    ASSERT_EQ(read.m_Result, VSO_ERR_SUCCESS);
    ExpectMatchesOracle(read.m_Partitions, oracle);
    EXPECT_EQ(read.m_Partitions.at(GPT + 2).m_Start, far);
    EXPECT_GT(read.m_Partitions.at(GPT + 3).m_End, 0xFFFFFFFFull);
}

namespace {
// A disk in memory holding a few sectors of a real table; the rest reads zeros.
class MemoryDisk : public PartitionTable::ISectorSource {
public:
    typedef std::map<uint64_t, std::vector<uint8_t>> Sectors;
    // Keeps a reference to the caller's map and no copy, so the map has to outlive the disk.
    MemoryDisk(const Sectors& sectors, uint64_t count) : m_Sectors(sectors), m_Count(count) {}
    VSO_RESULT ReadSectors(void* buffer, uint32_t bytes, uint64_t sector) override
    {
        ++m_Reads;
        // The sector is compared with the count first, so the subtraction cannot go below zero,
        // and no sum of sector and length is formed that could overflow. A bad request is counted
        // as well as refused, because the walk could otherwise hide it behind an error code.
        if (bytes % 512 != 0 || sector >= m_Count || bytes / 512 > m_Count - sector) {
            ++m_OutOfBounds;
            return VSO_ERR_DISK_READ_FAILED;
        }
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // The whole buffer is cleared first, so sectors the map does not hold read as zeros.
        std::memset(out, 0, bytes);
        for (uint32_t i = 0; i < bytes / 512; ++i) {
            const auto it = m_Sectors.find(sector + i);
            if (it != m_Sectors.end())
                std::memcpy(out + 512 * i, it->second.data(), 512);
        }
        return VSO_ERR_SUCCESS;
    }
    const Sectors& m_Sectors;
    uint64_t m_Count;
    int m_Reads = 0;
    int m_OutOfBounds = 0;
};
} // namespace

TEST_F(PartitionTableTest, MutatedTablesNeverReadOutsideTheDisk)
{
    const QString path = MakeKnownMbrDisk(m_Dir.File("mutate.img"));
    MemoryDisk::Sectors table;
    // Sectors 1 and 2 are still empty on this MBR disk. Reading them in gives the map full
    // 512-byte sectors, which the lines below can fill in place.
    for (uint64_t sector : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{4096}, uint64_t{8192}})
        table[sector] = RawRead(path, sector * 512, 512);
    // A GPT header and array at sectors 1 and 2, announced by a protective entry.
    PutEntry(table[0], 3, 0, 0xEE, 1, 100);
    std::memcpy(table[1].data(), "EFI PART", 8);
    PutLe32(table[1], 72, 2);
    PutLe32(table[1], 80, 4);
    PutLe32(table[1], 84, 128);
    // One byte of the type GUID that is not zero makes the entry count as used; the range is 30000
    // to 30999.
    table[2][0] = 0xAA;
    PutLe32(table[2], 32, 30000);
    PutLe32(table[2], 40, 30999);

    // Each pair is a sector and the first of the 64 bytes that may change. From 446 that reaches
    // byte 509, just short of the boot signature, so the damaged sectors still pass as tables and
    // the walk goes on into them.
    const std::pair<uint64_t, size_t> interesting[] = {{0, 446}, {1, 72}, {2, 0}, {2, 32}, {4096, 446}, {8192, 446}};
    // A fixed seed makes every run repeat the same rounds, so the round number in a failure
    // message is enough to find the case again.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        // Each round damages a fresh copy, so changes do not add up from round to round.
        MemoryDisk::Sectors mutated = table;
        const int flips = 1 + random() % 6;
        for (int f = 0; f < flips; ++f) {
            const auto& [sector, base] = interesting[random() % (sizeof(interesting) / sizeof(interesting[0]))];
            mutated[sector][base + random() % 64] = static_cast<uint8_t>(random());
        }
        MemoryDisk disk(mutated, kDiskSectors);
        std::map<uint32_t, PartitionTable::Record> records;
        PartitionTable::Walk(disk, kDiskSectors, &records);
        ASSERT_EQ(disk.m_OutOfBounds, 0) << "round " << round;
        // 500 reads is where the walk of a chain gives up, and the GPT header and entry array add
        // one each.
        ASSERT_LE(disk.m_Reads, 502) << "round " << round;
        for (const auto& [key, record] : records) {
            ASSERT_LE(record.m_Start, record.m_End) << "round " << round;
            // Equality is allowed because the end of an extended partition is one past its last
            // sector and may equal the size of the disk.
            ASSERT_LE(record.m_End, kDiskSectors) << "round " << round;
        }
    }
}

namespace {

// A disk of 4096-byte logical sectors partitioned by fdisk's `commands`.
bool MakeLargeSectorDisk(const QString& path, const QByteArray& commands)
{
    return MakeSparseFile(path, kDiskBytes) && RunTool("fdisk", {"-b", "4096", path}, commands).m_ExitCode == 0;
}

// fdisk's view of a 4096-byte-sector disk, places and sizes in 512-byte sectors.
std::vector<std::pair<uint64_t, uint64_t>> LargeSectorOracle(const QString& path)
{
    std::vector<std::pair<uint64_t, uint64_t>> places;
    const ToolResult run = RunTool("fdisk", {"-b", "4096", "-l", "-o", "Start,Sectors", path});
    bool table = false;
    // Lines count only after the "Start Sectors" heading has been seen, so a two-word line in the
    // text above the table is not taken for a partition.
    for (const QString& line : QString::fromUtf8(run.m_Out).split('\n')) {
        const QStringList fields = line.simplified().split(' ');
        if (fields.size() == 2 && fields[0] == "Start") {
            table = true;
            continue;
        }
        if (table && fields.size() == 2)
            places.emplace_back(fields[0].toULongLong() * 8, fields[1].toULongLong() * 8);
    }
    return places;
}

// Compares places and sizes only, since the oracle gives no types. Exactly one record must fit
// each place, and further records, such as the links between boot records, are ignored.
void ExpectPlaces(const PartitionMap& partitions, const std::vector<std::pair<uint64_t, uint64_t>>& places)
{
    for (const auto& [start, size] : places) {
        SCOPED_TRACE(::testing::Message() << "partition at " << start);
        EXPECT_EQ(std::count_if(partitions.begin(), partitions.end(),
                                [&](const auto& p) {
                                    return p.second.m_Start == start && CPartition::GetSectorCount(p.second) == size;
                                }),
                  1);
    }
}

// Each string is typed into fdisk, one answer a line, and "w" writes the table at the end. Starts
// are in 4096-byte sectors, so 256 must be reported as 256 * 8 = 2048.
const char* const kLargeSectorCommands[] = {
    // GPT: two partitions.
    "g\nn\n1\n256\n+1023\nn\n2\n1280\n+4095\nw\n",
    // MBR: a primary, an extended one with two logical ones.
    "o\nn\np\n1\n256\n+1023\nn\ne\n2\n1280\n+8191\nn\nl\n1536\n+1023\nn\nl\n2816\n+511\nw\n",
};

} // namespace

TEST_F(PartitionTableTest, TablesOfFourKibibyteSectorsReadInThatUnit)
{
    VSO_REQUIRE_TOOL("fdisk");
    for (const char* commands : kLargeSectorCommands) {
        SCOPED_TRACE(commands);
        const QString path = m_Dir.File("large-sectors.img");
        QFile::remove(path);
        ASSERT_TRUE(MakeLargeSectorDisk(path, commands));
        const auto oracle = LargeSectorOracle(path);
        ASSERT_GE(oracle.size(), 2u);
        CPlainImage image;
        ASSERT_EQ(image.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        PartitionMap partitions;
        // The last argument sets the unit in which the table is read. The records still come out
        // in 512-byte sectors, which is why the oracle multiplies by 8.
        ASSERT_EQ(CPartition::EnumeratePartitions(&image, &partitions, 4096), VSO_ERR_SUCCESS);
        ExpectPlaces(partitions, oracle);
        // Read in 512-byte sectors the same disk shows no GPT, and MBR places 8 times off.
        PartitionMap wrong;
        // The result is not looked at, because the outcome differs between the two tables. What
        // matters is that the first partition does not appear at its true place and size.
        CPartition::EnumeratePartitions(&image, &wrong, 512);
        for (const auto& [key, info] : wrong)
            EXPECT_FALSE(info.m_Start == oracle[0].first && CPartition::GetSectorCount(info) == oracle[0].second);
    }
}

TEST_F(PartitionTableTest, ALoopDeviceOfFourKibibyteSectorsTellsItsSectorSize)
{
    VSO_REQUIRE_TOOL("fdisk");
    VSO_REQUIRE_TOOL("losetup");
    const QString path = m_Dir.File("loop.img");
    ASSERT_TRUE(MakeLargeSectorDisk(path, kLargeSectorCommands[0]));
    const ToolResult attach = RunTool("losetup", {"--sector-size", "4096", "--find", "--show", path});
    // Attaching a loop device takes rights that the user running the tests may not have, so a
    // failure here skips the test instead of failing it.
    if (attach.m_ExitCode != 0)
        GTEST_SKIP() << "loop devices not permitted here";
    const QString device = QString::fromUtf8(attach.m_Out).trimmed();
    const auto oracle = LargeSectorOracle(path);
    IDiskImage* image = IDiskImage::OpenImage(device, DISK_OPEN_READ, DISK_TYPE_PHYSICAL, 0, nullptr);
    PartitionMap partitions;
    // Starts as a failure, so that an image that did not open cannot pass for a good read.
    VSO_RESULT result = VSO_ERR_FAILURE;
    if (image) {
        // No sector size is passed, unlike in the test above: the reader has to get 4096 from the
        // device itself for the places to agree.
        result = CPartition::EnumeratePartitions(image, &partitions);
        image->Release();
    }
    // The device is detached before the first ASSERT. A failed ASSERT leaves the test at once, and
    // the loop device would stay attached to the system.
    RunTool("losetup", {"--detach", device});
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(result, VSO_ERR_SUCCESS);
    ExpectPlaces(partitions, oracle);
}
