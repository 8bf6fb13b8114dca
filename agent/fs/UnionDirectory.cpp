/*
 * Joins an ordered list of directories into one. A lookup by name asks the members in list order
 * until one answers, while identifiers and iterators handed out by the union remember their member
 * and go straight back to it. New files and directories go to the first member, and removing a
 * file goes to all of them. After a member call the union generally takes over that member's error
 * with moveIn, so its own error tells how the last attempt ended. A file made by create_rw is
 * written under a temporary name and takes its final name when it is closed, which may happen
 * after the union is gone; the shared close report and the reference-counted list allow for that.
 */
#include "agent/fs/UnionDirectory.h"

#include "agent/fs/FileInterfaces.h"

#include "agent/core/String.h"
#include "agent/core/Trace.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace Processor {

namespace {
constexpr uint32_t kSource = 0x46534233;  // this file's raising sites
} // namespace

// ---- forwarder --------------------------------------------------------------

void union_dir_notification::changed(i_dir*) {
  // The order is forwarder lock first, then the union's lock. Holding the first one through the
  // call makes detach() wait for a report in progress, so the union cannot go away under it.
  Common::CriticalSection::Guard guard(lock_);
  if (!union_) return;
  Common::CriticalSection::Guard unionGuard(union_->lock_);
  // The listener is told of the union, not of the member that changed.
  if (union_->notification_) union_->notification_->changed(union_);
}

void union_dir_notification::detach() {
  // Once this returns, a member that still holds the forwarder can call it without reaching the
  // union.
  Common::CriticalSection::Guard guard(lock_);
  union_ = nullptr;
}

// ---- identifiers and iterators ---------------------------------------------

list_union_dir_object::list_union_dir_object(dir_list::node* node, dir_list* list) : node_(node), list_(list) {
  // The reference keeps node_ pointing into a live list even when the union that made this object
  // has been deleted.
  if (list_) list_->add_ref();
}

list_union_dir_object::~list_union_dir_object() {
  if (list_) list_->release();
}

list_union_dir_id::list_union_dir_id(dir_list::node* node, dir_list* list, file_identifier* member)
    : list_union_dir_object(node, list), member_(member) {}

list_union_dir_id::~list_union_dir_id() { delete member_; }

file_identifier* list_union_dir_id::clone() const {
  if (!member_) return nullptr;
  // The copy shares node and list but owns a member identifier of its own, since each wrapper
  // deletes its own in the destructor.
  file_identifier* copy = member_->clone();
  if (!copy) return nullptr;
  auto* id = new (std::nothrow) list_union_dir_id(node_, list_, copy);
  if (!id) delete copy;
  return id;
}

list_union_dir_iter::list_union_dir_iter(dir_list* list) : list_union_dir_object(nullptr, list) {}

list_union_dir_iter::~list_union_dir_iter() { delete member_; }

// Walks the members one after another without merging: a name held by two members is shown twice.
// With members A holding x and B holding y, the first call opens A's list and stands on x, the
// second meets A's end, opens B's list and stands on y, and the third ends with B's end-of-file
// error.
void list_union_dir_iter::next() {
  setError(fsTag(kSource, 1), kFsNotFound);
  if (member_) {
    member_->next();
    moveIn(*member_);
  } else {
    node_ = nullptr;  // before the first member
  }
  for (;;) {
    // Only end of file leads on to the next member. Another error stops the walk here, so the
    // caller sees it instead of a listing that silently lacks a member's entries.
    if (member_ && (succeeded() || errorCode() != kFsEndOfFile)) return;
    node_ = node_ ? node_->next : (list_ ? list_->first() : nullptr);
    if (!node_ || !node_->dir) return;
    delete member_;
    member_ = node_->dir->list();
    if (member_)
      moveIn(*member_);
    else
      moveIn(*node_->dir);
  }
}

file_identifier* list_union_dir_iter::identifier() {
  if (!member_) return nullptr;
  file_identifier* id = member_->identifier();
  if (!id) return nullptr;
  // The wrapper records the node, which lets byIdentifier send the identifier back to the member
  // it came from. It takes ownership of the inner identifier, so that one is deleted only when the
  // wrapper could not be made.
  auto* wrapped = new (std::nothrow) list_union_dir_id(node_, list_, id);
  if (!wrapped) delete id;
  return wrapped;
}

