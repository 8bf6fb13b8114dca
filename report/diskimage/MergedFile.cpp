/*
 * Turns scattered positioned writes into page-aligned ones. PWrite settles a new request against
 * the two waiting blocks with CheckBlock, writes out a block that does not touch it, and lets
 * ComposeIOV cut the joined run into whole pages and loose ends. The pages go out in one WriteV,
 * and FillBlock keeps the ends for later. Operations that depend on the file's real content or
 * length call SyncBlocks first, because waiting bytes are not in the file yet. Nothing here locks
 * the blocks, so callers must not write through one object from two threads at once.
 */
#include "MergedFile.h"

#include "Logging.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

namespace {
constexpr const char* kCategory = "AbstractFile";
// The most pieces one write can leave. The two blocks and the request give one each, and only one
// of them can lose both a head and a tail, which makes the fourth.
constexpr uint32_t kPieces = 4;

// One past the last byte, so two ranges are adjacent when the end of one equals the offset of the
// other.
uint64_t EndOf(const MergeBlock& block) { return block.m_Offset + block.m_Size; }
} // namespace

// The constructor cannot return a failure, so m_bMerging still being false afterwards is the sign
// that a buffer was not allocated.
CMergedFile* CMergedFile::New()
{
    CMergedFile* file = new (std::nothrow) CMergedFile();
    if (file && !file->m_bMerging) {
        delete file;
        return nullptr;
    }
    return file;
}

CMergedFile::CMergedFile()
{
    // All four buffers are needed from the start: PWrite swaps the spares in while the old ones
    // still hold bytes to be copied.
    const bool all = m_StartBuffer.Allocate(kBlockBuffer) && m_EndBuffer.Allocate(kBlockBuffer) &&
                     m_Spare1.Allocate(kBlockBuffer) && m_Spare2.Allocate(kBlockBuffer);
    if (!all) {
        FreeBuffers();
        return;
    }
    m_StartBlock.m_pData = m_StartBuffer.Data();
    m_EndBlock.m_pData = m_EndBuffer.Data();
    m_bMerging = true;
}

CMergedFile::~CMergedFile()
{
    // Closing comes first because it writes the waiting bytes out of the buffers that the next
    // call frees.
    CMergedFile::Close();
    CMergedFile::FreeBuffers();
}

void CMergedFile::Release() { delete this; }

void CMergedFile::FreeBuffers()
{
    m_StartBuffer.Free();
    m_EndBuffer.Free();
    m_Spare1.Free();
    m_Spare2.Free();
    m_StartBlock.m_pData = nullptr;
    m_EndBlock.m_pData = nullptr;
}

bool CMergedFile::Close()
{
    SyncBlocks();
    return COrdinaryFile::Close();
}

bool CMergedFile::SyncBlocks()
{
    // Both blocks are dropped before the results are combined, so a failure of the first does not
    // keep the second from being written.
    const bool start = DropBlock(&m_StartBlock);
    const bool end = DropBlock(&m_EndBlock);
    return start && end;
}

bool CMergedFile::DropBlock(MergeBlock* block)
{
    if (!block) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::DropBlock", "Specified pointer is NULL inside DropBlock()");
        return false;
    }
    if (!block->m_bValid)
        return true;
    // The block counts as empty even if the write fails, so the error is reported by this call and
    // a later sync does not try again.
    block->m_bValid = false;
    return COrdinaryFile::PWrite(block->m_pData, block->m_Size, nullptr, block->m_Offset);
}

bool CMergedFile::PRead(void* data, uint32_t bytes, uint32_t* done, uint64_t offset)
{
    // Without this the read would return the file's old bytes where newer ones still wait in a
    // block.
    if (!SyncBlocks()) {
        if (done)
            *done = 0;
        return false;
    }
    return COrdinaryFile::PRead(data, bytes, done, offset);
}

bool CMergedFile::Read(void* data, uint32_t bytes, uint32_t* done)
{
    uint32_t got = 0;
    const uint64_t position = m_Position;
    const bool read = PRead(data, bytes, &got, position);
    bool moved = false;
    // The position moves by what was transferred, not by what was asked. With 0 bytes transferred,
    // moved stays false and so does the result.
    if (got > 0)
        moved = COrdinaryFile::Seek(position + got, FILE_BEGIN) == position + got;
    if (done)
        *done = got;
    return read && moved;
}

bool CMergedFile::Write(const void* data, uint32_t bytes, uint32_t* done)
{
    uint32_t got = 0;
    const uint64_t position = m_Position;
    // Goes through the merging PWrite, so the position may move past bytes that are still waiting
    // in a block.
    const bool written = PWrite(data, bytes, &got, position);
    bool moved = false;
    if (got > 0)
        moved = COrdinaryFile::Seek(position + got, FILE_BEGIN) == position + got;
    if (done)
        *done = got;
    return written && moved;
}

