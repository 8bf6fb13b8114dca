#pragma once
// The local RPC transport of a connection: one connect thread per attempt,
// which stays inside the RPC library's connect call while the connection
// lives; received packets are queued on the connection's serializer.
#include "agent/core/Event.h"
#include "agent/messaging/Binder.h"
#include "agent/messaging/Connection.h"
#include "platform/tellport/Tellport.h"

#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Processor::Network {

// "ncacn_np" with the endpoint prefix "\pipe\" above major version 5,
// else "ncalrpc" with none.
bool isVistaOrLater(uint32_t majorVersion);
const char* protocolSequence(uint32_t majorVersion);
const char* endpointPrefix(uint32_t majorVersion);
// The same for this system (computed once).
bool isVistaOrLater();
const char* protocolSequence();
const char* endpointPrefix();

class ConnectionLRPC : public ConnectionBase {
public:
  explicit ConnectionLRPC(const std::string& serverName);
  ~ConnectionLRPC() override;

  bool send(CorvathPacket& packet) override;
  void stop() override;
  uint32_t connectionId() override { return connectionId_.load(); }
  bool isDatagram() override { return false; }
  bool isLocal() override { return true; }
  void setOption(uint32_t) override {}

  // Connects, first waiting for the status event when one is given; true
  // when connected.
  virtual bool start(ServerStatusEvent* statusEvent);
  virtual void freeBinding();
  virtual platform::RPC_BINDING_HANDLE makeBinding();

  const std::string& endpoint() const { return endpoint_; }

  // The library's callbacks.
  static void onEventCallback(uint32_t connectionId);
  static void onDataCallback(uint32_t connectionId, uint32_t byteCount, uint8_t* bytes);

private:
  void connectJob(RefPtr<ServerStatusEvent> statusEvent);
  void onConnected(uint32_t connectionId);
  void finish();
  void endConnectThread();

  std::string endpoint_;
  std::mutex connectLock_;  // connect thread, binding, status event, done flag
  std::condition_variable connectChanged_;
  bool connectDone_ = false;
  std::thread connectThread_;
  RefPtr<ServerStatusEvent> waitingOn_;
  platform::RPC_BINDING_HANDLE binding_ = nullptr;
  bool finished_ = false;
  bool connectRunning_ = false;
  std::atomic<uint32_t> connectionId_{0};
};

RefPtr<ConnectionLRPC> createConnectionLRPC(const char* serverName);

} // namespace Processor::Network