// The getters from here on answer for the member iterator. Without one, as in a union with no
// members, they give neutral values: null, 0, false, -1 for the attribute-like ones and 1 for the
// link count.
const char16_t* list_union_dir_iter::name() { return member_ ? member_->name() : nullptr; }
const char16_t* list_union_dir_iter::short_name() { return member_ ? member_->short_name() : nullptr; }
const char16_t* list_union_dir_iter::display_name() { return member_ ? member_->display_name() : nullptr; }
uint64_t list_union_dir_iter::size() { return member_ ? member_->size() : 0; }
uint64_t list_union_dir_iter::allocated_size() { return member_ ? member_->allocated_size() : 0; }
uint32_t list_union_dir_iter::kind() { return member_ ? member_->kind() : 0; }
int64_t list_union_dir_iter::write_time() { return member_ ? member_->write_time() : 0; }
int64_t list_union_dir_iter::creation_time() { return member_ ? member_->creation_time() : 0; }
int64_t list_union_dir_iter::access_time() { return member_ ? member_->access_time() : 0; }
int32_t list_union_dir_iter::attributes() { return member_ ? member_->attributes() : -1; }
int32_t list_union_dir_iter::reserved14() { return member_ ? member_->reserved14() : -1; }
bool list_union_dir_iter::is_hidden() { return member_ ? member_->is_hidden() : false; }
int32_t list_union_dir_iter::reserved16() { return member_ ? member_->reserved16() : -1; }
int32_t list_union_dir_iter::reserved17() { return member_ ? member_->reserved17() : -1; }
const void* list_union_dir_iter::owner() { return member_ ? member_->owner() : nullptr; }
uint32_t list_union_dir_iter::link_count() { return member_ ? member_->link_count() : 1; }
const void* list_union_dir_iter::reserved20() { return member_ ? member_->reserved20() : nullptr; }
const void* list_union_dir_iter::reserved21() { return member_ ? member_->reserved21() : nullptr; }
uint32_t list_union_dir_iter::children_hint() { return member_ ? member_->children_hint() : 0; }

// ---- the union ----------------------------------------------------------------

list_union_dir::list_union_dir(dir_list* members, const security_source* createDefault,
                               const security_source* makeDirDefault)
    : list_(members), createDefault_(createDefault), makeDirDefault_(makeDirDefault),
      forwarder_(new union_dir_notification(this)), closeReport_(std::make_shared<union_close_report>(this)) {
  if (list_) list_->add_ref();
}

list_union_dir::~list_union_dir() {
  // The listener goes first because taking the forwarder out of the members needs the list. The
  // two detach calls then cut off the objects that may outlive the union: the forwarder, and the
  // close report shared with files still open.
  set_notification(nullptr);
  if (list_) list_->release();
  forwarder_->detach();
  forwarder_->release();
  closeReport_->detach();
}

// The copy shares the member list but carries neither the creation defaults nor the listener.
list_union_dir* list_union_dir::copy() { return new (std::nothrow) list_union_dir(list_, nullptr, nullptr); }

bool list_union_dir::start(uint32_t site) {
  // Not found is set in advance, so it is the answer when no member is there to be asked; the
  // first moveIn replaces it. The site number differs from call to call and so tells which
  // operation raised the error.
  setError(fsTag(kSource, site), kFsNotFound);
  return list_ != nullptr;
}

rio_dir* list_union_dir::firstEntry() const {
  // Looks at the first node alone: if that node has no directory the result is null, whereas the
  // loops over members skip such a node.
  return list_ && list_->first() ? list_->first()->dir : nullptr;
}

template <class F>
auto list_union_dir::firstAnswer(F call) -> decltype(call(static_cast<rio_dir*>(nullptr))) {
  // The error is taken over before the answer is tested, so after a complete failure the union
  // holds the error of the last member asked. If A says not found and B says access denied, the
  // caller sees access denied.
  for (dir_list::node* n = list_ ? list_->first() : nullptr; n; n = n->next) {
    if (!n->dir) continue;
    auto answer = call(n->dir);
    moveIn(*n->dir);
    if (answer) return answer;
  }
  return {};
}

template <class F> void list_union_dir::firstSuccess(F call) {
  // For calls that return nothing, success is read from the error just moved in. The walk ends at
  // the first member that succeeds, so the same name in later members is left as it is.
  for (dir_list::node* n = list_ ? list_->first() : nullptr; n; n = n->next) {
    if (!n->dir) continue;
    call(n->dir);
    moveIn(*n->dir);
    if (succeeded()) return;
  }
}

template <class F, class G>
auto list_union_dir::byIdentifier(const file_identifier* id, F onMember, G onAll) -> decltype(onAll()) {
  // An identifier made by the union goes to its own member alone, and a failure there is not
  // retried elsewhere. A foreign or null identifier fails the cast and is offered to each member
  // in turn.
  if (auto* own = dynamic_cast<const list_union_dir_id*>(id)) {
    rio_dir* member = own->node() ? own->node()->dir : nullptr;
    if (!member) return {};
    auto answer = onMember(member, own->member_id());
    moveIn(*member);
    return answer;
  }
  return onAll();
}

