#pragma once
// The places Windows calls shell folders, as a Linux user has them.
// Every function returns an empty string when the place cannot be found,
// with the reason as the last error.
#include <string>

namespace platform {

std::string UserHomeDir();     // $HOME, else the password database
std::string UserAppDataDir();  // $XDG_DATA_HOME, default ~/.local/share
std::string SystemLogDir();    // $VSO_SYSTEM_LOG_DIR, default /var/log

// Creates `path` and every missing parent; an existing directory is success.
bool CreateDirectories(const std::string& path, unsigned mode = 0700);

} // namespace platform
