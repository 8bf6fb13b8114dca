// The local RPC layer and the named events over the engine runtime folder.
#include "platform/tellport/NamedEvent.h"
#include "platform/tellport/Tellport.h"
#include "platform/process/Process.h"
#include "support/StepWatchdog.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// Each test ends within its own time: one that hangs (a connect or a read
// nothing lets go) fails by itself, naming itself, long before CTest's limit.
constexpr std::chrono::seconds kTestLimit{60};

std::string EndedLate() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test ? test->test_suite_name() : "?") + "." + (test ? test->name() : "?") +
         " did not end within " + std::to_string(kTestLimit.count()) + " s";
}

struct RuntimeDir : ::testing::Test {
  testsupport::StepWatchdog limit{kTestLimit, EndedLate(), 1};
  testsupport::TempDir dir{"kn_tellport"};
  void SetUp() override { setenv("VSO_ENGINE_RUNTIME_DIR", dir.Path().c_str(), 1); }
  void TearDown() override {
    unsetenv("VSO_ENGINE_RUNTIME_DIR");
    EXPECT_EQ(TellportBlocksOutstanding(), 0);
  }
};

TEST_F(RuntimeDir, StringBindings) {
  struct Case {
    const char* protocol;
    const char* endpoint;
    uint32_t composed, bound;
    const char* socket;  // below the runtime folder, or null
  };
  const Case cases[] = {
      {"ncalrpc", "engine", RPC_S_OK, RPC_S_OK, "engine"},
      {"ncacn_np", "\\pipe\\engine", RPC_S_OK, RPC_S_OK, "engine"},
      {"ncacn_np", "engine", RPC_S_OK, RPC_S_INVALID_ENDPOINT_FORMAT, nullptr},
      {"ncalrpc", "../escape", RPC_S_OK, RPC_S_INVALID_ENDPOINT_FORMAT, nullptr},
      {"ncalrpc", "..", RPC_S_OK, RPC_S_INVALID_ENDPOINT_FORMAT, nullptr},
      {"ncalrpc", "", RPC_S_OK, RPC_S_INVALID_ENDPOINT_FORMAT, nullptr},
      {"ncalrpc", "a]b", RPC_S_INVALID_ENDPOINT_FORMAT, 0, nullptr},
      {"ncacn_ip_tcp", "80", RPC_S_PROTSEQ_NOT_SUPPORTED, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.endpoint);
    std::string binding;
    ASSERT_EQ(RpcStringBindingCompose(c.protocol, c.endpoint, &binding), c.composed);
    if (c.composed != RPC_S_OK) continue;
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBinding(binding, &h), c.bound);
    if (c.socket) {
      EXPECT_EQ(RpcBindingPath(h), (dir.Path() / c.socket).string());
      EXPECT_EQ(RpcBindingFree(&h), RPC_S_OK);
      EXPECT_EQ(h, nullptr);
    } else {
      EXPECT_EQ(h, nullptr);
    }
  }
}

