/*
 * Feeds a disk image to the partition table walk and turns the records found into the caller's
 * INFO map under the same keys. The two-argument call picks the logical sector size and hands over
 * to the three-argument one, which learns the disk size, runs the walk and copies its map. The
 * helpers at the end interpret the resulting INFO entries.
 */
#include "Partition.h"

#include "RealHdd.h"

namespace {

class ImageSectors : public PartitionTable::ISectorSource {
public:
    explicit ImageSectors(IDiskImage* image) : m_pImage(image) {}
    VSO_RESULT ReadSectors(void* buffer, uint32_t bytes, uint64_t sector) override
    {
        return m_pImage->Read(buffer, bytes, sector);
    }

private:
    IDiskImage* m_pImage;
};

// The first three fields are little-endian and the last eight bytes keep their order, so raw bytes
// 01 02 03 04 give a Data1 of 0x04030201.
Uuid TypeGuidOf(const uint8_t* raw)
{
    GUID guid;
    guid.Data1 = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
    guid.Data2 = static_cast<uint16_t>(raw[4] | (raw[5] << 8));
    guid.Data3 = static_cast<uint16_t>(raw[6] | (raw[7] << 8));
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = raw[8 + i];
    return Uuid(guid);
}

} // namespace

VSO_RESULT CPartition::EnumeratePartitions(IDiskImage* image, std::map<unsigned, INFO>* partitions)
{
    // A null image casts to null too, and the call below rejects it.
    const CPhysicalHdd* disk = dynamic_cast<const CPhysicalHdd*>(image);
    return EnumeratePartitions(image, partitions, disk ? disk->GetLogicalSectorSize() : SECTOR_SIZE);
}

VSO_RESULT CPartition::EnumeratePartitions(IDiskImage* image, std::map<unsigned, INFO>* partitions,
                                           uint32_t sectorSize)
{
    if (!image || !partitions)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    DiskParameters params;
    // Without parameters the size is 0, which the walk takes as unknown, so ranges are not held
    // against it.
    const uint64_t diskSectors = VSO_SUCCEEDED(image->GetParameters(&params)) ? params.m_Sectors : 0;

    ImageSectors source(image);
    std::map<uint32_t, PartitionTable::Record> records;
    const VSO_RESULT result = PartitionTable::Walk(source, diskSectors, &records, sectorSize);
    for (const auto& [key, record] : records) {
        INFO info;
        info.m_ParentId = record.m_ParentId;
        info.m_Start = record.m_Start;
        info.m_End = record.m_End;
        info.m_Bootable = record.m_Bootable;
        info.m_Type = record.m_Type;
        if (record.m_ParentId == PartitionTable::kGptParent)
            info.m_TypeGuid = TypeGuidOf(record.m_TypeGuid);
        info.m_TableLba = record.m_TableLba;
        info.m_TableIndex = record.m_TableIndex;
        info.m_Name = QString::fromUtf16(record.m_Name.data(), static_cast<qsizetype>(record.m_Name.size()));
        partitions->emplace(key, info);
    }
    return result;
}

bool CPartition::IsGptEntry(const INFO& info) { return !info.m_TypeGuid.isNull(); }

uint64_t CPartition::GetSectorCount(const INFO& info)
{
    if (info.m_End < info.m_Start)
        return 0;
    // Start 2048 and end 4096 make 2048 sectors for an extended entry but 2049 for an ordinary
    // one.
    if (!IsGptEntry(info) && PartitionTable::IsExtendedType(info.m_Type))
        return info.m_End - info.m_Start;
    return info.m_End - info.m_Start + 1;
}
