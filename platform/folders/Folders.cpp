#include "platform/folders/Folders.h"

#include "platform/lasterror/LastError.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}
} // namespace

std::string UserHomeDir()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir || !*pw.pw_dir) {
        SetLastError(2);
        return {};
    }
    return pw.pw_dir;
}

std::string UserAppDataDir()
{
    const char* v = std::getenv("XDG_DATA_HOME");
    if (v && *v == '/')
        return v;
    std::string home = UserHomeDir();
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string SystemLogDir() { return EnvOr("VSO_SYSTEM_LOG_DIR", "/var/log"); }

bool CreateDirectories(const std::string& path, unsigned mode)
{
    if (path.empty()) {
        SetLastError(3);
        return false;
    }
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        pos = next;
        if (cur.empty() || cur == "/")
            continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return false;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(3);
        return false;
    }
    return true;
}

} // namespace platform
