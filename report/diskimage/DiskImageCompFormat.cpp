#include "DiskImageCompFormat.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace compimage {

uint64_t MetadataBytes(uint64_t blockCount) { return (blockCount * 4 + 575) & ~uint64_t(511); }

uint32_t CylindersFor(uint64_t totalSectors, uint32_t sectorsPerBlock, uint32_t heads)
{
    const uint64_t perCylinder = uint64_t(sectorsPerBlock) * heads;
    return perCylinder == 0 ? 0 : static_cast<uint32_t>(totalSectors / perCylinder);
}

const char* GeometryDefect(uint64_t sectors, uint32_t sectorsPerBlock)
{
    if (sectorsPerBlock == 0)
        return "a block of 0 sectors";
    if (sectorsPerBlock > kMaxSectorsPerBlock)
        return "a block larger than 25 MiB";
    const uint64_t blocks = sectors / sectorsPerBlock + (sectors % sectorsPerBlock != 0);
    if (blocks > kMaxBlockCount)
        return "more blocks than a 32-bit metadata size can describe";
    if (blocks * sectorsPerBlock > 0xFFFFFFFFu)
        return "a disk of more sectors than the 32-bit sector count holds";
    return nullptr;
}

const char* HeaderDefect(const Header& header)
{
    if (std::memcmp(header.m_Signature, kSignature, sizeof(kSignature)) != 0)
        return "wrong signature";
    if (header.m_SectorsPerBlock == 0 || header.m_SectorsPerBlock > kMaxSectorsPerBlock)
        return "block size out of range";
    if (header.m_BlockCount > kMaxBlockCount)
        return "block count out of range";
    if (uint64_t(header.m_BlockCount) * header.m_SectorsPerBlock != header.m_TotalSectors)
        return "total sectors differ from the block count times the block size";
    if (header.m_FirstBlockOffset != 0 &&
        uint64_t(header.m_FirstBlockOffset) * kSectorBytes < MetadataBytes(header.m_BlockCount))
        return "first block inside the metadata";
    return nullptr;
}

uint64_t DataStartSector(const Header& header)
{
    return header.m_FirstBlockOffset != 0 ? header.m_FirstBlockOffset
                                          : MetadataBytes(header.m_BlockCount) / kSectorBytes;
}

uint64_t SoundDataStart(const Header& header, uint64_t fileSize, uint64_t lowestEntry)
{
    const uint64_t first = DataStartSector(header);
    const uint64_t metadata = MetadataBytes(header.m_BlockCount);
    const uint64_t size = std::max<uint64_t>(fileSize, metadata);
    if (first * kSectorBytes >= metadata && first * kSectorBytes <= size &&
        (lowestEntry == 0 || first <= lowestEntry))
        return first;
    if (lowestEntry != 0)
        return lowestEntry;
    const uint64_t block = uint64_t(header.m_SectorsPerBlock) * kSectorBytes;
    return (metadata + block - 1) / block * block / kSectorBytes;
}

const char* FaultText(EntryFault fault)
{
    switch (fault) {
    case EntryFault::kNone: return "no fault";
    case EntryFault::kInMetadata: return "before the data area (in the header, the table or the room after it)";
    case EntryFault::kPastEnd: return "past the end of the file";
    case EntryFault::kAcrossEnd: return "a block that reaches past the end of the file";
    case EntryFault::kOffGrid: return "off the grid of the data area's whole blocks";
    case EntryFault::kShared: return "a block an earlier entry names too";
    }
    return "?";
}

bool ClearsEntry(EntryFault fault)
{
    return fault == EntryFault::kInMetadata || fault == EntryFault::kPastEnd || fault == EntryFault::kAcrossEnd;
}

namespace {

// Whole blocks from `dataStart` to the end of the file, as far as a 32-bit entry reaches.
uint64_t NameablePositions(uint64_t fileSize, uint64_t dataStart, uint64_t blockBytes)
{
    if (fileSize <= dataStart || blockBytes == 0)
        return 0;
    const uint64_t lastStart = uint64_t(0xFFFFFFFFu) * kSectorBytes;
    const uint64_t reachable = lastStart >= dataStart ? (lastStart - dataStart) / blockBytes + 1 : 0;
    return std::min((fileSize - dataStart) / blockBytes, reachable);
}

} // namespace

