// The shell library: answers archive queries from an archive folder on disk.
//
//   <archive folder>/<archive>/<slice>/<files of that backup...>
//
// The folder is $VSO_ARCHIVE_DIR (absolute; a relative one is refused), else
// $VSO_COMMON_DATA_DIR (default /var/lib) + "/kestrion/hushvault". Archive and
// slice names are single path components; paths inside a slice are walked one
// component at a time without following symbolic links, so no answer ever comes
// from outside the folder; a link is listed as a link. Only regular files and
// folders are ever opened, and without blocking: a FIFO, a device or a socket is
// listed with its kind and refused when named. Names travel in the reversible form of NameText.h.
// Nothing that cannot be read is left out of an answer: it comes with its errno
// (see BrowseRecord.h).
#include "platform/knshell32/BrowseRecord.h"
#include "platform/drivemap/NameText.h"
#include "platform/process/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#define KNSHELL32_EXPORT extern "C" __attribute__((visibility("default")))

using knshell32::BrowseRecord;
using platform::UniqueFd;
using platform::com::BSTR;

namespace {

// The archive folder, or empty (errno EINVAL) when the setting is relative.
std::string ArchiveFolder()
{
    const char* dir = std::getenv("VSO_ARCHIVE_DIR");
    if (dir && dir[0] == '/')
        return dir;
    if (dir && dir[0]) {
        errno = EINVAL;
        return {};
    }
    const char* common = std::getenv("VSO_COMMON_DATA_DIR");
    std::string base = common && common[0] == '/' ? common : "/var/lib";
    return base + "/kestrion/hushvault";
}

// The bytes of a name or path passed in; false (errno EINVAL) for a text no name gives.
bool Text(BSTR b, std::string* bytes)
{
    if (platform::NameFromUtf16(std::u16string_view(b ? b : u"", platform::com::SysStringLen(b)), *bytes))
        return true;
    errno = EINVAL;
    return false;
}

bool ValidComponent(const std::string& c)
{
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
           c.find('\0') == std::string::npos;
}

// "a/b/c" or "/a/b" into components; "" and "/" are none. False for "." or "..".
bool SplitPath(const std::string& path, std::vector<std::string>* parts)
{
    size_t i = 0;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        std::string c = path.substr(i, end - i);
        if (!c.empty()) {
            if (!ValidComponent(c)) {
                errno = EINVAL;
                return false;
            }
            parts->push_back(c);
        }
        i = end + 1;
    }
    return true;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;

// Opens the folder `name` in `dirFd`. A symbolic link is never followed, and is
// told apart: O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link, ELOOP here.
UniqueFd OpenSubfolder(int dirFd, const std::string& name)
{
    UniqueFd fd(::openat(dirFd, name.c_str(), kFolderFlags));
    if (!fd.Valid() && errno == ENOTDIR) {
        struct stat st;
        bool link = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        errno = link ? ELOOP : ENOTDIR;
    }
    return fd;
}

// Opens the folder `parts` below `dirFd`, never following a symbolic link.
UniqueFd OpenFolderBelow(int dirFd, const std::vector<std::string>& parts)
{
    UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < parts.size() && current.Valid(); ++i)
        current = OpenSubfolder(current.Get(), parts[i]);
    return current;
}

