// The GPT partition-type registry.
#include "GptPartitionTypes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
struct Row {
    const char* guid;
    int family;
    uint8_t mbrType;
    const char* name;
};
} // namespace

TEST(GptPartitionTypes, AnswersEveryRegisteredType)
{
    const Row rows[] = {
        {"{00000000-0000-0000-0000-000000000000}", 1, 0xFF, "Unused entry"},
        {"{024DEE41-33E7-11D3-9D69-0008C781F39F}", 1, 0xEE, "MBR partition scheme"},
        {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", 1, 0xEF, "EFI System Partition"},
        {"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", 8, 0xD8, "Data partition"},
        {"{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}", 2, 0x07, "Microsoft Reserved Partition"},
        {"{5808C8AA-7E8F-42E0-85D2-E1E90434CFB3}", 2, 0x07, "Logical Disk Manager metadata partition"},
        {"{AF9B60A0-1431-4F62-BC68-3311714A69AD}", 2, 0x07, "Logical Disk Manager data partition"},
        {"{75894C1E-3AEB-11D3-B7C1-7B03A0000000}", 3, 0xFF, "Data partition"},
        {"{E2A1E728-32E3-11D6-A682-7B03A0000000}", 3, 0xFF, "Service Partition"},
        {"{A19D880F-05FC-4D3B-A006-743F0F84911E}", 4, 0x83, "RAID partition"},
        {"{0657FD6D-A4AB-43C4-84E5-0933C84B4F4F}", 4, 0x82, "Swap partition"},
        {"{E6D6D379-F507-44C2-A23C-238F2A3DF928}", 4, 0x83, "Logical Volume Manager (LVM) partition"},
        {"{8DA63339-0007-60C0-C436-083AC8230908}", 4, 0x83, "Reserved"},
        {"{516E7CB4-6ECF-11D6-8FF8-00022D09712B}", 5, 0xFF, "Data partition"},
        {"{516E7CB5-6ECF-11D6-8FF8-00022D09712B}", 5, 0xFF, "Swap partition"},
        {"{516E7CB6-6ECF-11D6-8FF8-00022D09712B}", 5, 0xFF, "Unix File System (UFS) partition"},
        {"{516E7CB8-6ECF-11D6-8FF8-00022D09712B}", 5, 0xFF, "Vinum volume manager partition"},
        {"{48465300-0000-11AA-AA11-00306543ECAC}", 6, 0xAF, "Hierarchical File System (HFS+) partition"},
        {"{55465300-0000-11AA-AA11-00306543ECAC}", 6, 0xAF, "Apple UFS"},
        {"{52414944-0000-11AA-AA11-00306543ECAC}", 6, 0xAF, "Apple RAID partition"},
        {"{52414944-5F4F-11AA-AA11-00306543ECAC}", 6, 0xAF, "Apple RAID partition, offline"},
        {"{426F6F74-0000-11AA-AA11-00306543ECAC}", 6, 0xAF, "Apple Boot partition"},
        {"{4C616265-6C00-11AA-AA11-00306543ECAC}", 6, 0xAF, "Apple Label"},
        {"{5265636F-7665-11AA-AA11-00306543ECAC}", 6, 0xAF, "Apple TV Recovery partition"},
        {"{6A82CB45-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Boot partition"},
        {"{6A85CF4D-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Root partition"},
        {"{6A87C46F-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Swap partition"},
        {"{6A8B642B-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Backup partition"},
        {"{6A898CC3-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "/usr partition"},
        {"{6A8EF2E9-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "/var partition"},
        {"{6A90BA39-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "/home partition"},
        {"{6A9283A5-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "EFI_ALTSCTR"},
        {"{6A945A3B-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Reserved partition"},
        {"{6A9630D1-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Reserved partition"},
        {"{6A980767-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Reserved partition"},
        {"{6A96237F-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Reserved partition"},
        {"{6A8D2AC7-1DD2-11B2-99A6-080020736631}", 7, 0xFF, "Reserved partition"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.guid);
        const Uuid guid(row.guid);
        EXPECT_EQ(GptPartitionTypes::GetName(guid), QString(row.name));
        EXPECT_EQ(GptPartitionTypes::GetOsFamily(guid), row.family);
        EXPECT_EQ(GptPartitionTypes::GetMbrType(guid), row.mbrType);
    }
}

TEST(GptPartitionTypes, UnknownTypesGetTheDefaultAnswers)
{
    // The Linux file-system type is not in the registry.
    const Uuid linuxData("{0FC63DAF-8483-4772-8E79-3D69D8477DE4}");
    EXPECT_TRUE(GptPartitionTypes::GetName(linuxData).isEmpty());
    EXPECT_EQ(GptPartitionTypes::GetOsFamily(linuxData), -1);
    EXPECT_EQ(GptPartitionTypes::GetMbrType(linuxData), 0xFF);
}

TEST(GptPartitionTypes, OnDiskBytesOfTheBasicDataTypeMapToD8)
{
    // As a GPT entry stores it: the first three fields little-endian.
    const uint8_t raw[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    GUID guid;
    guid.Data1 = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
    guid.Data2 = static_cast<uint16_t>(raw[4] | (raw[5] << 8));
    guid.Data3 = static_cast<uint16_t>(raw[6] | (raw[7] << 8));
    std::copy(raw + 8, raw + 16, guid.Data4);
    EXPECT_EQ(GptPartitionTypes::GetMbrType(Uuid(guid)), 0xD8);
}

TEST(GptPartitionTypes, KnownGuidsLeaveOutFamilyOneInRegistryOrder)
{
    const QStringList guids = GptPartitionTypes::GetKnownGuids();
    ASSERT_EQ(guids.size(), 34);
    EXPECT_EQ(guids.first(), QString("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"));
    EXPECT_EQ(guids.last(), QString("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"));
    EXPECT_TRUE(std::is_sorted(guids.begin(), guids.end()));
    EXPECT_FALSE(guids.contains("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
    for (const QString& guid : guids)
        EXPECT_EQ(guid.size(), 36);
}
