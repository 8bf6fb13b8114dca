// Whole sessions against Exim, run by the test with a configuration of its
// own: one Exim per connection in its SMTP-on-standard-input mode, on a
// loopback listener, so every mode (clear, TLS from the first byte, STARTTLS)
// meets the real server. Messages stay on Exim's queue, where the test reads
// the envelope, the headers and the body.
#include "EximServer.h"

#include "agent/network/SMTPSession.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using mailtest::EximServer;
using mailtest::eximConfig;
using mailtest::kExim;

// The certificates are made once for the suite and shared through the static pointers, while each
// test gets a fresh home directory and environment. SetUp also starts a trial Exim, so a host that
// cannot run it is noticed before a test body begins.
class SmtpExim : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certDir = new testsupport::TempDir("kn_certs");
    ::chmod(certDir->Path().c_str(), 0755);
    certs = new mailtest::Certificates(certDir->Path());
    ::chmod(certs->key("good").c_str(), 0644);  // read by Exim's own user
  }
  // Reverse order of creation: the certificates were made inside certDir's path, so the directory
  // goes last.
  static void TearDownTestSuite() {
    delete certs;
    delete certDir;
  }
  void SetUp() override {
    // Under root, where tools/setup.sh has installed Exim, a missing or failing Exim fails the test.
    const bool root = ::geteuid() == 0;
    MAILTEST_REQUIRE_EXIM();
    ::chmod(home.Path().c_str(), 0755);
    setenv("VSO_REGISTRY_DIR", (home.Path() / "machine").c_str(), 1);
    setenv("VSO_CERTIFICATE_DIR", (home.Path() / "machine" / "certificates").c_str(), 1);
    // OpenSSL looks in these two variables for its default trust store. The file names the test's
    // own CA and the directory is a path that nothing here creates, which keeps the host's CAs out
    // of the result.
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
    // The order matters: receive runs once poll has reported data or a hang-up, so a silent Exim
    // costs 20 s at most instead of blocking. A poll result of 0 (time-out) or -1 (error) counts
    // as no greeting.
    if (socket.handle() == -1 || ::poll(&p, 1, 20000) != 1 || socket.receive(greeting, 3, nullptr, 0, false) != 3 ||
        std::string(greeting, 3) != "220") {
      // FAIL returns from SetUp, so root never gets as far as the skip below. Other users may lack
      // the rights Exim needs, and for them the test is skipped.
      if (root)
        FAIL() << "Exim did not greet within 20 s: " << mailtest::readFile(probe / "log" / "mainlog")
               << mailtest::readFile(probe / "log" / "paniclog");
      GTEST_SKIP() << "Exim cannot run as this user with a configuration of the test";
    }
  }
  testsupport::TempDir home{"kn_exim"};
  static testsupport::TempDir* certDir;
  static mailtest::Certificates* certs;
};

testsupport::TempDir* SmtpExim::certDir = nullptr;
mailtest::Certificates* SmtpExim::certs = nullptr;

