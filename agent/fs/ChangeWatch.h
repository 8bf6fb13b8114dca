#pragma once
// Change watching of real directories: registrations in blocks of 63 slots,
// one watcher thread per block. A slot fires once per arming; the receiver
// re-arms it (rearm_notification) when it wants further changes.
#include "agent/fs/DirectoryInterfaces.h"

#include <cstdint>

namespace Processor {

class win32_dir;

// Registers, replaces or removes (see the source); answers the registration
// number, 0 for none. The change handle is a descriptor that becomes readable
// on a change (-1 for none); a passed handle that is not kept is closed.
uint32_t watch_register(uint32_t number, int changeHandle, win32_dir* dir, i_dir::notification* n);
void watch_rearm(uint32_t number);
// Watcher threads running now (tests).
int watch_thread_count();

} // namespace Processor
