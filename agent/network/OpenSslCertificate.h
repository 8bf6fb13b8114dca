#pragma once
// Certificates held as OpenSSL X509 objects, with an optional private key,
// the chain certificates recorded with them and the URI they came from.
#include "agent/core/Error.h"
#include "agent/network/Certificate.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace Network {

class KeyDataImpl : public KeyData {
public:
  KeyDataImpl(const uint8_t* der, size_t length, uint32_t kind);
  bool getKey(ByteVector& out) const override;
  uint32_t getType() const override;
  void getData(ByteVector& out) const override { out = data_; }

private:
  ByteVector data_;
};

class CertificateObjectImpl : public CertificateObject {
public:
  // Takes over `certificate` and `key` (may be null); clones `source`.
  // `verificationCode` is OpenSSL's verification error, 0 when it passed.
  CertificateObjectImpl(X509* certificate, EVP_PKEY* key, const Uri* source, int verificationCode);
  // The same, with copies of the peer chain `connection` reports.
  CertificateObjectImpl(SSL* connection, X509* certificate, EVP_PKEY* key, const Uri* source, int verificationCode);
  // A certificate nobody verified and with no source.
  CertificateObjectImpl(X509* certificate, long verificationCode)
      : CertificateObjectImpl(certificate, nullptr, nullptr, int(verificationCode)) {}
  ~CertificateObjectImpl() override;
  CertificateObjectImpl(const CertificateObjectImpl&) = delete;
  CertificateObjectImpl& operator=(const CertificateObjectImpl&) = delete;

  CertificateObject* clone() const override;
  std::u16string getName() const override;
  bool isValid() const override { return code_ == 0; }
  bool isBadSignature() const override { return code_ == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT; }
  bool isTimeInvalid() const override {
    return code_ == X509_V_ERR_CERT_NOT_YET_VALID || code_ == X509_V_ERR_CERT_HAS_EXPIRED;
  }
  bool hasPrivateKey() const override { return key_ != nullptr; }
  KeyData* getPrivateKey() const override;
  std::u16string getUri() const override;
  void getEncoded(ByteVector& out) const override;
  std::u16string getIssuer() const override;
  std::u16string getSubject() const override;
  void getValidity(TimeValue& notBefore, TimeValue& notAfter) const override;
  void getHash(ByteVector& out) const override;
  bool getExtensions(ExtensionList& out) const override;
  CertIterator<CertificateObject>* getChain() const override;
  void addChainCertificate(const ByteVector& der) override;
  using CertificateObject::getEncoded;
  using CertificateObject::getHash;

  X509* x509() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }

private:
  X509* certificate_;
  EVP_PKEY* key_;
  int code_;
  std::vector<X509*> chain_;
  std::unique_ptr<Uri> source_;
};

// Owns a list of certificates and walks it.
class CertIteratorImpl : public CertIterator<CertificateObject> {
public:
  explicit CertIteratorImpl(std::vector<std::unique_ptr<CertificateObject>> items);
  void next() override;
  bool isValid() const override { return position_ < items_.size(); }
  CertificateObject* current() override { return isValid() ? items_[position_].get() : nullptr; }
  const CertificateObject* current() const override { return isValid() ? items_[position_].get() : nullptr; }

private:
  std::vector<std::unique_ptr<CertificateObject>> items_;
  size_t position_ = 0;
};

// Null when the bytes are no DER certificate.
X509* decodeCertificate(const uint8_t* der, size_t length);
// Key data (kind word, DER key) as an OpenSSL key; throws 0x303FC for an
// unknown kind; null when the DER does not decode.
EVP_PKEY* decodePrivateKey(const uint8_t* keyData, size_t length);
// OpenSSL's queue as one error (0x30411): the prefix, ": \n", then one line
// per queued error. Empty when the queue was empty.
Common::Error errorFromOpenSslQueue(const std::string& prefix);
// An ASN.1 UTCTime or GeneralizedTime as milliseconds since 1970; throws 0x30002.
TimeValue asn1TimeToMilliseconds(int type, const std::string& text);

// Certificates with their keys from PEM files named by a "file" URI: one
// file (its fragment, when given, selects by upper-case SHA-1) or every file
// of a directory tree.
CertIterator<CertificateObject>* readFileCertificates(const Uri* uri);
// The file system path a "file" URI names.
std::string filePathOf(const Uri& uri);

// Every certificate of a PEM file; empty when unreadable.
std::vector<std::unique_ptr<CertificateObjectImpl>> readPemCertificates(const std::string& path);
// Upper-case hexadecimal, two digits per byte.
std::string hexText(const std::vector<uint8_t>& bytes);

} // namespace Network
