// Listener queues and framework threads: order, drain on stop, errors handed
// back to the caller, queue moves, and calls refused after stop.
#include "agent/core/Listener.h"
#include "agent/core/ThreadImpl.h"
#include "ThreadLimitChild.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using Processor::Listener;

namespace {

std::mutex gLogLock;
std::vector<uint32_t> gLog;

// Returns twice the value, so a caller can check that the answer belongs to its own item.
int32_t record(uint32_t value) {
  std::lock_guard<std::mutex> g(gLogLock);
  gLog.push_back(value);
  return static_cast<int32_t>(value * 2);
}

int32_t failWith(uint32_t code) {
  throw Common::Error(Common::ErrorKind{1, 2}, code, "work failed");
}

// Throws a plain int, which neither a handler for Common::Error nor one for std::exception would
// catch.
int32_t throwOther(uint32_t) { throw 42; }

// Swapping under the lock returns the log and empties it in one step, so no entry is lost or seen
// twice.
std::vector<uint32_t> takeLog() {
  std::lock_guard<std::mutex> g(gLogLock);
  std::vector<uint32_t> out;
  out.swap(gLog);
  return out;
}

// The loop on its own thread, returned once it runs (a stop before that would
// end it without running anything).
std::thread startLoop(Listener& listener) {
  // The loop holds a reference to the listener, so callers must join the thread before the
  // listener goes away.
  std::thread loop([&listener] { listener.run(); });
  while (!listener.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return loop;
}

class ListenerTest : public ::testing::Test {
protected:
  // The log outlives a single test, so entries left by an earlier one are thrown away first.
  void SetUp() override { takeLog(); }
};

std::atomic<bool> gGate{false};

int32_t waitAtGate(uint32_t) {
  while (!gGate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST_F(ListenerTest, StopDrainsEveryQueuedItemInOrderThenEndsTheLoop) {
  gGate = false;
  Listener listener;
  // Posting works before the loop runs; the items wait in the queue.
  ASSERT_TRUE(listener.post(waitAtGate, 0));  // holds the loop while the rest queue up
  for (uint32_t i = 1; i <= 50; ++i) ASSERT_TRUE(listener.post(record, i));
  std::thread loop = startLoop(listener);
  listener.stop();
  EXPECT_FALSE(listener.post(record, 99));  // refused from the moment of stop
  // The gate opens only after stop and the refused post, so the 50 items are certain to be still
  // queued when stop is called.
  gGate = true;
  listener.waitStopped();
  loop.join();
  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(takeLog(), expected);
  EXPECT_FALSE(listener.running());
}

TEST_F(ListenerTest, LoopOfAListenerStoppedBeforeItRanReturnsAtOnce) {
  Listener listener;
  ASSERT_TRUE(listener.post(record, 1));
  // Stopped before run, the listener does not drain: the queued item is never executed. Draining
  // needs a loop that was already running.
  listener.stop();
  listener.run();
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(ListenerTest, CallsFromSeveralThreadsReturnTheirOwnResults) {
  Listener listener;
  std::thread loop = startLoop(listener);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (uint32_t t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 100; ++i) {
        // The value carries caller and position: caller 3, item 7 is 3007, and the expected answer
        // is 6014.
        uint32_t v = t * 1000 + i;
        if (listener.call(record, v) != static_cast<int32_t>(v * 2)) ++wrong;
      }
    });
  // The callers must finish before stop, since a call made after it would be refused with an
  // error.
  for (auto& c : callers) c.join();
  listener.stop();
  loop.join();
  EXPECT_EQ(wrong.load(), 0);
  // Per caller, items run in the order they were handed in.
  std::vector<uint32_t> log = takeLog();
  ASSERT_EQ(log.size(), 400u);
  std::vector<uint32_t> last(4, 0);
  std::vector<bool> seen(4, false);
  for (uint32_t v : log) {
    // Undoes the packing, so 3007 gives caller 3 and item 7. Order between callers depends on
    // timing and is not checked.
    uint32_t t = v / 1000, i = v % 1000;
    // Each caller's first item is 0, which would fail the greater-than check against the initial
    // 0, hence the separate flag.
    if (seen[t]) {
      EXPECT_GT(i, last[t]);
    }
    seen[t] = true;
    last[t] = i;
  }
}

TEST_F(ListenerTest, ErrorOfAWorkFunctionIsThrownInTheCallerAndTheLoopGoesOn) {
  Listener listener;
  std::thread loop = startLoop(listener);
  try {
    // The exception is raised on the loop's thread but has to arrive here, in the thread that
    // waits for the result.
    listener.call(failWith, 0x123456);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), 0x123456u);
  }
  EXPECT_TRUE(listener.post(throwOther, 0));  // a posted failure is swallowed
  // This item is queued behind the throwing one, so an answer proves that the loop survived it.
  EXPECT_EQ(listener.call(record, 7), 14);
  listener.stop();
  loop.join();
}

TEST_F(ListenerTest, CallAfterStopIsRefusedAtOnce) {
  Listener listener;
  std::thread loop = startLoop(listener);
  listener.stop();
  loop.join();
  try {
    listener.call(record, 1);
    ADD_FAILURE() << "call after stop was answered";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), Processor::kListenerStopped);
  }
  EXPECT_TRUE(takeLog().empty());
  listener.run();  // a stopped listener's loop returns at once
}

