/*
 * Presents one host file as a disk addressed by sector, turning each sector number into a byte
 * offset on the way to m_pFile. Create and Open both begin with Close, choose a file abstraction,
 * open the file and describe it in m_Parameters: Create from the caller's values, Open from the
 * file length. Read and Write pass through ReadDirect and WriteDirect, which refuse to work until
 * the file is open. The two capacity methods change the file length first and m_Parameters
 * afterwards, so that the recorded sector count follows the file.
 */
#include "DiskImagePlain.h"

#include "HostUtils.h"
#include "Logging.h"

#include <cinttypes>

namespace {
constexpr const char* kCategory = "dimg";
constexpr uint64_t kOneSector = 512;
constexpr uint64_t kSmallImage = 16896;     // 33 sectors
// Equals 51200 sectors. This one is a lower bound, while the two smaller sizes are accepted as
// exact matches only.
constexpr uint64_t kMinimumImage = 26214400;  // 25 MiB
} // namespace

CPlainImage::CPlainImage() = default;

CPlainImage::~CPlainImage() { m_Parameters.Clear(); }

// The object destroys itself, so it must have been allocated with new, and the pointer is dead
// once this returns.
void CPlainImage::Release() { delete this; }

// Being a whole number of sectors is not enough: 1024 bytes passes the first test, but matches
// neither small size and is below 25 MiB, so it is refused. 512, 16896 and 26214400 bytes are
// accepted.
bool CPlainImage::IsAcceptedSize(uint64_t bytes)
{
    if (bytes == 0 || bytes % SECTOR_SIZE != 0)
        return false;
    return bytes == kOneSector || bytes == kSmallImage || bytes >= kMinimumImage;
}

// Replaces the storage list with a single entry covering the whole disk. Length and file name are
// taken from the members, so m_Parameters.m_Sectors and m_FileName must be set before the call.
void CPlainImage::SetStorage(uint32_t type, uint64_t start)
{
    m_Parameters.m_Storages.clear();
    __STORAGE_PARAMETERS storage;
    storage.m_Type = type;
    storage.m_Start = start;
    storage.m_Length = m_Parameters.m_Sectors;
    storage.m_FileName = m_FileName;
    m_Parameters.m_Storages.push_back(storage);
}

VSO_RESULT CPlainImage::Create(const QString& name, const DiskParameters* params, ProgressCallback callback,
                               uintptr_t user)
{
    if (name.isEmpty() || !params)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    // Has to come before the two assignments below, because Close clears m_FileName and zeroes
    // m_OpenFlags.
    Close();
    m_FileName = name;
    m_OpenFlags = 0x83;
    VSO_RESULT result = SetFileAbstraction(m_OpenFlags);
    if (VSO_FAILED(result)) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::Create", "Create: can't create file abstraction");
        return result;
    }
    // CREATE_NEW makes the open fail when the file already exists, so an existing image is not
    // overwritten. The share mode of 0 keeps others from opening the file while it is being
    // filled.
    m_pFile->Open(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
    if (!m_pFile->IsOpened()) {
        const uint32_t error = m_pFile->GetErrorCode();
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::Create", "CPlainImage::Create() open(%s) failed!: %d%s",
                name.toUtf8().constData(), HostUtils::GetLastSystemError(), DiskErrorReason(error).c_str());
        return DiskErrorResult(error, VSO_ERR_DISK_FILE_CREATE_ERROR);
    }
    // The caller's storage list is copied along with the geometry, then SetStorage swaps it for
    // one entry that names this file. The order matters, as SetStorage reads the sector count
    // copied here.
    m_Parameters = *params;
    SetStorage(DISK_TYPE_PLAIN, 0);
    result = FillFileRange(0, m_Parameters.m_Sectors, callback, user);
    if (VSO_FAILED(result)) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::Create", "Error filling disk 0x%" PRIx32, static_cast<uint32_t>(result));
        return result;
    }
    // The flags used during creation are replaced only once the fill has succeeded, and the
    // abstraction is then set again with the new value.
    m_OpenFlags = 3;
    return SetFileAbstraction(m_OpenFlags);
}

