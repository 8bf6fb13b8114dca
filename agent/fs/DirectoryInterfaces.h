#pragma once
// The directory interfaces: i_dir reads, o_dir writes, rio_dir is both. One
// directory object has one last error (file_object is a virtual base).
// Objects a directory hands out are new and owned by the caller; a null
// answer means failure, and the reason is the asked directory's last error.
#include "agent/fs/FileObject.h"

#include <atomic>
#include <cstdint>

namespace Processor {

class ri_file;
class ro_file;
class rio_file;
class win32_nocache_file;
class file_identifier;

// Entry kinds: of directories, of iterator entries and of special places.
enum : uint32_t {
  kEntryFile = 0,
  kEntryFileLink = 5,
  kEntryShellLink = 6,
  kEntryDirectory = 128,
  kEntryRemovableDrive = 130,
  kEntryFixedDrive = 131,
  kEntryRemoteDrive = 132,
  kEntryCdromDrive = 133,
  kEntryRamDisk = 136,
  kEntryUnknown = 137,
  kEntryComputer = 138,
  kEntryNetwork = 139,
  kEntryServer = 141,
  kEntryShare = 142,
  kEntryCommonAppData = 143,
  kEntryAppData = 144,
  kEntryLocalAppData = 145,
  kEntryDocuments = 147,
  kEntryDesktop = 148,
  kEntryTemporary = 149,
  kEntryJunction = 150,
  kEntryDirectoryLink = 151,
};

// Supplies the security attributes for creating a file or directory. On this
// system the attributes are a security_attributes record (below).
struct security_source {
  uint32_t number;
  void* (*acquire)(const security_source* source);
  uint32_t (*check)(void* attributes);
  void (*release)(void* attributes);
};

// What a security source hands out here: the mode and owner of a new entry.
struct security_attributes {
  uint32_t mode = 0600;      // permission bits of a new file (directories add x where r is set)
  int64_t owner = -1;        // uid to give the entry, -1 = the process's
  int64_t group = -1;        // gid, -1 = the process's
  uint32_t error = 0;        // the Win32 error met while building them
};

// The directory and identifier of resolve and parse.
struct dir_pair;

class i_dir : public virtual file_object {
public:
  class iterator;
  class notification;

  virtual ri_file* open_read(const file_identifier* id, bool share) = 0;
  virtual ri_file* open_read(iterator* it, bool share) = 0;
  virtual ri_file* open_read(const char16_t* name, bool share) = 0;
  virtual i_dir* open_dir(const file_identifier* id) = 0;
  virtual i_dir* open_dir(iterator* it) = 0;
  virtual i_dir* open_dir(const char16_t* name) = 0;
  // Opens the directory part of *path and moves *path to the last component.
  virtual i_dir* open_parent(const char16_t** path) = 0;
  virtual i_dir* fs_dir() { return nullptr; }
  virtual i_dir* open_special(uint32_t kind);
  virtual iterator* find(const file_identifier* id) = 0;
  virtual iterator* find(const char16_t* name) = 0;
  virtual iterator* list() = 0;
  virtual iterator* self_entry() = 0;
  // Owned by the directory, valid until the next call or its destruction.
  virtual const char16_t* path() = 0;
  // 0 same place, 1 the other lies inside this one, 2 unrelated.
  virtual int relation(i_dir* other) = 0;
  virtual int compare(const file_identifier* a, const file_identifier* b) = 0;
  virtual uint32_t kind() { return kEntryUnknown; }
  virtual void free_space(uint64_t& total, uint64_t& free, uint64_t& available);
  virtual void volume_info(char16_t* label, uint32_t capacity);
  virtual bool is_separator(char16_t c) { return c == u'/' || c == u'\\'; }
  virtual char16_t separator() { return u'\\'; }
  virtual bool ignore_case() { return false; }
  // Replaces the notification (null removes it); the directory keeps a reference.
  virtual void set_notification(notification* n);
  // Arms the watch again after a delivered change.
  virtual void rearm_notification() {}
  virtual void resolve(dir_pair& out, const file_identifier* id, uint32_t flags);
  virtual const void* absolute_id(const file_identifier*, bool) { return nullptr; }
  virtual void parse(dir_pair& out, const void* itemIdList);
  virtual void* shell_folder() { return nullptr; }

