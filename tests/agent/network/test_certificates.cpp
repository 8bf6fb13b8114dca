// Certificates and keys over OpenSSL, PEM and PKCS#12 files, and the
// machine's certificate stores as folders of PEM files.
#include "MailTestSupport.h"

#include "agent/network/CertificatePinning.h"
#include "agent/network/CertificateStore.h"
#include "agent/network/OpenSslCertificate.h"
#include "agent/network/OpenSslGlue.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

namespace {

using Network::ByteVector;
using Network::CertificateObject;
using Network::CertIterator;
using Network::Uri;

// Holds the raw Uri that createUri returns, so callers can pass *uri(...) or uri(...).get()
// straight into a call: the temporary lives until the end of the full expression, which is longer
// than the call needs it. A pointer kept from it past that statement would dangle.
std::unique_ptr<Uri> uri(const std::string& text) { return std::unique_ptr<Uri>(Network::createUri(Network::widen(text).c_str())); }

// Runs f and turns a thrown Common::Error into its code, so that an expected failure fits into one
// EXPECT_EQ. 0 means that nothing was thrown. An exception of another type is not caught here and
// fails the test by itself.
uint32_t codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.code();
  }
  return 0;
}

// Takes ownership of the raw iterator and clones each item, because current() hands out the
// iterator's own object, which must not be used after next() or after the iterator is gone. It
// also checks for every caller that an iterator past its end answers null.
std::vector<std::unique_ptr<CertificateObject>> collect(CertIterator<CertificateObject>* raw) {
  std::unique_ptr<CertIterator<CertificateObject>> it(raw);
  std::vector<std::unique_ptr<CertificateObject>> out;
  for (; it->isValid(); it->next()) out.emplace_back(it->current()->clone());
  EXPECT_EQ(it->current(), nullptr);
  return out;
}

// Two lifetimes meet in this fixture. The certificates made with the openssl tool are costly and
// only read, so they are static and shared by the suite; home is a member, so each test gets a
// fresh folder for its stores and roots, and what one test puts there cannot be seen by the next.
class Certificates : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certDir = new testsupport::TempDir("kn_certs");
    certs = new mailtest::Certificates(certDir->Path());
    const std::string d = certDir->Path().string();
    // A self-signed certificate with an elliptic curve key, named ec.pem and ec.key so that
    // certs->pem("ec") and certs->key("ec") find it like the others.
    mailtest::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ec -keyout " +
                  d + "/ec.key -out " + d + "/ec.pem");
    // open.p12 holds the leaf, its key and the CA under an empty password. locked.p12 below
    // differs in needing the password "secret", so it shows what a file gives that an empty
    // password does not open.
    mailtest::run("openssl pkcs12 -export -in " + d + "/good.pem -inkey " + d + "/good.key -certfile " + d +
                  "/ca.pem -passout pass: -out " + d + "/open.p12");
    mailtest::run("openssl pkcs12 -export -in " + d + "/good.pem -inkey " + d + "/good.key -passout pass:secret -out " +
                  d + "/locked.p12");
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation: certs was built on the path of certDir, whose
    // folder must outlast it.
    delete certs;
    delete certDir;
  }
  // Points each folder the code under test looks up in the environment into this test's home. The
  // last argument 1 overwrites what an earlier test left, which matters because the environment
  // belongs to the whole process and several tests change these variables again.
  void SetUp() override {
    setenv("VSO_REGISTRY_DIR", (home.Path() / "machine").c_str(), 1);
    setenv("VSO_CERTIFICATE_DIR", (home.Path() / "machine" / "certificates").c_str(), 1);
    roots = home.Path() / "roots";
    std::filesystem::create_directories(roots);
    setenv("SSL_CERT_DIR", roots.c_str(), 1);
    // A file that does not exist: the bundle of trusted roots installed on the machine stays out,
    // and only what a test copies into roots can be trusted.
    setenv("SSL_CERT_FILE", (home.Path() / "none.pem").c_str(), 1);
  }
  // Makes the folder of one store, such as machine/certificates/LM/Disallowed, and returns its
  // path. Creating it is part of the job: a caller can copy files into it or iterate over it at
  // once, and a second call for the same store changes nothing.
  std::filesystem::path store(const std::string& location, const std::string& name) {
    auto p = home.Path() / "machine" / "certificates" / location / name;
    std::filesystem::create_directories(p);
    return p;
  }
  // The first certificate of a PEM file.
  static std::unique_ptr<Network::CertificateObjectImpl> load(const std::string& name) {
    auto all = Network::readPemCertificates(certs->pem(name));
    // at() throws when the file listed no certificate, so a broken setup ends the test here
    // instead of reading past the end of an empty vector.
    return std::move(all.at(0));
  }
  // The SHA-1 of the certificate as 40 upper-case hex digits, the form that the fragment of a
  // certificate's URI carries. The tests that lower-case "the last 40 characters" of a URI rely on
  // this length.
  static std::string hashOf(const std::string& name) { return Network::toHex(load(name)->getHash()); }

  static testsupport::TempDir* certDir;
  static mailtest::Certificates* certs;
  testsupport::TempDir home{"kn_store"};
  std::filesystem::path roots;
};

testsupport::TempDir* Certificates::certDir = nullptr;
mailtest::Certificates* Certificates::certs = nullptr;

