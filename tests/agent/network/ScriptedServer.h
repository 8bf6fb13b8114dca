#pragma once
// A scripted SMTP server on loopback for one connection: replies of the
// test's choosing, and every byte the client sent kept. It is as strict as
// dovecot's submission service about the envelope: "MAIL FROM:" and "RCPT
// TO:" with a blank before the path (RFC 5321 4.1.1.2-3 has none) get 501
// instead of the script's reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace mailtest {

// One connection: for each step the server reads one command line (when
// `expect` is not null) and then writes its reply pieces. Everything the
// client sent is kept in `received`.
struct Step {
  const char* expect;  // prefix of the command line, or null to read nothing; "." reads up to the end of data
  std::vector<std::string> reply;
  bool closeAfter = false;  // the server closes the connection after this step's reply
  // After the reply: reads this many bytes more, then closes the connection
  // (0: nothing of the kind).
  size_t readThenClose = 0;
  // After the reply: reads nothing more, holding the connection open until
  // the client goes (a server that stopped reading).
  bool stopReading = false;
  // The pause after each piece of the reply (a server that trickles its bytes).
  int pieceGapMs = 5;
  // Before the reply: reads this many bytes, as a TLS server waits for the
  // client's hello (its record's header) before it answers.
  size_t readFirst = 0;
};

// A path after "MAIL FROM:" or "RCPT TO:" with white space before it.
inline bool blankBeforePath(const std::string& line) {
  for (const char* verb : {"MAIL FROM:", "RCPT TO:"}) {
    const size_t length = std::char_traits<char>::length(verb);
    if (line.size() > length && strncasecmp(line.c_str(), verb, length) == 0)
      return line[length] == ' ' || line[length] == '\t';
  }
  return false;
}

class ScriptedServer {
public:
  explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that stops reading has a small buffer: it is soon full, and
    // its window stays shut.
    for (const Step& step : script_)
      if (step.stopReading) {
        const int size = 4096;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    finish();
    ::close(listener_);
  }
  // Waits until the client has gone (or never came); everything it sent.
  const std::string& finish() {
    finishing_ = true;
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    return received;
  }
  uint16_t port = 0;
  std::string received;
  std::vector<std::string> unexpected;
  // After a step that stops reading: from the last byte its receive queue
  // took to the client's close, as this server saw them (-1: the client
  // had not closed when the test was done with it).
  long stalledMs() const { return stalledMs_; }

private:
  bool readLine(int client, std::string& line) {
    line.clear();
    char c;
    while (::read(client, &c, 1) == 1) {
      received += c;
      line += c;
      if (c == '\n') return true;
    }
    return false;
  }
  void serve() {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    for (const Step& step : script_) {
      std::string line;
      if (step.expect != nullptr && std::string(step.expect) == ".") {
        bool ended = false;
        while (!ended && readLine(client, line)) ended = line == ".\r\n";
        if (!ended) break;
      } else if (step.expect != nullptr) {
        if (!readLine(client, line)) break;
        if (line.rfind(step.expect, 0) != 0) unexpected.push_back(line);
        if (blankBeforePath(line)) {
          unexpected.push_back(line);
          const std::string refusal = "501 5.5.4 Invalid " + std::string(line[0] == 'M' || line[0] == 'm' ? "FROM" : "TO") +
                                      ": Unexpected whitespace before path\r\n";
          if (::send(client, refusal.data(), refusal.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      if (step.readFirst != 0) {
        char c;
        size_t got = 0;
        while (got < step.readFirst && ::read(client, &c, 1) == 1) {
          received += c;
          ++got;
        }
        if (got < step.readFirst) break;
      }
      bool gone = false;
      for (const std::string& piece : step.reply) {
        // A client that gave up raises no SIGPIPE here.
        if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
          gone = true;
          break;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.pieceGapMs);
        while (!finishing_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step.pieceGapMs, 20)));
        if (finishing_) break;
      }
      if (gone) break;
      if (step.closeAfter) {
        ::close(client);
        return;
      }
      if (step.readThenClose != 0) {
        char buffer[512];
        size_t left = step.readThenClose;
        ssize_t n;
        while (left != 0 && (n = ::read(client, buffer, std::min(left, sizeof buffer))) > 0) {
          received.append(buffer, size_t(n));
          left -= size_t(n);
        }
        // Unread data behind: the close resets the connection.
        ::close(client);
        return;
      }
      if (step.stopReading) {
        // Its receive buffer fills, and the client's send buffer after it.
        // Held until the test is done with it: a client that gave up may
        // still have data queued, so its close would never be seen here.
        watchStall(client);
        ::close(client);
        return;
      }
    }
    // Keep reading until the client goes, so that it sees no early close.
    char buffer[512];
    ssize_t n;
    while ((n = ::read(client, buffer, sizeof buffer)) > 0) received.append(buffer, size_t(n));
    ::close(client);
  }
  // Whether the client's end of this connection still holds it open: its
  // socket, found by its port in the kernel's table, is established. A
  // close with data still queued (the window is shut) sends no FIN, but the
  // socket leaves that state at once.
  static bool clientHolds(uint16_t clientPort, uint16_t serverPort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
      if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x", &localAddress, &localPort, &remoteAddress, &remotePort,
                      &state) == 5 &&
          localPort == clientPort && remotePort == serverPort)
        return state == 1;  // TCP_ESTABLISHED
    }
    return false;
  }
  // Holds the connection unread until the test is done with it, timing the
  // client's wait: from the last growth of the receive queue to the close.
  void watchStall(int client) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length);
    const uint16_t clientPort = ntohs(peer.sin_port);
    int queued = -1;
    auto lastTaken = std::chrono::steady_clock::now();
    for (;;) {
      const bool last = finishing_;
      int now = 0;
      if (::ioctl(client, FIONREAD, &now) == 0 && now != queued) {
        queued = now;
        lastTaken = std::chrono::steady_clock::now();
      }
      if (!clientHolds(clientPort, port)) {
        stalledMs_ = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastTaken).count());
        break;
      }
      if (last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (!finishing_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<Step> script_;
  std::atomic<long> stalledMs_{-1};
  std::atomic<bool> finishing_{false};
  int listener_;
  std::thread thread_;
};

} // namespace mailtest
