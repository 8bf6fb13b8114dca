// Compaction of the expanding image: dropping blocks of zeros (through a copy
// that replaces the file, or inside the file when the volume lacks room), and
// dropping the blocks a caller's bitmap marks unused.
#include "DiskImageComp.h"

#include "DiskImageCompInternal.h"
#include "FileSyscalls.h"
#include "HostUtils.h"
#include "OrdinaryFile.h"
#include "platform/lasterror/LastError.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <cinttypes>
#include <new>

using namespace compimage;

namespace {

constexpr uint64_t kLowSpaceHeadroom = 0x10000000;  // 256 MiB beyond the size of the copy
constexpr uint32_t kCopyRun = 8 * 0x100000;         // bytes of the image read at a time

bool IsBlockUsed(const uint8_t* bitmap, uint32_t entry) { return (bitmap[entry / 8] & (0x80u >> (entry % 8))) != 0; }

// Makes a rename inside the folder of `file` durable.
bool SyncFolder(const QString& file)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    CFileSyscalls& sys = FileSyscalls();
    const int fd = sys.Open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool synced = sys.FSync(fd) == 0;
    sys.Close(fd);
    return synced;
}

void CloseInBackground(int fd)
{
    if (fd < 0)
        return;
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

} // namespace

VSO_RESULT CCompImage::Compact(ProgressCallback callback, uintptr_t user)
{
    m_pCompactCallback = callback;
    m_CompactUser = user;
    ImageLock<CCompImage> lock(this);
    CCompImage temp;
    AlignedBuffer buffer;
    const QString tempName = m_FileName + ".tmp";
    bool createdTemp = false;
    bool inPlace = false;
    VSO_RESULT result = [&]() -> VSO_RESULT {
        if (!IsFileOpened()) {
            COMP_LOG("CCompImage::Compact", "Trying to compact non-opened disk \"%s\". [0x%" PRIxPTR "]",
                     NAME_ARG(m_FileName), FILE_REF(m_pFile));
            return VSO_ERR_DISK_DISK_NOT_OPENED;
        }
        const VSO_RESULT flushed = FlushPending();
        if (VSO_FAILED(flushed))
            return flushed;
        if (!(m_OpenFlags & DISK_OPEN_WRITE)) {
            COMP_LOG("CCompImage::Compact", "Can't compact \"%s\": it is not open for writing", NAME_ARG(m_FileName));
            return VSO_ERR_ACCESS_DENIED_TO_DISK_IMAGE;
        }
        // Blocks move under anyone else who has the file open: neither procedure may run.
        if (OthersHoldFile(m_pFile->GetHandle())) {
            COMP_LOG("CCompImage::Compact", "Can't compact \"%s\": another opener holds it", NAME_ARG(m_FileName));
            return VSO_ERR_DISK_SHARING_VIOLATION;
        }
        const uint64_t freeSpace = QueryFreeSpace();
        const uint64_t size = GetFileSize();
        const VSO_RESULT merging = m_pFile->SetMerging(false);
        if (VSO_FAILED(merging)) {
            COMP_LOG("CCompImage::Compact", "Error setting optimization OFF");
            return merging;
        }
        const QByteArray folder = QFile::encodeName(QFileInfo(m_FileName).absolutePath());
        const bool folderWritable = ::access(folder.constData(), W_OK | X_OK) == 0;
        const bool room = freeSpace > size + kLowSpaceHeadroom && folderWritable;
        // A copy left by a compaction that was killed: nobody holds it, so it goes.
        const VSO_RESULT leftover = RemoveLeftoverCopy(tempName);
        if (!room) {
            if (!folderWritable)
                COMP_LOG("CCompImage::Compact", "No copy can be made beside \"%s\": compacting in place",
                         NAME_ARG(m_FileName));
            COMP_LOG("CCompImage::Compact",
                     "Compact process run in the low disk space condition through destructive procedure.");
        }
        if (!room || !PrefersCopying()) {
            if (room)
                COMP_LOG("CCompImage::Compact", "Compact process run in place.");
            inPlace = true;
            bool unfit = false;
            const VSO_RESULT moved = CompactInternal(room ? &unfit : nullptr);
            if (!unfit)
                return moved;
            inPlace = false;
            COMP_LOG("CCompImage::Compact", "The blocks of \"%s\" can't move inside the file", NAME_ARG(m_FileName));
        }
        if (VSO_FAILED(leftover))
            return leftover;
        COMP_LOG("CCompImage::Compact", "Compact process run via copying.");
        return CompactByCopy(&temp, &buffer, tempName, &createdTemp);
    }();
    if (!inPlace) {
        if (!temp.GetFileName().isEmpty())
            temp.Close();
        if (result != VSO_ERR_SUCCESS) {
            COMP_LOG("CCompImage::Compact", "Error %x at compacting", static_cast<unsigned>(result));
            if (createdTemp)
                QFile::remove(tempName);
        }
        buffer.Free();
        if (callback && result != VSO_ERR_SUCCESS)
            callback(result, PROGRESS_SCALE, user);
    }
    if (IsFileOpened())
        m_pFile->SetMerging(true);
    m_CachedPage = kNoPage;
    DropTable();
    return result;
}

VSO_RESULT CCompImage::RemoveLeftoverCopy(const QString& tempName)
{
    if (!QFile::exists(tempName))
        return VSO_ERR_SUCCESS;
    COrdinaryFile probe;
    if (probe.Open(tempName, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0) == INVALID_HANDLE_VALUE ||
        OthersHoldFile(probe.GetHandle())) {
        COMP_LOG("CCompImage::Compact", "The temporary copy %s is in use", NAME_ARG(tempName));
        return VSO_ERR_DISK_SHARING_VIOLATION;
    }
    probe.Close();
    if (!QFile::remove(tempName)) {
        COMP_LOG("CCompImage::Compact", "Can't remove the leftover copy %s", NAME_ARG(tempName));
        return VSO_ERR_DISK_FILE_CREATE_ERROR;
    }
    COMP_LOG("CCompImage::Compact", "Removed the leftover copy %s", NAME_ARG(tempName));
    return VSO_ERR_SUCCESS;
}

namespace {

// Hands the runs of kept blocks to a thread that appends them to the copy, so
// that reading the image and writing the copy overlap. Where the file system
// shares extents between files, the kernel copies a run straight from the image
// (no data moves); elsewhere the run is written from the buffer it was read into.
class CopyWriter {
public:
    // One piece of the image whose bytes go, in order, into a run of the copy.
    struct Piece {
        uint64_t m_From; // byte offset in the image
        uint32_t m_Bytes;
    };

