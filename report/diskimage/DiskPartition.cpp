/*
 * Offers one partition of a physical disk as a disk of its own, numbered from sector 0.
 * CDiskPartition::Open splits the name into device and partition number, gets the device's CDrive
 * and copies the partition's bounds; Read and Write then check the range, add the partition's
 * start and hand over to CPlainImage. Partitions of the same device share one reference-counted
 * CDrive, found by name in a registry, and borrow its open file. Each successful open must be
 * matched by a Close or by destruction, which returns the reference.
 */
#include "DiskPartition.h"

#include "Logging.h"

#include <QRegularExpression>

#include <cinttypes>
#include <new>

namespace {

constexpr const char* kCategory = "dimg";
// The disk's device name, a colon, the partition number.
const char kNamePattern[] = "(/.+)(:)(\\d+)";

// Holds plain pointers and no reference of its own; CDrive::Release takes an entry out just before
// the drive is deleted.
typedef std::map<QString, CDrive*> DriveRegistry;

DriveRegistry& Drives()
{
    // Built on the first call, so code that runs during static initialisation can use the registry
    // whatever the order of the source files.
    static DriveRegistry registry;
    return registry;
}

// Its initialiser calls Drives(), so the registry is built during static initialisation even if no
// drive has been asked for.
[[maybe_unused]] DriveRegistry& g_drivesAtStartup = Drives();

} // namespace

// Returns a drive on which the caller holds a reference, to be given back with Release, or null on
// failure. A drive found in the registry gets an extra reference; a new one is returned with the
// count it was constructed with.
CDrive* CDrive::GetDrive(const QString& name)
{
    VSO_LOG(kCategory, DBG_FATAL, "CDrive::GetDrive", "Try to find drive %s", name.toUtf8().constData());
    DriveRegistry& drives = Drives();
    const auto it = drives.find(name);
    if (it != drives.end()) {
        VSO_LOG(kCategory, DBG_FATAL, "CDrive::GetDrive", "Drive found. Increment reference count.");
        it->second->AddReference();
        return it->second;
    }
    VSO_LOG(kCategory, DBG_FATAL, "CDrive::GetDrive", "Drive not found. Create new.");
    CDrive* drive = new (std::nothrow) CDrive();
    if (!drive)
        return nullptr;
    if (drive->Open(name) != VSO_ERR_SUCCESS) {
        delete drive;
        return nullptr;
    }
    // A bad entry leaves the sound ones usable; only a table that could not be read ends here.
    const VSO_RESULT listed = CPartition::EnumeratePartitions(&drive->m_Disk, &drive->m_Partitions);
    // Gives up on any code other than VSO_ERR_DISK_INVALID_FORMAT, and on that code too when no
    // partition was listed.
    if (listed != VSO_ERR_SUCCESS && (listed != VSO_ERR_DISK_INVALID_FORMAT || drive->m_Partitions.empty())) {
        VSO_LOG(kCategory, DBG_FATAL, "CDrive::GetDrive", "Partitions of %s can't be read [0x%x]",
                name.toUtf8().constData(), static_cast<unsigned>(listed));
        delete drive;
        return nullptr;
    }
    if (listed != VSO_ERR_SUCCESS)
        VSO_LOG(kCategory, DBG_FATAL, "CDrive::GetDrive", "Partition table of %s has bad entries; the sound ones stay",
                name.toUtf8().constData());
    // Registered last, so the failure paths above can delete the drive without leaving a dead
    // pointer in the registry.
    drives[name] = drive;
    return drive;
}

// Takes no reference, so the result stays valid only while someone else holds one. Searching with
// find avoids the empty entry that operator[] would insert for an unknown name.
CDrive* CDrive::FindDrive(const QString& name)
{
    const DriveRegistry& drives = Drives();
    const auto it = drives.find(name);
    return it == drives.end() ? nullptr : it->second;
}

// Removes the registry entry and leaves the count alone. The search goes by pointer because the
// name, which is the key, isn't passed in.
void CDrive::RemoveReference(CDrive* drive)
{
    VSO_LOG(kCategory, DBG_FATAL, "CDrive::RemoveReference", "Remove reference for ID %p", static_cast<void*>(drive));
    DriveRegistry& drives = Drives();
    for (auto it = drives.begin(); it != drives.end(); ++it) {
        if (it->second == drive) {
            drives.erase(it);
            return;
        }
    }
}

CDrive::~CDrive()
{
    m_Disk.Close();
    m_Partitions.clear();
}

uint32_t CDrive::AddReference() { return m_RefCount.fetch_add(1) + 1; }

