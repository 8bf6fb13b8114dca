#include "agent/fs/ShellChangeNotification.h"

#include "agent/core/CriticalSection.h"
#include "agent/fs/ShellDirectory.h"
#include "platform/lasterror/LastError.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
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
};

struct shell_watch_node {
  uint32_t message = 0;
  i_dir::notification* notification = nullptr;
  std::deque<shell_watch_entry> pending;
  int32_t uses = 0;
};

namespace {

struct Message {
  uint32_t number;
  uint32_t event;
  ItemIdList item;
};

struct Registration {
  uint32_t message;
  ItemIdList folder;
  int wd = -1;
};

// The proxy thread and its message queue, in place of the hidden window.
struct Proxy {
  std::mutex queueLock;
  std::condition_variable idle;
  std::deque<Message> queue;
  bool busy = false;
  int wake = -1;     // eventfd
  int inotify = -1;
  std::thread::id thread;
  std::map<uint32_t, Registration> registrations;  // by registration number
  uint32_t nextRegistration = 1;
};

} // namespace

struct shell_watch_registry {
  static Common::CriticalSection& lock() {
    static Common::CriticalSection l;
    return l;
  }
  static std::vector<shell_watch_node*>& nodes() {
    static std::vector<shell_watch_node*> n;
    return n;
  }
  static uint32_t highest;
  static Proxy* proxy;
  static bool delivering;

  // Under the lock: one use less; the node goes at 0.
  static void drop(shell_watch_node* node) {
    if (--node->uses > 0) return;
    auto& all = nodes();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (*it == node) {
        all.erase(it);
        break;
      }
    }
    node->notification->release();
    delete node;
  }

  static void dispatch(const Message& m);
  static void deliverAll();
};

uint32_t shell_watch_registry::highest = kFirstMessage;
Proxy* shell_watch_registry::proxy = nullptr;
bool shell_watch_registry::delivering = false;

namespace {

using Registry = shell_watch_registry;

// `nested`: called from inside a delivery, whose loop is still running.
void runQueue(Proxy& p, bool nested) {
  for (;;) {
    Message m;
    {
      std::lock_guard<std::mutex> g(p.queueLock);
      if (p.queue.empty()) {
        if (!nested) {
          p.busy = false;
          p.idle.notify_all();
        }
        return;
      }
      m = std::move(p.queue.front());
      p.queue.pop_front();
      p.busy = true;
    }
    Registry::dispatch(m);
  }
}

void readWatches(Proxy& p) {
  alignas(inotify_event) char buffer[8192];
  ssize_t n = read(p.inotify, buffer, sizeof buffer);
  for (ssize_t at = 0; n > 0 && at < n;) {
    auto* e = reinterpret_cast<inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    Registration found;
    bool known = false;
    {
      Common::CriticalSection::Guard guard(Registry::lock());
      for (auto& [number, r] : p.registrations) {
        if (r.wd == e->wd) {
          found = r;
          known = true;
          break;
        }
      }
    }
    if (!known) continue;
    std::u16string name;
    if (e->len) fromUtf8(name, reinterpret_cast<const uint8_t*>(e->name), strnlen(e->name, e->len));
    uint8_t type = (e->mask & IN_ISDIR) ? ShellItem::kFolder : ShellItem::kFile;
    ItemIdList child = found.folder.append(ShellItem::make(type, name));
    uint32_t event = 0;
    ItemIdList item = child;
    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      event = kShellDelete;
      item = found.folder;
    } else if (e->mask & IN_CREATE) {
      event = (e->mask & IN_ISDIR) ? kShellMkdir : kShellCreate;
    } else if (e->mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      event = (e->mask & IN_ISDIR) ? kShellRenameFolder : kShellRenameItem;
    } else if (e->mask & IN_DELETE) {
      // The removed entry can no longer be opened: its folder is what changed.
      event = kShellUpdateDir;
      item = found.folder;
    } else if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      event = kShellUpdateItem;
    }
    if (event) {
      std::lock_guard<std::mutex> g(p.queueLock);
      p.queue.push_back({found.message, event, item});
    }
  }
}

