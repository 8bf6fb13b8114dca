// Delivery of the e-mail way: one SMTP session per recipient, optionally
// after a POP3 login (POP-before-SMTP).
#include "agent/core/MessageCatalogue.h"
#include "agent/network/SMTPSession.h"
#include "agent/network/Socket.h"
#include "agent/notify/NotifyWay.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <memory>
#include <string>

namespace Kestrion {

using Processor::String;

namespace {

constexpr uint32_t kTextNotificationTitle = 604;
constexpr uint32_t kTextFrom = 1327;

// One reply line; true when it begins with "+".
bool readPopReply(TCPSocket& socket) {
  std::string reply;
  char buffer[4096];
  while (reply.find("\r\n") == std::string::npos) {
    uint32_t got = socket.receive(buffer, sizeof buffer, nullptr, 0, true);
    if (got == 0) return false;
    reply.append(buffer, got);
  }
  return !reply.empty() && reply[0] == '+';
}

bool popSend(TCPSocket& socket, const std::string& line) {
  return socket.send(line.data(), static_cast<uint32_t>(line.size())) && readPopReply(socket);
}

// Every recipient of the list, blanks removed; empty entries are left out.
std::vector<std::string> recipientsOf(const std::string& address) {
  std::string list;
  for (char c : address)
    if (c != ' ') list += c;
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty()) out.push_back(entry);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// One message to one recipient; the first failing step's code, or 0.
int32_t sendOne(EmailSettings& s, const std::string& entry) {
  const std::string recipient = "<" + entry + ">";
  const std::string sender = s.from.empty() ? recipient : "<" + s.from + ">";
  String subjectText = normalizeSpaces(s.subject);
  if (subjectText.isEmpty()) subjectText = NotifyEmailImpl::defaultSubject();
  std::string subjectBytes = subjectText.toUtf8();
  encodeHeaderWordQ(subjectBytes);
  const std::string bodyBytes = s.body.toUtf8();

  SMTPSession session;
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

  int32_t rc;
  if ((rc = session.setSenderAndSubject(sender.c_str(), subjectBytes.c_str())) != 0) return rc;
  if ((rc = session.addRecipient(Smtp::RecipientTo, recipient.c_str())) != 0) return rc;
  const std::string subtype = s.bodySubtype.empty() ? "plain" : s.bodySubtype;
  if (!session.addPart(nullptr, "text", subtype.c_str(), Transfer8Bit, "utf-8", nullptr)) return Smtp::kNoPart;
  if ((rc = session.connect(s.server.c_str(), static_cast<uint16_t>(s.serverPort), s.encryptionType)) != 0) return rc;
  if (!s.popBeforeSmtp && !s.user.empty() && (rc = session.authLogin(s.user.c_str(), s.password.c_str())) != 0)
    return rc;
  if ((rc = session.sendEnvelope()) != 0) return rc;
  if ((rc = session.sendHeaders()) != 0) return rc;
  if ((rc = session.writeHeader()) != 0) return rc;
  if ((rc = session.sendBodyData(bodyBytes.data(), static_cast<uint32_t>(bodyBytes.size()))) != 0) return rc;
  if ((rc = session.endData()) != 0) return rc;
  return session.quit();
}

} // namespace

bool NotifyEmailImpl::sendMail(EmailSettings& s) {
  if (s.popBeforeSmtp && !popBeforeSmtp(s)) return false;
  // Each recipient on its own: one refused address does not keep the
  // message from the others.
  const std::vector<std::string> recipients = recipientsOf(s.address);
  bool all = !recipients.empty();
  for (const std::string& entry : recipients)
    if (sendOne(s, entry) != 0) all = false;
  return all;
}

bool NotifyEmailImpl::popBeforeSmtp(EmailSettings& s) {
  SocketAddress address;
  address.resolve(s.popServer.c_str(), 0);
  if (address.length == 0) return false;
  address.setPort(static_cast<uint16_t>(s.popServerPort != 0 ? s.popServerPort : 110));
  auto socket = std::make_unique<TCPSocket>(address);
  if (socket->handle() == -1) return false;
  if (s.popTimeoutMs != 0) {
    timeval limit{static_cast<time_t>(s.popTimeoutMs / 1000), static_cast<suseconds_t>((s.popTimeoutMs % 1000) * 1000)};
    ::setsockopt(socket->handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket->handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  bool ok = readPopReply(*socket);
  if (ok && !s.user.empty()) {
    ok = popSend(*socket, "user " + s.user + "\r\n");
    if (ok && !s.password.empty()) {
      std::string line = "pass " + s.password + "\r\n";
      ok = popSend(*socket, line);
      for (char& c : line) c = 0;
    }
  }
  ok = ok && popSend(*socket, "quit\r\n");
  socket->close();
  return ok;
}

String NotifyEmailImpl::defaultSubject() {
  String text = Processor::catalogueText(kTextNotificationTitle);
  std::u16string name;
  getLocalComputerName(name);
  if (!name.empty()) {
    text += Processor::catalogueText(kTextFrom);
    text += String(name.data(), static_cast<int32_t>(name.size()));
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
