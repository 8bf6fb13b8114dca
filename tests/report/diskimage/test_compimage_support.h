#pragma once
// Shared pieces of the expanding-image tests: an independent reader of the file
// format (from the byte layout, not the library's structures), an outer disk
// layer that maps virtual sectors through the block table, an in-memory model of
// the virtual disk, and a progress recorder.
#include "AlignedBuffer.h"
#include "DiskImageComp.h"
#include "platform/lasterror/LastError.h"
#include "report/diskimage/test_diskimage_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>

namespace ditest {

inline uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

inline void PutLe32(std::vector<uint8_t>* bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The header fields by their byte offsets.
struct RawHeader {
    std::string m_Signature;
    uint32_t m_Version = 0;
    uint32_t m_Heads = 0;
    uint32_t m_Cylinders = 0;
    uint32_t m_SectorsPerBlock = 0;
    uint32_t m_BlockCount = 0;
    uint32_t m_TotalSectors = 0;
    uint32_t m_InUse = 0;
    uint32_t m_FirstBlock = 0;
    bool m_bReservedZero = false;
};

inline RawHeader ReadRawHeader(const QString& path)
{
    RawHeader header;
    const std::vector<uint8_t> raw = RawRead(path, 0, 64);
    if (raw.size() != 64)
        return header;
    header.m_Signature.assign(reinterpret_cast<const char*>(raw.data()), 16);
    header.m_Version = Le32(raw, 16);
    header.m_Heads = Le32(raw, 20);
    header.m_Cylinders = Le32(raw, 24);
    header.m_SectorsPerBlock = Le32(raw, 28);
    header.m_BlockCount = Le32(raw, 32);
    header.m_TotalSectors = Le32(raw, 36);
    header.m_InUse = Le32(raw, 44);
    header.m_FirstBlock = Le32(raw, 48);
    header.m_bReservedZero = Le32(raw, 40) == 0 && std::all_of(raw.begin() + 52, raw.end(), [](uint8_t b) { return b == 0; });
    return header;
}

inline std::vector<uint32_t> ReadRawTable(const QString& path, uint32_t count)
{
    std::vector<uint32_t> entries;
    const std::vector<uint8_t> raw = RawRead(path, 64, size_t(count) * 4);
    for (uint32_t i = 0; i < count && raw.size() == size_t(count) * 4; ++i)
        entries.push_back(Le32(raw, size_t(i) * 4));
    return entries;
}

inline bool RawWrite32(const QString& path, uint64_t offset, uint32_t value)
{
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return RawWrite(path, offset, bytes, 4);
}

inline bool TruncateFile(const QString& path, uint64_t bytes)
{
    return ::truncate(QFile::encodeName(path).constData(), static_cast<off_t>(bytes)) == 0;
}

// A copy the test may change, whatever the original's permissions.
inline bool CopyWritable(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to) && QFile(to).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

// An expanding image whose volume reports the free space the test sets.
class TestCompImage : public CCompImage {
public:
    uint64_t m_FreeSpace = ~uint64_t(0);
    // The copying procedure even for an image whose blocks could move in place.
    bool m_PrefersCopying = false;
    // Bytes the in-place compaction reads at a time at each end (0: its own choice).
    uint32_t m_RunBytes = 0;
    // Entries of the largest table kept in memory (all ones: the library's own).
    uint64_t m_MaxCachedEntries = ~uint64_t(0);

protected:
    uint64_t QueryFreeSpace() override { return m_FreeSpace; }
    bool PrefersCopying() override { return m_PrefersCopying; }
    uint32_t CompactionRunBytes() override { return m_RunBytes ? m_RunBytes : CCompImage::CompactionRunBytes(); }
    uint64_t MaxCachedEntries() override
    {
        return m_MaxCachedEntries != ~uint64_t(0) ? m_MaxCachedEntries : CCompImage::MaxCachedEntries();
    }
};

struct CompImageDeleter {
    void operator()(CCompImage* image) const { image->Release(); }
};
typedef std::unique_ptr<TestCompImage, CompImageDeleter> CompImagePtr;

inline DiskParameters Geometry(uint64_t sectors, uint32_t sectorsPerBlock, uint32_t heads = 16)
{
    DiskParameters params;
    params.m_Heads = heads;
    params.m_Sectors = sectors;
    params.m_BlockSize = sectorsPerBlock;
    params.m_Cylinders = static_cast<uint32_t>(sectors / (uint64_t(heads) * 63));
    return params;
}

// The outer disk layer: virtual sectors resolved through FillTable, written with
// WriteDirect into allocated blocks and with CreateBlock into new ones.
class VirtualDisk {
public:
    explicit VirtualDisk(CCompImage* image) : m_pImage(image) { Refresh(); }

    VSO_RESULT Refresh()
    {
        DiskParameters params;
        const VSO_RESULT result = m_pImage->GetParameters(&params);
        m_Sectors = VSO_SUCCEEDED(result) ? params.m_Sectors : 0;
        m_BlockSectors = VSO_SUCCEEDED(result) ? params.m_BlockSize : 0;
        return result;
    }
    uint64_t Sectors() const { return m_Sectors; }
    uint32_t BlockSectors() const { return m_BlockSectors; }

    // File sector of the virtual block's first sector, 0 when not allocated.
    VSO_RESULT Resolve(uint64_t block, uint64_t* fileSector)
    {
        BLOCKS_TABLE element = {0, 0xFFFF, 7};
        std::list<BLOCKS_TABLE*> tables{&element};
        const VSO_RESULT result =
            m_pImage->FillTable(block * m_BlockSectors, 0, &tables, 1, m_BlockSectors, m_BlockSectors, 1, 7, true);
        *fileSector = element.m_Offset;
        return result;
    }

    VSO_RESULT Write(uint64_t sector, const uint8_t* data, uint64_t sectors)
    {
        while (sectors > 0) {
            const uint64_t block = sector / m_BlockSectors;
            const uint64_t inBlock = sector % m_BlockSectors;
            const uint64_t run = std::min<uint64_t>(sectors, m_BlockSectors - inBlock);
            const uint32_t bytes = static_cast<uint32_t>(run * 512);
            AlignedBuffer buffer(bytes);
            std::memcpy(buffer.Data(), data, bytes);
            uint64_t at = 0;
            VSO_RESULT result = Resolve(block, &at);
            if (VSO_FAILED(result))
                return result;
            if (at != 0) {
                result = m_pImage->WriteDirect(buffer.Data(), bytes, at + inBlock);
            } else {
                uint64_t created = 0;
                result = m_pImage->CreateBlock(sector, &created, buffer.Data(), bytes);
            }
            if (VSO_FAILED(result))
                return result;
            sector += run;
            sectors -= run;
            data += bytes;
        }
        return VSO_ERR_SUCCESS;
    }

    VSO_RESULT Read(uint64_t sector, uint8_t* data, uint64_t sectors)
    {
        while (sectors > 0) {
            const uint64_t block = sector / m_BlockSectors;
            const uint64_t inBlock = sector % m_BlockSectors;
            const uint64_t run = std::min<uint64_t>(sectors, m_BlockSectors - inBlock);
            const uint32_t bytes = static_cast<uint32_t>(run * 512);
            uint64_t at = 0;
            VSO_RESULT result = Resolve(block, &at);
            if (VSO_FAILED(result))
                return result;
            if (at == 0) {
                std::memset(data, 0, bytes);
            } else {
                AlignedBuffer buffer(bytes);
                result = m_pImage->ReadDirect(buffer.Data(), bytes, at + inBlock);
                if (VSO_FAILED(result))
                    return result;
                std::memcpy(data, buffer.Data(), bytes);
            }
            sector += run;
            sectors -= run;
            data += bytes;
        }
        return VSO_ERR_SUCCESS;
    }

    // The whole disk, its table resolved in one call.
    std::vector<uint8_t> ReadAll()
    {
        std::vector<uint8_t> bytes(m_Sectors * 512, 0);
        const uint32_t blocks = static_cast<uint32_t>(m_Sectors / m_BlockSectors);
        if (blocks == 0)
            return bytes;
        std::vector<BLOCKS_TABLE> elements(blocks, BLOCKS_TABLE{0, 0xFFFF, 7});
        std::list<BLOCKS_TABLE*> tables{elements.data()};
        if (VSO_FAILED(m_pImage->FillTable(0, 0, &tables, blocks, m_BlockSectors, m_BlockSectors, 1, 7, false)))
            return {};
        const uint32_t bytesPerBlock = m_BlockSectors * 512;
        AlignedBuffer buffer(bytesPerBlock);
        for (uint32_t block = 0; block < blocks; ++block) {
            const uint64_t at = elements[block].m_Offset;
            if (at == 0)
                continue;
            if (VSO_FAILED(m_pImage->ReadDirect(buffer.Data(), bytesPerBlock, at)))
                return {};
            std::memcpy(bytes.data() + uint64_t(block) * bytesPerBlock, buffer.Data(), bytesPerBlock);
        }
        return bytes;
    }

private:
    CCompImage* m_pImage;
    uint64_t m_Sectors = 0;
    uint32_t m_BlockSectors = 0;
};

// Sectors that carry their own number and a tag in their first bytes, so that
// each read is classed as the sector's own data, zeros or another sector's data.
inline constexpr uint32_t kSectorTag = 0x54434553u;  // "SECT"

inline std::vector<uint8_t> StampedSectors(uint64_t first, uint64_t count)
{
    std::vector<uint8_t> bytes(count * 512);
    for (uint64_t k = 0; k < count; ++k) {
        uint8_t* sector = bytes.data() + k * 512;
        for (uint32_t i = 0; i < 512; ++i)
            sector[i] = static_cast<uint8_t>(0xA5 ^ (i * 7) ^ (first + k));
        const uint64_t number = first + k;
        std::memcpy(sector, &kSectorTag, 4);
        std::memcpy(sector + 4, &number, 8);
    }
    return bytes;
}

// The sectors of a virtual block read from `data`, classed in runs: "own",
// "zeros", "sector N+" (other sectors' data from sector N on, in order) or
// "junk" (neither), runs joined by spaces.
inline std::string ClassOf(const uint8_t* data, uint64_t firstSector, uint32_t sectors)
{
    std::string classes;
    std::string run;
    uint64_t next = 0;
    for (uint32_t k = 0; k < sectors; ++k) {
        const uint8_t* sector = data + uint64_t(k) * 512;
        uint32_t tag = 0;
        uint64_t number = 0;
        std::memcpy(&tag, sector, 4);
        std::memcpy(&number, sector + 4, 8);
        std::string kind;
        const bool stamped = tag == kSectorTag && std::memcmp(sector, StampedSectors(number, 1).data(), 512) == 0;
        if (std::all_of(sector, sector + 512, [](uint8_t b) { return b == 0; }))
            kind = "zeros";
        else if (stamped && number == firstSector + k)
            kind = "own";
        else if (stamped && run.rfind("sector ", 0) == 0 && number == next)
            kind = run;
        else if (stamped)
            kind = "sector " + std::to_string(number) + "+";
        else
            kind = "junk";
        next = number + 1;
        if (kind != run) {
            classes += (classes.empty() ? "" : " ") + kind;
            run = kind;
        }
    }
    return classes;
}

// Each virtual block of the disk classed as ClassOf does; a block that cannot
// be read is "read failed".
inline std::vector<std::string> BlockClasses(VirtualDisk* disk)
{
    const uint32_t spb = disk->BlockSectors();
    std::vector<std::string> classes;
    std::vector<uint8_t> data(uint64_t(spb) * 512);
    for (uint64_t block = 0; block < disk->Sectors() / spb; ++block) {
        if (VSO_FAILED(disk->Read(block * spb, data.data(), spb)))
            classes.push_back("read failed");
        else
            classes.push_back(ClassOf(data.data(), block * spb, spb));
    }
    return classes;
}

// A new image of `blocks` blocks of `spb` sectors holding `data` from sector 0, closed.
inline ::testing::AssertionResult MakeWrittenImage(const QString& path, uint64_t blocks, uint32_t spb,
                                                   const std::vector<uint8_t>& data)
{
    CompImagePtr image(new TestCompImage());
    const DiskParameters params = Geometry(blocks * spb, spb);
    if (VSO_RESULT created = image->Create(path, &params, nullptr, 0); created != VSO_ERR_SUCCESS)
        return ::testing::AssertionFailure() << "Create answers 0x" << std::hex << created;
    VirtualDisk disk(image.get());
    if (VSO_RESULT written = disk.Write(0, data.data(), data.size() / 512); written != VSO_ERR_SUCCESS)
        return ::testing::AssertionFailure() << "writing answers 0x" << std::hex << written;
    if (VSO_RESULT closed = image->Close(); closed != VSO_ERR_SUCCESS)
        return ::testing::AssertionFailure() << "Close answers 0x" << std::hex << closed;
    return ::testing::AssertionSuccess();
}

// The first byte where two disks' contents differ, or -1.
inline int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return int64_t(std::min(a.size(), b.size()));
    if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0)
        return -1;
    const auto where = std::mismatch(a.begin(), a.end(), b.begin());
    return where.first == a.end() ? -1 : int64_t(where.first - a.begin());
}

