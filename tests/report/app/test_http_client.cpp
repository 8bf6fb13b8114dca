// The HTTP client against real loopback servers: what goes over the wire, the
// queue of requests, failures, TLS verification and HTTP proxies.
#include "test_http_support.h"

#include "support/StepWatchdog.h"

#include "CHttpClient.h"
#include "CProblemReportUtils.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QTcpServer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace uploadtest;

namespace {

const QByteArray kPath = "/corvath/crash_report";

QByteArray wellFormedBody(const QByteArray& xml = "<ProblemReport/>")
{
    // The tests compare what the server stored with the bytes this returns, not with the XML
    // passed in.
    return CProblemReportUtils::makeReportBody(xml, QStringLiteral("abc"));
}

// Every case has a watchdog of its own: one that hangs ends the program naming it,
// well before CTest's time-out, whatever the event loop does.
constexpr std::chrono::seconds kCaseLimit{100};

// Gives each test a temporary directory and a watchdog that ends the whole program when the test
// runs too long. The waits inside a test do not extend the 100 s: postOnce() may wait 120000 ms by
// default, so in a hanging test the watchdog can come before the wait gives up. A new test has to
// fit all its cases into that time.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Armed before anything else in SetUp(), so a hang during the rest of the set-up is caught
        // as well. The message is put together now, while the running test can still be asked for
        // its name.
        m_watchdog = std::make_unique<testsupport::StepWatchdog>(
            kCaseLimit,
            std::string(test->test_suite_name()) + "." + test->name() + " is still running after "
                + std::to_string(kCaseLimit.count()) + " s: it hangs; the test program ends here.",
            1);
        app();
        ASSERT_TRUE(m_tmp.isValid());
    }
    void TearDown() override { m_watchdog.reset(); }
    QString path(const QString& name) const { return m_tmp.filePath(name); }

    QTemporaryDir m_tmp;
    std::unique_ptr<testsupport::StepWatchdog> m_watchdog;
};

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port. The server closes when it goes out of scope on
    // return, so a connection to that number is then refused. Nothing reserves the number
    // afterwards, so callers fetch it just before they use it.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool ipv6LoopbackUsable()
{
    // Tries a real listen, because a machine can know the address family and still have no ::1 to
    // bind to.
    QTcpServer server;
    return server.listen(QHostAddress::LocalHostIPv6, 0);
}

} // namespace

TEST_F(HttpClientTest, PostReachesTheServerWithOurRequestLineAndHeaders)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--answer", "status=OK;id=77"}));

    CHttpClient http;
    FinishedLog finished(&http);
    std::vector<std::pair<int, int>> progress;
    // Connected before the first request is queued, so no progress step can be missed.
    QObject::connect(&http, &CHttpClient::dataSendProgress,
                     [&progress](int done, int total) { progress.emplace_back(done, total); });

    const QByteArray body = wellFormedBody();
    // Setting the host is queued like a request: it gets an id of its own, smaller than that of
    // the post after it, and reports its own finish. That is why two entries are expected in the
    // log below, the host's first.
    const int hostId = http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, receiver.port());
    const int postId = http.post(QString::fromLatin1(kPath), body);
    EXPECT_LT(hostId, postId);
    EXPECT_TRUE(finished.list().empty()) << "requests start from the event loop";
    ASSERT_TRUE(finished.waitFor(postId));

    ASSERT_EQ(finished.list().size(), 2u);
    EXPECT_EQ(finished.list()[0].id, hostId);
    EXPECT_FALSE(finished.list()[0].error);
    EXPECT_EQ(finished.list()[1].id, postId);
    EXPECT_FALSE(finished.list()[1].error) << http.errorString().toStdString();
    EXPECT_EQ(http.error(), CHttpClient::NoError);
    EXPECT_EQ(http.readAll(), QByteArray("status=OK;id=77"));
    EXPECT_TRUE(http.readAll().isEmpty()) << "the body is handed out once";

    const StoredRequest seen = receiver.request(0);
    ASSERT_TRUE(seen.present);
    EXPECT_EQ(seen.requestLine(), "POST /corvath/crash_report HTTP/1.1");
    // The receiver's port is known only at run time, so the expected Host value is built from it.
    const QByteArray hostPort = "127.0.0.1:" + QByteArray::number(receiver.port());
    EXPECT_EQ(seen.header("Host"), hostPort);
    EXPECT_EQ(seen.header("Connection"), "Keep-Alive");
    EXPECT_EQ(seen.header("Content-Length"), QByteArray::number(body.size()));
    // Header names may be written in any case, so the head is lowered before the search. The
    // client is expected to send no content type at all.
    EXPECT_FALSE(seen.head.toLower().contains("content-type")) << seen.head.toStdString();
    EXPECT_EQ(seen.body, body);

    // currentRequest() is the head alone: it ends with the blank line, and the body does not
    // follow.
    const QString request = http.currentRequest();
    EXPECT_TRUE(request.startsWith("POST /corvath/crash_report HTTP/1.1\r\n")) << request.toStdString();
    EXPECT_TRUE(request.contains("\r\nHost: " + QString::fromLatin1(hostPort) + "\r\n"));
    EXPECT_TRUE(request.contains("\r\nContent-Length: " + QString::number(body.size()) + "\r\n"));
    EXPECT_TRUE(request.endsWith("\r\n\r\n"));
    EXPECT_TRUE(http.lastResponse().startsWith("HTTP/1.1 200 ")) << http.lastResponse().toStdString();
    EXPECT_EQ(http.lastStatusCode(), 200);

    // How many steps are reported depends on how the socket takes the data, so only the last one
    // is checked. It has to reach the body's size, and the total counts the body without the head.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, body.size());
    EXPECT_EQ(progress.back().second, body.size());
}