    CopyWriter(CCompImage* image, int source, int target, uint32_t runBytes, uint32_t blocksPerRun)
        : m_Image(image), m_Source(source), m_Target(target)
    {
        for (AlignedBuffer& buffer : m_Buffers)
            if (!buffer.AllocateUnzeroed(runBytes))
                return;
        try {
            // A run's pieces are never more than its blocks.
            for (std::vector<Piece>& pieces : m_Pieces)
                pieces.reserve(blocksPerRun);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (AlignedBuffer& buffer : m_Buffers)
            m_Free.push_back(&buffer);
        try {
            m_Thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return;
        }
        m_bStarted = true;
    }
    ~CopyWriter() { Finish(); }
    bool Started() const { return m_bStarted; }

    // A buffer to read into, with an empty list of pieces; null once a write has failed.
    AlignedBuffer* Take(std::vector<Piece>** pieces)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [&] { return !m_Free.empty() || VSO_FAILED(m_Result); });
        if (VSO_FAILED(m_Result))
            return nullptr;
        AlignedBuffer* buffer = m_Free.front();
        m_Free.pop_front();
        *pieces = &m_Pieces[buffer - m_Buffers];
        (*pieces)->clear();
        return buffer;
    }
    // Returns a buffer unwritten.
    void Give(AlignedBuffer* buffer) { Queue(Job{buffer, 0, 0}); }
    // Appends the first `bytes` of the buffer (the bytes of its pieces) at `offset` of the copy.
    void Write(AlignedBuffer* buffer, uint32_t bytes, uint64_t offset) { Queue(Job{buffer, bytes, offset}); }
    // Waits for every queued write; the first failure.
    VSO_RESULT Finish()
    {
        if (m_Thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_bDone = true;
            }
            m_Changed.notify_all();
            m_Thread.join();
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Result;
    }

private:
    struct Job {
        AlignedBuffer* m_Buffer;
        uint32_t m_Bytes;
        uint64_t m_Offset;
    };
    void Queue(const Job& job)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (job.m_Bytes == 0)
                m_Free.push_back(job.m_Buffer);
            else
                m_Jobs.push_back(job);
        }
        m_Changed.notify_all();
    }
    void Run()
    {
        for (;;) {
            Job job;
            bool failed;
            {
                std::unique_lock<std::mutex> lock(m_Mutex);
                m_Changed.wait(lock, [&] { return !m_Jobs.empty() || m_bDone; });
                if (m_Jobs.empty())
                    break;
                job = m_Jobs.front();
                m_Jobs.pop_front();
                failed = VSO_FAILED(m_Result);
            }
            const VSO_RESULT result = failed ? VSO_ERR_SUCCESS : Append(job);
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (VSO_FAILED(result) && VSO_SUCCEEDED(m_Result))
                    m_Result = result;
                m_Free.push_back(job.m_Buffer);
            }
            m_Changed.notify_all();
        }
    }
    VSO_RESULT Append(const Job& job)
    {
        uint32_t done = 0;
        const std::vector<Piece>& pieces = m_Pieces[job.m_Buffer - m_Buffers];
        for (const Piece& piece : pieces) {
            if (m_Kernel == kUnknown)
                m_Kernel = Clones(piece, job.m_Offset + done) ? kCopies : kWrites;
            else if (m_Kernel == kCopies)
                m_Kernel = CopyInKernel(piece, job.m_Offset + done) ? kCopies : kWrites;
            else
                break;
            if (m_Kernel == kWrites)
                break;
            done += piece.m_Bytes;
        }
        if (done < job.m_Bytes)
            return m_Image->WriteDirect(job.m_Buffer->Data() + done, job.m_Bytes - done,
                                        (job.m_Offset + done) / kSectorBytes);
        return VSO_ERR_SUCCESS;
    }

    // Whether the file system shares the image's extents with the copy: only
    // then does the kernel's copy spare moving the data (elsewhere it reads the
    // blocks a second time, through the page cache).
    bool Clones(const Piece& piece, uint64_t to)
    {
        if (m_Source < 0)
            return false;
        struct file_clone_range range = {};
        range.src_fd = m_Source;
        range.src_offset = piece.m_From;
        range.src_length = piece.m_Bytes;
        range.dest_offset = to;
        return FileSyscalls().Ioctl(m_Target, FICLONERANGE, &range) == 0;
    }
    // Copies the piece in the kernel; false (nothing lost: the buffer holds the
    // same bytes) where the kernel does not copy between these files.
    bool CopyInKernel(const Piece& piece, uint64_t to)
    {
        uint32_t copied = 0;
        while (copied < piece.m_Bytes) {
            const ssize_t n = FileSyscalls().CopyFileRange(m_Source, static_cast<off_t>(piece.m_From + copied),
                                                           m_Target, static_cast<off_t>(to + copied),
                                                           piece.m_Bytes - copied);
            if (n <= 0)
                return false;
            copied += static_cast<uint32_t>(n);
        }
        return true;
    }

    enum Kernel { kUnknown, kCopies, kWrites };
    CCompImage* m_Image;
    int m_Source;
    int m_Target;
    AlignedBuffer m_Buffers[3];
    std::vector<Piece> m_Pieces[3];
    std::deque<AlignedBuffer*> m_Free;
    std::deque<Job> m_Jobs;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::thread m_Thread;
    VSO_RESULT m_Result = VSO_ERR_SUCCESS;
    bool m_bDone = false;
    bool m_bStarted = false;
    Kernel m_Kernel = kUnknown; // the writer thread's own
};

// A descriptor of our own on a file, closed on leaving.
class OwnDescriptor {
public:
    OwnDescriptor(const QString& name, int flags)
        : m_Fd(FileSyscalls().Open(QFile::encodeName(name).constData(), flags | O_CLOEXEC | O_NOCTTY, 0))
    {
    }
    ~OwnDescriptor()
    {
        if (m_Fd >= 0)
            FileSyscalls().Close(m_Fd);
    }
    OwnDescriptor(const OwnDescriptor&) = delete;
    OwnDescriptor& operator=(const OwnDescriptor&) = delete;
    int Get() const { return m_Fd; }

private:
    int m_Fd;
};

} // namespace

