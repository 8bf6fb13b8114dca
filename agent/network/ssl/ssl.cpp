/*
 * Carries a TLS client connection over a stream socket handed to it. Construction does the whole
 * set-up in order: policy check, own certificate if the mode needs one, OpenSSL context,
 * handshake; a failure in one of them throws. Data first passes through a BIO on the socket
 * itself. After startDuplex two threads move the encrypted bytes between the socket and a pair of
 * buffers, and one lock guards both the OpenSSL connection and those buffers. The certificate
 * callback can leave a decision open for the end of the handshake, in a record they share. A
 * process-wide count lets callers wait for live clients.
 */
#include "agent/network/ssl/SSLClient.h"

#include "agent/core/Error.h"
#include "agent/core/String.h"
#include "agent/core/Trace.h"
#include "agent/network/CertificatePinning.h"
#include "agent/network/CertificateStore.h"
#include "agent/network/OpenSslCertificate.h"
#include "agent/network/OpenSslGlue.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace Network {
namespace {

constexpr uint32_t kSiteHigh = 0x4e455453;
constexpr Common::ErrorKind kKindPolicy{kSiteHigh, 0x53000001};
constexpr Common::ErrorKind kKindContext{kSiteHigh, 0x53000002};
constexpr Common::ErrorKind kKindConnection{kSiteHigh, 0x53000003};
constexpr Common::ErrorKind kKindBio{kSiteHigh, 0x53000004};
constexpr Common::ErrorKind kKindHandshake{kSiteHigh, 0x53000005};
constexpr Common::ErrorKind kKindVerify{kSiteHigh, 0x53000006};
constexpr Common::ErrorKind kKindNoCertificate{kSiteHigh, 0x53000007};
constexpr Common::ErrorKind kKindOwnDecode{kSiteHigh, 0x53000008};
constexpr Common::ErrorKind kKindOwnUse{kSiteHigh, 0x53000009};
constexpr Common::ErrorKind kKindKeyUse{kSiteHigh, 0x5300000a};
constexpr Common::ErrorKind kKindKeyMatch{kSiteHigh, 0x5300000b};
constexpr Common::ErrorKind kKindSerialize{kSiteHigh, 0x5300000c};
constexpr Common::ErrorKind kKindDuplexBio{kSiteHigh, 0x5300000d};
constexpr Common::ErrorKind kKindHandshakeTime{kSiteHigh, 0x5300000e};

// Guards g_liveClients and SSLClientCounter's g_initialised, which have to change together.
std::mutex g_countLock;
std::condition_variable g_countChanged;
long g_liveClients = 0;

// OpenSSL's library set-up, once per process; its own locking is built in.
void threadSetup() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

// Shared by verifyCallback, which runs inside SSL_connect, and handshake(). The context holds its
// plain address as app data, so the record has to stay in place until the context is freed.
struct VerifyRecord {
  std::u16string peerName;
  CheckCertificateCallback* checker = nullptr;
  // The server's own certificate when its only faults were of its issuer:
  // the checker sees it once, after every other result of the handshake.
  X509* deferred = nullptr;
  int deferredError = 0;
  bool otherFault = false;
  // Gives back the reference verifyCallback took. Runs before each SSL_connect, so a reconnect()
  // starts without the previous handshake's findings; peerName and checker stay.
  void reset() {
    if (deferred != nullptr) X509_free(deferred);
    deferred = nullptr;
    deferredError = 0;
    otherFault = false;
  }
};

// Faults that a remembered hash may stand in for: an issuer nobody here
// trusts, or none. A wrong name, a wrong date or a bad signature never.
bool isIssuerFault(int error) {
  switch (error) {
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return true;
  default: return false;
  }
}

// OpenSSL calls this while it checks the chain, with preverify 1 for a certificate that passed and
// 0 for a fault; returning 1 lets the check go on, 0 ends the handshake. Unless the checker wants
// to see everything, an issuer fault of the server's own certificate is put off until handshake()
// can judge it, while other faults are decided here.
int verifyCallback(int preverify, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* record = ssl != nullptr ? static_cast<VerifyRecord*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  CheckCertificateCallback* checker = record != nullptr ? record->checker : nullptr;
  const bool checkAll = checker != nullptr && checker->checkAll();
  if (preverify == 1 && !checkAll) return 1;
  const int error = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  X509* current = X509_STORE_CTX_get_current_cert(store);
  // A result tied to no certificate cannot be shown to a checker, so it counts as refused.
  if (current == nullptr) return 0;
  if (preverify != 1 && checker != nullptr && !checkAll) {
    // Decided once the chain's every result is known (see handshake): a
    // checker that remembers hashes must not remember one that a later
    // fault of the same handshake refuses.
    if (depth == 0 && isIssuerFault(error) && !record->otherFault) {
      // The same certificate can raise two issuer faults in a row, such as
      // UNABLE_TO_GET_ISSUER_CERT_LOCALLY and then UNABLE_TO_VERIFY_LEAF_SIGNATURE. The first is
      // kept, with one reference to match the X509_free in reset().
      if (record->deferred == nullptr) {
        X509_up_ref(current);
        record->deferred = current;
        record->deferredError = error;
      }
      return 1;
    }
  }
  X509_up_ref(current);
  CertificateObjectImpl certificate(ssl, current, nullptr, nullptr, preverify == 1 ? 0 : error);
  if (certificate.isValid() && !checkAll) return 1;
  if (checker == nullptr) return 0;
  CheckCertificateInfo info;
  info.peerName = record->peerName;
  info.outcome = 1;
  if (!certificate.isValid()) {
    info.error = error;
    info.depth = depth;
  } else {
    // Only checkAll brings a valid certificate here. Error -1 stands for no fault, and depth just
    // tells the server's own certificate from the rest: 0 stays 0, an issuer at depth 2 is passed
    // as -1.
    info.error = -1;
    info.depth = depth == 0 ? 0 : -1;
  }
  const bool accepted = checker->check(certificate, info);
  if (!accepted) record->otherFault = true;
  return accepted ? 1 : 0;
}

void putLittle32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Closed is told by ssl_ being null: shutdown() clears it under pump_.lock, and writeAll and
// readSome test it on every pass. The pump threads and the OpenSSL context hold addresses of the
// object or its parts, so it must stay where it was built.
class SSLClientImpl : public SSLClient {
public:
  SSLClientImpl(const CertificatePolicy& policy, std::unique_ptr<StreamSocket> wrapped, int selector,
                const std::string& host, uint16_t port, uint32_t handshakeLimitMs)
      : policy_(policy), wrapped_(std::move(wrapped)), selector_(selector), host_(host),
        handshakeLimitMs_(handshakeLimitMs) {
    record_.peerName = widen(host + ":" + std::to_string(port));
    checkPolicy();
    try {
      if (needsOwnCertificate()) {
        std::shared_ptr<CertificateObject> own = policy_.certificate;
        if (!own) {
          if (policy_.location.empty())
            throw Common::Error(kKindNoCertificate, kSslPolicyFailed, "No certificate supplied but it's required!");
          std::unique_ptr<Uri> uri(createUri(policy_.location.c_str()));
          own.reset(findCertificate(*uri));
        }
        loadOwnCertificate(*own);
      }
      createContext();
      handshake();
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so what the members
      // hold as raw pointers, and the key bytes, are dealt with here. The pumps cannot be running
      // yet.
      shutdown();
      freeChain();
      OPENSSL_cleanse(ownKey_.data(), ownKey_.size());
      throw;
    }
  }

