/*
 * Saves one file or directory as a few numbered streams and rebuilds it from them. backupObject
 * asks the caller's factory for one stream at a time: attributes, then content, then times.
 * restoreObject first reads up to the attributes, because they decide between a directory and a
 * file, and then handles the other streams in the order they arrive. RestoreTarget holds the state
 * of a running restore: content, mode and time all go to a temporary beside the target, and
 * commit() must come last because it renames that temporary into place. Errors travel as
 * Common::Error values, where an empty one means success.
 */
#include "agent/fs/FileBackup.h"

#include "agent/fs/FsCalls.h"

#include "platform/lasterror/LastError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <string>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Processor {

namespace {

constexpr uint32_t kTagHigh = 0x46534232;  // this file's raising sites
// The site number tells apart failures that carry the same error code, so each raising place needs
// its own.
Common::ErrorKind tag(uint32_t site) { return {kTagHigh, site}; }

// Writes the low byte first whatever the host's byte order: the value 0x10 in 4 bytes becomes 10
// 00 00 00.
void putLe(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getLe(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// tv_nsec counts forward from tv_sec even before 1970, so -1 s with 500000000 ns gives -1000 + 500
// = -500 ms. restoreObject undoes exactly this split.
int64_t toMs(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Reads exactly n bytes; a short stream records 0x40002 on it.
bool readExactly(i_file& in, uint8_t* buffer, uint32_t n) {
  uint32_t got = 0;
  while (got < n) {
    size_t count = 0;
    in.read(buffer + got, n - got, count);
    if (in.failed()) return false;
    // A count of 0 without an error is the end of the stream; without this exit the loop would
    // never finish. The error is put on the stream because callers fetch it with resetError().
    if (count == 0) {
      in.setError(tag(1), kFsEndOfFile);
      return false;
    }
    got += static_cast<uint32_t>(count);
  }
  return true;
}

// A factory error wins over a returned pointer, which is then released. Null without an error
// still becomes a failure, so after an empty answer `out` is never null.
Common::Error streamFrom(BackupStreamFactory& factory, uint32_t kind, std::unique_ptr<file_backup_stream>& out) {
  out.reset(factory.createStream(kind));
  if (factory.failed()) {
    out.reset();
    return factory.resetError();
  }
  if (!out) return Common::Error(tag(2), 0x40006);
  return {};
}

Common::Error handOne(file_backup_stream& stream, const uint8_t* bytes, uint32_t n) {
  file_backup_stream::raw_data* chunk = file_backup_stream::chunkFrom(stream, bytes, n);
  if (!chunk) return stream.failed() ? stream.resetError() : Common::Error(tag(3), 0x40006);
  stream.consume(chunk);
  if (stream.failed()) return stream.resetError();
  return {};
}

// A rename survives a crash only once the directory holding the name is synced too. "/d/a" gives
// "/d/"; for a bare "a" find_last_of yields npos, npos + 1 wraps to 0, and the empty result
// becomes ".". Returns 0 or an errno value.
int syncDirectoryOf(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close(), which may change it.
  int e = fsCalls().fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

} // namespace

bool rawEfsAvailable() { return false; }
bool decryptFileAvailable() { return false; }

bool fileAttributes(const std::string& path, uint32_t& attributes) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= kAttributeDirectory;
  if (S_ISLNK(st.st_mode)) attributes |= kAttributeReparsePoint;
  // Only the owner's write bit counts: mode 0444 gives 0x1, while 0644 sets no bit and ends as
  // kAttributeNormal, which never appears together with another bit.
  if (!(st.st_mode & S_IWUSR)) attributes |= kAttributeReadOnly;
  if (attributes == 0) attributes = kAttributeNormal;
  return true;
}

Common::Error backupObject(const std::string& path, const BackupRequest& request) {
  enableBackupPrivilege();
  uint32_t attributes = 0;
  if (!fileAttributes(path, attributes)) return posixFailure(tag(10), errno, 0x40011, "GetFileAttributesW");
  bool dataOnly = (request.flags & kBackupDataOnly) != 0;
  // A directory has no data of its own, so a data-only request for one succeeds without asking for
  // a stream, even when no factory was given.
  if (dataOnly && (attributes & (kAttributeDirectory | kAttributeEncrypted))) return {};
  if (!request.factory) return Common::Error(tag(11), 0x4000e);
  BackupStreamFactory& factory = *request.factory;
  BackupContext context(request.progress, path, true);

  // Attributes go out first because restoreObject discards whatever comes before them. The block
  // ends the stream's life before the next one is created.
  if (!dataOnly) {
    std::unique_ptr<file_backup_stream> stream;
    if (auto e = streamFrom(factory, 1, stream); !e.empty()) return e;
    uint8_t bytes[4];
    putLe(bytes, attributes, 4);
    if (auto e = handOne(*stream, bytes, 4); !e.empty()) return e;
    if (!context.chunk(4)) return Common::Error(tag(12), kFsCanceled);
  }

  // O_NOFOLLOW matches the lstat() in fileAttributes: neither follows a final symbolic link, so
  // attributes and content cannot come from two different objects that way.
  FileHandle handle(path, O_RDONLY | O_NOFOLLOW);
  if (!handle.isOpen()) return handle.resetError();
  struct statx times;
  {
    std::unique_ptr<file_backup_stream> stream;
    if (auto e = streamFrom(factory, 2, stream); !e.empty()) return e;
    NTBackupStream source(handle.fd(), !(request.flags & kBackupNoSecurity), context);
    auto e = copyFilteredBackupStream(*stream, source, request.flags & (kBackupLeaveDataOut | kBackupDataOnly), context);
    if (!e.empty()) return e;
    // The times are asked of the open descriptor, so they belong to the object just read even if
    // the path names another one by now.
    if (statx(handle.fd(), "", AT_EMPTY_PATH, STATX_MTIME | STATX_BTIME, &times) != 0) {
      platform::SetLastErrorFromErrno(errno);
      return context.error(tag(13), 1);
    }
  }
  handle.close();
  if (dataOnly) return {};

  std::unique_ptr<file_backup_stream> stream;
  if (auto e = streamFrom(factory, 5, stream); !e.empty()) return e;
  uint8_t bytes[16];
  // stx_mask says which times the file system really supplied; a missing one, often the creation
  // time, is stored as 0 for "not set".
  putLe(bytes, static_cast<uint64_t>((times.stx_mask & STATX_MTIME) ? toMs(times.stx_mtime) : 0), 8);
  putLe(bytes + 8, static_cast<uint64_t>((times.stx_mask & STATX_BTIME) ? toMs(times.stx_btime) : 0), 8);
  if (auto e = handOne(*stream, bytes, 16); !e.empty()) return e;
  if (!context.chunk(16)) return Common::Error(tag(14), kFsCanceled);
  return {};
}

namespace {

// Removes the restore temporaries in `folder` whose processes have ended
// (".NAME.restore-PID-XXXXXX"); those of live processes stay.
void removeDeadTemporaries(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] != '.') continue;
    size_t at = name.rfind(".restore-");
    if (at == std::string::npos || at == 0) continue;
    // 9 is the length of ".restore-". In ".a.restore-123-Ab12Cd" the marker is at 2, the digits
    // start at 11, the dash is at 14, and the size must be 14 + 7 = 21: the dash and the six
    // characters mkostemp filled in.
    size_t digits = at + 9, dash = name.find('-', digits);
    if (dash == std::string::npos || dash == digits || name.size() != dash + 7) continue;
    bool number = true;
    for (size_t i = digits; i < dash; ++i) number = number && name[i] >= '0' && name[i] <= '9';
    // Nine digits at most keep the number within pid_t and keep stol from throwing.
    if (!number || dash - digits > 9) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name.substr(digits, dash - digits)));
    // Signal 0 only tests for the process. Just ESRCH proves that it is gone; EPERM means it runs
    // under another user, so its file stays.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    fsCalls().unlink((folder + (folder.back() == '/' ? "" : "/") + name).c_str());
  }
  ::closedir(d);
}

