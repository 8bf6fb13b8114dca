/*
 * Opens files and devices with Win32-style access, share and creation arguments and moves data
 * through positioned system calls. OpenFile opens the descriptor, checks its kind, takes the share
 * locks and only then truncates and fills the members. Sequential, positioned and vectored calls
 * check their arguments and, except for vectored ones, end in TransferRetrying and TransferOnce,
 * which ask the virtual HandleFor for a descriptor. Share modes and writer claims are byte locks
 * on open file descriptions, so they work between processes; the tables behind them are shared by
 * the whole process under g_LocksMutex, which fork handlers also take.
 */
#include "OrdinaryFile.h"

#include "FileSyscalls.h"
#include "Logging.h"
#include "platform/lasterror/LastError.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kCategory = "AbstractFile";

// Share modes live in four lock bytes far beyond any data: every opener holds a
// shared lock on the bytes that describe it, and an open is refused when another
// opener holds a byte that contradicts it.
constexpr off_t kShareLockBase = INT64_MAX - 16;
// The first four values index the `wanted` array in ApplyShareMode, so their order must match it.
// The fifth byte is locked exclusively, by WriterClaim alone.
enum ShareLockByte { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3, kWriterClaim = 4 };

// What an F_OFD_GETLK probe of one share byte tells. A file system that takes
// no locks tells nothing: that is not "nobody holds it".
LockLook HeldByOthers(int fd, int which)
{
    // A write lock conflicts with shared locks too, so the probe finds any holder. Locks on the
    // same open file description never conflict, which is why a handle doesn't see its own.
    // Zeroing matters: the F_OFD commands require l_pid to be 0.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kShareLockBase + which;
    probe.l_len = 1;
    if (FileSyscalls().Fcntl(fd, F_OFD_GETLK, &probe) < 0)
        return LockLook::kNoLocks;
    // The kernel sets l_type to F_UNLCK when the lock could have been placed, and otherwise
    // describes the lock in the way.
    return probe.l_type != F_UNLCK ? LockLook::kHeld : LockLook::kFree;
}

// A lock call that failed for want of locks on the file system, not because
// another opener holds the byte.
bool LocksRefused(int error) { return error != EAGAIN && error != EACCES && error != EBADF; }

// The claims this process holds, by file: the descriptor that carries the lock
// and the number of handles that share it. Under g_LocksMutex.
struct ClaimEntry {
    int m_Descriptor = -1;
    // When the last handle goes, Drop closes the descriptor and removes the entry.
    size_t m_Handles = 0;
};
// Guards g_Claims and g_LockedHandles, and is held across fork so that the child gets both in a
// consistent state.
std::mutex g_LocksMutex;
// Keyed by device and inode, so two names of one file share an entry.
std::map<std::pair<uint64_t, uint64_t>, ClaimEntry> g_Claims;
// The open handles that carry share locks.
std::set<int> g_LockedHandles;

// A child forked without exec is another process: from the fork on it holds no
// claim and no share lock of its parent's, whose open file descriptions its
// copies would otherwise keep locked after the parent closed them or ended. The
// claim descriptors go; a handle's number stays taken (the child's copies of the
// parent's file objects still name it) by a descriptor that can neither carry a
// lock nor transfer data.
void LockForFork() { g_LocksMutex.lock(); }
void UnlockAfterFork() { g_LocksMutex.unlock(); }
void DropParentsLocks()
{
    // This closes the child's copies only. The parent's locks stay, because its own descriptors
    // still refer to the same open file descriptions.
    for (const auto& [key, entry] : g_Claims)
        ::close(entry.m_Descriptor);
    g_Claims.clear();
    const int inert = ::open("/", O_PATH | O_CLOEXEC);
    for (const int handle : g_LockedHandles) {
        // dup3 replaces the handle in one step, so the number is never free in between. If no
        // inert descriptor can be had, closing the handle at least lets go of the lock.
        if (inert < 0 || ::dup3(inert, handle, O_CLOEXEC) < 0)
            ::close(handle);
    }
    g_LockedHandles.clear();
    if (inert >= 0)
        ::close(inert);
    // Releases the mutex that LockForFork took before the fork; the child's single thread is the
    // copy of the one that locked it.
    g_LocksMutex.unlock();
}
// The variable exists to run the registration during static initialization. The arguments are, in
// order, the handlers run before the fork, after it in the parent, and after it in the child.
const int g_ForkHandlers = ::pthread_atfork(LockForFork, UnlockAfterFork, DropParentsLocks);