  // The pumps work on wrapped_, channel_ and pump_ and not on ssl_, so the connection may go
  // before they are stopped. They have to be joined before the members go, because destroying a
  // joinable std::thread terminates the process.
  ~SSLClientImpl() override {
    record_.reset();
    shutdown();
    stopPumps();
    freeChain();
    OPENSSL_cleanse(ownKey_.data(), ownKey_.size());
  }

  bool setNoDelay(bool value) override { return wrapped_->setNoDelay(value); }

  // Switches from the socket BIO to the buffers and the two pumps, so that a read waiting for data
  // does not hold up a write. A second call, or one after shutdown(), does nothing. writeAll and
  // readSome look at pumped_ without the lock, so finish this call before other threads send or
  // receive.
  void startDuplex() override {
    if (pumped_ || ssl_ == nullptr) return;
    channel_ = std::make_unique<SafeIoChannel>();
    BIO* bio = newBufferBio(*channel_);
    if (bio == nullptr) {
      ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
      throw appendOpenSslErrors(Common::Error(kKindDuplexBio, kSslSetupFailed));
    }
    std::lock_guard<std::mutex> guard(pump_.lock);
    SSL_set_bio(ssl_, bio, bio);
    // Partial writes let SSL_write return after each record. Of 40000 bytes writeAll normally sees
    // 16384, 16384 and 7232 accepted, and can wake the writer pump in between.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    pumped_ = true;
    reader_ = std::thread([this] { pumpIn(); });
    writer_ = std::thread([this] { pumpOut(); });
  }

