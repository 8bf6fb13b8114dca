/*
 * Walks a path from the root folder by descriptor and opens files in the folder it reaches,
 * refusing those owned by a user other than root or the effective one. OpenTrustedFolder holds the
 * folder reached so far in one descriptor and the names still to walk in a queue, and a link's
 * target goes to the front of that queue. Trusted judges each folder through the descriptor the
 * walk continues from, so the folder judged is the folder entered. OpenTrustedFile needs that
 * descriptor from its caller, while OpenTrustedAppend runs the walk itself. Failures come back as
 * Win32 codes.
 */
#include "platform/registry/StoreFolder.h"

#include "platform/lasterror/LastError.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/lasterror/Win32Errors.h"
#include "platform/os/TextFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Falls back to the bare number when the system has no text for the error, as in "system error 5".
std::string Words(int err)
{
    std::string text;
    return SystemMessageText(Win32ErrorFromErrno(err), &text) ? text : "system error " + std::to_string(err);
}

// The mask drops the file type bits and keeps the sticky and set-id bits, so a folder like /tmp
// shows as 1777 and a plain one as 0755.
std::string Mode(const struct stat& st)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
}

// The effective user counts, not the real one, because file access is decided by it.
bool OursOrRoots(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Puts the parts of the path before those already queued, so a link's target is walked before what
// followed the link: with c queued, the target x/./y gives x, y, c. Empty parts and "." are
// dropped; ".." is kept, because it has to be taken from the real folder reached and not from the
// text.
void Split(const std::string& path, std::deque<std::string>* into)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start && path.compare(start, slash - start, ".") != 0)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    into->insert(into->begin(), parts.begin(), parts.end());
}

// A folder nobody else could have changed: root's or ours, and writable by nobody
// else, or (on the way only) sticky, so that others cannot move our entries in it.
uint32_t Trusted(const std::string& shown, const struct stat& st, bool storeFolder, std::string* reason)
{
    if (!OursOrRoots(st.st_uid)) {
        *reason = "the folder " + shown + " is owned by user " + std::to_string(st.st_uid)
                  + ", neither root nor the running user";
        return ERROR_ACCESS_DENIED;
    }
    // The sticky bit helps only on the way: mode 1777 passes for a folder above the store folder
    // and is refused for the store folder itself.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (storeFolder || (st.st_mode & S_ISVTX) == 0)) {
        *reason = "others than its owner may write the folder " + shown + " (mode " + Mode(st) + ")";
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

} // namespace

