#include "agent/network/SMTPSession.h"

#include "agent/network/CertificatePinning.h"
#include "agent/network/ssl/SSLClient.h"

#include "agent/core/Error.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

bool hasLineBreak(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n') return true;
  return false;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

Network::CertificatePolicy serverPolicy() {
  Network::CertificatePolicy policy;
  policy.mode = 2;
  policy.checker = std::make_shared<Network::CheckCertificateByKnownHash>();
  return policy;
}

} // namespace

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
    ::Socket* target = connection_ != nullptr ? &connection_->socket() : guarded_;
    if ((!ended || cancelled_) && armed_ && generation_ == generation && target != nullptr) {
      // The session thread is blocked in receive; closing the socket ends it.
      target->close();
      armed_ = false;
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
  if (sender == nullptr || subject == nullptr || *sender == '\0' || *subject == '\0' || hasLineBreak(sender) ||
      hasLineBreak(subject))
    return fail(Smtp::kBadArgument);
  sender_ = sender;
  subject_ = subject;
  return 0;
}

int32_t SMTPSession::addRecipient(int32_t kind, const char* address) {
  if (kind < 0 || kind > 2 || address == nullptr || *address == '\0' || hasLineBreak(address))
    return fail(Smtp::kBadArgument);
  lists_[kind].push_back(address);
  return 0;
}

int32_t SMTPSession::sendText(const std::string& text, int32_t) {
  if (connection_ == nullptr || !connection_->send(text.data(), uint32_t(text.size()))) {
    fail(Smtp::kSendFailed);
    drop();
    return Smtp::kTextSendFailed;
  }
  return 0;
}

int32_t SMTPSession::readReply(std::string& text, uint32_t timeoutMs) {
  text.clear();
  size_t scanned = 0;
  char buffer[4096];
  for (;;) {
    if (connection_ == nullptr) break;
    bool cancelled;
    {
      std::lock_guard<std::mutex> guard(lock_);
      waitMs_ = timeoutMs;
      armed_ = true;
      ++generation_;
      cancelled = cancelled_;
    }
    wake_.notify_all();
    uint32_t got = cancelled ? 0 : connection_->receive(buffer, sizeof buffer, nullptr, 0, true);
    {
      std::lock_guard<std::mutex> guard(lock_);
      armed_ = false;
    }
    wake_.notify_all();
    if (got == 0) break;
    text.append(buffer, got);
    uint32_t code = 0;
    if (Smtp::findReplyEnd(text, scanned, code)) {
      replyCode_ = code;
      replyText_ = text;
      return 0;
    }
  }
  fail(Smtp::kNoReply);
  drop();
  return Smtp::kNoReply;
}

int32_t SMTPSession::exchange(const std::string& text, uint32_t timeoutMs) {
  if (command(text) != 0) return Smtp::kSendFailed;
  std::string reply;
  return readReply(reply, timeout(timeoutMs)) == 0 ? 0 : Smtp::kNoReply;
}

int32_t SMTPSession::connect(const char* host, uint16_t port, int32_t encryption) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = false;
  }
  if (host == nullptr || encryption < 0 || encryption > 3) return fail(Smtp::kBadArgument);
  state_ = 1;
  encryption_ = encryption;
  encrypted_ = false;
  host_ = host;
  SocketAddress address;
  address.resolve(host, 0);
  if (address.length == 0) return fail(Smtp::kNotResolved);
  port_ = port == 0 ? 25 : port;
  address.setPort(port_);
  auto tcp = std::make_unique<TCPSocket>(address);
  if (tcp->handle() == -1) return fail(Smtp::kNoConnection);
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
  std::string reply;
  if (readReply(reply, timeout(120000)) != 0) return Smtp::kNoReply;
  if (replyCode_ != 220) {
    drop();
    return fail(Smtp::kRefused);
  }
  if (hello() != 0) return Smtp::kRefused;
  if (encryption == Smtp::EncryptionStartTls || encryption == Smtp::EncryptionStartTlsIfPossible) {
    if (exchange("STARTTLS\r\n", 120000) != 0) return Smtp::kSendFailed;
    if (replyCode_ < 300) {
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
    if (encryption == Smtp::EncryptionStartTls) {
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
    guarded_ = &plain->socket();
    waitMs_ = timeout(120000);
    armed_ = true;
    ++generation_;
  }
  wake_.notify_all();
  std::unique_ptr<Network::StreamSocket> stream;
  try {
    stream = afterStartTls ? Network::CreateTLSClient(serverPolicy(), plain, host_, port_)
                           : Network::CreateSSLClient(serverPolicy(), plain, host_, port_);
  } catch (const Common::Error&) {
    stream.reset();
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    guarded_ = nullptr;
    armed_ = false;
  }
  wake_.notify_all();
  return stream;
}

int32_t SMTPSession::hello() {
  char name[4096] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    drop();
    return fail(Smtp::kNoHostName);
  }
  state_ = 3;
  if (exchange(std::string("EHLO ") + name + "\r\n", 300000) != 0) return Smtp::kSendFailed;
  if (replyCode_ < 300) return 0;
  if (exchange(std::string("HELO ") + name + "\r\n", 300000) != 0) return Smtp::kSendFailed;
  if (replyCode_ < 300) return 0;
  drop();
  return fail(Smtp::kRefused);
}

