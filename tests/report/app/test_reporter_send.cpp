// `vso_report send` as a user runs it: the real program against a real report
// server (HTTPS with a certificate made here) and a real proxy, on loopback.
#include "test_http_support.h"

#include "support/PrivateMountNamespace.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/SmallDisk.h"

#include "CHostHardwareInfo.h"
#include "CHwCpu.h"
#include "CHwMemorySettings.h"
#include "CProblemReport.h"
#include "CProblemReportUtils.h"
#include "HostLookup.h"
#include "support/Bounded.h"
#include "platform/proxy/WinHttpProxy.h"
#include "platform/registry/RegistryStore.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <ostream>
#include <sstream>
#include <QElapsedTimer>

using namespace uploadtest;

namespace {

// A port on 127.0.0.1 where nothing listens: bound and closed again.
quint16 closedLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
                       && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0)
        close(fd);
    return bound ? ntohs(addr.sin_port) : 1;
}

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
        ASSERT_TRUE(makeSelfSigned(m_dir.path(), "server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"));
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

    struct Measured {
        int exitCode = -1;
        long maxRssKb = 0;
        std::string output;
    };
    // `vso_report send -t 1 -d <data>` started here, so that its own peak memory can be read
    // when it ends; freed memory is given back at once, as without the sanitizer.
    Measured SendMeasured(const QString& data)
    {
        Measured m;
        QProcessEnvironment env = Env(Endpoint());
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=0");
        std::vector<std::string> envText;
        for (const QString& name : env.keys())
            envText.push_back((name + "=" + env.value(name)).toStdString());
        std::vector<char*> envp;
        for (std::string& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = VSO_REPORT_BIN, send = "send", t = "-t", one = "1", d = "-d", file = data.toStdString();
        char* argv[] = {bin.data(), send.data(), t.data(), one.data(), d.data(), file.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = m_dir.filePath("measured.log").toStdString();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return m;
        int status = 0;
        struct rusage usage {};
        // Bounded here; the program's own limit for the upload is 60 s.
        pid_t ended = 0;
        for (int waited = 0; ended == 0 && waited < 240000; waited += 50) {
            ended = wait4(pid, &status, WNOHANG, &usage);
            if (ended == 0)
                usleep(50000);
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            m.output = "still running after 240 s\n";
        }
        QFile out(QString::fromStdString(log));
        if (out.open(QIODevice::ReadOnly))
            m.output += out.readAll().toStdString();
        if (ended == pid && WIFEXITED(status))
            m.exitCode = WEXITSTATUS(status);
        m.maxRssKb = usage.ru_maxrss;
        return m;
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

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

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
        // The answer limit is 65 536 bytes: an answer of exactly that length is read whole,
        // one byte more is refused.
        AnswerCase{"AnswerOfExactlyTheLimit", {"--answer", "status=OK;id=edge;", "--huge", "65536"}, 0,
                   "Assigned report id is edge."},
        AnswerCase{"AnswerOneByteOverTheLimit", {"--answer", "status=OK;id=edge;", "--huge", "65537"}, 9,
                   "The server's answer is longer than 65536 bytes"},
        AnswerCase{"NeverAnswers", {"--hang"}, 9, "Report server returned error"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Qt's network thread is detached and can still be ending when the program exits.
// OpenSSL's own exit clean-up would free that thread's state beneath it: a double
// free after the report was delivered, seen now and then on a busy machine. The
// program leaves that memory to the process's end instead: the clean-up is never
// registered, while the program's other exit handlers are.
TEST_F(ReporterSend, ExitRunsNoOpenSslCleanUpBeneathQtsNetworkThread)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    const QString record = m_dir.filePath("exit-handlers.txt");
    QProcessEnvironment env = Env(Endpoint());
    env.insert("LD_PRELOAD", EXIT_HANDLER_RECORD_LIB);
    env.insert("EXIT_HANDLER_RECORD", record);
    // The recorder is loaded before the sanitizer's own library.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    SendRun run = Send({"-t", "1"}, env);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString();
    ASSERT_TRUE(run.out.contains("Assigned report id is 1.")) << run.out.toStdString();

    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no exit handler was recorded";
    const QList<QByteArray> handlers = file.readAll().split('\n');
    EXPECT_GT(handlers.size(), 1);
    EXPECT_FALSE(handlers.contains("OPENSSL_cleanup")) << file.fileName().toStdString();
}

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

// The HostStatistic element as the report model writes it for `text` (Latin-1).
QByteArray ModelHostStatistic(const QByteArray& latin1)
{
    CProblemReport report;
    report.setHostStatistic(QString::fromLatin1(latin1));
    QString xml = report.toString(false);
    CProblemReportUtils::sanitizeReportText(xml);
    const QByteArray bytes = xml.toUtf8();
    const qsizetype from = bytes.indexOf("<HostStatistic>");
    const qsizetype to = bytes.indexOf("</HostStatistic>");
    return from < 0 || to < 0 ? QByteArray() : bytes.mid(from, to - from);
}

// A large data file: the program's peak memory grows by less than one and a half times the
// file (the file and the request body each held once), and the text arrives exactly as
// the report model writes it: every byte value, "]]>" cut out of the CDATA, line ends.
TEST_F(ReporterSend, LargeDataFileIsSentWithinAFewTimesItsSize)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    QByteArray block;
    for (int b = 1; b < 256; ++b)
        block += char(b);
    block += "]]>]]]>>\r\n";
    block += QByteArray(4096 - block.size() - 1, 'a') + "\n";
    const qsizetype size = qsizetype(32) << 20;
    QByteArray data;
    data.reserve(size);
    while (data.size() < size)
        data += block;
    data.truncate(size);
    const QString path = WriteFile("large.txt", data);

    // The same run with an empty data file tells what the program needs anyway.
    const QString empty = WriteFile("empty.txt", QByteArray());
    const Measured base = SendMeasured(empty);
    ASSERT_EQ(base.exitCode, 0) << base.output;
    const Measured run = SendMeasured(path);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const double growth = double(run.maxRssKb - base.maxRssKb) * 1024 / double(size);
    std::cout << "peak memory " << run.maxRssKb / 1024 << " MiB, " << base.maxRssKb / 1024
              << " MiB without data: the file costs " << growth << " x its size\n";
    // The file's text is held once: in the body it becomes.
    EXPECT_LT(growth, 1.5);

    StoredRequest req = m_receiver.request(1);
    ASSERT_TRUE(req.present);
    EXPECT_EQ(req.result, "ok");  // the field lengths match what was sent
    const qsizetype from = req.xml.indexOf("<HostStatistic>");
    const qsizetype to = req.xml.indexOf("</HostStatistic>");
    ASSERT_TRUE(from >= 0 && to > from);
    const QByteArray expected = ModelHostStatistic(data);
    ASSERT_EQ(to - from, expected.size());
    EXPECT_TRUE(req.xml.mid(from, to - from) == expected);
}

// Standard output and standard error apart.
struct SplitRun {
    int exitCode = -1;
    QString out;
    QString err;
};

SplitRun SendSplit(const QStringList& args, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProgram(VSO_REPORT_BIN);
    p.setArguments(QStringList{"send"} + args);
    p.start();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// A setting the run cannot use as asked is named once, in one line on standard
// error and in the log, with its own reason; the report still goes out (with the
// default time limit).
TEST_F(ReporterSend, UnusableSettingsAreNamedOnce)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    struct Case {
        const char* name;
        const char* timeout;
        QString line;
    };
    const Case cases[] = {
        {"time limit not a number", "abc", "VSO_REPORT_TIMEOUT_MS='abc' is not a positive number of milliseconds; 120000 is used."},
        {"time limit zero", "0", "VSO_REPORT_TIMEOUT_MS='0' is not a positive number of milliseconds; 120000 is used."},
        {"time limit negative", "-5", "VSO_REPORT_TIMEOUT_MS='-5' is not a positive number of milliseconds; 120000 is used."},
        {"time limit too large", "2147483648",
         "VSO_REPORT_TIMEOUT_MS='2147483648' is more than the 2147483647 milliseconds the program can wait; 120000 is "
         "used."},
        {"time limit far too large", "+99999999999999999999999",
         "VSO_REPORT_TIMEOUT_MS='+99999999999999999999999' is more than the 2147483647 milliseconds the program can "
         "wait; 120000 is used."},
    };
    int delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = Env(Endpoint());
        env.insert("VSO_REPORT_TIMEOUT_MS", c.timeout);
        QFile::remove(m_dir.filePath("vessora.log"));
        const SplitRun run = SendSplit({"-t", "1"}, env);
        ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(run.err.count(c.line), 1) << run.err.toStdString();
        EXPECT_EQ(run.err.count('\n'), 1) << "one line: " << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(readFile(m_dir.filePath("vessora.log"))).count(c.line), 1);
        const StoredRequest req = m_receiver.request(delivered++);
        ASSERT_TRUE(req.present);
        EXPECT_FALSE(req.xml.contains("HostStatistic")) << req.xml.left(400).toStdString();
    }
}

