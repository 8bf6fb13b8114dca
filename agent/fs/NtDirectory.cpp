/*
 * Carries out Windows-style directory operations on a Linux file system. A name is resolved
 * against the directory's path to a long Windows path, which the drive map turns into a system
 * path; failures end up as this layer's errors on the object, often with a Win32 code behind them.
 * Changes to names are mostly made beside a handle of the parent folder, opened beneath the root
 * of the mapped tree. Searches collect the names first and look up an entry when the iterator
 * reaches it. Results made with new belong to the caller.
 */
#include "agent/fs/NtDirectory.h"

#include "agent/fs/FsCalls.h"

#include "agent/fs/ChangeHub.h"
#include "agent/fs/ChangeWatch.h"
#include "agent/fs/PathRules.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unicode/uchar.h>
#include <unistd.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x9f5a0122;
constexpr uint32_t kIterSource = 0x9f5a0123;

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirNotRoot = 144;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorNotConnected = 2250;
constexpr uint32_t kErrorNoNetwork = 1222;
constexpr uint32_t kTagSymlink = 0xA000000Cu;

// Process-wide hooks that the two control() methods ask first. They are atomic so that they can be
// set while other threads use directories.
std::atomic<winnt_control_handler> g_controlHandler{nullptr};
std::atomic<winnt_iterator_control_handler> g_iteratorControlHandler{nullptr};

uint32_t errnoCode() { return platform::Win32ErrorFromErrno(errno); }

std::string parentOf(const std::string& posix);