TEST(CertificateTime, Asn1TimesAsMilliseconds) {
  struct Case {
    int type;
    const char* text;
    int64_t expected;
  };
  // The two-digit year of a UTCTime turns over at 50: "49" is 2049, whose last second is
  // 2524607999000 ms, and "50" is 1950, which gives a negative number. "0801011200Z" has no
  // seconds and is read as 12:00:00 on 1 January 2008.
  const Case cases[] = {
      {V_ASN1_UTCTIME, "491231235959Z", 2524607999000LL},
      {V_ASN1_UTCTIME, "500101000000Z", -631152000000LL},
      {V_ASN1_UTCTIME, "0801011200Z", 1199188800000LL},
      {V_ASN1_UTCTIME, "700101000000Z", 0},
      {V_ASN1_GENERALIZEDTIME, "19700101000000Z", 0},
      // 2100 is no leap year: 1 March follows 28 February.
      {V_ASN1_GENERALIZEDTIME, "21000301000000Z", 4107542400000LL},
      {V_ASN1_GENERALIZEDTIME, "20000229120000Z", 951825600000LL},
  };
  for (const Case& c : cases) EXPECT_EQ(Network::asn1TimeToMilliseconds(c.type, c.text), c.expected) << c.text;
  // One defect each: month 13, eight digits only, a GeneralizedTime whose first four digits make
  // the year 4912 and so the month 31, a letter among the digits, and a type that is no time at
  // all.
  const std::pair<int, const char*> bad[] = {{V_ASN1_UTCTIME, "491331235959Z"}, {V_ASN1_UTCTIME, "4912312359"},
                                             {V_ASN1_UTCTIME, "49123123Z"},     {V_ASN1_GENERALIZEDTIME, "491231235959Z"},
                                             {V_ASN1_UTCTIME, "4912312x5959Z"}, {V_ASN1_OCTET_STRING, "491231235959Z"}};
  for (const auto& [type, text] : bad) {
    if (std::string(text) == "4912312359") continue;  // ten digits are enough
    EXPECT_EQ(codeOf([&] { Network::asn1TimeToMilliseconds(type, text); }), 0x30002u) << text;
  }
  // Neither seconds nor a closing Z: 23:59 on 31 December 2049, which is 59 seconds before the
  // first case above, 2524607999000 - 59000 = 2524607940000.
  EXPECT_EQ(Network::asn1TimeToMilliseconds(V_ASN1_UTCTIME, "4912312359"), 2524607940000LL);
  EXPECT_EQ(Network::fileTimeToMilliseconds(0), 0);
  // A FILETIME counts steps of 100 ns from 1601, and 116444736000000000 of them lead to 1970. The
  // 10000000 steps beyond that are one second, hence 1000 ms. The 0 above stands apart: it stays 0
  // instead of becoming the negative time of 1601.
  EXPECT_EQ(Network::fileTimeToMilliseconds(116444736010000000ULL), 1000);
}

