// GPT partition types as the host report meets them: partitions made by sgdisk
// on a real image file, read back through the partition reader, and named,
// sorted into families and given MBR types from the GUID bytes on the disk.
#include "DiskImagePlain.h"
#include "GptPartitionTypes.h"
#include "Partition.h"
#include "report/diskimage/test_diskimage_support.h"

#include <map>

using namespace ditest;

namespace {

constexpr uint64_t kDiskBytes = 64 * MiB;

typedef std::map<unsigned, CPartition::INFO> PartitionMap;

class GptTypesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.Valid());
        VSO_REQUIRE_TOOL("sgdisk");
    }

    // A GPT disk whose partition n (from 1) has the type `types[n - 1]`, one MiB each.
    PartitionMap MakeDisk(const QStringList& types)
    {
        const QString path = m_Dir.File(QString("gpt%1.img").arg(m_Disks++));
        EXPECT_TRUE(MakeSparseFile(path, kDiskBytes));
        QStringList args;
        for (int i = 0; i < types.size(); ++i)
            args << "-n" << QString("%1:%2:+1M").arg(i + 1).arg(2048 * (i + 1)) << "-t"
                 << QString("%1:%2").arg(i + 1).arg(types[i]);
        const ToolResult made = RunTool("sgdisk", args << path);
        EXPECT_EQ(made.m_ExitCode, 0) << made.m_Err.constData();
        PartitionMap parts;
        CPlainImage image;
        EXPECT_EQ(image.Open(path, DISK_OPEN_READ, 0), VSO_ERR_SUCCESS);
        EXPECT_EQ(CPartition::EnumeratePartitions(&image, &parts), VSO_ERR_SUCCESS);
        return parts;
    }

    // The partition in entry slot `slot` (from 0).
    static const CPartition::INFO* Slot(const PartitionMap& parts, uint32_t slot)
    {
        for (const auto& [key, info] : parts)
            if (CPartition::IsGptEntry(info) && info.m_TableIndex == slot)
                return &info;
        return nullptr;
    }

    TempFolder m_Dir;
    int m_Disks = 0;
};

} // namespace

TEST_F(GptTypesTest, PartitionsOfEachFamilyAreNamedFromTheirTypeOnTheDisk)
{
    // sgdisk's own short codes: the GUID bytes on the disk are its, not ours.
    struct Case {
        const char* code;
        const char* name;
        int family;
        uint8_t mbrType;
    };
    const Case cases[] = {
        {"EF00", "EFI System Partition", 1, 0xEF},
        {"0700", "Data partition", 8, 0xD8},
        {"0C01", "Microsoft Reserved Partition", 2, 0x07},
        {"4201", "Logical Disk Manager metadata partition", 2, 0x07},
        {"8200", "Swap partition", 4, 0x82},
        {"FD00", "RAID partition", 4, 0x83},
        {"8E00", "Logical Volume Manager (LVM) partition", 4, 0x83},
        {"A503", "Unix File System (UFS) partition", 5, 0xFF},
        {"A502", "Swap partition", 5, 0xFF},
        {"AF00", "Hierarchical File System (HFS+) partition", 6, 0xAF},
        {"AB00", "Apple Boot partition", 6, 0xAF},
        {"BF01", "/usr partition", 7, 0xFF},
        {"BF02", "Swap partition", 7, 0xFF},
        // Not in the registry: no name, no family, no MBR type.
        {"8300", "", -1, 0xFF},
        {"8304", "", -1, 0xFF},
    };
    QStringList codes;
    for (const Case& c : cases)
        codes << c.code;
    const PartitionMap parts = MakeDisk(codes);
    for (uint32_t slot = 0; slot < std::size(cases); ++slot) {
        const Case& c = cases[slot];
        SCOPED_TRACE(c.code);
        const CPartition::INFO* info = Slot(parts, slot);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(GptPartitionTypes::GetName(info->m_TypeGuid), QString(c.name));
        EXPECT_EQ(GptPartitionTypes::GetOsFamily(info->m_TypeGuid), c.family);
        EXPECT_EQ(GptPartitionTypes::GetMbrType(info->m_TypeGuid), c.mbrType);
    }
}

TEST_F(GptTypesTest, EveryKnownGuidWrittenToADiskReadsBackAsKnown)
{
    const QStringList known = GptPartitionTypes::GetKnownGuids();
    ASSERT_FALSE(known.isEmpty());
    const PartitionMap parts = MakeDisk(known);
    for (int slot = 0; slot < known.size(); ++slot) {
        SCOPED_TRACE(known[slot].toStdString());
        const CPartition::INFO* info = Slot(parts, static_cast<uint32_t>(slot));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_TypeGuid.toString().toUpper().remove('{').remove('}'), known[slot]);
        EXPECT_FALSE(GptPartitionTypes::GetName(info->m_TypeGuid).isEmpty());
        // The list leaves out the family of the partitioning scheme's own types.
        EXPECT_GT(GptPartitionTypes::GetOsFamily(info->m_TypeGuid), 1);
    }
    // Those of the scheme itself are named but not listed.
    const PartitionMap efi = MakeDisk({"EF00"});
    const CPartition::INFO* info = Slot(efi, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(known.contains(info->m_TypeGuid.toString().toUpper().remove('{').remove('}')));
}
