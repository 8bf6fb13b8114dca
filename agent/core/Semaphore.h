#pragma once
// An unnamed counting semaphore with maximum 0x7fffffff.
#include "agent/core/Handle.h"

#include <cstdint>

namespace Common {

class Semaphore : public Handle {
public:
  explicit Semaphore(int32_t initialCount);
  // Adds 1; false when the count is at its maximum.
  bool release();
};

} // namespace Common