template <class F, class G>
auto list_union_dir::byIterator(iterator* it, F onMember, G onAll) -> decltype(onAll()) {
  // Same rule as for identifiers: the union's own iterator is unwrapped and given to the member it
  // stands in, since another member could not interpret it.
  if (auto* own = dynamic_cast<list_union_dir_iter*>(it)) {
    rio_dir* member = own->node() ? own->node()->dir : nullptr;
    if (!member) return {};
    auto answer = onMember(member, own->member_iterator());
    moveIn(*member);
    return answer;
  }
  return onAll();
}

// Takes ownership of `opened`. When a member reports relation 0, meaning the same place, the plain
// directory is replaced by a union over the whole list. Opening "." or coming back up to a
// member's folder thus keeps all members in view instead of narrowing to one.
i_dir* list_union_dir::toUnion(i_dir* opened) {
  if (!opened || !list_) return opened;
  for (dir_list::node* n = list_->first(); n; n = n->next) {
    if (!n->dir) continue;
    int r = n->dir->relation(opened);
    // The comparison was only a question, so its error is not left on the member.
    n->dir->resetError();
    if (r == 0) {
      delete opened;
      list_union_dir* again = copy();
      if (!again) setError(fsTag(kSource, 2), kFsNoMemory);
      return again;
    }
  }
  return opened;
}

ri_file* list_union_dir::open_read(const file_identifier* id, bool share) {
  if (!start(3)) return nullptr;
  return byIdentifier(
      id, [&](rio_dir* m, const file_identifier* mid) { return m->open_read(mid, share); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_read(id, share); }); });
}

ri_file* list_union_dir::open_read(iterator* it, bool share) {
  if (!start(4)) return nullptr;
  return byIterator(
      it, [&](rio_dir* m, iterator* mit) { return m->open_read(mit, share); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_read(it, share); }); });
}

ri_file* list_union_dir::open_read(const char16_t* name, bool share) {
  if (!start(5)) return nullptr;
  return firstAnswer([&](rio_dir* m) { return m->open_read(name, share); });
}

i_dir* list_union_dir::open_dir(const file_identifier* id) {
  if (!start(6)) return nullptr;
  return toUnion(byIdentifier(
      id, [&](rio_dir* m, const file_identifier* mid) { return m->open_dir(mid); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_dir(id); }); }));
}

i_dir* list_union_dir::open_dir(iterator* it) {
  if (!start(7)) return nullptr;
  return toUnion(byIterator(
      it, [&](rio_dir* m, iterator* mit) { return m->open_dir(mit); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_dir(it); }); }));
}

i_dir* list_union_dir::open_dir(const char16_t* name) {
  if (!start(8)) return nullptr;
  // The first member whose directory of that name can be listed.
  for (dir_list::node* n = list_->first(); n; n = n->next) {
    if (!n->dir) continue;
    i_dir* opened = n->dir->open_dir(name);
    moveIn(*n->dir);
    if (!opened) continue;
    // The iterator serves only as a test and is deleted at once. A directory that opens but gives
    // no list is passed over, so a later member's directory of that name gets its chance.
    iterator* it = opened->list();
    moveIn(*opened);
    if (it) {
      delete it;
      return toUnion(opened);
    }
    delete opened;
  }
  return nullptr;
}

i_dir* list_union_dir::open_parent(const char16_t** path) {
  if (!start(9)) return nullptr;
  return toUnion(firstAnswer([&](rio_dir* m) { return m->open_parent(path); }));
}

i_dir* list_union_dir::open_special(uint32_t kind) {
  if (!start(10)) return nullptr;
  return toUnion(firstAnswer([&](rio_dir* m) { return m->open_special(kind); }));
}

i_dir::iterator* list_union_dir::find(const file_identifier* id) {
  if (!start(11)) return nullptr;
  return byIdentifier(
      id, [&](rio_dir* m, const file_identifier* mid) { return m->find(mid); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->find(id); }); });
}

i_dir::iterator* list_union_dir::find(const char16_t* name) {
  if (!start(12)) return nullptr;
  return firstAnswer([&](rio_dir* m) { return m->find(name); });
}

i_dir::iterator* list_union_dir::list() {
  if (!start(13)) return nullptr;
  auto* it = new (std::nothrow) list_union_dir_iter(list_);
  if (!it) {
    setError(fsTag(kSource, 14), kFsNoMemory);
    return nullptr;
  }
  // A new iterator stands before the first entry, and this call puts it on one. From then on
  // errors belong to the iterator, so the union's own is cleared: an empty union gives a non-null
  // iterator that has not succeeded.
  it->next();
  clearError();
  return it;
}

