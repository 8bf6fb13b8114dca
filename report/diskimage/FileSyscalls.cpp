/*
 * Passes the file layer's requests to Linux through one process-wide pointer, which starts at the
 * real object and can be swapped while the program runs. Apart from Close and FAdvise, the methods
 * wrap their call in a lambda and hand it to Retrying, which owns the retry loop and turns errno
 * into the thread's last error. Those two stay outside the loop because their results follow other
 * rules. Size, FStatMode and DirectIoAlignment also unpack what the kernel filled in.
 */
#include "FileSyscalls.h"

#include "platform/lasterror/LastError.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

CFileSyscalls g_realCalls;
std::atomic<CFileSyscalls*> g_calls{&g_realCalls};

// Fits only calls that report failure as a negative result plus errno. A result of 0 or more ends
// the loop, so a short transfer goes back to the caller as it is.
template <typename Call>
auto Retrying(Call call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) {
            if (result < 0)
                platform::SetLastErrorFromErrno();
            return result;
        }
    }
}

} // namespace

int CFileSyscalls::Open(const char* path, int flags, mode_t mode)
{
    return Retrying([&] { return ::open(path, flags, mode); });
}

int CFileSyscalls::Close(int fd)
{
    // Not retried: on Linux the descriptor is gone even when close reports EINTR.
    const int result = ::close(fd);
    // An interrupted close counts as done and answers 0. A caller that saw a failure might close
    // the number again, by then perhaps another thread's newly opened file.
    if (result < 0 && errno != EINTR) {
        platform::SetLastErrorFromErrno();
        return result;
    }
    return 0;
}

ssize_t CFileSyscalls::PRead(int fd, void* buf, size_t bytes, off_t offset)
{
    return Retrying([&] { return ::pread(fd, buf, bytes, offset); });
}

ssize_t CFileSyscalls::PWrite(int fd, const void* buf, size_t bytes, off_t offset)
{
    return Retrying([&] { return ::pwrite(fd, buf, bytes, offset); });
}

ssize_t CFileSyscalls::PReadV(int fd, const struct iovec* iov, int count, off_t offset)
{
    return Retrying([&] { return ::preadv(fd, iov, count, offset); });
}

ssize_t CFileSyscalls::PWriteV(int fd, const struct iovec* iov, int count, off_t offset)
{
    return Retrying([&] { return ::pwritev(fd, iov, count, offset); });
}

int64_t CFileSyscalls::Size(int fd)
{
    struct stat st;
    if (Retrying([&] { return ::fstat(fd, &st); }) < 0)
        return -1;
    // stat reports a size of 0 for a block device, so the device itself has to be asked.
    if (!S_ISBLK(st.st_mode))
        return static_cast<int64_t>(st.st_size);
    uint64_t bytes = 0;
    if (Retrying([&] { return ::ioctl(fd, BLKGETSIZE64, &bytes); }) < 0)
        return -1;
    return static_cast<int64_t>(bytes);
}

int CFileSyscalls::FTruncate(int fd, off_t size)
{
    return Retrying([&] { return ::ftruncate(fd, size); });
}

int CFileSyscalls::FAllocate(int fd, int mode, off_t offset, off_t length)
{
    return Retrying([&] { return ::fallocate(fd, mode, offset, length); });
}

int CFileSyscalls::FSync(int fd)
{
    return Retrying([&] { return ::fsync(fd); });
}

ssize_t CFileSyscalls::CopyFileRange(int from, off_t fromOffset, int to, off_t toOffset, size_t bytes)
{
    // The kernel advances these local copies, so neither descriptor's own file position moves.
    loff_t in = fromOffset;
    loff_t out = toOffset;
    return Retrying([&] { return ::copy_file_range(from, &in, to, &out, bytes, 0); });
}

int CFileSyscalls::FAdvise(int fd, off_t offset, off_t bytes, int advice)
{
    // posix_fadvise returns the error number and leaves errno alone, so Retrying would take a
    // failure for success.
    return ::posix_fadvise(fd, offset, bytes, advice);
}

int CFileSyscalls::Fcntl(int fd, int command, struct flock* lock)
{
    return Retrying([&] { return ::fcntl(fd, command, lock); });
}

int CFileSyscalls::Ioctl(int fd, unsigned long request, void* argument)
{
    return Retrying([&] { return ::ioctl(fd, request, argument); });
}

int CFileSyscalls::FStatMode(int fd, mode_t* mode)
{
    struct stat st;
    // On failure *mode keeps the value the caller had in it.
    if (Retrying([&] { return ::fstat(fd, &st); }) < 0)
        return -1;
    *mode = st.st_mode;
    return 0;
}

int CFileSyscalls::Rename(const char* from, const char* to)
{
    return Retrying([&] { return ::rename(from, to); });
}

int CFileSyscalls::DirectIoAlignment(int fd, uint32_t* memory, uint32_t* offset)
{
    // The C library's statx record may lack the two fields; they sit at 0x98 and 0x9C.
    constexpr unsigned kDioAlign = 0x00002000U;
    struct statx st;
    // The second field ends at 0x9C + 4 = 0xA0, so a shorter record would be read past its end
    // below.
    static_assert(sizeof(st) >= 0xA0, "statx record holds the direct-I/O alignments");
    *memory = *offset = 0;
    if (Retrying([&] { return ::statx(fd, "", AT_EMPTY_PATH, kDioAlign, &st); }) < 0)
        return -1;
    // The kernel sets this bit in the answer only when it filled the fields. Otherwise both
    // outputs stay 0 and the call still succeeds.
    if (st.stx_mask & kDioAlign) {
        std::memcpy(memory, reinterpret_cast<const uint8_t*>(&st) + 0x98, sizeof(*memory));
        std::memcpy(offset, reinterpret_cast<const uint8_t*>(&st) + 0x9C, sizeof(*offset));
    }
    return 0;
}

CFileSyscalls& FileSyscalls() { return *g_calls.load(std::memory_order_acquire); }

// The exchange pairs with the acquire load in FileSyscalls(), so a thread that sees the new
// pointer also sees the object fully built. References handed out earlier still lead to the
// previous object, which must outlive their use.
CFileSyscalls* SetFileSyscalls(CFileSyscalls* calls)
{
    return g_calls.exchange(calls ? calls : &g_realCalls, std::memory_order_acq_rel);
}
