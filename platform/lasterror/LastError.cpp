#include "platform/lasterror/LastError.h"

#include <cerrno>

namespace platform {

namespace {

thread_local uint32_t t_lastError = 0;

struct ErrnoMapping {
    int err;
    uint32_t code;
};

// Where one errno stands for several Windows cases, the entry is the code the
// most frequent caller (files first, then sockets) would have seen.
// Linux aliases (EWOULDBLOCK = EAGAIN, EOPNOTSUPP = ENOTSUP, EDEADLOCK = EDEADLK) appear once.
constexpr ErrnoMapping kErrnoTable[] = {
    // files and folders
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},  // what CreateFile answers for a directory
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    {EEXIST, ERROR_FILE_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ESPIPE, ERROR_SEEK_ON_DEVICE},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},  // getpwuid_r, getcwd and friends: buffer too small
    // devices
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_NOT_READY},
    {ENOMEDIUM, ERROR_NOT_READY},
    {ENODEV, ERROR_DEV_NOT_EXIST},
    {EBUSY, ERROR_BUSY},
    {ENOTTY, ERROR_INVALID_FUNCTION},  // an ioctl the device does not know
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    // general
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EFAULT, ERROR_NOACCESS},
    {EINTR, ERROR_OPERATION_ABORTED},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {ETIME, ERROR_TIMEOUT},
    // processes
    {ESRCH, ERROR_INVALID_PARAMETER},  // what OpenProcess answers for a process that is gone
    {ECHILD, ERROR_WAIT_NO_CHILDREN},
    {E2BIG, ERROR_FILENAME_EXCED_RANGE},  // CreateProcess with a command line too long
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    // pipes and sockets
    {EPIPE, ERROR_BROKEN_PIPE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

} // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t Win32ErrorFromErrno(int err)
{
    if (err == 0)
        return ERROR_SUCCESS;
    for (const ErrnoMapping& m : kErrnoTable) {
        if (m.err == err)
            return m.code;
    }
    return ERROR_GEN_FAILURE;
}

int ErrnoFromWin32Error(uint32_t code)
{
    if (code == ERROR_SUCCESS)
        return 0;
    for (const ErrnoMapping& m : kErrnoTable) {
        if (m.code == code)
            return m.err;
    }
    return -1;
}

void SetLastErrorFromErrno(int err) { t_lastError = Win32ErrorFromErrno(err); }
void SetLastErrorFromErrno() { SetLastErrorFromErrno(errno); }

LastErrorKeeper::LastErrorKeeper() : m_dwLastError(t_lastError), m_iErrno(errno) {}
LastErrorKeeper::~LastErrorKeeper()
{
    t_lastError = m_dwLastError;
    errno = m_iErrno;
}

} // namespace platform
