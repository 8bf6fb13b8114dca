/*
 * Turns store and file URIs into certificates that a caller can walk, search, add or remove.
 * openCertificates and findCertificate choose by scheme: a store is a folder under
 * certificateStoreRoot, read whole when a CertificateStore is constructed, and a file goes to
 * readFileCertificates and, if that shows none, to readPkcs12. Between the steps certificates
 * travel as StoredCertificate records holding raw OpenSSL references, and the iterators wrap the
 * current one in a CertificateImpl with references of its own. A chain is built only when validity
 * or the chain is asked for. Folder walks repeat until two listings agree.
 */
#include "agent/network/CertificateStore.h"

#include "agent/network/CertificatePinning.h"
#include "agent/network/OpenSslCertificate.h"
#include "agent/network/OpenSslGlue.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/os/TextFile.h"
#include "platform/registry/RegistryStore.h"
#include "platform/registry/StoreFolder.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace Network {
namespace {

// Each kind pairs this value with a number of its own, so errors that share a code can still be
// told apart: kCertAddRefused, for example, is raised both for a read-only store and for a failed
// write.
constexpr uint32_t kSiteHigh = 0x4e455457;
constexpr Common::ErrorKind kKindLocation{kSiteHigh, 1};
constexpr Common::ErrorKind kKindStoreMissing{kSiteHigh, 2};
constexpr Common::ErrorKind kKindAddReadOnly{kSiteHigh, 3};
constexpr Common::ErrorKind kKindAddDecode{kSiteHigh, 4};
constexpr Common::ErrorKind kKindAddWrite{kSiteHigh, 5};
constexpr Common::ErrorKind kKindRemoveReadOnly{kSiteHigh, 6};
constexpr Common::ErrorKind kKindRemoveFailed{kSiteHigh, 7};
constexpr Common::ErrorKind kKindChainEmpty{kSiteHigh, 8};
constexpr Common::ErrorKind kKindChainBuild{kSiteHigh, 9};
constexpr Common::ErrorKind kKindOpenScheme{kSiteHigh, 10};
constexpr Common::ErrorKind kKindFindScheme{kSiteHigh, 11};
constexpr Common::ErrorKind kKindNotFound{kSiteHigh, 12};
constexpr Common::ErrorKind kKindStoreRefused{kSiteHigh, 13};

struct LocationName {
  const char16_t* name;
  uint32_t value;
};
constexpr LocationName kLocations[] = {{u"CU", 0x10000},   {u"CS", 0x40000},   {u"LM", 0x20000},
                                       {u"LMGP", 0x80000}, {u"CUGP", 0x70000}, {u"SVCS", 0x50000},
                                       {u"USRS", 0x60000}, {u"LME", 0x90000}};

// Stores every location has, with or without a folder of their own.
struct KnownStore {
  const char16_t* name;
  const char16_t* display;
};
constexpr KnownStore kKnownStores[] = {{u"My", u"Personal"},
                                       {u"Root", u"Trusted Root Certification Authorities"},
                                       {u"CA", u"Intermediate Certification Authorities"},
                                       {u"Trust", u"Enterprise Trust"},
                                       {u"Disallowed", u"Untrusted Certificates"},
                                       {u"TrustedPeople", u"Trusted People"},
                                       {u"TrustedPublisher", u"Trusted Publishers"},
                                       {u"AuthRoot", u"Third-Party Root Certification Authorities"}};

// Null means that the name is not built in, and the store's constructor then treats a missing
// folder as an error. The match is exact, so "root" is not "Root".
const KnownStore* knownStore(const std::u16string& name) {
  for (const KnownStore& s : kKnownStores)
    if (name == s.name) return &s;
  return nullptr;
}

// The variable's name comes from OpenSSL itself, so this follows the same setting as OpenSSL's
// default paths. A variable set to nothing counts as unset.
std::string systemRootsDir() {
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  return dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir();
}

// The chain OpenSSL builds for a certificate against the system's roots.
struct BuiltChain {
  // 0 when the chain verified, else the X509_V_ERR code of the failure.
  int error = 0;
  // Each entry carries a reference that the receiver must give back with X509_free; the struct has
  // no destructor to do it.
  std::vector<X509*> certificates;  // leaf first
};

// Throws only when the store or the context cannot be set up. A certificate that does not verify
// is an ordinary result: its code goes into error, beside the part of the chain that was found. No
// extra intermediates are passed to X509_STORE_CTX_init, so issuers are looked for in OpenSSL's
// default paths alone.
BuiltChain buildChain(X509* certificate) {
  BuiltChain result;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (store == nullptr || context == nullptr || X509_STORE_set_default_paths(store) != 1 ||
      X509_STORE_CTX_init(context, store, certificate, nullptr) != 1) {
    // Both free functions accept null, so this covers a failure at any of the four steps of the
    // condition.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    throw Common::Error(kKindChainBuild, kCertChainNotBuilt).append(errorFromOpenSslQueue("Certificate chain not built"));
  }
  result.error = X509_verify_cert(context) == 1 ? 0 : X509_STORE_CTX_get_error(context);
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(context);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    // The stack's references are dropped by sk_X509_pop_free and the context's with the context,
    // so each certificate in the result needs one more to outlive this function.
    X509_up_ref(c);
    result.certificates.push_back(c);
  }
  if (chain != nullptr) sk_X509_pop_free(chain, X509_free);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  // A failed verification can leave entries in the thread's error queue; left there, they would
  // turn up in the text of a later, unrelated errorFromOpenSslQueue.
  ERR_clear_error();
  return result;
}