// A data file that is not read (missing, no regular file, too large, or one
// this user may not read) stops the report before anything is sent: the exit
// code is 1, the data path counting as refused, and one line on standard error
// and in the log names the file and why. A report never goes out without the
// data it was asked to carry while the run says it was delivered.
TEST_F(ReporterSend, ADataFileThatCannotBeReadStopsTheReport)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    const QString folder = m_dir.filePath("a-folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString fifo = m_dir.filePath("a-fifo");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = m_dir.filePath("huge.txt");
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(300) << 20));  // sparse: no disk space taken
    }
    // A file this user may not read: as root, root's own file read by another user
    // (uid 65534) from a folder both may enter, its logs in that folder, which is
    // that user's (a log folder others may write is not used).
    const bool root = ::geteuid() == 0;
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(shared.path()).constData(), 65534, 65534), 0);
    }
    ::chmod(QFile::encodeName(shared.path()).constData(), 0755);
    const QString secret = shared.filePath("secret.txt");
    {
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not for others\n");
    }
    ::chmod(QFile::encodeName(secret).constData(), root ? 0600 : 0000);
    const QString missing = m_dir.filePath("missing.txt");
    struct Case {
        const char* name;
        QString data;
        QString line;
        bool asOther = false;
    };
    const Case cases[] = {
        {"a folder", folder, "Data file '" + folder + "' cannot be read: it is a folder; the report is not sent."},
        {"a FIFO", fifo, "Data file '" + fifo + "' cannot be read: it is a FIFO; the report is not sent."},
        {"a device", "/dev/zero", "Data file '/dev/zero' cannot be read: it is a device; the report is not sent."},
        {"too large", huge,
         "Data file '" + huge + "' cannot be read: it holds 314572800 bytes, more than the 268435456 a data file may "
                                "hold; the report is not sent."},
        {"not this user's to read", secret, "Data file '" + secret + "' cannot be read: Permission denied; the report is not sent.",
         root},
        {"missing", missing, "Invalid file path: [" + missing + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = Env(Endpoint());
        QString logs = m_dir.path();
        QProcess p;
        if (c.asOther) {
            logs = shared.path();
            for (const char* name : {"VSO_SYSTEM_LOG_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "VSO_REGISTRY_DIR", "HOME"})
                env.insert(name, shared.path());
            p.setProgram("/usr/bin/setpriv");
            p.setArguments({"--reuid", "65534", "--regid", "65534", "--clear-groups", VSO_REPORT_BIN, "send", "-t", "1",
                            "-d", c.data});
        } else {
            p.setProgram(VSO_REPORT_BIN);
            p.setArguments({"send", "-t", "1", "-d", c.data});
        }
        QFile::remove(logs + "/vessora.log");
        const qsizetype before = m_receiver.requests().size();
        p.setProcessEnvironment(env);
        p.start();
        ASSERT_TRUE(p.waitForFinished(120000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput()), err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 1) << out.toStdString() << err.toStdString();
        EXPECT_EQ(err.toStdString(), (c.line + "\n").toStdString());
        EXPECT_EQ(QString::fromUtf8(readFile(logs + "/vessora.log")).count(c.line), 1) << readFile(logs + "/vessora.log").toStdString();
        EXPECT_EQ(m_receiver.requests().size(), before) << "the report went out without its data";
    }
}

// An endpoint whose name does not resolve is named on standard error, with what
// comes next: the next endpoint, or none.
TEST_F(ReporterSend, UnresolvableEndpointIsNamedOnStandardError)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=next"}));
    const QString next = "The report server endpoint reports.unresolvable.invalid cannot be used: the name does not "
                         "resolve; the next one is tried.";
    const QString last = "The report server endpoint reports.unresolvable.invalid cannot be used: the name does not "
                         "resolve; no endpoint is left to try.";
    struct Case {
        QString endpoints;
        int exitCode;
        QString line;
    };
    const Case cases[] = {
        {"reports.unresolvable.invalid," + Endpoint(), 0, next},
        {"reports.unresolvable.invalid", 9, last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoints.toStdString());
        const SplitRun run = SendSplit({"-t", "1"}, Env(c.endpoints));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(run.err.count(c.line), 1) << run.err.toStdString();
    }
    EXPECT_EQ(m_receiver.requests().size(), 1);
}

// `vso_report send` with a watchdog of its own: killed after `limitMs`.
struct TimedRun {
    bool finished = false;
    int exitCode = -1;
    qint64 ms = 0;
    QString out;
    QString err;
};

TimedRun SendTimed(const QStringList& args, const QProcessEnvironment& env, int limitMs)
{
    TimedRun run;
    QElapsedTimer timer;
    timer.start();
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProgram(VSO_REPORT_BIN);
    p.setArguments(QStringList{"send"} + args);
    p.start();
    run.finished = p.waitForFinished(limitMs);
    run.ms = timer.elapsed();
    if (!run.finished) {
        p.kill();
        p.waitForFinished(10000);
    }
    run.exitCode = p.exitCode();
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

// Name look-ups that answer slowly, from a name server of the test's own
// (tools/test_dns.py on 127.0.0.1) that stands for the system's in a private mount
// namespace: the look-up of the report server's name and of the proxy's each end
// at the time limit, with a line that says so, and nothing holds the exit.
TEST_F(ReporterSend, SlowNameLookupsEndAtTheTimeLimit)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    // Its name server takes port 53 of a loopback of its own: another run of
    // this test, or a resolver of the host's, holds the host's.
    const std::string noNetwork = testsupport::EnterPrivateNetworkNamespace();
    ASSERT_EQ(noNetwork, "");
    const QString resolv = WriteFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    testsupport::BoundOver bound(resolv.toStdString(), "/etc/resolv.conf");
    ASSERT_TRUE(bound.Bound()) << bound.Why();
    ScriptServer dns;
    ASSERT_TRUE(dns.start(toolPath("test_dns.py"), {"--name", "fast.test=127.0.0.1", "--name", "slow.test=127.0.0.1",
                                                   "--slow", "slow.test=30000"}));
    // The slow name answers long after the watchdog of each run.
    constexpr int kLimitMs = 2000;

    {
        SCOPED_TRACE("the resolver itself");
        for (const auto& [name, outcome] : std::vector<std::pair<const char*, HostLookup::Outcome>>{
                 {"fast.test", HostLookup::Found}, {"nope.test", HostLookup::NotFound},
                 {"slow.test", HostLookup::TimedOut}}) {
            SCOPED_TRACE(name);
            const testsupport::BoundedRun bounded = testsupport::RunBounded(
                [name = name] {
                    QElapsedTimer timer;
                    timer.start();
                    const HostLookup::Result r = HostLookup::resolve(QString::fromLatin1(name), kLimitMs);
                    return std::to_string(r.outcome) + " " + std::to_string(timer.elapsed()) + " "
                           + (r.addresses.isEmpty() ? std::string("-") : r.addresses.first().toString().toStdString());
                },
                2 * kLimitMs);
            ASSERT_TRUE(bounded.finished) << "the look-up of " << name << " held past twice its limit";
            std::istringstream answer(bounded.answer);
            int got = -1;
            qint64 ms = 0;
            std::string address;
            answer >> got >> ms >> address;
            EXPECT_EQ(got, outcome) << bounded.answer;
            if (outcome == HostLookup::Found) {
                EXPECT_EQ(address, "127.0.0.1");
            }
            if (outcome == HostLookup::TimedOut) {
                EXPECT_GE(ms, kLimitMs - 50) << bounded.answer;
            }
        }
    }

    // The certificate names the endpoint the fast name stands for.
    ASSERT_TRUE(makeSelfSigned(m_dir.path(), "server", "fast.test", "DNS:fast.test,IP:127.0.0.1"));
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=fast"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    QProcessEnvironment env = Env(QString("fast.test:%1").arg(m_receiver.port()));
    env.insert("VSO_REPORT_TIMEOUT_MS", QString::number(kLimitMs));
    const TimedRun fast = SendTimed({"-t", "1"}, env, 60000);
    ASSERT_TRUE(fast.finished);
    ASSERT_EQ(fast.exitCode, 0) << fast.out.toStdString() << fast.err.toStdString();
    ASSERT_TRUE(fast.out.contains("Assigned report id is fast.")) << fast.out.toStdString();
    // Each run below is timed by its own log, from the upload's start to the line
    // that names the look-up's limit: not before the limit, and far before the
    // slow name's answer, which a run without the limit would wait for. The
    // watchdog only stops a run that hangs.
    constexpr int kWatchdogMs = 120000;
    constexpr qint64 kSlowAnswerMs = 30000;

    struct Case {
        const char* name;
        QString endpoints;
        QString proxy;  // https_proxy, with -x
        QString line;
        bool onStderr;
    };
    const Case cases[] = {
        {"the report server's name", QString("slow.test:%1").arg(m_receiver.port()), QString(),
         QString("The report server endpoint slow.test cannot be used: its look-up gave no answer within %1 ms; no "
                 "endpoint is left to try.")
             .arg(kLimitMs),
         true},
        {"the proxy's name", QString("fast.test:%1").arg(m_receiver.port()),
         QString("http://slow.test:%1").arg(proxy.port()),
         QString("Proxy returned error 11 : The proxy slow.test:%1 cannot be reached: its look-up gave no answer "
                 "within %2 ms")
             .arg(proxy.port())
             .arg(kLimitMs),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment caseEnv = env;
        caseEnv.insert("VSO_REPORT_ENDPOINTS", c.endpoints);
        QStringList args{"-t", "1"};
        if (!c.proxy.isEmpty()) {
            caseEnv.insert("https_proxy", c.proxy);
            args << "-x";
        }
        const TimedRun run = SendTimed(args, caseEnv, kWatchdogMs);
        EXPECT_TRUE(run.finished) << "still running after " << kWatchdogMs << " ms\n"
                                  << run.out.right(3000).toStdString();
        if (!run.finished)
            continue;
        EXPECT_EQ(run.exitCode, 9) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE((c.onStderr ? run.err : run.out).contains(c.line))
            << run.out.right(3000).toStdString() << run.err.toStdString();
        const qint64 lookupMs = LoggedMsBetween(run.out.toUtf8(), kUploadStarts, c.line.toUtf8());
        RecordProperty(std::string(c.name) + " ms", std::to_string(lookupMs));
        EXPECT_GE(lookupMs, kLimitMs - 50) << run.out.right(3000).toStdString();
        EXPECT_LT(lookupMs, kSlowAnswerMs / 2) << run.out.right(3000).toStdString();
    }
    EXPECT_EQ(m_receiver.requests().size(), 1);
    EXPECT_FALSE(proxy.log().contains("CONNECT")) << proxy.log().toStdString();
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

// `-x` with a proxy named by an IPv6 literal in brackets goes through that proxy;
// `-x` where the settings name no proxy says, once, that the report goes direct.
TEST_F(ReporterSend, ProxyOptionTakesAnIpv6ProxyOrSaysItGoesDirect)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=6"}));
    const QString direct = "No proxy could be taken from the current user's settings for localhost: the report goes direct.";
    {
        SCOPED_TRACE("no proxy set");
        const SplitRun run = SendSplit({"-t", "1", "-x"}, Env(Endpoint()));
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(run.err.count(direct), 1) << run.err.toStdString();
        EXPECT_EQ(run.out.count(direct), 1) << run.out.toStdString();
    }
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "no IPv6 loopback";
    probe.close();
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy6.log"), {"--bind", "::1"}));
    QProcessEnvironment env = Env(Endpoint());
    env.insert("https_proxy", QString("http://[::1]:%1").arg(proxy.port()));
    const SplitRun run = SendSplit({"-t", "1", "-x"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("Assigned report id is 6.")) << run.out.toStdString();
    EXPECT_TRUE(proxy.log().contains("CONNECT 127.0.0.1:" + QString::number(m_receiver.port()))) << proxy.log().toStdString();
    EXPECT_TRUE(run.out.contains(QString("User HTTPS Proxy Data from IE was detected Name = ::1, Port = %1!").arg(proxy.port())))
        << run.out.toStdString();
    EXPECT_FALSE(run.err.contains("goes direct")) << run.err.toStdString();
}

// A ProxyServer entry that cannot be used (credentials in it, SOCKS, an IPv6 address
// without brackets) is named with its reason, never with its credentials; then the
// next entry is taken, or the report goes direct.
TEST_F(ReporterSend, UnusableProxyServerEntriesAreNamedThenTheRoadGoesOn)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=5"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    const QString good = QString("127.0.0.1:%1").arg(proxy.port());
    const QString setting = "The proxy setting ProxyServer of HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
                            "CurrentVersion\\Internet Settings: ";
    const QString credentials = "cannot be used: credentials cannot be carried in the proxy's address.";
    const QString socks = "'socks=127.0.0.1:1080' cannot be used: SOCKS is not spoken.";
    struct Case {
        const char* name;
        QString server;
        QStringList lines;
        bool viaProxy;
    };
    const Case cases[] = {
        {"credentials", "alice:s3cret@" + good, {"'<credentials>@" + good + "' " + credentials}, false},
        {"credentials, https entry", "https=alice:s3cret@" + good, {"'https=<credentials>@" + good + "' " + credentials},
         false},
        {"socks", "socks=127.0.0.1:1080", {socks}, false},
        {"IPv6 without brackets", QString("::1:%1").arg(proxy.port()),
         {QString("'::1:%1' cannot be used: an IPv6 address needs brackets, as in [::1]:3128.").arg(proxy.port())},
         false},
        {"socks, then a usable one", "socks=127.0.0.1:1080;" + good, {socks}, true},
    };
    const std::string userHives = m_dir.filePath("config/vessora/registry").toStdString();
    qsizetype delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::RegistryStore store(m_dir.filePath("registry").toStdString(), userHives);
        const auto root = platform::RegistryRoot::CurrentUser;
        ASSERT_EQ(store.SetDword(root, platform::kInternetSettingsKey, "ProxyEnable", 1), 0u);
        ASSERT_EQ(store.SetString(root, platform::kInternetSettingsKey, "ProxyServer", c.server.toStdString()), 0u);
        const qsizetype connects = proxy.log().count("CONNECT");
        const SplitRun run = SendSplit({"-t", "1", "-x"}, Env(Endpoint()));
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        for (const QString& line : c.lines)
            EXPECT_EQ(run.err.count(setting + line), 1) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains("s3cret") || run.out.contains("s3cret")) << run.err.toStdString();
        EXPECT_EQ(run.err.contains("the report goes direct."), !c.viaProxy) << run.err.toStdString();
        EXPECT_EQ(proxy.log().count("CONNECT") - connects, c.viaProxy ? 1 : 0) << proxy.log().toStdString();
        EXPECT_EQ(m_receiver.requests().size(), ++delivered);
    }
}