// The caller must hold g_LocksMutex for as long as it uses the map or an iterator into it.
std::map<std::pair<uint64_t, uint64_t>, ClaimEntry>& Claims() { return g_Claims; }

// On failure the outputs stay untouched and errno is left for the caller to report.
bool FileIdentity(int fd, uint64_t* device, uint64_t* inode)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
}

// A descriptor of the file with an open file description of its own, so that
// the claim keeps no share locks of the handle alive (a duplicate where the
// file cannot be opened again).
int OwnDescriptor(int fd)
{
    // The new descriptor gets the access mode of the old one. Going through /proc reaches the same
    // file even after it was renamed or unlinked, which opening by name would not.
    const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return own >= 0 ? own : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

} // namespace

// The probes don't see the share locks that `handle` itself carries, so the answer is about other
// openers, including others in this process. An invalid handle gives false.
bool OthersHoldFile(FileHandle handle)
{
    // Where the locks tell nothing, others may hold the file.
    return handle != INVALID_HANDLE_VALUE &&
           (HeldByOthers(handle, kHasRead) != LockLook::kFree || HeldByOthers(handle, kHasWrite) != LockLook::kFree);
}

// The handle count in g_Claims stays as it is: the claim changes its owner, and the source, no
// longer holding it, drops nothing later.
WriterClaim::WriterClaim(WriterClaim&& other) noexcept
    : m_bHeld(std::exchange(other.m_bHeld, false)), m_Device(other.m_Device), m_Inode(other.m_Inode)
{
}

WriterClaim& WriterClaim::operator=(WriterClaim&& other) noexcept
{
    // Without this check a self-move would drop the very claim it is meant to keep.
    if (this != &other) {
        Drop();
        m_bHeld = std::exchange(other.m_bHeld, false);
        m_Device = other.m_Device;
        m_Inode = other.m_Inode;
    }
    return *this;
}

// Makes this object a holder of the file's single writer claim. The first holder in the process
// locks the claim byte on a descriptor of its own; later ones just raise the count, so writers
// within one process don't exclude each other. An earlier claim is dropped first and is not
// restored if this call fails.
bool WriterClaim::Take(FileHandle handle)
{
    Drop();
    uint64_t device = 0;
    uint64_t inode = 0;
    if (handle == INVALID_HANDLE_VALUE || !FileIdentity(handle, &device, &inode)) {
        platform::SetLastErrorFromErrno(handle == INVALID_HANDLE_VALUE ? EBADF : errno);
        return false;
    }
    std::lock_guard<std::mutex> guard(g_LocksMutex);
    auto& claims = Claims();
    const auto key = std::make_pair(device, inode);
    auto found = claims.find(key);
    if (found == claims.end()) {
        // The lock must not sit on the caller's handle, since it has to last until the last holder
        // drops it, whichever handle is closed first.
        const int own = OwnDescriptor(handle);
        if (own < 0) {
            platform::SetLastErrorFromErrno(errno);
            return false;
        }
        struct flock lock = {};
        // An exclusive lock needs a descriptor open for writing. For a read-only handle fcntl
        // answers EBADF, which ends below as ERROR_NOT_SUPPORTED.
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kShareLockBase + kWriterClaim;
        lock.l_len = 1;
        if (FileSyscalls().Fcntl(own, F_OFD_SETLK, &lock) < 0) {
            // Saved at once, because the close that follows may change errno.
            const int error = errno;
            ::close(own);
            const bool held = error == EAGAIN || error == EACCES;
            // Without a lock no other writer can be kept out: no claim then.
            if (!held)
                VSO_LOG(kCategory, DBG_FATAL, "WriterClaim::Take",
                        "The file on descriptor %d can't carry a writer's lock (errno %d)", static_cast<int>(handle),
                        error);
            platform::SetLastError(held ? platform::ERROR_SHARING_VIOLATION : platform::ERROR_NOT_SUPPORTED);
            return false;
        }
        // The entry starts at zero handles, as the increment below serves new and existing entries
        // alike.
        found = claims.emplace(key, ClaimEntry{own, 0}).first;
    }
    ++found->second.m_Handles;
    m_bHeld = true;
    m_Device = device;
    m_Inode = inode;
    return true;
}

