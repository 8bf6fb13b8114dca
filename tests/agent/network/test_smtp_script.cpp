// The SMTP session against a scripted server on loopback, for reply shapes,
// refusals, time-outs and the safe forms.
#include "ScriptedServer.h"

#include "agent/network/SMTPSession.h"
#include "support/Bounded.h"
#include "support/StepWatchdog.h"

#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using mailtest::ScriptedServer;
using mailtest::Step;

const Step kGreeting{nullptr, {"220 ready\r\n"}};
const Step kEhlo{"EHLO ", {"250-test\r\n", "250-AUTH LOGIN\r\n250 ", "HELP\r\n"}};

void prepare(SMTPSession& session) {
  session.setEndDataPause(0);
  session.setReplyTimeout(5000);
  ASSERT_EQ(session.setSenderAndSubject("<me@example.org>", "S"), 0);
  ASSERT_EQ(session.addRecipient(Smtp::RecipientTo, "<to@example.org>"), 0);
}

TEST(SmtpReplyReader, FindsTheLastLine) {
  const struct {
    std::string text;
    bool found;
    uint32_t code;
  } cases[] = {
      {"250 ok\r\n", true, 250},
      {"354\r\n", true, 354},
      {"250-a\r\n250-b\r\n250 c\r\n", true, 250},
      {"250-a\r\n250-b\r\n", false, 0},
      {"250 no line end", false, 0},
      {"hello\r\n220 x\r\n", true, 220},
      {"99999999999999999999 x\r\n", true, UINT32_MAX},
      {"\r\n\r\n", false, 0},
  };
  for (const auto& c : cases) {
    size_t scanned = 0;
    uint32_t code = 0;
    EXPECT_EQ(Smtp::findReplyEnd(c.text, scanned, code), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(code, c.code) << c.text;
    }
  }
}

