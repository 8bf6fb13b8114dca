#include "agent/network/Socket.h"

#include "support/Bounded.h"
#include "support/PrivateNetworkNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <chrono>
#include <thread>

namespace {

// A listener on 127.0.0.1 and one accepted peer.
class Loopback : public ::testing::Test {
protected:
  void SetUp() override {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    address.resolve("127.0.0.1", 0);
    address.setPort(ntohs(a.sin_port));
    client = std::make_unique<TCPSocket>(address);
    ASSERT_NE(client->handle(), -1);
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
  int listener = -1;
  int peer = -1;
  SocketAddress address;
  std::unique_ptr<TCPSocket> client;
};

TEST(SocketAddressTest, ResolveAndPort) {
  SocketAddress none;
  none.setPort(25);  // no address: nothing changes
  EXPECT_EQ(none.length, 0u);
  SocketAddress a;
  a.resolve("127.0.0.1", 0);
  ASSERT_EQ(a.length, sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(a.bytes)->sin_port, 0);
  a.setPort(2525);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(a.bytes)->sin_port), 2525);
  SocketAddress bad;
  bad.resolve("no-such-host.invalid", 25);
  EXPECT_EQ(bad.length, 0u);
  TCPSocket unconnected(bad);
  EXPECT_EQ(unconnected.handle(), -1);
  EXPECT_FALSE(unconnected.send("x", 1));
}

TEST_F(Loopback, GatherSendAndPartialReceive) {
  ASSERT_TRUE(client->send("ab", 2, "cd", 2, "ef", 2));
  char buffer[16] = {};
  ASSERT_EQ(::read(peer, buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "abcdef");
  ASSERT_EQ(::write(peer, "xyz", 3), 3);
  char in[64] = {};
  EXPECT_EQ(client->receive(in, sizeof in, nullptr, 0, true), 3u);
  EXPECT_STREQ(in, "xyz");
  // Without the partial flag both buffers are filled.
  ASSERT_EQ(::write(peer, "123456", 6), 6);
  char first[2], second[4];
  EXPECT_EQ(client->receive(first, 2, second, 4, false), 6u);
  EXPECT_EQ(std::string(second, 4), "3456");
  ::close(peer);
  peer = -1;
  EXPECT_EQ(client->receive(in, sizeof in, nullptr, 0, true), 0u);
}

// A signal that arrives while a send waits for room ends the system call
// with only a part of the data taken: the rest still goes, in order.
TEST_F(Loopback, SendTakenOnlyInPartGoesOnWithTheRest) {
  struct sigaction interrupt {}, old {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no restart: the call returns what it sent
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &old), 0);
  // More than the socket buffers hold, so that the send waits for room.
  std::string data(16 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 4093) & 0xFF);
  std::atomic<bool> done{false};
  bool sent = false;
  std::thread sender([&] {
    sent = client->send(data.data(), uint32_t(data.size()));
    done = true;
  });
  std::string received;
  received.reserve(data.size());
  char buffer[65536];
  int signals = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(20);
  while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    if (!done) {
      pthread_kill(sender.native_handle(), SIGUSR1);
      ++signals;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    // Nothing read at first: the buffers fill and the sender waits.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) continue;
    for (int i = 0; i < 8; ++i) {
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      received.append(buffer, size_t(n));
    }
  }
  // A sender still waiting is ended by the peer's close.
  ::shutdown(peer, SHUT_RDWR);
  sender.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(sent);
  EXPECT_GT(signals, 10);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST_F(Loopback, SerializeHandsTheHandleOver) {
  std::vector<uint8_t> bytes;
  int handle = -1;
  client->serialize(bytes, handle);
  EXPECT_EQ(bytes, std::vector<uint8_t>{0});
  ASSERT_GE(handle, 0);
  client.reset();
  EXPECT_NE(fcntl(handle, F_GETFD), -1);  // still open
  EXPECT_EQ(fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(handle);
}

} // namespace

