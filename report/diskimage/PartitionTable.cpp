/*
 * Walks the boot records of a disk from sector 0, then the GPT if the first record points to one,
 * and collects a record for each sound entry. Extended entries put further boot records on a work
 * queue, which Run empties before it reads the GPT, so both kinds of table land in one map that is
 * then cleared of duplicate ranges. Tables are parsed and checked in logical sectors, and records
 * are scaled to 512-byte sectors just before they are stored. An unsound entry is dropped and
 * remembered, which turns an otherwise successful result into a format error.
 */
#include "PartitionTable.h"

#include "AlignedBuffer.h"
#include "Logging.h"

#include <cinttypes>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

namespace PartitionTable {

namespace {

constexpr const char* kCategory = "dimg";
constexpr const char* kFunction = "CPartition::EnumeratePartitions";
constexpr uint32_t kSector = 512;
constexpr uint32_t kEntriesOffset = 446;
constexpr uint8_t kProtectiveType = 0xEE;

// The top byte is widened to unsigned first, because a value of 0x80 or more would otherwise be
// shifted into the sign bit of an int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Serves one walk only: the key counters and flags get their start values from the member
// initialisers and Run does not reset them.
class Walker {
public:
    Walker(ISectorSource& source, uint64_t diskSectors, std::map<uint32_t, Record>* records, uint32_t sectorSize)
        : m_Source(source), m_DiskSectors(diskSectors), m_Records(*records), m_SectorSize(sectorSize),
          m_Unit(sectorSize / kSector)
    {
    }

    VSO_RESULT Run();

private:
    // `lba` and `count` in logical sectors.
    bool InDisk(uint64_t lba, uint64_t count) const
    {
        // The products below must not wrap, even when the disk size is unknown and nothing else is
        // checked.
        if (lba > UINT64_MAX / m_Unit || count > UINT64_MAX / m_Unit)
            return false;
        // The first test keeps the subtraction from going below zero. With 1000 sectors and a unit
        // of 8, a range at 100 may have 25 sectors (800 + 200) but not 26.
        return m_DiskSectors == 0 || (lba * m_Unit < m_DiskSectors && count * m_Unit <= m_DiskSectors - lba * m_Unit);
    }
    // A record in logical sectors, made one in 512-byte sectors.
    void Scale(Record* record, bool extended) const
    {
        if (m_Unit == 1)
            return;
        // The count is taken before the start changes, and the end is rebuilt from it rather than
        // multiplied. With a unit of 8, sectors 10 to 19 become 80 to 159, whereas scaling the end
        // itself would give 152 and lose the tail.
        const uint64_t count = extended ? record->m_End - record->m_Start : record->m_End - record->m_Start + 1;
        record->m_Start *= m_Unit;
        record->m_End = extended ? record->m_Start + count * m_Unit : record->m_Start + count * m_Unit - 1;
        record->m_TableLba *= m_Unit;
    }
    void Outside(const char* what, uint64_t lba, uint64_t count)
    {
        VSO_LOG(kCategory, DBG_FATAL, kFunction, "%s at sector %" PRIu64 " (%" PRIu64 " sectors) lies outside the disk of %" PRIu64
                " sectors", what, lba, count, m_DiskSectors);
        m_bUnsound = true;
    }
    void ReadBootRecord(const Entry& entry, const uint8_t* sector);
    // false when the walk must end at once with `*result`.
    bool ReadGpt(VSO_RESULT* result);
    void RemoveDuplicates();