// A certificate of a store: verified by the chain OpenSSL builds for it.
class CertificateImpl : public CertificateObjectImpl {
public:
  // Takes over one reference to the certificate and one to the key, so callers that keep theirs
  // raise the count first. The source is kept as text, and hasSource_ tells a missing source from
  // one whose text is empty.
  CertificateImpl(X509* certificate, EVP_PKEY* key, const Uri* source)
      : CertificateObjectImpl(certificate, key, source, 0), hasSource_(source != nullptr),
        sourceText_(source != nullptr ? source->toString() : std::u16string()) {}

  // The certificate is duplicated and the source parsed again from its text. status_ is not
  // carried over, so the copy builds a chain of its own when its validity is first asked for.
  CertificateObject* clone() const override {
    X509* copy = X509_dup(x509());
    if (copy == nullptr) throw errorFromOpenSslQueue("Certificate not copied");
    // Keys are never changed: the copy shares this one.
    if (key() != nullptr) EVP_PKEY_up_ref(key());
    std::unique_ptr<Uri> source = hasSource_ ? parseUri(sourceText_) : nullptr;
    return new CertificateImpl(copy, key(), source.get());
  }
  // The subject's common name; a subject without one, or with an empty one, is shown whole through
  // getSubject.
  std::u16string getName() const override {
    char buffer[1024];
    X509_NAME* subject = X509_get_subject_name(x509());
    if (subject != nullptr && X509_NAME_get_text_by_NID(subject, NID_commonName, buffer, sizeof buffer) > 0)
      return widen(buffer);
    return getSubject();
  }
  // The three validity questions read the same code from status. An expired certificate
  // (X509_V_ERR_CERT_HAS_EXPIRED) is not valid and is time invalid, but has no bad signature; one
  // whose issuer is missing answers false to all three.
  bool isValid() const override { return status() == 0; }
  bool isBadSignature() const override {
    const int s = status();
    return s == X509_V_ERR_CERT_SIGNATURE_FAILURE || s == X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE ||
           s == X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY;
  }
  bool isTimeInvalid() const override {
    const int s = status();
    return s == X509_V_ERR_CERT_NOT_YET_VALID || s == X509_V_ERR_CERT_HAS_EXPIRED;
  }
  std::u16string getUri() const override {
    if (!hasSource_) return {};
    ByteVector hash;
    getHash(hash);
    return sourceText_ + u"#" + widen(toHex(hash));
  }
  // Reports the Netscape comment extension and no other. A certificate without it gives true and
  // an empty list; false means that the extension is there but cannot be decoded.
  bool getExtensions(ExtensionList& out) const override {
    out.clear();
    int index = X509_get_ext_by_NID(x509(), NID_netscape_comment, -1);
    if (index < 0) return true;
    auto* comment = static_cast<ASN1_IA5STRING*>(X509V3_EXT_d2i(X509_get_ext(x509(), index)));
    if (comment == nullptr) {
      ERR_clear_error();
      return false;
    }
    // The length comes from the ASN.1 string, not from a terminator, so a zero byte inside the
    // comment does not cut it short.
    out.emplace_back("nsComment", std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(comment)),
                                              size_t(ASN1_STRING_length(comment))));
    ASN1_IA5STRING_free(comment);
    return true;
  }
  CertIterator<CertificateObject>* getChain() const override;
  // Ignores what it is given: getChain builds the chain from OpenSSL's default paths.
  void addChainCertificate(const ByteVector&) override {}

private:
  // Builds the chain at the first question and keeps its code, since verification is costly beside
  // the rest of this class. -1 marks "not asked yet" and cannot clash with OpenSSL's codes, which
  // are 0 or positive. If buildChain throws, the mark stays and the next question tries again.
  int status() const {
    if (status_ == -1) {
      BuiltChain chain = buildChain(x509());
      for (X509* c : chain.certificates) X509_free(c);
      status_ = chain.error;
    }
    return status_;
  }
  bool hasSource_;
  std::u16string sourceText_;
  mutable int status_ = -1;
};

// Walks a chain from the leaf upwards, holding one reference to each certificate until it is
// destroyed. The source is cloned because the one passed in belongs to getChain and goes away when
// that returns.
class ChainOfTrust : public CertIterator<CertificateObject> {
public:
  ChainOfTrust(std::vector<X509*> chain, const Uri* source)
      : chain_(std::move(chain)), source_(source != nullptr ? source->clone() : nullptr) {
    if (chain_.empty()) throw Common::Error(kKindChainEmpty, kCertGeneric, "Certificate chain is empty");
  }
  ~ChainOfTrust() override {
    for (X509* c : chain_) X509_free(c);
  }
  void next() override {
    current_.reset();
    // Stops at the end: further calls leave the position at size(), so isValid stays false.
    if (position_ < chain_.size()) ++position_;
  }
  bool isValid() const override { return position_ < chain_.size(); }
  CertificateObject* current() override { return make(); }
  const CertificateObject* current() const override { return make(); }

private:
  // Makes the wrapper on first use and keeps it in current_, so repeated calls of current return
  // the same object until next destroys it. Past the end it returns null.
  CertificateObject* make() const {
    if (!isValid()) return nullptr;
    if (!current_) {
      // The wrapper gives its reference back when it goes, while chain_ still holds one for the
      // destructor; hence the extra count.
      X509_up_ref(chain_[position_]);
      current_ = std::make_unique<CertificateImpl>(chain_[position_], nullptr, source_.get());
    }
    return current_.get();
  }
  std::vector<X509*> chain_;
  std::unique_ptr<Uri> source_;
  size_t position_ = 0;
  mutable std::unique_ptr<CertificateObject> current_;
};