TEST_F(HttpClientTest, HostHeaderCarriesThePortUnlessItIs80)
{
    struct Case {
        const char* host;
        CHttpClient::ConnectionMode mode;
        quint16 port;
        const char* header;
    };
    // Port 0 stands for the mode's default, 80 or 443. Only 80 is left out of the header, whatever
    // the mode, so HTTPS with port 0 still says ":443". An IPv6 address is passed bare and gets
    // its brackets in the header.
    const Case cases[] = {
        {"127.0.0.1", CHttpClient::ConnectionModeHttp, 80, "Host: 127.0.0.1\r\n"},
        {"127.0.0.1", CHttpClient::ConnectionModeHttp, 0, "Host: 127.0.0.1\r\n"},
        {"127.0.0.1", CHttpClient::ConnectionModeHttps, 0, "Host: 127.0.0.1:443\r\n"},
        {"127.0.0.1", CHttpClient::ConnectionModeHttp, 8080, "Host: 127.0.0.1:8080\r\n"},
        {"::1", CHttpClient::ConnectionModeHttps, 8443, "Host: [::1]:8443\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        CHttpClient http;
        // Whether anything listens on these fixed ports does not matter, since only the head the
        // client composed is examined. waitFor() is satisfied by a failed request too, and this
        // limit keeps an address that stays silent from holding the test.
        http.setTimeout(3000);
        FinishedLog finished(&http);
        http.setHost(c.host, c.mode, c.port);
        const int id = http.post(QString::fromLatin1(kPath), "x");
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_TRUE(http.currentRequest().contains(c.header)) << http.currentRequest().toStdString();
    }
}

TEST_F(HttpClientTest, ReceiverOnIpv6LoopbackSeesBracketedHost)
{
    if (!ipv6LoopbackUsable())
        GTEST_SKIP() << "no IPv6 loopback";
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--bind", "::1"}));
    CHttpClient http;
    FinishedLog finished(&http);
    // The address goes in without brackets; the header check below shows that the client adds
    // them.
    http.setHost("::1", CHttpClient::ConnectionModeHttp, receiver.port());
    const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
    ASSERT_TRUE(finished.waitFor(id));
    EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
    EXPECT_EQ(receiver.request(0).header("Host"), "[::1]:" + QByteArray::number(receiver.port()));
}

// The reporter's rule: a request error fails; otherwise the answer text decides.
TEST_F(HttpClientTest, ServerAnswerDecidesTheOutcome)
{
    // The two expectations are separate: error is what the client reports about the transfer,
    // while delivered also needs an answer that parses as accepted. "status=OK" without an id is
    // therefore a transfer without error and still not a delivery.
    struct Case {
        const char* name;
        QStringList receiverArgs;  // empty: nothing listens
        bool delivered;
        const char* id;
        CHttpClient::Error error;
    };
    // The answer is cut at ';' and empty parts are dropped, so ";;status=OK;;id=7;" leaves
    // "status=OK" and "id=7". The id is whatever follows the first '=' of the second part, under
    // any key: "report=a=b" gives "a=b". A status of "ok" in small letters is refused, yet its id
    // 7 is still returned.
    const Case cases[] = {
        {"ok with id", {"--answer", "status=OK;id=12345"}, true, "12345", CHttpClient::NoError},
        {"status alone", {"--answer", "status=OK"}, false, "", CHttpClient::NoError},
        {"empty parts dropped", {"--answer", ";;status=OK;;id=7;"}, true, "7", CHttpClient::NoError},
        {"case matters", {"--answer", "status=ok;id=7"}, false, "7", CHttpClient::NoError},
        {"id after first '='", {"--answer", "status=OK;report=a=b"}, true, "a=b", CHttpClient::NoError},
        {"chunked, with a trailer", {"--answer", "status=OK;id=55", "--chunked"}, true, "55", CHttpClient::NoError},
        {"HTTP 500", {"--answer", "status=OK;id=1", "--http-status", "500"}, false, "",
         CHttpClient::ServerStatusError},
        {"HTTP 302", {"--answer", "status=OK;id=1", "--http-status", "302"}, false, "",
         CHttpClient::ServerStatusError},
        {"answer cut short", {"--answer", "status=OK;id=1", "--truncate"}, false, "", CHttpClient::UnexpectedClose},
        {"closed port", {}, false, "", CHttpClient::ConnectionRefused},
        {"never answers", {"--hang"}, false, "", CHttpClient::Timeout},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        // Serves the case without receiver arguments as it is; the other cases replace it with the
        // port of the receiver they start.
        quint16 port = closedPort();
        if (!c.receiverArgs.isEmpty()) {
            ASSERT_TRUE(receiver.start(path("store" + QString::number(n++)), c.receiverArgs));
            port = receiver.port();
        }
        CHttpClient http;
        // Sets how long the "never answers" case takes. The other cases have to end sooner, or
        // they would report Timeout instead of the error in their row.
        http.setTimeout(1500);
        FinishedLog finished(&http);
        http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, port);
        const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
        ASSERT_TRUE(finished.waitFor(id));

        const bool requestError = finished.errorOf(id);
        EXPECT_EQ(http.error(), c.error) << http.errorString().toStdString();
        EXPECT_EQ(requestError, c.error != CHttpClient::NoError);
        QString status, reportId;
        const bool answerOk = CProblemReportUtils::parseServerAnswer(http.readAll(), &status, &reportId);
        // Both halves are needed. The HTTP 500 case carries "status=OK;id=1", a text that would
        // count as accepted, and only the request error keeps it from being taken for a delivery.
        const bool delivered = !requestError && answerOk;
        EXPECT_EQ(delivered, c.delivered);
        if (!requestError) {
            EXPECT_EQ(reportId.toStdString(), c.id);
        } else {
            EXPECT_FALSE(http.errorString().isEmpty());
        }
    }
}

TEST_F(HttpClientTest, ServerStatusErrorKeepsTheBodyReadable)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--answer", "status=OK;id=1", "--http-status", "500"}));
    CHttpClient http;
    FinishedLog finished(&http);
    http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, receiver.port());
    const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
    ASSERT_TRUE(finished.waitFor(id));
    EXPECT_TRUE(finished.errorOf(id));
    EXPECT_EQ(http.lastStatusCode(), 500);
    EXPECT_TRUE(http.errorString().contains("500")) << http.errorString().toStdString();
    // The failure does not discard what the server sent, so a caller can still read the
    // explanation that came with the bad status. It also means that a body being there is no sign
    // of success.
    EXPECT_EQ(http.readAll(), QByteArray("status=OK;id=1"));
}

TEST_F(HttpClientTest, AfterAFailureTheQueuedRequestsAreDropped)
{
    CHttpClient http;
    FinishedLog finished(&http);
    http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, closedPort());
    // Both posts are queued before the event loop runs, so the second is already waiting when the
    // first one fails.
    const int first = http.post(QString::fromLatin1(kPath), "a");
    const int second = http.post(QString::fromLatin1(kPath), "b");
    ASSERT_TRUE(finished.waitFor(first));
    EXPECT_TRUE(finished.errorOf(first));
    // Gives the client a chance to start the second post if it were still queued; without this
    // pass its absence from the log would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_FALSE(finished.has(second));
    EXPECT_EQ(http.state(), CHttpClient::Unconnected);
}

TEST_F(HttpClientTest, AbortEndsTheCurrentRequestAndDropsTheQueue)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--hang"}));
    CHttpClient http;
    FinishedLog finished(&http);
    const int hostId = http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, receiver.port());
    const int first = http.post(QString::fromLatin1(kPath), wellFormedBody());
    const int second = http.post(QString::fromLatin1(kPath), wellFormedBody());

    // Wait until the server holds the first request, then give up.
    QEventLoop loop;
    QTimer poll;
    // Looks for the stored request every 20 ms. Aborting before the server holds it would test
    // giving up a connection attempt, not a request that waits for its answer.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!receiver.requests().isEmpty())
            loop.quit();
    });
    poll.start(20);
    // Ends the wait after 30 s if no request ever arrives; the size check after the loop then
    // fails instead of the test hanging.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(receiver.requests().size(), 1);

    // The finish is reported from within abort(): the log is checked right after it, with no event
    // loop in between.
    http.abort();
    ASSERT_TRUE(finished.has(first));
    EXPECT_TRUE(finished.errorOf(first));
    EXPECT_EQ(http.error(), CHttpClient::Aborted);
    QCoreApplication::processEvents();
    EXPECT_FALSE(finished.has(second));
    // The two entries are the host setting and the aborted post. The second post was dropped
    // without any signal, so code that waits for its id would wait in vain.
    ASSERT_EQ(finished.list().size(), 2u);
    EXPECT_EQ(finished.list()[0].id, hostId);
    http.abort();  // nothing left: no further signal
    EXPECT_EQ(finished.list().size(), 2u);
}