// The object being restored: a directory in place, or a new file beside the
// target that replaces it at the end.
class RestoreTarget {
public:
  RestoreTarget(std::string path, bool directory) : path_(std::move(path)), directory_(directory) {}
  ~RestoreTarget() {
    // temp_ is set only between creation and a successful rename, so each early return in
    // restoreObject removes the unfinished file here.
    if (!temp_.empty()) {
      handle_.close();
      fsCalls().unlink(temp_.c_str());
    }
  }

  // The descriptor that the data streams go to; opened on first need.
  Common::Error open(BackupContext& context) {
    // Later data streams reuse the same descriptor and so go to the same file.
    if (handle_.isOpen()) return {};
    if (directory_) {
      handle_.open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!handle_.isOpen()) return context.errorWith(tag(20), handle_.resetError(), 1);
      return {};
    }
    struct stat old {};
    // A symbolic link or a missing target counts as not existing: there is no owner or mode to
    // carry over, and the final rename replaces the link itself, not what it points to.
    bool exists = ::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // A new file renamed over one with other links would leave those links
    // with the old content: the restore is refused instead.
    if (exists && old.st_nlink > 1)
      return Common::Error(tag(24), kFsRestoreFailed, "The file has other hard links; it was left unchanged.");
    size_t slash = path_.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    removeDeadTemporaries(folder);
    // The temporary names its process, so a later restore knows a dead one's leftovers.
    std::string pattern = path_;
    // "/d/a" becomes "/d/.a.restore-123-XXXXXX". Staying in the target's folder matters, since
    // rename() cannot cross file systems. removeDeadTemporaries parses this layout, so the two
    // must change together.
    pattern.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    pattern += ".restore-" + std::to_string(::getpid()) + "-XXXXXX";
    // mkostemp creates the file and writes its real name over the X characters in `pattern`.
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      return context.errorWith(tag(21), posixFailure(tag(22), err, 0x4000a, "CreateFileW"), 1);
    }
    // The owner is set before the mode because fchown() may clear the set-user-ID and set-group-ID
    // bits. Both are best effort; a failure does not stop the restore.
    if (exists) {
      // What the restore does not restore stays: the old file's owner and mode
      // (a restore with security sets its own later).
      (void)!::fchown(fd, old.st_uid, old.st_gid);
      (void)!::fchmod(fd, old.st_mode & 07777);
    }
    ::close(fd);
    temp_ = pattern;
    handle_.open(temp_, O_RDWR);
    if (!handle_.isOpen()) return context.errorWith(tag(23), handle_.resetError(), 1);
    return {};
  }
  bool isOpen() const { return handle_.isOpen(); }
  int fd() const { return handle_.fd(); }
  // Where security and attributes go while the restore runs.
  const std::string& writePath() const { return temp_.empty() ? path_ : temp_; }
  bool replaces() const { return !temp_.empty(); }

  // Puts the new file in the target's place, durably.
  int commit() {
    // With no temporary, the object was changed in place and there is nothing to rename.
    if (temp_.empty()) return 0;
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (fsCalls().fsync(handle_.fd()) != 0) return errno;
    handle_.close();
    if (fsCalls().rename(temp_.c_str(), path_.c_str()) != 0) return errno;
    // Cleared as soon as the name is gone, so the destructor has nothing to unlink. If the
    // directory sync then fails, an error is returned although the new file is already in place.
    temp_.clear();
    return syncDirectoryOf(path_);
  }

