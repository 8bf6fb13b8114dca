/*
 * Wraps OpenSSL certificates as CertificateObject values that give out names, validity, hashes,
 * extensions, keys and chains. For a file URI, readFileCertificates finds the path, readPemFile
 * turns each PEM certificate into a CertificateObjectImpl, and the caller gets the list in a
 * CertIteratorImpl. Each CertificateObjectImpl owns one reference to its certificate, its key and
 * every chain entry, and its destructor releases them. Private keys travel as a four-byte kind
 * followed by DER, written by KeyDataImpl and read by decodePrivateKey. Failures mostly throw
 * Common::Error. OpenSSL keeps its error queue per thread, so an entry left by a tolerated failure
 * could turn up in the next report built by errorFromOpenSslQueue.
 */
#include "agent/network/OpenSslCertificate.h"

#include "agent/core/Trace.h"
#include "agent/network/OpenSslGlue.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Network {

// The throwing overload does the work. Here a failure becomes an empty vector, and clearing drops
// whatever was written before the throw.
ByteVector CertificateObject::getEncoded() const {
  ByteVector out;
  try {
    getEncoded(out);
  } catch (const Common::Error&) {
    out.clear();
  }
  return out;
}

ByteVector CertificateObject::getHash() const {
  ByteVector out;
  try {
    getHash(out);
  } catch (const Common::Error&) {
    out.clear();
  }
  return out;
}

namespace {

// The second number of a kind tells failures apart where the error code alone cannot: the three
// time kinds, for example, are all thrown with kCertGeneric.
constexpr uint32_t kSiteHigh = 0x4e455443;
constexpr Common::ErrorKind kKindCopy{kSiteHigh, 1};
constexpr Common::ErrorKind kKindNoKey{kSiteHigh, 2};
constexpr Common::ErrorKind kKindKeyLength{kSiteHigh, 3};
constexpr Common::ErrorKind kKindKeyType{kSiteHigh, 4};
constexpr Common::ErrorKind kKindUri{kSiteHigh, 5};
constexpr Common::ErrorKind kKindEncode{kSiteHigh, 6};
constexpr Common::ErrorKind kKindTimeType{kSiteHigh, 7};
constexpr Common::ErrorKind kKindTimeText{kSiteHigh, 8};
constexpr Common::ErrorKind kKindTimeMonth{kSiteHigh, 9};
constexpr Common::ErrorKind kKindDecodeKind{kSiteHigh, 10};
constexpr Common::ErrorKind kKindQueue{kSiteHigh, 11};
constexpr Common::ErrorKind kKindNoUri{kSiteHigh, 12};
constexpr Common::ErrorKind kKindScheme{kSiteHigh, 13};
constexpr Common::ErrorKind kKindBio{kSiteHigh, 14};
constexpr Common::ErrorKind kKindPem{kSiteHigh, 15};
constexpr Common::ErrorKind kKindPemCopy{kSiteHigh, 16};
constexpr Common::ErrorKind kKindDeserialize{kSiteHigh, 17};

// These numbers go into the prefix KeyDataImpl stores and must match the switch in
// decodePrivateKey. Zero means a type that cannot be handed out, and getPrivateKey turns it into
// an error.
uint32_t kindOfKey(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
  case EVP_PKEY_RSA: return 1;
  case EVP_PKEY_DSA: return 3;
  case EVP_PKEY_DH: return 5;
  case EVP_PKEY_EC: return 6;
  default: return 0;
  }
}

// The key through its DER form; null when it does not decode again.
EVP_PKEY* copyKey(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return nullptr;
  // d2i_PrivateKey moves the pointer it is given, so it gets a second one and der keeps the
  // address to free.
  const unsigned char* p = der;
  EVP_PKEY* copy = d2i_PrivateKey(EVP_PKEY_get_base_id(key), nullptr, &p, length);
  OPENSSL_free(der);
  if (copy == nullptr) ERR_clear_error();
  return copy;
}

