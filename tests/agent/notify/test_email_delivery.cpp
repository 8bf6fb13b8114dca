// The e-mail way's delivery against a real SMTP server and a POP3 server of
// the tests, and its header encoding.
#include "NotifyTestSupport.h"
#include "../network/ScriptedServer.h"

#include "agent/network/Socket.h"
#include "agent/notify/NotifyWay.h"
#include "support/Bounded.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/StepWatchdog.h"

#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

namespace {

using namespace Kestrion;
using Processor::String;

// A loopback listener that accepts connections and never says a word.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST(HeaderEncoding, QEncodingAndFolding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Backup done", "Backup done"},
      {"", ""},
      {"caf\xc3\xa9 ok", "=?UTF-8?Q?caf=C3=A9_ok?="},
      {"a=b?c_d\xc3\xa9", "=?UTF-8?Q?a=3Db=3Fc=5Fd=C3=A9?="},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    encodeHeaderWordQ(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
  // A long text of two-byte characters folds, but never inside a character.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xc3\xa9";
  encodeHeaderWordQ(text);
  size_t at = 0;
  int folds = 0;
  while ((at = text.find("?=\r\n =?UTF-8?Q?", at)) != std::string::npos) {
    ++folds;
    EXPECT_EQ(text.substr(at - 6, 6), "=C3=A9");
    at += 4;
  }
  EXPECT_GT(folds, 0);
  for (size_t line = 0, next; line < text.size(); line = next + 2) {
    next = text.find("\r\n", line);
    if (next == std::string::npos) next = text.size();
    EXPECT_LE(next - line, 76u);
  }
}

TEST(HeaderEncoding, OnlyNoBreakSpaceIsNormalised) {
  String in(u"a\u00A0b\uC2A0c");
  EXPECT_EQ(normalizeSpaces(in), String(u"a b\uC2A0c"));
}

class EmailDelivery : public mailtest::CertificateSuite {
protected:
  static void SetUpTestSuite() {
    notifytest::startFramework();
    CertificateSuite::SetUpTestSuite();
  }
  void SetUp() override {
    setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
    setenv("SSL_CERT_DIR", (home.path() / "none").c_str(), 1);
    std::filesystem::create_directories(out());
  }
  std::filesystem::path out() const { return home.path() / "out"; }

  EmailSettings settingsFor(uint16_t port, int encryption = 0) {
    EmailSettings s;
    s.server = "127.0.0.1";
    s.serverPort = port;
    s.encryptionType = encryption;
    s.body = String(u"Backup Task completed successfully.\nDescription : nightly");
    s.bodySubtype = "plain";
    s.endDataPauseMs = 0;
    s.replyTimeoutMs = 10000;
    s.popTimeoutMs = 5000;
    return s;
  }
  // The settings of a mail that logs in by POP-before-SMTP at popPort first.
  EmailSettings popSettingsFor(uint16_t smtpPort, uint16_t popPort, int encryption = 0) {
    EmailSettings s = settingsFor(smtpPort, encryption);
    s.address = "a@example.org";
    s.popBeforeSmtp = true;
    s.popServer = "127.0.0.1";
    s.popServerPort = popPort;
    return s;
  }
  std::vector<std::string> envelopes() { return notifytest::receivedMessages(out(), ".env"); }
  std::vector<std::string> messages() { return notifytest::receivedMessages(out()); }
  // For a bounded run: the delivery under a step watchdog of `limit`, as
  // "SENT MILLISECONDS", a line end, then what it wrote to standard error.
  static std::string timedDelivery(EmailSettings& s, std::chrono::milliseconds limit) {
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    bool sent;
    {
      testsupport::StepWatchdog watchdog(limit);
      sent = NotifyEmailImpl::sendMail(s);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::to_string(sent) + " " + std::to_string(took.count()) + "\n" + testing::internal::GetCapturedStderr();
  }

  notifytest::PrivateHome home;
};

TEST_F(EmailDelivery, EachRecipientOnItsOwnOverStartTlsWithAuth) {
  mailtest::SmtpServer server("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  EmailSettings s = settingsFor(server.port, 2);
  s.address = " a@example.org ; b@example.org;";
  s.from = "agent@example.org";
  s.user = "agent";
  s.password = "s3cret";
  s.subject = String(u"Caf\u00e9 report");
  EXPECT_TRUE(NotifyEmailImpl::sendMail(s));
  auto env = envelopes();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], "from agent@example.org\nto a@example.org\ntls 1\nauth 1\n");
  EXPECT_EQ(env[1], "from agent@example.org\nto b@example.org\ntls 1\nauth 1\n");
  auto mail = messages();
  EXPECT_NE(mail[0].find("Subject: =?UTF-8?Q?Caf=C3=A9_report?="), std::string::npos) << mail[0];
  EXPECT_NE(mail[0].find("To: <a@example.org>"), std::string::npos) << mail[0];
  EXPECT_EQ(mail[0].find("b@example.org"), std::string::npos);
  EXPECT_NE(mail[1].find("Backup Task completed successfully."), std::string::npos);
}

TEST_F(EmailDelivery, RefusedRecipientDoesNotStopTheOthers) {
  mailtest::SmtpServer server("clear", out());
  EmailSettings s = settingsFor(server.port);
  s.address = "a@example.org;;x@;c@example.org";
  // Without a sender each message comes from its own recipient.
  EXPECT_FALSE(NotifyEmailImpl::sendMail(s));
  auto env = envelopes();
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].substr(0, env[0].find("\ntls")), "from a@example.org\nto a@example.org");
  EXPECT_EQ(env[1].substr(0, env[1].find("\ntls")), "from c@example.org\nto c@example.org");

  // Nothing to send to is no success.
  EmailSettings none = settingsFor(server.port);
  none.address = " ; ";
  EXPECT_FALSE(NotifyEmailImpl::sendMail(none));
  EXPECT_EQ(envelopes().size(), 2u);
}

