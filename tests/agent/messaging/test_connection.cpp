// The transport-independent connection: state, handlers, serializers and
// the dispatch loop, with a transport that only records.
#include "MessagingTestSupport.h"

#include <deque>
#include <thread>

using namespace Processor;
using namespace Processor::Network;
using kntest::Bytes;

namespace {

// Drives a connection by hand and checks its state changes, its call queue and what reaches its
// handlers. The fixture registers one log as handler; receive() queues a block as a call, and when
// a loop runs that call, onRawData turns the block into a packet whose id the log keeps. Tests
// therefore queue first, let a loop run, and only then compare the log.
class EventLog : public ConnectionHandler {
public:
  void onEvent(Connection*, int s) override {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(s);
  }
  void onPacket(Connection*, CorvathPacket& p) override {
    std::lock_guard<std::mutex> g(lock);
    // The id is the word at offset 16, where message() puts its first value. It is copied out, so
    // the log keeps nothing of the packet's buffer.
    packets.push_back(readWord(p.buffer() + 16));
  }
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ConnectionHandler>(this, id); }
  std::mutex lock;
  std::vector<int> events;
  std::vector<uint32_t> packets;  // the message ids seen
};

Bytes message(uint32_t id) { return kntest::PacketBuilder(1100, {id, 0, 0}).done(); }

struct ConnectionTest : ::testing::Test {
  RefPtr<kntest::RecordingConnection> c = makeRef<kntest::RecordingConnection>();
  RefPtr<EventLog> log = makeRef<EventLog>();
  std::deque<Bytes> blocks;  // stable addresses while queued
  void SetUp() override { c->addHandler(log.get()); }
  // Queues received bytes the way a transport does.
  void receive(uint32_t id) {
    blocks.push_back(message(id));
    // push_back on a deque leaves references to its elements valid, so this pointer survives later
    // receive() calls. Growth of a vector would move the block under a queued call.
    Bytes* b = &blocks.back();
    struct Call {
      ConnectionBase* c;
      Bytes* b;
    };
    auto* call = new Call{c.get(), b};
    // One of the two callbacks frees the Call: the first takes ownership when it runs, the second
    // deletes it when the call is dropped without running.
    ASSERT_TRUE(c->queueCall(
        [](void* d) {
          std::unique_ptr<Call> k(static_cast<Call*>(d));
          k->c->onRawData(k->b->data(), uint32_t(k->b->size()));
        },
        [](void* d) { delete static_cast<Call*>(d); }, call));
  }
};

TEST_F(ConnectionTest, LastResultAndStateChanges) {
  EXPECT_EQ(c->state(), kStateNotConnected);
  EXPECT_EQ(c->takeLastResult(), kResultNone);
  c->setLastResult(kResultConnectFailed);
  EXPECT_EQ(c->takeLastResult(), kResultConnectFailed);
  EXPECT_EQ(c->takeLastResult(), kResultNone);
  c->setState(kStateNotConnected);  // the same state: nobody hears of it
  c->setConnected();
  // A repeated setConnected() is silent too, so these four calls leave two events.
  c->setConnected();
  c->setDisconnected();
  EXPECT_EQ(log->events, (std::vector<int>{kStateConnected, kStateNotConnected}));
}

TEST_F(ConnectionTest, AHandlerIsHeldOnce) {
  // SetUp has already added this log. If the second add counted, one removeHandler() would leave a
  // count of 1 instead of 0.
  c->addHandler(log.get());
  c->addHandler(nullptr);
  EXPECT_EQ(c->handlerCount(), 1u);
  c->removeHandler(log.get());
  EXPECT_EQ(c->handlerCount(), 0u);
  c->setConnected();
  EXPECT_TRUE(log->events.empty());
}