struct ProgressRecord {
    std::vector<int> m_Values;
    int m_InterruptAt = -1;  // the call index that answers 0
    bool m_Interrupted = false;  // that call came and was answered 0
    std::function<void(int)> m_OnCall;
};

inline int RecordProgress(int value, int, uintptr_t user)
{
    ProgressRecord* record = reinterpret_cast<ProgressRecord*>(user);
    record->m_Values.push_back(value);
    if (record->m_OnCall)
        record->m_OnCall(value);
    if (static_cast<int>(record->m_Values.size()) - 1 != record->m_InterruptAt)
        return 1;
    record->m_Interrupted = true;
    return 0;
}

inline uintptr_t UserOf(ProgressRecord* record) { return reinterpret_cast<uintptr_t>(record); }

// Blocks of the file that no entry refers to are fine; these are the facts every
// consistent image keeps.
inline ::testing::AssertionResult LayoutIsConsistent(const QString& path)
{
    const RawHeader header = ReadRawHeader(path);
    if (header.m_Signature != "WithoutFreeSpace")
        return ::testing::AssertionFailure() << "signature";
    const uint64_t spb = header.m_SectorsPerBlock;
    if (uint64_t(header.m_BlockCount) * spb != header.m_TotalSectors)
        return ::testing::AssertionFailure() << "total sectors";
    const uint64_t meta = (uint64_t(header.m_BlockCount) * 4 + 575) / 512;
    const uint64_t first = header.m_FirstBlock ? header.m_FirstBlock : meta;
    if (first < meta)
        return ::testing::AssertionFailure() << "first block " << first << " inside metadata " << meta;
    const uint64_t size = FileSize(path);
    if (size < first * 512 || (size - first * 512) % (spb * 512) != 0)
        return ::testing::AssertionFailure() << "data area of " << size << " bytes from " << first
                                             << " is not whole blocks";
    const std::vector<uint32_t> table = ReadRawTable(path, header.m_BlockCount);
    std::vector<uint32_t> used;
    for (uint32_t i = 0; i < table.size(); ++i) {
        const uint64_t v = table[i];
        if (v == 0)
            continue;
        if (v < first || (v + spb) * 512 > size || (v - first) % spb != 0)
            return ::testing::AssertionFailure() << "entry " << i << " = " << v;
        used.push_back(table[i]);
    }
    std::sort(used.begin(), used.end());
    if (std::adjacent_find(used.begin(), used.end()) != used.end())
        return ::testing::AssertionFailure() << "shared block";
    // The room between the table and the first block holds zeros.
    const uint64_t tableEnd = 64 + uint64_t(header.m_BlockCount) * 4;
    const std::vector<uint8_t> room = RawRead(path, tableEnd, first * 512 - tableEnd);
    if (!std::all_of(room.begin(), room.end(), [](uint8_t b) { return b == 0; }))
        return ::testing::AssertionFailure() << "room before the first block is not zeros";
    return ::testing::AssertionSuccess();
}

} // namespace ditest