TEST_F(EmailDelivery, EmptySubjectGetsTheProductTitleAndComputerName) {
  mailtest::SmtpServer server("clear", out());
  EmailSettings s = settingsFor(server.port);
  s.address = "a@example.org";
  ASSERT_TRUE(NotifyEmailImpl::sendMail(s));
  const std::string host = lookUpLocalHostName(10000).name();
  std::string expected = "Subject: Kestrion Home Notification";
  if (!host.empty()) expected += " from " + host;
  auto mail = messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find(expected + "\r\n"), std::string::npos) << mail[0];
}

TEST_F(EmailDelivery, PopBeforeSmtpTranscripts) {
  struct Case {
    const char* mode;
    const char* user;
    const char* password;
    bool delivered;
    const char* transcript;
    const char* failure; // the line on standard error, "" when delivered
  };
  const Case cases[] = {
      {"ok", "", "", true, "quit\n", ""},
      {"ok", "agent", "s3cret", true, "user agent\npass s3cret\nquit\n", ""},
      {"bad-pass", "agent", "wrong", false, "user agent\npass wrong\n", "failed at PASS: -ERR bad password"},
      {"bad-greeting", "agent", "s3cret", false, "", "failed at greeting: -ERR go away"},
      // A "+" that never ends its line is no answer, however the rest goes.
      {"long-greeting", "agent", "s3cret", false, "",
       "failed at greeting: reply line longer than 4096 bytes without a line end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + std::string(" ") + c.user);
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    notifytest::Pop3Server pop(c.mode, out());
    // The SMTP server wants no login: POP-before-SMTP stands in for it.
    mailtest::SmtpServer smtp("clear", out());
    EmailSettings s = popSettingsFor(smtp.port, pop.port);
    s.user = c.user;
    s.password = c.password;
    testing::internal::CaptureStderr();
    EXPECT_EQ(NotifyEmailImpl::sendMail(s), c.delivered);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pop.transcript(), c.transcript);
    if (*c.failure == 0)
      EXPECT_EQ(errors, "");
    else
      EXPECT_NE(errors.find("KestrionNotify: e-mail not sent: POP-before-SMTP login at 127.0.0.1:" +
                            std::to_string(pop.port) + " " + c.failure),
                std::string::npos)
          << errors;
    auto env = envelopes();
    ASSERT_EQ(env.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_NE(env[0].find("auth 0"), std::string::npos);
    }
  }
}

using mailtest::Step;

const Step kHello{nullptr, {"220 ready\r\n"}};
const Step kEhlo{"EHLO ", {"250-test\r\n250 8BITMIME\r\n"}};

TEST_F(EmailDelivery, SilentPopServerIsBoundedByTheTimeLimit) {
  // A listener that accepts but never greets: in clear, and with SSL, where
  // the TLS handshake waits for it. Each case runs in a child of its own,
  // killed at twice the limit: a limit lost fails the case, not the run.
  constexpr uint32_t kLimitMs = 1000;
  const struct {
    int encryption;
    const char* step;
  } cases[] = {{0, "greeting"}, {1, "TLS handshake"}, {2, "greeting"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encryption);
    SilentListener listener;
    EmailSettings s = popSettingsFor(1, listener.port, c.encryption);
    s.popTimeoutMs = kLimitMs;
    const testsupport::BoundedRun run = testsupport::RunBounded(
        [&] { return timedDelivery(s, std::chrono::milliseconds(2 * kLimitMs)); }, 60000);
    ASSERT_TRUE(run.exitedCleanly) << "still waiting at twice the limit";
    const std::string errors = run.answer.substr(run.answer.find('\n') + 1);
    EXPECT_EQ(run.answer.substr(0, 2), "0 ") << run.answer;
    EXPECT_GE(std::stol(run.answer.substr(2)), long(kLimitMs) - 50) << run.answer;
    EXPECT_NE(errors.find(std::string(" failed at ") + c.step + ": no reply within 1000 ms"), std::string::npos)
        << errors;
  }
}

// A server that stops reading holds the connection for ever: a send still
// going after this long has no limit of its own.
constexpr std::chrono::milliseconds kHeldForEver{30000};

// The server's own measure of a client's wait on a server that stopped
// reading (from the last byte its queue took to the client's close): not
// before the limit, and well before twice it, each less a tenth for the
// server's own sampling.
static void expectStallWithinLimit(long stalledMs, uint32_t limitMs) {
  ::testing::Test::RecordProperty("server_saw_the_wait_ms", std::to_string(stalledMs));
  EXPECT_GE(stalledMs, long(limitMs - limitMs / 10)) << "the server saw the client give up that soon";
  EXPECT_LT(stalledMs, long(2 * limitMs - limitMs / 10)) << "the server saw the client wait that long";
}