TEST_F(Certificates, ObjectOperations) {
  auto good = load("good");
  ByteVector first, second, der;
  good->getHash(first);
  good->getHash(second);
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(first, second);
  good->getEncoded(der);
  // The hash is worked out here a second time, over the whole DER encoding, so the test ties
  // getHash to SHA-1 of exactly the bytes getEncoded gives and not merely to a value that stays
  // the same.
  unsigned char sha[20];
  SHA1(der.data(), der.size(), sha);
  EXPECT_EQ(first, ByteVector(sha, sha + 20));
  EXPECT_EQ(Network::narrow(good->getSubject()), "/CN=leaf");
  EXPECT_EQ(Network::narrow(good->getIssuer()), "/CN=TestCA");
  EXPECT_EQ(Network::narrow(good->getName()), "/CN=leaf");
  Network::TimeValue notBefore = 0, notAfter = 0;
  good->getValidity(notBefore, notAfter);
  // The certificate is made for two days, 2 * 86400000 = 172800000 ms, with one second of
  // tolerance. The start is compared with the clock to within an hour, since the suite made the
  // certificate shortly before.
  EXPECT_NEAR(double(notAfter - notBefore), 2 * 86400000.0, 1000.0);
  EXPECT_NEAR(double(notBefore), double(time(nullptr)) * 1000, 3600000.0);

  // Extensions are appended, with their values read by their own length.
  Network::ExtensionList extensions = {{"kept", "x"}};
  EXPECT_TRUE(good->getExtensions(extensions));
  ASSERT_GE(extensions.size(), 2u);
  EXPECT_EQ(extensions[0].first, "kept");
  bool sawAltName = false;
  // The comparison binds tighter than |=, so this gathers "was any name equal" over the whole
  // list. The place of the extension in the list does not matter.
  for (const auto& [name, value] : extensions) sawAltName |= name == "X509v3 Subject Alternative Name";
  EXPECT_TRUE(sawAltName);

  // No source: no URI; no key: an error.
  EXPECT_EQ(codeOf([&] { good->getUri(); }), 0x30406u);
  EXPECT_FALSE(good->hasPrivateKey());
  // The delete is there for the case where the call returns an object after all: the test then
  // fails on the code 0 without leaking it. The other lambdas with a delete do the same.
  EXPECT_EQ(codeOf([&] { delete good->getPrivateKey(); }), 0x303F0u);

  // Verification codes: 10 is expired, 18 self-signed at depth 0.
  X509_up_ref(good->x509());
  Network::CertificateObjectImpl expired(good->x509(), nullptr, nullptr, X509_V_ERR_CERT_HAS_EXPIRED);
  // The verification code decides which question answers yes: expiry makes the certificate invalid
  // and time-invalid, but it says nothing against the signature.
  EXPECT_FALSE(expired.isValid());
  EXPECT_TRUE(expired.isTimeInvalid());
  EXPECT_FALSE(expired.isBadSignature());
  X509_up_ref(good->x509());
  Network::CertificateObjectImpl selfSigned(good->x509(), nullptr, nullptr, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_TRUE(selfSigned.isBadSignature());
  // A clone is unverified and independent.
  std::unique_ptr<CertificateObject> copy(expired.clone());
  EXPECT_TRUE(copy->isValid());
  EXPECT_EQ(copy->getHash(), first);
}

TEST_F(Certificates, ChainCertificatesAndBadDer) {
  auto good = load("good");
  auto ca = load("ca");
  {
    std::unique_ptr<CertIterator<CertificateObject>> empty(good->getChain());
    EXPECT_FALSE(empty->isValid());
    EXPECT_EQ(empty->current(), nullptr);
  }
  // The chain lists what was added, in the order of adding, and nothing else: here the CA comes
  // first and then the certificate itself, which is present only because it is added explicitly.
  good->addChainCertificate(ca->getEncoded());
  good->addChainCertificate(good->getEncoded());
  std::unique_ptr<CertIterator<CertificateObject>> chain(good->getChain());
  ASSERT_TRUE(chain->isValid());
  CertificateObject* item = chain->current();
  EXPECT_EQ(chain->current(), item);  // the same object until next
  EXPECT_EQ(item->getHash(), ca->getHash());
  chain->next();
  ASSERT_TRUE(chain->isValid());
  EXPECT_EQ(chain->current()->getHash(), good->getHash());
  chain->next();
  EXPECT_FALSE(chain->isValid());

  try {
    // A DER sequence that announces three bytes of content and has only two, so parsing must fail
    // on the length.
    good->addChainCertificate(ByteVector{0x30, 0x03, 0x01, 0x02});
    FAIL();
  } catch (const Common::Error& e) {
    const std::string text = e.textUtf8();
    EXPECT_EQ(e.code(), 0x30411u);
    EXPECT_EQ(text.rfind("CertDeserializer: failed restore certificate from DER data!: \n", 0), 0u) << text;
    // The fixed start of the message already contains one line break. More than one therefore
    // means that lines with OpenSSL's own reasons follow it.
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  // OpenSSL keeps its errors in a queue per thread. The failed parse must leave it empty, or a
  // later, unrelated call on this thread could report the stale entry as its own.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Certificates, KeysInTransportForm) {
  struct Case {
    const char* name;
    uint32_t kind;
  };
  // The number is the kind of key that leads the transport form: 1 for the key of "good", 6 for an
  // elliptic curve key.
  for (const Case& c : {Case{"good", 1}, Case{"ec", 6}}) {
    SCOPED_TRACE(c.name);
    // A PEM file with the certificate and its key.
    const auto path = home.Path() / (std::string(c.name) + ".pem");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next line reads the file. The other files written this way in these tests depend on the
    // same thing.
    std::ofstream(path) << mailtest::readFile(certs->pem(c.name)) << mailtest::readFile(certs->key(c.name));
    auto found = collect(Network::readFileCertificates(uri("file://" + path.string()).get()));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0]->hasPrivateKey());
    std::unique_ptr<Network::KeyData> key(found[0]->getPrivateKey());
    EXPECT_EQ(key->getType(), c.kind);
    ByteVector data, bare;
    key->getData(data);
    ASSERT_GT(data.size(), 4u);
    EXPECT_EQ(data[0], c.kind);
    // The three bytes joined by OR are zero only if each of them is. Together with data[0] this
    // makes a four-byte header, lowest byte first, and the bare key of getKey is everything after
    // it.
    EXPECT_EQ(data[1] | data[2] | data[3], 0);
    ASSERT_TRUE(key->getKey(bare));
    EXPECT_EQ(bare, ByteVector(data.begin() + 4, data.end()));
    // Every kind written reads back, elliptic curves included.
    EVP_PKEY* decoded = Network::decodePrivateKey(data.data(), data.size());
    ASSERT_NE(decoded, nullptr);
    // EVP_PKEY_eq answers 1 for equal keys, 0 for different ones and negative numbers when it
    // cannot compare, so the result is checked against 1 and not merely for being non-zero.
    EXPECT_EQ(EVP_PKEY_eq(decoded, static_cast<Network::CertificateObjectImpl*>(found[0].get())->key()), 1);
    EVP_PKEY_free(decoded);
    // The clone keeps a copy of the key.
    std::unique_ptr<CertificateObject> copy(found[0]->clone());
    EXPECT_TRUE(copy->hasPrivateKey());
  }
  const uint8_t unknown[] = {7, 0, 0, 0, 1, 2};
  // Two kinds of bad input, two answers: an unknown kind (7) throws, while a known kind (1) with a
  // body that cannot be parsed returns null. A caller has to handle both.
  EXPECT_EQ(codeOf([&] { Network::decodePrivateKey(unknown, sizeof unknown); }), 0x303FCu);
  const uint8_t junk[] = {1, 0, 0, 0, 1, 2};
  EXPECT_EQ(Network::decodePrivateKey(junk, sizeof junk), nullptr);
  Network::KeyDataImpl empty(nullptr, 0, 3);
  // Starts with a byte in it, to show that getKey replaces the contents: an empty key succeeds and
  // leaves the vector empty, not with the old 9.
  ByteVector out{9};
  EXPECT_TRUE(empty.getKey(out));
  EXPECT_TRUE(out.empty());
}

