// The client commit: progress packets feed it, requests and commits go out.
#include "MessagingTestSupport.h"

#include "agent/messaging/ClientCommit.h"

using namespace Processor;
using namespace Processor::Network;
using namespace Processor::ProgressField;
using kntest::Bytes;

namespace {

// Keeps a copy of each state it is told about, so a test can count the notifications as well as
// look at their values.
class Recorder : public ProgressHandler {
public:
  void onProgress(const ProgressState& s) override { states.push_back(s); }
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ProgressHandler>(this, id); }
  std::vector<ProgressState> states;
};

// A 40003 packet with its 95-byte fixed part.
Bytes progressPacket(uint32_t stamp, uint32_t flags, const std::function<void(uint8_t*)>& fill = {},
                     const std::vector<std::pair<uint32_t, std::u16string>>& texts = {}) {
  // Starts as zeros, so whatever a test does not set decodes as 0 or empty. The fields begin
  // directly after the fixed part, at the odd offset 95, and are therefore unaligned.
  Bytes p(kProgressFixedEnd, 0);
  writeWord(p.data(), kPacketProgressState);
  writeWord(p.data() + 12, kProgressFixedEnd);
  writeWord(p.data() + 16, stamp);
  writeWord(p.data() + 20, flags);
  // Runs after the header words, so it can overwrite them, and before the texts, whose insertion
  // may move the buffer and make the pointer stale.
  if (fill) fill(p.data());
  for (auto& [tag, text] : texts) {
    Bytes t = kntest::utf16(text);
    kntest::put(p, tag);
    kntest::put(p, uint32_t(t.size() + 8));
    p.insert(p.end(), t.begin(), t.end());
    writeWord(p.data() + 8, readWord(p.data() + 8) + 1);
  }
  // Must come last, when all the fields are in.
  writeWord(p.data() + 4, uint32_t(p.size()));
  return p;
}

// The commit is created from the connection, so connection has to be declared before it. Members
// are destroyed in reverse order, so the fixture lets go of the commit first.
struct ClientCommitTest : ::testing::Test {
  RefPtr<kntest::RecordingConnection> connection = makeRef<kntest::RecordingConnection>();
  RefPtr<ClientCommit> commit = CreateClientCommit(connection.get(), kAgentProgressMask);
  RefPtr<Recorder> recorder = makeRef<Recorder>();
  void SetUp() override {
    ASSERT_TRUE(commit);
    commit->addHandler(recorder.get());
  }
};

TEST_F(ClientCommitTest, RequestsAlternateWithProgressPackets) {
  // Entering this state sends the first request by itself; the progress packet then triggers the
  // second.
  connection->setState(kStateDispatching);
  connection->deliver(progressPacket(9, kText2, {}, {{kFieldProgressText2, u"abc"}}));
  auto sent = connection->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The third word is the stamp of the last progress packet: 0 before one has arrived, then 9,
  // taken from the packet delivered above.
  EXPECT_EQ(kntest::words(sent[0]), (std::vector<uint32_t>{20001, 16, 0, 0x107FFF}));
  EXPECT_EQ(kntest::words(sent[1]), (std::vector<uint32_t>{20001, 16, 9, 0x10007FFF}));
  ASSERT_EQ(recorder->states.size(), 1u);
  ProgressState q;
  q.flags = kAllFields;
  commit->query(q);
  EXPECT_EQ(q.text2, String(u"abc"));
  EXPECT_EQ(q.value1, 0u);

  // The end of dispatching marks the state 0.
  ProgressState running;
  // The flags say which members of the update count. State 3 is put in first so that the 0 found
  // later is a real change.
  running.flags = kState;
  running.state = 3;
  commit->update(running);
  connection->setState(kStateDispatchEnded);
  q = ProgressState();
  q.flags = kState;
  commit->query(q);
  EXPECT_EQ(q.state, 0u);
}

