// Delivery of the e-mail way: one SMTP session per recipient, optionally
// after a POP3 login (POP-before-SMTP).
#include "agent/core/Error.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/network/CertificatePinning.h"
#include "agent/network/Mailbox.h"
#include "agent/network/SMTPSession.h"
#include "agent/network/ssl/SSLClient.h"
#include "agent/network/Socket.h"
#include "agent/notify/FailureReport.h"
#include "agent/notify/NotifyWay.h"

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace Kestrion {

using Processor::String;

namespace {

constexpr uint32_t kTextNotificationTitle = 604;
constexpr uint32_t kTextFrom = 1327;

// What a setting that is not a mailbox is told.
std::string notAMailbox(const std::string& setting, const std::string& value, const std::string& why) {
  return setting + "=\"" + oneLine(value, 300) + "\" is not a mailbox (" + why +
         "): write an address such as name@example.org, or a name and the address in angle brackets such as "
         "Backup Agent <name@example.org>";
}

// What became of one message: the first failing step's code (0: sent),
// the step, the server's last reply and whether the server ran out of time.
struct Outcome {
  int32_t code = 0;
  std::string step;
  std::string reply;
  // The session's own words when no reply of the server says why.
  std::string reason;
  bool timedOut = false;
  // The limit that ran out (0: not known).
  uint32_t timeLimitMs = 0;
  // A send the server took nothing of for the limit: it stopped reading.
  bool stalled = false;
  // The message was accepted, but QUIT then failed: why, for a warning.
  std::string quitFailure;
  // The message's size and the server's limit (0: none said); tooLarge
  // when the message exceeds the limit (then nothing was sent) or the
  // server refused it with 552.
  uint64_t size = 0;
  uint64_t limit = 0;
  bool tooLarge = false;
};

constexpr uint32_t kReplyTooLarge = 552;

// The host's name is looked up within what a connect may take.
constexpr uint32_t kHostLookupLimitMs = 120000;

// A line longer than SMTP allows (998 bytes), 8-bit text to a server that
// has not offered 8BITMIME, or a control character other than TAB, CR and
// LF (C0, DEL, and C1 as UTF-8) cannot go as it stands: a NUL is not
// allowed in 8bit data, and the others would reach a reader's screen raw.
bool needsQuotedPrintable(const std::string& body, bool eightBitMime) {
  size_t column = 0;
  unsigned char previous = 0;
  for (char ch : body) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const unsigned char before = previous;
    previous = c;
    if (c == '\r' || c == '\n') {
      column = 0;
      continue;
    }
    if (++column > 998) return true;
    if ((c < 0x20 && c != '\t') || c == 0x7F || (before == 0xC2 && c >= 0x80 && c <= 0x9F)) return true;
    if (!eightBitMime && c >= 0x80) return true;
  }
  return false;
}

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A certificate no trusted authority signs, taken on first use, is said
// once: from now on only it is accepted there, so the user may check it.
void reportFirstUse(const Network::FirstUsePin& pin) {
  if (pin.server.empty()) return;
  reportWarning("the certificate of " + oneLine(pin.server, 300) + " is signed by no trusted authority (" + pin.reason +
                "); it was taken on first use and is now remembered: SHA-256 fingerprint " + pin.fingerprint);
}

// A POP3 reply line's most bytes, its CR LF included (RFC 1939 allows 512).
constexpr size_t kMaxPopReplyLine = 4096;

std::string describe(const Outcome& o, uint32_t timeoutMs) {
  if (o.timeLimitMs != 0) timeoutMs = o.timeLimitMs;
  std::string text = "failed at " + o.step + " (code " + std::to_string(o.code) + ")";
  if (o.timedOut)
    text += timeoutMs != 0 ? ": no reply within " + std::to_string(timeoutMs) + " ms" : std::string(": no reply in time");
  if (!o.timedOut && !o.reason.empty()) text += ": " + oneLine(o.reason);
  else if (!o.reply.empty()) text += (o.timedOut ? ", received: " : ": ") + oneLine(o.reply);
  else if (!o.timedOut && o.code == Smtp::kNoReply) text += ": the connection ended without a reply";
  else if (!o.timedOut && o.code == Smtp::kNoConnection) text += ": no connection";
  return text;
}

// `entry`: one mailbox of `address` as written; it is also the sender when
// `from` is empty. `canLeaveOut`: a message larger than the server's limit
// is not sent, so that the caller can send it without the log.
// `host`: this host's name, found before any connection.
Outcome sendOne(EmailSettings& s, const LocalHostName& host, const std::string& entry, const std::string& bodyBytes,
                bool canLeaveOut) {
  Outcome out;
  const std::string& recipient = entry;
  const std::string& sender = s.from.empty() ? entry : s.from;
  String subjectText = normalizeSpaces(s.subject);
  if (subjectText.isEmpty()) subjectText = NotifyEmailImpl::defaultSubject(host.name());
  std::string subjectBytes = subjectText.toUtf8();
  // The caller's texts may not break lines; the encoder's own folding may.
  // The addresses were found to be mailboxes before.
  if (hasLineBreak(subjectBytes)) {
    out.code = Smtp::kBadArgument;
    out.step = "header";
    out.reply = "a line break in the subject";
    return out;
  }
  encodeHeaderWordQ(subjectBytes);
  std::string folded;
  if (!Smtp::foldHeader("Subject: " + subjectBytes, folded, false)) {
    out.code = Smtp::kBadArgument;
    out.step = "header";
    out.reply = "the subject has a word too long for a header line, which holds at most " +
                std::to_string(Smtp::kMaxHeaderLine) + " octets (RFC 5322)";
    return out;
  }

  SMTPSession session;
  // A name that could not be looked up is none: the address literal.
  session.setHostName(host.failure.empty() ? host.name() : std::string());
  session.setEndDataPause(s.endDataPauseMs);
  if (s.replyTimeoutMs != 0) session.setReplyTimeout(s.replyTimeoutMs);
  struct Attach {
    std::shared_ptr<CancelEvent> event;
    SMTPSession* session;
    ~Attach() {
      if (event) event->detach(session);
    }
  } attach{s.cancelEvent, &session};
  if (s.cancelEvent) s.cancelEvent->attach(&session);

  auto steps = [&]() -> int32_t {
    int32_t rc;
    if ((rc = session.setSenderAndSubject(sender.c_str(), subjectBytes.c_str())) != 0) return rc;
    if ((rc = session.addRecipient(Smtp::RecipientTo, recipient.c_str())) != 0) return rc;
    rc = session.connect(s.server.c_str(), static_cast<uint16_t>(s.serverPort), s.encryptionType);
    reportFirstUse(session.firstUsePin());
    if (rc != 0) return rc;
    // The transfer encoding is known once the server has said what it takes.
    const int32_t transfer =
        needsQuotedPrintable(bodyBytes, session.eightBitMime()) ? TransferQuotedPrintable : Transfer8Bit;
    const std::string subtype = s.bodySubtype.empty() ? "plain" : s.bodySubtype;
    if (!session.addPart(nullptr, "text", subtype.c_str(), transfer, "utf-8", nullptr)) return Smtp::kNoPart;
    if (!s.popBeforeSmtp && !s.user.empty() && (rc = session.authLogin(s.user.c_str(), s.password.c_str())) != 0)
      return rc;
    out.size = session.messageSize(bodyBytes.data(), static_cast<uint32_t>(bodyBytes.size()));
    out.limit = session.sizeLimit();
    if (canLeaveOut && out.limit != 0 && out.size > out.limit) {
      out.tooLarge = true;
      return 0;
    }
    session.setMessageSize(out.size);
    if ((rc = session.sendEnvelope()) != 0) return rc;
    // A refused recipient is the only one of this session: nothing to send.
    if (session.resultCode() == Smtp::kRecipientRefused) return Smtp::kRecipientRefused;
    if ((rc = session.sendHeaders()) != 0) return rc;
    if ((rc = session.writeHeader()) != 0) return rc;
    if ((rc = session.sendBodyData(bodyBytes.data(), static_cast<uint32_t>(bodyBytes.size()))) != 0) return rc;
    return session.endData();
  };
  out.code = steps();
  if (out.code != 0) {
    out.step = session.failedStep();
    out.reply = session.lastReplyText();
    out.reason = session.failureReason();
    out.timedOut = session.timedOut();
    out.timeLimitMs = session.timeLimit();
    out.stalled = session.sendStalled();
    // RFC 1870: 552 to MAIL FROM with its SIZE, or at the end of data.
    out.tooLarge = (out.code == Smtp::kSenderRefused || out.code == Smtp::kMessageRefused) &&
                   session.lastReplyCode() == kReplyTooLarge;
    // A refusal leaves the connection open: the server hears the end.
    if (session.connected()) session.quit();
    return out;
  }
  // RFC 5321: the message is the server's from its reply to the end of
  // data (or nothing was sent); whatever QUIT meets changes nothing.
  if (session.quit() != 0) {
    Outcome quit;
    quit.code = session.resultCode();
    quit.step = "QUIT";
    quit.reply = session.lastReplyText();
    quit.timedOut = session.timedOut();
    quit.timeLimitMs = session.timeLimit();
    out.quitFailure = describe(quit, s.replyTimeoutMs);
  }
  return out;
}

// The body without the log: the text before it and a line that says why.
std::string withoutLog(const std::string& body, size_t logStart, const Outcome& o) {
  std::string text = body.substr(0, logStart);
  text += "The task log (" + std::to_string(body.size() - logStart) + " bytes) was left out: ";
  // A refusal names the size refused, also when the server's limit would
  // have room for it.
  if (o.code == 0 && o.limit != 0)
    text += "the mail server takes messages of at most " + std::to_string(o.limit) + " bytes.";
  else
    text += "the mail server refused the message with it (" + std::to_string(o.size) + " bytes) as too large.";
  return text + "\r\n";
}

} // namespace