i_dir::iterator* list_union_dir::self_entry() {
  if (!start(15)) return nullptr;
  return firstAnswer([&](rio_dir* m) { return m->self_entry(); });
}

const char16_t* list_union_dir::path() {
  if (!start(16)) return nullptr;
  return firstAnswer([&](rio_dir* m) { return m->path(); });
}

int list_union_dir::relation(i_dir* other) {
  setError(fsTag(kSource, 17), kFsNotFound);
  if (!list_ || !other) return 2;
  // Two unions are the same only when their members match pair by pair, in order and in number: A,
  // B against B, A gives 2, and so does A against A, B.
  if (auto* u = dynamic_cast<list_union_dir*>(other)) {
    if (!u->list_) return 2;
    dir_list::node* a = list_->first();
    dir_list::node* b = u->list_->first();
    for (; a && b; a = a->next, b = b->next) {
      if (!a->dir) {
        if (b->dir) return 2;
        continue;
      }
      int r = a->dir->relation(b->dir);
      moveIn(*a->dir);
      if (r != 0) return 2;
    }
    return (!a && !b) ? 0 : 2;
  }
  // Against a plain directory the answer is 1 as soon as one member says 1, and otherwise 2. It is
  // never 0, not even when `other` is the place of one of the members.
  int answer = 2;
  for (dir_list::node* n = list_->first(); n; n = n->next) {
    if (!n->dir) continue;
    int r = n->dir->relation(other);
    moveIn(*n->dir);
    if (r == 1) {
      answer = 1;
      break;
    }
  }
  return answer;
}

int list_union_dir::compare(const file_identifier* a, const file_identifier* b) {
  setError(fsTag(kSource, 18), kFsNotFound);
  auto* ua = dynamic_cast<const list_union_dir_id*>(a);
  auto* ub = dynamic_cast<const list_union_dir_id*>(b);
  // Identifiers that the union did not make carry no member to compare by: two of them count as
  // equal, and one of them ranks below a union identifier. Missing nodes and missing directories
  // are ranked the same way below.
  if (!ua && !ub) return 0;
  if (!ub) return 1;
  if (!ua) return -1;
  if (!ua->node() && !ub->node()) return 0;
  if (!ub->node()) return 1;
  if (!ua->node()) return -1;
  rio_dir* ma = ua->node()->dir;
  rio_dir* mb = ub->node()->dir;
  if (!ma && !mb) return 0;
  if (!mb) return 1;
  if (!ma) return -1;
  int r = ma->relation(mb);
  moveIn(*ma);
  if (r != 0) return 1;
  // Reached only when both members are the same place, possibly under two different nodes, so that
  // member can judge both inner identifiers.
  int answer = ma->compare(ua->member_id(), ub->member_id());
  moveIn(*ma);
  return answer;
}

uint32_t list_union_dir::kind() {
  rio_dir* first = firstEntry();
  if (!first) return kEntryUnknown;
  uint32_t k = first->kind();
  moveIn(*first);
  return k;
}

void list_union_dir::free_space(uint64_t& total, uint64_t& free, uint64_t& available) {
  // The base class answers first, and its values stand when there is no first member to overwrite
  // them.
  i_dir::free_space(total, free, available);
  if (rio_dir* first = firstEntry()) {
    first->free_space(total, free, available);
    moveIn(*first);
  }
}

void list_union_dir::volume_info(char16_t* label, uint32_t capacity) {
  i_dir::volume_info(label, capacity);
  if (rio_dir* first = firstEntry()) {
    first->volume_info(label, capacity);
    moveIn(*first);
  }
}

bool list_union_dir::is_separator(char16_t c) {
  rio_dir* first = firstEntry();
  // Without a first member both slashes count as separators, while separator() then gives the
  // backslash.
  return first ? first->is_separator(c) : (c == u'/' || c == u'\\');
}

char16_t list_union_dir::separator() {
  rio_dir* first = firstEntry();
  return first ? first->separator() : u'\\';
}

void list_union_dir::set_notification(notification* n) {
  // The members let go of the forwarder before the old listener is released, and the release
  // happens under the lock that changed() takes, so a report cannot meet a listener that is going
  // away. The old reference is dropped before a new one is taken: a caller that sets the same
  // listener again must hold a reference of its own.
  if (notification_) {
    for (dir_list::node* m = list_ ? list_->first() : nullptr; m; m = m->next) {
      if (!m->dir) continue;
      Common::Error keep = resetError();
      m->dir->set_notification(nullptr);
      m->dir->resetError();
      setError(std::move(keep));
    }
    Common::CriticalSection::Guard guard(lock_);
    notification_->release();
    notification_ = nullptr;
  }
  if (!n) return;
  {
    // The listener is in place before a member gets the forwarder, so a change reported at once
    // already has someone to reach.
    Common::CriticalSection::Guard guard(lock_);
    n->add_ref();
    notification_ = n;
  }
  for (dir_list::node* m = list_ ? list_->first() : nullptr; m; m = m->next) {
    if (!m->dir) continue;
    m->dir->set_notification(forwarder_);
    m->dir->resetError();
  }
}

