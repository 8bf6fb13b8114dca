// Proxy discovery for the upload: the WinHTTP list parser, the per-URL functions,
// the detection thread, and an upload through the proxy the user's settings name.
#include "test_http_support.h"

#include "CHttpClient.h"
#include "CProblemReportUtils.h"
#include "ProxyInfo.h"
#include "platform/registry/RegistryStore.h"

#include <QPointer>
#include <QSslCertificate>

#include <optional>

using namespace uploadtest;

namespace {

const char kParseError[] = " Error, cannot parse proxy host list!!";

class UploadProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(m_tmp.isValid());
        m_env.push_back(std::make_unique<ScopedEnv>("VSO_REGISTRY_DIR", m_tmp.filePath("system")));
        m_env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", m_tmp.filePath("config")));
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                                 "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "VSO_REPORT_ENDPOINTS", "VSO_REPORT_CA_FILE"})
            unsetenv(name);
    }
    void TearDown() override
    {
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy"})
            unsetenv(name);
        m_env.clear();
    }
    QString path(const QString& name) const { return m_tmp.filePath(name); }
    void setInternetSettings(std::optional<uint32_t> enable, const char* server, const char* pac,
                             std::optional<uint32_t> detect)
    {
        platform::RegistryStore store;
        const auto root = platform::RegistryRoot::CurrentUser;
        const char* key = platform::kInternetSettingsKey;
        if (enable) {
            ASSERT_EQ(store.SetDword(root, key, "ProxyEnable", *enable), 0u);
        }
        if (server) {
            ASSERT_EQ(store.SetString(root, key, "ProxyServer", server), 0u);
        }
        if (pac) {
            ASSERT_EQ(store.SetString(root, key, "AutoConfigURL", pac), 0u);
        }
        if (detect) {
            ASSERT_EQ(store.SetDword(root, key, "AutoDetect", *detect), 0u);
        }
    }

    QTemporaryDir m_tmp;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

} // namespace

TEST_F(UploadProxyTest, ParseWinProxyHostList)
{
    struct Case {
        const char* list;
        const char* scheme;
        bool ok;
        const char* host;
        int port;
        int errorLines;
    };
    const Case cases[] = {
        {"http=p1:8080;https=p2:8443", "http", true, "p1", 8080, 0},
        {"http=p1:8080;https=p2:8443", "https", true, "p2", 8443, 0},
        {"p3:3128", "http", true, "p3", 3128, 0},
        {"p3:3128", "https", true, "p3", 3128, 0},
        {"ftp=f1:21;p3:3128", "http", true, "p3", 3128, 0},
        // A malformed entry does not hide the good one after it.
        {"ftp=f1;http=p1:80", "http", true, "p1", 80, 0},
        {"http=p1:abc;http=p5:99", "http", true, "p5", 99, 0},
        // No entry for the scheme: no such proxy, and no error.
        {"ftp=f1:21", "http", false, "", 0, 0},
        {"http=p1:80", "https", false, "", 0, 0},
        {"", "http", false, "", 0, 0},
        {";;", "http", false, "", 0, 0},
        {"ftp=f1", "http", false, "", 0, 0},
        // An entry for it that is not of the list's forms is an error in the list.
        {"p1", "http", false, "", 0, 1},
        {"http=p1:abc", "http", false, "", 0, 1},
        {"http=p1:0", "http", false, "", 0, 1},
        {"http=p1:65536", "http", false, "", 0, 1},
        {"http=:80", "http", false, "", 0, 1},
        {"HTTP=p1:80", "http", false, "", 0, 1},
        // An IPv6 literal in brackets: the host is the address, the port follows the ']'.
        {"[::1]:3129", "https", true, "::1", 3129, 0},
        {"https=[::1]:3129", "https", true, "::1", 3129, 0},
        {"http=[fe80::1%eth0]:80;https=[2001:db8::7]:8443", "https", true, "2001:db8::7", 8443, 0},
        {"https=[::1]", "https", false, "", 0, 1},
        {"https=[::1]3129", "https", false, "", 0, 1},
        {"https=[::1:3129", "https", false, "", 0, 1},
        {"https=[p1]:3129", "https", false, "", 0, 1},
        {"https=[1.2.3.4]:3129", "https", false, "", 0, 1},
        {"https=[::1]:0", "https", false, "", 0, 1},
        // URL forms (what cannot carry a request) and credentials are passed over; the
        // lines of unusableProxyEntries name them, not a parse error.
        {"https=socks5://s:1080;https=p2:8443", "https", true, "p2", 8443, 0},
        {"https=http://<credentials>@p2:8443", "https", false, "", 0, 0},
        {"http://p2:8443", "http", false, "", 0, 0},
        {"u@p2:8443", "http", false, "", 0, 0},
        // Credentials with a '/' before their '@' never make the user part a host.
        {"http=alice:1234/retPW@127.0.0.1:3128", "http", false, "", 0, 0},
        {"http=http://alice:1234/retPW@127.0.0.1:3128", "http", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.scheme);
        LogCapture log;
        QString host = "keep";
        int port = 5;
        EXPECT_EQ(Vessora::parseWinProxyHostList(c.list, host, port, c.scheme), c.ok);
        EXPECT_EQ(host.toStdString(), c.ok ? c.host : "keep");
        EXPECT_EQ(port, c.ok ? c.port : 5);
        EXPECT_EQ(log.count(kParseError), c.errorLines) << log.all();
    }

    // The error names the list, without its credentials.
    LogCapture log;
    QString host;
    int port = 0;
    EXPECT_FALSE(Vessora::parseWinProxyHostList("http=u:pw@p:1;http=p1:abc", host, port, "http"));
    EXPECT_EQ(log.count(std::string(kParseError) + " 'http=<credentials>@p:1;http=p1:abc' names no http proxy of the "
                                                   "form host:port"),
              1)
        << log.all();
    EXPECT_EQ(log.all().find("pw"), std::string::npos) << log.all();
}