TEST(SmtpScript, FullSessionWireBytes) {
  ScriptedServer server({kGreeting,
                         kEhlo,
                         {"MAIL FROM:<me@example.org>", {"250 ok\r\n"}},
                         {"RCPT TO:<to@example.org>", {"250 ok\r\n"}},
                         {"RCPT TO:<bcc@example.org>", {"550 no such user\r\n"}},
                         {"DATA", {"354\r\n"}},
                         {nullptr, {}}});
  SMTPSession session;
  prepare(session);
  ASSERT_EQ(session.addRecipient(Smtp::RecipientBcc, "<bcc@example.org>"), 0);
  session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
  ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
  EXPECT_EQ(session.lastReplyCode(), 250u);
  EXPECT_EQ(session.lastReplyText(), "250-test\r\n250-AUTH LOGIN\r\n250 HELP\r\n");
  // A refused recipient is kept as the result, the envelope goes on.
  EXPECT_EQ(session.sendEnvelope(), 0);
  EXPECT_EQ(session.resultCode(), Smtp::kRecipientRefused);
  ASSERT_EQ(session.sendHeaders(), 0);
  ASSERT_EQ(session.writeHeader(), 0);
  const std::string body = ".\n..x\nlast";
  ASSERT_EQ(session.sendBodyData(body.data(), uint32_t(body.size())), 0);
  // The end of data has no reply in this script: the wait runs out.
  session.setReplyTimeout(200);
  EXPECT_EQ(session.endData(), Smtp::kNoReply);
  EXPECT_TRUE(server.unexpected.empty());
  const std::string& wire = server.received;
  EXPECT_NE(wire.find("\r\n\r\n..\r\n...x\r\nlast\r\n.\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("bcc@example.org>\r\n", wire.find("DATA")), std::string::npos);
}

// The unencoded body: every line break becomes CR LF (a CR LF split
// between two calls stays one), a line that begins with "." gets one more,
// counted across calls, and lines longer than a send block keep every byte.
TEST(SmtpScript, BodyLineBreaksAndDotsAcrossCallsAndBlocks) {
  const std::string longA(70000, 'A'), longB(150000, 'B');
  const struct {
    std::vector<std::string> pieces;
    std::string wireTail;  // the body as sent, then the end-of-data mark
  } cases[] = {
      {{"a\r\nb\rc\nd"}, "a\r\nb\r\nc\r\nd\r\n.\r\n"},
      {{"a\r\r\nb\n"}, "a\r\n\r\nb\r\n.\r\n"},
      {{"x\r", "\n.y"}, "x\r\n..y\r\n.\r\n"},
      {{"line\n", ".dot", "\n..two", "."}, "line\r\n..dot\r\n...two.\r\n.\r\n"},
      {{"\n\n.\n"}, "\r\n\r\n..\r\n.\r\n"},
      {{longA + "\n." + longB, "\n.", "z"}, longA + "\r\n.." + longB + "\r\n..z\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server({kGreeting,
                           kEhlo,
                           {"MAIL FROM:", {"250 ok\r\n"}},
                           {"RCPT TO:", {"250 ok\r\n"}},
                           {"DATA", {"354 go\r\n"}},
                           {nullptr, {}}});
    SMTPSession session;
    prepare(session);
    session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
    ASSERT_EQ(session.sendEnvelope(), 0);
    ASSERT_EQ(session.writeHeader(), 0);
    for (const std::string& piece : c.pieces)
      ASSERT_EQ(session.sendBodyData(piece.data(), uint32_t(piece.size())), 0);
    session.setReplyTimeout(200);
    EXPECT_EQ(session.endData(), Smtp::kNoReply);
    const std::string& wire = server.received;
    const std::string tail = "\r\n\r\n" + c.wireTail;
    ASSERT_GE(wire.size(), tail.size());
    EXPECT_EQ(wire.compare(wire.size() - tail.size(), tail.size(), tail), 0)
        << wire.substr(wire.size() > 400 ? wire.size() - 400 : 0);
  }
}

// RFC 1870: the limit the EHLO reply offers, and MAIL FROM's SIZE, which is
// the bytes sent after DATA up to the end mark, without the added dots.
TEST(SmtpScript, SizeIsOfferedAndAnnouncedAsTheMessageBytes) {
  const std::string longLine(3000, 'q');
  const struct {
    const char* name;
    std::string ehlo;  // the EHLO reply's last line
    bool offered;
    uint64_t limit;
    int32_t transfer;
    std::string body;
  } cases[] = {
      {"8bit, bare breaks, no last break", "250 SIZE 10240000\r\n", true, 10240000, Transfer8Bit, "a\r\nb\rc\nd"},
      {"8bit, dots at line starts", "250 size 5000\r\n", true, 5000, Transfer8Bit, ".x\n..y\r\n"},
      {"quoted-printable", "250 SIZE\r\n", true, 0, TransferQuotedPrintable,
       std::string("nul\0 esc\x1b tab\t\n. ", 18) + longLine + "\r\nend"},
      {"base64", "250 SIZE 0\r\n", true, 0, TransferBase64, longLine + "xy"},
      {"not offered", "250 HELP\r\n", false, 0, Transfer8Bit, "text\n"},
      // A keyword that only begins with SIZE is another extension.
      {"SIZEX is not SIZE", "250 SIZEX 5000\r\n", false, 0, Transfer8Bit, "text\n"},
      {"SIZEX alone is not SIZE", "250 SIZEX\r\n", false, 0, Transfer8Bit, "text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({kGreeting,
                           {"EHLO ", {"250-test\r\n250-8BITMIME\r\n" + c.ehlo}},
                           {"MAIL FROM:", {"250 ok\r\n"}},
                           {"RCPT TO:", {"250 ok\r\n"}},
                           {"DATA", {"354 go\r\n"}},
                           {nullptr, {}}});
    SMTPSession session;
    prepare(session);
    session.addPart(nullptr, "text", "plain", c.transfer, "utf-8", nullptr);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
    EXPECT_EQ(session.sizeOffered(), c.offered);
    EXPECT_EQ(session.sizeLimit(), c.limit);
    const uint64_t size = session.messageSize(c.body.data(), uint32_t(c.body.size()));
    session.setMessageSize(size);
    ASSERT_EQ(session.sendEnvelope(), 0);
    ASSERT_EQ(session.sendHeaders(), 0);
    ASSERT_EQ(session.writeHeader(), 0);
    ASSERT_EQ(session.sendBodyData(c.body.data(), uint32_t(c.body.size())), 0);
    session.setReplyTimeout(200);
    EXPECT_EQ(session.endData(), Smtp::kNoReply);
    const std::string& wire = server.received;
    // The server offers 8BITMIME: an 8bit body is announced (RFC 6152).
    const std::string mailFrom = "MAIL FROM:<me@example.org>" +
                                 std::string(c.transfer == Transfer8Bit ? " BODY=8BITMIME" : "") +
                                 (c.offered ? " SIZE=" + std::to_string(size) : std::string()) + "\r\n";
    EXPECT_NE(wire.find(mailFrom), std::string::npos) << wire.substr(0, 300);
    // The message: after the DATA line, up to the end mark, unstuffed.
    const size_t start = wire.find("DATA\r\n") + 6;
    ASSERT_GE(wire.size(), start + 3);
    ASSERT_EQ(wire.compare(wire.size() - 3, 3, ".\r\n"), 0);
    std::string message = wire.substr(start, wire.size() - 3 - start);
    for (size_t at = 0; (at = message.find("\r\n..", at)) != std::string::npos;) message.erase(at + 2, 1), at += 3;
    EXPECT_EQ(size, message.size()) << message.substr(0, 300);
  }
}

TEST(SmtpScript, MultipartBodyIsClosedBeforeTheEndOfData) {
  ScriptedServer server({kGreeting,
                         kEhlo,
                         {"MAIL FROM:", {"250 ok\r\n"}},
                         {"RCPT TO:", {"250 ok\r\n"}},
                         {"DATA", {"354 go\r\n"}},
                         {nullptr, {}}});
  SMTPSession session;
  prepare(session);
  MIMEPart* root = session.addPart(nullptr, "multipart", "mixed", Transfer7Bit, nullptr, nullptr);
  MIMEPart* inner = session.addPart(root, "multipart", "alternative", Transfer7Bit, nullptr, nullptr);
  session.addPart(inner, "text", "plain", Transfer8Bit, "utf-8", nullptr);
  ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
  ASSERT_EQ(session.sendEnvelope(), 0);
  ASSERT_EQ(session.writeHeader(), 0);
  ASSERT_EQ(session.sendBodyData("body", 4), 0);
  session.setReplyTimeout(200);
  EXPECT_EQ(session.endData(), Smtp::kNoReply);
  const std::string b = "----_=_Nextpart__000_000007DA.3B95D19_";
  EXPECT_NE(server.received.find("\r\n--" + b + "2\r\nContent-Type: text/plain;"), std::string::npos);
  const std::string tail = "body\r\n--" + b + "2--\r\n\r\n--" + b + "1--\r\n.\r\n";
  ASSERT_GE(server.received.size(), tail.size());
  EXPECT_EQ(server.received.substr(server.received.size() - tail.size()), tail) << server.received;
}

