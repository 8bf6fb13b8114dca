#pragma once
// The framework's thread objects over the native Common::Thread.
#include "agent/core/RefObject.h"
#include "agent/core/Thread.h"

#include <cstdint>
#include <memory>

namespace Processor {

class Thread {
public:
  using Function = Common::Thread::Function;
  virtual ~Thread() = default;
  virtual bool start(Function function, void* data) = 0;
  virtual void join() = 0;
  // True when the thread has ended (or none was running).
  virtual bool stop(uint32_t milliseconds) = 0;
  virtual uint32_t threadId() const = 0;
  virtual void setPriority(int level) = 0;
};

class ThreadImpl : public Thread {
public:
  static std::unique_ptr<ThreadImpl> create(bool detached);
  ~ThreadImpl() override;

  // False when the native thread could not be made (then nothing runs).
  bool start(Function function, void* data) override;
  void join() override;
  // Waits up to the time (a detached thread not at all), then asks the
  // thread to stop; native threads cannot be killed safely, so the result
  // says whether the thread has ended.
  bool stop(uint32_t milliseconds) override;
  uint32_t threadId() const override;
  // 0, 1 and 3 as they are, anything else as 2 (normal).
  void setPriority(int level) override;
  int nativePriority() const;

private:
  explicit ThreadImpl(bool detached) : detached_(detached) {}
  std::unique_ptr<Common::Thread> native_;
  bool detached_;
};

// Start record that keeps its owner alive while the thread runs.
struct KeepAliveStart {
  RefObject* owner;  // one reference, released when the function returned
  Thread::Function function;
  void* data;
};
// Thread function for a heap KeepAliveStart (it frees the record).
int32_t keepAliveEntry(void* record);

} // namespace Processor