VSO_RESULT CCompImage::CompactByCopy(CCompImage* temp, AlignedBuffer* buffer, const QString& tempName,
                                     bool* createdTemp)
{
    DiskParameters params;
    VSO_RESULT result = GetParameters(&params);
    if (VSO_FAILED(result))
        return result;
    if (!buffer->AllocateUnzeroed(kMiB))
        return VSO_ERR_OUT_OF_MEMORY;
    const uint32_t metadata = GetMetadataSize();
    const uint32_t blockBytes = BlockBytes();
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    const uint32_t count = m_Header.m_BlockCount;

    // The allocated blocks in the order they lie in the file: each is read once,
    // in long runs, whatever order the table gives them.
    std::vector<std::pair<uint32_t, uint32_t>> blocks; // (sector, entry); then (sector in the copy, entry)
    try {
        uint8_t* window = buffer->Data();
        for (uint64_t at = 0; at < metadata; at += kMiB) {
            const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kMiB, metadata - at));
            if (VSO_FAILED(ReadMetadata(window, bytes, at))) {
                COMP_LOG("CCompImage::Compact", "read() failed!: %d", HostUtils::GetLastSystemError());
                return VSO_ERR_DISK_READ_FAILED;
            }
            const uint64_t from = std::max<uint64_t>(at, kHeaderBytes);
            const uint64_t to = std::min<uint64_t>(at + bytes, kHeaderBytes + 4 * uint64_t(count));
            for (uint64_t byte = from; byte + 4 <= to; byte += 4) {
                uint32_t sector;
                std::memcpy(&sector, window + (byte - at), sizeof(sector));
                if (sector != 0)
                    blocks.emplace_back(sector, static_cast<uint32_t>((byte - kHeaderBytes) / 4));
            }
        }
        std::sort(blocks.begin(), blocks.end());
    } catch (const std::bad_alloc&) {
        return VSO_ERR_OUT_OF_MEMORY;
    }

    result = temp->Create(tempName, &params, nullptr, 0);
    if (VSO_FAILED(result))
        return result;
    *createdTemp = true;
    uint64_t position = temp->GetFileSize();
    // Room for every block the copy may get, reserved at once rather than block
    // by block; what stays unused is cut off at the end.
    if (!blocks.empty())
        FileSyscalls().FAllocate(static_cast<int>(temp->m_pFile->GetHandle()), FALLOC_FL_KEEP_SIZE,
                                 static_cast<off_t>(position), static_cast<off_t>(blocks.size()) * blockBytes);

    // The kernel's copy reads the very file this image has open (not whatever
    // its name holds by now), through a descriptor of its own.
    const int imageFd = static_cast<int>(m_pFile->GetHandle());
    const OwnDescriptor source(QString("/proc/self/fd/%1").arg(imageFd), O_RDONLY);
    FileSyscalls().FAdvise(imageFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (source.Get() >= 0)
        FileSyscalls().FAdvise(source.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const uint32_t perRun = std::max<uint32_t>(1, kCopyRun / blockBytes);
    COMP_LOG("CCompImage::Compact", "Start compacting. Blocks count %u", count);
    CopyWriter writer(temp, source.Get(), static_cast<int>(temp->m_pFile->GetHandle()), perRun * blockBytes, perRun);
    if (!writer.Started())
        return VSO_ERR_OUT_OF_MEMORY;
    result = [&]() -> VSO_RESULT {
        size_t next = 0;
        while (next < blocks.size()) {
            // A run: blocks that follow each other in the file.
            size_t end = next + 1;
            while (end < blocks.size() && end - next < perRun &&
                   uint64_t(blocks[end].first) == uint64_t(blocks[end - 1].first) + spb)
                ++end;
            std::vector<CopyWriter::Piece>* pieces = nullptr;
            AlignedBuffer* run = writer.Take(&pieces);
            if (!run)
                return VSO_ERR_SUCCESS; // the writer's failure is the result
            const uint32_t runBytes = static_cast<uint32_t>(end - next) * blockBytes;
            const VSO_RESULT read = ReadDirect(run->Data(), runBytes, blocks[next].first);
            if (VSO_FAILED(read)) {
                writer.Give(run);
                return read;
            }
            // Kept blocks close up at the front of the run; zero blocks are dropped.
            uint32_t fill = 0;
            const uint64_t runStart = position;
            for (size_t k = next; k < end; ++k) {
                const uint8_t* block = run->Data() + (k - next) * uint64_t(blockBytes);
                const uint64_t from = uint64_t(blocks[k].first) * kSectorBytes;
                if (IsNullBlock(block, blockBytes)) {
                    blocks[k].first = 0;
                    continue;
                }
                if (position / kSectorBytes > 0xFFFFFFFFu) {
                    writer.Give(run);
                    COMP_LOG("CCompImage::Compact",
                             "No room for a block of the copy: sector %" PRIu64 " does not fit a 32-bit entry",
                             position / kSectorBytes);
                    return VSO_ERR_DISK_INSUFFICIENT_SPACE;
                }
                if (run->Data() + fill != block)
                    std::memmove(run->Data() + fill, block, blockBytes);
                if (!pieces->empty() && pieces->back().m_From + pieces->back().m_Bytes == from)
                    pieces->back().m_Bytes += blockBytes;
                else
                    pieces->push_back(CopyWriter::Piece{from, blockBytes});
                blocks[k].first = static_cast<uint32_t>(position / kSectorBytes);
                position += blockBytes;
                fill += blockBytes;
            }
            for (size_t k = next; k < end; ++k) {
                if (m_pCompactCallback &&
                    m_pCompactCallback(PerMille(k, blocks.size()), PROGRESS_SCALE, m_CompactUser) == 0) {
                    writer.Give(run);
                    COMP_LOG("CCompImage::Compact", "Interrupting compact at block %zu", k);
                    return VSO_ERR_DISK_USER_INTERRUPTED;
                }
            }
            if (fill != 0)
                writer.Write(run, fill, runStart);
            else
                writer.Give(run);
            next = end;
        }
        return VSO_ERR_SUCCESS;
    }();
    const VSO_RESULT written = writer.Finish();
    if (VSO_FAILED(result))
        return result;
    if (VSO_FAILED(written))
        return written;
    // The reserve past the last block goes back to the volume.
    if (!temp->m_pFile->Truncate(position))
        return VSO_ERR_DISK_TRUNCATE_FAILED;

    // The copy's table, once its blocks are in place.
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    uint8_t* window = buffer->Data();
    auto entry = blocks.begin();
    for (uint64_t at = 0; at < metadata && entry != blocks.end(); at += kMiB) {
        const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kMiB, metadata - at));
        const uint64_t windowEnd = at + bytes;
        if (kHeaderBytes + 4 * uint64_t(entry->second) >= windowEnd)
            continue;
        result = temp->ReadMetadata(window, bytes, at);
        if (VSO_FAILED(result))
            return result;
        for (; entry != blocks.end() && kHeaderBytes + 4 * uint64_t(entry->second) < windowEnd; ++entry)
            std::memcpy(window + (kHeaderBytes + 4 * uint64_t(entry->second) - at), &entry->first, 4);
        result = temp->WriteDirect(window, bytes, at / kSectorBytes);
        if (VSO_FAILED(result))
            return result;
    }
    return ReplaceWithCopy(temp, tempName, createdTemp);
}