// Gives up this object's share of the claim; a second call does nothing. Closing the last
// descriptor is what releases the lock.
void WriterClaim::Drop()
{
    if (!m_bHeld)
        return;
    m_bHeld = false;
    std::lock_guard<std::mutex> guard(g_LocksMutex);
    auto& claims = Claims();
    const auto found = claims.find(std::make_pair(m_Device, m_Inode));
    // The entry may be gone although m_bHeld was set: in a forked child DropParentsLocks has
    // emptied the table.
    if (found == claims.end() || --found->second.m_Handles != 0)
        return;
    ::close(found->second.m_Descriptor);
    claims.erase(found);
}

// The table is asked before the lock byte, because a claim whose descriptor is a duplicate of
// `handle` would not show up in a probe through that handle. The answer may also be kNoLocks,
// which callers must not take for free.
LockLook WriterClaimOf(FileHandle handle)
{
    uint64_t device = 0;
    uint64_t inode = 0;
    if (handle == INVALID_HANDLE_VALUE || !FileIdentity(handle, &device, &inode))
        return LockLook::kFree;
    {
        std::lock_guard<std::mutex> guard(g_LocksMutex);
        if (Claims().count(std::make_pair(device, inode)) != 0)
            return LockLook::kHeld;
    }
    return HeldByOthers(handle, kWriterClaim);
}

namespace {

// 0, or the error that refuses the open. `*locked`: the handle carries share locks.
uint32_t ApplyShareMode(int fd, bool read, bool write, uint32_t shareMode, bool* locked)
{
    *locked = false;
    const bool sharesRead = (shareMode & FILE_SHARE_READ) != 0;
    const bool sharesWrite = (shareMode & FILE_SHARE_WRITE) != 0;
    // In the order of ShareLockByte. An open for reading that shares only reading gives {true,
    // false, false, true}: it locks kHasRead and kDeniesWrite.
    const bool wanted[4] = {read, write, !sharesRead, !sharesWrite};
    // The locks are taken before anyone else's are looked at. Of two conflicting openers racing
    // each other, at least one then sees the other; probing first could let both pass.
    for (int which = 0; which < 4; ++which) {
        if (!wanted[which])
            continue;
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kShareLockBase + which;
        lock.l_len = 1;
        // Nobody takes write locks on these bytes, so a refusal means the file
        // cannot carry locks at all, or the handle cannot read. Such an open keeps
        // no rules for others; one that would keep others out can't be made sure of.
        if (FileSyscalls().Fcntl(fd, F_OFD_SETLK, &lock) < 0) {
            if (LocksRefused(errno) && (!sharesRead || !sharesWrite))
                return platform::ERROR_SHARING_VIOLATION;
            // The probes below are skipped too, since this open carries no complete set of locks.
            return 0;
        }
        *locked = true;
    }
    // Access is checked against what others deny, and denial against what others already have.
    // Anything but kFree refuses, so a file system that can't answer counts as a conflict.
    auto refuses = [fd](bool asked, int which) { return asked && HeldByOthers(fd, which) != LockLook::kFree; };
    if (refuses(read, kDeniesRead) || refuses(write, kDeniesWrite) || refuses(!sharesRead, kHasRead) ||
        refuses(!sharesWrite, kHasWrite))
        return platform::ERROR_SHARING_VIOLATION;
    return 0;
}

// Truncation is reported through `truncate` instead of O_TRUNC, so OpenFile can hold it back until
// the share mode is granted and a refused open leaves the data intact.
int OpenFlagsFor(uint32_t creationDisposition, bool* truncate, bool* valid)
{
    *truncate = false;
    *valid = true;
    switch (creationDisposition) {
    case CREATE_NEW: return O_CREAT | O_EXCL;
    case CREATE_ALWAYS: *truncate = true; return O_CREAT;
    case OPEN_EXISTING: return 0;
    case OPEN_ALWAYS: return O_CREAT;
    case TRUNCATE_EXISTING: *truncate = true; return 0;
    default: *valid = false; return 0;
    }
}

} // namespace

COrdinaryFile::~COrdinaryFile() { COrdinaryFile::Close(); }

// The object must have been made with new, and the pointer is dead after this call.
void COrdinaryFile::Release() { delete this; }

// A code of 0 clears the object's own error but leaves the platform's last error as it was.
void COrdinaryFile::StoreError(uint32_t code)
{
    m_ErrorCode = code;
    if (code != 0)
        platform::SetLastError(code);
}

FileHandle COrdinaryFile::Open(const QString& name, uint32_t access, uint32_t shareMode, uint32_t creationDisposition,
                               uint32_t flagsAndAttributes)
{
    return OpenFile(name, access, shareMode, creationDisposition, flagsAndAttributes, 512);
}