// A server that breaks the connection in the middle of the message, or
// stops reading it: the line says so, never quoting the 354 before it.
// Each case in a child of its own; the wait on the server that stopped
// reading is the server's own measure.
TEST_F(EmailDelivery, ServerThatStopsInTheMessageIsTheReason) {
  constexpr uint32_t kLimitMs = 2000;
  Step dropping{"DATA", {"354 go\r\n"}};
  dropping.readThenClose = 300;
  Step stopping{"DATA", {"354 go\r\n"}};
  stopping.stopReading = true;
  const struct {
    const char* name;
    Step data;
    std::vector<std::string> failure;  // one of them
  } cases[] = {
      {"dropped", dropping,
       {"): the connection was reset by the server during DATA\n",
        "): the connection was closed by the server during DATA\n"}},
      {"stopped reading", stopping, {"): the server stopped reading: it took nothing for 2000 ms during DATA\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::BoundedRun run = testsupport::RunBounded(
        [&] {
          mailtest::ScriptedServer server({kHello, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}},
                                           c.data});
          EmailSettings s = settingsFor(server.port);
          s.address = "a@example.org";
          s.replyTimeoutMs = kLimitMs;
          s.bodyUtf8 = std::string(24u << 20, 'z');
          testing::internal::CaptureStderr();
          bool sent;
          {
            testsupport::StepWatchdog watchdog(kHeldForEver);
            sent = NotifyEmailImpl::sendMail(s);
          }
          const std::string errors = testing::internal::GetCapturedStderr();
          server.finish();
          return std::to_string(server.stalledMs()) + "\n" + std::to_string(sent) + errors;
        },
        60000);
    ASSERT_TRUE(run.exitedCleanly) << "the send was still blocked";
    const long stalledMs = std::stol(run.answer);
    run.answer.erase(0, run.answer.find('\n') + 1);
    if (c.data.stopReading) expectStallWithinLimit(stalledMs, kLimitMs);
    EXPECT_EQ(run.answer.substr(0, 1), "0");
    EXPECT_NE(run.answer.find(" failed at message (code "), std::string::npos) << run.answer;
    bool found = false;
    for (const std::string& f : c.failure) found = found || run.answer.find(f) != std::string::npos;
    EXPECT_TRUE(found) << run.answer;
    EXPECT_EQ(run.answer.find("354"), std::string::npos) << run.answer;
  }
}

// Port 0 with SSL is POP3S's own port, 995: in a network namespace of the
// child's own, where the test's server may take it.
TEST_F(EmailDelivery, PopPortZeroWithSslIsPop3s) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  const testsupport::BoundedRun run = testsupport::RunBounded([&]() -> std::string {
    const std::string why = testsupport::EnterPrivateNetworkNamespace();
    if (!why.empty()) return why;
    setenv("POP3_PORT", "995", 1);
    notifytest::Pop3Server pop("pop3s", out(), certs->pem("good"), certs->key("good"));
    EmailSettings s = popSettingsFor(1, 0, 1);
    s.user = "agent";
    s.password = "s3cret";
    testing::internal::CaptureStderr();
    const bool ok = NotifyEmailImpl::popBeforeSmtp(s);
    return std::to_string(ok) + " " + std::to_string(pop.port) + "\n" + pop.transcript() +
           testing::internal::GetCapturedStderr();
  });
  ASSERT_TRUE(run.finished) << run.answer;
  EXPECT_EQ(run.answer, "1 995\ntls user agent\ntls pass s3cret\ntls quit\n");
}

TEST_F(EmailDelivery, LongSubjectIsSentFoldedAndDecodesToTheOriginal) {
  mailtest::SmtpServer server("clear", out());
  EmailSettings s = settingsFor(server.port);
  s.address = "a@example.org";
  s.from = "agent@example.org";
  const std::string subject = "Sauvegarde « comptabilité » terminée — Résumé de l'exécution nocturne de l'équipe";
  s.subject = String::fromUtf8(subject);
  ASSERT_TRUE(NotifyEmailImpl::sendMail(s));
  auto mail = messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_NE(mail[0].find("?=\r\n =?UTF-8?Q?"), std::string::npos) << mail[0];
  EXPECT_EQ(mailtest::readFile(out() / "1.subject"), subject);

  // RFC 5322 2.1.1: a word that no header line of 998 octets holds is
  // refused with its line, and nothing reaches the server.
  mailtest::ScriptedServer silent({{nullptr, {"220 ready\r\n"}}});
  EmailSettings longWord = settingsFor(silent.port);
  longWord.address = "a@example.org";
  longWord.subject = String::fromUtf8(std::string(1000, 's'));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(NotifyEmailImpl::sendMail(longWord));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "KestrionNotify: e-mail to <a@example.org> through 127.0.0.1:" + std::to_string(silent.port) +
                " failed at header (code 14): the subject has a word too long for a header line, which holds at "
                "most 998 octets (RFC 5322)\n");
  EXPECT_EQ(silent.finish(), "");
}

TEST_F(EmailDelivery, CancelFailsTheDeliveryInProgress) {
  // A server that accepts and never answers: only the cancel ends the wait.
  SilentListener listener;

  NotifyEmailImpl way;
  way.settings().server = "127.0.0.1";
  way.settings().serverPort = listener.port;
  way.settings().address = "a@example.org";
  way.settings().endDataPauseMs = 0;
  way.settings().replyTimeoutMs = 60000;
  bool result = true;
  std::thread sender([&] { result = way.deliver(); });
  int peer = ::accept(listener.fd, nullptr, nullptr);
  way.cancel();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(way.state(), 2);
  ::close(peer);
}