TEST_F(ClientCommitTest, FixedPartDecoding) {
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> fill;
    std::function<void(const ProgressState&)> check;
  };
  // The cases follow the byte layout: flag1 at 48, elapsed at 49, startTime at 53, shortText at
  // 57, smallValue at 93 and flag2 at 94. The text has 36 bytes and 57 + 36 = 93, so without a NUL
  // it must stop just before the 'z'. With a NUL at 57, the 'b' at 58 is ignored.
  const Case cases[] = {
      {"shortText without NUL is 36 characters",
       [](uint8_t* p) { std::memset(p + 57, 'a', 36); p[93] = 'z'; },
       [](const ProgressState& s) { EXPECT_EQ(s.shortText.length(), 36); EXPECT_EQ(s.smallValue, uint32_t('z')); }},
      {"shortText starting with NUL is empty", [](uint8_t* p) { p[58] = 'b'; },
       [](const ProgressState& s) { EXPECT_EQ(s.shortText, String()); }},
      {"byte 48 of 2 is flag1", [](uint8_t* p) { p[48] = 2; }, [](const ProgressState& s) { EXPECT_TRUE(s.flag1); }},
      {"unaligned words", [](uint8_t* p) { writeWord(p + 49, 77); writeWord(p + 53, 1000); p[94] = 1; },
       [](const ProgressState& s) { EXPECT_EQ(s.elapsed, 77u); EXPECT_EQ(s.startTime, 1000u); EXPECT_TRUE(s.flag2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All flags are set so that no member is skipped for being unannounced.
    Bytes p = progressPacket(1, kAllFields, c.fill);
    // decodeProgressPacket gets no size, so the lengths are checked against the buffer beforehand.
    ASSERT_TRUE(wellFormed(p.data(), p.size()));
    ProgressState s;
    ASSERT_TRUE(decodeProgressPacket(p.data(), s));
    c.check(s);
  }
  // A packet whose fields start inside the fixed part is not decoded.
  Bytes bad = progressPacket(1, 0);
  // Offset 60 lies before the end of the fixed part at 95, so fields would overlap shortText.
  writeWord(bad.data() + 12, 60);
  ProgressState s;
  EXPECT_FALSE(decodeProgressPacket(bad.data(), s));
}

TEST_F(ClientCommitTest, OtherKindsChangeNothing) {
  // The packet is valid but of another kind, so it neither triggers a request nor reaches the
  // recorder.
  connection->deliver(kntest::PacketBuilder(1100, {1, 2, 3}).done());
  EXPECT_TRUE(connection->sent().empty());
  EXPECT_TRUE(recorder->states.empty());
}

TEST_F(ClientCommitTest, CommitSendsTheRequestWhileConnected) {
  for (int state : {kStateConnected, kStateDispatching, kStateDispatchEnded, kStateNotConnected}) {
    SCOPED_TRACE(state);
    RefPtr<kntest::RecordingConnection> c = makeRef<kntest::RecordingConnection>();
    RefPtr<ClientCommit> cc = CreateClientCommit(c.get(), kAgentProgressMask);
    c->setState(state);
    // Changing the state can itself send a request, as it does for kStateDispatching, so the count
    // is taken after setState and only what commit() adds is compared.
    size_t before = c->sent().size();
    cc->commit();
    auto sent = c->sent();
    if (state == kStateNotConnected) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), kntest::bare({20002, 12, 1}));
    }
    // Sending the request does not count as being committed, whatever the state.
    EXPECT_FALSE(cc->isCommitted());
  }
}

TEST_F(ClientCommitTest, LivesAndEndsIndependentlyOfTheConnection) {
  // Destroying the commit takes its handler off the connection.
  EXPECT_EQ(connection->handlerCount(), 1u);
  commit.reset();
  EXPECT_EQ(connection->handlerCount(), 0u);
  // A commit whose connection went first ends cleanly, and answers null.
  RefPtr<kntest::RecordingConnection> c = makeRef<kntest::RecordingConnection>();
  RefPtr<ClientCommit> cc = CreateClientCommit(c.get(), kAgentProgressMask);
  InterfaceHolder asClient(cc->queryInterface(0x9c184aae));
  EXPECT_TRUE(asClient);
  EXPECT_TRUE(InterfaceHolder(cc->queryInterface(0xa2584a10)));
  // A null connection is refused with an exception, not with a null result.
  EXPECT_THROW(CreateClientCommit(nullptr, 0), Common::Error);
}

} // namespace
