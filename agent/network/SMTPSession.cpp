#include "agent/network/SMTPSession.h"

#include "agent/network/CertificatePinning.h"
#include "agent/network/ssl/SSLClient.h"

#include "agent/core/Error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// Line breaks only as header folding (CR LF then a blank), the form the
// encoded-word writer folds long subjects in; callers' own texts are
// refused line breaks before they are encoded.
bool isFoldedHeaderValue(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') return false;
    if (*p == '\r' && (p[1] != '\n' || (p[2] != ' ' && p[2] != '\t'))) return false;
    if (*p == '\r') p += 2;
  }
  return true;
}

std::string joined(const std::vector<Smtp::Mailbox>& list) {
  std::string out;
  for (const Smtp::Mailbox& item : list) {
    if (!out.empty()) out += ", ";
    out += item.header;
  }
  return out;
}

// An ASCII domain name of at least two labels.
bool isFullyQualified(const std::string& name) {
  return name.find('.') != std::string::npos && Smtp::isDomainName(name, false);
}

Network::CertificatePolicy serverPolicy(const std::shared_ptr<Network::CheckCertificateByKnownHash>& checker) {
  Network::CertificatePolicy policy;
  policy.mode = 2;
  policy.checker = checker;
  return policy;
}

// Overwrites a text that held a secret before it is freed.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

} // namespace

namespace Smtp {

std::string helloName(const std::string& hostName, const SocketAddress& local) {
  std::string name = hostName;
  // The root's dot ends a name that is already absolute.
  if (!name.empty() && name.back() == '.') name.pop_back();
  // A host named by an address is written as that address's literal.
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr)
    return "[" + std::string(text) + "]";
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr)
    return "[IPv6:" + std::string(text) + "]";
  if (isFullyQualified(name)) return name;
  sockaddr_storage address{};
  std::memcpy(&address, local.bytes, std::min<size_t>(local.length, sizeof local.bytes));
  if (local.length >= sizeof(sockaddr_in) && address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) return "[" + std::string(text) + "]";
  } else if (local.length >= sizeof(sockaddr_in6) && address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr)
        return "[" + std::string(text) + "]";
    } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) {
      return "[IPv6:" + std::string(text) + "]";
    }
  }
  return std::string();
}

} // namespace Smtp

void fillRandomBytesWeak(uint8_t* buffer, size_t length) {
  static bool seeded = false;
  if (!seeded) {
    std::srand(unsigned(std::time(nullptr)));
    seeded = true;
  }
  for (size_t i = 0; i < length; ++i) buffer[i] = uint8_t(std::rand());
}

bool generateRandomBytes(uint8_t* buffer, size_t length, bool strict) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = getrandom(buffer + done, length - done, 0);
    if (got <= 0) break;
    done += size_t(got);
  }
  if (done == length) return true;
  if (strict) return false;
  fillRandomBytesWeak(buffer, length);
  return true;
}

SMTPSession::SMTPSession() : watchdog_([this] { watchdog(); }) {}

SMTPSession::~SMTPSession() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

void SMTPSession::watchdog() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stop_ || armed_; });
    if (stop_) return;
    const uint64_t generation = generation_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
    auto done = [&] { return stop_ || cancelled_ || !armed_ || generation_ != generation; };
    bool ended;
    if (cancelEvent_ == nullptr) {
      ended = wake_.wait_until(guard, deadline, done);
    } else {
      // The caller's event is a handle of its own: looked at in short steps.
      for (;;) {
        const auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        ended = wake_.wait_until(guard, step, done);
        if (ended || std::chrono::steady_clock::now() >= deadline) break;
        if (cancelEvent_->wait(0)) {
          cancelled_ = true;
          ended = true;
          break;
        }
      }
    }
    if (stop_) return;
    if ((!ended || cancelled_) && armed_ && generation_ == generation) {
      // The session thread is blocked in receive; closing the socket ends it.
      if (connection_ != nullptr) {
        connection_->socket().close();
        armed_ = false;
      } else if (guardedHandle_ != -1) {
        ::shutdown(guardedHandle_, SHUT_RDWR);
        armed_ = false;
      }
    }
  }
}

void SMTPSession::setCancelEvent(Common::Event* event) {
  std::lock_guard<std::mutex> guard(lock_);
  cancelEvent_ = event;
}

