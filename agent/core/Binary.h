#pragma once
// A reference-counted byte buffer from collector memory.
#include "agent/core/RefObject.h"

#include <cstdint>

namespace Processor {

class Binary : public RefObject {
public:
  // A new buffer of `length` bytes (not initialised); null when memory runs out.
  static RefPtr<Binary> create(int32_t length);
  ~Binary() override;
  int32_t length() const { return length_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  // Shortens the visible length (never grows it).
  void shorten(int32_t length) { if (length >= 0 && length < length_) length_ = length; }

private:
  Binary() = default;
  int32_t length_ = 0;
  uint8_t* data_ = nullptr;
};

} // namespace Processor