std::u16string nameText(const X509_NAME* name) {
  // X509_NAME_oneline cuts its text to the buffer, so issuer and subject end after 255 characters.
  char buffer[256];
  if (name == nullptr || X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) return {};
  return widen(buffer);
}

// Days from 1970-01-01 to the given date of the Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  // The year is counted from March, which puts the leap day last: January and February belong to
  // the year before. 1970-01-01 becomes year 1969, day 306 of that year, and gives 0; 2000-03-01
  // is day 0 of era 5, so 5 * 146097 - 719468 = 11017.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1 as its year 399, not in era 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Five months from March hold 153 days (31+30+31+30+31), and the rounding in this formula
  // reproduces that pattern. April has index 1: (153 + 2) / 5 = 31 days before it.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 400 Gregorian years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + dayOfEra - 719468;
}

// Checks neither the length nor the characters; callers must have tested the range first, as
// asn1TimeToMilliseconds does.
int digits(const std::string& text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Owns one reference to each certificate given to it. The object for the current position is built
// on first use and kept, so a pointer from current() is valid only until next() or the end of the
// iterator.
class X509ChainOfTrust : public CertIterator<CertificateObject> {
public:
  explicit X509ChainOfTrust(std::vector<X509*> certificates) : certificates_(std::move(certificates)) {}
  ~X509ChainOfTrust() override {
    for (X509* c : certificates_) X509_free(c);
  }
  void next() override {
    current_.reset();
    if (position_ < certificates_.size()) ++position_;
  }
  bool isValid() const override { return position_ < certificates_.size(); }
  CertificateObject* current() override { return make(); }
  const CertificateObject* current() const override { return make(); }

private:
  CertificateObject* make() const {
    if (!isValid()) return nullptr;
    if (!current_) {
      // Both the new object and this iterator free the certificate, so each needs a reference of
      // its own. The object gets no key and no source, which makes its getPrivateKey and getUri
      // throw.
      X509_up_ref(certificates_[position_]);
      current_ = std::make_unique<CertificateObjectImpl>(certificates_[position_], nullptr, nullptr, 0);
    }
    return current_.get();
  }
  std::vector<X509*> certificates_;
  size_t position_ = 0;
  // Mutable because the const current() also fills it.
  mutable std::unique_ptr<CertificateObject> current_;
};

bool hasDigits(const std::string& text, size_t count) {
  if (text.size() < count) return false;
  for (size_t i = 0; i < count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Every certificate record of one PEM file, selected by `fragment` when given.
void readPemFile(ReadableFile& file, const std::u16string& uriText, const std::string& fragment,
                 std::vector<std::unique_ptr<CertificateObject>>& list) {
  BIO* bio = newFileBio(file);
  if (bio == nullptr) throw Common::Error(kKindBio, kCertUnsupportedScheme);
  STACK_OF(X509_INFO)* records = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (records == nullptr) {
    // A file without any PEM block has no records and is no error.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE || last == 0) {
      ERR_clear_error();
      return;
    }
    throw appendOpenSslErrors(Common::Error(kKindPem, kCertNotOpened));
  }
  std::unique_ptr<Uri> uri = parseUri(uriText);
  try {
    for (int i = 0; i < sk_X509_INFO_num(records); ++i) {
      X509_INFO* record = sk_X509_INFO_value(records, i);
      // A PEM record may hold just a key or a revocation list.
      if (record->x509 == nullptr) continue;
      if (!fragment.empty()) {
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(record->x509, EVP_sha1(), hash, &length);
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        toHex(length, hash, hex);
        // The fragment is the SHA-1 of the certificate in hex, as getUri appends it. The
        // comparison is exact, so its letters must have the case toHex writes.
        if (fragment != hex) continue;
      }
      // The record stack is freed below with all it holds, so the list needs a certificate and key
      // of its own.
      X509* copy = X509_dup(record->x509);
      if (copy == nullptr) throw Common::Error(kKindPemCopy, kCertCopyFailed);
      EVP_PKEY* key = record->x_pkey != nullptr ? copyKey(record->x_pkey->dec_pkey) : nullptr;
      list.push_back(std::make_unique<CertificateObjectImpl>(copy, key, uri.get(), 0));
    }
  } catch (...) {
    // Certificates already put in the list stay there, so collectDirectory keeps those found
    // before the failure.
    sk_X509_INFO_pop_free(records, X509_INFO_free);
    throw;
  }
  sk_X509_INFO_pop_free(records, X509_INFO_free);
}

// Every file of a directory tree; a file that cannot be read is skipped, and
// symbolic links to directories are not followed (no loops).
void collectDirectory(const std::filesystem::path& dir, std::vector<std::unique_ptr<CertificateObject>>& list) {
  // The error_code forms keep the walk from throwing on a directory that cannot be opened or read
  // on; it then ends with what was found so far.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kindError;
    const auto status = it->symlink_status(kindError);
    if (kindError) continue;
    if (std::filesystem::is_directory(status)) {
      collectDirectory(it->path(), list);
      continue;
    }
    PosixReadableFile file(it->path().string());
    if (!file.isOpen()) continue;
    try {
      // The empty fragment selects every certificate of the file.
      readPemFile(file, u"file:///" + widen(it->path().string()), std::string(), list);
    } catch (const Common::Error&) {
    }
  }
}

} // namespace