  // The buffers go out in order and the first short write stops the rest. An unused buffer is
  // passed with length 0: writeAll then returns 0 without looking at the pointer. False does not
  // say how much was sent.
  bool send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2, const void* buffer3,
            uint32_t length3) override {
    return writeAll(buffer1, length1) == length1 && writeAll(buffer2, length2) == length2 &&
           writeAll(buffer3, length3) == length3;
  }
  // buffer2 is tried only once buffer1 is full. With lengths 4 and 8 and partial set, 3 arriving
  // bytes give 3; when 4 fill buffer1, a second read follows and may wait for more data.
  uint32_t receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool partial) override {
    uint32_t got = readSome(buffer1, length1, partial);
    if (got == length1 && buffer2 != nullptr && length2 != 0) got += readSome(buffer2, length2, partial);
    return got;
  }
  bool flag() override { return wrapped_->flag(); }
  void shutdown() override {
    std::lock_guard<std::mutex> guard(pump_.lock);
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    ssl_ = nullptr;
    context_ = nullptr;
    connected_ = false;
  }

  // 1, role, mode, selector, session, own certificate, key (never handed
  // out: length 0), then the wrapped socket's bytes.
  void serialize(std::vector<uint8_t>& out, int& handle) override {
    Processor::traceNarrow(1, 3, 0, "Serializing SSL socket");
    std::vector<uint8_t> inner;
    wrapped_->serialize(inner, handle);
    SSL_SESSION* session = ssl_ != nullptr ? SSL_get_session(ssl_) : nullptr;
    const int length = session != nullptr ? i2d_SSL_SESSION(session, nullptr) : 0;
    std::vector<uint8_t> encoded(size_t(length > 0 ? length : 0));
    unsigned char* p = encoded.data();
    if (length <= 0 || i2d_SSL_SESSION(session, &p) != length)
      throw Common::Error(kKindSerialize, kSslSetupFailed, "Unable to serialize ssl session");
    // `out` is left untouched until the session is encoded, so a failure does not cost the caller
    // its bytes. A 200-byte session without an own certificate makes 219 bytes ahead of the inner
    // ones: 7 fixed, 4 + 200, 4 and 4.
    out.clear();
    out.push_back(1);
    putLittle32(out, uint32_t(int32_t(int16_t(role_))));
    out.push_back(uint8_t(policy_.mode));
    out.push_back(uint8_t(selector_));
    putLittle32(out, uint32_t(encoded.size()));
    out.insert(out.end(), encoded.begin(), encoded.end());
    putLittle32(out, uint32_t(ownCertificate_.size()));
    out.insert(out.end(), ownCertificate_.begin(), ownCertificate_.end());
    putLittle32(out, 0);
    out.insert(out.end(), inner.begin(), inner.end());
  }

  ::Socket& socket() override { return wrapped_->socket(); }

  // Runs on the same socket with a new context. The own certificate, key and chain are kept from
  // construction, so the policy's source is not read again.
  void reconnect() override {
    shutdown();
    createContext();
    handshake();
  }

