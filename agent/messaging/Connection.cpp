/*
 * Moves work onto a connection's serializer and hands packets and state changes to its handlers. A
 * transport passes received data to queueCall(), which files the call under a number and posts
 * that number; the thread running the listener gets to runQueued(), and the data goes on through
 * onRawData(), the raw data handler and dispatchPacket(). execute() takes a similar way but waits
 * for the result. Handlers are called from a snapshot, with the handler lock released.
 */
#include "agent/messaging/Connection.h"

#include "agent/core/Trace.h"
#include "agent/core/Variant.h"

#include <mutex>
#include <unordered_map>

namespace Processor::Network {

namespace {

constexpr uint16_t kTraceFacility = 10;
constexpr Common::ErrorKind kConnectionKind{0x436f6e6e, 0x65637469};

// The listener's work items carry a 32-bit argument: queued calls live in
// this table under a number, and a call whose connection has gone is
// dropped rather than run.
struct QueuedCall {
  // A plain pointer that holds no reference; the destructor uses it to find the calls to drop.
  ConnectionBase* owner;
  void (*call)(void*);
  void (*dropped)(void*);
  void* data;
};

class CallTable {
public:
  uint32_t add(const QueuedCall& c) {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t id;
    // When the counter wraps after 0xffffffff it gives 0, which is skipped, as is a number still
    // waiting in the table.
    do id = ++next_; while (id == 0 || calls_.count(id));
    calls_.emplace(id, c);
    return id;
  }
  bool take(uint32_t id, QueuedCall& out) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    out = it->second;
    calls_.erase(it);
    return true;
  }
  // Hands the calls out instead of dropping them here, so that the dropped functions run without
  // the table lock.
  std::vector<QueuedCall> takeAll(ConnectionBase* owner) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<QueuedCall> out;
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.owner == owner) {
        out.push_back(it->second);
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

private:
  std::mutex lock_;
  uint32_t next_ = 0;
  std::unordered_map<uint32_t, QueuedCall> calls_;
};

CallTable& callTable() {
  static CallTable* table = new CallTable;  // kept until exit: listeners may outlive statics
  return *table;
}

int32_t runQueued(uint32_t id) {
  QueuedCall c{};
  // No entry means that the call was taken out before its number came up.
  if (!callTable().take(id, c)) return 0;
  // The connection may be on its way out: then the call is dropped.
  if (!static_cast<RefObject*>(static_cast<Connection*>(c.owner))->addReferenceIfAlive()) {
    if (c.dropped) c.dropped(c.data);
    return 0;
  }
  // Takes over the reference just added, so the connection outlives the call; if the others have
  // gone by then, it is destroyed here, on the dispatching thread.
  RefPtr<ConnectionBase> hold = RefPtr<ConnectionBase>::adopt(c.owner);
  c.call(c.data);
  return 0;
}

struct SyncCall {
  int32_t (*function)(void*);
  void* data;
};
std::mutex g_syncLock;
std::unordered_map<uint32_t, SyncCall> g_syncCalls;
uint32_t g_nextSync = 0;

int32_t runSync(uint32_t id) {
  SyncCall c{};
  {
    std::lock_guard<std::mutex> g(g_syncLock);
    auto it = g_syncCalls.find(id);
    if (it == g_syncCalls.end()) return 0;
    c = it->second;
    // Taken out and run after the lock is released, so the function may itself use execute().
    g_syncCalls.erase(it);
  }
  return c.function ? c.function(c.data) : 0;
}

int32_t doNothing(void*) { return 0; }

std::atomic<uint64_t> g_dropped{0};

} // namespace

ConnectionBase::ConnectionBase() : own_(std::make_unique<Listener>()) {
  current_.store(own_.get());
  RefPtr<RawDataHandler> simple = makeRef<SimpleRawDataHandler>();
  rawHandler_.attach(this, simple.get());
  // The privilege the original transport enabled here is not needed to talk
  // to a local server, and is not asked for.
}

ConnectionBase::~ConnectionBase() {
  // Stopped first, so that nothing new gets onto the own listener while the waiting calls are
  // dropped.
  stopOwn();
  // Calls still queued for this connection never run now.
  for (const QueuedCall& c : callTable().takeAll(this))
    if (c.dropped) c.dropped(c.data);
  rawHandler_.release();
  ProtectedObject::Lock guard(*this);
  handlers_.clear();
}

Listener* ConnectionBase::current() { return current_.load(); }

void ConnectionBase::stopOwn() { own_->stop(); }

bool ConnectionBase::queueCall(void (*call)(void*), void (*dropped)(void*), void* data) {
  Listener* serializer = current();
  if (!serializer) return false;
  // Filed before the post, because another thread may run the number before post() returns.
  uint32_t id = callTable().add({this, call, dropped, data});
  if (serializer->post(&runQueued, id)) return true;
  QueuedCall c{};
  // On a refusal the entry comes out again and neither function runs, so data still belongs to the
  // caller. Left in, it would be dropped a second time by the destructor.
  callTable().take(id, c);
  return false;
}

// Takes the waiting items back from an attached listener before looping, so data received earlier
// is dispatched here. Handlers hear of kStateDispatching before the loop starts and of
// kStateDispatchEnded once it has returned.
void ConnectionBase::run() {
  Listener* cur = current();
  if (cur != own_.get()) {
    if (cur) own_->takeQueue(*cur);
    current_.store(own_.get());
  }
  setState(kStateDispatching);
  own_->run();
  setState(kStateDispatchEnded);
}

void ConnectionBase::stop() {
  // An attached listener is left running, since it belongs to the caller.
  if (current() == own_.get()) own_->stop();
}

