#pragma once
// Real directories: a directory object is only a canonical path, so making
// one touches no file system. The back ends (NtDirectory.h, Win9xDirectory.h)
// make the system calls; a drive map turns the Windows paths into the
// system's at that boundary.
#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/FileInterfaces.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace Processor {

// Access, disposition and flag values of create_handle.
enum : uint32_t {
  kGenericRead = 0x80000000u,
  kGenericWrite = 0x40000000u,
  kDeleteAccess = 0x00010000u,
  kShareRead = 1,
  kShareWrite = 2,
  kShareDelete = 4,
  kCreateNew = 1,
  kCreateAlways = 2,
  kOpenExisting = 3,
  kOpenAlways = 4,
  kFlagNoBuffering = 0x20000000u,
  kFlagBackupSemantics = 0x02000000u,
  kFlagOpenReparsePoint = 0x00200000u,
  kAttributeNormalFlag = 0x80u,
};

// The error of a failed system call with the path handed to it: fields
// "function" and "filename"; the Win32 error is chained behind.
Common::Error win32_failure(Common::ErrorKind tag, const char* function, const std::u16string& path,
                            uint32_t defaultCode, uint32_t win32Error);
Common::Error win32_failure_ansi(Common::ErrorKind tag, const char* function, const std::string& path,
                                 uint32_t defaultCode, uint32_t win32Error);

// GetDriveType value -> entry kind.
uint32_t drive_kind(uint32_t driveType);

class windows_dir : public rio_dir {
public:
  windows_dir() = default;
  explicit windows_dir(const std::u16string& canonical) : path_(canonical) {}

  using rio_dir::open_dir;
  i_dir* open_dir(const file_identifier* id) override;
  const char16_t* path() override { return path_.c_str(); }
  const std::u16string& canonical() const { return path_; }

  // The one body of open_parent of the Windows directories.
  i_dir* open_parent(const char16_t** path) override;

  class root_iterator;

protected:
  std::u16string path_;
};

class win32_dir : public windows_dir, public nocache_dir {
public:
  class iterator;
  class letter_iterator;
  class share_iterator;

  win32_dir() = default;
  explicit win32_dir(const std::u16string& canonical) : windows_dir(canonical) {}
  ~win32_dir() override;

  using windows_dir::open_dir;
  using windows_dir::open_parent;
  using rio_dir::open_write;
  ri_file* open_read(const file_identifier* id, bool share) override;
  ri_file* open_read(i_dir::iterator* it, bool share) override;
  ri_file* open_read(const char16_t* name, bool share) override;
  i_dir* open_dir(i_dir::iterator* it) override;
  i_dir* open_dir(const char16_t* name) override;
  i_dir* open_special(uint32_t kind) override;
  int relation(i_dir* other) override;
  bool ignore_case() override { return true; }
  void set_notification(notification* n) override;
  void rearm_notification() override;
  const void* absolute_id(const file_identifier*, bool) override { return nullptr; }

  ro_file* open_write(const file_identifier* id, bool share) override;
  ro_file* open_write(i_dir::iterator* it, bool share) override;
  ro_file* open_write(const char16_t* name, bool share) override;
  rio_file* open_rw(const file_identifier* id, bool share) override;
  rio_file* open_rw(i_dir::iterator* it, bool share) override;
  rio_file* open_rw(const char16_t* name, bool share) override;
  rio_file* create_rw(const char16_t* name, bool share, const security_source* security) override;
  rio_file* create_new_rw(const char16_t* name, bool share, const security_source* security) override;

  win32_nocache_file* create_nocache_file(const char16_t* name) override;

  void control(control_request* request) override;

  // Back-end slots.
  virtual void module_path(char16_t* buffer, uint32_t capacity) = 0;
  virtual i_dir* open_dir_native(const char16_t* name) = 0;
  // A descriptor, or -1 with the error set.
  virtual int create_handle(const char16_t* name, const security_source* security, uint32_t access, uint32_t share,
                            uint32_t disposition, uint32_t flags) = 0;
  // A change handle (a descriptor), or -1 with the error set.
  virtual int find_first_change() = 0;
  virtual void connect(const char16_t* user, const char16_t* password, void* window) = 0;
  virtual bool prefix_equal(const char16_t* a, const char16_t* b, size_t count) = 0;
  virtual letter_iterator* drives();

  // normalize_path with this directory's path as base.
  bool resolve_path(const char16_t* name, bool streams, std::u16string& result) const;

  uint32_t watch_number() const { return watch_; }
  void set_watch_number(uint32_t number) { watch_ = number; }

protected:
  win32_file* open_file(const char16_t* name, const security_source* security, uint32_t access, bool share,
                        uint32_t disposition);
  uint32_t sector_ = 0;

private:
  uint32_t watch_ = 0;
};

// The record of one entry, filled by the back ends' searches.
struct find_record {
  uint32_t attributes = 0;
  int64_t creation = 0;  // milliseconds since 1970, 0 unknown
  int64_t access = 0;
  int64_t write = 0;
  uint64_t size = 0;
  uint32_t reparse_tag = 0;
  std::u16string name;
  std::u16string alternate;
};

class win32_dir::iterator : public i_dir::iterator {
public:
  explicit iterator(bool unc) : unc_(unc) {}
  const char16_t* name() override;
  const char16_t* short_name() override;
  uint64_t size() override;
  int64_t write_time() override;
  int64_t creation_time() override;
  int64_t access_time() override;
  int32_t attributes() override;
  bool is_hidden() override;
  uint32_t children_hint() override { return unc_ ? 2 : 1; }

  static bool is_dot_name(const std::u16string& name) { return name == u"." || name == u".."; }
  // No error, or the normal end.
  bool ended_normally() const { return succeeded() || errorCode() == kFsEndOfFile; }

protected:
  bool valid() const { return succeeded() && valid_; }
  bool unc_;
  bool valid_ = false;
  find_record record_;
};

class win32_dir::letter_iterator : public i_dir::iterator {
public:
  letter_iterator();
  void next() override;
  file_identifier* identifier() override;
  const char16_t* name() override;
  uint64_t size() override { return 0; }
  uint32_t kind() override;
  uint32_t children_hint() override { return 2; }
  // Stands on the drive of `letter` (upper-cased), or ends.
  void position(char16_t letter);

private:
  uint32_t mask_;
  uint32_t kind_ = 0;
  char16_t name_[3] = {u'A' - 1, u':', 0};
};

class win32_dir::share_iterator : public i_dir::iterator {
public:
  explicit share_iterator(const std::u16string& path);
  void next() override;
  const char16_t* name() override { return share_.c_str(); }
  uint64_t size() override { return 0; }
  uint32_t kind() override { return kEntryShare; }
  uint32_t children_hint() override { return 2; }

protected:
  std::u16string share_;
};

class windows_dir::root_iterator : public i_dir::iterator {
public:
  void next() override {}
  file_identifier* identifier() override { return nullptr; }
  const char16_t* name() override { return u""; }
  uint64_t size() override { return 0; }
  uint32_t kind() override { return kEntryComputer; }
};

// The process-wide directories, made on first use and released at exit.
win32_dir* root_dir();
win32_dir* current_dir();
// The executable's full path.
const char16_t* module_path();
// The owner window for prompts (none on this system).
void* shell_owner_window();

// Special folders 143-145 and the temporary folder as canonical paths; the
// shell namespace may install its own lookup.
using special_folder_lookup = bool (*)(uint32_t kind, std::u16string& canonical);
void set_special_folder_lookup(special_folder_lookup lookup);
bool special_folder_path(uint32_t kind, std::u16string& canonical);

} // namespace Processor
