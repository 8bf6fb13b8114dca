#pragma once
// The expanding image's file format: the 64-byte header, the block allocation
// table (BAT) behind it and the rules a file must keep to be worked on. Free of
// Qt and of the file layer, so that the reader can be fuzzed on its own.
//
// Layout (little-endian, offsets in 512-byte sectors from the start of the file):
// header at byte 0, one 32-bit entry per block from byte 64 (0 = not allocated),
// the two rounded up to 512 bytes; then the data area of whole blocks from the
// first block offset (0 in the header: from the end of the metadata).
#include "VsoResult.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the header and the table are read as host integers");

namespace compimage {

inline constexpr char kSignature[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                                        'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};
inline constexpr uint32_t kVersion = 2;
// "Ynot" while the image is open for writing.
inline constexpr uint32_t kInUseMarker = 0x746F6E59;
inline constexpr uint32_t kHeaderBytes = 64;
inline constexpr uint32_t kSectorBytes = 512;
inline constexpr uint32_t kHeaderEntries = kHeaderBytes / 4;
// The copying compaction gathers blocks in a 25 MiB area; a block must fit it.
inline constexpr uint32_t kMaxSectorsPerBlock = 0x1900000 / kSectorBytes;
// The metadata size, 64 + 4 per entry rounded up to 512, is a 32-bit byte count.
inline constexpr uint32_t kMaxBlockCount = (0xFFFFFFFFu - 575) / 4;

#pragma pack(push, 1)
struct Header {
    char m_Signature[16];
    uint32_t m_Version;
    uint32_t m_Heads;
    uint32_t m_Cylinders;
    uint32_t m_SectorsPerBlock;
    uint32_t m_BlockCount;
    uint32_t m_TotalSectors;
    uint32_t m_Reserved1;
    uint32_t m_InUse;
    uint32_t m_FirstBlockOffset;
    uint8_t m_Reserved2[12];
};
#pragma pack(pop)
static_assert(sizeof(Header) == kHeaderBytes, "the header is 64 bytes");

// Bytes of header and table for a table of `blockCount` entries.
uint64_t MetadataBytes(uint64_t blockCount);
// Cylinders of a disk of `totalSectors`; 0 for a geometry without heads.
uint32_t CylindersFor(uint64_t totalSectors, uint32_t sectorsPerBlock, uint32_t heads);
// Null when a new image of that size and block size fits the format's 32-bit
// fields; otherwise what is wrong with it.
const char* GeometryDefect(uint64_t sectors, uint32_t sectorsPerBlock);
// The first sector of the data area that the table and the file bear out: the
// header's own when it lies between the metadata and the file's end and at or
// below the lowest block an entry refers to (`lowestEntry`, 0 for none); else
// that lowest block, or, without blocks, the metadata rounded up to a block.
uint64_t SoundDataStart(const Header& header, uint64_t fileSize, uint64_t lowestEntry);
// Null when the header describes an image this library can work on; otherwise why not.
const char* HeaderDefect(const Header& header);
// First sector of the data area.
uint64_t DataStartSector(const Header& header);

// What a consistency check found.
struct CheckReport {
    uint32_t m_EntriesPastEnd = 0;     // the block starts at or past the end of the file
    uint32_t m_EntriesAcrossEnd = 0;   // the block starts inside the file and ends past it
    uint32_t m_EntriesInMetadata = 0;  // the block lies in the header or the table
    uint32_t m_EntriesOffGrid = 0;     // the block is not one of the data area's whole blocks
    uint32_t m_SharedEntries = 0;      // second and later references to one block
    bool m_bMetadataTruncated = false; // the file ends inside the metadata
    bool m_bPartialTail = false;       // the data area does not end on a whole block
    bool m_bFirstBlockDamaged = false; // the header's first block lies off the table or the file
    uint32_t m_StaleSlots = 0;         // non-zero words between the table and the first block
    bool m_bRepaired = false;

    uint32_t ClearedEntries() const { return m_EntriesPastEnd + m_EntriesAcrossEnd + m_EntriesInMetadata; }
    bool Clean() const
    {
        return ClearedEntries() == 0 && m_EntriesOffGrid == 0 && m_SharedEntries == 0 && !m_bMetadataTruncated &&
               !m_bPartialTail && !m_bFirstBlockDamaged && m_StaleSlots == 0;
    }
};

// What is wrong with one table entry.
enum class EntryFault : uint8_t {
    kNone,
    kInMetadata, // the block starts before the data area: in the header, the table or the room after it
    kPastEnd,    // the block starts at or past the end of the file
    kAcrossEnd,  // the block starts inside the file and ends past it
    kOffGrid,    // the block is not one of the data area's whole blocks
    kShared,     // an earlier entry names the block too
};
// How a log line names the fault.
const char* FaultText(EntryFault fault);
// Whether a repair clears the entry (its place holds nothing of its own); the
// others get a copy of what they read now.
bool ClearsEntry(EntryFault fault);

struct EntryFinding {
    uint64_t m_Entry = ~uint64_t(0);
    uint32_t m_Sector = 0;
    EntryFault m_Fault = EntryFault::kNone;

    bool Found() const { return m_Fault != EntryFault::kNone; }
};

// An entry whose block must be copied to a place of its own.
struct Relocation {
    uint32_t m_Entry;
    uint32_t m_Sector;
};

// Checks a table against the file it lies in. The table is handed over in
// pieces, in entry order; entries whose block cannot be read as theirs are set
// to 0, entries that must get a block of their own are listed.
class BatChecker {
public:
    BatChecker(const Header& header, uint64_t fileSize);

    // False when the map of used block positions does not fit in memory.
    bool Init();
    // Looks at the entries of the table from index `first`; slots at or past the
    // block count (the padding of the last sector) are left alone. Answers how
    // many entries it set to 0.
    uint32_t Scan(uint32_t first, uint32_t* entries, uint32_t count);
    // Sets to 0, as Scan did, the entries whose block can't be read as theirs
    // (it lies in the metadata or reaches past the end of the file), telling
    // `cleared` of each: for a piece of the table read again after the scan.
    template <typename Told>
    uint32_t ClearUnreadable(uint32_t first, uint32_t* entries, uint32_t count, Told cleared) const
    {
        if (uint64_t(first) >= m_BlockCount)
            return 0;
        count = static_cast<uint32_t>(std::min<uint64_t>(count, m_BlockCount - uint64_t(first)));
        uint32_t done = 0;
        for (uint32_t k = 0; k < count; ++k) {
            const uint64_t start = uint64_t(entries[k]) * kSectorBytes;
            if (entries[k] == 0 || (start >= m_DataStart && start + m_BlockBytes <= m_FileSize))
                continue;
            cleared(uint64_t(first) + k, entries[k]);
            entries[k] = 0;
            ++done;
        }
        return done;
    }
    // Looks at the entries as Scan does, changing none and listing nothing to
    // copy: for a look at the table that only decides.
    void Examine(uint32_t first, const uint32_t* entries, uint32_t count);
    // Closes the scan: the findings about the file's length.
    void Finish();
    // Called for each entry at fault, in entry order.
    void OnFinding(std::function<void(const EntryFinding&)> observer) { m_Observer = std::move(observer); }
    // The first entry at fault, and the first whose block reaches past the end of the file.
    const EntryFinding& FirstFinding() const { return m_First; }
    const EntryFinding& FirstCut() const { return m_FirstCut; }

    // Entries, in ascending order, whose block lies off the grid of whole blocks
    // or is referenced by an earlier entry too.
    const std::vector<Relocation>& Relocations() const { return m_Relocations; }
    // The length the file must have for its data area to be whole blocks,
    // keeping every block that an entry still refers to.
    uint64_t RepairedFileSize() const { return m_RepairedSize; }
    // The end of the highest block an entry still names (bytes, 0 for none).
    uint64_t HighestEnd() const { return m_HighestEnd; }
    const CheckReport& Report() const { return m_Report; }

private:
    EntryFault Classify(uint64_t index, uint32_t value);
    // The place in the data area of an entry at or after its start, and its sector inside that place.
    uint32_t PositionOf(uint32_t value, uint32_t* inBlock) const;
    template <typename Act>
    void Walk(uint32_t first, const uint32_t* entries, uint32_t count, Act act);

    uint64_t m_FileSize;
    uint64_t m_DataStart;   // bytes
    uint32_t m_DataStartSector;
    uint64_t m_BlockBytes;
    // Sectors from the data start divided by the block size without a division
    // per entry: an open looks at every entry of tables of millions.
    uint32_t m_Spb;
    int m_SpbShift;         // for a block size that is a power of two; else -1
    uint64_t m_SpbInverse;  // 2^64 / block size, rounded up
    uint32_t m_BlockCount;
    uint64_t m_Positions;   // whole blocks between the data start and the end of the file that an entry can name
    uint64_t m_HighestEnd = 0;  // end of the highest block an entry still refers to
    uint64_t m_RepairedSize;
    // One bit per whole block position, zero pages until an entry names them.
    struct Freed {
        void operator()(uint64_t* words) const;
    };
    std::unique_ptr<uint64_t[], Freed> m_Used;
    uint64_t m_UsedWords = 0;
    // The sector that continues the data area's order after the last entry
    // walked (all ones: none), and that entry's place.
    uint64_t m_NextInOrder = ~uint64_t(0);
    uint32_t m_LastPosition = 0;
    std::vector<Relocation> m_Relocations;
    CheckReport m_Report;
    EntryFinding m_First;
    EntryFinding m_FirstCut;
    std::function<void(const EntryFinding&)> m_Observer;
};

} // namespace compimage
