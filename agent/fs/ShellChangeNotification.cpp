#include "agent/fs/ShellChangeNotification.h"

#include "agent/core/CriticalSection.h"
#include "agent/fs/ChangeHub.h"
#include "agent/fs/ShellDirectory.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/lasterror/LastError.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Processor {

namespace {
constexpr uint32_t kSource = 0x46534236;  // this file's raising sites
constexpr uint32_t kFirstMessage = 1024;
} // namespace

struct shell_watch_entry {
  ItemIdList folder;
  bool inProgress = false;
  bool again = false;  // changed again while in progress: delivered again at re-arm
};

struct shell_watch_node {
  uint32_t message = 0;
  i_dir::notification* notification = nullptr;
  std::deque<shell_watch_entry> pending;
  int32_t uses = 0;
};

namespace {

constexpr uint32_t kDeliverMessage = 0;  // runs the delivery loop, nothing new

struct Message {
  uint32_t number;
  uint32_t event;
  ItemIdList item;
};

struct Registration {
  uint32_t message;
  ItemIdList folder;
  uint64_t watch = 0;  // the hub's watch, 0 for none
};

// The proxy thread and its message queue, in place of the hidden window.
struct Proxy {
  std::mutex queueLock;
  std::condition_variable idle;
  std::deque<Message> queue;
  bool busy = false;
  uint64_t requested = 0;  // idle waits asked for
  uint64_t served = 0;     // idle waits answered
  bool stop = false;
  int wake = -1;  // eventfd
  std::shared_ptr<change_sink> sink = std::make_shared<change_sink>(true);
  std::thread worker;
  std::thread::id thread;
  std::map<uint32_t, Registration> registrations;  // by registration number
  uint32_t nextRegistration = 1;
};

} // namespace

// The one owner of the nodes, the proxy thread and everything it uses; at
// exit it stops the thread and waits for it before any of it goes.
struct shell_watch_registry {
  Common::CriticalSection lock;
  std::vector<shell_watch_node*> nodes;
  uint32_t highest = kFirstMessage;
  std::unique_ptr<Proxy> proxy;
  bool delivering = false;

  static shell_watch_registry& get() {
    static shell_watch_registry r;
    return r;
  }
  // The hub is made first, so it goes after the thread that uses it.
  shell_watch_registry() { (void)change_hub_instances(); }
  ~shell_watch_registry() {
    stopProxy();
    // Registrations still open at exit keep their nodes: nothing runs them now.
    if (!nodes.empty()) leftAtExit = new std::vector<shell_watch_node*>(std::move(nodes));
  }
  static inline std::vector<shell_watch_node*>* leftAtExit = nullptr;

  void stopProxy();
  bool startProxy();

  // Under the lock: one use less; the node goes at 0.
  void drop(shell_watch_node* node) {
    if (--node->uses > 0) return;
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
      if (*it == node) {
        nodes.erase(it);
        break;
      }
    }
    node->notification->release();
    delete node;
  }

  void dispatch(const Message& m);
  void deliverAll();
};

