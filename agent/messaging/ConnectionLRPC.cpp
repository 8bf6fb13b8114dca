/*
 * Connects to a named server over RPC and feeds what it sends into the connection's serializer.
 * start() launches a thread that makes the binding and enters RPCClientConnect(); once that
 * returns, finish() ends the connection. The static callbacks carry no object, so the connected
 * event finds its connection by thread id and data finds it by connection id. connectLock_ guards
 * the binding and the flags shared by start(), the connect thread and the teardown.
 */
#include "agent/messaging/ConnectionLRPC.h"

#include "agent/core/Trace.h"
#include "platform/os/OsFacts.h"

#include <map>

#include <sys/syscall.h>
#include <unistd.h>

namespace Processor::Network {

// Both functions below use this test, so sequence and prefix agree: major 6 gives ncacn_np with
// the pipe prefix, major 5 gives ncalrpc with the bare name.
bool isVistaOrLater(uint32_t majorVersion) { return majorVersion > 5; }
const char* protocolSequence(uint32_t majorVersion) { return isVistaOrLater(majorVersion) ? "ncacn_np" : "ncalrpc"; }
const char* endpointPrefix(uint32_t majorVersion) { return isVistaOrLater(majorVersion) ? "\\pipe\\" : ""; }

namespace {

uint32_t systemMajor() {
  static const uint32_t major = [] {
    platform::KernelVersion v;
    // An unreadable version counts as 0 and so selects ncalrpc.
    return platform::GetKernelVersion(&v) ? v.major : 0u;
  }();
  return major;
}

// Maps a key to a connection without keeping it alive: a lookup answers a
// counted reference only while the connection lives.
class ProtectedMap {
public:
  void set(uint32_t key, ConnectionLRPC* target) {
    std::lock_guard<std::mutex> g(lock_);
    map_[key] = target;
  }
  RefPtr<ConnectionLRPC> find(uint32_t key) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = map_.find(key);
    // The reference is taken under the map's lock, so an entry cannot be erased between the lookup
    // and the count.
    if (it == map_.end() || !static_cast<Connection*>(it->second)->addReferenceIfAlive()) return {};
    return RefPtr<ConnectionLRPC>::adopt(it->second);
  }
  void erase(uint32_t key, ConnectionLRPC* target) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = map_.find(key);
    // The key may by now stand for another connection, whose entry must stay.
    if (it != map_.end() && it->second == target) map_.erase(it);
  }

private:
  std::mutex lock_;
  std::map<uint32_t, ConnectionLRPC*> map_;
};

ProtectedMap& connectionRegistry() {
  static ProtectedMap* m = new ProtectedMap;
  return *m;
}
ProtectedMap& threadRegistry() {
  static ProtectedMap* m = new ProtectedMap;
  return *m;
}
// Serialises the end of every connection.
std::mutex& threadProtect() {
  static std::mutex* m = new std::mutex;
  return *m;
}

uint32_t currentThreadId() { return uint32_t(::syscall(SYS_gettid)); }

// Owns the bytes but holds no reference to the connection; runQueued() holds one while
// runDelivered() works.
struct Delivered {
  ConnectionLRPC* connection;
  uint8_t* bytes;
  uint32_t count;
};

void runDelivered(void* data) {
  std::unique_ptr<Delivered> d(static_cast<Delivered*>(data));
  try {
    d->connection->onRawData(d->bytes, d->count);
  } catch (...) {
    platform::RPCFree(d->bytes);
    throw;
  }
  // Given back whether or not the raw data handler dispatched it.
  platform::RPCFree(d->bytes);
}

// Leaves the connection pointer alone, because this also runs from the connection's destructor.
void dropDelivered(void* data) {
  std::unique_ptr<Delivered> d(static_cast<Delivered*>(data));
  platform::RPCFree(d->bytes);
}

const platform::TellportCallbacks kCallbacks{&ConnectionLRPC::onEventCallback, &ConnectionLRPC::onDataCallback};

} // namespace

bool isVistaOrLater() { return isVistaOrLater(systemMajor()); }
const char* protocolSequence() { return protocolSequence(systemMajor()); }
const char* endpointPrefix() { return endpointPrefix(systemMajor()); }

ConnectionLRPC::ConnectionLRPC(const std::string& serverName) : endpoint_(std::string(endpointPrefix()) + serverName) {}

ConnectionLRPC::~ConnectionLRPC() {
  // Comes before the binding is freed, as the connect thread may still be using it.
  endConnectThread();
  std::lock_guard<std::mutex> g(connectLock_);
  if (binding_) platform::RpcBindingFree(&binding_);
}

platform::RPC_BINDING_HANDLE ConnectionLRPC::makeBinding() {
  std::string text;
  if (platform::RpcStringBindingCompose(protocolSequence(), endpoint_, &text) != platform::RPC_S_OK) return nullptr;
  platform::RPC_BINDING_HANDLE handle = nullptr;
  if (platform::RpcBindingFromStringBinding(text, &handle) != platform::RPC_S_OK) return nullptr;
  return handle;
}

void ConnectionLRPC::freeBinding() {
  std::lock_guard<std::mutex> g(connectLock_);
  // In kStateNotConnected, which covers an attempt still under way, the handle is left for the
  // next connectJob() or the destructor.
  if (binding_ && state() != kStateNotConnected) platform::RpcBindingFree(&binding_);
}

void ConnectionLRPC::stop() {
  ConnectionBase::stop();
  freeBinding();
}

