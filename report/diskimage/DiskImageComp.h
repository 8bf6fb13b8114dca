#pragma once
// The expanding image (type 2): a file that starts with its metadata only and
// grows one block at a time as the virtual disk is written. The caller resolves
// virtual sectors through the block table (FillTable), transfers allocated blocks
// with ReadDirect and WriteDirect, and calls CreateBlock for the first write into
// an unallocated block. Read and Write of the image interface stay unimplemented.
//
// Crash safety: while the image is open for writing the header carries the
// in-use marker, and the next writable open checks and repairs the table. A new
// block is on the disk before the table entry that points at it, and the marker
// is cleared only after everything else is.
#include "AlignedBuffer.h"
#include "DiskImageBase.h"
#include "DiskImageCompFormat.h"
#include "OrdinaryFile.h"

#include <list>
#include <map>
#include <vector>

class CCompImage : public CDiskImageBase {
public:
    // ProcessBAT hands the table to such a function in pieces.
    typedef VSO_RESULT (*BatCallback)(CCompImage* image, uint32_t firstEntry, uint32_t* entries, uint32_t count,
                                      void* extra);

    CCompImage();
    ~CCompImage() override;

    void Release() override;
    // Creates a new file (it must not exist) and leaves it open for reading and writing.
    VSO_RESULT Create(const QString& name, const DiskParameters* params, ProgressCallback callback,
                      uintptr_t user) override;
    VSO_RESULT Open(const QString& name, uint32_t flags, uint32_t reserved) override;
    VSO_RESULT Close() override;
    VSO_RESULT GetParameters(DiskParameters* out) override;
    // Makes every finished write durable; a failure leaves the image marked unclean.
    VSO_RESULT FlushCache() override;
    // Drops the blocks the bitmap (one bit per table entry, most significant bit first)
    // marks unused and moves blocks from the end of the file into the holes.
    VSO_RESULT Compact(const uint8_t* usedBlocksBitmap, uint32_t blockSectors, ProgressCallback callback,
                       uintptr_t user) override;
    // Drops the blocks that hold only zeros, moving the blocks from the end of the
    // file into the holes; through a copy where the blocks cannot move inside the
    // file and the volume has room for one.
    VSO_RESULT Compact(ProgressCallback callback, uintptr_t user) override;
    VSO_RESULT IncreaseCapacity(const DiskParameters* newParams, ProgressCallback callback, uintptr_t user) override;
    VSO_RESULT DecreaseCapacity(uint64_t newSectors, ProgressCallback callback, uintptr_t user) override;
    bool IsCompactable() override;
    VSO_RESULT WriteDirect(const void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT ReadDirect(void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT FillTable(uint64_t startSector, uint32_t firstElement, std::list<BLOCKS_TABLE*>* tables, uint32_t count,
                         uint32_t sectorsPerElement, uint32_t blockSectors, uint16_t value, uint16_t key,
                         bool overwrite) override;
    VSO_RESULT CreateBlock(uint64_t sector, uint64_t* newBlockSector, const void* data, uint32_t bytes) override;
    // Without repair, errors found are reported as VSO_ERR_DISK_IMAGES_CORRUPTED;
    // GetCheckReport says what was found.
    VSO_RESULT CheckConsistency(uint32_t repair, ProgressCallback callback, uintptr_t user) override;

    virtual uint64_t GetFileSize();
    virtual uint32_t GetMetadataSize();
    virtual VSO_RESULT WriteOffset(uint32_t entry, uint32_t value);
    // The entry alone, through the system cache: for new blocks, whose entries
    // the next batch flush makes durable.
    VSO_RESULT WriteOffsetCached(uint32_t entry, uint32_t value);
    virtual VSO_RESULT ProcessBAT(BatCallback callback, void* extra);
    virtual VSO_RESULT SearchUnrefBlocks(const std::map<unsigned, unsigned>& sectorMap, std::list<unsigned>* freeList);
    virtual VSO_RESULT WriteOffsets(const std::map<unsigned, unsigned>& offsets);

    // The findings of the last CheckConsistency.
    const compimage::CheckReport& GetCheckReport() const { return m_CheckReport; }

protected:
    // Free bytes on the image's volume (all ones when unknown); chooses the compaction procedure.
    virtual uint64_t QueryFreeSpace();
    // Whether compaction copies even an image whose blocks could move inside the file.
    virtual bool PrefersCopying() { return false; }
    // Bytes the in-place compaction reads at a time at each end of the file: the
    // moves that one read of the end supplies share their flushes.
    virtual uint32_t CompactionRunBytes() { return 32 * 0x100000; }
    // Entries of the largest table kept in memory; larger ones are read from the
    // file window by window.
    virtual uint64_t MaxCachedEntries() { return 64ull << 20; }

private:
    VSO_RESULT InitValues(const QString& name, uint32_t flags, bool create);
    VSO_RESULT CreateLocked(const DiskParameters& params, ProgressCallback callback, uintptr_t user, bool* removeFile);
    VSO_RESULT OpenLocked();
    // End of the highest block an entry names (bytes, 0 for none), found once
    // and then kept up by the entry writes.
    VSO_RESULT HighestBlockEnd(uint64_t* end);
    void NoteEntryWritten(uint32_t value);
    // Looks at every entry of the table against the file, in one pass over the
    // table that the first request reads anyway, and logs the first entry at
    // fault. `cut`: the file ends inside the table or before the end of a block
    // an entry names.
    VSO_RESULT ExamineTable(const char* function, uint64_t fileSize, compimage::EntryFinding* finding, bool* cut);
    // Success for a table that ExamineTable finds sound; otherwise
    // VSO_ERR_DISK_IMAGES_CORRUPTED, logged with what the operation does not do.
    VSO_RESULT RequireSoundTable(const char* function, const char* refused);
    // The close protocol; answers whether the marker was cleared durably.
    // Flushes and closes; the in-use marker is cleared unless `keepInUse`.
    VSO_RESULT CloseChecked(bool keepInUse = false);
    void ResetMembers();
    // Writes a whole block at the end of the file and records it for the entry.
    // `defer`: the block is made durable with the next batch (FlushPending).
    VSO_RESULT AppendBlock(uint32_t entry, const void* block, uint64_t* newBlockSector, bool defer = false);
    // The table in memory, read from the file when it is not there yet; false
    // when it is too large to keep.
    bool TableCached();
    // Makes the new blocks written since the last batch durable.
    VSO_RESULT FlushPending();
    // The table in memory no longer matches the file (after a rewrite by another path).
    void DropTable();
    VSO_RESULT UpdateOffsetEntry(uint32_t entry, uint32_t value, uint8_t* metadata);
    VSO_RESULT WriteHeader(const compimage::Header& header);
    // Metadata bytes from the file; what lies past its end reads as zeros.
    VSO_RESULT ReadMetadata(void* buffer, uint32_t bytes, uint64_t offset);
    // The same through `file` (a view of the image's file).
    VSO_RESULT ReadMetadataFrom(ICommonFile* file, void* buffer, uint32_t bytes, uint64_t offset);
    // Reads the header page and loads the header from it (`again`: after a repair).
    VSO_RESULT LoadHeaderPage(bool again);
    // Writes the in-memory header over the header page read last.
    VSO_RESULT StoreHeaderPage();
    // Bytes of the header page: 4096, or the one header sector where a page would
    // reach the data area.
    uint32_t HeaderPageBytes(const compimage::Header& header) const;
    // End of the metadata, where the data area may begin (bytes).
    uint64_t MetadataLimit() const;
    uint32_t BlockBytes() const;
    // Makes what was written so far durable before a later write depends on it.
    // Per-block barriers follow the caching policy (2: no flushing); the others
    // always flush.
    VSO_RESULT Barrier(bool always);

    // Compaction.
    // Removes the copy a killed compaction left, unless someone holds it.
    VSO_RESULT RemoveLeftoverCopy(const QString& tempName);
    VSO_RESULT CompactByCopy(CCompImage* temp, AlignedBuffer* buffer, const QString& tempName, bool* createdTemp);
    VSO_RESULT ReplaceWithCopy(CCompImage* temp, const QString& tempName, bool* createdTemp);
    // In place; `unfit` (where a copy could be made instead) is set, and nothing
    // done, when the blocks do not lie on the block grid of the file. Where a copy
    // could be made the run answers as the copy would: an interruption is an error,
    // a success makes no closing progress call.
    VSO_RESULT CompactInternal(bool* unfit = nullptr);
    // A copy of the table and, per block place of the data area, the entry that refers to it.
    VSO_RESULT ReadSlots(AlignedBuffer* metadata, uint64_t* metadataBytes, std::vector<uint32_t>* owners);
    friend class InPlaceCompaction;
    VSO_RESULT CompactByBitmap(const uint8_t* bitmap);
    static VSO_RESULT CreateBlocksList(CCompImage* image, uint32_t firstEntry, uint32_t* entries, uint32_t count,
                                       void* extra);
    VSO_RESULT CreateEmptyBlocksMap(const std::map<unsigned, unsigned>& sectorMap,
                                    std::map<unsigned, unsigned>* emptyMap, const uint8_t* bitmap);
    VSO_RESULT ClearEmptyBlockEntries(const std::map<unsigned, unsigned>& emptyMap);
    VSO_RESULT GetUsedBlocks(const std::map<unsigned, unsigned>& sectorMap, std::map<unsigned, unsigned>* usedMap,
                             const uint8_t* bitmap, size_t n);
    VSO_RESULT CopyBlocks(const std::map<unsigned, unsigned>& usedMap, std::map<unsigned, unsigned>* movedMap,
                          const std::list<unsigned>& freeList, uint64_t* newEnd);

    // Resize and check.
    VSO_RESULT IncreaseLocked(const DiskParameters* params, ProgressCallback callback, uintptr_t user);
    VSO_RESULT DecreaseLocked(uint64_t newSectors, ProgressCallback callback, uintptr_t user);
    VSO_RESULT CheckLocked(bool repair, ProgressCallback callback, uintptr_t user);
    VSO_RESULT ZeroUnreferencedBlocks(uint64_t fromSector, uint64_t toSector, uint64_t fileSize,
                                      const std::map<unsigned, unsigned>& keep, uint8_t* block);
    VSO_RESULT RelocateBlock(uint32_t entry, uint32_t sector, uint8_t* block);
    // The non-zero 4-byte words between bytes `from` and `to` of the metadata
    // (the table's room), set to zero in the file when `clear`.
    VSO_RESULT ClearRoom(uint64_t from, uint64_t to, bool clear, uint64_t* nonZeroWords);

    ProgressCallback m_pCompactCallback = nullptr;
    compimage::Header m_Header;
    AlignedBuffer m_ScratchBlock;
    AlignedBuffer m_PageBuffer;
    uint64_t m_CachedPage = ~uint64_t(0);
    uintptr_t m_CompactUser = 0;
    uint64_t m_MaxFileSize = ~uint64_t(0);
    bool m_bClean = false;
    compimage::CheckReport m_CheckReport;
    std::vector<uint32_t> m_Table;
    bool m_bTableValid = false;
    size_t m_Unflushed = 0;
    // The longest the file has been since the last flush: below it the disk may
    // still hold data of a cut that is not yet durable.
    uint64_t m_SizeMark = ~uint64_t(0);
    // Entries the file holds, where an open without checks found its table cut
    // short (all ones otherwise): the others are not known, not unallocated.
    uint64_t m_EntriesInFile = ~uint64_t(0);
    static constexpr uint64_t kUnknownEnd = ~uint64_t(0);
    uint64_t m_HighestEnd = kUnknownEnd;
    // This process's claim to write the file (open for writing only).
    WriterClaim m_WriterClaim;
};
