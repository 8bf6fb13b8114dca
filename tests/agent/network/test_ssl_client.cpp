// The SSL client against a real TLS server child: certificate policies, the
// checker's view of failed and valid certificates, own certificates,
// serialisation, the pumped duplex mode and the end of a connection.
#include "MailTestSupport.h"

#include "agent/network/OpenSslCertificate.h"
#include "agent/network/OpenSslGlue.h"
#include "agent/network/ssl/SSLClient.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using Network::CertificatePolicy;
using Network::CheckCertificateInfo;

// Gives one fixed verdict and records what it was shown. infos[i] and valid[i] come from the same
// call, so a test can pair them by index after the handshake.
class RecordingChecker : public Network::CheckCertificateCallback {
public:
  RecordingChecker(bool accept, bool all) : accept_(accept), all_(all) {}
  bool check(const Network::CertificateObject& certificate, CheckCertificateInfo& info) override {
    // Stored as a copy, so the tests see the values as they stood at the call.
    infos.push_back(info);
    valid.push_back(certificate.isValid());
    return accept_;
  }
  bool checkAll() override { return all_; }
  std::vector<CheckCertificateInfo> infos;
  std::vector<bool> valid;

private:
  bool accept_, all_;
};

// The raw pointer is handed straight to the client factories; nothing in these tests deletes it. A
// failed connect is not reported here.
TCPSocket* connectTo(uint16_t port) {
  SocketAddress address;
  address.resolve("127.0.0.1", port);
  return new TCPSocket(address);
}

// The certificates are made once for the suite, while home and the environment variables are set
// anew for each test. The variables are not unset afterwards; the next SetUp overwrites them.
class SslClient : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certDir = new testsupport::TempDir("kn_certs");
    certs = new mailtest::Certificates(certDir->Path());
    // The client's certificate with its key in one file.
    std::ofstream(certDir->Path() / "client-with-key.pem")
        << mailtest::readFile(certs->pem("client")) << mailtest::readFile(certs->key("client"));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: certs was built on the path of certDir.
    delete certs;
    delete certDir;
  }
  void SetUp() override {
    setenv("VSO_REGISTRY_DIR", (home.Path() / "machine").c_str(), 1);
    setenv("VSO_CERTIFICATE_DIR", (home.Path() / "machine" / "certificates").c_str(), 1);
    // OpenSSL's default trust paths follow these two variables. The test CA becomes the only
    // trusted root file, and the directory is a name not created here, so the host's own roots do
    // not decide a test.
    setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
    setenv("SSL_CERT_DIR", (home.Path() / "none").c_str(), 1);
  }
  // Mode 2 is used here without an own certificate, mode 3 with one; the table in
  // PolicyChecksBeforeAnyTraffic holds combinations that are refused. The checker may be null.
  static CertificatePolicy policy(std::shared_ptr<Network::CheckCertificateCallback> checker, int mode = 2) {
    CertificatePolicy p;
    p.mode = mode;
    p.checker = std::move(checker);
    return p;
  }
  // Turns the outcome into a number: the error's code, or 0 when the handshake succeeded. A client
  // that was created is dropped at once, so it does not stay in the live count.
  static uint32_t handshakeCode(const CertificatePolicy& p, uint16_t port) {
    try {
      Network::CreateSSLClient(p, connectTo(port), "127.0.0.1", port);
    } catch (const Common::Error& e) {
      return e.code();
    }
    return 0;
  }
  // The receive runs without the partial flag, so it must fill the whole buffer even if the echo
  // arrives in pieces. A failed ASSERT leaves only this helper; the calling test goes on.
  static void echo(Network::StreamSocket& client, const std::string& text) {
    ASSERT_TRUE(client.send(text.data(), uint32_t(text.size()), nullptr, 0, nullptr, 0));
    std::string back(text.size(), '\0');
    ASSERT_EQ(client.receive(back.data(), uint32_t(back.size()), nullptr, 0, false), text.size());
    EXPECT_EQ(back, text);
  }

  static testsupport::TempDir* certDir;
  static mailtest::Certificates* certs;
  testsupport::TempDir home{"kn_ssl"};
};