TEST_F(Certificates, PemFilesAndDirectoryTrees) {
  // Two certificates, the first with its key.
  const auto pair = home.Path() / "tree" / "pair.pem";
  std::filesystem::create_directories(home.Path() / "tree" / "nested" / "deeper");
  std::ofstream(pair) << mailtest::readFile(certs->pem("self1")) << mailtest::readFile(certs->key("self1"))
                      << mailtest::readFile(certs->pem("self2"));
  // A bare path without a scheme is accepted as well as a file URI. The key in the file goes to
  // the first certificate only, the one it belongs to.
  auto found = collect(Network::readFileCertificates(uri(pair.string()).get()));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0]->hasPrivateKey());
  EXPECT_FALSE(found[1]->hasPrivateKey());
  const std::string hash = hashOf("self1");
  const std::u16string uriText = found[0]->getUri();
  // pair is an absolute path with a slash of its own, so the answered URI has four slashes after
  // "file:". The test then passes it to findCertificate as it is, so this form must be readable
  // too, beside the three slashes used elsewhere.
  EXPECT_EQ(Network::narrow(uriText), "file:///" + pair.string() + "#" + hash);

  // The URI finds that certificate again, by its exact upper-case hash.
  std::unique_ptr<CertificateObject> again(Network::findCertificate(*uri(Network::narrow(uriText))));
  EXPECT_EQ(Network::toHex(again->getHash()), hash);
  std::string lower = "file://" + pair.string() + "#" + hash;
  // Changes only the hash, which is the last 40 characters, and leaves the path alone. With no
  // match the listing is simply empty, whereas findCertificate, which must return one certificate,
  // throws.
  std::transform(lower.end() - 40, lower.end(), lower.end() - 40, [](char ch) { return char(std::tolower(ch)); });
  EXPECT_TRUE(collect(Network::readFileCertificates(uri(lower).get())).empty());
  EXPECT_EQ(codeOf([&] { delete Network::findCertificate(*uri(lower)); }), 0x303F3u);

  // A tree: nested folders count, a broken file is skipped, a link loop is not followed.
  std::filesystem::copy_file(certs->pem("ca"), home.Path() / "tree" / "nested" / "ca.pem");
  std::filesystem::copy_file(certs->pem("good"), home.Path() / "tree" / "nested" / "deeper" / "good.crt");
  std::ofstream(home.Path() / "tree" / "nested" / "broken.pem")
      << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  std::ofstream(home.Path() / "tree" / "notes.txt") << "no PEM here\n";
  std::filesystem::create_directory_symlink(home.Path() / "tree", home.Path() / "tree" / "nested" / "loop");
  auto tree = collect(Network::readFileCertificates(uri("file://" + (home.Path() / "tree").string() + "/").get()));
  // Two from pair.pem, one from ca.pem and one from good.crt. The broken file and the text file
  // add none, and following the link back to the top would have counted some of them again.
  EXPECT_EQ(tree.size(), 4u);
  EXPECT_EQ(collect(Network::readFileCertificates(uri((home.Path() / "tree").string()).get())).size(), 4u);

  // A path that does not exist is an empty list and not an error. Errors are kept for a misuse of
  // the call: a null URI, or a URI that names a store instead of a file.
  EXPECT_TRUE(collect(Network::readFileCertificates(uri((home.Path() / "missing.pem").string()).get())).empty());
  EXPECT_EQ(codeOf([&] { delete Network::readFileCertificates(nullptr); }), 0x303E9u);
  EXPECT_EQ(codeOf([&] { delete Network::readFileCertificates(uri("store:///LM?My").get()); }), 0x30406u);
}

TEST_F(Certificates, Pkcs12FilesWithAnEmptyPassword) {
  auto open = collect(Network::openCertificates(*uri("file://" + certs->dir.string() + "/open.p12")));
  // The certificate with the key comes first, then the CA. The URI of the second one, used below,
  // shows that the fragment picks a certificate inside the file and not just the file.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(Network::toHex(open[0]->getHash()), hashOf("good"));
  EXPECT_TRUE(open[0]->hasPrivateKey());
  EXPECT_EQ(Network::toHex(open[1]->getHash()), hashOf("ca"));
  EXPECT_TRUE(collect(Network::openCertificates(*uri("file://" + certs->dir.string() + "/locked.p12"))).empty());
  // Found again by the URI it answers.
  std::unique_ptr<CertificateObject> again(Network::findCertificate(*uri(Network::narrow(open[1]->getUri()))));
  EXPECT_EQ(again->getHash(), open[1]->getHash());
}

