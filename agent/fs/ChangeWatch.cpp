#include "agent/fs/ChangeWatch.h"

#include "agent/fs/ChangeHub.h"
#include "agent/fs/Win32Directory.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <algorithm>

namespace Processor {

namespace {

constexpr int kSlots = 63;
constexpr int kClosed = -2;  // the handle was closed while a callback holds the slot

struct Slot {
  bool armed = false;
  int handle = -1;  // -1 free
  win32_dir* dir = nullptr;
  i_dir* copy = nullptr;  // the directory handed to a running callback
  // A directory of the same folder that only the watcher uses: the registered
  // one belongs to its owner's thread.
  i_dir* opener = nullptr;
  i_dir::notification* notification = nullptr;
  int refs = 0;
};

// A block's contents are changed by its watcher or by a thread holding
// `token` (the watcher gives it up while it waits and while it calls out).
struct Block {
  Block* next = nullptr;
  uint32_t base = 1;  // the registration number of slot 0
  int used = 0;
  int armedCount = 0;
  Slot slots[kSlots];
  std::mutex token;
  int control = -1;  // eventfd: wakes the watcher to look at the block again
  std::thread watcher;
  std::thread::id watcherId;
  bool running = false;
  bool stop = false;
  bool detached = false;
};

void stopBlocks(Block* b);
void wake(Block& b);

// The one owner of the blocks and their watchers: at exit it stops every
// watcher and waits for it before the lock they take goes.
struct State {
  std::recursive_mutex lock;
  Block* head = nullptr;
  int total = 0;
  // Watchers that ended their own blocks, still leaving their loops.
  std::vector<std::thread> retired;

  // The hub is made first, so it goes after the watchers that use it.
  State() { (void)change_hub_instances(); }
  ~State() {
    std::vector<Block*> blocks;
    std::vector<std::thread> ending;
    {
      std::lock_guard<std::recursive_mutex> g(lock);
      for (Block* b = head; b; b = b->next) blocks.push_back(b);
      ending.swap(retired);
    }
    // Without the lock: a watcher inside a callback takes it on its way out.
    // The blocks of registrations still open at exit stay as they are; only
    // their watchers end.
    for (Block* b : blocks) {
      std::thread t;
      {
        std::lock_guard<std::mutex> hold(b->token);
        b->stop = true;
        wake(*b);
        if (b->watcher.joinable() && b->watcher.get_id() != std::this_thread::get_id()) t.swap(b->watcher);
      }
      if (t.joinable()) t.join();
    }
    for (auto* list : {&ending, &retired})
      for (auto& t : *list) {
        if (!t.joinable()) continue;
        // exit() called from a notification: that thread cannot wait for itself.
        if (t.get_id() == std::this_thread::get_id())
          t.detach();
        else
          t.join();
      }
  }

