// `vso_report send` as a user runs it: the real program against a real report
// server (HTTPS with a certificate made here) and a real proxy, on loopback.
#include "test_http_support.h"

#include "CHostHardwareInfo.h"
#include "CHwCpu.h"
#include "CHwMemorySettings.h"
#include "CProblemReport.h"

#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

using namespace uploadtest;

namespace {

struct SendRun {
    int exitCode = -1;
    QString out;
};

class ReporterSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(makeSelfSigned(m_dir.path(), "server", "localhost", "DNS:localhost,IP:127.0.0.1"));
    }

    bool StartReceiver(QStringList extra = {})
    {
        extra << "--cert" << m_dir.filePath("server.crt") << "--key" << m_dir.filePath("server.key");
        return m_receiver.start(m_dir.filePath("store"), extra);
    }

    QProcessEnvironment Env(const QString& endpoints) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy"})
            env.remove(name);
        env.insert("VSO_SYSTEM_LOG_DIR", m_dir.path());
        env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
        env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        env.insert("VSO_REGISTRY_DIR", m_dir.filePath("registry"));
        env.insert("VSO_REPORT_CA_FILE", m_dir.filePath("server.crt"));
        env.insert("VSO_REPORT_TIMEOUT_MS", "60000");
        env.insert("VSO_REPORT_ENDPOINTS", endpoints);
        return env;
    }

    QString Endpoint() const { return QString("localhost:%1").arg(m_receiver.port()); }

    SendRun Send(const QStringList& args, const QProcessEnvironment& env)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProgram(VSO_REPORT_BIN);
        p.setArguments(QStringList{"send"} + args);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start();
        EXPECT_TRUE(p.waitForFinished(120000));
        return {p.exitCode(), QString::fromUtf8(p.readAll())};
    }

    QString WriteFile(const char* name, const QByteArray& bytes)
    {
        QFile f(m_dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }

    QTemporaryDir m_dir;
    Receiver m_receiver;
};

struct AnswerCase {
    const char* name;
    QStringList receiverArgs;
    int exitCode;  // what a shell sees: the low 8 bits
    const char* log;
};