// Each entry of a list that names a proxy for our traffic but cannot be used, with
// why, never with its credentials: in the list's own forms and in the URL forms that
// libproxy's answers keep.
TEST_F(UploadProxyTest, UnusableEntriesAreNamedWithWhy)
{
    const QString credentials = " cannot be used: credentials cannot be carried in the proxy's address";
    const QString socks = " cannot be used: SOCKS is not spoken";
    const QString tls = " cannot be used: a proxy spoken to over TLS (https://) is not supported";
    const QString slash = " cannot be used: a '/' stands before the '@' that ends its credentials (a '/' in a password "
                          "is written %2F), so its host is not certain";
    struct Case {
        const char* list;
        QStringList reasons;
    };
    const Case cases[] = {
        {"http=p1:80;https=[::1]:3129;p3:3128", {}},
        {"ftp=ftp://f:21;ftp=u:pw@f:21", {}},
        {"u:pw@p:1", {"'<credentials>@p:1'" + credentials}},
        {"https=http://<credentials>@p:1", {"'https=http://<credentials>@p:1'" + credentials}},
        {"https=socks5://u:pw@s:1080", {"'https=socks5://<credentials>@s:1080'" + credentials}},
        {"socks=s:1080;https=socks5://s:1080;socks4a://s:1080",
         {"'socks=s:1080'" + socks, "'https=socks5://s:1080'" + socks, "'socks4a://s:1080'" + socks}},
        {"https=https://t:443", {"'https=https://t:443'" + tls}},
        {"http=http://p:3128", {"'http=http://p:3128' cannot be used: a proxy is written host:port, without 'http://'"}},
        {"::1:3128", {"'::1:3128' cannot be used: an IPv6 address needs brackets, as in [::1]:3128"}},
        // Whatever the reason, the entry is shown without its credentials.
        {"socks=alice:S3cretpw@127.0.0.1:1080;http=127.0.0.1:3128", {"'socks=<credentials>@127.0.0.1:1080'" + socks}},
        {"socks=alice:pw@s:1080;https=socks5://alice:pw@s:1080",
         {"'socks=<credentials>@s:1080'" + socks, "'https=socks5://<credentials>@s:1080'" + credentials}},
        {"https=alice@corp:pw=1@p:1", {"'https=<credentials>@p:1'" + credentials}},
        // A '/' before the '@' (not written %2F), in the list's forms and in what libproxy's answers keep.
        {"alice:S3c/retpw@127.0.0.1:3128", {"'<credentials>@127.0.0.1:3128'" + slash}},
        {"http=http://alice:1234/retpw@127.0.0.1:3128", {"'http=http://<credentials>@127.0.0.1:3128'" + slash}},
        {"https=https://<credentials with a '/'>@127.0.0.1:3128", {"'https=https://<credentials>@127.0.0.1:3128'" + slash}},
        {"http=http://alice:S3c%2Fretpw@127.0.0.1:3128", {"'http=http://<credentials>@127.0.0.1:3128'" + credentials}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const QStringList reasons = Vessora::unusableProxyEntries(c.list);
        EXPECT_EQ(reasons.join('\n').toStdString(), c.reasons.join('\n').toStdString());
        for (const char* secret : {"pw", "alice", "S3c"})
            EXPECT_FALSE(reasons.join(' ').contains(secret)) << reasons.join('\n').toStdString();
    }
}

TEST_F(UploadProxyTest, AutoProxyForUrl)
{
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    setenv("https_proxy", "http://127.0.0.1:3129", 1);
    struct Case {
        const char* url;
        const char* pac;
        bool ok;
        const char* host;
        int port;
        bool errorLine;
    };
    const Case cases[] = {
        {"http://reports.example/corvath/crash_report", "", true, "127.0.0.1", 3128, false},
        {"https://reports.example/corvath/crash_report", "", true, "127.0.0.1", 3129, false},
        {"https://reports.example/corvath/crash_report", "http://127.0.0.1:9/proxy.pac", false, "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        QString host;
        int port = 0;
        EXPECT_EQ(Vessora::getHTTPAutoProxySettingsForUrl(c.url, host, port, c.pac), c.ok);
        EXPECT_EQ(host.toStdString(), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(log.count("WinHttpGetProxyForUrl returns error 12167"), c.errorLine ? 1 : 0) << log.all();
    }

    // A direct answer is no proxy.
    setenv("no_proxy", "reports.example", 1);
    QString host;
    int port = 0;
    EXPECT_FALSE(Vessora::getHTTPAutoProxySettingsForUrl("https://reports.example/", host, port, QString()));
}

TEST_F(UploadProxyTest, ImportFromTheUsersSettings)
{
    struct Case {
        const char* name;
        std::optional<uint32_t> enable;
        const char* server;
        const char* pac;
        std::optional<uint32_t> detect;
        const char* envProxy;
        bool https;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"registry list, http", 1u, "http=r1:81;https=r2:82", nullptr, std::nullopt, nullptr, false, true, "r1", 81},
        {"registry list, https", 1u, "http=r1:81;https=r2:82", nullptr, std::nullopt, nullptr, true, true, "r2", 82},
        {"registry list switched off", 0u, "r1:81", nullptr, std::nullopt, "http://127.0.0.1:3128", false, false, "", 0},
        {"detection first", 1u, "r1:81", nullptr, 1u, "http://127.0.0.1:3128", false, true, "127.0.0.1", 3128},
        {"script cannot run, list next", 1u, "r1:81", "http://127.0.0.1:9/p.pac", std::nullopt, nullptr, false, true,
         "r1", 81},
        {"script alone", std::nullopt, nullptr, "http://127.0.0.1:9/p.pac", std::nullopt, nullptr, false, false, "", 0},
        {"environment", std::nullopt, nullptr, nullptr, std::nullopt, "http://127.0.0.1:3128", false, true, "127.0.0.1",
         3128},
        {"nothing", std::nullopt, nullptr, nullptr, std::nullopt, nullptr, true, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::RegistryStore().DeleteTree(platform::RegistryRoot::CurrentUser, "Software");
        setInternetSettings(c.enable, c.server, c.pac, c.detect);
        if (c.envProxy) {
            setenv("http_proxy", c.envProxy, 1);
            setenv("https_proxy", c.envProxy, 1);
        } else {
            unsetenv("http_proxy");
            unsetenv("https_proxy");
        }
        QString host;
        int port = 0;
        const QString url = c.https ? "https://reports.example/corvath/crash_report" : "http://reports.example/x";
        EXPECT_EQ(Vessora::importHTTPProxySettingsFromIE(url, host, port, c.https), c.ok);
        EXPECT_EQ(host.toStdString(), c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST_F(UploadProxyTest, StubAndBinding)
{
    EXPECT_TRUE(Vessora::isWinhttpSupported());
    EXPECT_TRUE(Vessora::isWinhttpSupported());
    LogCapture log;
    QString host;
    int port = 0;
    EXPECT_FALSE(Vessora::getHTTPProxySettings("http://x/", host, port));
    EXPECT_EQ(log.count("getHTTPProxySettings was called from windows - this function no released here!"), 1);
}

TEST_F(UploadProxyTest, DetectionThreadReportsOnceAndGoesAway)
{
    setenv("https_proxy", "http://127.0.0.1:3129", 1);
    struct Case {
        const char* url;
        const char* pac;
        bool found;
        const char* host;
        uint port;
    };
    const Case cases[] = {
        {"https://reports.example/corvath/crash_report", "", true, "127.0.0.1", 3129},
        {"https://reports.example/corvath/crash_report", "http://127.0.0.1:9/p.pac", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pac);
        LogCapture log;
        QPointer<Vessora::CInitAutoProxyThread> thread = Vessora::createAutoProxyThread(c.url, c.pac);
        ASSERT_FALSE(thread.isNull());
        QObject receiver;
        int emitted = 0;
        bool found = !c.found;
        QString host = "unset";
        uint port = 77;
        QObject::connect(thread.data(), &Vessora::CInitAutoProxyThread::proxyDetected, &receiver,
                         [&](bool f, const QString& h, uint p) {
                             ++emitted;
                             found = f;
                             host = h;
                             port = p;
                         });
        QEventLoop loop;
        QObject::connect(thread.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        thread->start();
        loop.exec();
        EXPECT_TRUE(thread.isNull()) << "deleted after its run";
        EXPECT_EQ(emitted, 1);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(host.toStdString(), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(log.count("<<<<<<<<<<<<<<<<<<<<<<<<auto proxy was detected!"), 1);
    }
}

// What the reporter's -x road does: the user's configuration for the report server,
// its http entry handed to the client, the upload through that proxy.
TEST_F(UploadProxyTest, UploadFollowsTheProxyTheUserSet)
{
    ASSERT_TRUE(makeSelfSigned(m_tmp.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1"));
    Receiver receiver;
    ASSERT_TRUE(receiver.start(path("store"), {"--cert", path("srv.crt"), "--key", path("srv.key"), "--answer",
                                               "status=OK;id=31"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(path("proxy.log")));
    m_env.push_back(std::make_unique<ScopedEnv>("VSO_REPORT_ENDPOINTS", "127.0.0.1:" + QString::number(receiver.port())));
    m_env.push_back(std::make_unique<ScopedEnv>("VSO_REPORT_CA_FILE", path("srv.crt")));
    const QString proxyUrl = "http://127.0.0.1:" + QString::number(proxy.port());

    struct Case {
        const char* name;
        bool fromRegistry;
        const char* noProxy;
        bool proxied;
    };
    const Case cases[] = {
        {"environment", false, nullptr, true},
        {"registry store", true, nullptr, true},
        {"environment, server bypassed", false, "127.0.0.1", false},
        {"environment, every host bypassed", false, "*", false},
    };
    int delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::RegistryStore().DeleteTree(platform::RegistryRoot::CurrentUser, "Software");
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        unsetenv("no_proxy");
        if (c.fromRegistry) {
            const std::string list = "http=127.0.0.1:" + std::to_string(proxy.port());
            setInternetSettings(1u, list.c_str(), nullptr, std::nullopt);
        } else {
            setenv("http_proxy", proxyUrl.toLatin1().constData(), 1);
            setenv("https_proxy", proxyUrl.toLatin1().constData(), 1);
            if (c.noProxy)
                setenv("no_proxy", c.noProxy, 1);
        }

        platform::WinHttpCurrentUserIEProxyConfig config;
        QUrl target("https://127.0.0.1:" + QString::number(receiver.port()) + "/corvath/crash_report");
        ASSERT_TRUE(Vessora::getCurrentUserProxyConfig(&config, target));
        QString host;
        int port = 0;
        Vessora::parseWinProxyHostList(QString::fromStdString(config.proxy), host, port, "http");
        EXPECT_EQ(!host.isEmpty(), c.proxied) << config.proxy;

        const QString before = proxy.log();
        CHttpClient http;
        FinishedLog finished(&http);
        http.setProxy(host, port);
        const int id = CProblemReportUtils::postReport("<r/>", &http, "abc", true);
        ASSERT_NE(id, -1);
        ASSERT_TRUE(finished.waitFor(id));
        EXPECT_FALSE(finished.errorOf(id)) << http.errorString().toStdString();
        ++delivered;
        const QString seen = proxy.log().mid(before.size());
        EXPECT_EQ(seen.contains("CONNECT 127.0.0.1:" + QString::number(receiver.port())), c.proxied)
            << seen.toStdString();
    }
    EXPECT_EQ(receiver.requests().size(), delivered);
}
