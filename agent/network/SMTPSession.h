#pragma once
// The SMTP client for one message: connect (plain, SSL from the first byte or
// STARTTLS), greet, AUTH LOGIN, envelope, header lines, MIME header block and
// body, end of data, QUIT. Every step answers a result code and raises nothing.
// A watchdog thread closes the connection when a reply wait runs out.
#include "agent/core/Event.h"
#include "agent/network/CertificatePinning.h"
#include "agent/network/MIMEDocument.h"
#include "agent/network/Mailbox.h"
#include "agent/network/SmtpReply.h"
#include "agent/network/Socket.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Smtp {
constexpr int32_t kOk = 0;
constexpr int32_t kNotResolved = 2;
constexpr int32_t kNoConnection = 3;
constexpr int32_t kNoReply = 4;
constexpr int32_t kRefused = 5;
constexpr int32_t kNoHostName = 6;
constexpr int32_t kSendFailed = 7;
constexpr int32_t kSenderRefused = 8;
constexpr int32_t kMessageRefused = 9;
constexpr int32_t kDataRefused = 10;
constexpr int32_t kAuthRefused = 11;
// The password would go over a connection that is not encrypted although the
// settings asked for encryption.
constexpr int32_t kAuthNotEncrypted = 12;
constexpr int32_t kTextSendFailed = 13;
constexpr int32_t kBadArgument = 14;
constexpr int32_t kRecipientRefused = 15;
constexpr int32_t kWrongState = 16;
constexpr int32_t kQuitRefused = 17;
// The server offers no authentication mechanism the session speaks (or none
// at all) while a login is asked for: nothing of the login is sent.
constexpr int32_t kNoAuthMechanism = 18;
// An address is not ASCII and the server does not offer SMTPUTF8 (RFC
// 6531): nothing of the envelope is sent.
constexpr int32_t kNoSmtpUtf8 = 20;
constexpr int32_t kNoPart = 21;
constexpr int32_t kPartNotOpened = 23;

enum Encryption : int32_t { EncryptionNone = 0, EncryptionSsl = 1, EncryptionStartTls = 2, EncryptionStartTlsIfPossible = 3 };
enum RecipientKind : int32_t { RecipientTo = 0, RecipientCc = 1, RecipientBcc = 2 };

// The EHLO argument (RFC 5321 4.1.1.1): `hostName` when it is a domain name
// of two labels or more (Smtp::isDomainName), its literal when it is an
// address ("10.20.30.40" gives "[10.20.30.40]"), else the address literal of
// the connection's local address ("[192.0.2.1]", "[IPv6:2001:db8::1]"); empty
// when none is known.
std::string helloName(const std::string& hostName, const SocketAddress& local);

} // namespace Smtp

// Fills `buffer` from the system's random source; without one `strict`
// answers false and otherwise weak bytes are used.
bool generateRandomBytes(uint8_t* buffer, size_t length, bool strict);
void fillRandomBytesWeak(uint8_t* buffer, size_t length);

class SMTPSession : public MIMEDocument {
public:
  SMTPSession();
  ~SMTPSession() override;

  // The sender and each recipient are mailboxes (an address, or a display
  // name and "<address>"): the envelope gets the address, the header lines
  // the mailbox. Anything else is refused with 14.
  int32_t setSenderAndSubject(const char* sender, const char* subject);
  int32_t addRecipient(int32_t kind, const char* address);
  int32_t connect(const char* host, uint16_t port, int32_t encryption);
  // Logs in with LOGIN when the server offers it, else with PLAIN (RFC
  // 4616); never with a mechanism the server did not offer.
  int32_t authLogin(const char* user, const char* password);
  int32_t sendEnvelope();
  int32_t sendHeaders();
  int32_t writeHeader() override;
  int32_t sendBodyData(const void* data, uint32_t length);
  int32_t endData();
  int32_t quit();
  int32_t sendText(const std::string& text, int32_t trafficKind) override;
  // 0 when a complete reply arrived; otherwise code 4 is stored.
  int32_t readReply(std::string& text, uint32_t timeoutMs);

  // When not 0, every reply wait, and every send's limit without progress,
  // uses this time-out instead of its own.
  void setReplyTimeout(uint32_t milliseconds) { timeoutOverride_ = milliseconds; }
  // The pause before the end-of-data reply is read (2000 ms).
  void setEndDataPause(uint32_t milliseconds) { endDataPause_ = milliseconds; }
  void setMessageIdDomain(const std::string& domain) { messageIdDomain_ = domain; }
  // The host's name for EHLO, found by the caller before the connection
  // (lookUpLocalHostName); empty: the address literal of the connection.
  // Unset: the plain host name (gethostname), nothing looked up.
  void setHostName(const std::string& name) {
    hostName_ = name;
    hostNameSet_ = true;
  }
  // Sets a cancel request: a reply wait in progress ends at once.
  void cancel();
  // The caller's event (not owned, null for none): once signalled, the
  // reply wait in progress and every later one end as by cancel().
  void setCancelEvent(Common::Event* event);

