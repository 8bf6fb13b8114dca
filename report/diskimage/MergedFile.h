#pragma once
// File layer kind 4: an ordinary file whose positioned writes are gathered so
// that the file receives spans that start on a 4096-byte boundary and last whole
// pages. Pieces outside such a span wait in two 8192-byte blocks (the start block
// and the end block) and are merged with the next writes that touch them.
#include "AlignedBuffer.h"
#include "OrdinaryFile.h"

// A piece of data on its way to the file.
struct MergeBlock {
    uint8_t* m_pData;
    uint32_t m_Size;
    uint64_t m_Offset;
    bool m_bValid;
    bool m_bTouching;
};

// At most three elements: the start block, the request and the end block.
struct MergeIoVector {
    FileIoVec m_Elements[3];
    uint32_t m_Count;
};

class CMergedFile : public COrdinaryFile {
public:
    static constexpr uint32_t kBlockBuffer = 8192;
    static constexpr uint32_t kPage = 4096;

    // Null when the buffers cannot be had.
    static CMergedFile* New();
    ~CMergedFile() override;

    void Release() override;
    bool Close() override;
    bool Read(void* data, uint32_t bytes, uint32_t* done) override;
    bool Write(const void* data, uint32_t bytes, uint32_t* done) override;
    bool PRead(void* data, uint32_t bytes, uint32_t* done, uint64_t offset) override;
    bool PWrite(const void* data, uint32_t bytes, uint32_t* done, uint64_t offset) override;
    // These work on the file itself, so the blocks are written out first.
    bool ReadV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) override;
    bool WriteV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset) override;
    bool Truncate(uint64_t size) override;
    uint64_t Seek(uint64_t offset, uint32_t method) override;
    uint32_t SetPointer(uint32_t low, uint32_t* high, uint32_t method) override;
    VSO_RESULT Sync() override;
    VSO_RESULT SetMerging(bool on) override;
    uint32_t GetType() override;

    // What the blocks hold, for tests.
    const MergeBlock& StartBlock() const { return m_StartBlock; }
    const MergeBlock& EndBlock() const { return m_EndBlock; }

protected:
    virtual void FreeBuffers();
    virtual bool SyncBlocks();
    virtual bool CheckBlock(MergeBlock* block, MergeBlock* request);
    virtual bool DropBlock(MergeBlock* block);
    virtual uint64_t ComposeIOV(MergeBlock* request, MergeIoVector* vector, MergeBlock* pieces);
    virtual void VisitIOV(MergeIoVector* vector);
    virtual bool FillBlock(MergeBlock* block, MergeBlock* pieces);

private:
    CMergedFile();

    MergeBlock m_StartBlock = {};
    MergeBlock m_EndBlock = {};
    AlignedBuffer m_StartBuffer;
    AlignedBuffer m_EndBuffer;
    AlignedBuffer m_Spare1;
    AlignedBuffer m_Spare2;
    bool m_bMerging = false;
};
