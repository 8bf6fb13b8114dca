// libFuzzer target for the partition-table walk. The input is the start of a
// disk; its last four bytes choose the disk's size in sectors, and every sector
// past the input reads as zeros. A read outside the disk, a record outside it or
// a walk that does not end is a finding.
#include "PartitionTable.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

// The walk logs through the report program's logger; nothing to log here.
void WriteLogEntry(const char*, int, const char*, const char*, const char*, int, const char*, ...) {}

namespace {

class FuzzDisk : public PartitionTable::ISectorSource {
public:
    FuzzDisk(const uint8_t* data, size_t size, uint64_t sectors) : m_Data(data), m_Size(size), m_Sectors(sectors) {}

    VSO_RESULT ReadSectors(void* buffer, uint32_t bytes, uint64_t sector) override
    {
        if (bytes % 512 != 0 || sector >= m_Sectors || bytes / 512 > m_Sectors - sector)
            abort();
        if (++m_Reads > 600)
            abort();
        uint8_t* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, bytes);
        const uint64_t offset = sector * 512;
        if (offset < m_Size)
            std::memcpy(out, m_Data + offset, static_cast<size_t>(std::min<uint64_t>(bytes, m_Size - offset)));
        // Odd sector numbers far out fail now and then, like a damaged disk.
        return (sector > 1 && sector % 9973 == 0) ? VSO_ERR_DISK_READ_FAILED : VSO_ERR_SUCCESS;
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    uint64_t m_Sectors;
    int m_Reads = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t choice = 0;
    std::memcpy(&choice, data + size - 4, 4);
    size -= 4;
    const uint64_t sectors = uint64_t{1} + choice;
    FuzzDisk disk(data, size, sectors);
    std::map<uint32_t, PartitionTable::Record> records;
    PartitionTable::Walk(disk, sectors, &records);
    for (const auto& [key, record] : records) {
        if (record.m_Start > record.m_End || record.m_End > sectors || record.m_Name.size() > 36)
            abort();
        (void)key;
    }
    return 0;
}
