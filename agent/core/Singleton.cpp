/*
 * Keeps the order 1 singletons in a doubly linked list, newest at the head, so that shutdown can
 * release them in reverse order of creation. The registry is built on first use, and its state
 * decides whether add() accepts an entry. One lock guards list and state; it must be recursive
 * because functions here take it again while holding it.
 */
#include "agent/core/Singleton.h"

namespace Processor {

namespace {

RecursiveLock g_registryLock;

struct Registry {
  MemberRef<SingletonEntry> head;
  SingletonRegistry::State state = SingletonRegistry::Open;
  Registry() { head.attachRoot(nullptr); }
};

Registry* g_registry = nullptr;

Registry* registry() {
  RecursiveLock::Guard g(g_registryLock);
  if (!g_registry) {
    attachRefkeeper();
    g_registry = new Registry;
  }
  return g_registry;
}

Registry* openRegistry() {
  RecursiveLock::Guard g(g_registryLock);
  Registry* r = registry();
  return r->state == SingletonRegistry::Open ? r : nullptr;
}

} // namespace

SingletonEntry::SingletonEntry() {
  prev.attachRoot(nullptr);
  next.attachRoot(nullptr);
}

SingletonEntry::~SingletonEntry() {
  // Nothing holds it any more, so it is no longer linked; release the edges.
  prev.release();
  next.release();
}

bool SingletonRegistry::add(SingletonEntry* entry) {
  RecursiveLock::Guard g(g_registryLock);
  Registry* r = openRegistry();
  if (!r) return false;
  // Read before the head changes, or the entry would be linked to itself. Adding B after A gives
  // B.next = A, head = B, A.prev = B.
  RefPtr<SingletonEntry> newest = r->head.resolve();
  entry->next.set(newest.get());
  r->head.set(entry);
  if (newest) newest->prev.set(entry);
  return true;
}

void SingletonRegistry::unlink(SingletonEntry* entry) {
  RecursiveLock::Guard g(g_registryLock);
  RefPtr<SingletonEntry> newer = entry->prev.resolve();
  RefPtr<SingletonEntry> older = entry->next.resolve();
  entry->prev.set(nullptr);
  entry->next.set(nullptr);
  if (newer) newer->next.set(older.get());
  if (older) older->prev.set(newer.get());
  // An entry that was never linked has no newer neighbour either, so the head moves only when it
  // is this entry.
  if (!newer && g_registry && g_registry->state == Open && g_registry->head.peek() == entry)
    g_registry->head.set(older.get());
}

void SingletonRegistry::shutdownAll() {
  RecursiveLock::Guard g(g_registryLock);
  if (g_registry && g_registry->state == Open) {
    for (;;) {
      RefPtr<SingletonEntry> newest = g_registry->head.resolve();
      if (!newest) break;
      // Dropped so that the singleton's destructor runs without this lock. The state is still
      // Open, so a singleton registered meanwhile becomes the head and is taken in a later round.
      g.unlock();
      unlink(newest.get());
      newest.reset();  // the last reference: the singleton goes now
      g.relock();
    }
  }
  if (g_registry) g_registry->state = ShutDown;
}

void SingletonRegistry::destroy() {
  // Called before the lock is taken: if it were held here, the unlock inside shutdownAll() would
  // drop only one level.
  shutdownAll();
  RecursiveLock::Guard g(g_registryLock);
  if (!g_registry) return;
  g_registry->state = Destroyed;
  g_registry->head.set(nullptr);
  g_registry->head.release();
}

void SingletonRegistry::reopen() {
  RecursiveLock::Guard g(g_registryLock);
  Registry* old = g_registry;
  g_registry = nullptr;
  delete old;
  registry();
}

SingletonRegistry::State SingletonRegistry::state() {
  RecursiveLock::Guard g(g_registryLock);
  return registry()->state;
}

size_t SingletonRegistry::registeredCount() {
  RecursiveLock::Guard g(g_registryLock);
  size_t n = 0;
  RefPtr<SingletonEntry> e = registry()->head.resolve();
  while (e) {
    ++n;
    e = e->next.resolve();
  }
  return n;
}

} // namespace Processor