// A proxy of the environment that cannot be used (credentials in its address, SOCKS,
// TLS to the proxy) is named as the registry's are, with the variable that holds it
// and why, never with its credentials; the report then goes direct.
TEST_F(ReporterSend, UnusableEnvironmentProxiesAreNamedThenTheReportGoesDirect)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=4"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    const QString good = QString("127.0.0.1:%1").arg(proxy.port());
    const QString setting = "The proxy setting https_proxy: ";
    struct Case {
        const char* name;
        QString httpsProxy;
        QString line;
    };
    const Case cases[] = {
        {"credentials", "http://alice:s3cret@" + good,
         "'https=http://<credentials>@" + good + "' cannot be used: credentials cannot be carried in the proxy's address."},
        {"SOCKS", "socks5://" + good, "'https=socks5://" + good + "' cannot be used: SOCKS is not spoken."},
        {"TLS to the proxy", "https://" + good,
         "'https=https://" + good + "' cannot be used: a proxy spoken to over TLS (https://) is not supported."},
    };
    const QString direct = "No proxy could be taken from the current user's settings for localhost: the report goes direct.";
    qsizetype delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_dir.filePath("vessora.log"));
        QProcessEnvironment env = Env(Endpoint());
        env.insert("https_proxy", c.httpsProxy);
        const SplitRun run = SendSplit({"-t", "1", "-x"}, env);
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(run.err.count(setting + c.line), 1) << run.err.toStdString();
        EXPECT_EQ(run.out.count(setting + c.line), 1) << run.out.toStdString();
        EXPECT_EQ(run.err.count(direct), 1) << run.err.toStdString();
        const QString log = QString::fromUtf8(readFile(m_dir.filePath("vessora.log")));
        EXPECT_EQ(log.count(setting + c.line), 1) << log.toStdString();
        for (const QString& text : {run.out, run.err, log})
            EXPECT_FALSE(text.contains("s3cret")) << text.toStdString();
        EXPECT_FALSE(proxy.log().contains("CONNECT")) << proxy.log().toStdString();
        EXPECT_EQ(m_receiver.requests().size(), ++delivered);
    }
}

