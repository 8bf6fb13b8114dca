// The agent's side of the engine connection against the stand-in engine, a
// real child process serving the local RPC socket.
#include "MessagingTestSupport.h"
#include "../../tools/ToolRun.h"
#include "support/SyscallHold.h"

#include "agent/messaging/Binder.h"
#include "agent/messaging/ClientCommit.h"
#include "agent/messaging/ConnectionLRPC.h"
#include "agent/messaging/MessageDocument.h"
#include "platform/tellport/NamedEvent.h"
#include "platform/tellport/Tellport.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <thread>

using namespace Processor;
using namespace Processor::Network;
using kntest::Bytes;

namespace {

Bytes fromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

// What the agent keeps while connected: messenger, client commit, loop thread.
struct AgentSide {
  RefPtr<Connection> connection;
  RefPtr<kntest::RecordingMessenger> messenger;
  RefPtr<ClientCommit> commit;
  std::unique_ptr<ThreadImpl> loop;

  void attach(RefPtr<Connection> c, uint32_t code) {
    connection = std::move(c);
    messenger = makeRef<kntest::RecordingMessenger>(connection.get());
    messenger->code = code;
    commit = CreateClientCommit(connection.get(), kAgentProgressMask);
    loop = connection->startThread();
  }
  void stop() {
    if (!connection) return;
    connection->stop();
    connection->waitStopped();
    loop.reset();
  }
  void release() {
    stop();
    DeliveryPool::instance().waitIdle();
    messenger.reset();
    commit.reset();
    connection.reset();
  }
};

struct EngineTest : ::testing::Test {
  static void SetUpTestSuite() { kntest::loadCatalogue(); }
  kntest::RuntimeDir runtime;
  testsupport::TempDir work{"kn_engine_work"};
  std::string script = (work.Path() / "script.txt").string();
  std::string record = (work.Path() / "record.txt").string();
  void TearDown() override { EXPECT_EQ(platform::TellportBlocksOutstanding(), 0); }
};

// An engine that takes one connection and holds it until the agent closes
// it: one that closed at once could end the connection before the connect
// had reported it.
constexpr const char* kHeldOpen = "listen\nsignal\naccept\nwait-close timeout=10000\nexit 0\n";

// Without a script, run alone (its server name not the agent's, so nobody comes),
// the engine ends within its accept limit with a line, as every exit 97 does.
TEST_F(EngineTest, WithoutAScriptRunAloneTheEngineEndsWithALine) {
  const tooltest::Run run = tooltest::RunTool({KN_STANDIN_ENGINE},
                                              {{"KN_STANDIN_SERVER", "wrong"}, {"KN_STANDIN_SCRIPT", "\x01unset"}}, "",
                                              60000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 97);
  EXPECT_EQ(run.err,
            "kn_standin_engine: no script (--script= or KN_STANDIN_SCRIPT) to play: no agent connected to wrong within "
            "10000 ms; ending\n");
}

TEST_F(EngineTest, ConnectWithoutWaitingToAnAbsentServer) {
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  RefPtr<Connection> c = binder->connect(false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state(), kStateNotConnected);
  EXPECT_EQ(c->takeLastResult(), kResultConnectFailed);
  EXPECT_EQ(c->takeLastResult(), kResultNone);
  // start on a connection that is not connected may try again; it fails the same way.
  auto* lrpc = static_cast<ConnectionLRPC*>(c.get());
  EXPECT_FALSE(lrpc->start(nullptr));
  EXPECT_EQ(c->takeLastResult(), kResultConnectFailed);
}

TEST_F(EngineTest, EveryMessageKindIsAnsweredAsRecorded) {
  kntest::writeText(script,
                    "listen\nsignal\naccept\n"
                    "send 1100 id=1 code=2 options=0x21 text=\"Insert disk\" title=\"Backup\"\n"
                    "send 1200 doc=\"<message><message_id>2</message_id><code>1</code><message_text>m</message_text>"
                    "<details>d</details><options>0</options><title>t</title><user_buttons>b</user_buttons></message>\"\n"
                    "expect 20001\n"
                    "send 40003 stamp=7 flags=0x20 text2=\"abc\"\n"
                    "expect 20001 count=2\n"
                    "expect 1102\nexpect 1202\n"
                    "# malformed: a field running past its packet, and a too short answer\n"
                    "hex 4c040000 28000000 01000000 1c000000 09000000 00000000 00000000 65000000 c8000000 61006200\n"
                    "hex 4e040000 0c000000 01000000\n"
                    "send 1100 id=3 text=\"after\"\n"
                    "expect 1102 count=2\n"
                    "close\nexit 0\n");
  kntest::Engine engine(script, record);
  ASSERT_TRUE(engine.started());
  AgentSide agent;
  {
    RefPtr<Binder> binder = CreateLRPCBinder("engine");
    RefPtr<Connection> c = binder->connect(true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state(), kStateConnected);
    EXPECT_NE(c->connectionId(), 0u);
    agent.attach(c, 5);
  }
  EXPECT_EQ(engine.wait(), 0);
  agent.loop.reset();  // the loop ends when the engine has gone
  EXPECT_EQ(agent.connection->state(), kStateDispatchEnded);
  DeliveryPool::instance().waitIdle();

  auto got = agent.messenger->takeMessages();
  ASSERT_EQ(got.size(), 3u);
  ProgressState q;
  q.flags = ProgressField::kText2;
  agent.commit->query(q);
  EXPECT_EQ(q.text2, String(u"abc"));

  std::vector<std::string> answers, requests;
  Bytes responsePacket;
  for (auto& [kind, h] : kntest::received(record)) {
    if (kind == 1102) answers.push_back(h);
    if (kind == 20001) requests.push_back(h);
    if (kind == 1202) responsePacket = fromHex(h);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{kntest::hex(kntest::bare({1102, 16, 1, 5})),
                                               kntest::hex(kntest::bare({1102, 16, 3, 5}))}));
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], kntest::hex(kntest::bare({20001, 16, 0, 0x107FFF})));
  EXPECT_EQ(requests[1], kntest::hex(kntest::bare({20001, 16, 7, 0x10007FFF})));
  ASSERT_TRUE(wellFormed(responsePacket.data(), responsePacket.size()));
  const uint8_t* doc = nullptr;
  uint32_t n = CorvathPacket::responseBlob(responsePacket.data(), doc);
  ServiceResponse r;
  MessageDocument d;
  ASSERT_TRUE(d.readResponseDocument(doc, n, r));
  EXPECT_EQ(r.message_id, 2u);
  EXPECT_EQ(r.response_code, 5u);
  agent.release();
}

