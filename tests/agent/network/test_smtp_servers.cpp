// Whole sessions against a real SMTP server in every mode, and the checks of
// the server's certificate.
#include "MailTestSupport.h"

#include "agent/network/SMTPSession.h"
#include "support/Bounded.h"
#include "support/StepWatchdog.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <optional>

namespace {

using mailtest::readFile;

using Hash = std::vector<uint8_t>;

// The SHA-1 of a PEM certificate's DER form: what a pin holds.
Hash sha1Of(const std::string& pem) {
  Hash hash;
  std::FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) return hash;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned n = 0;
  hash.resize(EVP_MAX_MD_SIZE);
  if (x == nullptr || X509_digest(x, EVP_sha1(), hash.data(), &n) != 1) n = 0;
  X509_free(x);
  hash.resize(n);
  return hash;
}

std::string pinKey(uint16_t port) {
  return "Software\\KestrionNotify\\RecentConnections\\127.0.0.1:" + std::to_string(port);
}

// The remembered hash of the server on `port`; none when no pin is stored.
std::optional<Hash> storedPin(uint16_t port) {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, pinKey(port).c_str(), 0, platform::KEY_READ, &key) !=
      platform::ERROR_SUCCESS)
    return std::nullopt;
  uint32_t type = 0, size = 64;
  Hash value(size);
  const uint32_t rc = platform::RegQueryValueEx(key, "CertHash", nullptr, &type, value.data(), &size);
  platform::RegCloseKey(key);
  if (rc != platform::ERROR_SUCCESS || type != platform::REG_BINARY) return std::nullopt;
  value.resize(size);
  return value;
}

bool storePin(uint16_t port, const Hash& hash) {
  platform::HKEY key = nullptr;
  if (platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, pinKey(port).c_str(), 0, nullptr, 0,
                               platform::KEY_ALL_ACCESS, nullptr, &key, nullptr) != platform::ERROR_SUCCESS)
    return false;
  const uint32_t rc = platform::RegSetValueEx(key, "CertHash", 0, platform::REG_BINARY, hash.data(), uint32_t(hash.size()));
  platform::RegCloseKey(key);
  return rc == platform::ERROR_SUCCESS;
}

class SmtpServers : public mailtest::CertificateSuite {
protected:
  void SetUp() override {
    // A private registry (pins, certificate stores) and trusted roots.
    setenv("VSO_REGISTRY_DIR", (home.Path() / "machine").c_str(), 1);
    setenv("VSO_CERTIFICATE_DIR", (home.Path() / "machine" / "certificates").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.Path() / "config").c_str(), 1);
    setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
    setenv("SSL_CERT_DIR", (home.Path() / "none").c_str(), 1);
    std::filesystem::create_directories(out());
  }
  std::filesystem::path out() const { return home.Path() / "out"; }

  // One message through every step; answers the first failing code.
  int32_t send(uint16_t port, int32_t encryption, const char* user, const char* password, const std::string& body) {
    SMTPSession session;
    session.setEndDataPause(0);
    session.setReplyTimeout(10000);
    EXPECT_EQ(session.setSenderAndSubject("<agent@example.org>", "Backup done"), 0);
    EXPECT_EQ(session.addRecipient(Smtp::RecipientTo, "<a@example.org>"), 0);
    EXPECT_EQ(session.addRecipient(Smtp::RecipientCc, "<c@example.org>"), 0);
    EXPECT_EQ(session.addRecipient(Smtp::RecipientBcc, "<hidden@example.org>"), 0);
    session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
    int32_t rc = session.connect("127.0.0.1", port, encryption);
    if (rc != 0) return rc;
    if (user != nullptr && (rc = session.authLogin(user, password)) != 0) return rc;
    if ((rc = session.sendEnvelope()) != 0) return rc;
    if ((rc = session.sendHeaders()) != 0) return rc;
    if ((rc = session.writeHeader()) != 0) return rc;
    if ((rc = session.sendBodyData(body.data(), uint32_t(body.size()))) != 0) return rc;
    if ((rc = session.endData()) != 0) return rc;
    return session.quit();
  }

  testsupport::TempDir home{"kn_smtp"};
};