namespace {

using Registry = shell_watch_registry;

void wakeProxy(Proxy& p) {
  uint64_t one = 1;
  (void)!write(p.wake, &one, sizeof one);
}

// `nested`: called from inside a delivery, whose loop is still running.
void runQueue(Proxy& p, bool nested) {
  for (;;) {
    Message m;
    {
      std::lock_guard<std::mutex> g(p.queueLock);
      if (p.queue.empty() || p.stop) {
        if (!nested) p.busy = false;
        return;
      }
      m = std::move(p.queue.front());
      p.queue.pop_front();
      p.busy = true;
    }
    Registry::get().dispatch(m);
  }
}

// The hub's events become the messages the system would post.
void readWatches(Proxy& p) {
  std::vector<change_event> events = p.sink->take();
  std::vector<Message> out;
  {
    Common::CriticalSection::Guard guard(Registry::get().lock);
    for (const auto& e : events) {
      for (const auto& [number, r] : p.registrations) {
        if (e.mask & IN_Q_OVERFLOW) {
          // Events were lost: every watched folder may have changed.
          if (r.watch) out.push_back({r.message, kShellUpdateDir, r.folder});
          continue;
        }
        if (r.watch != e.watch) continue;
        std::u16string name;
        if (!e.name.empty()) name = platform::NameToUtf16(e.name);
        uint8_t type = (e.mask & IN_ISDIR) ? ShellItem::kFolder : ShellItem::kFile;
        uint32_t event = 0;
        ItemIdList item = r.folder;
        if (e.mask & IN_DELETE_SELF) {
          event = kShellDelete;
        } else if (e.name.empty()) {
          // The folder itself is back after it went away.
          if (e.mask & IN_CREATE) event = kShellUpdateDir;
        } else {
          item = r.folder.append(ShellItem::make(type, name));
          if (e.mask & IN_CREATE) {
            event = (e.mask & IN_ISDIR) ? kShellMkdir : kShellCreate;
          } else if (e.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
            event = (e.mask & IN_ISDIR) ? kShellRenameFolder : kShellRenameItem;
          } else if (e.mask & IN_DELETE) {
            // The removed entry can no longer be opened: its folder is what changed.
            event = kShellUpdateDir;
            item = r.folder;
          } else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            event = kShellUpdateItem;
          }
        }
        if (event) out.push_back({r.message, event, item});
      }
    }
  }
  if (out.empty()) return;
  std::lock_guard<std::mutex> g(p.queueLock);
  for (auto& m : out) p.queue.push_back(std::move(m));
}

void proxyThread(Proxy* p) {
  for (;;) {
    pollfd fds[2] = {{p->wake, POLLIN, 0}, {p->sink->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    uint64_t target;
    {
      std::lock_guard<std::mutex> g(p->queueLock);
      if (p->stop) return;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!read(p->wake, &count, sizeof count);
      }
      target = p->requested;
    }
    readWatches(*p);
    runQueue(*p, false);
    std::lock_guard<std::mutex> g(p->queueLock);
    if (target > p->served) p->served = target;
    p->idle.notify_all();
  }
}

bool bindable(const ItemIdList& folder) {
  std::string posix = win32_shell_dir::system_path_of(folder);
  if (posix.empty()) return win32_shell_dir::path_of(folder).empty() || folder.empty();
  struct stat st;
  return stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Posts a message to the proxy thread; false when there is none.
bool post(Message m) {
  Proxy* p = nullptr;
  {
    auto& r = Registry::get();
    Common::CriticalSection::Guard guard(r.lock);
    if (!r.startProxy()) return false;
    p = r.proxy.get();
  }
  {
    std::lock_guard<std::mutex> g(p->queueLock);
    p->queue.push_back(std::move(m));
  }
  wakeProxy(*p);
  return true;
}

} // namespace

// Under the lock: starts the proxy thread once; false when it cannot.
bool shell_watch_registry::startProxy() {
  if (proxy) return true;
  auto p = std::unique_ptr<Proxy>(new (std::nothrow) Proxy);
  if (!p || !p->sink->valid()) return false;
  p->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake < 0) return false;
  try {
    p->worker = std::thread(proxyThread, p.get());
  } catch (...) {
    close(p->wake);
    return false;
  }
  p->thread = p->worker.get_id();
  proxy = std::move(p);
  return true;
}

// Tells the proxy thread to end and waits for it; its watches go with it.
void shell_watch_registry::stopProxy() {
  std::unique_ptr<Proxy> p;
  {
    Common::CriticalSection::Guard guard(lock);
    p = std::move(proxy);
  }
  if (!p) return;
  {
    std::lock_guard<std::mutex> g(p->queueLock);
    p->stop = true;
    p->served = p->requested;
    p->idle.notify_all();
  }
  wakeProxy(*p);
  if (p->worker.get_id() == std::this_thread::get_id()) {
    // exit() from inside a notification: this thread cannot wait for itself.
    p->worker.detach();
    (void)p.release();
    return;
  }
  p->worker.join();
  for (auto& [number, r] : p->registrations) change_watch_remove(r.watch);
  close(p->wake);
}

