// The engine link over the messaging library: a binder for the engine's
// server name, the connection it makes, the agent's messenger and progress
// handler on that connection.
#include "agent/messaging/Binder.h"
#include "agent/messaging/ClientCommit.h"
#include "agent/messaging/MessengerHandler.h"
#include "agent/notify/EngineLink.h"
#include "agent/notify/FailureReport.h"

#include "platform/tellport/NamedEvent.h"
#include "platform/tellport/Tellport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>

namespace Kestrion {

namespace {

using namespace Processor::Network;

// Lets messages through to the application until closed; closing waits for
// the deliveries in progress.
class DeliveryGate {
public:
  void open(std::function<void(const Kestrion::ServiceMessage&)> deliver) {
    std::lock_guard g(lock_);
    deliver_ = std::move(deliver);
  }
  void pass(const Kestrion::ServiceMessage& message) {
    std::function<void(const Kestrion::ServiceMessage&)> deliver;
    {
      std::lock_guard g(lock_);
      if (!deliver_) return;
      deliver = deliver_;
      ++running_;
    }
    try {
      deliver(message);
    } catch (...) {
    }
    std::lock_guard g(lock_);
    if (--running_ == 0) idle_.notify_all();
  }
  void close() {
    std::unique_lock g(lock_);
    deliver_ = nullptr;
    idle_.wait(g, [&] { return running_ == 0; });
  }

private:
  std::mutex lock_;
  std::condition_variable idle_;
  std::function<void(const Kestrion::ServiceMessage&)> deliver_;
  int running_ = 0;
};

// The agent's messenger: every message becomes a notification; none is answered.
class KnNotifyMsgr : public ClientMessenger {
public:
  KnNotifyMsgr(Connection* connection, std::shared_ptr<DeliveryGate> gate)
      : ClientMessenger(connection), gate_(std::move(gate)) {}
  uint32_t onMessage(const Processor::Network::ServiceMessage& message) override {
    Kestrion::ServiceMessage m;
    m.messageText = message.message_text;
    m.details = message.details;
    m.connectionLost = message.code == kConnectionLostCode;
    gate_->pass(m);
    return 0;
  }
  void withdraw(uint32_t) override {}
  void detachConnection() override {}

private:
  std::shared_ptr<DeliveryGate> gate_;
};

// The agent's progress handler: progress is not shown.
class KnNotifyCommit : public Processor::ProgressHandler {
public:
  void onProgress(const Processor::ProgressState&) override {}
  void onCommit() override {}
  Processor::InterfaceRef queryInterface(uint32_t id) override {
    return Processor::queryInterfaces<Processor::ProgressHandler>(this, id);
  }
};

class LRPCEngineLink : public EngineLink {
public:
  LRPCEngineLink(Processor::RefPtr<Binder> binder, const std::string& serverName)
      : binder_(std::move(binder)),
        eventName_(statusEventName(serverName, systemVersionWord())),
        waiter_(eventName_) {}
  ~LRPCEngineLink() override {
    Processor::RefPtr<Connection> connection;
    {
      std::lock_guard g(lock_);
      connection = connection_;
    }
    // Messages received before the end are still notified; then the gate
    // closes behind them.
    if (connection) connection->waitStopped();
    DeliveryPool::instance().waitIdle();
    gate_->close();
    progressHandler_.reset();
    clientCommit_.reset();
    messenger_.reset();
    connection_.reset();
  }

  bool connect() override {
    Processor::RefPtr<Connection> connection = binder_->connect(false);
    if (!connection || connection->state() == kStateNotConnected) return false;
    std::lock_guard g(lock_);
    connection_ = connection;
    return true;
  }

  void waitForServer(int timeoutMs) override {
    {
      std::unique_lock g(lock_);
      if (stopped_) return;
    }
    // An event left set by an engine that is gone wakes nobody: the wait is
    // then for the next change beside it (the new engine's socket) or the
    // time; a stop cancels either wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto result = platform::NamedEventIsSet(eventName_) ? waiter_.waitForChange(timeoutMs)
                                                                : waiter_.wait(timeoutMs);
    if (result != platform::NamedEventWaiter::Result::Failed) return;
    // A wait that could not be set up (runtime folder not usable, no inotify
    // instance left) ends at once: the rest of the time is a plain sleep, so
    // that the connect loop polls instead of spinning.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(1) >= until) return;
    const int why = errno;
    std::unique_lock g(lock_);
    if (!pollingSaid_) {
      pollingSaid_ = true;
      std::string folder = platform::EngineRuntimeDirProblem();
      if (folder.empty()) folder = platform::NamedEventPathProblem(eventName_);
      // A failure without an errno is not told as "Success".
      const std::string reason = !folder.empty() ? folder
                                 : why != 0      ? std::string(std::strerror(why))
                                                 : std::string("the wait could not be set up");
      reportFailure("the engine's server status cannot be watched (" + reason + "); trying to connect every " +
                    std::to_string(timeoutMs) + " ms");
    }
    stopChanged_.wait_until(g, until, [&] { return stopped_; });
  }

  void run(const std::function<void(const Kestrion::ServiceMessage&)>& deliver) override {
    Processor::RefPtr<Connection> connection;
    {
      std::lock_guard g(lock_);
      if (stopped_ || !connection_) return;
      connection = connection_;
      gate_->open(deliver);
      messenger_ = Processor::makeRef<KnNotifyMsgr>(connection.get(), gate_);
      clientCommit_ = CreateClientCommit(connection.get(), 0x10007FFF);
      progressHandler_ = Processor::makeRef<KnNotifyCommit>();
      if (clientCommit_ && progressHandler_) clientCommit_->addHandler(progressHandler_.get());
    }
    connection->run();
  }

  void stop() override {
    std::lock_guard g(lock_);
    stopped_ = true;
    stopChanged_.notify_all();
    waiter_.cancel();
    binder_->cancel();
    if (connection_) connection_->stop();
  }

private:
  std::mutex lock_;
  Processor::RefPtr<Binder> binder_;
  std::string eventName_;
  platform::NamedEventWaiter waiter_;
  Processor::RefPtr<Connection> connection_;
  Processor::RefPtr<KnNotifyMsgr> messenger_;
  Processor::RefPtr<ClientCommit> clientCommit_;
  Processor::RefPtr<KnNotifyCommit> progressHandler_;
  std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();
  bool stopped_ = false;
  std::condition_variable stopChanged_;
  bool pollingSaid_ = false;  // the fallback to polling is told once
};

} // namespace

std::unique_ptr<EngineLink> createLRPCEngineLink(const std::string& serverName) {
  Processor::RefPtr<Binder> binder = CreateLRPCBinder(serverName.c_str());
  if (!binder) return nullptr;
  return std::make_unique<LRPCEngineLink>(std::move(binder), serverName);
}

} // namespace Kestrion
