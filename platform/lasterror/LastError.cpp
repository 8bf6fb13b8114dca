#include "platform/lasterror/LastError.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t Win32ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case ENOENT: return 2;   // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;    // ERROR_ACCESS_DENIED
    case EBADF: return 6;    // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;   // ERROR_NOT_ENOUGH_MEMORY
    case EEXIST: return 80;  // ERROR_FILE_EXISTS
    case EINVAL: return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC: return 112; // ERROR_DISK_FULL
    default: return 31;      // ERROR_GEN_FAILURE
    }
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
