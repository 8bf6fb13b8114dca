#pragma once
// Waitable handles: events, semaphores and threads share one wait machinery,
// so that a wait on several of them at once (waitAny) is possible.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Common {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

struct WaitObject;

class Handle {
public:
  Handle() = default;
  virtual ~Handle() = default;
  // Waits without time-out; true when the object was signalled.
  bool wait() const;
  // Waits up to the given milliseconds; false on time-out.
  bool wait(uint32_t milliseconds) const;
  void close() { object_.reset(); }
  bool valid() const { return object_ != nullptr; }
  WaitObject* object() const { return object_.get(); }

protected:
  std::shared_ptr<WaitObject> object_;
};

// Index of the signalled handle, or -1 on time-out or failure.
int waitAny(const Handle* const* handles, size_t count, uint32_t milliseconds);
int waitAnyInfinite(const Handle* const* handles, size_t count);
void sleep(uint32_t milliseconds);

} // namespace Common