TEST_F(RuntimeDir, AFolderOthersCanWriteIsRefused) {
  ASSERT_TRUE(PrepareEngineRuntimeDir(nullptr));
  chmod(dir.Path().c_str(), 0777);
  EXPECT_FALSE(PrepareEngineRuntimeDir(nullptr));
  EXPECT_EQ(TellportListen("engine"), -1);
  EXPECT_FALSE(SetNamedEvent("ev"));
  chmod(dir.Path().c_str(), 0700);
  // A missing folder is made, owner-only.
  std::string inner = (dir.Path() / "inner").string();
  setenv("VSO_ENGINE_RUNTIME_DIR", inner.c_str(), 1);
  ASSERT_TRUE(PrepareEngineRuntimeDir(nullptr));
  struct stat st {};
  ASSERT_EQ(stat(inner.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeDir, NamedEventSetResetWaitAndCancel) {
  const std::string name = "Global\\CORVATH_SERVER_STATUS_EVENT_x";
  EXPECT_EQ(NamedEventPath(name), (dir.Path() / "CORVATH_SERVER_STATUS_EVENT_x").string());
  EXPECT_EQ(NamedEventPath("a/b"), "");
  EXPECT_FALSE(NamedEventIsSet(name));

  // A cancel given before the wait is kept and ends it.
  NamedEventWaiter waiter(name);
  waiter.cancel();
  EXPECT_EQ(waiter.wait(), NamedEventWaiter::Result::Cancelled);

  auto signalled = std::async(std::launch::async, [&] { return waiter.wait(); });
  ASSERT_TRUE(SetNamedEvent(name));
  EXPECT_EQ(signalled.get(), NamedEventWaiter::Result::Signalled);
  // Manual reset: a later waiter returns at once.
  EXPECT_EQ(waiter.wait(), NamedEventWaiter::Result::Signalled);
  struct stat st {};
  ASSERT_EQ(stat(NamedEventPath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(ResetNamedEvent(name));
  EXPECT_FALSE(NamedEventIsSet(name));
  EXPECT_TRUE(ResetNamedEvent(name));  // reset of a reset event is fine
  // A directory of that name is no set event.
  ASSERT_EQ(mkdir(NamedEventPath(name).c_str(), 0700), 0);
  EXPECT_FALSE(NamedEventIsSet(name));
  EXPECT_EQ(waiter.wait(50), NamedEventWaiter::Result::Failed);
}

// A waiter whose event was left set waits for the next change beside it:
// a new engine's socket wakes it at once, silence ends it at the time, and
// a cancel ends it.
TEST_F(RuntimeDir, WaitForChangeBesideAnEventLeftSet) {
  const std::string name = "CORVATH_SERVER_STATUS_EVENT_stale";
  ASSERT_TRUE(SetNamedEvent(name));
  NamedEventWaiter waiter(name);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.waitForChange(100), NamedEventWaiter::Result::Failed);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_LT(took, std::chrono::seconds(1));

  auto woken = std::async(std::launch::async, [&] { return waiter.waitForChange(10000); });
  // The listen comes once the waiter watches the folder.
  auto watching = [] {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
      std::ifstream info(fd.path());
      for (std::string line; std::getline(info, line);)
        if (line.rfind("inotify wd:", 0) == 0) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!watching() && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 1);
  ASSERT_TRUE(watching());
  started = std::chrono::steady_clock::now();
  const int listener = TellportListen("engine");
  ASSERT_GE(listener, 0);
  EXPECT_EQ(woken.get(), NamedEventWaiter::Result::Signalled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  close(listener);

  waiter.cancel();
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.waitForChange(10000), NamedEventWaiter::Result::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The plain wait still answers at once for the set event.
  EXPECT_EQ(waiter.wait(10000), NamedEventWaiter::Result::Signalled);
}

// A server on the engine socket serving one connection.
struct Server {
  int listener = -1;
  int peer = -1;
  explicit Server(const char* endpoint) : listener(TellportListen(endpoint)) {}
  ~Server() {
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }
  // Bounded, so that a client that went elsewhere fails the test, not hangs it.
  bool accept() {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1 && (peer = ::accept(listener, nullptr, nullptr)) >= 0;
  }
};

std::mutex g_lock;
std::vector<std::vector<uint8_t>> g_delivered;
std::atomic<uint32_t> g_connected{0};

void onEvent(uint32_t id) { g_connected = id; }
void onData(uint32_t, uint32_t n, uint8_t* bytes) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_delivered.emplace_back(bytes, bytes + n);
  }
  RPCFree(bytes);
}
const TellportCallbacks kCallbacks{&onEvent, &onData};

std::vector<uint8_t> packet(uint32_t kind, uint32_t length) {
  std::vector<uint8_t> p(length < 8 ? 8 : length, 0xAB);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(kind >> (8 * i)), p[4 + i] = uint8_t(length >> (8 * i));
  return p;
}

TEST_F(RuntimeDir, PacketsAreFramedByTheirLengthAndAnOversizedOneEndsTheConnection) {
  g_delivered.clear();
  Server server("engine");
  ASSERT_GE(server.listener, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir.Path() / "engine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RPC_BINDING_HANDLE h = nullptr;
  ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:[engine]", &h), RPC_S_OK);
  auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(h, &kCallbacks); });
  ASSERT_TRUE(server.accept());
  // Two packets in one write, then one split over two writes.
  std::vector<uint8_t> a = packet(1102, 16), b = packet(20002, 12), c = packet(1100, 40);
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  ASSERT_TRUE(TellportWritePacket(server.peer, both.data(), both.size()));
  ASSERT_TRUE(TellportWritePacket(server.peer, c.data(), 5));
  ASSERT_TRUE(TellportWritePacket(server.peer, c.data() + 5, c.size() - 5));
  // The client sends one whole packet; a length word that disagrees is refused.
  std::vector<uint8_t> got;
  while (g_connected.load() == 0) std::this_thread::yield();
  std::vector<uint8_t> request = packet(20001, 16);
  EXPECT_NE(RPCClientSend(h, g_connected.load(), 12, request.data()), RPC_S_OK);
  EXPECT_NE(RPCClientSend(h, g_connected.load() + 1, 16, request.data()), RPC_S_OK);
  ASSERT_EQ(RPCClientSend(h, g_connected.load(), 16, request.data()), RPC_S_OK);
  ASSERT_EQ(TellportReadPacket(server.peer, got), ReadResult::Packet);
  EXPECT_EQ(got, request);
  // A length beyond the cap cannot be resynchronised: the connection ends.
  std::vector<uint8_t> huge = packet(1100, kTellportMaxPacket + 1);
  ASSERT_TRUE(TellportWritePacket(server.peer, huge.data(), 8));
  EXPECT_EQ(connect.get(), RPC_S_OK);
  EXPECT_EQ(g_delivered, (std::vector<std::vector<uint8_t>>{a, b, c}));
  RpcBindingFree(&h);
}

// The length word is checked before anything of the body is waited for, on
// a pipe as on a socket: a packet of the whole bound is read, one byte more
// ends the read at once, though the sender then sends nothing more.
TEST_F(RuntimeDir, APacketPastTheBoundIsRefusedFromItsLengthWord) {
  struct Case {
    const char* what;
    uint32_t length;
    ReadResult result;
  } cases[] = {
      {"the whole bound", kTellportMaxPacket, ReadResult::Packet},
      {"one byte past it", kTellportMaxPacket + 1, ReadResult::BadLength},
      {"the largest length word", 0xFFFFFFFFu, ReadResult::BadLength},
      {"shorter than its header", 7, ReadResult::BadLength},
  };
  for (const bool socket : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(socket ? "socket, " : "pipe, ") + c.what);
      int fds[2];
      ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
      // A packet that is taken is sent whole; a refused one only its header,
      // the sender's end left open.
      std::vector<uint8_t> whole = packet(1200, c.result == ReadResult::Packet ? c.length : 8);
      for (int i = 0; i < 4; ++i) whole[4 + i] = uint8_t(c.length >> (8 * i));
      const size_t sent = whole.size();
      std::thread writer([&] {
        for (size_t done = 0; done < sent;) {
          const ssize_t n = ::write(fds[1], whole.data() + done, sent - done);
          if (n <= 0) return;
          done += size_t(n);
        }
      });
      std::vector<uint8_t> got;
      EXPECT_EQ(TellportReadPacket(fds[0], got), c.result);
      if (c.result == ReadResult::Packet) {
        EXPECT_EQ(got.size(), whole.size());
        EXPECT_TRUE(got == whole);
      }
      writer.join();
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
}

TEST_F(RuntimeDir, ConnectFailsWithoutAServerAndFreeEndsARunningConnection) {
  RPC_BINDING_HANDLE h = nullptr;
  ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:[absent]", &h), RPC_S_OK);
  EXPECT_NE(RPCClientConnect(h, &kCallbacks), RPC_S_OK);
  RpcBindingFree(&h);

  Server server("engine");
  ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:[engine]", &h), RPC_S_OK);
  g_connected = 0;
  auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(h, &kCallbacks); });
  ASSERT_TRUE(server.accept());
  while (g_connected.load() == 0) std::this_thread::yield();
  RpcBindingFree(&h);  // the connect call returns; its own hold keeps the binding valid
  EXPECT_EQ(connect.get(), RPC_S_OK);
}

