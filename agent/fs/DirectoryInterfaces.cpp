/*
 * Supplies the fallback behaviour of the directory interfaces: an optional operation that a
 * concrete directory does not override records "not supported" as its last error and answers null
 * where it returns a pointer. It also turns input directories into output or read-write views, and
 * implements the member list of a union directory, which is filled first and then shared by
 * reference count.
 */
#include "agent/fs/DirectoryInterfaces.h"

#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/FileInterfaces.h"

#include <new>

namespace Processor {

namespace {
// The second number given to fsTag differs at each place below, so an error tells which default
// raised it; a new default needs its own.
constexpr uint32_t kSource = 0x9f5a0102;
}

i_dir* i_dir::open_special(uint32_t) {
  setError(fsTag(kSource, 1), kFsNotSupported);
  return nullptr;
}

i_dir* si_dir::open_special(uint32_t) {
  setError(fsTag(kSource, 2), kFsNotSupported);
  return nullptr;
}

i_dir* ri_dir::open_special(uint32_t) {
  setError(fsTag(kSource, 3), kFsNotSupported);
  return nullptr;
}

void i_dir::free_space(uint64_t& total, uint64_t& free, uint64_t& available) {
  total = free = available = 0;
  setError(fsTag(kSource, 4), kFsNotSupported);
}

void i_dir::volume_info(char16_t* label, uint32_t capacity) {
  if (capacity != 0 && label) label[0] = 0;
  setError(fsTag(kSource, 5), kFsNotSupported);
}

void i_dir::set_notification(notification*) { setError(fsTag(kSource, 6), kFsNotSupported); }

// The caller owns both results. A null id gives the directory alone; if cloning fails the
// directory is deleted too, so no half-filled pair is left.
void i_dir::resolve(dir_pair& out, const file_identifier* id, uint32_t) {
  out.dir = open_dir(u".");
  out.id = nullptr;
  if (failed() || !id) return;
  out.id = id->clone();
  if (!out.id) {
    delete out.dir;
    out.dir = nullptr;
    setError(fsTag(kSource, 7), kFsNoMemory);
  }
}

// Sets no error, so callers must test out.dir.
void i_dir::parse(dir_pair& out, const void*) {
  out.dir = nullptr;
  out.id = nullptr;
}

void i_dir::control(control_request*) { setError(fsTag(kSource, 8), kFsNotSupported); }

void o_dir::hard_link(const char16_t*, const char16_t*) { setError(fsTag(kSource, 9), kFsNotSupported); }
void o_dir::make_junction(const char16_t*, const char16_t*, const void*, uint32_t) {
  setError(fsTag(kSource, 10), kFsNotSupported);
}
void o_dir::set_security(const char16_t*, const security_source*) { setError(fsTag(kSource, 11), kFsNotSupported); }
void o_dir::set_attributes(const char16_t*, uint32_t) { setError(fsTag(kSource, 12), kFsNotSupported); }
void o_dir::reserved9(const void*, const void*) { setError(fsTag(kSource, 13), kFsNotSupported); }
void o_dir::reserved10(const void*, const void*, const void*) { setError(fsTag(kSource, 14), kFsNotSupported); }
void o_dir::reserved11(const void*, const void*, const void*, const void*, const void*) {
  setError(fsTag(kSource, 15), kFsNotSupported);
}
void o_dir::control(control_request*) { setError(fsTag(kSource, 16), kFsNotSupported); }

void rio_dir::control(control_request*) { setError(fsTag(kSource, 17), kFsNotSupported); }

rio_file* rio_dir::create_new_rw(const char16_t*, bool, const security_source*) {
  setError(fsTag(kSource, 40), kFsNotSupported);
  return nullptr;
}

ro_file* rio_dir::create_rw_view(const char16_t* name, bool share, const security_source* security) {
  rio_file* f = create_rw(name, share, security);
  return f ? static_cast<ro_file*>(f) : nullptr;
}

o_dir* rio_dir::open_dir_view(const char16_t* name) { return output_view(open_dir(name)); }

o_dir* rio_dir::open_parent_view(const char16_t** path) { return output_view(open_parent(path)); }

// Unlike output_view, this leaves dir alone when the cast fails; the caller still owns it.
rio_dir* rio_view(i_dir* dir) { return dynamic_cast<rio_dir*>(dir); }

// Takes over dir: it comes back as its output half or is deleted, so the caller must not touch it
// after a null answer. i_dir and o_dir are unrelated bases, so the cast across needs dynamic_cast.
o_dir* output_view(i_dir* dir) {
  if (!dir) return nullptr;
  if (auto* o = dynamic_cast<o_dir*>(dir)) return o;
  // A directory without an output half cannot be written through.
  delete dir;
  return nullptr;
}

bool dir_list::append(rio_dir* dir) {
  // Nodes are linked without a lock, so the list must be complete before the first add_ref()
  // shares it.
  if (refs_.load() != 0) return false;
  node* n = new (std::nothrow) node;
  if (!n) return false;
  n->dir = dir;
  n->previous = last_;
  if (last_)
    last_->next = n;
  else
    first_ = n;
  last_ = n;
  return true;
}

void dir_list::release() {
  // The count starts at 0, so each release() needs an earlier add_ref(). With members A and B, B
  // is unlinked and deleted first, and A is then both first and last while B's destructor runs.
  if (refs_.fetch_sub(1) != 1) return;
  while (last_) {
    node* n = last_;
    last_ = n->previous;
    if (last_)
      last_->next = nullptr;
    else
      first_ = nullptr;
    delete n->dir;
    delete n;
  }
  delete this;
}

} // namespace Processor