void proxyThread(Proxy* p) {
  p->thread = std::this_thread::get_id();
  for (;;) {
    pollfd fds[2] = {{p->wake, POLLIN, 0}, {p->inotify, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(p->wake, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) readWatches(*p);
    runQueue(*p, false);
  }
}

// Under the lock: starts the proxy thread once; false when it cannot.
bool startProxy() {
  if (Registry::proxy) return true;
  auto* p = new (std::nothrow) Proxy;
  if (!p) return false;
  p->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  p->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (p->wake < 0 || p->inotify < 0) {
    if (p->wake >= 0) close(p->wake);
    if (p->inotify >= 0) close(p->inotify);
    delete p;
    return false;
  }
  try {
    // Like the window it stands for, the thread lives until the process ends.
    std::thread(proxyThread, p).detach();
  } catch (...) {
    close(p->wake);
    close(p->inotify);
    delete p;
    return false;
  }
  Registry::proxy = p;
  return true;
}

void wakeProxy() {
  uint64_t one = 1;
  (void)!write(Registry::proxy->wake, &one, sizeof one);
}

bool bindable(const ItemIdList& folder) {
  std::string posix = win32_shell_dir::system_path_of(folder);
  if (posix.empty()) return win32_shell_dir::path_of(folder).empty() || folder.empty();
  struct stat st;
  return stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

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
  lock().enter();
  if (m.number > highest) {
    lock().leave();
    return;
  }
  shell_watch_node* node = nullptr;
  for (auto* n : nodes()) {
    if (n->message > m.number) break;
    if (n->message == m.number) node = n;
  }
  ItemIdList folder;
  if (!node || !shell_change_folder(m.event, m.item, folder)) {
    lock().leave();
    return;
  }
  bool queued = false;
  for (const auto& e : node->pending) queued = queued || e.folder == folder;
  if (!queued) node->pending.push_back({folder, false});
  // A running delivery on this thread picks the entry up when it returns.
  if (delivering) {
    lock().leave();
    return;
  }
  lock().leave();
  deliverAll();
}

void shell_watch_registry::deliverAll() {
  for (;;) {
    lock().enter();
    shell_watch_node* node = nullptr;
    shell_watch_entry* entry = nullptr;
    for (auto* n : nodes()) {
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
      lock().leave();
      return;
    }
    entry->inProgress = true;
    ++node->uses;
    ItemIdList folder = entry->folder;
    lock().leave();

    if (!bindable(folder)) {
      Common::CriticalSection::Guard guard(lock());
      drop(node);
      continue;
    }
    auto* temp = new (std::nothrow) win32_shell_dir(folder);
    if (!temp) {
      Common::CriticalSection::Guard guard(lock());
      drop(node);
      continue;
    }
    // The temporary directory shares the node and ends the pin taken above.
    temp->node_ = node;
    i_dir::notification* n = node->notification;
    {
      Common::CriticalSection::Guard guard(lock());
      delivering = true;
    }
    n->changed(temp);
    {
      Common::CriticalSection::Guard guard(lock());
      delivering = false;
    }
    delete temp;
  }
}

void win32_shell_dir::set_notification(notification* n) {
  auto& lock = Registry::lock();
  if (node_) {
    Common::CriticalSection::Guard guard(lock);
    if (node_->notification == n) {
      clearError();
      return;
    }
    Registry::drop(node_);
    node_ = nullptr;
  }
  if (registration_) {
    Common::CriticalSection::Guard guard(lock);
    if (Registry::proxy) {
      auto found = Registry::proxy->registrations.find(registration_);
      if (found != Registry::proxy->registrations.end()) {
        int wd = found->second.wd;
        Registry::proxy->registrations.erase(found);
        bool shared = false;
        for (auto& [number, r] : Registry::proxy->registrations) shared = shared || r.wd == wd;
        if (wd >= 0 && !shared) inotify_rm_watch(Registry::proxy->inotify, wd);
      }
    }
    registration_ = 0;
  }
  if (!n) {
    clearError();
    return;
  }
  {
    Common::CriticalSection::Guard guard(lock);
    if (!startProxy()) {
      setError(win32_call_failure(fsTag(kSource, 1), "CreateThread", kFsOpenError));
      return;
    }
    auto& all = Registry::nodes();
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
      if (at == all.end() && number > Registry::highest) Registry::highest = number;
      all.insert(at, node);
      n->add_ref();
      node->notification = n;
    }
    node_ = node;
    ++node->uses;
  }
  // The registration: a watch on the folder's system path, when it has one.
  Common::CriticalSection::Guard guard(lock);
  Proxy& p = *Registry::proxy;
  Registration r{node_->message, list_, -1};
  std::string posix = system_path_of(list_);
  if (!posix.empty()) {
    r.wd = inotify_add_watch(p.inotify, posix.c_str(),
                             IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (r.wd < 0) {
      uint32_t err = platform::Win32ErrorFromErrno(errno);
      Registry::drop(node_);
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
  Common::CriticalSection::Guard guard(Registry::lock());
  for (auto it = node_->pending.begin(); it != node_->pending.end(); ++it) {
    if (it->folder == list_) {
      if (it->inProgress) node_->pending.erase(it);
      return;
    }
  }
}

void shell_change_post(uint32_t message, uint32_t event, const ItemIdList& item) {
  {
    Common::CriticalSection::Guard guard(Registry::lock());
    if (!startProxy()) return;
  }
  {
    std::lock_guard<std::mutex> g(Registry::proxy->queueLock);
    Registry::proxy->queue.push_back({message, event, item});
  }
  wakeProxy();
}

void shell_pump_messages() {
  Proxy* p = Registry::proxy;
  if (!p || p->thread != std::this_thread::get_id()) return;
  runQueue(*p, true);
}

uint32_t shell_watch_message(const win32_shell_dir& dir) {
  Common::CriticalSection::Guard guard(Registry::lock());
  return dir.node_ ? dir.node_->message : 0;
}

void shell_wait_idle() {
  Proxy* p = Registry::proxy;
  if (!p) return;
  wakeProxy();
  std::unique_lock<std::mutex> g(p->queueLock);
  p->idle.wait(g, [p] { return p->queue.empty() && !p->busy; });
}

} // namespace Processor