TEST_F(EngineTest, WaitingConnectStartsBeforeTheEngine) {
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  auto pending = std::async(std::launch::async, [&] { return binder->connect(true); });
  // While one connect waits for the server, another one answers null at once.
  auto* lrpc = static_cast<LRPCBinder*>(binder.get());
  for (int i = 0; i < 5000 && !lrpc->waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(lrpc->waiting());
  EXPECT_FALSE(binder->connect(true));
  kntest::writeText(script, "listen\nsignal\naccept\nsend 1100 id=4 text=\"x\"\nexpect 1102\nclose\nreset\n");
  kntest::Engine engine(script, record);
  RefPtr<Connection> c = pending.get();
  ASSERT_TRUE(c);
  AgentSide agent;
  agent.attach(c, 1);
  EXPECT_EQ(engine.wait(), 0);
  agent.release();
  EXPECT_FALSE(platform::NamedEventIsSet(statusEventName("engine", systemVersionWord())));
}

TEST_F(EngineTest, CancelEndsAWaitingConnectWithoutAnAttempt) {
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  binder->cancel();  // nothing waits: nothing happens
  auto pending = std::async(std::launch::async, [&] { return binder->connect(true); });
  // Cancel until the waiting connect has taken it (a cancel before the wait is kept).
  while (pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) binder->cancel();
  EXPECT_FALSE(pending.get());
  // The binder can wait again afterwards.
  auto again = std::async(std::launch::async, [&] { return binder->connect(true); });
  kntest::writeText(script, kHeldOpen);
  kntest::Engine engine(script, record);
  RefPtr<Connection> c = again.get();
  ASSERT_TRUE(c);
  c->stop();
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(EngineTest, StopWithPendingMessages) {
  kntest::writeText(script,
                    "listen\nsignal\naccept\nsend 1100 id=8 text=\"a\"\nsend 1100 id=7 text=\"b\"\n"
                    "wait-close\nexit 4\n");
  kntest::Engine engine(script, record);
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  AgentSide agent;
  agent.attach(binder->connect(true), 0);
  ASSERT_TRUE(agent.connection);
  ASSERT_TRUE(agent.messenger->waitMessages(2));
  DeliveryPool::instance().waitIdle();
  agent.stop();
  EXPECT_EQ(agent.messenger->takeWithdrawn(), (std::vector<uint32_t>{7, 8}));
  auto got = agent.messenger->takeMessages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].code, kConnectionLostCode);
  EXPECT_EQ(engine.wait(), 4);
  // Nothing was answered, and a send after the stop fails.
  EXPECT_TRUE(kntest::received(record).size() >= 1u);  // the first progress request
  for (auto& [kind, h] : kntest::received(record)) EXPECT_NE(kind, 1102u);
  uint8_t answer[16];
  buildMessageAnswer(answer, 7, 1);
  CorvathPacket p(answer);
  EXPECT_FALSE(agent.connection->send(p));
  agent.release();
}

