#pragma once
// A binder stands for one named message server of the engine and makes
// connections to it; a connect can first wait for the engine's server
// status event.
#include "agent/core/Interface.h"
#include "agent/core/Listener.h"
#include "agent/messaging/Connection.h"

#include <memory>
#include <string>

namespace platform { class NamedEventWaiter; }

namespace Processor::Network {

// "[Global\]CORVATH_SERVER_STATUS_EVENT_<server>": the prefix on the NT line
// (top bit of the version word clear) from major version 5 (low byte) on.
std::string statusEventName(const std::string& serverName, uint32_t versionWord);
// The version word of this system: the NT line, kernel major and minor.
uint32_t systemVersionWord();
// Empty when the server's socket and its status event both fit in the
// engine runtime folder; else why not, naming the folder and the limit.
std::string serverPathProblem(const std::string& serverName);

// The engine's announcement that its server is up: a machine-wide
// manual-reset event, plus a cancel of this waiter's own.
class ServerStatusEvent : public RefObject {
public:
  explicit ServerStatusEvent(const std::string& serverName);
  ~ServerStatusEvent() override;
  const std::string& name() const { return name_; }
  bool created() const;
  void signal();
  void reset();
  // Without a time-out until the status event or the cancel; true unless
  // cancelled (a failure to wait counts as cancelled).
  bool wait();
  // Kept until the next wait when no wait runs.
  void cancel();

private:
  std::string name_;
  std::unique_ptr<platform::NamedEventWaiter> waiter_;
};

class Binder : public Interface {
  KN_INTERFACE(Binder, 0x8cc058eeu, Interface)
  // With `wait`: null unless connected. Without: the new connection
  // whatever its state (3 and takeLastResult 2003 when it failed).
  virtual RefPtr<Connection> connect(bool wait) = 0;
  // Ends a connect that waits for the server.
  virtual void cancel() = 0;
  // A new connection to the server, not started.
  virtual RefPtr<Connection> createConnection() = 0;
};

class LRPCBinder : public Binder, public ProtectedObject {
public:
  explicit LRPCBinder(std::string serverName);
  RefPtr<Connection> connect(bool wait) override;
  void cancel() override;
  RefPtr<Connection> createConnection() override;
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<Binder>(this, id); }
  const std::string& serverName() const { return serverName_; }
  // True while a connect waits for the server.
  bool waiting() {
    Lock guard(*this);
    return bool(pending_);
  }

private:
  std::string serverName_;
  RefPtr<ServerStatusEvent> pending_;
};

RefPtr<Binder> CreateLRPCBinder(const char* serverName);

} // namespace Processor::Network