void ConnectionBase::waitStopped() {
  Listener* cur = current();
  if (!cur) return;
  if (cur == own_.get()) {
    own_->waitStopped();
    return;
  }
  // On an attached listener the wait is for an empty call to come back, not for the listener to
  // stop.
  execute(&doNothing, nullptr);
}

void ConnectionBase::attachSerializer(Listener* listener) {
  if (!listener) throwNullReference();
  Listener* cur = current();
  if (listener != cur) {
    if (cur) listener->takeQueue(*cur);
    current_.store(listener);
  }
  setState(kStateDispatching);
}

// Moves nothing back: items already posted to the outside listener stay there, and new ones go to
// the own listener.
void ConnectionBase::detachSerializer() {
  current_.store(own_.get());
  setState(kStateDispatchEnded);
}

// Reads and resets in one atomic step, so a code is handed out once.
int ConnectionBase::takeLastResult() { return lastResult_.exchange(kResultNone); }

void ConnectionBase::addHandler(ConnectionHandler* handler) {
  if (!handler) return;
  ProtectedObject::Lock guard(*this);
  if (handlers_.count(handler)) return;
  auto ref = std::make_unique<MemberRef<ConnectionHandler>>();
  ref->attach(this, handler);
  handlers_.emplace(handler, std::move(ref));
}

void ConnectionBase::removeHandler(ConnectionHandler* handler) {
  if (!handler) return;
  std::unique_ptr<MemberRef<ConnectionHandler>> gone;
  {
    ProtectedObject::Lock guard(*this);
    auto it = handlers_.find(handler);
    if (it == handlers_.end()) return;
    gone = std::move(it->second);
    handlers_.erase(it);
  }
  // The handler's last reference may go here, outside the lock.
}

size_t ConnectionBase::handlerCount() {
  ProtectedObject::Lock guard(*this);
  return handlers_.size();
}

// The counted references keep the handlers alive through the calls that follow. A handler removed
// after the snapshot can still get the current event or packet.
std::vector<RefPtr<ConnectionHandler>> ConnectionBase::snapshot() {
  std::vector<RefPtr<ConnectionHandler>> out;
  ProtectedObject::Lock guard(*this);
  out.reserve(handlers_.size());
  for (auto& [handler, ref] : handlers_) {
    RefPtr<ConnectionHandler> r = ref->resolve();
    if (r) out.push_back(std::move(r));
  }
  return out;
}

void ConnectionBase::setRawDataHandler(RawDataHandler* handler) { rawHandler_.set(handler); }

RefPtr<RawDataHandler> ConnectionBase::rawDataHandler() { return rawHandler_.resolve(); }

void ConnectionBase::setState(int newState) {
  // A repeated state is not announced. The state starts as kStateNotConnected, so a connect that
  // fails from the start raises no event.
  if (state_.exchange(newState) == newState) return;
  for (auto& handler : snapshot()) handler->onEvent(this, newState);
}

bool ConnectionBase::onRawData(const uint8_t* bytes, uint32_t count) {
  RefPtr<RawDataHandler> handler = rawHandler_.resolve();
  if (!handler) return false;
  return handler->onRawData(this, bytes, count);
}

// Handlers are called in the order of their addresses, not of their registration.
void ConnectionBase::dispatchPacket(CorvathPacket& packet) {
  for (auto& handler : snapshot()) {
    CorvathPacket copy(packet);
    handler->onPacket(this, copy);
  }
}

namespace {
int32_t threadEntry(void* data) {
  auto* connection = static_cast<ConnectionBase*>(data);
  connection->run();
  static_cast<Connection*>(connection)->releaseReference();
  return 0;
}
} // namespace

std::unique_ptr<ThreadImpl> ConnectionBase::startThread() {
  std::unique_ptr<ThreadImpl> thread = ThreadImpl::create(false);
  // Added before the start, because the thread may finish and release it before start() returns.
  static_cast<Connection*>(this)->addReference();
  // A thread that never ran gives back the reference it was to release.
  if (!thread->start(&threadEntry, this)) static_cast<Connection*>(this)->releaseReference();
  return thread;
}

int32_t ConnectionBase::execute(int32_t (*function)(void*), void* data) {
  Listener* serializer = current();
  if (!serializer) throwNullReference();
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(g_syncLock);
    do id = ++g_nextSync; while (id == 0 || g_syncCalls.count(id));
    g_syncCalls.emplace(id, SyncCall{function, data});
  }
  try {
    return serializer->call(&runSync, id);
  } catch (...) {
    // If the call failed before runSync() took the entry, it would stay in the table for good; if
    // it was taken, this does nothing.
    std::lock_guard<std::mutex> g(g_syncLock);
    g_syncCalls.erase(id);
    throw;
  }
}

bool SimpleRawDataHandler::onRawData(Connection* connection, const uint8_t* bytes, uint32_t count) {
  // Must come before the packet is built: CorvathPacket gets the pointer without the count and
  // cannot check the length itself.
  PacketFault fault = checkPacket(bytes, count);
  if (fault != PacketFault::None) {
    // Counted whether or not tracing is on. A block under 4 bytes is reported as kind 0, as its
    // first word cannot be read.
    g_dropped.fetch_add(1);
    Variant args[3] = {Variant(int64_t(count >= 4 ? readWord(bytes) : 0)), Variant(int64_t(count)),
                       Variant(String(packetFaultText(fault)))};
    if (traceEnabled(3))
      trace(3, kTraceFacility, 101, u"Malformed engine packet dropped: kind {0}, {1} bytes, {2}.", args, 3);
    return false;
  }
  CorvathPacket packet(bytes);
  connection->dispatch(packet);
  return true;
}

uint64_t SimpleRawDataHandler::droppedCount() { return g_dropped.load(); }

} // namespace Processor::Network
