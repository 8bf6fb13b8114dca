// Reference-counted objects, interfaces, meta classes and member edges over
// the object collector.
#include "agent/core/Error.h"
#include "agent/core/Interface.h"
#include "agent/core/MemberRef.h"
#include "agent/core/RefObject.h"
#include "platform/refkeeper/Refkeeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

using namespace Processor;

namespace {

// Counts destructor runs to check that reference counts, member edges and the object collector
// destroy an object exactly once, then checks interface lookup through meta classes. Node and Item
// add to this one map as they die, under the node's id or -1 for Item, and the fixture empties it
// before each test, so ids need to differ only within a test. The map has no lock, so the test
// with counting threads leaves the last release to the main thread.
std::map<int, int>& destroyed() {
  static std::map<int, int> d;
  return d;
}

class Node : public RefObject {
public:
  explicit Node(int id) : id_(id) {}
  ~Node() override { ++destroyed()[id_]; }
  int id() const { return id_; }
  std::vector<std::unique_ptr<MemberRef<Node>>> edges;
  // The MemberRef is allocated on its own, so the vector can grow later without moving an edge
  // that is already attached.
  void link(Node* target, int flag = kMemberStrong) {
    edges.push_back(std::make_unique<MemberRef<Node>>());
    edges.back()->attach(this, target, flag);
  }

private:
  int id_;
};

// An interface chain like the task browser's items.
class Compare : public Interface {
  KN_INTERFACE(Compare, 0xa4f68610u, Interface)
  virtual int order() const = 0;
};
class CompareTree : public Compare {
  KN_INTERFACE(CompareTree, 0xa4f0da10u, Compare)
};
class BrowserItem : public CompareTree {
  KN_INTERFACE(BrowserItem, 0x9e7b2e10u, CompareTree)
};
class Progress : public Interface {
  KN_INTERFACE(Progress, 0xa2584a10u, Interface)
  virtual int percent() const = 0;
};

// Interface is a base twice, through BrowserItem and through Progress, so queryInterface names
// both branches, while metaClass answers for the BrowserItem branch alone.
class Item final : public BrowserItem, public Progress {
public:
  ~Item() override { ++destroyed()[-1]; }
  int order() const override { return 7; }
  int percent() const override { return 42; }
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<BrowserItem, Progress>(this, id); }
  MetaClass* metaClass() override { return InterfaceMetaClass<BrowserItem>::instance(); }
};

class RefObjectTest : public ::testing::Test {
protected:
  void SetUp() override { destroyed().clear(); }
};

} // namespace

TEST_F(RefObjectTest, ObjectOutsideAnyEdgeIsDestroyedAtLastReleaseWithoutTheCollector) {
  size_t objectsBefore = GCObjectCount();
  RefPtr<Node> a = makeRef<Node>(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->referenceCount(), 1);
  RefPtr<Node> copy = a;
  EXPECT_EQ(a->referenceCount(), 2);
  copy.reset();
  EXPECT_FALSE(a->registered());
  a.reset();
  EXPECT_EQ(destroyed()[1], 1);
  EXPECT_EQ(GCObjectCount(), objectsBefore);
}

TEST_F(RefObjectTest, AddReferenceIfAliveNeverRevivesADeadCount) {
  RefPtr<Node> a = makeRef<Node>(1);
  // A successful call takes a reference that the caller must give back: 1 to 2 here, and 1 again
  // after releaseReference().
  EXPECT_TRUE(a->addReferenceIfAlive());
  EXPECT_EQ(a->referenceCount(), 2);
  a->releaseReference();
  // Hand-built dead count: an object whose count reached 0.
  struct Dead : RefObject {
    void release() override {}  // kept alive for the check
  };
  // Held by a raw pointer because release() does nothing here: the count falls from 1 to 0 without
  // freeing the object, and the test deletes it by hand.
  Dead* d = new Dead;
  d->releaseReference();
  EXPECT_EQ(d->referenceCount(), 0);
  EXPECT_FALSE(d->addReferenceIfAlive());
  EXPECT_EQ(d->referenceCount(), 0);
  delete d;
}

