#pragma once
// A name server that never answers, beside an SMTP sink, for runs of the
// program on a host whose resolver is dead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agentrun {

// A name server that reads every query and never answers, and an SMTP sink,
// served by one thread in one loop. The queries waiting at each wake-up are
// read before anything else: a query the client sent before it connected is
// counted before the connection's accept, so "asked during a session" is
// the order of the client's own calls, not of two threads.
class SilentResolverAndSink {
public:
  struct Session {
    std::string hello;           // the EHLO argument
    long acceptToHelloMs = -1;   // at this peer
    int queriesBeforeHello = 0;  // name queries between the accept and EHLO
    std::string data;
  };

  SilentResolverAndSink() {
    // A loopback address of this process's own for port 53.
    const unsigned pid = unsigned(::getpid());
    resolverAddress = "127.53." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + pid % 250);
    dns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, resolverAddress.c_str(), &a.sin_addr);
    if (::bind(dns_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind :53");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in l{};
    l.sin_family = AF_INET;
    l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof l;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("listen");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&l), &length);
    port = ntohs(l.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentResolverAndSink() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {dns_, listener_, stop_[0], stop_[1]}) ::close(fd);
  }
  std::vector<Session> sessions() {
    std::lock_guard g(lock_);
    return sessions_;
  }
  int queries() {
    std::lock_guard g(lock_);
    return queries_;
  }
  // Queries that came while a session was open.
  int queriesInSessions() {
    std::lock_guard g(lock_);
    return queriesInSessions_;
  }

  std::string resolverAddress;
  uint16_t port = 0;

private:
  void serve() {
    int client = -1;
    std::string line;
    bool inData = false;
    std::chrono::steady_clock::time_point accepted;
    for (;;) {
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {dns_, POLLIN, 0}, {client >= 0 ? client : listener_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
      char buffer[4096];
      while (::recv(dns_, buffer, sizeof buffer, 0) > 0) {
        std::lock_guard g(lock_);
        ++queries_;
        if (client >= 0) {
          ++queriesInSessions_;
          if (sessions_.back().hello.empty()) ++sessions_.back().queriesBeforeHello;
        }
      }
      if (fds[0].revents != 0) break;
      if (fds[2].revents == 0) continue;
      if (client < 0) {
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        accepted = std::chrono::steady_clock::now();
        std::lock_guard g(lock_);
        sessions_.emplace_back();
        say(client, "220 sink ready\r\n");
        continue;
      }
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(client);
        client = -1;
        continue;
      }
      line.append(buffer, size_t(n));
      for (size_t end; (end = line.find("\r\n")) != std::string::npos; line.erase(0, end + 2)) {
        const std::string command = line.substr(0, end);
        std::lock_guard g(lock_);
        Session& session = sessions_.back();
        if (inData) {
          if (command == ".") {
            inData = false;
            say(client, "250 queued\r\n");
          } else {
            session.data += command + "\n";
          }
        } else if (command.rfind("EHLO ", 0) == 0) {
          session.hello = command.substr(5);
          session.acceptToHelloMs =
              long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted)
                       .count());
          say(client, "250-sink\r\n250 8BITMIME\r\n");
        } else if (command == "DATA") {
          inData = true;
          say(client, "354 go on\r\n");
        } else if (command == "QUIT") {
          say(client, "221 bye\r\n");
        } else {
          say(client, "250 ok\r\n");
        }
      }
    }
    if (client >= 0) ::close(client);
  }
  static void say(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  int dns_ = -1;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex lock_;
  std::vector<Session> sessions_;
  int queries_ = 0;
  int queriesInSessions_ = 0;
  std::thread thread_;
};

} // namespace agentrun