void SMTPSession::cancel() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

void SMTPSession::drop() {
  std::lock_guard<std::mutex> guard(lock_);
  connection_.reset();
}

int32_t SMTPSession::setSenderAndSubject(const char* sender, const char* subject) {
  step_ = "header";
  Smtp::Mailbox mailbox;
  std::string folded;
  if (sender == nullptr || subject == nullptr || *subject == '\0' || !Smtp::parseMailbox(sender, mailbox) ||
      !isFoldedHeaderValue(subject) || !Smtp::foldHeader("Subject: " + std::string(subject), folded, false))
    return fail(Smtp::kBadArgument);
  sender_ = mailbox;
  subject_ = subject;
  return 0;
}

int32_t SMTPSession::addRecipient(int32_t kind, const char* address) {
  Smtp::Mailbox mailbox;
  if (kind < 0 || kind > 2 || address == nullptr || !Smtp::parseMailbox(address, mailbox))
    return fail(Smtp::kBadArgument);
  lists_[kind].push_back(mailbox);
  return 0;
}

std::string SMTPSession::during() const {
  return step_ == "message" || step_ == "end of data" ? std::string("DATA") : step_;
}

int32_t SMTPSession::sendText(const std::string& text, int32_t) {
  sendStalled_ = false;
  if (connection_ == nullptr) {
    fail(Smtp::kSendFailed);
    return Smtp::kTextSendFailed;
  }
  const uint32_t limit = timeout(sendLimit_);
  connection_->socket().setSendLimit(limit);
  if (!connection_->send(text.data(), uint32_t(text.size()))) {
    // The reason is the connection's, never a reply that came before.
    const int error = connection_->socket().sendError();
    if (error == ETIMEDOUT) {
      sendStalled_ = true;
      reason_ = "the server stopped reading: it took nothing for " + std::to_string(limit) + " ms during " + during();
    } else {
      const std::string how = error == ECONNRESET              ? std::string("reset")
                              : error == EPIPE || error == 0 ? std::string("closed")
                                                             : "broken (" + socketErrorText(error) + ")";
      reason_ = "the connection was " + how + " by the server during " + during();
    }
    fail(Smtp::kSendFailed);
    drop();
    return Smtp::kTextSendFailed;
  }
  return 0;
}

int32_t SMTPSession::readReply(std::string& text, uint32_t timeoutMs) {
  text.clear();
  timedOut_ = false;
  Smtp::ReplyReader reader;
  Smtp::ReplyReader::State state = Smtp::ReplyReader::More;
  char buffer[4096];
  // One deadline for the whole reply: bytes that trickle in do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool cancelled;
  {
    std::lock_guard<std::mutex> guard(lock_);
    waitMs_ = timeoutMs;
    armed_ = true;
    ++generation_;
    cancelled = cancelled_;
  }
  wake_.notify_all();
  bool complete = false;
  bool ended = false;
  int endError = 0;
  size_t trailing = 0;
  while (!cancelled && connection_ != nullptr) {
    const uint32_t got = connection_->receive(buffer, sizeof buffer, nullptr, 0, true);
    if (got == 0) {
      ended = true;
      endError = connection_->socket().receiveError();
      break;
    }
    text.append(buffer, got);
    // Only the new bytes are looked at; every line is held to the limits.
    state = reader.scan(text);
    if (state == Smtp::ReplyReader::Complete) {
      replyCode_ = reader.code();
      complete = true;
      // The session never sends a command before the last one's reply:
      // bytes after a reply are the server's out of turn, neither part of
      // this reply (an EHLO offer) nor the next command's.
      trailing = text.size() - reader.length();
      text.resize(reader.length());
      break;
    }
    if (state != Smtp::ReplyReader::More) break;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!complete && !cancelled_ && std::chrono::steady_clock::now() >= deadline) {
      timedOut_ = true;
      timeLimit_ = timeoutMs;
    }
    // Closed by the server, not by the watchdog (time-out, cancel).
    if (ended && !timedOut_ && !cancelled_ && armed_)
      reason_ = std::string("the connection was ") + (endError == ECONNRESET ? "reset" : "closed") +
                " by the server during " + during();
    if (!complete && state != Smtp::ReplyReader::More) reason_ = Smtp::ReplyReader::failure(state);
    armed_ = false;
  }
  wake_.notify_all();
  if (complete && trailing == 0) {
    replyText_ = text;
    return 0;
  }
  if (complete) {
    reason_ = "the server sent " + std::to_string(trailing) + " bytes after its reply to " + during() +
              ", which no command asked for";
    replyText_ = text;
    fail(Smtp::kNoReply);
    drop();
    return Smtp::kNoReply;
  }
  // What came is kept for the failure report, cut to one line's worth.
  replyText_ = text.substr(0, Smtp::kMaxReplyLine);
  fail(Smtp::kNoReply);
  drop();
  return Smtp::kNoReply;
}