private:
  std::string path_;
  bool directory_;
  std::string temp_;
  FileHandle handle_;
};

} // namespace

Common::Error restoreObject(const std::string& path, const RestoreRequest& request) {
  enableRestorePrivilege();
  if (!request.source) return Common::Error(tag(30), 0x4000e);
  BackupStreamSource& source = *request.source;
  BackupContext context(request.progress, path, false);

  uint32_t attributes = 0;
  // Streams ahead of kind 1 are dropped unread. If the source ends without one, its end error is
  // returned and nothing has been created.
  for (;;) {
    uint32_t kind = 0;
    std::unique_ptr<i_file> stream(source.nextStream(kind));
    if (!stream || source.failed()) return source.resetError();
    if (kind != 1) continue;
    uint8_t bytes[4];
    if (!readExactly(*stream, bytes, 4)) return stream->resetError();
    if (!context.chunk(4)) return Common::Error(tag(31), kFsCanceled);
    attributes = static_cast<uint32_t>(getLe(bytes, 4));
    break;
  }
  bool directory = (attributes & kAttributeDirectory) != 0;
  // An existing directory is accepted and restored into; a new one starts private to its owner.
  if (directory && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return posixFailure(tag(32), errno, kFsRestoreFailed, "CreateDirectoryW");

  RestoreTarget target(path, directory);
  bool security = !(request.flags & kRestoreNoSecurity);
  int64_t writeTime = 0, creationTime = 0;
  for (;;) {
    uint32_t kind = 0;
    std::unique_ptr<i_file> stream(source.nextStream(kind));
    if (!stream) break;
    switch (kind) {
    case 2: {
      Common::Error opened = target.open(context);
      if (!opened.empty()) {
        // A target that cannot be replaced but already holds exactly this
        // backup stream needs no restore.
        platform::LastErrorKeeper keep;
        // For example, open() refuses a file with two hard links, but if its content already
        // matches, the loop moves on. writePath() is then still the original path, so attributes
        // and times are applied to that file directly.
        if (!target.isOpen() && compareWithBackupStream(*stream, path, security)) continue;
        return opened;
      }
      if (auto e = writeBackupStream(target.writePath(), target.fd(), *stream, context, security); !e.empty()) return e;
      break;
    }
    case 4: {
      if (auto e = target.open(context); !e.empty()) return e;
      if (auto e = writeFileStream(target.fd(), *stream, context); !e.empty()) return e;
      break;
    }
    case 5: {
      if (request.flags & kRestoreNoTimes) break;
      uint8_t bytes[16];
      if (!readExactly(*stream, bytes, 16)) return stream->resetError();
      if (!context.chunk(16)) return Common::Error(tag(33), kFsCanceled);
      writeTime = static_cast<int64_t>(getLe(bytes, 8));
      creationTime = static_cast<int64_t>(getLe(bytes + 8, 8));
      break;
    }
    default:
      break;  // kind 3 (no raw encrypted files here) and unknown kinds
    }
  }
  // nextStream() also answers null at the normal end, so at_end() separates that from a real
  // failure.
  if (source.failed() && !source.at_end()) return source.resetError();

  // A restore without a data stream changes the existing object in place.
  const std::string& where = target.writePath();
  struct stat st;
  if (lstat(where.c_str(), &st) != 0) return posixFailure(tag(34), errno, 0x40014, "SetFileAttributesW");
  if (!S_ISLNK(st.st_mode)) {
    // The one read-only attribute maps to write bits: with it 0644 becomes 0444, without it 0444
    // becomes 0644. The other bits stay as they are.
    mode_t mode = st.st_mode & 07777;
    if (attributes & kAttributeReadOnly)
      mode &= ~static_cast<mode_t>(0222);
    else
      mode |= S_IWUSR;
    if (mode != (st.st_mode & 07777) && chmod(where.c_str(), mode) != 0 && !directory)
      return posixFailure(tag(35), errno, 0x40014, "SetFileAttributesW");
  }
  // Linux keeps no settable creation time; the last-write time goes back.
  if (writeTime != 0 && !S_ISLNK(st.st_mode)) {
    // Entry 0 is the access time, left alone by UTIME_OMIT. The time is set after all content is
    // written, because a later write would change it again.
    struct timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[0].tv_sec = 0;
    ts[1].tv_sec = writeTime / 1000;
    ts[1].tv_nsec = (writeTime % 1000) * 1000000;
    // Division truncates toward zero, but tv_nsec must not be negative: -1500 ms gives -1 s and
    // -500000000 ns, corrected to -2 s and 500000000 ns.
    if (ts[1].tv_nsec < 0) {
      ts[1].tv_nsec += 1000000000;
      ts[1].tv_sec -= 1;
    }
    if (utimensat(AT_FDCWD, where.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      platform::SetLastErrorFromErrno(errno);
      if (!directory) return context.error(tag(36), 1);
    }
  }
  (void)creationTime;
  // Mode and time are already on the temporary, so the target's name switches to a finished file
  // in one step.
  if (int e = target.commit()) {
    platform::SetLastErrorFromErrno(e);
    return context.error(tag(37), 1);
  }
  return {};
}

} // namespace Processor