VSO_RESULT CCompImage::ReplaceWithCopy(CCompImage* temp, const QString& tempName, bool* createdTemp)
{
    // The copy is whole and on the disk before it may stand for the image. It
    // keeps the in-use marker: the image stays open for writing under the same
    // name, so a crash from the replacement on is noticed without another flush.
    // The copy's writer claim passes to the image, so that no other process may
    // claim the name between the rename and the reopen.
    WriterClaim copyClaim;
    if (!copyClaim.Take(temp->m_pFile->GetHandle())) {
        COMP_LOG("CCompImage::Compact", "Can't keep the compacted copy %s claimed for writing [%u]", NAME_ARG(tempName),
                 static_cast<unsigned>(platform::GetLastError()));
        return VSO_ERR_DISK_SHARING_VIOLATION;
    }
    VSO_RESULT result = temp->CloseChecked(true);
    if (VSO_FAILED(result)) {
        COMP_LOG("CCompImage::Compact", "Can't complete the compacted copy %s [0x%x]", NAME_ARG(tempName),
                 static_cast<unsigned>(result));
        return result;
    }
    result = HostUtils::CopyAccessRights(m_FileName, tempName);
    if (VSO_FAILED(result)) {
        COMP_LOG("CCompImage::Compact", "Can't give %s the access rights of %s", NAME_ARG(tempName),
                 NAME_ARG(m_FileName));
        return result;
    }
    // The old file's space is given back when its last descriptor closes, which
    // takes long for a large file: that last close happens off this thread.
    const int oldFile = ::fcntl(static_cast<int>(m_pFile->GetHandle()), F_DUPFD_CLOEXEC, 0);
    // One atomic step: the name holds either the old image or the whole copy.
    if (FileSyscalls().Rename(QFile::encodeName(tempName).constData(), QFile::encodeName(m_FileName).constData()) !=
        0) {
        COMP_LOG("CCompImage::Compact", "Can't replace %s with its compacted copy. Error %d", NAME_ARG(m_FileName),
                 HostUtils::GetLastSystemError());
        if (oldFile >= 0)
            ::close(oldFile);
        return VSO_ERR_DISK_RENAME_ERROR;
    }
    *createdTemp = false;
    // The rename survives a power cut only once the folder is on the disk.
    VSO_RESULT folderSynced = VSO_ERR_SUCCESS;
    if (!SyncFolder(m_FileName)) {
        COMP_LOG("CCompImage::Compact",
                 "Can't flush the folder of %s: the compacted copy is in place, but a power cut may bring the old "
                 "image back. Error %d",
                 NAME_ARG(m_FileName), HostUtils::GetLastSystemError());
        folderSynced = VSO_ERR_DISK_FSYNC_FAILED;
    }

    m_pFile->Close();
    CloseInBackground(oldFile);
    m_pFile->Open(m_FileName, GetAccessFlags(m_OpenFlags), GetShareFlags(m_OpenFlags), OPEN_EXISTING, 0);
    if (!IsFileOpened()) {
        COMP_LOG("CCompImage::Compact", "Can't reopen the compacted image %s. Error %u", NAME_ARG(m_FileName),
                 m_pFile->GetErrorCode());
        Close();
        return VSO_ERR_DISK_FILE_OPEN_ERROR;
    }
    m_WriterClaim = std::move(copyClaim);
    m_pFile->SetMerging(false);
    result = LoadHeaderPage(false);
    if (VSO_SUCCEEDED(result) && HeaderDefect(m_Header))
        result = VSO_ERR_DISK_INVALID_FORMAT;
    if (VSO_SUCCEEDED(result) && (m_OpenFlags & DISK_OPEN_WRITE) && m_Header.m_InUse != kInUseMarker) {
        // Open for writing again: a crash from here on must be noticed.
        m_Header.m_InUse = kInUseMarker;
        result = StoreHeaderPage();
        if (VSO_SUCCEEDED(result))
            result = Barrier(true);
    }
    if (VSO_FAILED(result)) {
        COMP_LOG("CCompImage::Compact", "Can't take up the compacted image %s [0x%x]", NAME_ARG(m_FileName),
                 static_cast<unsigned>(result));
        Close();
        return result;
    }
    m_CachedPage = kNoPage;
    if (VSO_FAILED(folderSynced))
        return folderSynced;
    COMP_LOG("CCompImage::Compact", "Compacting completed successfully (%x:%x)", static_cast<unsigned>(result),
             static_cast<unsigned>(m_pFile->GetHandle()));
    return VSO_ERR_SUCCESS;
}

namespace {

// No entry refers to the block at this place.
constexpr uint32_t kNoOwner = ~0u;

} // namespace

// Moves the allocated blocks from the end of the file into the holes before
// them: blocks of zeros (their entries cleared) and blocks no entry refers to.
// One pointer walks up from the first block, one down from the last; every
// block is read once. The moves that one read of the end supplies form a group:
// the holes' old entries are on the disk before the group's data lands there,
// the data before the entries point at it, the entries before the file is cut.
class InPlaceCompaction {
public:
    InPlaceCompaction(CCompImage* image, uint8_t* metadata, uint64_t metadataBytes, std::vector<uint32_t>* owners)
        : m_Image(image), m_Metadata(metadata), m_MetadataBytes(metadataBytes), m_Owners(*owners),
          m_First(image->MetadataLimit()), m_BlockBytes(image->BlockBytes()), m_Slots(owners->size()),
          m_Run(static_cast<uint32_t>(
              std::max<uint64_t>(1, std::min<uint64_t>(image->CompactionRunBytes() / m_BlockBytes, m_Slots)))),
          m_BackRead(m_Slots)
    {
    }

    VSO_RESULT Run()
    {
        try {
            m_State.assign(m_Slots, kUnknown);
            m_Dirty.assign((m_MetadataBytes + kPageBytes - 1) / kPageBytes, false);
            // A group takes its blocks from the back buffer and, where the ends meet, the front one.
            m_Pending.reserve(2 * uint64_t(m_Run));
        } catch (const std::bad_alloc&) {
            COMP_LOG("CCompImage::CompactInternal", "Data buffer allocation failed");
            return VSO_ERR_DISK_MEMORY_ERROR;
        }
        if (m_Slots != 0 && (!m_Front.AllocateUnzeroed(uint64_t(m_Run) * m_BlockBytes) ||
                             !m_Back.AllocateUnzeroed(uint64_t(m_Run) * m_BlockBytes))) {
            COMP_LOG("CCompImage::CompactInternal", "Data buffer allocation failed");
            return VSO_ERR_DISK_MEMORY_ERROR;
        }
        VSO_RESULT result = Move();
        // Stopped on request: the moves made so far stand, those of the open group are dropped.
        if (result == VSO_ERR_DISK_USER_INTERRUPTED)
            m_Pending.clear();
        else if (VSO_FAILED(result))
            return result;
        const VSO_RESULT finished = Finish();
        return VSO_FAILED(finished) ? finished : result;
    }

private:
    enum State : uint8_t { kUnknown, kLive, kHole };

