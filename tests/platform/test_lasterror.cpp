#include "platform/lasterror/LastError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

using namespace platform;

struct ErrnoCase {
    int err;
    uint32_t code;
};

// The errors each layer meets most, and the Win32 codes callers test for.
const ErrnoCase kCases[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {ENOMEDIUM, ERROR_NOT_READY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {EIO, ERROR_IO_DEVICE},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ECONNRESET, WSAECONNRESET},
    {ETIMEDOUT, WSAETIMEDOUT},
    {EAGAIN, WSAEWOULDBLOCK},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EADDRINUSE, WSAEADDRINUSE},
    {EHWPOISON, ERROR_GEN_FAILURE},  // no counterpart
};

TEST(LastError, MapsErrnoToWin32Codes)
{
    for (const ErrnoCase& c : kCases) {
        EXPECT_EQ(Win32ErrorFromErrno(c.err), c.code) << "errno " << c.err;
        errno = c.err;
        SetLastErrorFromErrno();
        EXPECT_EQ(GetLastError(), c.code) << "errno " << c.err;
    }
}

TEST(LastError, KeeperRestoresLastErrorAndErrno)
{
    SetLastError(ERROR_SHARING_VIOLATION);
    errno = ENOENT;
    {
        LastErrorKeeper keep;
        SetLastErrorFromErrno(EACCES);
        errno = EIO;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_MORE_DATA);
    uint32_t seenInThread = 1;
    std::thread t([&] {
        seenInThread = GetLastError();
        SetLastError(ERROR_TIMEOUT);
    });
    t.join();
    EXPECT_EQ(seenInThread, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

} // namespace