namespace ditest {

// Records the transfers, flushes, cuts and renames of the file layer in order;
// `m_Fail` picks the calls that fail with EIO.
class ScriptedSyscalls : public CFileSyscalls {
public:
    struct Call {
        char m_Kind;  // 'r' pread, 'w' pwrite, 's' fsync, 't' ftruncate, 'n' rename
        uint64_t m_Offset;
        uint64_t m_Bytes;
    };
    std::vector<Call> m_Calls;
    std::function<bool(const Call&)> m_Fail;

    ssize_t PRead(int fd, void* buf, size_t bytes, off_t offset) override
    {
        if (Record({'r', uint64_t(offset), bytes}))
            return Failed();
        return CFileSyscalls::PRead(fd, buf, bytes, offset);
    }
    ssize_t PWrite(int fd, const void* buf, size_t bytes, off_t offset) override
    {
        if (Record({'w', uint64_t(offset), bytes}))
            return Failed();
        return CFileSyscalls::PWrite(fd, buf, bytes, offset);
    }
    int FSync(int fd) override
    {
        if (Record({'s', 0, 0}))
            return Failed();
        return CFileSyscalls::FSync(fd);
    }
    int FTruncate(int fd, off_t size) override
    {
        if (Record({'t', uint64_t(size), 0}))
            return Failed();
        return CFileSyscalls::FTruncate(fd, size);
    }
    int Rename(const char* from, const char* to) override
    {
        if (Record({'n', 0, 0}))
            return Failed();
        return CFileSyscalls::Rename(from, to);
    }

    // The kinds of the recorded calls as a string ("wsw...").
    std::string Kinds() const
    {
        std::string kinds;
        for (const Call& call : m_Calls)
            kinds += call.m_Kind;
        return kinds;
    }

private:
    // The copying compaction reads and writes on two threads.
    bool Record(const Call& call)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(call);
        return m_Fail && m_Fail(call);
    }
    std::mutex m_Mutex;
    static int Failed()
    {
        errno = EIO;
        platform::SetLastErrorFromErrno(EIO);
        return -1;
    }
};

// Runs `body` in a forked child that ends with _exit, so that nothing of the
// child (an open image among it) is closed cleanly. Answers the child's exit code.
inline int RunInChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace ditest