private:
  // role_ stays 0 in this class, so modes 0 and 1 are refused whatever else is set, mode 2 passes,
  // and mode 3 passes with a certificate or a location. That leaves two working modes: 2 verifies
  // the server, 3 verifies it and also presents the own certificate.
  void checkPolicy() {
    const bool ownSource = !policy_.location.empty() || policy_.certificate != nullptr;
    const char* failure = nullptr;
    switch (policy_.mode) {
    case 0: failure = "Required certificate policy is disabled!"; break;
    case 1:
      failure = role_ == 0 && !ownSource ? "Certificate policy corrupted!" : "Required certificate policy is disabled!";
      break;
    case 2:
      if (role_ == 1 && !ownSource) failure = "Certificate policy corrupted!";
      break;
    case 3:
      if (!ownSource) failure = "Certificate policy corrupted!";
      break;
    default: failure = "Certificate policy corrupted!";
    }
    if (failure != nullptr) throw Common::Error(kKindPolicy, kSslPolicyFailed, failure);
  }
  bool needsOwnCertificate() const {
    return (policy_.mode == 1 && role_ == 0) || (policy_.mode == 2 && role_ == 1) || policy_.mode == 3;
  }
  bool verifiesPeer() const {
    return (policy_.mode == 1 && role_ == 1) || (policy_.mode == 2 && role_ == 0) || policy_.mode == 3;
  }

  // Keeps encoded bytes instead of the object, because createContext() decodes them anew for each
  // connection and serialize() writes the certificate out. Chain elements that do not decode are
  // left out.
  void loadOwnCertificate(const CertificateObject& own) {
    own.getEncoded(ownCertificate_);
    if (own.hasPrivateKey()) {
      std::unique_ptr<KeyData> key(own.getPrivateKey());
      key->getData(ownKey_);
    }
    std::unique_ptr<CertIterator<CertificateObject>> chain(own.getChain());
    for (; chain->isValid(); chain->next()) {
      ByteVector der;
      chain->current()->getEncoded(der);
      if (X509* c = decodeCertificate(der.data(), der.size())) chain_.push_back(c);
    }
  }

  void freeChain() {
    for (X509* c : chain_) X509_free(c);
    chain_.clear();
  }

  void createContext() {
    threadSetup();
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) throw Common::Error(kKindContext, kSslSetupFailed, "Unable to create ssl context");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    if (verifiesPeer()) {
      SSL_CTX_set_default_verify_paths(context_);
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, verifyCallback);
      SSL_CTX_set_verify_depth(context_, 10);
      record_.checker = policy_.checker.get();
    }
    if (needsOwnCertificate() && !ownCertificate_.empty()) {
      X509* own = decodeCertificate(ownCertificate_.data(), ownCertificate_.size());
      if (own == nullptr) {
        ERR_raise(ERR_LIB_SSL, ERR_R_ASN1_LIB);
        throw appendOpenSslErrors(Common::Error(kKindOwnDecode, kSslOwnCertificateFailed));
      }
      const int used = SSL_CTX_use_certificate(context_, own);
      X509_free(own);
      if (used != 1) throw appendOpenSslErrors(Common::Error(kKindOwnUse, kSslOwnCertificateFailed));
      if (EVP_PKEY* key = decodePrivateKey(ownKey_.data(), ownKey_.size())) {
        const int keyUsed = SSL_CTX_use_PrivateKey(context_, key);
        EVP_PKEY_free(key);
        if (keyUsed != 1) throw appendOpenSslErrors(Common::Error(kKindKeyUse, kSslPrivateKeyFailed));
        if (SSL_CTX_check_private_key(context_) != 1) throw Common::Error(kKindKeyMatch, kSslKeyMismatch);
      }
    }
    if (verifiesPeer()) SSL_CTX_set_app_data(context_, &record_);
    // SSL_new copies the verify settings and the own certificate from the context, so they have to
    // be in place before it.
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr) throw Common::Error(kKindConnection, kSslSetupFailed, "Unable to create ssl connection");
    for (X509* c : chain_) {
      // SSL_CTX_add_extra_chain_cert takes over the reference it is given. The additional one
      // leaves chain_ with its own, for freeChain() and a later reconnect().
      X509_up_ref(c);
      SSL_CTX_add_extra_chain_cert(context_, c);
    }
    in6_addr address;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (inet_pton(AF_INET, host_.c_str(), &address) == 1 || inet_pton(AF_INET6, host_.c_str(), &address) == 1) {
      // A numeric host is compared with the IP addresses in the certificate, and no server name is
      // sent, as that TLS extension carries DNS names only.
      X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
    } else if (!host_.empty()) {
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
      // A wildcard has to fill its whole label: *.example.org can match, mail*.example.org cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
    }
  }

  // SSL_connect's result is not yet the verdict. The time limit is looked at first, then the
  // Disallowed store, then the deferred certificate, and last the failures OpenSSL itself
  // reported. Each refusal throws and leaves ssl_ for shutdown() to free.
  void handshake() {
    BIO* bio = newSocketBio(*wrapped_);
    if (bio == nullptr) {
      ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
      throw Common::Error(kKindBio, kSslSetupFailed);
    }
    SSL_set_bio(ssl_, bio, bio);
    record_.reset();
    // One deadline for every read and write of the handshake: a server that
    // trickles its bytes cannot stretch it read by read.
    ::Socket& socket = wrapped_->socket();
    if (handshakeLimitMs_ != 0)
      socket.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(handshakeLimitMs_));
    const int connected = SSL_connect(ssl_);
    // A limit that runs out after SSL_connect succeeded does not count. Sending is looked at too,
    // since a server that stops reading can stall the handshake.
    const bool late = connected != 1 && (socket.receiveError() == ETIMEDOUT || socket.sendError() == ETIMEDOUT);
    // Taken off on success and failure alike: the deadline is the socket's, and would otherwise
    // cut off later reads and writes.
    socket.clearDeadline();
    if (late) {
      record_.reset();
      // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it; entries left
      // behind would be blamed on the next call.
      ERR_clear_error();
      const std::string why =
          "the server did not complete the TLS handshake within " + std::to_string(handshakeLimitMs_) + " ms";
      throw Common::Error(kKindHandshakeTime, kSslHandshakeTimedOut, why.c_str());
    }
    if (connected == 1 && verifiesPeer()) {
      // Whoever vouches for them, the certificates the server presents (and
      // those its chain was verified through) are refused when the local
      // machine's Disallowed store lists them, before any is remembered.
      std::string why;
      if (presentedDisallowed(&why)) {
        // Read before reset() clears it. A certificate that is both deferred and disallowed is
        // reported with both reasons, the verification fault first.
        const int fault = record_.deferred != nullptr ? record_.deferredError : X509_V_OK;
        record_.reset();
        why = std::string("The server's certificate is not trusted: ") +
              (fault != X509_V_OK ? std::string(X509_verify_cert_error_string(fault)) + "; " : std::string()) + why;
        throw Common::Error(kKindVerify, kSslHandshakeFailed, why.c_str());
      }
    }
    if (connected == 1 && record_.deferred != nullptr) {
      // Every other result of the chain passed: now the checker decides,
      // once, on the server's own certificate.
      X509* deferred = record_.deferred;
      // Cleared first, so that the reset() calls below leave this certificate alone.
      record_.deferred = nullptr;
      CertificateObjectImpl certificate(ssl_, deferred, nullptr, nullptr, record_.deferredError);
      CheckCertificateInfo info;
      info.peerName = record_.peerName;
      info.outcome = 1;
      info.error = record_.deferredError;
      info.depth = 0;
      // The connection is already up at this point, so it is the throw that keeps a refused server
      // from being used.
      if (record_.otherFault || record_.checker == nullptr || !record_.checker->check(certificate, info)) {
        record_.reset();
        std::string why =
            std::string("The server's certificate is not trusted: ") + X509_verify_cert_error_string(info.error);
        if (!info.failure.empty()) why += "; " + info.failure;
        throw Common::Error(kKindVerify, kSslHandshakeFailed, why.c_str());
      }
    }
    // Also drops a deferred certificate when SSL_connect failed: the checker is not asked and so
    // cannot remember it.
    record_.reset();
    if (connected != 1) {
      const std::string why = handshakeFailure(connected);
      Common::Error error(kKindHandshake, kSslHandshakeFailed, why.c_str());
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        error.append(Common::Error(kKindVerify, kSslHandshakeFailed, X509_verify_cert_error_string(verify)));
      throw appendOpenSslErrors(error);
    }
    // A fault that the checker accepted can still stand in the verify result after a good
    // handshake, so here it is only traced.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      char line[64];
      std::snprintf(line, sizeof line, "Verify result for certificate is %ld.", verify);
      Processor::traceNarrow(1, 3, 0x0408, line);
    }
    const char* cipher = SSL_get_cipher_name(ssl_);
    KN_TRACE(1, 3, 0, "SSL connection using %s\n", Processor::String::fromUtf8(cipher != nullptr ? cipher : ""));
    connected_ = true;
  }

  bool presentedDisallowed(std::string* why) const {
    std::vector<std::unique_ptr<CertificateObjectImpl>> held;
    std::vector<const CertificateObject*> certificates;
    auto add = [&](X509* c) {
      if (c == nullptr) return;
      for (const auto& h : held)
        if (X509_cmp(h->x509(), c) == 0) return;
      X509_up_ref(c);
      held.push_back(std::make_unique<CertificateObjectImpl>(c, nullptr, nullptr, 0));
      certificates.push_back(held.back().get());
    };
    add(SSL_get0_peer_certificate(ssl_));
    for (STACK_OF(X509)* chain : {SSL_get_peer_cert_chain(ssl_), SSL_get0_verified_chain(ssl_)})
      for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
    return isAnyCertificateDisallowed(certificates, why);
  }

  // OpenSSL's reason for a failed handshake, in its own words: the
  // certificate's verification error, else the reason of the error it
  // queued last (an alert of the server, a protocol it does not share).
  std::string handshakeFailure(int result) const {
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return std::string("The server's certificate is not trusted: ") + X509_verify_cert_error_string(verify);
    const unsigned long last = ERR_peek_last_error();
    if (last != 0) {
      if (const char* reason = ERR_reason_error_string(last)) return reason;
      char buffer[256];
      ERR_error_string_n(last, buffer, sizeof buffer);
      return buffer;
    }
    if (SSL_get_error(ssl_, result) == SSL_ERROR_SYSCALL) return "the server closed the connection in the handshake";
    return "the handshake did not complete";
  }

  // Returns how many bytes OpenSSL took; fewer than length means the connection has ended or
  // failed.
  uint32_t writeAll(const void* data, uint32_t length) {
    uint32_t done = 0;
    std::unique_lock<std::mutex> guard(pump_.lock, std::defer_lock);
    if (pumped_) guard.lock();
    while (done < length) {
      // Tested on each pass, because the wait below gives up the lock and shutdown() may free the
      // connection meanwhile.
      if (ssl_ == nullptr) return done;
      const int n = SSL_write(ssl_, static_cast<const char*>(data) + done, int(length - done));
      if (n > 0) {
        done += uint32_t(n);
        if (pumped_) pump_.changed.notify_all();
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!pumped_) continue;
        // The outgoing buffer is full: let the writer pump drain it.
        pump_.changed.notify_all();
        pump_.changed.wait(guard, [&] {
          return pump_.stop || pump_.writerEnded || channel_->outgoing.fill() < SafeIoBuffer::kCapacity ||
                 (error == SSL_ERROR_WANT_READ && (channel_->incoming.fill() > 0 || pump_.readerEnded));
        });
        // With the writer pump gone nothing would drain the buffer, and waiting on could last for
        // ever.
        if (pump_.stop || pump_.writerEnded) return done;
        continue;
      }
      // A closed peer is an end, not a reason to try again.
      if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
        Processor::traceNarrow(1, 3, 0, "SSL Error: Premature close\n");
      else
        Processor::traceNarrow(4, 3, 0, "SSL Error: SSL_write failed\n");
      ERR_clear_error();
      return done;
    }
    return done;
  }

  // With partial the first bytes are enough; without it the loop runs until length is reached or
  // the stream ends. If 100 of 4096 bytes arrive, partial returns 100 and the other form waits on.
  uint32_t readSome(void* data, uint32_t length, bool partial) {
    uint32_t done = 0;
    std::unique_lock<std::mutex> guard(pump_.lock, std::defer_lock);
    if (pumped_) guard.lock();
    while (done < length) {
      if (ssl_ == nullptr) return done;
      const int n = SSL_read(ssl_, static_cast<char*>(data) + done, int(length - done));
      if (n > 0) {
        done += uint32_t(n);
        if (pumped_) pump_.changed.notify_all();
        if (partial) break;
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!pumped_) continue;
        // What OpenSSL wrote meanwhile (alerts, key updates) goes out, and
        // the reader pump brings more.
        pump_.changed.notify_all();
        pump_.changed.wait(guard, [&] {
          return pump_.stop || pump_.readerEnded || channel_->incoming.fill() > 0 ||
                 (error == SSL_ERROR_WANT_WRITE && channel_->outgoing.fill() < SafeIoBuffer::kCapacity);
        });
        // The network's end alone does not stop reading: bytes still in the incoming buffer are
        // decrypted first.
        if (pump_.stop || (pump_.readerEnded && channel_->incoming.fill() == 0)) return done;
        continue;
      }
      if (error == SSL_ERROR_ZERO_RETURN) {
        Processor::traceNarrow(1, 3, 0, "SSL Error: Connection closed\n");
      } else if (error == SSL_ERROR_SYSCALL) {
        Processor::traceNarrow(1, 3, 0, "SSL Error: Premature close\n");
      } else {
        Processor::traceNarrow(4, 3, 0, "SSL Error: SSL_read failed\n");
        Processor::traceError(4, appendOpenSslErrors(Common::Error(kKindHandshake, 0x30411)));
      }
      ERR_clear_error();
      return done;
    }
    return done;
  }

  // Network to the incoming buffer.
  void pumpIn() {
    std::vector<uint8_t> buffer(SafeIoBuffer::kCapacity);
    for (;;) {
      // Blocks without the lock, so that senders and pumpOut can go on while the network is
      // silent.
      const uint32_t got = wrapped_->receive(buffer.data(), uint32_t(buffer.size()), nullptr, 0, true);
      std::unique_lock<std::mutex> guard(pump_.lock);
      if (got == 0) {
        pump_.readerEnded = true;
        pump_.changed.notify_all();
        return;
      }
      uint32_t put = 0;
      while (put < got) {
        // put may take less than offered: with room for 100 of 300 bytes, 200 wait here until
        // readSome has drained some.
        put += channel_->incoming.put(buffer.data() + put, got - put);
        pump_.changed.notify_all();
        if (put < got)
          pump_.changed.wait(guard, [&] { return pump_.stop || channel_->incoming.fill() < SafeIoBuffer::kCapacity; });
        if (pump_.stop) return;
      }
    }
  }

  // The outgoing buffer to the network; what is left is sent before it ends.
  void pumpOut() {
    std::vector<uint8_t> buffer(SafeIoBuffer::kCapacity);
    for (;;) {
      uint32_t taken;
      {
        std::unique_lock<std::mutex> guard(pump_.lock);
        pump_.changed.wait(guard, [&] { return pump_.stop || channel_->outgoing.fill() > 0; });
        // Taken under the lock but sent outside it, so a slow network does not keep the lock from
        // the other threads.
        taken = channel_->outgoing.take(buffer.data(), uint32_t(buffer.size()));
        pump_.changed.notify_all();
        // stop by itself is not enough to leave: the loop goes round until the outgoing buffer is
        // empty.
        if (taken == 0 && pump_.stop) return;
      }
      if (taken != 0 && !wrapped_->send(buffer.data(), taken, nullptr, 0, nullptr, 0)) {
        std::lock_guard<std::mutex> guard(pump_.lock);
        pump_.writerEnded = true;
        pump_.changed.notify_all();
        return;
      }
    }
  }

  void stopPumps() {
    if (!pumped_) return;
    {
      std::lock_guard<std::mutex> guard(pump_.lock);
      // Set under the lock, so that a pump cannot miss it between testing its condition and going
      // to sleep.
      pump_.stop = true;
    }
    pump_.changed.notify_all();
    // The writer is joined first: it may still have bytes to send, which the socket shutdown below
    // would cut off.
    if (writer_.joinable()) writer_.join();
    // Wakes the reader's blocked receive; the descriptor itself is closed
    // with the wrapped socket.
    const int handle = wrapped_->socket().handle();
    if (handle != -1) ::shutdown(handle, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  // One live client from construction to destruction, also when the
  // construction fails half-way.
  struct LiveToken {
    LiveToken() {
      std::lock_guard<std::mutex> lock(g_countLock);
      ++g_liveClients;
    }
    ~LiveToken() {
      {
        std::lock_guard<std::mutex> lock(g_countLock);
        --g_liveClients;
      }
      g_countChanged.notify_all();
    }
  };

  struct PumpState {
    std::mutex lock;  // the OpenSSL connection and the channel
    // One variable serves both pumps and both directions, so wake-ups go to everyone with
    // notify_all and each wait tests its own condition.
    std::condition_variable changed;
    bool stop = false;
    bool readerEnded = false;
    bool writerEnded = false;
  };

  // Declared first and therefore destroyed last: the count drops only after the socket, the
  // buffers and the threads are gone.
  LiveToken token_;
  CertificatePolicy policy_;
  std::unique_ptr<StreamSocket> wrapped_;
  int16_t role_ = 0;
  // 0 from CreateSSLClient, 1 from CreateTLSClient. It is only written out by serialize(); both
  // kinds run the same handshake.
  int selector_;
  std::string host_;
  uint32_t handshakeLimitMs_ = 0;
  VerifyRecord record_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool pumped_ = false;
  ByteVector ownCertificate_;
  // Held for the client's whole life because reconnect() needs it again; wiped in the destructor
  // and when construction fails.
  ByteVector ownKey_;
  std::vector<X509*> chain_;
  std::unique_ptr<SafeIoChannel> channel_;
  PumpState pump_;
  std::thread reader_;
  std::thread writer_;
};

std::unique_ptr<SSLClient> create(const CertificatePolicy& policy, StreamSocket* wrapped, int selector,
                                  const std::string& host, uint16_t port, uint32_t handshakeLimitMs) {
  // Whatever fails, the wrapped socket goes with it.
  std::unique_ptr<StreamSocket> owned(wrapped);
  return std::make_unique<SSLClientImpl>(policy, std::move(owned), selector, host, port, handshakeLimitMs);
}

} // namespace