bool NotifyEmailImpl::sendMail(EmailSettings& s) {
  // The port the session connects to: 0 is the default.
  const std::string server = s.server + ":" + std::to_string(s.serverPort == 0 ? 25 : s.serverPort);
  // A port that is none would be taken modulo 65536: another server.
  for (const int port : {s.serverPort, s.popBeforeSmtp ? s.popServerPort : 0})
    if (port < 0 || port > 65535) {
      reportFailure("e-mail not sent: " + std::to_string(port) + " is not a port (1 to 65535)");
      return false;
    }
  // The sender and every recipient are found to be mailboxes before any
  // connection: a malformed one reaches no server.
  std::string why;
  Smtp::Mailbox mailbox;
  if (!s.from.empty() && !Smtp::parseMailbox(s.from, mailbox, &why)) {
    reportFailure("e-mail not sent: " + notAMailbox("from", s.from, why));
    return false;
  }
  // Each recipient on its own: one refused address does not keep the
  // message from the others.
  const std::vector<std::string> entries = Smtp::splitMailboxList(s.address);
  if (entries.empty()) {
    reportFailure("e-mail not sent: no recipient address is set");
    return false;
  }
  // Each mailbox as written, and its address for the lines.
  std::vector<std::pair<std::string, std::string>> recipients;
  bool all = true;
  for (const std::string& entry : entries) {
    if (Smtp::parseMailbox(entry, mailbox, &why)) {
      recipients.emplace_back(entry, mailbox.address);
      continue;
    }
    reportFailure("e-mail not sent to one recipient: " + notAMailbox("address", entry, why));
    all = false;
  }
  if (recipients.empty()) return false;
  // This host's name, looked up once and before any connection, within the
  // connect's limit: every session's EHLO and the default subject take it.
  const LocalHostName host = lookUpLocalHostName(s.replyTimeoutMs != 0 ? s.replyTimeoutMs : kHostLookupLimitMs);
  if (!host.failure.empty())
    reportWarning("this host's name \"" + oneLine(host.hostName, 300) + "\" could not be looked up (" +
                  oneLine(host.failure) + "): EHLO gives the address literal of the connection instead");
  if (s.popBeforeSmtp && !popBeforeSmtp(s)) return false;
  // A body handed over as UTF-8 is sent from where it is, never copied.
  std::string converted;
  if (s.bodyUtf8.empty()) converted = s.body.toUtf8();
  const std::string& bodyBytes = s.bodyUtf8.empty() ? converted : s.bodyUtf8;
  // A server that ran out of time for one recipient would do the same for
  // the next: those fail at once with the same reason.
  std::string timedOutReason;
  const bool hasLog = s.logStart <= bodyBytes.size();
  for (const auto& [entry, address] : recipients) {
    const std::string where = "e-mail to <" + oneLine(address, 200) + "> through " + oneLine(server, 300) + " ";
    std::string reason = timedOutReason;
    if (reason.empty()) {
      Outcome o = sendOne(s, host, entry, bodyBytes, hasLog);
      // Too large with the log: the same notification goes once more
      // without it; each attempt has its line.
      bool resent = false;
      if (hasLog && o.tooLarge) {
        if (o.code != 0)
          reportFailure(where + describe(o, s.replyTimeoutMs));
        else
          reportFailure(where + "is sent without the task log: the message has " + std::to_string(o.size) +
                        " bytes, the server takes at most " + std::to_string(o.limit));
        o = sendOne(s, host, entry, withoutLog(bodyBytes, s.logStart, o), false);
        resent = true;
      }
      const std::string what = resent ? where + "without the task log " : where;
      if (o.code == 0) {
        if (!o.quitFailure.empty())
          reportWarning(what + "was accepted by the server (delivered), then " + o.quitFailure);
        else if (resent)
          reportWarning(what + "was delivered");
        continue;
      }
      reason = describe(o, s.replyTimeoutMs);
      if (o.timedOut || o.stalled) timedOutReason = reason;
      if (resent) reason = "without the task log " + reason;
    }
    all = false;
    reportFailure(where + reason);
  }
  return all;
}