// The registry's bypass list is not used: one line says so, and the proxy carries
// the report to a server the list names.
TEST_F(ReporterSend, ProxyOverrideIsNamedAsNotUsed)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=8"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    platform::RegistryStore store(m_dir.filePath("registry").toStdString(),
                                  m_dir.filePath("config/vessora/registry").toStdString());
    const auto root = platform::RegistryRoot::CurrentUser;
    ASSERT_EQ(store.SetDword(root, platform::kInternetSettingsKey, "ProxyEnable", 1), 0u);
    ASSERT_EQ(store.SetString(root, platform::kInternetSettingsKey, "ProxyServer",
                              QString("127.0.0.1:%1").arg(proxy.port()).toStdString()),
              0u);
    ASSERT_EQ(store.SetString(root, platform::kInternetSettingsKey, "ProxyOverride", "<local>;localhost"), 0u);
    const QString line = "The proxy setting ProxyOverride of HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
                         "CurrentVersion\\Internet Settings: '<local>;localhost' is not used: the report takes no "
                         "bypass list, so the proxy carries it whatever the list says.";
    const SplitRun run = SendSplit({"-t", "1", "-x"}, Env(Endpoint()));
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.err.count(line), 1) << run.err.toStdString();
    EXPECT_EQ(run.out.count(line), 1) << run.out.toStdString();
    EXPECT_EQ(proxy.log().count("CONNECT"), 1) << proxy.log().toStdString();
}

