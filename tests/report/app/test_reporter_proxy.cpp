// `vso_report send -x` with the proxy settings users write: no part of a proxy's
// user name or password reaches standard output, standard error or a log; an
// address whose credentials hold a '/' is never followed to the host its user part
// names; no_proxy "*" sends the report direct; a ProxyServer that ProxyEnable does
// not switch on says so; and a send through a proxy writes no parse error.
#include "test_http_support.h"

#include "platform/proxy/WinHttpProxy.h"
#include "platform/registry/RegistryStore.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <optional>

using namespace uploadtest;

namespace {

const QString kRegistrySetting = "The proxy setting ProxyServer of HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
                                 "CurrentVersion\\Internet Settings: ";
const QString kDirect = "No proxy could be taken from the current user's settings for localhost: the report goes direct.";
const QString kSlash = "' cannot be used: a '/' stands before the '@' that ends its credentials (a '/' in a password "
                       "is written %2F), so its host is not certain.";

struct SendRun {
    int exitCode = -1;
    QString out;
    QString err;
    QString logs;  // the system log and the user's
};

class ReporterProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(makeSelfSigned(m_dir.path(), "server", "localhost", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(m_receiver.start(m_dir.filePath("store"), {"--cert", m_dir.filePath("server.crt"), "--key",
                                                               m_dir.filePath("server.key"), "--answer",
                                                               "status=OK;id=7"}));
        ASSERT_TRUE(m_proxy.start(m_dir.filePath("proxy.log")));
        m_good = QString("127.0.0.1:%1").arg(m_proxy.port());
    }

    QProcessEnvironment Env() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
            env.remove(name);
        env.insert("VSO_SYSTEM_LOG_DIR", m_dir.path());
        env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
        env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        env.insert("VSO_REGISTRY_DIR", m_dir.filePath("registry"));
        env.insert("VSO_REPORT_CA_FILE", m_dir.filePath("server.crt"));
        env.insert("VSO_REPORT_TIMEOUT_MS", "60000");
        env.insert("VSO_REPORT_ENDPOINTS", QString("localhost:%1").arg(m_receiver.port()));
        return env;
    }

    // The user's Internet settings in the registry store, replacing any before.
    void SetInternetSettings(std::optional<uint32_t> enable, const QString& server)
    {
        platform::RegistryStore store(m_dir.filePath("registry").toStdString(),
                                      m_dir.filePath("config/vessora/registry").toStdString());
        const auto root = platform::RegistryRoot::CurrentUser;
        store.DeleteTree(root, "Software");
        if (enable) {
            ASSERT_EQ(store.SetDword(root, platform::kInternetSettingsKey, "ProxyEnable", *enable), 0u);
        }
        ASSERT_EQ(store.SetString(root, platform::kInternetSettingsKey, "ProxyServer", server.toStdString()), 0u);
    }

    // One `send -t 1 -x`, which must deliver: through the proxy or direct as `viaProxy` says.
    SendRun SendThrough(const QProcessEnvironment& env, bool viaProxy)
    {
        QFile::remove(m_dir.filePath("vessora.log"));
        QFile::remove(m_dir.filePath("data/Vessora/vessora.log"));
        const qsizetype connects = m_proxy.log().count("CONNECT");
        const qsizetype delivered = m_receiver.requests().size();
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProgram(VSO_REPORT_BIN);
        p.setArguments({"send", "-t", "1", "-x"});
        p.start();
        EXPECT_TRUE(p.waitForFinished(120000));
        SendRun run{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError()),
                QString::fromUtf8(readFile(m_dir.filePath("vessora.log")) + "\n"
                                  + readFile(m_dir.filePath("data/Vessora/vessora.log")))};
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(m_receiver.requests().size(), delivered + 1);
        EXPECT_EQ(m_proxy.log().count("CONNECT") - connects, viaProxy ? 1 : 0) << m_proxy.log().toStdString();
        EXPECT_EQ(run.err.contains(kDirect), !viaProxy) << run.err.toStdString();
        return run;
    }

    QTemporaryDir m_dir;
    Receiver m_receiver;
    Proxy m_proxy;
    QString m_good;  // the proxy's host:port
};

} // namespace