int32_t SMTPSession::exchange(const std::string& text, uint32_t timeoutMs) {
  sendLimit_ = timeoutMs;
  if (command(text) != 0) return Smtp::kSendFailed;
  std::string reply;
  if (readReply(reply, timeout(timeoutMs)) != 0) return Smtp::kNoReply;
  // 421: the server is closing the connection (RFC 5321 3.8), whatever the
  // command; nothing more goes to it, and its reply stays the last.
  if (replyCode_ == 421) drop();
  return 0;
}

int32_t SMTPSession::connect(const char* host, uint16_t port, int32_t encryption) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = false;
  }
  step_ = "connect";
  firstUse_ = {};
  replyText_.clear();
  reason_.clear();
  timedOut_ = false;
  if (host == nullptr || encryption < 0 || encryption > 3) return fail(Smtp::kBadArgument);
  state_ = 1;
  encryption_ = encryption;
  encrypted_ = false;
  host_ = host;
  SocketAddress address;
  std::string why;
  address.resolve(host, 0, why);
  if (address.length == 0) {
    reason_ = "the host name is not known (" + why + ")";
    return fail(Smtp::kNotResolved);
  }
  port_ = port == 0 ? 25 : port;
  address.setPort(port_);
  // The connect is bounded by the greeting's time-out.
  const uint32_t greetingMs = timeout(120000);
  const auto started = std::chrono::steady_clock::now();
  auto tcp = std::make_unique<TCPSocket>(address, greetingMs);
  if (tcp->handle() == -1) {
    timedOut_ = std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(greetingMs);
    timeLimit_ = greetingMs;
    if (!timedOut_ && tcp->connectError() != 0) reason_ = socketErrorText(tcp->connectError());
    return fail(Smtp::kNoConnection);
  }
  {
    SocketAddress local;
    socklen_t length = sizeof local.bytes;
    if (::getsockname(tcp->handle(), reinterpret_cast<sockaddr*>(local.bytes), &length) == 0) local.length = length;
    // The name was found before the connection: nothing is looked up here.
    if (!hostNameSet_) {
      char name[256] = {};
      hostName_ = gethostname(name, sizeof name - 1) == 0 ? name : "";
    }
    helloName_ = Smtp::helloName(hostName_, local);
  }
  // Every command waits for its reply: a small write held back until the
  // last one is acknowledged (Nagle) would stall each exchange.
  tcp->setNoDelay(true);
  if (encryption == Smtp::EncryptionSsl) step_ = "TLS handshake";
  std::unique_ptr<Network::StreamSocket> stream;
  if (encryption == Smtp::EncryptionSsl) {
    stream = secure(tcp.release(), false);
    if (stream == nullptr) return fail(Smtp::kNoConnection);
    encrypted_ = true;
  } else {
    stream = std::move(tcp);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    connection_ = std::move(stream);
  }
  state_ = 2;
  step_ = "greeting";
  std::string reply;
  if (readReply(reply, greetingMs) != 0) return Smtp::kNoReply;
  if (replyCode_ != 220) {
    drop();
    return fail(Smtp::kRefused);
  }
  if (hello() != 0) return Smtp::kRefused;
  if (encryption == Smtp::EncryptionStartTls || encryption == Smtp::EncryptionStartTlsIfPossible) {
    step_ = "STARTTLS";
    if (exchange("STARTTLS\r\n", 120000) != 0) return Smtp::kSendFailed;
    // RFC 3207: the handshake follows only STARTTLS's own 220; another
    // positive code is a reply to something else.
    if (replyCode_ < 400 && replyCode_ != 220 && connected()) {
      reason_ = "the server answered STARTTLS with " + std::to_string(replyCode_) + ", not 220";
      drop();
      return fail(Smtp::kRefused);
    }
    if (replyCode_ == 220) {
      step_ = "TLS handshake";
      std::unique_ptr<Network::StreamSocket> plain;
      {
        std::lock_guard<std::mutex> guard(lock_);
        plain = std::move(connection_);
      }
      stream = secure(plain.release(), true);
      if (stream == nullptr) return fail(Smtp::kNoConnection);
      {
        std::lock_guard<std::mutex> guard(lock_);
        connection_ = std::move(stream);
      }
      encrypted_ = true;
      if (hello() != 0) return Smtp::kRefused;
      return 0;
    }
    // Without TLS where it is only wished for, unless the server is closing.
    if (encryption == Smtp::EncryptionStartTls || !connected()) {
      drop();
      return fail(Smtp::kRefused);
    }
  }
  return 0;
}

