#include "DiskImageCompFormat.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/mman.h>
#include <cstdlib>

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
      m_DataStartSector(static_cast<uint32_t>(std::min<uint64_t>(DataStartSector(header), 0xFFFFFFFFu))),
      m_BlockBytes(uint64_t(header.m_SectorsPerBlock) * kSectorBytes),
      m_Spb(std::max<uint32_t>(header.m_SectorsPerBlock, 1)),
      m_SpbShift(std::has_single_bit(m_Spb) ? std::countr_zero(m_Spb) : -1),
      m_SpbInverse(m_SpbShift < 0 ? ~uint64_t(0) / m_Spb + 1 : 0),
      m_BlockCount(header.m_BlockCount),
      m_Positions(NameablePositions(fileSize, m_DataStart, m_BlockBytes)),
      m_RepairedSize(fileSize)
{
}

void BatChecker::Freed::operator()(uint64_t* words) const { std::free(words); }

bool BatChecker::Init()
{
    m_UsedWords = (m_Positions + 63) / 64;
    // Zeroed by the system page by page as entries reach them: a table in the
    // data area's order touches the map once, front to back.
    void* words = std::calloc(std::max<uint64_t>(m_UsedWords, 1), sizeof(uint64_t));
    if (!words)
        return false;
    constexpr uint64_t kHuge = 2u << 20;
    if (m_UsedWords * sizeof(uint64_t) >= 4 * kHuge) {
        // A map far larger than the caches is reached at random: few pages keep
        // its addresses in the translation buffer.
        const uintptr_t from = (reinterpret_cast<uintptr_t>(words) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(words) + m_UsedWords * sizeof(uint64_t)) & ~(kHuge - 1);
        if (to > from)
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    m_Used.reset(static_cast<uint64_t*>(words));
    return true;
}

namespace {

// The place of a sector counted from the data start, and the sector inside it:
// for a block size that is a power of two, and for any other (exact for every
// 32-bit dividend: Lemire, Kaser and Kurz).
inline uint32_t PlaceOf(uint32_t offset, int shift, uint32_t* inBlock)
{
    *inBlock = offset & ((uint32_t(1) << shift) - 1);
    return offset >> shift;
}

inline uint32_t PlaceOf(uint32_t offset, uint32_t spb, uint64_t inverse, uint32_t* inBlock)
{
    *inBlock = static_cast<uint32_t>((static_cast<unsigned __int128>(inverse * offset) * spb) >> 64);
    return static_cast<uint32_t>((static_cast<unsigned __int128>(inverse) * offset) >> 64);
}

} // namespace

uint32_t BatChecker::PositionOf(uint32_t value, uint32_t* inBlock) const
{
    // In 32-bit sectors: the callers look only at entries at or after the data start.
    return m_SpbShift >= 0 ? PlaceOf(value - m_DataStartSector, m_SpbShift, inBlock)
                           : PlaceOf(value - m_DataStartSector, m_Spb, m_SpbInverse, inBlock);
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
        uint32_t inBlock = 0;
        const uint32_t position = PositionOf(value, &inBlock);
        if (inBlock != 0) {
            ++m_Report.m_EntriesOffGrid;
            fault = EntryFault::kOffGrid;
        } else {
            uint64_t& word = m_Used.get()[position / 64];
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

namespace {

// Whether the eight entries are `next`, `next` + spb, ... `next` + 7 spb.
inline bool InOrder8(const uint32_t* entries, uint32_t next, uint32_t spb)
{
#if defined(__SSE2__)
    const __m128i step = _mm_set1_epi32(static_cast<int>(spb));
    const __m128i first = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(next)),
                                        _mm_setr_epi32(0, static_cast<int>(spb), static_cast<int>(2 * spb),
                                                       static_cast<int>(3 * spb)));
    const __m128i second = _mm_add_epi32(first, _mm_slli_epi32(step, 2));
    const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)), first);
    const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + 4)), second);
    return _mm_movemask_epi8(_mm_and_si128(a, b)) == 0xFFFF;
#else
    uint32_t differs = 0;
    for (uint32_t i = 0; i < 8; ++i)
        differs |= entries[i] ^ (next + i * spb);
    return differs == 0;
#endif
}

} // namespace