TEST_F(RefObjectTest, NullHolderThrowsNullReference) {
  RefPtr<Node> none;
  try {
    (void)none->id();
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), 0x10001u);
    EXPECT_EQ(e.textUtf8(), "Attempt to use null reference.");
  }
}

// Random graphs with cycles: once the outside references are gone and the
// collector has run, every object is destroyed exactly once; weak edges keep
// nothing alive. LeakSanitizer sees anything left over.
TEST_F(RefObjectTest, RandomGraphsWithCyclesAreReclaimedExactlyOnce) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    destroyed().clear();
    std::mt19937 rng(seed);
    const int n = 5 + static_cast<int>(rng() % 40);
    std::vector<RefPtr<Node>> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(makeRef<Node>(i));
    // Gives n to 4n - 1 edges, so 5 to 19 for n = 5. Both ends are drawn independently, so
    // self-links and repeated edges can occur too.
    const int edges = static_cast<int>(rng() % (3 * n)) + n;
    for (int e = 0; e < edges; ++e) {
      int from = static_cast<int>(rng() % n), to = static_cast<int>(rng() % n);
      nodes[from]->link(nodes[to].get(), rng() % 5 == 0 ? kMemberWeak : kMemberStrong);
    }
    // Keep a few roots for a while: what they reach must survive a collection.
    std::vector<RefPtr<Node>> roots;
    for (int i = 0; i < n; i += 7) roots.push_back(nodes[i]);
    nodes.clear();
    GCCleanup();
    for (const auto& r : roots) {
      EXPECT_EQ(destroyed()[r->id()], 0) << "seed " << seed;
      for (auto& edge : r->edges) {
        // A weak edge may give null here, so the result is not checked. It is dropped in each pass
        // and holds nothing when the second collection runs.
        RefPtr<Node> t = edge->resolve();  // a strong edge of a live node still leads somewhere
        (void)t;
      }
    }
    roots.clear();
    GCCleanup();
    // operator[] gives 0 for an id that was never counted, so a leaked node fails here just as one
    // destroyed twice does.
    for (int i = 0; i < n; ++i) EXPECT_EQ(destroyed()[i], 1) << "seed " << seed << " node " << i;
  }
}

TEST_F(RefObjectTest, MemberSetRepointsAndReleasesTheOldTarget) {
  RefPtr<Node> owner = makeRef<Node>(1);
  RefPtr<Node> first = makeRef<Node>(2);
  RefPtr<Node> second = makeRef<Node>(3);
  MemberRef<Node> m;
  // m is a local, not a field of the owner, so attach() is told where the edge starts. The strong
  // edge adds one to the RefPtr's count: 1 + 1 = 2.
  m.attach(owner.get(), first.get());
  EXPECT_EQ(first->referenceCount(), 2);
  m.set(second.get());
  EXPECT_EQ(first->referenceCount(), 1);
  EXPECT_EQ(second->referenceCount(), 2);
  EXPECT_EQ(m.resolve().get(), second.get());
  m.reset();
  EXPECT_FALSE(m.resolve());
  EXPECT_THROW(m.resolveChecked(), Common::Error);
  m.release();
  EXPECT_EQ(second->referenceCount(), 1);
}

TEST_F(RefObjectTest, WeakMemberResolvesOnlyWhileTheTargetLives) {
  MemberRef<Node> weak;
  {
    RefPtr<Node> target = makeRef<Node>(5);
    // A weak edge leaves the count at 1, so the end of the block destroys the target without a
    // collection.
    weak.attachRoot(target.get(), kMemberWeak);
    EXPECT_EQ(target->referenceCount(), 1);
    EXPECT_EQ(weak.resolve().get(), target.get());
  }
  EXPECT_EQ(destroyed()[5], 1);
  EXPECT_FALSE(weak.resolve());
}