// A packet the transport will not carry (over its size cap) ends the
// connection: the engine sees it closed, the pending message is withdrawn and
// nothing more is sent on it.
TEST_F(EngineTest, ASendTheTransportRefusesStopsTheConnection) {
  kntest::writeText(script,
                    "listen\nsignal\naccept\nsend 1100 id=9 text=\"a\"\n"
                    "wait-close timeout=10000\nexit 0\n");
  kntest::Engine engine(script, record);
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  AgentSide agent;
  agent.attach(binder->connect(true), 0);
  ASSERT_TRUE(agent.connection);
  ASSERT_TRUE(agent.messenger->waitMessages(1));
  DeliveryPool::instance().waitIdle();

  CorvathPacket oversized(1102, platform::kTellportMaxPacket + 16, nullptr);
  EXPECT_FALSE(agent.connection->send(oversized));
  EXPECT_EQ(engine.wait(), 0);  // 98: the agent kept the connection open
  agent.loop.reset();           // ends only once the connection has stopped
  EXPECT_EQ(agent.messenger->takeWithdrawn(), (std::vector<uint32_t>{9}));
  auto got = agent.messenger->takeMessages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].code, kConnectionLostCode);

  uint8_t answer[16];
  buildMessageAnswer(answer, 9, 1);
  CorvathPacket p(answer);
  EXPECT_FALSE(agent.connection->send(p));
  for (auto& [kind, h] : kntest::received(record)) EXPECT_NE(kind, 1102u);
  agent.release();
}

TEST_F(EngineTest, CommitRequestReachesTheEngine) {
  kntest::writeText(script, "listen\nsignal\naccept\nexpect 20002\nclose\n");
  kntest::Engine engine(script, record);
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  AgentSide agent;
  agent.attach(binder->connect(true), 0);
  ASSERT_TRUE(agent.connection);
  agent.commit->commit();
  EXPECT_EQ(engine.wait(), 0);
  bool seen = false;
  for (auto& [kind, h] : kntest::received(record))
    if (kind == 20002) seen = h == kntest::hex(kntest::bare({20002, 12, 1}));
  EXPECT_TRUE(seen);
  agent.release();
}

