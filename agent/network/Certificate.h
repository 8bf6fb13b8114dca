#pragma once
// Certificates as the mail path sees them, and the checker that decides on a
// server certificate OpenSSL's own verification did not accept.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Network {

class CertificateObject {
public:
  virtual ~CertificateObject() = default;
  // DER encoding.
  virtual std::vector<uint8_t> getEncoded() const = 0;
  // SHA-1 of the DER encoding (20 bytes), empty when it cannot be made.
  virtual std::vector<uint8_t> getHash() const = 0;
  // False when verification found an error for this certificate.
  virtual bool isValid() const = 0;
};

struct CheckCertificateInfo {
  std::u16string peerName;
  int32_t outcome = 0;
  int32_t error = 0;  // OpenSSL's verification error, -1 for a valid certificate
  int32_t depth = 0;  // 0 the server's own certificate
};

class CheckCertificateCallback {
public:
  virtual ~CheckCertificateCallback() = default;
  virtual bool check(const CertificateObject& certificate, CheckCertificateInfo& info) = 0;
  // True when it wants to see valid certificates too.
  virtual bool checkAll() = 0;
};

} // namespace Network