    VSO_RESULT Move()
    {
        uint64_t low = 0, high = m_Slots;
        for (;;) {
            while (low < high) {
                if (m_State[low] == kUnknown) {
                    const VSO_RESULT read = ReadFront(low);
                    if (VSO_FAILED(read))
                        return read;
                }
                if (m_State[low] != kLive)
                    break;
                ++low;
                if (Interrupted(low, high))
                    return VSO_ERR_DISK_USER_INTERRUPTED;
            }
            if (low >= high)
                break;
            // A hole at `low`: the highest block still to keep goes there.
            bool found = false;
            while (high - 1 > low) {
                const uint64_t slot = high - 1;
                if (m_State[slot] == kUnknown) {
                    const VSO_RESULT read = ReadBack(slot);
                    if (VSO_FAILED(read))
                        return read;
                }
                if (m_State[slot] == kLive) {
                    found = true;
                    break;
                }
                --high;
                if (Interrupted(low, high))
                    return VSO_ERR_DISK_USER_INTERRUPTED;
            }
            if (!found)
                break;
            m_Pending.emplace_back(high - 1, low);
            m_State[low] = kLive;
            m_State[high - 1] = kHole;
            ++low;
            --high;
            if (Interrupted(low, high))
                return VSO_ERR_DISK_USER_INTERRUPTED;
        }
        return Commit();
    }

    bool Interrupted(uint64_t low, uint64_t high)
    {
        ProgressCallback callback = m_Image->m_pCompactCallback;
        if (!callback || callback(PerMille(low + (m_Slots - high), m_Slots), PROGRESS_SCALE, m_Image->m_CompactUser) != 0)
            return false;
        COMP_LOG("CCompImage::CompactInternal", "Compact is interrupted by user");
        return true;
    }

    uint64_t ByteOf(uint64_t slot) const { return m_First + slot * m_BlockBytes; }

    VSO_RESULT Read(AlignedBuffer* buffer, uint64_t from, uint64_t count)
    {
        const uint32_t bytes = static_cast<uint32_t>(count * m_BlockBytes);
        uint32_t done = 0;
        if (!m_Image->m_pFile->PRead(buffer->Data(), bytes, &done, ByteOf(from)) || done != bytes) {
            COMP_LOG("CCompImage::CompactInternal", "Read failed. Block 0x%" PRIx64, ByteOf(from));
            return VSO_ERR_DISK_READ_FAILED;
        }
        for (uint64_t k = 0; k < count; ++k)
            Classify(from + k, buffer->Data() + k * m_BlockBytes);
        return VSO_ERR_SUCCESS;
    }

    // The run of unread blocks from `slot` up, short of those the end has read.
    VSO_RESULT ReadFront(uint64_t slot)
    {
        const uint64_t count = std::min<uint64_t>(m_Run, m_BackRead - slot);
        const VSO_RESULT result = Read(&m_Front, slot, count);
        if (VSO_FAILED(result))
            return result;
        m_FrontStart = slot;
        m_FrontRead = slot + count;
        return VSO_ERR_SUCCESS;
    }

    // The run of unread blocks that ends with `slot`; the group read before moves first.
    VSO_RESULT ReadBack(uint64_t slot)
    {
        VSO_RESULT result = Commit();
        if (VSO_FAILED(result))
            return result;
        const uint64_t start = std::max<uint64_t>(m_FrontRead, slot + 1 >= m_Run ? slot + 1 - m_Run : 0);
        result = Read(&m_Back, start, slot + 1 - start);
        if (VSO_FAILED(result))
            return result;
        m_BackStart = start;
        m_BackEnd = slot + 1;
        m_BackRead = start;
        return VSO_ERR_SUCCESS;
    }

    // A block of zeros loses its entry (in the copy of the table, written before
    // anything lands in its place or the file is cut under it).
    void Classify(uint64_t slot, const uint8_t* block)
    {
        const uint32_t owner = m_Owners[slot];
        if (owner == kNoOwner) {
            m_State[slot] = kHole;
        } else if (IsNullBlock(block, m_BlockBytes)) {
            SetEntry(owner, 0);
            m_Owners[slot] = kNoOwner;
            m_State[slot] = kHole;
        } else {
            m_State[slot] = kLive;
        }
    }

    void SetEntry(uint32_t entry, uint32_t value)
    {
        SetEntryAt(m_Metadata, entry, value);
        m_Dirty[(kHeaderBytes + 4 * uint64_t(entry)) / kPageBytes] = true;
        m_bDirty = true;
    }

    // Where the bytes of a block read at either end are; null for a block no buffer holds.
    const uint8_t* DataOf(uint64_t slot) const
    {
        if (slot >= m_FrontStart && slot < m_FrontRead)
            return m_Front.Data() + (slot - m_FrontStart) * m_BlockBytes;
        if (slot >= m_BackStart && slot < m_BackEnd)
            return m_Back.Data() + (slot - m_BackStart) * m_BlockBytes;
        return nullptr;
    }

    // Writes the changed pages of the table (never past the metadata into the data area).
    VSO_RESULT WriteTable()
    {
        if (!m_bDirty)
            return VSO_ERR_SUCCESS;
        const uint64_t limit = std::min<uint64_t>(m_MetadataBytes, m_First);
        for (size_t page = 0; page < m_Dirty.size();) {
            if (!m_Dirty[page]) {
                ++page;
                continue;
            }
            size_t end = page;
            while (end < m_Dirty.size() && m_Dirty[end] && (end - page) * kPageBytes < kMiB)
                m_Dirty[end++] = false;
            const uint64_t from = uint64_t(page) * kPageBytes;
            const uint64_t to = std::min<uint64_t>(uint64_t(end) * kPageBytes, limit);
            uint32_t done = 0;
            if (to > from && (!m_Image->m_pFile->PWrite(m_Metadata + from, static_cast<uint32_t>(to - from), &done, from) ||
                              done != to - from)) {
                COMP_LOG("CCompImage::CompactInternal", "Failed to write the table at 0x%" PRIx64 " [%u]", from,
                         m_Image->m_pFile->GetErrorCode());
                return VSO_ERR_DISK_WRITE_FAILED;
            }
            page = end;
        }
        m_bDirty = false;
        return VSO_ERR_SUCCESS;
    }