int32_t SMTPSession::authLogin(const char* user, const char* password) {
  if (state_ != 3) return fail(Smtp::kWrongState);
  if (user == nullptr || password == nullptr) return fail(Smtp::kBadArgument);
  // Only a session whose settings chose no encryption may send the password in clear.
  if (!encrypted_ && encryption_ != Smtp::EncryptionNone) return fail(Smtp::kAuthNotEncrypted);
  int32_t rc = exchange("AUTH LOGIN\r\n", 120000);
  if (rc != 0) return rc;
  if (replyCode_ != 334) return fail(Smtp::kAuthRefused);
  rc = exchange(mimeBase64(user, std::char_traits<char>::length(user)) + "\r\n", 120000);
  if (rc != 0) return rc;
  if (replyCode_ != 334) return fail(Smtp::kAuthRefused);
  rc = exchange(mimeBase64(password, std::char_traits<char>::length(password)) + "\r\n", 120000);
  if (rc != 0) return rc;
  return replyCode_ == 235 ? 0 : fail(Smtp::kAuthRefused);
}

int32_t SMTPSession::sendEnvelope() {
  if (state_ < 3 || state_ > 5) return fail(Smtp::kWrongState);
  if (sender_.empty() || subject_.empty() || lists_[Smtp::RecipientTo].empty()) return fail(Smtp::kBadArgument);
  state_ = 4;
  int32_t rc = exchange("MAIL FROM: " + sender_ + "\r\n", 120000);
  if (rc != 0) return rc;
  if (replyCode_ > 299) {
    drop();
    return fail(Smtp::kSenderRefused);
  }
  state_ = 5;
  for (const auto& list : lists_) {
    for (const std::string& address : list) {
      rc = exchange("RCPT TO: " + address + "\r\n", 300000);
      if (rc != 0) return rc;
      if (replyCode_ > 299) fail(Smtp::kRecipientRefused);
    }
  }
  return 0;
}

int32_t SMTPSession::sendHeaders() {
  if (state_ != 5 && state_ != 6) return fail(Smtp::kWrongState);
  if (state_ == 5) {
    int32_t rc = exchange("DATA\r\n", 120000);
    if (rc != 0) return rc;
    if (replyCode_ != 354) {
      drop();
      return fail(Smtp::kDataRefused);
    }
    state_ = 7;
  }
  std::string text = "From: " + sender_ + "\r\nSubject: " + subject_ + "\r\n";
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
  text += "To: " + joined(lists_[Smtp::RecipientTo]) + "\r\n";
  if (!lists_[Smtp::RecipientCc].empty()) text += "CC: " + joined(lists_[Smtp::RecipientCc]) + "\r\n";
  if (sendText(text, TrafficHeader) != 0) return Smtp::kSendFailed;
  return 0;
}

int32_t SMTPSession::writeHeader() {
  if (state_ < 5 || state_ > 7) return fail(Smtp::kWrongState);
  if (state_ == 5) {
    int32_t rc = exchange("DATA\r\n", 120000);
    if (rc != 0) return rc;
    if (replyCode_ != 354) {
      drop();
      return fail(Smtp::kDataRefused);
    }
    state_ = 6;
  }
  return MIMEDocument::writeHeader();
}

int32_t SMTPSession::sendUnencoded(const char* data, uint32_t length) {
  // Lines end in CR LF whatever the data used, and a line that begins with
  // "." gets one more in front, so the data cannot end the message early.
  std::string out;
  out.reserve(length + length / 32 + 4);
  for (uint32_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (c == '\n' && afterCR_) {
      afterCR_ = false;
      continue;
    }
    afterCR_ = false;
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      afterCR_ = c == '\r';
      atLineStart_ = true;
      continue;
    }
    if (atLineStart_ && c == '.') out += '.';
    atLineStart_ = false;
    out += c;
  }
  return sendText(out, TrafficData);
}

int32_t SMTPSession::sendBodyData(const void* data, uint32_t length) {
  if (state_ != 8 && state_ != 9) return fail(Smtp::kWrongState);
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
  // A multipart body is closed before the end of data, so that readers see
  // where its last part ends.
  const std::string close = closeDelimiters();
  const std::string end = close.empty() ? (atLineStart_ ? ".\r\n" : "\r\n.\r\n") : close + ".\r\n";
  if (sendText(end, TrafficData) != 0) return Smtp::kSendFailed;
  if (endDataPause_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(endDataPause_));
  std::string reply;
  if (readReply(reply, timeout(600000)) != 0) return Smtp::kNoReply;
  if (replyCode_ < 300) return 0;
  drop();
  return fail(Smtp::kMessageRefused);
}

int32_t SMTPSession::quit() {
  if (state_ != 10 && state_ > 5) return fail(Smtp::kWrongState);
  state_ = 11;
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