// Nothing in the file describes the disk, so the sector count comes from the file length and the
// geometry from fixed heads and sectors per track.
VSO_RESULT CPlainImage::Open(const QString& name, uint32_t flags, uint32_t)
{
    if (name.isEmpty())
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    Close();
    m_FileName = name;
    VSO_RESULT result = SetFileAbstraction(m_OpenFlags);
    if (VSO_FAILED(result)) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::Open", "Create: can't create file abstraction");
        return result;
    }
    m_OpenFlags = flags;
    m_pFile->Open(name, GetAccessFlags(flags), GetShareFlags(flags), OPEN_EXISTING, 0);
    if (!m_pFile->IsOpened()) {
        const uint32_t error = m_pFile->GetErrorCode();
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::Open", "open() failed!: %d%s", HostUtils::GetLastSystemError(),
                DiskErrorReason(error).c_str());
        // Error 32 is reported as a sharing violation of its own, so that a caller can tell a file
        // in use from one that can't be opened for another reason.
        return error == 32 ? VSO_ERR_DISK_SHARING_VIOLATION : DiskErrorResult(error, VSO_ERR_DISK_FILE_OPEN_ERROR);
    }
    const uint64_t size = HostUtils::GetFileSize(m_pFile->GetHandle());
    // IsAcceptedSize would refuse these lengths too; testing them first gives a misaligned or
    // empty file a different log message from one that is merely too small.
    if (size == 0 || size % SECTOR_SIZE != 0) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::Open", "Incorrect size for plain disk %" PRIu64, size);
        Close();
        return VSO_ERR_DISK_INVALID_FORMAT;
    }
    if (!IsAcceptedSize(size)) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::Open", "Too small size for plain disk %" PRIu64, size);
        Close();
        return VSO_ERR_DISK_INVALID_FORMAT;
    }
    m_Parameters.Clear();
    m_Parameters.m_Sectors = size / SECTOR_SIZE;
    m_Parameters.m_SectorsPerTrack = kSectorsPerTrack;
    m_Parameters.m_Heads = kHeads;
    // Division rounds down. A 25 MiB image has 51200 sectors and 16 * 63 = 1008 per cylinder,
    // which gives 50 cylinders with 800 sectors left over; a one-sector image gives 0. m_Sectors,
    // not the geometry product, is therefore the true size.
    m_Parameters.m_Cylinders = static_cast<uint32_t>(m_Parameters.m_Sectors / (kHeads * kSectorsPerTrack));
    m_Parameters.m_BlockSize = kSectorsPerTrack;
    SetStorage(DISK_TYPE_PLAIN, 0);
    return VSO_ERR_SUCCESS;
}

// Can be called with no file open, as Create and Open do. The file object is closed but the
// pointer is kept. The result is the remembered flush failure, handed out once and then reset, so
// a second Close reports success.
VSO_RESULT CPlainImage::Close()
{
    if (m_pFile)
        m_pFile->Close();
    m_Parameters.Clear();
    m_FileName.clear();
    m_OpenFlags = 0;
    // A flush that failed while the file was open is not known to have been made good.
    const VSO_RESULT result = m_FlushFailure;
    m_FlushFailure = VSO_ERR_SUCCESS;
    return result;
}