bool CMergedFile::ReadV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    if (!SyncBlocks()) {
        if (done)
            *done = 0;
        return false;
    }
    return COrdinaryFile::ReadV(vector, count, done, offset);
}

bool CMergedFile::WriteV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    // Waiting bytes written later would cover the newer ones.
    if (!SyncBlocks()) {
        if (done)
            *done = 0;
        return false;
    }
    return COrdinaryFile::WriteV(vector, count, done, offset);
}

bool CMergedFile::Truncate(uint64_t size)
{
    // Waiting bytes past the cut would grow the file again when written.
    return SyncBlocks() && COrdinaryFile::Truncate(size);
}

uint64_t CMergedFile::Seek(uint64_t offset, uint32_t method)
{
    // Only a seek from the end needs the real file length, which waiting bytes may still extend.
    // Other seeks leave the blocks as they are.
    if (method == FILE_END && !SyncBlocks())
        return ~0ull;
    return COrdinaryFile::Seek(offset, method);
}

uint32_t CMergedFile::SetPointer(uint32_t low, uint32_t* high, uint32_t method)
{
    if (method == FILE_END && !SyncBlocks()) {
        if (high)
            *high = 0xFFFFFFFFu;
        return 0xFFFFFFFFu;
    }
    return COrdinaryFile::SetPointer(low, high, method);
}

VSO_RESULT CMergedFile::Sync()
{
    if (!SyncBlocks()) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::Sync", "SyncBlocks failured");
        return VSO_ERR_FAILURE;
    }
    return COrdinaryFile::Sync();
}

VSO_RESULT CMergedFile::SetMerging(bool on)
{
    // With merging off, PWrite goes straight to the file. Blocks left waiting would later be
    // written over that newer data.
    if (m_bMerging && !on)
        SyncBlocks();
    m_bMerging = on;
    return VSO_ERR_SUCCESS;
}

uint32_t CMergedFile::GetType() { return FILE_TYPE_MERGED; }

// Removes any overlap between a waiting block and the newer request, whose bytes win. Afterwards
// m_bTouching tells PWrite whether the block may stay to be joined with the request or must be
// written out. A false result means that the write cannot go on.
bool CMergedFile::CheckBlock(MergeBlock* block, MergeBlock* request)
{
    if (!block || !request) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::CheckBlock", "Invalid block pointer");
        return false;
    }
    if (!block->m_bValid)
        return true;
    block->m_bTouching = true;
    const uint64_t bEnd = EndOf(*block);
    const uint64_t rEnd = EndOf(*request);
    // The request replaces the whole block, so its older bytes need not reach the file.
    if (request->m_Offset <= block->m_Offset && rEnd >= bEnd) {
        block->m_bValid = false;
        return true;
    }
    // The request lies inside the block: its bytes are copied in and the request is finished,
    // leaving only the blocks for ComposeIOV.
    if (block->m_Offset <= request->m_Offset && bEnd >= rEnd) {
        if (!request->m_pData || !block->m_pData) {
            VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::CheckBlock", "Error in data pointers %" PRIxPTR ":%" PRIxPTR,
                    reinterpret_cast<uintptr_t>(request->m_pData), reinterpret_cast<uintptr_t>(block->m_pData));
            return false;
        }
        std::memcpy(block->m_pData + (request->m_Offset - block->m_Offset), request->m_pData, request->m_Size);
        request->m_bValid = false;
        return true;
    }
    // Adjacent ranges share no byte, so nothing is trimmed, but they can form one run.
    if (block->m_Offset == rEnd || bEnd == request->m_Offset)
        return true;
    if (request->m_Offset > bEnd || rEnd < block->m_Offset) {
        block->m_bTouching = false;
        return true;
    }
    // The request covers the block's tail. A block at 4096 of 2000 bytes and a request at 5096
    // leave the block 1000 bytes.
    if (block->m_Offset < request->m_Offset && request->m_Offset < bEnd) {
        block->m_Size = static_cast<uint32_t>(request->m_Offset - block->m_Offset);
        return true;
    }
    // The request covers the block's head. A request for 1000 to 5000 and a block at 4500 of 1000
    // bytes give a cut of 500, so the block becomes 500 bytes at 5000. The remaining bytes move to
    // the buffer's start with memmove, since source and target may overlap.
    if (request->m_Offset < block->m_Offset && block->m_Offset < rEnd) {
        const uint32_t cut = static_cast<uint32_t>(rEnd - block->m_Offset);
        block->m_Size -= cut;
        block->m_Offset += cut;
        std::memmove(block->m_pData, block->m_pData + cut, block->m_Size);
        return true;
    }
    VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::CheckBlock",
            "Unhandled condition: %" PRIu64 ":%" PRIu32 " with %" PRIu64 ":%" PRIu32, request->m_Offset,
            request->m_Size, block->m_Offset, block->m_Size);
    return false;
}

