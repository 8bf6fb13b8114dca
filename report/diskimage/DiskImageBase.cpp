/*
 * Supplies the behaviour that image kinds inherit: it chooses and owns the file layer, maps open
 * flags to access and share rights, flushes, and fills sector ranges with zeros.
 * SetFileAbstraction has to come before work on a file, because it creates the m_pFile that
 * flushing and filling go through and that the destructor releases. FillFileRange first tries to
 * reserve the range through FallocateRange and writes zeros itself where that is unimplemented,
 * which a static switch then remembers for the whole process. Operations a kind does not override
 * answer that they are unimplemented or not permitted.
 */
#include "DiskImageBase.h"

#include "AlignedBuffer.h"
#include "Logging.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/lasterror/Win32Errors.h"

#include <cinttypes>

namespace {
constexpr const char* kCategory = "dimg";
// Also sets how often a fill reports progress and can be interrupted: once after each step.
constexpr uint64_t kFillStep = 0x100000;  // 1 MiB
} // namespace

// Shared by all images of the process and atomic, because fills of different images may run on
// different threads under different locks. FillFileRange clears it, and nothing here sets it
// again.
std::atomic<bool> CDiskImageBase::s_FallocateEnabled{true};

void DiskParameters::Clear()
{
    m_Heads = 0;
    m_Cylinders = 0;
    m_SectorsPerTrack = 0;
    m_Sectors = 0;
    m_BlockSize = 0;
    m_Storages.clear();
    m_Reserved = 0;
}

CDiskImageBase::CDiskImageBase() = default;

CDiskImageBase::~CDiskImageBase()
{
    // The interface's destructor is protected, so the file layer can only be given back through
    // Release().
    if (m_pFile) {
        m_pFile->Release();
        m_pFile = nullptr;
    }
}

bool CDiskImageBase::FallocateEnabled() { return s_FallocateEnabled.load(); }

VSO_RESULT CDiskImageBase::DiskErrorResult(uint32_t error, VSO_RESULT generic)
{
    // A used-up quota gives the same code as a full disk.
    if (error == platform::ERROR_DISK_FULL || error == platform::ERROR_DISK_QUOTA_EXCEEDED)
        return VSO_ERR_DISK_INSUFFICIENT_SPACE;
    if (error == platform::ERROR_WRITE_PROTECT)
        return VSO_ERR_READONLY_FILESYSTEM;
    return generic;
}

std::string CDiskImageBase::DiskErrorReason(uint32_t error)
{
    std::string text;
    // Zero means that no error was recorded, so the system is not asked for its text.
    if (error == 0 || !platform::SystemMessageText(error, &text))
        return std::string();
    return " (" + text + ")";
}

VSO_RESULT CDiskImageBase::Write(const void*, uint32_t, uint64_t) { return VSO_ERR_UNIMPLEMENTED; }

VSO_RESULT CDiskImageBase::Read(void*, uint32_t, uint64_t) { return VSO_ERR_UNIMPLEMENTED; }

VSO_RESULT CDiskImageBase::FlushCache()
{
    // Policy 2 leaves out the sync, and an image without the write flag has nothing to put on the
    // disk. An earlier failure is still answered, and m_pFile is not touched on this path.
    if (m_CachingPolicy == 2 || !(m_OpenFlags & DISK_OPEN_WRITE))
        return m_FlushFailure;
    if (IsFileOpened()) {
        const VSO_RESULT result = m_pFile->Sync();
        // Only the first failure is logged and stored. Later calls still sync, but what they
        // return is that first failure.
        if (VSO_FAILED(result) && VSO_SUCCEEDED(m_FlushFailure)) {
            VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::FlushCache", "Flushing %s failed. Error %" PRIu32,
                    m_FileName.toUtf8().constData(), m_pFile->GetErrorCode());
            m_FlushFailure = result;
        }
        return m_FlushFailure;
    }
    VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::FlushCache", "Disk is not opened when trying to flush cache for %s. [%p]",
            m_FileName.toUtf8().constData(), static_cast<void*>(m_pFile));
    return VSO_ERR_DISK_DISK_NOT_OPENED;
}

// Both Compact forms refuse, in step with IsCompactable() returning false; a kind that can compact
// overrides all three together.
VSO_RESULT CDiskImageBase::Compact(const uint8_t*, uint32_t, ProgressCallback, uintptr_t)
{
    return VSO_ERR_DISK_NOT_PERMITTED;
}