    VSO_RESULT Commit()
    {
        if (m_Pending.empty())
            return VSO_ERR_SUCCESS;
        // The sources were taken from the top down: within the group the lowest
        // block fills the lowest hole, so the blocks keep their order in the file.
        const size_t n = m_Pending.size();
        for (size_t k = 0; k < n / 2; ++k)
            std::swap(m_Pending[k].first, m_Pending[n - 1 - k].first);
        // The holes' old entries are gone on the disk before other data lands there.
        const bool cleared = m_bDirty;
        VSO_RESULT result = WriteTable();
        if (VSO_SUCCEEDED(result) && cleared)
            result = m_Image->Barrier(true);
        if (VSO_FAILED(result))
            return result;
        for (size_t k = 0; k < n;) {
            const uint8_t* data = DataOf(m_Pending[k].first);
            if (!data) {
                COMP_LOG("CCompImage::CompactInternal", "The block at 0x%" PRIx64 " to move is in no buffer",
                         ByteOf(m_Pending[k].first));
                return VSO_ERR_DISK_POINTERS_MIXED_UP;
            }
            // Neighbouring holes filled from blocks that follow each other in
            // one buffer: one write. Where the two ends meet, neighbouring
            // blocks may lie in different buffers.
            size_t end = k + 1;
            while (end < n && m_Pending[end].second == m_Pending[end - 1].second + 1 &&
                   m_Pending[end].first == m_Pending[end - 1].first + 1 &&
                   DataOf(m_Pending[end].first) == data + (end - k) * uint64_t(m_BlockBytes))
                ++end;
            const uint32_t bytes = static_cast<uint32_t>((end - k) * m_BlockBytes);
            uint32_t done = 0;
            if (!m_Image->m_pFile->PWrite(data, bytes, &done, ByteOf(m_Pending[k].second)) || done != bytes) {
                COMP_LOG("CCompImage::CompactInternal", "Write of new block failed Block 0x%" PRIx64,
                         ByteOf(m_Pending[k].second));
                return VSO_ERR_DISK_WRITE_FAILED;
            }
            k = end;
        }
        // The copies are on the disk before their entries point at them.
        result = m_Image->Barrier(true);
        if (VSO_FAILED(result))
            return result;
        for (const auto& [source, hole] : m_Pending) {
            const uint32_t owner = m_Owners[source];
            SetEntry(owner, static_cast<uint32_t>(ByteOf(hole) / kSectorBytes));
            m_Owners[hole] = owner;
            m_Owners[source] = kNoOwner;
        }
        m_Pending.clear();
        return VSO_ERR_SUCCESS;
    }

    // The table on the disk, then the file cut after the last block an entry refers to.
    VSO_RESULT Finish()
    {
        VSO_RESULT result = WriteTable();
        if (VSO_SUCCEEDED(result))
            result = m_Image->Barrier(true);
        if (VSO_FAILED(result))
            return result;
        uint64_t end = m_Slots;
        while (end != 0 && m_Owners[end - 1] == kNoOwner)
            --end;
        const uint64_t size = ByteOf(end);
        if (size < m_Image->GetFileSize() && !m_Image->m_pFile->Truncate(size)) {
            COMP_LOG("CCompImage::CompactInternal", "Failed to truncate file.");
            return VSO_ERR_DISK_TRUNCATE_FAILED;
        }
        return VSO_ERR_SUCCESS;
    }

    CCompImage* m_Image;
    uint8_t* m_Metadata;
    uint64_t m_MetadataBytes;
    std::vector<uint32_t>& m_Owners;
    const uint64_t m_First;
    const uint32_t m_BlockBytes;
    const uint64_t m_Slots;
    const uint32_t m_Run;
    std::vector<State> m_State;
    std::vector<bool> m_Dirty;   // table pages changed since they were last written
    bool m_bDirty = false;
    AlignedBuffer m_Front, m_Back;
    uint64_t m_FrontStart = 0, m_FrontRead = 0; // the front has read the slots below m_FrontRead
    uint64_t m_BackStart = 0, m_BackEnd = 0; // the back buffer holds the slots from m_BackStart to m_BackEnd
    uint64_t m_BackRead;                     // the end has read the slots from m_BackRead on
    std::vector<std::pair<uint64_t, uint64_t>> m_Pending; // (source, hole) of the open group
};

