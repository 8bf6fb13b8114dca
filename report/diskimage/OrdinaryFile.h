#pragma once
// File layer kind 1: a plain file (or block device) through the system cache.
// Positioned transfers are pread/pwrite with 64-bit offsets; the sequential ones
// work at the object's cached position. Windows share modes are kept between
// openers with byte-range locks (open file description locks).
#include "CommonFile.h"

// What the share locks tell of other openers. A file system that takes no locks
// tells nothing (kNoLocks).
enum class LockLook { kFree, kHeld, kNoLocks };

// True when an opener other than the descriptor's own holds the file for
// reading or writing (the share locks show it), or may hold it (the file
// system takes no locks).
bool OthersHoldFile(FileHandle handle);

// The claim of one process to write a file: while a claim is held no other
// process gets one, whatever the share modes allow. The handles of one process
// share its claim, so between them the share modes alone decide. The claim is an
// open file description lock on a descriptor of its own, so it ends with the
// last handle's Drop or with the process, never with another handle's close.
class WriterClaim {
public:
    WriterClaim() = default;
    ~WriterClaim() { Drop(); }
    WriterClaim(WriterClaim&& other) noexcept;
    WriterClaim& operator=(WriterClaim&& other) noexcept;
    WriterClaim(const WriterClaim&) = delete;
    WriterClaim& operator=(const WriterClaim&) = delete;

    // Claims the file open as `handle` (open for writing); false when another
    // process holds a claim on it, with ERROR_SHARING_VIOLATION as the last error,
    // or when the file system takes no locks, so that no claim keeps others out
    // (ERROR_NOT_SUPPORTED).
    bool Take(FileHandle handle);
    void Drop();
    bool Held() const { return m_bHeld; }

private:
    bool m_bHeld = false;
    uint64_t m_Device = 0;
    uint64_t m_Inode = 0;
};

// Whether a claim is held on the file open as `handle`, by this process or
// another; kNoLocks where the file system can't tell.
LockLook WriterClaimOf(FileHandle handle);

class COrdinaryFile : public ICommonFile {
public:
    COrdinaryFile() = default;
    virtual ~COrdinaryFile();
    COrdinaryFile(const COrdinaryFile&) = delete;
    COrdinaryFile& operator=(const COrdinaryFile&) = delete;

    void Release() override;
    FileHandle Open(const QString& name, uint32_t access, uint32_t shareMode, uint32_t creationDisposition,
                    uint32_t flagsAndAttributes) override;
    bool Close() override;
    bool Read(void* data, uint32_t bytes, uint32_t* done) override;
    bool Write(const void* data, uint32_t bytes, uint32_t* done) override;
    bool PRead(void* data, uint32_t bytes, uint32_t* done, uint64_t offset) override;
    bool PWrite(const void* data, uint32_t bytes, uint32_t* done, uint64_t offset) override;
    bool ReadV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) override;
    bool WriteV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) override;
    uint64_t Seek(uint64_t offset, uint32_t method) override;
    uint32_t SetPointer(uint32_t low, uint32_t* high, uint32_t method) override;
    VSO_RESULT Sync() override;
    bool Truncate(uint64_t size) override;
    VSO_RESULT Fallocate(uint64_t offset, uint64_t length) override;
    bool IsOpened() override;
    FileHandle GetHandle() override;
    uint32_t GetErrorCode() override;
    VSO_RESULT SetMerging(bool on) override;
    uint32_t GetType() override;

    // Whether the open file bypasses the system cache (O_DIRECT took effect).
    bool IsDirect() const { return m_bDirect; }

protected:
    // The open of this class; `directAlignment` is the transfer unit the caller
    // keeps to when FILE_FLAG_NO_BUFFERING is asked: a device whose sectors are
    // larger, or a file system that refuses direct I/O, is opened buffered instead.
    FileHandle OpenFile(const QString& name, uint32_t access, uint32_t shareMode, uint32_t creationDisposition,
                        uint32_t flagsAndAttributes, uint32_t directAlignment);
    // This class's Seek and SetPointer, which the vectored and truncating calls use
    // whatever a derived class made of the virtual ones.
    uint64_t SeekOrdinary(uint64_t offset, uint32_t method);
    uint32_t SetPointerOrdinary(uint32_t low, uint32_t* high, uint32_t method);
    // The position a SetPointer call names, FILE_CURRENT counting from `current`;
    // false with the error stored.
    bool TargetOf(uint32_t low, const uint32_t* high, uint32_t method, uint64_t current, uint64_t* target);
    // This class's Read and Write at a byte offset, messages included; the cached
    // position is left alone.
    bool ReadAt(void* data, uint32_t bytes, uint32_t* done, uint64_t offset);
    bool WriteAt(const void* data, uint32_t bytes, uint32_t* done, uint64_t offset);
    // One transfer at an offset, retried on the quota error; no messages. `*got`
    // is what reached the file or the buffer. A read that meets the end of the
    // file answers false with ERROR_HANDLE_EOF as the error code.
    bool TransferRetrying(bool write, void* data, uint32_t bytes, uint64_t offset, uint32_t* got);
    bool Vectored(bool write, const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset);
    void StoreError(uint32_t code);
    // The descriptor a positioned transfer goes through (the open one here).
    virtual FileHandle HandleFor(const void* data, uint32_t bytes, uint64_t offset);

    FileHandle m_Handle = INVALID_HANDLE_VALUE;
    uint32_t m_ErrorCode = 0;
    uint64_t m_Position = 0;
    bool m_bCanRead = false;
    bool m_bCanWrite = false;
    bool m_bDirect = false;

private:
    bool TransferOnce(bool write, void* data, uint32_t bytes, uint64_t offset, uint32_t* got);
};