// Stores the kind in four bytes, lowest first, ahead of the DER: kind 6 gives 06 00 00 00. getType
// reads this prefix, getKey leaves it out, and decodePrivateKey expects it.
KeyDataImpl::KeyDataImpl(const uint8_t* der, size_t length, uint32_t kind) {
  data_.resize(4 + length);
  for (int i = 0; i < 4; ++i) data_[i] = uint8_t(kind >> (8 * i));
  if (length != 0) std::memcpy(data_.data() + 4, der, length);
}

bool KeyDataImpl::getKey(ByteVector& out) const {
  if (data_.empty()) return false;
  out.assign(data_.begin() + 4, data_.end());
  return true;
}

uint32_t KeyDataImpl::getType() const {
  if (data_.size() < 4) return 0;
  return uint32_t(data_[0]) | uint32_t(data_[1]) << 8 | uint32_t(data_[2]) << 16 | uint32_t(data_[3]) << 24;
}

// Takes over the caller's references to the certificate and key. The source is cloned, so the
// caller keeps its own.
CertificateObjectImpl::CertificateObjectImpl(X509* certificate, EVP_PKEY* key, const Uri* source,
                                             int verificationCode)
    : certificate_(certificate), key_(key), code_(verificationCode),
      source_(source != nullptr ? source->clone() : nullptr) {}

CertificateObjectImpl::CertificateObjectImpl(SSL* connection, X509* certificate, EVP_PKEY* key, const Uri* source,
                                             int verificationCode)
    : CertificateObjectImpl(certificate, key, source, verificationCode) {
  STACK_OF(X509)* peer = connection != nullptr ? SSL_get_peer_cert_chain(connection) : nullptr;
  for (int i = 0; peer != nullptr && i < sk_X509_num(peer); ++i) {
    X509* c = sk_X509_value(peer, i);
    // SSL_get_peer_cert_chain lends its certificates without raising their counts; the added
    // reference keeps them alive after the connection is gone.
    X509_up_ref(c);
    chain_.push_back(c);
  }
}

CertificateObjectImpl::~CertificateObjectImpl() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
  for (X509* c : chain_) X509_free(c);
}

// The copy belongs to the caller. It has verification code 0 and no chain, and no key when copyKey
// could not reproduce it.
CertificateObject* CertificateObjectImpl::clone() const {
  X509* copy = X509_dup(certificate_);
  if (copy == nullptr) throw Common::Error(kKindCopy, kCertCopyFailed);
  return new CertificateObjectImpl(copy, copyKey(key_), source_.get(), 0);
}