void CDrive::Release()
{
    VSO_LOG(kCategory, DBG_FATAL, "CDrive::Release", "Cdrive Release. Refcnt: %" PRIu32, m_RefCount.load());
    // fetch_sub returns the value before the subtraction, so 1 means that the last reference has
    // just gone. The entry is removed before the delete, so GetDrive can't find a destroyed drive.
    if (m_RefCount.fetch_sub(1) == 1) {
        RemoveReference(this);
        delete this;
    }
}

// Opened for reading and writing whatever the partition asked for, as partitions with different
// flags may share the drive. Read-only access is enforced in CDiskPartition::Write.
VSO_RESULT CDrive::Open(const QString& name) { return m_Disk.Open(name, DISK_OPEN_READ | DISK_OPEN_WRITE, 0); }

VSO_RESULT CDrive::GetPartitionInfo(uint32_t number, CPartition::INFO* out)
{
    if (!out)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    const auto it = m_Partitions.find(number);
    if (it == m_Partitions.end())
        return VSO_ERR_DISK_DATA_NOT_FOUND;
    *out = it->second;
    return VSO_ERR_SUCCESS;
}

// The file still belongs to the drive, so the pointer may be used only while a reference to the
// drive is held.
ICommonFile* CDrive::GetFile() { return m_Disk.GetFile(); }

CDiskPartition::CDiskPartition() = default;

CDiskPartition::~CDiskPartition()
{
    // The file belongs to the drive.
    m_pFile = nullptr;
    // Covers an object destroyed without Close. After a Close m_pDrive is already null and this
    // does nothing.
    LetGoOfDrive();
}

void CDiskPartition::Release() { delete this; }

void CDiskPartition::LetGoOfDrive()
{
    // Cleared before the reference is returned, because Release may delete the drive and close the
    // disk behind this pointer.
    m_pFile = nullptr;
    if (m_pDrive) {
        m_pDrive->Release();
        m_pDrive = nullptr;
    }
}

VSO_RESULT CDiskPartition::Create(const QString&, const DiskParameters*, ProgressCallback, uintptr_t)
{
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CDiskPartition::Close()
{
    // Must come before CPlainImage::Close, which closes m_pFile if it is set. With the pointer
    // already null, the shared file stays open for other partitions of the same drive.
    LetGoOfDrive();
    m_Partition = CPartition::INFO();
    return CPlainImage::Close();
}

VSO_RESULT CDiskPartition::Open(const QString& name, uint32_t flags, uint32_t)
{
    VSO_LOG(kCategory, DBG_FATAL, "CDiskPartition::Open", "Opening partition");
    // The whole name has to match. "/dev/sda:2" gives device "/dev/sda" and number 2; the first
    // group is greedy, so only the last colon separates the number.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(QLatin1String(kNamePattern)),
                                     QRegularExpression::CaseInsensitiveOption);
    if (name.isEmpty())
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    // Returns the reference from an earlier open. It precedes the assignment of m_FileName because
    // Close clears the name.
    if (m_pDrive)
        Close();
    m_FileName = name;
    m_bReadOnly = !(flags & DISK_OPEN_WRITE);
    VSO_LOG(kCategory, DBG_FATAL, "CDiskPartition::Open", "Try to open device %s with %s attributes",
            name.toUtf8().constData(), m_bReadOnly ? "RO" : "RW");
    const QRegularExpressionMatch match = pattern.match(name);
    VSO_LOG(kCategory, DBG_FATAL, "CDiskPartition::Open", "Regex: %s Match %d Part %s Name %s", kNamePattern,
            match.hasMatch() ? 1 : 0, match.captured(3).toUtf8().constData(), match.captured(1).toUtf8().constData());

    VSO_RESULT result = VSO_ERR_SUCCESS;
    if (!match.hasMatch()) {
        Close();
        result = VSO_ERR_DISK_INVALID_PARAMETERS;
    } else {
        const uint32_t number = match.captured(3).toUInt();
        CDrive* drive = CDrive::GetDrive(match.captured(1));
        if (!drive) {
            Close();
            result = VSO_ERR_DISK_FILE_OPEN_ERROR;
        } else {
            // GetDrive has handed over a reference by now, so each outcome must either store it in
            // m_pDrive or release it.
            result = drive->GetPartitionInfo(number, &m_Partition);
            if (result == VSO_ERR_SUCCESS) {
                VSO_LOG(kCategory, DBG_FATAL, "CDiskPartition::Open",
                        "Partition data: Start %" PRIu64 " End %" PRIu64 " Bootable %d Type %d", m_Partition.m_Start,
                        m_Partition.m_End, static_cast<int>(m_Partition.m_Bootable), static_cast<int>(m_Partition.m_Type));
                // The reference passes to this object. m_pDrive and m_pFile are set together here
                // and cleared together in LetGoOfDrive.
                m_pDrive = drive;
                m_pFile = drive->GetFile();
            } else {
                // No partition to use it for: the reference goes back.
                drive->Release();
            }
        }
    }
    VSO_LOG(kCategory, DBG_FATAL, "CDiskPartition::Open", "Partition is%sopened with code %d",
            result == VSO_ERR_SUCCESS ? " " : " not ", static_cast<int>(result));
    return result;
}

