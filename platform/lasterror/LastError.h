#pragma once
// The calling thread's last system error, in Win32 numbering.
// Every platform call that fails stores its error here (mapped from errno),
// so code written around GetLastError() keeps working.
#include "platform/lasterror/Win32Errors.h"

#include <cstdint>

namespace platform {

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Win32 error number of the same meaning as a POSIX errno value; 0 for 0,
// ERROR_GEN_FAILURE for a value without a counterpart.
uint32_t Win32ErrorFromErrno(int err);

// The errno that stands first for a Win32 code in that mapping (0 for 0), or -1
// when none does; ERROR_GEN_FAILURE, the catch-all, gives -1.
int ErrnoFromWin32Error(uint32_t code);

// Stores the mapping of `err` (default: the current errno) as the last error.
void SetLastErrorFromErrno(int err);
void SetLastErrorFromErrno();

// Saves the last error and errno, restores both when it goes out of scope.
class LastErrorKeeper {
public:
    LastErrorKeeper();
    ~LastErrorKeeper();
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
private:
    uint32_t m_dwLastError;
    int m_iErrno;
};

} // namespace platform
