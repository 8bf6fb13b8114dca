/*
 * Implements waiting and signalling on one shared mutex and condition variable. Setting an event
 * or releasing a semaphore changes the object's state under waitLock() and wakes the waiters;
 * waitAny then retries its handles until tryAcquire succeeds on one or the deadline passes. A
 * successful wait consumes from that one object only.
 */
#include "agent/core/Event.h"
#include "agent/core/Semaphore.h"
#include "agent/core/WaitObject.h"

#include <chrono>
#include <thread>

namespace Common {

// One lock and one condition for every waitable object: waits on several
// objects are then plain condition waits, and signalling is rare enough here.
std::mutex& waitLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::condition_variable& waitChanged() {
  static std::condition_variable* c = new std::condition_variable;
  return *c;
}

// Call with waitLock() held: test and decrement must be one step, or two waiters could take the
// same count. Manual events and threads keep their state.
bool WaitObject::tryAcquire() {
  switch (kind) {
    case Kind::ManualEvent:
    case Kind::Thread:
      return state != 0;
    case Kind::AutoEvent:
    case Kind::Semaphore:
      if (state <= 0) return false;
      --state;
      return true;
  }
  return false;
}

int waitAny(const Handle* const* handles, size_t count, uint32_t milliseconds) {
  if (!handles || count == 0) return -1;
  for (size_t i = 0; i < count; ++i)
    if (!handles[i] || !handles[i]->object()) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(waitLock());
  for (;;) {
    // The lowest index wins when several are signalled.
    for (size_t i = 0; i < count; ++i)
      if (handles[i]->object()->tryAcquire()) return static_cast<int>(i);
    if (milliseconds == kInfinite) {
      waitChanged().wait(lock);
    } else if (waitChanged().wait_until(lock, deadline) == std::cv_status::timeout) {
      // A signal may arrive just as the deadline passes, so the handles are tried once more.
      for (size_t i = 0; i < count; ++i)
        if (handles[i]->object()->tryAcquire()) return static_cast<int>(i);
      return -1;
    }
  }
}

int waitAnyInfinite(const Handle* const* handles, size_t count) {
  return waitAny(handles, count, kInfinite);
}

bool Handle::wait() const { return wait(kInfinite); }

bool Handle::wait(uint32_t milliseconds) const {
  const Handle* self = this;
  return waitAny(&self, 1, milliseconds) == 0;
}

void sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void WaitObject::signal(int64_t amount) {
  state += amount;
  // Waiters of different objects share the condition, so waking just one could pick the wrong
  // thread.
  waitChanged().notify_all();
}

Event::Event(bool manualReset, bool initiallySignalled) {
  object_ = std::make_shared<WaitObject>(manualReset ? WaitObject::Kind::ManualEvent
                                                     : WaitObject::Kind::AutoEvent);
  object_->state = initiallySignalled ? 1 : 0;
}

void Event::set() {
  if (!object_) return;
  std::lock_guard g(waitLock());
  // Zeroing first keeps the state at 1 after repeated sets, so an auto-reset event does not
  // accumulate them.
  object_->state = 0;
  object_->signal(1);
}

void Event::reset() {
  if (!object_) return;
  std::lock_guard g(waitLock());
  object_->state = 0;
}

Semaphore::Semaphore(int32_t initialCount) {
  object_ = std::make_shared<WaitObject>(WaitObject::Kind::Semaphore);
  object_->state = initialCount < 0 ? 0 : initialCount;
}

bool Semaphore::release() {
  if (!object_) return false;
  std::lock_guard g(waitLock());
  // At this ceiling a release is refused and wakes nobody.
  if (object_->state >= 0x7fffffff) return false;
  object_->signal(1);
  return true;
}

} // namespace Common
