#pragma once
// Work queues with their own loop: other threads hand work items in, waiting
// for the result (call) or not (post); the thread that runs the loop executes
// them one at a time, oldest first. Items are recycled through a process-wide
// pool that lives while some listener holds it.
#include "agent/core/CriticalSection.h"
#include "agent/core/Error.h"
#include "agent/core/Event.h"
#include "agent/core/Semaphore.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Processor {

// Gives an object its own critical section.
class ProtectedObject {
public:
  ProtectedObject();
  ProtectedObject(const ProtectedObject&) = delete;
  ProtectedObject& operator=(const ProtectedObject&) = delete;
  virtual ~ProtectedObject();

  class Lock {
  public:
    explicit Lock(const ProtectedObject& object) : section_(*object.section_) { section_.enter(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { section_.leave(); }
  private:
    Common::CriticalSection& section_;
  };

private:
  Common::CriticalSection* section_;
};

using WorkFunction = int32_t (*)(uint32_t argument);

class Serializer {
public:
  static constexpr uint32_t kInterfaceId = 0x9d03c610;
  virtual ~Serializer() = default;
  virtual int32_t call(WorkFunction function, uint32_t argument) = 0;
  virtual bool post(WorkFunction function, uint32_t argument) = 0;
};

// A call on a listener that was stopped: it would never be answered.
constexpr uint32_t kListenerStopped = 0x10080;

struct _tagExecute {
  WorkFunction function = nullptr;
  uint32_t argument = 0;
  int32_t* result = nullptr;
  Common::Event done{false, false};
  Common::Error error;
  _tagExecute* next = nullptr;
};

class Listener : public Serializer {
public:
  static constexpr uint32_t kInterfaceId = 0xad15ba10;

  template <class T> class Recycle;
  using Pool = Recycle<_tagExecute>;

  Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() override;

  // The loop, on the calling thread, until stopped and drained.
  void run();
  void stop();
  void waitStopped();
  bool running() const { return running_.load(); }
  // Moves the other listener's queued items to the end of this one's queue.
  void takeQueue(Listener& other);
  // Items waiting in the queue.
  size_t queued() const;

  // Throws the work function's Common::Error in the caller. Refused with
  // kListenerStopped once the listener was stopped.
  int32_t call(WorkFunction function, uint32_t argument) override;
  // False once the listener was stopped.
  bool post(WorkFunction function, uint32_t argument) override;

private:
  bool executeOne();
  void append(_tagExecute* item);

  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  Common::Semaphore pending_{0};
  Common::Event loopEnded_{true, true};
  Common::CriticalSection* lock_;
  _tagExecute* head_ = nullptr;
  _tagExecute* tail_ = nullptr;
  std::shared_ptr<Pool> pool_;
};

template <>
class Listener::Recycle<_tagExecute> : public ProtectedObject {
public:
  ~Recycle() override;
  // The pool while some listener holds it, else a new one.
  static std::shared_ptr<Recycle> instance();
  _tagExecute* take();
  void give(_tagExecute* item);
  size_t idleCount() const;

private:
  _tagExecute* free_ = nullptr;
  size_t idle_ = 0;
};

} // namespace Processor