// A server name is one live server's: a second server of that name is
// refused while the first listens (and the first goes on serving), a stale
// socket with no listener is replaced, another file never. Servers that
// start at once over a stale socket: exactly one gets the name.
TEST_F(RuntimeDir, ALiveServersNameIsNeverTakenOverAndAStaleOneIsReplaced) {
  Server first("engine");
  ASSERT_GE(first.listener, 0);
  EXPECT_TRUE(TellportServerListening("engine"));
  errno = 0;
  const int second = TellportListen("engine");
  EXPECT_EQ(second, -1);
  EXPECT_EQ(errno, EADDRINUSE);
  if (second >= 0) close(second);
  // The first still has its name: a client reaches it.
  RPC_BINDING_HANDLE h = nullptr;
  ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:[engine]", &h), RPC_S_OK);
  g_connected = 0;
  auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(h, &kCallbacks); });
  ASSERT_TRUE(first.accept());
  while (g_connected.load() == 0) std::this_thread::yield();
  RpcBindingFree(&h);
  EXPECT_EQ(connect.get(), RPC_S_OK);

  // Closed without removing its socket, the first leaves a stale one.
  close(first.listener);
  first.listener = -1;
  EXPECT_FALSE(TellportServerListening("engine"));
  std::vector<std::future<int>> starts;
  for (int i = 0; i < 8; ++i) starts.push_back(std::async(std::launch::async, [] { return TellportListen("engine"); }));
  std::vector<int> got;
  int refused = 0;
  for (auto& s : starts) {
    const int fd = s.get();
    if (fd >= 0) got.push_back(fd);
    else refused += errno == EADDRINUSE ? 1 : 0;
  }
  EXPECT_EQ(got.size(), 1u) << "servers that each took the name";
  EXPECT_EQ(refused, 7);
  EXPECT_TRUE(TellportServerListening("engine"));
  // Its removal comes before its close: the name is free afterwards.
  for (int fd : got) TellportUnlisten(fd, "engine");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "engine"));
  const int again = TellportListen("engine");
  EXPECT_GE(again, 0);
  TellportUnlisten(again, "engine");

  // Another file of the name is never replaced.
  ASSERT_EQ(close(open((dir.Path() / "file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  errno = 0;
  EXPECT_EQ(TellportListen("file"), -1);
  EXPECT_EQ(errno, EEXIST);
}

// A client told which server process is its own talks to no other of the
// same user: none while it expects none (the server sees no connection), a
// server of another process is refused and named, its own process or one
// that process started is taken.
TEST_F(RuntimeDir, AClientTalksOnlyToTheServerProcessItExpects) {
  Server server("engine");
  ASSERT_GE(server.listener, 0);
  platform::ChildProcess other;
  ASSERT_TRUE(other.Start("/bin/sleep", {"sleep", "30"}));
  struct Case {
    const char* what;
    pid_t expected;
    bool connects;
    bool reachesTheServer;
  } cases[] = {
      {"no server expected yet", 0, false, false},
      {"another process expected", other.Pid(), false, true},
      {"this process expected", ::getpid(), true, true},
      {"this process's starter expected", ::getppid(), true, true},
      {"any server", kAnyServer, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TellportExpectServer(c.expected);
    RPC_BINDING_HANDLE h = nullptr;
    ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:[engine]", &h), RPC_S_OK);
    g_connected = 0;
    auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(h, &kCallbacks); });
    if (c.connects) {
      ASSERT_TRUE(server.accept());
      while (g_connected.load() == 0) std::this_thread::yield();
      RpcBindingFree(&h);
      EXPECT_EQ(connect.get(), RPC_S_OK);
      close(server.peer);
      server.peer = -1;
      continue;
    }
    EXPECT_EQ(connect.get(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(g_connected.load(), 0u);
    RpcBindingFree(&h);
    // A refused client reached the server only to look at it, and has gone.
    pollfd p{server.listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), c.reachesTheServer ? 1 : 0);
    if (c.reachesTheServer) {
      EXPECT_EQ(TellportRefusedServer(), ::getpid());
      ASSERT_TRUE(server.accept());
      char byte;
      EXPECT_EQ(::read(server.peer, &byte, 1), 0);
      close(server.peer);
      server.peer = -1;
      // The refused server's socket is not asked again: its queue is not
      // filled by a client that tries every 100 ms.
      ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:[engine]", &h), RPC_S_OK);
      EXPECT_EQ(RPCClientConnect(h, &kCallbacks), RPC_S_SERVER_UNAVAILABLE);
      RpcBindingFree(&h);
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "the refused server was asked again";
    } else {
      EXPECT_EQ(TellportRefusedServer(), 0);
    }
  }
  TellportExpectServer(kAnyServer);
  other.Kill(SIGKILL);
  other.Wait(5000, nullptr);
}

// A server that takes no connection and whose queue is full makes a connect
// fail at once (it is tried again later), never wait without end.
TEST_F(RuntimeDir, AServerWithAFullQueueIsUnavailableNotWaitedFor) {
  Server server("engine");
  ASSERT_GE(server.listener, 0);
  const std::string path = (dir.Path() / "engine").string();
  std::vector<int> queued;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 1000u);
  }
  RPC_BINDING_HANDLE h = nullptr;
  ASSERT_EQ(RpcBindingFromStringBinding("ncalrpc:[engine]", &h), RPC_S_OK);
  auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(h, &kCallbacks); });
  const bool ended = connect.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A connect that waits is let go by the listener's end.
  close(server.listener);
  server.listener = -1;
  EXPECT_TRUE(ended) << "the connect waited for room in the server's queue";
  EXPECT_EQ(connect.get(), RPC_S_SERVER_UNAVAILABLE);
  RpcBindingFree(&h);
  for (int fd : queued) close(fd);
}

} // namespace