TEST_F(Certificates, StoresByLocationAndName) {
  // The names fix the order: a.pem comes before b.pem, so a URI without a fragment answers self1,
  // and finding self2 takes the hash.
  std::filesystem::copy_file(certs->pem("self1"), store("LM", "Disallowed") / "a.pem");
  std::filesystem::copy_file(certs->pem("self2"), store("LM", "Disallowed") / "b.pem");
  const std::string hash = hashOf("self2");
  const std::string text = "store:///LM?Disallowed#" + hash;
  std::unique_ptr<CertificateObject> found(Network::findCertificate(*uri(text)));
  EXPECT_EQ(Network::narrow(found->getUri()), text);
  EXPECT_EQ(Network::toHex(found->getHash()), hash);
  std::string lower = text;
  std::transform(lower.end() - 40, lower.end(), lower.end() - 40, [](char ch) { return char(std::tolower(ch)); });
  EXPECT_EQ(codeOf([&] { delete Network::findCertificate(*uri(lower)); }), 0x303F3u);
  // Without a fragment: the first certificate.
  std::unique_ptr<CertificateObject> first(Network::findCertificate(*uri("store:///LM?Disallowed")));
  EXPECT_EQ(Network::toHex(first->getHash()), hashOf("self1"));

  struct Bad {
    const char* text;
    uint32_t code;
  };
  // Each way to fail has its code: an unknown location, an unknown store name, a name that would
  // climb out of the stores' folder (treated like an unknown one), a valid store with nothing in
  // it, and a scheme that findCertificate does not handle.
  for (const Bad& b : {Bad{"store:///XX?Root", 0x30002}, Bad{"store:///LM?NoSuchStore", 0x303E9},
                       Bad{"store:///LM?../../x", 0x303E9}, Bad{"store:///CU?My", 0x303F3},
                       Bad{"http://host/x", 0x303EB}})
    EXPECT_EQ(codeOf([&] { delete Network::findCertificate(*uri(b.text)); }), b.code) << b.text;
  // openCertificates reports the same unsupported scheme with another code than findCertificate
  // does in the table above.
  EXPECT_EQ(codeOf([&] { delete Network::openCertificates(*uri("http://host/x")); }), 0x303F3u);
  EXPECT_EQ(Network::storeLocationFromName(u"LM"), 0x20000u);
  EXPECT_EQ(Network::storeLocationFromName(u"LME"), 0x90000u);
  EXPECT_EQ(codeOf([&] { Network::storeLocationFromName(u"lm"); }), 0x30002u);

  // The pinning check's question.
  EXPECT_TRUE(Network::isCertificateDisallowed(*load("self2")));
  EXPECT_FALSE(Network::isCertificateDisallowed(*load("good")));
}

TEST_F(Certificates, ReadOnlyAndWritableStores) {
  // The second argument asks for a read-only store. The fragment "#AB" names a certificate and not
  // a store, so it is gone from the URI the folder answers.
  std::unique_ptr<Network::CertificateFolder> readOnly(Network::openCertificateStore(*uri("store:///CU?My#AB"), true));
  EXPECT_EQ(Network::narrow(readOnly->getUri().toString()), "store:///CU?My");
  EXPECT_EQ(Network::narrow(readOnly->getName()), "Personal");
  {
    std::unique_ptr<CertIterator<CertificateObject>> none(readOnly->getCertificates());
    EXPECT_FALSE(none->isValid());
    EXPECT_EQ(none->current(), nullptr);
    std::unique_ptr<CertIterator<Network::CertificateFolder>> folders(readOnly->getFolders());
    EXPECT_FALSE(folders->isValid());
  }
  // Empty input is ignored before the read-only check: adding returns null and removing does
  // nothing, without an error. The same calls with real bytes throw below.
  EXPECT_EQ(readOnly->addCertificate(ByteVector()), nullptr);
  readOnly->removeCertificate(ByteVector());
  try {
    readOnly->addCertificate(load("good")->getEncoded());
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), 0x303EDu);
    EXPECT_EQ(e.textUtf8(), "Unable to add certificate to read-only store");
  }
  EXPECT_EQ(codeOf([&] { readOnly->removeCertificate(load("good")->getHash()); }), 0x303EEu);

  std::unique_ptr<Network::CertificateFolder> writable(Network::openCertificateStore(*uri("store:///CU?My"), false));
  std::unique_ptr<CertificateObject> added(writable->addCertificate(load("good")->getEncoded()));
  EXPECT_EQ(added->getHash(), load("good")->getHash());
  // The store refuses bytes that are no certificate even when it is writable, and the count of 1
  // on the next line shows that nothing was kept of them.
  EXPECT_EQ(codeOf([&] { delete writable->addCertificate(ByteVector{1, 2, 3}); }), 0x303ECu);
  EXPECT_EQ(collect(Network::openCertificates(*uri("store:///CU?My"))).size(), 1u);
  writable->removeCertificate(load("good")->getHash());
  EXPECT_TRUE(collect(Network::openCertificates(*uri("store:///CU?My"))).empty());
  // An empty listing alone would also be true of a leftover file that holds no certificate, so the
  // folder itself is checked: each entry still in it is reported by its path.
  for (const auto& entry : std::filesystem::directory_iterator(store("CU", "My"))) ADD_FAILURE() << entry.path();
}

