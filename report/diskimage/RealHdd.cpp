/*
 * Opens an existing block device or image file as a flat disk image and works out its size and
 * geometry. Open drops the disk held before, sets up the file layer, opens the name, refuses nodes
 * that are no disk, then has FillDiskParameters query the opened handle. The result lands in
 * m_Parameters and m_LogicalSectorSize. CalculateParameters is a separate route that derives a
 * geometry from a sector count, without a device.
 */
#include "RealHdd.h"

#include "BlockDevice.h"
#include "FileSyscalls.h"
#include "HostUtils.h"
#include "LogText.h"
#include "Logging.h"
#include "platform/lasterror/Win32Errors.h"

#include <sys/stat.h>

#include <cinttypes>

namespace {
constexpr const char* kCategory = "dimg";

const char* NodeKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISDIR(mode))
        return "a folder";
    return "no disk";
}

// A disk is a block device, or an image file standing in for one. The kind of
// anything else, for the log line that leaves it out; null for a disk.
const char* NotADisk(FileHandle handle)
{
    mode_t mode = 0;
    if (FileSyscalls().FStatMode(handle, &mode) < 0)
        return nullptr;  // the geometry query will say what is wrong
    // The conditional covers the whole "or": block devices and regular files both give null.
    return S_ISBLK(mode) || S_ISREG(mode) ? nullptr : NodeKind(mode);
}

// Volumes of the disk would be dismounted here before it is opened for writing;
// nothing needs it on this system.
VSO_RESULT DismountVolumes(const QString&) { return VSO_ERR_SUCCESS; }
} // namespace

CPhysicalHdd::CPhysicalHdd() = default;

CPhysicalHdd::~CPhysicalHdd() { CPlainImage::Close(); }

// The object must come from new, and the caller must not touch it after this call.
void CPhysicalHdd::Release() { delete this; }

