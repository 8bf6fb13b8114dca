// Recursive lock, critical sections, events, semaphores, waits on several
// handles and native threads. Run under ThreadSanitizer as well.
#include "agent/core/CriticalSection.h"
#include "agent/core/Event.h"
#include "agent/core/RecursiveLock.h"
#include "agent/core/Semaphore.h"
#include "agent/core/Thread.h"
#include "ThreadLimitChild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

using Processor::RecursiveLock;

TEST(RecursiveLockTest, RecursionLeavesTheLockFree) {
  RecursiveLock lock;
  // Each lock by the owner raises both depth and lockCount, so three matching unlocks are needed
  // before the lock is free.
  for (int i = 0; i < 3; ++i) lock.lock();
  EXPECT_EQ(lock.depth(), 3);
  EXPECT_EQ(lock.lockCount(), 3);
  EXPECT_TRUE(lock.ownedByCaller());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lock.unlock());
  EXPECT_EQ(lock.depth(), 0);
  EXPECT_EQ(lock.lockCount(), 0);
  EXPECT_EQ(lock.owner(), 0u);
  EXPECT_FALSE(lock.hasEvent()) << "no contention, no event";
  EXPECT_FALSE(lock.unlock()) << "an unlock of a free lock is refused";
}

TEST(RecursiveLockTest, UnlockByAnotherThreadIsRefused) {
  RecursiveLock lock;
  lock.lock();
  bool refused = false;
  // Joining at once orders the write to refused before the read, so a plain bool is enough.
  std::thread([&] { refused = !lock.unlock(); }).join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(lock.ownedByCaller());
  lock.unlock();
}

// Many threads, recursive locking, one shared counter: never a second owner.
TEST(RecursiveLockTest, ContendedLockAdmitsOneOwnerAtATime) {
  RecursiveLock lock;
  std::atomic<int> inside{0};
  // Left non-atomic on purpose: two owners at once could lose an increment, and ThreadSanitizer
  // would report the race.
  int64_t counter = 0;
  // The count covers every RecursiveLock in the process, so only the difference from this start
  // value says something about this lock.
  const int64_t aliveBefore = RecursiveLock::eventsAlive();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        RecursiveLock::Guard outer(lock);
        RecursiveLock::Guard inner(lock);
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // was inside.
        EXPECT_EQ(inside.fetch_add(1), 0);
        ++counter;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 3000);
  EXPECT_EQ(lock.lockCount(), 0);
  // Racing first waiters may each make one, but only one is installed and kept.
  EXPECT_EQ(RecursiveLock::eventsAlive() - aliveBefore, lock.hasEvent() ? 1 : 0);
}

TEST(RecursiveLockTest, ClosedLockGivesItsEventBackAndKeepsWorking) {
  RecursiveLock lock;
  // Held here so that the other thread has to wait, which is what makes the lock create its event.
  lock.lock();
  std::atomic<bool> waiting{false};
  std::thread other([&] {
    // Set before the lock is tried, so it proves only that the thread runs. The later check for a
    // lockCount of 2, the owner plus one waiter, shows that it has asked for the lock.
    waiting = true;
    RecursiveLock::Guard g(lock);
  });
  while (!waiting) std::this_thread::yield();
  while (lock.lockCount() < 2) std::this_thread::yield();
  lock.unlock();
  other.join();
  EXPECT_TRUE(lock.hasEvent());
  const int64_t alive = RecursiveLock::eventsAlive();
  lock.close();
  EXPECT_FALSE(lock.hasEvent());
  EXPECT_EQ(RecursiveLock::eventsAlive(), alive - 1);
  // A closed lock can still be taken, and without contention it does not need a new event.
  lock.lock();
  lock.unlock();
  EXPECT_FALSE(lock.hasEvent());
}

TEST(CriticalSectionTest, IsRecursiveAndExclusive) {
  Common::CriticalSection cs;
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        Common::CriticalSection::Guard a(cs);
        // The second guard would block forever if the section were not recursive.
        Common::CriticalSection::Guard b(cs);
        ++shared;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 20000);
  std::unique_ptr<Common::CriticalSection> made(Processor::newCriticalSection());
  EXPECT_TRUE(made);
}

TEST(EventTest, ManualAndAutoResetAndWaitAny) {
  // The first argument selects manual reset and the second the initial state, so both events start
  // unsignalled.
  Common::Event manual(true, false), automatic(false, false);
  const Common::Handle* both[] = {&manual, &automatic};
  // waitAny returns the index of the signalled handle, or -1 when the time runs out.
  EXPECT_EQ(Common::waitAny(both, 2, 0), -1) << "time-out 0 on unsignalled handles";
  automatic.set();
  EXPECT_EQ(Common::waitAny(both, 2, 0), 1);
  EXPECT_EQ(Common::waitAny(both, 2, 0), -1) << "auto-reset released one wait";
  manual.set();
  EXPECT_EQ(Common::waitAny(both, 2, 0), 0);
  EXPECT_EQ(Common::waitAny(both, 2, 0), 0) << "manual-reset stays signalled";
  manual.reset();
  EXPECT_FALSE(manual.wait(0));
  EXPECT_EQ(Common::waitAny(nullptr, 0, 0), -1);

  // The set may come before or after the wait begins; an auto-reset event stays signalled until
  // one wait takes it, so either order gives index 1.
  std::thread setter([&] { automatic.set(); });
  EXPECT_EQ(Common::waitAnyInfinite(both, 2), 1);
  setter.join();
}