std::unique_ptr<Network::StreamSocket> SMTPSession::secure(Network::StreamSocket* plain, bool afterStartTls) {
  // The handshake waits for the server like a reply does: the watchdog
  // closes the socket under it when the server stays silent.
  {
    std::lock_guard<std::mutex> guard(lock_);
    guardedHandle_ = plain->socket().handle() == -1 ? -1 : ::fcntl(plain->socket().handle(), F_DUPFD_CLOEXEC, 0);
    waitMs_ = timeout(120000);
    armed_ = true;
    ++generation_;
  }
  wake_.notify_all();
  // The handshake's writes are bounded as a step's sends are, and the
  // whole handshake by one deadline (the watchdog's, which also serves the
  // cancel).
  const uint32_t limit = timeout(120000);
  plain->socket().setSendLimit(limit);
  std::unique_ptr<Network::StreamSocket> stream;
  bool late = false;
  const auto checker = std::make_shared<Network::CheckCertificateByKnownHash>();
  try {
    stream = afterStartTls ? Network::CreateTLSClient(serverPolicy(checker), plain, host_, port_, limit)
                           : Network::CreateSSLClient(serverPolicy(checker), plain, host_, port_, limit);
  } catch (const Common::Error& e) {
    stream.reset();
    replyText_.clear();
    reason_ = e.textUtf8();
    late = e.code() == Network::kSslHandshakeTimedOut;
  }
  firstUse_ = checker->firstUse();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (guardedHandle_ != -1) ::close(guardedHandle_);
    guardedHandle_ = -1;
    // The watchdog disarms itself when it closed the socket.
    if (stream == nullptr && ((!armed_ && !cancelled_) || late)) {
      timedOut_ = true;
      timeLimit_ = limit;
      reason_.clear();
    }
    armed_ = false;
  }
  wake_.notify_all();
  return stream;
}

int32_t SMTPSession::hello() {
  if (helloName_.empty()) {
    reason_ = "the host has no fully qualified name and its address on the connection is not known";
    drop();
    return fail(Smtp::kNoHostName);
  }
  const std::string& name = helloName_;
  state_ = 3;
  step_ = "EHLO";
  eightBitMime_ = false;
  smtpUtf8_ = false;
  sizeOffered_ = false;
  sizeLimit_ = 0;
  authOffered_ = false;
  authMechanisms_.clear();
  if (exchange("EHLO " + name + "\r\n", 300000) != 0) return Smtp::kSendFailed;
  // A server that is closing (421): HELO would lose its reply.
  if (!connected()) return fail(Smtp::kRefused);
  if (replyCode_ < 300) {
    eightBitMime_ = Smtp::offersExtension(replyText_, "8BITMIME");
    smtpUtf8_ = Smtp::offersExtension(replyText_, "SMTPUTF8");
    authOffered_ = Smtp::authOffer(replyText_, authMechanisms_);
    // RFC 1870: "SIZE", optionally with the largest message taken (0 or
    // none: no fixed limit).
    std::string limit;
    sizeOffered_ = Smtp::offersExtension(replyText_, "SIZE", &limit);
    if (sizeOffered_) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(limit.c_str(), &end, 10);
      if (end != limit.c_str() && (*end == '\0' || *end == ' ')) sizeLimit_ = value;
    }
    return 0;
  }
  step_ = "HELO";
  if (exchange("HELO " + name + "\r\n", 300000) != 0) return Smtp::kSendFailed;
  if (replyCode_ < 300) return 0;
  // A refusal other than 421 leaves the connection open for QUIT.
  return fail(Smtp::kRefused);
}