  void control(control_request* request) override;
};

struct dir_pair {
  i_dir* dir = nullptr;
  file_identifier* id = nullptr;
};

class si_dir : public i_dir {
public:
  i_dir* open_special(uint32_t kind) override;
};

class ri_dir : public si_dir {
public:
  i_dir* open_special(uint32_t kind) override;
};

class o_dir : public virtual file_object {
public:
  virtual ro_file* open_write(const char16_t* name, bool share) = 0;
  virtual void remove_file(const char16_t* name) = 0;
  virtual void move(const char16_t* from, const char16_t* to) = 0;
  // Puts `from` in the place of `to` in one step, `to` existing or not, and
  // makes the new name durable. Directories that cannot do it in one step
  // only move (and fail on an existing `to`).
  virtual void replace(const char16_t* from, const char16_t* to) { move(from, to); }
  virtual void hard_link(const char16_t* link, const char16_t* existing);
  virtual void make_junction(const char16_t* junction, const char16_t* target, const void* unused1, uint32_t unused2);
  virtual void make_dir(const char16_t* name, const security_source* security) = 0;
  virtual void remove_dir(const char16_t* name) = 0;
  virtual void set_security(const char16_t* name, const security_source* security);
  virtual void set_attributes(const char16_t* name, uint32_t attributes);
  virtual void reserved9(const void*, const void*);
  virtual void reserved10(const void*, const void*, const void*);
  virtual void reserved11(const void*, const void*, const void*, const void*, const void*);
  // Output views; rio_dir binds them to its input operations.
  virtual ro_file* create_rw_view(const char16_t* name, bool share, const security_source* security) = 0;
  virtual o_dir* open_dir_view(const char16_t* name) = 0;
  virtual o_dir* open_parent_view(const char16_t** path) = 0;

  void control(control_request* request) override;
};

class ro_dir : public o_dir {};

class rio_dir : public ri_dir, public ro_dir {
public:
  using ri_dir::open_dir;
  using ri_dir::open_parent;
  using ri_dir::control;

  virtual ro_file* open_write(const file_identifier* id, bool share) = 0;
  virtual ro_file* open_write(iterator* it, bool share) = 0;
  using o_dir::open_write;
  virtual rio_file* open_rw(const file_identifier* id, bool share) = 0;
  virtual rio_file* open_rw(iterator* it, bool share) = 0;
  virtual rio_file* open_rw(const char16_t* name, bool share) = 0;
  // Created or truncated.
  virtual rio_file* create_rw(const char16_t* name, bool share, const security_source* security) = 0;
  // Created only when the name is free ("already exists" otherwise);
  // directories that cannot tell answer "not supported".
  virtual rio_file* create_new_rw(const char16_t* name, bool share, const security_source* security);

  i_dir* fs_dir() override { return open_dir(u"."); }
  ro_file* create_rw_view(const char16_t* name, bool share, const security_source* security) override;
  o_dir* open_dir_view(const char16_t* name) override;
  o_dir* open_parent_view(const char16_t** path) override;
  void control(control_request* request) override;
};

// The output view of a directory that an i_dir answer stands for (null stays null).
o_dir* output_view(i_dir* dir);
// The read-write directory an answer stands for, or null.
rio_dir* rio_view(i_dir* dir);

// Unbuffered files of a directory's volume.
class nocache_dir : public virtual file_object {
public:
  virtual win32_nocache_file* create_nocache_file(const char16_t* name) = 0;
  virtual uint32_t sector_size() = 0;
};

// A change callback with its own reference count (1 when made).
class i_dir::notification {
public:
  notification() = default;
  notification(const notification&) = delete;
  notification& operator=(const notification&) = delete;
  // A change happened in the folder `dir` names; dir is valid during the call only.
  virtual void changed(i_dir* dir) = 0;
  void add_ref() { refs_.fetch_add(1); }
  void release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

protected:
  virtual ~notification() = default;

private:
  std::atomic<int32_t> refs_{1};
};

// The member list of a union directory.
class dir_list {
public:
  struct node {
    node* next = nullptr;
    node* previous = nullptr;
    rio_dir* dir = nullptr;
  };
  dir_list() = default;
  dir_list(const dir_list&) = delete;
  dir_list& operator=(const dir_list&) = delete;

  // Only while the count is 0; the list owns the directory from then on.
  // False when the call changed nothing: the caller still owns the directory.
  bool append(rio_dir* dir);
  void add_ref() { refs_.fetch_add(1); }
  // At 0 every member is deleted, tail first, then the list itself.
  void release();
  node* first() const { return first_; }
  node* last() const { return last_; }
  int32_t references() const { return refs_.load(); }

private:
  ~dir_list() = default;
  node* first_ = nullptr;
  node* last_ = nullptr;
  std::atomic<int32_t> refs_{0};
};

} // namespace Processor