CertIterator<CertificateObject>* CertificateImpl::getChain() const {
  BuiltChain chain = buildChain(x509());
  std::unique_ptr<Uri> source = hasSource_ ? parseUri(sourceText_) : nullptr;
  try {
    return new ChainOfTrust(std::move(chain.certificates), source.get());
  } catch (...) {
    for (X509* c : chain.certificates) X509_free(c);
    throw;
  }
}

// Yields no folder: nothing asks for the stores of a location.
class WinCertFolders : public CertIterator<CertificateFolder> {
public:
  WinCertFolders(uint32_t location, bool readOnly) : location_(location), readOnly_(readOnly) {}
  void next() override {}
  bool isValid() const override { return false; }
  CertificateFolder* current() override { return nullptr; }
  const CertificateFolder* current() const override { return nullptr; }

private:
  [[maybe_unused]] uint32_t location_;
  [[maybe_unused]] bool readOnly_;
};

// Owns one reference to the certificate and one to the key, which is null when the file gave none.
// Copying the struct does not raise the counts, so appending a list to another hands the ownership
// over, and the old list must then not be released.
struct StoredCertificate {
  X509* certificate;
  EVP_PKEY* key;
  // For the system's roots this is the whole path. removeCertificate relies on the bare name,
  // which it gets by reading the store's folder itself.
  std::string file;  // its name in the store's folder
};

// Both free functions accept null, so entries without a key need no test. The list is emptied so
// that a second call frees nothing twice.
void releaseStored(std::vector<StoredCertificate>& list) {
  for (const StoredCertificate& s : list) {
    X509_free(s.certificate);
    EVP_PKEY_free(s.key);
  }
  list.clear();
}

// PEM_X509_INFO_read_bio, which reads the other blocks, passes over these, so readPemBlocks must
// pick them out for PEM_read_bio_PKCS7.
bool isPkcs7Label(const std::string& label) { return label == "PKCS7" || label == "PKCS #7 SIGNED DATA"; }

// The PEM blocks of a text wherever they stand on their lines (after a BOM,
// indented, behind other text), each rewritten as OpenSSL's reader takes it:
// its marker lines alone, the lines between trimmed. False when a block has
// no end or no label.
bool pemBlocks(const std::string& text, std::vector<std::pair<std::string, std::string>>& blocks) {
  static const std::string kBegin = "-----BEGIN ", kDashes = "-----";
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t labelStart = at + kBegin.size();
    const size_t labelEnd = text.find(kDashes, labelStart);
    if (labelEnd == std::string::npos) return false;
    const std::string label = text.substr(labelStart, labelEnd - labelStart);
    // A line break in the label means that the dashes found belong to a later line and the BEGIN
    // line itself was never closed.
    if (label.empty() || label.find_first_of("\r\n") != std::string::npos) return false;
    const std::string end = "-----END " + label + kDashes;
    const size_t bodyStart = labelEnd + kDashes.size();
    // The END marker must carry the same label, so a block closed by another label counts as
    // having no end.
    const size_t endAt = text.find(end, bodyStart);
    if (endAt == std::string::npos) return false;
    std::vector<std::string> lines;
    size_t start = bodyStart;
    for (;;) {
      // find gives npos, the largest value, when no line break is left, so min then picks the END
      // marker. The last piece runs up to that marker, and it is what ends the loop.
      const size_t stop = std::min(text.find('\n', start), endAt);
      std::string line = text.substr(start, stop - start);
      const size_t first = line.find_first_not_of(" \t\r\f\v");
      const size_t last = line.find_last_not_of(" \t\r\f\v");
      line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
      // Blank lines before the first text are dropped, but inner ones stay: in a PEM block with
      // headers, a blank line separates them from the data. For "x -----BEGIN CERTIFICATE-----", "
      // MIIB  " and the END line, the rest of the first line trims to nothing and is skipped,
      // "MIIB" is kept, and the empty piece before the END marker is popped after the loop.
      if (!line.empty() || !lines.empty()) lines.push_back(line);
      if (stop == endAt) break;
      start = stop + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string canonical = kBegin + label + kDashes + "\n";
    for (const std::string& line : lines) canonical += line + "\n";
    canonical += end + "\n";
    blocks.emplace_back(label, std::move(canonical));
    // The search goes on behind the END marker, so a BEGIN inside a body does not start a block of
    // its own.
    at = endAt + end.size();
  }
  return true;
}

// Takes the certificates of the two signed forms; other PKCS#7 types add nothing. Each gets a
// reference of its own because the caller frees the structure right afterwards. PKCS#7 carries no
// private keys, so the key is null.
void addPkcs7(PKCS7* p7, const std::string& file, std::vector<StoredCertificate>& out) {
  STACK_OF(X509)* certificates = nullptr;
  if (PKCS7_type_is_signed(p7)) certificates = p7->d.sign->cert;
  else if (PKCS7_type_is_signedAndEnveloped(p7)) certificates = p7->d.signed_and_enveloped->cert;
  for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
    X509* c = sk_X509_value(certificates, i);
    X509_up_ref(c);
    out.push_back({c, nullptr, file});
  }
}

