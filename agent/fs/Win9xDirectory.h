#pragma once
// The directory back end of the 9x line: the same calls with narrow paths of
// at most 260 bytes, no streams, no links, no security; identifiers carry the
// narrow name as their blob.
#include "agent/fs/NtDirectory.h"

#include <string>

namespace Processor {

class win9x_dir : public winnt_dir {
public:
  class iterator;

  win9x_dir() = default;
  explicit win9x_dir(const std::u16string& canonical) : winnt_dir(canonical) {}

  using winnt_dir::find;
  i_dir::iterator* find(const file_identifier* id) override;
  i_dir::iterator* self_entry() override;
  int compare(const file_identifier* a, const file_identifier* b) override;
  void resolve(dir_pair& out, const file_identifier* id, uint32_t flags) override;
  void hard_link(const char16_t* link, const char16_t* existing) override;
  void make_junction(const char16_t* junction, const char16_t* target, const void* unused1, uint32_t unused2) override;
  void set_security(const char16_t* name, const security_source* security) override;
  void control(control_request* request) override;

  // The narrow path of a name (no trailing backslash), at most 260 bytes.
  bool ansi_path(const char16_t* name, std::string& result) const;
  bool ansi_dir_path(std::string& result) const;

protected:
  bool system_path(const std::u16string& longPath, std::string& posix, uint32_t& win32Error) const override;
  win32_dir* make_dir_object(const std::u16string& canonical) const override;
  i_dir::iterator* make_iterator(const std::u16string& pattern, bool single) override;
};

class win9x_dir::iterator : public winnt_dir::iterator {
public:
  using winnt_dir::iterator::iterator;
  file_identifier* identifier() override;
  uint32_t kind() override;
  uint64_t allocated_size() override { return size(); }
  const void* owner() override { return nullptr; }
  uint32_t link_count() override { return 1; }
  uint64_t file_index() override { return 0; }
  const char16_t* link_target() override { return nullptr; }
  void control(control_request* request) override { file_object::control(request); }
};

} // namespace Processor