TEST_F(HttpClientTest, HttpsVerifiesTheServerCertificate)
{
    // The certificate is self-signed, so the same file serves the receiver as its identity and, in
    // the second block, the client as the CA to trust.
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"),
                               {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer", "status=OK;id=9"}));

    {
        SCOPED_TRACE("not trusted");
        CHttpClient http;
        FinishedLog finished(&http);
        QList<QSslError> errors;
        // The slot only collects the errors. Listening to the signal does not accept the
        // certificate, so the request still has to fail.
        QObject::connect(&http, &CHttpClient::sslErrors, [&errors](const QList<QSslError>& e) { errors += e; });
        http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttps, receiver.port());
        const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_TRUE(finished.errorOf(id));
        EXPECT_FALSE(errors.isEmpty());
        EXPECT_TRUE(receiver.requests().isEmpty()) << "nothing may reach an unverified server";
    }
    {
        SCOPED_TRACE("its CA trusted");
        CHttpClient http;
        FinishedLog finished(&http);
        int sslErrorSignals = 0;
        QObject::connect(&http, &CHttpClient::sslErrors, [&sslErrorSignals](const QList<QSslError>&) { ++sslErrorSignals; });
        // Added before the post is queued, so it is in place when the handshake takes place. With
        // it the chain verifies, and the sslErrors signal must not appear at all.
        http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
        http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttps, receiver.port());
        const QByteArray body = wellFormedBody();
        const int id = http.post(QString::fromLatin1(kPath), body);
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
        EXPECT_EQ(sslErrorSignals, 0);
        EXPECT_EQ(http.readAll(), QByteArray("status=OK;id=9"));
        // Both blocks use the same receiver, so a count of one also confirms that the refused
        // attempt stored nothing.
        ASSERT_EQ(receiver.requests().size(), 1);
        EXPECT_EQ(receiver.request(0).body, body);
    }
}

TEST_F(HttpClientTest, PeerVerifyNameIsCheckedWhileConnectingToTheAddress)
{
    // The certificate names only "localhost", never the address.
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "name", "localhost", "DNS:localhost"));
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--cert", path("name.crt"), "--key", path("name.key")}));

    struct Case {
        const char* peerName;
        bool ok;
    };
    const Case cases[] = {{"localhost", true}, {"", false}, {"reports.example.org", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peerName);
        CHttpClient http;
        FinishedLog finished(&http);
        bool mismatch = false;
        QObject::connect(&http, &CHttpClient::sslErrors, [&mismatch](const QList<QSslError>& errors) {
            for (const QSslError& e : errors)
                mismatch = mismatch || e.error() == QSslError::HostNameMismatch;
        });
        // The certificate is trusted in every case, which leaves the name as the only thing that
        // can go wrong; the mismatch flag confirms that it was the reason.
        http.addCaCertificates(QSslCertificate::fromPath(path("name.crt")));
        http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttps, receiver.port(), c.peerName);
        const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_EQ(!finished.errorOf(id), c.ok) << http.errorString().toStdString();
        EXPECT_EQ(mismatch, !c.ok) << http.errorString().toStdString();
    }
    // Only the "localhost" case may have got as far as sending its request.
    EXPECT_EQ(receiver.requests().size(), 1);
}