// Works the values out from m_Partition on each call and doesn't use m_Parameters. The storage
// start is the partition's position on the whole disk, while the length is the partition's own.
VSO_RESULT CDiskPartition::GetParameters(DiskParameters* out)
{
    if (!out)
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    if (!IsFileOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CDiskPartition::GetParameters",
                "Can't get partition \"%s\" parameters, because it is not opened. [%p]", m_FileName.toUtf8().constData(),
                static_cast<void*>(m_pFile));
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    }
    out->m_Heads = kHeads;
    out->m_SectorsPerTrack = kSectorsPerTrack;
    out->m_Sectors = CPartition::GetSectorCount(m_Partition);
    out->m_BlockSize = kSectorsPerTrack;
    // Rounds down: 2048000 sectors give 2031 cylinders with 752 sectors over, so m_Sectors remains
    // the exact size.
    out->m_Cylinders = static_cast<uint32_t>(out->m_Sectors / (kHeads * kSectorsPerTrack));
    out->m_Storages.clear();
    __STORAGE_PARAMETERS storage;
    storage.m_Type = DISK_TYPE_PARTITION;
    storage.m_Start = m_Partition.m_Start;
    storage.m_Length = out->m_Sectors;
    storage.m_FileName = m_FileName;
    out->m_Storages.push_back(storage);
    return VSO_ERR_SUCCESS;
}

bool CDiskPartition::InPartition(uint32_t bytes, uint64_t sector, const char* function)
{
    const uint64_t sectors = CPartition::GetSectorCount(m_Partition);
    // Rounds up to whole sectors: 0 bytes need 0, 1 byte needs 1, 513 bytes need 2. The cast comes
    // first so that a length near the 32-bit limit doesn't wrap.
    const uint64_t needed = (static_cast<uint64_t>(bytes) + SECTOR_SIZE - 1) / SECTOR_SIZE;
    // The first test protects the subtraction in the second from going below zero. In a partition
    // of 100 sectors, 1024 bytes at sector 99 need 2 with 1 left and are refused.
    if (sector <= sectors && needed <= sectors - sector)
        return true;
    VSO_LOG(kCategory, DBG_FATAL, function,
            "Transfer of %" PRIu32 " bytes at sector %" PRIu64 " reaches past the end of partition \"%s\" (%" PRIu64
            " sectors)", bytes, sector, m_FileName.toUtf8().constData(), sectors);
    return false;
}

VSO_RESULT CDiskPartition::Write(const void* data, uint32_t bytes, uint64_t sector)
{
    if (m_bReadOnly) {
        VSO_LOG(kCategory, DBG_FATAL, "CDiskPartition::Write",
                "Can't write to partition \"%s\", because it is opened read-only.", m_FileName.toUtf8().constData());
        return VSO_ERR_DISK_WRITE_FAILED;
    }
    // With no file open the range check is skipped, and WriteDirect answers with
    // VSO_ERR_DISK_DISK_NOT_OPENED instead of a range error.
    if (IsFileOpened() && !InPartition(bytes, sector, "CDiskPartition::Write"))
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    // The check above uses partition sectors, the base class disk sectors. With a start of 2048,
    // sector 10 becomes 2058, at byte 1053696 of the disk.
    return CPlainImage::Write(data, bytes, sector + m_Partition.m_Start);
}

VSO_RESULT CDiskPartition::Read(void* data, uint32_t bytes, uint64_t sector)
{
    if (IsFileOpened() && !InPartition(bytes, sector, "CDiskPartition::Read"))
        return VSO_ERR_DISK_INVALID_PARAMETERS;
    return CPlainImage::Read(data, bytes, sector + m_Partition.m_Start);
}

// Refused for any policy; the file in use is the drive's, shared with its other open partitions.
VSO_RESULT CDiskPartition::SetCachingPolicy(uint32_t) { return VSO_ERR_DISK_NOT_PERMITTED; }

QString CDiskPartition::GetDescription() { return QString(); }
