#pragma once
// Drive letters and shares mapped onto directories, applied where a Windows
// path meets a system call. $KN_DRIVE_MAP lists "X:=/dir" and
// "\\server\share=/dir" entries separated by ";"; the default maps C: to /.
#include "platform/drivemap/NameText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The POSIX path of a Windows path: a drive or UNC path, with or without the
// "\\?\" prefix, with or without a trailing backslash. False with the Win32
// error (3 path not found, 67 bad network name) when nothing maps it.
bool DrivePathToPosix(const std::u16string& windowsPath, std::string& posix, uint32_t& win32Error);

// The canonical drive path (trailing backslash) of an absolute POSIX path,
// through the mapping with the longest root that holds it; false when none does.
bool PosixToDrivePath(const std::string& posix, std::u16string& windowsPath);

// Bit 0 = A: for every mapped letter.
uint32_t MappedDrives();

// The user's connected network resources: every share mapping is one, with
// its share as remote name (upper case) and no local device name.
struct NetConnection {
  std::u16string localName;
  std::u16string remoteName;
};
std::vector<NetConnection> NetConnections();

// Ends a connection by its local or remote name: the mapping is dropped until
// the map is read again, so its paths are unreachable (67). 0, or 2250 (not
// connected) when no mapping has that name. Nothing holds a share open here,
// so force changes nothing.
uint32_t CancelNetConnection(const std::u16string& name, bool force);

// Reads $KN_DRIVE_MAP again (tests change it).
void ReloadDriveMap();

} // namespace platform
