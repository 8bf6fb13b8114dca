#pragma once
// File layer kind 3: a file opened past the system cache (O_DIRECT). The
// alignment is the larger of the one asked for and the one the file needs (the
// system's direct-I/O alignment, else the device's logical sector size).
// Sequential transfers work at a logical position of their own and are cut to
// whole blocks of the alignment; an unaligned head or tail passes through a
// one-block bounce buffer. Positioned and vectored transfers that do not keep
// to the alignment go through a second, cached descriptor of the same file.
#include "AlignedBuffer.h"
#include "OrdinaryFile.h"

class CNCFile : public COrdinaryFile {
public:
    // Null when the alignment is not a non-zero multiple of 512 or the bounce
    // buffer cannot be had.
    static CNCFile* New(uint32_t alignment);
    ~CNCFile() override;

    void Release() override;
    FileHandle Open(const QString& name, uint32_t access, uint32_t shareMode, uint32_t creationDisposition,
                    uint32_t flagsAndAttributes) override;
    bool Read(void* data, uint32_t bytes, uint32_t* done) override;
    bool Write(const void* data, uint32_t bytes, uint32_t* done) override;
    uint32_t SetPointer(uint32_t low, uint32_t* high, uint32_t method) override;
    uint32_t GetType() override;
    bool Close() override;
    bool ReadV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) override;
    bool WriteV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) override;

    uint32_t Alignment() const { return m_Alignment; }
    uint64_t LogicalPosition() const { return m_LogicalPosition; }

protected:
    FileHandle HandleFor(const void* data, uint32_t bytes, uint64_t offset) override;
    virtual bool _Read(void* data, uint32_t bytes, uint32_t* done);
    virtual bool _Write(const void* data, uint32_t bytes, uint32_t* done);
    virtual bool ChunkedIO(void* data, uint32_t bytes, uint32_t* done, bool write);

private:
    explicit CNCFile(uint32_t alignment);
    // Whole blocks between the file and the caller's buffer; through the bounce
    // buffer when the caller's buffer does not suit a direct transfer.
    bool TransferBlocks(bool write, uint8_t* data, uint32_t bytes, uint64_t offset, uint32_t* got);
    // The block at `offset` into the bounce buffer for a read-modify-write. A block
    // at or past the end of the file reads as zeros; a failed read is an error.
    bool LoadBlockForWrite(uint64_t offset, uint32_t* got);

    bool Aligned(const void* data, uint64_t bytes, uint64_t offset) const;
    bool VectoredSplit(bool write, const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset);

    uint32_t m_RequestedAlignment;
    uint32_t m_Alignment;
    uint32_t m_MemoryAlignment;
    AlignedBuffer m_Bounce;
    QString m_Name;
    FileHandle m_Buffered = INVALID_HANDLE_VALUE;
    uint64_t m_LogicalPosition = 0;
};