TEST_F(SmtpExim, DeliversInEveryMode) {
  // requireTls goes into Exim's configuration and also decides whether the session logs in;
  // tlsOnConnect makes the server speak TLS from the first byte.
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
    // A directory for each mode keeps the queues apart, so the count of one message below holds in
    // each round.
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
    if (c.requireTls) {
      ASSERT_EQ(session.authLogin("agent", "s3cret"), 0) << session.lastReplyText();
    }
    ASSERT_EQ(session.sendEnvelope(), 0) << session.lastReplyText();
    // A refused recipient leaves sendEnvelope at 0 and shows in resultCode, so both are checked.
    ASSERT_EQ(session.resultCode(), 0) << session.lastReplyText();
    ASSERT_EQ(session.sendHeaders(), 0);
    ASSERT_EQ(session.writeHeader(), 0);
    // The second line begins with a dot, which must be doubled on the wire, and the third has
    // bytes beyond ASCII for the 8bit transfer.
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
    // The envelope's recipients stand before the header lines in this file, so the search starts
    // at "From: " to skip them. The next check, that the From line exists, is needed too: with no
    // such line this search would find nothing and pass.
    EXPECT_EQ(header.find("hidden@example.org\n", header.find("From: ")), std::string::npos) << header;
    EXPECT_NE(header.find("From: <agent@example.org>\n"), std::string::npos) << header;
    EXPECT_NE(header.find("Subject: Backup done\n"), std::string::npos);
    EXPECT_NE(header.find("To: <a@example.org>\n"), std::string::npos);
    EXPECT_NE(header.find("Content-Type: text/plain;\n charset=\"utf-8\"\n"), std::string::npos);
    // Both sides are truth values, so the clear mode must lack the cipher entry just as the TLS
    // modes must have it.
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
  // 23 is the length of "tls_advertise_hosts = *". If the configuration no longer held that text,
  // find would give npos and replace would throw, so the test could not go on with STARTTLS still
  // offered.
  config.replace(config.find("tls_advertise_hosts = *"), 23, "tls_advertise_hosts =");
  EximServer server(dir, config, false);
  {
    SMTPSession session;
    session.setReplyTimeout(10000);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionStartTlsIfPossible), 0);
    EXPECT_FALSE(session.encrypted());
    // The login is refused but the connection stays usable, as the QUIT after it shows.
    EXPECT_EQ(session.authLogin("agent", "s3cret"), Smtp::kAuthNotEncrypted);
    EXPECT_EQ(session.quit(), 0);
  }
  SMTPSession required;
  required.setReplyTimeout(10000);
  // With STARTTLS demanded, the same server makes connect itself fail instead of going on in
  // clear.
  EXPECT_EQ(required.connect("127.0.0.1", server.port, Smtp::EncryptionStartTls), Smtp::kRefused);
}

// Exim offering PLAIN alone (as servers whose SASL is dovecot's do): the
// session logs in with PLAIN and the message is taken from that user.
TEST_F(SmtpExim, LogsInWithPlainWhereOnlyPlainIsOffered) {
  const fs::path dir = home.Path() / "plain-only";
  std::string config = eximConfig(dir, *certs, true);
  const size_t login = config.find("login:\n");
  ASSERT_NE(login, std::string::npos);
  // Everything from the login authenticator on is cut off and replaced, so this relies on nothing
  // needed coming after it. PLAIN sends an authorization name, the user and the password together;
  // Exim puts the last two in $auth2 and $auth3. The advertise condition holds once TLS is up, so
  // the session must connect with STARTTLS to see the offer.
  config = config.substr(0, login) +
           "plain:\n  driver = plaintext\n  public_name = PLAIN\n  server_prompts = :\n"
           "  server_condition = ${if and {{eq{$auth2}{agent}}{eq{$auth3}{s3cret}}}}\n"
           "  server_set_id = $auth2\n  server_advertise_condition = ${if def:tls_in_cipher}\n";
  EximServer server(dir, config, false);
  SMTPSession session;
  session.setEndDataPause(0);
  session.setReplyTimeout(10000);
  ASSERT_EQ(session.setSenderAndSubject("<agent@example.org>", "Backup done"), 0);
  ASSERT_EQ(session.addRecipient(Smtp::RecipientTo, "<a@example.org>"), 0);
  session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
  ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionStartTls), 0) << session.lastReplyText();
  ASSERT_EQ(session.authLogin("agent", "s3cret"), 0) << session.lastReplyText();
  ASSERT_EQ(session.sendEnvelope(), 0) << session.lastReplyText();
  ASSERT_EQ(session.sendHeaders(), 0);
  ASSERT_EQ(session.writeHeader(), 0);
  ASSERT_EQ(session.sendBodyData("x\n", 2), 0);
  ASSERT_EQ(session.endData(), 0) << session.lastReplyText();
  EXPECT_EQ(session.quit(), 0);
  const auto queued = server.queued();
  ASSERT_EQ(queued.size(), 1u);
  // The id is what server_set_id took from $auth2, so it shows that Exim tied the message to the
  // PLAIN login.
  EXPECT_NE(queued[0].first.find("-auth_id agent\n"), std::string::npos) << queued[0].first;
}

} // namespace