TEST(SemaphoreTest, CountsReleasesAcrossThreads) {
  Common::Semaphore sem(1);
  // The initial count of 1 lets exactly one wait through.
  EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(0));
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      sem.wait();
      ++taken;
    });
  // Releases are counted, so it does not matter whether a waiter is already blocked or arrives
  // later: three releases let three through and leave the count at 0.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sem.release());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_FALSE(sem.wait(0));
  // The count already stands at the largest 32-bit signed value, so release must refuse instead of
  // overflowing.
  Common::Semaphore full(0x7fffffff);
  EXPECT_FALSE(full.release());
}

namespace {
int32_t returnsSeven(void*) { return 7; }
int32_t throwsError(void*) {
  throw Common::Error(Common::ErrorKind{1, 2}, 0x50005, "work failed");
}
int32_t throwsStd(void*) { throw std::runtime_error("boom"); }
// Reports through data that it has begun, then polls until a stop is requested.
int32_t waitsForStop(void* data) {
  auto* ready = static_cast<std::atomic<bool>*>(data);
  *ready = true;
  while (!Common::Thread::stopRequested()) Common::sleep(1);
  return 5;
}
} // namespace

TEST(ThreadTest, ExitCodeIsMinusOneUntilTheFunctionReturns) {
  // Declared before the thread that uses it, so it is destroyed after it.
  Common::Event release(true, false);
  Common::Thread t(
      [](void* d) -> int32_t {
        static_cast<Common::Event*>(d)->wait();
        return 3;
      },
      &release);
  ASSERT_TRUE(t.started());
  // -1 means that no result is available yet, so a function that has ended is told apart by wait,
  // not by the code alone.
  EXPECT_EQ(t.exitCode(), -1);
  EXPECT_FALSE(t.wait(0));
  release.set();
  t.join();
  EXPECT_TRUE(t.wait(0));
  EXPECT_EQ(t.exitCode(), 3);
  EXPECT_NE(t.threadId(), 0u);
  EXPECT_TRUE(t.failure().empty());

  Common::Thread seven(returnsSeven, nullptr);
  seven.join();
  EXPECT_EQ(seven.exitCode(), 7);
}

TEST(ThreadTest, ExceptionsFromTheWorkAreCaughtAndRecorded) {
  Common::Thread a(throwsError, nullptr);
  a.join();
  // The exit code looks the same as for a running thread; the stored failure is what shows that
  // the work threw.
  EXPECT_EQ(a.exitCode(), -1);
  EXPECT_EQ(a.failure().code(), 0x50005u);
  EXPECT_EQ(a.failure().textUtf8(), "work failed");

  Common::Thread b(throwsStd, nullptr);
  b.join();
  EXPECT_EQ(b.exitCode(), -1);
  // For a standard exception the text of what() is kept, and failure() is filled as well.
  EXPECT_EQ(b.failureText(), "boom");
  EXPECT_FALSE(b.failure().empty());
}

TEST(ThreadTest, TerminateStopsCooperativelyAndKeepsExitCodeMinusOne) {
  std::atomic<bool> ready{false};
  auto* t = new Common::Thread(waitsForStop, &ready);
  ASSERT_TRUE(t->started());
  while (!ready) std::this_thread::yield();
  // Called only once ready is set, so the request meets a running function. The result is not
  // checked here, because the thread may or may not have ended by then.
  t->terminate();
  t->join();
  // The function does return 5, but after terminate its result is discarded.
  EXPECT_EQ(t->exitCode(), -1);
  EXPECT_TRUE(t->terminate()) << "an ended thread is reported as ended";
  delete t;
}

namespace {
std::atomic<bool> gLetGo{false};
int32_t ignoresStop(void*) {
  while (!gLetGo.load()) Common::sleep(1);
  return 3;
}
} // namespace

// Native threads cannot be killed: terminate says the thread runs on.
TEST(ThreadTest, TerminateSaysWhetherTheThreadEnded) {
  gLetGo = false;
  Common::Thread t(ignoresStop, nullptr);
  ASSERT_TRUE(t.started());
  EXPECT_FALSE(t.terminate());
  EXPECT_FALSE(t.wait(20)) << "the request does not end it";
  // The thread ends only through this flag, so it must be set before join.
  gLetGo = true;
  t.join();
  EXPECT_TRUE(t.terminate());
}

TEST(ThreadTest, FailedStartIsReportedAndWaitsReturnAtOnce) {
  // A null function starts no thread: startError is set, and wait, join and terminate treat the
  // object as already ended.
  Common::Thread noFunction(nullptr, nullptr);
  EXPECT_FALSE(noFunction.started());
  EXPECT_NE(noFunction.startError(), 0);
  EXPECT_TRUE(noFunction.wait(0));
  noFunction.join();
  EXPECT_EQ(noFunction.exitCode(), -1);
  EXPECT_TRUE(noFunction.terminate()) << "nothing runs on";
}

TEST(ThreadTest, FailedStartUnderAThreadLimitIsReported) {
  // A real failure of the system call: no new threads for this process.
  threadlimit::Outcome child = threadlimit::runUnderThreadLimit([] {
    Common::Thread t(returnsSeven, nullptr);
    // EAGAIN is what pthread_create reports when the system's thread limit is reached, so the
    // error must be passed on unchanged.
    return !t.started() && t.startError() == EAGAIN && t.wait(0);
  });
  if (!child.skip.empty()) GTEST_SKIP() << child.skip;
  EXPECT_EQ(child.code, 0);
}

TEST(ThreadTest, PriorityLevelsMap) {
  Common::Thread t(returnsSeven, nullptr);
  struct Case { int set, get; };
  // Levels 0 to 3 read back as set, while 7 is out of range and becomes 2.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{7, 2}}) {
    // returnsSeven may be finished by now, so the level has to read back whether or not the thread
    // still runs.
    t.setPriority(c.set);
    EXPECT_EQ(t.priority(), c.get) << c.set;
  }
  t.join();
}