testsupport::TempDir* SslClient::certDir = nullptr;
mailtest::Certificates* SslClient::certs = nullptr;

TEST_F(SslClient, PolicyChecksBeforeAnyTraffic) {
  auto own = std::shared_ptr<Network::CertificateObject>(
      Network::readPemCertificates(certs->pem("client")).at(0).release());
  struct Case {
    int mode;
    bool ownCertificate;
    const char* text;
  };
  // The text depends on both columns: mode 1 counts as corrupted without an own certificate but as
  // disabled with one, while mode 0 is disabled either way.
  const Case cases[] = {{0, false, "Required certificate policy is disabled!"},
                        {0, true, "Required certificate policy is disabled!"},
                        {1, false, "Certificate policy corrupted!"},
                        {1, true, "Required certificate policy is disabled!"},
                        {3, false, "Certificate policy corrupted!"},
                        {4, true, "Certificate policy corrupted!"},
                        {-1, false, "Certificate policy corrupted!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    CertificatePolicy p = policy(nullptr, c.mode);
    if (c.ownCertificate) p.certificate = own;
    try {
      // The empty address yields a socket without a handle, so no traffic is possible. The policy
      // code expected below shows that the refusal comes before the socket is used.
      Network::CreateTLSClient(p, new TCPSocket(SocketAddress()), "127.0.0.1", 25);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.code(), Network::kSslPolicyFailed);
      EXPECT_EQ(e.textUtf8(), c.text);
    }
  }
  EXPECT_EQ(Network::SSLClientCounter::liveClients(), 0);
}

