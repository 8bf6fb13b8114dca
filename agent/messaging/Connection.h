#pragma once
// A connection to one named message server of the backup engine: it sends
// packets, receives them, and hands each received packet and each change of
// its state to the registered handlers. Received data is queued on a
// serializer (the connection's own listener, or one attached from outside)
// and dispatched by whichever thread runs that serializer's loop.
#include "agent/core/Interface.h"
#include "agent/core/Listener.h"
#include "agent/core/MemberRef.h"
#include "agent/core/ThreadImpl.h"
#include "agent/messaging/Packet.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Processor::Network {

class Connection;

// Connection states.
enum ConnectionState : int {
  kStateConnected = 0,
  kStateDispatching = 1,
  kStateDispatchEnded = 2,
  kStateNotConnected = 3,
};

// Last result codes.
constexpr int kResultNone = 2000;
constexpr int kResultConnectFailed = 2003;

class ConnectionHandler : public Interface {
  KN_INTERFACE(ConnectionHandler, 0x9ca0d8eeu, Interface)
  virtual void onEvent(Connection* connection, int newState) = 0;
  // The packet is the handler's own copy.
  virtual void onPacket(Connection* connection, CorvathPacket& packet) = 0;
};

class RawDataHandler : public Interface {
  KN_INTERFACE(RawDataHandler, 0x946858eeu, Interface)
  // True when handled.
  virtual bool onRawData(Connection* connection, const uint8_t* bytes, uint32_t count) = 0;
};

class Connection : public Interface {
  KN_INTERFACE(Connection, 0xacc0d8eeu, Interface)
  virtual bool send(CorvathPacket& packet) = 0;
  // The dispatch loop on the calling thread, until stop().
  virtual void run() = 0;
  virtual void stop() = 0;
  // Until everything queued before has been dispatched.
  virtual void waitStopped() = 0;
  // Dispatch on an outside listener (kept alive by the caller until detached).
  virtual void attachSerializer(Listener* listener) = 0;
  virtual void detachSerializer() = 0;
  virtual uint32_t connectionId() = 0;
  // The last result code; resets it to kResultNone.
  virtual int takeLastResult() = 0;
  virtual int state() = 0;
  virtual void addHandler(ConnectionHandler* handler) = 0;
  virtual void removeHandler(ConnectionHandler* handler) = 0;
  virtual void setRawDataHandler(RawDataHandler* handler) = 0;
  virtual RefPtr<RawDataHandler> rawDataHandler() = 0;
  // Whether the transport keeps message boundaries of its own (no: packets
  // frame themselves), whether it is local, and a transport option.
  virtual bool isDatagram() = 0;
  virtual bool isLocal() = 0;
  virtual void setOption(uint32_t value) = 0;
  // A joining thread running run(): deleting it waits until run() returned.
  virtual std::unique_ptr<ThreadImpl> startThread() = 0;
  virtual void dispatch(CorvathPacket& packet) = 0;
  // Runs the function on the current serializer and answers its result.
  virtual int32_t execute(int32_t (*function)(void* data), void* data) = 0;
};

// The transport-independent half of a connection.
class ConnectionBase : public Connection, public ProtectedObject {
public:
  ~ConnectionBase() override;

  void run() override;
  void stop() override;
  void waitStopped() override;
  void attachSerializer(Listener* listener) override;
  void detachSerializer() override;
  int takeLastResult() override;
  int state() override { return state_.load(); }
  void addHandler(ConnectionHandler* handler) override;
  void removeHandler(ConnectionHandler* handler) override;
  void setRawDataHandler(RawDataHandler* handler) override;
  RefPtr<RawDataHandler> rawDataHandler() override;
  std::unique_ptr<ThreadImpl> startThread() override;
  void dispatch(CorvathPacket& packet) override { dispatchPacket(packet); }
  int32_t execute(int32_t (*function)(void* data), void* data) override;
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<Connection>(this, id); }

  virtual void setConnected() { setState(kStateConnected); }
  virtual void setDisconnected() { setState(kStateNotConnected); }
  virtual void setState(int newState);
  virtual bool onRawData(const uint8_t* bytes, uint32_t count);
  virtual void dispatchPacket(CorvathPacket& packet);

  // Queues a call on the current serializer without waiting; false when
  // the serializer refused it (stopped). `dropped` runs instead of `call`
  // for a queued call that never runs (the connection went away first).
  bool queueCall(void (*call)(void* data), void (*dropped)(void* data), void* data);
  void setLastResult(int code) { lastResult_.store(code); }
  size_t handlerCount();

protected:
  ConnectionBase();
  // The own listener is stopped; nothing more can be queued on it.
  void stopOwn();

private:
  struct Entry;
  std::vector<RefPtr<ConnectionHandler>> snapshot();
  Listener* current();

  std::map<ConnectionHandler*, std::unique_ptr<MemberRef<ConnectionHandler>>> handlers_;
  std::atomic<int> state_{kStateNotConnected};
  std::atomic<int> lastResult_{kResultNone};
  std::unique_ptr<Listener> own_;
  std::atomic<Listener*> current_{nullptr};
  MemberRef<RawDataHandler> rawHandler_;
};

// Makes a packet object over the bytes and dispatches it on the connection;
// a malformed block is traced and dropped.
class SimpleRawDataHandler : public RawDataHandler {
public:
  bool onRawData(Connection* connection, const uint8_t* bytes, uint32_t count) override;
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<RawDataHandler>(this, id); }
  // Blocks dropped as malformed by any connection of this process.
  static uint64_t droppedCount();
};

} // namespace Processor::Network
