#include "platform/refkeeper/Refkeeper.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Flag of a member edge that holds no counted reference on its target.
constexpr int kWeakFlag = 7;

struct Object;

struct Member {
  Object* owner = nullptr;  // null for a root
  Object* target = nullptr;
  int flag = 0;
  void* record = nullptr;
  GCMemberCallback callback = nullptr;
  uint64_t serial = 0;  // tells a reused address from the edge seen before
};

struct Object {
  int32_t* count = nullptr;
  void* object = nullptr;
  std::unordered_set<Member*> outgoing;
  std::unordered_set<Member*> incoming;
};

struct Collector {
  std::recursive_mutex lock;
  std::mutex cleanupLock;  // one cleanup at a time
  bool attached = false;
  std::unordered_set<Object*> objects;
  std::unordered_set<Member*> members;
  uint64_t nextSerial = 1;
};

Collector& collector() {
  static Collector* c = new Collector;  // lives until exit, used by exit steps
  return *c;
}

int processToken;

void unlinkTarget(Member* m) {
  if (m->target) m->target->incoming.erase(m);
  m->target = nullptr;
}

} // namespace

extern "C" {

GCHandle GCAttach(int) {
  auto& c = collector();
  std::lock_guard g(c.lock);
  c.attached = true;
  return &processToken;
}

void GCDetach(GCHandle) {
  auto& c = collector();
  std::lock_guard g(c.lock);
  c.attached = false;
}

void* GCRefObjectAlloc(size_t size) { return std::malloc(size ? size : 1); }
void GCRefObjectFree(void* memory) { std::free(memory); }
void* GCMemberRefAlloc(size_t size) { return std::calloc(1, size ? size : 1); }
void GCMemberRefFree(void* memory) { std::free(memory); }

GCHandle GCAddObjectDebug(GCHandle, int32_t* count, void* object) {
  auto& c = collector();
  auto* o = new Object;
  o->count = count;
  o->object = object;
  std::lock_guard g(c.lock);
  c.objects.insert(o);
  return o;
}

uint32_t GCReleaseObject(GCHandle handle, int flag) {
  auto* o = static_cast<Object*>(handle);
  if (!o) return 1;
  if (flag == 0) return 1;  // counts are the agent's: at 0 nothing holds it, destroy now
  auto& c = collector();
  std::lock_guard g(c.lock);
  // The object is gone: edges towards it lose their target (weak holders
  // forget their cached pointer, so a later resolve gives null), its own
  // edges lose their owner (the agent releases them in its destructors).
  for (Member* m : o->incoming) {
    m->target = nullptr;
    if (m->callback) m->callback(m->record, 1, nullptr);
  }
  for (Member* m : o->outgoing) m->owner = nullptr;
  c.objects.erase(o);
  delete o;
  return 1;
}

GCHandle GCAddMember(GCHandle, GCHandle owner, GCHandle target, int flag, void* record,
                     GCMemberCallback callback) {
  auto& c = collector();
  auto* m = new Member;
  m->owner = static_cast<Object*>(owner);
  m->target = static_cast<Object*>(target);
  m->flag = flag;
  m->record = record;
  m->callback = callback;
  std::lock_guard g(c.lock);
  m->serial = c.nextSerial++;
  c.members.insert(m);
  if (m->owner) m->owner->outgoing.insert(m);
  if (m->target) m->target->incoming.insert(m);
  return m;
}

void GCResetMember(GCHandle handle, GCHandle target, void* referenceRecord) {
  auto* m = static_cast<Member*>(handle);
  if (!m) return;
  auto& c = collector();
  GCMemberCallback cb;
  void* record;
  {
    std::lock_guard g(c.lock);
    unlinkTarget(m);
    m->target = static_cast<Object*>(target);
    if (m->target) m->target->incoming.insert(m);
    cb = m->callback;
    record = m->record;
  }
  if (cb) cb(record, 1, referenceRecord);
}

void GCResolveMember(GCHandle handle, void* out) {
  auto* m = static_cast<Member*>(handle);
  if (!m || !m->callback) return;
  // Under the lock, so that a dying target cannot be forgotten halfway.
  auto& c = collector();
  std::lock_guard g(c.lock);
  m->callback(m->record, 3, out);
}

void GCReleaseMember(GCHandle handle) {
  auto* m = static_cast<Member*>(handle);
  if (!m) return;
  auto& c = collector();
  std::lock_guard g(c.lock);
  unlinkTarget(m);
  if (m->owner) m->owner->outgoing.erase(m);
  c.members.erase(m);
  delete m;
}

size_t GCCleanup() {
  auto& c = collector();
  std::lock_guard cleanup(c.cleanupLock);
  std::vector<std::pair<Member*, uint64_t>> doomed;
  {
    std::lock_guard g(c.lock);
    // Roots: objects whose count exceeds the strong edges that other
    // registered objects hold on them (someone outside the graph holds them).
    std::unordered_set<Object*> reached;
    std::vector<Object*> work;
    for (Object* o : c.objects) {
      int32_t internal = 0;
      for (Member* m : o->incoming)
        if (m->owner && m->flag != kWeakFlag) ++internal;
      if (__atomic_load_n(o->count, __ATOMIC_ACQUIRE) > internal && reached.insert(o).second)
        work.push_back(o);
    }
    while (!work.empty()) {
      Object* o = work.back();
      work.pop_back();
      for (Member* m : o->outgoing)
        if (m->target && m->flag != kWeakFlag && reached.insert(m->target).second)
          work.push_back(m->target);
    }
    for (Object* o : c.objects)
      if (!reached.count(o))
        for (Member* m : o->outgoing)
          if (m->target && m->flag != kWeakFlag) doomed.emplace_back(m, m->serial);
  }
  // Breaking an edge may destroy objects, whose destructors release further
  // edges; each edge is looked up again before its callback runs. Garbage is
  // reachable only through these edges, so no other thread touches it.
  size_t broken = 0;
  for (auto [m, serial] : doomed) {
    GCMemberCallback cb = nullptr;
    void* record = nullptr;
    {
      std::lock_guard g(c.lock);
      if (!c.members.count(m) || m->serial != serial || !m->target) continue;
      cb = m->callback;
      record = m->record;
    }
    if (cb) {
      cb(record, 2, nullptr);
      ++broken;
    }
  }
  return broken;
}

size_t GCObjectCount() {
  auto& c = collector();
  std::lock_guard g(c.lock);
  return c.objects.size();
}

size_t GCMemberCount() {
  auto& c = collector();
  std::lock_guard g(c.lock);
  return c.members.size();
}

} // extern "C"