void list_union_dir::rearm_notification() {
  for (dir_list::node* m = list_ ? list_->first() : nullptr; m; m = m->next)
    if (m->dir) m->dir->rearm_notification();
}

ro_file* list_union_dir::open_write(const char16_t* name, bool share) {
  if (!start(19)) return nullptr;
  return firstAnswer([&](rio_dir* m) { return m->open_write(name, share); });
}

bool list_union_dir::removeEverywhere(const char16_t* name, rio_dir* except) {
  // `asked` is the name given to each member. It is normally the whole name: "sub\a.txt" is cut at
  // index 3, and if "sub" is no member's own place, each member is asked for "sub\a.txt". If the
  // folder part is a member's own place, only "a.txt" is asked for, so that the copies in the
  // other members are found too.
  std::u16string whole(name);
  std::u16string asked = whole;
  size_t cut = std::u16string::npos;
  for (size_t i = whole.size(); i-- > 0;) {
    if (is_separator(whole[i])) {
      cut = i;
      break;
    }
  }
  if (cut != std::u16string::npos) {
    std::u16string folder = whole.substr(0, cut);
    i_dir* opened = open_dir(folder.c_str());
    // The error of the failed open_dir stays on the union, and remove_file passes it on.
    if (!opened) return false;
    bool same = false;
    for (dir_list::node* n = list_->first(); n && !same; n = n->next) {
      if (!n->dir) continue;
      same = n->dir->relation(opened) == 0;
      n->dir->resetError();
    }
    if (same) asked = whole.substr(cut + 1);
    delete opened;
  }
  bool removed = false;
  for (dir_list::node* n = list_->first(); n; n = n->next) {
    if (!n->dir || n->dir == except) continue;
    if (except) {
      // A member that is the kept one's place again would lose the kept file.
      bool same = n->dir->relation(except) == 0;
      n->dir->resetError();
      if (same) continue;
    }
    n->dir->remove_file(asked.c_str());
    // Failures of single members are dropped, because a name usually exists in only some of them;
    // one removal is enough for success.
    Common::Error e = n->dir->resetError();
    if (e.empty() || e.code() == 0) removed = true;
  }
  return removed;
}

void list_union_dir::remove_file(const char16_t* name) {
  if (!start(20) || !name || !*name) return;
  // Without a removal, an error already on the union is kept. Only when the folder was opened, and
  // the union therefore holds no error, does not found have to be set.
  if (removeEverywhere(name, nullptr)) clearError();
  else if (succeeded()) setError(fsTag(kSource, 21), kFsNotFound);
}

void list_union_dir::move(const char16_t* from, const char16_t* to) {
  if (!start(22)) return;
  firstSuccess([&](rio_dir* m) { m->move(from, to); });
}

void list_union_dir::hard_link(const char16_t* link, const char16_t* existing) {
  if (!start(23)) return;
  firstSuccess([&](rio_dir* m) { m->hard_link(link, existing); });
}

void list_union_dir::make_junction(const char16_t* junction, const char16_t* target, const void* unused1,
                                   uint32_t unused2) {
  if (!start(24)) return;
  firstSuccess([&](rio_dir* m) { m->make_junction(junction, target, unused1, unused2); });
}

void list_union_dir::make_dir(const char16_t* name, const security_source* security) {
  if (!start(25)) return;
  // Only the first member is asked, with no second try in the others. The default security applies
  // when the caller gives none.
  rio_dir* first = firstEntry();
  if (!first) return;
  first->make_dir(name, security ? security : makeDirDefault_);
  moveIn(*first);
}

void list_union_dir::remove_dir(const char16_t* name) {
  if (!start(26)) return;
  // Stops at the first member that removes the directory, unlike remove_file, which goes through
  // all of them.
  firstSuccess([&](rio_dir* m) { m->remove_dir(name); });
}

void list_union_dir::set_security(const char16_t* name, const security_source* security) {
  if (!start(27)) return;
  firstSuccess([&](rio_dir* m) { m->set_security(name, security); });
}

void list_union_dir::set_attributes(const char16_t* name, uint32_t attributes) {
  if (!start(28)) return;
  firstSuccess([&](rio_dir* m) { m->set_attributes(name, attributes); });
}

