#include "agent/network/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