bool shell_change_folder(uint32_t event, const ItemIdList& item, ItemIdList& folder) {
  switch (event) {
  case kShellRenameItem:
  case kShellCreate:
  case kShellMkdir:
  case kShellRmdir:
  case kShellDriveAdd:
  case kShellUpdateItem:
  case kShellDriveAddGui:
  case kShellRenameFolder:
    folder = item.parent();
    return true;
  case kShellDelete:
  case kShellMediaInserted:
  case kShellMediaRemoved:
  case kShellDriveRemoved:
  case kShellUpdateDir:
    folder = item;
    return true;
  default:
    return false;
  }
}

void shell_watch_registry::dispatch(const Message& m) {
  if (m.number == kDeliverMessage) {
    if (!delivering) deliverAll();
    return;
  }
  lock.enter();
  if (m.number > highest) {
    lock.leave();
    return;
  }
  shell_watch_node* node = nullptr;
  for (auto* n : nodes) {
    if (n->message > m.number) break;
    if (n->message == m.number) node = n;
  }
  ItemIdList folder;
  if (!node || !shell_change_folder(m.event, m.item, folder)) {
    lock.leave();
    return;
  }
  bool queued = false;
  for (auto& e : node->pending) {
    if (!(e.folder == folder)) continue;
    queued = true;
    // Not lost: delivered once more when the callee re-arms.
    if (e.inProgress) e.again = true;
  }
  if (!queued) node->pending.push_back({folder, false, false});
  // A running delivery on this thread picks the entry up when it returns.
  if (delivering) {
    lock.leave();
    return;
  }
  lock.leave();
  deliverAll();
}

void shell_watch_registry::deliverAll() {
  for (;;) {
    lock.enter();
    shell_watch_node* node = nullptr;
    shell_watch_entry* entry = nullptr;
    for (auto* n : nodes) {
      for (auto& e : n->pending) {
        if (!e.inProgress) {
          node = n;
          entry = &e;
          break;
        }
      }
      if (entry) break;
    }
    if (!entry) {
      lock.leave();
      return;
    }
    entry->inProgress = true;
    ++node->uses;
    ItemIdList folder = entry->folder;
    lock.leave();

    if (!bindable(folder)) {
      // Skipped, and forgotten: a later change of the folder (it may come
      // back) is reported again; kept in progress it never would be.
      Common::CriticalSection::Guard guard(lock);
      for (auto it = node->pending.begin(); it != node->pending.end(); ++it) {
        if (it->inProgress && it->folder == folder) {
          node->pending.erase(it);
          break;
        }
      }
      drop(node);
      continue;
    }
    auto* temp = new (std::nothrow) win32_shell_dir(folder);
    if (!temp) {
      Common::CriticalSection::Guard guard(lock);
      drop(node);
      continue;
    }
    // The temporary directory shares the node and ends the pin taken above.
    temp->node_ = node;
    i_dir::notification* n = node->notification;
    {
      Common::CriticalSection::Guard guard(lock);
      delivering = true;
    }
    n->changed(temp);
    {
      Common::CriticalSection::Guard guard(lock);
      delivering = false;
    }
    delete temp;
  }
}