TEST_F(Certificates, TrustedRootsAndChains) {
  // The system's roots folder is the Root store.
  // Named by subject hash too, as the system's folder is.
  std::filesystem::copy_file(certs->pem("ca"), roots / "ca.pem");
  // Adds a link named by the subject hash beside ca.pem, so the folder now has two names for one
  // certificate. The store must list it once, which is why exactly 1 is expected below.
  mailtest::run("openssl rehash " + roots.string());
  auto rootsFound = collect(Network::openCertificates(*uri("store:///LM?Root")));
  ASSERT_EQ(rootsFound.size(), 1u);
  EXPECT_EQ(rootsFound[0]->getHash(), load("ca")->getHash());

  std::filesystem::copy_file(certs->pem("good"), store("CU", "My") / "good.pem");
  std::filesystem::copy_file(certs->pem("self1"), store("CU", "My") / "self.pem");
  auto mine = collect(Network::openCertificates(*uri("store:///CU?My")));
  ASSERT_EQ(mine.size(), 2u);
  // good.pem sorts before self.pem. The first is valid because its issuer lies in roots; the
  // second is signed by itself and is not in roots, so it is invalid, but not because of its
  // dates.
  EXPECT_TRUE(mine[0]->isValid());
  EXPECT_FALSE(mine[1]->isValid());
  EXPECT_FALSE(mine[1]->isTimeInvalid());
  // A certificate from a store is named by the bare common name, whereas the same one loaded from
  // a PEM file answers "/CN=leaf".
  EXPECT_EQ(Network::narrow(mine[0]->getName()), "leaf");
  std::unique_ptr<CertIterator<CertificateObject>> chain(mine[0]->getChain());
  std::vector<ByteVector> hashes;
  for (; chain->isValid(); chain->next()) {
    hashes.push_back(chain->current()->getHash());
    // The CA was found in the Root store, yet each certificate of the chain answers a URI of the
    // store that the chain was asked from.
    EXPECT_EQ(Network::narrow(chain->current()->getUri()).rfind("store:///CU?My#", 0), 0u);
  }
  EXPECT_EQ(hashes, (std::vector<ByteVector>{load("good")->getHash(), load("ca")->getHash()}));
  // Store certificates list only the comment extension, and empty the list first.
  Network::ExtensionList extensions = {{"old", "x"}};
  EXPECT_TRUE(mine[0]->getExtensions(extensions));
  EXPECT_TRUE(extensions.empty());
}

} // namespace

namespace {

// Ends with an open parenthesis on purpose: the expectations append the store's folder and the
// closing one.
const std::string kListed = "it is listed as disallowed in store:///LM?Disallowed, the local machine's Disallowed store (";
const std::string kUnchecked = "the local machine's Disallowed store cannot be checked: ";

// The check's answer and line for one certificate.
std::pair<bool, std::string> disallowed(const CertificateObject& certificate) {
  std::string why;
  const bool refused = Network::isCertificateDisallowed(certificate, &why);
  return {refused, why};
}

// Little-endian UTF-16 with its byte order mark, made by putting a zero byte after each character,
// which is right for ASCII text only, as PEM is. The braces make a string of the two characters;
// parentheses would mean a count and a fill character.
std::string utf16(const std::string& text) {
  std::string out = "\xff\xfe";
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Puts the indent before each line that ends in a line break. Text after the last line break is
// dropped, which loses nothing of a PEM file that ends with one.
std::string indented(const std::string& text, const std::string& indent) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out += indent + text.substr(start, end - start + 1);
  return out;
}

} // namespace

// Every file of the Disallowed folder counts in each form OpenSSL reads a
// certificate in; a file that lists none in any of them, or a damaged PEM
// block, leaves what the store lists unknown, and the check fails closed with
// the file and why. Each form once listed nothing, so the certificate passed.
TEST_F(Certificates, DisallowedFilesInEveryFormOpenSslReads) {
  const std::string d = certDir->Path().string();
  mailtest::run("openssl x509 -in " + d + "/self1.pem -outform DER -out " + d + "/self1.der");
  // The order of the -certfile options puts self1 second, so a reader that stopped after the first
  // certificate of a PKCS#7 file would miss it.
  mailtest::run("openssl crl2pkcs7 -nocrl -certfile " + d + "/self2.pem -certfile " + d + "/self1.pem -out " + d +
                "/both.p7b");
  mailtest::run("openssl crl2pkcs7 -nocrl -certfile " + d + "/self1.pem -outform DER -out " + d + "/self1.p7b.der");
  const std::string pem = mailtest::readFile(certs->pem("self1"));
  const std::string other = mailtest::readFile(certs->pem("self2"));
  std::string damaged = pem;
  // The first line break ends the BEGIN line, so ten further on is a character of the first base64
  // line. '!' is not in that alphabet, while the BEGIN and END lines stay whole.
  damaged[damaged.find('\n') + 10] = '!';
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::string said;  // after the check's start; empty: listed
  };
  // DIR stands for the store's folder, whose path is known only when the test runs; the loop puts
  // it in. In the last case the ten characters cut off are "CATE-----" and the line break, so the
  // END line is there but incomplete.
  const Case cases[] = {
      {"DER", {{"e.der", mailtest::readFile(d + "/self1.der")}}, ""},
      {"DER beside a PEM file", {{"a.pem", other}, {"e.cer", mailtest::readFile(d + "/self1.der")}}, ""},
      {"PKCS#7 as PEM, second of two", {{"e.p7b", mailtest::readFile(d + "/both.p7b")}}, ""},
      {"PKCS#7 as DER", {{"e.p7b", mailtest::readFile(d + "/self1.p7b.der")}}, ""},
      {"indented PEM", {{"e.pem", indented(pem, "    ")}}, ""},
      {"text before BEGIN on its line", {{"e.pem", "Revoked: " + pem}}, ""},
      {"a BOM, CRLF, text around the blocks",
       {{"e.pem", "\xef\xbb\xbfnotes\r\n" + other + "more\r\n" + std::regex_replace(pem, std::regex("\n"), "\r\n") + "end"}},
       ""},
      {"an empty file", {{"a.pem", other}, {"e.pem", ""}}, "the file DIR/e.pem cannot be read: it is empty"},
      {"plain text", {{"e.txt", "not a certificate\n"}},
       "the file DIR/e.txt cannot be read: it holds no certificate as PEM, DER or PKCS#7"},
      {"PEM in UTF-16 with a BOM", {{"e.pem", utf16(pem)}},
       "the file DIR/e.pem cannot be read: it is UTF-16 text; the store reads PEM as ASCII or UTF-8 text, DER and "
       "PKCS#7"},
      {"a damaged PEM block beside a good one", {{"e.pem", other + damaged}},
       "the file DIR/e.pem cannot be read: its PEM text is damaged"},
      {"a PEM block without its end", {{"e.pem", pem.substr(0, pem.size() - 10)}},
       "the file DIR/e.pem cannot be read: its PEM text is damaged"},
  };
  const std::filesystem::path dir = store("LM", "Disallowed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the case before would still count, and could list the certificate by themselves or
    // make the store uncheckable.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
    // Binary mode and a stream that closes at once: the bytes on disk must be exactly those of the
    // case, carriage returns and zero bytes included, before the check reads them.
    for (const auto& [name, bytes] : c.files) std::ofstream(dir / name, std::ios::binary) << bytes;
    const auto [refused, why] = disallowed(*load("self1"));
    EXPECT_TRUE(refused);
    std::string said = c.said;
    if (const size_t at = said.find("DIR"); at != std::string::npos) said.replace(at, 3, dir.string());
    EXPECT_EQ(why, said.empty() ? kListed + dir.string() + ")" : kUnchecked + said);
    // What the store lists is the same for a certificate it does not list.
    const auto [good, goodWhy] = disallowed(*load("good"));
    // "good" is in none of the files, so it is refused exactly when the store could not be read.
    // This is what tells "listed" from "unknown": in the first group only self1 is refused, in the
    // second every certificate asked about.
    EXPECT_EQ(good, !said.empty()) << goodWhy;
  }
}