// RFC 5321: the message is the server's from its 2xx after the final dot;
// a QUIT that then meets a closed connection or a refusal is a warning.
TEST_F(EmailDelivery, AcceptedMessageIsDeliveredWhateverQuitMeets) {
  const struct {
    const char* name;
    Step quit;
    std::string warning;
  } cases[] = {
      {"closed after the 250", {nullptr, {}, true}, "then failed at QUIT (code 4): the connection ended without a reply"},
      {"QUIT answered 500", {"QUIT", {"500 5.5.1 what\r\n"}}, "then failed at QUIT (code 17): 500 5.5.1 what"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::ScriptedServer server({kHello,
                                     kEhlo,
                                     {"MAIL FROM:", {"250 ok\r\n"}},
                                     {"RCPT TO:", {"250 ok\r\n"}},
                                     {"DATA", {"354 go\r\n"}},
                                     {".", {"250 2.0.0 queued as 12345\r\n"}, c.quit.expect == nullptr},
                                     c.quit});
    EmailSettings s = settingsFor(server.port);
    s.address = "a@example.org";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(NotifyEmailImpl::sendMail(s));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "KestrionNotify: e-mail to <a@example.org> through 127.0.0.1:" + std::to_string(server.port) +
                          " was accepted by the server (delivered), " + c.warning + "\n");
    server.finish();
  }
}

// A refused EHLO and HELO, MAIL FROM, RCPT TO, DATA or message still ends
// with QUIT, and the connection stays open for it. A 421 is the server
// closing: nothing more is said, and the line carries its text.
TEST_F(EmailDelivery, RefusalsEndWithQuit) {
  const Step quit{"QUIT", {"221 bye\r\n"}};
  const struct {
    const char* name;
    std::vector<Step> script;
    const char* failure;
    const char* last = "QUIT\r\n";  // the client's last line
  } cases[] = {
      {"EHLO and HELO",
       {kHello, {"EHLO ", {"550 5.7.1 not a fully qualified name\r\n"}}, {"HELO ", {"550 5.7.1 nor this\r\n"}}, quit},
       "failed at HELO (code 5): 550 5.7.1 nor this"},
      {"421 to EHLO",
       {kHello, {"EHLO ", {"421 4.3.2 Service shutting down\r\n"}, true}},
       "failed at EHLO (code 5): 421 4.3.2 Service shutting down",
       "EHLO "},
      {"MAIL FROM", {kHello, kEhlo, {"MAIL FROM:", {"550 5.7.1 not you\r\n"}}, quit}, "failed at MAIL FROM (code 8): 550"},
      {"RCPT TO",
       {kHello, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"550 5.1.1 no such user\r\n"}}, quit},
       "failed at RCPT TO (code 15): 550"},
      {"DATA",
       {kHello, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}, {"DATA", {"554 5.5.1 no\r\n"}},
        quit},
       "failed at DATA (code 10): 554"},
      {"the message",
       {kHello, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}, {"DATA", {"354 go\r\n"}},
        {".", {"554 5.7.1 spam\r\n"}}, quit},
       "failed at end of data (code 9): 554"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::ScriptedServer server(c.script);
    EmailSettings s = settingsFor(server.port);
    s.address = "a@example.org";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NotifyEmailImpl::sendMail(s));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(c.failure), std::string::npos) << errors;
    const std::string wire = server.finish();
    EXPECT_TRUE(server.unexpected.empty()) << ::testing::PrintToString(server.unexpected);
    const size_t lastLine = wire.rfind("\r\n", wire.size() - 3);
    EXPECT_EQ(wire.substr(lastLine == std::string::npos ? 0 : lastLine + 2, std::strlen(c.last)), c.last)
        << wire.substr(wire.size() > 200 ? wire.size() - 200 : 0);
  }
}

// POP-before-SMTP takes the way's encryption: STLS for "tls" (and for
// "tls-if-possible" where the server takes it), POP3S for "ssl". The user
// name and password never go in clear unless the settings say "none".
TEST_F(EmailDelivery, PopBeforeSmtpFollowsTheEncryption) {
  const struct {
    const char* name;
    const char* mode;
    int encryption;
    bool delivered;
    const char* transcript;
    const char* failure;
  } cases[] = {
      {"tls over STLS", "stls", 2, true, "STLS\ntls user agent\ntls pass s3cret\ntls quit\n", ""},
      {"tls-if-possible over STLS", "stls", 3, true, "STLS\ntls user agent\ntls pass s3cret\ntls quit\n", ""},
      {"ssl, POP3S", "pop3s", 1, true, "tls user agent\ntls pass s3cret\ntls quit\n", ""},
      // A server left after its refusal hears QUIT first.
      {"tls, no STLS", "ok", 2, false, "STLS\nquit\n", "failed at STLS: the server refused STLS (-ERR not here), and the settings ask for TLS"},
      {"tls-if-possible, no STLS", "ok", 3, false, "STLS\nquit\n",
       "failed at USER: the server refused STLS (-ERR not here): the user name and password are not sent without encryption"},
      {"none", "stls", 0, true, "user agent\npass s3cret\nquit\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    notifytest::Pop3Server pop(c.mode, out(), certs->pem("good"), certs->key("good"));
    const char* smtpMode = c.encryption == 0 ? "clear" : c.encryption == 1 ? "ssl" : "starttls";
    const bool clear = c.encryption == 0;
    mailtest::SmtpServer smtp(smtpMode, out(), clear ? "" : certs->pem("good"), clear ? "" : certs->key("good"));
    EmailSettings s = popSettingsFor(smtp.port, pop.port, c.encryption);
    s.user = "agent";
    s.password = "s3cret";
    testing::internal::CaptureStderr();
    EXPECT_EQ(NotifyEmailImpl::sendMail(s), c.delivered);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pop.transcript(), c.transcript);
    EXPECT_EQ(envelopes().size(), c.delivered ? 1u : 0u);
    if (*c.failure == 0)
      EXPECT_EQ(errors, "");
    else
      EXPECT_EQ(errors, "KestrionNotify: e-mail not sent: POP-before-SMTP login at 127.0.0.1:" +
                            std::to_string(pop.port) + " " + c.failure + "\n");
  }
}