bool FileOrFolder(const struct stat& st)
{
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Opens a regular file or a folder below `dirFd` for reading. Anything else is
// refused with ENOTSUP before it is opened (opening a FIFO would wait for a
// writer), and again after the non-blocking open in case it was swapped in.
UniqueFd OpenFileOrFolderBelow(int dirFd, const std::vector<std::string>& parts, struct stat* st)
{
    if (parts.empty()) {
        UniqueFd self(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (self.Valid() && ::fstat(self.Get(), st) != 0)
            self.Reset();
        return self;
    }
    UniqueFd parent = OpenFolderBelow(dirFd, {parts.begin(), parts.end() - 1});
    if (!parent.Valid())
        return parent;
    const char* name = parts.back().c_str();
    if (::fstatat(parent.Get(), name, st, AT_SYMLINK_NOFOLLOW) != 0)
        return UniqueFd();
    if (S_ISLNK(st->st_mode)) {
        errno = ELOOP;
        return UniqueFd();
    }
    if (!FileOrFolder(*st)) {
        errno = ENOTSUP;
        return UniqueFd();
    }
    UniqueFd target(::openat(parent.Get(), name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!target.Valid())
        return target;
    if (::fstat(target.Get(), st) != 0)
        return UniqueFd();
    if (!FileOrFolder(*st)) {
        errno = ENOTSUP;
        return UniqueFd();
    }
    return target;
}

UniqueFd OpenFolder()
{
    std::string folder = ArchiveFolder();
    if (folder.empty())
        return UniqueFd();
    return UniqueFd(::open(folder.c_str(), kFolderFlags & ~O_NOFOLLOW));
}

struct Entry {
    std::string name;
    struct stat st;
    int error = 0;  // errno of a stat that failed: the entry's kind and size are unknown
};

// The entries of a folder (no "." or ".."), sorted by name; a symbolic link is
// an entry of its own kind (never followed), an entry that cannot be looked at
// is kept with its error. False (errno) when the folder itself cannot be read.
bool List(int dirFd, std::vector<Entry>* entries)
{
    entries->clear();
    int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    ::rewinddir(d);
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            int error = errno;
            ::closedir(d);
            errno = error;
            if (error)
                return false;
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        Entry entry{name, {}, 0};
        if (::fstatat(dirFd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
            entry.error = errno ? errno : EIO;
        entries->push_back(std::move(entry));
    }
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

// What could not be read below an archive or slice: each folder by its path
// below it ("" for the archive or slice itself) with the errno it failed with.
using Failures = std::vector<std::pair<std::string, int>>;

const char* Kind(const struct stat& st)
{
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFREG: return "file";
    case S_IFIFO: return "fifo";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFSOCK: return "socket";
    case S_IFLNK: return "link";
    default: return "other";
    }
}

uint64_t MillisSinceEpoch(const struct stat& st)
{
    return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec / 1000000);
}

std::string Below(const std::string& path, const std::string& name)
{
    return path.empty() ? name : path + "/" + name;
}

// Bytes and regular files below a directory, however deep, each folder opened
// once from its parent, so the time grows with the number of folders. Only the
// deepest kHeldFolders levels keep their folder open, so a deep tree cannot use
// up the process's descriptors. A closed level with subfolders left is reopened
// through ".." of the child just walked, and taken only when it is the same
// folder (else it is reached again by name from the top). Folders that cannot
// be read go to `failures`; what they hold is not counted.
void Measure(int dirFd, uint64_t* bytes, uint64_t* files, Failures* failures)
{
    constexpr size_t kHeldFolders = 32;
    struct Level {
        std::string path;  // below dirFd
        UniqueFd fd;       // open for the deepest levels only
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<std::string> subfolders;
        size_t next = 0;
    };
    std::vector<Level> stack;
    std::vector<Entry> entries;
    auto enter = [&](UniqueFd fd, std::string path) {
        stack.emplace_back();
        stack.back().path = std::move(path);
        stack.back().fd = std::move(fd);
        Level& level = stack.back();
        struct stat self;
        int error = 0;
        if (::fstat(level.fd.Get(), &self) != 0 || !List(level.fd.Get(), &entries)) {
            error = errno;
            entries.clear();
        } else {
            level.dev = self.st_dev;
            level.ino = self.st_ino;
        }
        for (const Entry& e : entries) {
            if (e.error)
                error = error ? error : e.error;
            else if (S_ISREG(e.st.st_mode)) {
                *bytes += uint64_t(e.st.st_size);
                ++*files;
            } else if (S_ISDIR(e.st.st_mode)) {
                level.subfolders.push_back(e.name);
            }
        }
        if (error)
            failures->push_back({level.path, error});
        if (stack.size() > kHeldFolders)
            stack[stack.size() - 1 - kHeldFolders].fd.Reset();
    };
    // The folder of `level` again, from its child's handle or else by name.
    auto reopen = [&](Level& level, int childFd) {
        auto same = [&](const UniqueFd& fd) {
            struct stat st;
            return fd.Valid() && ::fstat(fd.Get(), &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
        };
        UniqueFd up(::openat(childFd, "..", kFolderFlags));
        if (!same(up)) {
            std::vector<std::string> parts;
            SplitPath(level.path, &parts);
            up = OpenFolderBelow(dirFd, parts);
            if (up.Valid() && !same(up))
                errno = ESTALE;
        }
        if (same(up)) {
            level.fd = std::move(up);
            return;
        }
        failures->push_back({level.path, errno ? errno : ESTALE});
        level.next = level.subfolders.size();
    };
    enter(UniqueFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)), {});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.subfolders.size()) {
            UniqueFd child = std::move(top.fd);
            stack.pop_back();
            if (!stack.empty() && !stack.back().fd.Valid() && stack.back().next < stack.back().subfolders.size())
                reopen(stack.back(), child.Get());
            continue;
        }
        std::string path = Below(top.path, top.subfolders[top.next]);
        UniqueFd fd = OpenSubfolder(top.fd.Get(), top.subfolders[top.next++]);
        if (fd.Valid())
            enter(std::move(fd), std::move(path));
        else
            failures->push_back({std::move(path), errno});
    }
}