void win32_shell_dir::set_notification(notification* n) {
  auto& reg = Registry::get();
  auto& lock = reg.lock;
  if (node_) {
    Common::CriticalSection::Guard guard(lock);
    if (node_->notification == n) {
      clearError();
      return;
    }
    reg.drop(node_);
    node_ = nullptr;
  }
  if (registration_) {
    uint64_t watch = 0;
    {
      Common::CriticalSection::Guard guard(lock);
      if (reg.proxy) {
        auto found = reg.proxy->registrations.find(registration_);
        if (found != reg.proxy->registrations.end()) {
          watch = found->second.watch;
          reg.proxy->registrations.erase(found);
        }
      }
    }
    change_watch_remove(watch);
    registration_ = 0;
  }
  if (!n) {
    clearError();
    return;
  }
  {
    Common::CriticalSection::Guard guard(lock);
    if (!reg.startProxy()) {
      setError(win32_call_failure(fsTag(kSource, 1), "CreateThread", kFsOpenError));
      return;
    }
    auto& all = reg.nodes;
    shell_watch_node* node = nullptr;
    for (auto* x : all)
      if (x->notification == n) node = x;
    if (!node) {
      node = new (std::nothrow) shell_watch_node;
      if (!node) {
        setError(fsTag(kSource, 2), kFsNoMemory);
        return;
      }
      uint32_t number = kFirstMessage;
      auto at = all.begin();
      while (at != all.end() && (*at)->message == number) {
        ++number;
        ++at;
      }
      node->message = number;
      if (at == all.end() && number > reg.highest) reg.highest = number;
      all.insert(at, node);
      n->add_ref();
      node->notification = n;
    }
    node_ = node;
    ++node->uses;
  }
  // The registration: a watch on the folder's system path, when it has one.
  Common::CriticalSection::Guard guard(lock);
  Proxy& p = *reg.proxy;
  Registration r{node_->message, list_, 0};
  std::string posix = system_path_of(list_);
  if (!posix.empty()) {
    r.watch = change_watch_add(posix, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_ONLYDIR,
                               p.sink);
    if (r.watch == 0) {
      uint32_t err = platform::Win32ErrorFromErrno(errno);
      reg.drop(node_);
      node_ = nullptr;
      setError(win32_call_failure_of(fsTag(kSource, 3), "SHChangeNotifyRegister", kFsOpenError, err));
      return;
    }
  }
  registration_ = p.nextRegistration++;
  p.registrations[registration_] = r;
  clearError();
}

void win32_shell_dir::rearm_notification() {
  if (!node_) return;
  bool deliver = false;
  {
    auto& reg = Registry::get();
    Common::CriticalSection::Guard guard(reg.lock);
    for (auto it = node_->pending.begin(); it != node_->pending.end(); ++it) {
      if (!(it->folder == list_)) continue;
      if (it->inProgress && it->again) {
        // Changed since it was handed out: hand it out again.
        it->inProgress = false;
        it->again = false;
        deliver = !reg.delivering;
      } else if (it->inProgress) {
        node_->pending.erase(it);
      }
      break;
    }
  }
  if (deliver) post({kDeliverMessage, 0, {}});
}

void shell_change_post(uint32_t message, uint32_t event, const ItemIdList& item) {
  if (message == kDeliverMessage) return;
  post({message, event, item});
}

void shell_pump_messages() {
  Proxy* p = nullptr;
  {
    auto& reg = Registry::get();
    Common::CriticalSection::Guard guard(reg.lock);
    p = reg.proxy.get();
  }
  if (!p || p->thread != std::this_thread::get_id()) return;
  readWatches(*p);
  runQueue(*p, true);
}

uint32_t shell_watch_message(const win32_shell_dir& dir) {
  Common::CriticalSection::Guard guard(Registry::get().lock);
  return dir.node_ ? dir.node_->message : 0;
}

void shell_wait_idle() {
  Proxy* p = nullptr;
  {
    auto& reg = Registry::get();
    Common::CriticalSection::Guard guard(reg.lock);
    p = reg.proxy.get();
  }
  if (!p || p->thread == std::this_thread::get_id()) return;
  // What the kernel has queued so far reaches the proxy before it is asked.
  change_hub_sync();
  std::unique_lock<std::mutex> g(p->queueLock);
  uint64_t mine = ++p->requested;
  wakeProxy(*p);
  p->idle.wait(g, [&] { return p->served >= mine; });
}

} // namespace Processor
