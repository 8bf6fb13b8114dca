// Progress state with change stamps, and the commit with its handlers.
#include "MessagingTestSupport.h"

#include "agent/messaging/CommitImpl.h"

#include <ctime>

using namespace Processor;
using namespace Processor::ProgressField;

namespace {

// Keeps a copy of every announced state, so tests can count the announcements and look at their
// contents after the update has returned.
class CountingHandler : public ProgressHandler {
public:
  void onProgress(const ProgressState& s) override { states.push_back(s); }
  void onCommit() override { ++commits; }
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ProgressHandler>(this, id); }
  std::vector<ProgressState> states;
  int commits = 0;
};

// A handler that updates the object it listens to, from inside the update.
class ReentrantHandler : public CountingHandler {
public:
  // A plain pointer that owns nothing; the test must keep the target alive as long as updates can
  // reach this handler.
  CommitImpl* target = nullptr;
  // The state is recorded before the nested update, so a nested one that got through would add a
  // second entry, and would call this method again without end.
  void onProgress(const ProgressState& s) override {
    CountingHandler::onProgress(s);
    ProgressState again;
    again.flags = kValue1;
    again.value1 = 12345;
    target->update(again);
  }
};

// The flags say which fields an update carries or a query asks for; the values keep their defaults
// until the test sets them.
ProgressState with(uint32_t flags) {
  ProgressState s;
  s.flags = flags;
  return s;
}

struct Fixture : ::testing::Test {
  RefPtr<CommitImpl> commit = makeRef<CommitImpl>();
  RefPtr<CountingHandler> handler = makeRef<CountingHandler>();
  void SetUp() override { commit->addHandler(handler.get()); }
};

using ProgressCommitTest = Fixture;

// Only announced updates advance the stamp. The first is announced although it carries nothing,
// the next two change nothing and stay silent, and the changed flag2 is the second announcement,
// hence stamp 2.
TEST_F(ProgressCommitTest, FirstUpdateOfAGenerationIsAlwaysAnnounced) {
  EXPECT_EQ(commit->stamp(), 0u);
  ProgressState none = with(0);
  commit->update(none);
  EXPECT_EQ(handler->states.size(), 1u);
  commit->update(none);
  EXPECT_EQ(handler->states.size(), 1u);
  ProgressState same = with(kValue1);  // value 0 equals the initial one
  commit->update(same);
  EXPECT_EQ(handler->states.size(), 1u);
  ProgressState flag2 = with(kFlag2);
  flag2.flag2 = true;
  commit->update(flag2);
  ASSERT_EQ(handler->states.size(), 2u);
  ProgressState q = with(kFlag2 | kChangedOnly);
  ASSERT_TRUE(commit->query(q));
  EXPECT_TRUE(q.flag2);
  EXPECT_EQ(q.stamp, 2u);
}

