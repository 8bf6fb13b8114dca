#pragma once
// What all image kinds share: the file layer, the open flags and their access
// rights and share mode, the caching policy, zero-filling with progress and a
// recursive lock.
#include "CommonFile.h"
#include "DiskImage.h"

#include <QRecursiveMutex>

#include <atomic>
#include <string>

class CDiskImageBase : public IDiskImageExt {
public:
    CDiskImageBase();
    virtual ~CDiskImageBase();
    CDiskImageBase(const CDiskImageBase&) = delete;
    CDiskImageBase& operator=(const CDiskImageBase&) = delete;

    VSO_RESULT Write(const void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT Read(void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT FlushCache() override;
    VSO_RESULT Compact(const uint8_t* usedBlocksBitmap, uint32_t blockSectors, ProgressCallback callback,
                       uintptr_t user) override;
    VSO_RESULT Compact(ProgressCallback callback, uintptr_t user) override;
    VSO_RESULT IncreaseCapacity(const DiskParameters* newParams, ProgressCallback callback, uintptr_t user) override;
    VSO_RESULT DecreaseCapacity(uint64_t newSectors, ProgressCallback callback, uintptr_t user) override;
    VSO_RESULT SetCachingPolicy(uint32_t policy) override;
    bool IsCompactable() override;
    QString GetDescription() override;
    QString GetFileName() override;

    // Replaces the file layer by a new, unopened one of the kind the flags name.
    virtual VSO_RESULT SetFileAbstraction(uint32_t flags);
    virtual bool IsFileOpened();
    virtual uint32_t GetAccessFlags(uint32_t flags);
    virtual uint32_t GetShareFlags(uint32_t flags);
    // Writes zeros over a sector range of the image file, with progress and the closing call.
    virtual VSO_RESULT FillFileRange(uint64_t startSector, uint64_t sectors, ProgressCallback callback, uintptr_t user);
    virtual void Lock();
    virtual void Unlock();
    virtual VSO_RESULT FallocateRange(uint64_t offset, uint64_t length, ProgressCallback callback, uintptr_t user);

    // Whether FillFileRange still tries the file layer's Fallocate first.
    static bool FallocateEnabled();

    // The code of a failed create, open or write: a full and a write-protected disk
    // have codes of their own; any other system error keeps `generic`.
    static VSO_RESULT DiskErrorResult(uint32_t error, VSO_RESULT generic);
    // The system's text of `error` as " (text)" for a log line; empty when it has none.
    static std::string DiskErrorReason(uint32_t error);

protected:
    ICommonFile* m_pFile = nullptr;  // owned, released with its Release()
    QString m_FileName;
    uint32_t m_OpenFlags = 0;
    uint32_t m_CachingPolicy = 1;
    // The first flush that failed since the file was opened: the system reports
    // a lost write-back once, and a later flush that succeeds does not bring the
    // data back, so every later flush and the close answer it.
    VSO_RESULT m_FlushFailure = VSO_ERR_SUCCESS;
    DiskParameters m_Parameters;
    QRecursiveMutex m_Mutex;

    static std::atomic<bool> s_FallocateEnabled;
};