// A TLS failure on the POP leg names OpenSSL's reason; a POP3S server met
// in clear (or a clear one met with SSL) says so at once.
TEST_F(EmailDelivery, PopTlsFailuresSayWhy) {
  const struct {
    const char* name;
    const char* mode;
    const char* cert;
    int encryption;
    const char* failure;
  } cases[] = {
      {"a certificate of another name", "pop3s", "wrong", 1,
       "failed at TLS handshake: The server's certificate is not trusted: IP address mismatch"},
      {"STLS to a certificate of another name", "stls", "wrong", 2,
       "failed at TLS handshake: The server's certificate is not trusted: IP address mismatch"},
      // OpenSSL reads the clear greeting as a record header.
      {"SSL to a server in clear", "ok", "good", 1, "failed at TLS handshake: wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifytest::Pop3Server pop(c.mode, out(), certs->pem(c.cert), certs->key(c.cert));
    EmailSettings s = popSettingsFor(1, pop.port, c.encryption);
    s.user = "agent";
    s.password = "s3cret";
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(NotifyEmailImpl::popBeforeSmtp(s));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "KestrionNotify: e-mail not sent: POP-before-SMTP login at 127.0.0.1:" +
                          std::to_string(pop.port) + " " + c.failure + "\n");
    // Said at once, not after the wait for a reply.
    EXPECT_LT(took, std::chrono::milliseconds(s.popTimeoutMs)) << errors;
    EXPECT_EQ(pop.transcript().find("s3cret"), std::string::npos);
  }
}

// A TLS record header that announces a whole record, then its bytes one at
// a time every 200 ms: each read of the handshake brings something well
// within the limit, and the handshake never ends on its own.
Step tricklingHandshake() {
  Step step{nullptr, {"\x16", "\x03", "\x03", "\x40", "\x00"}};
  for (int i = 0; i < 200; ++i) step.reply.push_back(std::string(1, char('a' + i % 26)));
  step.pieceGapMs = 200;
  // Only once the client has begun its handshake: bytes sent before it would
  // come after the reply to STLS or STARTTLS, which the client refuses.
  step.readFirst = 5;
  return step;
}

// A POP greeting of a byte every 200 ms that never ends its line.
Step tricklingGreeting() {
  Step step{nullptr, {"+"}};
  for (int i = 0; i < 200; ++i) step.reply.push_back("O");
  step.pieceGapMs = 200;
  return step;
}

// Every TLS handshake of the agent (POP3S, STLS, SSL, STARTTLS), and the
// POP greeting, ends at one deadline from its start, however the server
// trickles it: the line gives the limit, as every step's does, and it is
// the time taken. Each case in a child of its own,
// killed at three times the limit.
TEST_F(EmailDelivery, TlsHandshakesEndAtOneDeadlineHoweverTheServerTrickles) {
  constexpr uint32_t kLimitMs = 1000;
  const struct {
    const char* name;
    bool pop;
    int encryption;
    std::vector<Step> script;
    const char* failure;
  } cases[] = {
      {"POP3S", true, 1, {tricklingHandshake()}, " failed at TLS handshake: no reply within 1000 ms\n"},
      {"POP STLS", true, 2,
       {{nullptr, {"+OK ready\r\n"}}, {"STLS", {"+OK begin TLS\r\n"}}, tricklingHandshake()},
       " failed at TLS handshake: no reply within 1000 ms\n"},
      {"POP greeting", true, 0, {tricklingGreeting()}, " failed at greeting: no reply within 1000 ms, received: +OO"},
      {"SMTP over SSL", false, 1, {tricklingHandshake()},
       " failed at TLS handshake (code 3): no reply within 1000 ms\n"},
      {"SMTP STARTTLS", false, 2,
       {kHello, kEhlo, {"STARTTLS", {"220 go ahead\r\n"}}, tricklingHandshake()},
       " failed at TLS handshake (code 3): no reply within 1000 ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::BoundedRun run = testsupport::RunBounded(
        [&] {
          mailtest::ScriptedServer server(c.script);
          EmailSettings s = c.pop ? popSettingsFor(1, server.port, c.encryption) : settingsFor(server.port, c.encryption);
          s.address = "a@example.org";
          s.popTimeoutMs = kLimitMs;
          s.replyTimeoutMs = kLimitMs;
          return timedDelivery(s, std::chrono::milliseconds(3 * kLimitMs));
        },
        60000);
    if (!run.exitedCleanly) {
      ADD_FAILURE() << "still in the handshake at three times its limit";
      continue;
    }
    EXPECT_EQ(run.answer.substr(0, 2), "0 ") << run.answer;
    EXPECT_GE(std::stol(run.answer.substr(2)), long(kLimitMs) - 50) << run.answer;
    EXPECT_NE(run.answer.find(c.failure), std::string::npos) << run.answer;
  }
}

