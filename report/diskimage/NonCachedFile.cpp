/*
 * Moves data between the caller's buffers and a file opened past the system cache, where offsets,
 * lengths and memory addresses must keep to an alignment. Open fixes that alignment for the file
 * at hand, and the other methods divide by it. Sequential calls start at m_LogicalPosition and are
 * cut into an unaligned head, whole blocks and a tail; head and tail pass through m_Bounce, and
 * writes of them read the block first. Positioned and vectored calls run through the base class,
 * which asks HandleFor which descriptor suits each transfer. The one bounce buffer and the one
 * logical position are shared by all sequential calls and carry no lock.
 */
#include "NonCachedFile.h"

#include "FileSyscalls.h"
#include "Logging.h"
#include "platform/lasterror/LastError.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

namespace {
constexpr const char* kCategory = "AbstractFile";
constexpr uint32_t kChunk = 0x800000;  // 8 MiB
} // namespace

// Creation has two steps because the constructor can't report that the bounce buffer failed to
// allocate. 512 and 4096 pass the check; 0 and 1000 give null. The caller owns the result and ends
// it with Release.
CNCFile* CNCFile::New(uint32_t alignment)
{
    if (alignment == 0 || alignment % 512 != 0)
        return nullptr;
    CNCFile* file = new (std::nothrow) CNCFile(alignment);
    if (file && !file->m_Bounce.Valid()) {
        delete file;
        return nullptr;
    }
    return file;
}

CNCFile::CNCFile(uint32_t alignment)
    : m_RequestedAlignment(alignment), m_Alignment(alignment), m_MemoryAlignment(alignment), m_Bounce(alignment)
{
}

// The base destructor closes m_Handle only, so the cached descriptor has to be closed here.
CNCFile::~CNCFile() { CNCFile::Close(); }

// Closes the cached descriptor even when the main handle is already closed; the result speaks for
// the main handle alone.
bool CNCFile::Close()
{
    if (m_Buffered != INVALID_HANDLE_VALUE) {
        FileSyscalls().Close(m_Buffered);
        m_Buffered = INVALID_HANDLE_VALUE;
    }
    return COrdinaryFile::Close();
}

// Offset and length are held to m_Alignment, the address only to m_MemoryAlignment, which may be
// smaller. With 4096 and 512, a 4096-byte transfer at offset 8192 into address 0x1200 is aligned,
// while a 512-byte one isn't.
bool CNCFile::Aligned(const void* data, uint64_t bytes, uint64_t offset) const
{
    return offset % m_Alignment == 0 && bytes % m_Alignment == 0 &&
           reinterpret_cast<uintptr_t>(data) % m_MemoryAlignment == 0;
}

// TransferOnce asks this before each positioned transfer. The cached descriptor is opened at the
// first unaligned request and then kept until Close.
FileHandle CNCFile::HandleFor(const void* data, uint32_t bytes, uint64_t offset)
{
    if (!m_bDirect || Aligned(data, bytes, offset))
        return m_Handle;
    if (m_Buffered == INVALID_HANDLE_VALUE) {
        // The same file through the cache; the system keeps the two views coherent.
        CFileSyscalls& sys = FileSyscalls();
        const QByteArray path = QFile::encodeName(m_Name);
        // No O_CREAT and no O_DIRECT: the file exists already, and this view must go through the
        // cache.
        const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        m_Buffered = sys.Open(path.constData(), flags | (m_bCanWrite ? O_RDWR : O_RDONLY), 0);
        // A file that may be written but not read refuses O_RDWR, so write-only is tried next.
        if (m_Buffered == INVALID_HANDLE_VALUE && m_bCanWrite)
            m_Buffered = sys.Open(path.constData(), flags | O_WRONLY, 0);
        // Without a second descriptor the transfer is tried on the direct one, and the result of
        // that call is what the caller sees.
        if (m_Buffered == INVALID_HANDLE_VALUE)
            return m_Handle;
    }
    return m_Buffered;
}

bool CNCFile::ReadV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    return VectoredSplit(false, vector, count, done, offset);
}

bool CNCFile::WriteV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    return VectoredSplit(true, vector, count, done, offset);
}