VSO_RESULT CDiskImageBase::Compact(ProgressCallback, uintptr_t)
{
    VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::Compact", "Try to execute compact function on noncompactable disk.");
    return VSO_ERR_DISK_NOT_PERMITTED;
}

VSO_RESULT CDiskImageBase::IncreaseCapacity(const DiskParameters*, ProgressCallback, uintptr_t)
{
    return VSO_ERR_UNIMPLEMENTED;
}

VSO_RESULT CDiskImageBase::DecreaseCapacity(uint64_t, ProgressCallback, uintptr_t) { return VSO_ERR_UNIMPLEMENTED; }

VSO_RESULT CDiskImageBase::SetCachingPolicy(uint32_t policy)
{
    // Setting the policy already in force succeeds even without an open file; a change needs one.
    if (policy == m_CachingPolicy)
        return VSO_ERR_SUCCESS;
    if (!IsFileOpened())
        return VSO_ERR_DISK_DISK_NOT_OPENED;
    m_CachingPolicy = policy;
    return VSO_ERR_SUCCESS;
}

bool CDiskImageBase::IsCompactable() { return false; }

QString CDiskImageBase::GetDescription() { return QString(); }

QString CDiskImageBase::GetFileName() { return m_FileName; }

VSO_RESULT CDiskImageBase::SetFileAbstraction(uint32_t flags)
{
    // Open flags 0x043 give kind 0x040, the ordinary layer, while 0x000 and 0x080 both give the
    // non-cached one. A kind above 0x0C0 is refused before the old layer is released, so the
    // object keeps what it had.
    const uint32_t kind = flags & DISK_OPEN_FILE_KIND_MASK;
    if (kind > DISK_OPEN_FILE_MERGED) {
        VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::SetFileAbstraction", "Unknown file type specified: 0x%" PRIx32, kind);
        return VSO_ERR_INVALID_ARG;
    }
    uint32_t type = FILE_TYPE_NON_CACHED;
    if (kind == DISK_OPEN_FILE_ORDINARY)
        type = FILE_TYPE_ORDINARY;
    else if (kind == DISK_OPEN_FILE_MERGED)
        type = FILE_TYPE_MERGED;
    // If creating the new layer fails, m_pFile stays null, which IsFileOpened() reports as not
    // opened.
    if (m_pFile) {
        m_pFile->Release();
        m_pFile = nullptr;
    }
    m_pFile = CreateFileAbstraction(type, SECTOR_SIZE);
    return m_pFile ? VSO_ERR_SUCCESS : VSO_ERR_OUT_OF_MEMORY;
}

bool CDiskImageBase::IsFileOpened() { return m_pFile && m_pFile->IsOpened(); }

uint32_t CDiskImageBase::GetAccessFlags(uint32_t flags)
{
    // The two rights are independent: DISK_OPEN_WRITE alone gives no right to read, and both
    // together give 0xC0000000.
    return ((flags & DISK_OPEN_WRITE) ? GENERIC_WRITE : 0) | ((flags & DISK_OPEN_READ) ? GENERIC_READ : 0);
}

uint32_t CDiskImageBase::GetShareFlags(uint32_t flags)
{
    // Sharing is the default and the flags take it away: 0x400 leaves only FILE_SHARE_READ.
    return ((flags & DISK_OPEN_DENY_READ_SHARE) ? 0 : FILE_SHARE_READ) |
           ((flags & DISK_OPEN_DENY_WRITE_SHARE) ? 0 : FILE_SHARE_WRITE);
}

