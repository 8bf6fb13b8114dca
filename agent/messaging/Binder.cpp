/*
 * Makes connections to a named server, if wanted only after its status event is signalled. A
 * waiting connect() publishes its event in pending_ and then blocks without the lock, which lets
 * cancel() on another thread reach the event and end the wait. The event's name depends on the
 * system version word.
 */
#include "agent/messaging/Binder.h"

#include "agent/messaging/ConnectionLRPC.h"
#include "platform/os/OsFacts.h"
#include "platform/tellport/NamedEvent.h"
#include "platform/tellport/Tellport.h"

namespace Processor::Network {

std::string statusEventName(const std::string& serverName, uint32_t versionWord) {
  const bool ntLine = (versionWord & 0x80000000u) == 0;
  const bool global = ntLine && (versionWord & 0xFFu) >= 5;
  return std::string(global ? "Global\\" : "") + "CORVATH_SERVER_STATUS_EVENT_" + serverName;
}

// Kernel 6.1 gives 0x0106. If the version cannot be read, 5 is returned, the lowest major version
// that gets the global prefix.
uint32_t systemVersionWord() {
  platform::KernelVersion v;
  if (!platform::GetKernelVersion(&v)) return 5;
  return (v.major & 0xFFu) | (v.minor & 0xFFu) << 8;
}

std::string serverPathProblem(const std::string& serverName) {
  // The event's name is the longer one: it is told first.
  const std::string event = platform::NamedEventPathProblem(statusEventName(serverName, systemVersionWord()));
  return event.empty() ? platform::EndpointPathProblem(serverName) : event;
}

// The waiter is built from name_, so name_ has to stay declared before waiter_ in the class.
ServerStatusEvent::ServerStatusEvent(const std::string& serverName)
    : name_(statusEventName(serverName, systemVersionWord())),
      waiter_(std::make_unique<platform::NamedEventWaiter>(name_)) {}

ServerStatusEvent::~ServerStatusEvent() = default;

bool ServerStatusEvent::created() const { return waiter_->valid() && !platform::NamedEventPath(name_).empty(); }

void ServerStatusEvent::signal() { platform::SetNamedEvent(name_); }

void ServerStatusEvent::reset() { platform::ResetNamedEvent(name_); }

bool ServerStatusEvent::wait() {
  // An event that cannot be waited on is not taken as the server being up.
  return waiter_->wait() == platform::NamedEventWaiter::Result::Signalled;
}

void ServerStatusEvent::cancel() { waiter_->cancel(); }

LRPCBinder::LRPCBinder(std::string serverName) : serverName_(std::move(serverName)) {}

RefPtr<Connection> LRPCBinder::createConnection() {
  return RefPtr<Connection>(createConnectionLRPC(serverName_.c_str()).get());
}

RefPtr<Connection> LRPCBinder::connect(bool wait) {
  RefPtr<ServerStatusEvent> event;
  RefPtr<ConnectionLRPC> connection;
  {
    Lock guard(*this);
    // While one connect waits, any other gets null, whether it wants to wait or not.
    if (pending_) return {};
    if (wait) {
      event = makeRef<ServerStatusEvent>(serverName_);
      pending_ = event;
    }
    connection = createConnectionLRPC(serverName_.c_str());
  }
  // Runs outside the lock because it can block; with the lock held, cancel() could not get in to
  // end the wait. The local reference keeps the event alive meanwhile.
  bool connected = connection && connection->start(event.get());
  if (wait) {
    // Under the lock, so that a cancel never meets an event being dropped.
    Lock guard(*this);
    // Cleared after a failure too, or every later connect would be turned away.
    pending_.reset();
    if (!connected) return {};
  }
  return RefPtr<Connection>(connection.get());
}

void LRPCBinder::cancel() {
  Lock guard(*this);
  // Without a waiting connect this does nothing, and the next connect is not affected.
  if (pending_) pending_->cancel();
}

RefPtr<Binder> CreateLRPCBinder(const char* serverName) {
  return RefPtr<Binder>(makeRef<LRPCBinder>(std::string(serverName ? serverName : "")).get());
}

} // namespace Processor::Network