// As Windows tells them apart: a missing entry (2) or a missing folder on the way (3).
uint32_t pathErrnoCode(const std::string& posix) {
  // errno must still be that of the failed call, so nothing may come between the two. Only ENOENT
  // needs the second look: for /d/x/y the answer is 2 when the folder /d/x exists and 3 when it
  // does not.
  if (errno != ENOENT) return errnoCode();
  struct stat st {};
  return ::stat(parentOf(posix).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kErrorFileNotFound : kErrorPathNotFound;
}

std::u16string utf16(const std::string& s) {
  std::u16string out;
  Processor::fromUtf8(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

// True when `posix` names nothing yet and its last part is not valid UTF-8:
// such a name is made by nobody here (an escaped stray byte only reaches
// names that exist).
bool makesInvalidName(const std::string& posix) {
  std::string leaf = posix.substr(posix.find_last_of('/') + 1);
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still counts as an existing name.
  return !platform::ValidUtf8(leaf) && ::lstat(posix.c_str(), &st) != 0;
}

// The mapped tree a long path lies in: the system path of its drive or share root.
bool treeRootOf(const std::u16string& longPath, std::string& root) {
  const std::u16string p = short_form(longPath);
  std::u16string top;
  if (p.size() >= 2 && p[1] == u':') {
    top = p.substr(0, 2) + u"\\";
  } else if (p.compare(0, 2, u"\\\\") == 0) {
    size_t server = p.find(u'\\', 2);
    size_t share = server == std::u16string::npos ? server : p.find(u'\\', server + 1);
    // `\\srv\share\dir` gives `\\srv\share\`. Without a backslash after the share name the whole
    // path is taken.
    top = share == std::u16string::npos ? p : p.substr(0, share + 1);
  } else {
    return false;
  }
  uint32_t err = 0;
  return platform::DrivePathToPosix(top, root, err);
}

// Called by number, so no C library wrapper is needed. The kernel itself resolves the path and
// answers EXDEV as soon as a step would leave `dirfd`, be it an absolute link or a way up through
// `..`.
long openat2Call(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 refuses a mode given without O_CREAT, where plain open would ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// A name's folder, opened beneath the mapped tree as openInTree opens, and
// the name's last part: every change of a name is made beside this handle.
struct InTreeParent {
  InTreeParent() = default;
  // The handle has one owner. A copy would close the same number twice, the second time perhaps
  // after it was given to another file.
  InTreeParent(const InTreeParent&) = delete;
  InTreeParent& operator=(const InTreeParent&) = delete;
  ~InTreeParent() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string leaf;
};

bool parentInTree(const std::string& root, const std::string& posix, InTreeParent& out);

// Opens `posix` without leaving the tree `root` through a link: resolved
// beneath the root, and a link with an absolute target followed only when
// where it leads is inside. Outside is refused as EACCES.
int openInTree(const std::string& root, const std::string& posix, int flags, mode_t mode, int depth = 0) {
  char canonical[PATH_MAX];
  // A plain open serves where there is no smaller tree to stay in: no root given, a root that does
  // not resolve, or the file-system root, which holds all absolute paths.
  if (root.empty() || root == "/" || !::realpath(root.c_str(), canonical) || std::string(canonical) == "/")
    return ::open(posix.c_str(), flags, mode);
  std::string top = canonical;
  // Turns a path into one relative to `base`, by whole parts. With the base /srv/a, the path
  // /srv/a/b gives `b` and the base itself gives `.`, while /srv/ab is refused because no slash
  // follows the base.
  auto beneath = [&](const std::string& whole, const std::string& base, std::string& rel) {
    if (whole == base) {
      rel = ".";
      return true;
    }
    if (whole.compare(0, base.size(), base) != 0 || whole[base.size()] != '/') return false;
    rel = whole.substr(base.size() + 1);
    return true;
  };
  std::string rel;
  // The path may be spelled through the root as it was mapped or through its resolved form. Either
  // gives the part below `top`, which is what openat2 needs.
  if (!beneath(posix, root, rel) && !beneath(posix, top, rel)) {
    errno = EACCES;
    return -1;
  }
  int dirfd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  long fd = openat2Call(dirfd, rel.c_str(), flags, mode);
  // A kernel without openat2 answers ENOSYS; the path is then opened in the ordinary way.
  if (fd < 0 && errno == ENOSYS) {
    ::close(dirfd);
    return ::open(posix.c_str(), flags, mode);
  }
  if (fd < 0 && errno == EXDEV) {
    // An absolute link (or a way up): followed only to a place inside the tree.
    char where[PATH_MAX];
    std::string again;
    if (::realpath(posix.c_str(), where)) {
      bool inside = beneath(where, top, again);
      // The resolved path is again opened beneath the root and not by its full name, so a link put
      // in its way after realpath is held to the tree as well. A second EXDEV ends as EACCES.
      fd = inside ? openat2Call(dirfd, again.c_str(), flags, mode) : -1;
      if (fd < 0 && (!inside || errno == EXDEV)) errno = EACCES;
    } else if (flags & O_CREAT) {
      // A name not made yet: its folder is found as any open finds it, and
      // the name made beneath that folder.
      InTreeParent at;
      // parentInTree() calls back into openInTree(), but without O_CREAT, so that inner call
      // cannot reach this branch and the recursion ends.
      fd = parentInTree(root, posix, at) ? openat2Call(at.fd, at.leaf.c_str(), flags, mode) : -1;
      char target[PATH_MAX];
      ssize_t n;
      if (fd < 0 && errno == EXDEV && (n = ::readlinkat(at.fd, at.leaf.c_str(), target, sizeof target - 1)) > 0 &&
          target[0] == '/') {
        // The name is a link to a place not made yet: made there when that is inside.
        if (depth >= 8) {
          // Each hop passes depth + 1, so links that point at each other end here after eight
          // hops.
          errno = ELOOP;
        } else {
          fd = openInTree(root, std::string(target, size_t(n)), flags, mode, depth + 1);
        }
      }
      if (fd < 0 && errno == EXDEV) errno = EACCES;
    } else {
      errno = EACCES;
    }
  }
  // close may overwrite errno, and the callers turn errno into the Win32 code after this returns.
  int saved = errno;
  ::close(dirfd);
  errno = saved;
  return static_cast<int>(fd);
}

// Splits off the last part and opens the rest as the folder. `/t/a/b/` gives the folder `/t/a` and
// the leaf `b`, `/b` gives `/` and `b`, and a bare `b` is looked for in the current folder. `/`
// alone leaves no leaf and fails with EINVAL.
bool parentInTree(const std::string& root, const std::string& posix, InTreeParent& out) {
  std::string path = posix;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  out.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (out.leaf.empty()) {
    errno = EINVAL;
    return false;
  }
  // O_PATH is enough for a handle that only serves as the base of the *at calls, and it needs no
  // read permission on the folder. The folder of a tree's own root lies outside that tree, so
  // openInTree() answers EACCES for it when it holds the path to the tree.
  out.fd = openInTree(root, folder, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  return out.fd >= 0;
}

// The tree a long path lies in (empty when none) and the name's folder in it.
bool parentOfName(const std::u16string& longPath, const std::string& posix, InTreeParent& out) {
  std::string tree;
  if (!treeRootOf(longPath, tree)) tree.clear();
  return parentInTree(tree, posix, out);
}

// The named thing itself, opened (not read) in its tree: links are followed
// only while they stay inside.
int pathInTree(const std::u16string& longPath, const std::string& posix) {
  std::string tree;
  if (!treeRootOf(longPath, tree)) tree.clear();
  // An O_PATH handle opens without read permission on the thing itself. fstat accepts it but
  // fchmod and fchown do not, which is why the callers make their changes through handlePath().
  return openInTree(tree, posix, O_PATH | O_CLOEXEC, 0);
}

// The system path of an opened handle, for calls that have no handle form.
std::string handlePath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Paths compare with case, as the files behind them do here; only a drive
// letter ("c:" is "C:") is taken without it.
std::u16string pathKey(std::u16string s) {
  // Skips a leading `\\?\` to find the drive letter but keeps it in the key. `\\?\c:\Dir` becomes
  // `\\?\C:\Dir`, which still differs from `\\?\C:\dir` and from `C:\Dir`.
  size_t at = s.compare(0, 4, u"\\\\?\\") == 0 ? 4 : 0;
  if (s.size() > at + 1 && s[at + 1] == u':' && s[at] >= u'a' && s[at] <= u'z') s[at] = static_cast<char16_t>(s[at] - u'a' + u'A');
  return s;
}

std::string parentOf(const std::string& posix) {
  size_t pos = posix.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return posix.substr(0, pos);
}

// The mount-info field with its octal escapes undone.
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 1 && i + 3 <= s.size()) {
      // The kernel writes a space in a mount point as `\040`, so `/mnt/my\040disk` becomes
      // `/mnt/my disk`. The three digits are skipped here and the backslash by the loop.
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

} // namespace

void set_winnt_control_handler(winnt_control_handler handler) { g_controlHandler.store(handler); }
void set_winnt_iterator_control_handler(winnt_iterator_control_handler handler) {
  g_iteratorControlHandler.store(handler);
}

// Finds the mount that holds a path by reading the process's mount table and keeping the longest
// mount point that is a leading part of it. The outputs are left untouched when it answers false.
bool mount_of(const std::string& posix, std::string& mountPoint, std::string& fsType) {
  char resolved[PATH_MAX];
  // The table lists real paths, so links are resolved first. A path that does not resolve is
  // compared as given.
  std::string path = ::realpath(posix.c_str(), resolved) ? std::string(resolved) : posix;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  size_t best = 0;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    std::string word;
    // A varying number of optional fields stands before the `-`; the file-system type is the word
    // right after it.
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    point = unescapeMount(point);
    // A mount point matches only up to a slash, so /mnt/a holds /mnt/a/x but not /mnt/ab.
    bool holds = point == "/" || path == point || (path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
    // With equal lengths the later line wins, since a mount made over another one is listed after
    // it and hides it.
    if (holds && point.size() >= best) {
      best = point.size();
      mountPoint = point;
      fsType = type;
      found = true;
    }
  }
  return found;
}

// ---- paths -------------------------------------------------------------------

bool winnt_dir::long_path(const char16_t* name, bool streams, std::u16string& result) const {
  std::u16string canonical;
  if (!resolve_path(name, streams, canonical) || canonical.empty()) return false;
  return long_form(canonical, result);
}

// Gets the directory's own path by resolving the name `x` inside it and dropping that one letter.
// What remains keeps its closing backslash, which list() relies on when it adds `*`.
bool winnt_dir::long_dir_path(std::u16string& result) const {
  std::u16string p;
  if (!long_path(u"x", false, p)) return false;
  p.pop_back();
  result = p;
  return true;
}

// Finds the root of the volume the directory lies on by taking its mount point back through the
// drive map. The answer is the mount point or the drive or share root, whichever lies deeper.
bool winnt_dir::volume_root_path(std::u16string& result) const {
  std::u16string dir;
  if (!long_dir_path(dir)) return false;
  std::string posix;
  uint32_t err = 0;
  if (!system_path(dir, posix, err)) return false;
  std::string point, type;
  std::u16string canonical;
  if (!mount_of(posix, point, type) || !platform::PosixToDrivePath(point, canonical)) {
    // Outside every mapped drive: the drive or share root.
    std::u16string root;
    // The same step as in long_dir_path(), but from the root: `\x` resolves to the drive or share
    // root plus one letter, which is then dropped.
    if (!long_path(u"\\x", false, root)) return false;
    root.pop_back();
    result = root;
    return true;
  }
  std::u16string lp;
  if (!long_form(canonical, lp)) return false;
  // A mount below the mapped root of the drive is a volume of its own; a
  // mount above it ends at the drive root.
  std::u16string dirRoot;
  if (!long_path(u"\\x", false, dirRoot)) return false;
  dirRoot.pop_back();
  // Both paths lead towards the same directory, so the longer one is the deeper one. The 1 stands
  // for the backslash that `lp` does not have yet.
  result = lp.size() + 1 >= dirRoot.size() ? lp + u"\\" : dirRoot;
  return true;
}

bool winnt_dir::system_path(const std::u16string& longPath, std::string& posix, uint32_t& win32Error) const {
  return platform::DrivePathToPosix(longPath, posix, win32Error);
}

win32_dir* winnt_dir::make_dir_object(const std::u16string& canonical) const {
  return new (std::nothrow) winnt_dir(canonical);
}

// ---- opening -------------------------------------------------------------------

i_dir* winnt_dir::open_dir_native(const char16_t* name) {
  std::u16string canonical;
  if (!name || !resolve_path(name, false, canonical)) {
    setError(fsTag(kSource, 1), kFsOpenError);
    return nullptr;
  }
  // The object is given a path and no handle, so a folder that does not exist shows up in a later
  // operation on it.
  win32_dir* d = make_dir_object(canonical);
  if (!d) {
    setError(fsTag(kSource, 2), kFsNoMemory);
    return nullptr;
  }
  clearError();
  return d;
}

i_dir* winnt_dir::open_special(uint32_t kind) {
  if (kind == kEntryTemporary) {
    std::u16string canonical;
    if (!special_folder_path(kind, canonical) || canonical.size() > 260) {
      setError(fsTag(kSource, 3), kFsOpenError);
      return nullptr;
    }
    return open_dir_native(canonical.c_str());
  }
  return win32_dir::open_special(kind);
}

// Answers a descriptor that the caller must close, or -1 with the error set. The name is settled
// first, then the security record, then the open, and last the checks that need the open file. The
// unnamed share mode has no effect.
int winnt_dir::create_handle(const char16_t* name, const security_source* security, uint32_t access, uint32_t,
                             uint32_t disposition, uint32_t flags) {
  const bool creating = disposition == kCreateAlways || disposition == kCreateNew;
  const uint32_t badCode = creating ? kFsCreateError : kFsOpenError;
  const char* function = creating ? ((flags & kFlagNoBuffering) ? "CreateFileNoCacheW" : "CreateFileW") : "OpenFileW";
  std::u16string lp;
  std::string posix;
  uint32_t err = 0;
  if (!name || !long_path(name, streams_allowed(), lp)) {
    setError(fsTag(kSource, 10), badCode);
    return -1;
  }
  if (!allow_path(lp)) return -1;
  if (!system_path(lp, posix, err)) {
    setError(win32_failure(fsTag(kSource, 11), function, lp, badCode, err));
    return -1;
  }
  mode_t mode = 0666;
  void* attributes = nullptr;
  if (security) {
    // Once acquired, the record must be released on every way out: the failed check, the refused
    // name and the common end below all do so.
    attributes = security->acquire ? security->acquire(security) : nullptr;
    if (!attributes) {
      setError(fsTag(kSource, 12), kFsNoMemory);
      return -1;
    }
    if (uint32_t code = security->check(attributes)) {
      security->release(attributes);
      setError(win32_call_failure_of(fsTag(kSource, 13), "GetSecurityAttributes", kFsAccessDenied, code));
      return -1;
    }
    mode = static_cast<security_attributes*>(attributes)->mode & 07777;
  }
  int oflags = O_CLOEXEC;
  if ((access & kGenericRead) && (access & kGenericWrite))
    oflags |= O_RDWR;
  else if (access & kGenericWrite)
    oflags |= O_WRONLY;
  else
    oflags |= O_RDONLY;
  switch (disposition) {
  case kCreateNew: oflags |= O_CREAT | O_EXCL; break;
  case kCreateAlways: oflags |= O_CREAT | O_TRUNC; break;
  case kOpenAlways: oflags |= O_CREAT; break;
  default: break;
  }
  // A reader never waits in the open for a writer of a FIFO put in the file's
  // place: the open does not block, and the descriptor blocks again after it.
  const int nonblocking = (oflags & O_ACCMODE) == O_RDONLY ? O_NONBLOCK : 0;
  if ((oflags & O_CREAT) && makesInvalidName(posix)) {
    if (attributes) security->release(attributes);
    setError(win32_failure(fsTag(kSource, 100), function, lp, badCode, kErrorInvalidName));
    return -1;
  }
  std::string tree;
  if (!treeRootOf(lp, tree)) tree.clear();
  int fd = openInTree(tree, posix, oflags | nonblocking | ((flags & kFlagNoBuffering) ? O_DIRECT : 0), mode);
  // Memory file systems refuse unbuffered opens; the data then goes through the cache.
  if (fd < 0 && errno == EINVAL && (flags & kFlagNoBuffering)) fd = openInTree(tree, posix, oflags | nonblocking, mode);
  if (fd >= 0 && nonblocking) {
    int current = ::fcntl(fd, F_GETFL);
    if (current >= 0) ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  }
  uint32_t failure = fd < 0 ? pathErrnoCode(posix) : 0;
  // O_EXCL on an existing file gives EEXIST. Windows reports that case for CreateFile as 80 and
  // not as the 183 used for folders and renames.
  if (fd < 0 && errno == EEXIST) failure = 80;
  // Linux opens a folder for reading like a file. Windows refuses that with access denied unless
  // backup semantics are asked for, so the descriptor is given up here.
  if (fd >= 0 && !(flags & kFlagBackupSemantics)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
      failure = kErrorAccessDenied;
    }
  }
  // The open applied the process's umask to the mode, so fchmod sets it again in full. An owner or
  // group of -1 leaves that id as it is. The error code is taken before close can change errno.
  if (fd >= 0 && attributes && creating) {
    auto* sa = static_cast<security_attributes*>(attributes);
    if (::fchmod(fd, mode) != 0 || ((sa->owner >= 0 || sa->group >= 0) &&
                                    ::fchown(fd, static_cast<uid_t>(sa->owner), static_cast<gid_t>(sa->group)) != 0)) {
      failure = errnoCode();
      ::close(fd);
      InTreeParent at;
      if (parentInTree(tree, posix, at)) fsCalls().unlinkat(at.fd, at.leaf.c_str(), 0);
      fd = -1;
    }
  }
  if (attributes) security->release(attributes);
  if (fd < 0) setError(win32_failure(fsTag(kSource, 14), function, lp, badCode, failure));
  return fd;
}

int winnt_dir::find_first_change() {
  std::u16string dp;
  std::string posix;
  uint32_t err = 0;
  if (!long_dir_path(dp)) {
    setError(fsTag(kSource, 20), kFsOpenError);
    return -1;
  }
  if (!allow_path(dp)) return -1;
  if (!system_path(dp, posix, err)) {
    setError(win32_failure(fsTag(kSource, 21), "FindFirstChangeNotificationW", dp, kFsOpenError, err));
    return -1;
  }
  // File and directory names, sizes and last-write times; not the subtree.
  uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR;
  // IN_ONLYDIR makes the watch fail on anything but a folder. The handle goes to the caller, who
  // has to close it.
  int fd = change_handle_open(posix, mask);
  if (fd < 0) {
    setError(win32_failure(fsTag(kSource, 23), "FindFirstChangeNotificationW", dp, kFsOpenError, errnoCode()));
    return -1;
  }
  return fd;
}

// Ends with an error in every case and leaves the three arguments unused. The path decides which
// error: none at all, a drive, or a server or share.
void winnt_dir::connect(const char16_t*, const char16_t*, void*) {
  if (path_.empty()) {
    setError(fsTag(kSource, 30), kFsNotSupported);
    return;
  }
  std::u16string target;
  // Recognises a bare server: in `\\srv\` the first backslash after the name is at index 5 and the
  // length is 6, so nothing follows it. Such a path has no root to resolve and is taken as it
  // stands.
  size_t second = path_.size() > 3 && path_[0] == u'\\' && path_[1] == u'\\' ? path_.find(u'\\', 2) : std::u16string::npos;
  if (second != std::u16string::npos && path_.size() == second + 1) {
    target = path_;
  } else if (!resolve_path(u"\\", false, target) || target.empty()) {
    setError(fsTag(kSource, 31), kFsOpenError);
    return;
  }
  // Drops the closing backslash, which leaves `C:` or `\\srv\share`. The first character then
  // tells a drive from a network name.
  target.pop_back();
  // No network redirector here: a drive is never a network connection, and
  // a server cannot be reached with credentials.
  if (target[0] != u'\\')
    setError(win32_failure(fsTag(kSource, 32), "WNetGetUniversalNameW", target, kFsOpenError, kErrorNotConnected));
  else
    setError(win32_failure(fsTag(kSource, 33), "WNetAddConnection3W", target, kFsAccessDenied, kErrorNoNetwork));
}

// Both texts are read for `count` characters without looking for an end, so each must be at least
// that long. Apart from the drive letter, case counts.
bool winnt_dir::prefix_equal(const char16_t* a, const char16_t* b, size_t count) {
  return pathKey(std::u16string(a, count)) == pathKey(std::u16string(b, count));
}

// Gives the Windows path of the running program, cut to capacity - 1 characters and ended by a
// zero. An empty text means that the path could not be read or lies on no mapped drive; with a
// capacity of 0 nothing is written.
void winnt_dir::module_path(char16_t* buffer, uint32_t capacity) {
  if (capacity == 0) return;
  buffer[0] = 0;
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  // readlink writes no closing zero, which is why one byte of the buffer was held back.
  exe[n] = 0;
  std::u16string canonical;
  if (!platform::PosixToDrivePath(exe, canonical)) return;
  canonical.pop_back();
  size_t len = std::min<size_t>(canonical.size(), capacity - 1);
  std::copy_n(canonical.data(), len, buffer);
  buffer[len] = 0;
}

// ---- searches ------------------------------------------------------------------

i_dir::iterator* winnt_dir::make_iterator(const std::u16string& pattern, bool single) {
  std::string posix;
  uint32_t err = 0;
  std::u16string target = pattern;
  if (!single) target.resize(target.size() - 1);  // the "*"
  if (!system_path(target, posix, err)) {
    // A failure to map the path travels inside the iterator, so a null result means out of memory.
    // The empty system path makes the constructor return before it touches the disk.
    auto* it = new (std::nothrow) iterator(*this, pattern, std::string(), single);
    if (it) it->setError(win32_failure(fsTag(kIterSource, 1), "FindFirstFileW", pattern, kFsOpenError, err));
    return it;
  }
  return new (std::nothrow) iterator(*this, pattern, posix, single);
}

i_dir::iterator* winnt_dir::list() {
  if (path_.empty()) {
    letter_iterator* it = drives();
    if (!it) {
      setError(fsTag(kSource, 40), kFsNoMemory);
      return nullptr;
    }
    // The step puts the iterator on its first drive. find() and self_entry() use position() with a
    // letter instead.
    it->next();
    clearError();
    return it;
  }
  std::u16string dp;
  if (!long_dir_path(dp)) {
    setError(fsTag(kSource, 41), kFsOpenError);
    return nullptr;
  }
  i_dir::iterator* it = make_iterator(dp + u"*", false);
  if (!it) {
    setError(fsTag(kSource, 42), kFsNoMemory);
    return nullptr;
  }
  // An empty folder is no failure: its iterator, already at the end, goes to the caller. Any other
  // error is moved to the directory before the iterator that held it is deleted.
  if (!(it->succeeded() || it->errorCode() == kFsEndOfFile)) {
    setError(it->resetError());
    delete it;
    return nullptr;
  }
  clearError();
  return it;
}

i_dir::iterator* winnt_dir::find(const char16_t* name) {
  if (!name || !is_valid_name(name, path_.empty())) {
    setError(fsTag(kSource, 43), kFsOpenError);
    return nullptr;
  }
  // The identifier can live on the stack because find() uses it just to look the entry up and the
  // iterator reads its own record.
  the_identifier byName(name, nullptr, 0);
  return find(&byName);
}

i_dir::iterator* winnt_dir::find(const file_identifier* id) {
  // A null identifier and one of another class both come out of the cast as null.
  auto* ti = dynamic_cast<const the_identifier*>(id);
  if (!ti) {
    setError(fsTag(kSource, 44), kFsOpenError);
    return nullptr;
  }
  i_dir::iterator* it = nullptr;
  if (path_.empty()) {
    letter_iterator* li = drives();
    // At the top level the first letter of the identifier names the drive.
    if (li) li->position(ti->path()[0]);
    it = li;
  } else {
    std::u16string lp;
    if (!long_path(ti->path(), false, lp)) {
      setError(fsTag(kSource, 45), kFsOpenError);
      return nullptr;
    }
    if (is_share_root(lp))
      it = new (std::nothrow) share_iterator(lp);
    else
      it = make_iterator(lp, true);
  }
  if (!it) {
    setError(fsTag(kSource, 46), kFsNoMemory);
    return nullptr;
  }
  // Unlike in list(), the end of the search is a failure here. A missing name gives null with
  // kFsEndOfFile on the directory, so at_end() tells "not there" from a real error. The error is
  // copied before the iterator goes.
  setError(it->lastError());
  if (it->failed()) {
    delete it;
    return nullptr;
  }
  return it;
}

i_dir::iterator* winnt_dir::self_entry() {
  i_dir::iterator* it = nullptr;
  // The shape of the path picks the iterator. Empty is the root above the drives, three characters
  // such as `D:\` a drive, and `\\?\` with one more part and a closing backslash a volume name.
  // Anything else is looked up through `.`, as a share or as a single entry.
  if (path_.empty()) {
    it = new (std::nothrow) root_iterator();
  } else if (path_.size() == 3) {
    letter_iterator* li = drives();
    if (li) li->position(path_[0]);
    it = li;
  } else if (path_.compare(0, 4, u"\\\\?\\") == 0 && path_.find(u'\\', 4) == path_.size() - 1) {
    // Volume names have no meaning on this system.
    setError(fsTag(kSource, 47), kFsNotFound);
    return nullptr;
  } else {
    std::u16string lp;
    if (!long_path(u".", false, lp)) {
      setError(fsTag(kSource, 48), kFsOpenError);
      return nullptr;
    }
    if (is_share_root(lp))
      it = new (std::nothrow) share_iterator(lp);
    else
      it = make_iterator(lp, true);
  }
  if (!it) {
    setError(fsTag(kSource, 49), kFsNoMemory);
    return nullptr;
  }
  setError(it->lastError());
  if (it->failed()) {
    delete it;
    return nullptr;
  }
  return it;
}

// Orders by path with case, apart from the drive letter. A null identifier or one of another class
// counts as an empty path and sorts first.
int winnt_dir::compare(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const the_identifier*>(a);
  auto* y = dynamic_cast<const the_identifier*>(b);
  std::u16string p = pathKey(x ? x->path() : u""), q = pathKey(y ? y->path() : u"");
  return p < q ? -1 : (p == q ? 0 : 1);
}

// ---- volume ------------------------------------------------------------------

uint32_t winnt_dir::kind() {
  std::u16string dp;
  std::string posix;
  uint32_t err = 0;
  if (!long_dir_path(dp)) return kEntryUnknown;
  // A refused path is answered before any look at the disk, and as a remote drive rather than as
  // unknown.
  if (!allow_path(dp)) return kEntryRemoteDrive;
  if (!system_path(dp, posix, err)) return kEntryUnknown;
  struct stat st {};
  if (::stat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kEntryUnknown;
  std::string point, type;
  if (!mount_of(posix, point, type)) return kEntryUnknown;
  // The type of the mounted file system stands in for the drive type: network types, disc types,
  // memory types, and one answer for the rest. Names must match exactly, so another fuse type
  // falls into the last group.
  static const char* const remote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "ceph", "afs"};
  for (const char* r : remote)
    if (type == r) return drive_kind(4);
  if (type == "iso9660" || type == "udf") return drive_kind(5);
  if (type == "tmpfs" || type == "ramfs") return drive_kind(6);
  return drive_kind(3);
}

void winnt_dir::free_space(uint64_t& total, uint64_t& free, uint64_t& available) {
  // Zeroed first, so a caller that overlooks the error sees no space rather than stale numbers.
  total = free = available = 0;
  std::u16string dp;
  std::string posix;
  uint32_t err = 0;
  if (!long_dir_path(dp)) {
    setError(fsTag(kSource, 50), kFsReadError);
    return;
  }
  if (!allow_path(dp)) return;
  struct statvfs vfs {};
  // The comma expression stores the errno code in `err` when statvfs is what failed; after a
  // failed mapping `err` already holds the reason.
  if (!system_path(dp, posix, err) || (::statvfs(posix.c_str(), &vfs) != 0 && ((err = errnoCode()), true))) {
    setError(win32_failure(fsTag(kSource, 51), "GetDiskFreeSpaceExW", dp, kFsReadError, err));
    return;
  }
  // The counts are in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000. The cast makes
  // the product 64 bits wide. `free` includes blocks held back for the superuser, `available` does
  // not.
  total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  clearError();
}

// Answers through the error state whether the directory is the root of a volume; the label comes
// back empty in each case.
void winnt_dir::volume_info(char16_t* label, uint32_t capacity) {
  if (capacity != 0 && label) label[0] = 0;
  std::u16string dp;
  std::string posix;
  uint32_t err = 0;
  if (!long_dir_path(dp)) {
    setError(fsTag(kSource, 52), kFsNotSupported);
    return;
  }
  if (!allow_path(dp)) return;
  if (!system_path(dp, posix, err)) {
    setError(win32_failure(fsTag(kSource, 53), "GetVolumeInformationW", dp, kFsReadError, err));
    return;
  }
  struct stat st {};
  std::string point, type;
  if (::stat(posix.c_str(), &st) != 0) {
    setError(win32_failure(fsTag(kSource, 54), "GetVolumeInformationW", dp, kFsReadError, errnoCode()));
    return;
  }
  // Only the root of a volume answers; the label is empty here.
  char resolved[PATH_MAX];
  // mount_of() gives a real path, so the directory is resolved as well before the two are
  // compared.
  std::string real = ::realpath(posix.c_str(), resolved) ? std::string(resolved) : posix;
  // A path like `C:\` counts as a volume root even when the folder it is mapped to is no mount
  // point.
  bool driveRoot = path_.size() == 3;
  if (!driveRoot && (!mount_of(posix, point, type) || point != real)) {
    setError(win32_failure(fsTag(kSource, 55), "GetVolumeInformationW", dp, kFsReadError, kErrorDirNotRoot));
    return;
  }
  clearError();
}

// Reads the logical block size of the device behind the directory, and keeps 512 when any step
// fails. No error is set for a failed read, since 512 is a usable answer.
uint32_t winnt_dir::sector_size() {
  sector_ = 512;
  std::u16string dp;
  std::string posix;
  uint32_t err = 0;
  if (!long_dir_path(dp) || !allow_path(dp) || !system_path(dp, posix, err)) return sector_;
  struct stat st {};
  if (::stat(posix.c_str(), &st) != 0) return sector_;
  const std::string base = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // A whole disk has its own `queue` folder. A partition has none and its disk is one level up,
  // hence the second path.
  for (const std::string& file : {base + "/queue/logical_block_size", base + "/../queue/logical_block_size"}) {
    std::ifstream in(file);
    uint32_t value = 0;
    // Only powers of two from 512 up are taken: 4096 & 4095 is 0 and passes, while 520 & 519 is
    // 512 and is refused.
    if (in >> value && value >= 512 && (value & (value - 1)) == 0) {
      sector_ = value;
      break;
    }
  }
  return sector_;
}

// ---- output operations ---------------------------------------------------------

#define KN_NT_PATH(name, site, badCode, out)                                                                         \
  std::u16string out##Long;                                                                                          \
  std::string out;                                                                                                   \
  {                                                                                                                  \
    uint32_t e_ = 0;                                                                                                 \
    if (!(name) || !long_path((name), false, out##Long)) {                                                           \
      setError(fsTag(kSource, site), badCode);                                                                       \
      return;                                                                                                        \
    }                                                                                                                \
    if (!allow_path(out##Long)) return;                                                                              \
    if (!system_path(out##Long, out, e_)) {                                                                          \
      setError(fsTag(kSource, site), badCode);                                                                       \
      return;                                                                                                        \
    }                                                                                                                \
  }

void winnt_dir::remove_file(const char16_t* name) {
  // Declares `p`, the system path, and `pLong`, the long Windows path, in this scope. It returns
  // from the method with the error set when the name does not resolve or map, so both can be used
  // below it.
  KN_NT_PATH(name, 60, kFsDeleteError, p);
  InTreeParent at;
  // Without AT_REMOVEDIR the call refuses a folder, and for a link it removes the link and not its
  // target.
  if (!parentOfName(pLong, p, at) || fsCalls().unlinkat(at.fd, at.leaf.c_str(), 0) != 0) {
    setError(win32_failure(fsTag(kSource, 61), "DeleteFileW", pLong, kFsDeleteError, pathErrnoCode(p)));
    return;
  }
  clearError();
}

void winnt_dir::move(const char16_t* from, const char16_t* to) {
  std::u16string fl, tl;
  std::string fp, tp;
  uint32_t e = 0;
  if (!from || !to || !long_path(from, false, fl) || !long_path(to, false, tl) || !system_path(fl, fp, e) ||
      !system_path(tl, tp, e)) {
    Common::Error err(fsTag(kSource, 62), kFsRenameError);
    err.appendWin32(static_cast<int32_t>(kErrorInvalidName));
    setError(err);
    return;
  }
  if (!allow_path(fl) || !allow_path(tl)) return;
  // Only the target is checked: the source has to exist already, and an existing name may hold
  // stray bytes.
  if (makesInvalidName(tp)) {
    setError(win32_failure(fsTag(kSource, 97), "MoveFileW", tl, kFsRenameError, kErrorInvalidName));
    return;
  }
  // Windows never replaces an existing target here.
  InTreeParent fromAt, toAt;
  if (!parentOfName(fl, fp, fromAt) || !parentOfName(tl, tp, toAt) ||
      fsCalls().renameat_noreplace(fromAt.fd, fromAt.leaf.c_str(), toAt.fd, toAt.leaf.c_str()) != 0) {
    // EEXIST comes from the no-replace rename. It becomes 183, which win32_error_code() maps to
    // kFsAlreadyExists.
    uint32_t code = errno == EEXIST ? kErrorAlreadyExists : pathErrnoCode(fp);
    setError(win32_failure(fsTag(kSource, 63), "MoveFileW", fl, kFsRenameError, code));
    return;
  }
  clearError();
}

// Like move(), but an existing target is replaced in one step, so its name leads to either the old
// or the new file. Success is reported only after the target's folder has been flushed.
void winnt_dir::replace(const char16_t* from, const char16_t* to) {
  std::u16string fl, tl;
  std::string fp, tp;
  uint32_t e = 0;
  if (!from || !to || !long_path(from, false, fl) || !long_path(to, false, tl) || !system_path(fl, fp, e) ||
      !system_path(tl, tp, e)) {
    Common::Error err(fsTag(kSource, 101), kFsRenameError);
    err.appendWin32(static_cast<int32_t>(kErrorInvalidName));
    setError(err);
    return;
  }
  if (!allow_path(fl) || !allow_path(tl)) return;
  if (makesInvalidName(tp)) {
    setError(win32_failure(fsTag(kSource, 102), "MoveFileExW", tl, kFsRenameError, kErrorInvalidName));
    return;
  }
  InTreeParent fromAt, toAt;
  if (!parentOfName(fl, fp, fromAt) || !parentOfName(tl, tp, toAt) ||
      fsCalls().renameat(fromAt.fd, fromAt.leaf.c_str(), toAt.fd, toAt.leaf.c_str()) != 0) {
    setError(win32_failure(fsTag(kSource, 103), "MoveFileExW", fl, kFsRenameError, pathErrnoCode(fp)));
    return;
  }
  // The rename lives in the folder's own blocks: until they are on the disk a
  // power loss can bring back the old name, or neither.
  int fd = ::openat(toAt.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The folder was opened afresh because fsync refuses an O_PATH handle. errno is taken here,
  // before close can change it. A failure at this point comes after the rename, so the caller gets
  // an error although the new name is in place.
  int err = fd < 0 || fsCalls().fsync(fd) != 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  if (err != 0) {
    setError(win32_failure(fsTag(kSource, 104), "FlushFileBuffers", tl, kFsWriteError,
                           platform::Win32ErrorFromErrno(err)));
    return;
  }
  clearError();
}

void winnt_dir::hard_link(const char16_t* link, const char16_t* existing) {
  std::u16string ll, el;
  std::string lp, ep;
  uint32_t e = 0;
  if (!link || !existing || !long_path(link, false, ll) || !long_path(existing, false, el) || !system_path(ll, lp, e) ||
      !system_path(el, ep, e)) {
    setError(fsTag(kSource, 64), kFsCreateError);
    return;
  }
  if (makesInvalidName(lp)) {
    setError(win32_failure(fsTag(kSource, 98), "CreateHardLinkW", ll, kFsCreateError, kErrorInvalidName));
    return;
  }
  InTreeParent linkAt, existingAt;
  // With flags of 0 a symbolic link is itself given the second name, not the file it points to. A
  // link name already in use fails with EEXIST.
  if (!parentOfName(ll, lp, linkAt) || !parentOfName(el, ep, existingAt) ||
      ::linkat(existingAt.fd, existingAt.leaf.c_str(), linkAt.fd, linkAt.leaf.c_str(), 0) != 0) {
    uint32_t code = errno == EEXIST ? kErrorAlreadyExists : errnoCode();
    setError(win32_failure(fsTag(kSource, 65), "CreateHardLinkW", ll, kFsCreateError, code));
    return;
  }
  clearError();
}

void winnt_dir::make_junction(const char16_t* junction, const char16_t* target, const void*, uint32_t) {
  std::u16string jl, tc;
  std::string jp, tp;
  uint32_t e = 0;
  if (!junction || !target || !long_path(junction, false, jl) || !resolve_path(target, false, tc) || tc.empty() ||
      !system_path(jl, jp, e) || !platform::DrivePathToPosix(tc, tp, e)) {
    setError(fsTag(kSource, 66), kFsCreateError);
    return;
  }
  // The link carries the target's system path; its text reads back as the
  // Windows path through the drive map.
  if (makesInvalidName(jp)) {
    setError(win32_failure(fsTag(kSource, 99), "CreateDirectoryW", jl, kFsCreateError, kErrorInvalidName));
    return;
  }
  InTreeParent at;
  // symlinkat does not look at the target, so a junction can be made to a folder that does not
  // exist yet. The last two parameters are unused.
  if (!parentOfName(jl, jp, at) || ::symlinkat(tp.c_str(), at.fd, at.leaf.c_str()) != 0) {
    uint32_t code = errno == EEXIST ? kErrorAlreadyExists : errnoCode();
    setError(win32_failure(fsTag(kSource, 67), "CreateDirectoryW", jl, kFsCreateError, code));
    return;
  }
  clearError();
}

void winnt_dir::make_dir(const char16_t* name, const security_source* security) {
  KN_NT_PATH(name, 68, kFsCreateError, p);
  mode_t mode = 0777;
  void* attributes = nullptr;
  if (security) {
    attributes = security->acquire ? security->acquire(security) : nullptr;
    if (!attributes) {
      setError(fsTag(kSource, 69), kFsNoMemory);
      return;
    }
    if (uint32_t code = security->check(attributes)) {
      security->release(attributes);
      // win32_call_failure() takes its code from the thread's last error, so the code of the check
      // is stored there first.
      platform::SetLastError(code);
      setError(win32_call_failure(fsTag(kSource, 70), "GetSecurityAttributes", kFsAccessDenied));
      return;
    }
    // A mode of 0640 has the read bits 0440; shifted right by two they are 0110, and the folder
    // gets 0750.
    mode_t m = static_cast<security_attributes*>(attributes)->mode & 0777;
    // Searching a folder needs x wherever r is given.
    mode = m | ((m & 0444) >> 2);
  }
  uint32_t failure = 0;
  InTreeParent at;
  if (makesInvalidName(p)) {
    failure = kErrorInvalidName;
  } else if (!parentOfName(pLong, p, at) || ::mkdirat(at.fd, at.leaf.c_str(), mode) != 0) {
    failure = errno == EEXIST ? kErrorAlreadyExists : errnoCode();
  } else if (attributes) {
    auto* sa = static_cast<security_attributes*>(attributes);
    // mkdirat applied the umask, so the mode is set again in full. If that or the change of owner
    // fails, the new folder is removed, so none stays behind with the wrong security; the error
    // code is taken before the removal can change errno.
    if (::fchmodat(at.fd, at.leaf.c_str(), mode, 0) != 0 ||
        ((sa->owner >= 0 || sa->group >= 0) &&
         ::fchownat(at.fd, at.leaf.c_str(), static_cast<uid_t>(sa->owner), static_cast<gid_t>(sa->group),
                    AT_SYMLINK_NOFOLLOW) != 0)) {
      failure = errnoCode();
      ::unlinkat(at.fd, at.leaf.c_str(), AT_REMOVEDIR);
    }
  }
  if (attributes) security->release(attributes);
  if (failure) {
    setError(win32_failure(fsTag(kSource, 71), "CreateDirectoryW", pLong, kFsCreateError, failure));
    return;
  }
  clearError();
}

void winnt_dir::remove_dir(const char16_t* name) {
  KN_NT_PATH(name, 72, kFsDeleteError, p);
  struct stat st {};
  InTreeParent at;
  // Stays -1 when the parent folder cannot be opened, with errno telling why. Otherwise a link is
  // removed as a file would be, and AT_REMOVEDIR makes the call fail on a plain file or a folder
  // that is not empty.
  int rc = -1;
  // Removing a directory link removes the link, as for a junction.
  if (parentOfName(pLong, p, at))
    rc = ::unlinkat(at.fd, at.leaf.c_str(),
                    ::fstatat(at.fd, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? 0
                                                                                                   : AT_REMOVEDIR);
  if (rc != 0) {
    setError(win32_failure(fsTag(kSource, 73), "RemoveDirectoryW", pLong, kFsDeleteError, pathErrnoCode(p)));
    return;
  }
  clearError();
}

void winnt_dir::set_security(const char16_t* name, const security_source* security) {
  KN_NT_PATH(name, 74, kFsCreateError, p);
  // No security given means nothing to change, which counts as success.
  if (!security) {
    clearError();
    return;
  }
  void* attributes = security->acquire ? security->acquire(security) : nullptr;
  if (!attributes) {
    setError(fsTag(kSource, 75), kFsNoMemory);
    return;
  }
  if (uint32_t code = security->check(attributes)) {
    security->release(attributes);
    platform::SetLastError(code);
    setError(win32_call_failure(fsTag(kSource, 76), "GetSecurityAttributes", kFsAccessDenied));
    return;
  }
  auto* sa = static_cast<security_attributes*>(attributes);
  struct stat st {};
  uint32_t failure = 0;
  const int fd = pathInTree(pLong, p);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    failure = errnoCode();
  } else {
    // The same rule as in make_dir(): on a folder, read permission brings search permission with
    // it, so 0644 becomes 0755.
    mode_t m = sa->mode & 0777;
    if (S_ISDIR(st.st_mode)) m |= (m & 0444) >> 2;
    // The mode and owner are set through the open handle, so both reach the thing that fstat
    // looked at even if its name is moved in the meantime.
    const std::string held = handlePath(fd);
    if (::chmod(held.c_str(), m) != 0 ||
        ((sa->owner >= 0 || sa->group >= 0) &&
         ::chown(held.c_str(), static_cast<uid_t>(sa->owner), static_cast<gid_t>(sa->group)) != 0))
      failure = errnoCode();
  }
  if (fd >= 0) ::close(fd);
  security->release(attributes);
  if (failure) {
    setError(win32_failure(fsTag(kSource, 77), "SetFileSecurityW", pLong, kFsWriteError, failure));
    return;
  }
  clearError();
}

void winnt_dir::set_attributes(const char16_t* name, uint32_t attributes) {
  KN_NT_PATH(name, 78, kFsCreateError, p);
  struct stat st {};
  const int fd = pathInTree(pLong, p);
  // Closes the handle on each return below, after the error code has been read from errno.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    setError(win32_failure(fsTag(kSource, 79), "SetFileAttributesW", pLong, kFsWriteError, errnoCode()));
    return;
  }
  const std::string held = handlePath(fd);
  // Only the read-only bit has a meaning here: the write permissions.
  mode_t m = st.st_mode & 07777;
  // 0664 becomes 0444 when the bit is set. Clearing it gives 0644 and not 0664, because just the
  // owner's write bit is put back; a file the owner can write already keeps its mode.
  if (attributes & kAttrReadOnly)
    m &= ~mode_t(0222);
  else if (!(m & S_IWUSR))
    m |= S_IWUSR;
  // An unchanged mode needs no chmod, so the call then succeeds even for a process that does not
  // own the file.
  if (m != (st.st_mode & 07777) && ::chmod(held.c_str(), m) != 0) {
    setError(win32_failure(fsTag(kSource, 80), "SetFileAttributesW", pLong, kFsWriteError, errnoCode()));
    return;
  }
  clearError();
}

// Follows links to where an entry really lies and answers with a folder object and an identifier.
// Both outputs are cleared first and are the caller's to delete on success.
void winnt_dir::resolve(dir_pair& out, const file_identifier* id, uint32_t) {
  out.dir = nullptr;
  out.id = nullptr;
  auto* ti = dynamic_cast<const the_identifier*>(id);
  std::u16string lp;
  std::string posix;
  uint32_t e = 0;
  bool entry = false;
  if (ti) {
    if (!long_path(ti->path(), false, lp) || !system_path(lp, posix, e)) {
      setError(fsTag(kSource, 81), kFsOpenError);
      return;
    }
    // A query: a missing name resolves as the directory itself, nothing is made.
    int fd = ::open(posix.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      entry = true;
    }
  }
  if (!entry) {
    std::u16string dp;
    if (!long_dir_path(dp) || !system_path(dp, posix, e)) {
      setError(fsTag(kSource, 82), kFsOpenError);
      return;
    }
  }
  char resolved[PATH_MAX];
  std::u16string finalPath;
  if (!::realpath(posix.c_str(), resolved)) {
    Common::Error err(fsTag(kSource, 83), kFsOpenError);
    err.appendWin32(static_cast<int32_t>(errnoCode()));
    setError(err);
    return;
  }
  if (!platform::PosixToDrivePath(resolved, finalPath)) {
    Common::Error err(fsTag(kSource, 84), kFsOpenError);
    err.appendWin32(static_cast<int32_t>(kErrorPathNotFound));
    setError(err);
    return;
  }
  // Drops the closing backslash, except from a drive root such as `C:\`, which needs it.
  if (finalPath.size() > 3) finalPath.pop_back();
  const char16_t* rest = finalPath.c_str();
  // `rest` points into finalPath and is moved on to the last part, which then names the entry.
  // finalPath must therefore stay unchanged until the identifier is made.
  i_dir* parent = open_parent(&rest);
  if (!parent) return;
  if (!entry) {
    out.dir = parent;
    if (id) {
      out.id = id->clone();
      if (!out.id) {
        delete parent;
        out.dir = nullptr;
        setError(fsTag(kSource, 85), kFsNoMemory);
        return;
      }
    }
    clearError();
    return;
  }
  // From here until the result is stored, `parent` belongs to this method and has to be deleted on
  // failure.
  out.id = new (std::nothrow) the_identifier(rest, nullptr, 0);
  if (!out.id) {
    delete parent;
    setError(fsTag(kSource, 86), kFsNoMemory);
    return;
  }
  out.dir = parent;
  clearError();
}

// ---- control requests ------------------------------------------------------

namespace {
// These records are laid over the caller's request by a cast. The code must stay first, and the
// order and types of the fields must match what callers build.
struct TwoNames {
  uint32_t code;
  const char16_t* first;
  const char16_t* second;
};
struct FlagRequest {
  uint32_t code;
  uint8_t flag;
};
struct NameFlag {
  uint32_t code;
  const char16_t* name;
  uint8_t flag;
};
// The answer has room for 63 characters and the closing zero.
struct FsNameRequest {
  uint32_t code;
  char16_t answer[64];
};
} // namespace

void winnt_dir::control(control_request* request) {
  if (!request) {
    win32_dir::control(request);
    return;
  }
  // The hook sees the request before the built-in codes. When it answers true the request is
  // finished, and whatever error state it left is the outcome.
  if (winnt_control_handler h = g_controlHandler.load())
    if (h(*this, request)) return;
  const uint32_t code = request->code;
  // The letters are compared as one number in memory order: S, S, F, N are 0x53, 0x53, 0x46, 0x4E
  // and give 0x4E465353.
  if (code == controlCode("SSFN")) {
    auto* r = reinterpret_cast<TwoNames*>(request);
    // The file is opened just so that a missing or refused one reports its own error. If it opens,
    // the request still ends as not supported.
    int fd = create_handle(r->first, nullptr, kGenericWrite | kDeleteAccess, kShareRead | kShareWrite, kOpenExisting,
                           kFlagBackupSemantics);
    if (fd < 0) return;
    ::close(fd);
    std::u16string dp;
    long_dir_path(dp);
    // No short names on this system's file systems.
    setError(win32_failure(fsTag(kSource, 90), "SetFileShortNameW", dp, kFsRenameError, kErrorNotSupported));
    return;
  }
  if (code == controlCode("PDRN")) {
    auto* r = reinterpret_cast<TwoNames*>(request);
    std::u16string source, target;
    // Takes drive paths alone; one that begins with a backslash is refused. The second name may be
    // null, but if given it has to resolve too.
    if (!r->first || !resolve_path(r->first, false, source) || source.empty() || source[0] == u'\\' ||
        (r->second && (!resolve_path(r->second, false, target) || target.empty() || target[0] == u'\\'))) {
      setError(fsTag(kSource, 91), kFsRenameError);
      return;
    }
    source.pop_back();
    // Nothing on this system renames or deletes at the next start.
    setError(win32_failure(fsTag(kSource, 92), "MoveFileExW", source, kFsRenameError, kErrorNotSupported));
    return;
  }
  if (code == controlCode("CMPR")) {
    // `.` names this directory itself, and backup semantics let create_handle() keep a descriptor
    // on a folder.
    int fd = create_handle(u".", nullptr, kGenericRead, kShareRead | kShareWrite, kOpenExisting,
                           kFlagBackupSemantics | kFlagOpenReparsePoint);
    if (fd < 0) return;
    // An empty error from the call clears the object's error, so success needs no step of its own.
    setError(set_compression(fd, reinterpret_cast<FlagRequest*>(request)->flag != 0));
    ::close(fd);
    return;
  }
  if (code == controlCode("CRPT")) {
    auto* r = reinterpret_cast<NameFlag*>(request);
    std::u16string lp;
    // The name is checked first, so a bad name is told apart from the lack of encryption.
    if (!r->name || !long_path(r->name, false, lp)) {
      setError(fsTag(kSource, 93), kFsOpenError);
      return;
    }
    // No file encryption entry points here.
    setError(fsTag(kSource, 94), kFsNotSupported);
    return;
  }
  if (code == controlCode("GFST")) {
    auto* r = reinterpret_cast<FsNameRequest*>(request);
    r->answer[0] = 0;
    std::u16string dp;
    std::string posix, point, type;
    uint32_t e = 0;
    if (!long_dir_path(dp) || !system_path(dp, posix, e)) {
      setError(fsTag(kSource, 95), kFsOpenError);
      return;
    }
    if (!allow_path(dp)) return;
    if (!mount_of(posix, point, type)) {
      setError(win32_failure(fsTag(kSource, 96), "GetVolumeInformationW", dp, kFsOpenError, kErrorPathNotFound));
      return;
    }
    std::u16string name = utf16(type);
    // A longer type name is cut, which leaves the last of the 64 places for the zero.
    size_t len = std::min<size_t>(name.size(), 63);
    std::copy_n(name.data(), len, r->answer);
    r->answer[len] = 0;
    clearError();
    return;
  }
  win32_dir::control(request);
}

// ---- iterators -------------------------------------------------------------------

winnt_dir::iterator::iterator(winnt_dir& dir, const std::u16string& pattern, const std::string& posix, bool single)
  : win32_dir::iterator(pattern.compare(0, 8, u"\\\\?\\UNC\\") == 0), posix_(posix) {
  size_t slash = pattern.rfind(u'\\');
  prefix_ = slash == std::u16string::npos ? std::u16string() : pattern.substr(0, slash + 1);
  // The base constructor may already have failed. The iterator then keeps that error and reads
  // nothing.
  if (failed()) return;
  if (!dir.allow_path(pattern)) {
    // The directory holds the reason for the refusal, but the callers look at the iterator, so it
    // is copied over.
    setError(dir.lastError());
    return;
  }
  if (posix.empty()) return;
  if (single) {
    std::string name;
    size_t cut = posix.rfind('/');
    name = cut == std::string::npos ? posix : posix.substr(cut + 1);
    if (posix == "/") name = "/";
    std::u16string wname;
    struct stat st {};
    if (::lstat(posix.c_str(), &st) != 0) {
      uint32_t e = errnoCode();
      // A missing name in an existing folder is the end of the search, while a missing folder is
      // an error. This is what lets find() report "not there" as kFsEndOfFile.
      if (errno == ENOENT) {
        struct stat parent {};
        e = ::stat(parentOf(posix).c_str(), &parent) == 0 ? kErrorFileNotFound : kErrorPathNotFound;
      }
      if (e == kErrorFileNotFound)
        setError(fsTag(kIterSource, 2), kFsEndOfFile);
      else
        setError(win32_failure(fsTag(kIterSource, 3), "FindFirstFileW", pattern, kFsOpenError, e));
      return;
    }
    names_.push_back(name);
    index_ = 0;
    if (!read_entry(posix, utf16(name))) setError(fsTag(kIterSource, 4), kFsEndOfFile);
    return;
  }
  DIR* d = ::opendir(posix.c_str());
  if (!d) {
    uint32_t e = errno == ENOENT ? kErrorPathNotFound : errnoCode();
    setError(win32_failure(fsTag(kIterSource, 5), "FindFirstFileW", pattern, kFsOpenError, e));
    return;
  }
  // All names are collected before any entry is read, so no folder handle stays open while the
  // caller walks, and names added later are not seen.
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names_.push_back(n);
  }
  ::closedir(d);
  // readdir gives no useful order. This one goes by bytes, so `B` comes before `a`.
  std::sort(names_.begin(), names_.end());
  index_ = 0;
  // Stands on the first readable entry at once. A folder without one ends here with kFsEndOfFile,
  // which list() accepts.
  if (!advance()) setError(fsTag(kIterSource, 6), kFsEndOfFile);
}

winnt_dir::iterator::~iterator() = default;

// Looks an entry up and fills the record from it. On false the former record is left as it was, so
// the caller must move on or mark the iterator invalid.
bool winnt_dir::iterator::read_entry(const std::string& posixEntry, const std::u16string& name) {
  struct stat st {};
  if (::lstat(posixEntry.c_str(), &st) != 0) return false;
  stat_ = st;
  statValid_ = true;
  entryPosix_ = posixEntry;
  // The owner and link target are worked out on demand and kept. They belong to the former entry
  // and must be dropped here.
  owner_.clear();
  target_.clear();
  targetRead_ = false;
  record_ = find_record();
  record_.name = name;
  bool isDir = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    struct stat followed {};
    // A link to a folder is given the directory attribute too. If its target is gone, the second
    // lookup fails and it is listed as a file link.
    if (::stat(posixEntry.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) isDir = true;
    record_.attributes |= kAttrReparsePoint;
    record_.reparse_tag = kTagSymlink;
  }
  if (isDir) record_.attributes |= kAttrDirectory;
  if (!name.empty() && name[0] == u'.') record_.attributes |= kAttrHidden;
  if (!(st.st_mode & S_IWUSR)) record_.attributes |= kAttrReadOnly;
  // st_blocks counts 512-byte units. A file of 1048576 bytes with 8 blocks holds 4096 bytes on the
  // disk and is marked sparse.
  if (static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size) && S_ISREG(st.st_mode))
    record_.attributes |= kAttrSparse;
  // Applies only when nothing else was set, so a hidden file, for example, does not get the
  // archive bit as well.
  if (record_.attributes == 0) record_.attributes = S_ISREG(st.st_mode) ? kAttrArchive : kAttrNormal;
  record_.size = (S_ISREG(st.st_mode)) ? static_cast<uint64_t>(st.st_size) : 0;
  record_.write = unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  record_.access = unix_time_to_ms(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  struct statx sx {};
  // statx can succeed without a birth time, so the returned mask is checked too. Without one, the
  // creation time keeps the record's default.
  if (::statx(AT_FDCWD, posixEntry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    record_.creation = unix_time_to_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  valid_ = true;
  return true;
}

// Moves to the next listed name that reads and converts.
bool winnt_dir::iterator::advance() {
  // Entries removed since the listing are skipped. With a, b, c and b gone, a step from index 0
  // tries 1, fails, and stops at 2. The index stays on the entry found.
  while (index_ < names_.size()) {
    const std::string& n = names_[index_];
    std::u16string wname;
    std::string full = posix_ == "/" ? "/" + n : posix_ + "/" + n;
    // A name that is not UTF-8 is listed through its escape, not hidden.
    wname = platform::NameToUtf16(n);
    if (read_entry(full, wname)) return true;
    ++index_;
  }
  valid_ = false;
  return false;
}

void winnt_dir::iterator::next() {
  // An error stops the walk until it is reset, and so does the end, which is itself stored as an
  // error.
  if (failed()) return;
  if (!valid_) {
    setError(fsTag(kIterSource, 7), kFsEndOfFile);
    return;
  }
  // An iterator over a single entry holds one name, so this step takes it past the end.
  ++index_;
  if (!advance()) setError(fsTag(kIterSource, 8), kFsEndOfFile);
}

// The caller owns the new identifier. Null means no current entry or no memory.
file_identifier* winnt_dir::iterator::identifier() {
  if (!valid()) return nullptr;
  return new (std::nothrow) the_identifier(record_.name.c_str(), nullptr, 0);
}

uint32_t winnt_dir::iterator::kind() {
  if (!valid()) return kEntryFile;
  bool dir = record_.attributes & kAttrDirectory;
  if ((record_.attributes & kAttrReparsePoint) && record_.reparse_tag == kTagSymlink)
    return dir ? kEntryDirectoryLink : kEntryFileLink;
  return dir ? kEntryDirectory : kEntryFile;
}

uint64_t winnt_dir::iterator::allocated_size() {
  if (!valid()) return 0;
  // st_blocks counts units of 512 bytes whatever the block size of the file system.
  return static_cast<uint64_t>(stat_.st_blocks) * 512;
}

const void* winnt_dir::iterator::owner() {
  if (!valid()) return nullptr;
  // Made on the first call for an entry and kept; user 1000 gives S-1-22-1-1000. The pointer holds
  // until the iterator moves on.
  if (owner_.empty()) {
    // The Unix-user form of a security identifier.
    std::string text = "S-1-22-1-" + std::to_string(stat_.st_uid);
    owner_ = utf16(text);
  }
  return owner_.c_str();
}

uint32_t winnt_dir::iterator::link_count() { return valid() ? static_cast<uint32_t>(stat_.st_nlink) : 1; }
uint64_t winnt_dir::iterator::file_index() { return valid() ? static_cast<uint64_t>(stat_.st_ino) : 0; }

const char16_t* winnt_dir::iterator::link_target() {
  if (!valid()) return nullptr;
  if (!((record_.attributes & kAttrReparsePoint) && record_.reparse_tag == kTagSymlink)) {
    // The error stays on the iterator, and next() does nothing while it is set, so callers should
    // check kind() first or reset the error.
    setError(fsTag(kIterSource, 9), kFsOpenError);
    return nullptr;
  }
  if (!targetRead_) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(entryPosix_.c_str(), buf, sizeof buf - 1);
    // readlink gives no closing zero, so the length comes from its result; a failure gives an
    // empty text.
    std::string text(buf, static_cast<size_t>(n > 0 ? n : 0));
    std::u16string t;
    if (n <= 0) {
      // Gone or unreadable since it was listed: a link with no target. The
      // iterator keeps no error, so the listing goes on.
    } else if (text[0] == '/') {
      // A target outside every mapped drive has no name here: no target.
      if (!platform::PosixToDrivePath(text, t)) t.clear();
      // Drops the closing backslash, so `D:\dir\` becomes `D:\dir`, but a bare `D:\` keeps it.
      if (t.size() > 3) t.pop_back();
    } else {
      // A relative link answers its text unchanged (with Windows separators).
      t = utf16(text);
      // `../x/y` becomes `..\x\y`. It stays relative to the folder that holds the link.
      for (auto& c : t)
        if (c == u'/') c = u'\\';
    }
    target_ = t;
    // Set for an empty target as well, so a link without one is not read again. The text returned
    // belongs to the iterator and changes when it moves to another entry.
    targetRead_ = true;
  }
  return target_.c_str();
}

void winnt_dir::iterator::control(control_request* request) {
  // The hook is asked only for a real request. What it does not take ends in the base class as not
  // supported, unless an error is already set.
  if (winnt_iterator_control_handler h = g_iteratorControlHandler.load())
    if (request && h(*this, request)) return;
  file_object::control(request);
}

file_identifier* winnt_dir::share_iterator::identifier() {
  if (failed()) return nullptr;
  // A share has no parent folder to be named in, so its whole path serves as the identifier.
  return new (std::nothrow) the_identifier(share_.c_str(), nullptr, 0);
}

} // namespace Processor