// Appends the certificates (and keys beside them) of PEM blocks; false when one is damaged.
bool readPemBlocks(const std::vector<std::pair<std::string, std::string>>& blocks, const std::string& file,
                   std::vector<StoredCertificate>& out) {
  // Blocks other than PKCS#7 are gathered and read in one go, so that PEM_X509_INFO_read_bio can
  // pair a certificate with the key that stands beside it. On false, `out` may already hold some
  // certificates, which the caller releases.
  std::string others;
  for (const auto& [label, canonical] : blocks) {
    if (!isPkcs7Label(label)) {
      others += canonical;
      continue;
    }
    BIO* bio = BIO_new_mem_buf(canonical.data(), int(canonical.size()));
    PKCS7* p7 = bio != nullptr ? PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (p7 == nullptr) return false;
    addPkcs7(p7, file, out);
    PKCS7_free(p7);
  }
  if (others.empty()) return true;
  BIO* bio = BIO_new_mem_buf(others.data(), int(others.size()));
  if (bio == nullptr) return false;
  STACK_OF(X509_INFO)* records = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (records == nullptr) return false;
  for (int i = 0; i < sk_X509_INFO_num(records); ++i) {
    X509_INFO* record = sk_X509_INFO_value(records, i);
    // A record can hold a key or a revocation list without a certificate; such records are passed
    // over.
    if (record->x509 == nullptr) continue;
    X509_up_ref(record->x509);
    EVP_PKEY* key = nullptr;
    // A key that is still encrypted has no dec_pkey; its certificate is then listed without a key.
    if (record->x_pkey != nullptr && record->x_pkey->dec_pkey != nullptr) {
      key = record->x_pkey->dec_pkey;
      EVP_PKEY_up_ref(key);
    }
    out.push_back({record->x509, key, file});
  }
  sk_X509_INFO_pop_free(records, X509_INFO_free);
  return true;
}

// Appends the certificates of bytes that are DER throughout: one or more
// certificates, or one PKCS#7 structure; false when they are not.
bool readDer(const std::string& bytes, const std::string& file, std::vector<StoredCertificate>& out) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  // Collected apart and handed over only when the bytes are used up, so a certificate followed by
  // something else adds nothing to `out`.
  std::vector<StoredCertificate> found;
  for (const unsigned char* p = begin; p < end;) {
    // d2i_X509 moves p behind the certificate it read. Two certificates of 900 and 800 bytes leave
    // p at 900 and then at 1700, which is the end, and both are appended.
    X509* c = d2i_X509(nullptr, &p, long(end - p));
    if (c == nullptr) {
      releaseStored(found);
      break;
    }
    found.push_back({c, nullptr, file});
    if (p == end) {
      out.insert(out.end(), found.begin(), found.end());
      return true;
    }
  }
  const unsigned char* p = begin;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(bytes.size()));
  if (p7 == nullptr) return false;
  // Bytes left over behind the structure mean that the input is not DER throughout; nothing is
  // added and the result is false.
  if (p == end) addPkcs7(p7, file, out);
  PKCS7_free(p7);
  return p == end;
}