// Every line a send writes, to standard output and to both logs, is one line of the
// logger's making: the finished requests' dump with its heads too, through a proxy
// and direct.
TEST_F(ReporterSend, EveryLogLineOfASendIsOneLine)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    static const QRegularExpression stamp(R"(^\d\d:\d\d:\d\d\.\d\d\d (QT: )?[FWIDT]  /)");
    for (const bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "through the proxy" : "direct");
        QFile::remove(m_dir.filePath("vessora.log"));
        QFile::remove(m_dir.filePath("data/Vessora/vessora.log"));
        QProcessEnvironment env = Env(Endpoint());
        QStringList args{"-t", "1"};
        if (viaProxy) {
            env.insert("https_proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));
            args << "-x";
        }
        const SplitRun run = SendSplit(args, env);
        ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        const QString dump = "m_pHttp->currentRequest().toString() = 'POST /corvath/crash_report HTTP/1.1\\r\\nHost: ";
        for (const auto& [where, text] :
             {std::pair<const char*, QString>{"standard output", run.out},
              {"system log", QString::fromUtf8(readFile(m_dir.filePath("vessora.log")))},
              {"user log", QString::fromUtf8(readFile(m_dir.filePath("data/Vessora/vessora.log")))}}) {
            SCOPED_TRACE(where);
            ASSERT_TRUE(text.endsWith('\n')) << text.toStdString();
            EXPECT_EQ(text.count(dump), 1) << text.right(4000).toStdString();
            EXPECT_FALSE(text.contains('\r')) << text.right(4000).toStdString();
            for (const QString& line : text.chopped(1).split('\n'))
                EXPECT_TRUE(stamp.match(line).hasMatch()) << "a line not of the logger's making: " << line.toStdString();
        }
    }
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

