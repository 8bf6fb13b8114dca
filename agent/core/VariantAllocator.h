#pragma once
// The pool that recycles the text objects of text Variants: up to ten
// strings and ten narrow texts wait for reuse.
#include "agent/core/CriticalSection.h"
#include "agent/core/Singleton.h"
#include "agent/core/Variant.h"

#include <atomic>

namespace Processor {

class Variant::Allocator : public SingletonBase<1> {
public:
  static constexpr int kPoolSize = 10;
  ~Allocator() override;
  String* acquireString(const String& text);
  void releaseString(String* s);
  std::string* acquireIdentifier(const std::string& text);
  void releaseIdentifier(std::string* s);
  int pooledStrings() const { return strings_.load(); }
  int pooledIdentifiers() const { return identifiers_.load(); }

private:
  Common::CriticalSection lock_;
  std::atomic<int> strings_{0};
  std::atomic<int> identifiers_{0};
  String* stringPool_[kPoolSize] = {};
  std::string* identifierPool_[kPoolSize] = {};
};

using VariantAllocator = Singleton<Variant::Allocator, 1>;

} // namespace Processor
