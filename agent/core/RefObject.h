#pragma once
// Reference-counted objects whose memory comes from the object collector.
// An object starts with one reference, held by whoever made it; the thread
// that brings the count from 1 to 0 runs release(), which destroys it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace Processor {

class RefObject {
public:
  RefObject() = default;
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;
  virtual ~RefObject();
  // Runs when the count has reached 0.
  virtual void release();

  // Object memory from the collector; null when it has none (the new
  // expression then yields null and no constructor runs).
  static void* operator new(std::size_t size) noexcept { return allocate(size); }
  static void operator delete(void* p) noexcept { deallocate(p); }
  static void* allocate(std::size_t size) noexcept;
  static void deallocate(void* p) noexcept;

  void addReference() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Adds a reference only while the count is above 0.
  bool addReferenceIfAlive() noexcept;
  void releaseReference() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) release();
  }
  int32_t referenceCount() const noexcept { return count_.load(std::memory_order_acquire); }

  // The collector handle, registering the object on first use; null object: 0.
  static void* registerObject(RefObject* object);
  // True when the caller destroys the object now.
  static bool releaseHandle(RefObject* object, int flag);
  bool registered() const { return handle_.load() != nullptr; }

protected:
  std::atomic<int32_t> count_{1};

private:
  std::atomic<void*> handle_{nullptr};
};

// Binds the collector and attaches this process once; later calls do nothing.
void attachRefkeeper();
// At exit: silences tracing, shuts the singletons down, collects, detaches,
// then destroys every meta class.
void detachRefkeeper();
bool refkeeperAttached();
void* refkeeperProcess();
// Reclaims unreachable groups of objects now.
void collectGarbage();
// At exit: the collector registration and meta-class locks, the Variant
// text pool's and the formatter holder's locks give their wait events back.
void closeFrameworkLocks();

// A counted holder of any RefObject-derived object or interface.
template <class T>
class RefPtr {
public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Adds one reference.
  explicit RefPtr(T* p) : p_(p) { if (p_) base(p_)->addReference(); }
  RefPtr(const RefPtr& o) : RefPtr(o.p_) {}
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  RefPtr(const RefPtr<U>& o) : RefPtr(static_cast<T*>(o.get())) {}
  ~RefPtr() { reset(); }
  RefPtr& operator=(RefPtr o) noexcept { std::swap(p_, o.p_); return *this; }

  // Takes over a reference the caller already holds (a new object's first one).
  static RefPtr adopt(T* p) { RefPtr r; r.p_ = p; return r; }
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() { if (T* p = std::exchange(p_, nullptr)) base(p)->releaseReference(); }
  T* get() const { return p_; }
  // Dereferencing a null holder throws the null-reference error.
  T* operator->() const { return checked(); }
  T& operator*() const { return *checked(); }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const RefPtr& o) const { return p_ == o.p_; }

private:
  static RefObject* base(T* p) { return static_cast<RefObject*>(p); }
  T* checked() const;
  T* p_ = nullptr;
};

[[noreturn]] void throwNullReference();

template <class T>
T* RefPtr<T>::checked() const {
  if (!p_) throwNullReference();
  return p_;
}

// The holders of an interface pointer and of an implementation object: one
// count per object, reached through the RefObject base, so RefPtr serves both.
template <class T> using InterfacePtr = RefPtr<T>;
template <class T> using ImplPtr = RefPtr<T>;

// Makes a new object; a null holder when collector memory runs out.
template <class T, class... Args>
RefPtr<T> makeRef(Args&&... args) {
  return RefPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

} // namespace Processor