// `directAlignment` is the transfer unit the caller will use with O_DIRECT; a block device that
// can't take it is opened through the cache instead. On any failure the object stays closed, with
// the code stored.
FileHandle COrdinaryFile::OpenFile(const QString& name, uint32_t access, uint32_t shareMode,
                                   uint32_t creationDisposition, uint32_t flagsAndAttributes, uint32_t directAlignment)
{
    if (IsOpened())
        Close();
    m_Position = 0;
    m_bDirect = false;

    bool truncate = false;
    bool valid = false;
    // O_NONBLOCK: a FIFO in a disk's place waits for a writer, and a device may wait
    // in its open. Files and block devices ignore the flag in their transfers.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | OpenFlagsFor(creationDisposition, &truncate, &valid);
    if (!valid || name.isEmpty()) {
        StoreError(name.isEmpty() ? platform::ERROR_PATH_NOT_FOUND : platform::ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = (access & GENERIC_READ) != 0;
    const bool write = (access & GENERIC_WRITE) != 0;
    // The share-mode locks need a readable descriptor, so writers open read-write
    // where the file allows it; reading stays refused without read access.
    flags |= write ? O_RDWR : O_RDONLY;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH)
        flags |= O_DSYNC;
    bool direct = (flagsAndAttributes & FILE_FLAG_NO_BUFFERING) != 0;

    const QByteArray path = QFile::encodeName(name);
    CFileSyscalls& sys = FileSyscalls();
    int fd = sys.Open(path.constData(), flags | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0 && direct && platform::GetLastError() == platform::ERROR_INVALID_PARAMETER) {
        // tmpfs and friends refuse O_DIRECT: the same file, through the cache.
        direct = false;
        fd = sys.Open(path.constData(), flags, 0666);
    }
    // A file that grants writing but not reading, such as one of mode 0200, refuses O_RDWR. A
    // caller who asked for writing alone still gets it this way.
    if (fd < 0 && write && !read && platform::GetLastError() == platform::ERROR_ACCESS_DENIED)
        fd = sys.Open(path.constData(), (flags & ~O_RDWR) | O_WRONLY | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0) {
        StoreError(platform::GetLastError());
        return INVALID_HANDLE_VALUE;
    }

    // Later failures all leave through here, so the descriptor is closed and unregistered exactly
    // once. The code is stored after the close, which may set an error of its own.
    auto fail = [&](uint32_t code) {
        {
            std::lock_guard<std::mutex> guard(g_LocksMutex);
            g_LockedHandles.erase(fd);
            sys.Close(fd);
        }
        StoreError(code);
        return INVALID_HANDLE_VALUE;
    };
    mode_t mode = 0;
    if (sys.FStatMode(fd, &mode) < 0)
        return fail(platform::GetLastError());
    if (S_ISDIR(mode))
        return fail(platform::ERROR_ACCESS_DENIED);
    // A FIFO or a socket holds no data at an offset: neither a file nor a disk.
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        return fail(platform::ERROR_BAD_FILE_TYPE);
    if (direct && S_ISBLK(mode)) {
        int sectorSize = 0;
        // A device with 4096-byte sectors can't serve a unit of 512 and goes through the cache;
        // with a unit of 65536 it stays direct.
        if (sys.Ioctl(fd, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0 &&
            (static_cast<uint32_t>(sectorSize) > directAlignment || directAlignment % sectorSize != 0)) {
            // Transfers of our unit would be refused by this device: go through the cache.
            const int buffered = sys.Open(path.constData(), flags, 0666);
            if (buffered < 0)
                return fail(platform::GetLastError());
            sys.Close(fd);
            // The swap has to come before ApplyShareMode, as the locks belong to the descriptor
            // they were taken on.
            fd = buffered;
            direct = false;
        }
    }
    bool locked = false;
    const uint32_t refusal = ApplyShareMode(fd, read, write, shareMode, &locked);
    // Registered even if the open is about to be refused, because some bytes may be locked
    // already; `fail` takes the entry out again.
    if (locked) {
        std::lock_guard<std::mutex> guard(g_LocksMutex);
        g_LockedHandles.insert(fd);
    }
    if (refusal)
        return fail(refusal);
    // Comes after the share check, so that data is lost only when the open was granted.
    if (truncate && sys.FTruncate(fd, 0) < 0)
        return fail(platform::GetLastError());
    // Just a hint to the system, so its result is not looked at.
    if (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    else if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    m_Handle = fd;
    // What the caller asked for, not what the descriptor allows: a writer's descriptor is often
    // readable, and TransferOnce refuses the read by this flag.
    m_bCanRead = read;
    m_bCanWrite = write;
    m_bDirect = direct;
    m_ErrorCode = 0;
    return m_Handle;
}

// Closing a closed file is a success. The object counts as closed even when the system call
// reports an error, and the number is not closed again, since it may belong to another file by
// then.
bool COrdinaryFile::Close()
{
    if (!IsOpened())
        return true;
    bool closed = false;
    {
        // Under the lock: a fork in between would leave the child a number it thinks locked.
        std::lock_guard<std::mutex> guard(g_LocksMutex);
        g_LockedHandles.erase(m_Handle);
        closed = FileSyscalls().Close(m_Handle) == 0;
    }
    m_ErrorCode = closed ? 0 : platform::GetLastError();
    m_Handle = INVALID_HANDLE_VALUE;
    m_bCanRead = m_bCanWrite = m_bDirect = false;
    return closed;
}

// Moves `bytes` at `offset` without touching m_Position. True means all of them moved; on false,
// `got` tells how many did and m_ErrorCode why. Zero bytes succeed without a system call.
bool COrdinaryFile::TransferOnce(bool write, void* data, uint32_t bytes, uint64_t offset, uint32_t* got)
{
    *got = 0;
    if (write ? !m_bCanWrite : !m_bCanRead) {
        StoreError(platform::ERROR_ACCESS_DENIED);
        return false;
    }
    // The end of the transfer must fit off_t. Written as a subtraction because the sum of offset
    // and bytes could wrap around.
    if (offset > static_cast<uint64_t>(INT64_MAX) - bytes) {
        StoreError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    CFileSyscalls& sys = FileSyscalls();
    uint8_t* p = static_cast<uint8_t*>(data);
    // Chosen once from the whole request and used for all of its pieces.
    const FileHandle handle = HandleFor(data, bytes, offset);
    // The system may move less than asked. If 1000 of 4096 bytes arrive, the next call asks for
    // 3096 at offset + 1000.
    while (*got < bytes) {
        const off_t at = static_cast<off_t>(offset + *got);
        const ssize_t n = write ? sys.PWrite(handle, p + *got, bytes - *got, at)
                                : sys.PRead(handle, p + *got, bytes - *got, at);
        if (n < 0) {
            StoreError(platform::GetLastError());
            return false;
        }
        // No progress would repeat forever, so it is turned into an error: the end of the file for
        // reads, a full disk for writes.
        if (n == 0) {
            StoreError(write ? platform::ERROR_DISK_FULL : platform::ERROR_HANDLE_EOF);
            return false;
        }
        *got += static_cast<uint32_t>(n);
    }
    m_ErrorCode = 0;
    return true;
}

// The base class has one descriptor for everything; an override can send single transfers
// elsewhere.
FileHandle COrdinaryFile::HandleFor(const void*, uint32_t, uint64_t) { return m_Handle; }

// Repeats a transfer for as long as it fails with the quota error; any other failure returns at
// once. Each try starts again from the first byte, because TransferOnce resets `got`.
bool COrdinaryFile::TransferRetrying(bool write, void* data, uint32_t bytes, uint64_t offset, uint32_t* got)
{
    for (uint32_t retry = 1;; ++retry) {
        const bool ok = TransferOnce(write, data, bytes, offset, got);
        if (ok || *got == bytes || m_ErrorCode != diskimage::ERROR_WORKING_SET_QUOTA)
            return ok;
        // The 101st failed try gives up, after 100 pauses of one millisecond.
        if (retry > 100)
            return false;
        HostUtils::SleepMs(1);
        if (write)
            VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::Write", "[Write] Quota exceeded [%" PRIu32 "]. Sleep 1 millisecond.",
                    retry);
        else
            VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::Read", "[Read] Quota exceeded [%" PRIu32 "]. Sleep 1 millisecond.",
                    retry);
    }
}

// Neither uses nor moves m_Position. There is no check for an open file: after Close the access
// flags are false, so TransferOnce refuses with access denied.
bool COrdinaryFile::ReadAt(void* data, uint32_t bytes, uint32_t* done, uint64_t offset)
{
    uint32_t got = 0;
    const bool ok = TransferRetrying(false, data, bytes, offset, &got);
    if (done)
        *done = got;
    if (ok)
        return true;
    VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::Read", "Read data size [%d] not equal to requested one [%d]. Error %" PRIu32,
            static_cast<int>(got), static_cast<int>(bytes), m_ErrorCode);
    VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::Read", "Position before read %" PRIu64 ", after %" PRIu64, offset,
            offset + got);
    return false;
}