  uint32_t lastReplyCode() const { return replyCode_; }
  const std::string& lastReplyText() const { return replyText_; }
  bool encrypted() const { return encrypted_; }
  // The server offered 8BITMIME in its last EHLO reply.
  bool eightBitMime() const { return eightBitMime_; }
  // The server offered SMTPUTF8 (RFC 6531) in its last EHLO reply.
  bool smtpUtf8() const { return smtpUtf8_; }
  // The server offered SIZE (RFC 1870) in its last EHLO reply, and the
  // largest message it takes (0: none said).
  bool sizeOffered() const { return sizeOffered_; }
  uint64_t sizeLimit() const { return sizeLimit_; }
  // The message's size in bytes, as the sending steps would write it with
  // `data` as the one body data of its one part (line breaks as CR LF, without the dots
  // added at line starts and the end mark). Needs the part and the
  // envelope's addresses.
  uint64_t messageSize(const void* data, uint32_t length) const;
  // The size MAIL FROM announces when the server offers SIZE (0: none).
  void setMessageSize(uint64_t bytes) { messageSize_ = bytes; }
  // The step that failed last ("connect", "greeting", "AUTH", "RCPT TO", ...)
  // and whether its reply wait ran out of time.
  const std::string& failedStep() const { return step_; }
  bool timedOut() const { return timedOut_; }
  // The limit of the wait that ran out, in milliseconds.
  uint32_t timeLimit() const { return timeLimit_; }
  // The last failure was a send the server took nothing of for the step's
  // time-out: it stopped reading.
  bool sendStalled() const { return sendStalled_; }
  // Why the last failure happened, in words, when no reply of the server
  // says it (a resolver's or the TLS layer's reason, no mechanism in
  // common); empty otherwise.
  const std::string& failureReason() const { return reason_; }
  // The mechanisms the server's last EHLO reply offered after "AUTH" (as
  // it wrote them), and whether it offered AUTH at all.
  const std::string& authMechanisms() const { return authMechanisms_; }
  bool authOffered() const { return authOffered_; }
  // A connection is open (a refusal leaves it open for QUIT).
  bool connected() const { return connection_ != nullptr; }
  // The connection the session ended on: "host:port".
  std::string server() const { return host_ + ":" + std::to_string(port_); }
  // The server's certificate when the last connect took it on first use
  // (no trusted authority signs it, and it is now remembered).
  const Network::FirstUsePin& firstUsePin() const { return firstUse_; }

private:
  int32_t hello();
  int32_t authPlain(const std::string& user, const std::string& password);
  // The RFC 822 header lines sendHeaders writes.
  std::string headerLines() const;
  int32_t command(const std::string& text) { return sendText(text, TrafficCommand) == 0 ? 0 : Smtp::kSendFailed; }
  int32_t exchange(const std::string& text, uint32_t timeoutMs);

  void drop();
  // The step as the failure of a connection names it: the message's lines
  // and its end mark belong to DATA.
  std::string during() const;
  int32_t sendUnencoded(const char* data, uint32_t length);
  uint32_t timeout(uint32_t own) const { return timeoutOverride_ != 0 ? timeoutOverride_ : own; }
  void watchdog();
  // The SSL client over `plain` (taken over); null when it cannot be made.
  std::unique_ptr<Network::StreamSocket> secure(Network::StreamSocket* plain, bool afterStartTls);

  Smtp::Mailbox sender_;
  std::vector<Smtp::Mailbox> lists_[3];
  std::string hostName_;
  bool hostNameSet_ = false;
  // The EHLO argument, made from hostName_ once a connection is made.
  std::string helloName_;
  std::string subject_;
  std::string replyText_;
  std::unique_ptr<Network::StreamSocket> connection_;
  std::string host_;
  uint16_t port_ = 0;
  int32_t encryption_ = 0;
  bool encrypted_ = false;
  bool eightBitMime_ = false;
  bool smtpUtf8_ = false;
  bool sizeOffered_ = false;
  uint64_t sizeLimit_ = 0;
  uint64_t messageSize_ = 0;
  bool timedOut_ = false;
  uint32_t timeLimit_ = 0;
  bool sendStalled_ = false;
  // The step's time-out, which also bounds each of its sends.
  uint32_t sendLimit_ = 120000;
  std::string step_;
  std::string reason_;
  Network::FirstUsePin firstUse_;
  std::string authMechanisms_;
  bool authOffered_ = false;
  uint32_t replyCode_ = 0;
  uint32_t timeoutOverride_ = 0;
  uint32_t endDataPause_ = 2000;
  std::string messageIdDomain_ = "kestrionnotify.localdomain";
  bool atLineStart_ = true;
  bool afterCR_ = false;

  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  bool cancelled_ = false;
  uint64_t generation_ = 0;
  uint32_t waitMs_ = 0;
  // A copy of the handle of the socket a handshake in progress runs on: the
  // TLS layer frees the socket itself when the handshake fails, so the
  // watchdog must not hold the object.
  int guardedHandle_ = -1;
  Common::Event* cancelEvent_ = nullptr;
  std::thread watchdog_;
};