// Each line names the entry it passes over without its credentials, on every road a
// proxy comes by: a SOCKS entry of the registry, a '/' in a password of the
// environment (which must not cut the address there and take the user name for the
// host); and no send through a proxy logs a parse error for the list.
TEST_F(ReporterProxy, NoPartOfTheCredentialsIsShownOrTakenForTheHost)
{
    struct Case {
        const char* name;
        std::optional<QString> registry;  // ProxyServer, with ProxyEnable 1
        const char* variable;
        QString value;
        QStringList lines;
        bool viaProxy;
    };
    const Case cases[] = {
        {"registry SOCKS entry with credentials", "socks=alice:S3cretPW@127.0.0.1:1080;http=" + m_good, nullptr, {},
         {kRegistrySetting + "'socks=<credentials>@127.0.0.1:1080' cannot be used: SOCKS is not spoken."}, true},
        {"https_proxy, a '/' in the password", std::nullopt, "https_proxy", "https://alice:S3c/retPW@" + m_good,
         {"The proxy setting https_proxy: 'https=https://<credentials>@" + m_good + kSlash}, false},
        // Cut at its first '/', the address would name host alice, port 1234.
        {"http_proxy, a '/' after a port-like password", std::nullopt, "http_proxy",
         "http://alice:1234/retPW@" + m_good,
         {"The proxy setting http_proxy: 'http=http://<credentials>@" + m_good + kSlash,
          "The proxy setting http_proxy: 'https=http://<credentials>@" + m_good + kSlash},
         false},
        {"https_proxy, a plain proxy", std::nullopt, "https_proxy", "http://" + m_good, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = Env();
        if (c.registry) {
            SetInternetSettings(1u, *c.registry);
        } else {
            platform::RegistryStore(m_dir.filePath("registry").toStdString(),
                                    m_dir.filePath("config/vessora/registry").toStdString())
                .DeleteTree(platform::RegistryRoot::CurrentUser, "Software");
            env.insert(c.variable, c.value);
        }
        const SendRun run = SendThrough(env, c.viaProxy);
        for (const QString& line : c.lines) {
            EXPECT_EQ(run.err.count(line), 1) << run.err.toStdString();
            EXPECT_EQ(run.logs.count(line), 2) << "one line in each log\n" << run.logs.toStdString();
        }
        for (const QString& text : {run.out, run.err, run.logs}) {
            for (const char* secret : {"alice", "S3c", "retPW"})
                EXPECT_FALSE(text.contains(secret)) << secret << " in\n" << text.toStdString();
            EXPECT_FALSE(text.contains("cannot parse proxy host list")) << text.toStdString();
        }
    }
}

// As curl reads it: no_proxy (else NO_PROXY) "*" sends every report direct; no_proxy
// wins over NO_PROXY.
TEST_F(ReporterProxy, NoProxyStarSendsTheReportDirect)
{
    struct Case {
        const char* name;
        const char* noProxy;
        const char* upperNoProxy;
        bool viaProxy;
    };
    const Case cases[] = {
        {"no_proxy", "*", nullptr, false},
        {"NO_PROXY", nullptr, "*", false},
        {"no_proxy naming another host first", "elsewhere.example", "*", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = Env();
        env.insert("http_proxy", "http://" + m_good);
        env.insert("https_proxy", "http://" + m_good);
        if (c.noProxy)
            env.insert("no_proxy", c.noProxy);
        if (c.upperNoProxy)
            env.insert("NO_PROXY", c.upperNoProxy);
        SendThrough(env, c.viaProxy);
    }
}

// A ProxyServer that ProxyEnable does not switch on is named with why, before the
// report goes direct; its credentials are not shown either.
TEST_F(ReporterProxy, ProxyServerThatProxyEnableLeavesOffIsNamed)
{
    struct Case {
        const char* name;
        std::optional<uint32_t> enable;
        QString server;
        QString line;
    };
    const Case cases[] = {
        {"ProxyEnable not set", std::nullopt, "http=" + m_good,
         kRegistrySetting + "'http=" + m_good
             + "' is not used: the proxy is off, since ProxyEnable of the same key is not set (1 switches it on)."},
        {"ProxyEnable 0", 0u, "alice:S3cretPW@" + m_good,
         kRegistrySetting + "'<credentials>@" + m_good
             + "' is not used: the proxy is off, since ProxyEnable of the same key is 0 (1 switches it on)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetInternetSettings(c.enable, c.server);
        const SendRun run = SendThrough(Env(), false);
        EXPECT_EQ(run.err.count(c.line), 1) << run.err.toStdString();
        EXPECT_LT(run.err.indexOf(c.line), run.err.indexOf(kDirect)) << run.err.toStdString();
        for (const QString& text : {run.out, run.err, run.logs})
            EXPECT_FALSE(text.contains("S3c")) << text.toStdString();
    }
}
