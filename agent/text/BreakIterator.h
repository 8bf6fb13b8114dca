#pragma once
// Boundaries in a text: ICU's line and word boundaries for the default
// locale, and path separators.
#include "agent/core/String.h"

#include <cstdint>
#include <memory>

namespace Processor {

class Iterator {
public:
  virtual ~Iterator() = default;
  virtual void previous() = 0;
  virtual void next() = 0;
  virtual bool isValid() const = 0;
};

class BreakIterator : public Iterator {
public:
  // Sets the text and moves to its first boundary (0).
  virtual void setText(const String& text) = 0;
  virtual int32_t current() const = 0;
};

enum BreakIteratorKind : int32_t { kLineBreaks = 0, kWordBreaks = 1, kPathBreaks = 2 };

// Null for another kind, or when ICU cannot make the iterator.
std::unique_ptr<BreakIterator> createBreakIterator(int32_t kind);

} // namespace Processor
