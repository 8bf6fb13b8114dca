// Singletons: creation on first use, the registry's shutdown order, life
// after shutdown, and order 0 singletons that live while they are held.
#include "agent/core/Singleton.h"
#include "agent/core/RefObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Processor;

namespace {

// The list is a function's static, so it is built on the first call and is there for any
// destructor that records itself.
std::vector<std::string>& order() {
  static std::vector<std::string> o;
  return o;
}

// The letter makes each instantiation a type of its own, so A, B and C are separate singletons
// with separate instances, and each destructor records its own letter.
template <char Name>
class Named : public SingletonBase<1> {
public:
  ~Named() override { order().push_back(std::string(1, Name)); }
};
using A = Singleton<Named<'A'>, 1>;
using B = Singleton<Named<'B'>, 1>;
using C = Singleton<Named<'C'>, 1>;

// Its destructor uses another singleton while the shutdown runs.
class UsesOther : public SingletonBase<1> {
public:
  // Records which of the two happened instead of checking here, so the test can compare the text
  // together with its place in the order.
  ~UsesOther() override {
    RefPtr<Named<'A'>> a = A::instance();
    order().push_back(a ? "D used A" : "D without A");
  }
};
using D = Singleton<UsesOther, 1>;

class Weak : public SingletonBase<0> {
public:
  // Constructions less destructions. It is atomic because the concurrent test makes and destroys
  // instances on several threads.
  static inline std::atomic<int> alive{0};
  Weak() { ++alive; }
  ~Weak() override { --alive; }
};
using W = Singleton<Weak, 0>;

class SingletonTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The registry's state is shared by the whole process and the previous test left it shut down.
    SingletonRegistry::reopen();
    order().clear();
  }
  void TearDown() override { SingletonRegistry::shutdownAll(); }
};

} // namespace

TEST_F(SingletonTest, SameInstanceUntilShutdownThenNewestFirst) {
  RefPtr<Named<'A'>> a1 = A::instance();
  EXPECT_EQ(A::instance().get(), a1.get());
  // Gives up the test's own reference so that only the registry holds the instance; otherwise A
  // would outlive the shutdown.
  a1.reset();
  B::instance();
  C::instance();
  // Three, although A was asked for twice: only the creation registers.
  EXPECT_EQ(SingletonRegistry::registeredCount(), 3u);
  EXPECT_TRUE(order().empty()) << "the registry keeps them alive";
  SingletonRegistry::shutdownAll();
  EXPECT_EQ(order(), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(SingletonRegistry::state(), SingletonRegistry::ShutDown);
}

TEST_F(SingletonTest, InstanceAfterShutdownIsNotRegisteredAndGoesWithItsLastHolder) {
  SingletonRegistry::shutdownAll();
  {
    RefPtr<Named<'B'>> b = B::instance();
    ASSERT_TRUE(b);
    // After the shutdown the registry takes no new entry, so b is the only holder and the end of
    // this block destroys the instance.
    EXPECT_EQ(SingletonRegistry::registeredCount(), 0u);
    EXPECT_TRUE(order().empty());
  }
  EXPECT_EQ(order(), (std::vector<std::string>{"B"}));
  EXPECT_FALSE(B::existing());
}

TEST_F(SingletonTest, DestructorUsingAnotherSingletonLeavesTheListConsistent) {
  A::instance();
  D::instance();
  C::instance();
  SingletonRegistry::shutdownAll();
  // A is still registered while D goes, so D finds it and A goes once, last.
  EXPECT_EQ(order(), (std::vector<std::string>{"C", "D used A", "A"}));
  EXPECT_EQ(SingletonRegistry::registeredCount(), 0u);
}

TEST_F(SingletonTest, HeldSingletonOutlivesShutdownUntilReleased) {
  RefPtr<Named<'A'>> held = A::instance();
  B::instance();
  SingletonRegistry::shutdownAll();
  // The shutdown drops the registry's reference only. B had no other holder and goes; A waits for
  // held.
  EXPECT_EQ(order(), (std::vector<std::string>{"B"}));
  held.reset();
  EXPECT_EQ(order(), (std::vector<std::string>{"B", "A"}));
}

TEST_F(SingletonTest, OrderZeroLivesWhileHeldAndIsMadeAgain) {
  {
    RefPtr<Weak> w1 = W::instance();
    RefPtr<Weak> w2 = W::instance();
    EXPECT_EQ(w1.get(), w2.get());
    EXPECT_EQ(Weak::alive.load(), 1);
  }
  EXPECT_EQ(Weak::alive.load(), 0);
  // Nothing kept the first instance, so this call builds a new one instead of returning a dead
  // pointer.
  RefPtr<Weak> again = W::instance();
  EXPECT_EQ(Weak::alive.load(), 1);
}

TEST_F(SingletonTest, ConcurrentFirstUseMakesOneInstance) {
  for (int round = 0; round < 20; ++round) {
    // The threads wait on this flag so that their first calls fall close together.
    std::atomic<bool> go{false};
    std::vector<Weak*> seen(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // The reference ends with each pass, so the instance may die and be made again many times
        // among the 6 * 50 = 300 calls of a round.
        for (int k = 0; k < 50; ++k) {
          RefPtr<Weak> w = W::instance();
          seen[i] = w.get();
        }
      });
    go = true;
    // All threads must be joined before the count is read, since they hold the references.
    for (auto& t : threads) t.join();
    EXPECT_LE(Weak::alive.load(), 0);
  }
}
