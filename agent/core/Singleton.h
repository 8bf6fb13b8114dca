#pragma once
// Process-wide objects created on first use under their own lock and shared
// as counted references. Order 1 singletons are kept alive by the singleton
// registry until the ordered shutdown at exit (newest first); order 0 ones
// live while someone holds them and keep only a weak reference to themselves.
// Singleton classes derive from SingletonBase<n>.
#include "agent/core/MemberRef.h"
#include "agent/core/RecursiveLock.h"
#include "agent/core/RefObject.h"

#include <atomic>
#include <thread>

namespace Processor {

class SingletonEntry;

class SingletonRegistry {
public:
  enum State { Open = 0, ShutDown = 1, Destroyed = 2 };
  // Links a new order 1 singleton at the head; false when the registry is not open.
  static bool add(SingletonEntry* entry);
  static void unlink(SingletonEntry* entry);
  // Shuts every registered singleton down, newest first; the registry is then closed.
  static void shutdownAll();
  // At exit: shutdownAll, state 2, head released.
  static void destroy();
  static State state();
  // Opens a fresh registry (for a new start-up sequence in the same process).
  static void reopen();
  static size_t registeredCount();
};

class SingletonEntry : public virtual RefObject {
public:
  SingletonEntry();
  ~SingletonEntry() override;
  MemberRef<SingletonEntry> prev;  // the next newer one
  MemberRef<SingletonEntry> next;  // the next older one
};

template <int n> class SingletonBase;

template <>
class SingletonBase<1> : public SingletonEntry {};

template <>
class SingletonBase<0> : public virtual RefObject {
public:
  MemberRef<RefObject> self;  // weak
};

template <class T, int n>
class Singleton final : public T {
public:
  static RefPtr<T> instance();
  // The instance when there is one, without creating it.
  static RefPtr<T> existing();
  // At exit: the lock gives its wait event back (and goes on working).
  static void closeLock() { lock_.close(); }

  void release() override {
    lock_.lock();
    Singleton* self = this;
    if (this->referenceCount() > 0 || !instance_.compare_exchange_strong(self, nullptr)) {
      lock_.unlock();
      return;
    }
    lock_.unlock();
    // Readers on the fast path of instance() may still be looking at it.
    while (readers_.load() != 0) std::this_thread::yield();
    if (RefObject::releaseHandle(this, 0)) delete this;
  }

private:
  Singleton() = default;
  static RecursiveLock lock_;
  static std::atomic<Singleton*> instance_;
  static std::atomic<int> readers_;
};

template <class T, int n> RecursiveLock Singleton<T, n>::lock_;
template <class T, int n> std::atomic<Singleton<T, n>*> Singleton<T, n>::instance_{nullptr};
template <class T, int n> std::atomic<int> Singleton<T, n>::readers_{0};

template <class T, int n>
RefPtr<T> Singleton<T, n>::instance() {
  // Fast path: a live instance gains a reference without the lock. A count
  // that has reached 0 is never revived here (the locked path decides), and
  // release() waits for the readers before it frees the object.
  {
    readers_.fetch_add(1);
    Singleton* s = instance_.load();
    bool alive = s && s->addReferenceIfAlive();
    readers_.fetch_sub(1);
    if (alive) return RefPtr<T>::adopt(s);
  }
  for (;;) {
    RecursiveLock::Guard g(lock_);
    Singleton* s = instance_.load();
    if (!s) {
      s = new Singleton;  // a constructor that throws frees the memory; the pointer stays null
      if (!s) return {};
      instance_.store(s);
      if constexpr (n == 1) {
        SingletonRegistry::add(s);
      } else {
        s->self.attach(s, s, kMemberWeak);
      }
      return RefPtr<T>::adopt(s);
    }
    if constexpr (n == 1) {
      s->addReference();
      return RefPtr<T>::adopt(s);
    } else {
      RefPtr<RefObject> alive = s->self.resolve();
      if (alive) {
        alive.detach();
        return RefPtr<T>::adopt(s);
      }
    }
    // An order 0 instance whose destruction is pending: let it finish.
    g.unlock();
    collectGarbage();
    std::this_thread::yield();
  }
}

template <class T, int n>
RefPtr<T> Singleton<T, n>::existing() {
  RecursiveLock::Guard g(lock_);
  Singleton* s = instance_.load();
  if (s && s->addReferenceIfAlive()) return RefPtr<T>::adopt(s);
  return {};
}

} // namespace Processor
