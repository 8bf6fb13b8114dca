#pragma once
// Acceptance of a server certificate that no trusted authority vouches for:
// the first one seen for a server (host and port) is remembered by its SHA-1
// hash in the current user's registry and accepted; later connections to that
// server are accepted only with the same certificate. A certificate of the
// local machine's Disallowed store is always refused.
#include "agent/network/Certificate.h"

#include <string>

namespace Network {

// The folder of the local machine's certificate stores: "certificates" under
// the registry store's system folder; a store is <root>/LM/<store>/*.pem.
std::string certificateStoreRoot();
// True when the local machine's Disallowed store lists the certificate, and
// when the store cannot be read or trusted (what it lists is then unknown);
// `why`, when given, receives which, naming the store.
bool isCertificateDisallowed(const CertificateObject& certificate, std::string* why = nullptr);

class CheckCertificateByKnownHash : public CheckCertificateCallback {
public:
  // `settingsKey`: the product's key path under HKEY_CURRENT_USER.
  explicit CheckCertificateByKnownHash(std::string settingsKey = "Software\\KestrionNotify");
  bool check(const CertificateObject& certificate, CheckCertificateInfo& info) override;
  bool checkAll() override { return false; }

private:
  std::string settingsKey_;
};

} // namespace Network