std::u16string CertificateObjectImpl::getName() const {
  const X509_NAME* subject = X509_get_subject_name(certificate_);
  char buffer[1025];
  if (subject != nullptr && X509_NAME_oneline(subject, buffer, sizeof buffer) != nullptr) return widen(buffer);
  // Reached when the one-line form is not available; the first of these fields with text becomes
  // the name.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    if (subject != nullptr && X509_NAME_get_text_by_NID(subject, nid, buffer, sizeof buffer) > 0)
      return widen(buffer);
  }
  return {};
}

KeyData* CertificateObjectImpl::getPrivateKey() const {
  if (key_ == nullptr) throw Common::Error(kKindNoKey, kCertNoPrivateKey);
  const uint32_t kind = kindOfKey(key_);
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key_, &der);
  if (length <= 0) {
    ERR_clear_error();
    throw Common::Error(kKindKeyLength, kCertKeyNotEncodable);
  }
  if (kind == 0) {
    // The buffer holds the private key in plain form, so it is wiped as it is freed.
    OPENSSL_clear_free(der, size_t(length));
    throw Common::Error(kKindKeyType, kCertKeyTypeUnsupported);
  }
  auto* result = new KeyDataImpl(der, size_t(length), kind);
  OPENSSL_clear_free(der, size_t(length));
  return result;
}

// The fragment lets readFileCertificates pick this certificate again among several in one file.
// Without a source there is no path to name, and the call throws.
std::u16string CertificateObjectImpl::getUri() const {
  if (certificate_ == nullptr || source_ == nullptr) throw Common::Error(kKindUri, kCertMissingArgument);
  ByteVector hash;
  getHash(hash);
  return u"file:///" + source_->getPath() + u"#" + widen(toHex(hash));
}

void CertificateObjectImpl::getEncoded(ByteVector& out) const {
  // The first call only measures. The second writes and moves p to the end, which is why it does
  // not get the vector's own pointer.
  const int length = i2d_X509(certificate_, nullptr);
  if (length < 1) throw Common::Error(kKindEncode, kCertNotEncodable);
  out.resize(size_t(length));
  unsigned char* p = out.data();
  i2d_X509(certificate_, &p);
}

std::u16string CertificateObjectImpl::getIssuer() const { return nameText(X509_get_issuer_name(certificate_)); }

std::u16string CertificateObjectImpl::getSubject() const { return nameText(X509_get_subject_name(certificate_)); }

void CertificateObjectImpl::getValidity(TimeValue& notBefore, TimeValue& notAfter) const {
  auto convert = [](const ASN1_TIME* time) {
    if (time == nullptr) throw Common::Error(kKindTimeType, kCertGeneric);
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)), size_t(ASN1_STRING_length(time)));
    return asn1TimeToMilliseconds(ASN1_STRING_type(time), text);
  };
  // Both times are converted before either output is set, so a throw leaves the caller's values
  // untouched.
  const TimeValue before = convert(X509_get0_notBefore(certificate_));
  const TimeValue after = convert(X509_get0_notAfter(certificate_));
  notBefore = before;
  notAfter = after;
}

void CertificateObjectImpl::getHash(ByteVector& out) const {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate_, EVP_sha1(), hash, &length) != 1) throw errorFromOpenSslQueue("SHA-1 of certificate");
  out.assign(hash, hash + length);
}

