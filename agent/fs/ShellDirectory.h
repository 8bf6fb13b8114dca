#pragma once
// The shell namespace as a read-only directory. Each object stands for one
// folder named by its absolute item identifier list. This system's namespace:
//   the desktop (the empty list) holds the computer, the network and the
//   documents folder (virtual items named by their class text);
//   the computer holds one item per mapped drive ("C:");
//   drive and documents folders hold the file-system entries below them.
// Special folders map to the user's XDG places.
#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/ItemIdList.h"

#include <sys/stat.h>

#include <string>

namespace Processor {

struct shell_watch_node;

class win32_shell_dir : public i_dir {
public:
  class iterator;
  class normal_iterator;

  explicit win32_shell_dir(ItemIdList list) : list_(std::move(list)) {}
  ~win32_shell_dir() override;

  // The desktop, made on first use; shutdown() deletes it.
  static win32_shell_dir* desktop();
  static void shutdown();

  ri_file* open_read(const file_identifier* id, bool share) override;
  ri_file* open_read(i_dir::iterator* it, bool share) override;
  ri_file* open_read(const char16_t* name, bool share) override;
  i_dir* open_dir(const file_identifier* id) override;
  i_dir* open_dir(i_dir::iterator* it) override;
  i_dir* open_dir(const char16_t* name) override;
  i_dir* open_parent(const char16_t** path) override;
  i_dir* fs_dir() override;
  i_dir* open_special(uint32_t kind) override;
  i_dir::iterator* find(const file_identifier* id) override;
  i_dir::iterator* find(const char16_t* name) override;
  i_dir::iterator* list() override;
  i_dir::iterator* self_entry() override;
  const char16_t* path() override;
  int relation(i_dir* other) override;
  int compare(const file_identifier* a, const file_identifier* b) override;
  uint32_t kind() override;
  void free_space(uint64_t& total, uint64_t& free, uint64_t& available) override;
  bool ignore_case() override { return true; }
  void set_notification(notification* n) override;
  void rearm_notification() override;
  void resolve(dir_pair& out, const file_identifier* id, uint32_t flags) override;
  const void* absolute_id(const file_identifier* id, bool relative) override;
  void parse(dir_pair& out, const void* itemIdList) override;
  void control(control_request* request) override;

  // A new identifier: empty path, the item list (relative) or this list
  // followed by it as blob.
  file_identifier* make_identifier(const ItemIdList& items, bool relative);

  const ItemIdList& id_list() const { return list_; }
  // The list of a folder's parse name, relative to this folder, or absolute
  // when this folder has no file-system path; false when it names nothing.
  bool parse_name(const std::u16string& name, ItemIdList& out, bool& absolute);

  // The file-system path of an absolute list ("C:\a\" form), empty when none.
  static std::u16string path_of(const ItemIdList& list);
  // The system path of an absolute list, empty when none.
  static std::string system_path_of(const ItemIdList& list);

private:
  friend struct shell_watch_registry;
  friend uint32_t shell_watch_message(const win32_shell_dir& dir);
  i_dir* open_list(const ItemIdList& list, uint32_t site);
  ItemIdList list_;
  ItemIdList scratch_;
  std::u16string pathCache_;
  bool pathKnown_ = false;
  shell_watch_node* node_ = nullptr;
  uint32_t registration_ = 0;
};

// An iterator standing on one item of a folder.
class win32_shell_dir::iterator : public i_dir::iterator {
public:
  // `parent` is the folder's absolute list; `item` one item or empty.
  iterator(ItemIdList parent, ItemIdList item, bool validate);
  void next() override;
  file_identifier* identifier() override;
  const char16_t* name() override;
  const char16_t* display_name() override { return name(); }
  uint64_t size() override;
  uint32_t kind() override;
  int64_t write_time() override;
  int64_t creation_time() override;
  int64_t access_time() override;
  int32_t attributes() override;
  bool is_hidden() override;
  uint32_t children_hint() override;

  const ItemIdList& item() const { return item_; }
  const ItemIdList& parent_list() const { return parent_; }

protected:
  void set_item(ItemIdList item);
  bool onItem() const { return succeeded() && !item_.empty(); }
  bool statItem(struct stat& st);
  ItemIdList parent_;
  ItemIdList item_;
  std::u16string name_;
};

// Walks every item of a folder.
class win32_shell_dir::normal_iterator : public win32_shell_dir::iterator {
public:
  explicit normal_iterator(const ItemIdList& folder);
  void next() override;

private:
  std::vector<ItemIdList> items_;
  size_t next_ = 0;
};

} // namespace Processor
