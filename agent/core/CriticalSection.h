#pragma once
// A critical section: recursive for its owning thread, like the Windows one.
#include <mutex>

namespace Common {

class CriticalSection {
public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }
  bool tryEnter() { return mutex_.try_lock(); }

  class Guard {
  public:
    explicit Guard(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { cs_.leave(); }
  private:
    CriticalSection& cs_;
  };

private:
  std::recursive_mutex mutex_;
};

} // namespace Common

namespace Processor {
// A new critical section, or null when memory runs out.
Common::CriticalSection* newCriticalSection();
} // namespace Processor
