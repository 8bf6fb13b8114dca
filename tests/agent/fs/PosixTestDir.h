#pragma once
// A small read-write directory over a real folder, for tests of the classes
// that stand on the directory interfaces. Names are relative; entries are
// listed in name order; identifiers hold the entry's name.
#include "agent/core/Error.h"
#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/FileInterfaces.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fstest {

inline std::string utf8(const char16_t* text) {
  std::string out;
  if (text) Processor::toUtf8(out, text, std::char_traits<char16_t>::length(text));
  return out;
}
inline std::u16string utf16(const std::string& text) {
  std::u16string out;
  Processor::fromUtf8(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return out;
}

class PosixTestDir : public Processor::rio_dir {
public:
  using iterator = Processor::i_dir::iterator;
  // Places that open_special answers, by kind.
  using Specials = std::map<uint32_t, std::string>;

  explicit PosixTestDir(std::string root, Specials specials = {})
      : root_(canonical(root)), specials_(std::move(specials)) {
    wpath_ = utf16(root_ + "/");
  }
  ~PosixTestDir() override { set_notification(nullptr); }

  class Iter : public iterator {
  public:
    Iter(std::string root, std::vector<std::string> names) : root_(std::move(root)), names_(std::move(names)) { load(); }
    void next() override {
      ++at_;
      load();
    }
    Processor::file_identifier* identifier() override {
      if (failed()) return nullptr;
      return new Processor::the_identifier(name_.c_str(), nullptr, 0);
    }
    const char16_t* name() override { return failed() ? nullptr : name_.c_str(); }
    uint64_t size() override { return failed() ? 0 : static_cast<uint64_t>(st_.st_size); }
    uint32_t kind() override { return S_ISDIR(st_.st_mode) ? Processor::kEntryDirectory : Processor::kEntryFile; }
    std::string full() const { return root_ + "/" + names_[at_]; }

  private:
    void load() {
      if (at_ >= names_.size()) {
        setError(Common::ErrorKind{0x54, 1}, Processor::kFsEndOfFile);
        return;
      }
      name_ = utf16(names_[at_]);
      if (lstat(full().c_str(), &st_) != 0) st_ = {};
      clearError();
    }
    std::string root_;
    std::vector<std::string> names_;
    size_t at_ = 0;
    std::u16string name_;
    struct stat st_ {};
  };

  Processor::ri_file* open_read(const Processor::file_identifier* id, bool share) override {
    auto* t = dynamic_cast<const Processor::the_identifier*>(id);
    return t ? open_read(t->path(), share) : fail<Processor::ri_file>(Processor::kFsOpenError);
  }
  Processor::ri_file* open_read(iterator* it, bool share) override {
    return it && it->succeeded() ? open_read(it->name(), share) : fail<Processor::ri_file>(Processor::kFsOpenError);
  }
  Processor::ri_file* open_read(const char16_t* name, bool) override { return openFile(name, O_RDONLY); }
  Processor::i_dir* open_dir(const Processor::file_identifier* id) override {
    auto* t = dynamic_cast<const Processor::the_identifier*>(id);
    return t ? open_dir(t->path()) : fail<Processor::i_dir>(Processor::kFsOpenError);
  }
  Processor::i_dir* open_dir(iterator* it) override {
    return it && it->succeeded() ? open_dir(it->name()) : fail<Processor::i_dir>(Processor::kFsOpenError);
  }
  Processor::i_dir* open_dir(const char16_t* name) override {
    std::string p = full(name);
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failErrno<Processor::i_dir>(Processor::kFsOpenError);
    clearError();
    return new PosixTestDir(p, specials_);
  }
  Processor::i_dir* open_parent(const char16_t** path) override {
    std::u16string text(*path);
    size_t cut = text.find_last_of(u"/\\:");
    if (cut == std::u16string::npos) return open_dir(u".");
    Processor::i_dir* d = open_dir(text.substr(0, cut + 1).c_str());
    if (d) *path += cut + 1;
    return d;
  }
  Processor::i_dir* open_special(uint32_t kind) override {
    auto found = specials_.find(kind);
    if (found == specials_.end()) return fail<Processor::i_dir>(Processor::kFsNotSupported);
    PosixTestDir root("/", specials_);
    Processor::i_dir* d = root.open_dir(utf16(found->second).c_str());
    setError(root.resetError());
    return d;
  }
  iterator* find(const Processor::file_identifier* id) override {
    auto* t = dynamic_cast<const Processor::the_identifier*>(id);
    return t ? find(t->path()) : fail<iterator>(Processor::kFsOpenError);
  }
  iterator* find(const char16_t* name) override {
    struct stat st;
    if (lstat(full(name).c_str(), &st) != 0) return failErrno<iterator>(Processor::kFsNotFound);
    clearError();
    return new Iter(root_, {utf8(name)});
  }
  iterator* list() override {
    DIR* d = opendir(root_.c_str());
    if (!d) return failErrno<iterator>(Processor::kFsReadError);
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    clearError();
    return new Iter(root_, names);
  }
  iterator* self_entry() override { return fail<iterator>(Processor::kFsNotSupported); }
  const char16_t* path() override { return wpath_.c_str(); }
  int relation(Processor::i_dir* other) override {
    auto* o = dynamic_cast<PosixTestDir*>(other);
    if (!o) return 2;
    if (o->root_ == root_) return 0;
    std::string prefix = root_ == "/" ? "/" : root_ + "/";
    return o->root_.compare(0, prefix.size(), prefix) == 0 ? 1 : 2;
  }
  int compare(const Processor::file_identifier* a, const Processor::file_identifier* b) override {
    auto* x = dynamic_cast<const Processor::the_identifier*>(a);
    auto* y = dynamic_cast<const Processor::the_identifier*>(b);
    if (!x || !y) return 0;
    int c = std::u16string(x->path()).compare(y->path());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  void set_notification(notification* n) override {
    if (n) n->add_ref();
    if (notification_) notification_->release();
    notification_ = n;
    clearError();
  }
  // What a watcher would do on a change of this folder.
  void fireChange() {
    if (notification_) notification_->changed(this);
  }
  notification* registered() const { return notification_; }

  Processor::ro_file* open_write(const char16_t* name, bool) override { return openFile(name, O_WRONLY); }
  void remove_file(const char16_t* name) override {
    if (unlink(full(name).c_str()) != 0) failErrno<void>(Processor::kFsDeleteError);
    else clearError();
  }
  void move(const char16_t* from, const char16_t* to) override {
    if (renameat2(AT_FDCWD, full(from).c_str(), AT_FDCWD, full(to).c_str(), RENAME_NOREPLACE) != 0)
      failErrno<void>(Processor::kFsRenameError);
    else clearError();
  }
  void replace(const char16_t* from, const char16_t* to) override {
    if (rename(full(from).c_str(), full(to).c_str()) != 0) failErrno<void>(Processor::kFsRenameError);
    else clearError();
  }
  void make_dir(const char16_t* name, const Processor::security_source* security) override {
    lastSecurity = security;
    if (mkdir(full(name).c_str(), 0700) != 0) failErrno<void>(Processor::kFsCreateError);
    else clearError();
  }
  void remove_dir(const char16_t* name) override {
    if (rmdir(full(name).c_str()) != 0) failErrno<void>(Processor::kFsDeleteError);
    else clearError();
  }
  Processor::ro_file* open_write(const Processor::file_identifier* id, bool share) override {
    auto* t = dynamic_cast<const Processor::the_identifier*>(id);
    return t ? open_write(t->path(), share) : fail<Processor::ro_file>(Processor::kFsOpenError);
  }
  Processor::ro_file* open_write(iterator* it, bool share) override {
    return it && it->succeeded() ? open_write(it->name(), share) : fail<Processor::ro_file>(Processor::kFsOpenError);
  }
  Processor::rio_file* open_rw(const Processor::file_identifier* id, bool share) override {
    auto* t = dynamic_cast<const Processor::the_identifier*>(id);
    return t ? open_rw(t->path(), share) : fail<Processor::rio_file>(Processor::kFsOpenError);
  }
  Processor::rio_file* open_rw(iterator* it, bool share) override {
    return it && it->succeeded() ? open_rw(it->name(), share) : fail<Processor::rio_file>(Processor::kFsOpenError);
  }
  Processor::rio_file* open_rw(const char16_t* name, bool) override { return openFile(name, O_RDWR); }
  Processor::rio_file* create_rw(const char16_t* name, bool, const Processor::security_source* security) override {
    lastSecurity = security;
    // Root passes every permission check: tests name the folders that refuse.
    for (const auto& refused : refusedRoots())
      if (root_.compare(0, refused.size(), refused) == 0) return fail<Processor::rio_file>(Processor::kFsAccessDenied);
    return openFile(name, O_RDWR | O_CREAT | O_TRUNC);
  }

  static std::vector<std::string>& refusedRoots() {
    static std::vector<std::string> roots;
    return roots;
  }
  const Processor::security_source* lastSecurity = nullptr;
  const std::string& root() const { return root_; }

private:
  static std::string canonical(const std::string& p) {
    char buffer[PATH_MAX];
    return realpath(p.c_str(), buffer) ? std::string(buffer) : p;
  }
  std::string full(const char16_t* name) const {
    std::string n = utf8(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n.empty() || n == ".") return root_;
    if (!n.empty() && n[0] == '/') return n;
    return (root_ == "/" ? "" : root_) + "/" + n;
  }
  template <class T> T* fail(uint32_t code) {
    setError(Common::ErrorKind{0x54, 2}, code);
    return nullptr;
  }
  template <class T> T* failErrno(uint32_t fallback) {
    uint32_t code = errno == ENOENT ? Processor::kFsNotFound : errno == EACCES ? Processor::kFsAccessDenied : fallback;
    setError(Common::ErrorKind{0x54, 3}, code);
    return nullptr;
  }
  Processor::win32_file* openFile(const char16_t* name, int flags) {
    int fd = ::open(full(name).c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return failErrno<Processor::win32_file>(Processor::kFsOpenError);
    clearError();
    return new Processor::win32_file(fd);
  }

  std::string root_;
  Specials specials_;
  std::u16string wpath_;
  notification* notification_ = nullptr;
};

} // namespace fstest