bool ConnectionLRPC::send(CorvathPacket& packet) {
  const uint8_t* bytes = packet.buffer();
  uint32_t result = platform::RPC_S_INVALID_BINDING;
  if (bytes) {
    std::lock_guard<std::mutex> g(connectLock_);
    if (binding_) result = platform::RPCClientSend(binding_, connectionId_.load(), packet.length, bytes);
  }
  // The lock must be released by now, because stop() takes it again in freeBinding(). A packet
  // without a buffer or a missing binding counts as a failed send and stops the connection too.
  if (result != platform::RPC_S_OK) {
    stop();
    return false;
  }
  return true;
}

bool ConnectionLRPC::start(ServerStatusEvent* statusEvent) {
  if (state() == kStateConnected) return false;
  platform::RPCClientInit();
  endConnectThread();
  RefPtr<ServerStatusEvent> event(statusEvent);
  // Keeps the connection alive for as long as the connect thread runs.
  RefPtr<ConnectionLRPC> self(this);
  {
    std::lock_guard<std::mutex> g(connectLock_);
    connectDone_ = false;
    finished_ = false;
    connectRunning_ = true;
    waitingOn_ = event;
    // Assigned under the lock, so endConnectThread() cannot miss a thread that has just been
    // started.
    connectThread_ = std::thread([self, event] { self->connectJob(event); });
  }
  std::unique_lock<std::mutex> g(connectLock_);
  // Set by onConnected() on success and by finish() otherwise, so start() returns while the
  // connect thread is still inside its call.
  connectChanged_.wait(g, [&] { return connectDone_; });
  return state() == kStateConnected;
}

void ConnectionLRPC::connectJob(RefPtr<ServerStatusEvent> statusEvent) {
  // Without an event the attempt is made at once; a wait that answers false goes straight to
  // finish().
  bool go = !statusEvent || statusEvent->wait();
  platform::RPC_BINDING_HANDLE binding = go ? makeBinding() : nullptr;
  if (binding) {
    {
      std::lock_guard<std::mutex> g(connectLock_);
      waitingOn_.reset();
      if (binding_) platform::RpcBindingFree(&binding_);
      binding_ = binding;
      // A stop or a destruction that came first: the attempt is not made.
      if (!connectRunning_) platform::RpcBindingCancel(binding_);
    }
    // Must precede the connect call, during which onEventCallback() looks this thread up.
    threadRegistry().set(currentThreadId(), this);
    if (platform::RPCClientConnect(binding, &kCallbacks) != platform::RPC_S_OK) setLastResult(kResultConnectFailed);
  }
  finish();
}

void ConnectionLRPC::onEventCallback(uint32_t connectionId) {
  if (RefPtr<ConnectionLRPC> c = threadRegistry().find(currentThreadId())) c->onConnected(connectionId);
}

void ConnectionLRPC::onConnected(uint32_t connectionId) {
  connectionId_.store(connectionId);
  // Registered before the handlers hear of the connection, so that data arriving from then on
  // finds it. They are called without connectLock_, which send() needs, and before start() wakes.
  connectionRegistry().set(connectionId, this);
  setConnected();
  std::lock_guard<std::mutex> g(connectLock_);
  connectDone_ = true;
  connectChanged_.notify_all();
}

void ConnectionLRPC::onDataCallback(uint32_t connectionId, uint32_t byteCount, uint8_t* bytes) {
  if (byteCount == 0) return;
  RefPtr<ConnectionLRPC> c = connectionRegistry().find(connectionId);
  if (!c) {
    platform::RPCFree(bytes);
    return;
  }
  auto* d = new Delivered{c.get(), bytes, byteCount};
  // Once queued, the bytes are freed by runDelivered() or dropDelivered(). After a refusal neither
  // runs, so they are freed here.
  if (!c->queueCall(&runDelivered, &dropDelivered, d)) {
    delete d;
    platform::RPCFree(bytes);
  }
}

// Has to run on the connect thread, since it erases the entry under the current thread id.
// finished_ lets it through once for each start().
void ConnectionLRPC::finish() {
  {
    std::lock_guard<std::mutex> guard(threadProtect());
    {
      std::lock_guard<std::mutex> g(connectLock_);
      if (finished_) return;
      finished_ = true;
    }
    threadRegistry().erase(currentThreadId(), this);
    connectionRegistry().erase(connectionId_.load(), this);
  }
  // The handlers hear of the end outside the process-wide guard, so one
  // that touches another connection cannot stall them all.
  setDisconnected();
  {
    std::lock_guard<std::mutex> g(connectLock_);
    connectDone_ = true;
    connectChanged_.notify_all();
  }
  // Comes last, after the handlers have been told and start() has been woken; data that arrives
  // later is refused by the own listener and freed.
  stopOwn();
}

void ConnectionLRPC::endConnectThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(connectLock_);
    // The connect call and a status-event wait both end at once.
    connectRunning_ = false;
    if (binding_) platform::RpcBindingCancel(binding_);
    if (waitingOn_) waitingOn_->cancel();
    waitingOn_.reset();
    // Moved out under the lock but joined outside it, because connectJob() and finish() need the
    // lock to end.
    thread = std::move(connectThread_);
  }
  if (!thread.joinable()) return;
  // The connect thread may hold the last reference; the destructor then runs on that thread, which
  // cannot join itself.
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

RefPtr<ConnectionLRPC> createConnectionLRPC(const char* serverName) {
  return makeRef<ConnectionLRPC>(std::string(serverName ? serverName : ""));
}

} // namespace Processor::Network