TEST(SmtpScript, SilentServerTimesOut) {
  ScriptedServer server({kGreeting, {"EHLO ", {}}});
  SMTPSession session;
  prepare(session);
  session.setReplyTimeout(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), Smtp::kRefused);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(session.resultCode(), Smtp::kNoReply);
  EXPECT_TRUE(session.timedOut());
  EXPECT_EQ(session.timeLimit(), 200u);
  EXPECT_EQ(session.failedStep(), "EHLO");
  EXPECT_GE(took.count(), 150);
  EXPECT_LT(took.count(), 5000);
}

TEST(SmtpScript, CancelEventEndsTheWait) {
  ScriptedServer server({kGreeting, {"EHLO ", {}}});
  SMTPSession session;
  prepare(session);
  session.setReplyTimeout(60000);
  Common::Event cancel(true, false);
  session.setCancelEvent(&cancel);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.set();
  });
  EXPECT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), Smtp::kRefused);
  EXPECT_EQ(session.resultCode(), Smtp::kNoReply);
  later.join();
}

TEST(SmtpScript, SilentHandshakeTimesOut) {
  // The server takes the connection (and the client's hello of TLS) but never answers.
  struct Case {
    int32_t encryption;
    std::vector<Step> script;
  };
  const Case cases[] = {{Smtp::EncryptionSsl, {}},
                        {Smtp::EncryptionStartTls, {kGreeting, kEhlo, {"STARTTLS", {"220 go ahead\r\n"}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encryption);
    ScriptedServer server(c.script);
    SMTPSession session;
    prepare(session);
    session.setReplyTimeout(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.connect("127.0.0.1", server.port, c.encryption), Smtp::kNoConnection);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(session.timedOut());
    EXPECT_EQ(session.timeLimit(), 200u);
    EXPECT_EQ(session.failedStep(), "TLS handshake");
    EXPECT_GE(took.count(), 150);
    EXPECT_LT(took.count(), 5000);
  }
}

TEST(SmtpScript, StartTlsIfPossibleNeverSendsThePasswordInClear) {
  ScriptedServer server({kGreeting, kEhlo, {"STARTTLS", {"502 not here\r\n"}}, {"QUIT", {"221 bye\r\n"}}});
  SMTPSession session;
  prepare(session);
  ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionStartTlsIfPossible), 0);
  EXPECT_FALSE(session.encrypted());
  EXPECT_EQ(session.authLogin("user", "password"), Smtp::kAuthNotEncrypted);
  EXPECT_EQ(session.quit(), 0);
  EXPECT_EQ(server.received.find("AUTH"), std::string::npos);
  EXPECT_EQ(server.received.find(mimeBase64("password", 8)), std::string::npos);
}

