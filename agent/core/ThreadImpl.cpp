#include "agent/core/ThreadImpl.h"

#include "agent/core/RecursiveLock.h"

namespace Processor {

std::unique_ptr<ThreadImpl> ThreadImpl::create(bool detached) {
  return std::unique_ptr<ThreadImpl>(new ThreadImpl(detached));
}

ThreadImpl::~ThreadImpl() {
  if (native_ && !detached_ && native_->started() && native_->threadId() != currentThreadId()) native_->join();
}

bool ThreadImpl::start(Function function, void* data) {
  auto thread = std::make_unique<Common::Thread>(function, data);
  // A previous native thread keeps running unobserved.
  native_ = thread->started() ? std::move(thread) : nullptr;
  return true;
}

void ThreadImpl::join() {
  if (native_) native_->join();
}

void ThreadImpl::stop(uint32_t milliseconds) {
  if (!native_) return;
  if (!detached_ && native_->wait(milliseconds)) return;
  native_->terminate();
}

uint32_t ThreadImpl::threadId() const { return native_ ? native_->threadId() : 0; }

void ThreadImpl::setPriority(int level) {
  if (!native_) return;
  native_->setPriority(level == 0 || level == 1 || level == 3 ? level : 2);
}

int ThreadImpl::nativePriority() const { return native_ ? native_->priority() : -1; }

int32_t keepAliveEntry(void* record) {
  auto* start = static_cast<KeepAliveStart*>(record);
  int32_t result = start->function(start->data);
  if (start->owner != nullptr) start->owner->releaseReference();
  delete start;
  return result;
}

} // namespace Processor