bool COrdinaryFile::WriteAt(const void* data, uint32_t bytes, uint32_t* done, uint64_t offset)
{
    uint32_t got = 0;
    // The cast is needed as reads and writes share one signature; with `write` true the buffer is
    // only read from.
    const bool ok = TransferRetrying(true, const_cast<void*>(data), bytes, offset, &got);
    if (done)
        *done = got;
    if (ok)
        return true;
    VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::Write",
            "Written data size [%d] not equal to requested one [%d]. Error %" PRIu32, static_cast<int>(got),
            static_cast<int>(bytes), m_ErrorCode);
    return false;
}

bool COrdinaryFile::Read(void* data, uint32_t bytes, uint32_t* done)
{
    if (!IsOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::Read", "Read from non opened file");
        if (done)
            *done = 0;
        return false;
    }
    uint32_t got = 0;
    const bool ok = ReadAt(data, bytes, &got, m_Position);
    // Also moves after a failure, by the bytes that did arrive, so that position and `done` agree.
    m_Position += got;
    if (done)
        *done = got;
    return ok;
}

bool COrdinaryFile::Write(const void* data, uint32_t bytes, uint32_t* done)
{
    if (!IsOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::Write", "Write to non opened file");
        if (done)
            *done = 0;
        return false;
    }
    uint32_t got = 0;
    const bool ok = WriteAt(data, bytes, &got, m_Position);
    m_Position += got;
    if (done)
        *done = got;
    return ok;
}