namespace {

// A listener that never accepts, its queue filled by connections of its own,
// so that a further connect is not answered.
struct FullListener {
  FullListener() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    for (int& c : held) {
      c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Full once the queue holds more than the backlog: a listener's TCP_INFO
    // gives the queue's length as unacked and the backlog as sacked.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < giveUp) {
      tcp_info info{};
      socklen_t size = sizeof info;
      if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_unacked > info.tcpi_sacked) break;
      ::poll(nullptr, 0, 1);
    }
  }
  ~FullListener() {
    for (int c : held) ::close(c);
    ::close(listener);
  }
  int listener = -1;
  uint16_t port = 0;
  int held[4];
};

} // namespace

// A connect that fails only because its time ran out takes the whole time:
// callers tell a time-out from a refusal by the time it took.
TEST(SocketConnect, AConnectThatTimesOutTakesItsWholeTime) {
  FullListener full;
  SocketAddress address;
  address.resolve("127.0.0.1", 0);
  address.setPort(full.port);
  int timedOut = 0;
  for (int round = 0; round < 20; ++round) {
    const uint32_t limitMs = 30 + round % 7;
    const auto started = std::chrono::steady_clock::now();
    TCPSocket socket(address, limitMs);
    const auto took = std::chrono::steady_clock::now() - started;
    if (socket.handle() != -1) continue;  // answered by a cookie: no wait to check
    ++timedOut;
    EXPECT_GE(took, std::chrono::milliseconds(limitMs)) << "round " << round;
  }
  std::cout << "[ rounds   ] " << timedOut << " of 20 connects timed out\n";
}

// A host whose only address of one family is the loopback one, beside a
// real address of the other family (a server with IPv4 only, and ::1):
// the loopback address and the literals of both families are reached, in a
// network namespace of its own (glibc's AI_ADDRCONFIG would count neither
// loopback address and refuse "::1").
TEST(SocketConnect, LiteralsAndLoopbackAreReachedWhateverTheHostCarries) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  struct Case {
    const char* hostAddress;  // the one address beside the loopback ones, on lo
    const char* server;       // what the settings name
    int family;               // the listener's
  } cases[] = {
      {"192.0.2.1", "::1", AF_INET6},
      {"192.0.2.1", "127.0.0.1", AF_INET},
      {"192.0.2.1", "localhost", AF_INET},
      {"2001:db8::1", "127.0.0.1", AF_INET},
      {"2001:db8::1", "::1", AF_INET6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " on a host with " + c.hostAddress);
    const testsupport::BoundedRun run = testsupport::RunBounded([&]() -> std::string {
      const std::string why = testsupport::EnterPrivateNetworkNamespace();
      if (!why.empty()) return why;
      // The address beside the loopback ones, on lo itself.
      const bool v6 = std::strchr(c.hostAddress, ':') != nullptr;
      const int control = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (v6) {
        struct {
          in6_addr address;
          uint32_t prefix;
          int index;
        } request{};
        inet_pton(AF_INET6, c.hostAddress, &request.address);
        request.prefix = 128;
        request.index = int(if_nametoindex("lo"));
        if (::ioctl(control, SIOCSIFADDR, &request) != 0) return std::string("SIOCSIFADDR (v6): ") + strerror(errno);
      } else {
        ifreq request{};
        std::strcpy(request.ifr_name, "lo:1");
        auto* a = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, c.hostAddress, &a->sin_addr);
        if (::ioctl(control, SIOCSIFADDR, &request) != 0) return std::string("SIOCSIFADDR: ") + strerror(errno);
      }
      ::close(control);
      const int listener = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage bound{};
      socklen_t length;
      if (c.family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
      }
      if (::bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(listener, 1) != 0)
        return std::string("listen: ") + strerror(errno);
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
      const uint16_t port = ntohs(c.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      SocketAddress address;
      std::string why2;
      address.resolve(c.server, 0, why2);
      if (address.length == 0) return "not resolved: " + why2;
      address.setPort(port);
      TCPSocket client(address, 5000);
      if (client.handle() == -1) return "no connection: " + socketErrorText(client.connectError());
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      if (peer < 0) return "not accepted";
      ::close(peer);
      return "connected";
    });
    ASSERT_TRUE(run.exitedCleanly);
    EXPECT_EQ(run.answer, "connected");
  }
}