bool CNCFile::VectoredSplit(bool write, const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    bool aligned = vector && m_bDirect;
    uint64_t at = offset;
    // Each element's file offset is the sum of the lengths before it, so one odd length also
    // shifts its successors. With 4096 as the alignment, lengths 4096, 512, 4096 fail at the
    // second element.
    for (uint32_t i = 0; aligned && i < count; ++i) {
        aligned = Aligned(vector[i].m_pBase, vector[i].m_Length, at);
        at += vector[i].m_Length;
    }
    // A null vector or a zero count goes to the base class as well, which logs and refuses it.
    if (!vector || !m_bDirect || aligned || count == 0)
        return write ? COrdinaryFile::WriteV(vector, count, done, offset) : COrdinaryFile::ReadV(vector, count, done, offset);
    // Element by element, each through the descriptor that suits it.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t got = 0;
        const bool ok = write ? WriteAt(vector[i].m_pBase, vector[i].m_Length, &got, offset + total)
                              : ReadAt(vector[i].m_pBase, vector[i].m_Length, &got, offset + total);
        // Counted before the check, so that `done` includes the bytes of the element that failed.
        total += got;
        if (!ok) {
            if (done)
                *done = static_cast<uint32_t>(total);
            return false;
        }
    }
    if (done)
        *done = static_cast<uint32_t>(total);
    return true;
}

void CNCFile::Release() { delete this; }