TEST_F(EngineTest, SocketAndStatusEventAreOwnerOnly) {
  kntest::writeText(script, kHeldOpen);
  kntest::Engine engine(script, record);
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  RefPtr<Connection> c = binder->connect(true);
  ASSERT_TRUE(c);
  struct stat st {};
  ASSERT_EQ(stat(runtime.file("engine").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(runtime.file("CORVATH_SERVER_STATUS_EVENT_engine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  c->stop();
  EXPECT_EQ(engine.wait(), 0);
}

TEST_F(EngineTest, EngineRecordsItsCommandLineAndWritesTheTaskLog) {
  kntest::writeText(script, "log id=E1 level=3 message=\"Disk <low>\" time=100\nexit 2\n");
  const std::string guid = "0123ABCD-0000-1111-2222-333344445555";
  kntest::Engine engine(script, record, {"--log-dir=" + work.Path().string(), "/task:x", "/process_guid:" + guid});
  EXPECT_EQ(engine.wait(), 2);
  auto lines = kntest::readLines(record);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], "arg 4 /task:x");
  EXPECT_EQ(lines.back(), "exit 2");
  auto log = kntest::readLines((work.Path() / (guid + ".xml")).string());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "<task_log uuid=\"" + guid + "\">");
  EXPECT_EQ(log[2], "  <event id=\"E1\" level=\"3\" time=\"100\" message=\"Disk &lt;low&gt;\"/>");
}

TEST_F(EngineTest, ConnectionReachesOnlyTheServerOfItsName) {
  kntest::writeText(script, kHeldOpen);
  kntest::Engine engine(script, record);
  RefPtr<Binder> binder = CreateLRPCBinder("engine");
  RefPtr<Connection> c = binder->connect(true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state(), kStateConnected);
  EXPECT_TRUE(c->isLocal());
  EXPECT_FALSE(c->isDatagram());
  // While that server is up, another name finds nobody.
  RefPtr<Connection> other = CreateLRPCBinder("engine2")->connect(false);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->state(), kStateNotConnected);
  EXPECT_EQ(other->takeLastResult(), kResultConnectFailed);
  c->stop();
  EXPECT_EQ(engine.wait(), 0);
}