// Splits the valid blocks and the request into whole pages, listed in the vector, and up to four
// loose pieces. It relies on CheckBlock having removed overlaps and on distant blocks having been
// dropped, so that the sorted entries form one unbroken run. Pieces only point at the bytes, so
// their sources must stay unchanged until FillBlock has copied them.
uint64_t CMergedFile::ComposeIOV(MergeBlock* request, MergeIoVector* vector, MergeBlock* pieces)
{
    if (!request || !vector || !pieces) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::ComposeIOV", "Invalid parameters to call [%" PRIxPTR ":%" PRIxPTR
                ":%" PRIxPTR "]", reinterpret_cast<uintptr_t>(request), reinterpret_cast<uintptr_t>(vector),
                reinterpret_cast<uintptr_t>(pieces));
        return ~0ull;
    }
    if (!request->m_pData) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::ComposeIOV", "Invalid vector parameters to call [%" PRIxPTR
                ":%" PRIxPTR "]", reinterpret_cast<uintptr_t>(request->m_pData),
                reinterpret_cast<uintptr_t>(vector->m_Elements));
        return ~0ull;
    }
    MergeBlock* list[3];
    uint32_t entries = 0;
    for (MergeBlock* candidate : {&m_StartBlock, &m_EndBlock, request}) {
        if (candidate->m_bValid)
            list[entries++] = candidate;
    }
    if (entries > 1)
        std::stable_sort(list, list + entries,
                         [](const MergeBlock* a, const MergeBlock* b) { return a->m_Offset < b->m_Offset; });

    uint32_t used = 0;
    // Cuts the head off up to the first page boundary. A request at 1000 of 10000 bytes has q =
    // 1000 and h = 3096, so the piece covers 1000 to 4096 and 6904 bytes remain at 4096. An entry
    // that does not reach past the boundary becomes a piece whole, and the next entry is tried.
    for (uint32_t i = 0; i < entries; ++i) {
        MergeBlock* entry = list[i];
        if (!entry->m_bValid) {
            VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::ComposeIOV", "Invalid block at start.");
            continue;
        }
        const uint32_t q = static_cast<uint32_t>(entry->m_Offset % kPage);
        if (q == 0)
            break;
        const uint32_t h = kPage - q;
        pieces[used] = *entry;
        if (h < entry->m_Size) {
            pieces[used++].m_Size = h;
            entry->m_Offset += h;
            entry->m_pData += h;
            entry->m_Size -= h;
            break;
        }
        ++used;
        entry->m_bValid = false;
    }

    // What remains starts on a page boundary without gaps, so the total modulo the page size is
    // the part past the last boundary. In the same example 6904 leaves a tail of 2808, which
    // becomes a piece at 8192, and one page is left to write.
    uint64_t total = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        if (list[i]->m_bValid)
            total += list[i]->m_Size;
    }
    uint32_t tail = static_cast<uint32_t>(total % kPage);
    for (uint32_t i = entries; tail != 0 && i-- > 0;) {
        MergeBlock* entry = list[i];
        if (!entry->m_bValid)
            continue;
        pieces[used] = *entry;
        if (tail < entry->m_Size) {
            MergeBlock& piece = pieces[used++];
            piece.m_pData += entry->m_Size - tail;
            piece.m_Offset += entry->m_Size - tail;
            piece.m_Size = tail;
            entry->m_Size -= tail;
            break;
        }
        // The entry is no longer than the tail, so it goes whole and the rest of the tail is taken
        // from the entry before it. With 5000 bytes followed by 100, the tail of 1004 takes those
        // 100 and then 904 of the 5000.
        ++used;
        entry->m_bValid = false;
        total -= entry->m_Size;
        tail = static_cast<uint32_t>(total % kPage);
    }
    // FillBlock joins pieces only end to start in one pass, so they must be in offset order.
    if (used > 1)
        std::stable_sort(pieces, pieces + used,
                         [](const MergeBlock& a, const MergeBlock& b) { return a.m_Offset < b.m_Offset; });

    // One offset serves all elements because they follow each other in the file. With no whole
    // page the count is 0 and the offset stays ~0, so PWrite looks at the count as well.
    uint64_t first = ~0ull;
    vector->m_Count = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        if (!list[i]->m_bValid)
            continue;
        if (vector->m_Count == 0)
            first = list[i]->m_Offset;
        vector->m_Elements[vector->m_Count++] = FileIoVec{list[i]->m_pData, list[i]->m_Size};
    }
    return first;
}

// Does nothing here; an override sees the vector before it is written and once more if that write
// fails.
void CMergedFile::VisitIOV(MergeIoVector*) {}

