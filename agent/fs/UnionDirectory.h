#pragma once
// A union directory: an ordered list of member directories shown as one
// read-write directory. Lookups ask the members in order and the first that
// answers wins; writes go to the first member that succeeds; new files and
// directories go to the first member; removing a file removes it from every
// member; a listing walks the members one after the other.
#include "agent/core/CriticalSection.h"
#include "agent/fs/DirectoryEntries.h"

#include <memory>
#include <mutex>

namespace Processor {

class list_union_dir;

// Forwards the members' changes to the union's own notification.
class union_dir_notification : public i_dir::notification {
public:
  explicit union_dir_notification(list_union_dir* owner) : union_(owner) {}
  void changed(i_dir* dir) override;
  // The union is going: later changes reach nobody.
  void detach();

private:
  Common::CriticalSection lock_;
  list_union_dir* union_;
};

// Where a rewrite that fails at its close leaves its error: the union that
// made the file, as long as it is there.
class union_close_report {
public:
  explicit union_close_report(list_union_dir* owner) : union_(owner) {}
  void tell(Common::Error&& failure);
  void detach();

private:
  std::mutex lock_;
  list_union_dir* union_;
};

// What union identifiers and iterators hold: a member's node and the list.
class list_union_dir_object {
public:
  list_union_dir_object(dir_list::node* node, dir_list* list);
  list_union_dir_object(const list_union_dir_object&) = delete;
  list_union_dir_object& operator=(const list_union_dir_object&) = delete;
  virtual ~list_union_dir_object();

  dir_list::node* node() const { return node_; }
  dir_list* members() const { return list_; }

protected:
  dir_list::node* node_;
  dir_list* list_;
};

class list_union_dir_id : public file_identifier, public list_union_dir_object {
public:
  // Takes ownership of the member's identifier.
  list_union_dir_id(dir_list::node* node, dir_list* list, file_identifier* member);
  ~list_union_dir_id() override;
  file_identifier* clone() const override;
  const file_identifier* member_id() const { return member_; }

private:
  file_identifier* member_;
};

class list_union_dir_iter : public i_dir::iterator, public list_union_dir_object {
public:
  explicit list_union_dir_iter(dir_list* list);
  ~list_union_dir_iter() override;

  void next() override;
  file_identifier* identifier() override;
  const char16_t* name() override;
  const char16_t* short_name() override;
  const char16_t* display_name() override;
  uint64_t size() override;
  uint64_t allocated_size() override;
  uint32_t kind() override;
  int64_t write_time() override;
  int64_t creation_time() override;
  int64_t access_time() override;
  int32_t attributes() override;
  int32_t reserved14() override;
  bool is_hidden() override;
  int32_t reserved16() override;
  int32_t reserved17() override;
  const void* owner() override;
  uint32_t link_count() override;
  const void* reserved20() override;
  const void* reserved21() override;
  uint32_t children_hint() override;

  i_dir::iterator* member_iterator() const { return member_; }

private:
  void moveIn(file_object& from) { setError(from.resetError()); }
  i_dir::iterator* member_ = nullptr;
};

class list_union_dir : public rio_dir {
public:
  // Takes a reference on `members` (null allowed). The two sources stand in
  // when create_rw and make_dir are given none.
  list_union_dir(dir_list* members, const security_source* createDefault, const security_source* makeDirDefault);
  ~list_union_dir() override;

  // A new union over the same members without the defaults; null when out of memory.
  list_union_dir* copy();
  dir_list* members() const { return list_; }

  ri_file* open_read(const file_identifier* id, bool share) override;
  ri_file* open_read(iterator* it, bool share) override;
  ri_file* open_read(const char16_t* name, bool share) override;
  i_dir* open_dir(const file_identifier* id) override;
  i_dir* open_dir(iterator* it) override;
  i_dir* open_dir(const char16_t* name) override;
  i_dir* open_parent(const char16_t** path) override;
  i_dir* open_special(uint32_t kind) override;
  iterator* find(const file_identifier* id) override;
  iterator* find(const char16_t* name) override;
  iterator* list() override;
  iterator* self_entry() override;
  const char16_t* path() override;
  int relation(i_dir* other) override;
  int compare(const file_identifier* a, const file_identifier* b) override;
  uint32_t kind() override;
  void free_space(uint64_t& total, uint64_t& free, uint64_t& available) override;
  void volume_info(char16_t* label, uint32_t capacity) override;
  bool is_separator(char16_t c) override;
  char16_t separator() override;
  void set_notification(notification* n) override;
  void rearm_notification() override;

  using o_dir::open_write;
  ro_file* open_write(const char16_t* name, bool share) override;
  void remove_file(const char16_t* name) override;
  void move(const char16_t* from, const char16_t* to) override;
  void hard_link(const char16_t* link, const char16_t* existing) override;
  void make_junction(const char16_t* junction, const char16_t* target, const void* unused1, uint32_t unused2) override;
  void make_dir(const char16_t* name, const security_source* security) override;
  void remove_dir(const char16_t* name) override;
  void set_security(const char16_t* name, const security_source* security) override;
  void set_attributes(const char16_t* name, uint32_t attributes) override;

  ro_file* open_write(const file_identifier* id, bool share) override;
  ro_file* open_write(iterator* it, bool share) override;
  rio_file* open_rw(const file_identifier* id, bool share) override;
  rio_file* open_rw(iterator* it, bool share) override;
  rio_file* open_rw(const char16_t* name, bool share) override;
  rio_file* create_rw(const char16_t* name, bool share, const security_source* security) override;

  void control(control_request* request) override;

private:
  friend class union_dir_notification;
  template <class F> auto firstAnswer(F call) -> decltype(call(static_cast<rio_dir*>(nullptr)));
  template <class F> void firstSuccess(F call);
  template <class F, class G>
  auto byIdentifier(const file_identifier* id, F onMember, G onAll) -> decltype(onAll());
  template <class F, class G> auto byIterator(iterator* it, F onMember, G onAll) -> decltype(onAll());
  i_dir* toUnion(i_dir* opened);
  rio_dir* firstEntry() const;
  void moveIn(file_object& from) { setError(from.resetError()); }
  bool start(uint32_t site);
  // Removes `name` from every member (but `except`); true when one did.
  bool removeEverywhere(const char16_t* name, rio_dir* except);

  dir_list* list_;
  const security_source* createDefault_;
  const security_source* makeDirDefault_;
  Common::CriticalSection lock_;
  notification* notification_ = nullptr;
  union_dir_notification* forwarder_;
  std::shared_ptr<union_close_report> closeReport_;
};

} // namespace Processor