// Appends to the list without clearing it. The result tells whether the certificate has extensions
// at all.
bool CertificateObjectImpl::getExtensions(ExtensionList& out) const {
  const int count = X509_get_ext_count(certificate_);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate_, i);
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    const int nid = OBJ_obj2nid(object);
    std::string name;
    if (nid != NID_undef) {
      name = OBJ_nid2ln(nid);
    } else {
      char text[128];
      // The last argument asks for the dotted number, as OpenSSL has no name for this one.
      OBJ_obj2txt(text, sizeof text, object, 1);
      name = text;
    }
    // The value: the contents of the DER element inside the extension's
    // octet string, by its own length.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    long length = 0;
    int tag = 0, cls = 0;
    std::string value;
    if ((ASN1_get_object(&p, &length, &tag, &cls, ASN1_STRING_length(data)) & 0x80) == 0)
      value.assign(reinterpret_cast<const char*>(p), size_t(length));
    else
      ERR_clear_error();
    // ASN1_get_object has moved p past the tag and length, so 04 03 61 62 63 gives "abc". The
    // value is then cut at its first zero byte: 04 02 61 00 gives "a".
    const size_t nul = value.find('\0');
    if (nul != std::string::npos) value.resize(nul);
    out.emplace_back(std::move(name), std::move(value));
  }
  return count > 0;
}

// The iterator holds references of its own and may outlive this object; the caller owns it.
CertIterator<CertificateObject>* CertificateObjectImpl::getChain() const {
  std::vector<X509*> copies;
  for (X509* c : chain_) {
    X509_up_ref(c);
    copies.push_back(c);
  }
  return new X509ChainOfTrust(std::move(copies));
}

void CertificateObjectImpl::addChainCertificate(const ByteVector& der) {
  // Older entries would otherwise appear in the error built below as causes of this decode.
  ERR_clear_error();
  X509* certificate = decodeCertificate(der.data(), der.size());
  if (certificate == nullptr) {
    static const char kPrefix[] = "CertDeserializer: failed restore certificate from DER data!";
    Common::Error error = errorFromOpenSslQueue(kPrefix);
    // Empty input fails before OpenSSL is called and leaves the queue empty; the error is then
    // built here with the same text and code.
    if (error.empty()) error = Common::Error(kKindDeserialize, kOpenSslQueue, (std::string(kPrefix) + ": \n").c_str());
    Processor::traceError(3, error);
    throw error;
  }
  chain_.push_back(certificate);
}

CertIteratorImpl::CertIteratorImpl(std::vector<std::unique_ptr<CertificateObject>> items) : items_(std::move(items)) {}

void CertIteratorImpl::next() {
  if (isValid()) ++position_;
}

// Decodes one certificate from the start of the data and ignores bytes after it. On failure the
// queue is left filled, since addChainCertificate builds its error from it.
X509* decodeCertificate(const uint8_t* der, size_t length) {
  if (der == nullptr || length == 0) return nullptr;
  const unsigned char* p = der;
  return d2i_X509(nullptr, &p, long(length));
}

// Expects the KeyDataImpl layout. Null, short or undecodable data gives null, while an unknown
// kind throws, so callers must handle both.
EVP_PKEY* decodePrivateKey(const uint8_t* keyData, size_t length) {
  if (keyData == nullptr || length < 4) return nullptr;
  const uint32_t kind = uint32_t(keyData[0]) | uint32_t(keyData[1]) << 8 | uint32_t(keyData[2]) << 16 |
                        uint32_t(keyData[3]) << 24;
  int type;
  switch (kind) {
  case 1:
  case 2: type = EVP_PKEY_RSA; break;
  case 3:
  case 4: type = EVP_PKEY_DSA; break;
  case 5: type = EVP_PKEY_DH; break;
  // Written for elliptic-curve keys, so read back too.
  case 6: type = EVP_PKEY_EC; break;
  default: throw Common::Error(kKindDecodeKind, kCertKeyTypeUnsupported);
  }
  const unsigned char* p = keyData + 4;
  EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, long(length - 4));
  if (key == nullptr) ERR_clear_error();
  return key;
}

Common::Error errorFromOpenSslQueue(const std::string& prefix) {
  std::string text = prefix + ": \n";
  bool any = false;
  unsigned long code;
  // ERR_get_error removes each entry it returns, oldest first, so the queue is empty afterwards.
  // An empty error means there was nothing to report.
  while ((code = ERR_get_error()) != 0) {
    char line[120];
    ERR_error_string_n(code, line, sizeof line);
    text += line;
    text += "\n";
    any = true;
  }
  if (!any) return Common::Error();
  return Common::Error(kKindQueue, kOpenSslQueue, text.c_str());
}

