#pragma once
// The places Windows calls shell folders, as a Linux user has them.
// Every function returns an empty string when the place cannot be found,
// with the reason as the last error.
// Environment values are read on every call; a value that is empty or not an
// absolute path is ignored (the XDG rule), and trailing slashes are dropped.
// TempDir() and SystemTempDir() are usually world-writable: nothing that is read
// back or trusted later (settings, scripts, option files) belongs there.
#include <string>
#include <sys/types.h>

namespace platform {

std::string UserHomeDir();          // $HOME, else the password database
std::string UserAppDataDir();       // $XDG_DATA_HOME, default ~/.local/share
std::string UserLocalDataDir();     // $XDG_CACHE_HOME, default ~/.cache
std::string UserConfigDir();        // $XDG_CONFIG_HOME, default ~/.config
std::string UserDocumentsDir();     // $XDG_DOCUMENTS_DIR, default ~/Documents
std::string TempDir();              // $TMPDIR, default /tmp
std::string CommonAppDataDir();     // $VSO_COMMON_DATA_DIR, default /var/lib
std::string CommonDocumentsDir();   // $VSO_COMMON_DOCUMENTS_DIR, default /var/lib
std::string WindowsDir();           // $VSO_WINDOWS_DIR, default /var
std::string SystemTempDir();        // WindowsDir() + "/tmp"
std::string SystemLogDir();         // $VSO_SYSTEM_LOG_DIR, default /var/log

// Another user's places, from the password database (that user's environment is unknown).
std::string UserHomeDirOf(uid_t uid);
std::string UserAppDataDirOf(uid_t uid);    // home + "/.local/share"
std::string UserDocumentsDirOf(uid_t uid);  // home + "/Documents"
std::string UserNameOf(uid_t uid);          // ERROR_NONE_MAPPED when the uid has no entry
std::string CurrentUserName();              // UserNameOf(geteuid())

// Creates `path` and every missing parent; an existing directory is success.
bool CreateDirectories(const std::string& path, unsigned mode = 0700);

} // namespace platform