VSO_RESULT CPlainImage::GetParameters(DiskParameters* out)
{
    if (!out)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    if (!IsFileOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::GetParameters",
                "Disk \"%s\" is not opened, can't get plain disk parameters. [%p]", m_FileName.toUtf8().constData(),
                static_cast<void*>(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    *out = m_Parameters;
    return VSO_ERR_SUCCESS;
}

// The byte offset travels with the call: sector 63 is written at 63 * 512 = 32256. The length is
// in bytes while the position is in sectors.
VSO_RESULT CPlainImage::WriteDirect(const void* data, uint32_t bytes, uint64_t sector)
{
    if (!IsFileOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::WriteDirect",
                "Can't write to plain disk \"%s\", because it is not opened. [%p]", m_FileName.toUtf8().constData(),
                static_cast<void*>(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    if (!m_pFile->PWrite(data, bytes, nullptr, sector * SECTOR_SIZE)) {
        const uint32_t error = m_pFile->GetErrorCode();
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::WriteDirect", "write() failed!: %d%s", HostUtils::GetLastSystemError(),
                DiskErrorReason(error).c_str());
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::WriteDirect", "write() disk: %s", GetFileName().toUtf8().constData());
        return DiskErrorResult(error, VSO_ERR_DISK_WRITE_FAILED);
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CPlainImage::ReadDirect(void* data, uint32_t bytes, uint64_t sector)
{
    if (!IsFileOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::ReadDirect",
                "Can't read from plain disk \"%s\", because it is not opened. [%p]", m_FileName.toUtf8().constData(),
                static_cast<void*>(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    if (!m_pFile->PRead(data, bytes, nullptr, sector * SECTOR_SIZE)) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::ReadDirect", "read() failed!: %d", HostUtils::GetLastSystemError());
        return VSO_ERR_DISK_READ_FAILED;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CPlainImage::Write(const void* data, uint32_t bytes, uint64_t sector)
{
    // WriteDirect is virtual, so a derived class that overrides it changes this path as well.
    return WriteDirect(data, bytes, sector);
}

VSO_RESULT CPlainImage::Read(void* data, uint32_t bytes, uint64_t sector) { return ReadDirect(data, bytes, sector); }

// Assigns consecutive disk positions to a run of elements in every table of the list. Each table
// must hold at least firstElement + count elements. A null list counts as success, and null tables
// within it are passed over.
VSO_RESULT CPlainImage::FillTable(uint64_t startSector, uint32_t firstElement, std::list<BLOCKS_TABLE*>* tables,
                                  uint32_t count, uint32_t sectorsPerElement, uint32_t, uint16_t value, uint16_t key,
                                  bool overwrite)
{
    if (!tables)
        return VSO_ERR_SUCCESS;
    for (BLOCKS_TABLE* table : *tables) {
        if (!table)
            continue;
        uint64_t sector = startSector;
        // The sector advances for skipped elements too, so the position depends on the index
        // alone. With startSector 100 and sectorsPerElement 8, element firstElement + 2 gets 116
        // whether or not the two before it were changed.
        for (uint32_t i = 0; i < count; ++i, sector += sectorsPerElement) {
            BLOCKS_TABLE& element = table[firstElement + i];
            // An element is touched only if its key matches. Without overwrite it must also be
            // unowned, which 0xFFFF marks, so existing assignments survive.
            if (element.m_Key == key && (overwrite || element.m_Owner == 0xFFFF)) {
                element.m_Owner = value;
                element.m_Offset = sector;
            }
        }
    }
    return VSO_ERR_SUCCESS;
}

// Refuses every call and leaves newBlockSector as it was; its old value is read for the log only,
// and only when the pointer isn't null.
VSO_RESULT CPlainImage::CreateBlock(uint64_t sector, uint64_t* newBlockSector, const void*, uint32_t bytes)
{
    VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::CreateBlock",
            "Call unimplemented function CreateBlock(%" PRIu64 ", %" PRIu64 ", %" PRIu32 ")", sector,
            newBlockSector ? *newBlockSector : 0, bytes);
    return VSO_ERR_UNIMPLEMENTED;
}

// Reads nothing from the file and ignores the repair argument: completion is reported at once, if
// there is a callback.
VSO_RESULT CPlainImage::CheckConsistency(uint32_t, ProgressCallback callback, uintptr_t user)
{
    if (callback)
        callback(PROGRESS_FINISHED, PROGRESS_SCALE, user);
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CPlainImage::IncreaseCapacity(const DiskParameters* newParams, ProgressCallback callback, uintptr_t user)
{
    // Carries refusals to the callback as well as the caller. The fill further down reports
    // through the same callback, which is passed to FillFileRange.
    auto finish = [&](VSO_RESULT result) {
        if (callback)
            callback(result, PROGRESS_SCALE, user);
        return result;
    };
    if (!IsFileOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::IncreaseCapacity",
                "Can't increase plain disk \"%s\" capacity, because it is not opened. [%p]",
                m_FileName.toUtf8().constData(), static_cast<void*>(m_pFile));
        return finish(VSO_ERR_DISK_DISK_NOT_OPENED);
    }
    if (!newParams)
        return finish(VSO_ERR_DISK_INVALID_PARAMETERS);
    if (!(m_OpenFlags & (DISK_OPEN_READ | DISK_OPEN_WRITE)))
        return finish(VSO_ERR_INVALID_ARG);
    const uint64_t current = m_Parameters.m_Sectors;
    const uint64_t wanted = newParams->m_Sectors;
    // Also keeps the subtraction below from wrapping round, since both counts are unsigned. An
    // equal size is refused.
    if (wanted <= current)
        return finish(VSO_ERR_DISK_INVALID_PARAMETERS);

    // Only the added tail is filled. Growing from 51200 to 61200 sectors fills 10000 sectors
    // starting at 51200 and leaves the existing data alone.
    const VSO_RESULT result = FillFileRange(current, wanted - current, callback, user);
    if (VSO_SUCCEEDED(result)) {
        // The divisor must not be zero. Open stores 63 and 16, but after Create these values are
        // the ones the caller supplied.
        m_Parameters.m_Cylinders = static_cast<uint32_t>(wanted / (m_Parameters.m_SectorsPerTrack * m_Parameters.m_Heads));
        m_Parameters.m_Sectors = wanted;
        for (__STORAGE_PARAMETERS& storage : m_Parameters.m_Storages)
            storage.m_Length = wanted;
    } else if (!HostUtils::SetFileSize(m_pFile->GetHandle(), current * SECTOR_SIZE)) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::IncreaseCapacity", "[CPlainImage::IncreaseCapacity] SEOF failed 0x%" PRIx64,
                current * SECTOR_SIZE);
    }
    FlushCache();
    return result;
}

VSO_RESULT CPlainImage::DecreaseCapacity(uint64_t newSectors, ProgressCallback callback, uintptr_t user)
{
    // Success reaches the callback as PROGRESS_FINISHED, while the caller receives the result
    // itself.
    auto finish = [&](VSO_RESULT result) {
        if (callback)
            callback(VSO_SUCCEEDED(result) ? PROGRESS_FINISHED : result, PROGRESS_SCALE, user);
        return result;
    };
    if (!IsFileOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::DecreaseCapacity",
                "Can't decrease plain disk \"%s\" capacity, because it is not opened. [%p]",
                m_FileName.toUtf8().constData(), static_cast<void*>(m_pFile));
        return finish(VSO_ERR_DISK_DISK_NOT_OPENED);
    }
    if (!(m_OpenFlags & (DISK_OPEN_READ | DISK_OPEN_WRITE)))
        return finish(VSO_ERR_INVALID_ARG);
    if (newSectors >= m_Parameters.m_Sectors)
        return finish(VSO_ERR_DISK_INVALID_PARAMETERS);
    const uint64_t bytes = newSectors * SECTOR_SIZE;
    // The same sizes as in IsAcceptedSize; alignment needs no test because bytes is a product of
    // whole sectors. 33 sectors pass, 50000 sectors (25600000 bytes) do not, and neither does 0.
    if (bytes != kOneSector && bytes != kSmallImage && bytes < kMinimumImage) {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::DecreaseCapacity",
                "[CPlainImage::DecreaseCapacity] Too small size for plain disk %" PRIu64, bytes);
        return finish(VSO_ERR_DISK_INVALID_PARAMETERS);
    }
    VSO_RESULT result = VSO_ERR_SUCCESS;
    // Whatever lies past the new end is lost here. The recorded sizes change only after the cut
    // succeeds, so a failure leaves them at the old values.
    if (HostUtils::SetFileSize(m_pFile->GetHandle(), bytes)) {
        m_Parameters.m_Cylinders =
            static_cast<uint32_t>(newSectors / (m_Parameters.m_SectorsPerTrack * m_Parameters.m_Heads));
        m_Parameters.m_Sectors = newSectors;
        for (__STORAGE_PARAMETERS& storage : m_Parameters.m_Storages)
            storage.m_Length = newSectors;
    } else {
        VSO_LOG(kCategory, DBG_FATAL, "CPlainImage::DecreaseCapacity", "[CPlainImage::DecreaseCapacity] SEOF failed 0x%" PRIx64,
                bytes);
        result = VSO_ERR_DISK_TRUNCATE_FAILED;
    }
    FlushCache();
    return finish(result);
}