TEST_F(HttpClientTest, RequestsGoThroughTheHttpProxy)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver plain;
    ASSERT_TRUE(plain.start(path("plain"), {"--answer", "status=OK;id=1"}));
    Receiver tls;
    ASSERT_TRUE(tls.start(path("tls"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer", "status=OK;id=2"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(path("proxy.log")));

    struct Case {
        CHttpClient::ConnectionMode mode;
        Receiver* receiver;
        QString logLine;
        const char* answer;
    };
    // The two modes use the proxy differently. A plain request is handed to it with the full URL
    // and forwarded, while for HTTPS the client asks for a tunnel with CONNECT, and the log shows
    // the target's host and port but not the path.
    const Case cases[] = {
        {CHttpClient::ConnectionModeHttp, &plain,
         "POST http://127.0.0.1:" + QString::number(plain.port()) + "/corvath/crash_report auth=none -> forwarded",
         "status=OK;id=1"},
        {CHttpClient::ConnectionModeHttps, &tls, "CONNECT 127.0.0.1:" + QString::number(tls.port()) + " auth=none -> tunnel",
         "status=OK;id=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine.toStdString());
        CHttpClient http;
        FinishedLog finished(&http);
        http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
        // Setting the proxy is queued like setting the host: it returns an id and reports a finish
        // of its own, which is checked below.
        const int proxyId = http.setProxy("127.0.0.1", proxy.port());
        http.setHost("127.0.0.1", c.mode, c.receiver->port());
        const QByteArray body = wellFormedBody();
        const int id = http.post(QString::fromLatin1(kPath), body);
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_TRUE(finished.has(proxyId));
        EXPECT_FALSE(finished.errorOf(proxyId));
        EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
        EXPECT_EQ(http.readAll(), QByteArray(c.answer));
        EXPECT_TRUE(proxy.log().contains(c.logLine)) << proxy.log().toStdString();
        // Each receiver belongs to one case, so exactly one request is expected in it.
        ASSERT_EQ(c.receiver->requests().size(), 1);
        EXPECT_EQ(c.receiver->request(0).body, body);
    }
}

TEST_F(HttpClientTest, EmptyProxyHostMeansDirect)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store")));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(path("proxy.log")));
    CHttpClient http;
    FinishedLog finished(&http);
    // An empty host is accepted like any other proxy setting and leaves the connection direct, so
    // a caller can pass an unset configuration value straight through.
    http.setProxy(QString(), 0);
    http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, receiver.port());
    const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
    ASSERT_TRUE(finished.waitFor(id));
    EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
    EXPECT_EQ(receiver.requests().size(), 1);
    EXPECT_TRUE(proxy.log().isEmpty());
}

TEST_F(HttpClientTest, ProxyAuthentication)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver plain;
    ASSERT_TRUE(plain.start(path("plain")));
    Receiver tls;
    ASSERT_TRUE(tls.start(path("tls"), {"--cert", path("srv.crt"), "--key", path("srv.key")}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(path("proxy.log"), {"--require-auth", "alice:s3cret"}));

    struct Case {
        const char* name;
        CHttpClient::ConnectionMode mode;
        Receiver* receiver;
        const char* user;
        const char* password;
        bool ok;
    };
    const Case cases[] = {
        {"http, no credentials", CHttpClient::ConnectionModeHttp, &plain, "", "", false},
        {"https, no credentials", CHttpClient::ConnectionModeHttps, &tls, "", "", false},
        {"http, credentials", CHttpClient::ConnectionModeHttp, &plain, "alice", "s3cret", true},
        {"https, credentials", CHttpClient::ConnectionModeHttps, &tls, "alice", "s3cret", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases share each receiver, so the check at the end compares with the count before
        // this upload. For "http, credentials" that is 0 before and 1 after, because the refused
        // case before it must not have reached the receiver.
        const qsizetype before = c.receiver->requests().size();
        CHttpClient http;
        FinishedLog finished(&http);
        int asked = 0;
        // Left unfilled, as the reporter does.
        QObject::connect(&http, &CHttpClient::proxyAuthenticationRequired,
                         [&asked](const QNetworkProxy&, QAuthenticator*) { ++asked; });
        http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
        http.setProxy("127.0.0.1", proxy.port(), c.user, c.password);
        http.setHost("127.0.0.1", c.mode, c.receiver->port());
        const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_EQ(!finished.errorOf(id), c.ok) << http.errorString().toStdString();
        if (!c.ok) {
            EXPECT_GE(asked, 1);
            EXPECT_EQ(http.error(), CHttpClient::ProxyAuthenticationRequiredError) << http.errorString().toStdString();
        }
        EXPECT_EQ(c.receiver->requests().size(), before + (c.ok ? 1 : 0));
    }
    EXPECT_TRUE(proxy.log().contains("auth=good")) << proxy.log().toStdString();
    EXPECT_FALSE(proxy.log().contains("s3cret"));
}

namespace {

// This process's peak resident memory from the call on: the kernel's high-water
// mark is reset first.
class PeakSince {
public:
    // Writing 5 to clear_refs sets the kernel's VmHWM mark back to the memory resident now, not to
    // zero. m_reset stays false when the file cannot be opened or written, and then kb() would
    // still contain peaks from earlier tests, so callers check reset() first.
    PeakSince()
    {
        QFile refs("/proc/self/clear_refs");
        m_reset = refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
    }
    bool reset() const { return m_reset; }
    qint64 kb() const
    {
        // From a line such as "VmHWM:     5120 kB", mid(6) drops the label, trimming removes the
        // padding, and the first word gives 5120. The result is in kB.
        for (const QByteArray& line : readFile("/proc/self/status").split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return 0;
    }

private:
    bool m_reset = false;
};

} // namespace

// A proxy that answers with a status line and then header lines without end, to a
// CONNECT and to a plain request, with 200 and with 407: the request fails as soon
// as the head passes 64 KiB, long before the time-out, and this process's memory
// stays where a good upload through a good proxy takes it.
TEST_F(HttpClientTest, FloodingProxyIsCutAtTheHeadLimit)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver plain;
    ASSERT_TRUE(plain.start(path("plain"), {"--answer", "status=OK;id=1"}));
    Receiver tls;
    ASSERT_TRUE(tls.start(path("tls"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer", "status=OK;id=2"}));
    Proxy good;
    ASSERT_TRUE(good.start(path("good.log")));
    Proxy flood200;
    ASSERT_TRUE(flood200.start(path("flood200.log"), {"--flood", "200"}));
    Proxy flood407;
    ASSERT_TRUE(flood407.start(path("flood407.log"), {"--flood", "407"}));
    Proxy floodLine;
    ASSERT_TRUE(floodLine.start(path("floodline.log"), {"--flood", "200", "--flood-one-line"}));
    // The wait further down is twice this long. A client that read on would therefore end by its
    // own time-out, and the test would show the wrong error code instead of an unfinished request.
    constexpr int kTimeoutMs = 20000;

    struct Case {
        const char* name;
        Proxy* proxy;
        CHttpClient::ConnectionMode mode;
        Receiver* receiver;
    };
    // The two uploads through the good proxy have to stay first: they set the peak that the
    // flooded uploads after them are measured against.
    const Case cases[] = {
        {"good proxy, http", &good, CHttpClient::ConnectionModeHttp, &plain},
        {"good proxy, https", &good, CHttpClient::ConnectionModeHttps, &tls},
        {"200 then headers, plain request", &flood200, CHttpClient::ConnectionModeHttp, &plain},
        {"200 then headers, CONNECT", &flood200, CHttpClient::ConnectionModeHttps, &tls},
        {"407 then headers, plain request", &flood407, CHttpClient::ConnectionModeHttp, &plain},
        {"407 then headers, CONNECT", &flood407, CHttpClient::ConnectionModeHttps, &tls},
        {"200 then one endless line, plain request", &floodLine, CHttpClient::ConnectionModeHttp, &plain},
        {"200 then one endless line, CONNECT", &floodLine, CHttpClient::ConnectionModeHttps, &tls},
    };
    qint64 normalPeakKb = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool flood = c.proxy != &good;
        CHttpClient http;
        FinishedLog finished(&http);
        http.setTimeout(kTimeoutMs);
        http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
        http.setProxy("127.0.0.1", c.proxy->port());
        http.setHost("127.0.0.1", c.mode, c.receiver->port());
        // Taken after the client is set up and just before the post, so that the peak covers this
        // upload and not the cases before it.
        const PeakSince peak;
        ASSERT_TRUE(peak.reset());
        QElapsedTimer timer;
        timer.start();
        const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
        ASSERT_TRUE(finished.waitFor(id, 2 * kTimeoutMs));
        const qint64 elapsedMs = timer.elapsed();
        const qint64 peakKb = peak.kb();
        RecordProperty(std::string(c.name) + " peak_kb", std::to_string(peakKb));
        RecordProperty(std::string(c.name) + " ms", std::to_string(elapsedMs));
        if (!flood) {
            EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
            // The larger of the two good uploads becomes the yardstick, since the TLS one and the
            // plain one need not use the same amount of memory.
            normalPeakKb = std::max(normalPeakKb, peakKb);
            continue;
        }
        EXPECT_TRUE(finished.errorOf(id));
        EXPECT_EQ(http.error(), CHttpClient::AnswerTooLarge) << http.errorString().toStdString();
        EXPECT_EQ(http.errorString().toStdString(),
                  "The proxy's answer is longer than 65536 bytes before its body; it was not read further");
        // Allows 32 MiB above the good uploads, as both figures are in kB. A client that kept the
        // endless head would go far beyond that before the time-out.
        EXPECT_LT(peakKb, normalPeakKb + 32 * 1024) << "a good upload peaked at " << normalPeakKb << " kB";
    }
    // The two are the good proxy's uploads; none of the flooded ones may reach a report server.
    EXPECT_EQ(plain.requests().size() + tls.requests().size(), 2);
    // What each flooding proxy sent until its client closed, by its own count (a
    // line once the close ends its writes): the head limit and the sockets'
    // buffers, not the hundreds of MiB a read on to the time-out takes.
    for (Proxy* proxy : {&flood200, &flood407, &floodLine}) {
        // Collected anew in each round, because the whole log is read again every time; otherwise
        // the first line would be counted twice.
        QStringList sent;
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            sent.clear();
            // Only the lines with the flood marker count, and what follows the marker is the
            // number of bytes sent.
            for (const QString& line : proxy->log().split(QLatin1Char('\n')))
                if (line.contains(QLatin1String(" -> flood ")))
                    sent << line.section(QLatin1String(" -> flood "), 1);
            // Each flooding proxy served two cases, one plain request and one CONNECT, so two
            // lines are due. The 20 s limit lets the size check below report a missing line
            // instead of looping for ever.
            if (sent.size() >= 2 || waited.elapsed() > 20000)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(sent.size(), 2) << "the proxy's log: " << proxy->log().toStdString();
        for (const QString& bytes : sent)
            EXPECT_LT(bytes.toLongLong(), 32ll << 20) << "bytes the proxy sent before the client closed";
    }
}

// A proxy's answer head is taken up to the limit itself: a CONNECT answered with a
// head of exactly 64 KiB is a tunnel like any other, one byte more ends the upload.
TEST_F(HttpClientTest, ProxyAnswerHeadsAreTakenUpToTheLimit)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver tls;
    ASSERT_TRUE(tls.start(path("tls"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer", "status=OK;id=2"}));
    // The first size is the largest head accepted and the second the smallest refused, so a
    // comparison that is off by one fails in one of the two rounds.
    for (const qint64 head : {CHttpClient::kMaxHeadBytes, CHttpClient::kMaxHeadBytes + 1}) {
        SCOPED_TRACE(head);
        Proxy proxy;
        ASSERT_TRUE(proxy.start(path("proxy-" + QString::number(head) + ".log"),
                                {"--connect-head-bytes", QString::number(head)}));
        CHttpClient http;
        FinishedLog finished(&http);
        http.setTimeout(20000);
        http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
        http.setProxy("127.0.0.1", proxy.port());
        http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttps, tls.port());
        const int id = http.post(QString::fromLatin1(kPath), wellFormedBody());
        ASSERT_TRUE(finished.waitFor(id, 40000));
        if (head == CHttpClient::kMaxHeadBytes) {
            EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
            continue;
        }
        EXPECT_TRUE(finished.errorOf(id));
        EXPECT_EQ(http.error(), CHttpClient::AnswerTooLarge) << http.errorString().toStdString();
    }
    // The request that came through the tunnel with the head at the limit; the other upload ended
    // before anything went to the report server.
    EXPECT_EQ(tls.requests().size(), 1);
}

namespace {

const QString kServerHead =
    "The report server's answer is longer than 65536 bytes before its body; it was not read further";

// One post through `http` as set up by the caller; the outcome and how long it took.
struct Posted {
    // The defaults describe an upload that went well. When the wait runs out, only error and text
    // are changed, so code is then still NoError and ms is 0: check error before the others.
    bool error = false;
    CHttpClient::Error code = CHttpClient::NoError;
    QString text;
    qint64 ms = 0;
    QByteArray answer;
};

Posted postOnce(CHttpClient& http, const QByteArray& body, int limitMs = 120000)
{
    // Attached only now, after the caller has queued its proxy and host settings. That works
    // because queued requests do not start before the event loop runs, so nothing has finished
    // yet.
    FinishedLog finished(&http);
    QElapsedTimer timer;
    timer.start();
    const int id = http.post(QString::fromLatin1(kPath), body);
    Posted p;
    if (!finished.waitFor(id, limitMs)) {
        p.error = true;
        p.text = "did not finish";
        return p;
    }
    // Includes connecting, any proxy exchange and the TLS handshake, since the queued settings are
    // worked off in the same wait.
    p.ms = timer.elapsed();
    p.error = finished.errorOf(id);
    p.code = http.error();
    p.text = http.errorString();
    // Read for failed uploads as well, because some errors leave a body behind. The client hands a
    // body out once, so callers must use p.answer and not call readAll() again.
    p.answer = http.readAll();
    return p;
}

} // namespace

// A report server that answers with one part that never ends, written as fast as we
// take it: over TLS directly and inside a CONNECT tunnel of a proxy, and over plain
// HTTP directly and through the proxy. Each upload ends at the part's bound, long
// before the time limit, and the reason names the part and whose answer it was.
TEST_F(HttpClientTest, EndlessAnswerPartsEndTheUploadAtTheirBound)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(path("proxy.log")));
    constexpr int kTimeoutMs = 60000;
    // The %1 is filled with the side that the client holds responsible, "report server" or
    // "proxy". The text for an overlong body has no such place and is the same for both.
    const QString chunkSize =
        "The %1's answer has a chunk size of more than 16 hex digits; it was not read further";
    const QString extension =
        "The %1's answer has a chunk extension longer than 65536 bytes; it was not read further";
    const QString trailer = "The %1's answer has a trailer longer than 65536 bytes; it was not read further";
    const QString trailerLine = "The %1's answer has a trailer line longer than 4093 bytes; it was not read further";
    const QString body = "The server's answer is longer than 65536 bytes; it was not read further";
    struct Case {
        const char* flood;
        bool tls;
        bool viaProxy;
        QString reason;
    };
    std::vector<Case> cases;
    for (const bool viaProxy : {false, true}) {
        // Inside a TLS tunnel the proxy only passes on bytes it cannot read, so the report server
        // is named as the source with and without the proxy. The eight kinds of flood run both
        // ways, which makes 16 cases; the plain ones below add 8.
        for (const auto& [flood, reason] : std::vector<std::pair<const char*, QString>>{
                 {"header-lines", kServerHead},
                 {"header-line", kServerHead},
                 {"status-line", kServerHead},
                 {"chunk-size", chunkSize.arg("report server")},
                 {"chunk-extension", extension.arg("report server")},
                 {"chunks", body},
                 {"trailers", trailer.arg("report server")},
                 {"trailer-line", trailerLine.arg("report server")}})
            cases.push_back({flood, true, viaProxy, reason});
    }
    // Without TLS a proxy passes the answer on as its own.
    for (const bool viaProxy : {false, true}) {
        const QString side = viaProxy ? "proxy" : "report server";
        cases.push_back({"chunks", false, viaProxy, body});
        cases.push_back({"trailers", false, viaProxy, trailer.arg(side)});
        cases.push_back({"chunk-extension", false, viaProxy, extension.arg(side)});
        cases.push_back({"header-lines", false, viaProxy,
                         viaProxy ? QString("The proxy's answer is longer than 65536 bytes before its body; it "
                                            "was not read further")
                                  : kServerHead});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flood) + (c.tls ? " tls" : " plain") + (c.viaProxy ? " via proxy" : " direct"));
        Receiver receiver;
        QStringList args{"--flood", c.flood};
        if (c.tls)
            args << "--cert" << path("srv.crt") << "--key" << path("srv.key");
        // Every case has a store of its own, so that the byte count and the request count read
        // from it belong to this upload alone.
        const QString store = path("store" + QString::number(n++));
        ASSERT_TRUE(receiver.start(store, args));
        Posted p;
        {
            // The client lives in a block of its own, so its connection is closed by the time the
            // server's count is read. The server can write that count only once it has seen the
            // close.
            CHttpClient http;
            http.setTimeout(kTimeoutMs);
            http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
            if (c.viaProxy)
                http.setProxy("127.0.0.1", proxy.port());
            http.setHost("127.0.0.1", c.tls ? CHttpClient::ConnectionModeHttps : CHttpClient::ConnectionModeHttp,
                         receiver.port());
            // Waits for twice the client's limit, so a bound that does not work appears as a
            // Timeout with its own text, not as "did not finish".
            p = postOnce(http, wellFormedBody(), 2 * kTimeoutMs);
        }
        RecordProperty(std::string(c.flood) + (c.tls ? "_tls" : "_plain") + (c.viaProxy ? "_proxy" : "") + "_ms",
                       std::to_string(p.ms));
        EXPECT_TRUE(p.error);
        EXPECT_EQ(p.code, CHttpClient::AnswerTooLarge) << p.text.toStdString();
        EXPECT_EQ(p.text.toStdString(), c.reason.toStdString());
        // The bound ended it, not the clock: what the report server sent until the
        // close, by its own count, is the bound and the sockets' buffers, not the
        // hundreds of MiB a read on to the time-out takes.
        const qint64 sent = FloodBytesSent(store);
        ASSERT_GE(sent, 0) << "the report server never saw the client close";
        EXPECT_LT(sent, 32ll << 20) << "bytes the report server sent before the client closed";
        // The part of an oversized answer that did arrive is not handed out, unlike the body that
        // comes with a bad status.
        EXPECT_TRUE(p.answer.isEmpty());
        // The request itself was delivered before the answer got out of hand, and it is not sent a
        // second time.
        EXPECT_EQ(receiver.requests().size(), 1);
    }
}

namespace {

// Kills a process after a time unless stopped first: a call that would hold while
// its peer keeps sending ends once the peer is gone, and the test sees how long it took.
class KillAfter {
public:
    // The thread starts in the initialiser list and uses the other members at once. They have to
    // be declared before m_thread, so that they are built by then.
    KillAfter(qint64 pid, int ms)
        : m_thread([this, pid, ms] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // wait_for() returns the predicate's value, so it is false only when the time has
              // passed and nobody has stopped the wait. A spurious wake-up does not lead to a
              // kill.
              if (!m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopped; })) {
                  // Set before the signal is sent, so a caller that is released by the peer's
                  // death already finds fired() true.
                  m_fired = true;
                  ::kill(static_cast<pid_t>(pid), SIGKILL);
              }
          })
    {
    }
    ~KillAfter()
    {
        {
            // The flag changes under the lock, so the thread either sees it before it starts
            // waiting or is woken by the notification. The lock is released before join(), because
            // the thread needs it to leave its wait.
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    bool fired() const { return m_fired; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

} // namespace

// A proxy that refuses the CONNECT with 407 and a body that never ends, sent as fast
// as it is read: the upload ends at the proxy's answer, at once, with or without
// credentials to offer (the body is not read for a retry). A 407 with a short body is
// still answered with the credentials.
TEST_F(HttpClientTest, RefusedConnectWithAnEndlessBodyEndsAtOnce)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver tls;
    ASSERT_TRUE(tls.start(path("tls"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer", "status=OK;id=2"}));
    constexpr int kTimeoutMs = 4000;
    const QString none = "no credentials can be offered";
    const QString unread = "its body, of unknown length or longer than 65536 bytes, is not read to offer credentials";
    struct Case {
        const char* body;
        const char* user;
        QString reason;
    };
    // The body has no usable end in any of these cases. Without a user there is nothing to offer;
    // with one, a retry on this connection would first need the body read to its end, so the
    // client gives up and says why.
    const Case cases[] = {
        {"length", "", none}, {"chunked", "", none}, {"length", "alice", unread}, {"chunked", "alice", unread}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.body) + " " + c.user);
        Proxy proxy;
        // A new proxy for each case, because the watchdog may have killed the one before.
        ASSERT_TRUE(proxy.start(path(QString("proxy%1.log").arg(n++)), {"--refuse-connect", "407", "--endless-body", c.body}));
        CHttpClient http;
        http.setTimeout(kTimeoutMs);
        http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
        // An empty user goes with an empty password, so those cases offer no credentials at all.
        http.setProxy("127.0.0.1", proxy.port(), c.user, c.user[0] ? "s3cret" : "");
        http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttps, tls.port());
        Posted p;
        bool fired = false;
        {
            // The watchdog: twice the limit.
            const KillAfter watchdog(proxy.pid(), 2 * kTimeoutMs);
            // The times are staggered: the client's own limit is 4 s, the proxy is killed after 8
            // s and this wait ends after 16 s. A client held by the endless body is thus freed by
            // the kill and recognised by it, before the wait runs out.
            p = postOnce(http, wellFormedBody(), 4 * kTimeoutMs);
            // Has to be read inside the block, while the watchdog still exists. Leaving the block
            // stops it, so no kill can come later.
            fired = watchdog.fired();
        }
        EXPECT_FALSE(fired) << "held until the proxy was killed, " << p.ms << " ms";
        EXPECT_TRUE(p.error);
        EXPECT_EQ(p.code, CHttpClient::ProxyAuthenticationRequiredError) << p.text.toStdString();
        EXPECT_EQ(p.text.toStdString(),
                  QString("The proxy 127.0.0.1:%1 answered CONNECT with 407 Proxy Authentication Required: %2")
                      .arg(proxy.port())
                      .arg(c.reason)
                      .toStdString());
        EXPECT_TRUE(http.errorFromProxy());
        // Shorter than the client's own limit, so the proxy's answer ended the upload and not the
        // clock.
        EXPECT_LT(p.ms, kTimeoutMs);
    }
    EXPECT_TRUE(tls.requests().isEmpty());
}

// What the report server (or, for plain HTTP, the proxy) receives is exactly our
// request: the request line, Host with the port unless it is 80, Connection and the
// content length, nothing else; a proxy's CONNECT carries the tunnel's target only.
TEST_F(HttpClientTest, RequestArrivesByteForByte)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver plain;
    ASSERT_TRUE(plain.start(path("plain"), {"--answer", "status=OK;id=1"}));
    Receiver tls;
    ASSERT_TRUE(tls.start(path("tls"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer", "status=OK;id=2"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(path("proxy.log"), {"--record", path("proxy.heads")}));
    const QByteArray body = wellFormedBody();
    // Builds the whole expected head with its headers in their exact order. Only the target and
    // port vary: the target is the path alone for a report server and the full URL for a proxy
    // that forwards. The Host line names the report server in both forms.
    auto expected = [&body](const QByteArray& target, quint16 port) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
               + "\r\nConnection: Keep-Alive\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        bool tls;
        bool viaProxy;
    };
    const Case cases[] = {
        {"http direct", false, false}, {"https direct", true, false},
        {"http through the proxy", false, true}, {"https through the proxy's tunnel", true, true}};
    // Counts the uploads each receiver has had, index 0 for the plain one and 1 for the TLS one,
    // to find the request just stored. "http direct" reads plain request 0 and "http through the
    // proxy" reads plain request 1.
    int seen[2] = {0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver& receiver = c.tls ? tls : plain;
        CHttpClient http;
        http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
        if (c.viaProxy)
            http.setProxy("127.0.0.1", proxy.port());
        http.setHost("127.0.0.1", c.tls ? CHttpClient::ConnectionModeHttps : CHttpClient::ConnectionModeHttp,
                     receiver.port());
        // Removed before each upload, so that the file compared below holds only the heads of this
        // one.
        QFile::remove(path("proxy.heads"));
        const Posted p = postOnce(http, body);
        ASSERT_FALSE(p.error) << p.text.toStdString();
        const StoredRequest stored = receiver.request(seen[c.tls ? 1 : 0]++);
        ASSERT_TRUE(stored.present);
        EXPECT_EQ(stored.body, body);
        // The counter has already moved on when the request was fetched, hence the - 1 to reach
        // the same request's directory.
        const QByteArray raw = readFile(receiver.requestDir(seen[c.tls ? 1 : 0] - 1) + "/head.raw");
        if (c.viaProxy && !c.tls) {
            // The proxy gets the absolute form; what it passes on is its own making.
            const QByteArray target = "http://127.0.0.1:" + QByteArray::number(receiver.port()) + "/corvath/crash_report";
            EXPECT_EQ(readFile(path("proxy.heads")).toStdString(), expected(target, receiver.port()).toStdString());
            continue;
        }
        EXPECT_EQ(raw.toStdString(), expected("/corvath/crash_report", receiver.port()).toStdString());
        // Through the tunnel, the client's own record of the request is also the one meant for the
        // report server, with the bare path, and not the CONNECT that preceded it.
        EXPECT_EQ(http.currentRequest().toStdString(), expected("/corvath/crash_report", receiver.port()).toStdString());
        if (c.viaProxy) {
            // The CONNECT whole: none of the report server's headers go into it.
            const QByteArray target = "127.0.0.1:" + QByteArray::number(receiver.port());
            EXPECT_EQ(readFile(path("proxy.heads")).toStdString(),
                      ("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: Keep-Alive\r\n\r\n")
                          .toStdString());
        }
    }
}

// A proxy that takes the upload slowly but steadily delivers it, however long it
// takes against the time limit: the limit counts what reached the proxy's socket,
// and the answer's clock starts once the last byte has.
TEST_F(HttpClientTest, SlowButMovingProxyUploadIsDelivered)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver tls;
    ASSERT_TRUE(tls.start(path("tls"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer", "status=OK;id=3"}));
    constexpr int kRate = 500 * 1000;
    Proxy proxy;
    ASSERT_TRUE(proxy.start(path("proxy.log"), {"--rate", QString::number(kRate)}));
    constexpr int kTimeoutMs = 8000;
    // 20,000,000 bytes at 500,000 a second take about 40 s, five times the 8 s limit. The check
    // below asks for more than 32 s, so changing the rate, the size or the limit means working out
    // all three again.
    const QByteArray body = wellFormedBody(QByteArray(20 * 1000 * 1000, 'r'));
    CHttpClient http;
    http.setTimeout(kTimeoutMs);
    http.addCaCertificates(QSslCertificate::fromPath(path("srv.crt")));
    http.setProxy("127.0.0.1", proxy.port());
    http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttps, tls.port());
    // Leaves room above the expected 40 s and still ends before the fixture's 100 s watchdog.
    const Posted p = postOnce(http, body, 90000);
    RecordProperty("ms", std::to_string(p.ms));
    ASSERT_FALSE(p.error) << p.text.toStdString() << " after " << p.ms << " ms";
    EXPECT_EQ(p.answer, QByteArray("status=OK;id=3"));
    // The upload took far longer than the limit: the limit did not run on our side.
    EXPECT_GT(p.ms, 4 * kTimeoutMs);
    ASSERT_EQ(tls.requests().size(), 1);
    EXPECT_EQ(tls.request(0).body.size(), body.size());
}

// A proxy that answers the post with an HTTP/1.0 502 ended by closing: the upload
// fails with that status as soon as the proxy closes.
TEST_F(HttpClientTest, ProxyAnswerEndedByClosingEndsTheUpload)
{
    Receiver plain;
    ASSERT_TRUE(plain.start(path("plain")));
    Proxy proxy;
    // An HTTP/1.0 answer may give no length, so the closing of the connection is what marks the
    // end of its body. The client must take that close as completion, with the status and the
    // whole body kept, and not as an answer cut short.
    ASSERT_TRUE(proxy.start(path("proxy.log"), {"--bad-gateway"}));
    constexpr int kTimeoutMs = 60000;
    CHttpClient http;
    http.setTimeout(kTimeoutMs);
    http.setProxy("127.0.0.1", proxy.port());
    http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, plain.port());
    const Posted p = postOnce(http, wellFormedBody());
    EXPECT_TRUE(p.error);
    EXPECT_EQ(p.code, CHttpClient::ServerStatusError) << p.text.toStdString();
    // The text speaks of the server although the proxy sent the answer: for plain HTTP the proxy's
    // status is treated as the answer to the post.
    EXPECT_EQ(p.text.toStdString(), "Server answered 502 Bad Gateway");
    EXPECT_EQ(p.answer, QByteArray("no way through"));
    EXPECT_LT(p.ms, kTimeoutMs / 2);
    EXPECT_TRUE(plain.requests().isEmpty());
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A plain HTTP report server that reads the body slowly but steadily (about
// `rate` bytes a second, a little every 20 ms, through a small receive buffer, so
// that what it has not read is not acknowledged either), notes when it has read the
// last byte, then answers after `answerDelayMs`, or never when that is negative.
class SlowReadingServer {
public:
    SlowReadingServer(int rate, int answerDelayMs) : m_rate(rate), m_delayMs(answerDelayMs)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set on the listening socket before listen(), because accepted connections take their
        // buffer size from it and the window is settled while connecting. With a small buffer the
        // client soon feels the slow reading, instead of the kernel taking in much of the body
        // ahead of the server.
        const int small = 16 * 1024;
        ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The port is left at zero, so the system picks one and getsockname() reads it back.
        // m_port stays 0 if any of the three calls fails, which the test checks before it uses the
        // server.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_listen, 1) == 0
            && ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
        // Started last, when the socket is listening and m_port is set; the thread therefore never
        // runs beside the code that writes them.
        m_thread = std::thread([this] { serve(); });
    }
    ~SlowReadingServer()
    {
        // Has to be set before join(): with a negative delay, serve() waits for nothing but this
        // flag once the body is read. The listening socket is closed only after the thread has
        // ended, as the thread uses it.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    SlowReadingServer(const SlowReadingServer&) = delete;
    SlowReadingServer& operator=(const SlowReadingServer&) = delete;

    quint16 port() const { return m_port; }
    // When the last byte of the body was read; unset until then.
    std::optional<SteadyClock::time_point> bodyRead() const
    {
        // The server thread writes this value while the test may read it, and an optional time
        // point cannot be read in one step, hence the lock. The byte count is a plain atomic and
        // needs none.
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodyRead;
    }
    qint64 bodyBytes() const { return m_bodyBytes; }
    // When what was left of the body first fitted into the receive buffer: its last
    // byte was acknowledged between this and bodyRead().
    std::optional<SteadyClock::time_point> lastFits() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastFits;
    }

private:
    // Waits for `fd` to be readable for at most 20 ms; false once told to stop.
    bool waitReadable(int fd) const
    {
        // A time-out gives true as well, so the result means "carry on" and not "there is data".
        // On the accepted, non-blocking connection a read may therefore return -1, and the loops
        // simply come round again.
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 20);
        return !m_stop;
    }

    void serve()
    {
        int fd = -1;
        while (fd < 0 && waitReadable(m_listen))
            fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        QByteArray head;
        char byte = 0;
        while (!head.endsWith("\r\n\r\n") && waitReadable(fd)) {
            // Reads one byte at a time and stops right after the blank line, so that no byte of
            // the body is taken along with the head. The body count would otherwise start too low
            // and never reach the full length.
            while (!head.endsWith("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1)
                head.append(byte);
        }
        const qsizetype at = head.toLower().indexOf("content-length:");
        // The label is 15 characters long, so the number lies between at + 15 and the next '\r':
        // "Content-Length: 14" gives 14. The position found in the lowered copy also holds in the
        // original, as both have the same length. Without the header the length is 0 and no body
        // is read.
        const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        // One portion for every 20 ms, a fiftieth of the rate: 1,000,000 bytes a second gives
        // 20,000 bytes. At least one byte is kept, since a read into an empty buffer returns 0 and
        // would look like a closed connection.
        std::vector<char> buffer(static_cast<size_t>(std::max(1, m_rate / 50)));
        // What the kernel may take for us unread: the last of the body cannot be
        // acknowledged before what is left fits into it.
        int room = 0;
        // Asks for the size in force, because the kernel adjusts the requested one; Linux doubles
        // it.
        socklen_t roomSize = sizeof room;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &roomSize);
        qint64 got = 0;
        while (got < length && waitReadable(fd)) {
            // Never asks for more than is left of the body, so got cannot pass length.
            const ssize_t n = ::recv(fd, buffer.data(), std::min<qint64>(static_cast<qint64>(buffer.size()), length - got), 0);
            // Zero means that the client has closed, so no more will come. A negative result falls
            // through to the next wait.
            if (n == 0)
                break;
            if (n > 0) {
                got += n;
                m_bodyBytes = got;
                if (length - got <= room) {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    // Keeps the first moment only. Later portions meet the condition too, and
                    // would move the time towards the end and make the test's lower bound too
                    // strict.
                    if (!m_lastFits)
                        m_lastFits = SteadyClock::now();
                }
                // This pause sets the pace. The time spent reading comes on top, so the server can
                // be slower than its rate but not faster, and the upload lasts at least as long as
                // calculated.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        m_bodyBytes = got;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Also reached when the client closed early, so a time here does not prove that the
            // whole body arrived. The test compares bodyBytes() with the size for that reason.
            m_bodyRead = SteadyClock::now();
        }
        const auto answerAt = SteadyClock::now() + std::chrono::milliseconds(m_delayMs);
        // A negative delay is tested before the clock, so answerAt, which then lies in the past,
        // has no effect and only m_stop ends the wait.
        while (!m_stop && (m_delayMs < 0 || SteadyClock::now() < answerAt))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_stop) {
            // The length has to match the text after the blank line: "status=OK;id=7" has 14
            // characters. MSG_NOSIGNAL below keeps a client that has already gone from ending the
            // test program with SIGPIPE.
            const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nstatus=OK;id=7";
            ::send(fd, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
            // Until the client has read it all and closed.
            while (waitReadable(fd) && ::recv(fd, &byte, 1, 0) != 0) {
            }
        }
        ::close(fd);
    }

    const int m_rate;
    const int m_delayMs;
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_bodyBytes{0};
    mutable std::mutex m_mutex;
    std::optional<SteadyClock::time_point> m_bodyRead;
    std::optional<SteadyClock::time_point> m_lastFits;
    std::thread m_thread;
};

} // namespace

// A report server that reads a large body slowly but steadily, for several times the
// time limit: the upload is never cut while it moves, and the answer's deadline runs
// from the last byte the server took, whole: an answer within it is delivered, one
// that never comes ends the upload at the limit after that byte, not before it.
TEST_F(HttpClientTest, AnswerDeadlineRunsFromTheLastByteASlowReaderTook)
{
    constexpr int kTimeoutMs = 1500;
    constexpr int kRate = 1000 * 1000;
    // 6,000,000 bytes at 1,000,000 a second last about 6 s, four times the 1500 ms limit. The test
    // insists on more than 4500 ms, so a limit counted from the start of the upload could not
    // pass.
    const QByteArray body = wellFormedBody(QByteArray(6 * 1000 * 1000, 's'));
    const std::string late = "No complete answer within 1500 ms after the request was sent; request given up";
    struct Case {
        const char* name;
        int answerDelayMs;  // negative: never
        bool delivered;
    };
    const Case cases[] = {
        {"answers at once", 0, true},
        {"answers at two thirds of the limit", kTimeoutMs * 2 / 3, true},
        {"never answers", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Serves a single connection, so each case has a server of its own.
        SlowReadingServer server(kRate, c.answerDelayMs);
        ASSERT_NE(server.port(), 0);
        CHttpClient http;
        http.setTimeout(kTimeoutMs);
        http.setHost("127.0.0.1", CHttpClient::ConnectionModeHttp, server.port());
        const auto started = SteadyClock::now();
        const Posted p = postOnce(http, body, 60000);
        const auto ended = SteadyClock::now();
        const auto ms = [](SteadyClock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        RecordProperty(std::string(c.name) + " ms", std::to_string(ms(ended - started)));
        const std::optional<SteadyClock::time_point> bodyRead = server.bodyRead();
        ASSERT_TRUE(bodyRead.has_value()) << "the upload ended before the body was read: " << p.text.toStdString()
                                          << " after " << ms(ended - started) << " ms, with " << server.bodyBytes()
                                          << " of " << body.size() << " bytes read";
        // The premise: the server took the body over several times the limit.
        EXPECT_EQ(server.bodyBytes(), body.size());
        EXPECT_GT(ms(*bodyRead - started), 3 * kTimeoutMs);
        // Measured from the moment the server read the last byte, on the same steady clock that
        // the server's thread uses, so the two times can be subtracted.
        const qint64 afterBody = ms(ended - *bodyRead);
        if (c.delivered) {
            EXPECT_FALSE(p.error) << p.text.toStdString() << " " << afterBody << " ms after the body was read";
            EXPECT_EQ(p.answer, QByteArray("status=OK;id=7"));
            // The server notes the time of the last byte before it starts its delay, so the answer
            // cannot be back sooner than that delay.
            EXPECT_GE(afterBody, c.answerDelayMs);
        } else {
            EXPECT_TRUE(p.error);
            EXPECT_EQ(p.code, CHttpClient::Timeout);
            EXPECT_EQ(p.text.toStdString(), late);
            // Its limit, counted from the last byte the server's kernel took, which
            // lies between the moment the rest fitted into its buffer and the moment
            // the server read it; a slow machine may add, never take.
            const std::optional<SteadyClock::time_point> lastFits = server.lastFits();
            ASSERT_TRUE(lastFits.has_value());
            // The earliest moment at which the kernel can have taken the last byte, so the full
            // limit has to have passed since then; 50 ms are allowed for the coarseness of timers.
            EXPECT_GE(ms(ended - *lastFits), kTimeoutMs - 50);
            // Counted from the latest possible moment, with 3 s of room for a slow machine: the
            // upload has to end within 4500 ms after the last read, so the limit is also shown to
            // take effect.
            EXPECT_LT(afterBody, kTimeoutMs + 3000);
        }
    }
}