TEST_F(SslClient, FailedCertificateGoesToTheChecker) {
  mailtest::TlsServer server("echo", certs->pem("self1"), certs->key("self1"));
  // Without a checker the handshake fails.
  EXPECT_EQ(handshakeCode(policy(nullptr), server.port), Network::kSslHandshakeFailed);
  auto refusing = std::make_shared<RecordingChecker>(false, false);
  EXPECT_EQ(handshakeCode(policy(refusing), server.port), Network::kSslHandshakeFailed);
  // A refusal ends the matter: the checker is not asked a second time.
  ASSERT_EQ(refusing->infos.size(), 1u);

  auto accepting = std::make_shared<RecordingChecker>(true, false);
  auto client = Network::CreateSSLClient(policy(accepting), connectTo(server.port), "127.0.0.1", server.port);
  ASSERT_FALSE(accepting->infos.empty());
  const CheckCertificateInfo& info = accepting->infos[0];
  EXPECT_EQ(info.error, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(info.depth, 0);
  EXPECT_EQ(info.outcome, 1);
  EXPECT_EQ(Network::narrow(info.peerName), "127.0.0.1:" + std::to_string(server.port));
  // Accepting lets the handshake through but does not make the certificate valid.
  EXPECT_FALSE(accepting->valid[0]);
  echo(*client, "hello over TLS");
  // Exact counts work only while no other client lives and init() holds no count of its own;
  // ExitWaitsForLiveClients gives its count back for that reason.
  EXPECT_EQ(Network::SSLClientCounter::liveClients(), 1);
  client.reset();
  EXPECT_EQ(Network::SSLClientCounter::liveClients(), 0);
}

TEST_F(SslClient, ValidCertificatesAreShownOnlyWhenAsked) {
  mailtest::TlsServer server("echo", certs->pem("good"), certs->key("good"));
  // This checker would refuse, so the successful handshake also proves that it was not asked.
  auto quiet = std::make_shared<RecordingChecker>(false, false);
  auto client = Network::CreateTLSClient(policy(quiet), connectTo(server.port), "127.0.0.1", server.port);
  EXPECT_TRUE(quiet->infos.empty());
  echo(*client, "x");

  auto all = std::make_shared<RecordingChecker>(true, true);
  client = Network::CreateSSLClient(policy(all), connectTo(server.port), "127.0.0.1", server.port);
  ASSERT_EQ(all->infos.size(), 2u);  // the CA, then the server's own
  // An error of -1 marks a certificate shown without a failure. The CA carries depth -1 too, the
  // server's own certificate depth 0.
  EXPECT_EQ(all->infos[0].error, -1);
  EXPECT_EQ(all->infos[0].depth, -1);
  EXPECT_EQ(all->infos[1].error, -1);
  EXPECT_EQ(all->infos[1].depth, 0);
  EXPECT_TRUE(all->valid[1]);

  // The same certificate under another name fails the name check.
  auto named = std::make_shared<RecordingChecker>(false, false);
  try {
    Network::CreateSSLClient(policy(named), connectTo(server.port), "localhost", server.port);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), Network::kSslHandshakeFailed);
  }
  ASSERT_EQ(named->infos.size(), 1u);
  EXPECT_EQ(named->infos[0].error, X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(SslClient, OwnCertificateForMutualAuthentication) {
  mailtest::TlsServer server("echo", certs->pem("good"), certs->key("good"), certs->pem("ca"));
  CertificatePolicy p = policy(nullptr, 3);
  p.location = Network::widen("file://" + (certDir->Path() / "client-with-key.pem").string());
  auto client = Network::CreateSSLClient(p, connectTo(server.port), "127.0.0.1", server.port);
  echo(*client, "mutual");

  // A certificate without its key is not enough for this server.
  auto bare = std::shared_ptr<Network::CertificateObject>(
      Network::readPemCertificates(certs->pem("client")).at(0).release());
  // With the location cleared, the certificate object is the only source left.
  p.location.clear();
  p.certificate = bare;
  // The refusal may show in two ways, as an error from the handshake or as an ended read, and
  // either one counts.
  bool failed = false;
  try {
    auto noKey = Network::CreateSSLClient(p, connectTo(server.port), "127.0.0.1", server.port);
    // TLS 1.3 reports a refused client certificate on the first read.
    std::string text = "x";
    // The result is ignored, since the refusal may not have arrived yet; the read below decides.
    noKey->send(text.data(), 1, nullptr, 0, nullptr, 0);
    failed = noKey->receive(text.data(), 1, nullptr, 0, false) == 0;
  } catch (const Common::Error& e) {
    failed = true;
  }
  EXPECT_TRUE(failed);

  p.certificate.reset();
  p.location = u"store:///CU?My";
  try {
    Network::CreateSSLClient(p, connectTo(server.port), "127.0.0.1", server.port);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), 0x303F3u);  // nothing in that store
  }
}

TEST_F(SslClient, SerializeHandsOverSessionAndHandle) {
  mailtest::TlsServer server("echo", certs->pem("good"), certs->key("good"));
  auto client = Network::CreateTLSClient(policy(nullptr), connectTo(server.port), "127.0.0.1", server.port);
  echo(*client, "before");
  std::vector<uint8_t> bytes;
  int handle = -1;
  client->serialize(bytes, handle);
  // 20 is the size with an empty session: 11 bytes up to and including the session length, two
  // 4-byte lengths and one last byte.
  ASSERT_GE(bytes.size(), 20u);
  // Reads a little-endian number; each byte is widened before its shift so that the top byte stays
  // unsigned.
  auto u32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(u32(1), 0u);   // client role
  EXPECT_EQ(bytes[5], 2);  // policy mode
  EXPECT_EQ(bytes[6], 1);  // after STARTTLS
  const uint32_t s = u32(7);
  ASSERT_GT(s, 0u);
  // d2i_SSL_SESSION moves the pointer it is given, hence a separate variable. The session starts
  // after 1 + 4 + 1 + 1 + 4 = 11 bytes.
  const unsigned char* p = bytes.data() + 11;
  SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &p, long(s));
  EXPECT_NE(session, nullptr);
  SSL_SESSION_free(session);
  EXPECT_EQ(u32(11 + s), 0u);  // no own certificate
  EXPECT_EQ(u32(15 + s), 0u);  // no key bytes, ever
  // With a session of 1500 bytes, the certificate length is at 1511, the key length at 1515 and
  // the last byte at 1519, 1520 bytes in all.
  EXPECT_EQ(bytes.size(), size_t(s) + 19 + 1);
  // The same single 0 that a plain TCPSocket serialises to.
  EXPECT_EQ(bytes.back(), 0);
  // The handle outlives the client.
  ASSERT_GE(handle, 0);
  client.reset();
  EXPECT_NE(fcntl(handle, F_GETFD), -1);
  ::close(handle);
}

