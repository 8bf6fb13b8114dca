#pragma once
// A native thread. It is started by its constructor; a start that fails is
// reported (started() false) and never runs the function. An exception that
// leaves the function is caught and recorded, never ends the process.
// Threads cannot be killed safely: terminate() asks the function to stop
// (stopRequested()) and the thread ends when the function returns.
#include "agent/core/Error.h"
#include "agent/core/Handle.h"

#include <cstdint>
#include <string>

namespace Common {

class Thread : public Handle {
public:
  using Function = int32_t (*)(void* data);

  Thread(Function function, void* data);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() override;

  bool started() const { return record_ != nullptr && startError_ == 0; }
  // errno of a start that failed, 0 otherwise.
  int startError() const { return startError_; }

  // True when the thread has ended (or never started) within the time.
  bool wait(uint32_t milliseconds);
  void join();
  // Cooperative stop: sets the stop request and keeps the exit code at -1.
  // True when the thread has ended (or never started); a thread that is
  // still running ends when its function looks at the request.
  bool terminate();
  uint32_t threadId() const;
  void setPriority(int level);
  int priority() const;
  // The function's result, -1 until it has returned (or when it threw).
  int32_t exitCode() const;
  // What the function threw, empty when it returned normally.
  Error failure() const;
  std::string failureText() const;
  const Handle& nativeHandle() const { return *this; }

  // For the function running on a Common::Thread: true once terminate() was called.
  static bool stopRequested();

  struct StartRecord;

private:
  StartRecord* record_ = nullptr;
  int startError_ = 0;
};

} // namespace Common