ro_file* list_union_dir::open_write(const file_identifier* id, bool share) {
  if (!start(29)) return nullptr;
  return byIdentifier(
      id, [&](rio_dir* m, const file_identifier* mid) { return m->open_write(mid, share); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_write(id, share); }); });
}

ro_file* list_union_dir::open_write(iterator* it, bool share) {
  if (!start(30)) return nullptr;
  return byIterator(
      it, [&](rio_dir* m, iterator* mit) { return m->open_write(mit, share); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_write(it, share); }); });
}

rio_file* list_union_dir::open_rw(const file_identifier* id, bool share) {
  if (!start(31)) return nullptr;
  return byIdentifier(
      id, [&](rio_dir* m, const file_identifier* mid) { return m->open_rw(mid, share); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_rw(id, share); }); });
}

rio_file* list_union_dir::open_rw(iterator* it, bool share) {
  if (!start(32)) return nullptr;
  return byIterator(
      it, [&](rio_dir* m, iterator* mit) { return m->open_rw(mit, share); },
      [&] { return firstAnswer([&](rio_dir* m) { return m->open_rw(it, share); }); });
}

rio_file* list_union_dir::open_rw(const char16_t* name, bool share) {
  if (!start(33)) return nullptr;
  // Gives the member's own file, so writes reach the existing file directly, without the temporary
  // and the replacement that create_rw uses.
  return firstAnswer([&](rio_dir* m) { return m->open_rw(name, share); });
}

namespace {

// How many names a rewrite tries before it gives up on a member that
// answers "already exists" to every one.
constexpr int kTemporaryTries = 16;

// The byte a live rewrite keeps locked in its temporary, far past any data:
// a temporary whose byte can be locked belongs to a writer that is gone.
constexpr uint64_t kLiveMarker = 0x7ffffffffffffffeull;

// What a temporary of NAME starts with: ".NAME.", NAME cut at a character so
// that the whole temporary stays within a file name's 255 bytes and a name
// of any length can be rewritten.
std::u16string temporaryStem(const std::u16string& leafName) {
  // The additions take 23 bytes, which leaves 232 for the name. A leaf of 300 ASCII letters is cut
  // to 232, and 1 + 232 + 1 + 16 + 5 gives exactly 255. Long names that agree in their first 232
  // bytes share a stem, so the sweep for one also finds the temporaries of the other, and the lock
  // tells which are in use.
  constexpr size_t kNameMax = 255, kAround = 1 + 1 + 16 + 5;  // ".", ".", the digits, ".new~"
  size_t bytes = 0, keep = 0;
  while (keep < leafName.size()) {
    const char16_t c = leafName[keep];
    // Lengths are counted as UTF-8 bytes, while `keep` counts UTF-16 units. A surrogate pair is 2
    // units and 4 bytes and is kept or dropped whole.
    size_t units = 1, length = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (c >= 0xD800 && c < 0xDC00 && keep + 1 < leafName.size()) units = 2, length = 4;
    else if (c >= 0xDC80 && c <= 0xDCFF) length = 1;  // an escaped stray byte is that byte
    if (bytes + length > kNameMax - kAround) break;
    bytes += length;
    keep += units;
  }
  return u"." + leafName.substr(0, keep) + u".";
}

// ".NAME.<16 hex digits>.new~" beside NAME: each rewrite has a name of its own.
std::u16string temporaryName(const std::u16string& whole, size_t leaf) {
  // Drawn from the kernel each time: a forked process draws other names.
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
    std::random_device seed;
    value = (uint64_t(seed()) << 32) ^ seed();
  }
  // Sixteen digits and the closing zero. Padding to full width matters, because isTemporaryOf
  // accepts exactly 16 digits.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  // `leaf` is the index where the last name part begins, so the temporary lies in the same folder
  // as the final name. For "sub\a.txt" it is 4, and the value 255 gives
  // "sub\.a.txt.00000000000000ff.new~".
  std::u16string out = whole.substr(0, leaf) + temporaryStem(whole.substr(leaf));
  for (const char* c = hex; *c; ++c) out += char16_t(*c);
  return out + u".new~";
}