    ISectorSource& m_Source;
    const uint64_t m_DiskSectors;
    std::map<uint32_t, Record>& m_Records;
    const uint32_t m_SectorSize;
    const uint64_t m_Unit;
    AlignedBuffer m_Buffer;
    std::deque<Entry> m_Work;
    // Next number for an ordinary entry. The master record uses up four whatever its slots hold,
    // so the first logical partition gets 5.
    uint32_t m_Slot = 1;
    uint32_t m_Link = kFirstExtendedKey;
    // Sector of the GPT header as the protective entry gives it; 0 means there is no GPT to read.
    uint64_t m_Protective = 0;
    bool m_bFirst = true;
    bool m_bUnsound = false;
};

void Walker::ReadBootRecord(const Entry& entry, const uint8_t* sector)
{
    const bool master = entry.m_Lba == 0;
    for (uint32_t j = 0; j < 4; ++j) {
        const uint8_t* raw = sector + kEntriesOffset + 16 * j;
        const uint8_t type = raw[4];
        const uint32_t start = Le32(raw + 8);
        const uint32_t count = Le32(raw + 12);
        if (type == 0) {
            if (master)
                ++m_Slot;
            continue;
        }
        // Only the first boot record read can announce a GPT; in later ones this type is treated
        // as an ordinary partition.
        if (type == kProtectiveType && m_bFirst) {
            m_Protective = start;
            if (master)
                ++m_Slot;
            continue;
        }

        Record record;
        record.m_ParentId = entry.m_ParentId;
        record.m_Type = type;
        record.m_TableLba = entry.m_Lba;
        record.m_TableIndex = j;
        record.m_Bootable = raw[0] != 0 ? 1 : 0;
        // Boot record sector numbers are 32-bit.
        record.m_Start = static_cast<uint32_t>(start + static_cast<uint32_t>(entry.m_Lba));
        record.m_End = record.m_Start + count - 1;

        uint32_t key = 0;
        bool sound = count != 0;
        if (IsExtendedType(type)) {
            // The key is taken before the range is checked, so a rejected entry leaves a gap and
            // the keys of later ones do not depend on its soundness.
            key = m_Link++;
            Entry next;
            next.m_ParentId = key;
            if (master) {
                next.m_Lba = next.m_ExtendedBase = record.m_Start;
                ++m_Slot;
            } else {
                // Links between extended boot records count from the outermost extended partition.
                next.m_ExtendedBase = entry.m_ExtendedBase;
                // With the outermost extended partition at 2048, a link with start 10240 leads to
                // the boot record at 12288. An ordinary entry there with start 2048 counts from
                // that record instead and begins at 14336.
                next.m_Lba = static_cast<uint32_t>(entry.m_ExtendedBase + start);
            }
            record.m_Start = next.m_Lba;
            record.m_End = record.m_Start + count;
            if (sound && !InDisk(record.m_Start, count)) {
                Outside("Extended partition", record.m_Start, count);
                sound = false;
            }
            // Only sound links are followed. The queue is first in, first out, which fixes the
            // order in which logical partitions are numbered.
            if (sound)
                m_Work.push_back(next);
        } else {
            key = m_Slot++;
            if (sound && !InDisk(record.m_Start, count)) {
                Outside("Partition", record.m_Start, count);
                sound = false;
            }
        }
        // A typed entry without sectors has no last sector to record, so it is left out but still
        // marks the table unsound.
        if (count == 0)
            m_bUnsound = true;
        if (sound) {
            Scale(&record, IsExtendedType(type));
            m_Records.emplace(key, std::move(record));
        }
    }
}

// Returning true does not mean a GPT was found: a failed read or a missing signature also lets the
// walk finish with the boot record entries, and the read's code is left in the result.
bool Walker::ReadGpt(VSO_RESULT* result)
{
    if (!InDisk(m_Protective, 1)) {
        Outside("GPT header", m_Protective, 1);
        return true;
    }
    *result = m_Source.ReadSectors(m_Buffer.Data(), m_SectorSize, m_Protective * m_Unit);
    if (*result != VSO_ERR_SUCCESS || std::memcmp(m_Buffer.Data(), "EFI PART", 8) != 0)
        return true;
    const uint8_t* header = m_Buffer.Data();
    const uint64_t arrayLba = Le64(header + 72);
    const uint32_t entries = Le32(header + 80);
    const uint32_t entrySize = Le32(header + 84);
    if (entries > kMaxGptEntries) {
        VSO_LOG(kCategory, DBG_FATAL, kFunction, "GPT entries count is too large %" PRIu32, entries);
        *result = VSO_ERR_OPERATION_FAILED;
        return false;
    }
    // Widened before multiplying, since the product of two 32-bit header fields may not fit in 32
    // bits.
    const uint64_t arrayBytes = static_cast<uint64_t>(entrySize) * entries;
    // Entries shorter than the fields read, or an array larger than any real one.
    if (entrySize < kMinGptEntrySize || arrayBytes > kMaxGptArrayBytes) {
        VSO_LOG(kCategory, DBG_FATAL, kFunction, "GPT entry size is not valid %" PRIu32, entrySize);
        *result = VSO_ERR_OPERATION_FAILED;
        return false;
    }
    if (entries == 0)
        return true;
    // Whole sectors, so that the read suits a disk opened past the system cache.
    const uint64_t readSectors = (arrayBytes + m_SectorSize - 1) / m_SectorSize;
    if (!InDisk(arrayLba, readSectors)) {
        Outside("GPT entry array", arrayLba, readSectors);
        return true;
    }
    AlignedBuffer array;
    if (!array.Allocate(readSectors * m_SectorSize)) {
        VSO_LOG(kCategory, DBG_FATAL, kFunction, "Buffer resize error!");
        *result = VSO_ERR_OUT_OF_MEMORY;
        return false;
    }
    *result = m_Source.ReadSectors(array.Data(), static_cast<uint32_t>(readSectors * m_SectorSize), arrayLba * m_Unit);
    if (*result != VSO_ERR_SUCCESS)
        return true;

    static const uint8_t kNull[16] = {};
    uint32_t number = 1;
    for (uint32_t j = 0; j < entries; ++j) {
        const uint8_t* raw = array.Data() + static_cast<uint64_t>(j) * entrySize;
        // An all-zero type marks an unused entry and takes no number. If only entries 0 and 3 are
        // used, their keys are 0x80000001 and 0x80000002, while the table index keeps 0 and 3.
        if (std::memcmp(raw, kNull, 16) == 0)
            continue;
        Record record;
        record.m_ParentId = kGptParent;
        record.m_TableLba = arrayLba;
        record.m_TableIndex = j;
        record.m_Start = Le64(raw + 32);
        record.m_End = Le64(raw + 40);
        std::memcpy(record.m_TypeGuid, raw, 16);
        for (uint32_t unit = 0; unit < kGptNameUnits; ++unit) {
            const char16_t c = static_cast<char16_t>(raw[56 + 2 * unit] | (raw[57 + 2 * unit] << 8));
            if (c == 0)
                break;
            record.m_Name.push_back(c);
        }
        const uint32_t key = kGptParent + number++;
        // The order matters: a reversed range would wrap the subtraction, and a difference of
        // UINT64_MAX would wrap to a count of 0, which InDisk could accept.
        if (record.m_End < record.m_Start || record.m_End - record.m_Start == UINT64_MAX ||
            !InDisk(record.m_Start, record.m_End - record.m_Start + 1)) {
            Outside("GPT partition", record.m_Start, record.m_End - record.m_Start + 1);
            continue;
        }
        Scale(&record, false);
        m_Records.emplace(key, std::move(record));
    }
    return true;
}

void Walker::RemoveDuplicates()
{
    // Of records with the same range only the one with the lowest key stays (so
    // the MBR record of a hybrid table).
    std::set<std::pair<uint64_t, uint64_t>> seen;
    // Ranges can be compared across both table kinds because all records are in 512-byte sectors
    // by now.
    for (auto it = m_Records.begin(); it != m_Records.end();) {
        if (seen.emplace(it->second.m_Start, it->second.m_End).second)
            ++it;
        else
            it = m_Records.erase(it);
    }
}

VSO_RESULT Walker::Run()
{
    if (!m_Buffer.Allocate(m_SectorSize))
        return VSO_ERR_OUT_OF_MEMORY;
    VSO_RESULT result = VSO_ERR_SUCCESS;
    m_Work.push_back(Entry{0, kMbrParent, 0});
    uint32_t steps = 0;
    while (!m_Work.empty()) {
        // Links may lead back to a boot record already visited, so the number of steps is bounded;
        // records gathered so far stay in the map.
        if (++steps > kMaxSteps) {
            result = VSO_ERR_DISK_PARTITIONS_TABLE_CYCLE;
            break;
        }
        // Copied, because pop_front destroys the element and ReadBootRecord adds to the same
        // queue.
        const Entry entry = m_Work.front();
        m_Work.pop_front();
        if (!InDisk(entry.m_Lba, 1)) {
            Outside("Boot record", entry.m_Lba, 1);
            m_bFirst = false;
            continue;
        }
        const VSO_RESULT read = m_Source.ReadSectors(m_Buffer.Data(), m_SectorSize, entry.m_Lba * m_Unit);
        if (read != VSO_ERR_SUCCESS) {
            result = read;
            // A boot record that can't be read discards the entries found before it as well.
            m_Records.clear();
            break;
        }
        ReadBootRecord(entry, m_Buffer.Data());
        m_bFirst = false;
    }
    // The GPT comes after the queue is empty, as its header read reuses the boot record buffer. A
    // header with impossible sizes ends the walk here, without removing duplicates.
    if (m_Protective != 0 && !ReadGpt(&result))
        return result;
    RemoveDuplicates();
    if (result == VSO_ERR_SUCCESS && m_bUnsound)
        result = VSO_ERR_DISK_INVALID_FORMAT;
    return result;
}

} // namespace

bool IsExtendedType(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

VSO_RESULT Walk(ISectorSource& source, uint64_t diskSectors, std::map<uint32_t, Record>* records, uint32_t sectorSize)
{
    // Must come before the Walker is built: it dereferences the map, and its unit has to be a
    // whole number from 1 to 128, being a divisor in InDisk.
    if (!records || sectorSize == 0 || sectorSize % kSector != 0 || sectorSize > 0x10000)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    Walker walker(source, diskSectors, records, sectorSize);
    return walker.Run();
}

} // namespace PartitionTable