TEST_F(ProgressCommitTest, QueriesByStamp) {
  ProgressState a = with(kValue1);
  a.value1 = 5;
  commit->update(a);  // stamp 1
  ProgressState b = with(kText2);
  b.text2 = String(u"copying");
  commit->update(b);  // stamp 2
  EXPECT_EQ(commit->stamp(), 2u);

  struct Case {
    uint32_t flags, stamp;
    uint32_t resultFlags, resultStamp;
    bool answer;
  };
  // Value1 (0x01) changed at stamp 1 and text2 (0x20) at stamp 2. With 0x10000000 set and stamp 1,
  // only text2 is newer and comes back; without that bit both do. At stamp 2 nothing is newer, so
  // the query answers false with no fields.
  const Case cases[] = {
      {0x10000021, 1, 0x20, 2, true},
      {0x00000021, 1, 0x21, 2, true},
      {0x10100021, 5, 0x21, 2, true},
      {0x10000021, 2, 0, 2, false},
      {0x0400, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ProgressState q = with(c.flags);
    q.stamp = c.stamp;
    EXPECT_EQ(commit->query(q), c.answer);
    // The mask removes the bits that steer the query, leaving those that name fields.
    EXPECT_EQ(q.flags & kAllFields, c.resultFlags);
    EXPECT_EQ(q.stamp, c.resultStamp);
    if (q.flags & kText2) {
      EXPECT_EQ(q.text2, String(u"copying"));
    }
    if (q.flags & kValue1) {
      EXPECT_EQ(q.value1, 5u);
    }
  }
}

// The elapsed time (0x0400) is worked out when asked for. Until a start time is set its bit is
// cleared from the answer, and 0x0402 comes back as 0x0002.
TEST_F(ProgressCommitTest, ElapsedNeedsValue2AndAStartTime) {
  ProgressState q = with(0x0402);
  commit->query(q);
  EXPECT_EQ(q.flags, 0x0002u);
  ProgressState start = with(kStartTime);
  start.startTime = uint64_t(std::time(nullptr)) - 100;
  commit->update(start);
  // A query overwrites the flags it was given, so the request is built anew each time.
  q = with(0x0402);
  commit->query(q);
  EXPECT_EQ(q.flags, 0x0402u);
  // At least 100, not exactly, because the clock may move on between the update and the query.
  EXPECT_GE(q.elapsed, 100u);
  // A start in the future gives 0, not a wrapped count.
  start.startTime = uint64_t(std::time(nullptr)) + 1000;
  commit->update(start);
  q = with(0x0402);
  commit->query(q);
  EXPECT_EQ(q.elapsed, 0u);
}

TEST_F(ProgressCommitTest, EndStatesRestartTheGeneration) {
  // Each value differs from the one before, so all six updates are announced and counted.
  for (uint32_t i = 1; i <= 6; ++i) {
    ProgressState s = with(kValue1);
    s.value1 = i;
    commit->update(s);
  }
  EXPECT_EQ(commit->stamp(), 6u);  // generation 7
  ProgressState end = with(0);
  // This state ends the generation: the stamp goes back to 0 even though the update carries no
  // fields.
  end.state = 5;
  commit->update(end);
  EXPECT_EQ(commit->stamp(), 0u);
  // Counted after the end update, so that an announcement of that one is not mistaken for the
  // first of the new generation.
  size_t before = handler->states.size();
  commit->update(with(0));  // the first of the new generation is announced
  EXPECT_EQ(handler->states.size(), before + 1);
}

// Kind, text, scale and position arrive together in a single announcement. The value 40 becomes
// position 40 on a scale of 100.
TEST_F(ProgressCommitTest, SetProgressMakesOneUpdate) {
  ProgressInfo info;
  info.flags = 3;
  info.value = 40;
  info.text = String(u"x");
  EXPECT_TRUE(commit->setProgress(info));
  ASSERT_EQ(handler->states.size(), 1u);
  const ProgressState& s = handler->states[0];
  EXPECT_EQ(s.flags, 0x012Cu);
  EXPECT_EQ(s.kind, 2u);
  EXPECT_EQ(s.text2, String(u"x"));
  EXPECT_EQ(s.scale, 100u);
  EXPECT_EQ(s.position, 40u);
}

TEST_F(ProgressCommitTest, HandlersAreHeldOnceAndCommitReachesThem) {
  // SetUp has added this handler already. Were it held twice, the update below would be recorded
  // twice, and the single removal later would leave one entry that still hears the second commit.
  commit->addHandler(handler.get());
  RefPtr<CountingHandler> never = makeRef<CountingHandler>();
  // Removing a handler that was never added changes nothing for the one that was.
  commit->removeHandler(never.get());
  ProgressState s = with(kValue2);
  s.value2 = 1;
  commit->update(s);
  EXPECT_EQ(handler->states.size(), 1u);
  EXPECT_FALSE(commit->isCommitted());
  commit->commit();
  EXPECT_TRUE(commit->isCommitted());
  EXPECT_EQ(handler->commits, 1);
  commit->removeHandler(handler.get());
  commit->commit();
  EXPECT_EQ(handler->commits, 1);
}

TEST(ProgressCommit, AnUpdateFromInsideAHandlerIsDropped) {
  RefPtr<CommitImpl> commit = makeRef<CommitImpl>();
  RefPtr<ReentrantHandler> handler = makeRef<ReentrantHandler>();
  handler->target = commit.get();
  commit->addHandler(handler.get());
  ProgressState s = with(kValue2);
  s.value2 = 3;
  commit->update(s);
  EXPECT_EQ(handler->states.size(), 1u);
  ProgressState q = with(kValue1);
  // Value1 is still 0, so the 12345 from the nested update was not stored either; it is not merely
  // left unannounced.
  commit->query(q);
  EXPECT_EQ(q.value1, 0u);
}

TEST(ProgressCommit, InterfaceChainsAndMessenger) {
  RefPtr<CommitImpl> commit = makeRef<CommitImpl>();
  for (uint32_t id : {0xacf68610u, 0xa0a78610u, 0x9cc50610u, 0xa2584a10u}) {
    SCOPED_TRACE(id);
    InterfaceHolder h(commit->queryInterface(id));
    ASSERT_TRUE(h);
    // The answer must describe the very interface asked for, not another one from the same chain.
    EXPECT_EQ(h.get().meta->interfaceId(), id);
  }
  EXPECT_FALSE(InterfaceHolder(commit->queryInterface(0x9c184aae)));
  // No messenger linked: the Messenger answer has a null object.
  InterfaceRef m = commit->queryInterface(0xa058be10);
  EXPECT_EQ(m.object, nullptr);
  Network::ServiceMessage message;
  // With no messenger to take it, the message gets the code 0.
  EXPECT_EQ(commit->forwardMessage(message), 0u);
}

} // namespace
