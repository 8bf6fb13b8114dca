// libFuzzer target for the expanding image's header and block-table reader. The
// input is the start of an image file; its last four bytes add that many sectors
// (modulo 2^20) of zeros after it, as a sparse file would. A header that passes
// the checks must lead to a table check that leaves only blocks inside the file,
// a file length on whole blocks, and nothing more to clear on a second look.
#include "DiskImageCompFormat.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace compimage;

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// Runs the checker over the table in pieces of `piece` bytes, as the image does.
BatChecker Check(const Header& header, uint64_t fileSize, std::vector<uint32_t>* table, uint32_t piece)
{
    BatChecker checker(header, fileSize);
    Require(checker.Init());
    for (size_t first = 0; first < table->size(); first += piece / 4) {
        const size_t count = std::min<size_t>(piece / 4, table->size() - first);
        checker.Scan(static_cast<uint32_t>(first), table->data() + first, static_cast<uint32_t>(count));
    }
    checker.Finish();
    return checker;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 + kHeaderBytes)
        return 0;
    uint32_t extra = 0;
    std::memcpy(&extra, data + size - 4, 4);
    const size_t bytes = size - 4;
    const uint64_t fileSize = bytes + uint64_t(extra % (1u << 20)) * kSectorBytes;

    Header header;
    std::memcpy(&header, data, sizeof(header));
    // Whatever the fields hold, the geometry rules answer without overflowing.
    GeometryDefect(uint64_t(header.m_TotalSectors) << (header.m_Version % 32), header.m_SectorsPerBlock);
    CylindersFor(header.m_TotalSectors, header.m_SectorsPerBlock, header.m_Heads);
    if (HeaderDefect(header))
        return 0;
    Require(header.m_SectorsPerBlock != 0 && header.m_SectorsPerBlock <= kMaxSectorsPerBlock);
    const uint64_t dataStart = DataStartSector(header) * kSectorBytes;
    Require(dataStart >= MetadataBytes(header.m_BlockCount));

    // The entries the input holds; those past it read as zeros and change nothing.
    const size_t inInput = bytes > kHeaderBytes ? (bytes - kHeaderBytes) / 4 : 0;
    std::vector<uint32_t> table(std::min<size_t>(header.m_BlockCount, inInput));
    if (!table.empty())
        std::memcpy(table.data(), data + kHeaderBytes, table.size() * 4);
    const std::vector<uint32_t> original = table;

    std::vector<uint32_t> other = table;
    const BatChecker checker = Check(header, fileSize, &table, 0x100000);
    const BatChecker again = Check(header, fileSize, &other, 512 + 4 * (data[bytes - 1] % 64));
    Require(table == other);
    Require(checker.RepairedFileSize() == again.RepairedFileSize());
    Require(checker.Relocations().size() == again.Relocations().size());

    const uint64_t blockBytes = uint64_t(header.m_SectorsPerBlock) * kSectorBytes;
    uint32_t cleared = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] != original[i]) {
            Require(table[i] == 0);
            ++cleared;
        }
        if (table[i] == 0)
            continue;
        const uint64_t start = uint64_t(table[i]) * kSectorBytes;
        Require(start >= dataStart && start + blockBytes <= fileSize);
    }
    Require(cleared == checker.Report().ClearedEntries());

    uint32_t previous = 0;
    for (size_t k = 0; k < checker.Relocations().size(); ++k) {
        const Relocation& relocation = checker.Relocations()[k];
        Require(relocation.m_Entry < table.size() && table[relocation.m_Entry] == relocation.m_Sector);
        Require(k == 0 || relocation.m_Entry > previous);
        previous = relocation.m_Entry;
    }

    // The look that only decides finds what the scan mends, from the same
    // first entry on, and changes nothing.
    const std::vector<uint32_t> looked = original;
    BatChecker look(header, fileSize);
    Require(look.Init());
    uint64_t firstFault = ~uint64_t(0);
    uint64_t faults = 0;
    look.OnFinding([&](const EntryFinding& finding) {
        Require(finding.m_Entry < looked.size() && looked[finding.m_Entry] == finding.m_Sector);
        Require(faults == 0 || finding.m_Entry > firstFault);
        if (faults++ == 0)
            firstFault = finding.m_Entry;
    });
    look.Examine(0, looked.data(), static_cast<uint32_t>(looked.size()));
    Require(looked == original);
    const CheckReport& seen = look.Report();
    const CheckReport& mended = checker.Report();
    Require(seen.m_EntriesPastEnd == mended.m_EntriesPastEnd && seen.m_EntriesAcrossEnd == mended.m_EntriesAcrossEnd);
    Require(seen.m_EntriesInMetadata == mended.m_EntriesInMetadata && seen.m_EntriesOffGrid == mended.m_EntriesOffGrid);
    Require(seen.m_SharedEntries == mended.m_SharedEntries);
    Require(faults == cleared + checker.Relocations().size());
    uint64_t firstMended = checker.Relocations().empty() ? ~uint64_t(0) : checker.Relocations().front().m_Entry;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] != original[i]) {
            firstMended = std::min<uint64_t>(firstMended, i);
            break;
        }
    }
    Require(look.FirstFinding().m_Entry == firstFault && firstFault == firstMended);
    Require(look.FirstCut().Found() == (mended.m_EntriesPastEnd + mended.m_EntriesAcrossEnd != 0));

    const uint64_t repaired = checker.RepairedFileSize();
    Require(repaired >= dataStart && (repaired - dataStart) % blockBytes == 0);
    // After the repair nothing is left to clear and the length stands.
    std::vector<uint32_t> second = table;
    const BatChecker after = Check(header, repaired, &second, 0x100000);
    Require(second == table);
    Require(after.Report().ClearedEntries() == 0 && !after.Report().m_bMetadataTruncated &&
            !after.Report().m_bPartialTail);
    Require(after.RepairedFileSize() == repaired);
    return 0;
}
