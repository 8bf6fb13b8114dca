/*
 * Runs a function on a detached native thread and keeps its outcome in a record shared by the
 * Thread object and the running thread. The constructor fills the record and starts threadEntry,
 * which stores the result or the exception and then signals the wait object that wait() and join()
 * rely on. The record is reference counted, so either side may finish first.
 */
#include "agent/core/Thread.h"

#include "agent/core/RecursiveLock.h"
#include "agent/core/Trace.h"
#include "agent/core/WaitObject.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <pthread.h>

namespace Common {

// Starts with two references, one for the Thread object and one for the native thread; whoever
// drops the last one deletes it. The failure fields are guarded by failureLock, the atomics are
// read without it.
struct Thread::StartRecord {
  Function function = nullptr;
  void* data = nullptr;
  std::shared_ptr<WaitObject> ended;
  std::atomic<uint32_t> threadId{0};
  std::atomic<int32_t> refs{2};
  std::atomic<int32_t> exitCode{-1};
  std::atomic<bool> stop{false};
  std::atomic<bool> terminated{false};
  std::atomic<int> priority{0};
  std::mutex failureLock;
  Error failure;
  std::string failureText;
};

namespace {

// Lets the static stopRequested find the record of the calling thread; null on threads not started
// here.
thread_local Thread::StartRecord* t_current = nullptr;

void releaseRecord(Thread::StartRecord* r) {
  if (r && r->refs.fetch_sub(1) == 1) delete r;
}

constexpr ErrorKind kThreadKind{0x5d1c4a20, 0x00000001};

void* threadEntry(void* arg) {
  auto* r = static_cast<Thread::StartRecord*>(arg);
  t_current = r;
  r->threadId.store(Processor::currentThreadId());
  int32_t code = -1;
  // An exception leaving a native thread's entry function would end the process.
  try {
    code = r->function(r->data);
  } catch (const Error& e) {
    std::lock_guard g(r->failureLock);
    r->failure = e;
    r->failureText = "Common::Error";
  } catch (const std::exception& e) {
    std::lock_guard g(r->failureLock);
    r->failure = Error(kThreadKind, 0xFFF1, e.what());
    r->failureText = e.what();
  } catch (...) {
    std::lock_guard g(r->failureLock);
    r->failure = Error(kThreadKind, 0xFFF1, "unknown exception");
    r->failureText = "unknown exception";
  }
  {
    std::lock_guard g(r->failureLock);
    if (!r->failure.empty()) {
      code = -1;
      Processor::traceError(4, r->failure);
    }
  }
  // The code is stored before the signal, so a waiter that wakes up reads the final one. After a
  // terminate() the -1 stored there stays.
  if (!r->terminated.load()) r->exitCode.store(code);
  t_current = nullptr;
  {
    std::lock_guard g(waitLock());
    r->ended->signal(1);
  }
  // Comes last, because it may delete the record.
  releaseRecord(r);
  return nullptr;
}

} // namespace

Thread::Thread(Function function, void* data) {
  auto* r = new (std::nothrow) StartRecord;
  if (!r) {
    startError_ = ENOMEM;
    return;
  }
  // The record must be complete before pthread_create, as the new thread may read it at once.
  r->function = function;
  r->data = data;
  r->ended = std::make_shared<WaitObject>(WaitObject::Kind::Thread);
  object_ = r->ended;
  record_ = r;
  pthread_t tid;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = function ? pthread_create(&tid, &attr, threadEntry, r) : EINVAL;
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    startError_ = rc;
    r->refs.fetch_sub(1);  // the thread that never ran
    std::lock_guard g(waitLock());
    r->ended->signal(1);   // waits on it return at once
  }
}

// Neither stops nor waits for the thread, which goes on with its own reference; data must live
// until the function has returned.
Thread::~Thread() { releaseRecord(record_); }

bool Thread::wait(uint32_t milliseconds) {
  if (!record_) return true;
  return Handle::wait(milliseconds);
}

void Thread::join() { wait(kInfinite); }

bool Thread::terminate() {
  if (!started()) return true;
  // Set before the function's end is checked, so a function returning after this no longer stores
  // its result.
  record_->terminated.store(true);
  record_->exitCode.store(-1);
  record_->stop.store(true);
  return wait(0);
}

bool Thread::stopRequested() { return t_current && t_current->stop.load(); }

uint32_t Thread::threadId() const { return record_ ? record_->threadId.load() : 0; }

// Linux has no per-thread priority for ordinary threads without privileges;
// the level is kept and answered as given.
void Thread::setPriority(int level) {
  if (!record_) return;
  int system = 0;
  switch (level) {
    case 0: system = -15; break;
    case 1: system = -1; break;
    case 3: system = 1; break;
    default: system = 0; break;
  }
  record_->priority.store(system);
}

// Reverses setPriority: -15, -1, 0 and 1 answer as 0, 1, 2 and 3.
int Thread::priority() const {
  int p = record_ ? record_->priority.load() : 0;
  if (p < -14) return 0;
  if (p < 0) return 1;
  if (p == 0) return 2;
  return 3;
}

int32_t Thread::exitCode() const { return record_ ? record_->exitCode.load() : -1; }

// Returns a copy made under the lock, as the thread may be recording its failure meanwhile.
Error Thread::failure() const {
  if (!record_) return Error();
  std::lock_guard g(record_->failureLock);
  return record_->failure;
}

std::string Thread::failureText() const {
  if (!record_) return {};
  std::lock_guard g(record_->failureLock);
  return record_->failureText;
}

} // namespace Common
