#pragma once
// The system calls under the file layer, in one replaceable object so that tests
// can inject faults and watch the transfers. Each call answers like the system call
// it stands for; on failure it answers -1 and leaves the Win32 form of the error as
// the thread's last error (platform::GetLastError). EINTR is retried inside.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

struct flock;

class CFileSyscalls {
public:
    virtual ~CFileSyscalls() = default;

    virtual int Open(const char* path, int flags, mode_t mode);
    virtual int Close(int fd);
    virtual ssize_t PRead(int fd, void* buf, size_t bytes, off_t offset);
    virtual ssize_t PWrite(int fd, const void* buf, size_t bytes, off_t offset);
    virtual ssize_t PReadV(int fd, const struct iovec* iov, int count, off_t offset);
    virtual ssize_t PWriteV(int fd, const struct iovec* iov, int count, off_t offset);
    // The size in bytes of the file, or of the block device behind the descriptor.
    virtual int64_t Size(int fd);
    virtual int FTruncate(int fd, off_t size);
    // Reserves space (fallocate); the mode's FALLOC_FL_* flags pass through.
    virtual int FAllocate(int fd, int mode, off_t offset, off_t length);
    virtual int FSync(int fd);
    // Copies inside the kernel (copy_file_range); answers the bytes copied, which may be
    // fewer than asked.
    virtual ssize_t CopyFileRange(int from, off_t fromOffset, int to, off_t toOffset, size_t bytes);
    // Access-pattern advice (posix_fadvise); answers 0 or the error number.
    virtual int FAdvise(int fd, off_t offset, off_t bytes, int advice);
    virtual int Fcntl(int fd, int command, struct flock* lock);
    virtual int Ioctl(int fd, unsigned long request, void* argument);
    virtual int FStatMode(int fd, mode_t* mode);
    virtual int Rename(const char* from, const char* to);
    // The alignments a direct (O_DIRECT) transfer on the descriptor needs, of its
    // buffer and of its offset and length (statx); 0 for what the system does not tell.
    virtual int DirectIoAlignment(int fd, uint32_t* memory, uint32_t* offset);
};

// The calls in use (the real ones unless a test put others in place).
CFileSyscalls& FileSyscalls();
// Puts `calls` in place (null: the real ones) and answers the previous object.
// The caller keeps ownership.
CFileSyscalls* SetFileSyscalls(CFileSyscalls* calls);
