#pragma once
// Turns the message packets of a connection into service messages, hands
// each to a messenger on a worker of a bounded pool, and sends the
// messenger's answer back. ClientMessenger is the base of a messenger bound
// to one connection.
#include "agent/core/Listener.h"
#include "agent/core/MemberRef.h"
#include "agent/messaging/Connection.h"
#include "agent/messaging/ServiceMessage.h"

#include <cstdint>
#include <functional>
#include <set>

namespace Processor::Network {

// The message made when dispatching ends with messages unanswered.
constexpr uint32_t kConnectionLostCode = 0x000807D4;
constexpr uint32_t kConnectionLostOptions = 0x80000021;
constexpr uint32_t kTextConnectionRefused = 416;
constexpr uint32_t kTextTerminatedUnexpectedly = 415;

// Service messages are delivered by at most this many threads at once;
// further ones wait in order.
constexpr unsigned kDeliveryWorkers = 8;

// Runs jobs on a bounded set of worker threads, each job holding what it
// needs by counted references. Threads start on demand and end when idle.
class DeliveryPool {
public:
  static DeliveryPool& instance();
  void post(std::function<void()> job);
  // Until no job is queued or running (tests, and an orderly exit).
  void waitIdle();
  unsigned peakThreads() const;
  ~DeliveryPool();

private:
  DeliveryPool() = default;
  struct State;
  State* state();
};

class ClientMessenger;

class MessengerConnectionHandler : public ConnectionHandler, public ProtectedObject {
public:
  explicit MessengerConnectionHandler(ClientMessenger* messenger);
  void onEvent(Connection* connection, int newState) override;
  void onPacket(Connection* connection, CorvathPacket& packet) override;
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ConnectionHandler>(this, id); }
  // Takes the messenger out and leaves the connection.
  void detach();
  bool isPending(uint32_t messageId);

  void deliverJob(Connection* connection, ServiceMessage* message, bool document);

private:
  void accept(Connection* connection, ServiceMessage* message, bool document);
  void withdraw(uint32_t messageId);

  MemberRef<ClientMessenger> messenger_;  // weak: the messenger owns this handler
  std::set<uint32_t> pending_;
};

class ClientMessenger : public Messenger {
public:
  explicit ClientMessenger(Connection* connection);
  ~ClientMessenger() override;
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<Messenger>(this, id); }
  RefPtr<Connection> connection() const { return connection_.resolve(); }
  RefPtr<MessengerConnectionHandler> handler() const { return handler_.resolve(); }

private:
  MemberRef<Connection> connection_;
  MemberRef<MessengerConnectionHandler> handler_;
};

} // namespace Processor::Network
