#pragma once
// A counted reference that one framework object keeps in a member to another,
// declared to the object collector as an edge, so that cycles of such
// references can be reclaimed. Flag 5: holds one counted reference on the
// target. Flag 7: weak (no reference; resolves only while the target lives).
#include "agent/core/RefObject.h"

#include <atomic>
#include <cstdint>

namespace Processor {

constexpr int kMemberStrong = 5;
constexpr int kMemberWeak = 7;

// What a re-pointing hands to the member callback's operation 1.
struct MemberReferenceRecord {
  void* target;          // the new target pointer (typed as the member's T)
  RefObject* targetBase; // its RefObject
  RefObject* oldBase;    // receives the old target's RefObject
};

// Collector calls of the member edges (bound when the collector is attached).
void* memberAdd(void* owner, void* target, int flag, void* record, intptr_t (*callback)(void*, int, void*));
void memberReset(void* member, void* target, MemberReferenceRecord* record);
void memberResolve(void* member, void* out);
void memberRelease(void* member);

template <class T>
class MemberRef {
public:
  MemberRef() = default;
  MemberRef(const MemberRef&) = delete;
  MemberRef& operator=(const MemberRef&) = delete;
  ~MemberRef() { release(); }

  // Makes the edge from owner to target (null target allowed).
  void attach(RefObject* owner, T* target, int flag = kMemberStrong) {
    release();
    flag_ = flag;
    if (target && flag_ == kMemberStrong) base(target)->addReference();
    target_.store(target);
    void* ownerHandle = owner ? RefObject::registerObject(owner) : nullptr;
    void* targetHandle = target ? RefObject::registerObject(base(target)) : nullptr;
    handle_ = memberAdd(ownerHandle, targetHandle, flag_, this, &callback);
    attached_ = true;
  }
  // An edge held by no object: a root.
  void attachRoot(T* target, int flag = kMemberStrong) { attach(nullptr, target, flag); }

  // Re-points the member; null clears it.
  void set(T* target) {
    if (target && flag_ == kMemberStrong) base(target)->addReference();
    MemberReferenceRecord rec{target, target ? base(target) : nullptr, nullptr};
    if (handle_) {
      memberReset(handle_, target ? RefObject::registerObject(base(target)) : nullptr, &rec);
    } else {
      callback(this, 1, &rec);
    }
    if (rec.oldBase && flag_ == kMemberStrong) rec.oldBase->releaseReference();
  }
  void reset() { set(nullptr); }

  // A new counted reference to the target, or null when it is gone.
  RefPtr<T> resolve() const {
    T* out = nullptr;
    if (handle_) memberResolve(handle_, &out);
    else callback(const_cast<MemberRef*>(this), 3, &out);
    return RefPtr<T>::adopt(out);
  }
  RefPtr<T> resolveChecked() const {
    RefPtr<T> r = resolve();
    if (!r) throwNullReference();
    return r;
  }
  // Ends the edge and drops the reference it held.
  void release() {
    attached_ = false;
    void* h = handle_;
    handle_ = nullptr;
    if (h) memberRelease(h);
    T* old = target_.exchange(nullptr);
    if (old && flag_ == kMemberStrong) base(old)->releaseReference();
  }
  // The cached target without a reference (for code that holds one already).
  T* peek() const { return target_.load(); }
  bool attached() const { return attached_; }

private:
  static RefObject* base(T* p) { return static_cast<RefObject*>(p); }

  // The collector's view: 1 set, 2 drop, 3 copy out.
  static intptr_t callback(void* record, int operation, void* argument) {
    auto* self = static_cast<MemberRef*>(record);
    switch (operation) {
      case 1: {
        if (!argument) {
          self->target_.store(nullptr);
          return 0;
        }
        auto* rec = static_cast<MemberReferenceRecord*>(argument);
        T* old = self->target_.exchange(static_cast<T*>(rec->target));
        rec->oldBase = old ? base(old) : nullptr;
        return reinterpret_cast<intptr_t>(old);
      }
      case 2: {
        // The owner is garbage: drop the target. The release may destroy the
        // owner and this member with it, so nothing of `self` is used after it.
        const int flag = self->flag_;
        MemberReferenceRecord rec{nullptr, nullptr, nullptr};
        T* old = self->target_.exchange(nullptr);
        rec.oldBase = old ? base(old) : nullptr;
        if (self->handle_) memberReset(self->handle_, nullptr, nullptr);
        if (rec.oldBase && flag == kMemberStrong) rec.oldBase->releaseReference();
        return 0;
      }
      case 3: {
        auto** out = static_cast<T**>(argument);
        T* t = self->target_.load();
        if (t) {
          if (self->flag_ == kMemberWeak) {
            if (!base(t)->addReferenceIfAlive()) t = nullptr;
          } else {
            base(t)->addReference();
          }
        }
        if (*out) base(*out)->releaseReference();
        *out = t;
        return 0;
      }
      default:
        return operation - 3;
    }
  }

  void* handle_ = nullptr;
  std::atomic<T*> target_{nullptr};
  int flag_ = kMemberStrong;
  bool attached_ = false;
};

} // namespace Processor