// Gives milliseconds since 1970-01-01. "700102000000Z" as UTCTime has year 70, so 1970, and day 2,
// one day after the start: 86400000.
TimeValue asn1TimeToMilliseconds(int type, const std::string& text) {
  int year;
  size_t at;
  if (type == V_ASN1_UTCTIME) {
    if (!hasDigits(text, 10)) throw Common::Error(kKindTimeText, kCertGeneric);
    year = digits(text, 0, 2);
    // UTCTime has two digits for the year: 49 means 2049 and 50 means 1950.
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (!hasDigits(text, 12)) throw Common::Error(kKindTimeText, kCertGeneric);
    year = digits(text, 0, 4);
    at = 4;
  } else {
    throw Common::Error(kKindTimeType, kCertGeneric);
  }
  const int month = digits(text, at, 2);
  if (month < 1 || month > 12) throw Common::Error(kKindTimeMonth, kCertGeneric);
  const int day = digits(text, at + 2, 2);
  const int hour = digits(text, at + 4, 2);
  const int minute = digits(text, at + 6, 2);
  // The digits checked above end with the minutes. Seconds are read only when two more digits
  // follow, and otherwise count as 0.
  int second = 0;
  const size_t s = at + 8;
  if (text.size() >= s + 2 && std::isdigit(static_cast<unsigned char>(text[s])) &&
      std::isdigit(static_cast<unsigned char>(text[s + 1])))
    second = digits(text, s, 2);
  const int64_t days = daysFromCivil(year, month, day);
  return (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000;
}

std::string filePathOf(const Uri& uri) {
  const std::string path = narrow(uri.getPath());
  // "file:///tmp/a.pem" names /tmp/a.pem; a plain path stays as it is.
  const std::u16string text = uri.toString();
  // The length test makes sure that three characters follow the scheme before they are compared
  // with "://".
  const bool hierarchical = text.size() > uri.getScheme().size() + 2 &&
                            text.compare(uri.getScheme().size(), 3, u"://") == 0;
  if (hierarchical && (path.empty() || path[0] != '/')) return "/" + path;
  return path;
}

// The caller owns the result. A file that cannot be opened gives an empty iterator, not an error,
// and the fragment matters only for a single file.
CertIterator<CertificateObject>* readFileCertificates(const Uri* uri) {
  if (uri == nullptr) throw Common::Error(kKindNoUri, kCertNotOpened);
  if (uri->getScheme() != u"file") throw Common::Error(kKindScheme, kCertMissingArgument);
  std::vector<std::unique_ptr<CertificateObject>> list;
  const std::string path = filePathOf(*uri);
  std::error_code ec;
  if (!path.empty() && path.back() == '/') {
    // A trailing slash means a directory without asking the file system. It also lets a symbolic
    // link to a directory be walked, which the symlink_status test below does not recognise as
    // one.
    collectDirectory(path, list);
  } else if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    collectDirectory(path, list);
  } else {
    PosixReadableFile file(path);
    if (file.isOpen()) readPemFile(file, uri->toString(), narrow(uri->getFragment()), list);
  }
  return new CertIteratorImpl(std::move(list));
}

std::vector<std::unique_ptr<CertificateObjectImpl>> readPemCertificates(const std::string& path) {
  std::vector<std::unique_ptr<CertificateObjectImpl>> out;
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return out;
  // Reading stops at the first failure, which is also how the end of the file shows. Certificates
  // before it are kept, and the error it leaves is cleared.
  while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
    out.push_back(std::make_unique<CertificateObjectImpl>(certificate, 0));
  ERR_clear_error();
  std::fclose(file);
  return out;
}

std::string hexText(const std::vector<uint8_t>& bytes) { return toHex(bytes); }

} // namespace Network