TEST(SmtpScript, AuthLoginExchange) {
  const struct {
    const char* finalReply;
    int32_t expected;
  } cases[] = {{"235 ok\r\n", 0}, {"535 bad credentials\r\n", Smtp::kAuthRefused}};
  for (const auto& c : cases) {
    ScriptedServer server({kGreeting,
                           kEhlo,
                           {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
                           {"dXNlcg==", {"334 UGFzc3dvcmQ6\r\n"}},
                           {"cGFzcw==", {c.finalReply}}});
    SMTPSession session;
    prepare(session);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
    EXPECT_EQ(session.authLogin("user", "pass"), c.expected);
    EXPECT_TRUE(server.unexpected.empty());
  }
}

// The mechanism comes from the server's EHLO reply: LOGIN where offered,
// else PLAIN with its initial response; with none of the two (or no AUTH at
// all) nothing of the login goes out and the reason names both sides.
TEST(SmtpScript, AuthFollowsWhatTheServerOffers) {
  const std::string plain = mimeBase64(std::string("\0user\0pass", 10).data(), 10);
  const struct {
    const char* name;
    std::string ehlo;
    std::vector<Step> auth;  // the server's side of the login
    int32_t expected;
    std::string sent;        // what the login put on the wire ("" for nothing)
    std::string reason;      // part of the failure reason
  } cases[] = {
      {"LOGIN and PLAIN", "250-AUTH PLAIN LOGIN\r\n250 HELP\r\n",
       {{"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}}, {"dXNlcg==", {"334 UGFzc3dvcmQ6\r\n"}}, {"cGFzcw==", {"235 ok\r\n"}}},
       0, "AUTH LOGIN\r\ndXNlcg==\r\ncGFzcw==\r\n", ""},
      {"the older AUTH= form", "250-AUTH=LOGIN\r\n250 HELP\r\n",
       {{"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}}, {"dXNlcg==", {"334 UGFzc3dvcmQ6\r\n"}}, {"cGFzcw==", {"235 ok\r\n"}}},
       0, "AUTH LOGIN\r\ndXNlcg==\r\ncGFzcw==\r\n", ""},
      {"only PLAIN", "250-AUTH PLAIN\r\n250 HELP\r\n", {{"AUTH PLAIN ", {"235 2.7.0 ok\r\n"}}}, 0,
       "AUTH PLAIN " + plain + "\r\n", ""},
      {"only PLAIN, wrong password", "250-AUTH plain\r\n250 HELP\r\n", {{"AUTH PLAIN ", {"535 5.7.8 no\r\n"}}},
       Smtp::kAuthRefused, "AUTH PLAIN " + plain + "\r\n", ""},
      {"only CRAM-MD5", "250-AUTH CRAM-MD5\r\n250 HELP\r\n", {}, Smtp::kNoAuthMechanism, "",
       "the server offers AUTH CRAM-MD5; this agent speaks LOGIN and PLAIN"},
      {"no AUTH", "250-8BITMIME\r\n250 HELP\r\n", {}, Smtp::kNoAuthMechanism, "",
       "the server offers no authentication (no AUTH in its EHLO reply); this agent speaks LOGIN and PLAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> script = {kGreeting, {"EHLO ", {"250-test\r\n" + c.ehlo}}};
    script.insert(script.end(), c.auth.begin(), c.auth.end());
    script.push_back({"QUIT", {"221 bye\r\n"}});
    ScriptedServer server(script);
    {
      SMTPSession session;
      prepare(session);
      ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
      EXPECT_EQ(session.authLogin("user", "pass"), c.expected);
      EXPECT_EQ(session.failedStep(), "AUTH");
      if (c.reason.empty())
        EXPECT_EQ(session.failureReason(), "");
      else
        EXPECT_EQ(session.failureReason(), c.reason);
      EXPECT_EQ(session.quit(), 0);
    }
    const std::string wire = server.finish();
    EXPECT_TRUE(server.unexpected.empty()) << ::testing::PrintToString(server.unexpected);
    const size_t from = wire.find("\r\n", wire.find("EHLO ")) + 2;
    EXPECT_EQ(wire.substr(from), c.sent + "QUIT\r\n");
  }
}

TEST(SmtpScript, RefusalsAndStates) {
  {
    SMTPSession session;
    EXPECT_EQ(session.authLogin("u", "p"), Smtp::kWrongState);
    EXPECT_EQ(session.endData(), Smtp::kWrongState);
    EXPECT_EQ(session.sendEnvelope(), Smtp::kWrongState);
  }
  {
    ScriptedServer server({{nullptr, {"554 go away\r\n"}}});
    SMTPSession session;
    prepare(session);
    EXPECT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), Smtp::kRefused);
  }
  {
    ScriptedServer server({kGreeting, kEhlo, {"MAIL FROM", {"550 no\r\n"}}});
    SMTPSession session;
    prepare(session);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
    EXPECT_EQ(session.sendEnvelope(), Smtp::kSenderRefused);
  }
  {
    ScriptedServer server({kGreeting, kEhlo});
    SMTPSession session;
    session.setReplyTimeout(5000);
    ASSERT_EQ(session.setSenderAndSubject("<me@example.org>", "S"), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientCc, "<cc@example.org>"), 0);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
    EXPECT_EQ(session.sendEnvelope(), Smtp::kBadArgument);
  }
}

TEST(SmtpScript, LineBreaksInAddressesAndHeadersAreRefused) {
  SMTPSession session;
  const char* bad[] = {"<a@example.org>\r\nRCPT TO:<b@example.org>", "<a@example.org>\n", "x\ry"};
  for (const char* text : bad) {
    EXPECT_EQ(session.addRecipient(Smtp::RecipientTo, text), Smtp::kBadArgument) << text;
    EXPECT_EQ(session.setSenderAndSubject(text, "S"), Smtp::kBadArgument) << text;
    EXPECT_EQ(session.setSenderAndSubject("<a@example.org>", text), Smtp::kBadArgument) << text;
  }
  EXPECT_EQ(session.addRecipient(7, "<a@example.org>"), Smtp::kBadArgument);
  EXPECT_EQ(session.addRecipient(Smtp::RecipientTo, ""), Smtp::kBadArgument);
}

TEST(SmtpScript, UnresolvableAndClosedPorts) {
  SMTPSession session;
  EXPECT_EQ(session.connect("no-such-host.invalid", 25, Smtp::EncryptionNone), Smtp::kNotResolved);
  // The resolver's own words, whichever they are on this host.
  EXPECT_EQ(session.failureReason().rfind("the host name is not known (", 0), 0u) << session.failureReason();
  EXPECT_GT(session.failureReason().size(), std::string("the host name is not known ()").size());
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);  // nothing listens there now
  EXPECT_EQ(session.connect("127.0.0.1", ntohs(address.sin_port), Smtp::EncryptionNone), Smtp::kNoConnection);
  EXPECT_EQ(session.failureReason(), "connection refused");
  EXPECT_FALSE(session.timedOut());
}

} // namespace

namespace {

// A session up to the message against `script`, with `limitMs` as every
// step's time-out, then `body` as its one body data; the code that failed
// ("rc"), the session's reason and whether its send stalled, as a text of
// "key=value" lines, and the milliseconds the body's step took.
std::string sendThrough(std::vector<Step> script, uint32_t limitMs, const std::string& body) {
  ScriptedServer server(std::move(script));
  SMTPSession session;
  prepare(session);
  session.setReplyTimeout(limitMs);
  session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
  std::string out;
  if (session.connect("127.0.0.1", server.port, Smtp::EncryptionNone) != 0) return "connect failed";
  if (session.sendEnvelope() != 0 || session.resultCode() != 0) return "envelope failed";
  if (session.sendHeaders() != 0 || session.writeHeader() != 0) return "DATA failed";
  const auto start = std::chrono::steady_clock::now();
  int32_t rc;
  {
    // The body's step ends the child at twice its limit.
    testsupport::StepWatchdog watchdog(std::chrono::milliseconds(2 * limitMs));
    rc = session.sendBodyData(body.data(), uint32_t(body.size()));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return "rc=" + std::to_string(rc) + "\nstored=" + std::to_string(session.resultCode()) +
         "\nstalled=" + std::to_string(session.sendStalled()) + "\nconnected=" + std::to_string(session.connected()) +
         "\nms=" + std::to_string(took.count()) + "\nreason=" + session.failureReason() + "\n";
}

std::string field(const std::string& answer, const std::string& key) {
  const std::string text = "\n" + answer;
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

} // namespace

// A server that answers 354 and then takes nothing more: the body's send
// ends once nothing went out for the step's time-out (the session's own
// parameter shortens it here), as a send failure that says why; no thread is
// left in the send. Run in a child of its own, killed at twice the limit.
TEST(SmtpScript, ServerThatStopsReadingEndsTheSendAtTheLimit) {
  constexpr uint32_t kLimitMs = 2000;
  Step data{"DATA", {"354 go\r\n"}};
  data.stopReading = true;
  const testsupport::BoundedRun run = testsupport::RunBounded(
      [&] {
        // Far more than the two sides' buffers hold.
        return sendThrough({kGreeting, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}, data},
                           kLimitMs, std::string(24u << 20, 'x'));
      },
      60000);
  ASSERT_TRUE(run.exitedCleanly) << "the send was still blocked at twice its limit";
  EXPECT_EQ(field(run.answer, "rc"), std::to_string(Smtp::kTextSendFailed)) << run.answer;
  EXPECT_EQ(field(run.answer, "stored"), std::to_string(Smtp::kSendFailed)) << run.answer;
  EXPECT_EQ(field(run.answer, "stalled"), "1") << run.answer;
  EXPECT_EQ(field(run.answer, "connected"), "0") << run.answer;
  EXPECT_GE(std::stol("0" + field(run.answer, "ms")), long(kLimitMs)) << run.answer;
  EXPECT_EQ(field(run.answer, "reason"),
            "the server stopped reading: it took nothing for " + std::to_string(kLimitMs) + " ms during DATA")
      << run.answer;
}

// A server that drops the connection in the middle of the message: the
// reason is the broken connection, not the 354 that came before.
TEST(SmtpScript, ConnectionBrokenInTheMessageSaysSo) {
  Step data{"DATA", {"354 go\r\n"}};
  data.readThenClose = 300;
  const testsupport::BoundedRun run = testsupport::RunBounded(
      [&] {
        return sendThrough({kGreeting, kEhlo, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}, data},
                           5000, std::string(16u << 20, 'y'));
      },
      60000);
  ASSERT_TRUE(run.exitedCleanly) << run.answer;
  EXPECT_EQ(field(run.answer, "rc"), std::to_string(Smtp::kTextSendFailed)) << run.answer;
  EXPECT_EQ(field(run.answer, "stalled"), "0") << run.answer;
  const std::string reason = field(run.answer, "reason");
  EXPECT_TRUE(reason == "the connection was reset by the server during DATA" ||
              reason == "the connection was closed by the server during DATA")
      << run.answer;
}

// The reply line limit holds however the bytes arrive: a whole line of more
// than 2048 bytes fails the step (and says it is too long) when it comes in
// one read with the end of the reply, in one read of its own, or in pieces;
// a line of exactly 2048 bytes is taken.
TEST(SmtpScript, ReplyLineLimitHoldsHoweverTheBytesArrive) {
  auto line = [](size_t length) { return "250-" + std::string(length - 4, 'x') + "\r\n"; };
  const struct {
    const char* name;
    std::vector<std::string> ehlo;
    bool taken;
  } cases[] = {
      {"2048 bytes with the reply's end in one read", {line(2048) + "250 OK\r\n"}, true},
      {"2048 bytes, its CR and LF apart", {line(2048).substr(0, 2049), "\n250 OK\r\n"}, true},
      {"2049 bytes with the reply's end in one read", {line(2049) + "250 OK\r\n"}, false},
      {"2111 bytes with the reply's end in one read", {line(2111) + "250 OK\r\n"}, false},
      {"4091 bytes with the reply's end in one read", {line(4091) + "250 OK\r\n"}, false},
      {"2111 bytes in one read, the end in another", {line(2111), "250 OK\r\n"}, false},
      {"2111 bytes in pieces", {line(2111).substr(0, 1000), line(2111).substr(1000), "250 OK\r\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({kGreeting, {"EHLO ", c.ehlo}});
    {
      SMTPSession session;
      prepare(session);
      const int32_t rc = session.connect("127.0.0.1", server.port, Smtp::EncryptionNone);
      if (c.taken) {
        EXPECT_EQ(rc, 0);
        continue;
      }
      EXPECT_NE(rc, 0);
      EXPECT_EQ(session.failedStep(), "EHLO");
      EXPECT_EQ(session.resultCode(), Smtp::kNoReply);
      EXPECT_EQ(session.failureReason(), "the server's reply has a line longer than 2048 bytes");
      EXPECT_FALSE(session.timedOut());
    }
    const std::string& wire = server.finish();
    EXPECT_EQ(wire.find("HELO"), std::string::npos) << wire.substr(0, 200);
  }
}

// RFC 6152: an 8bit body is announced on MAIL FROM, where the server offers
// 8BITMIME; never where it does not, nor for an encoded body.
TEST(SmtpScript, EightBitBodyIsAnnouncedWhereOffered) {
  const struct {
    const char* ehlo;
    int32_t transfer;
    const char* mailFrom;
  } cases[] = {
      {"250-test\r\n250 8BITMIME\r\n", Transfer8Bit, "MAIL FROM:<me@example.org> BODY=8BITMIME\r\n"},
      {"250-test\r\n250 8bitmime\r\n", Transfer8Bit, "MAIL FROM:<me@example.org> BODY=8BITMIME\r\n"},
      {"250-test\r\n250 HELP\r\n", Transfer8Bit, "MAIL FROM:<me@example.org>\r\n"},
      // A keyword that only begins with the known one is another extension.
      {"250-test\r\n250 8BITMIMEX\r\n", Transfer8Bit, "MAIL FROM:<me@example.org>\r\n"},
      {"250-test\r\n250 8BITMIMEX 1\r\n", Transfer8Bit, "MAIL FROM:<me@example.org>\r\n"},
      {"250-test\r\n250 8BITMIME\r\n", TransferQuotedPrintable, "MAIL FROM:<me@example.org>\r\n"},
      {"250-test\r\n250 8BITMIME\r\n", TransferBase64, "MAIL FROM:<me@example.org>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ehlo) + std::to_string(c.transfer));
    ScriptedServer server({kGreeting, {"EHLO ", {c.ehlo}}, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}});
    {
      SMTPSession session;
      prepare(session);
      session.addPart(nullptr, "text", "plain", c.transfer, "utf-8", nullptr);
      ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
      ASSERT_EQ(session.sendEnvelope(), 0);
      EXPECT_EQ(session.resultCode(), 0);
    }
    const std::string& wire = server.finish();
    EXPECT_TRUE(server.unexpected.empty()) << server.unexpected.front();
    EXPECT_NE(wire.find(std::string("\r\n") + c.mailFrom + "RCPT TO:<to@example.org>\r\n"), std::string::npos) << wire;
  }
}

// The largest EHLO reply the bounds allow (256 lines, each just within the
// line limit), every word of its AUTH lines a distinct mechanism: the
// offer is read whole, long before the limit that ends a run gone
// quadratic. In a child of its own, killed at the limit.
TEST(SmtpScript, LargestEhloOfferIsParsedInTime) {
  std::string ehlo = "250-test\r\n";
  std::vector<std::string> words;
  for (int line = 0; line < 254; ++line) {
    std::string text = "250-AUTH";
    while (text.size() < Smtp::kMaxReplyLine - 16) {
      words.push_back("M" + std::to_string(words.size()));
      text += " " + words.back();
    }
    ehlo += text + "\r\n";
  }
  ehlo += "250 AUTH PLAIN LOGIN M0\r\n";
  ASSERT_GT(ehlo.size(), 500000u);
  const testsupport::BoundedRun run = testsupport::RunBounded(
      [&] {
        ScriptedServer server({kGreeting, {"EHLO ", {ehlo}}, {"MAIL FROM:", {"250 ok\r\n"}}});
        SMTPSession session;
        prepare(session);
        int32_t rc;
        {
          testsupport::StepWatchdog watchdog(std::chrono::seconds(10));
          rc = session.connect("127.0.0.1", server.port, Smtp::EncryptionNone);
        }
        if (rc != 0) return std::string("connect failed");
        return session.authMechanisms();
      },
      60000);
  ASSERT_TRUE(run.exitedCleanly) << "the EHLO offer was still being parsed after 10 s";
  std::string expected;
  for (const std::string& w : words) expected += (expected.empty() ? "" : " ") + w;
  expected += " PLAIN LOGIN";
  EXPECT_EQ(run.answer.size(), expected.size());
  EXPECT_TRUE(run.answer == expected) << run.answer.substr(0, 200);
}

namespace {

// The sender and recipients as mailboxes: the envelope carries the bare
// addresses, the header lines the mailboxes, a name beyond ASCII encoded.
TEST(SmtpScript, MailboxesGoBareInTheEnvelopeAndWholeInTheHeader) {
  ScriptedServer server({kGreeting,
                         kEhlo,
                         {"MAIL FROM:", {"250 ok\r\n"}},
                         {"RCPT TO:", {"250 ok\r\n"}},
                         {"RCPT TO:", {"250 ok\r\n"}},
                         {"RCPT TO:", {"250 ok\r\n"}},
                         {"DATA", {"354 go\r\n"}},
                         {".", {"250 queued\r\n"}},
                         {"QUIT", {"221 bye\r\n"}}});
  {
    SMTPSession session;
    session.setEndDataPause(0);
    session.setReplyTimeout(5000);
    ASSERT_EQ(session.setSenderAndSubject("Backup Agent <agent@example.org>", "S"), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientTo, "\"Ops, Backup\" <ops@example.org>"), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientTo, "OpsTeam <team@example.org>"), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientCc, "Jörg Müller <j@example.org>"), 0);
    session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
    ASSERT_EQ(session.sendEnvelope(), 0);
    ASSERT_EQ(session.sendHeaders(), 0);
    ASSERT_EQ(session.writeHeader(), 0);
    ASSERT_EQ(session.sendBodyData("x", 1), 0);
    ASSERT_EQ(session.endData(), 0);
    EXPECT_EQ(session.quit(), 0);
  }
  const std::string& wire = server.finish();
  EXPECT_TRUE(server.unexpected.empty()) << ::testing::PrintToString(server.unexpected);
  EXPECT_NE(wire.find("\r\nMAIL FROM:<agent@example.org>\r\nRCPT TO:<ops@example.org>\r\n"
                      "RCPT TO:<team@example.org>\r\nRCPT TO:<j@example.org>\r\nDATA\r\n"),
            std::string::npos)
      << wire;
  EXPECT_NE(wire.find("\r\nFrom: Backup Agent <agent@example.org>\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nTo: \"Ops, Backup\" <ops@example.org>, OpsTeam <team@example.org>\r\n"), std::string::npos)
      << wire;
  EXPECT_NE(wire.find("\r\nCC: =?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <j@example.org>\r\n"), std::string::npos) << wire;
}

// RFC 6531: an address beyond ASCII goes with SMTPUTF8 where the server
// offers it; elsewhere nothing of the envelope is sent, and the reason
// names the address.
TEST(SmtpScript, AddressBeyondAsciiNeedsSmtpUtf8) {
  const struct {
    const char* name;
    const char* sender;
    const char* recipient;
    const char* ehlo;
    int32_t code;
    const char* mailFrom;  // null: no MAIL FROM at all
  } cases[] = {
      {"recipient, offered", "<me@example.org>", "Jörg <jörg@example.org>", "250-test\r\n250 SMTPUTF8\r\n", 0,
       "MAIL FROM:<me@example.org> SMTPUTF8\r\nRCPT TO:<jörg@example.org>\r\n"},
      {"sender, offered", "<jörg@exämple.org>", "<to@example.org>", "250-test\r\n250-8BITMIME\r\n250 smtputf8\r\n", 0,
       "MAIL FROM:<jörg@exämple.org> BODY=8BITMIME SMTPUTF8\r\n"},
      {"recipient, not offered", "<me@example.org>", "<jörg@example.org>", "250-test\r\n250 SMTPUTF8X\r\n",
       Smtp::kNoSmtpUtf8, nullptr},
      {"ASCII, offered", "<me@example.org>", "<to@example.org>", "250-test\r\n250 SMTPUTF8\r\n", 0,
       "MAIL FROM:<me@example.org>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({kGreeting, {"EHLO ", {c.ehlo}}, {"MAIL FROM:", {"250 ok\r\n"}}, {"RCPT TO:", {"250 ok\r\n"}}});
    {
      SMTPSession session;
      session.setReplyTimeout(5000);
      ASSERT_EQ(session.setSenderAndSubject(c.sender, "S"), 0);
      ASSERT_EQ(session.addRecipient(Smtp::RecipientTo, c.recipient), 0);
      session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
      ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
      EXPECT_EQ(session.sendEnvelope(), c.code);
      if (c.code != 0) {
        EXPECT_EQ(session.failedStep(), "MAIL FROM");
        EXPECT_EQ(session.failureReason(),
                  "the address <jörg@example.org> is not ASCII and the server does not offer SMTPUTF8");
        // The connection stays for QUIT.
        EXPECT_TRUE(session.connected());
      }
    }
    const std::string& wire = server.finish();
    if (c.mailFrom != nullptr) {
      EXPECT_NE(wire.find(c.mailFrom), std::string::npos) << wire;
    } else {
      EXPECT_EQ(wire.find("MAIL FROM"), std::string::npos) << wire;
    }
  }
}

// 421 is the server closing (RFC 5321 3.8): the session ends at once with
// the server's text, no HELO on the closing connection.
TEST(SmtpScript, ClosingServerEndsTheGreetingWithItsReply) {
  ScriptedServer server({kGreeting, {"EHLO ", {"421 4.3.2 Service shutting down\r\n"}, true}});
  SMTPSession session;
  prepare(session);
  EXPECT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), Smtp::kRefused);
  EXPECT_EQ(session.resultCode(), Smtp::kRefused);
  EXPECT_EQ(session.failedStep(), "EHLO");
  EXPECT_EQ(session.lastReplyCode(), 421u);
  EXPECT_EQ(session.lastReplyText(), "421 4.3.2 Service shutting down\r\n");
  EXPECT_FALSE(session.connected());
  const std::string& wire = server.finish();
  EXPECT_EQ(wire.find("HELO"), std::string::npos) << wire;
}

} // namespace