// Makes nothing and ignores its arguments.
VSO_RESULT CPhysicalHdd::Create(const QString&, const DiskParameters*, ProgressCallback, uintptr_t)
{
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CPhysicalHdd::FlushCache() { return VSO_ERR_SUCCESS; }

VSO_RESULT CPhysicalHdd::SetCachingPolicy(uint32_t) { return VSO_ERR_DISK_NOT_PERMITTED; }

ICommonFile* CPhysicalHdd::GetFile() { return m_pFile; }

VSO_RESULT CPhysicalHdd::Open(const QString& name, uint32_t flags, uint32_t)
{
    // Comes before the name check, so even a call with an empty name closes the disk opened
    // earlier.
    CPlainImage::Close();
    if (name.isEmpty())
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    // Stored before the open, because FillDiskParameters names the disk in its log line.
    m_FileName = name;
    VSO_RESULT result = SetFileAbstraction(m_OpenFlags);
    if (VSO_FAILED(result)) {
        VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::Open", "Create: can't create file abstraction");
        return result;
    }
    if (flags & DISK_OPEN_WRITE) {
        result = DismountVolumes(name);
        if (VSO_FAILED(result)) {
            VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::Open", "Umount failed for %s with %" PRIu32,
                    name.toUtf8().constData(), static_cast<uint32_t>(result));
            return VSO_ERR_DISK_UNMOUNT_FAILED;
        }
    }
    // OPEN_EXISTING makes a missing name an error instead of creating a file there.
    m_pFile->Open(name, GetAccessFlags(flags), GetShareFlags(flags), OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS);
    // Tested before the general failure below, so that the log gives the node's kind rather than a
    // system error.
    if (!m_pFile->IsOpened() && m_pFile->GetErrorCode() == platform::ERROR_BAD_FILE_TYPE) {
        VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::Open", "Disk '%s' is left out: it is a FIFO or a socket, not a disk.",
                EscapeLogText(name).constData());
        return VSO_ERR_DISK_FILE_OPEN_ERROR;
    }
    if (!m_pFile->IsOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::Open", "open(%s) failed!: %d", name.toUtf8().constData(),
                HostUtils::GetLastSystemError());
        return m_pFile->GetErrorCode() == 32 ? VSO_ERR_DISK_SHARING_VIOLATION : VSO_ERR_DISK_FILE_OPEN_ERROR;
    }
    // Looks at the opened handle, not the name, so the node checked is the one that will be read.
    // Folders and character devices that did open are turned away here.
    if (const char* kind = NotADisk(m_pFile->GetHandle())) {
        VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::Open", "Disk '%s' is left out: it is %s, not a disk.",
                EscapeLogText(name).constData(), kind);
        CPlainImage::Close();
        return VSO_ERR_DISK_GET_PARAMS_FAILED;
    }
    result = FillDiskParameters();
    if (result != VSO_ERR_SUCCESS) {
        CPlainImage::Close();
        return result;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CPhysicalHdd::FillDiskParameters()
{
    if (!IsFileOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::FillDiskParameters",
                "Can't fill real disk \"%s\" parameters, because it is not opened. [%p]", m_FileName.toUtf8().constData(),
                static_cast<void*>(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    VSO_RESULT result = VSO_ERR_SUCCESS;
    DISK_GEOMETRY geometry = {};
    uint64_t length = 0;
    if (QueryDriveGeometry(m_pFile->GetHandle(), &geometry, &length)) {
        // Only whole multiples of SECTOR_SIZE are taken: 4096 is kept, while 520 falls back to
        // SECTOR_SIZE.
        m_LogicalSectorSize = geometry.BytesPerSector >= SECTOR_SIZE && geometry.BytesPerSector % SECTOR_SIZE == 0
                                  ? geometry.BytesPerSector
                                  : SECTOR_SIZE;
        m_Parameters.m_SectorsPerTrack = geometry.SectorsPerTrack;
        m_Parameters.m_Heads = geometry.TracksPerCylinder;
        m_Parameters.m_Cylinders = static_cast<uint32_t>(geometry.Cylinders);
        m_Parameters.m_BlockSize = geometry.SectorsPerTrack;
        // The true size: cylinders would leave out the last partial cylinder.
        m_Parameters.m_Sectors = length / SECTOR_SIZE;
        // With the heads cut to kHeads, the cylinders are counted anew from the true size, rounded
        // up so that the last partial one is included: 1000 sectors at 300 per cylinder give (1000
        // + 299) / 300 = 4.
        if (m_Parameters.m_Heads > kHeads) {
            const uint64_t perCylinder = static_cast<uint64_t>(m_Parameters.m_SectorsPerTrack) * kHeads;
            m_Parameters.m_Heads = kHeads;
            m_Parameters.m_Cylinders = static_cast<uint32_t>((m_Parameters.m_Sectors + perCylinder - 1) / perCylinder);
        }
    } else {
        // The geometry fields and the logical sector size keep their earlier values; the storage
        // below is set all the same.
        result = VSO_ERR_DISK_GET_PARAMS_FAILED;
    }
    SetStorage(DISK_TYPE_PHYSICAL, 0);
    return result;
}

// Takes the largest track size, then the largest head count, that divides without remainder. For
// 2048 sectors, 63 fails and 32 fits, leaving 64 tracks, so 16 heads and 4 cylinders.
VSO_RESULT CPhysicalHdd::CalculateParameters(uint64_t sectors)
{
    m_Parameters.m_Sectors = sectors;
    uint32_t sectorsPerTrack = 0;
    for (uint32_t candidate : {63u, 32u, 16u, 8u}) {
        if (sectors % candidate == 0) {
            sectorsPerTrack = candidate;
            break;
        }
    }
    // Reached when not even 8 divides the size, as with 12 sectors.
    if (sectorsPerTrack == 0) {
        VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::CalculateParameters", "Can't determine sectors count for size %" PRIu64,
                sectors);
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    }
    const uint64_t tracks = sectors / sectorsPerTrack;
    uint32_t heads = 0;
    for (uint32_t candidate : {16u, 8u, 4u, 2u}) {
        if (tracks % candidate == 0) {
            heads = candidate;
            break;
        }
    }
    // An odd track count ends here, since the track size is not chosen again: 63 sectors make one
    // track, which no candidate divides.
    if (heads == 0) {
        VSO_LOG(kCategory, DBG_FATAL, "CPhysicalHdd::CalculateParameters",
                "Unable to determine heads count from size %" PRIu64 " [spt %" PRIu32 "]", tracks, sectorsPerTrack);
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    }
    m_Parameters.m_Cylinders = static_cast<uint32_t>(tracks / heads);
    m_Parameters.m_SectorsPerTrack = sectorsPerTrack;
    m_Parameters.m_Heads = heads;
    m_Parameters.m_BlockSize = sectorsPerTrack;
    return VSO_ERR_SUCCESS;
}