  // Under the lock: waits for the watchers that have left their loops' work.
  void joinRetired() {
    for (auto it = retired.begin(); it != retired.end();) {
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      it->join();
      it = retired.erase(it);
    }
  }
};

State& st() {
  static State s;
  return s;
}

std::recursive_mutex& watchLock() { return st().lock; }

void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void wake(Block& b) {
  if (b.control >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(b.control, &one, sizeof one);
    (void)n;
  }
}

bool isWatcher(const Block& b) { return b.running && b.watcherId == std::this_thread::get_id(); }

void watcherLoop(Block* b);

// With the token held: start the watcher when the block has armed slots.
void startIfNeeded(Block& b) {
  if (b.running || b.armedCount == 0 || b.stop) return;
  if (b.control < 0) b.control = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (b.control < 0) return;
  b.running = true;
  b.watcher = std::thread(watcherLoop, &b);
  b.watcherId = b.watcher.get_id();
}

// Frees a slot's registration; the caller holds watchLock and the token.
// Answers the notification to release once the token is given up.
i_dir::notification* freeSlot(Block& b, Slot& s) {
  i_dir::notification* n = s.notification;
  delete s.opener;
  s = Slot();
  --b.used;
  --st().total;
  return n;
}

// Stops and frees the blocks from `b` on; a watcher stopping itself frees its own.
void stopBlocks(Block* b) {
  while (b) {
    Block* next = b->next;
    bool self = false;
    {
      std::lock_guard<std::mutex> hold(b->token);
      b->stop = true;
      self = isWatcher(*b);
      if (self) {
        // The watcher ends its own loop and frees the block; a later
        // registration or the process's exit waits for it.
        b->detached = true;
        st().retired.push_back(std::move(b->watcher));
      }
      wake(*b);
    }
    if (!self) {
      if (b->watcher.joinable()) b->watcher.join();
      if (b->control >= 0) ::close(b->control);
      delete b;
    }
    b = next;
  }
}

// Under the lock: every block goes.
void destroyAll() {
  Block* b = st().head;
  st().head = nullptr;
  stopBlocks(b);
}

// The slot of a registration number, with its block; null past the last block.
Slot* slotOf(uint32_t number, Block** block) {
  if (number == 0) return nullptr;
  uint32_t index = number - 1;
  Block* b = st().head;
  for (uint32_t i = 0; b && i < index / kSlots; ++i) b = b->next;
  if (!b) return nullptr;
  *block = b;
  return &b->slots[index % kSlots];
}

void watcherLoop(Block* b) {
  std::unique_lock<std::mutex> hold(b->token);
  while (!b->stop) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    fds.push_back({b->control, POLLIN, 0});
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = b->slots[i];
      if (s.armed && s.handle >= 0) {
        fds.push_back({s.handle, POLLIN, 0});
        which.push_back(i);
      }
    }
    hold.unlock();
    int rc = ::poll(fds.data(), fds.size(), -1);
    hold.lock();
    if (b->stop) break;
    if (rc < 0 || (fds[0].revents & POLLIN)) {
      drain(b->control);
      continue;
    }
    int fired = -1;
    int firedHandle = -1;
    for (size_t k = 1; k < fds.size(); ++k)
      if (fds[k].revents) {
        fired = which[k - 1];
        firedHandle = fds[k].fd;
        break;
      }
    if (fired < 0) continue;
    Slot& s = b->slots[fired];
    // The slot may have changed while the token was given up.
    if (!s.armed || s.handle != firedHandle) continue;
    s.armed = false;
    --b->armedCount;
    change_handle_reset(s.handle);
    i_dir::notification* n = s.notification;
    n->add_ref();
    // Known from the slot's place: the registering thread may still be storing it.
    uint32_t number = b->base + static_cast<uint32_t>(fired);
    i_dir* fresh = s.opener->open_dir(u".");
    auto* freshDir = dynamic_cast<win32_dir*>(fresh);
    if (!freshDir) {
      delete fresh;
      hold.unlock();
      n->release();
      hold.lock();
      continue;
    }
    ++s.refs;
    s.copy = freshDir;
    freshDir->set_watch_number(number);
    hold.unlock();
    n->changed(freshDir);
    n->release();
    i_dir::notification* toRelease = nullptr;
    {
      std::lock_guard<std::recursive_mutex> global(watchLock());
      hold.lock();
      Slot& again = b->slots[fired];
      again.copy = nullptr;
      // The copy leaves the registration alone when it goes.
      if (freshDir->watch_number() == number) freshDir->set_watch_number(0);
      if (--again.refs == 0) toRelease = freeSlot(*b, again);
      bool last = toRelease && st().total == 0;
      hold.unlock();
      delete freshDir;
      if (toRelease) toRelease->release();
      if (last) destroyAll();
      hold.lock();
    }
  }
  bool detached = b->detached;
  hold.unlock();
  if (detached) {
    if (b->control >= 0) ::close(b->control);
    delete b;
  }
}

} // namespace

