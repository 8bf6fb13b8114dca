// The expanding image: creating, opening and closing it, its parameters, direct
// transfers, block allocation and the primitives that read and rewrite the
// block table. Compaction, resize and the consistency check live beside it.
#include "DiskImageComp.h"

#include "DiskImageCompInternal.h"
#include "HostUtils.h"
#include "OrdinaryFile.h"
#include "platform/lasterror/LastError.h"

#include <QFile>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <new>

using namespace compimage;


CCompImage::CCompImage() { std::memset(&m_Header, 0, sizeof(m_Header)); }

// Runs before the base destructor releases m_pFile, so the marker can still be cleared through it.
// The result is lost here: a caller who must know that the data reached the disk calls Close
// itself.
CCompImage::~CCompImage()
{
    // Dropping an open image is a clean close, not a crash.
    CCompImage::Close();
}

void CCompImage::Release() { delete this; }

bool CCompImage::IsCompactable() { return true; }

uint32_t CCompImage::BlockBytes() const { return m_Header.m_SectorsPerBlock * kSectorBytes; }

// The byte where the data area begins. Header and table lie below it, so a metadata write that
// crossed it would overwrite a block.
uint64_t CCompImage::MetadataLimit() const { return DataStartSector(m_Header) * kSectorBytes; }

uint32_t CCompImage::HeaderPageBytes(const Header& header) const
{
    // Header writes use a full page only when the data area starts at or behind the page's end;
    // otherwise they use one sector, so that the first block is not written over.
    return DataStartSector(header) * kSectorBytes >= kPageBytes ? kPageBytes : kSectorBytes;
}

uint32_t CCompImage::GetMetadataSize() { return static_cast<uint32_t>(MetadataBytes(m_Header.m_BlockCount)); }

uint64_t CCompImage::GetFileSize()
{
    return HostUtils::GetFileSize(m_pFile ? m_pFile->GetHandle() : INVALID_HANDLE_VALUE);
}

uint64_t CCompImage::QueryFreeSpace()
{
    const qint64 free = HostUtils::GetFreeSpaceByName(m_FileName);
    // An unknown amount becomes the largest value, so a comparison with the room needed does not
    // refuse for lack of an answer.
    return free < 0 ? ~uint64_t(0) : static_cast<uint64_t>(free);
}

VSO_RESULT CCompImage::Barrier(bool always)
{
    // Policy 2 drops the flushes that order ordinary writes. Opening, closing and an explicit
    // FlushCache pass `always`, because the in-use marker and the caller's request depend on a
    // real sync.
    if (!always && m_CachingPolicy == 2)
        return VSO_ERR_SUCCESS;
    const VSO_RESULT result = m_pFile->Sync();
    // After a good sync the disk holds the file's present length. AppendBlock compares new blocks
    // with this mark to see whether their flush can wait.
    if (VSO_SUCCEEDED(result))
        m_SizeMark = GetFileSize();
    if (VSO_FAILED(result)) {
        COMP_LOG("CCompImage::Barrier", "Flushing %s failed. Error %" PRIu32, NAME_ARG(m_FileName), m_pFile->GetErrorCode());
        // The system reports a lost write-back once: the marker stays, so the next
        // open checks, and the flushes and the close until then answer the loss.
        m_bClean = false;
        // The first failure is kept: it is the one that tells of lost data, and a later code must
        // not replace it.
        if (VSO_SUCCEEDED(m_FlushFailure))
            m_FlushFailure = result;
    }
    return result;
}

VSO_RESULT CCompImage::FlushCache()
{
    if (!IsFileOpened())
        return CDiskImageBase::FlushCache();
    ImageLock<CCompImage> lock(this);
    // One flush covers the batch of new blocks too.
    m_Unflushed = 0;
    // Unlike the base class, this syncs under caching policy 2 and on a read-only image as well.
    const VSO_RESULT result = Barrier(true);
    // A sync that succeeds now does not cancel an earlier loss.
    return VSO_FAILED(m_FlushFailure) ? m_FlushFailure : result;
}

namespace {
// New blocks whose entries wait for one shared flush.
constexpr size_t kPendingBlocks = 64;
} // namespace

// The highest block end goes too, because it was derived from the table. WriteHeader, which knows
// when it still holds, puts it back afterwards.
void CCompImage::DropTable()
{
    m_HighestEnd = kUnknownEnd;
    m_bTableValid = false;
    m_Table.clear();
    m_Table.shrink_to_fit();
}

bool CCompImage::TableCached()
{
    if (m_bTableValid)
        return true;
    const uint64_t count = m_Header.m_BlockCount;
    // False is not an error: the callers then read the entries they need from the file.
    if (count > MaxCachedEntries() || !IsFileOpened())
        return false;
    try {
        // Running out of memory for the table only costs speed, so the exception ends here and the
        // image works uncached.
        m_Table.assign(count, 0);
    } catch (const std::bad_alloc&) {
        DropTable();
        return false;
    }
    const uint64_t end = kHeaderBytes + 4 * count;
    // Each read fills what is used of the window: an image's every open reads
    // its table, and zeroing a whole MiB each time cost more than a small table.
    AlignedBuffer window;
    if (!window.AllocateUnzeroed(kMiB))
        return false;
    // With 300,000 entries the table ends at byte 1,200,064. The first window yields 262,128
    // entries, as 64 bytes of it are header; the second starts at byte 1,048,576, reads 151,552
    // bytes and fills the other 37,872 from index 262,128 on.
    for (uint64_t at = 0; at < end; at += kMiB) {
        const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kMiB, (end - at + 511) & ~uint64_t(511)));
        // ReadMetadata zeroes what lies behind the end of the file, so no leftover memory of the
        // unzeroed window gets into the table.
        if (VSO_FAILED(ReadMetadata(window.Data(), bytes, at))) {
            DropTable();
            return false;
        }
        const uint64_t from = std::max<uint64_t>(at, kHeaderBytes);
        const uint64_t to = std::min<uint64_t>(at + bytes, end);
        if (to > from)
            std::memcpy(m_Table.data() + (from - kHeaderBytes) / 4, window.Data() + (from - at), to - from);
    }
    // Set last: a table that was only partly read must not be used.
    m_bTableValid = true;
    return true;
}

VSO_RESULT CCompImage::FlushPending()
{
    if (m_Unflushed == 0)
        return VSO_ERR_SUCCESS;
    // Reset before the sync, whatever its outcome: Barrier remembers a failure itself, and the
    // next batch counts from zero.
    m_Unflushed = 0;
    return Barrier(false);
}

VSO_RESULT CCompImage::ReadMetadata(void* buffer, uint32_t bytes, uint64_t offset)
{
    return ReadMetadataFrom(m_pFile, buffer, bytes, offset);
}

VSO_RESULT CCompImage::ReadMetadataFrom(ICommonFile* file, void* buffer, uint32_t bytes, uint64_t offset)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // The size comes from the image's own handle even when `file` is a second descriptor, which
    // must therefore refer to the same file.
    const uint64_t size = GetFileSize();
    // For 4,096 bytes at offset 8,192 of a file of 10,000 bytes, 1,808 are available and 2,048 are
    // asked for. The other 2,048 bytes of the buffer are zeroed at once.
    const uint64_t available = offset < size ? size - offset : 0;
    // Whole sectors, as the non-cached layer needs them.
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(bytes, (available + 511) & ~uint64_t(511)));
    std::memset(out + length, 0, bytes - length);
    if (length == 0)
        return VSO_ERR_SUCCESS;
    uint32_t done = 0;
    if (file->PRead(out, length, &done, offset))
        return VSO_ERR_SUCCESS;
    // The rounded request may reach past the end of the file, so a transfer that stopped at the
    // end is complete and the rest reads as zeros: 240 bytes in a 2,048-byte request of which
    // 1,808 exist. A stop before the end is a real read error.
    if (offset + done >= size) {
        std::memset(out + done, 0, length - done);
        return VSO_ERR_SUCCESS;
    }
    return VSO_ERR_DISK_READ_FAILED;
}

