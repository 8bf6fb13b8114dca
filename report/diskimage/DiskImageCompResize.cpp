// Growing and shrinking the expanding image's virtual disk, and the consistency
// check that repairs the block table after an unclean close.
#include "DiskImageComp.h"

#include "DiskImageCompInternal.h"
#include "HostUtils.h"

#include <algorithm>
#include <cinttypes>
#include <new>
#include <string>
#include <vector>

using namespace compimage;

namespace {

// The header after a change of the block count (and the first block offset).
Header Resized(const Header& header, uint64_t blocks, uint64_t firstBlock)
{
    Header result = header;
    result.m_BlockCount = static_cast<uint32_t>(blocks);
    result.m_TotalSectors = static_cast<uint32_t>(blocks * header.m_SectorsPerBlock);
    result.m_Cylinders = CylindersFor(result.m_TotalSectors, header.m_SectorsPerBlock, header.m_Heads);
    result.m_FirstBlockOffset = static_cast<uint32_t>(firstBlock);
    return result;
}

uint64_t MetadataSectors(uint64_t blocks) { return MetadataBytes(blocks) / kSectorBytes; }

// The closing progress call of a resize.
VSO_RESULT Finished(VSO_RESULT result, ProgressCallback callback, uintptr_t user)
{
    if (callback && result != VSO_ERR_DISK_USER_INTERRUPTED)
        callback(VSO_FAILED(result) ? result : PROGRESS_FINISHED, PROGRESS_SCALE, user);
    return result;
}

} // namespace

VSO_RESULT CCompImage::IncreaseCapacity(const DiskParameters* newParams, ProgressCallback callback, uintptr_t user)
{
    ImageLock<CCompImage> lock(this);
    const bool opened = IsFileOpened();
    if (opened)
        m_pFile->SetMerging(false);
    VSO_RESULT result = opened ? FlushPending() : VSO_ERR_SUCCESS;
    const uint32_t oldCount = m_Header.m_BlockCount;
    if (VSO_SUCCEEDED(result))
        result = IncreaseLocked(newParams, callback, user);
    // The grow is done when it is on the disk.
    if (opened && VSO_SUCCEEDED(result))
        result = FlushCache();
    // A grow that fails keeps the disk's size: the headers written on the way
    // gave room to new entries only, and those are all still zero. The blocks
    // moved so far stay where they are now. A stop keeps what was done.
    if (VSO_FAILED(result) && result != VSO_ERR_DISK_USER_INTERRUPTED && IsFileOpened() &&
        m_Header.m_BlockCount != oldCount) {
        VSO_RESULT restored = WriteHeader(Resized(m_Header, oldCount, DataStartSector(m_Header)));
        if (VSO_SUCCEEDED(restored))
            restored = Barrier(true);
        COMP_LOG("CCompImage::IncreaseCapacity", "Growing %s failed [0x%x]; %s %u blocks", NAME_ARG(m_FileName),
                 static_cast<unsigned>(result),
                 VSO_SUCCEEDED(restored) ? "its size is back to" : "the disk may not hold its old size of", oldCount);
    }
    m_CachedPage = kNoPage;
    DropTable();
    if (opened) {
        // What a failed grow moved goes to the disk too.
        if (VSO_FAILED(result))
            FlushCache();
        m_pFile->SetMerging(true);
    }
    return Finished(result, callback, user);
}

