#pragma once
// The partition table reader: one record per partition table entry of a disk
// open as an IDiskImage, keyed by partition number:
//   1..4            the slots of the master boot record (empty, protective and
//                   extended slots use up their number too)
//   5..             ordinary entries of extended boot records, in walk order
//   0x10000000..    extended entries (types 5, 0x0F, 0x85), in the order met
//   0x80000001..    used GPT entries, in array order
#include "DiskImage.h"
#include "PartitionTable.h"
#include "Uuid.h"

#include <QString>

#include <map>

class CPartition {
public:
    struct INFO {
        // 0x88888888 for entries of the master boot record, 0x80000000 for GPT
        // entries, otherwise the key of the extended entry whose table holds it.
        uint32_t m_ParentId = 0;
        uint64_t m_Start = 0;
        // The last sector; for extended entries start + count.
        uint64_t m_End = 0;
        uint32_t m_Bootable = 0;
        uint32_t m_Type = 0;
        Uuid m_TypeGuid;  // null for MBR entries
        uint64_t m_TableLba = 0;
        uint32_t m_TableIndex = 0;
        QString m_Name;
    };
    typedef PartitionTable::Entry ENTRY;

    // Reads the tables with the image's Read into `partitions` (expected empty).
    // A table that is malformed or points outside the disk gives the records that
    // are sound and a result code; the caller may use whatever the map holds.
    // The tables count in the disk's logical sectors: a physical disk says how
    // large they are, any other image has 512-byte ones. Starts, ends and table
    // places of the records are in 512-byte sectors either way.
    static VSO_RESULT EnumeratePartitions(IDiskImage* image, std::map<unsigned, INFO>* partitions);
    // The same for a disk whose logical sectors are `sectorSize` bytes (a multiple of 512).
    static VSO_RESULT EnumeratePartitions(IDiskImage* image, std::map<unsigned, INFO>* partitions,
                                          uint32_t sectorSize);
    static bool IsGptEntry(const INFO& info);
    // The sectors the partition covers (extended entries keep their end one past).
    static uint64_t GetSectorCount(const INFO& info);
};