// A server's text in a line never carries a control character raw: C0,
// DEL and C1 (U+009B is CSI to a terminal, U+0085 a line end) are blanks,
// from an SMTP reply and a POP reply alike.
TEST_F(EmailDelivery, ServerTextInALineShowsNoControlCharacter) {
  const std::string hostile = "\xC2\x9B" "2Jgone\xC2\x85" "now\x1B[0m\x7F" "end\xC2\x80\xC2\x9F|\xC2\xA0|";
  const std::string shown = " 2Jgone now [0m end  |\xC2\xA0|";
  const struct {
    const char* name;
    bool pop;
    std::vector<Step> script;
    std::string failure;
  } cases[] = {
      {"SMTP", false, {kHello, kEhlo, {"MAIL FROM:", {"550 " + hostile + "\r\n"}}, {"QUIT", {"221 bye\r\n"}}},
       "failed at MAIL FROM (code 8): 550 " + shown + "\n"},
      {"POP", true, {{nullptr, {"-ERR " + hostile + "\r\n"}}}, "failed at greeting: -ERR " + shown + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::ScriptedServer server(c.script);
    EmailSettings s = c.pop ? popSettingsFor(1, server.port) : settingsFor(server.port);
    s.address = "a@example.org";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NotifyEmailImpl::sendMail(s));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(c.failure), std::string::npos) << errors;
    for (size_t i = 0; i + 1 < errors.size(); ++i)
      EXPECT_FALSE(errors[i] == '\xC2' && uint8_t(errors[i + 1]) >= 0x80 && uint8_t(errors[i + 1]) <= 0x9F)
          << "a C1 control at " << i << ": " << errors;
  }
}

// The POP reply line limit (4096 bytes, its CR LF included) holds however
// the bytes arrive: a longer line that comes in two pieces is refused as one
// that comes whole would be.
TEST_F(EmailDelivery, PopReplyLineLimitHoldsHoweverTheBytesArrive) {
  const struct {
    const char* name;
    std::vector<std::string> greeting;
    bool taken;
  } cases[] = {
      {"4096 bytes at once", {"+" + std::string(4093, 'O') + "\r\n"}, true},
      {"4096 bytes in two pieces", {"+" + std::string(2000, 'O'), std::string(2093, 'O') + "\r\n"}, true},
      {"4097 bytes in two pieces", {"+" + std::string(3000, 'O'), std::string(1094, 'O') + "\r\n"}, false},
      {"4098 bytes in two pieces", {"+" + std::string(3000, 'O'), std::string(1095, 'O') + "\r\n"}, false},
      {"4103 bytes in two pieces", {"+" + std::string(3000, 'O'), std::string(1100, 'O') + "\r\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step greeting{nullptr, c.greeting};
    greeting.pieceGapMs = 50;
    mailtest::ScriptedServer server({greeting, {"quit", {"+OK bye\r\n"}}});
    EmailSettings s = popSettingsFor(1, server.port);
    testing::internal::CaptureStderr();
    EXPECT_EQ(NotifyEmailImpl::popBeforeSmtp(s), c.taken);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.taken)
      EXPECT_EQ(errors, "");
    else
      EXPECT_NE(errors.find("failed at greeting: reply line longer than 4096 bytes"), std::string::npos) << errors;
  }
}

// A server that stops reading the message of the first of several
// recipients: the others fail at once with the same reason, not after a
// connection and a wait of their own each (the server takes one connection;
// another would wait for its greeting). In a child of its own; the wait is
// the server's own measure.
TEST_F(EmailDelivery, ServerThatStopsReadingFailsTheOtherRecipientsAtOnce) {
  constexpr uint32_t kLimitMs = 2000;
  testsupport::BoundedRun run = testsupport::RunBounded(
      [&] {
        Step stopping{"DATA", {"354 go\r\n"}};
        stopping.stopReading = true;
        mailtest::ScriptedServer server(
            {kHello, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}, stopping});
        EmailSettings s = settingsFor(server.port);
        s.address = "a@example.org;b@example.org;c@example.org";
        s.replyTimeoutMs = kLimitMs;
        s.bodyUtf8 = std::string(24u << 20, 'z');
        const std::string answer = timedDelivery(s, kHeldForEver);
        server.finish();
        return std::to_string(server.stalledMs()) + "\n" + answer;
      },
      60000);
  ASSERT_TRUE(run.exitedCleanly) << "still sending";
  const long stalledMs = std::stol(run.answer);
  run.answer.erase(0, run.answer.find('\n') + 1);
  expectStallWithinLimit(stalledMs, kLimitMs);
  EXPECT_EQ(run.answer.substr(0, 2), "0 ") << run.answer;
  for (const char* recipient : {"a", "b", "c"})
    EXPECT_NE(run.answer.find(std::string("e-mail to <") + recipient + "@example.org> through 127.0.0.1:"),
              std::string::npos)
        << run.answer;
  const std::string reason = "): the server stopped reading: it took nothing for 2000 ms during DATA\n";
  size_t count = 0;
  for (size_t at = 0; (at = run.answer.find(reason, at)) != std::string::npos; at += reason.size()) ++count;
  EXPECT_EQ(count, 3u) << run.answer;
}