TEST_F(ListenerTest, DestroyingAListenerWhoseLoopNeverRanAnswersWaitingCalls) {
  // Held by pointer so that the listener can be destroyed while another thread still waits inside
  // call.
  auto listener = std::make_unique<Listener>();
  ASSERT_TRUE(listener->post(record, 1));
  std::atomic<bool> refused{false};
  std::thread caller([&] {
    try {
      listener->call(record, 2);
    } catch (const Common::Error& e) {
      // Stays false if the call returns normally or fails with a different code, so only the
      // proper refusal passes.
      refused = e.code() == Processor::kListenerStopped;
    }
  });
  // Destroy only once the call waits in the queue (a listener is never
  // destroyed while a call is still being handed in).
  while (listener->queued() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  listener.reset();
  caller.join();
  EXPECT_TRUE(refused.load());
  EXPECT_TRUE(takeLog().empty());  // nothing ran
}

TEST_F(ListenerTest, TakeQueueAppendsTheOtherQueueInOrder) {
  Listener target, source;
  ASSERT_TRUE(target.post(record, 1));
  ASSERT_TRUE(target.post(record, 2));
  ASSERT_TRUE(source.post(record, 3));
  ASSERT_TRUE(source.post(record, 4));
  // Items 3 and 4 move behind 1 and 2, and the source is left empty, which its own loop confirms
  // below.
  target.takeQueue(source);
  std::thread sourceLoop = startLoop(source);
  source.stop();
  sourceLoop.join();  // its wake-ups find the queue empty
  EXPECT_TRUE(takeLog().empty());
  std::thread targetLoop = startLoop(target);
  target.stop();
  targetLoop.join();
  EXPECT_EQ(takeLog(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(ListenerTest, OppositeQueueMovesDoNotDeadlock) {
  Listener a, b;
  // The two threads name the same pair of listeners in opposite order. If takeQueue locked them in
  // argument order, each could hold one lock and wait for the other, and the test would hang.
  std::thread ab([&] { for (int i = 0; i < 2000; ++i) a.takeQueue(b); });
  std::thread ba([&] { for (int i = 0; i < 2000; ++i) b.takeQueue(a); });
  for (uint32_t i = 0; i < 100; ++i) {
    a.post(record, i);
    b.post(record, 1000 + i);
  }
  ab.join();
  ba.join();
  std::thread loopA = startLoop(a);
  std::thread loopB = startLoop(b);
  // An item may end up in either queue, so both loops drain and only the total counts: 200, with
  // none lost or run twice.
  a.stop();
  b.stop();
  loopA.join();
  loopB.join();
  EXPECT_EQ(takeLog().size(), 200u);
}

TEST_F(ListenerTest, ItemsAreRecycledThroughThePool) {
  Listener listener;
  std::thread loop = startLoop(listener);
  // The first round fills the pool. If the second round made new items instead of reusing them,
  // the idle count would rise.
  for (uint32_t i = 0; i < 20; ++i) listener.call(record, i);
  size_t idle = Listener::Pool::instance()->idleCount();
  for (uint32_t i = 0; i < 20; ++i) listener.call(record, i);
  EXPECT_EQ(Listener::Pool::instance()->idleCount(), idle);
  listener.stop();
  loop.join();
}

// --- threads ---

std::atomic<bool> gRelease{false};

int32_t waitForRelease(void*) {
  while (!gRelease.load() && !Common::Thread::stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 5;
}

TEST(ThreadImplTest, WithoutStartEverythingIsANoOp) {
  // Creation alone starts no thread: the id is 0, the native priority is -1, and join returns
  // instead of waiting.
  auto thread = Processor::ThreadImpl::create(false);
  EXPECT_EQ(thread->threadId(), 0u);
  thread->join();
  thread->stop(10);
  thread->setPriority(3);
  EXPECT_EQ(thread->nativePriority(), -1);
}

TEST(ThreadImplTest, StopAsksAThreadThatDoesNotEndToStop) {
  gRelease = false;
  auto thread = Processor::ThreadImpl::create(false);
  ASSERT_TRUE(thread->start(waitForRelease, nullptr));
  // gRelease stays false, so the stop request is the only way out of the function; without it the
  // join below would hang.
  thread->stop(20);
  thread->join();  // returns: the function saw the stop request
  EXPECT_TRUE(thread->stop(0));
}

int32_t waitOnlyForRelease(void*) {
  while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 6;
}

TEST(ThreadImplTest, StopSaysWhetherTheThreadEnded) {
  gRelease = false;
  auto thread = Processor::ThreadImpl::create(false);
  ASSERT_TRUE(thread->start(waitOnlyForRelease, nullptr));
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread->stop(20)) << "a thread that ignores the request runs on";
  auto waited = std::chrono::steady_clock::now() - before;
  // The lower bound shows that stop waits its full time before giving up; the upper one is wide so
  // that a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(20));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  // This function ignores stop requests, so the gate must open before join or join would never
  // return.
  gRelease = true;
  thread->join();
  EXPECT_TRUE(thread->stop(0));
}

// A thread the system refuses is a failed start, not a silent no-op.
TEST(ThreadImplTest, AStartTheSystemRefusesIsReported) {
  threadlimit::Outcome child = threadlimit::runUnderThreadLimit([] {
    auto thread = Processor::ThreadImpl::create(false);
    bool started = thread->start(waitOnlyForRelease, nullptr);
    // After a refused start the object behaves as if never started: id 0, and stop reports true
    // because nothing runs on.
    return !started && thread->threadId() == 0 && thread->stop(0);
  });
  if (!child.skip.empty()) GTEST_SKIP() << child.skip;
  EXPECT_EQ(child.code, 0);
}

TEST(ThreadImplTest, PriorityLevelsOutsideTheTableBecomeNormal) {
  gRelease = false;
  auto thread = Processor::ThreadImpl::create(false);
  ASSERT_TRUE(thread->start(waitForRelease, nullptr));
  // Level 2 serves as the normal baseline. Level 3 must differ from it, and 17, outside the table,
  // must bring the priority back to it.
  thread->setPriority(2);
  int normal = thread->nativePriority();
  thread->setPriority(3);
  EXPECT_NE(thread->nativePriority(), normal);
  thread->setPriority(17);
  EXPECT_EQ(thread->nativePriority(), normal);
  gRelease = true;
}  // destruction joins

} // namespace