// Reads at a given offset and leaves m_Position alone. 0x7FFFFFFF bytes is the largest request
// taken; null data is refused even for zero bytes.
bool COrdinaryFile::PRead(void* data, uint32_t bytes, uint32_t* done, uint64_t offset)
{
    if (done)
        *done = 0;
    if (!IsOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::PRead", "PRead from non opened file");
        return false;
    }
    if (!data || bytes >= 0x80000000u) {
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::PRead", "Invalid parameters specified to ::PRead call [%" PRIxPTR ":%d]",
                reinterpret_cast<uintptr_t>(data), static_cast<int>(bytes));
        return false;
    }
    uint32_t got = 0;
    const bool ok = ReadAt(data, bytes, &got, offset);
    if (done)
        *done = got;
    if (!ok)
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::PRead",
                "PRead data size [%d] not equal to requested one [%d]. Error %" PRIu32, static_cast<int>(got),
                static_cast<int>(bytes), m_ErrorCode);
    return ok;
}

// The counterpart of PRead, with the same limits and the same untouched position.
bool COrdinaryFile::PWrite(const void* data, uint32_t bytes, uint32_t* done, uint64_t offset)
{
    if (done)
        *done = 0;
    if (!IsOpened()) {
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::PWrite", "PWrite to non opened file");
        return false;
    }
    if (!data || bytes >= 0x80000000u) {
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::PWrite",
                "Invalid parameters specified to ::PWrite call [%" PRIxPTR ":%d]", reinterpret_cast<uintptr_t>(data),
                static_cast<int>(bytes));
        return false;
    }
    uint32_t got = 0;
    const bool ok = WriteAt(data, bytes, &got, offset);
    if (done)
        *done = got;
    if (!ok)
        VSO_LOG(kCategory, DBG_FATAL, "COrdinaryFile::PWrite",
                "PWritten data size [%d] not equal to requested one [%d]. Error %" PRIu32, static_cast<int>(got),
                static_cast<int>(bytes), m_ErrorCode);
    return ok;
}