int32_t SMTPSession::authLogin(const char* user, const char* password) {
  if (state_ != 3) return fail(Smtp::kWrongState);
  if (user == nullptr || password == nullptr) return fail(Smtp::kBadArgument);
  step_ = "AUTH";
  reason_.clear();
  // Only a session whose settings chose no encryption may send the password in clear.
  if (!encrypted_ && encryption_ != Smtp::EncryptionNone) {
    reason_ = "the connection is not encrypted (the server did not take STARTTLS): the password is not sent in clear";
    return fail(Smtp::kAuthNotEncrypted);
  }
  // Only what the server offered: a mechanism it does not know loses the mail.
  const bool login = Smtp::offersMechanism(authMechanisms_, "LOGIN");
  const bool plain = Smtp::offersMechanism(authMechanisms_, "PLAIN");
  if (!login && !plain) {
    reason_ = authOffered_ ? "the server offers AUTH " + (authMechanisms_.empty() ? std::string("without a mechanism") : authMechanisms_)
                           : std::string("the server offers no authentication (no AUTH in its EHLO reply)");
    reason_ += "; this agent speaks LOGIN and PLAIN";
    return fail(Smtp::kNoAuthMechanism);
  }
  if (!login) return authPlain(user, password);
  int32_t rc = exchange("AUTH LOGIN\r\n", 120000);
  if (rc != 0) return rc;
  if (replyCode_ != 334) return fail(Smtp::kAuthRefused);
  rc = exchange(mimeBase64(user, std::char_traits<char>::length(user)) + "\r\n", 120000);
  if (rc != 0) return rc;
  if (replyCode_ != 334) return fail(Smtp::kAuthRefused);
  std::string secret = mimeBase64(password, std::char_traits<char>::length(password)) + "\r\n";
  rc = exchange(secret, 120000);
  wipe(secret);
  if (rc != 0) return rc;
  return replyCode_ == 235 ? 0 : fail(Smtp::kAuthRefused);
}

// RFC 4616 with the initial response of RFC 4954: no authorisation
// identity, then the user and the password, each after a NUL.
int32_t SMTPSession::authPlain(const std::string& user, const std::string& password) {
  std::string message = std::string(1, '\0') + user + std::string(1, '\0') + password;
  std::string secret = mimeBase64(message.data(), message.size());
  wipe(message);
  std::string line = "AUTH PLAIN " + secret + "\r\n";
  const int32_t rc = exchange(line, 120000);
  wipe(line);
  wipe(secret);
  if (rc != 0) return rc;
  return replyCode_ == 235 ? 0 : fail(Smtp::kAuthRefused);
}

int32_t SMTPSession::sendEnvelope() {
  if (state_ < 3 || state_ > 5) return fail(Smtp::kWrongState);
  if (sender_.address.empty() || subject_.empty() || lists_[Smtp::RecipientTo].empty())
    return fail(Smtp::kBadArgument);
  step_ = "MAIL FROM";
  // RFC 6531: an address beyond ASCII needs SMTPUTF8, which a server that
  // does not offer it would mangle or refuse.
  bool utf8 = !Smtp::isAscii(sender_.address);
  std::string wide = utf8 ? sender_.address : std::string();
  for (const auto& list : lists_)
    for (const Smtp::Mailbox& mailbox : list)
      if (!Smtp::isAscii(mailbox.address)) {
        if (wide.empty()) wide = mailbox.address;
        utf8 = true;
      }
  if (utf8 && !smtpUtf8_) {
    reason_ = "the address <" + wide + "> is not ASCII and the server does not offer SMTPUTF8";
    return fail(Smtp::kNoSmtpUtf8);
  }
  state_ = 4;
  // RFC 5321 4.1.1.2: the path follows the colon without a blank (strict
  // servers refuse one); RFC 6152: an 8bit body is announced.
  std::string mailFrom = "MAIL FROM:<" + sender_.address + ">";
  if (eightBitMime_ && root() != nullptr && root()->transfer == Transfer8Bit) mailFrom += " BODY=8BITMIME";
  if (sizeOffered_ && messageSize_ != 0) mailFrom += " SIZE=" + std::to_string(messageSize_);
  if (utf8) mailFrom += " SMTPUTF8";
  int32_t rc = exchange(mailFrom + "\r\n", 120000);
  if (rc != 0) return rc;
  // A refusal leaves the connection open, so that the caller can say QUIT.
  if (replyCode_ > 299) return fail(Smtp::kSenderRefused);
  state_ = 5;
  step_ = "RCPT TO";
  for (const auto& list : lists_) {
    for (const Smtp::Mailbox& mailbox : list) {
      rc = exchange("RCPT TO:<" + mailbox.address + ">\r\n", 300000);
      if (rc != 0) return rc;
      if (replyCode_ > 299) fail(Smtp::kRecipientRefused);
      if (!connected()) return Smtp::kRecipientRefused;
    }
  }
  return 0;
}

