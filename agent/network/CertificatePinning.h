#pragma once
// Acceptance of a server certificate that no trusted authority vouches for:
// the first one seen for a server (host and port) is remembered by its SHA-1
// hash in the current user's registry and accepted; later connections to that
// server are accepted only with the same certificate. A certificate of the
// local machine's Disallowed store is always refused.
#include "agent/network/Certificate.h"

#include <string>
#include <vector>

namespace Network {

// The folder of the machine's certificate stores, the same for every user:
// $VSO_CERTIFICATE_DIR, default /etc/vessora/certificates (the registry
// store's folders do not move it); a store is <root>/LM/<store>/<files>.
// `refusal`, when given, receives why the folder is not used (a relative
// $VSO_CERTIFICATE_DIR), else empty.
std::string certificateStoreRoot(std::string* refusal = nullptr);
// True when the local machine's Disallowed store lists the certificate, and
// when the store cannot be read or trusted (what it lists is then unknown);
// `why`, when given, receives which, naming the store.
bool isCertificateDisallowed(const CertificateObject& certificate, std::string* why = nullptr);
// The same for several, the server's own first, with the store read once.
bool isAnyCertificateDisallowed(const std::vector<const CertificateObject*>& certificates, std::string* why = nullptr);

// A certificate taken on first use: the server ("host:port"), why OpenSSL
// did not verify it, and its SHA-256 fingerprint ("AB:CD:..."). Empty
// server: none was taken.
struct FirstUsePin {
  std::string server;
  std::string reason;
  std::string fingerprint;
};

class CheckCertificateByKnownHash : public CheckCertificateCallback {
public:
  // `settingsKey`: the product's key path under HKEY_CURRENT_USER.
  explicit CheckCertificateByKnownHash(std::string settingsKey = "Software\\KestrionNotify");
  bool check(const CertificateObject& certificate, CheckCertificateInfo& info) override;
  bool checkAll() override { return false; }
  // The certificate this checker remembered as its server's first, so that
  // the user can be told; empty when it remembered none.
  const FirstUsePin& firstUse() const { return firstUse_; }

private:
  std::string settingsKey_;
  FirstUsePin firstUse_;
};

// The SHA-256 of the certificate's DER form as upper-case hexadecimal pairs
// joined by ":", as `openssl x509 -fingerprint -sha256` shows it; empty when
// the certificate gives no encoding.
std::string sha256Fingerprint(const CertificateObject& certificate);

} // namespace Network