TEST_F(SslClient, PumpedDuplexCarriesBothDirectionsAtOnce) {
  mailtest::TlsServer server("echo", certs->pem("good"), certs->key("good"));
  auto client = Network::CreateSSLClient(policy(nullptr), connectTo(server.port), "127.0.0.1", server.port);
  client->startDuplex();
  client->startDuplex();  // once only
  std::string sent(1 << 20, '\0');
  // The shifted term sets blocks apart: i * 131 alone repeats every 256 bytes, but byte 512 is 1
  // where byte 0 is 0, so a lost or swapped block shows.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 131 + (i >> 9));
  std::string received(sent.size(), '\0');
  uint32_t got = 0;
  // Reading has to run beside the sending: the server echoes as it goes, and unread echoes could
  // fill the buffers and stall both sides. got and received belong to this thread until the join.
  std::thread reader([&] {
    while (got < received.size()) {
      uint32_t n = client->receive(received.data() + got, uint32_t(received.size() - got), nullptr, 0, true);
      if (n == 0) break;
      got += n;
    }
  });
  bool ok = true;
  // 1048576 bytes go out as ten pieces of 100000 and a last one of 48576; a failed send ends the
  // loop.
  for (size_t at = 0; at < sent.size() && ok; at += 100000)
    ok = client->send(sent.data() + at, uint32_t(std::min<size_t>(100000, sent.size() - at)), nullptr, 0, nullptr, 0);
  reader.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(got, received.size());
  EXPECT_TRUE(received == sent);
}

TEST_F(SslClient, ClosedPeerEndsReadsAndWrites) {
  for (bool pumped : {false, true}) {
    SCOPED_TRACE(pumped);
    mailtest::TlsServer server("close", certs->pem("good"), certs->key("good"));
    auto client = Network::CreateSSLClient(policy(nullptr), connectTo(server.port), "127.0.0.1", server.port);
    if (pumped) client->startDuplex();
    char byte = 'x';
    EXPECT_EQ(client->receive(&byte, 1, nullptr, 0, false), 0u);
    // Writes to the closed peer end with a failure, not a loop.
    std::string data(1 << 16, 'y');
    bool all = true;
    // The first sends may still succeed, because local buffers take data before the close is
    // noticed. At most 64 pieces of 64 KiB, 4 MiB in all, are tried.
    for (int i = 0; i < 64 && all; ++i) all = client->send(data.data(), uint32_t(data.size()), nullptr, 0, nullptr, 0);
    EXPECT_FALSE(all);
  }
}

TEST_F(SslClient, ExitWaitsForLiveClients) {
  mailtest::TlsServer server("echo", certs->pem("good"), certs->key("good"));
  Network::SSLClientCounter::init();
  auto client = Network::CreateSSLClient(policy(nullptr), connectTo(server.port), "127.0.0.1", server.port);
  // One count is held by init(), the other by the client.
  EXPECT_EQ(Network::SSLClientCounter::liveClients(), 2);
  // Gives up the count of init() and then waits 50 ms in vain, as the client is still alive.
  EXPECT_FALSE(Network::SSLClientCounter::releaseAndWait(50));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.reset();
  });
  // Blocks until the other thread has destroyed the client.
  EXPECT_TRUE(Network::SSLClientCounter::releaseAndWait(20000));
  // Readable before the join: reset() clears the pointer before it destroys the object, so it is
  // already null once the count has dropped.
  EXPECT_EQ(client, nullptr);
  later.join();
  // Still 0 after two calls of releaseAndWait: the second took nothing further off the count.
  EXPECT_EQ(Network::SSLClientCounter::liveClients(), 0);
}

} // namespace