int32_t SMTPSession::sendHeaders() {
  if (state_ != 5 && state_ != 6) return fail(Smtp::kWrongState);
  if (state_ == 5) {
    step_ = "DATA";
    int32_t rc = exchange("DATA\r\n", 120000);
    if (rc != 0) return rc;
    if (replyCode_ != 354) return fail(Smtp::kDataRefused);
    state_ = 7;
  }
  step_ = "message";
  sendLimit_ = 120000;
  const std::string text = headerLines();
  if (sendText(text, TrafficHeader) != 0) return Smtp::kSendFailed;
  return 0;
}

std::string SMTPSession::headerLines() const {
  // Every line within RFC 5322's limits: the mailboxes and the subject
  // were found to fold so when they were set.
  std::string text, folded;
  Smtp::foldHeader("From: " + sender_.header, folded);
  text += folded + "\r\n";
  Smtp::foldHeader("Subject: " + subject_, folded, false);
  text += folded + "\r\n";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int m = int(local.tm_gmtoff / 60);
  char date[80];
  std::snprintf(date, sizeof date, "Date: %.3s, %02d %.3s %d %02d:%02d:%02d %+05d\r\n",
                "SunMonTueWedThuFriSat" + 3 * local.tm_wday, local.tm_mday,
                "JanFebMarAprMayJunJulAugSepOctNovDec" + 3 * local.tm_mon, local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, m + (m / 60) * 40);
  text += date;
  uint8_t random[32];
  generateRandomBytes(random, sizeof random, false);
  text += "Message-ID: <" + mimeBase64(random, sizeof random).substr(0, 43) + "@" + messageIdDomain_ + ">\r\n";
  Smtp::foldHeader("To: " + joined(lists_[Smtp::RecipientTo]), folded);
  text += folded + "\r\n";
  if (!lists_[Smtp::RecipientCc].empty()) {
    Smtp::foldHeader("CC: " + joined(lists_[Smtp::RecipientCc]), folded);
    text += folded + "\r\n";
  }
  return text;
}

uint64_t SMTPSession::messageSize(const void* data, uint32_t length) const {
  // Every header line has the same length whenever it is made: the date's
  // fields have fixed widths and the Message-ID a fixed count of characters.
  uint64_t size = headerLines().size() + headerText().size() + 2;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const int32_t transfer = root() != nullptr ? root()->transfer : Transfer7Bit;
  if (transfer == TransferQuotedPrintable) return size + quotedPrintableSize(bytes, length);
  if (transfer == TransferBase64) return size + (uint64_t(length) + 2) / 3 * 4 + (uint64_t(length) + 53) / 54 * 2;
  // Unencoded: every line break goes out as CR LF, and a last line without
  // one gets it before the end mark.
  size += length;
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] == '\r' && (i + 1 == length || bytes[i + 1] != '\n')) ++size;
    else if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) ++size;
  }
  if (length != 0 && bytes[length - 1] != '\n' && bytes[length - 1] != '\r') size += 2;
  return size;
}