// Moves all elements as one run of the file from `offset` on, in as few system calls as the system
// allows. Unlike the PRead and PWrite methods, it sets m_Position, which ends behind the last byte
// moved.
bool COrdinaryFile::Vectored(bool write, const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    const char* function = write ? "COrdinaryFile::WriteV" : "COrdinaryFile::ReadV";
    if (done)
        *done = 0;
    if (!vector || count == 0) {
        if (write)
            VSO_LOG(kCategory, DBG_FATAL, function, "Invalid parameters to call of WriteV(%" PRIu64 ", %" PRIu32 ")",
                    offset, count);
        else
            VSO_LOG(kCategory, DBG_FATAL, function, "Invalid parameters to call of ReadV(%" PRIu64 ", %" PRIu32 ")",
                    offset, count);
        return false;
    }
    if (!IsOpened() || SeekOrdinary(offset, FILE_BEGIN) != offset) {
        VSO_LOG(kCategory, DBG_FATAL, function, write ? "WriteV: Seek failed." : "ReadV: Seek failed.");
        return false;
    }
    // Checked here because this path doesn't pass through TransferOnce.
    if (write ? !m_bCanWrite : !m_bCanRead) {
        StoreError(platform::ERROR_ACCESS_DENIED);
        VSO_LOG(kCategory, DBG_FATAL, function,
                write ? "Error writing part %u Base 0x%" PRIxPTR " Len %" PRIu32 " Error %" PRIu32
                      : "Error reading part %u Base 0x%" PRIxPTR " Len %" PRIu32 " Error %" PRIu32,
                0u, reinterpret_cast<uintptr_t>(vector[0].m_pBase), vector[0].m_Length, m_ErrorCode);
        return false;
    }

    uint64_t total = 0;
    // A working copy: the loop below eats it up from the front, while the caller's vector stays as
    // it was for the error message.
    std::vector<struct iovec> iov(count);
    for (uint32_t i = 0; i < count; ++i) {
        iov[i].iov_base = vector[i].m_pBase;
        iov[i].iov_len = vector[i].m_Length;
        total += vector[i].m_Length;
    }
    CFileSyscalls& sys = FileSyscalls();
    uint64_t moved = 0;
    size_t first = 0;
    bool ok = true;
    m_ErrorCode = 0;
    while (first < iov.size()) {
        // Empty elements must be passed over, since a call with nothing to move returns 0 and
        // would be taken for the end of the file.
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        // Also stops an offset of all ones, which equals SeekOrdinary's failure value and so
        // passes the seek check above.
        if (offset + moved > static_cast<uint64_t>(INT64_MAX)) {
            StoreError(platform::ERROR_INVALID_PARAMETER);
            ok = false;
            break;
        }
        // One call takes at most IOV_MAX pieces. Where that is 1024, 3000 pieces need at least
        // three calls.
        const int pieces = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        const off_t at = static_cast<off_t>(offset + moved);
        // Goes to m_Handle without asking HandleFor, so on a direct file the caller must have made
        // sure that every element is aligned.
        const ssize_t n = write ? sys.PWriteV(m_Handle, &iov[first], pieces, at)
                                : sys.PReadV(m_Handle, &iov[first], pieces, at);
        if (n <= 0) {
            StoreError(n < 0 ? platform::GetLastError()
                             : (write ? platform::ERROR_DISK_FULL : platform::ERROR_HANDLE_EOF));
            ok = false;
            break;
        }
        moved += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        // Takes the moved bytes off the front. With two pieces of 4096 and 6000 moved, the first
        // is done and the second goes on at byte 1904 with 2192 left.
        while (left > 0 && first < iov.size()) {
            const size_t take = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            left -= take;
            if (iov[first].iov_len == 0)
                ++first;
        }
    }
    if (!ok) {
        // The element the transfer stopped in.
        uint32_t part = 0;
        uint64_t start = 0;
        // Lengths 512 and 1024 with 600 bytes moved name part 1. The first condition keeps the
        // index on the last element.
        while (part + 1 < count && start + vector[part].m_Length <= moved) {
            start += vector[part].m_Length;
            ++part;
        }
        VSO_LOG(kCategory, DBG_FATAL, function,
                write ? "Error writing part %" PRIu32 " Base 0x%" PRIxPTR " Len %" PRIu32 " Error %" PRIu32
                      : "Error reading part %" PRIu32 " Base 0x%" PRIxPTR " Len %" PRIu32 " Error %" PRIu32,
                part, reinterpret_cast<uintptr_t>(vector[part].m_pBase), vector[part].m_Length, m_ErrorCode);
    }
    m_Position = offset + moved;
    if (done)
        *done = static_cast<uint32_t>(moved);
    return moved == total;
}

bool COrdinaryFile::ReadV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    return Vectored(false, vector, count, done, offset);
}

bool COrdinaryFile::WriteV(const FileIoVec* vector, uint32_t count, uint32_t* done, uint64_t offset)
{
    return Vectored(true, vector, count, done, offset);
}