VSO_RESULT CDiskImageBase::FillFileRange(uint64_t startSector, uint64_t sectors, ProgressCallback callback,
                                         uintptr_t user)
{
    const uint64_t offset = startSector * SECTOR_SIZE;
    const uint64_t length = sectors * SECTOR_SIZE;
    // For 5,000 sectors the length is 2,560,000 bytes: two steps of 1 MiB and a rest of 462,848
    // bytes. The callback then sees 0 and 500, and at the end PROGRESS_FINISHED.
    const uint64_t steps = length / kFillStep;
    VSO_RESULT result = VSO_ERR_SUCCESS;
    AlignedBuffer zeros;
    auto FillFailed = [&]() {
        const uint32_t error = m_pFile->GetErrorCode();
        VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::FillFileRange", "Filling %s failed. Error %" PRIu32 "%s",
                m_FileName.toUtf8().constData(), error, DiskErrorReason(error).c_str());
        return DiskErrorResult(error, VSO_ERR_DISK_WRITE_FAILED);
    };

    // The work sits in a lambda so that its many returns meet in one place, where the closing
    // callback is made once with the outcome.
    auto run = [&]() -> VSO_RESULT {
        if (!IsFileOpened()) {
            VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::FillFileRange", "Fill disk range of unopened disk \"%s\". [%p]",
                    m_FileName.toUtf8().constData(), static_cast<void*>(m_pFile));
            return VSO_ERR_DISK_DISK_NOT_OPENED;
        }
        if (length == 0)
            return VSO_ERR_DISK_INVALID_PARAMETERS;
        if (s_FallocateEnabled.load()) {
            const VSO_RESULT reserved = FallocateRange(offset, length, callback, user);
            if (reserved == VSO_ERR_SUCCESS)
                return VSO_ERR_SUCCESS;
            // Only "unimplemented" leads to writing zeros. A full disk or a user's stop is final,
            // as writing would meet the same disk or go against the user.
            if (reserved != VSO_ERR_UNIMPLEMENTED)
                return reserved;
            s_FallocateEnabled.store(false);
        }
        // The loop relies on Allocate handing out zeroed memory; nothing clears the buffer
        // afterwards.
        if (!zeros.Allocate(kFillStep))
            return VSO_ERR_DISK_MEMORY_ERROR;
        for (uint64_t i = 0; i < steps; ++i) {
            if (!m_pFile->PWrite(zeros.Data(), static_cast<uint32_t>(kFillStep), nullptr, offset + i * kFillStep))
                return FillFailed();
            // The call comes after the step is written, so a stop leaves the zeros written so far
            // in the file.
            if (callback && callback(static_cast<int>(i * PROGRESS_SCALE / steps), PROGRESS_SCALE, user) == 0)
                return VSO_ERR_DISK_USER_INTERRUPTED;
        }
        if (!m_pFile->PWrite(zeros.Data(), static_cast<uint32_t>(length % kFillStep), nullptr, offset + steps * kFillStep))
            return FillFailed();
        return VSO_ERR_SUCCESS;
    };
    result = run();
    if (result == VSO_ERR_SUCCESS) {
        if (callback)
            callback(PROGRESS_FINISHED, PROGRESS_SCALE, user);
    } else if (VSO_FAILED(result) && callback) {
        // A failure code is negative, which tells the callback this closing value from a progress
        // value.
        callback(result, PROGRESS_SCALE, user);
    }
    return result;
}

// The mutex is recursive because locked methods call others that lock again, as
// CCompImage::CreateBlock does with AppendBlock.
void CDiskImageBase::Lock() { m_Mutex.lock(); }

void CDiskImageBase::Unlock() { m_Mutex.unlock(); }

VSO_RESULT CDiskImageBase::FallocateRange(uint64_t offset, uint64_t length, ProgressCallback callback, uintptr_t user)
{
    const uint64_t steps = length / kFillStep;
    for (uint64_t i = 0; i < steps; ++i) {
        const VSO_RESULT result = m_pFile->Fallocate(offset + i * kFillStep, kFillStep);
        if (VSO_FAILED(result)) {
            VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::FallocateRange", "Error filling space with Fallocate [0x%" PRIx32 "]",
                    static_cast<uint32_t>(result));
            // Handed on unchanged, since FillFileRange recognises VSO_ERR_UNIMPLEMENTED and falls
            // back on that code alone. The closing callback is left to it as well.
            return result;
        }
        if (callback && callback(static_cast<int>(i * PROGRESS_SCALE / steps), PROGRESS_SCALE, user) == 0) {
            VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::FallocateRange", "User interrupted space filling");
            return VSO_ERR_DISK_USER_INTERRUPTED;
        }
    }
    const VSO_RESULT result = m_pFile->Fallocate(offset + steps * kFillStep, length % kFillStep);
    if (VSO_FAILED(result)) {
        VSO_LOG(kCategory, DBG_FATAL, "CDiskImageBase::FallocateRange", "Reminder filling with fallocate failured. [0x%" PRIx32 "]",
                static_cast<uint32_t>(result));
        return result;
    }
    return VSO_ERR_SUCCESS;
}