template <typename Act>
void BatChecker::Walk(uint32_t first, const uint32_t* entries, uint32_t count, Act act)
{
    if (uint64_t(first) >= m_BlockCount)
        return;
    count = static_cast<uint32_t>(std::min<uint64_t>(count, m_BlockCount - uint64_t(first)));
    // One pass, at the pace of reading the table. An entry that names the block
    // after the previous entry's (a table in the data area's order) has its
    // place without a division, and its bit lies beside the last one. Others
    // name places in any order, in a map that may lie far beyond the caches:
    // the word of an entry some way ahead is fetched while this one is looked
    // at. A sound entry takes the short road here; Classify counts and names
    // whatever is at fault.
    constexpr uint32_t kAhead = 64;
    const bool fetch = m_UsedWords * sizeof(uint64_t) > (256u << 10);
    const uint32_t dataStart = m_DataStartSector;
    const uint64_t places = m_DataStart / kSectorBytes + m_Positions * m_Spb;  // the end of the whole blocks
    uint64_t* used = m_Used.get();
    uint64_t highestEnd = m_HighestEnd;
    uint64_t nextInOrder = m_NextInOrder;
    const uint64_t inOrderLimit = std::min<uint64_t>(places, 0x100000000ull);
    uint32_t lastPosition = m_LastPosition;
    // Copies the map's stores cannot alias.
    const uint32_t spb = m_Spb;
    const int shift = m_SpbShift;
    const uint64_t inverse = m_SpbInverse;
    auto positionOf = [=](uint32_t value, uint32_t* inBlock) {
        return shift >= 0 ? PlaceOf(value - dataStart, shift, inBlock)
                          : PlaceOf(value - dataStart, spb, inverse, inBlock);
    };
    for (uint32_t k = 0; k < count; ++k) {
        // Eight entries at once that go on in the data area's order: their bits
        // are the next eight, all clear.
        while (k + 8 <= count && entries[k] == nextInOrder && nextInOrder + 7 * uint64_t(spb) < inOrderLimit &&
               InOrder8(entries + k, static_cast<uint32_t>(nextInOrder), spb)) {
            const uint32_t from = lastPosition + 1;
            uint64_t& low = used[from / 64];
            const uint64_t lowBits = uint64_t(0xFF) << (from % 64);
            const uint64_t highBits = from % 64 > 56 ? uint64_t(0xFF) >> (64 - from % 64) : 0;
            if ((low & lowBits) != 0 || (highBits != 0 && (used[from / 64 + 1] & highBits) != 0))
                break;
            low |= lowBits;
            if (highBits != 0)
                used[from / 64 + 1] |= highBits;
            nextInOrder += 8 * uint64_t(spb);
            lastPosition += 8;
            highestEnd = std::max(highestEnd, nextInOrder * kSectorBytes);
            k += 8;
        }
        if (k >= count)
            break;
        if (fetch && k + kAhead < count) {
            const uint32_t ahead = entries[k + kAhead];
            if (ahead >= dataStart && ahead < places && ahead - entries[k + kAhead - 1] != spb) {
                uint32_t inBlock = 0;
                __builtin_prefetch(&used[positionOf(ahead, &inBlock) / 64], 1);
            }
        }
        const uint32_t value = entries[k];
        if (value == 0)
            continue;
        uint32_t position = 0;
        uint32_t inBlock = 0;
        bool placed = false;
        if (value == nextInOrder && value < places) {
            position = lastPosition + 1;
            placed = true;
        } else if (value >= dataStart && value < places) {
            position = positionOf(value, &inBlock);
            placed = inBlock == 0;
        }
        if (placed) {
            const uint64_t bit = uint64_t(1) << (position % 64);
            if (!(used[position / 64] & bit)) {
                used[position / 64] |= bit;
                highestEnd = std::max(highestEnd, (uint64_t(value) + spb) * kSectorBytes);
                nextInOrder = uint64_t(value) + spb;
                lastPosition = position;
                continue;
            }
        }
        nextInOrder = ~uint64_t(0);
        m_HighestEnd = highestEnd;
        act(k, Classify(uint64_t(first) + k, value));
        highestEnd = m_HighestEnd;
    }
    m_HighestEnd = highestEnd;
    m_NextInOrder = nextInOrder;
    m_LastPosition = lastPosition;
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