bool NotifyEmailImpl::popBeforeSmtp(EmailSettings& s) {
  // The POP login follows the e-mail way's encryption: POP3S from the
  // first byte for SSL, STLS (RFC 2595) for the two TLS kinds.
  const int encryption = s.encryptionType;
  const bool ssl = encryption == Smtp::EncryptionSsl;
  const bool stls = encryption == Smtp::EncryptionStartTls || encryption == Smtp::EncryptionStartTlsIfPossible;
  const uint16_t port = static_cast<uint16_t>(s.popServerPort != 0 ? s.popServerPort : ssl ? 995 : 110);
  const std::string where = oneLine(s.popServer, 300) + ":" + std::to_string(port);
  const std::string limit = "no reply within " + std::to_string(s.popTimeoutMs) + " ms";
  std::string step = "connect";
  std::string reply;
  auto failed = [&] {
    reportFailure("e-mail not sent: POP-before-SMTP login at " + where + " failed at " + step +
                  (reply.empty() ? std::string(": no reply") : ": " + oneLine(reply)));
    return false;
  };
  SocketAddress address;
  std::string why;
  address.resolve(s.popServer.c_str(), 0, why);
  if (address.length == 0) {
    reply = "the host name is not known (" + why + ")";
    return failed();
  }
  address.setPort(port);
  auto tcp = std::make_unique<TCPSocket>(address, s.popTimeoutMs);
  if (tcp->handle() == -1) {
    reply = tcp->connectError() == ETIMEDOUT ? limit : "no connection: " + socketErrorText(tcp->connectError());
    return failed();
  }
  tcp->setNoDelay(true);
  // A server that stops reading cannot hold a send (the TLS handshake's
  // included) longer than it may a reply.
  tcp->setSendLimit(s.popTimeoutMs);
  std::unique_ptr<Network::StreamSocket> stream = std::move(tcp);
  bool encrypted = false;

  auto secure = [&](bool afterStls) {
    step = "TLS handshake";
    const auto checker = std::make_shared<Network::CheckCertificateByKnownHash>();
    Network::CertificatePolicy policy;
    policy.mode = 2;
    policy.checker = checker;
    try {
      Network::StreamSocket* plain = stream.release();
      if (afterStls)
        stream = Network::CreateTLSClient(policy, plain, s.popServer, port, s.popTimeoutMs);
      else
        stream = Network::CreateSSLClient(policy, plain, s.popServer, port, s.popTimeoutMs);
    } catch (const Common::Error& e) {
      reportFirstUse(checker->firstUse());
      reply = e.code() == Network::kSslHandshakeTimedOut ? limit : e.textUtf8();
      return false;
    }
    reportFirstUse(checker->firstUse());
    encrypted = true;
    return true;
  };

  // One deadline for each reply, however the bytes come (the socket's, which
  // also holds for the reads of the TLS layer); true when a whole line came
  // (a positive one or not) within the first kMaxPopReplyLine bytes.
  auto readLine = [&]() {
    reply.clear();
    ::Socket& socket = stream->socket();
    if (s.popTimeoutMs != 0)
      socket.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(s.popTimeoutMs));
    char buffer[kMaxPopReplyLine];
    bool ended = false;
    while (reply.find("\r\n") == std::string::npos && reply.size() < kMaxPopReplyLine) {
      const uint32_t got = stream->receive(buffer, sizeof buffer, nullptr, 0, true);
      if (got == 0) {
        ended = true;
        break;
      }
      reply.append(buffer, got);
    }
    socket.clearDeadline();
    if (ended) {
      // Bytes that trickle in do not make a reply: the limit is named as
      // for every other step, and what came is shown after it.
      if (socket.receiveError() == ETIMEDOUT) reply = reply.empty() ? limit : limit + ", received: " + reply;
      else if (reply.empty()) reply = "the connection ended without a reply";
      return false;
    }
    // Only a whole line is an answer, however its bytes came; a line end
    // past the limit is as none.
    const size_t end = reply.find("\r\n");
    if (end == std::string::npos || end + 2 > kMaxPopReplyLine) {
      reply = "reply line longer than " + std::to_string(kMaxPopReplyLine) + " bytes" +
              (end == std::string::npos ? " without a line end" : "") + " (starts: " + oneLine(reply, 40) + ")";
      return false;
    }
    return true;
  };
  auto readReply = [&]() { return readLine() && reply[0] == '+'; };
  auto send = [&](const std::string& line) {
    return stream->send(line.data(), static_cast<uint32_t>(line.size())) && readReply();
  };
  auto close = [&]() {
    if (stream) stream->socket().close();
  };
  // A server that answered and is then left says goodbye first (RFC 1939):
  // QUIT, its reply bounded like any other, whatever it says.
  auto quitFirst = [&]() {
    const std::string why = reply;
    const std::string command = "quit\r\n";
    if (stream && stream->send(command.data(), static_cast<uint32_t>(command.size()))) readLine();
    reply = why;
  };

  if (ssl && !secure(false)) return failed();
  step = "greeting";
  bool ok = readReply();
  if (ok && stls) {
    step = "STLS";
    const std::string command = "STLS\r\n";
    ok = stream->send(command.data(), static_cast<uint32_t>(command.size())) && readLine();
    if (ok && reply[0] == '+') {
      // What came after the "+OK" line in clear is dropped with `reply`.
      ok = secure(true);
    } else if (ok && encryption == Smtp::EncryptionStartTls) {
      reply = "the server refused STLS (" + oneLine(reply, 200) + "), and the settings ask for TLS";
      quitFirst();
      ok = false;
    }
  }
  if (ok && !s.user.empty()) {
    step = "USER";
    if (!encrypted && encryption != Smtp::EncryptionNone) {
      reply = "the server refused STLS (" + oneLine(reply, 200) +
              "): the user name and password are not sent without encryption";
      quitFirst();
      ok = false;
    } else {
      ok = send("user " + s.user + "\r\n");
    }
    if (ok && !s.password.empty()) {
      step = "PASS";
      std::string line = "pass " + s.password + "\r\n";
      ok = send(line);
      volatile char* p = line.data();
      for (size_t i = 0; i < line.size(); ++i) p[i] = 0;
    }
  }
  if (ok) {
    step = "QUIT";
    ok = send("quit\r\n");
  }
  close();
  return ok ? true : failed();
}

