/*
 * Resolves per-user and system directories from environment variables, and also inspects, walks
 * and creates folders. EnvPath drops unusable variable values; EnvPathOr then falls back to a
 * fixed path, and UserDirFromEnv to a place under the home directory. Home lookups without a
 * usable HOME end in LookUpUser, which reads the password database and sets the last error that
 * the callers pass on. OwnFolderProblem and FolderNotEntered report through their returned text
 * instead.
 */
#include "platform/folders/Folders.h"

#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::string WithoutTrailingSlashes(std::string path)
{
    // The size test keeps the root: "/a//" becomes "/a", but "///" stops at "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// An absolute path from the environment, or empty.
std::string EnvPath(const char* name)
{
    const char* v = std::getenv(name);
    // A set but empty variable has the NUL as its first character, so it fails this same test.
    if (!v || v[0] != '/')
        return {};
    return WithoutTrailingSlashes(v);
}

std::string EnvPathOr(const char* name, const char* fallback)
{
    std::string v = EnvPath(name);
    return v.empty() ? std::string(fallback) : v;
}

std::string Join(const std::string& dir, const char* tail)
{
    // Tails begin with a slash, so adding one to the root would give "//tmp" instead of "/tmp".
    return dir == "/" ? std::string(tail) : dir + tail;
}

// Under the home directory, unless the variable names another absolute path.
std::string UserDirFromEnv(const char* name, const char* homeTail)
{
    std::string v = EnvPath(name);
    if (!v.empty())
        return v;
    std::string home = UserHomeDir();
    return home.empty() ? std::string() : Join(home, homeTail);
}

// The password entry of `uid`; false with the last error when there is none.
bool LookUpUser(uid_t uid, std::string* name, std::string* home)
{
    // sysconf gives -1 when the system names no size, and 4096 is then the starting size.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
        struct passwd pw;
        struct passwd* res = nullptr;
        int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, eight
        // times from 4096; an ERANGE at that size is reported as the failure.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // getpwuid_r returns its error number, so rc is passed on instead of errno.
        if (rc != 0) {
            SetLastErrorFromErrno(rc);
            return false;
        }
        // A zero rc with a null result is a completed search that found no entry.
        if (!res) {
            SetLastError(ERROR_NONE_MAPPED);
            return false;
        }
        // The texts in pw point into buf, which goes away on return, so they are copied out here.
        // Either output may be null when the caller does not want it.
        if (name)
            *name = pw.pw_name ? pw.pw_name : "";
        if (home)
            *home = pw.pw_dir ? WithoutTrailingSlashes(pw.pw_dir) : "";
        return true;
    }
}

} // namespace

std::string UserHomeDir()
{
    std::string home = EnvPath("HOME");
    if (!home.empty())
        return home;
    return UserHomeDirOf(geteuid());
}

std::string UserAppDataDir() { return UserDirFromEnv("XDG_DATA_HOME", "/.local/share"); }
std::string UserLocalDataDir() { return UserDirFromEnv("XDG_CACHE_HOME", "/.cache"); }
std::string UserConfigDir() { return UserDirFromEnv("XDG_CONFIG_HOME", "/.config"); }
std::string UserDocumentsDir() { return UserDirFromEnv("XDG_DOCUMENTS_DIR", "/Documents"); }

std::string TempDir() { return EnvPathOr("TMPDIR", "/tmp"); }
std::string CommonAppDataDir() { return EnvPathOr("VSO_COMMON_DATA_DIR", "/var/lib"); }
std::string CommonDocumentsDir() { return EnvPathOr("VSO_COMMON_DOCUMENTS_DIR", "/var/lib"); }
std::string WindowsDir() { return EnvPathOr("VSO_WINDOWS_DIR", "/var"); }
// Follows VSO_WINDOWS_DIR, not TMPDIR; with neither set this is /var/tmp while TempDir() is /tmp.
std::string SystemTempDir() { return Join(WindowsDir(), "/tmp"); }
std::string SystemLogDir() { return EnvPathOr("VSO_SYSTEM_LOG_DIR", "/var/log"); }

std::string UserHomeDirOf(uid_t uid)
{
    std::string home;
    if (!LookUpUser(uid, nullptr, &home))
        return {};
    // The lookup succeeded and set no error, so an entry with an empty or relative home needs one
    // set here.
    if (home.empty() || home[0] != '/') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    return home;
}

std::string UserAppDataDirOf(uid_t uid)
{
    std::string home = UserHomeDirOf(uid);
    return home.empty() ? std::string() : Join(home, "/.local/share");
}