uint32_t OpenTrustedFolder(const std::string& path, bool create, UniqueFd* folder, std::string* reason)
{
    reason->clear();
    folder->Reset();
    if (path.empty() || path[0] != '/')
        return ERROR_PATH_NOT_FOUND;
    // O_PATH asks for no read permission on the folder, yet the descriptor serves fstat and
    // openat.
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string shown = "/";
    struct stat st {};
    if (!at.Valid() || ::fstat(at.Get(), &st) != 0) {
        // Saved first, since building the text may change errno.
        const int err = errno;
        *reason = "the folder / cannot be opened: " + Words(err);
        return Win32ErrorFromErrno(err);
    }
    std::deque<std::string> left;
    Split(path, &left);
    // For the path "/" nothing is left to walk, so the root itself is held to the stricter rule
    // for the store folder.
    if (uint32_t rc = Trusted(shown, st, left.empty(), reason))
        return rc;
    int links = 0;
    while (!left.empty()) {
        const std::string name = left.front();
        left.pop_front();
        // True for the last name of the path itself. A link here is refused, so a link that is
        // followed has further names behind it and its target's last part is not taken for the
        // store folder.
        const bool storeFolder = left.empty();
        // This text serves the messages alone; the walk goes by descriptor. For ".." it cuts the
        // last part: "/a/b" becomes "/a", and "/a" becomes "/" because at least one character is
        // kept. Link names never enter shown, so cutting the text matches the real parent.
        const std::string here = name == ".." ? shown.substr(0, std::max<size_t>(shown.rfind('/'), 1)) : Join(shown, name);
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the fstat below can
        // tell a link from a folder.
        UniqueFd next(::openat(at.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid() && errno == ENOENT && create) {
            // EEXIST means that another process made the entry in between; it is opened and judged
            // like one found there.
            if (::mkdirat(at.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return Win32ErrorFromErrno(errno);  // a folder that cannot be made is no refusal
            next.Reset(::openat(at.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next.Valid()) {
            const int err = errno;
            if (err == ENOENT)
                return ERROR_FILE_NOT_FOUND;
            if (err == ENOTDIR)
                return ERROR_PATH_NOT_FOUND;
            *reason = "the folder " + shown + " cannot be entered: " + Words(err);
            return Win32ErrorFromErrno(err);
        }
        if (::fstat(next.Get(), &st) != 0) {
            const int err = errno;
            *reason = here + " cannot be looked at: " + Words(err);
            return Win32ErrorFromErrno(err);
        }
        if (S_ISLNK(st.st_mode)) {
            if (storeFolder) {
                *reason = "the folder " + here + " is a symbolic link";
                return ERROR_CANT_RESOLVE_FILENAME;
            }
            // The folder it lies in is trusted: only its owner can have put a link there,
            // save in a sticky folder, where anyone may.
            if (!OursOrRoots(st.st_uid)) {
                *reason = here + " is a symbolic link of user " + std::to_string(st.st_uid)
                          + ", neither root nor the running user";
                return ERROR_ACCESS_DENIED;
            }
            // Counted over the whole walk and never reset, which also ends a loop such as a link
            // that names itself: the 41st link is refused.
            if (++links > kMaxLinks) {
                *reason = "the folder " + path + " lies behind more than " + std::to_string(kMaxLinks) + " links";
                return ERROR_CANT_RESOLVE_FILENAME;
            }
            std::string target(4096, '\0');
            // The empty name reads the link behind the descriptor, the same one whose owner was
            // just checked, with no second lookup by name.
            const ssize_t n = ::readlinkat(next.Get(), "", target.data(), target.size());
            // A target that fills the whole buffer may have been cut off, so it is refused too.
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
                *reason = here + " is a symbolic link that cannot be read";
                return ERROR_CANT_RESOLVE_FILENAME;
            }
            target.resize(static_cast<size_t>(n));
            // An absolute target starts again at the root, which was judged when the walk began. A
            // relative one continues from the folder that holds the link, so at and shown stay as
            // they are.
            if (target[0] == '/') {
                at.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                shown = "/";
                if (!at.Valid())
                    return Win32ErrorFromErrno(errno);
            }
            Split(target, &left);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return ERROR_PATH_NOT_FOUND;
        if (uint32_t rc = Trusted(here, st, storeFolder, reason))
            return rc;
        // Moved on only after Trusted has agreed, so at never holds a folder that was refused.
        at = std::move(next);
        shown = here;
    }
    *folder = std::move(at);
    return ERROR_SUCCESS;
}

uint32_t OpenTrustedFile(int folder, const std::string& name, const std::string& shown, UniqueFd* file,
                         struct stat* st, std::string* reason)
{
    reason->clear();
    // A link is refused, not followed: in a folder of ours only we can have made
    // it, but what it names can lie anywhere.
    *file = OpenRegularFileAt(folder, name.c_str(), shown, O_NOFOLLOW, st);
    // Both error values are taken before any other call can change them: errno tells a missing
    // file, the last error tells why an existing one was turned away.
    if (!file->Valid()) {
        const int err = errno;
        const uint32_t rc = GetLastError();
        if (err == ENOENT)
            return ERROR_FILE_NOT_FOUND;
        if (err == ENOTDIR)
            return ERROR_PATH_NOT_FOUND;
        if (rc == ERROR_CANT_RESOLVE_FILENAME)
            *reason = "it is a symbolic link";
        else if (rc == ERROR_BAD_FILE_TYPE)
            *reason = "it is not a regular file";
        else
            *reason = Words(err);
        return rc;
    }
    if (!OursOrRoots(st->st_uid)) {
        // Closed before returning, so the caller never holds a refused file; st stays filled and
        // still serves the message.
        file->Reset();
        ReportRefusedFile(shown, ERROR_ACCESS_DENIED);
        *reason = "it is owned by user " + std::to_string(st->st_uid) + ", neither root nor the running user";
        return ERROR_ACCESS_DENIED;
    }
    // There is no exception for the sticky bit here, unlike for folders on the way.
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        file->Reset();
        ReportRefusedFile(shown, ERROR_ACCESS_DENIED);
        *reason = "others than its owner may write it (mode " + Mode(*st) + ")";
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

uint32_t OpenTrustedAppend(const std::string& dir, const std::string& name, bool create, mode_t mode,
                           UniqueFd* file, std::string* reason)
{
    file->Reset();
    UniqueFd folder;
    if (uint32_t rc = OpenTrustedFolder(dir, create, &folder, reason))
        return rc;
    constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // The mode counts only for a file made by this call and is narrowed by the umask.
    file->Reset(::openat(folder.Get(), name.c_str(), O_RDWR | kFlags, mode));
    if (!file->Valid() && errno == EACCES)
        file->Reset(::openat(folder.Get(), name.c_str(), O_WRONLY | kFlags, mode));
    if (!file->Valid()) {
        const int err = errno;
        const uint32_t rc = Win32ErrorFromErrno(err);
        // Restored for the caller, since the conversion before it may have changed errno.
        errno = err;
        return rc;
    }
    return ERROR_SUCCESS;
}

} // namespace platform
