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

// "user 65534 (nobody)", or "user 65534" when the uid has no name: how a line
// names the owner of a file or a peer.
std::string UserShown(uid_t uid);

// Empty when `path` is a folder (not a link) of the running user with none of
// the mode bits `closedBits` set; else why not, naming the path and its owner:
// "the folder P is owned by user 65534 (nobody), not the running user",
// "the folder P (owner ...) may be changed by others: mode 0777".
std::string OwnFolderProblem(const std::string& path, unsigned closedBits);

// The first folder on the way to `path`, through links as the kernel follows
// them, that the running user may not enter; empty when there is none.
std::string FolderNotEntered(const std::string& path);

// Creates `path` and every missing parent; an existing directory is success.
bool CreateDirectories(const std::string& path, unsigned mode = 0700);

} // namespace platform