namespace {

// The session never sends a command before the last one's reply, so bytes
// after a reply's last line are the server's out of turn: the offer is read
// from the EHLO reply's own lines, and such bytes fail the step rather than
// being taken as extensions or as the next command's reply. The TLS
// handshake follows only STARTTLS's own 220.
TEST(SmtpScript, BytesAfterAReplyAreNeverAnOfferNorTheNextReply) {
  const std::string stray = "250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n";
  const struct {
    const char* name;
    std::vector<Step> script;
    int32_t encryption;
    const char* step;
    std::string reason;
    const char* lastCommand;  // the client's last line on the wire
  } cases[] = {
      {"after the EHLO reply, in clear", {kGreeting, {"EHLO ", {"250-test\r\n250 8BITMIME\r\n" + stray}}},
       Smtp::EncryptionNone, "EHLO", "the server sent 36 bytes after its reply to EHLO, which no command asked for",
       "EHLO "},
      {"after the EHLO reply, TLS if possible", {kGreeting, {"EHLO ", {"250-test\r\n250 8BITMIME\r\n" + stray}}},
       Smtp::EncryptionStartTlsIfPossible, "EHLO",
       "the server sent 36 bytes after its reply to EHLO, which no command asked for", "EHLO "},
      {"after the greeting", {{nullptr, {"220 ready\r\n250 STARTTLS\r\n"}}}, Smtp::EncryptionNone, "greeting",
       "the server sent 14 bytes after its reply to greeting, which no command asked for", nullptr},
      {"as the reply to STARTTLS",
       {kGreeting, {"EHLO ", {"250-test\r\n250 8BITMIME\r\n"}}, {"STARTTLS", {stray}}}, Smtp::EncryptionStartTls,
       "STARTTLS", "the server answered STARTTLS with 250, not 220", "STARTTLS"},
      {"as the reply to STARTTLS, TLS if possible",
       {kGreeting, {"EHLO ", {"250-test\r\n250 8BITMIME\r\n"}}, {"STARTTLS", {stray}}},
       Smtp::EncryptionStartTlsIfPossible, "STARTTLS", "the server answered STARTTLS with 250, not 220", "STARTTLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    {
      SMTPSession session;
      prepare(session);
      EXPECT_NE(session.connect("127.0.0.1", server.port, c.encryption), 0);
      EXPECT_EQ(session.failedStep(), c.step);
      EXPECT_EQ(session.failureReason(), c.reason);
      EXPECT_FALSE(session.authOffered());
      EXPECT_FALSE(session.encrypted());
      EXPECT_FALSE(session.connected());
    }
    const std::string& wire = server.finish();
    EXPECT_TRUE(server.unexpected.empty()) << ::testing::PrintToString(server.unexpected);
    // Nothing more went out after the step: no HELO, no STARTTLS, no handshake.
    if (c.lastCommand == nullptr) {
      EXPECT_EQ(wire, "");
    } else {
      const size_t last = wire.rfind(c.lastCommand);
      ASSERT_NE(last, std::string::npos) << wire;
      EXPECT_EQ(wire.find("\r\n", last) + 2, wire.size()) << wire;
    }
  }
}

// RFC 5322 2.1.1: the From, To and CC lines of long display names are
// folded at blanks to lines of at most 78 characters, an encoded name's
// last word and its address too, and unfold to the mailboxes as given.
TEST(SmtpScript, LongNamesAreFoldedOnTheWire) {
  auto words = [](size_t length, const std::string& word) {
    std::string out;
    while (out.size() + word.size() + 1 <= length) out += (out.empty() ? "" : " ") + word;
    return out;
  };
  const std::string sender = words(1000, "Ops") + " <agent@example.org>";
  const std::string to = words(200, "Backup") + " <ops@example.org>";
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";
  ScriptedServer server({kGreeting,
                         kEhlo,
                         {"MAIL FROM:", {"250 ok\r\n"}},
                         {"RCPT TO:", {"250 ok\r\n"}},
                         {"RCPT TO:", {"250 ok\r\n"}},
                         {"DATA", {"354 go\r\n"}},
                         {".", {"250 queued\r\n"}},
                         {"QUIT", {"221 bye\r\n"}}});
  {
    SMTPSession session;
    session.setEndDataPause(0);
    session.setReplyTimeout(5000);
    ASSERT_EQ(session.setSenderAndSubject(sender.c_str(), words(300, "Subject").c_str()), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientTo, to.c_str()), 0);
    ASSERT_EQ(session.addRecipient(Smtp::RecipientCc, (accents + " <j@example.org>").c_str()), 0);
    session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
    ASSERT_EQ(session.connect("127.0.0.1", server.port, Smtp::EncryptionNone), 0);
    ASSERT_EQ(session.sendEnvelope(), 0);
    ASSERT_EQ(session.sendHeaders(), 0);
    ASSERT_EQ(session.writeHeader(), 0);
    ASSERT_EQ(session.sendBodyData("x", 1), 0);
    ASSERT_EQ(session.endData(), 0);
    EXPECT_EQ(session.quit(), 0);
  }
  const std::string& wire = server.finish();
  const size_t start = wire.find("\r\nFrom: ") + 2;
  const size_t end = wire.find("\r\n\r\n", start);
  ASSERT_NE(end, std::string::npos) << wire;
  const std::string header = wire.substr(start, end + 2 - start);
  std::string unfolded;
  bool named = false;
  for (size_t at = 0, next; at < header.size(); at = next + 2) {
    next = header.find("\r\n", at);
    if (header[at] != ' ') {
      unfolded += "\n";
      named = false;
      for (const char* field : {"From: ", "To: ", "CC: ", "Subject: "}) named = named || header.compare(at, std::strlen(field), field) == 0;
    }
    EXPECT_LE(next - at, named ? 78u : 998u) << header.substr(at, next - at);
    unfolded += header.substr(at, next - at);
  }
  EXPECT_NE(unfolded.find("\nFrom: " + sender + "\n"), std::string::npos) << header;
  EXPECT_NE(unfolded.find("\nTo: " + to + "\n"), std::string::npos) << header;
  EXPECT_NE(unfolded.find("\nSubject: " + words(300, "Subject") + "\n"), std::string::npos) << header;
  EXPECT_NE(unfolded.find("\nCC: =?UTF-8?B?"), std::string::npos) << header;
  EXPECT_NE(unfolded.find("?= <j@example.org>\n"), std::string::npos) << header;
}

} // namespace