TEST_F(ConnectionTest, QueuedPacketsWaitForTheLoopAndAreDispatchedInOrderAfterStop) {
  // The stop is queued first: the packets behind it still run before the loop ends.
  ASSERT_TRUE(c->queueCall([](void* d) { static_cast<ConnectionBase*>(d)->stop(); }, nullptr, c.get()));
  // These are still accepted because the stop ahead of them is only queued and has not run yet.
  receive(1);
  receive(2);
  receive(3);
  EXPECT_TRUE(log->packets.empty());
  c->run();
  EXPECT_EQ(log->packets, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(log->events, (std::vector<int>{kStateDispatching, kStateDispatchEnded}));
  // Stopped for good: nothing more is queued.
  EXPECT_FALSE(c->queueCall([](void*) {}, nullptr, nullptr));
}

TEST_F(ConnectionTest, AttachSerializerMovesTheQueue) {
  receive(7);
  receive(8);
  Listener outside;
  // 7 and 8 were queued before the attach, yet outside's loop must run them, ahead of 9.
  c->attachSerializer(&outside);
  EXPECT_EQ(c->state(), kStateDispatching);
  std::thread loop([&] { outside.run(); });
  receive(9);
  c->waitStopped();  // everything queued before has run
  EXPECT_EQ(log->packets, (std::vector<uint32_t>{7, 8, 9}));
  c->detachSerializer();
  EXPECT_EQ(c->state(), kStateDispatchEnded);
  // Detaching leaves outside's own loop running, so it needs its own stop or the join would never
  // return.
  outside.stop();
  loop.join();
}

TEST_F(ConnectionTest, ExecuteRunsOnTheLoopThread) {
  std::unique_ptr<ThreadImpl> thread = c->startThread();
  // Static, because a lambda passed as a plain function pointer cannot capture a local.
  static std::atomic<uint32_t> seen{0};
  int32_t r = c->execute(
      [](void*) -> int32_t {
        seen = 1;
        return 42;
      },
      nullptr);
  EXPECT_EQ(r, 42);
  EXPECT_EQ(seen.load(), 1u);
  c->stop();
  c->waitStopped();
  thread.reset();
  EXPECT_EQ(c->state(), kStateDispatchEnded);
}

TEST_F(ConnectionTest, RunAfterAnEarlyStopDispatchesNothing) {
  c->stop();
  c->run();
  EXPECT_EQ(log->events, (std::vector<int>{kStateDispatching, kStateDispatchEnded}));
  EXPECT_TRUE(log->packets.empty());
}

TEST_F(ConnectionTest, MalformedBlocksAreDroppedAndLogged) {
  kntest::TraceCapture traces;
  // The count is shared by all connections in the process, so only the difference is compared.
  uint64_t before = SimpleRawDataHandler::droppedCount();
  Bytes bad = message(5);
  writeWord(bad.data() + 4, 500);  // longer than delivered
  EXPECT_FALSE(c->onRawData(bad.data(), uint32_t(bad.size())));
  // Three bytes end before the length word at offset 4 begins.
  EXPECT_FALSE(c->onRawData(bad.data(), 3));
  Bytes good = message(6);
  EXPECT_TRUE(c->onRawData(good.data(), uint32_t(good.size())));
  EXPECT_EQ(log->packets, (std::vector<uint32_t>{6}));
  EXPECT_EQ(SimpleRawDataHandler::droppedCount(), before + 2);
  // No raw data handler: nothing is dispatched.
  c->setRawDataHandler(nullptr);
  EXPECT_FALSE(c->onRawData(good.data(), uint32_t(good.size())));
}

TEST_F(ConnectionTest, CallsQueuedForAConnectionThatGoesAwayAreDropped) {
  static int dropped = 0;
  dropped = 0;
  {
    RefPtr<kntest::RecordingConnection> gone = makeRef<kntest::RecordingConnection>();
    // No loop runs here, so all three calls are still queued when the scope gives up its
    // reference.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(gone->queueCall([](void*) { FAIL() << "ran"; }, [](void*) { ++dropped; }, nullptr));
  }
  EXPECT_EQ(dropped, 3);
}

} // namespace
