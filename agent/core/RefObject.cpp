/*
 * Ties counted objects to the collector and keeps the list of meta classes. The process attaches
 * on the first allocation, registration or member edge, and an object gets a collector handle only
 * when registerObject() is called for it. When a count reaches 0, release() asks releaseHandle()
 * whether to delete the object. detachRefkeeper() undoes all this at exit in a fixed order.
 */
#include "agent/core/RefObject.h"

#include "agent/core/Interface.h"
#include "agent/core/MemberRef.h"
#include "agent/core/RecursiveLock.h"
#include "agent/core/Singleton.h"
#include "agent/core/Trace.h"
#include "agent/core/VariantAllocator.h"
#include "agent/core/VariantFormats.h"
#include "platform/refkeeper/Refkeeper.h"

namespace Processor {

namespace {
RecursiveLock g_registrationLock;
RecursiveLock g_metaLock;
RecursiveLock g_attachLock;
std::atomic<void*> g_process{nullptr};
std::atomic<MetaClass*> g_metaHead{nullptr};
std::atomic<size_t> g_metaCount{0};
} // namespace

const InterfaceRef kNullInterface{};

void attachRefkeeper() {
  if (g_process.load()) return;
  RecursiveLock::Guard g(g_attachLock);
  // Tested again under the lock, as another thread may have attached meanwhile. A null result
  // leaves the process unattached, so the next call tries again.
  if (!g_process.load()) g_process.store(GCAttach(0));
}

bool refkeeperAttached() { return g_process.load() != nullptr; }
void* refkeeperProcess() { return g_process.load(); }

void collectGarbage() {
  if (refkeeperAttached()) GCCleanup();
}

void closeFrameworkLocks() {
  g_registrationLock.close();
  g_metaLock.close();
  VariantAllocator::closeLock();
  Singleton<FormatersHolder, 1>::closeLock();
}

void detachRefkeeper() {
  if (!g_process.load()) return;
  setTraceThreshold(6);
  SingletonRegistry::shutdownAll();
  GCCleanup();
  GCDetach(g_process.load());
  // Cleared only after GCDetach() has used it. Any later allocation or registration would attach
  // the process anew.
  g_process.store(nullptr);
  MetaClass::destroyAll();
}

void* RefObject::allocate(std::size_t size) noexcept {
  attachRefkeeper();
  return GCRefObjectAlloc(size);
}

void RefObject::deallocate(void* p) noexcept { GCRefObjectFree(p); }

// Flag 1 also clears the handle. The flag 0 call in release() leaves it set, so it is still there
// for this one.
RefObject::~RefObject() { releaseHandle(this, 1); }

void RefObject::release() {
  if (releaseHandle(this, 0)) delete this;
}

bool RefObject::addReferenceIfAlive() noexcept {
  int32_t c = count_.load(std::memory_order_acquire);
  // A failed exchange reloads c. If the last holder drops the count from 1 to 0 in between, c
  // becomes 0 and the object is not revived.
  while (c > 0)
    if (count_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return true;
  return false;
}

void* RefObject::registerObject(RefObject* object) {
  if (!object) return nullptr;
  if (void* h = object->handle_.load()) return h;
  attachRefkeeper();
  RecursiveLock::Guard g(g_registrationLock);
  void* h = object->handle_.load();
  if (!h) {
    // The collector gets the address of the count itself, so the cast relies on the atomic having
    // the layout of a plain int32_t.
    h = GCAddObjectDebug(g_process.load(), reinterpret_cast<int32_t*>(&object->count_), object);
    object->handle_.store(h);
  }
  return h;
}

bool RefObject::releaseHandle(RefObject* object, int flag) {
  if (!object) return true;
  void* h = object->handle_.load();
  // An object that was never registered has nothing to ask the collector, so its caller may
  // destroy it at once.
  if (!h) return true;
  if (flag == 1) object->handle_.store(nullptr);
  // Only the low byte of the result counts: 0x100 would read as false.
  return (GCReleaseObject(h, flag) & 0xFF) != 0;
}

// ---- member edges ----------------------------------------------------------

void* memberAdd(void* owner, void* target, int flag, void* record, intptr_t (*callback)(void*, int, void*)) {
  attachRefkeeper();
  return GCAddMember(g_process.load(), owner, target, flag, record, callback);
}
void memberReset(void* member, void* target, MemberReferenceRecord* record) { GCResetMember(member, target, record); }
void memberResolve(void* member, void* out) { GCResolveMember(member, out); }
void memberRelease(void* member) { GCReleaseMember(member); }

// ---- interfaces and meta classes ------------------------------------------

InterfaceRef Interface::queryInterface(uint32_t) { return kNullInterface; }

MetaClass* Interface::metaClass() { return InterfaceMetaClass<Interface>::instance(); }

MetaClass::MetaClass() {
  // Runs under the meta-class lock (InterfaceMetaClass::instance).
  next_ = g_metaHead.load();
  // The load and this store are separate steps; without the lock two constructors could link to
  // the same head and one would drop off the list.
  g_metaHead.store(this);
  ++g_metaCount;
}

MetaClass* MetaClass::head() { return g_metaHead.load(); }
void MetaClass::lockRegistry() { g_metaLock.lock(); }
void MetaClass::unlockRegistry() { g_metaLock.unlock(); }
size_t MetaClass::liveCount() { return g_metaCount.load(); }

void MetaClass::destroyAll() {
  lockRegistry();
  MetaClass* m = g_metaHead.exchange(nullptr);
  while (m) {
    // Read before the delete, since the link lives inside the object.
    MetaClass* next = m->next_;
    if (m->forget_) m->forget_();
    delete m;
    --g_metaCount;
    m = next;
  }
  unlockRegistry();
}

} // namespace Processor