// The first endpoint cannot be resolved, so the upload goes to the second; the
// user's proxy is down. The proxy rule (no_proxy) is asked about the endpoint the
// upload goes to: naming it sends the report direct, naming only the first one
// leaves it to the proxy, which refuses.
TEST_F(ReporterSend, ProxyRuleIsAskedForTheEndpointTheUploadGoesTo)
{
    ASSERT_TRUE(StartReceiver({"--bind", "127.0.0.2", "--answer", "status=OK;id=direct"}));
    const QString endpoints = QString("reports.unresolvable.invalid,127.0.0.2:%1").arg(m_receiver.port());
    const QString down = QString("http://127.0.0.1:%1").arg(closedLoopbackPort());
    struct Case {
        const char* noProxy;
        int exitCode;
        const char* outcome;
        qsizetype delivered;
    };
    const Case cases[] = {
        {"127.0.0.2", 0, "Assigned report id is direct.", 1},
        {"reports.unresolvable.invalid", 9, "Proxy returned error 3 : Proxy connection refused", 0},
    };
    qsizetype before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noProxy);
        QProcessEnvironment env = Env(endpoints);
        env.insert("https_proxy", down);
        env.insert("http_proxy", down);
        env.insert("no_proxy", c.noProxy);
        const SendRun run = Send({"-t", "1", "-x"}, env);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains("can't do lookup for remote host name: reports.unresolvable.invalid"))
            << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(c.outcome)) << run.out.toStdString();
        EXPECT_EQ(m_receiver.requests().size() - before, c.delivered);
        before = m_receiver.requests().size();
    }
}

} // namespace

