#pragma once
// Exim for the mail tests and benchmarks, run with a configuration of ours:
// one Exim per connection in its SMTP-on-standard-input mode, behind a
// loopback listener on a free port. Messages stay on Exim's queue.
#include "MailTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace mailtest {

namespace fs = std::filesystem;
inline constexpr const char* kExim = "/usr/sbin/exim4";

// Exim missing: under root (as in CI) tools/setup.sh has installed it, so the
// test fails; elsewhere it skips.
#define MAILTEST_REQUIRE_EXIM()                                                                  \
  do {                                                                                           \
    if (::access(::mailtest::kExim, X_OK) != 0) {                                                \
      if (::geteuid() == 0) FAIL() << "Exim (exim4-daemon-light) is not installed; tools/setup.sh installs it"; \
      GTEST_SKIP() << "Exim (exim4-daemon-light) is not installed";                              \
    }                                                                                            \
  } while (0)

// The folders, the name, and no look-ups of the client (no name service
// and no ident queries).
inline std::string eximBaseConfig(const fs::path& dir) {
  const std::string d = dir.string();
  return "spool_directory = " + d + "/spool\nlog_file_path = " + d +
         "/log/%s\nprimary_hostname = exim.test\nkeep_environment =\nhost_lookup =\nrfc1413_hosts =\n";
}

inline std::string eximConfig(const fs::path& dir, const mailtest::Certificates& certs, bool requireTls) {
  std::string c = eximBaseConfig(dir);
  c += "tls_advertise_hosts = *\n";
  c += "tls_certificate = " + certs.pem("good") + "\n";
  c += "tls_privatekey = " + certs.key("good") + "\n";
  c += "acl_smtp_mail = acl_mail\nacl_smtp_rcpt = acl_rcpt\nqueue_only = true\n";
  c += "begin acl\nacl_mail:\n";
  if (requireTls) c += "  deny !encrypted = *\n  deny !authenticated = *\n";
  c += "  accept\nacl_rcpt:\n  accept\n";
  c += "begin authenticators\nlogin:\n  driver = plaintext\n  public_name = LOGIN\n";
  c += "  server_prompts = Username:: : Password::\n";
  c += "  server_condition = ${if and {{eq{$auth1}{agent}}{eq{$auth2}{s3cret}}}}\n";
  c += "  server_set_id = $auth1\n";
  c += "  server_advertise_condition = ${if def:tls_in_cipher}\n";
  return c;
}

// An Exim as strict as a careful site sets it: the HELO name must be a
// fully qualified name or an address literal, the header lines must be of
// RFC 5322 syntax, and 8BITMIME with SMTPUTF8 offered or neither.
inline std::string eximStrictConfig(const fs::path& dir, bool smtpUtf8) {
  std::string c = eximBaseConfig(dir);
  c += "tls_advertise_hosts =\n";
  // Exim offers SMTPUTF8 only beside 8BITMIME.
  c += std::string("accept_8bitmime = ") + (smtpUtf8 ? "true" : "false") + "\n";
  c += std::string("smtputf8_advertise_hosts = ") + (smtpUtf8 ? "*" : "") + "\n";
  c += "acl_smtp_helo = acl_helo\nacl_smtp_rcpt = acl_rcpt\nacl_smtp_data = acl_data\nqueue_only = true\n";
  c += "begin acl\nacl_helo:\n";
  c += "  accept condition = ${if match{$sender_helo_name}{\\N^\\[[^]]+\\]$\\N}}\n";
  c += "  accept condition = ${if match{$sender_helo_name}{\\N^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$\\N}}\n";
  c += "  deny message = HELO/EHLO name \"$sender_helo_name\" is not a fully qualified domain name or address literal\n";
  c += "acl_rcpt:\n  accept\n";
  c += "acl_data:\n  deny message = $acl_verify_message\n       !verify = header_syntax\n  accept\n";
  return c;
}

// The loopback listener; every connection is handed to a new Exim.
class EximServer {
public:
  EximServer(const fs::path& dir, const std::string& config, bool tlsOnConnect) : dir_(dir) {
    for (const char* sub : {"spool", "log"}) {
      fs::create_directories(dir / sub);
      ::chmod((dir / sub).c_str(), 0777);  // Exim writes as its own user
    }
    std::ofstream(dir / "exim.conf") << config;
    args_ = {kExim, "-C", (dir / "exim.conf").string(), "-bs", "-oMa", "127.0.0.1"};
    if (tlsOnConnect) args_.push_back("-tls-on-connect");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EximServer() {
    stop();
    ::close(listener_);
  }
  // No more connections, and the listener's thread is gone once this returns;
  // the queued messages stay readable.
  void stop() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // The queued messages: header and data files by message.
  std::vector<std::pair<std::string, std::string>> queued() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "spool" / "input", ec)) {
      const std::string name = entry.path().string();
      if (name.size() > 2 && name.compare(name.size() - 2, 2, "-H") == 0)
        out.emplace_back(mailtest::readFile(name), mailtest::readFile(name.substr(0, name.size() - 2) + "-D"));
    }
    return out;
  }
  // How many messages are queued: their header files counted, none read.
  size_t queuedCount() const {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "spool" / "input", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 2 && name.compare(name.size() - 2, 2, "-H") == 0) ++count;
    }
    return count;
  }
  uint16_t port = 0;

private:
  void serve() {
    while (!stop_) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, client, 0);
      posix_spawn_file_actions_adddup2(&actions, client, 1);
      std::vector<char*> argv;
      for (auto& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (posix_spawn(&pid, kExim, &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, nullptr, 0);
      posix_spawn_file_actions_destroy(&actions);
      ::close(client);
    }
  }
  fs::path dir_;
  std::vector<std::string> args_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace mailtest