VSO_RESULT CCompImage::InitValues(const QString& name, uint32_t flags, bool create)
{
    if (name.isEmpty())
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    // The first flag also switches off the checks at opening, and a writer must not place blocks
    // by a table nobody has looked at.
    if ((flags & DISK_OPEN_DENY_WRITE_SHARE) && (flags & DISK_OPEN_WRITE)) {
        COMP_LOG("CCompImage::InitValues", "Invalid parameters specified: write & no error checking");
        return VSO_ERR_INVALID_ARG;
    }
    // Ends a previous use of the object. It also clears the name and the flags, so both are set
    // after it.
    Close();
    m_FileName = name;
    m_OpenFlags = flags;
    VSO_RESULT result = SetFileAbstraction(flags);
    if (VSO_FAILED(result)) {
        COMP_LOG("CCompImage::InitValues", "Create: can't create file abstraction");
        return result;
    }
    std::memset(&m_Header, 0, sizeof(m_Header));
    // Allocated before the file is opened, so that a shortage of memory leaves no newly created
    // file behind.
    if (!m_PageBuffer.Allocate(kPageBytes)) {
        COMP_LOG("CCompImage::InitValues", "Error allocating memory for temporary offsets");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    // CREATE_NEW refuses a name that exists, so a create does not overwrite another file. The
    // outcome is read from IsFileOpened() below instead of the returned handle.
    m_pFile->Open(name, GetAccessFlags(flags), GetShareFlags(flags), create ? CREATE_NEW : OPEN_EXISTING, 0);
    if (!IsFileOpened()) {
        const uint32_t error = m_pFile->GetErrorCode();
        COMP_LOG("CCompImage::InitValues", "open() failed!: %d%s", static_cast<int>(error), DiskErrorReason(error).c_str());
        if (error == platform::ERROR_SHARING_VIOLATION) {
            COMP_LOG("CCompImage::InitValues", "Image %s is in use: another opener's share mode refuses this open",
                     NAME_ARG(name));
            return VSO_ERR_DISK_SHARING_VIOLATION;
        }
        return DiskErrorResult(error, create ? VSO_ERR_DISK_FILE_CREATE_ERROR : VSO_ERR_DISK_FILE_OPEN_ERROR);
    }
    // One writer process per image: each writer places its blocks at the end of
    // the file as it knows it and keeps the table in its memory, so a second
    // process writing beside it would mix their blocks. The claim lasts until
    // Close; a writer that dies loses it and leaves the in-use marker for the
    // next writer's check. Handles of this process share the claim.
    if ((flags & DISK_OPEN_WRITE) && !m_WriterClaim.Take(m_pFile->GetHandle())) {
        // Taken before the file is closed, since closing may replace the last error.
        const uint32_t error = platform::GetLastError();
        // Create and Open return at once when this method fails, so the file has to be closed
        // here.
        m_pFile->Close();
        if (error == platform::ERROR_SHARING_VIOLATION) {
            COMP_LOG("CCompImage::InitValues", "Image %s is in use: another process has it open for writing",
                     NAME_ARG(name));
            return VSO_ERR_DISK_SHARING_VIOLATION;
        }
        if (error == platform::ERROR_NOT_SUPPORTED) {
            COMP_LOG("CCompImage::InitValues",
                     "Image %s can't be opened for writing: its file system takes no locks, so no other writer "
                     "can be kept out",
                     NAME_ARG(name));
            // The file this open made is ours alone: it goes with the refusal.
            if (create)
                QFile::remove(name);
            return VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM;
        }
        COMP_LOG("CCompImage::InitValues", "Image %s can't be claimed for writing: %d%s", NAME_ARG(name),
                 static_cast<int>(error), DiskErrorReason(error).c_str());
        return DiskErrorResult(error, create ? VSO_ERR_DISK_FILE_CREATE_ERROR : VSO_ERR_DISK_FILE_OPEN_ERROR);
    }
    // Merging stays off while header and table are read and written; CreateLocked and OpenLocked
    // turn it on when they are done.
    m_pFile->SetMerging(false);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::Create(const QString& name, const DiskParameters* params, ProgressCallback callback,
                              uintptr_t user)
{
    if (!params)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    // Checked before a file exists, so bad parameters leave nothing on the disk. CreateLocked
    // divides by the block size and relies on this check.
    if (const char* defect = GeometryDefect(params->m_Sectors, params->m_BlockSize)) {
        COMP_LOG("CCompImage::Create", "Create: can't make %s: %s [%" PRIu64 " sectors, %" PRIu32 " per block]",
                 NAME_ARG(name), defect, params->m_Sectors, params->m_BlockSize);
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    }
    VSO_RESULT result = InitValues(name, DISK_OPEN_READ | DISK_OPEN_WRITE, true);
    if (VSO_FAILED(result)) {
        COMP_LOG("CCompImage::Create", "Create: Error initializing for the %s", NAME_ARG(name));
        return result;
    }
    ImageLock<CCompImage> lock(this);
    bool removeFile = false;
    result = CreateLocked(*params, callback, user, &removeFile);
    if (VSO_FAILED(result)) {
        // Copied because Close clears m_FileName, and the file can be removed only after it is
        // closed.
        const QString created = m_FileName;
        Close();
        if (removeFile)
            QFile::remove(created);
    }
    return result;
}

VSO_RESULT CCompImage::CreateLocked(const DiskParameters& params, ProgressCallback callback, uintptr_t user,
                                    bool* removeFile)
{
    const uint32_t spb = params.m_BlockSize;
    // Rounded up, so the disk may be larger than asked: 1,000,000 sectors in blocks of 2,048 give
    // 489 blocks and 1,001,472 sectors in the header.
    const uint64_t blocks = (params.m_Sectors + spb - 1) / spb;
    std::memcpy(m_Header.m_Signature, kSignature, sizeof(kSignature));
    m_Header.m_Version = kVersion;
    m_Header.m_Heads = params.m_Heads;
    m_Header.m_Cylinders = params.m_Cylinders;
    m_Header.m_SectorsPerBlock = spb;
    m_Header.m_BlockCount = static_cast<uint32_t>(blocks);
    m_Header.m_TotalSectors = static_cast<uint32_t>(blocks * spb);
    // The marker is in the first header written, so a process that dies before closing leaves an
    // image that the next open checks.
    m_Header.m_InUse = kInUseMarker;
    uint64_t metadata = MetadataBytes(blocks);
    const uint64_t block = uint64_t(spb) * kSectorBytes;
    // The data area starts on a whole block: with blocks of 1 MiB, a table of about 2 KiB still
    // takes the first MiB, and m_FirstBlockOffset becomes 2,048.
    if (metadata % block != 0)
        metadata = (metadata / block + 1) * block;
    m_Header.m_FirstBlockOffset = static_cast<uint32_t>(metadata / kSectorBytes);

    *removeFile = true;
    AlignedBuffer fill;
    // Large enough for each write below: a full step needs 1 MiB, and metadata smaller than that
    // goes out in the last write alone.
    if (!fill.Allocate(std::min<uint64_t>(kMiB, metadata))) {
        COMP_LOG("CCompImage::Create", "FillBlock Memory allocation failed [%u]", kMiB);
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    std::memcpy(fill.Data(), &m_Header, sizeof(m_Header));
    m_pFile->SetPointer(0, nullptr, FILE_BEGIN);
    const uint64_t steps = metadata / kMiB;
    for (uint64_t i = 0; i < steps; ++i) {
        if (!m_pFile->Write(fill.Data(), kMiB, nullptr)) {
            const uint32_t error = m_pFile->GetErrorCode();
            COMP_LOG("CCompImage::Create", "Filling write() failed at step %u with error %d%s", static_cast<unsigned>(i),
                     HostUtils::GetLastSystemError(), DiskErrorReason(error).c_str());
            return DiskErrorResult(error, VSO_ERR_DISK_WRITE_FAILED);
        }
        // The header belongs to the first MiB only. Left in the buffer, it would be repeated at
        // each following step, in the middle of the table.
        if (i == 0)
            std::memset(fill.Data(), 0, sizeof(m_Header));
        if (callback && callback(static_cast<int>(1000 / steps * i), PROGRESS_SCALE, user) == 0) {
            COMP_LOG("CCompImage::Create", "Interrupting create at step %u", static_cast<unsigned>(i));
            return VSO_ERR_DISK_USER_INTERRUPTED;
        }
    }
    // Writes what the whole steps leave over. With less than 1 MiB of metadata there were no
    // steps, and this write carries the header.
    if (!m_pFile->Write(fill.Data(), static_cast<uint32_t>(metadata % kMiB), nullptr)) {
        const uint32_t error = m_pFile->GetErrorCode();
        COMP_LOG("CCompImage::Create", "Filling write() last step failed with error %d%s", HostUtils::GetLastSystemError(),
                 DiskErrorReason(error).c_str());
        return DiskErrorResult(error, VSO_ERR_DISK_WRITE_FAILED);
    }
    fill.Free();
    *removeFile = false;

    if (!m_ScratchBlock.Allocate(block)) {
        COMP_LOG("CCompImage::Create", "NullBlock memory allocation failed %u", static_cast<unsigned>(block));
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    const qint64 maxSize = HostUtils::GetMaxFileSize(m_FileName);
    // An unknown limit becomes all ones, which AppendBlock's test near the limit does not reach.
    m_MaxFileSize = maxSize < 0 ? ~uint64_t(0) : static_cast<uint64_t>(maxSize);
    // The metadata must be on the disk before the image is handed out.
    if (VSO_FAILED(m_pFile->Sync())) {
        COMP_LOG("CCompImage::Create", "Flushing the new image %s failed. Error %" PRIu32, NAME_ARG(m_FileName),
                 m_pFile->GetErrorCode());
        *removeFile = true;
        return VSO_ERR_DISK_WRITE_FAILED;
    }
    m_SizeMark = GetFileSize();
    // Lets CloseChecked clear the in-use marker; a lost flush or a place outside the file sets it
    // back to false.
    m_bClean = true;
    if (callback)
        callback(PROGRESS_FINISHED, PROGRESS_SCALE, user);
    m_pFile->SetMerging(true);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::Open(const QString& name, uint32_t flags, uint32_t)
{
    // Opens the file and, for writing, takes the writer's claim; it cleans up its own failures.
    // From here on a failure has to go through Close, which gives up both.
    VSO_RESULT result = InitValues(name, flags, false);
    if (VSO_FAILED(result)) {
        COMP_LOG("CCompImage::Open", "Error initializing for the %s", NAME_ARG(name));
        return result;
    }
    ImageLock<CCompImage> lock(this);
    result = OpenLocked();
    // A failure in the checks comes before m_bClean is set, so this Close leaves an existing
    // in-use marker in the file for the next open.
    if (VSO_FAILED(result))
        Close();
    return result;
}

VSO_RESULT CCompImage::LoadHeaderPage(bool again)
{
    // Reads a full page even where the data area begins inside it, which does no harm in reading.
    // Writing the page back is limited by HeaderPageBytes.
    if (VSO_FAILED(ReadMetadata(m_PageBuffer.Data(), kPageBytes, 0))) {
        if (again)
            COMP_LOG("CCompImage::Open", "ReRead metadata failed!: %d", static_cast<int>(m_pFile->GetErrorCode()));
        else
            COMP_LOG("CCompImage::Open", "Read metadata failed!: %d", static_cast<int>(m_pFile->GetErrorCode()));
        return VSO_ERR_DISK_READ_FAILED;
    }
    std::memcpy(&m_Header, m_PageBuffer.Data(), sizeof(m_Header));
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::StoreHeaderPage()
{
    const uint32_t bytes = HeaderPageBytes(m_Header);
    // Only the header part of the buffer is replaced; the table entries behind it go back as they
    // are. The buffer must therefore hold the first page of the file, as LoadHeaderPage left it.
    std::memcpy(m_PageBuffer.Data(), &m_Header, sizeof(m_Header));
    // Cleared before the write, so a failed one does not leave the buffer passing for the file's
    // page.
    m_CachedPage = kNoPage;
    if (!m_pFile->PWrite(m_PageBuffer.Data(), bytes, nullptr, 0))
        return VSO_ERR_DISK_WRITE_FAILED;
    if (bytes == kPageBytes)
        m_CachedPage = 0;
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::OpenLocked()
{
    // Also keeps the subtraction of kHeaderBytes further down from going below zero.
    if (GetFileSize() < kHeaderBytes) {
        COMP_LOG("CCompImage::Open", "Image %s has invalid format", NAME_ARG(m_FileName));
        return VSO_ERR_DISK_INVALID_FORMAT;
    }
    VSO_RESULT result = LoadHeaderPage(false);
    if (VSO_FAILED(result))
        return result;
    // The signature is compared first, because the other fields mean nothing in a file of another
    // kind.
    if (std::memcmp(m_Header.m_Signature, kSignature, sizeof(kSignature)) != 0) {
        COMP_LOG("CCompImage::Open", "Image %s has invalid format", NAME_ARG(m_FileName));
        return VSO_ERR_DISK_INVALID_FORMAT;
    }
    if (const char* defect = HeaderDefect(m_Header)) {
        COMP_LOG("CCompImage::Open", "Image %s has invalid format: %s", NAME_ARG(m_FileName), defect);
        return VSO_ERR_DISK_INVALID_FORMAT;
    }
    const bool writable = (m_OpenFlags & DISK_OPEN_WRITE) != 0;
    // Without checking, the marker, the claim and the table are not looked at; DetectImageType
    // uses this to tell the type of a damaged image.
    const bool checking = !(m_OpenFlags & DISK_OPEN_DENY_WRITE_SHARE);
    // Only a checking reader asks about the claim. A writer took it in InitValues and would
    // otherwise meet its own.
    const LockLook claim = checking && !writable ? WriterClaimOf(m_pFile->GetHandle()) : LockLook::kFree;
    if (claim == LockLook::kHeld) {
        // A live writer's image, its marker set or still to come (its open may be
        // repairing the table): what the file holds now is not what the writer
        // keeps, and no check or repair may run under it.
        COMP_LOG("CCompImage::Open", "Image %s is in use: it is open for writing, so it can't be opened to read",
                 NAME_ARG(m_FileName));
        return VSO_ERR_DISK_SHARING_VIOLATION;
    }
    if (claim == LockLook::kNoLocks && m_Header.m_InUse == kInUseMarker) {
        // A marked image may be a live writer's: without locks nothing tells.
        COMP_LOG("CCompImage::Open",
                 "Image %s can't be opened to read: its file system takes no locks, so a writer that has it open "
                 "can't be told from one that ended",
                 NAME_ARG(m_FileName));
        return VSO_ERR_UNSUPPORTED_NETWORK_FILE_SYSTEM;
    }
    // A first block offset outside the file is damage the check mends too.
    const uint64_t fileSize = GetFileSize();
    const bool firstBlockDamaged = SoundDataStart(m_Header, fileSize, 0) != DataStartSector(m_Header);
    if (firstBlockDamaged)
        COMP_LOG("CCompImage::Open", "Image %s: first block offset %u lies past the end of the file", NAME_ARG(m_FileName),
                 m_Header.m_FirstBlockOffset);
    // A file cut short after a clean close (a copy or a transfer that stopped):
    // its cut blocks must not read as zeros, nor their places go to new blocks.
    bool cutShort = false;
    // No read or write goes through an entry that names a place outside the
    // data area, off its grid or of another entry.
    EntryFinding fault;
    const uint64_t tableEnd = kHeaderBytes + 4 * uint64_t(m_Header.m_BlockCount);
    // An unchecked image may end inside its table. A file of 1,064 bytes holds (1,064 - 64) / 4 =
    // 250 entries, and FillTable refuses requests beyond them.
    if (!checking && fileSize < tableEnd)
        m_EntriesInFile = (fileSize - kHeaderBytes) / 4;
    // A marked image skips this look, because the marker alone sends it to the full check or
    // refuses it below.
    if (checking && m_Header.m_InUse != kInUseMarker) {
        result = ExamineTable("CCompImage::Open", fileSize, &fault, &cutShort);
        if (VSO_FAILED(result))
            return result;
        if (cutShort && !writable) {
            COMP_LOG("CCompImage::Open", "Image %s is cut short; opened read-only it is not repaired",
                     NAME_ARG(m_FileName));
            return VSO_ERR_DISK_IMAGES_CORRUPTED;
        }
        if (fault.Found() && !writable) {
            COMP_LOG("CCompImage::Open", "Image %s: its table is damaged; opened read-only it is not repaired",
                     NAME_ARG(m_FileName));
            return VSO_ERR_DISK_IMAGES_CORRUPTED;
        }
    }
    if (checking &&
        (m_Header.m_InUse == kInUseMarker || (writable && (firstBlockDamaged || cutShort || fault.Found())))) {
        if (!writable) {
            COMP_LOG("CCompImage::Open", "Image %s was incorrectly closed, but is opened as readonly",
                     NAME_ARG(m_FileName));
            // IDiskImage::OpenImage waits for this code: it opens the image once for writing to
            // have it repaired, then again as asked.
            return VSO_ERR_DISK_INCORRECTLY_CLOSED;
        }
        if (cutShort)
            COMP_LOG("CCompImage::Open", "Image %s is cut short: checking and repairing it", NAME_ARG(m_FileName));
        else if (fault.Found())
            COMP_LOG("CCompImage::Open", "Image %s: its table is damaged: checking and repairing it",
                     NAME_ARG(m_FileName));
        else
            COMP_LOG("CCompImage::Open", "Image was incorrectly closed!!");
        // Repairs as it checks, without progress calls. It runs after the writer's claim is taken,
        // so no writer of another process works on the image meanwhile.
        const VSO_RESULT checked = CheckConsistency(1, nullptr, 0);
        if (VSO_FAILED(checked)) {
            COMP_LOG("CCompImage::Open", "Error at checking disk consistency");
            // A table the check could not repair is damaged, however the image was closed.
            return checked == VSO_ERR_DISK_IMAGES_CORRUPTED ? checked : VSO_ERR_DISK_INCORRECTLY_CLOSED;
        }
        // The header is read again so that m_Header and the page buffer agree with the file after
        // the repair; StoreHeaderPage below writes both back.
        result = LoadHeaderPage(true);
        if (VSO_FAILED(result))
            return result;
    }
    // The size depends on the header as it stands after a repair. Allocating before the marker is
    // written means a shortage here does not mark an image that was closed properly.
    if (!m_ScratchBlock.Allocate(BlockBytes())) {
        COMP_LOG("CCompImage::Open", "NullBlock memory allocation failed at open [%u]", BlockBytes());
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    const qint64 maxSize = HostUtils::GetMaxFileSize(m_FileName);
    m_MaxFileSize = maxSize < 0 ? ~uint64_t(0) : static_cast<uint64_t>(maxSize);
    m_bClean = true;
    // Only a writer marks the image; a reader leaves the file as it is.
    if (writable) {
        m_Header.m_InUse = kInUseMarker;
        if (VSO_FAILED(StoreHeaderPage())) {
            const uint32_t error = m_pFile->GetErrorCode();
            COMP_LOG("CCompImage::Open", "Write() failed!: %d%s", HostUtils::GetLastSystemError(),
                     DiskErrorReason(error).c_str());
            return DiskErrorResult(error, VSO_ERR_DISK_WRITE_FAILED);
        }
        // No write may land before the image is known to be in use.
        result = Barrier(true);
        if (VSO_FAILED(result))
            return result;
    }
    m_pFile->SetMerging(true);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::ExamineTable(const char* function, uint64_t fileSize, EntryFinding* finding, bool* cut)
{
    *finding = EntryFinding();
    *cut = false;
    const uint64_t tableEnd = kHeaderBytes + 4 * uint64_t(m_Header.m_BlockCount);
    // With the end of the table missing, the entries can't be judged, so the result is "cut" with
    // no finding and no entry is examined.
    if (fileSize < tableEnd) {
        COMP_LOG(function, "Image %s ends at byte %" PRIu64 ", inside its table of %u entries",
                 NAME_ARG(m_FileName), fileSize, m_Header.m_BlockCount);
        *cut = true;
        return VSO_ERR_SUCCESS;
    }
    BatChecker checker(m_Header, fileSize);
    if (!checker.Init()) {
        COMP_LOG(function, "Image %s: no memory for a map of its data area", NAME_ARG(m_FileName));
        return VSO_ERR_OUT_OF_MEMORY;
    }
    // A table already in memory, or one that fits there, saves a separate read and then also
    // serves FillTable.
    if (TableCached()) {
        checker.Examine(0, m_Table.data(), static_cast<uint32_t>(m_Table.size()));
    } else {
        // Window by window, each read filling what it uses of the window, and
        // through the system cache where the image bypasses it: the look reads
        // the whole table once, at the pace of the cache where it is there.
        AlignedBuffer window;
        if (!window.AllocateUnzeroed(kMiB))
            return VSO_ERR_OUT_OF_MEMORY;
        COrdinaryFile cached;
        ICommonFile* source = m_pFile;
        // Opening through /proc/self/fd reaches the file behind the descriptor, even if its name
        // has changed meanwhile. If that fails, the image's own layer does the reading.
        if (m_pFile->GetType() == FILE_TYPE_NON_CACHED &&
            cached.Open(QString("/proc/self/fd/%1").arg(m_pFile->GetHandle()), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0) != INVALID_HANDLE_VALUE)
            source = &cached;
        const uint32_t* entries = reinterpret_cast<const uint32_t*>(window.Data());
        for (uint64_t at = 0; at < tableEnd; at += kMiB) {
            const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kMiB, (tableEnd - at + 511) & ~uint64_t(511)));
            if (VSO_FAILED(ReadMetadataFrom(source, window.Data(), bytes, at))) {
                COMP_LOG(function, "Failed to read BAT at offset %" PRIu64 " and size %u", at, bytes);
                return VSO_ERR_DISK_READ_FAILED;
            }
            const uint64_t from = std::max<uint64_t>(at, kHeaderBytes);
            const uint64_t to = std::min<uint64_t>(at + bytes, tableEnd);
            // The checker gets the index of the first entry along with the entries, so that
            // findings name places in the whole table, not in the window.
            if (to > from)
                checker.Examine(static_cast<uint32_t>((from - kHeaderBytes) / 4), entries + (from - at) / 4,
                                static_cast<uint32_t>((to - from) / 4));
        }
    }
    *finding = checker.FirstFinding();
    // A block that reaches past the end of the file is kept apart from other faults, because the
    // callers log it differently.
    const EntryFinding& firstCut = checker.FirstCut();
    *cut = firstCut.Found();
    // When the first finding is the cut itself, only the message below is written, so one entry is
    // not reported twice.
    if (finding->Found() && finding->m_Entry != firstCut.m_Entry)
        COMP_LOG(function, "Image %s: entry %" PRIu64 " names sector %u, %s", NAME_ARG(m_FileName),
                 finding->m_Entry, finding->m_Sector, FaultText(finding->m_Fault));
    if (*cut)
        COMP_LOG(function,
                 "Image %s ends at byte %" PRIu64 ", before the end of the block at sector %u that entry %" PRIu64
                 " names",
                 NAME_ARG(m_FileName), fileSize, firstCut.m_Sector, firstCut.m_Entry);
    return VSO_ERR_SUCCESS;
}

// Guards the operations that rewrite the table: they go on only when no entry is at fault and the
// file is not cut. `refused` is the end of the log line and says what is not done.
VSO_RESULT CCompImage::RequireSoundTable(const char* function, const char* refused)
{
    // The resizes work on the table in the file: the look reads it afresh too.
    DropTable();
    EntryFinding finding;
    bool cut = false;
    const VSO_RESULT result = ExamineTable(function, GetFileSize(), &finding, &cut);
    if (VSO_FAILED(result))
        return result;
    if (!finding.Found() && !cut)
        return VSO_ERR_SUCCESS;
    COMP_LOG(function, "Image %s: its table is damaged; %s", NAME_ARG(m_FileName), refused);
    return VSO_ERR_DISK_IMAGES_CORRUPTED;
}

VSO_RESULT CCompImage::HighestBlockEnd(uint64_t* end)
{
    // Known from an earlier search or kept up by NoteEntryWritten, which spares a pass over the
    // table for each new block.
    if (m_HighestEnd != kUnknownEnd) {
        *end = m_HighestEnd;
        return VSO_ERR_SUCCESS;
    }
    // Entries without a block hold 0 and so do not affect the maximum.
    uint32_t largest = 0;
    if (TableCached()) {
        for (const uint32_t value : m_Table)
            largest = std::max(largest, value);
    } else {
        const uint64_t tableEnd = kHeaderBytes + 4 * uint64_t(m_Header.m_BlockCount);
        AlignedBuffer window;
        if (!window.AllocateUnzeroed(kMiB))
            return VSO_ERR_OUT_OF_MEMORY;
        for (uint64_t at = 0; at < tableEnd; at += kMiB) {
            const uint64_t rest = (tableEnd - at + 511) & ~uint64_t(511);
            const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kMiB, rest));
            if (VSO_FAILED(ReadMetadata(window.Data(), bytes, at))) {
                COMP_LOG("CCompImage::Open", "Read metadata failed!: %d", static_cast<int>(m_pFile->GetErrorCode()));
                return VSO_ERR_DISK_READ_FAILED;
            }
            // Entries lie on 4-byte boundaries of the window, which is page-aligned.
            const uint32_t* entries = reinterpret_cast<const uint32_t*>(window.Data());
            // Indices count from the start of the window. The first window starts at 64 / 4 = 16,
            // behind the header; the others start at 0.
            const uint64_t from = (std::max<uint64_t>(at, kHeaderBytes) - at) / 4;
            const uint64_t to = (std::min<uint64_t>(at + bytes, tableEnd) - at) / 4;
            for (uint64_t k = from; k < to; ++k)
                largest = std::max(largest, entries[k]);
        }
    }
    // The highest entry names the start of a block, so one block is added: entry 4,096 with 2,048
    // sectors per block ends at 6,144 * 512 = 3,145,728 bytes. The sum is made in 64 bits because
    // an entry may be close to the 32-bit limit. Zero means that no block is allocated.
    m_HighestEnd = largest == 0 ? 0 : (uint64_t(largest) + m_Header.m_SectorsPerBlock) * kSectorBytes;
    *end = m_HighestEnd;
    return VSO_ERR_SUCCESS;
}

void CCompImage::NoteEntryWritten(uint32_t value)
{
    // While the highest end is unknown, one entry says nothing about the others; the next search
    // finds this one too.
    if (m_HighestEnd == kUnknownEnd)
        return;
    // With a highest end of 3,145,728 and blocks of 2,048 sectors, a new entry 6,144 raises it to
    // 4,194,304. Clearing an entry gives 0 and makes the highest end unknown.
    const uint64_t end = value == 0 ? 0 : (uint64_t(value) + m_Header.m_SectorsPerBlock) * kSectorBytes;
    // A lower value may have replaced the highest one: that is looked for again when needed.
    m_HighestEnd = end >= m_HighestEnd ? end : kUnknownEnd;
}

void CCompImage::ResetMembers()
{
    m_CachedPage = kNoPage;
    m_Unflushed = 0;
    // All ones stands for "no flushed length known": no block lies past it, so AppendBlock syncs
    // before writing the entry.
    m_SizeMark = ~uint64_t(0);
    // All ones means no limit; only an unchecked open of a file that ends inside its table sets a
    // real count.
    m_EntriesInFile = ~uint64_t(0);
    DropTable();
    m_ScratchBlock.Free();
    m_PageBuffer.Free();
    m_FileName.clear();
    std::memset(&m_Header, 0, sizeof(m_Header));
    m_bClean = false;
    m_FlushFailure = VSO_ERR_SUCCESS;
    m_OpenFlags = 0;
    // After the marker is cleared and the file closed: the next writer may come.
    m_WriterClaim.Drop();
}

VSO_RESULT CCompImage::CloseChecked(bool keepInUse)
{
    VSO_RESULT result = VSO_ERR_SUCCESS;
    // Without an open file only the members are reset, so closing twice does no harm and answers
    // success the second time.
    if (IsFileOpened()) {
        ImageLock<CCompImage> lock(this);
        m_pFile->SetMerging(false);
        // The caller wants the next open to check the image, so the data is synced and the marker
        // left alone.
        if (keepInUse && (m_OpenFlags & DISK_OPEN_WRITE)) {
            m_Unflushed = 0;
            result = Barrier(true);
        } else if (m_bClean && (m_OpenFlags & DISK_OPEN_WRITE)) {
            // The marker goes only after everything it guards is on the disk.
            m_Unflushed = 0;
            result = Barrier(true);
            // Read from the file again, because the page buffer may hold another page of the table
            // since WriteOffset used it.
            const uint32_t bytes = HeaderPageBytes(m_Header);
            if (VSO_SUCCEEDED(result) && VSO_FAILED(ReadMetadata(m_PageBuffer.Data(), bytes, 0))) {
                COMP_LOG("CCompImage::Close", "Signature write failed. Read failed %u.",
                         static_cast<unsigned>(HostUtils::GetLastSystemError()));
                result = VSO_ERR_DISK_READ_FAILED;
            }
            if (VSO_SUCCEEDED(result)) {
                // Only the marker field changes; the rest of the page goes back as just read.
                std::memset(m_PageBuffer.Data() + offsetof(Header, m_InUse), 0, sizeof(uint32_t));
                if (!m_pFile->PWrite(m_PageBuffer.Data(), bytes, nullptr, 0)) {
                    COMP_LOG("CCompImage::Close", "Signature write failed. Write failed %u.",
                             static_cast<unsigned>(HostUtils::GetLastSystemError()));
                    result = VSO_ERR_DISK_WRITE_FAILED;
                } else {
                    // Brings the cleared marker to the disk as well. If this fails, Close reports
                    // it, since the next open may still find the marker.
                    result = Barrier(true);
                }
            }
        } else if (m_OpenFlags & DISK_OPEN_WRITE) {
            // The marker stays for the check at the next open; what was written still goes to the disk.
            m_Unflushed = 0;
            result = Barrier(true);
        }
        m_pFile->Close();
    }
    // Taken before ResetMembers clears it, so that a flush lost earlier makes the close fail even
    // when the last sync went well.
    if (VSO_SUCCEEDED(result))
        result = m_FlushFailure;
    // Done on failure too: the object is closed in any case and can be opened again.
    ResetMembers();
    return result;
}

VSO_RESULT CCompImage::Close()
{
    // A caller that relies on Close is told when its data did not reach the disk.
    return CloseChecked();
}

VSO_RESULT CCompImage::GetParameters(DiskParameters* out)
{
    if (!out)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::GetParameters",
                 "Disk \"%s\" is not opened, can't retrieve disk parameters. [0x%" PRIxPTR "]", NAME_ARG(m_FileName),
                 FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    // Empties the caller's structure first; otherwise the storage would be added to those of an
    // earlier call.
    out->Clear();
    out->m_Heads = m_Header.m_Heads;
    out->m_Cylinders = m_Header.m_Cylinders;
    // The image keeps no separate track length, so its block size is reported for both fields.
    out->m_SectorsPerTrack = m_Header.m_SectorsPerBlock;
    // This is the size rounded up to whole blocks at creation, not necessarily the number first
    // asked for.
    out->m_Sectors = m_Header.m_TotalSectors;
    out->m_BlockSize = m_Header.m_SectorsPerBlock;
    __STORAGE_PARAMETERS storage;
    storage.m_Type = DISK_TYPE_COMPRESSED;
    storage.m_Start = 0;
    storage.m_Length = m_Header.m_TotalSectors;
    storage.m_FileName = m_FileName;
    out->m_Storages.push_back(storage);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::ReadDirect(void* data, uint32_t bytes, uint64_t sector)
{
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::ReadDirect", "Disk \"%s\" is not opened, can't read from disk. [0x%" PRIxPTR "]",
                 NAME_ARG(m_FileName), FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    // The sector counts from the start of the image file, as FillTable or CreateBlock gave it, not
    // from the start of the disk.
    const uint64_t offset = sector * kSectorBytes;
    if (m_pFile->PRead(data, bytes, nullptr, offset))
        return VSO_ERR_SUCCESS;
    COMP_LOG("CCompImage::ReadDirect", "read() failed!: %d", HostUtils::GetLastSystemError());
    // Looks for the cause after a failed read. An offset past the end means the place did not come
    // from a sound table, so m_bClean is dropped and the marker stays for the next open's check. A
    // failed seek gives all ones, which no offset exceeds.
    const uint64_t end = m_pFile->Seek(0, FILE_END);
    if (offset > end) {
        COMP_LOG("CCompImage::ReadDirect", "OOOOOOPS! We have invalid direct offset %" PRIu64 " and size is %" PRIu64,
                 offset, end);
        m_bClean = false;
    }
    return VSO_ERR_DISK_READ_FAILED;
}

VSO_RESULT CCompImage::WriteDirect(const void* data, uint32_t bytes, uint64_t sector)
{
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::WriteDirect", "Disk \"%s\" is not opened, can't write to disk. [0x%" PRIxPTR "]",
                 NAME_ARG(m_FileName), FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    const uint64_t offset = sector * kSectorBytes;
    uint64_t end = m_pFile->Seek(0, FILE_END);
    // Writing past the end would leave a gap in the file that belongs to no block. An offset equal
    // to the end is accepted and extends the file.
    if (offset > end) {
        COMP_LOG("CCompImage::WriteDirect", "OOOOOOPS! We have invalid direct offset %" PRIu64 " and size is %" PRIu64,
                 offset, end);
        return VSO_ERR_DISK_WRITE_FAILED;
    }
    if (m_pFile->PWrite(data, bytes, nullptr, offset))
        return VSO_ERR_SUCCESS;
    // Kept at once, because the seek below may change the file layer's error code.
    const uint32_t error = m_pFile->GetErrorCode();
    COMP_LOG("CCompImage::WriteDirect", "write() failed!: %d%s", HostUtils::GetLastSystemError(),
             DiskErrorReason(error).c_str());
    // Asked again, since the file may have become shorter after the first test.
    end = m_pFile->Seek(0, FILE_END);
    if (offset > end) {
        COMP_LOG("CCompImage::WriteDirect", "OOOOOOPS! We have invalid direct offset %" PRIu64 " and size is %" PRIu64,
                 offset, end);
        m_bClean = false;
    }
    return DiskErrorResult(error, VSO_ERR_DISK_WRITE_FAILED);
}

VSO_RESULT CCompImage::CreateBlock(uint64_t sector, uint64_t* newBlockSector, const void* data, uint32_t bytes)
{
    // The scratch block is shared: the lock covers assembling the block too.
    ImageLock<CCompImage> lock(this);
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::CreateBlock", "Disk \"%s\" is not opened, can't create new block. [0x%" PRIxPTR "]",
                 NAME_ARG(m_FileName), FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    const uint32_t blockBytes = BlockBytes();
    // The table has no entry for such a sector, and the division below would give an index outside
    // it.
    if (sector >= m_Header.m_TotalSectors) {
        COMP_LOG("CCompImage::CreateBlock", "Sector %" PRIu64 " lies outside the disk of %" PRIu32 " sectors", sector,
                 m_Header.m_TotalSectors);
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    }
    // With 2,048 sectors per block, sector 5,000 belongs to block 2 and lies 904 sectors, or
    // 462,848 bytes, into it.
    const uint32_t inBlock = static_cast<uint32_t>(sector % spb) * kSectorBytes;
    // The sum is made in 64 bits so that a large byte count can't wrap round and pass. Null data
    // is accepted only with zero bytes and gives a block full of zeros.
    if (uint64_t(inBlock) + bytes > blockBytes || (!data && bytes != 0)) {
        COMP_LOG("CCompImage::CreateBlock", "Oops! Data size larger than neu block can receive [%u:%u] ms: %u", inBlock,
                 bytes, blockBytes);
        return VSO_ERR_INVALID_PARAM;
    }
    // Off while the block is appended, and turned on again below whether or not that succeeds.
    m_pFile->SetMerging(false);
    const void* source = data;
    // A part is laid into a zeroed scratch block, so the rest of the new block reads as zeros and
    // not as an earlier block's data. A full block is written straight from the caller's buffer.
    if (bytes < blockBytes) {
        uint8_t* scratch = m_ScratchBlock.Data();
        std::memset(scratch, 0, blockBytes);
        if (bytes)
            std::memcpy(scratch + inBlock, data, bytes);
        source = scratch;
    }
    // Deferred: the entry may be written before a sync, and up to kPendingBlocks new blocks share
    // one.
    const VSO_RESULT result = AppendBlock(static_cast<uint32_t>(sector / spb), source, newBlockSector, true);
    m_pFile->SetMerging(true);
    return result;
}

VSO_RESULT CCompImage::AppendBlock(uint32_t entry, const void* block, uint64_t* newBlockSector, bool defer)
{
    // Finding the end, writing there and recording the block is one step for other threads.
    ImageLock<CCompImage> lock(this);
    const uint32_t blockBytes = BlockBytes();
    const uint64_t end = m_pFile->Seek(0, FILE_END);
    if (end == ~uint64_t(0)) {
        COMP_LOG("CCompImage::CreateBlock", "Seek failed. %u", static_cast<unsigned>(HostUtils::GetLastSystemError()));
        return VSO_ERR_DISK_NOT_VALID_OFFSET;
    }
    // Past the end of the file and past every block the table names (the file
    // may have been cut under us), on the grid of whole blocks from the start of
    // the data area: a tail that is not a whole block stays as it is.
    uint64_t highestEnd = 0;
    VSO_RESULT result = HighestBlockEnd(&highestEnd);
    if (VSO_FAILED(result))
        return result;
    const uint64_t base = MetadataLimit();
    const uint64_t reach = std::max({end, highestEnd, base});
    // With the data area and the block size both at 1 MiB and a reach of 3,000,000 bytes, the
    // block goes to byte 3,145,728, which is sector 6,144. As the reach includes the base, the
    // subtraction can't go below zero.
    const uint64_t at = base + (reach - base + blockBytes - 1) / blockBytes * blockBytes;
    // An entry holds a 32-bit sector number, which limits the file to about 2 TiB.
    if (at / kSectorBytes > 0xFFFFFFFFu) {
        COMP_LOG("CCompImage::CreateBlock", "No room for a new block: sector %" PRIu64 " does not fit a 32-bit table entry",
                 at / kSectorBytes);
        return VSO_ERR_DISK_INSUFFICIENT_SPACE;
    }
    if (!m_pFile->PWrite(block, blockBytes, nullptr, at)) {
        // Read before Truncate, which may set an error of its own.
        const uint32_t error = m_pFile->GetErrorCode();
        COMP_LOG("CCompImage::CreateBlock", "New block allocation failed. [Offset %" PRIu64 ", Size %u] Error %u%s",
                 uint64_t(entry) * m_Header.m_SectorsPerBlock, blockBytes,
                 static_cast<unsigned>(HostUtils::GetLastSystemError()), DiskErrorReason(error).c_str());
        // Takes back a block written in part, so the file ends where it did before.
        m_pFile->Truncate(end);
        return DiskErrorResult(error, VSO_ERR_DISK_WRITE_FAILED);
    }
    if (newBlockSector)
        *newBlockSector = at / kSectorBytes;
    // The block is on the disk before the entry that points at it, or, batched,
    // lies past the end of the file as the disk holds it (appends only follow a
    // flushed length), so that a lost block leaves an entry the check clears.
    result = defer && at >= m_SizeMark ? VSO_ERR_SUCCESS : Barrier(false);
    // No entry names the block yet, so the file can still be cut back to its old end.
    if (VSO_FAILED(result)) {
        m_pFile->Truncate(end);
        return result;
    }
    // A failed entry write leaves the block in place: the entry may have reached
    // the file, and an unreferenced block at the end is only lost room.
    result = defer ? WriteOffsetCached(entry, static_cast<uint32_t>(at / kSectorBytes))
                   : WriteOffset(entry, static_cast<uint32_t>(at / kSectorBytes));
    if (VSO_FAILED(result))
        return result;
    // Moves the mark behind this block, so that the next one, which normally follows directly, can
    // be deferred as well. A block placed lower, after the file became shorter, is synced before
    // its entry is written.
    m_SizeMark = std::max(m_SizeMark, at + blockBytes);
    // The 64th deferred block triggers the shared sync. A crash before it can cost the blocks of
    // the batch, whose entries the next open then examines.
    if (defer && ++m_Unflushed >= kPendingBlocks)
        result = FlushPending();
    if (VSO_FAILED(result))
        return result;
    // Block and entry are already in place when this code is returned: it tells the caller that
    // the block starts within 50 MiB (0x3200000 bytes) of the largest file the file system takes.
    if (at + 0x3200000 > m_MaxFileSize)
        return VSO_ERR_DISK_FAT32_SIZE_EXCEEDED;
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::FillTable(uint64_t startSector, uint32_t firstElement, std::list<BLOCKS_TABLE*>* tables,
                                 uint32_t count, uint32_t sectorsPerElement, uint32_t blockSectors, uint16_t value,
                                 uint16_t key, bool overwrite)
{
    ImageLock<CCompImage> lock(this);
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::FillTable", "Disk \"%s\" is not opened, can't fill offsets table. [0x%" PRIxPTR "]",
                 NAME_ARG(m_FileName), FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    if (!tables || count == 0)
        return VSO_ERR_SUCCESS;
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    const uint64_t total = m_Header.m_TotalSectors;
    // Elements must tile the image's blocks, inside the disk: anything else would
    // map them onto unrelated parts of the file.
    if (blockSectors != spb || sectorsPerElement == 0 || spb % sectorsPerElement != 0 ||
        startSector % sectorsPerElement != 0 || startSector >= total ||
        uint64_t(count) * sectorsPerElement > total - startSector) {
        COMP_LOG("CCompImage::FillTable",
                 "Invalid run for the offsets table [start %" PRIu64 " count %u element %u block %u of %u, disk %" PRIu64
                 "]",
                 startSector, count, sectorsPerElement, blockSectors, spb, total);
        return VSO_ERR_INVALID_ARG;
    }
    // With blocks of 2,048 sectors, two elements of 8 sectors from sector 4,088 end at sector
    // 4,103, so they need entries 1 and 2.
    const uint64_t lastSector = startSector + uint64_t(count) * sectorsPerElement - 1;
    const uint64_t firstEntry = startSector / spb;
    const uint64_t lastEntry = lastSector / spb;
    // ReadMetadata would give zeros for entries behind the end of the file, and the caller would
    // take lost blocks for blocks never allocated.
    if (lastEntry >= m_EntriesInFile) {
        COMP_LOG("CCompImage::FillTable", "Disk \"%s\": entry %" PRIu64 " lies past the end of the file, which holds %" PRIu64
                 " entries", NAME_ARG(m_FileName), lastEntry, m_EntriesInFile);
        return VSO_ERR_DISK_READ_FAILED;
    }
    if (TableCached() && lastEntry < m_Table.size()) {
        // The table in memory: no read of the file for the request.
        for (BLOCKS_TABLE* table : *tables) {
            if (!table)
                continue;
            for (uint32_t w = 0; w < count; ++w) {
                const uint64_t virtualSector = startSector + uint64_t(w) * sectorsPerElement;
                const uint32_t entry = m_Table[virtualSector / spb];
                // No block here: the element keeps what it had, so an answer already entered for
                // this place is not lost.
                if (entry == 0)
                    continue;
                BLOCKS_TABLE& element = table[firstElement + w];
                // An element is filled only when it carries the caller's key and, unless
                // overwriting is asked for, has no owner yet.
                if (element.m_Key != key || (!overwrite && element.m_Owner != 0xFFFF))
                    continue;
                // The entry names the block's first sector in the file and the rest is the place
                // inside it: with entry 6,144, disk sector 4,088 lies at 6,144 + 2,040 = 8,184.
                element.m_Offset = entry + virtualSector % spb;
                element.m_Owner = value;
            }
        }
        return VSO_ERR_SUCCESS;
    }
    // The table is not in memory, so just the pages that hold the needed entries are read, widened
    // to page limits at both ends. Where the file ends earlier, ReadMetadata fills up with zeros.
    const uint64_t rangeStart = (kHeaderBytes + 4 * firstEntry) & ~uint64_t(kPageBytes - 1);
    const uint64_t rangeEnd = (kHeaderBytes + 4 * (lastEntry + 1) + kPageBytes - 1) & ~uint64_t(kPageBytes - 1);
    const uint32_t rangeBytes = static_cast<uint32_t>(rangeEnd - rangeStart);
    AlignedBuffer bat;
    if (!bat.Allocate(rangeBytes)) {
        COMP_LOG("CCompImage::FillTable", "BAT allocation failed");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    if (VSO_FAILED(ReadMetadata(bat.Data(), rangeBytes, rangeStart))) {
        COMP_LOG("CCompImage::FillTable", "BAT read failed: (off %" PRIu64 " size %u SS %u) %d", rangeStart, rangeBytes,
                 m_Header.m_TotalSectors, HostUtils::GetLastSystemError());
        COMP_LOG("CCompImage::FillTable", "BAT read failed: Requested start %" PRIu64 " Size %" PRIu64 " BS %u SBS %u",
                 startSector, uint64_t(count), sectorsPerElement, blockSectors);
        return VSO_ERR_DISK_READ_FAILED;
    }
    // Entry e lies at byte 64 + 4e of the file, so at 4e + 64 - rangeStart of the buffer.
    const uint8_t* base = bat.Data() - rangeStart;
    for (BLOCKS_TABLE* table : *tables) {
        if (!table)
            continue;
        for (uint32_t w = 0; w < count; ++w) {
            const uint64_t virtualSector = startSector + uint64_t(w) * sectorsPerElement;
            // The rules for filling an element are the same as for the table in memory; a change
            // to one loop has to be made in the other.
            const uint32_t entry = EntryAt(base, virtualSector / spb);
            if (entry == 0)
                continue;
            BLOCKS_TABLE& element = table[firstElement + w];
            if (element.m_Key != key || (!overwrite && element.m_Owner != 0xFFFF))
                continue;
            element.m_Offset = entry + virtualSector % spb;
            element.m_Owner = value;
        }
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::WriteOffset(uint32_t entry, uint32_t value)
{
    if (!IsFileOpened() || !m_PageBuffer.Valid()) {
        COMP_LOG("CCompImage::WriteOffset", "Disk \"%s\" is not opened, can't write offset. [0x%" PRIxPTR "]",
                 NAME_ARG(m_FileName), FILE_REF(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    // An index behind the table would write into the padding or into the first data block.
    if (entry >= m_Header.m_BlockCount) {
        COMP_LOG("CCompImage::WriteOffset", "WriteOffset: entry %u lies outside the table of %u entries", entry,
                 m_Header.m_BlockCount);
        return VSO_ERR_INVALID_ARG;
    }
    // Entry 1,000 lies at byte 4,064; when only its sector may be written, that is the sector at
    // byte 3,584, and the entry is 480 bytes into it.
    const uint64_t at = kHeaderBytes + 4 * uint64_t(entry);
    uint64_t ioOffset = at & ~uint64_t(kPageBytes - 1);
    uint32_t ioBytes = kPageBytes;
    bool page = true;
    if (ioOffset + kPageBytes > MetadataLimit()) {
        // The page would reach the data area: only the sector that holds the entry.
        ioOffset = at & ~uint64_t(kSectorBytes - 1);
        ioBytes = kSectorBytes;
        page = false;
        m_CachedPage = kNoPage;
    }
    // A page still in the buffer from the last call is not read again, which saves a read for
    // neighbouring entries. A single sector is read each time, as the cache only describes whole
    // pages.
    if (!page || m_CachedPage != ioOffset) {
        m_CachedPage = kNoPage;
        if (VSO_FAILED(ReadMetadata(m_PageBuffer.Data(), ioBytes, ioOffset))) {
            COMP_LOG("CCompImage::WriteOffset", "WriteOffset failed. Read [Offset %" PRIu64 " Entry %u] Error %u",
                     ioOffset, entry, static_cast<unsigned>(HostUtils::GetLastSystemError()));
            return VSO_ERR_DISK_READ_FAILED;
        }
    }
    std::memcpy(m_PageBuffer.Data() + (at - ioOffset), &value, sizeof(value));
    if (!m_pFile->PWrite(m_PageBuffer.Data(), ioBytes, nullptr, ioOffset)) {
        COMP_LOG("CCompImage::WriteOffset", "WriteOffset failed. Write [Offset %" PRIu64 " Entry %u] Error %d", ioOffset,
                 entry, HostUtils::GetLastSystemError());
        // After a failed write nobody knows which of the two values the file holds, so the buffer
        // no longer counts as its copy.
        m_CachedPage = kNoPage;
        return VSO_ERR_DISK_WRITE_FAILED;
    }
    if (page)
        m_CachedPage = ioOffset;
    // The table in memory follows only after the file has taken the value, so a failed write
    // leaves it at the old one.
    if (m_bTableValid && entry < m_Table.size())
        m_Table[entry] = value;
    NoteEntryWritten(value);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::WriteOffsetCached(uint32_t entry, uint32_t value)
{
    if (!IsFileOpened())
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    if (entry >= m_Header.m_BlockCount) {
        COMP_LOG("CCompImage::WriteOffset", "WriteOffset: entry %u lies outside the table of %u entries", entry,
                 m_Header.m_BlockCount);
        return VSO_ERR_INVALID_ARG;
    }
    // Four bytes inside one sector: the file layer takes them through its cached
    // descriptor, so a new block costs the device one transfer, not two; the
    // system keeps cached and direct transfers of the file coherent.
    const uint64_t at = kHeaderBytes + 4 * uint64_t(entry);
    if (!m_pFile->PWrite(&value, sizeof(value), nullptr, at)) {
        COMP_LOG("CCompImage::WriteOffset", "WriteOffset failed. Write [Offset %" PRIu64 " Entry %u] Error %d", at, entry,
                 HostUtils::GetLastSystemError());
        // The file may or may not hold the new value now, so the next WriteOffset has to read the
        // page again.
        m_CachedPage = kNoPage;
        return VSO_ERR_DISK_WRITE_FAILED;
    }
    // The write went past the page buffer. If the buffer holds that page, it must get the value
    // too, or the next WriteOffset to the page would put the old one back.
    if (m_CachedPage != kNoPage && at >= m_CachedPage && at < m_CachedPage + kPageBytes)
        std::memcpy(m_PageBuffer.Data() + (at - m_CachedPage), &value, sizeof(value));
    if (m_bTableValid && entry < m_Table.size())
        m_Table[entry] = value;
    NoteEntryWritten(value);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::WriteOffsets(const std::map<unsigned, unsigned>& offsets)
{
    // The pages are read from the file again instead of trusting a buffer filled before this
    // batch.
    m_CachedPage = kNoPage;
    // New blocks whose sync was deferred are synced before the table is changed further.
    if (VSO_FAILED(FlushPending()))
        return VSO_ERR_DISK_WRITE_FAILED;
    VSO_RESULT result = VSO_ERR_SUCCESS;
    // The map is sorted by entry, so neighbouring entries follow one another and share the cached
    // page. On a failure the entries before it stay written.
    for (const auto& [entry, value] : offsets) {
        result = WriteOffset(entry, value);
        if (VSO_FAILED(result))
            break;
    }
    return result;
}

VSO_RESULT CCompImage::UpdateOffsetEntry(uint32_t entry, uint32_t value, uint8_t* metadata)
{
    if (entry >= m_Header.m_BlockCount) {
        COMP_LOG("CCompImage::UpdateOffsetEntry", "Entry %u lies outside the table of %u entries", entry,
                 m_Header.m_BlockCount);
        return VSO_ERR_INVALID_ARG;
    }
    // The write below does not go through the page buffer, whose copy of the page would be out of
    // date afterwards.
    m_CachedPage = kNoPage;
    const uint64_t at = kHeaderBytes + 4 * uint64_t(entry);
    // `metadata` is the caller's copy of the file from byte 0. A page or sector of it is written
    // without reading the file first, so it must already contain earlier changes to the same page.
    SetEntryAt(metadata, entry, value);
    if (m_bTableValid && entry < m_Table.size())
        m_Table[entry] = value;
    NoteEntryWritten(value);
    uint64_t ioOffset = at & ~uint64_t(kPageBytes - 1);
    uint32_t ioBytes = kPageBytes;
    if (ioOffset + kPageBytes > 0xFFFFFFFFu || ioOffset + kPageBytes > MetadataLimit()) {
        ioOffset = at & ~uint64_t(kSectorBytes - 1);
        ioBytes = kSectorBytes;
    }
    uint32_t done = 0;
    // A short transfer counts as failed, because part of the page would be old.
    if (!m_pFile->PWrite(metadata + ioOffset, ioBytes, &done, ioOffset) || done != ioBytes) {
        COMP_LOG("CCompImage::UpdateOffsetEntry", "Error updating offset entry %u with value %u [%u]", entry, value,
                 m_pFile->GetErrorCode());
        return VSO_ERR_DISK_WRITE_FAILED;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::WriteHeader(const Header& header)
{
    // The smaller of the two pages: the new header may move the data area closer.
    const uint32_t bytes = std::min(HeaderPageBytes(m_Header), HeaderPageBytes(header));
    m_CachedPage = kNoPage;
    // The buffer may hold another page, and the bytes behind the header have to go back unchanged.
    if (VSO_FAILED(ReadMetadata(m_PageBuffer.Data(), bytes, 0)))
        return VSO_ERR_DISK_READ_FAILED;
    std::memcpy(m_PageBuffer.Data(), &header, sizeof(header));
    if (!m_pFile->PWrite(m_PageBuffer.Data(), bytes, nullptr, 0))
        return VSO_ERR_DISK_WRITE_FAILED;
    // The table in memory has the old number of entries and no longer fits the header.
    if (header.m_BlockCount != m_Header.m_BlockCount) {
        // The entries a grow adds read zeros and name no block: the highest block
        // stays, so that a grow moving many blocks does not read the table again
        // for each of them.
        const uint64_t highest = header.m_BlockCount > m_Header.m_BlockCount ? m_HighestEnd : kUnknownEnd;
        // The value is saved beforehand and put back after, because dropping the table also
        // forgets the highest end. After a shrink it stays unknown, since the removed entries may
        // have held the highest block.
        DropTable();
        m_HighestEnd = highest;
    }
    // Taken over only after the file has the new header, so a failed write leaves the object
    // working with the old one.
    m_Header = header;
    if (bytes == kPageBytes)
        m_CachedPage = 0;
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::ProcessBAT(BatCallback callback, void* extra)
{
    // Deferred blocks are synced first, so the callback does not work on entries whose blocks may
    // still be lost.
    if (VSO_FAILED(FlushPending()))
        return VSO_ERR_DISK_WRITE_FAILED;
    uint32_t remaining = GetMetadataSize();
    AlignedBuffer buffer;
    if (!buffer.Allocate(std::min(kMiB, remaining))) {
        COMP_LOG("CCompImage::ProcessBAT", "Memory allocation failed for BAT reading.");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    uint64_t offset = 0;
    uint32_t index = 0;
    // The header takes the place of the first 16 entries of the first window and is not handed to
    // the callback.
    uint32_t skip = kHeaderEntries;
    uint32_t* entries = reinterpret_cast<uint32_t*>(buffer.Data());
    while (remaining != 0) {
        const uint32_t chunk = std::min(kMiB, remaining);
        std::memset(buffer.Data(), 0, chunk);
        if (VSO_FAILED(ReadMetadata(buffer.Data(), chunk, offset))) {
            COMP_LOG("CCompImage::ProcessBAT", "Failed to read BAT at offset %" PRIu64 " and size %u", offset, chunk);
            return VSO_ERR_DISK_READ_FAILED;
        }
        // A first window of a full MiB gives 262,144 - 16 = 262,128 entries from index 0; the next
        // starts at index 262,128 and gives all 262,144.
        const uint32_t handed = chunk / 4 - skip;
        // The entries are a view of the window: the pointer is good only during the call, and
        // changes made through it are not written back here. A failure code ends the walk and is
        // returned as it is.
        const VSO_RESULT result = callback(this, index, entries + skip, handed, extra);
        if (VSO_FAILED(result)) {
            COMP_LOG("CCompImage::ProcessBAT", "BAT processing function return error 0x%x", static_cast<unsigned>(result));
            return result;
        }
        offset += chunk;
        index += handed;
        remaining -= chunk;
        skip = 0;
    }
    return VSO_ERR_SUCCESS;
}