// A store's folder that changes between its listing and the reading of a name
// (a rename, a file swapped for a folder, a file that came meanwhile) is read
// again, never as listing less; one that changes under every walk cannot be
// checked. Each change once let the listed certificate through (and left a
// trusted root out of the store Root).
TEST_F(Certificates, AStoreThatChangesWhileItIsReadIsReadAgain) {
  const std::filesystem::path dir = store("LM", "Disallowed");
  const std::string pem = mailtest::readFile(certs->pem("self1"));
  struct Case {
    const char* what;
    std::function<void(const std::string& name, int call)> change;  // at each name's turn
    std::string said;  // empty: listed
  };
  // Each change acts only on the name it waits for, so the first two happen once: the repeated
  // walk meets f.pem or g.pem and reads it in peace. The last one reacts to both names and renames
  // the file back again, so no walk ends undisturbed.
  const Case cases[] = {
      {"renamed before its open",
       [&](const std::string& name, int) {
         if (name == "e.pem") std::filesystem::rename(dir / "e.pem", dir / "f.pem");
       },
       ""},
      {"swapped for a folder before its open",
       [&](const std::string& name, int) {
         if (name != "e.pem") return;
         std::filesystem::rename(dir / "e.pem", dir / "g.pem");
         std::filesystem::create_directory(dir / "e.pem");
       },
       ""},
      {"a file that came while the others were read",
       [&](const std::string& name, int call) {
         // later.pem can be moved only once, hence the count: a.pem has its turn again in the
         // repeated walk, and a second rename would throw because the source is gone.
         if (name == "a.pem" && call == 1) std::filesystem::rename(dir.parent_path() / "later.pem", dir / "z.pem");
       },
       ""},
      {"renamed back and forth under every walk",
       [&](const std::string& name, int) {
         if (name == "e.pem") std::filesystem::rename(dir / "e.pem", dir / "f.pem");
         else if (name == "f.pem") std::filesystem::rename(dir / "f.pem", dir / "e.pem");
       },
       kUnchecked + "the folder " + dir.string() + " cannot be read: it changed while it was read, 8 times in a row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left renamed files or even a folder named e.pem, so the store is
    // built anew each time.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.pem") << mailtest::readFile(certs->pem("self2"));
    std::ofstream(dir / "e.pem") << pem;
    std::ofstream(dir.parent_path() / "later.pem") << pem;
    // In this case only the late file may list self1. With e.pem still there the certificate would
    // be refused anyway, and missing the new file would go unnoticed.
    if (std::string(c.what).starts_with("a file that came")) std::filesystem::remove(dir / "e.pem");
    // Counts over all walks of one check, not per walk, so call == 1 is the very first name of the
    // first walk.
    int calls = 0;
    Network::setStoreWalkHook([&](const std::string& folder, const std::string& name) {
      EXPECT_EQ(folder, dir.string());
      c.change(name, ++calls);
    });
    const auto [refused, why] = disallowed(*load("self1"));
    // The hook holds references to locals of this loop, so it is taken out right after the check
    // and before the expectations. Left in place, it would also run for later walks of stores.
    Network::setStoreWalkHook(nullptr);
    EXPECT_TRUE(refused);
    EXPECT_EQ(why, c.said.empty() ? kListed + dir.string() + ")" : c.said);
  }

  // The system's roots folder, walked for the store Root, the same way.
  std::filesystem::copy_file(certs->pem("ca"), roots / "ca.pem");
  Network::setStoreWalkHook([&](const std::string& folder, const std::string& name) {
    // Fires on the first walk only, because the next one finds cb.pem. The root must still be
    // listed, and once only, whichever name it was read under.
    if (folder == roots.string() && name == "ca.pem") std::filesystem::rename(roots / "ca.pem", roots / "cb.pem");
  });
  auto rootsFound = collect(Network::openCertificates(*uri("store:///LM?Root")));
  Network::setStoreWalkHook(nullptr);
  ASSERT_EQ(rootsFound.size(), 1u);
  EXPECT_EQ(rootsFound[0]->getHash(), load("ca")->getHash());
}

// The machine's stores lie where VSO_CERTIFICATE_DIR says, whatever the
// registry store's folder: a relative one is refused with a line naming it,
// never taken from the working folder (where an empty list would let every
// listed certificate through).
TEST_F(Certificates, TheMachineStoresFolderIsItsOwnSetting) {
  std::filesystem::copy_file(certs->pem("self1"), store("LM", "Disallowed") / "e.pem");
  setenv("VSO_REGISTRY_DIR", "relreg", 1);
  // The registry folder is now a relative path, yet the answer names the folder from
  // VSO_CERTIFICATE_DIR: the two settings do not affect each other.
  EXPECT_EQ(disallowed(*load("self1")).second, kListed + (home.Path() / "machine/certificates/LM/Disallowed").string() + ")");
  EXPECT_FALSE(disallowed(*load("good")).first);
  const std::filesystem::path cwd = std::filesystem::current_path();
  // Makes the trap real: with the working folder at home, "relcerts" does lead to an existing,
  // empty Disallowed folder. Code that took the relative path would find nothing listed and let
  // "good" pass.
  std::filesystem::create_directories(home.Path() / "relcerts" / "LM" / "Disallowed");
  std::filesystem::current_path(home.Path());
  setenv("VSO_CERTIFICATE_DIR", "relcerts", 1);
  const auto [refused, why] = disallowed(*load("good"));
  // Put back before the expectations, since the working folder belongs to the whole process and
  // would carry over into other tests.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(refused);
  EXPECT_EQ(why, kUnchecked + "VSO_CERTIFICATE_DIR is not an absolute path: relcerts");
}

// Builds before this one read the machine's stores from the registry store's
// folder, where a list an admin kept is no longer applied: while that folder
// holds a file, or cannot be looked into, the check fails closed, naming it and
// where its files belong (the list once passed unread, and the certificate it
// listed with it). A missing or empty former folder changes nothing; every
// other test here has the stores in the former place, which is then read.
TEST_F(Certificates, AListLeftInTheFormerFolderCannotBeChecked) {
  // SetUp has set the registry folder to home/machine, so its certificates subfolder is the former
  // place. Moving VSO_CERTIFICATE_DIR to etc is what makes the two places differ in this test.
  const std::filesystem::path former = home.Path() / "machine" / "certificates" / "LM" / "Disallowed";
  const std::filesystem::path now = home.Path() / "etc" / "LM" / "Disallowed";
  setenv("VSO_CERTIFICATE_DIR", (home.Path() / "etc").c_str(), 1);
  std::filesystem::create_directories(now);
  const std::string unused =
      "the folder " + former.string() + " is no longer read: its files belong in " + now.string();
  const std::string unchecked =
      "the folder " + former.string() + ", no longer read, cannot be checked for files left in it: ";
  struct Case {
    const char* what;
    std::function<void()> make;  // the former folder
    std::string said;            // for any certificate; empty: neither is refused
  };
  // Any file left there blocks the check, even one that lists nothing, and so does a folder whose
  // permissions let others write it, though it is empty. A subfolder is not a file and does not
  // count.
  const Case cases[] = {
      {"the listed certificate", [&] { std::filesystem::copy_file(certs->pem("self1"), former / "e.pem"); }, unused},
      {"a file that lists nothing", [&] { std::ofstream(former / "notes.txt") << "moved\n"; }, unused},
      {"others may write it", [&] { std::filesystem::permissions(former, std::filesystem::perms::all); },
       unchecked + "others than its owner may write the folder " + former.string() + " (mode 0777)"},
      {"empty", [] {}, ""},
      {"a subfolder only", [&] { std::filesystem::create_directory(former / "old"); }, ""},
      {"missing", [&] { std::filesystem::remove(former); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the whole former tree, so that neither files nor the mode 0777 of one case reach the
    // next. Each make() starts from an existing, empty folder.
    std::filesystem::remove_all(home.Path() / "machine");
    std::filesystem::create_directories(former);
    c.make();
    // Neither certificate is in the new folder, so both must get the same answer: refused with the
    // same line when the former folder blocks the check, otherwise accepted with an empty one.
    for (const char* name : {"self1", "good"}) {
      const auto [refused, why] = disallowed(*load(name));
      EXPECT_EQ(refused, !c.said.empty()) << name;
      EXPECT_EQ(why, c.said.empty() ? std::string() : kUnchecked + c.said) << name;
    }
  }
  // Beside an empty former folder the new one is read as ever.
  std::filesystem::copy_file(certs->pem("self1"), now / "e.pem");
  EXPECT_EQ(disallowed(*load("self1")).second, kListed + now.string() + ")");
}
