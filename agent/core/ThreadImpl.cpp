/*
 * Implements the framework's thread interface by owning one native thread at a time. start()
 * replaces that thread, and with none present the other calls return defaults or do nothing. The
 * detached flag decides whether destruction and stop() wait for the function.
 */
#include "agent/core/ThreadImpl.h"

#include "agent/core/RecursiveLock.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"

namespace Processor {

std::unique_ptr<ThreadImpl> ThreadImpl::create(bool detached) {
  return std::unique_ptr<ThreadImpl>(new ThreadImpl(detached));
}

ThreadImpl::~ThreadImpl() {
  // A thread destroying its own object must not join, as it would wait for itself forever. The
  // join has no time limit.
  if (native_ && !detached_ && native_->started() && native_->threadId() != currentThreadId()) native_->join();
}

bool ThreadImpl::start(Function function, void* data) {
  auto thread = std::make_unique<Common::Thread>(function, data);
  // A previous native thread keeps running unobserved.
  native_ = thread->started() ? std::move(thread) : nullptr;
  // A failed start was not moved into native_, so thread still holds the errno.
  if (!native_ && traceEnabled(4)) {
    Variant why(static_cast<int32_t>(thread->startError()));
    trace(4, 1, 0, u"A thread could not be started (errno {0}).", &why, 1);
  }
  return native_ != nullptr;
}

void ThreadImpl::join() {
  if (native_) native_->join();
}

bool ThreadImpl::stop(uint32_t milliseconds) {
  if (!native_) return true;
  // After a wait that succeeds, terminate() is not called and the function's exit code is kept.
  if (!detached_ && native_->wait(milliseconds)) return true;
  if (native_->terminate()) return true;
  // Native threads cannot be killed: this one runs on until it looks at the request.
  if (traceEnabled(3)) {
    Variant id(native_->threadId());
    trace(3, 1, 0, u"Thread {0} was asked to stop and is still running.", &id, 1);
  }
  return false;
}

uint32_t ThreadImpl::threadId() const { return native_ ? native_->threadId() : 0; }

void ThreadImpl::setPriority(int level) {
  if (!native_) return;
  native_->setPriority(level == 0 || level == 1 || level == 3 ? level : 2);
}

int ThreadImpl::nativePriority() const { return native_ ? native_->priority() : -1; }

// The owner is released after the function returns, so the function may use it throughout. If the
// thread never starts, this does not run and the record stays with the caller.
int32_t keepAliveEntry(void* record) {
  auto* start = static_cast<KeepAliveStart*>(record);
  int32_t result = start->function(start->data);
  if (start->owner != nullptr) start->owner->releaseReference();
  delete start;
  return result;
}

} // namespace Processor