VSO_RESULT CCompImage::ReadSlots(AlignedBuffer* metadata, uint64_t* metadataBytes, std::vector<uint32_t>* owners)
{
    const uint32_t blockBytes = BlockBytes();
    const uint64_t first = MetadataLimit();
    const uint64_t last = GetFileSize();
    if (last < first || (last - first) % blockBytes != 0) {
        COMP_LOG("CCompImage::CompactInternal", "File consists not only integer blocks");
        return VSO_ERR_DISK_INVALID_FORMAT;
    }
    const uint64_t metaBytes = (uint64_t(GetMetadataSize()) + kPageBytes - 1) & ~uint64_t(kPageBytes - 1);
    if (!metadata->Allocate(metaBytes)) {
        COMP_LOG("CCompImage::CompactInternal", "Properties memory allocation failed [%" PRIu64 "]", metaBytes);
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    *metadataBytes = metaBytes;
    for (uint64_t at = 0; at < metaBytes; at += kMiB) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kMiB, metaBytes - at));
        if (VSO_FAILED(ReadMetadata(metadata->Data() + at, piece, at))) {
            COMP_LOG("CCompImage::CompactInternal", "Read() failed!: %d", HostUtils::GetLastSystemError());
            return VSO_ERR_DISK_READ_FAILED;
        }
    }
    try {
        owners->assign((last - first) / blockBytes, kNoOwner);
    } catch (const std::bad_alloc&) {
        COMP_LOG("CCompImage::CompactInternal", "Data buffer allocation failed");
        return VSO_ERR_DISK_MEMORY_ERROR;
    }
    const uint32_t entries = m_Header.m_TotalSectors / m_Header.m_SectorsPerBlock;
    for (uint32_t e = 0; e < entries; ++e) {
        const uint32_t value = EntryAt(metadata->Data(), e);
        if (value == 0)
            continue;
        const uint64_t at = uint64_t(value) * kSectorBytes;
        if (at < first || at >= last || (at - first) % blockBytes != 0) {
            COMP_LOG("CCompImage::CompactInternal", "Entry %u refers to sector 0x%x, off the blocks of the file", e,
                     value);
            return VSO_ERR_DISK_INVALID_FORMAT;
        }
        uint32_t& owner = (*owners)[(at - first) / blockBytes];
        if (owner != kNoOwner) {
            COMP_LOG("CCompImage::CompactInternal", "File contains double links (intersections). 0x%x with 0x%x", e,
                     value);
            return VSO_ERR_DISK_SHARED_BLOCK;
        }
        owner = e;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::CompactInternal(bool* unfit)
{
    AlignedBuffer metadata;
    uint64_t metadataBytes = 0;
    std::vector<uint32_t> owners;
    VSO_RESULT result = ReadSlots(&metadata, &metadataBytes, &owners);
    // The caller copies what cannot be moved inside the file.
    if (unfit && (result == VSO_ERR_DISK_INVALID_FORMAT || result == VSO_ERR_DISK_SHARED_BLOCK)) {
        *unfit = true;
        return result;
    }
    if (VSO_SUCCEEDED(result)) {
        InPlaceCompaction compaction(this, metadata.Data(), metadataBytes, &owners);
        result = compaction.Run();
    }
    if (VSO_FAILED(result))
        COMP_LOG("CCompImage::CompactInternal", "Compacting terminated due to error 0x%x", static_cast<unsigned>(result));
    m_CachedPage = kNoPage;
    // Run in place of the copy, the callers get the copy's answers; they tell a
    // cancelled compaction from a finished one only by them.
    const bool asCopy = unfit != nullptr;
    if (asCopy) {
        if (m_pCompactCallback && VSO_FAILED(result))
            m_pCompactCallback(result, PROGRESS_SCALE, m_CompactUser);
        m_pCompactCallback = nullptr;
        return result;
    }
    // Every step leaves a consistent image: stopping on request is a success.
    if (result == VSO_ERR_DISK_USER_INTERRUPTED)
        result = VSO_ERR_SUCCESS;
    if (m_pCompactCallback)
        m_pCompactCallback(VSO_FAILED(result) ? result : PROGRESS_FINISHED, PROGRESS_SCALE, m_CompactUser);
    m_pCompactCallback = nullptr;
    return result;
}

VSO_RESULT CCompImage::Compact(const uint8_t* usedBlocksBitmap, uint32_t blockSectors, ProgressCallback callback,
                               uintptr_t user)
{
    m_pCompactCallback = callback;
    m_CompactUser = user;
    VSO_RESULT result = [&]() -> VSO_RESULT {
        if (blockSectors != m_Header.m_SectorsPerBlock) {
            COMP_LOG("CCompImage::Compact", "Incoming block size %u is not equal to current block size %u",
                     blockSectors, m_Header.m_SectorsPerBlock);
            return VSO_ERR_INVALID_ARG;
        }
        if (!usedBlocksBitmap) {
            COMP_LOG("CCompImage::Compact", "NULL pointer specified for used blocks bitmap");
            return VSO_ERR_INVALID_ARG;
        }
        if (!IsFileOpened()) {
            COMP_LOG("CCompImage::Compact", "Disk \"%s\" is not opened, bitmap compacting failed. [0x%" PRIxPTR "]",
                     NAME_ARG(m_FileName), FILE_REF(m_pFile));
            return VSO_ERR_DISK_DISK_NOT_OPENED;
        }
        const VSO_RESULT merging = m_pFile->SetMerging(false);
        if (VSO_FAILED(merging)) {
            COMP_LOG("CCompImage::Compact", "Error setting optimization OFF");
            return merging;
        }
        COMP_LOG("CCompImage::Compact", "Processing image: %s", NAME_ARG(m_FileName));
        ImageLock<CCompImage> lock(this);
        VSO_RESULT compacted = FlushPending();
        if (VSO_SUCCEEDED(compacted))
            compacted = CompactByBitmap(usedBlocksBitmap);
        DropTable();
        m_pFile->SetMerging(true);
        return compacted;
    }();
    if (callback)
        callback(VSO_FAILED(result) ? result : PROGRESS_FINISHED, PROGRESS_SCALE, user);
    return result;
}

VSO_RESULT CCompImage::CompactByBitmap(const uint8_t* bitmap)
{
    std::map<unsigned, unsigned> sectors;
    std::map<unsigned, unsigned> empty;
    std::map<unsigned, unsigned> used;
    std::map<unsigned, unsigned> moved;
    std::list<unsigned> freeList;
    const char* function = "CCompImage::Compact";

    COMP_LOG(function, "Creating list of all used blocks in image");
    VSO_RESULT result = ProcessBAT(&CCompImage::CreateBlocksList, &sectors);
    if (VSO_FAILED(result)) {
        COMP_LOG(function, "Create whole referenced blocks list failed with code 0x%x", static_cast<unsigned>(result));
        return result;
    }
    if (sectors.empty()) {
        COMP_LOG(function, "There are no any used blocks in the disk");
        return VSO_ERR_SUCCESS;
    }
    COMP_LOG(function, "Search for unreferenced blocks");
    result = SearchUnrefBlocks(sectors, &freeList);
    if (VSO_FAILED(result)) {
        COMP_LOG(function, "Search for unreferenced blocks failed with code 0x%x", static_cast<unsigned>(result));
        return result;
    }
    COMP_LOG(function, "Creating empty blocks map");
    result = CreateEmptyBlocksMap(sectors, &empty, bitmap);
    if (VSO_FAILED(result)) {
        COMP_LOG(function, "Create empty blocks map failed with code 0x%x", static_cast<unsigned>(result));
        return result;
    }
    COMP_LOG(function, "Cleaning up empty blocks");
    result = ClearEmptyBlockEntries(empty);
    if (VSO_FAILED(result)) {
        COMP_LOG(function, "Cleaning up empty blocks failed with code 0x%x", static_cast<unsigned>(result));
        return result;
    }
    // Cleared blocks may receive other data only once their entries are gone on the disk.
    result = Barrier(true);
    if (VSO_FAILED(result))
        return result;
    try {
        for (const auto& entry : empty)
            freeList.push_back(entry.second);
    } catch (const std::bad_alloc&) {
        COMP_LOG(function, "Can't allocate memory in list of unreferenced blocks");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    freeList.sort();
    empty.clear();
    COMP_LOG(function, "Creating used blocks map");
    result = GetUsedBlocks(sectors, &used, bitmap, freeList.size());
    if (VSO_FAILED(result)) {
        COMP_LOG(function, "Failed to create used blocks list with code 0x%x", static_cast<unsigned>(result));
        return result;
    }
    sectors.clear();
    COMP_LOG(function, "Copy blocks");
    uint64_t newEnd = 0;
    result = CopyBlocks(used, &moved, freeList, &newEnd);
    if (VSO_FAILED(result)) {
        COMP_LOG(function, "Used blocks copying failed with code 0x%x", static_cast<unsigned>(result));
        return result;
    }
    used.clear();
    freeList.clear();
    // The copies are on the disk before the entries move to them.
    result = Barrier(true);
    if (VSO_FAILED(result))
        return result;
    COMP_LOG(function, "Remap copied blocks");
    result = WriteOffsets(moved);
    if (VSO_FAILED(result)) {
        COMP_LOG(function, "Remapping used blocks failed with code 0x%x", static_cast<unsigned>(result));
        return result;
    }
    // And the entries before the file is cut under their old blocks.
    result = Barrier(true);
    if (VSO_FAILED(result))
        return result;
    COMP_LOG(function, "Trucate file");
    if (newEnd != 0 && !m_pFile->Truncate(newEnd * kSectorBytes)) {
        COMP_LOG(function, "Error truncating file. [%d]", HostUtils::GetLastSystemError());
        return VSO_ERR_DISK_TRUNCATE_FAILED;
    }
    COMP_LOG(function, "All done. Bye!");
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::CreateBlocksList(CCompImage* image, uint32_t firstEntry, uint32_t* entries, uint32_t count,
                                        void* extra)
{
    std::map<unsigned, unsigned>* sectors = static_cast<std::map<unsigned, unsigned>*>(extra);
    const uint32_t blocks = image->m_Header.m_BlockCount;
    try {
        for (uint32_t k = 0; k < count; ++k) {
            const uint64_t index = uint64_t(firstEntry) + k;
            // Past the last entry: the padding of the table's last sector.
            if (index >= blocks)
                break;
            if (entries[k] == 0)
                continue;
            if (!sectors->emplace(entries[k], static_cast<unsigned>(index)).second) {
                COMP_LOG("CCompImage::CreateBlocksList",
                         "Map already has element, that trying to insert. Entry %u Offset %u",
                         static_cast<unsigned>(index), entries[k]);
                return VSO_ERR_DISK_SHARED_BLOCK;
            }
        }
    } catch (const std::bad_alloc&) {
        COMP_LOG("CCompImage::CreateBlocksList", "Error inserting element to the map. Memory allocation failed");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::SearchUnrefBlocks(const std::map<unsigned, unsigned>& sectorMap, std::list<unsigned>* freeList)
{
    const uint32_t spb = m_Header.m_SectorsPerBlock;
    if (sectorMap.empty() || spb == 0)
        return VSO_ERR_SUCCESS;
    try {
        for (auto low = sectorMap.begin(), high = std::next(low); high != sectorMap.end(); low = high++) {
            const uint64_t difference = uint64_t(high->first) - low->first;
            if (difference <= spb)
                continue;
            if (difference % spb != 0) {
                COMP_LOG("CCompImage::SearchUnrefBlocks",
                         "Oops, difference between two blocks [%u:%u] can't be divided by block size %u", high->first,
                         low->first, spb);
                return VSO_ERR_DISK_INVALID_FORMAT;
            }
            for (uint64_t position = uint64_t(low->first) + spb; position < high->first; position += spb)
                freeList->push_back(static_cast<unsigned>(position));
        }
    } catch (const std::bad_alloc&) {
        COMP_LOG("CCompImage::SearchUnrefBlocks", "Error adding unreferenced block to the list");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::CreateEmptyBlocksMap(const std::map<unsigned, unsigned>& sectorMap,
                                            std::map<unsigned, unsigned>* emptyMap, const uint8_t* bitmap)
{
    try {
        for (const auto& [sector, entry] : sectorMap) {
            if (!IsBlockUsed(bitmap, entry))
                emptyMap->emplace(entry, sector);
        }
    } catch (const std::bad_alloc&) {
        COMP_LOG("CCompImage::CreateEmptyBlocksMap", "Failed to insert block to empty blocks map. Memory error");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::ClearEmptyBlockEntries(const std::map<unsigned, unsigned>& emptyMap)
{
    m_CachedPage = kNoPage;
    VSO_RESULT result = VSO_ERR_SUCCESS;
    for (const auto& entry : emptyMap) {
        result = WriteOffset(entry.first, 0);
        if (VSO_FAILED(result))
            break;
    }
    return result;
}

VSO_RESULT CCompImage::GetUsedBlocks(const std::map<unsigned, unsigned>& sectorMap,
                                     std::map<unsigned, unsigned>* usedMap, const uint8_t* bitmap, size_t n)
{
    try {
        for (auto it = sectorMap.rbegin(); it != sectorMap.rend() && n != 0; ++it) {
            if (!IsBlockUsed(bitmap, it->second))
                continue;
            usedMap->emplace(it->first, it->second);
            --n;
        }
    } catch (const std::bad_alloc&) {
        COMP_LOG("CCompImage::GetUsedBlocks", "Failed to insert block to used blocks map. Memory error");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    return VSO_ERR_SUCCESS;
}

VSO_RESULT CCompImage::CopyBlocks(const std::map<unsigned, unsigned>& usedMap, std::map<unsigned, unsigned>* movedMap,
                                  const std::list<unsigned>& freeList, uint64_t* newEnd)
{
    const uint32_t blockBytes = BlockBytes();
    AlignedBuffer block;
    if (!block.Allocate(blockBytes)) {
        COMP_LOG("CCompImage::CopyBlocks", "Error allocating memory to copy block");
        return VSO_ERR_OUT_OF_MEMORY;
    }
    const size_t total = usedMap.size();
    size_t done = 0;
    auto used = usedMap.rbegin();
    auto target = freeList.begin();
    for (; used != usedMap.rend() && target != freeList.end(); ++used, ++target, ++done) {
        if (used->first < *target) {
            // No further move gains room.
            if (*newEnd != 0 && *newEnd > *target)
                *newEnd = *target;
            break;
        }
        *newEnd = used->first;
        uint32_t got = 0;
        if (!m_pFile->PRead(block.Data(), blockBytes, &got, uint64_t(used->first) * kSectorBytes)) {
            COMP_LOG("CCompImage::CopyBlocks", "Error reading block %u [Size requeted %u Size got %u] at copy. [%d]",
                     used->first, blockBytes, got, static_cast<int>(m_pFile->GetErrorCode()));
            return VSO_ERR_DISK_READ_FAILED;
        }
        if (!m_pFile->PWrite(block.Data(), blockBytes, &got, uint64_t(*target) * kSectorBytes)) {
            COMP_LOG("CCompImage::CopyBlocks", "Error writing block %u [Size requeted %u Size got %u] at copy. [%d]",
                     *target, blockBytes, got, static_cast<int>(m_pFile->GetErrorCode()));
            return VSO_ERR_DISK_WRITE_FAILED;
        }
        try {
            (*movedMap)[used->second] = *target;
        } catch (const std::bad_alloc&) {
            COMP_LOG("CCompImage::CopyBlocks", "Error allocating memory for processed block");
            return VSO_ERR_OUT_OF_MEMORY;
        }
        if (m_pCompactCallback && m_pCompactCallback(PerMille(done, total), PROGRESS_SCALE, m_CompactUser) == 0) {
            COMP_LOG("CCompImage::CopyBlocks", "Compact interrupted at copy process by user");
            return VSO_ERR_DISK_USER_INTERRUPTED;
        }
    }
    return VSO_ERR_SUCCESS;
}
