#pragma once
// Interfaces, interface references and meta classes. Each interface has a
// 32-bit identifier and one meta class; an interface reference is the pair
// (object, meta class), and every copy, cast and release of it goes through
// the meta class.
#include "agent/core/RefObject.h"

#include <cstdint>
#include <type_traits>

namespace Processor {

class Interface;
class MetaClass;

struct InterfaceRef {
  Interface* object = nullptr;
  MetaClass* meta = nullptr;
  bool null() const { return object == nullptr; }
  bool operator==(const InterfaceRef& o) const { return object == o.object && meta == o.meta; }
};

// The shared null reference.
extern const InterfaceRef kNullInterface;

class Interface : public virtual RefObject {
public:
  static constexpr uint32_t kInterfaceId = 0;
  using Base = void;
  virtual InterfaceRef queryInterface(uint32_t id);
  virtual MetaClass* metaClass();
};

class MetaClass {
public:
  struct Visitor {
    virtual ~Visitor() = default;
    virtual bool accept(const InterfaceRef& ref) = 0;
  };

  MetaClass();  // links itself at the head of the global list
  MetaClass(const MetaClass&) = delete;
  MetaClass& operator=(const MetaClass&) = delete;
  virtual ~MetaClass() = default;
  virtual uint32_t interfaceId() const = 0;
  virtual const char* name() const { return ""; }
  virtual InterfaceRef cast(uint32_t id, Interface* object) = 0;
  virtual InterfaceRef exactCast(uint32_t id, Interface* object) = 0;
  virtual RefObject* toRefObject(Interface* object) const { return object; }
  virtual bool visitBases(Interface* object, Visitor& visitor) = 0;
  virtual void addReference(Interface* object) { if (object) object->addReference(); }
  virtual bool addReferenceIfAlive(Interface* object) { return object && object->addReferenceIfAlive(); }
  virtual void release(Interface* object) { if (object) object->releaseReference(); }

  MetaClass* next() const { return next_; }

protected:
  // Clears the per-interface instance slot when the meta class is destroyed.
  void (*forget_)() = nullptr;

public:
  static MetaClass* head();
  static void lockRegistry();
  static void unlockRegistry();
  // Deletes every meta class, newest first (at exit, after the collector).
  static void destroyAll();
  static size_t liveCount();

private:
  MetaClass* next_ = nullptr;
};

template <class T>
class InterfaceMetaClass final : public MetaClass {
public:
  static InterfaceMetaClass* instance();

  uint32_t interfaceId() const override { return T::kInterfaceId; }
  InterfaceRef cast(uint32_t id, Interface* object) override {
    if (!object) return kNullInterface;
    if (id == T::kInterfaceId) {
      addReference(object);
      return {object, this};
    }
    return object->queryInterface(id);
  }
  InterfaceRef exactCast(uint32_t id, Interface* object) override {
    if (id != T::kInterfaceId) return kNullInterface;
    if (object) addReference(object);
    return {object, this};
  }
  bool visitBases(Interface* object, Visitor& visitor) override {
    if constexpr (std::is_same_v<typename T::Base, void> || std::is_same_v<typename T::Base, Interface>) {
      (void)object;
      (void)visitor;
      return false;
    } else {
      using B = typename T::Base;
      Interface* asBase = object ? static_cast<Interface*>(static_cast<B*>(static_cast<T*>(object))) : nullptr;
      MetaClass* baseMeta = InterfaceMetaClass<B>::instance();
      if (visitor.accept({asBase, baseMeta})) return true;
      return baseMeta->visitBases(asBase, visitor);
    }
  }

private:
  InterfaceMetaClass() { forget_ = [] { instance_.store(nullptr); }; }
  static std::atomic<InterfaceMetaClass*> instance_;
};

template <class T>
std::atomic<InterfaceMetaClass<T>*> InterfaceMetaClass<T>::instance_{nullptr};

template <class T>
InterfaceMetaClass<T>* InterfaceMetaClass<T>::instance() {
  // Creation and lookups are serialised by the meta-class lock.
  lockRegistry();
  InterfaceMetaClass* m = instance_.load();
  if (!m) {
    m = new InterfaceMetaClass;
    instance_.store(m);
  }
  unlockRegistry();
  return m;
}

// The reference for interface I of an object (adds one reference).
template <class I, class Self>
InterfaceRef interfaceRefOf(Self* self) {
  I* asI = static_cast<I*>(self);
  static_cast<RefObject*>(asI)->addReference();
  return {static_cast<Interface*>(asI), InterfaceMetaClass<I>::instance()};
}

namespace detail {
template <class I, class Self>
bool matchChain(Self* self, uint32_t id, InterfaceRef& out) {
  if constexpr (std::is_same_v<I, void>) {
    return false;
  } else {
    if (id == I::kInterfaceId) {
      out = interfaceRefOf<I>(self);
      return true;
    }
    if constexpr (std::is_same_v<typename I::Base, void>) return false;
    else return matchChain<typename I::Base>(static_cast<I*>(self), id, out);
  }
}
} // namespace detail

// queryInterface for an implementation of the interfaces Is (and their bases).
template <class... Is, class Self>
InterfaceRef queryInterfaces(Self* self, uint32_t id) {
  InterfaceRef out;
  (void)(detail::matchChain<Is>(self, id, out) || ...);
  return out;
}

// A counted interface reference pair; copies and releases go through the meta class.
class InterfaceHolder {
public:
  InterfaceHolder() = default;
  // Takes over the reference held by `ref`.
  explicit InterfaceHolder(const InterfaceRef& ref) : ref_(ref) {}
  InterfaceHolder(const InterfaceHolder& o) : ref_(o.ref_) { if (ref_.object) ref_.meta->addReference(ref_.object); }
  InterfaceHolder& operator=(InterfaceHolder o) { std::swap(ref_, o.ref_); return *this; }
  ~InterfaceHolder() { reset(); }
  void reset() {
    InterfaceRef r = std::exchange(ref_, InterfaceRef{});
    if (r.object) r.meta->release(r.object);
  }
  const InterfaceRef& get() const { return ref_; }
  InterfaceRef detach() { return std::exchange(ref_, InterfaceRef{}); }
  explicit operator bool() const { return ref_.object != nullptr; }
  template <class I>
  I* as() const {
    if (!ref_.object || ref_.meta->interfaceId() != I::kInterfaceId) return nullptr;
    return static_cast<I*>(ref_.object);
  }
  // Cast to interface I (null holder when not implemented).
  template <class I>
  InterfaceHolder query() const { return InterfaceHolder(castTo(I::kInterfaceId)); }
  InterfaceRef castTo(uint32_t id) const {
    return ref_.object ? ref_.meta->cast(id, ref_.object) : InterfaceRef{};
  }

private:
  InterfaceRef ref_;
};

} // namespace Processor

// Declares the identifier, base and meta class of an interface.
#define KN_INTERFACE(Name, Id, BaseName)                                            \
 public:                                                                            \
  static constexpr uint32_t kInterfaceId = Id;                                      \
  using Base = BaseName;                                                            \
  ::Processor::MetaClass* metaClass() override {                                    \
    return ::Processor::InterfaceMetaClass<Name>::instance();                       \
  }