class ServerAnswers : public ReporterSend, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ServerAnswers, DecideTheExitCode)
{
    const AnswerCase& c = GetParam();
    ASSERT_TRUE(StartReceiver(c.receiverArgs));
    QProcessEnvironment env = Env(Endpoint());
    if (c.receiverArgs.contains("--hang"))
        env.insert("VSO_REPORT_TIMEOUT_MS", "2000");
    SendRun run = Send({"-t", "5"}, env);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(c.log)) << run.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerAnswers,
    ::testing::Values(
        AnswerCase{"Delivered", {"--answer", "status=OK;id=12345"}, 0, "Assigned report id is 12345."},
        AnswerCase{"EmptyPartsDropped", {"--answer", ";;status=OK;;id=7;"}, 0, "Assigned report id is 7."},
        AnswerCase{"StatusAlone", {"--answer", "status=OK"}, 9, "Report server returns error \n"},
        AnswerCase{"StatusIsCaseSensitive", {"--answer", "status=ok;id=7"}, 9, "Report server returns error status=ok"},
        AnswerCase{"ErrorStatus", {"--answer", "status=FAIL;id=1"}, 9, "Report server returns error status=FAIL"},
        AnswerCase{"Http500", {"--answer", "status=OK;id=1", "--http-status", "500"}, 9, "Report server returned error"},
        AnswerCase{"NeverAnswers", {"--hang"}, 9, "Report server returned error"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ReporterSend, NoServerToReach)
{
    // A port nobody listens on, then no usable endpoint at all.
    ASSERT_TRUE(StartReceiver());
    const quint16 port = m_receiver.port();
    m_receiver.stop();
    SendRun closed = Send({"-t", "5"}, Env(QString("127.0.0.1:%1").arg(port)));
    EXPECT_EQ(closed.exitCode, 9);
    EXPECT_TRUE(closed.out.contains("Report server returned error")) << closed.out.toStdString();

    SendRun none = Send({"-t", "5"}, Env(",,"));
    EXPECT_EQ(none.exitCode, 9);
    EXPECT_TRUE(none.out.contains("no report server endpoint")) << none.out.toStdString();
}

TEST_F(ReporterSend, ReportCarriesTheOptionsAndSafeText)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    const QString data = WriteFile("data.txt", QByteArray("tab\there ]]> end\r\nline\0after nul", 32));
    SendRun run = Send({"-t", "42", "-s", "3.1", "-p", QString::fromUtf8("Prodükt"), "-u", "Ann <&> ]]>", "-e",
                        "ann@example.com", "-d", data},
                       Env(Endpoint()));
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString();

    StoredRequest req = m_receiver.request(0);
    ASSERT_TRUE(req.present);
    EXPECT_EQ(req.result, "ok");
    EXPECT_EQ(req.product, QString::fromUtf8("Prodükt").toUtf8());
    EXPECT_TRUE(req.body.startsWith("problem_report_product(8,txt)=Prod\xc3\xbckt"));
    EXPECT_EQ(req.version, "5.0.8516.423475");

    CProblemReport report;
    ASSERT_EQ(report.fromString(QString::fromUtf8(req.xml), nullptr, nullptr, nullptr), 0) << req.xml.toStdString();
    EXPECT_EQ(report.getType(), 42);
    EXPECT_EQ(report.getServerVersion(), "3.1");
    EXPECT_TRUE(report.getProductName().isEmpty());
    EXPECT_EQ(report.getContactInfo()->getName(), "Ann <&> ]]>");
    EXPECT_EQ(report.getContactInfo()->getEMail(), "ann@example.com");
    // Tab becomes "?", line ends stay, the text ends at the first NUL.
    EXPECT_EQ(report.getHostStatistic(), "tab?here ]]> end\nline");
    EXPECT_FALSE(report.getAllProcesses().isEmpty());

    // HostInfo describes this machine.
    CHostHardwareInfo host;
    ASSERT_EQ(host.fromString(report.getHostInfo(), nullptr, nullptr, nullptr), 0) << report.getHostInfo().toStdString();
    QFile meminfo("/proc/meminfo");
    ASSERT_TRUE(meminfo.open(QIODevice::ReadOnly));
    const QByteArray total = meminfo.readLine().simplified().split(' ').value(1);  // "MemTotal: N kB"
    EXPECT_EQ(host.getMemorySettings()->getHostRamSize(), total.toULongLong() / 1024);
    EXPECT_EQ(host.getCpu()->getNumber(), static_cast<quint32>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(report.getAdvancedVmInfo(), nullptr);
    EXPECT_EQ(report.getSystemLogs(), nullptr);
    EXPECT_EQ(report.getAutoStatisticInfo(), nullptr);
}

TEST_F(ReporterSend, DataPathThatIsNoRegularFileIsNotRead)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    SendRun run = Send({"-t", "1", "-d", "/dev/zero"}, Env(Endpoint()));
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString();
    EXPECT_FALSE(m_receiver.request(0).xml.contains("HostStatistic"));
}

TEST_F(ReporterSend, ProxyOptionUsesTheUsersProxy)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=99"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    QProcessEnvironment env = Env(Endpoint());
    env.insert("https_proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));

    // Without -x the proxy is not used.
    ASSERT_EQ(Send({"-t", "1"}, env).exitCode, 0);
    EXPECT_FALSE(proxy.log().contains("CONNECT"));

    SendRun run = Send({"-t", "1", "-x"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
    EXPECT_TRUE(proxy.log().contains("CONNECT")) << proxy.log().toStdString();
}

TEST_F(ReporterSend, ProxyAskingForCredentialsFails)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=99"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log"), {"--require-auth", "user:pass"}));
    QProcessEnvironment env = Env(Endpoint());
    env.insert("https_proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));
    SendRun run = Send({"-t", "1", "-x"}, env);
    EXPECT_EQ(run.exitCode, 9);
    EXPECT_TRUE(run.out.contains("Proxy authentication required.")) << run.out.toStdString();
    EXPECT_TRUE(m_receiver.requests().isEmpty());
}

} // namespace