TEST_F(SmtpServers, DeliversInEveryMode) {
  struct Case {
    const char* mode;
    int32_t encryption;
    const char* cert;
    bool tls;
  };
  const Case cases[] = {{"clear", Smtp::EncryptionNone, nullptr, false},
                        {"ssl", Smtp::EncryptionSsl, "good", true},
                        {"starttls", Smtp::EncryptionStartTls, "good", true},
                        {"starttls", Smtp::EncryptionStartTlsIfPossible, "good", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.encryption));
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    mailtest::SmtpServer server(c.mode, out(), c.cert ? certs->pem(c.cert) : "", c.cert ? certs->key(c.cert) : "",
                                "agent:s3cret");
    const std::string body = "Line one\n.hidden dot\r\n..two\nÄnderung\n";
    ASSERT_EQ(send(server.port, c.encryption, "agent", "s3cret", body), 0);
    const std::string envelope = readFile(out() / "1.env");
    EXPECT_EQ(envelope, std::string("from agent@example.org\nto a@example.org\nto c@example.org\n"
                                    "to hidden@example.org\ntls ") +
                            (c.tls ? "1" : "0") + "\nauth 1\n");
    const std::string message = readFile(out() / "1.eml");
    EXPECT_EQ(message.find("From: <agent@example.org>\r\nSubject: Backup done\r\nDate: "), 0u) << message;
    EXPECT_NE(message.find("\r\nTo: <a@example.org>\r\nCC: <c@example.org>\r\nMime-Version: 1.0\r\n"
                           "Content-Type: text/plain;\r\n charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("hidden@"), std::string::npos);
    EXPECT_NE(message.find("\r\nMessage-ID: <"), std::string::npos);
    // The server takes the dot-stuffing off again; line ends are CR LF.
    const std::string tail = "\r\n\r\nLine one\r\n.hidden dot\r\n..two\r\nÄnderung\r\n";
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  }
}

TEST_F(SmtpServers, ServerCertificateChecks) {
  // Trusted roots without the test CA: self-signed certificates go to pinning.
  struct Step {
    const char* what;
    const char* cert;
    bool trustCa;
    bool disallow;
    int32_t expected;
  };
  const Step steps[] = {
      {"CA-signed with the wrong name", "wrong", true, false, Smtp::kNoConnection},
      {"first contact is pinned", "self1", false, false, 0},
      {"same certificate again", "self1", false, false, 0},
      {"changed certificate", "self2", false, false, Smtp::kNoConnection},
      {"CA-signed and right name", "good", true, false, 0},
      {"disallowed even when pinned", "self1", false, true, Smtp::kNoConnection},
  };
  uint16_t port = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    setenv("SSL_CERT_FILE", step.trustCa ? certs->pem("ca").c_str() : (home.Path() / "none.pem").c_str(), 1);
    if (step.disallow) {
      const auto store = home.Path() / "machine" / "certificates" / "LM" / "Disallowed";
      std::filesystem::create_directories(store);
      std::filesystem::copy_file(certs->pem(step.cert), store / "bad.pem");
    }
    // The same host and port every time: the pin names the server by both.
    mailtest::SmtpServer server("ssl", out(), certs->pem(step.cert), certs->key(step.cert), "agent:s3cret", port);
    port = server.port;
    EXPECT_EQ(send(server.port, Smtp::EncryptionSsl, "agent", "s3cret", "x"), step.expected);
  }
}

