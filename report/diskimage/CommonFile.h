#pragma once
// The file layer under every disk image: one abstract interface and the
// Windows-shaped constants its callers pass. Implementations: COrdinaryFile (1),
// CNCFile (3), CMergedFile (4).
#include "HostUtils.h"
#include "VsoResult.h"

#include <QString>

#include <cstdint>

// Access rights, share modes, creation dispositions and flags, as the image code
// hands them to `ICommonFile::Open`.
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t FILE_SHARE_READ = 0x1u;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2u;
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;
inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;

typedef HostUtils::FileHandle FileHandle;
inline constexpr FileHandle INVALID_HANDLE_VALUE = HostUtils::INVALID_FILE_HANDLE;

// File-layer kinds (`GetType`).
inline constexpr uint32_t FILE_TYPE_ORDINARY = 1;
inline constexpr uint32_t FILE_TYPE_NON_CACHED = 3;
inline constexpr uint32_t FILE_TYPE_MERGED = 4;

namespace diskimage {
// The transient "working set quota" error a transfer is retried on (Win32 1453).
inline constexpr uint32_t ERROR_WORKING_SET_QUOTA = 1453;
} // namespace diskimage

// One element of a vectored transfer; elements cover consecutive file bytes.
struct FileIoVec {
    void* m_pBase;
    uint32_t m_Length;
};

// Destroyed through Release(), never through a pointer to the interface.
class ICommonFile {
public:
    virtual void Release() = 0;
    // INVALID_HANDLE_VALUE on failure; GetErrorCode() then says why.
    virtual FileHandle Open(const QString& name, uint32_t access, uint32_t shareMode, uint32_t creationDisposition,
                            uint32_t flagsAndAttributes) = 0;
    virtual bool Close() = 0;
    virtual bool Read(void* data, uint32_t bytes, uint32_t* done) = 0;
    virtual bool Write(const void* data, uint32_t bytes, uint32_t* done) = 0;
    virtual bool PRead(void* data, uint32_t bytes, uint32_t* done, uint64_t offset) = 0;
    virtual bool PWrite(const void* data, uint32_t bytes, uint32_t* done, uint64_t offset) = 0;
    virtual bool ReadV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) = 0;
    virtual bool WriteV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) = 0;
    // All ones on failure.
    virtual uint64_t Seek(uint64_t offset, uint32_t method) = 0;
    // 0xFFFFFFFF on failure (and *high too).
    virtual uint32_t SetPointer(uint32_t low, uint32_t* high, uint32_t method) = 0;
    virtual VSO_RESULT Sync() = 0;
    virtual bool Truncate(uint64_t size) = 0;
    virtual VSO_RESULT Fallocate(uint64_t offset, uint64_t length) = 0;
    virtual bool IsOpened() = 0;
    virtual FileHandle GetHandle() = 0;
    virtual uint32_t GetErrorCode() = 0;
    virtual VSO_RESULT SetMerging(bool on) = 0;
    virtual uint32_t GetType() = 0;

protected:
    ~ICommonFile() = default;
};

// A new, unopened file-layer object of the kind (1, 3 or 4), or null. The
// alignment is the non-cached file's sector size.
ICommonFile* CreateFileAbstraction(uint32_t type, uint32_t alignment);

// Releases a file-layer object when it goes out of scope.
struct CommonFileReleaser {
    void operator()(ICommonFile* file) const
    {
        if (file)
            file->Release();
    }
};