std::unique_ptr<SSLClient> CreateSSLClient(const CertificatePolicy& policy, StreamSocket* wrapped,
                                           const std::string& host, uint16_t port, uint32_t handshakeLimitMs) {
  return create(policy, wrapped, 0, host, port, handshakeLimitMs);
}

std::unique_ptr<SSLClient> CreateTLSClient(const CertificatePolicy& policy, StreamSocket* wrapped,
                                           const std::string& host, uint16_t port, uint32_t handshakeLimitMs) {
  return create(policy, wrapped, 1, host, port, handshakeLimitMs);
}

namespace SSLClientCounter {
namespace {
bool g_initialised = false;
}

// Adds one count that belongs to no client; repeated calls add nothing until releaseAndWait takes
// it back.
void init() {
  std::lock_guard<std::mutex> lock(g_countLock);
  if (!g_initialised) {
    g_initialised = true;
    ++g_liveClients;
  }
}

// Gives back init()'s count and waits for the rest. After init() with two live clients the count
// goes from 3 to 2, and the result is true if both are destroyed within timeoutMs.
bool releaseAndWait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(g_countLock);
  if (g_initialised) {
    g_initialised = false;
    --g_liveClients;
  }
  const bool done =
      g_countChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_liveClients <= 0; });
  if (!done) {
    const long alive = g_liveClients;
    lock.unlock();
    char line[64];
    std::snprintf(line, sizeof line, "SSL clients still alive at exit: %ld", alive);
    Processor::traceNarrow(4, 3, 0, line);
  }
  return done;
}

// Same steps without a time limit: a client that is never destroyed keeps this from returning.
void releaseAndWait() {
  std::unique_lock<std::mutex> lock(g_countLock);
  if (g_initialised) {
    g_initialised = false;
    --g_liveClients;
  }
  g_countChanged.wait(lock, [] { return g_liveClients <= 0; });
}

// Includes init()'s own count, so 1 may mean that no client is left.
long liveClients() {
  std::lock_guard<std::mutex> lock(g_countLock);
  return g_liveClients;
}
} // namespace SSLClientCounter

} // namespace Network
