#include "agent/core/Listener.h"

#include <mutex>
#include <new>

namespace Processor {

namespace {
constexpr Common::ErrorKind kListenerKind{0x4c697374, 0x656e6572};

Common::CriticalSection& queueMoveLock() {
  static Common::CriticalSection* section = new Common::CriticalSection;  // kept until exit
  return *section;
}

std::mutex& poolLock() {
  static std::mutex m;
  return m;
}
} // namespace

ProtectedObject::ProtectedObject() : section_(newCriticalSection()) {
  if (section_ == nullptr) throw std::bad_alloc();
}

ProtectedObject::~ProtectedObject() { delete section_; }

// --- pool ---

Listener::Recycle<_tagExecute>::~Recycle() {
  while (free_ != nullptr) {
    _tagExecute* item = free_;
    free_ = item->next;
    delete item;
  }
}

std::shared_ptr<Listener::Recycle<_tagExecute>> Listener::Recycle<_tagExecute>::instance() {
  static std::weak_ptr<Recycle> current;
  std::lock_guard<std::mutex> guard(poolLock());
  std::shared_ptr<Recycle> pool = current.lock();
  if (!pool) {
    pool = std::make_shared<Recycle>();
    current = pool;
  }
  return pool;
}

_tagExecute* Listener::Recycle<_tagExecute>::take() {
  {
    Lock guard(*this);
    if (free_ != nullptr) {
      _tagExecute* item = free_;
      free_ = item->next;
      item->next = nullptr;
      --idle_;
      return item;
    }
  }
  return new _tagExecute;
}

void Listener::Recycle<_tagExecute>::give(_tagExecute* item) {
  item->function = nullptr;
  item->result = nullptr;
  item->error = Common::Error();
  Lock guard(*this);
  item->next = free_;
  free_ = item;
  ++idle_;
}

size_t Listener::Recycle<_tagExecute>::idleCount() const {
  Lock guard(*this);
  return idle_;
}

// --- listener ---

Listener::Listener() : lock_(newCriticalSection()), pool_(Pool::instance()) {
  if (lock_ == nullptr) throw std::bad_alloc();
}

Listener::~Listener() {
  stop();
  loopEnded_.wait();
  // Items of a loop that never ran: posted ones are dropped, waiting callers
  // are answered with an error rather than left waiting for ever.
  while (head_ != nullptr) {
    _tagExecute* item = head_;
    head_ = item->next;
    item->next = nullptr;
    if (item->result != nullptr) {
      item->error = Common::Error(kListenerKind, kListenerStopped, "The listener was stopped.");
      item->done.set();
    } else {
      pool_->give(item);
    }
  }
  tail_ = nullptr;
  delete lock_;
}

void Listener::append(_tagExecute* item) {
  item->next = nullptr;
  if (tail_ != nullptr)
    tail_->next = item;
  else
    head_ = item;
  tail_ = item;
  pending_.release();
}

int32_t Listener::call(WorkFunction function, uint32_t argument) {
  // Our own hold on the pool: the listener may be gone when the call is answered.
  std::shared_ptr<Pool> pool = pool_;
  if (!pool) throwNullReference();
  int32_t result = 0;
  _tagExecute* item = pool->take();
  item->function = function;
  item->argument = argument;
  item->result = &result;
  item->error = Common::Error();
  {
    Common::CriticalSection::Guard guard(*lock_);
    if (stopped_.load()) {
      // After stop the loop may already have drained and ended: nobody would answer.
      pool->give(item);
      throw Common::Error(kListenerKind, kListenerStopped, "The listener was stopped.");
    }
    append(item);
  }
  item->done.wait();
  if (!item->error.empty()) {
    Common::Error error = item->error;
    pool->give(item);
    throw error;
  }
  pool->give(item);
  return result;
}

bool Listener::post(WorkFunction function, uint32_t argument) {
  Common::CriticalSection::Guard guard(*lock_);
  if (stopped_.load()) return false;
  if (!pool_) throwNullReference();
  _tagExecute* item = pool_->take();
  item->function = function;
  item->argument = argument;
  item->result = nullptr;
  append(item);
  return true;
}

bool Listener::executeOne() {
  _tagExecute* item;
  {
    Common::CriticalSection::Guard guard(*lock_);
    item = head_;
    if (item == nullptr) return false;
    head_ = item->next;
    if (head_ == nullptr) tail_ = nullptr;
    item->next = nullptr;
  }
  if (item->result != nullptr) {
    try {
      *item->result = item->function != nullptr ? item->function(item->argument) : 0;
    } catch (const Common::Error& e) {
      item->error = e;
    }
    item->done.set();  // the waiting caller returns the item to the pool
  } else {
    if (item->function != nullptr) {
      try {
        item->function(item->argument);
      } catch (...) {
        // A posted item has nobody to hand a failure to; the loop goes on.
      }
    }
    pool_->give(item);
  }
  return true;
}

void Listener::run() {
  if (stopped_.load()) return;
  running_.store(true);
  loopEnded_.reset();
  for (;;) {
    if (!stopped_.load()) pending_.wait();
    if (stopped_.load()) {
      bool empty;
      {
        Common::CriticalSection::Guard guard(*lock_);
        empty = head_ == nullptr;
      }
      if (empty) break;
    }
    executeOne();
  }
  running_.store(false);
  loopEnded_.set();
}

void Listener::stop() {
  if (stopped_.load()) return;
  Common::CriticalSection::Guard guard(*lock_);
  if (stopped_.load()) return;
  stopped_.store(true);
  pending_.release();
}

size_t Listener::queued() const {
  Common::CriticalSection::Guard guard(*lock_);
  size_t n = 0;
  for (const _tagExecute* item = head_; item != nullptr; item = item->next) ++n;
  return n;
}

void Listener::waitStopped() { loopEnded_.wait(); }

void Listener::takeQueue(Listener& other) {
  if (&other == this) return;
  // The two listener locks are always taken in one order (by address), so
  // two opposite moves cannot deadlock even without the process-wide section.
  Common::CriticalSection* first = lock_ < other.lock_ ? lock_ : other.lock_;
  Common::CriticalSection* second = first == lock_ ? other.lock_ : lock_;
  queueMoveLock().enter();
  first->enter();
  second->enter();
  queueMoveLock().leave();
  size_t moved = 0;
  for (const _tagExecute* item = other.head_; item != nullptr; item = item->next) ++moved;
  if (other.head_ != nullptr) {
    if (tail_ != nullptr)
      tail_->next = other.head_;
    else
      head_ = other.head_;
    tail_ = other.tail_;
    other.head_ = other.tail_ = nullptr;
  }
  // The moved items are counted here now, so a waiting loop wakes for them
  // (the other listener's extra counts only find an empty queue).
  for (size_t i = 0; i < moved; ++i) pending_.release();
  second->leave();
  first->leave();
}

} // namespace Processor
