#include "agent/network/ssl/SSLClient.h"

#include "agent/core/Error.h"
#include "agent/core/String.h"
#include "agent/core/Trace.h"
#include "agent/network/OpenSslCertificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Network {
namespace {

constexpr Common::ErrorKind kKindPolicy{0x4e455453, 0x53000001};
constexpr Common::ErrorKind kKindContext{0x4e455453, 0x53000002};
constexpr Common::ErrorKind kKindConnection{0x4e455453, 0x53000003};
constexpr Common::ErrorKind kKindBio{0x4e455453, 0x53000004};
constexpr Common::ErrorKind kKindHandshake{0x4e455453, 0x53000005};
constexpr Common::ErrorKind kKindQueued{0x4e455453, 0x53000006};

std::mutex g_countLock;
std::condition_variable g_countChanged;
long g_liveClients = 0;

// OpenSSL's queued errors, each as a record of its own behind `error`.
void appendOpenSslErrors(Common::Error& error) {
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    error.append(Common::Error(kKindQueued, kSslSetupFailed, text));
  }
}

// The stream socket as an OpenSSL BIO.
int socketBioWrite(BIO* bio, const char* data, int length) {
  auto* stream = static_cast<StreamSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  return stream->send(data, uint32_t(length)) ? length : -1;
}

int socketBioRead(BIO* bio, char* data, int length) {
  auto* stream = static_cast<StreamSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  uint32_t got = stream->receive(data, uint32_t(length), nullptr, 0, true);
  return got == 0 ? -1 : int(got);
}

long socketBioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream socket");
    BIO_meth_set_write(m, socketBioWrite);
    BIO_meth_set_read(m, socketBioRead);
    BIO_meth_set_ctrl(m, socketBioControl);
    BIO_meth_set_create(m, socketBioCreate);
    return m;
  }();
  return method;
}

BIO* newSocketBio(StreamSocket* stream) {
  BIO* bio = BIO_new(socketBioMethod());
  if (bio != nullptr) BIO_set_data(bio, stream);
  return bio;
}

struct VerifyRecord {
  std::u16string peerName;
  CheckCertificateCallback* checker = nullptr;
};

int verifyCallback(int preverify, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* record = ssl != nullptr ? static_cast<VerifyRecord*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  CheckCertificateCallback* checker = record != nullptr ? record->checker : nullptr;
  bool checkAll = checker != nullptr && checker->checkAll();
  if (preverify == 1 && !checkAll) return 1;
  int error = X509_STORE_CTX_get_error(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  X509* current = X509_STORE_CTX_get_current_cert(store);
  if (current == nullptr) return 0;
  X509_up_ref(current);
  CertificateObjectImpl certificate(current, preverify == 1 ? 0 : error);
  if (certificate.isValid() && !checkAll) return 1;
  if (checker == nullptr) return 0;
  CheckCertificateInfo info;
  info.peerName = record->peerName;
  info.outcome = 1;
  if (!certificate.isValid()) {
    info.error = error;
    info.depth = depth;
  } else {
    info.error = -1;
    info.depth = depth == 0 ? 0 : -1;
  }
  return checker->check(certificate, info) ? 1 : 0;
}

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class SSLClientImpl : public SSLClient {
public:
  SSLClientImpl(const CertificatePolicy& policy, StreamSocket* wrapped, int selector, const std::string& host,
                uint16_t port)
      : policy_(policy), wrapped_(wrapped), selector_(selector), host_(host) {
    record_.peerName = widen(host + ":" + std::to_string(port));
    record_.checker = policy_.checker.get();
    // A client that presents no certificate of its own: server authentication only.
    const bool ownSource = !policy_.location.empty() || policy_.certificate != nullptr;
    if (policy_.mode != 2)
      throw Common::Error(kKindPolicy, kSslPolicyFailed,
                          policy_.mode <= 1 && !(policy_.mode == 1 && !ownSource)
                              ? "Required certificate policy is disabled!"
                              : "Certificate policy corrupted!");
    try {
      createContext();
      handshake();
    } catch (...) {
      shutdown();
      throw;
    }
  }

  ~SSLClientImpl() override { shutdown(); }

  bool setNoDelay(bool value) override { return wrapped_->setNoDelay(value); }
  void startDuplex() override {}
  bool send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2, const void* buffer3,
            uint32_t length3) override {
    return writeAll(buffer1, length1) == length1 && writeAll(buffer2, length2) == length2 &&
           writeAll(buffer3, length3) == length3;
  }
  uint32_t receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool partial) override {
    uint32_t got = readSome(buffer1, length1, partial);
    if (got == length1 && buffer2 != nullptr && length2 != 0) got += readSome(buffer2, length2, partial);
    return got;
  }
  bool flag() override { return wrapped_->flag(); }
  void shutdown() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    ssl_ = nullptr;
    context_ = nullptr;
    connected_ = false;
  }
  void serialize(std::vector<uint8_t>& out, int& handle) override {
    // The SSL state stays here; only a plain layer can be handed over.
    out.clear();
    handle = -1;
  }
  ::Socket& socket() override { return wrapped_->socket(); }
  void reconnect() override {
    shutdown();
    createContext();
    handshake();
  }

