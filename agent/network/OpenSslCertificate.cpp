#include "agent/network/OpenSslCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

namespace Network {

CertificateObjectImpl::CertificateObjectImpl(X509* certificate, long verifyCode)
    : certificate_(certificate), verifyCode_(verifyCode) {}

CertificateObjectImpl::~CertificateObjectImpl() { X509_free(certificate_); }

std::vector<uint8_t> CertificateObjectImpl::getEncoded() const {
  std::vector<uint8_t> out;
  int length = i2d_X509(certificate_, nullptr);
  if (length <= 0) return out;
  out.resize(size_t(length));
  unsigned char* p = out.data();
  if (i2d_X509(certificate_, &p) != length) out.clear();
  return out;
}

std::vector<uint8_t> CertificateObjectImpl::getHash() const {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (X509_digest(certificate_, EVP_sha1(), out.data(), &length) != 1) return {};
  out.resize(length);
  return out;
}

X509* decodeCertificate(const uint8_t* der, size_t length) {
  const unsigned char* p = der;
  return d2i_X509(nullptr, &p, long(length));
}

std::vector<std::unique_ptr<CertificateObjectImpl>> readPemCertificates(const std::string& path) {
  std::vector<std::unique_ptr<CertificateObjectImpl>> out;
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return out;
  while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
    out.push_back(std::make_unique<CertificateObjectImpl>(certificate, 0));
  std::fclose(file);
  return out;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

} // namespace Network
