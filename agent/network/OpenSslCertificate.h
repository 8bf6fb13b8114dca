#pragma once
// Certificates held as OpenSSL X509 objects.
#include "agent/network/Certificate.h"

#include <openssl/x509.h>

#include <string>

namespace Network {

class CertificateObjectImpl : public CertificateObject {
public:
  // Takes over `certificate`; `verifyCode` is OpenSSL's verification result for it.
  CertificateObjectImpl(X509* certificate, long verifyCode);
  ~CertificateObjectImpl() override;
  std::vector<uint8_t> getEncoded() const override;
  std::vector<uint8_t> getHash() const override;
  bool isValid() const override { return verifyCode_ == 0; }
  X509* x509() const { return certificate_; }

private:
  X509* certificate_;
  long verifyCode_;
};

// Null when the bytes are no DER certificate.
X509* decodeCertificate(const uint8_t* der, size_t length);
// Every certificate of a PEM file; empty when unreadable.
std::vector<std::unique_ptr<CertificateObjectImpl>> readPemCertificates(const std::string& path);
// Upper-case hexadecimal, two digits per byte.
std::string hexText(const std::vector<uint8_t>& bytes);

} // namespace Network