int32_t SMTPSession::writeHeader() {
  if (state_ < 5 || state_ > 7) return fail(Smtp::kWrongState);
  if (state_ == 5) {
    step_ = "DATA";
    int32_t rc = exchange("DATA\r\n", 120000);
    if (rc != 0) return rc;
    if (replyCode_ != 354) return fail(Smtp::kDataRefused);
    state_ = 6;
  }
  step_ = "message";
  sendLimit_ = 120000;
  return MIMEDocument::writeHeader();
}

int32_t SMTPSession::sendUnencoded(const char* data, uint32_t length) {
  // Lines end in CR LF whatever the data used, and a line that begins with
  // "." gets one more in front, so the data cannot end the message early.
  // Sent in blocks: a large body is not held twice. The text between line
  // breaks is copied in runs, not byte by byte.
  constexpr size_t kBlock = 64 * 1024;
  std::string out;
  out.reserve(kBlock + 4);
  const char* p = data;
  const char* const end = data + length;
  while (p < end) {
    const char c = *p;
    if (c == '\n' && afterCR_) {
      afterCR_ = false;
      ++p;
      continue;
    }
    afterCR_ = false;
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      afterCR_ = c == '\r';
      atLineStart_ = true;
      ++p;
    } else {
      if (atLineStart_ && c == '.') out += '.';
      atLineStart_ = false;
      // The run up to the next line break, at most what the block has room for.
      const char* stop = end;
      if (const void* lf = std::memchr(p, '\n', size_t(end - p))) stop = static_cast<const char*>(lf);
      if (const void* cr = std::memchr(p, '\r', size_t(stop - p))) stop = static_cast<const char*>(cr);
      const size_t room = out.size() < kBlock ? kBlock - out.size() : 1;
      if (size_t(stop - p) > room) stop = p + room;
      out.append(p, size_t(stop - p));
      p = stop;
    }
    if (out.size() >= kBlock) {
      if (sendText(out, TrafficData) != 0) return Smtp::kTextSendFailed;
      out.clear();
    }
  }
  return out.empty() ? 0 : sendText(out, TrafficData);
}

int32_t SMTPSession::sendBodyData(const void* data, uint32_t length) {
  if (state_ != 8 && state_ != 9) return fail(Smtp::kWrongState);
  sendLimit_ = 120000;
  if (state_ == 8) {
    if (sendText("\r\n", TrafficHeader) != 0) return Smtp::kSendFailed;
    state_ = 9;
    atLineStart_ = true;
    afterCR_ = false;
  }
  if (currentPart() == nullptr) {
    if (root() == nullptr) return fail(Smtp::kNoPart);
    if (beginNextPart() != 0) return Smtp::kPartNotOpened;
  }
  switch (currentPart()->transfer) {
  case TransferBase64: return sendBase64(static_cast<const uint8_t*>(data), length);
  case TransferQuotedPrintable: return sendQuotedPrintable(static_cast<const uint8_t*>(data), length);
  default: return sendUnencoded(static_cast<const char*>(data), length);
  }
}

int32_t SMTPSession::endData() {
  if (state_ < 9) return fail(Smtp::kWrongState);
  state_ = 10;
  step_ = "end of data";
  sendLimit_ = 120000;
  // A multipart body is closed before the end of data, so that readers see
  // where its last part ends.
  const std::string close = closeDelimiters();
  const std::string end = close.empty() ? (atLineStart_ ? ".\r\n" : "\r\n.\r\n") : close + ".\r\n";
  if (sendText(end, TrafficData) != 0) return Smtp::kSendFailed;
  if (endDataPause_ != 0) {
    // The pause gives slow servers time to take the whole message in; a
    // cancel ends it.
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, std::chrono::milliseconds(endDataPause_), [this] { return cancelled_ || stop_; });
  }
  std::string reply;
  if (readReply(reply, timeout(600000)) != 0) return Smtp::kNoReply;
  if (replyCode_ < 300) return 0;
  return fail(Smtp::kMessageRefused);
}

int32_t SMTPSession::quit() {
  if (state_ != 10 && state_ > 5) return fail(Smtp::kWrongState);
  state_ = 11;
  step_ = "QUIT";
  int32_t rc = exchange("QUIT\r\n", 120000);
  if (rc != 0) {
    state_ = 0;
    return rc;
  }
  drop();
  state_ = 0;
  if (replyCode_ < 300) {
    result_ = 0;
    return 0;
  }
  return fail(Smtp::kQuitRefused);
}