// Appends the certificates of one store file in every form OpenSSL reads:
// PEM blocks anywhere in its text, DER, PKCS#7 (PEM or DER). Empty when it
// holds one at least, else why not: a store file that lists nothing it can
// read makes what the store lists unknown.
std::string readCertificateFile(const std::string& bytes, const std::string& file,
                                std::vector<StoredCertificate>& out) {
  if (bytes.empty()) return "it is empty";
  // Filled first in place of `out`, so that a file damaged halfway leaves the caller's list as it
  // was.
  std::vector<StoredCertificate> found;
  std::vector<std::pair<std::string, std::string>> blocks;
  // One BEGIN marker anywhere makes the file PEM, and it is not tried as DER after that.
  const bool pem = bytes.find("-----BEGIN ") != std::string::npos;
  const bool read = pem ? pemBlocks(bytes, blocks) && readPemBlocks(blocks, file, found) : readDer(bytes, file, found);
  ERR_clear_error();
  if (pem && !read) {
    releaseStored(found);
    return "its PEM text is damaged";
  }
  // Reading without an error is not enough: a PEM file that holds just a key reads well, finds
  // nothing here and is refused below.
  if (!found.empty()) {
    out.insert(out.end(), found.begin(), found.end());
    return "";
  }
  // In UTF-16 a zero byte stands beside each ASCII letter, so the BEGIN marker was not found
  // above. The byte order mark allows a more helpful answer than the general one.
  if (bytes.size() >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff')))
    return "it is UTF-16 text; the store reads PEM as ASCII or UTF-8 text, DER and PKCS#7";
  return "it holds no certificate as PEM, DER or PKCS#7";
}

// A store folder or file that cannot be trusted or read: what the store lists
// is then unknown, so it is not taken as listing nothing.
Common::Error storeRefused(const std::string& why) { return Common::Error(kKindStoreRefused, kCertNotOpened, why.c_str()); }

// A walk that saw the folder change starts again, so that a name moved or
// replaced meanwhile is never read as listing less; this many walks in a row
// that each saw a change, and the store cannot be read.
constexpr int kStoreWalks = 8;

Common::Error changingFolder(const std::string& dir) {
  return storeRefused("the folder " + dir + " cannot be read: it changed while it was read, " +
                      std::to_string(kStoreWalks) + " times in a row");
}

// Returned by reference so that setStoreWalkHook can replace it. Both walks call it, when set,
// between listing a name and reading it, with the folder and the name.
StoreWalkHook& storeWalkHook() {
  static StoreWalkHook hook;
  return hook;
}

// Reads each "*.pem" of the system's roots folder, OpenSSL's own (it also holds
// hash links and a bundle of the same certificates); what it cannot read it
// leaves out, as OpenSSL does. A name gone or turned into a folder at its
// read, or a second listing that differs, starts the walk again.
void readSystemRoots(const std::string& dir, std::vector<StoredCertificate>& out) {
  // A folder that is missing or cannot be listed gives an empty or shorter list, not an error. The
  // names are sorted because folders are listed in no fixed order, and two listings are compared
  // with == further down.
  auto list = [&] {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() != ".pem") continue;
      std::error_code fileError;
      // This test follows links, so a ".pem" that links to a file elsewhere is read too.
      if (!it->is_regular_file(fileError)) continue;
      files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  for (int walk = 0; walk < kStoreWalks; ++walk) {
    const auto files = list();
    std::vector<StoredCertificate> found;
    bool changed = false;
    for (const auto& path : files) {
      if (storeWalkHook()) storeWalkHook()(dir, path.filename().string());
      std::string text;
      if (platform::ReadTextFile(path.string(), &text, platform::kMaxSettingsFileSize)) {
        // The answer is not used: a file without a readable certificate adds nothing and the walk
        // goes on, whereas readStoreFolder refuses the whole store for it.
        readCertificateFile(text, path.string(), found);
        continue;
      }
      std::error_code ec;
      const auto now = std::filesystem::status(path, ec);
      if (!std::filesystem::exists(now) || std::filesystem::is_directory(now)) {
        changed = true;
        break;
      }
    }
    // The certificates are handed over only when a second listing matches the first. Otherwise
    // they are released and the next walk starts from nothing.
    if (!changed && list() == files) {
      out.insert(out.end(), found.begin(), found.end());
      return;
    }
    releaseStored(found);
  }
  throw changingFolder(dir);
}

std::string systemWords(uint32_t error) {
  std::string text;
  return platform::SystemMessageText(error, &text) ? text : "system error " + std::to_string(error);
}

// The store's folder, held to the registry store's rule for its own folders
// (platform/registry/StoreFolder.h); false when it is not there.
bool openStoreFolder(const std::string& dir, bool create, platform::UniqueFd* folder) {
  std::string reason;
  const uint32_t rc = platform::OpenTrustedFolder(dir, create, folder, &reason);
  if (rc == platform::ERROR_SUCCESS) return true;
  // When nothing is to be created, a missing folder is an ordinary answer and the caller decides
  // what it means. Other failures throw, so that a folder that cannot be used is not taken for an
  // empty store.
  if (rc == platform::ERROR_FILE_NOT_FOUND && !create) return false;
  if (reason.empty())
    reason = "the folder " + dir + " cannot be opened: " +
             (rc == platform::ERROR_PATH_NOT_FOUND ? std::string("a part of its path is not a folder") : systemWords(rc));
  throw storeRefused(reason);
}

// The names of the store's open folder `dir`, in name order, each marked when
// it is a folder.
std::vector<std::pair<std::string, bool>> listStoreFolder(int folder, const std::string& dir) {
  auto unreadable = [&](int err) {
    return storeRefused("the folder " + dir + " cannot be read: " + systemWords(platform::Win32ErrorFromErrno(err)));
  };
  // Opening "." gives a descriptor with its own read position, so each listing starts at the
  // beginning and closedir leaves the caller's `folder` open.
  platform::UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listed.Valid() ? ::fdopendir(listed.Get()) : nullptr;
  if (d == nullptr) throw unreadable(errno);
  // From here on closedir closes the descriptor; were it not released, it would be closed twice.
  listed.Release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::pair<std::string, bool>> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and errno tells them apart only if it
    // was zero before the call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) throw unreadable(errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = e->d_type == DT_DIR;
    struct stat st {};
    // Some file systems do not report the type in the listing, so it is asked for here. Links are
    // not followed: a link to a folder counts as a file and goes on to OpenTrustedFile.
    if (e->d_type == DT_UNKNOWN && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      isFolder = S_ISDIR(st.st_mode);
    names.emplace_back(name, isFolder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every file of the store's open folder `dir`, in name order, each held to the
// registry store's rule for its hives (no link, root's or the user's, written by
// nobody else); a subfolder is no part of the store. A file that fails it, or
// that cannot be read, throws; so does a folder that changes under every walk.
void readStoreFolder(int folder, const std::string& dir, std::vector<StoredCertificate>& out) {
  for (int walk = 0; walk < kStoreWalks; ++walk) {
    // Belongs to one walk. `out` receives it after a complete walk and is left as it was when this
    // function throws.
    std::vector<StoredCertificate> found;
    try {
      const auto names = listStoreFolder(folder, dir);
      bool changed = false;
      for (const auto& [name, isFolder] : names) {
        if (isFolder) continue;
        if (storeWalkHook()) storeWalkHook()(dir, name);
        const std::string path = dir + "/" + name;
        struct stat st {};
        // Gone since the listing, or a folder now: the walk saw a change.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno == ENOENT : S_ISDIR(st.st_mode)) {
          changed = true;
          break;
        }
        platform::UniqueFd file;
        std::string why;
        const uint32_t rc = platform::OpenTrustedFile(folder, name, path, &file, &st, &why);
        // The name vanished between the check above and the opening, which is a change like the
        // others and not a refusal.
        if (rc == platform::ERROR_FILE_NOT_FOUND || rc == platform::ERROR_PATH_NOT_FOUND) {
          changed = true;
          break;
        }
        if (rc != platform::ERROR_SUCCESS) throw storeRefused("the file " + path + " cannot be used: " + why);
        std::string text;
        if (!platform::ReadOpenFile(file.Get(), path, platform::kMaxSettingsFileSize, &text)) {
          // Fetched before the message is put together, since later calls could replace the last
          // error.
          const uint32_t error = platform::GetLastError();
          throw storeRefused("the file " + path + " cannot be read: " +
                             (error == platform::ERROR_FILE_TOO_LARGE
                                  ? "it is larger than the store reads (" + std::to_string(platform::kMaxSettingsFileSize) + " bytes)"
                                  : systemWords(error)));
        }
        // One file that yields no certificate refuses the whole store: leaving it out would make
        // the store seem to list less than it does.
        const std::string refusal = readCertificateFile(text, name, found);
        if (!refusal.empty()) throw storeRefused("the file " + path + " cannot be read: " + refusal);
      }
      // A name that came or went while the files were read, which the
      // listing may have passed over, shows in a second listing.
      if (!changed && listStoreFolder(folder, dir) == names) {
        out.insert(out.end(), found.begin(), found.end());
        return;
      }
    } catch (...) {
      releaseStored(found);
      throw;
    }
    // Reached when the walk saw a change; its certificates are given back before the folder is
    // read afresh.
    releaseStored(found);
  }
  throw changingFolder(dir);
}

// Builds before this one read the machine's stores from the registry store's
// machine folder. A Disallowed list left there is no longer applied, so while
// that folder holds a file, or cannot be looked into, the store `folder` (the
// one read now) cannot be checked rather than list less than root once wrote.
void refuseFormerDisallowedFolder(const std::string& folder) {
  const platform::RegistryStore registry;
  // A relative registry folder was never read as a store.
  if (!registry.SystemDirRefusal().empty()) return;
  const std::string former = registry.SystemDir() + "/certificates/LM/Disallowed";
  // The stores still kept there, by this name or another ($VSO_CERTIFICATE_DIR
  // naming it), are read.
  if (std::filesystem::path(former).lexically_normal() == std::filesystem::path(folder).lexically_normal()) return;
  bool holdsFile = false;
  try {
    platform::UniqueFd old;
    if (!openStoreFolder(former, false, &old)) return;
    struct stat was {}, now {};
    // The same device and inode mean the same folder under two names, through a link for example;
    // its files are then read as part of `folder`.
    if (::fstat(old.Get(), &was) == 0 && ::stat(folder.c_str(), &now) == 0 && was.st_dev == now.st_dev &&
        was.st_ino == now.st_ino)
      return;
    // Subfolders do not count, just as readStoreFolder passes them over.
    for (const auto& entry : listStoreFolder(old.Get(), former)) holdsFile = holdsFile || !entry.second;
  } catch (const Common::Error& e) {
    throw storeRefused("the folder " + former + ", no longer read, cannot be checked for files left in it: " +
                       e.textUtf8());
  }
  // Thrown outside the try block, so that the handler above does not wrap it in its own message.
  if (holdsFile) throw storeRefused("the folder " + former + " is no longer read: its files belong in " + folder);
}

// A rename or removal is sure to outlast a crash only once the folder itself has been synced, not
// just the file.
bool syncFolder(int folder) {
  platform::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.Valid() && ::fsync(fd.Get()) == 0;
}

// Replaces `name` in the open folder: a temporary made anew beside it (never
// through a link), synced, renamed over it, and the folder synced.
bool writeFileDurably(int folder, const std::string& name, const std::string& content) {
  const std::string temp = name + ".tmp";
  ::unlinkat(folder, temp.c_str(), 0);
  // O_EXCL refuses a name that exists, which is why a temporary left by an interrupted write is
  // unlinked first.
  int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    // write may take just part of the data, so the loop goes on from `done`; a signal repeats the
    // call, and other failures leave `done` short, which the next check notices.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The content is synced before the rename, so that after a crash the final name does not stand
  // for data that never reached the disk.
  bool ok = done == content.size() && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even when the write has already failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return false;
  }
  syncFolder(folder);
  return true;
}

// A store: a folder that is at the same time the iterator over its own
// certificates, read when it is opened.
class CertificateStore : public CertificateFolder, public CertIterator<CertificateObject> {
public:
  // Reads the whole store at once or throws. The fragment goes first, because source_ is the base
  // from which the certificates' own URIs are made. storeLocationFromName is called for its check
  // alone: an unknown location throws before a path is built from it.
  CertificateStore(const Uri& uri, bool readOnly) : source_(uri.clone()), readOnly_(readOnly) {
    source_->removeFragment();
    storeName_ = source_->getQuery();
    locationName_ = source_->getPath();
    storeLocationFromName(locationName_);
    std::string refusal;
    const std::string root = certificateStoreRoot(&refusal);
    if (!refusal.empty()) throw storeRefused(refusal);
    folder_ = root + "/" + narrow(locationName_) + "/" + narrow(storeName_);
    if (locationName_ == u"LM" && storeName_ == u"Disallowed") refuseFormerDisallowedFolder(folder_);
    const KnownStore* known = knownStore(storeName_);
    // The store's name becomes one part of a path, so an empty name, one with a "/", "." and ".."
    // are turned down before a folder is opened.
    const bool named = !storeName_.empty() && storeName_.find(u'/') == std::u16string::npos &&
                       storeName_ != u"." && storeName_ != u"..";
    platform::UniqueFd folder;
    const bool present = named && openStoreFolder(folder_, false, &folder);
    if (!present && (!named || known == nullptr))
      throw Common::Error(kKindStoreMissing, kCertNotOpened, ("No such store: " + narrow(storeName_)).c_str());
    name_ = known != nullptr ? known->display : storeName_;
    try {
      // Root lists the system's roots first, whichever the location and even without a folder of
      // its own, and then the files of its folder.
      if (storeName_ == u"Root") readSystemRoots(systemRootsDir(), stored_);
      if (present) readStoreFolder(folder.Get(), folder_, stored_);
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the references
      // gathered so far are given back here.
      release();
      throw;
    }
  }
  // Shares the certificates by raising their counts and does not read the folder again. position_
  // and current_ are left at their defaults, so a copy starts at the first certificate;
  // getCertificates relies on that.
  CertificateStore(const CertificateStore& other)
      : source_(other.source_->clone()), readOnly_(other.readOnly_), storeName_(other.storeName_),
        locationName_(other.locationName_), folder_(other.folder_), name_(other.name_) {
    for (const StoredCertificate& s : other.stored_) {
      X509_up_ref(s.certificate);
      if (s.key != nullptr) EVP_PKEY_up_ref(s.key);
      stored_.push_back(s);
    }
  }
  ~CertificateStore() override { release(); }

  // The folder.
  CertificateFolder* clone() const override { return new CertificateStore(*this); }
  std::u16string getName() const override { return name_; }
  const Uri& getUri() const override { return *source_; }
  CertIterator<CertificateFolder>* getFolders() const override {
    return new WinCertFolders(storeLocationFromName(locationName_), true);
  }
  CertIterator<CertificateObject>* getCertificates() const override { return new CertificateStore(*this); }
  // Writes the certificate as <SHA-1 in hexadecimal>.pem, so adding the same one again replaces
  // its file and makes no second one. The store's folder is created when it is missing, and the
  // returned clone belongs to the caller.
  CertificateObject* addCertificate(const ByteVector& der) override {
    if (der.empty()) return nullptr;
    if (readOnly_) throw Common::Error(kKindAddReadOnly, kCertAddRefused, "Unable to add certificate to read-only store");
    X509* certificate = decodeCertificate(der.data(), der.size());
    if (certificate == nullptr) throw Common::Error(kKindAddDecode, kCertContextNotMade).append(errorFromOpenSslQueue("Certificate not decoded"));
    // Takes over the decoded certificate and so frees it on each way out; the raw pointer stays
    // usable below for as long as `stored` lives.
    CertificateImpl stored(certificate, nullptr, nullptr);
    const std::string hex = toHex(stored.getHash());
    BIO* memory = BIO_new(BIO_s_mem());
    std::string pem;
    if (memory != nullptr && PEM_write_bio_X509(memory, certificate) == 1) {
      char* data = nullptr;
      // The data belongs to the BIO, so it is copied into `pem` before BIO_free.
      long length = BIO_get_mem_data(memory, &data);
      pem.assign(data, size_t(length));
    }
    BIO_free(memory);
    platform::UniqueFd folder;
    openStoreFolder(folder_, true, &folder);
    if (pem.empty() || !writeFileDurably(folder.Get(), hex + ".pem", pem))
      throw Common::Error(kKindAddWrite, kCertAddRefused, "Add certificate failed");
    return stored.clone();
  }
  // Reads the folder anew instead of using stored_, so it works on the files as they are now and
  // leaves the system's roots out. A missing folder, or a hash that is not found, is not an error.
  void removeCertificate(const ByteVector& sha1Hash) override {
    if (sha1Hash.empty()) return;
    if (readOnly_)
      throw Common::Error(kKindRemoveReadOnly, kCertRemoveRefused, "Unable to delete certificate from read-only store");
    platform::UniqueFd folder;
    if (!openStoreFolder(folder_, false, &folder)) return;
    std::vector<StoredCertificate> listed;
    try {
      readStoreFolder(folder.Get(), folder_, listed);
    } catch (...) {
      for (const StoredCertificate& s : listed) {
        X509_free(s.certificate);
        EVP_PKEY_free(s.key);
      }
      throw;
    }
    bool removed = false, failed = false;
    for (const StoredCertificate& s : listed) {
      // c takes over the references of its entry, so the loop has to run to the end even after a
      // match; leaving it early would leak the remaining entries.
      CertificateObjectImpl c(s.certificate, s.key, nullptr, 0);
      if (!removed && !failed && c.getHash() == sha1Hash) {
        // The first file with a matching certificate is unlinked whole. A folder that cannot be
        // synced counts as a failure too, because the removal might not last.
        failed = ::unlinkat(folder.Get(), s.file.c_str(), 0) != 0 || !syncFolder(folder.Get());
        removed = !failed;
      }
    }
    // Raised after the loop, when the references of all entries have been given back.
    if (failed) throw Common::Error(kKindRemoveFailed, kCertRemoveRefused, "Delete certificate failed");
  }

  // The iterator.
  void next() override {
    current_.reset();
    if (position_ < stored_.size()) ++position_;
  }
  bool isValid() const override { return position_ < stored_.size(); }
  CertificateObject* current() override { return make(); }
  const CertificateObject* current() const override { return make(); }

private:
  void release() {
    current_.reset();
    for (const StoredCertificate& s : stored_) {
      X509_free(s.certificate);
      EVP_PKEY_free(s.key);
    }
    stored_.clear();
  }
  // Like ChainOfTrust::make, but the wrapper also gets a reference to the key that was stored
  // beside the certificate.
  CertificateObject* make() const {
    if (!isValid()) return nullptr;
    if (!current_) {
      const StoredCertificate& s = stored_[position_];
      X509_up_ref(s.certificate);
      if (s.key != nullptr) EVP_PKEY_up_ref(s.key);
      current_ = std::make_unique<CertificateImpl>(s.certificate, s.key, source_.get());
    }
    return current_.get();
  }

  std::unique_ptr<Uri> source_;
  bool readOnly_;
  std::u16string storeName_, locationName_;
  std::string folder_;
  std::u16string name_;
  // What the store listed when it was opened; addCertificate and removeCertificate change the
  // folder and not this list.
  std::vector<StoredCertificate> stored_;
  size_t position_ = 0;
  mutable std::unique_ptr<CertificateObject> current_;
};

// The certificates of a PKCS#12 file readable with an empty password.
CertIterator<CertificateObject>* readPkcs12(const Uri& uri) {
  std::vector<std::unique_ptr<CertificateObject>> list;
  std::ifstream in(filePathOf(uri), std::ios::binary);
  // A file that cannot be opened gives no bytes and so an empty iterator, the same as one that is
  // not PKCS#12 or needs another password.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS12* pkcs12 = bytes.empty() ? nullptr : d2i_PKCS12(nullptr, &p, long(bytes.size()));
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* others = nullptr;
  if (pkcs12 != nullptr && PKCS12_parse(pkcs12, "", &key, &certificate, &others) == 1) {
    std::unique_ptr<Uri> source(uri.clone());
    source->removeFragment();
    // The wrapper takes over both the certificate and its key. With no certificate to carry it,
    // the key is freed at once.
    if (certificate != nullptr) list.push_back(std::make_unique<CertificateImpl>(certificate, key, source.get()));
    else EVP_PKEY_free(key);
    for (int i = 0; others != nullptr && i < sk_X509_num(others); ++i) {
      X509* c = sk_X509_value(others, i);
      // sk_X509_pop_free below drops the stack's references, so each wrapper needs its own.
      X509_up_ref(c);
      list.push_back(std::make_unique<CertificateImpl>(c, nullptr, source.get()));
    }
    if (others != nullptr) sk_X509_pop_free(others, X509_free);
  }
  PKCS12_free(pkcs12);
  ERR_clear_error();
  return new CertIteratorImpl(std::move(list));
}

} // namespace

// Replaces the hook for the whole process. An empty hook turns the calls off, since both walks
// test it first.
void setStoreWalkHook(StoreWalkHook hook) { storeWalkHook() = std::move(hook); }

uint32_t storeLocationFromName(const std::u16string& name) {
  for (const LocationName& l : kLocations)
    if (name == l.name) return l.value;
  throw Common::Error(kKindLocation, kCertGeneric, ("Unknown store location: " + narrow(name)).c_str());
}

// The input counts 100-nanosecond steps from 1601-01-01, so 10000 of them make a millisecond, and
// 11644473600000 milliseconds lie between 1601 and 1970. For example, 116444736010000000 becomes
// 11644473601000 and then 1000, one second after the start of 1970. Zero stays zero instead of
// turning into a date in 1601.
TimeValue fileTimeToMilliseconds(uint64_t fileTime) {
  if (fileTime == 0) return 0;
  return TimeValue(fileTime / 10000) - 11644473600000LL;
}

// The scheme is not looked at here: the path and the query of the URI choose the store. The result
// belongs to the caller.
CertificateFolder* openCertificateStore(const Uri& uri, bool readOnly) { return new CertificateStore(uri, readOnly); }

CertIterator<CertificateObject>* openCertificates(const Uri& uri) {
  if (uri.getScheme() == u"store") {
    CertificateStore store(uri, true);
    // The iterator is a copy with references of its own, so it outlives the local store.
    return store.getCertificates();
  }
  if (uri.getScheme() == u"file") {
    // PKCS#12 is tried only when the first reader shows no certificate; its iterator may be empty
    // as well.
    std::unique_ptr<CertIterator<CertificateObject>> pem(readFileCertificates(&uri));
    if (pem->isValid()) return pem.release();
    return readPkcs12(uri);
  }
  throw Common::Error(kKindOpenScheme, kCertNotFound, "Unsupported scheme");
}

// Without a fragment the first certificate is taken. With one, the whole text must equal the
// certificate's getUri, so the hash has to be written in upper case. The result is a clone,
// because the iterator destroys its own item when it goes.
CertificateObject* findCertificate(const Uri& uri) {
  // Checked before opening, so that this caller gets kCertUnsupportedScheme where openCertificates
  // would raise kCertNotFound.
  if (uri.getScheme() != u"store" && uri.getScheme() != u"file")
    throw Common::Error(kKindFindScheme, kCertUnsupportedScheme, "Unsupported scheme");
  std::unique_ptr<CertIterator<CertificateObject>> certificates(openCertificates(uri));
  const std::u16string whole = uri.toString();
  for (; certificates->isValid(); certificates->next()) {
    CertificateObject* c = certificates->current();
    if (uri.getFragment().empty() || c->getUri() == whole) return c->clone();
  }
  throw Common::Error(kKindNotFound, kCertNotFound, "Certificate not found");
}

} // namespace Network