FileHandle CNCFile::Open(const QString& name, uint32_t access, uint32_t shareMode, uint32_t creationDisposition,
                         uint32_t flagsAndAttributes)
{
    // Must come before m_Name changes, since the old cached descriptor belongs to the old name.
    if (IsOpened())
        Close();
    // Any device sector size is taken direct; the alignment follows from the file.
    const FileHandle handle = OpenFile(name, access, shareMode, creationDisposition,
                                       flagsAndAttributes | FILE_FLAG_NO_BUFFERING, 0x10000);
    m_LogicalPosition = 0;
    m_Name = name;
    // The object may be reopened on another file, so nothing of the previous file's alignment may
    // stay.
    m_Alignment = m_MemoryAlignment = m_RequestedAlignment;
    if (handle == INVALID_HANDLE_VALUE || !m_bDirect)
        return handle;
    CFileSyscalls& sys = FileSyscalls();
    // Zero stands for "nothing reported" in the checks below.
    uint32_t memory = 0, offset = 0;
    sys.DirectIoAlignment(handle, &memory, &offset);
    mode_t mode = 0;
    int sectorSize = 0;
    if (sys.FStatMode(handle, &mode) == 0 && S_ISBLK(mode) && sys.Ioctl(handle, BLKSSZGET, &sectorSize) == 0 &&
        static_cast<uint32_t>(sectorSize) > offset)
        offset = static_cast<uint32_t>(sectorSize);
    // The alignment is only ever raised, and only to a power of two that is a multiple of 512.
    // Asked for 512 on a 4096-byte sector gives 4096; asked for 4096 on a 512-byte sector stays
    // 4096.
    if (offset > m_Alignment && offset % 512 == 0 && (offset & (offset - 1)) == 0)
        m_Alignment = offset;
    // An unknown memory alignment falls back to the full block, the stricter choice.
    m_MemoryAlignment = memory > 0 && (memory & (memory - 1)) == 0 ? std::min(memory, m_Alignment) : m_Alignment;
    // A buffer left large by an earlier file is kept. Close sets m_ErrorCode itself, so the memory
    // error has to be stored after it.
    if (m_Bounce.Size() < m_Alignment && !m_Bounce.Allocate(m_Alignment)) {
        Close();
        StoreError(platform::ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (m_Alignment != m_RequestedAlignment)
        VSO_LOG(kCategory, DBG_FATAL, "CNCFile::Open", "%s needs transfers of %" PRIu32 " bytes",
                name.toUtf8().constData(), m_Alignment);
    return handle;
}

// Any byte offset is accepted here, aligned or not. On failure both words are all ones and neither
// position moves.
uint32_t CNCFile::SetPointer(uint32_t low, uint32_t* high, uint32_t method)
{
    uint64_t target = 0;
    if (!IsOpened() || !TargetOf(low, high, method, m_LogicalPosition, &target)) {
        if (high)
            *high = 0xFFFFFFFFu;
        return 0xFFFFFFFFu;
    }
    // The ordinary position keeps the block that holds the logical one.
    m_LogicalPosition = target;
    // With an alignment of 4096, a target of 5000 gives a logical position of 5000 and an ordinary
    // one of 4096.
    m_Position = target / m_Alignment * m_Alignment;
    if (high)
        *high = static_cast<uint32_t>(target >> 32);
    return static_cast<uint32_t>(target);
}

bool CNCFile::Read(void* data, uint32_t bytes, uint32_t* done)
{
    if (bytes > kChunk)
        return ChunkedIO(data, bytes, done, false);
    return _Read(data, bytes, done);
}

bool CNCFile::Write(const void* data, uint32_t bytes, uint32_t* done)
{
    if (bytes > kChunk)
        return ChunkedIO(const_cast<void*>(data), bytes, done, true);
    return _Write(data, bytes, done);
}

// Each step starts where the one before left m_LogicalPosition, so no offset is passed. 20 MiB
// goes as 8, 8 and 4 MiB. A failed step ends the loop, but its partial bytes still count in
// `done`.
bool CNCFile::ChunkedIO(void* data, uint32_t bytes, uint32_t* done, bool write)
{
    // Unsigned all the way: a request of 2 GiB or more is cut like any other.
    uint8_t* p = static_cast<uint8_t*>(data);
    uint64_t total = 0;
    bool ok = true;
    for (uint32_t remaining = bytes; remaining > 0;) {
        const uint32_t step = std::min(remaining, kChunk);
        uint32_t got = 0;
        ok = write ? _Write(p, step, &got) : _Read(p, step, &got);
        total += got;
        if (!ok)
            break;
        p += step;
        remaining -= step;
    }
    if (done)
        *done = static_cast<uint32_t>(total);
    return ok;
}

// `bytes` must be a multiple of m_Alignment, as the bounced path copies whole blocks and would
// otherwise run past the caller's buffer.
bool CNCFile::TransferBlocks(bool write, uint8_t* data, uint32_t bytes, uint64_t offset, uint32_t* got)
{
    const bool bounced = m_bDirect && reinterpret_cast<uintptr_t>(data) % m_Alignment != 0;
    if (!bounced)
        return TransferRetrying(write, data, bytes, offset, got);
    *got = 0;
    for (uint32_t at = 0; at < bytes; at += m_Alignment) {
        uint32_t part = 0;
        if (write)
            std::memcpy(m_Bounce.Data(), data + at, m_Alignment);
        const bool ok = TransferRetrying(write, m_Bounce.Data(), m_Alignment, offset + at, &part);
        // Copies just what arrived, so a short read puts no stale bounce contents into the
        // caller's buffer.
        if (!write)
            std::memcpy(data + at, m_Bounce.Data(), part);
        *got += part;
        if (!ok)
            return false;
    }
    return true;
}

// With blocks of 4096, reading 10000 bytes at 5000 takes a head of 3192 from block 4096, a middle
// of 4096 at 8192 and a tail of 2712 from block 12288. The logical position ends at 15000.
bool CNCFile::_Read(void* data, uint32_t bytes, uint32_t* done)
{
    if (done)
        *done = 0;
    if (!IsOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Read", "Read from closed file");
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(data);
    const uint32_t a = m_Alignment;
    uint64_t block = m_LogicalPosition / a * a;
    const uint32_t inBlock = static_cast<uint32_t>(m_LogicalPosition % a);
    uint32_t copied = 0;
    bool ok = true;

    if (inBlock != 0 && bytes > 0) {
        uint32_t got = 0;
        if (!TransferRetrying(false, m_Bounce.Data(), a, block, &got)) {
            if (m_ErrorCode != platform::ERROR_HANDLE_EOF)
                VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Read", "Read returned error. Read %" PRIu32 " bytes.", got);
            // Clears what an earlier transfer left behind, because the head is copied in full
            // below even when the file ended sooner.
            std::memset(m_Bounce.Data() + got, 0, a - got);
        }
        const uint32_t head = std::min(bytes, a - inBlock);
        // Counts the head bytes that really came from the file: with inBlock 904 and 1000 bytes
        // read, 96.
        const uint32_t valid = got > inBlock ? std::min(head, got - inBlock) : 0;
        std::memcpy(out, m_Bounce.Data() + inBlock, head);
        copied = valid;
        if (valid < head) {
            VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Read",
                    "Read error [current %" PRIu32 ", l_offset %" PRIu32 ", block %" PRIu32 ", read %" PRIu32 "]", head,
                    static_cast<uint32_t>(m_LogicalPosition), a, got);
            ok = false;
        }
        block += a;
    }
    if (ok) {
        const uint32_t middle = (bytes - copied) / a * a;
        if (middle > 0) {
            uint32_t got = 0;
            ok = TransferBlocks(false, out + copied, middle, block, &got);
            copied += got;
            block += middle;
            if (!ok)
                VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Read", "Read returned error [%" PRIu32 "]", m_ErrorCode);
        }
    }
    if (ok && copied < bytes) {
        const uint32_t tail = bytes - copied;
        uint32_t got = 0;
        // The result is ignored on purpose: the file's last block may be short and still cover the
        // tail, so `got` decides.
        TransferRetrying(false, m_Bounce.Data(), a, block, &got);
        std::memcpy(out + copied, m_Bounce.Data(), std::min(tail, got));
        if (got < tail) {
            VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Read", "Read remained [%" PRIu32 "] is larger than read [%" PRIu32 "]",
                    tail, got);
            ok = false;
        }
        copied += std::min(tail, got);
    }
    // Moves by what was delivered even after a failure, so a following call goes on from there.
    m_LogicalPosition += copied;
    m_Position = m_LogicalPosition / a * a;
    if (done)
        *done = copied;
    return ok;
}

bool CNCFile::LoadBlockForWrite(uint64_t offset, uint32_t* got)
{
    // Success means a full block. A block cut short by the end of the file comes back as a failure
    // with `got` bytes in place.
    if (TransferRetrying(false, m_Bounce.Data(), m_Alignment, offset, got))
        return true;
    if (m_ErrorCode != platform::ERROR_HANDLE_EOF)
        return false;
    // Past the end of the file: the rest of the block is new.
    std::memset(m_Bounce.Data() + *got, 0, m_Alignment - *got);
    return true;
}

// Cut into head, middle and tail like _Read, but head and tail are loaded, patched and written
// back as whole blocks.
bool CNCFile::_Write(const void* data, uint32_t bytes, uint32_t* done)
{
    if (done)
        *done = 0;
    if (!IsOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Write", "Try to write to closed file");
        return false;
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    const uint32_t a = m_Alignment;
    uint64_t block = m_LogicalPosition / a * a;
    const uint32_t inBlock = static_cast<uint32_t>(m_LogicalPosition % a);
    uint32_t taken = 0;
    // The size matters only if the file forced a larger alignment and the write ends inside a
    // block; -1 turns the trimming below off, as does a failed size query.
    const int64_t sizeBefore =
        a != m_RequestedAlignment && (m_LogicalPosition + bytes) % a != 0 ? FileSyscalls().Size(m_Handle) : -1;
    bool ok = true;

    if (inBlock != 0 && bytes > 0) {
        // A block that could not be read is never written back: its other bytes
        // would be lost.
        uint32_t got = 0;
        if (!LoadBlockForWrite(block, &got)) {
            VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Write", "Write returned error. Read %" PRIu32 " bytes. Error %" PRIu32,
                    got, m_ErrorCode);
            ok = false;
        } else {
            const uint32_t head = std::min(bytes, a - inBlock);
            std::memcpy(m_Bounce.Data() + inBlock, in, head);
            ok = TransferRetrying(true, m_Bounce.Data(), a, block, &got);
            // A partly written block counts as nothing taken, since `got` counts block bytes and
            // not the caller's.
            if (ok)
                taken = head;
            block += a;
        }
    }
    if (ok) {
        const uint32_t middle = (bytes - taken) / a * a;
        if (middle > 0) {
            uint32_t got = 0;
            ok = TransferBlocks(true, const_cast<uint8_t*>(in) + taken, middle, block, &got);
            taken += got;
            block += middle;
        }
    }
    if (ok && taken < bytes) {
        const uint32_t tail = bytes - taken;
        uint32_t got = 0;
        if (!LoadBlockForWrite(block, &got)) {
            VSO_LOG(kCategory, DBG_FATAL, "CNCFile::_Write", "Write returned error. Written data size %" PRIu32, taken);
            ok = false;
        } else {
            std::memcpy(m_Bounce.Data(), in + taken, tail);
            ok = TransferRetrying(true, m_Bounce.Data(), a, block, &got);
            if (ok)
                taken += tail;
        }
    }
    // The file grows in blocks of the alignment asked for; a padded block of the
    // larger one the file needs must not leave it longer.
    const uint64_t r = m_RequestedAlignment;
    // Asked for 512 with blocks of 4096, writing 1000 bytes to an empty file leaves 4096 bytes;
    // `end` is 1024, and the file is cut to that. A file that was longer before keeps its old
    // size.
    const uint64_t end =
        std::max<uint64_t>(sizeBefore < 0 ? 0 : uint64_t(sizeBefore), (m_LogicalPosition + taken + r - 1) / r * r);
    if (sizeBefore >= 0 && taken > 0 &&
        FileSyscalls().Size(m_Handle) > static_cast<int64_t>(end))
        FileSyscalls().FTruncate(m_Handle, static_cast<off_t>(end));
    m_LogicalPosition += taken;
    m_Position = m_LogicalPosition / a * a;
    if (done)
        *done = taken;
    return ok;
}

uint32_t CNCFile::GetType() { return FILE_TYPE_NON_CACHED; }
