#pragma once
// An unnamed event: manual-reset stays signalled until reset, auto-reset
// releases one waiter per set.
#include "agent/core/Handle.h"

namespace Common {

class Event : public Handle {
public:
  Event(bool manualReset, bool initiallySignalled);
  void set();
  void reset();
  const Handle& handle() const { return *this; }
};

} // namespace Common