namespace {

struct DiskRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// How often `text` holds `needle`.
int Occurrences(const QString& text, const QString& needle)
{
    return text.count(needle);
}

// Lines of a log that hold a line of the logger's making after other text: a line
// end missing between two lines glues the second's time stamp and tag into the
// first.
std::string GluedLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable " + path.toStdString() + ">";
    static const QRegularExpression stamp(R"(\d\d:\d\d:\d\d\.\d\d\d (QT: )?[FWIDT]  /)");
    std::string glued;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        for (auto it = stamp.globalMatch(line); it.hasNext();) {
            if (it.next().capturedStart() != 0) {
                glued += line.toStdString() + "\n";
                break;
            }
        }
    }
    return glued;
}

} // namespace

// Both log folders on a full, then a read-only, file system: the report is still
// delivered, and each log that cannot be written is named once on standard error.
// Once there is room again, every log line is one line: none is continued by the
// next run's writing.
TEST_F(ReporterSend, LogsOnAFullOrReadOnlyDiskAreNamedAndLeaveNoPartLine)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=1"}));
    const QString small = m_dir.filePath("small");
    ASSERT_TRUE(QDir().mkpath(small));
    testsupport::SmallDisk disk(QFile::encodeName(small).toStdString(), 1024 * 1024);
    ASSERT_TRUE(disk.Mounted()) << disk.Why();
    ASSERT_TRUE(QDir().mkpath(small + "/sys"));
    QProcessEnvironment env = Env(Endpoint());
    env.insert("VSO_SYSTEM_LOG_DIR", small + "/sys");
    env.insert("XDG_DATA_HOME", small + "/data");
    const QString systemLog = small + "/sys/vessora.log";
    const QString userLog = small + "/data/Vessora/vessora.log";

    auto send = [&]() {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProgram(VSO_REPORT_BIN);
        p.setArguments({"send", "-t", "1"});
        p.start();
        EXPECT_TRUE(p.waitForFinished(120000));
        return DiskRun{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                       QString::fromUtf8(p.readAllStandardError())};
    };
    const DiskRun roomy = send();
    ASSERT_EQ(roomy.exitCode, 0) << roomy.out.toStdString() << roomy.err.toStdString();
    EXPECT_EQ(roomy.err, QString()) << "nothing to tell while the logs can be written";

    const struct {
        const char* what;
        bool readOnly;
        const char* reason;
    } cases[] = {{"full", false, "No space left on device"}, {"read-only", true, "Read-only file system"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.readOnly ? disk.RemountReadOnly() : disk.Fill());
        const DiskRun run = send();
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.out.contains("Assigned report id is 1.")) << run.out.toStdString();
        for (const QString& log : {systemLog, userLog}) {
            const QString notice = QString("Log file '%1' cannot be written: %2.").arg(log, c.reason);
            EXPECT_EQ(Occurrences(run.err, notice), 1) << notice.toStdString() << "\n--- stderr:\n"
                                                       << run.err.toStdString();
        }
        ASSERT_TRUE(c.readOnly ? disk.RemountWritable() : disk.Free());
        const DiskRun after = send();
        EXPECT_EQ(after.exitCode, 0) << after.out.toStdString();
        EXPECT_EQ(after.err, QString());
        for (const QString& log : {systemLog, userLog})
            EXPECT_EQ(GluedLines(log), "") << log.toStdString();
    }
}