knshell32::SharedBstr* Shared(const std::string& bytes)
{
    return knshell32::NewSharedBstr(platform::NameToUtf16(bytes));
}

struct Row {
    std::string text[4];
    bool hasText[4] = {false, false, false, false};
    uint32_t n32[2] = {0, 0};
    uint64_t n64[4] = {0, 0, 0, 0};
};

BrowseRecord* MakeRecords(const std::vector<Row>& rows, uint32_t* count)
{
    BrowseRecord* records = knshell32::AllocateBrowseRecords(uint32_t(rows.size()));
    if (!records)
        return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        for (int t = 0; t < 4; ++t) {
            if (!rows[i].hasText[t])
                continue;
            records[i].text[t] = Shared(rows[i].text[t]);
            if (!records[i].text[t]) {
                knshell32::FreeBrowseRecords(records);
                return nullptr;
            }
        }
        std::copy(rows[i].n32, rows[i].n32 + 2, records[i].number32);
        std::copy(rows[i].n64, rows[i].n64 + 4, records[i].number64);
    }
    *count = uint32_t(rows.size());
    return records;
}

UniqueFd OpenSlice(BSTR archiveUri, BSTR sliceID)
{
    std::string archive, slice;
    if (!Text(archiveUri, &archive) || !Text(sliceID, &slice))
        return UniqueFd();
    if (!ValidComponent(archive) || !ValidComponent(slice)) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd folder = OpenFolder();
    if (!folder.Valid())
        return folder;
    return OpenFolderBelow(folder.Get(), {archive, slice});
}