bool isTemporaryOf(const std::u16string& entry, const std::u16string& leafName) {
  const std::u16string head = temporaryStem(leafName), tail = u".new~";
  // For "a.txt" the stem has 7 units, so only entries of 7 + 16 + 5 = 28 units can match. Testing
  // the size first also keeps the subtraction for the tail from wrapping below zero.
  if (entry.size() != head.size() + 16 + tail.size() || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  for (size_t i = head.size(); i < head.size() + 16; ++i) {
    const char16_t c = entry[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

// Removes the temporaries of `leafName` in `folder` that no live rewrite
// holds (left by a writer that was killed).
void sweepTemporaries(rio_dir* member, const std::u16string& folder, const std::u16string& leafName) {
  // Names are gathered first and files removed only after the iterator and the folder are closed,
  // so the listing does not change while it is being walked. `folder` ends with its separator,
  // hence folder + n is a name the member can open.
  std::vector<std::u16string> found;
  {
    i_dir* place = folder.empty() ? nullptr : member->open_dir(folder.c_str());
    rio_dir* dir = folder.empty() ? member : rio_view(place);
    if (dir) {
      std::unique_ptr<i_dir::iterator> it(dir->list());
      for (; it && it->succeeded(); it->next())
        if (const char16_t* n = it->name(); n && isTemporaryOf(n, leafName)) found.push_back(folder + n);
    }
    delete place;
  }
  for (const auto& name : found) {
    std::unique_ptr<rio_file> f(member->open_rw(name.c_str(), false));
    if (!f) continue;
    // Removed while the byte is held, so that a writer that made the file
    // just now sees it gone once it has the byte.
    f->lock_exclusive(kLiveMarker, 1, false);
    if (f->succeeded()) member->remove_file(name.c_str());
  }
  // Sweeping is a side task, so its failures must not be taken for errors of the creation that
  // follows.
  member->resetError();
}

// A file the union is writing anew: it is written under a hidden name of its
// own beside the final one, and only once it has been written and closed
// without an error does it take the name, and do the other members' copies
// go. Until then the old file stays visible and whole; a failed file leaves
// nothing, and a failed replace is the union's error after the close.
class union_new_file : public rio_file {
public:
  // Takes over `inner` and deletes it at the end. The list reference keeps `member` and its
  // neighbours alive until the close, even if the union has gone by then.
  union_new_file(rio_file* inner, dir_list* list, rio_dir* member, std::u16string temp, std::u16string name,
                 std::shared_ptr<union_close_report> report)
      : inner_(inner), list_(list), member_(member), temp_(std::move(temp)), name_(std::move(name)),
        report_(std::move(report)) {
    list_->add_ref();
  }
  // Closing is what commits the file. The order is flush, replace the final name, close the inner
  // file, and then either remove the temporary after a failure or remove the other members' copies
  // after a success. Nothing under the final name is touched before the replace.
  ~union_new_file() override {
    // Any error seen through this file (a short write counts) keeps the old copies.
    bool ok = succeeded() && inner_->succeeded() && inner_->flush();
    if (ok) {
      // The member may already hold the name: it is replaced in one step,
      // while the file is still open and so still marked live.
      member_->replace(temp_.c_str(), name_.c_str());
      Common::Error failure = member_->resetError();
      if (!failure.empty() && failure.code() != 0) {
        ok = false;
        // The text is built before tell(), which takes the error away. A destructor has no result
        // to return, so the trace and the union's error are the two ways a caller can learn of the
        // failure.
        const std::string line = "the rewrite of " +
                                 String(name_.data(), static_cast<int32_t>(name_.size())).toUtf8() +
                                 " was not saved: " + failure.textUtf8();
        traceNarrow(2, 1, 104, line.c_str());
        report_->tell(std::move(failure));
      }
    }
    delete inner_;
    if (!ok) {
      member_->remove_file(temp_.c_str());
      member_->resetError();
    } else {
      // Copies left in other members would still appear in the union's listing beside the new
      // file. Their removal is attempted once each, and a failure does not undo the rewrite.
      for (dir_list::node* n = list_->first(); n; n = n->next) {
        if (!n->dir || n->dir == member_) continue;
        // A member that is the new file's place again would lose it.
        bool same = n->dir->relation(member_) == 0;
        n->dir->resetError();
        if (same) continue;
        n->dir->remove_file(name_.c_str());
        n->dir->resetError();
      }
    }
    // Released last, because member_ and the nodes are used up to this point.
    list_->release();
  }

  bool read(void* buffer, size_t length, size_t& count) override { return after(inner_->read(buffer, length, count)); }
  bool write(const void* buffer, size_t length, size_t& count) override {
    return after(inner_->write(buffer, length, count));
  }
  bool flush() override { return after(inner_->flush()); }
  uint64_t seek_set(uint64_t position) override { return after(inner_->seek_set(position)); }
  uint64_t seek_cur(int64_t distance) override { return after(inner_->seek_cur(distance)); }
  uint64_t seek_end(int64_t distance) override { return after(inner_->seek_end(distance)); }
  void rewind() override {
    inner_->rewind();
    // Calls without a result pass a dummy 0, just to have the inner file's error copied.
    after(0);
  }
  uint64_t size() override { return after(inner_->size()); }
  void set_end_of_file(uint64_t position) override {
    inner_->set_end_of_file(position);
    after(0);
  }
  void lock_shared(uint64_t offset, uint64_t length, bool wait) override {
    inner_->lock_shared(offset, length, wait);
    after(0);
  }
  void lock_exclusive(uint64_t offset, uint64_t length, bool wait) override {
    inner_->lock_exclusive(offset, length, wait);
    after(0);
  }
  void unlock(uint64_t offset, uint64_t length) override {
    inner_->unlock(offset, length);
    after(0);
  }
  void control(control_request* request) override {
    inner_->control(request);
    after(0);
  }

private:
  // The inner file keeps its error sticky; this one tells the same.
  template <class T>
  T after(T result) {
    setError(inner_->lastError());
    return result;
  }

  rio_file* inner_;
  dir_list* list_;
  rio_dir* member_;
  std::u16string temp_;
  std::u16string name_;
  std::shared_ptr<union_close_report> report_;
};

} // namespace

void union_close_report::tell(Common::Error&& failure) {
  // The lock is held through setError, so detach() in the union's destructor waits for a report in
  // progress. After the detach the failure is dropped here and survives only in the trace.
  std::lock_guard<std::mutex> hold(lock_);
  if (union_) union_->setError(std::move(failure));
}

void union_close_report::detach() {
  std::lock_guard<std::mutex> hold(lock_);
  union_ = nullptr;
}

// Creates in the first member only. Leftover temporaries are swept, a new one is created and
// marked, and the caller gets a wrapper that moves it to `name` on deletion. Until then the union
// still shows the old content under that name.
rio_file* list_union_dir::create_rw(const char16_t* name, bool share, const security_source* security) {
  if (!start(34)) return nullptr;
  rio_dir* first = firstEntry();
  if (!first) return nullptr;
  const security_source* used = security ? security : createDefault_;
  // Without a name there is nothing to replace, so the call goes straight to the member.
  if (!name || !*name) {
    rio_file* made = first->create_rw(name, share, used);
    moveIn(*first);
    return made;
  }
  std::u16string whole(name);
  // Stays 0 when the name has no separator, which makes the folder part empty and means the
  // member's own directory.
  size_t leaf = 0;
  for (size_t i = whole.size(); i-- > 0;) {
    if (is_separator(whole[i])) {
      leaf = i + 1;
      break;
    }
  }
  sweepTemporaries(first, whole.substr(0, leaf), whole.substr(leaf));
  std::u16string temp;
  rio_file* made = nullptr;
  for (int tries = 0; !made && tries < kTemporaryTries; ++tries) {
    temp = temporaryName(whole, leaf);
    made = first->create_new_rw(temp.c_str(), share, used);
    if (!made) {
      // Read before resetError() can clear it, since it decides what follows: an existing name
      // leads to another try with new digits, and other failures end the loop with the member's
      // error still in place.
      const uint32_t code = first->errorCode();
      if (code == kFsNotSupported) {
        // A member that cannot create exclusively: the random name alone keeps rewrites apart.
        first->resetError();
        made = first->create_rw(temp.c_str(), share, used);
      }
      if (!made && code != kFsAlreadyExists) break;
      if (!made) continue;
    }
    // Marked live (a file system without locks only loses the sweep), and
    // still under its name: a sweep that took it before the mark means
    // another name.
    made->lock_exclusive(kLiveMarker, 1, true);
    made->resetError();
    std::unique_ptr<iterator> still(first->find(temp.c_str()));
    const bool there = still && still->succeeded();
    still.reset();
    first->resetError();
    if (there) break;
    // Only the open file is dropped; its name was not found any more, so there is nothing to
    // remove.
    delete made;
    made = nullptr;
  }
  moveIn(*first);
  if (!made) {
    // When the last try lost its file to a sweep, the member's error was already reset, so a
    // creation error is set to keep a null answer from looking like success.
    if (succeeded()) setError(fsTag(kSource, 37), kFsCreateError);
    return nullptr;
  }
  auto* file = new (std::nothrow) union_new_file(made, list_, first, temp, whole, closeReport_);
  if (!file) {
    // No wrapper exists to clean up, so the temporary is closed and then removed here.
    delete made;
    first->remove_file(temp.c_str());
    first->resetError();
    setError(fsTag(kSource, 36), kFsNoMemory);
    return nullptr;
  }
  return file;
}

void list_union_dir::control(control_request* request) {
  setError(fsTag(kSource, 35), kFsNotFound);
  // A control request goes to the first member alone; without one the not-found error stands.
  rio_dir* first = firstEntry();
  if (!first) return;
  first->control(request);
  moveIn(*first);
}

} // namespace Processor