BatChecker::BatChecker(const Header& header, uint64_t fileSize)
    : m_FileSize(fileSize),
      m_DataStart(DataStartSector(header) * kSectorBytes),
      m_BlockBytes(uint64_t(header.m_SectorsPerBlock) * kSectorBytes),
      m_BlockCount(header.m_BlockCount),
      m_Positions(NameablePositions(fileSize, m_DataStart, m_BlockBytes)),
      m_RepairedSize(fileSize)
{
}

bool BatChecker::Init()
{
    try {
        m_Used.assign((m_Positions + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

EntryFault BatChecker::Classify(uint64_t index, uint32_t value)
{
    const uint64_t start = uint64_t(value) * kSectorBytes;
    const uint64_t end = start + m_BlockBytes;
    EntryFault fault = EntryFault::kNone;
    if (start < m_DataStart) {
        ++m_Report.m_EntriesInMetadata;
        fault = EntryFault::kInMetadata;
    } else if (start >= m_FileSize) {
        ++m_Report.m_EntriesPastEnd;
        fault = EntryFault::kPastEnd;
    } else if (end > m_FileSize) {
        ++m_Report.m_EntriesAcrossEnd;
        fault = EntryFault::kAcrossEnd;
    } else {
        if (end > m_HighestEnd)
            m_HighestEnd = end;
        const uint64_t offset = start - m_DataStart;
        if (offset % m_BlockBytes != 0) {
            ++m_Report.m_EntriesOffGrid;
            fault = EntryFault::kOffGrid;
        } else {
            const uint64_t position = offset / m_BlockBytes;
            uint64_t& word = m_Used[position / 64];
            const uint64_t bit = uint64_t(1) << (position % 64);
            if (word & bit) {
                ++m_Report.m_SharedEntries;
                fault = EntryFault::kShared;
            }
            word |= bit;
        }
    }
    if (fault == EntryFault::kNone)
        return fault;
    const EntryFinding finding{index, value, fault};
    if (!m_First.Found())
        m_First = finding;
    if (!m_FirstCut.Found() && (fault == EntryFault::kPastEnd || fault == EntryFault::kAcrossEnd))
        m_FirstCut = finding;
    if (m_Observer)
        m_Observer(finding);
    return fault;
}

template <typename Act>
void BatChecker::Walk(uint32_t first, const uint32_t* entries, uint32_t count, Act act)
{
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t index = uint64_t(first) + k;
        if (index >= m_BlockCount)
            break;
        if (entries[k] != 0)
            act(k, Classify(index, entries[k]));
    }
}

uint32_t BatChecker::Scan(uint32_t first, uint32_t* entries, uint32_t count)
{
    uint32_t cleared = 0;
    Walk(first, entries, count, [&](uint32_t k, EntryFault fault) {
        if (fault == EntryFault::kNone)
            return;
        if (ClearsEntry(fault)) {
            entries[k] = 0;
            ++cleared;
        } else {
            m_Relocations.push_back({first + k, entries[k]});
        }
    });
    return cleared;
}

void BatChecker::Examine(uint32_t first, const uint32_t* entries, uint32_t count)
{
    Walk(first, entries, count, [](uint32_t, EntryFault) {});
}

void BatChecker::Finish()
{
    m_RepairedSize = m_FileSize;
    if (m_FileSize < m_DataStart) {
        m_Report.m_bMetadataTruncated = true;
        m_RepairedSize = m_DataStart;
        return;
    }
    const uint64_t data = m_FileSize - m_DataStart;
    if (data % m_BlockBytes == 0)
        return;
    m_Report.m_bPartialTail = true;
    // The torn end of an append goes; a block still referred to that reaches
    // into it keeps its bytes, and the file then ends on the next whole block.
    const uint64_t whole = m_DataStart + data / m_BlockBytes * m_BlockBytes;
    m_RepairedSize = m_HighestEnd > whole ? whole + m_BlockBytes : whole;
}

} // namespace compimage