// Works out the new position without setting it, so a refused seek changes nothing. A `low` of
// 0xFFFFFFF0 means 16 back when `high` is null, but 4294967280 forward when `high` points to 0.
bool COrdinaryFile::TargetOf(uint32_t low, const uint32_t* high, uint32_t method, uint64_t current, uint64_t* target)
{
    // Without a high part the distance is a signed 32-bit number, as SetFilePointer takes it.
    const int64_t distance = high ? static_cast<int64_t>((static_cast<uint64_t>(*high) << 32) | low)
                                  : static_cast<int64_t>(static_cast<int32_t>(low));
    int64_t base = 0;
    switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<int64_t>(current); break;
    case FILE_END:
        // Asked from the system each time, as the file may have grown since the last call.
        base = FileSyscalls().Size(m_Handle);
        if (base < 0) {
            StoreError(platform::GetLastError());
            return false;
        }
        break;
    default: StoreError(platform::ERROR_INVALID_PARAMETER); return false;
    }
    int64_t result = 0;
    // Only targets before the start or beyond the signed 64-bit range are refused; a position past
    // the end of the file is allowed. From 100, a distance of -200 fails.
    if (__builtin_add_overflow(base, distance, &result) || result < 0) {
        StoreError(platform::ERROR_NEGATIVE_SEEK);
        return false;
    }
    *target = static_cast<uint64_t>(result);
    return true;
}

// `high` is read as the upper half of the distance and written as the upper half of the result.
// Real positions stay below 2^63, so an upper half of all ones always means failure; a low half of
// 0xFFFFFFFF alone does not.
uint32_t COrdinaryFile::SetPointerOrdinary(uint32_t low, uint32_t* high, uint32_t method)
{
    uint64_t target = 0;
    if (!IsOpened() || !TargetOf(low, high, method, m_Position, &target)) {
        if (high)
            *high = 0xFFFFFFFFu;
        return 0xFFFFFFFFu;
    }
    m_Position = target;
    if (high)
        *high = static_cast<uint32_t>(m_Position >> 32);
    return static_cast<uint32_t>(m_Position);
}

uint32_t COrdinaryFile::SetPointer(uint32_t low, uint32_t* high, uint32_t method)
{
    return SetPointerOrdinary(low, high, method);
}

// Joins both halves into one value, all ones on failure. With FILE_CURRENT or FILE_END a step back
// is passed as its two's complement.
uint64_t COrdinaryFile::SeekOrdinary(uint64_t offset, uint32_t method)
{
    uint32_t high = static_cast<uint32_t>(offset >> 32);
    const uint32_t low = SetPointerOrdinary(static_cast<uint32_t>(offset), &high, method);
    return (static_cast<uint64_t>(high) << 32) | low;
}

uint64_t COrdinaryFile::Seek(uint64_t offset, uint32_t method) { return SeekOrdinary(offset, method); }

VSO_RESULT COrdinaryFile::Sync()
{
    if (!IsOpened() || FileSyscalls().FSync(m_Handle) < 0) {
        // The open state is asked again to tell a closed file from a failed fsync.
        StoreError(IsOpened() ? platform::GetLastError() : platform::ERROR_INVALID_HANDLE);
        return VSO_ERR_DISK_FSYNC_FAILED;
    }
    return VSO_ERR_SUCCESS;
}

// Sets the size, shorter or longer, and leaves m_Position at the new end. The seek comes first and
// also refuses sizes that don't fit a signed 64-bit offset; the position has therefore moved even
// if the truncation is then refused.
bool COrdinaryFile::Truncate(uint64_t size)
{
    if (!IsOpened())
        return false;
    if (SeekOrdinary(size, FILE_BEGIN) != size)
        return false;
    if (!m_bCanWrite) {
        StoreError(platform::ERROR_ACCESS_DENIED);
        return false;
    }
    if (FileSyscalls().FTruncate(m_Handle, static_cast<off_t>(size)) < 0) {
        StoreError(platform::GetLastError());
        return false;
    }
    return true;
}

VSO_RESULT COrdinaryFile::Fallocate(uint64_t, uint64_t) { return VSO_ERR_UNIMPLEMENTED; }

bool COrdinaryFile::IsOpened() { return m_Handle != INVALID_HANDLE_VALUE; }

// The object keeps ownership: the descriptor is valid until Close, and the caller must not close
// it.
FileHandle COrdinaryFile::GetHandle() { return m_Handle; }

uint32_t COrdinaryFile::GetErrorCode() { return m_ErrorCode; }

// The request is accepted and has no effect at this layer.
VSO_RESULT COrdinaryFile::SetMerging(bool) { return VSO_ERR_SUCCESS; }

uint32_t COrdinaryFile::GetType() { return FILE_TYPE_ORDINARY; }