bool WriteAllAt(int fd, const char* p, size_t n, off_t at)
{
    while (n) {
        ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

// The caller's check, asked between chunks: a copy nobody waits for stops.
std::atomic<knshell32::CancelCheckProc> g_cancelCheck{nullptr};

bool CopyCancelled()
{
    knshell32::CancelCheckProc check = g_cancelCheck.load();
    return check && check() != 0;
}

// A temporary's name: ".knshell32-<pid>-<64 random bits in hex>.tmp", short
// enough beside a target name of NAME_MAX bytes. The folder may be shared with
// other users (a TMPDIR of mode 1777) and the pid is no secret: a name that can
// be guessed could be taken first, and every copy of this pid would fail.
// Empty when no random bits are to be had.
std::string TemporaryName()
{
    uint64_t bits = 0;
    ssize_t n;
    while ((n = ::getrandom(&bits, sizeof bits, 0)) < 0 && errno == EINTR) {
    }
    if (n != ssize_t(sizeof bits))
        return {};
    char hex[17];
    for (int i = 0; i < 16; ++i)
        hex[i] = "0123456789abcdef"[(bits >> (60 - 4 * i)) & 0xF];
    hex[16] = '\0';
    return ".knshell32-" + std::to_string(::getpid()) + "-" + hex + ".tmp";
}

// Names tried before a copy gives up: a clash of random names is a taken name
// met again and again, which only chance or a fault makes.
constexpr int kNameAttempts = 16;

// The pid in a temporary's name; 0 for a name that is not one. The part after
// the pid is hex (decimal in the names of older copies, which are hex too).
pid_t TemporaryOwner(const char* name)
{
    const char* p = name;
    auto digits = [&p](bool hex) {
        const char* start = p;
        while ((*p >= '0' && *p <= '9') || (hex && *p >= 'a' && *p <= 'f'))
            ++p;
        return p - start;
    };
    if (std::strncmp(p, ".knshell32-", 11) != 0)
        return 0;
    p += 11;
    const char* pid = p;
    ptrdiff_t pidDigits = digits(false);
    if (pidDigits == 0 || pidDigits > 9 || *p++ != '-')
        return 0;
    ptrdiff_t random = digits(true);
    if (random == 0 || random > 16 || std::strcmp(p, ".tmp") != 0)
        return 0;
    return pid_t(std::atoi(pid));
}

// A temporary left by a copy that never ended (its process killed, or a file
// system that takes no unnamed file) is removed by the next copy into its folder:
// one of this user's whose process is gone and whose lock nobody holds. The lock
// is what tells: a copy holds it for as long as its temporary has a name, and a
// process of another pid namespace is not seen by its pid.
void RemoveLeftTemporaries(int dirFd)
{
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;  // a folder that cannot be listed keeps what it holds; the copy goes on
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        pid_t owner = TemporaryOwner(e->d_name);
        if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH)
            continue;
        struct stat named;
        if (::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid())
            continue;
        // Open for writing: where flock is a byte-range lock (NFS) an exclusive one needs it.
        UniqueFd left(::openat(dirFd, e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held;
        if (!left.Valid() || ::flock(left.Get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(left.Get(), &held) != 0 ||
            ::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            continue;
        ::unlinkat(dirFd, e->d_name, 0);
    }
    ::closedir(d);
}

// The file a copy is written to. It has no name until it is whole (O_TMPFILE),
// so a copy stopped by any means, a SIGKILL too, leaves nothing. Where the file
// system takes no unnamed file it is made under a temporary name at once, and
// left behind only by a process that is killed (see RemoveLeftTemporaries).
class Temporary {
public:
    explicit Temporary(int dirFd) : m_dirFd(dirFd) {}
    // Keeps errno: the copy's failure is what its caller is told. The name goes
    // while the lock is still held, so no other copy takes it for a dead one's.
    ~Temporary()
    {
        int error = errno;
        if (!m_name.empty())
            ::unlinkat(m_dirFd, m_name.c_str(), 0);
        m_fd.Reset();
        errno = error;
    }

    bool Open()
    {
        m_fd = UniqueFd(::openat(m_dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (m_fd.Valid() && Linkable())
            return ::flock(m_fd.Get(), LOCK_EX) == 0;
        // EISDIR: a kernel without O_TMPFILE opened the folder itself.
        if (!m_fd.Valid() && errno != EOPNOTSUPP && errno != EISDIR)
            return false;
        m_fd.Reset();
        for (int attempt = 0; attempt < kNameAttempts && m_name.empty(); ++attempt) {
            std::string name = TemporaryName();
            if (name.empty())
                return false;
            constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
            m_fd = UniqueFd(::openat(m_dirFd, name.c_str(), kFlags, 0600));
            if (!m_fd.Valid()) {
                if (errno != EEXIST)
                    return false;
                continue;
            }
            if (::flock(m_fd.Get(), LOCK_EX) != 0) {
                const int error = errno;
                ::unlinkat(m_dirFd, name.c_str(), 0);
                errno = error;
                return false;
            }
            // Between the create and the lock, a copy of another pid namespace (which
            // sees no process of ours) may have taken the file for a dead one's and
            // removed it: the name is ours only if it still names this file.
            struct stat own, named;
            if (::fstat(m_fd.Get(), &own) == 0 && ::fstatat(m_dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                own.st_ino == named.st_ino && own.st_dev == named.st_dev)
                m_name = name;
        }
        return !m_name.empty();
    }

    int Fd() const { return m_fd.Get(); }

    // Gives the whole file the name `name`, replacing what has it. An unnamed
    // file is linked to it when nothing has it, else linked to a temporary name
    // first and renamed over it: the name is the old file or the whole copy.
    bool Land(const std::string& name)
    {
        if (m_name.empty()) {
            if (::linkat(AT_FDCWD, ProcPath().c_str(), m_dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return true;
            if (errno != EEXIST)
                return false;
            for (int attempt = 0; attempt < kNameAttempts && m_name.empty(); ++attempt) {
                std::string temp = TemporaryName();
                if (temp.empty())
                    return false;
                if (::linkat(AT_FDCWD, ProcPath().c_str(), m_dirFd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    m_name = temp;
                else if (errno != EEXIST)
                    return false;
            }
            if (m_name.empty())
                return false;
        }
        if (::renameat(m_dirFd, m_name.c_str(), m_dirFd, name.c_str()) != 0)
            return false;
        m_name.clear();
        return true;
    }

private:
    std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(m_fd.Get()); }

    // An unnamed file is linked through /proc (linkat with AT_EMPTY_PATH needs a
    // privilege): without /proc the file is named from the start.
    bool Linkable() const
    {
        struct stat viaProc, own;
        return ::stat(ProcPath().c_str(), &viaProc) == 0 && ::fstat(m_fd.Get(), &own) == 0 &&
               viaProc.st_ino == own.st_ino && viaProc.st_dev == own.st_dev;
    }

    int m_dirFd;
    UniqueFd m_fd;
    std::string m_name;  // the name it has; empty while it has none
};

// Whether `source` is still the file as it was opened (`opened`): the same
// file, size, modification time and change time, to the nanosecond. A write, a
// truncate or a rewrite in place changes both times; a writer may put the
// modification time back (touch -r, cp -p, rsync -t, tar), but setting it
// changes the change time again, which nobody can set. Not seen: writes through
// a shared mapping made writable before the open, whose times the kernel
// updates only when the pages are written back.
bool Unchanged(int source, const struct stat& opened)
{
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    struct stat now;
    return ::fstat(source, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
           now.st_size == opened.st_size && same(now.st_mtim, opened.st_mtim) && same(now.st_ctim, opened.st_ctim);
}

// Where file times come from the coarse clock (kernels without fine-grained
// times), a change within the clock tick of the file's last change leaves both
// times as they were. The copy begins only once that clock has passed the
// file's change time (`st`, taken again meanwhile), so any change made while it
// reads shows. A change time ahead of the clock by more than a few ticks (set
// by another host's clock) is not waited for.
void WaitPastChangeTime(int source, struct stat* st)
{
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    for (int i = 0; i < 100; ++i) {
        timespec now;
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || ns(now) > ns(st->st_ctim) ||
            ns(st->st_ctim) - ns(now) > 50000000)
            return;
        ::usleep(1000);
        if (::fstat(source, st) != 0)
            return;
    }
}

// Copies the bytes [0, size) of `source` into `out` at the same places. Only
// the source's data is read and written: its holes stay holes (a disk image is
// mostly holes), found with SEEK_DATA/SEEK_HOLE; a file system that cannot say
// where they are is read whole. False with errno ESTALE when the source ended
// before `size`: it was cut while it was read.
bool CopyData(int source, int out, off_t size)
{
    char buffer[65536];
    bool holes = true;  // until the file system says it cannot tell them
    for (off_t at = 0; at < size;) {
        off_t data = at, end = size;
        if (holes) {
            data = ::lseek(source, at, SEEK_DATA);
            if (data < 0 && errno == ENXIO)
                break;  // a hole to the end, or the file cut short: the caller's check tells
            if (data < 0 && errno != EINVAL && errno != EOPNOTSUPP)
                return false;
            if (data < 0) {
                holes = false;
                data = at;
            } else if (data >= size) {
                break;
            } else {
                end = ::lseek(source, data, SEEK_HOLE);
                if (end < 0 && errno != ENXIO)
                    return false;
                if (end <= data) {  // the data just found is gone: the file changes beneath the walk
                    errno = ESTALE;
                    return false;
                }
                end = std::min(end, size);
            }
        }
        for (off_t p = data; p < end;) {
            ssize_t r = ::pread(source, buffer, size_t(std::min<off_t>(end - p, off_t(sizeof buffer))), p);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return false;
            if (r == 0) {
                errno = ESTALE;
                return false;
            }
            if (!WriteAllAt(out, buffer, size_t(r), p))
                return false;
            p += r;
            if (CopyCancelled()) {
                errno = ECANCELED;
                return false;
            }
        }
        at = end;
    }
    return ::ftruncate(out, size) == 0;
}

// Copies `source` (as `opened` saw it at its open) to `target` through a
// temporary file in the target's folder: the target is either the old file or
// the whole copy of the file as it was opened, even after a power failure (see
// the folder's sync at the end).
// The folder is opened once, from the root down without following a symbolic
// link, and the temporary file and the rename are made relative to that handle:
// a folder swapped for a link on the way makes the copy fail, never land elsewhere.
bool CopyAtomically(int source, const struct stat& opened, const std::string& target)
{
    size_t slash = target.rfind('/');
    if (target.empty() || target[0] != '/' || slash + 1 == target.size()) {
        errno = EINVAL;
        return false;
    }
    std::string name = target.substr(slash + 1);
    std::vector<std::string> folder;
    if (!ValidComponent(name) || !SplitPath(target.substr(0, slash), &folder)) {
        errno = EINVAL;
        return false;
    }
    // O_PATH: walking down needs search permission only, as a path lookup does.
    UniqueFd dirFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i < folder.size() && dirFd.Valid(); ++i)
        dirFd = UniqueFd(::openat(dirFd.Get(), folder[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.Valid())
        return false;
    RemoveLeftTemporaries(dirFd.Get());
    Temporary out(dirFd.Get());
    if (!out.Open() || !CopyData(source, out.Fd(), opened.st_size) || ::fsync(out.Fd()) != 0)
        return false;
    // What was read is the file that was opened, whole; and someone still waits
    // for it. Both are asked after the sync, which can take long, and right
    // before the copy gets its name.
    if (!Unchanged(source, opened)) {
        errno = ESTALE;
        return false;
    }
    if (CopyCancelled()) {
        errno = ECANCELED;
        return false;
    }
    if (!out.Land(name))
        return false;
    // The new name is made durable with the folder. A folder this user may write
    // but not read (a drop box) cannot be opened to sync: the copy stands, as
    // durable as the file system makes a name without it. A sync that fails is a
    // failure of the copy.
    UniqueFd readable(::openat(dirFd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !readable.Valid() || ::fsync(readable.Get()) == 0;
}

// The failures of a row: its fourth text holds each as the errno in decimal, a
// space and the path below the row's item, ended by a NUL (no name holds one);
// its second 32-bit number counts them.
void SetFailures(Row* row, const Failures& failures, bool count)
{
    if (failures.empty())
        return;
    for (const auto& [path, error] : failures) {
        row->text[3] += std::to_string(error) + " " + path;
        row->text[3] += '\0';
    }
    row->hasText[3] = true;
    if (count)
        row->n32[1] = uint32_t(std::min<size_t>(failures.size(), UINT32_MAX));
}

// An archive or slice that is a symbolic link: listed as one, never followed,
// so nothing below it is counted.
void LinkRow(Row* row, const struct stat& st)
{
    row->n64[1] = MillisSinceEpoch(st);
    row->n64[3] = knshell32::kRowIsLink;
}

BrowseRecord* Archives(uint32_t* count)
{
    UniqueFd folder = OpenFolder();
    std::vector<Entry> entries;
    if (!folder.Valid() || !List(folder.Get(), &entries))
        return nullptr;
    std::vector<Row> rows;
    std::string base = ArchiveFolder();
    for (const Entry& e : entries) {
        if (!e.error && !S_ISDIR(e.st.st_mode) && !S_ISLNK(e.st.st_mode))
            continue;
        Row row;
        row.text[0] = e.name;
        row.text[1] = e.name;
        row.text[2] = base + "/" + e.name;
        row.hasText[0] = row.hasText[1] = row.hasText[2] = true;
        if (!e.error && S_ISLNK(e.st.st_mode)) {
            LinkRow(&row, e.st);
            rows.push_back(std::move(row));
            continue;
        }
        Failures failures;
        UniqueFd archive = e.error ? UniqueFd() : OpenSubfolder(folder.Get(), e.name);
        std::vector<Entry> slices;
        if (e.error)
            failures.push_back({"", e.error});
        else if (!archive.Valid())
            failures.push_back({"", errno});
        else if (List(archive.Get(), &slices)) {
            // Counted as `slices` lists them: an entry that cannot be looked at may
            // be a slice, and a link is listed as one.
            for (const Entry& s : slices)
                row.n32[0] += s.error || S_ISDIR(s.st.st_mode) || S_ISLNK(s.st.st_mode);
            Measure(archive.Get(), &row.n64[0], &row.n64[2], &failures);
        } else {
            failures.push_back({"", errno});
        }
        if (!e.error)
            row.n64[1] = MillisSinceEpoch(e.st);
        SetFailures(&row, failures, true);
        rows.push_back(std::move(row));
    }
    return MakeRecords(rows, count);
}

BrowseRecord* Slices(BSTR archiveUri, uint32_t* count)
{
    std::string name;
    if (!Text(archiveUri, &name))
        return nullptr;
    if (!ValidComponent(name)) {
        errno = EINVAL;
        return nullptr;
    }
    UniqueFd folder = OpenFolder();
    if (!folder.Valid())
        return nullptr;
    UniqueFd archive = OpenSubfolder(folder.Get(), name);
    std::vector<Entry> entries;
    if (!archive.Valid() || !List(archive.Get(), &entries))
        return nullptr;
    std::vector<Row> rows;
    uint32_t index = 0;
    for (const Entry& s : entries) {
        if (!s.error && !S_ISDIR(s.st.st_mode) && !S_ISLNK(s.st.st_mode))
            continue;
        Row row;
        row.text[0] = s.name;
        row.text[1] = name;
        row.hasText[0] = row.hasText[1] = true;
        row.n32[0] = ++index;
        if (!s.error && S_ISLNK(s.st.st_mode)) {
            LinkRow(&row, s.st);
            rows.push_back(std::move(row));
            continue;
        }
        Failures failures;
        UniqueFd slice = s.error ? UniqueFd() : OpenSubfolder(archive.Get(), s.name);
        if (s.error)
            failures.push_back({"", s.error});
        else if (!slice.Valid())
            failures.push_back({"", errno});
        else
            Measure(slice.Get(), &row.n64[0], &row.n64[2], &failures);
        if (!s.error)
            row.n64[1] = MillisSinceEpoch(s.st);
        SetFailures(&row, failures, true);
        rows.push_back(std::move(row));
    }
    return MakeRecords(rows, count);
}

BrowseRecord* PathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, uint32_t* count)
{
    std::string text;
    std::vector<std::string> parts;
    if (!Text(path, &text) || !SplitPath(text, &parts))
        return nullptr;
    UniqueFd slice = OpenSlice(archiveUri, sliceID);
    if (!slice.Valid())
        return nullptr;
    std::string prefix;
    for (const auto& p : parts)
        prefix += "/" + p;
    auto rowOf = [&](const std::string& name, const std::string& inside, const struct stat& st) {
        Row row;
        bool dir = S_ISDIR(st.st_mode);
        row.text[0] = name;
        row.text[1] = inside;
        row.text[2] = Kind(st);
        row.hasText[0] = row.hasText[1] = row.hasText[2] = true;
        row.n32[0] = dir ? 1 : 0;
        row.n32[1] = uint32_t(st.st_mode & 07777);
        row.n64[0] = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
        row.n64[1] = MillisSinceEpoch(st);
        return row;
    };
    std::vector<Row> rows;
    struct stat st;
    UniqueFd target = OpenFileOrFolderBelow(slice.Get(), parts, &st);
    if (!target.Valid())
        return nullptr;
    if (S_ISDIR(st.st_mode)) {
        std::vector<Entry> entries;
        if (!List(target.Get(), &entries))
            return nullptr;
        for (const Entry& e : entries) {
            if (!e.error) {
                rows.push_back(rowOf(e.name, prefix + "/" + e.name, e.st));
                continue;
            }
            // Listed by name, with what kept it from being looked at.
            Row row;
            row.text[0] = e.name;
            row.text[1] = prefix + "/" + e.name;
            row.text[2] = "unknown";
            row.hasText[0] = row.hasText[1] = row.hasText[2] = true;
            SetFailures(&row, {{"", e.error}}, false);
            rows.push_back(std::move(row));
        }
    } else {
        rows.push_back(rowOf(parts.back(), prefix, st));
    }
    return MakeRecords(rows, count);
}

bool CopyForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath)
{
    std::string text, target;
    std::vector<std::string> parts;
    if (!Text(file, &text) || !SplitPath(text, &parts) || !Text(tempFilePath, &target))
        return false;
    if (parts.empty()) {
        errno = EINVAL;
        return false;
    }
    UniqueFd slice = OpenSlice(archiveUri, sliceID);
    if (!slice.Valid())
        return false;
    struct stat st;
    UniqueFd source = OpenFileOrFolderBelow(slice.Get(), parts, &st);
    if (!source.Valid())
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    WaitPastChangeTime(source.Get(), &st);
    return CopyAtomically(source.Get(), st, target);
}

// Runs an answer with errno cleared, then sets errno to what it failed with
// once everything it held is released.
template <class Answer>
auto Answering(Answer answer)
{
    errno = 0;
    auto result = answer();
    int error = result ? 0 : errno;
    errno = error;
    return result;
}

} // namespace

KNSHELL32_EXPORT void BeforeShutdown() {}

KNSHELL32_EXPORT void SetCancelCheck(knshell32::CancelCheckProc check)
{
    g_cancelCheck.store(check);
}

KNSHELL32_EXPORT BrowseRecord* GetLqxArchives(uint32_t* count)
{
    *count = 0;
    return Answering([&] { return Archives(count); });
}

KNSHELL32_EXPORT BrowseRecord* GetLqxArchiveSlices(BSTR archiveUri, uint32_t* count)
{
    *count = 0;
    return Answering([&] { return Slices(archiveUri, count); });
}

KNSHELL32_EXPORT BrowseRecord* GetArchivePathInfo(BSTR archiveUri, BSTR sliceID, BSTR path, uint32_t* count)
{
    *count = 0;
    return Answering([&] { return PathInfo(archiveUri, sliceID, path, count); });
}

KNSHELL32_EXPORT uint8_t CreateTmpFileForOpen(BSTR archiveUri, BSTR sliceID, BSTR file, BSTR tempFilePath)
{
    return Answering([&] { return CopyForOpen(archiveUri, sliceID, file, tempFilePath); }) ? 1 : 0;
}
