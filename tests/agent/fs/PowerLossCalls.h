#pragma once
// Puts recording calls in the file layer's call table and rebuilds the files
// as a power loss could leave them. At a cut point each file holds what it
// held at its last flush before the point, plus any subset of its later
// writes; each folder holds the names of its last flush, plus any subset of
// its later renames and removals. Files are told apart by inode; a file the
// recorder first meets through a call was made during the run (empty at
// first). Opens are not recorded, so a run must not truncate an old file on
// open.
#include "agent/fs/FsCalls.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fstest {

class PowerLossCalls {
public:
  // Starts from the files now in `folders`; records until destroyed.
  explicit PowerLossCalls(const std::vector<std::string>& folders) {
    for (const auto& f : folders) {
      std::string folder = std::filesystem::canonical(f).string();
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int id = idOfPath(entry.path().string(), true);
        files_[size_t(id)].base = bytes;
        base_[entry.path().string()] = id;
      }
    }
    active() = this;
    Processor::FsCalls& c = Processor::fsCalls();
    c.write = &write;
    c.pwrite = &pwrite;
    c.ftruncate = &ftruncate;
    c.fallocate = &fallocate;
    c.fsync = &fsync;
    c.rename = &rename;
    c.rename_noreplace = &renameNoReplace;
    c.unlink = &unlink;
    c.renameat = &renameAt;
    c.renameat_noreplace = &renameAtNoReplace;
    c.unlinkat = &unlinkAt;
  }
  ~PowerLossCalls() {
    Processor::fsCalls() = Processor::systemFsCalls();
    active() = nullptr;
  }

  size_t steps() const { return events_.size(); }

  // What `path` holds after a power loss with the first `cut` steps issued,
  // the unflushed ones kept or lost as `draw` picks (the same draw gives one
  // state for every name); none when no file has the name then.
  std::optional<std::string> stateAt(size_t cut, const std::string& path, unsigned draw) const {
    auto lost = [draw](size_t step) { return std::mt19937(draw * 1000003u + unsigned(step))() % 2 == 0; };
    std::map<std::string, size_t> folderFlushed;  // folder -> steps before its last flush
    for (size_t i = 0; i < cut; ++i)
      if (events_[i].kind == kFolderSync) folderFlushed[events_[i].folder] = i + 1;
    std::map<std::string, int> names = base_;
    for (size_t i = 0; i < cut; ++i) {
      const Event& e = events_[i];
      if (e.kind != kRename && e.kind != kUnlink) continue;
      if (i >= folderFlushed[e.folder] && lost(i)) continue;
      auto from = names.find(e.from);
      if (from == names.end() || from->second != e.file) {
        // A creation the folder has not flushed yet: renaming it in is kept
        // or lost like the rename.
        if (e.kind == kUnlink) continue;
      } else {
        names.erase(from);
      }
      if (e.kind == kRename) names[e.to] = e.file;
    }
    auto it = names.find(path);
    if (it == names.end()) return std::nullopt;
    int id = it->second;
    size_t flushed = 0;
    for (size_t i = 0; i < cut; ++i)
      if (events_[i].kind == kSync && events_[i].file == id) flushed = i + 1;
    std::string bytes = files_[size_t(id)].base;
    for (size_t i = 0; i < cut; ++i) {
      const Event& e = events_[i];
      if (e.file != id || (e.kind != kWrite && e.kind != kTruncate && e.kind != kZero)) continue;
      if (i >= flushed && lost(i)) continue;
      if (e.kind == kTruncate) {
        bytes.resize(e.offset, '\0');
      } else if (e.kind == kZero) {
        if (e.offset < bytes.size()) std::memset(bytes.data() + e.offset, 0, std::min<size_t>(e.length, bytes.size() - e.offset));
      } else {
        if (bytes.size() < e.offset + e.data.size()) bytes.resize(e.offset + e.data.size(), '\0');
        std::memcpy(bytes.data() + e.offset, e.data.data(), e.data.size());
      }
    }
    return bytes;
  }