uint32_t watch_register(uint32_t number, int changeHandle, win32_dir* dir, i_dir::notification* n) {
  std::lock_guard<std::recursive_mutex> global(watchLock());
  st().joinRetired();
  if (number == 0) {
    if (changeHandle < 0) return 0;
    if (!dir || !n) {
      change_handle_close(changeHandle);
      return 0;
    }
    Block** link = &st().head;
    uint32_t base = 1;
    while (*link && (*link)->used >= kSlots) {
      link = &(*link)->next;
      base += kSlots;
    }
    if (!*link) {
      *link = new (std::nothrow) Block();
      if (!*link) {
        change_handle_close(changeHandle);
        return 0;
      }
      (*link)->base = base;
    }
    i_dir* opener = dir->open_dir(u".");
    if (!opener) {
      change_handle_close(changeHandle);
      return 0;
    }
    Block& b = **link;
    std::lock_guard<std::mutex> hold(b.token);
    int i = 0;
    while (b.slots[i].handle != -1) ++i;
    n->add_ref();
    b.slots[i].handle = changeHandle;
    b.slots[i].armed = true;
    b.slots[i].dir = dir;
    b.slots[i].notification = n;
    b.slots[i].refs = 1;
    b.slots[i].opener = opener;
    ++b.used;
    ++b.armedCount;
    ++st().total;
    wake(b);
    startIfNeeded(b);
    return base + static_cast<uint32_t>(i);
  }
  Block* b = nullptr;
  Slot* s = slotOf(number, &b);
  if (!s) {
    if (changeHandle >= 0) change_handle_close(changeHandle);
    return 0;
  }
  if (changeHandle < 0 && dir && n) {
    i_dir::notification* old = nullptr;
    {
      std::lock_guard<std::mutex> hold(b->token);
      if (s->handle == -1 || s->handle == kClosed) return 0;
      n->add_ref();
      old = s->notification;
      s->notification = n;
      // The copy handed to a callback goes when the callback returns.
      if (dir != s->copy) s->dir = dir;
    }
    if (old) old->release();
    return number;
  }
  if (changeHandle >= 0) change_handle_close(changeHandle);
  i_dir::notification* toRelease = nullptr;
  {
    std::lock_guard<std::mutex> hold(b->token);
    // Free, or removed already while a callback holds it (that callback frees
    // it): a second removal must not free the slot under the callback.
    if (s->handle == -1 || s->handle == kClosed) return 0;
    // Only the registered directory, the copy handed to its callback, or an
    // anonymous caller ends a registration.
    if (dir && dir != s->dir && dir != s->copy) return 0;
    if (s->armed) {
      s->armed = false;
      --b->armedCount;
    }
    if (s->handle >= 0) change_handle_close(s->handle);
    if (s->refs == 1) {
      toRelease = freeSlot(*b, *s);
    } else {
      // A callback holds the slot; it frees it when it returns.
      s->handle = kClosed;
      s->refs = 1;
      s->dir = nullptr;
    }
    wake(*b);
  }
  if (toRelease) toRelease->release();
  if (toRelease && st().total == 0) destroyAll();
  return 0;
}

void watch_rearm(uint32_t number) {
  std::lock_guard<std::recursive_mutex> global(watchLock());
  Block* b = nullptr;
  Slot* s = slotOf(number, &b);
  if (!s) return;
  std::lock_guard<std::mutex> hold(b->token);
  if (s->handle < 0 || s->armed) return;
  // Changes made since the last delivery are kept: the handle is still
  // readable and fires at once.
  s->armed = true;
  ++b->armedCount;
  wake(*b);
  startIfNeeded(*b);
}

int watch_thread_count() {
  std::lock_guard<std::recursive_mutex> global(watchLock());
  int n = 0;
  for (Block* b = st().head; b; b = b->next) {
    std::lock_guard<std::mutex> hold(b->token);
    if (b->running) ++n;
  }
  return n;
}

} // namespace Processor