TEST_F(RefObjectTest, MetaClassCastsAndVisitsBases) {
  struct Case {
    uint32_t id;
    bool found;
  };
  RefPtr<Item> item = makeRef<Item>();
  // The step through BrowserItem is required: with two Interface parts in Item, a direct cast
  // would be ambiguous.
  Interface* asItem = static_cast<Interface*>(static_cast<BrowserItem*>(item.get()));
  MetaClass* meta = InterfaceMetaClass<BrowserItem>::instance();
  EXPECT_EQ(meta, asItem->metaClass());
  EXPECT_EQ(meta->interfaceId(), 0x9e7b2e10u);
  EXPECT_STREQ(meta->name(), "");

  for (Case c : {Case{0x9e7b2e10u, true}, Case{0xa4f0da10u, true}, Case{0xa4f68610u, true},
                 Case{0xa2584a10u, true}, Case{0x12345678u, false}}) {
    // Read afresh in each pass: a hit adds one reference, which the holder gives back when the
    // pass ends.
    int32_t before = item->referenceCount();
    InterfaceHolder h(meta->cast(c.id, asItem));
    EXPECT_EQ(static_cast<bool>(h), c.found) << std::hex << c.id;
    EXPECT_EQ(item->referenceCount(), before + (c.found ? 1 : 0));
  }
  InterfaceHolder progress(meta->cast(Progress::kInterfaceId, asItem));
  ASSERT_TRUE(progress.as<Progress>());
  EXPECT_EQ(progress.as<Progress>()->percent(), 42);

  EXPECT_TRUE(meta->cast(BrowserItem::kInterfaceId, nullptr).null());
  // With a null object, cast() gives a null reference, but exactCast() keeps the meta class beside
  // the null object. exactCast() also refuses the id of a mere base, as Compare shows below.
  InterfaceRef exactNull = meta->exactCast(BrowserItem::kInterfaceId, nullptr);
  EXPECT_EQ(exactNull.object, nullptr);
  EXPECT_EQ(exactNull.meta, meta);
  EXPECT_TRUE(meta->exactCast(Compare::kInterfaceId, asItem).null());

  struct Collect : MetaClass::Visitor {
    std::vector<uint32_t> ids;
    bool accept(const InterfaceRef& r) override {
      ids.push_back(r.meta->interfaceId());
      // Returning false lets the visit go on, so both bases are recorded, nearest first, without
      // BrowserItem itself or Interface.
      return false;
    }
  } visitor;
  EXPECT_FALSE(meta->visitBases(asItem, visitor));
  EXPECT_EQ(visitor.ids, (std::vector<uint32_t>{0xa4f0da10u, 0xa4f68610u}));
  EXPECT_FALSE(InterfaceMetaClass<Progress>::instance()->visitBases(nullptr, visitor));
}

namespace {
// Used by the thread test alone, so its meta class has not been asked for before those threads
// start.
class Fresh : public Interface {
  KN_INTERFACE(Fresh, 0x11112222u, Interface)
};
} // namespace

TEST_F(RefObjectTest, ThreadsAskingForAMetaClassFirstGetTheSameOne) {
  std::atomic<bool> go{false};
  // Sized beforehand and written one slot per thread, so no lock is needed; the slots are read
  // after the joins.
  std::vector<MetaClass*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = InterfaceMetaClass<Fresh>::instance();
    });
  go = true;
  for (auto& t : threads) t.join();
  for (MetaClass* m : seen) EXPECT_EQ(m, seen[0]);
}

TEST_F(RefObjectTest, CountsChangeSafelyFromManyThreads) {
  RefPtr<Node> shared = makeRef<Node>(9);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each pass adds and drops one reference, so 80,000 copies over four threads must leave the
      // count at 1.
      for (int i = 0; i < 20000; ++i) {
        RefPtr<Node> copy = shared;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->referenceCount(), 1);
  shared.reset();
  EXPECT_EQ(destroyed()[9], 1);
}
