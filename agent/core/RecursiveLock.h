#pragma once
// The framework's recursive lock: an owner thread and a recursion depth, and a
// wait event made only at the first contention. Usable in zero-initialised
// static storage (the constructor changes nothing).
#include <atomic>
#include <cstdint>

namespace Common { class Event; }

namespace Processor {

class RecursiveLock {
public:
  constexpr RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  ~RecursiveLock();

  void lock();
  // Only the owner unlocks; an unlock by another thread is refused (false).
  bool unlock();
  // From now on the wait event is given back whenever the lock is taken with
  // nobody waiting; the lock goes on working.
  void close();

  bool ownedByCaller() const;
  int32_t lockCount() const { return count_.load(); }
  int32_t depth() const { return depth_.load(); }
  uint32_t owner() const { return owner_.load(); }
  bool hasEvent() const;
  // Wait events made by all locks so far (for tests).
  static uint64_t eventsCreated();
  static int64_t eventsAlive();

  class Guard {
  public:
    explicit Guard(RecursiveLock& l) : lock_(&l) { l.lock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() { if (held_) { lock_->unlock(); held_ = false; } }
    void relock() { if (!held_) { lock_->lock(); held_ = true; } }
  private:
    RecursiveLock* lock_;
    bool held_ = true;
  };

private:
  Common::Event* installEvent();
  void retireEvent();

  std::atomic<int32_t> count_{0};
  std::atomic<int32_t> depth_{0};
  std::atomic<uint32_t> owner_{0};
  std::atomic<intptr_t> event_{0};  // 0 none, -1 being retired, else Common::Event*
  std::atomic<bool> closing_{false};
};

// Id of the calling thread, never 0.
uint32_t currentThreadId();

} // namespace Processor
