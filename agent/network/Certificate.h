#pragma once
// Certificates, their keys, the places that hold them and the URIs that name
// them, as the mail path sees them; and the checker that decides on a server
// certificate OpenSSL's own verification did not accept. None of these types
// is reference-counted: whatever an operation hands out belongs to the caller.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Network {

// Error codes of facility 3 raised by the certificate, URI and SSL code.
constexpr uint32_t kCertGeneric = 0x30002;
constexpr uint32_t kCertNotOpened = 0x303E9;
constexpr uint32_t kCertUnsupportedScheme = 0x303EB;
constexpr uint32_t kCertContextNotMade = 0x303EC;
constexpr uint32_t kCertAddRefused = 0x303ED;
constexpr uint32_t kCertRemoveRefused = 0x303EE;
constexpr uint32_t kCertNoPrivateKey = 0x303F0;
constexpr uint32_t kCertChainNotBuilt = 0x303F1;
constexpr uint32_t kCertNotFound = 0x303F3;
constexpr uint32_t kCertNotEncodable = 0x303F5;
constexpr uint32_t kCertCopyFailed = 0x303F6;
constexpr uint32_t kCertKeyTypeUnsupported = 0x303FC;
constexpr uint32_t kCertKeyNotEncodable = 0x303FD;
constexpr uint32_t kCertMissingArgument = 0x30406;
constexpr uint32_t kOpenSslQueue = 0x30411;

using ByteVector = std::vector<uint8_t>;
using ExtensionList = std::vector<std::pair<std::string, std::string>>;
// Milliseconds since 1970-01-01 00:00:00 UTC.
using TimeValue = int64_t;

// A parsed URI: scheme://host/path?query#fragment, or a plain path.
class Uri {
public:
  virtual const std::u16string& getScheme() const = 0;
  virtual const std::u16string& getHost() const = 0;
  virtual const std::u16string& getPath() const = 0;
  virtual const std::u16string& getQuery() const = 0;
  virtual const std::u16string& getFragment() const = 0;
  virtual std::u16string toString() const = 0;
  // Empties the fragment and cuts the text at its first "#".
  virtual void removeFragment() = 0;
  virtual Uri* clone() const = 0;
  virtual ~Uri() = default;
};

// A private key in transport form: a 32-bit little-endian kind, then the DER
// private key. Kinds: 1 RSA, 3 DSA, 5 Diffie-Hellman, 6 elliptic curve.
class KeyData {
public:
  // The key bytes without the kind word; false when there is no content.
  virtual bool getKey(ByteVector& out) const = 0;
  virtual uint32_t getType() const = 0;
  // The whole content, kind word included.
  virtual void getData(ByteVector& out) const = 0;
  virtual ~KeyData() = default;
};

// A forward iterator that owns the item it currently shows: while isValid,
// use current, then next. An item from current is gone after next.
template <class T>
class CertIterator {
public:
  virtual void next() = 0;
  virtual bool isValid() const = 0;
  virtual T* current() = 0;
  virtual const T* current() const = 0;
  virtual ~CertIterator() = default;
};

class CertificateObject {
public:
  virtual ~CertificateObject() = default;
  // An independent copy with the same source and a copy of the key.
  virtual CertificateObject* clone() const = 0;
  virtual std::u16string getName() const = 0;
  // True when the certificate passed the implementation's verification.
  virtual bool isValid() const = 0;
  virtual bool isBadSignature() const = 0;
  virtual bool isTimeInvalid() const = 0;
  virtual bool hasPrivateKey() const = 0;
  // Throws when there is no key.
  virtual KeyData* getPrivateKey() const = 0;
  // A URI that finds this very certificate again; its fragment is the
  // upper-case hexadecimal SHA-1 of the certificate.
  virtual std::u16string getUri() const = 0;
  virtual void getEncoded(ByteVector& out) const = 0;
  virtual std::u16string getIssuer() const = 0;
  virtual std::u16string getSubject() const = 0;
  virtual void getValidity(TimeValue& notBefore, TimeValue& notAfter) const = 0;
  // The 20-byte SHA-1 of the DER encoding.
  virtual void getHash(ByteVector& out) const = 0;
  virtual bool getExtensions(ExtensionList& out) const = 0;
  virtual CertIterator<CertificateObject>* getChain() const = 0;
  virtual void addChainCertificate(const ByteVector& der) = 0;

  // The same as values; empty when the certificate cannot give them.
  ByteVector getEncoded() const;
  ByteVector getHash() const;
};

// A certificate store.
class CertificateFolder {
public:
  virtual CertificateFolder* clone() const = 0;
  virtual std::u16string getName() const = 0;
  // Owned by the folder, valid while it lives.
  virtual const Uri& getUri() const = 0;
  virtual CertIterator<CertificateFolder>* getFolders() const = 0;
  virtual CertIterator<CertificateObject>* getCertificates() const = 0;
  // The certificate as stored; null for an empty vector.
  virtual CertificateObject* addCertificate(const ByteVector& der) = 0;
  virtual void removeCertificate(const ByteVector& sha1Hash) = 0;
  virtual ~CertificateFolder() = default;
};

struct CheckCertificateInfo {
  std::u16string peerName;
  int32_t error = 0;  // OpenSSL's verification error, -1 for a valid certificate
  int32_t depth = 0;  // 0 the server's own certificate, -1 unknown
  int32_t outcome = 0;
  // Set by a checker that could not do what the decision needs (a pin that
  // cannot be read or stored): why, for the handshake's failure text.
  std::string failure;
};

class CheckCertificateCallback {
public:
  virtual ~CheckCertificateCallback() = default;
  virtual bool check(const CertificateObject& certificate, CheckCertificateInfo& info) = 0;
  // True when it wants to see valid certificates too.
  virtual bool checkAll() = 0;
};

} // namespace Network
