#pragma once
// Inside of the wait machinery (not for callers outside agent/core).
#include "agent/core/Handle.h"

#include <condition_variable>
#include <mutex>

namespace Common {

struct WaitObject {
  enum class Kind { ManualEvent, AutoEvent, Semaphore, Thread };
  explicit WaitObject(Kind k) : kind(k) {}
  Kind kind;
  int64_t state = 0;  // events: signalled 0/1; semaphore: count; thread: ended 0/1

  // Under waitLock(): takes the signal when there is one.
  bool tryAcquire();
  void signal(int64_t amount = 1);
};

std::mutex& waitLock();
std::condition_variable& waitChanged();

} // namespace Common
