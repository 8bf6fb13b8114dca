#pragma once
// Small files read in one go (/proc, /sys, /etc, settings), never blocking: the
// open does not wait (a FIFO nobody writes to, a device), only a regular file is
// read, and never more than a cap of the caller's choosing. Files of /proc and
// /sys are regular files to stat, so they pass; a FIFO, a device, a socket or a
// directory is refused with ERROR_BAD_FILE_TYPE, a file over the cap with
// ERROR_FILE_TOO_LARGE.
#include "platform/process/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace platform {

// Caps by kind of file.
inline constexpr size_t kMaxAttributeFileSize = 64 * 1024;        // one sysfs or /proc attribute
inline constexpr size_t kMaxFactFileSize = 4 * 1024 * 1024;       // /proc/cpuinfo, mountinfo, os-release
inline constexpr size_t kMaxSettingsFileSize = 16 * 1024 * 1024;  // registry hives, option files

// Told of every file refused for its type or size (not of missing or unreadable
// ones, which are normal answers), so the program can log it. Set it once at
// start-up, before any thread runs.
using FileRefusalObserver = void (*)(const char* path, uint32_t error);
void SetFileRefusalObserver(FileRefusalObserver observer);
// Calls the observer, when one is set.
void ReportRefusedFile(const std::string& path, uint32_t error);

// Told of every file that exists but cannot be read (EIO from a failing disk or
// driver, a refused permission), with the system's error number, so the program
// can log it. A missing file is a normal answer and is not told. Set it once at
// start-up, before any thread runs.
using FileReadFailureObserver = void (*)(const char* path, int err);
void SetFileReadFailureObserver(FileReadFailureObserver observer);
// Calls the observer, when one is set.
void ReportUnreadableFile(const std::string& path, int err);

// Opens `path` read-only without blocking and keeps it only when it is a regular
// file. `extraFlags` are added to the open (O_NOFOLLOW, say); `st` receives the
// file's status. An invalid descriptor on failure, with the last error (and errno)
// set; a refusal for the type, and a failure other than a missing file, are
// reported to the observers.
UniqueFd OpenRegularFile(const std::string& path, int extraFlags = 0, struct stat* st = nullptr);
// The same for `name` below the open folder `folder` (AT_FDCWD: the current one);
// `path` names the file to the observers.
UniqueFd OpenRegularFileAt(int folder, const char* name, const std::string& path, int extraFlags = 0,
                           struct stat* st = nullptr);

// Reads the rest of `fd` into `text`, at most `maxBytes`; more is ERROR_FILE_TOO_LARGE
// (`path` names the file to the observers, which are told of a failed read too).
// False with the last error set.
bool ReadOpenFile(int fd, const std::string& path, size_t maxBytes, std::string* text);

// Both of the above: all of `path` into `text`, at most `maxBytes`.
bool ReadTextFile(const std::string& path, std::string* text, size_t maxBytes = kMaxFactFileSize);

} // namespace platform