// A certificate no trusted authority signs (self-signed, or of an authority
// not in the store) is taken on first use with one line that names the
// server, the reason and its SHA-256 fingerprint, over SMTP and POP alike;
// the next connection meets the remembered one and says nothing.
TEST_F(EmailDelivery, CertificateTakenOnFirstUseIsSaid) {
  const struct {
    const char* name;
    bool pop;
    const char* mode;
    int encryption;
    const char* cert;
    bool caInStore;
    const char* reason;
  } cases[] = {
      {"SMTP over SSL, self-signed", false, "ssl", 1, "self1", true, "self-signed certificate"},
      {"SMTP STARTTLS, an authority not in the store", false, "starttls", 2, "good", false,
       "unable to get local issuer certificate"},
      {"POP STLS, self-signed", true, "stls", 2, "self2", true, "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.caInStore ? certs->pem("ca").c_str() : (home.path() / "none.pem").c_str(), 1);
    std::unique_ptr<notifytest::Pop3Server> pop;
    std::unique_ptr<mailtest::SmtpServer> smtp;
    if (c.pop) {
      pop = std::make_unique<notifytest::Pop3Server>(c.mode, out(), certs->pem(c.cert), certs->key(c.cert));
      // The mail itself goes to a server whose certificate the store vouches for.
      smtp = std::make_unique<mailtest::SmtpServer>("starttls", out(), certs->pem("good"), certs->key("good"));
    } else {
      smtp = std::make_unique<mailtest::SmtpServer>(c.mode, out(), certs->pem(c.cert), certs->key(c.cert),
                                                    "agent:s3cret");
    }
    EmailSettings s = c.pop ? popSettingsFor(smtp->port, pop->port, c.encryption) : settingsFor(smtp->port, c.encryption);
    s.address = "a@example.org";
    s.user = "agent";
    s.password = "s3cret";
    const std::string server = "127.0.0.1:" + std::to_string(c.pop ? pop->port : smtp->port);
    const std::string line = "KestrionNotify: the certificate of " + server + " is signed by no trusted authority (" +
                             c.reason + "); it was taken on first use and is now remembered: SHA-256 fingerprint " +
                             mailtest::sha256FingerprintOf(certs->pem(c.cert)) + "\n";
    for (const char* round : {"first contact", "the remembered one again"}) {
      SCOPED_TRACE(round);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(NotifyEmailImpl::sendMail(s));
      const std::string errors = testing::internal::GetCapturedStderr();
      EXPECT_EQ(errors, std::string(round) == "first contact" ? line : "");
    }
  }
  setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
}

// The line names the port the session used: 0 is 25; a port out of range
// (set by a caller, not the settings, which refuse it) is said, never
// taken modulo 65536.
TEST_F(EmailDelivery, LinesNameThePortUsed) {
  const struct {
    int port;
    const char* said;
  } cases[] = {
      {0, "KestrionNotify: e-mail to <a@example.org> through no-such-host.invalid:25 failed at connect (code 2)"},
      {65535, "KestrionNotify: e-mail to <a@example.org> through no-such-host.invalid:65535 failed at connect (code 2)"},
      {65536, "KestrionNotify: e-mail not sent: 65536 is not a port (1 to 65535)\n"},
      {65561, "KestrionNotify: e-mail not sent: 65561 is not a port (1 to 65535)\n"},
      {-1, "KestrionNotify: e-mail not sent: -1 is not a port (1 to 65535)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EmailSettings s = settingsFor(0);
    s.server = "no-such-host.invalid";
    s.serverPort = c.port;
    s.address = "a@example.org";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NotifyEmailImpl::sendMail(s));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind(c.said, 0), 0u) << errors;
  }
}

} // namespace

