/*
 * Implements a recursive lock on atomics, with a wait event that exists only when needed. The
 * count covers held levels plus waiting threads, while the depth covers the owner's levels alone,
 * so a count above the depth means somebody waits. The first thread to raise the count from 0 owns
 * the lock; others sleep on the event until unlock() hands it over.
 */
#include "agent/core/RecursiveLock.h"

#include "agent/core/CriticalSection.h"
#include "agent/core/Event.h"

#include <new>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Processor {

namespace {
std::atomic<uint64_t> g_eventsCreated{0};
std::atomic<int64_t> g_eventsAlive{0};

Common::Event* newWaitEvent() {
  ++g_eventsCreated;
  ++g_eventsAlive;
  return new Common::Event(false, false);
}

void deleteWaitEvent(Common::Event* e) {
  --g_eventsAlive;
  delete e;
}
} // namespace

uint32_t currentThreadId() {
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

uint64_t RecursiveLock::eventsCreated() { return g_eventsCreated.load(); }
int64_t RecursiveLock::eventsAlive() { return g_eventsAlive.load(); }

RecursiveLock::~RecursiveLock() {
  intptr_t e = event_.exchange(0);
  if (e != 0 && e != -1) deleteWaitEvent(reinterpret_cast<Common::Event*>(e));
}

bool RecursiveLock::hasEvent() const {
  intptr_t e = event_.load();
  return e != 0 && e != -1;
}

bool RecursiveLock::ownedByCaller() const {
  return owner_.load() == currentThreadId() && depth_.load() > 0;
}

// The event, creating and installing it when there is none; waits while
// another thread retires it.
Common::Event* RecursiveLock::installEvent() {
  for (;;) {
    intptr_t e = event_.load();
    if (e == -1) {
      std::this_thread::yield();
      continue;
    }
    if (e != 0) return reinterpret_cast<Common::Event*>(e);
    Common::Event* fresh = newWaitEvent();
    // Only one thread can swap 0 for its event. A loser deletes its own and loops to pick up the
    // winner's.
    intptr_t expected = 0;
    if (event_.compare_exchange_strong(expected, reinterpret_cast<intptr_t>(fresh)))
      return fresh;
    deleteWaitEvent(fresh);
  }
}

// Called by the owner: gives the event back when nobody waits for it.
void RecursiveLock::retireEvent() {
  // While -1 stands here, installEvent() spins. Waiters raise the count before asking for the
  // event, so the test below sees anyone who may already hold the pointer.
  intptr_t e = event_.exchange(-1);
  if (e == 0) {
    event_.store(0);
    return;
  }
  if (count_.load() > depth_.load()) {
    event_.store(e);  // someone waits: keep it
    return;
  }
  event_.store(0);
  deleteWaitEvent(reinterpret_cast<Common::Event*>(e));
}

void RecursiveLock::lock() {
  const uint32_t me = currentThreadId();
  if (count_.fetch_add(1) + 1 == 1) {
    depth_.store(1);
    owner_.exchange(me);
  } else if (owner_.load() == me) {
    depth_.fetch_add(1);
  } else {
    installEvent()->wait();
    depth_.store(1);
    owner_.exchange(me);
  }
  if (closing_.load() && depth_.load() == 1) retireEvent();
}

bool RecursiveLock::unlock() {
  if (owner_.load() != currentThreadId() || depth_.load() <= 0) return false;
  if (depth_.fetch_sub(1) - 1 > 0) {
    count_.fetch_sub(1);
    return true;
  }
  // The owner is cleared before the count drops, because at count 0 another thread may enter and
  // store its own id.
  owner_.exchange(0);
  if (count_.fetch_sub(1) - 1 <= 0) return true;
  installEvent()->set();  // releases exactly one waiter (auto-reset)
  return true;
}

void RecursiveLock::close() {
  lock();
  closing_.store(true);
  retireEvent();
  unlock();
}

} // namespace Processor

// Gives null when memory runs out, so callers must test the result.
Common::CriticalSection* Processor::newCriticalSection() {
  return new (std::nothrow) Common::CriticalSection;
}
