/*
 * Fans the events of a single inotify descriptor out to the sinks of many folder watches. The free
 * functions reach one Hub, whose thread polls inotify and matches events to watches by wd;
 * change_hub_sync does the same reading on the caller's thread, under the same lock. A sink's lock
 * is taken inside the hub's, not the other way round. Descriptors and thread come into being with
 * the first watch. Once the hub is destroyed at exit, g_hubGone keeps the functions from touching
 * it.
 */
#include "agent/fs/ChangeHub.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace Processor {

change_sink::change_sink(bool keepEvents) : keep_(keepEvents) {
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

change_sink::~change_sink() {
  if (fd_ >= 0) ::close(fd_);
}

void change_sink::post(change_event e) {
  std::lock_guard<std::mutex> g(lock_);
  if (keep_ && !overflowed_.count(e.watch)) {
    size_t& kept = kept_[e.watch];
    // The first 16384 events of a watch are stored; the next one replaces them with a single
    // overflow, and later ones are dropped until take(). Events of other watches on the same sink
    // stay.
    if (kept < kMaxKeptEvents) {
      ++kept;
      events_.push_back(std::move(e));
    } else {
      // Past the bound the watch's events say no more than one overflow does.
      const uint64_t watch = e.watch;
      std::erase_if(events_, [watch](const change_event& k) { return k.watch == watch; });
      kept_.erase(watch);
      overflowed_.insert(watch);
      events_.push_back({watch, IN_Q_OVERFLOW, {}});
    }
  }
  // Signalled under the lock that guards the queue, so take() cannot leave an event queued with
  // the descriptor unreadable. Events that are not kept signal too.
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

std::vector<change_event> change_sink::take() {
  std::lock_guard<std::mutex> g(lock_);
  uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
  std::vector<change_event> out;
  out.swap(events_);
  kept_.clear();
  overflowed_.clear();
  return out;
}

namespace {

// Set once the hub is gone at process exit; a plain flag that outlives it.
std::atomic<bool> g_hubGone{false};

constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr int kRetryMs = 200;  // how often a folder that went away is looked for

class Hub {
public:
  ~Hub() {
    g_hubGone = true;
    std::thread t;
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
      wakeLocked();
      // Moved out under the lock but joined outside it, because run() needs the lock to see stop_
      // and leave.
      t.swap(thread_);
    }
    if (t.joinable()) {
      // exit() called from a notification on this very thread cannot wait for itself.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
    inotify_ = wake_ = -1;
  }

  uint64_t add(const std::string& path, uint32_t mask, std::shared_ptr<change_sink> sink) {
    std::lock_guard<std::mutex> g(lock_);
    if (!sink || !sink->valid()) {
      errno = EINVAL;
      return 0;
    }
    if (!startLocked()) return 0;
    // Watches of the same folder share one wd. IN_MASK_ADD merges their masks, where a plain call
    // would replace the earlier one; the kernel then reports the union, and readLocked filters it
    // by each watch's own mask.
    int wd = ::inotify_add_watch(inotify_, path.c_str(), mask | kSelf | IN_MASK_ADD);
    if (wd < 0) return 0;
    uint64_t number = next_++;
    watches_[number] = Watch{path, mask, std::move(sink), wd};
    return number;
  }

  void remove(uint64_t number) {
    std::lock_guard<std::mutex> g(lock_);
    auto found = watches_.find(number);
    if (found == watches_.end()) return;
    int wd = found->second.wd;
    watches_.erase(found);
    // Other watches of the same folder may share this wd, so the kernel's watch goes only with the
    // last of them.
    if (wd >= 0 && !usedLocked(wd)) ::inotify_rm_watch(inotify_, wd);
  }

  int openHandle(const std::string& path, uint32_t mask) {
    auto sink = std::make_shared<change_sink>(false);
    if (!sink->valid()) return -1;
    uint64_t number = add(path, mask, sink);
    if (number == 0) return -1;
    // add() locks the same non-recursive mutex, so it must have returned before this.
    std::lock_guard<std::mutex> g(lock_);
    int fd = sink->fd();
    handles_[fd] = Handle{number, std::move(sink)};
    return fd;
  }

  void resetHandle(int fd) {
    std::shared_ptr<change_sink> sink;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto found = handles_.find(fd);
      // The copied pointer keeps the sink alive if another thread closes the handle before take()
      // runs.
      if (found != handles_.end()) sink = found->second.sink;
    }
    if (sink) {
      sink->take();
      return;
    }
    // Any other readable descriptor: what it holds is read away.
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }

  void closeHandle(int fd) {
    uint64_t number = 0;
    std::shared_ptr<change_sink> sink;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto found = handles_.find(fd);
      if (found == handles_.end()) {
        ::close(fd);
        return;
      }
      number = found->second.watch;
      // Held until after remove(), so the descriptor stays open while its map entry is erased.
      // Closed earlier, its number could go to a new handle, whose entry would then be the one
      // erased.
      sink = std::move(found->second.sink);
      handles_.erase(found);
    }
    remove(number);
  }

  void sync() {
    std::lock_guard<std::mutex> g(lock_);
    if (inotify_ < 0) return;
    readLocked();
    if (anyGoneLocked()) {
      retryLocked();
      // The thread may wait with no time limit: it looks for the rest.
      wakeLocked();
    }
  }

  int instances() {
    std::lock_guard<std::mutex> g(lock_);
    return inotify_ >= 0 ? 1 : 0;
  }

private:
  struct Watch {
    std::string path;
    uint32_t mask;
    std::shared_ptr<change_sink> sink;
    int wd;  // -1 while the folder is gone
  };
  struct Handle {
    uint64_t watch;
    std::shared_ptr<change_sink> sink;
  };

  bool usedLocked(int wd) const {
    for (const auto& [n, w] : watches_)
      if (w.wd == wd) return true;
    return false;
  }

  void wakeLocked() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Creates only what is still lacking: a failed step leaves the earlier ones in place, and the
  // next add goes on from there.
  bool startLocked() {
    if (stop_) {
      errno = ESHUTDOWN;
      return false;
    }
    if (inotify_ < 0) {
      inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotify_ < 0) return false;
    }
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wake_ < 0) return false;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        errno = EAGAIN;
        return false;
      }
    }
    return true;
  }

  void postAllLocked(uint32_t mask) {
    for (auto& [n, w] : watches_) w.sink->post({n, mask, {}});
  }

  // The folder behind `wd` is no longer at its path: report it once, look for it again later.
  void goneLocked(int wd) {
    for (auto& [n, w] : watches_) {
      if (w.wd != wd) continue;
      // With wd at -1, the IN_IGNORED that follows a removal finds no watch here, which keeps it
      // to one report.
      w.wd = -1;
      w.sink->post({n, IN_DELETE_SELF, {}});
    }
  }

  void retryLocked() {
    for (auto& [n, w] : watches_) {
      if (w.wd >= 0) continue;
      int wd = ::inotify_add_watch(inotify_, w.path.c_str(), w.mask | kSelf | IN_MASK_ADD);
      if (wd < 0) continue;
      w.wd = wd;
      // Changes made while the folder was unwatched are not listed, so a reader has to look
      // through it afresh.
      w.sink->post({n, IN_CREATE | IN_ISDIR, {}});
    }
  }

  bool anyGoneLocked() const {
    for (const auto& [n, w] : watches_)
      if (w.wd < 0) return true;
    return false;
  }

  void readLocked() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        auto* e = reinterpret_cast<inotify_event*>(buffer + at);
        // Records vary in length: the head is 16 bytes, so a len of 16 puts the next record 32
        // bytes on. len includes zero padding, which is why the name is cut at its first zero.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // Must be tested first: the kernel gives this event a wd of -1, the value that also marks
        // a watch whose folder is gone.
        if (e->mask & IN_Q_OVERFLOW) {
          postAllLocked(IN_Q_OVERFLOW);
          continue;
        }
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          // A folder moved away keeps its watch; the path no longer names it.
          if (usedLocked(e->wd)) ::inotify_rm_watch(inotify_, e->wd);
          goneLocked(e->wd);
          continue;
        }
        if (e->mask & IN_IGNORED) {
          goneLocked(e->wd);
          continue;
        }
        std::string name;
        if (e->len) name.assign(e->name, ::strnlen(e->name, e->len));
        for (auto& [n, w] : watches_)
          if (w.wd == e->wd && (e->mask & w.mask)) w.sink->post({n, e->mask, name});
      }
    }
  }

  void run() {
    std::unique_lock<std::mutex> g(lock_);
    while (!stop_) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
      // Only a missing folder needs the timer, since inotify does not tell of its return;
      // otherwise the thread sleeps until woken.
      int timeout = anyGoneLocked() ? kRetryMs : -1;
      // Released for the wait so that calls into the hub can proceed; stop_ may change meanwhile
      // and is tested again right after.
      g.unlock();
      int rc = ::poll(fds, 2, timeout);
      g.lock();
      if (stop_) break;
      if (rc < 0 && errno != EINTR) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (fds[1].revents & POLLIN) readLocked();
      if (anyGoneLocked()) retryLocked();
    }
  }

  std::mutex lock_;
  std::map<uint64_t, Watch> watches_;
  std::map<int, Handle> handles_;
  uint64_t next_ = 1;
  int inotify_ = -1;
  int wake_ = -1;
  bool stop_ = false;
  std::thread thread_;
};

Hub& hub() {
  static Hub h;
  return h;
}

} // namespace

uint64_t change_watch_add(const std::string& path, uint32_t mask, std::shared_ptr<change_sink> sink) {
  if (g_hubGone) {
    errno = ESHUTDOWN;
    return 0;
  }
  return hub().add(path, mask, std::move(sink));
}

void change_watch_remove(uint64_t watch) {
  // A watch of 0, the answer of a failed add, is accepted and does nothing.
  if (!g_hubGone && watch) hub().remove(watch);
}

int change_handle_open(const std::string& path, uint32_t mask) {
  if (g_hubGone) {
    errno = ESHUTDOWN;
    return -1;
  }
  return hub().openHandle(path, mask);
}

void change_handle_reset(int handle) {
  if (!g_hubGone && handle >= 0) hub().resetHandle(handle);
}

void change_handle_close(int handle) {
  if (handle < 0) return;
  if (g_hubGone)
    ::close(handle);
  else
    hub().closeHandle(handle);
}

void change_hub_sync() {
  if (!g_hubGone) hub().sync();
}

int change_hub_instances() { return g_hubGone ? 0 : hub().instances(); }

} // namespace Processor