std::string UserDocumentsDirOf(uid_t uid)
{
    std::string home = UserHomeDirOf(uid);
    return home.empty() ? std::string() : Join(home, "/Documents");
}

std::string UserNameOf(uid_t uid)
{
    std::string name;
    if (!LookUpUser(uid, &name, nullptr))
        return {};
    if (name.empty()) {
        SetLastError(ERROR_NONE_MAPPED);
        return {};
    }
    return name;
}

std::string CurrentUserName() { return UserNameOf(geteuid()); }

std::string UserShown(uid_t uid)
{
    std::string name;
    const std::string number = "user " + std::to_string(uid);
    // A failed lookup only shortens the text, but it still replaces the last error.
    return LookUpUser(uid, &name, nullptr) && !name.empty() ? number + " (" + name + ")" : number;
}

std::string OwnFolderProblem(const std::string& path, unsigned closedBits)
{
    struct stat st;
    // lstat looks at the link itself, so a link to a suitable folder is still refused below.
    if (::lstat(path.c_str(), &st) != 0)
        return "the folder " + path + " cannot be read: " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link of " + UserShown(st.st_uid) + ", not a folder";
    if (!S_ISDIR(st.st_mode))
        return path + " is not a folder (owner " + UserShown(st.st_uid) + ")";
    if (st.st_uid != ::geteuid())
        return "the folder " + path + " is owned by " + UserShown(st.st_uid) + ", not the running user";
    // One shared bit is enough to refuse: with closedBits 022, mode 0755 passes and 0775 does not.
    if (st.st_mode & closedBits) {
        char mode[8];
        // The mask strips the file type bits, so 040775 is shown as "0775".
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return "the folder " + path + " is open to others: mode " + mode;
    }
    return {};
}

std::string FolderNotEntered(const std::string& path)
{
    // Each folder of the way in turn; a link met on it is followed to its
    // target, as the kernel does (at most 40 of them).
    std::string way = path;
    // The first pass walks the path as given, and each further pass follows one link. A relative
    // path yields empty at once.
    for (int links = 0; links <= 40 && !way.empty() && way[0] == '/'; ++links) {
        std::string walked;
        size_t at = 1;
        bool followed = false;
        // For "/a/b" the steps test "/" and look at "/a", then test "/a" and look at "/a/b". The
        // last item itself is not tested for entry unless a slash follows it.
        while (at <= way.size()) {
            const size_t end = std::min(way.find('/', at), way.size());
            const std::string folder = walked.empty() ? "/" : walked;
            // AT_EACCESS tests with the effective ids, where a plain access() would use the real
            // ones. The parent is tested before lstat, which needs entry to it.
            if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES)
                return folder;
            if (end > at)
                walked += "/" + way.substr(at, end - at);
            at = end + 1;
            struct stat st;
            if (::lstat(walked.c_str(), &st) != 0)
                return {};
            if (S_ISLNK(st.st_mode)) {
                std::vector<char> target(PATH_MAX + 1);
                // readlink adds no NUL, so the text is built from the returned length.
                const ssize_t n = ::readlink(walked.c_str(), target.data(), PATH_MAX);
                if (n <= 0)
                    return {};
                std::string to(target.data(), size_t(n));
                const std::string above = walked.substr(0, std::max<size_t>(walked.rfind('/'), 1));
                // The walk restarts from the root on the rewritten path. In "/a/l/c" with l
                // pointing to "m", walked is "/a/l" and at is 5, which gives "/a/m/c". When the
                // link is the last item, at is past the end and nothing is appended.
                way = (to[0] == '/' ? to : above + "/" + to) + (at <= way.size() ? way.substr(at - 1) : "");
                followed = true;
                break;
            }
            if (!S_ISDIR(st.st_mode))
                return {};
        }
        if (!followed)
            return {};
    }
    return {};
}

bool CreateDirectories(const std::string& path, unsigned mode)
{
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    size_t pos = 0;
    // Makes each prefix in turn, parents first: "/a/b" gives "/a", then "/a/b". Folders that
    // already exist keep their mode, and the umask applies to new ones.
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        std::string cur = path.substr(0, next);
        pos = next;
        if (cur.empty() || cur == "/")
            continue;
        if (mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return false;
        }
    }
    // EEXIST is also what mkdir says for a plain file, so the final path is checked. stat follows
    // links, so a link to a directory counts as success.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

} // namespace platform