// The stand-in engine reads numbers as its usage says (decimal, or 0x
// hexadecimal; a leading 0 is no octal) and ends only with a code 0-255: a
// code it cannot end with is refused, never wrapped to another.
TEST_F(EngineTest, ExitCodesAreReadAsTheUsageSays) {
  const struct Case {
    const char* code;
    int exitCode;       // of a script "exit CODE", and of --exit=CODE with an empty script
    const char* error;  // the script's refusal; --exit then ends with 2
  } cases[] = {
      {"0", 0, ""},
      {"010", 10, ""},
      {"0x10", 16, ""},
      {"255", 255, ""},
      {"0xff", 255, ""},
      {"256", 97, "exit needs a code from 0 to 255"},
      {"4294967296", 97, "exit needs a code from 0 to 255"},
      {"-1", 97, "exit needs a code from 0 to 255"},
      {"+3", 97, "exit needs a code from 0 to 255"},
      {"0x", 97, "exit needs a code from 0 to 255"},
      {"18446744073709551616", 97, "exit needs a code from 0 to 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    kntest::writeText(script, std::string("exit ") + c.code + "\n");
    const tooltest::Run scripted = tooltest::RunTool({KN_STANDIN_ENGINE, "--script=" + script}, {}, "", 20000);
    ASSERT_TRUE(scripted.finished);
    EXPECT_EQ(scripted.exitCode, c.exitCode) << scripted.err;
    EXPECT_EQ(scripted.err, *c.error ? std::string("kn_standin_engine: script line 1: ") + c.error + "\n" : "");

    kntest::writeText(script, "");
    const tooltest::Run option =
        tooltest::RunTool({KN_STANDIN_ENGINE, "--script=" + script, std::string("--exit=") + c.code}, {}, "", 20000);
    ASSERT_TRUE(option.finished);
    EXPECT_EQ(option.exitCode, *c.error ? 2 : c.exitCode) << option.err;
    if (*c.error) {
      EXPECT_EQ(option.err.rfind(std::string("kn_standin_engine: --exit needs a code from 0 to 255: ") + c.code + "\n"
                                 "usage: kn_standin_engine",
                                 0),
                0u)
          << option.err;
    }
  }
}

// A document file= names is read up to what one packet holds, counted as it
// comes: a device or a FIFO, which has no size to look at first, is refused
// past the bound, never read without end.
TEST_F(EngineTest, ADocumentPastAPacketsBoundIsRefusedWhateverItIsReadFrom) {
  const size_t bound = platform::kTellportMaxPacket - 24;
  const std::string fifo = (work.Path() / "doc.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO's writer offers one byte more than the bound; the engine's end
  // of it closing early is no signal to this process.
  // It waits for a reader only until the test has ended its cases.
  std::atomic<bool> over{false};
  std::thread writer([&] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = -1;
    while (!over && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    const std::vector<char> block(1 << 20, '<');
    for (size_t left = bound + 1; left > 0;) {
      const ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
      if (n <= 0) break;
      left -= size_t(n);
    }
    ::close(fd);
  });
  for (const std::string& source : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(source);
    kntest::writeText(script, "send 1200 file=" + source + "\nexit 0\n");
    const tooltest::Run run = tooltest::RunTool({KN_STANDIN_ENGINE, "--script=" + script}, {}, "", 30000);
    EXPECT_TRUE(run.finished) << "the document was read without end";
    EXPECT_EQ(run.exitCode, 97);
    EXPECT_EQ(run.err, "kn_standin_engine: script line 1: the document " + source + " is larger than the " +
                           std::to_string(bound) + " bytes a packet holds\n");
  }
  over = true;
  writer.join();
}

// Two engines that start at once over a stale socket: the first holds the
// folder's lock from its look at the name to its listen, so the second,
// started while the first is about to replace the stale socket, waits, then
// finds the first serving and ends with 97. One name, one server.
TEST_F(EngineTest, TwoEnginesStartingOverAStaleSocketLeaveOneServer) {
  const int stale = platform::TellportListen("engine");
  ASSERT_GE(stale, 0);
  ::close(stale);  // closed, never removed
  ASSERT_FALSE(platform::TellportServerListening("engine"));
  const std::string path = runtime.file("engine");
  // The first serves until this test has seen it hold the name; the second,
  // should it take the name, ends at once.
  const std::string release = (work.Path() / "release").string();
  kntest::writeText(script, "listen\nwait-file path=\"" + release + "\" timeout=60000\nexit 0\n");
  const std::string secondScript = (work.Path() / "second.script").string();
  kntest::writeText(secondScript, "listen\nexit 0\n");

  kntest::Engine first(script, record);
  ASSERT_TRUE(first.started());
  testsupport::SyscallHold hold;
  ASSERT_TRUE(hold.Attach(first.pid())) << std::strerror(errno);
  // Held as it is about to remove the socket it found stale.
  ASSERT_TRUE(hold.RunUntil([&](const testsupport::SyscallHold::Call& call) {
    return (call.nr == SYS_unlink && hold.String(call.args[0]) == path) ||
           (call.nr == SYS_unlinkat && hold.String(call.args[1]) == path);
  }));
  kntest::Engine second(secondScript, (work.Path() / "second.txt").string());
  ASSERT_TRUE(second.started());
  // The second waits for the folder's lock, unless it took the name.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool waits = false;
  while (!waits && !platform::TellportServerListening("engine") && std::chrono::steady_clock::now() < deadline) {
    std::ifstream call("/proc/" + std::to_string(second.pid()) + "/syscall");
    long nr = -1;
    waits = (call >> nr) && nr == SYS_flock;
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waits) << "the second engine did not wait for the first one's look and bind";
  EXPECT_FALSE(platform::TellportServerListening("engine")) << "the second engine took the name meanwhile";
  hold.Release();
  EXPECT_EQ(second.wait(), 97);
  // The name is the first engine's.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ucred peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  EXPECT_EQ(peer.pid, first.pid());
  ::close(fd);
  kntest::writeText(release, "");
  EXPECT_EQ(first.wait(), 0);
}

TEST(EngineEndpoint, StatusEventNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x00000005u, "Global\\CORVATH_SERVER_STATUS_EVENT_srv"},   // NT 5
      {0x00000106u, "Global\\CORVATH_SERVER_STATUS_EVENT_srv"},   // NT 6.1
      {0x00000004u, "CORVATH_SERVER_STATUS_EVENT_srv"},           // NT 4
      {0x80000004u, "CORVATH_SERVER_STATUS_EVENT_srv"},           // 9x
      {0x80000005u, "CORVATH_SERVER_STATUS_EVENT_srv"},
  };
  for (auto& [version, name] : cases) EXPECT_EQ(statusEventName("srv", version), name) << version;
}

} // namespace
