#pragma once
// The SSL client socket of the mail path over any stream socket, on OpenSSL.
// The server certificate is verified against the system's trusted roots (the
// OpenSSL default paths, /etc/ssl/certs) and the host name the caller names;
// a certificate that does not verify goes to the policy's checker.
#include "agent/network/Certificate.h"
#include "agent/network/Socket.h"

#include <memory>
#include <string>

namespace Network {

constexpr uint32_t kSslSetupFailed = 0x30002;
constexpr uint32_t kSslPolicyFailed = 0x303f3;
constexpr uint32_t kSslOwnCertificateFailed = 0x3041b;
constexpr uint32_t kSslPrivateKeyFailed = 0x3041c;
constexpr uint32_t kSslKeyMismatch = 0x3041d;
constexpr uint32_t kSslHandshakeFailed = 0x30412;
// The handshake did not end within its limit.
constexpr uint32_t kSslHandshakeTimedOut = 0x30413;

struct CertificatePolicy {
  int32_t mode = 2;  // 0 none, 1 own certificate for a client only, 2 server authentication, 3 mutual
  std::shared_ptr<CheckCertificateCallback> checker;
  std::u16string location;  // a certificate URI of our own certificate
  std::shared_ptr<CertificateObject> certificate;
};

class SSLClient : public virtual StreamSocket {
public:
  // Shutdown, a new context with the same settings, a new handshake.
  virtual void reconnect() = 0;
};

// Both take over `wrapped` (deleted with the client, or at once on failure)
// and run the handshake; failures raise Common::Error of facility 3. `host`
// is sent as SNI, checked against the certificate, and with `port` names the
// server to the checker ("host:port"). CreateSSLClient speaks TLS from the
// first byte, CreateTLSClient upgrades a connection after STARTTLS; both
// refuse anything older than TLS 1.2. The handshake ends at one deadline
// `handshakeLimitMs` after its start (0: none), however the server's bytes
// trickle in: error kSslHandshakeTimedOut.
std::unique_ptr<SSLClient> CreateSSLClient(const CertificatePolicy& policy, StreamSocket* wrapped,
                                           const std::string& host, uint16_t port, uint32_t handshakeLimitMs = 0);
std::unique_ptr<SSLClient> CreateTLSClient(const CertificatePolicy& policy, StreamSocket* wrapped,
                                           const std::string& host, uint16_t port, uint32_t handshakeLimitMs = 0);

// Counts live SSL clients, so that process exit can wait for all of them.
namespace SSLClientCounter {
void init();
// Waits until every SSL client made so far is destroyed.
void releaseAndWait();
// The same with a limit; false (and a trace) when clients are still alive.
bool releaseAndWait(uint32_t timeoutMs);
long liveClients();
} // namespace SSLClientCounter

} // namespace Network