String NotifyEmailImpl::defaultSubject(const std::string& computerName) {
  String text = Processor::catalogueText(kTextNotificationTitle);
  if (!computerName.empty()) {
    text += Processor::catalogueText(kTextFrom);
    text += String::fromUtf8(computerName);
  }
  return normalizeSpaces(text);
}

void encodeHeaderWordQ(std::string& text) {
  bool plain = true;
  for (unsigned char b : text)
    if (b < 32 || b > 126) plain = false;
  if (plain) return;
  std::string out = "=?UTF-8?Q?";
  int counter = 8;
  unsigned char previous = 0;
  for (unsigned char b : text) {
    // Fold only between characters: after an ASCII byte or before the lead
    // byte of a multi-byte sequence, never inside one.
    bool boundary = previous < 0x80 || b < 0x80 || b >= 0xC0;
    if (counter >= 60 && boundary) {
      out += "?=\r\n =?UTF-8?Q?";
      counter = 0;
    }
    if (b == ' ') {
      out += '_';
    } else if (b >= 0x21 && b <= 0x7E && b != '=' && b != '?' && b != '_') {
      out += static_cast<char>(b);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", b);
      out += hex;
      counter += 2;
    }
    ++counter;
    previous = b;
  }
  out += "?=";
  text = out;
}

String normalizeSpaces(const String& text) {
  // Only U+00A0; U+C2A0 is a Hangul syllable and stays.
  String out(text);
  for (int32_t i = 0; i < out.length(); ++i)
    if (out.charAt(i) == u'\u00A0') out.setCharAt(i, u' ');
  return out;
}

} // namespace Kestrion