// A remembered hash stands in for an issuer nobody vouches for, never for a
// date: a certificate out of its validity is refused on first contact (and not
// remembered) and on a later one, though its hash was remembered while it held.
TEST_F(SmtpServers, CertificatesOutOfTheirDatesAreNeverPinned) {
  setenv("SSL_CERT_FILE", (home.Path() / "none.pem").c_str(), 1);
  // On this port a good self-signed certificate is pinned where the cases look.
  uint16_t port = 0;
  {
    mailtest::SmtpServer server("ssl", out(), certs->pem("self1"), certs->key("self1"));
    port = server.port;
    ASSERT_EQ(send(port, Smtp::EncryptionSsl, nullptr, nullptr, "x"), 0);
    ASSERT_EQ(storedPin(port), sha1Of(certs->pem("self1")));
  }
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* issuer;  // untrusted here; "" for self-signed
  };
  const Case cases[] = {
      {"expired-self", "20200101000000Z", "20200201000000Z", ""},
      {"expired-issued", "20200101000000Z", "20200201000000Z", "ca"},
      {"future-self", "20900101000000Z", "20900201000000Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::datedCertificate(*certs, c.name, c.start, c.end, c.issuer);
    const Hash hash = sha1Of(certs->pem(c.name));
    ASSERT_EQ(hash.size(), 20u);
    mailtest::SmtpServer server("ssl", out(), certs->pem(c.name), certs->key(c.name), "", port);
    ASSERT_EQ(server.port, port);

    // First contact: no pin for this name yet.
    platform::RegDeleteKey(platform::HKEY_CURRENT_USER, pinKey(port).c_str());
    ASSERT_EQ(storedPin(port), std::nullopt);
    EXPECT_EQ(send(port, Smtp::EncryptionSsl, nullptr, nullptr, "x"), Smtp::kNoConnection);
    EXPECT_EQ(storedPin(port), std::nullopt);

    // A later contact, its own hash remembered: still refused, the pin unchanged.
    ASSERT_TRUE(storePin(port, hash));
    EXPECT_EQ(send(port, Smtp::EncryptionSsl, nullptr, nullptr, "x"), Smtp::kNoConnection);
    EXPECT_EQ(storedPin(port), hash);
  }
}

TEST_F(SmtpServers, PinsAreKeyedByPort) {
  setenv("SSL_CERT_FILE", (home.Path() / "none.pem").c_str(), 1);
  mailtest::SmtpServer first("ssl", out(), certs->pem("self1"), certs->key("self1"));
  mailtest::SmtpServer second("ssl", out(), certs->pem("self2"), certs->key("self2"));
  EXPECT_EQ(send(first.port, Smtp::EncryptionSsl, nullptr, nullptr, "x"), 0);
  EXPECT_EQ(send(second.port, Smtp::EncryptionSsl, nullptr, nullptr, "x"), 0);
}

TEST_F(SmtpServers, StartTlsRequiredButRefusedByServerFails) {
  // A clear server does not offer STARTTLS.
  mailtest::SmtpServer server("clear", out());
  EXPECT_EQ(send(server.port, Smtp::EncryptionStartTls, nullptr, nullptr, "x"), Smtp::kRefused);
}

// TLS writes are bounded as plain ones are: a server that answers 354 over
// TLS and then reads nothing ends the body's send once nothing went out for
// the step's time-out (shortened here through the session's parameter). In
// a child of its own, killed at twice the limit.
TEST_F(SmtpServers, TlsServerThatStopsReadingEndsTheSendAtTheLimit) {
  constexpr uint32_t kLimitMs = 2000;
  const testsupport::BoundedRun run = testsupport::RunBounded(
      [&] {
        mailtest::TlsServer server("smtp-stop", certs->pem("good"), certs->key("good"));
        SMTPSession session;
        session.setEndDataPause(0);
        session.setReplyTimeout(kLimitMs);
        session.setSenderAndSubject("<agent@example.org>", "S");
        session.addRecipient(Smtp::RecipientTo, "<a@example.org>");
        session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
        if (session.connect("127.0.0.1", server.port, Smtp::EncryptionSsl) != 0)
          return "connect failed: " + session.failureReason();
        if (session.sendEnvelope() != 0 || session.sendHeaders() != 0 || session.writeHeader() != 0)
          return std::string("failed before the body");
        const std::string body(24u << 20, 'x');
        int32_t rc;
        {
          testsupport::StepWatchdog watchdog(std::chrono::milliseconds(2 * kLimitMs));
          rc = session.sendBodyData(body.data(), uint32_t(body.size()));
        }
        return std::to_string(rc) + " " + std::to_string(session.encrypted()) + " " + session.failureReason();
      },
      60000);
  ASSERT_TRUE(run.exitedCleanly) << "the TLS write was still blocked at twice its limit";
  EXPECT_EQ(run.answer, std::to_string(Smtp::kTextSendFailed) +
                            " 1 the server stopped reading: it took nothing for 2000 ms during DATA");
}

} // namespace
