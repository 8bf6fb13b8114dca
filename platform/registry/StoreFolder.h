#pragma once
// Folders and files that decide what a program trusts (the registry's hives,
// the agent's certificate stores, settings and task scripts) or where it writes
// (the logs), opened so that nobody but root and the running user can have
// chosen or changed them.
#include "platform/process/UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace platform {

// Opens the folder `path` (absolute) by walking it from "/" one component at a
// time, each opened below the one before without following it blindly. Every
// folder on the way must be owned by root or the running user and writable by
// nobody else, except a sticky one such as /tmp on the way (not the folder
// itself), where others cannot move what is ours. A link on the way is
// followed only when root or the running user made it, 40 at most; the folder
// itself is never a link. Missing folders are made 0700 when `create`.
//
// ERROR_SUCCESS with `folder` (an O_PATH descriptor); ERROR_FILE_NOT_FOUND when
// a part is missing (and not made), ERROR_PATH_NOT_FOUND when one is no folder,
// and a failed make as its system error, all with `reason` empty; any other
// answer is a refusal or a failure with `reason` saying which folder and why.
uint32_t OpenTrustedFolder(const std::string& path, bool create, UniqueFd* folder, std::string* reason);

// Opens `name` below `folder` (one OpenTrustedFolder opened) for reading, without
// following a link and without blocking, and keeps it only when it is a regular
// file that root or the running user owns and nobody else may write. `shown`
// names the file to the TextFile observers.
//
// ERROR_SUCCESS with `file` and `st`; ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND,
// with `reason` empty, when it is not there; any other answer with `reason`
// saying why of the file ("it is a symbolic link", "it is owned by user 1000,
// neither root nor the running user", "others than its owner may write it (mode
// 0666)", the system's words for a failed open).
uint32_t OpenTrustedFile(int folder, const std::string& name, const std::string& shown, UniqueFd* file,
                         struct stat* st, std::string* reason);

// Opens `name` in the folder `dir` for appending, created with `mode` when
// missing, the folder held to OpenTrustedFolder's rule (and made when missing
// and `create`): a log of root's never lands where another user chose. The file
// is not followed when it is a link, and the open does not block (a FIFO there
// without a reader fails with ENXIO); it is opened for reading too when the
// user may, else for writing alone.
//
// ERROR_SUCCESS with `file`; the folder's answer as OpenTrustedFolder gives it
// (`reason` set for a refusal); or the failed open's error, with errno kept and
// `reason` empty.
uint32_t OpenTrustedAppend(const std::string& dir, const std::string& name, bool create, mode_t mode,
                           UniqueFd* file, std::string* reason);

} // namespace platform