namespace {

const std::string kLongWordSender = std::string(1000, 'w') + " <agent@example.org>";

// `from` and each entry of `address` are mailboxes: the envelope gets the
// bare address, the header the mailbox as written. A value that is none is
// refused before any connection, with a line that names the setting.
TEST_F(EmailDelivery, SettingsAreMailboxes) {
  mailtest::SmtpServer server("clear", out());
  EmailSettings s = settingsFor(server.port);
  s.from = "Backup Agent <agent@example.org>";
  s.address = "\"Ops, Backup\" <ops@example.org>; OpsTeam <team@example.org>;Jörg Müller <j@example.org>";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(NotifyEmailImpl::sendMail(s));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto env = envelopes();
  ASSERT_EQ(env.size(), 3u);
  const char* const to[] = {"ops@example.org", "team@example.org", "j@example.org"};
  const char* const header[] = {"To: \"Ops, Backup\" <ops@example.org>\r\n", "To: OpsTeam <team@example.org>\r\n",
                                "To: =?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <j@example.org>\r\n"};
  auto mail = messages();
  ASSERT_EQ(mail.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(env[i].substr(0, env[i].find("\ntls")), std::string("from agent@example.org\nto ") + to[i]);
    EXPECT_NE(mail[i].find("From: Backup Agent <agent@example.org>\r\n"), std::string::npos) << mail[i];
    EXPECT_NE(mail[i].find(header[i]), std::string::npos) << mail[i];
  }

  const struct {
    const char* name;
    const char* from;
    const char* address;
    std::vector<std::string> lines;  // on standard error, in order
    size_t delivered;
  } refused[] = {
      {"a sender without brackets", "Backup Agent agent@example.org", "ops@example.org",
       {"KestrionNotify: e-mail not sent: from=\"Backup Agent agent@example.org\" is not a mailbox (a display name "
        "needs the address in angle brackets (Name <name@example.org>)): write an address such as name@example.org, or "
        "a name and the address in angle brackets such as Backup Agent <name@example.org>\n"},
       0},
      {"one recipient unclosed", "", "OpsTeam <ops@example.org; b@example.org",
       {"KestrionNotify: e-mail not sent to one recipient: address=\"OpsTeam <ops@example.org; b@example.org\" is not "
        "a mailbox (the \"<\" is not closed by \">\"): write an address such as name@example.org, or a name and the "
        "address in angle brackets such as Backup Agent <name@example.org>\n"},
       0},
      // RFC 5322 2.1.1: no header line holds a word of 1000 characters.
      {"a sender's name no header line holds", kLongWordSender.c_str(), "ops@example.org",
       {"KestrionNotify: e-mail not sent: from=\"" + std::string(300, 'w') + "...\" is not a mailbox (its display name "
        "has a word too long for a header line, which holds at most 998 octets (RFC 5322): put blanks between its "
        "words): write an address such as name@example.org, or a name and the address in angle brackets such as "
        "Backup Agent <name@example.org>\n"},
       0},
      // RFC 5321: no TAB in MAIL FROM or RCPT TO, quoted or not.
      {"a TAB in a quoted local part", "\"a\tb\"@example.org", "ops@example.org",
       {"KestrionNotify: e-mail not sent: from=\"\"a b\"@example.org\" is not a mailbox (the part before the \"@\" "
        "holds a TAB, which no address may hold): write an address such as name@example.org, or a name and the "
        "address in angle brackets such as Backup Agent <name@example.org>\n"},
       0},
      {"one of two recipients", "", "OpsTeam ops@example.org; b@example.org",
       {"KestrionNotify: e-mail not sent to one recipient: address=\"OpsTeam ops@example.org\" is not a mailbox (a "
        "display name needs the address in angle brackets (Name <name@example.org>)): write an address such as "
        "name@example.org, or a name and the address in angle brackets such as Backup Agent <name@example.org>\n"},
       1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    mailtest::ScriptedServer silent({{nullptr, {"220 ready\r\n"}}});
    EmailSettings bad = settingsFor(c.delivered != 0 ? server.port : silent.port);
    bad.from = c.from;
    bad.address = c.address;
    const size_t before = envelopes().size();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NotifyEmailImpl::sendMail(bad));
    std::string errors = testing::internal::GetCapturedStderr();
    std::string expected;
    for (const std::string& line : c.lines) expected += line;
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(envelopes().size(), before + c.delivered);
    // Nothing reached the server before the refusal.
    EXPECT_EQ(silent.finish(), "");
  }
}

} // namespace

namespace {

// A 421 is the server closing (RFC 5321 3.8), at whatever step: the line
// carries its text, and nothing more goes to it, not even where TLS is only
// wished for and the session would otherwise go on without it.
TEST_F(EmailDelivery, ClosingServerEndsTheSessionAtAnyStep) {
  const Step closing{nullptr, {"421 4.3.2 Service shutting down\r\n"}, true};
  const Step ehloTls{"EHLO ", {"250-test\r\n250 STARTTLS\r\n"}};
  auto at = [&](const char* command) {
    Step step = closing;
    step.expect = command;
    return step;
  };
  const struct {
    const char* name;
    int encryption;
    std::vector<Step> script;
    const char* failure;
    const char* last;  // how the client's last line begins
  } cases[] = {
      {"STARTTLS, TLS if possible", 3, {kHello, ehloTls, at("STARTTLS")}, "failed at STARTTLS (code 5): ", "STARTTLS"},
      {"STARTTLS, TLS required", 2, {kHello, ehloTls, at("STARTTLS")}, "failed at STARTTLS (code 5): ", "STARTTLS"},
      {"MAIL FROM", 0, {kHello, kEhlo, at("MAIL FROM:")}, "failed at MAIL FROM (code 8): ", "MAIL FROM:"},
      {"RCPT TO", 0, {kHello, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, at("RCPT TO:")}, "failed at RCPT TO (code 15): ",
       "RCPT TO:"},
      {"DATA", 0, {kHello, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}, at("DATA")},
       "failed at DATA (code 10): ", "DATA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::ScriptedServer server(c.script);
    EmailSettings s = settingsFor(server.port, c.encryption);
    s.address = "a@example.org";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NotifyEmailImpl::sendMail(s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "KestrionNotify: e-mail to <a@example.org> through 127.0.0.1:" +
                                                          std::to_string(server.port) + " " + c.failure +
                                                          "421 4.3.2 Service shutting down\n");
    const std::string wire = server.finish();
    EXPECT_TRUE(server.unexpected.empty()) << ::testing::PrintToString(server.unexpected);
    const size_t lastLine = wire.rfind("\r\n", wire.size() - 3);
    EXPECT_EQ(wire.substr(lastLine == std::string::npos ? 0 : lastLine + 2, std::strlen(c.last)), c.last) << wire;
  }
}

} // namespace
