#pragma once
// The directory back end of the NT line over the system's wide calls: long
// "\\?\" paths, searches, output operations, volume queries, links.
#include "agent/fs/Win32Directory.h"

#include <string>
#include <vector>

namespace Processor {

class winnt_dir : public win32_dir {
public:
  class iterator;
  class share_iterator;
  class volume_self_iterator;

  winnt_dir() = default;
  explicit winnt_dir(const std::u16string& canonical) : win32_dir(canonical) {}

  using win32_dir::find;
  i_dir* open_special(uint32_t kind) override;
  i_dir::iterator* find(const file_identifier* id) override;
  i_dir::iterator* find(const char16_t* name) override;
  i_dir::iterator* list() override;
  i_dir::iterator* self_entry() override;
  int compare(const file_identifier* a, const file_identifier* b) override;
  uint32_t kind() override;
  void free_space(uint64_t& total, uint64_t& free, uint64_t& available) override;
  void volume_info(char16_t* label, uint32_t capacity) override;
  void resolve(dir_pair& out, const file_identifier* id, uint32_t flags) override;

  void module_path(char16_t* buffer, uint32_t capacity) override;
  i_dir* open_dir_native(const char16_t* name) override;
  int create_handle(const char16_t* name, const security_source* security, uint32_t access, uint32_t share,
                    uint32_t disposition, uint32_t flags) override;
  int find_first_change() override;
  void connect(const char16_t* user, const char16_t* password, void* window) override;
  bool prefix_equal(const char16_t* a, const char16_t* b, size_t count) override;
  virtual bool allow_path(const std::u16string&) { return true; }

  void remove_file(const char16_t* name) override;
  void move(const char16_t* from, const char16_t* to) override;
  void replace(const char16_t* from, const char16_t* to) override;
  void hard_link(const char16_t* link, const char16_t* existing) override;
  void make_junction(const char16_t* junction, const char16_t* target, const void* unused1, uint32_t unused2) override;
  void make_dir(const char16_t* name, const security_source* security) override;
  void remove_dir(const char16_t* name) override;
  void set_security(const char16_t* name, const security_source* security) override;
  void set_attributes(const char16_t* name, uint32_t attributes) override;

  uint32_t sector_size() override;
  void control(control_request* request) override;

  // The "\\?\" form of a name below this directory; false for the computer root.
  bool long_path(const char16_t* name, bool streams, std::u16string& result) const;
  bool long_dir_path(std::u16string& result) const;
  // The long path of the volume root that holds the directory (trailing backslash).
  bool volume_root_path(std::u16string& result) const;

protected:
  // The system's path of a long path (through the drive map); false with the Win32 error.
  virtual bool system_path(const std::u16string& longPath, std::string& posix, uint32_t& win32Error) const;
  // The new directory object of a canonical path (each back end its own class).
  virtual win32_dir* make_dir_object(const std::u16string& canonical) const;
  virtual i_dir::iterator* make_iterator(const std::u16string& pattern, bool single);
  // Streams have no meaning here: names with a stream suffix are refused.
  virtual bool streams_allowed() const { return false; }
};

// Control codes that other parts of the file system add to the back end
// (answer true when handled).
using winnt_control_handler = bool (*)(winnt_dir& dir, control_request* request);
using winnt_iterator_control_handler = bool (*)(winnt_dir::iterator& it, control_request* request);
void set_winnt_control_handler(winnt_control_handler handler);
void set_winnt_iterator_control_handler(winnt_iterator_control_handler handler);

// The mount that holds a system path: its mount point and file-system type.
bool mount_of(const std::string& posix, std::string& mountPoint, std::string& fsType);

class winnt_dir::iterator : public win32_dir::iterator {
public:
  // A listing of `posixDir` (single false) or the one entry at `posixEntry`.
  iterator(winnt_dir& dir, const std::u16string& pattern, const std::string& posix, bool single);
  ~iterator() override;
  void next() override;
  file_identifier* identifier() override;
  uint32_t kind() override;
  uint64_t allocated_size() override;
  const void* owner() override;
  uint32_t link_count() override;
  uint64_t file_index() override;
  const char16_t* link_target() override;
  void control(control_request* request) override;
  // The system path of the current entry.
  const std::string& entry_path() const { return entryPosix_; }

protected:
  bool read_entry(const std::string& posixEntry, const std::u16string& name);
  bool advance();
  std::vector<std::string> names_;  // the listing, sorted
  size_t index_ = 0;
  std::string posix_;    // the listed directory, or the single entry
  std::string entryPosix_;
  std::u16string prefix_;
  std::u16string owner_;
  int64_t creation_ = 0;
  std::u16string target_;
  bool targetRead_ = false;
  struct stat stat_ {};
  bool statValid_ = false;
};

class winnt_dir::share_iterator : public win32_dir::share_iterator {
public:
  explicit share_iterator(const std::u16string& longPath) : win32_dir::share_iterator(longPath) {}
  file_identifier* identifier() override;
};

class winnt_dir::volume_self_iterator : public i_dir::iterator {
public:
  volume_self_iterator(const std::u16string& volume, uint32_t kind) : volume_(volume), kind_(kind) {}
  void next() override { setError(fsTag(0x9f5a0122, 99), kFsEndOfFile); }
  file_identifier* identifier() override { return new (std::nothrow) the_identifier(volume_.c_str(), nullptr, 0); }
  const char16_t* name() override { return volume_.c_str(); }
  uint64_t size() override { return 0; }
  uint32_t kind() override { return kind_; }
  uint32_t children_hint() override { return 2; }

private:
  std::u16string volume_;
  uint32_t kind_;
};

} // namespace Processor
