#pragma once
// File layer kind 3: a file opened past the system cache (O_DIRECT). Sequential
// transfers work at a logical position of their own and are cut to whole blocks
// of the alignment; an unaligned head or tail passes through a one-block bounce
// buffer. Positioned, vectored and truncating calls go to the system unchanged,
// so their offsets, lengths and buffers must respect the alignment.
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

    uint32_t Alignment() const { return m_Alignment; }
    uint64_t LogicalPosition() const { return m_LogicalPosition; }

protected:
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

    uint32_t m_Alignment;
    AlignedBuffer m_Bounce;
    uint64_t m_LogicalPosition = 0;
};
