// Whole sessions against Exim, run by the test with a configuration of its
// own: one Exim per connection in its SMTP-on-standard-input mode, on a
// loopback listener, so every mode (clear, TLS from the first byte, STARTTLS)
// meets the real server. Messages stay on Exim's queue, where the test reads
// the envelope, the headers and the body.
#include "MailTestSupport.h"

#include "agent/network/SMTPSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
constexpr const char* kExim = "/usr/sbin/exim4";

std::string eximConfig(const fs::path& dir, const mailtest::Certificates& certs, bool requireTls) {
  const std::string d = dir.string();
  std::string c;
  c += "spool_directory = " + d + "/spool\n";
  c += "log_file_path = " + d + "/log/%s\n";
  c += "primary_hostname = exim.test\n";
  c += "keep_environment =\n";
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
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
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

class SmtpExim : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certDir = new testsupport::TempDir("kn_certs");
    ::chmod(certDir->Path().c_str(), 0755);
    certs = new mailtest::Certificates(certDir->Path());
    ::chmod(certs->key("good").c_str(), 0644);  // read by Exim's own user
  }
  static void TearDownTestSuite() {
    delete certs;
    delete certDir;
  }
  void SetUp() override {
    if (::access(kExim, X_OK) != 0) GTEST_SKIP() << "Exim (exim4-daemon-light) is not installed";
    ::chmod(home.Path().c_str(), 0755);
    setenv("VSO_REGISTRY_DIR", (home.Path() / "machine").c_str(), 1);
    setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
    setenv("SSL_CERT_DIR", (home.Path() / "none").c_str(), 1);
    // Exim must be able to run here as this user with our configuration.
    const fs::path probe = home.Path() / "probe";
    EximServer server(probe, eximConfig(probe, *certs, false), false);
    SocketAddress address;
    address.resolve("127.0.0.1", server.port);
    TCPSocket socket(address);
    char greeting[64] = {};
    pollfd p{socket.handle(), POLLIN, 0};
    if (socket.handle() == -1 || ::poll(&p, 1, 5000) != 1 || socket.receive(greeting, 3, nullptr, 0, false) != 3 ||
        std::string(greeting, 3) != "220")
      GTEST_SKIP() << "Exim cannot run as this user with a configuration of the test";
  }
  testsupport::TempDir home{"kn_exim"};
  static testsupport::TempDir* certDir;
  static mailtest::Certificates* certs;
};

testsupport::TempDir* SmtpExim::certDir = nullptr;
mailtest::Certificates* SmtpExim::certs = nullptr;

TEST_F(SmtpExim, DeliversInEveryMode) {
  struct Case {
    const char* name;
    int32_t encryption;
    bool requireTls;
    bool tlsOnConnect;
  };
  const Case cases[] = {{"clear", Smtp::EncryptionNone, false, false},
                        {"tls", Smtp::EncryptionSsl, true, true},
                        {"starttls", Smtp::EncryptionStartTls, true, false},
                        {"starttls-if-possible", Smtp::EncryptionStartTlsIfPossible, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home.Path() / c.name;
    EximServer server(dir, eximConfig(dir, *certs, c.requireTls), c.tlsOnConnect);
    SMTPSession session;
    session.setEndDataPause(0);
    session.setReplyTimeout(10000);
    ASSERT_EQ(session.setSenderAndSubject("<agent@example.org>", "Backup done"), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientTo, "<a@example.org>"), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientBcc, "<hidden@example.org>"), 0);
    session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, c.encryption), 0) << session.lastReplyText();
    EXPECT_EQ(session.encrypted(), c.encryption != Smtp::EncryptionNone);
    if (c.requireTls) ASSERT_EQ(session.authLogin("agent", "s3cret"), 0) << session.lastReplyText();
    ASSERT_EQ(session.sendEnvelope(), 0) << session.lastReplyText();
    ASSERT_EQ(session.resultCode(), 0) << session.lastReplyText();
    ASSERT_EQ(session.sendHeaders(), 0);
    ASSERT_EQ(session.writeHeader(), 0);
    const std::string body = "Line one\n.dot line\nÄnderung\n";
    ASSERT_EQ(session.sendBodyData(body.data(), uint32_t(body.size())), 0);
    ASSERT_EQ(session.endData(), 0) << session.lastReplyText();
    EXPECT_EQ(session.quit(), 0);

    const auto queued = server.queued();
    ASSERT_EQ(queued.size(), 1u);
    const std::string& header = queued[0].first;
    const std::string& data = queued[0].second;
    EXPECT_NE(header.find("\n<agent@example.org>\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\na@example.org\n"), std::string::npos) << header;
    EXPECT_NE(header.find("\nhidden@example.org\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("hidden@example.org\n", header.find("From: ")), std::string::npos) << header;
    EXPECT_NE(header.find("From: <agent@example.org>\n"), std::string::npos) << header;
    EXPECT_NE(header.find("Subject: Backup done\n"), std::string::npos);
    EXPECT_NE(header.find("To: <a@example.org>\n"), std::string::npos);
    EXPECT_NE(header.find("Content-Type: text/plain;\n charset=\"utf-8\"\n"), std::string::npos);
    EXPECT_EQ(header.find("-tls_cipher ") != std::string::npos, c.encryption != Smtp::EncryptionNone) << header;
    EXPECT_EQ(header.find("-auth_id agent\n") != std::string::npos, c.requireTls) << header;
    // The data file: its name line, then the body with the dot-stuffing taken off.
    EXPECT_EQ(data.substr(data.find('\n') + 1), "Line one\n.dot line\nÄnderung\n") << data;
  }
}

TEST_F(SmtpExim, PasswordIsNeverSentInClear) {
  // A server that offers no STARTTLS to this session.
  const fs::path dir = home.Path() / "plain";
  std::string config = eximConfig(dir, *certs, false);
  config.replace(config.find("tls_advertise_hosts = *"), 23, "tls_advertise_hosts =");
  EximServer server(dir, config, false);
  {
    SMTPSession session;
    session.setReplyTimeout(10000);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionStartTlsIfPossible), 0);
    EXPECT_FALSE(session.encrypted());
    EXPECT_EQ(session.authLogin("agent", "s3cret"), Smtp::kAuthNotEncrypted);
    EXPECT_EQ(session.quit(), 0);
  }
  SMTPSession required;
  required.setReplyTimeout(10000);
  EXPECT_EQ(required.connect("127.0.0.1", server.port, Smtp::EncryptionStartTls), Smtp::kRefused);
}

} // namespace