private:
  enum Kind { kWrite, kTruncate, kZero, kSync, kFolderSync, kRename, kUnlink };
  struct Event {
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    int file = -1;
    uint64_t offset = 0, length = 0;
    std::string data;
    std::string folder, from, to;  // folder syncs, renames and removals; full paths
  };
  struct File {
    dev_t dev;
    ino_t ino;
    std::string base;
  };

  static PowerLossCalls*& active() {
    static PowerLossCalls* calls = nullptr;
    return calls;
  }
  static const Processor::FsCalls& real() { return Processor::systemFsCalls(); }

  int idOf(const struct stat& st) {
    for (size_t i = 0; i < files_.size(); ++i)
      if (files_[i].dev == st.st_dev && files_[i].ino == st.st_ino) return int(i);
    files_.push_back({st.st_dev, st.st_ino, {}});
    return int(files_.size() - 1);
  }
  int idOfFd(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? idOf(st) : -1;
  }
  int idOfPath(const std::string& path, bool) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? idOf(st) : -1;
  }
  static std::string full(const char* path) {
    std::filesystem::path p(path);
    return (std::filesystem::weakly_canonical(p.parent_path().empty() ? "." : p.parent_path()) / p.filename()).string();
  }
  void add(Event e) { events_.push_back(std::move(e)); }

  static ssize_t write(int fd, const void* buffer, size_t length) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    ssize_t n = real().write(fd, buffer, length);
    if (n > 0 && at >= 0) active()->recordWrite(fd, uint64_t(at), buffer, size_t(n));
    return n;
  }
  static ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    ssize_t n = real().pwrite(fd, buffer, length, offset);
    if (n > 0) active()->recordWrite(fd, uint64_t(offset), buffer, size_t(n));
    return n;
  }
  void recordWrite(int fd, uint64_t at, const void* buffer, size_t n) {
    int id = idOfFd(fd);
    if (id < 0) return;
    Event e(kWrite);
    e.file = id;
    e.offset = at;
    e.data.assign(static_cast<const char*>(buffer), n);
    add(std::move(e));
  }
  static int ftruncate(int fd, off_t length) {
    int r = real().ftruncate(fd, length);
    if (r == 0) {
      Event e(kTruncate);
      e.file = active()->idOfFd(fd);
      e.offset = uint64_t(length);
      if (e.file >= 0) active()->add(std::move(e));
    }
    return r;
  }
  static int fallocate(int fd, int mode, off_t offset, off_t length) {
    int r = real().fallocate(fd, mode, offset, length);
    if (r == 0 && (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))) {
      Event e(kZero);
      e.file = active()->idOfFd(fd);
      e.offset = uint64_t(offset);
      e.length = uint64_t(length);
      if (e.file >= 0) active()->add(std::move(e));
    }
    return r;
  }
  static int fsync(int fd) {
    int r = real().fsync(fd);
    if (r != 0) return r;
    PowerLossCalls* self = active();
    struct stat st;
    if (::fstat(fd, &st) != 0) return r;
    if (S_ISDIR(st.st_mode)) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      Event e(kFolderSync);
      e.folder = std::filesystem::read_symlink(link).string();
      self->add(std::move(e));
    } else if (S_ISREG(st.st_mode)) {
      Event e(kSync);
      e.file = self->idOf(st);
      self->add(std::move(e));
    }
    return r;
  }
  static int renameWith(int (*call)(const char*, const char*), const char* from, const char* to) {
    PowerLossCalls* self = active();
    std::string f = full(from), t = full(to);
    int id = self->idOfPath(f, false);
    int r = call(from, to);
    if (r == 0 && id >= 0) {
      Event e(kRename);
      e.file = id;
      e.from = f;
      e.to = t;
      e.folder = std::filesystem::path(t).parent_path().string();
      self->add(std::move(e));
    }
    return r;
  }
  static int rename(const char* from, const char* to) { return renameWith(real().rename, from, to); }
  static int renameNoReplace(const char* from, const char* to) { return renameWith(real().rename_noreplace, from, to); }
  // A name beside a folder handle as a full path.
  static std::string beside(int dir, const char* name) {
    if (dir == AT_FDCWD || name[0] == '/') return name;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    return (std::filesystem::read_symlink(link) / name).string();
  }
  static int renameAt(int fromDir, const char* from, int toDir, const char* to) {
    return renameWith(real().rename, beside(fromDir, from).c_str(), beside(toDir, to).c_str());
  }
  static int renameAtNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    return renameWith(real().rename_noreplace, beside(fromDir, from).c_str(), beside(toDir, to).c_str());
  }
  static int unlinkAt(int dir, const char* name, int flags) {
    if (flags & AT_REMOVEDIR) return real().unlinkat(dir, name, flags);
    return unlink(beside(dir, name).c_str());
  }
  static int unlink(const char* path) {
    PowerLossCalls* self = active();
    std::string p = full(path);
    int id = self->idOfPath(p, false);
    int r = real().unlink(path);
    if (r == 0 && id >= 0) {
      Event e(kUnlink);
      e.file = id;
      e.from = p;
      e.folder = std::filesystem::path(p).parent_path().string();
      self->add(std::move(e));
    }
    return r;
  }

  std::vector<File> files_;
  std::map<std::string, int> base_;
  std::vector<Event> events_;
};

} // namespace fstest