VSO_RESULT CCompImage::IncreaseLocked(const DiskParameters* params, ProgressCallback callback, uintptr_t user)
{
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::IncreaseCapacity", "Disk \"%s\" is not opened, increase capacity failed. [0x%" PRIxPTR "]",
                 NAME_ARG(m_FileName), FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    if (!params)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    if (!(m_OpenFlags & (DISK_OPEN_READ | DISK_OPEN_WRITE)))
        return VSO_ERR_INVALID_ARG;
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    const uint32_t blockBytes = BlockBytes();
    if (const char* defect = GeometryDefect(params->m_Sectors, spb)) {
        COMP_LOG("CCompImage::IncreaseCapacity", "Can't grow %s to %" PRIu64 " sectors: %s", NAME_ARG(m_FileName),
                 params->m_Sectors, defect);
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    }
    const uint64_t newCount = (params->m_Sectors + spb - 1) / spb;
    const uint32_t oldCount = m_Header.m_BlockCount;
    if (newCount <= oldCount)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    VSO_RESULT result = RequireSoundTable("CCompImage::IncreaseCapacity", "it is not grown");
    if (VSO_FAILED(result))
        return result;

    const uint64_t fileSize = HostUtils::GetFileSize(m_pFile->GetHandle());
    const uint64_t oldMeta = MetadataSectors(oldCount);
    const uint64_t newMeta = MetadataSectors(newCount);
    const uint64_t firstBlock = DataStartSector(m_Header);
    const uint64_t tail = 4 * uint64_t(oldCount) + 63;
    const uint64_t pad = kSectorBytes - tail % kSectorBytes;
    const uint64_t room = (firstBlock - oldMeta) * kSectorBytes / 4 + pad / 4;
    if (callback)
        callback(0, PROGRESS_SCALE, user);

    // The room before the first block that the new entries take reads zeros on
    // the disk before the header counts it: whatever another program left there
    // would name blocks.
    uint64_t junk = 0;
    result = ClearRoom(kHeaderBytes + 4 * uint64_t(oldCount),
                       std::min(kHeaderBytes + 4 * newCount, firstBlock * kSectorBytes), true, &junk);
    if (VSO_SUCCEEDED(result) && junk != 0) {
        COMP_LOG("CCompImage::IncreaseCapacity", "Image %s: %" PRIu64 " non-zero words after its table cleared",
                 NAME_ARG(m_FileName), junk);
        result = Barrier(true);
    }
    if (VSO_FAILED(result))
        return result;
    if (newCount - oldCount <= room) {
        // The zeros before the first block take the new entries.
        return WriteHeader(Resized(m_Header, newCount, m_Header.m_FirstBlockOffset));
    }

    // The blocks that lie where the table will reach go to the end of the file.
    const uint64_t share = std::min<uint64_t>(90, oldMeta * 100 / (oldMeta + 2 * (newMeta - oldMeta) / spb + 1));
    AlignedBuffer buffer;
    const uint64_t bufferBytes = 2 * uint64_t(blockBytes) + kMiB;
    if (!buffer.Allocate(bufferBytes)) {
        COMP_LOG("CCompImage::IncreaseCapacity", "Memory allocation failed [%u]", static_cast<unsigned>(bufferBytes));
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    uint8_t* block = buffer.Data();
    const uint8_t* zeros = block + blockBytes;
    uint8_t* window = block + 2 * blockBytes;

    std::map<unsigned, unsigned> toMove;
    uint64_t lowestStaying = 0;
    const uint64_t oldMetaBytes = MetadataBytes(oldCount);
    uint64_t windowStart = ~uint64_t(0);
    uint64_t windowBytes = 0;
    for (uint32_t index = 0; index < oldCount; ++index) {
        if (callback && callback(static_cast<int>(share * 10 * index / oldCount), PROGRESS_SCALE, user) == 0)
            return VSO_ERR_DISK_USER_INTERRUPTED;
        const uint64_t at = kHeaderBytes + 4 * uint64_t(index);
        if (at < windowStart || at >= windowStart + windowBytes) {
            windowStart = at & ~uint64_t(kMiB - 1);
            windowBytes = std::min<uint64_t>(kMiB, oldMetaBytes - windowStart);
            if (VSO_FAILED(ReadMetadata(window, static_cast<uint32_t>(windowBytes), windowStart)))
                return VSO_ERR_DISK_READ_FAILED;
        }
        uint32_t value;
        std::memcpy(&value, window + (at - windowStart), sizeof(value));
        if (value == 0)
            continue;
        if (value >= newMeta) {
            if (lowestStaying == 0 || value < lowestStaying)
                lowestStaying = value;
            continue;
        }
        try {
            if (!toMove.emplace(value, index).second)
                return VSO_ERR_DISK_SHARED_BLOCK;
        } catch (const std::bad_alloc&) {
            return VSO_ERR_OUT_OF_MEMORY;
        }
    }

    // The data area keeps to its grid of whole blocks, where the blocks that move
    // go; without blocks to move, a file that ends inside the new table gets its
    // data area from the table's end.
    uint64_t newFirst = firstBlock + (newMeta - firstBlock + spb - 1) / spb * spb;
    if (fileSize <= newMeta * kSectorBytes) {
        if (toMove.empty())
            newFirst = newMeta;
        const uint64_t fileSectors = fileSize / kSectorBytes;
        const VSO_RESULT filled = fileSize < newFirst * kSectorBytes
                                      ? FillFileRange(fileSectors, newFirst - fileSectors, nullptr, 0)
                                      : VSO_ERR_SUCCESS;
        if (VSO_FAILED(filled)) {
            COMP_LOG("CCompImage::IncreaseCapacity", "Increase file size to %" PRIu64 "(%" PRIu64 " in sectors) failed",
                     newFirst * kSectorBytes, newFirst);
            // What a full disk let through goes again.
            m_pFile->Truncate(fileSize);
            // A full disk answers as it does for a new block, whatever the block size.
            return filled == VSO_ERR_DISK_INSUFFICIENT_SPACE ? filled : VSO_ERR_DISK_ENLARGE_FAILED;
        }
    }
    if (lowestStaying != 0)
        newFirst = lowestStaying;

    // Whatever lies in the new table's way and no entry refers to becomes zeros,
    // as the room before the first block must be.
    result = ZeroUnreferencedBlocks(firstBlock, newFirst, fileSize, toMove, block);
    if (VSO_SUCCEEDED(result))
        result = Barrier(true);
    if (VSO_FAILED(result))
        return result;
    if (toMove.empty())
        return WriteHeader(Resized(m_Header, newCount, newFirst));

    uint64_t progress = share * 10;
    const uint64_t step = (1000 - share * 10) / toMove.size();
    uint64_t blocks = oldCount;
    uint64_t lastEnd = 0;
    bool firstMove = true;
    for (auto it = toMove.begin(); it != toMove.end(); ++it) {
        if (callback && callback(static_cast<int>(progress), PROGRESS_SCALE, user) == 0)
            return VSO_ERR_DISK_USER_INTERRUPTED;
        result = ReadDirect(block, blockBytes, it->first);
        if (VSO_FAILED(result))
            return result;
        uint64_t moved = 0;
        result = AppendBlock(it->second, block, &moved);
        if (VSO_FAILED(result))
            return result;
        lastEnd = (moved + spb) * kSectorBytes;
        // The entry points at the copy on the disk before the old place is zeroed.
        result = Barrier(true);
        if (VSO_SUCCEEDED(result))
            result = WriteDirect(zeros, blockBytes, it->first);
        // The old place holds zeros on the disk before the table may cover it.
        if (VSO_SUCCEEDED(result))
            result = Barrier(true);
        if (VSO_FAILED(result))
            return result;
        const auto next = std::next(it);
        uint64_t first = newFirst;
        if (firstMove) {
            blocks += room;
            firstMove = false;
        }
        if (next != toMove.end()) {
            first = next->first;
            blocks = std::min<uint64_t>(blocks + blockBytes / 4, newCount);
        } else {
            blocks = newCount;
        }
        result = WriteHeader(Resized(m_Header, blocks, first));
        if (VSO_FAILED(result))
            return result;
        progress += step;
    }
    if (GetFileSize() > lastEnd && !m_pFile->Truncate(lastEnd)) {
        COMP_LOG("CCompImage::IncreaseCapacity", "SetFileSize to %" PRIu64 " failed", lastEnd);
        return VSO_ERR_DISK_SET_FILE_SIZE_FAILED;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::ZeroUnreferencedBlocks(uint64_t fromSector, uint64_t toSector, uint64_t fileSize,
                                              const std::map<unsigned, unsigned>& keep, uint8_t* block)
{
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    const uint32_t blockBytes = BlockBytes();
    for (uint64_t sector = fromSector; sector < toSector; sector += spb) {
        const uint64_t offset = sector * kSectorBytes;
        if (offset >= fileSize)
            break;
        if (keep.count(static_cast<unsigned>(sector)))
            continue;
        const uint32_t bytes = static_cast<uint32_t>(
            std::min<uint64_t>(blockBytes, (fileSize - offset + kSectorBytes - 1) & ~uint64_t(kSectorBytes - 1)));
        if (VSO_FAILED(ReadMetadata(block, bytes, offset)))
            return VSO_ERR_DISK_READ_FAILED;
        if (IsNullBlock(block, bytes))
            continue;
        std::memset(block, 0, bytes);
        const VSO_RESULT result = WriteDirect(block, bytes, sector);
        if (VSO_FAILED(result))
            return result;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::DecreaseCapacity(uint64_t newSectors, ProgressCallback callback, uintptr_t user)
{
    ImageLock<CCompImage> lock(this);
    const bool opened = IsFileOpened();
    if (opened)
        m_pFile->SetMerging(false);
    VSO_RESULT result = opened ? FlushPending() : VSO_ERR_SUCCESS;
    if (VSO_SUCCEEDED(result))
        result = DecreaseLocked(newSectors, callback, user);
    m_CachedPage = kNoPage;
    DropTable();
    if (opened) {
        const VSO_RESULT flushed = FlushCache();
        if (VSO_SUCCEEDED(result))
            result = flushed;
        m_pFile->SetMerging(true);
    }
    return Finished(result, callback, user);
}

VSO_RESULT CCompImage::DecreaseLocked(uint64_t newSectors, ProgressCallback callback, uintptr_t user)
{
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::DecreaseCapacity",
                 "Disk \"%s\" is not opened, decreasing capacity failed. [0x%" PRIxPTR "]", NAME_ARG(m_FileName),
                 FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    if (!(m_OpenFlags & (DISK_OPEN_READ | DISK_OPEN_WRITE)))
        return VSO_ERR_INVALID_ARG;
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    const uint32_t blockBytes = BlockBytes();
    const uint32_t oldCount = m_Header.m_BlockCount;
    const uint64_t newCount = newSectors / spb + (newSectors % spb != 0);
    if (newCount >= oldCount)
        return VSO_ERR_INVALID_ARG;
    // Blocks move into the places of dropped entries: each must be its entry's alone.
    VSO_RESULT result = RequireSoundTable("CCompImage::DecreaseCapacity", "it is not shrunk");
    if (VSO_FAILED(result))
        return result;

    const uint64_t newMeta = MetadataSectors(newCount);
    const uint64_t firstBlock = DataStartSector(m_Header);
    const uint64_t dataStart = newMeta + (firstBlock - newMeta) % spb;
    const uint64_t limit = dataStart + newCount * spb;
    auto inside = [&](uint64_t sector) { return sector != 0 && sector + spb < limit; };

    // The whole old table, its last page included, then a block and a block of zeros.
    const uint64_t metaBytes = (MetadataBytes(oldCount) + kPageBytes - 1) & ~uint64_t(kPageBytes - 1);
    AlignedBuffer buffer;
    const uint64_t bufferBytes = metaBytes + 2 * uint64_t(blockBytes);
    if (!buffer.Allocate(bufferBytes)) {
        COMP_LOG("CCompImage::DecreaseCapacity", "Memory allocation failed [%u]", static_cast<unsigned>(bufferBytes));
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    uint8_t* metadata = buffer.Data();
    uint8_t* block = metadata + metaBytes;
    const uint8_t* zeros = block + blockBytes;
    for (uint64_t at = 0; at < metaBytes; at += kMiB) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kMiB, metaBytes - at));
        if (VSO_FAILED(ReadMetadata(metadata + at, piece, at)))
            return VSO_ERR_DISK_READ_FAILED;
    }

    auto writeHeader = [&](uint64_t blocks, uint64_t first) -> VSO_RESULT {
        // The entries the lower count drops are zero on the disk first: a later
        // grow must not bring them back.
        if (blocks < m_Header.m_BlockCount) {
            const VSO_RESULT synced = Barrier(true);
            if (VSO_FAILED(synced))
                return synced;
        }
        const Header header = Resized(m_Header, blocks, first);
        std::memcpy(metadata, &header, sizeof(header));
        m_CachedPage = kNoPage;
        if (!m_pFile->PWrite(metadata, kSectorBytes, nullptr, 0))
            return VSO_ERR_DISK_WRITE_FAILED;
        m_Header = header;
        return VSO_ERR_SUCCESS;
    };
    // Entry `entry` takes its block's data (zeros for none) at `sector`.
    auto place = [&](uint32_t entry, uint64_t sector) -> VSO_RESULT {
        const uint32_t current = EntryAt(metadata, entry);
        const uint8_t* data = zeros;
        if (current != 0) {
            const VSO_RESULT read = ReadDirect(block, blockBytes, current);
            if (VSO_FAILED(read))
                return read;
            data = block;
        }
        if (!m_pFile->PWrite(data, blockBytes, nullptr, sector * kSectorBytes))
            return VSO_ERR_DISK_WRITE_FAILED;
        // The data is on the disk before the entry moves to it.
        const VSO_RESULT synced = Barrier(true);
        if (VSO_FAILED(synced))
            return synced;
        return UpdateOffsetEntry(entry, static_cast<uint32_t>(sector), metadata);
    };

    uint64_t i = 0;
    int64_t b = int64_t(oldCount) - 1;
    uint64_t curFirst = firstBlock;
    uint64_t curBat = MetadataSectors(uint64_t(b) + 1);
    bool kept = false;
    uint64_t highest = 0;
    auto keep = [&](uint64_t sector) {
        if (!kept || sector > highest)
            highest = sector;
        kept = true;
    };
    for (;;) {
        if (callback &&
            callback(PerMille(uint64_t(oldCount) - uint64_t(b + 1) + i, oldCount), PROGRESS_SCALE, user) == 0)
            return VSO_ERR_DISK_USER_INTERRUPTED;
        const bool forward = i < newCount;
        const bool backward = b >= int64_t(newCount);
        if (forward && backward) {
            const uint32_t entry = EntryAt(metadata, i);
            if (inside(entry)) {
                keep(entry);
                ++i;
                continue;
            }
            // The lowest place of the block grid that the shrunk table leaves free.
            const uint64_t gap = (curFirst - curBat) / spb;
            const uint64_t freed = curFirst - gap * spb;
            if (gap >= 1 && freed < limit) {
                result = writeHeader(uint64_t(b) + 1, freed);
                // The table no longer covers the place on the disk before data lands in it.
                if (VSO_SUCCEEDED(result))
                    result = Barrier(true);
                if (VSO_SUCCEEDED(result))
                    result = place(static_cast<uint32_t>(i), freed);
                if (VSO_FAILED(result))
                    return result;
                keep(freed);
                curFirst = freed;
                ++i;
                continue;
            }
            const uint32_t removed = EntryAt(metadata, b);
            if (inside(removed)) {
                result = writeHeader(uint64_t(b) + 1, curFirst);
                // The removed entry lets go of its block on the disk before the block is reused.
                if (VSO_SUCCEEDED(result))
                    result = UpdateOffsetEntry(static_cast<uint32_t>(b), 0, metadata);
                if (VSO_SUCCEEDED(result))
                    result = Barrier(true);
                if (VSO_SUCCEEDED(result))
                    result = place(static_cast<uint32_t>(i), removed);
                if (VSO_FAILED(result))
                    return result;
                keep(removed);
                ++i;
            } else if (removed != 0) {
                result = UpdateOffsetEntry(static_cast<uint32_t>(b), 0, metadata);
                if (VSO_FAILED(result))
                    return result;
            }
            --b;
            curBat = MetadataSectors(uint64_t(b) + 1);
            continue;
        }
        if (forward) {
            const uint32_t entry = EntryAt(metadata, i);
            if (entry != 0)
                keep(entry);
            ++i;
            continue;
        }
        if (backward) {
            // The entry and its block go first; the header drops the entry after them.
            const uint32_t removed = EntryAt(metadata, b);
            if (inside(removed) && !m_pFile->PWrite(zeros, blockBytes, nullptr, uint64_t(removed) * kSectorBytes))
                result = VSO_ERR_DISK_WRITE_FAILED;
            if (VSO_SUCCEEDED(result) && removed != 0)
                result = UpdateOffsetEntry(static_cast<uint32_t>(b), 0, metadata);
            if (VSO_SUCCEEDED(result))
                result = writeHeader(uint64_t(b), curFirst);
            if (VSO_FAILED(result))
                return result;
            --b;
            continue;
        }
        break;
    }

    uint64_t newEnd = MetadataBytes(newCount);
    uint64_t first = newMeta;
    if (kept) {
        newEnd = (highest + spb) * kSectorBytes;
        first = curFirst;
    }
    // Moved entries are on the disk before the file is cut under their old blocks.
    result = Barrier(true);
    if (VSO_SUCCEEDED(result))
        result = writeHeader(newCount, first);
    if (VSO_SUCCEEDED(result))
        result = Barrier(true);
    if (VSO_FAILED(result))
        return result;
    if (GetFileSize() > newEnd && !m_pFile->Truncate(newEnd)) {
        COMP_LOG("CCompImage::DecreaseCapacity", "SetFileSize to %" PRIu64 " failed", newEnd);
        return VSO_ERR_DISK_TRUNCATE_FAILED;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::CheckConsistency(uint32_t repair, ProgressCallback callback, uintptr_t user)
{
    m_CheckReport = CheckReport();
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::CheckConsistency",
                 "Disk \"%s\" is not opened, consistency checking impossible. [0x%" PRIxPTR "]", NAME_ARG(m_FileName),
                 FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    // Sizes are read from the file itself: nothing may wait in the file layer.
    m_pFile->SetMerging(false);
    VSO_RESULT result = FlushPending();
    // The check rewrites the table in the file; its relocations place blocks by what the file holds.
    DropTable();
    if (VSO_SUCCEEDED(result))
        result = CheckLocked(repair != 0, callback, user);
    DropTable();
    if (IsFileOpened() && m_bClean)
        m_pFile->SetMerging(true);
    return result;
}

VSO_RESULT CCompImage::CheckLocked(bool repair, ProgressCallback callback, uintptr_t user)
{
    const uint32_t metadata = GetMetadataSize();
    const uint64_t fileSize = GetFileSize();
    // Every use reads into the piece first (see ReadMetadata), so it is not zeroed.
    AlignedBuffer piece;
    if (!piece.AllocateUnzeroed(kMiB)) {
        COMP_LOG("CCompImage::CheckConsistency", "CheckConsistency: FillBlock memory allocation failed [%u]", kMiB);
        Close();
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    const uint32_t steps = metadata / kMiB;
    uint32_t* entries = reinterpret_cast<uint32_t*>(piece.Data());

    // The header's first block is trusted only as far as the table and the file
    // bear it out: a damaged one would hide blocks or stretch the file.
    const uint64_t headerFirst = DataStartSector(m_Header);
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    uint64_t lowest = 0;      // any block inside the file
    uint64_t lowestBelow = 0; // a block on the header's grid below its first block
    for (uint32_t i = 0; i <= steps; ++i) {
        const uint64_t offset = uint64_t(i) * kMiB;
        const uint32_t bytes = i < steps ? kMiB : metadata % kMiB;
        if (VSO_FAILED(ReadMetadata(piece.Data(), bytes, offset)))
            return VSO_ERR_DISK_READ_FAILED;
        const uint32_t skip = i == 0 ? kHeaderEntries : 0;
        const uint64_t firstEntry = (offset + 4 * uint64_t(skip) - kHeaderBytes) / 4;
        for (uint32_t k = skip; k < bytes / 4; ++k) {
            const uint64_t value = entries[k];
            if (firstEntry + (k - skip) >= m_Header.m_BlockCount)
                break;
            if (value * kSectorBytes < metadata || value * kSectorBytes >= fileSize)
                continue;
            if (lowest == 0 || value < lowest)
                lowest = value;
            if (value < headerFirst && (headerFirst - value) % spb == 0 && (lowestBelow == 0 || value < lowestBelow))
                lowestBelow = value;
        }
    }
    uint64_t soundFirst = SoundDataStart(m_Header, fileSize, 0);
    if (soundFirst != headerFirst)
        soundFirst = SoundDataStart(m_Header, fileSize, lowest);
    else if (lowestBelow != 0)
        soundFirst = lowestBelow;
    Header checked = m_Header;
    const bool firstDamaged = soundFirst != DataStartSector(m_Header);
    if (firstDamaged) {
        COMP_LOG("CCompImage::CheckConsistency", "First block offset %u does not fit the table and the file; it is %" PRIu64,
                 m_Header.m_FirstBlockOffset, soundFirst);
        checked.m_FirstBlockOffset = static_cast<uint32_t>(soundFirst);
    }
    VSO_RESULT result = VSO_ERR_SUCCESS;
    BatChecker checker(checked, fileSize);
    if (!checker.Init()) {
        COMP_LOG("CCompImage::CheckConsistency", "CheckConsistency: FillBlock memory allocation failed [%u]", kMiB);
        Close();
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    // Findings name their entries, a bounded number of them: a file cut inside
    // a large table has an entry past its end for every block.
    constexpr uint32_t kFindingLines = 64;
    uint64_t findings = 0;
    checker.OnFinding([&](const EntryFinding& finding) {
        if (++findings > kFindingLines)
            return;
        // What the repair does with the entry is said once it is done.
        COMP_LOG("CCompImage::CheckConsistency", "Entry %" PRIu64 " names sector %u, %s", finding.m_Entry,
                 finding.m_Sector, FaultText(finding.m_Fault));
    });
    // Every slot between the table and the first block is the table's room and
    // must read zero: a grow would take what it holds for entries.
    const uint64_t roomStart = kHeaderBytes + 4 * uint64_t(m_Header.m_BlockCount);
    const uint64_t roomEnd = std::min<uint64_t>(soundFirst * kSectorBytes, fileSize);
    uint64_t staleSlots = 0;
    result = ClearRoom(roomStart, roomEnd, false, &staleSlots);
    if (VSO_FAILED(result))
        return result;
    // The pieces whose entries the repair clears: nothing is written until the
    // whole table is known to be repairable.
    std::vector<uint32_t> clearedPieces;
    auto pieceAt = [&](uint32_t i, uint64_t* offset, uint32_t* bytes, uint32_t* skip, uint32_t* count,
                       uint32_t* firstEntry) {
        *offset = uint64_t(i) * kMiB;
        *bytes = i < steps ? kMiB : metadata % kMiB;
        *skip = i == 0 ? kHeaderEntries : 0;
        *count = *bytes / 4 > *skip ? *bytes / 4 - *skip : 0;
        *firstEntry = static_cast<uint32_t>((*offset + 4 * uint64_t(*skip) - kHeaderBytes) / 4);
    };
    for (uint32_t i = 0; i <= steps; ++i) {
        uint64_t offset = 0;
        uint32_t bytes = 0, skip = 0, count = 0, firstEntry = 0;
        pieceAt(i, &offset, &bytes, &skip, &count, &firstEntry);
        if (VSO_FAILED(ReadMetadata(piece.Data(), bytes, offset))) {
            COMP_LOG("CCompImage::CheckConsistency", "Check&Fix failed at step %u with read error %d", i,
                     HostUtils::GetLastSystemError());
            return VSO_ERR_DISK_READ_FAILED;
        }
        uint32_t cleared = 0;
        try {
            cleared = checker.Scan(firstEntry, entries + skip, count);
            if (cleared != 0)
                clearedPieces.push_back(i);
        } catch (const std::bad_alloc&) {
            return VSO_ERR_DISK_MEMORY_ERROR;
        }
        if (callback && callback(PerMille(i, uint64_t(steps) + 1), PROGRESS_SCALE, user) == 0) {
            COMP_LOG("CCompImage::CheckConsistency", "Interrupting check&fix at step %u", i);
            return VSO_ERR_DISK_USER_INTERRUPTED;
        }
    }
    checker.Finish();
    if (findings > kFindingLines)
        COMP_LOG("CCompImage::CheckConsistency", "%" PRIu64 " more entries at fault", findings - kFindingLines);
    m_CheckReport = checker.Report();
    m_CheckReport.m_bFirstBlockDamaged = firstDamaged;
    m_CheckReport.m_StaleSlots = static_cast<uint32_t>(std::min<uint64_t>(staleSlots, 0xFFFFFFFFu));
    if (m_CheckReport.Clean()) {
        if (callback)
            callback(PROGRESS_FINISHED, PROGRESS_SCALE, user);
        return VSO_ERR_SUCCESS;
    }
    if (!repair) {
        COMP_LOG("CCompImage::CheckConsistency",
                 "There are errors found. Disk was not fixed. [%u cleared, %u shared, %u off grid%s%s%s%s]",
                 m_CheckReport.ClearedEntries(), m_CheckReport.m_SharedEntries, m_CheckReport.m_EntriesOffGrid,
                 m_CheckReport.m_bMetadataTruncated ? ", metadata cut short" : "",
                 m_CheckReport.m_bFirstBlockDamaged ? ", first block offset damaged" : "",
                 m_CheckReport.m_StaleSlots ? ", stale slots after the table" : "",
                 m_CheckReport.m_bPartialTail ? ", partial block at the end" : "");
        if (callback)
            callback(VSO_ERR_DISK_IMAGES_CORRUPTED, PROGRESS_SCALE, user);
        return VSO_ERR_DISK_IMAGES_CORRUPTED;
    }

    // The copies go past the end of the file and past every block still named,
    // one block each; the last must fit a 32-bit entry, or nothing is changed.
    const std::vector<Relocation>& relocations = checker.Relocations();
    if (!relocations.empty()) {
        const uint64_t blockBytes = BlockBytes();
        const uint64_t base = DataStartSector(checked) * kSectorBytes;
        const uint64_t reach = std::max({checker.RepairedFileSize(), checker.HighestEnd(), base});
        const uint64_t firstCopy = base + (reach - base + blockBytes - 1) / blockBytes * blockBytes;
        const uint64_t lastCopy = firstCopy / kSectorBytes + (relocations.size() - 1) * uint64_t(spb);
        if (lastCopy > 0xFFFFFFFFu) {
            std::string named;
            constexpr size_t kNamed = 16;
            for (size_t k = 0; k < relocations.size() && k < kNamed; ++k)
                named += (k ? ", " : "") + std::to_string(relocations[k].m_Entry);
            if (relocations.size() > kNamed)
                named += " and " + std::to_string(relocations.size() - kNamed) + " more";
            COMP_LOG("CCompImage::CheckConsistency",
                     "Image %s can't be repaired: no room for a block of its own for entries %s (the copies would "
                     "reach sector %" PRIu64 ", past what a 32-bit table entry names); the file is left as it is",
                     NAME_ARG(m_FileName), named.c_str(), lastCopy);
            if (callback)
                callback(VSO_ERR_DISK_IMAGES_CORRUPTED, PROGRESS_SCALE, user);
            return VSO_ERR_DISK_IMAGES_CORRUPTED;
        }
    }
    uint64_t clearedLines = 0;
    for (const uint32_t i : clearedPieces) {
        uint64_t offset = 0;
        uint32_t bytes = 0, skip = 0, count = 0, firstEntry = 0;
        pieceAt(i, &offset, &bytes, &skip, &count, &firstEntry);
        if (VSO_FAILED(ReadMetadata(piece.Data(), bytes, offset))) {
            COMP_LOG("CCompImage::CheckConsistency", "Check&Fix failed at step %u with read error %d", i,
                     HostUtils::GetLastSystemError());
            return VSO_ERR_DISK_READ_FAILED;
        }
        std::vector<std::pair<uint64_t, uint32_t>> told;
        checker.ClearUnreadable(firstEntry, entries + skip, count, [&](uint64_t entry, uint32_t value) {
            if (clearedLines + told.size() < kFindingLines)
                told.emplace_back(entry, value);
        });
        m_CachedPage = kNoPage;
        if (!m_pFile->PWrite(piece.Data(), bytes, nullptr, offset)) {
            COMP_LOG("CCompImage::CheckConsistency", "Check&Fix write back failed at step %u with error %d", i,
                     HostUtils::GetLastSystemError());
            return VSO_ERR_DISK_WRITE_FAILED;
        }
        for (const auto& [entry, value] : told)
            COMP_LOG("CCompImage::CheckConsistency", "Entry %" PRIu64 " (sector %u) cleared", entry, value);
        clearedLines += told.size();
    }
    if (m_CheckReport.ClearedEntries() > clearedLines)
        COMP_LOG("CCompImage::CheckConsistency", "%" PRIu64 " more entries cleared",
                 m_CheckReport.ClearedEntries() - clearedLines);
    if (staleSlots != 0) {
        result = ClearRoom(roomStart, roomEnd, true, nullptr);
        if (VSO_FAILED(result))
            return result;
    }
    if (firstDamaged) {
        result = WriteHeader(checked);
        if (VSO_FAILED(result))
            return result;
    }
    // The cleared entries are on the disk before the file's length changes under them.
    result = Barrier(true);
    if (VSO_FAILED(result))
        return result;
    const uint64_t size = checker.RepairedFileSize();
    if (size != fileSize && !m_pFile->Truncate(size)) {
        COMP_LOG("CCompImage::CheckConsistency", "Check&Fix can't set the file size to %" PRIu64, size);
        return VSO_ERR_DISK_SET_FILE_SIZE_FAILED;
    }
    if (!relocations.empty()) {
        AlignedBuffer block;
        if (!block.Allocate(BlockBytes()))
            return VSO_ERR_DISK_MEMORY_ERROR;
        for (const Relocation& relocation : relocations) {
            result = RelocateBlock(relocation.m_Entry, relocation.m_Sector, block.Data());
            if (VSO_FAILED(result))
                return result;
        }
    }
    result = Barrier(true);
    if (VSO_FAILED(result))
        return result;
    m_CheckReport.m_bRepaired = true;
    COMP_LOG("CCompImage::CheckConsistency", "There are errors found. Disk was fixed.");
    if (callback)
        callback(PROGRESS_FINISHED, PROGRESS_SCALE, user);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::RelocateBlock(uint32_t entry, uint32_t sector, uint8_t* block)
{
    // A copy of its own keeps what the entry reads now and ends the sharing.
    VSO_RESULT result = ReadDirect(block, BlockBytes(), sector);
    if (VSO_FAILED(result))
        return result;
    uint64_t placed = 0;
    result = AppendBlock(entry, block, &placed);
    if (result == VSO_ERR_DISK_FAT32_SIZE_EXCEEDED)
        result = VSO_ERR_SUCCESS;
    if (VSO_SUCCEEDED(result))
        COMP_LOG("CCompImage::CheckConsistency", "Entry %u: block 0x%x copied to a block of its own at 0x%" PRIx64,
                 entry, sector, placed);
    return result;
}

VSO_RESULT CCompImage::ClearRoom(uint64_t from, uint64_t to, bool clear, uint64_t* nonZeroWords)
{
    if (nonZeroWords)
        *nonZeroWords = 0;
    if (from >= to)
        return VSO_ERR_SUCCESS;
    AlignedBuffer piece;
    if (!piece.AllocateUnzeroed(static_cast<uint32_t>(std::min<uint64_t>(kMiB, (to - from + 2 * kSectorBytes) &
                                                                                    ~uint64_t(kSectorBytes - 1)))))
        return VSO_ERR_OUT_OF_MEMORY;
    // Whole sectors, as the non-cached layer needs them; the words outside the
    // range are written back as they were read.
    for (uint64_t at = from & ~uint64_t(kSectorBytes - 1); at < to;) {
        const uint32_t whole = static_cast<uint32_t>(
            std::min<uint64_t>(piece.Size(), (to - at + kSectorBytes - 1) & ~uint64_t(kSectorBytes - 1)));
        if (VSO_FAILED(ReadMetadata(piece.Data(), whole, at)))
            return VSO_ERR_DISK_READ_FAILED;
        uint32_t* words = reinterpret_cast<uint32_t*>(piece.Data());
        uint64_t found = 0;
        for (uint32_t k = 0; k < whole / 4; ++k) {
            const uint64_t byte = at + 4 * uint64_t(k);
            if (byte >= from && byte < to && words[k] != 0) {
                ++found;
                words[k] = 0;
            }
        }
        if (nonZeroWords)
            *nonZeroWords += found;
        if (clear && found != 0) {
            m_CachedPage = kNoPage;
            if (!m_pFile->PWrite(piece.Data(), whole, nullptr, at))
                return VSO_ERR_DISK_WRITE_FAILED;
        }
        at += whole;
    }
    return VSO_ERR_SUCCESS;
}