private:
  void createContext() {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) throw Common::Error(kKindContext, kSslSetupFailed, "Unable to create ssl context");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(context_);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, verifyCallback);
    SSL_CTX_set_verify_depth(context_, 10);
    SSL_CTX_set_app_data(context_, &record_);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr) throw Common::Error(kKindConnection, kSslSetupFailed, "Unable to create ssl connection");
    in6_addr address;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (inet_pton(AF_INET, host_.c_str(), &address) == 1 || inet_pton(AF_INET6, host_.c_str(), &address) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host_.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
    }
  }

  void handshake() {
    BIO* bio = newSocketBio(wrapped_.get());
    if (bio == nullptr) throw Common::Error(kKindBio, kSslSetupFailed);
    SSL_set_bio(ssl_, bio, bio);
    if (SSL_connect(ssl_) != 1) {
      Common::Error error(kKindHandshake, kSslHandshakeFailed);
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        error.append(Common::Error(kKindQueued, kSslHandshakeFailed, X509_verify_cert_error_string(verify)));
      appendOpenSslErrors(error);
      throw error;
    }
    const char* cipher = SSL_get_cipher_name(ssl_);
    KN_TRACE(1, 3, 0, "SSL connection using %s\n", Processor::String::fromUtf8(cipher != nullptr ? cipher : ""));
    connected_ = true;
  }

  uint32_t writeAll(const void* data, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
      if (ssl_ == nullptr) return done;
      int n = SSL_write(ssl_, static_cast<const char*>(data) + done, int(length - done));
      if (n > 0) {
        done += uint32_t(n);
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      ERR_clear_error();
      return done;
    }
    return done;
  }

  uint32_t readSome(void* data, uint32_t length, bool partial) {
    uint32_t done = 0;
    while (done < length) {
      if (ssl_ == nullptr) return done;
      int n = SSL_read(ssl_, static_cast<char*>(data) + done, int(length - done));
      if (n > 0) {
        done += uint32_t(n);
        if (partial) break;
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      ERR_clear_error();
      return done;
    }
    return done;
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

  LiveToken token_;
  CertificatePolicy policy_;
  std::unique_ptr<StreamSocket> wrapped_;
  int selector_;
  std::string host_;
  VerifyRecord record_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

std::unique_ptr<SSLClient> create(const CertificatePolicy& policy, StreamSocket* wrapped, int selector,
                                  const std::string& host, uint16_t port) {
  return std::make_unique<SSLClientImpl>(policy, wrapped, selector, host, port);
}

} // namespace

std::unique_ptr<SSLClient> CreateSSLClient(const CertificatePolicy& policy, StreamSocket* wrapped,
                                           const std::string& host, uint16_t port) {
  return create(policy, wrapped, 0, host, port);
}

std::unique_ptr<SSLClient> CreateTLSClient(const CertificatePolicy& policy, StreamSocket* wrapped,
                                           const std::string& host, uint16_t port) {
  return create(policy, wrapped, 1, host, port);
}

namespace SSLClientCounter {
void init() {}
void releaseAndWait() {
  std::unique_lock<std::mutex> lock(g_countLock);
  g_countChanged.wait(lock, [] { return g_liveClients == 0; });
}
} // namespace SSLClientCounter

} // namespace Network