// Takes the first valid piece into an empty block and then each piece that starts where the block
// ends. Other pieces stay valid for the next call. The head and the tail are each shorter than a
// page, so even joined they fit into 8192 bytes.
bool CMergedFile::FillBlock(MergeBlock* block, MergeBlock* pieces)
{
    if (!block || !pieces) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::FillBlock", "Invalid parameters %" PRIxPTR " and %" PRIxPTR,
                reinterpret_cast<uintptr_t>(block), reinterpret_cast<uintptr_t>(pieces));
        return false;
    }
    for (uint32_t i = 0; i < kPieces; ++i) {
        MergeBlock& piece = pieces[i];
        if (!piece.m_bValid)
            continue;
        piece.m_bValid = false;
        if (!block->m_bValid) {
            block->m_bValid = true;
            block->m_Size = piece.m_Size;
            block->m_Offset = piece.m_Offset;
            std::memcpy(block->m_pData, piece.m_pData, piece.m_Size);
        } else if (EndOf(*block) == piece.m_Offset) {
            if (block->m_Size + piece.m_Size > kBlockBuffer) {
                VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::FillBlock", "Strange error: Sizes %" PRIu32 " + %" PRIu32
                        " > 8192", block->m_Size, piece.m_Size);
                return false;
            }
            std::memcpy(block->m_pData + block->m_Size, piece.m_pData, piece.m_Size);
            block->m_Size += piece.m_Size;
        } else {
            piece.m_bValid = true;
        }
    }
    return true;
}

bool CMergedFile::PWrite(const void* data, uint32_t bytes, uint32_t* done, uint64_t offset)
{
    if (!m_bMerging)
        return COrdinaryFile::PWrite(data, bytes, done, offset);
    if (done)
        *done = 0;
    if (!data) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "Invalid pointer specified");
        return false;
    }
    MergeBlock request = {static_cast<uint8_t*>(const_cast<void*>(data)), bytes, offset, true, false};
    if (!CheckBlock(&m_StartBlock, &request)) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "Check start block failed");
        return false;
    }
    if (!CheckBlock(&m_EndBlock, &request)) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "Check end block failed");
        return false;
    }
    // A block away from the request cannot join its run. Writing it now frees it to take this
    // write's loose ends.
    if (!m_StartBlock.m_bTouching && !DropBlock(&m_StartBlock)) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "Drop start block failed.");
        return false;
    }
    if (!m_EndBlock.m_bTouching && !DropBlock(&m_EndBlock)) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "Drop end block failed.");
        return false;
    }

    MergeBlock pieces[kPieces] = {};
    MergeIoVector vector = {};
    const uint64_t spanOffset = ComposeIOV(&request, &vector, pieces);
    if (vector.m_Count != 0 && spanOffset == ~0ull) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "Compose IOV failed");
        return false;
    }
    VisitIOV(&vector);
    if (vector.m_Count != 0 && !COrdinaryFile::WriteV(vector.m_Elements, vector.m_Count, nullptr, spanOffset)) {
        VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "Error writing vector.");
        VisitIOV(&vector);
        return false;
    }
    // Whole pages are in the file now and the rest is described by the pieces, so both blocks can
    // be refilled.
    m_StartBlock.m_bValid = false;
    m_EndBlock.m_bValid = false;

    const bool anyPiece = std::any_of(pieces, pieces + kPieces, [](const MergeBlock& p) { return p.m_bValid; });
    if (anyPiece) {
        // The pieces may point into the blocks' buffers: fill fresh ones.
        m_StartBuffer.Swap(m_Spare1);
        m_EndBuffer.Swap(m_Spare2);
        m_StartBlock.m_pData = m_StartBuffer.Data();
        m_EndBlock.m_pData = m_EndBuffer.Data();
        // The start block goes first and takes the lowest run. A write at 1000 of 10000 bytes
        // leaves 3096 bytes at 1000 in the start block and 2808 bytes at 8192 in the end block;
        // without a page between them, both ends would share the start block.
        if (!FillBlock(&m_StartBlock, pieces) || !FillBlock(&m_EndBlock, pieces))
            return false;
        for (MergeBlock& piece : pieces) {
            if (!piece.m_bValid)
                continue;
            VSO_LOG(kCategory, DBG_FATAL, "CMergedFile::PWrite", "UNHANDLED STORE: Offset %" PRIu64 " Size %" PRIu32
                    " Pointer %" PRIxPTR, piece.m_Offset, piece.m_Size, reinterpret_cast<uintptr_t>(piece.m_pData));
            // No block can keep it, so it goes to the file now rather than being lost.
            if (!COrdinaryFile::PWrite(piece.m_pData, piece.m_Size, nullptr, piece.m_Offset))
                return false;
            piece.m_bValid = false;
        }
    }
    // Reports the full length although some bytes may only be waiting. An error in writing those
    // shows up in a later call, such as Sync or a read.
    if (done)
        *done = bytes;
    return true;
}
