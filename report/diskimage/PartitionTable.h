#pragma once
// The partition-table walk (MBR, extended chain, GPT) on plain types, so that it
// can be built and fuzzed without Qt. CPartition (Partition.h) is the library's
// interface to it.
//
// Every sector read is checked against the size of the disk first, so a table
// that points outside the disk never makes the walk read there: such entries
// make no record (they still use up their number, so the numbers of the sound
// entries do not depend on them) and the walk answers VSO_ERR_DISK_INVALID_FORMAT
// where it would otherwise answer success.
#include "VsoResult.h"

#include <cstdint>
#include <map>
#include <string>

namespace PartitionTable {

inline constexpr uint32_t kMbrParent = 0x88888888;
inline constexpr uint32_t kGptParent = 0x80000000;
inline constexpr uint32_t kFirstLogicalKey = 5;
inline constexpr uint32_t kFirstExtendedKey = 0x10000000;
inline constexpr uint32_t kMaxSteps = 500;
inline constexpr uint32_t kMaxGptEntries = 128;
inline constexpr uint32_t kMinGptEntrySize = 128;
inline constexpr uint64_t kMaxGptArrayBytes = 0x100000;
inline constexpr uint32_t kGptNameUnits = 36;

// One partition table entry.
struct Record {
    uint32_t m_ParentId = 0;
    uint64_t m_Start = 0;
    // The last sector; for extended entries start + count.
    uint64_t m_End = 0;
    uint32_t m_Bootable = 0;
    uint32_t m_Type = 0;
    // The GPT type GUID as the entry stores it (first three fields little-endian); zeros for MBR entries.
    uint8_t m_TypeGuid[16] = {};
    uint64_t m_TableLba = 0;
    uint32_t m_TableIndex = 0;
    std::u16string m_Name;
};

// A boot record still to be read.
struct Entry {
    uint64_t m_Lba;
    uint32_t m_ParentId;
    uint64_t m_ExtendedBase;
};

// Where the walk reads sectors from. The buffer is page-aligned and `bytes` a
// multiple of 512.
class ISectorSource {
public:
    virtual VSO_RESULT ReadSectors(void* buffer, uint32_t bytes, uint64_t sector) = 0;

protected:
    ~ISectorSource() = default;
};

bool IsExtendedType(uint32_t type);

// Adds the records of the disk's tables to `records` (expected empty). The disk
// has `diskSectors` sectors of 512 bytes; 0 when that is not known (reads are
// then not checked). The tables count in the disk's logical sectors of
// `sectorSize` bytes (a multiple of 512); the records count in 512-byte sectors.
VSO_RESULT Walk(ISectorSource& source, uint64_t diskSectors, std::map<uint32_t, Record>* records,
                uint32_t sectorSize = 512);

} // namespace PartitionTable
