#pragma once
// A scripted SMTP server on loopback for one connection: replies of the
// test's choosing, and every byte the client sent kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
};

class ScriptedServer {
public:
  explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    return received;
  }
  uint16_t port = 0;
  std::string received;
  std::vector<std::string> unexpected;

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
      }
      for (const std::string& piece : step.reply) {
        if (::write(client, piece.data(), piece.size()) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (step.closeAfter) {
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
  std::vector<Step> script_;
  int listener_;
  std::thread thread_;
};

} // namespace mailtest
