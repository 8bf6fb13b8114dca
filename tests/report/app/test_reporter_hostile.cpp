// `vso_report send` against what nobody should have to put up with: report servers
// that answer too much, too slowly or never, answers that try to forge log lines,
// host facts and registry stores that are FIFOs, devices or someone else's, a print
// service that never answers. Each run must end on its own, well within the limit
// this test gives it, with exit code 9, a clear log line and modest memory.
#include "test_http_support.h"

#include "support/FifoPartnerWait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

using namespace uploadtest;

namespace {

// Each run gets this long before the test kills it; every case here would run for
// ever (or until memory runs out) without the program's own limits.
constexpr int kRunLimitMs = 60000;
// The program's own limits in these runs: short, so the suite stays fast.
constexpr const char* kReportTimeoutMs = "1500";
// Far above what a run needs (ASan included), far below what reading a huge answer takes.
constexpr qint64 kPeakLimitKb = 512 * 1024;

struct SendRun {
    int limitMs = 0;  // the watchdog's
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    qint64 peakKb = 0;  // VmHWM of the child, as last seen in /proc/<pid>/status
    bool waitedOnFifo = false;  // seen waiting in an open for a FIFO's partner, and killed
};


qint64 PeakKbOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

class HostileReporter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        app();
        s_certs = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(s_certs->isValid());
        ASSERT_TRUE(makeSelfSigned(s_certs->path(), "server", "localhost", "DNS:localhost,IP:127.0.0.1"));
    }
    static void TearDownTestSuite() { s_certs.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(HostRoot()));
        ASSERT_TRUE(QDir().mkpath(RegistryDir()));
    }

    QString HostRoot() const { return m_dir.filePath("root"); }
    QString RegistryDir() const { return m_dir.filePath("registry"); }
    QString SystemHive() const { return RegistryDir() + "/HKEY_LOCAL_MACHINE.hive"; }

    bool StartReceiver(const QStringList& extra)
    {
        return m_receiver.start(m_dir.filePath("store"), QStringList{"--cert", s_certs->filePath("server.crt"), "--key",
                                                                     s_certs->filePath("server.key")}
                                                             + extra);
    }

    // A small, empty host root keeps the collection quick; `endpoints` empty leaves
    // the choice to the registry store.
    QProcessEnvironment Env(const QString& endpoints) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy",
                                 "VSO_LOGGING_OPTS", "CUPS_SERVER"})
            env.remove(name);
        env.insert("VSO_HOST_ROOT", HostRoot());
        env.insert("VSO_SYSTEM_LOG_DIR", m_dir.path());
        env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
        env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        env.insert("VSO_REGISTRY_DIR", RegistryDir());
        env.insert("VSO_REPORT_CA_FILE", s_certs->filePath("server.crt"));
        env.insert("VSO_REPORT_TIMEOUT_MS", kReportTimeoutMs);
        env.insert("VSO_CUPS_TIMEOUT_MS", "1000");
        if (endpoints.isEmpty())
            env.remove("VSO_REPORT_ENDPOINTS");
        else
            env.insert("VSO_REPORT_ENDPOINTS", endpoints);
        return env;
    }
    QString Endpoint() const { return QString("localhost:%1").arg(m_receiver.port()); }

    // `runLimitMs`: the watchdog of this run; it is killed after that long.
    SendRun Send(const QProcessEnvironment& env, const QStringList& extraArgs = {}, int runLimitMs = kRunLimitMs)
    {
        QFile::remove(LogPath());
        SendRun run;
        run.limitMs = runLimitMs;
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProgram(VSO_REPORT_BIN);
        p.setArguments(QStringList{"send", "-t", "5"} + extraArgs);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start();
        if (!p.waitForStarted(10000))
            return run;
        const qint64 pid = p.processId();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(runLimitMs);
        while (!p.waitForFinished(50)) {
            run.peakKb = std::max(run.peakKb, PeakKbOf(pid));
            run.out += p.readAll();
            // Such an open would wait for ever: no need to wait for the watchdog.
            run.waitedOnFifo = testsupport::OursWaitsOnAFifo();
            if (run.waitedOnFifo || std::chrono::steady_clock::now() > deadline) {
                p.kill();
                p.waitForFinished(10000);
                run.out += p.readAll();
                return run;
            }
        }
        run.out += p.readAll();
        run.finished = p.exitStatus() == QProcess::NormalExit;
        run.exitCode = p.exitCode();
        return run;
    }

    QString LogPath() const { return m_dir.filePath("vessora.log"); }
    QByteArray Log() const { return readFile(LogPath()); }

    static void ExpectBoundedFailure(const SendRun& run, const QByteArray& log, const char* logText)
    {
        ASSERT_FALSE(run.waitedOnFifo) << "waited in the open of a FIFO:\n" << run.out.right(3000).toStdString();
        ASSERT_TRUE(run.finished) << "still running after " << run.limitMs << " ms:\n" << run.out.right(3000).toStdString();
        EXPECT_EQ(run.exitCode, 9) << run.out.right(6000).toStdString();
        EXPECT_TRUE(log.contains(logText)) << "wanted: " << logText << "\n" << log.toStdString();
        EXPECT_FALSE(log.contains("successfully delivered")) << log.toStdString();
        EXPECT_LT(run.peakKb, kPeakLimitKb);
    }

    static std::unique_ptr<QTemporaryDir> s_certs;
    QTemporaryDir m_dir;
    Receiver m_receiver;
};

std::unique_ptr<QTemporaryDir> HostileReporter::s_certs;

// ------------------------------------------------------------------ servers

struct ServerCase {
    const char* name;
    QStringList receiverArgs;
    const char* log;
};

class HostileServers : public HostileReporter, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(HostileServers, EndInTimeWithoutTheAnswer)
{
    const ServerCase& c = GetParam();
    ASSERT_TRUE(StartReceiver(c.receiverArgs));
    const SendRun run = Send(Env(Endpoint()));
    ExpectBoundedFailure(run, Log(), c.log);
    RecordProperty("peak_kb", std::to_string(run.peakKb));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileServers,
    ::testing::Values(
        // 1 GiB that starts like a good answer.
        ServerCase{"HugeAnswer", {"--answer", "status=OK;id=big;", "--huge", "1073741824"}, "longer than 65536 bytes"},
        ServerCase{"TrickledBody", {"--answer", "status=OK;id=slow;", "--trickle-body", "0.05"},
                   "No complete answer within 1500 ms"},
        ServerCase{"TrickledHeaders", {"--trickle-headers", "0.05"}, "No complete answer within 1500 ms"},
        ServerCase{"NeverAnswers", {"--hang"}, "No complete answer within 1500 ms"}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// An answer built to look like log lines of our own stays inside one line, and no
// terminal control reaches the log or the console.
TEST_F(HostileReporter, AnswerCannotForgeLogLines)
{
    const QString forged = QString::fromLatin1(
        "status=FAIL\n08:00:00.000 F  /vso_report:1:1/ {OnRequestFinished @ CReporter.cpp:1} Statistic report was "
        "successfully delivered to Corvath Report server. Assigned report id is FORGED.\r\x1b[2J\x07;id=x\x1b]0;t\x07");

    // Qt may report the finished upload once or twice, so those lines are not counted.
    auto lineCount = [](const QByteArray& log) {
        return log.count('\n') - log.count("Sending done. Begin to wait response.\n");
    };
    ASSERT_TRUE(StartReceiver({"--answer", "status=FAIL;id=1"}));
    const SendRun plain = Send(Env(Endpoint()));
    ASSERT_TRUE(plain.finished);
    const QByteArray plainLog = Log();
    m_receiver.stop();

    ASSERT_TRUE(StartReceiver({"--answer", forged}));
    const SendRun run = Send(Env(Endpoint()));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 9);
    const QByteArray log = Log();
    EXPECT_EQ(lineCount(log), lineCount(plainLog)) << log.toStdString() << "\n----- plain answer:\n" << plainLog.toStdString();
    for (const QByteArray& line : log.split('\n')) {
        EXPECT_FALSE(line.startsWith("08:00:00.000 F  /vso_report:1:1/")) << line.toStdString();
        if (line.contains("FORGED")) {
            EXPECT_TRUE(line.contains("Report server returns error status=FAIL\\n08:00:00.000")) << line.toStdString();
        }
    }
    for (const char control : {'\x1b', '\x07'}) {
        EXPECT_FALSE(log.contains(control)) << int(control);
        EXPECT_FALSE(run.out.contains(control)) << int(control);
    }
}

// A proxy that answers CONNECT with 200 or with 407 and then sends header lines
// without end: `vso_report send -x` fails at once with the reason, long before its
// time-out, and its peak memory stays near that of a report delivered through a
// good proxy by the same build.
TEST_F(HostileReporter, FloodingProxyEndsTheUploadAtOnce)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=via-proxy;"}));
    Proxy good;
    ASSERT_TRUE(good.start(m_dir.filePath("good.log")));
    Proxy flood200;
    ASSERT_TRUE(flood200.start(m_dir.filePath("flood200.log"), {"--flood", "200"}));
    Proxy flood407;
    ASSERT_TRUE(flood407.start(m_dir.filePath("flood407.log"), {"--flood", "407"}));
    constexpr int kTimeoutMs = 20000;

    struct Case {
        const char* name;
        Proxy* proxy;
    };
    const Case cases[] = {{"good proxy", &good}, {"200 then headers", &flood200}, {"407 then headers", &flood407}};
    qint64 normalPeakKb = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = Env(Endpoint());
        env.insert("VSO_REPORT_TIMEOUT_MS", QString::number(kTimeoutMs));
        env.insert("https_proxy", QString("http://127.0.0.1:%1").arg(c.proxy->port()));
        env.insert("http_proxy", QString("http://127.0.0.1:%1").arg(c.proxy->port()));
        const SendRun run = Send(env, {"-x"});
        const QByteArray log = Log();
        RecordProperty(std::string(c.name) + " peak_kb", std::to_string(run.peakKb));
        ASSERT_TRUE(run.finished) << run.out.right(3000).toStdString();
        EXPECT_TRUE(c.proxy->log().contains("CONNECT 127.0.0.1:" + QString::number(m_receiver.port())))
            << c.proxy->log().toStdString();
        if (c.proxy == &good) {
            EXPECT_EQ(run.exitCode, 0) << run.out.right(6000).toStdString();
            EXPECT_TRUE(log.contains("Assigned report id is via-proxy.")) << log.toStdString();
            normalPeakKb = run.peakKb;
            continue;
        }
        const char* const reason = "The proxy's answer is longer than 65536 bytes before its body";
        ExpectBoundedFailure(run, log, reason);
        // From the upload's start to the reason, by the program's own clock: the time-out
        // alone would take 20 s.
        const qint64 uploadMs = LoggedMsBetween(log, kUploadStarts, reason);
        RecordProperty(std::string(c.name) + " upload ms", std::to_string(uploadMs));
        EXPECT_GE(uploadMs, 0) << log.toStdString();
        EXPECT_LT(uploadMs, kTimeoutMs / 2) << log.toStdString();
        EXPECT_LT(run.peakKb, normalPeakKb + 32 * 1024) << "a delivered report peaked at " << normalPeakKb << " kB";
    }
    EXPECT_EQ(m_receiver.requests().size(), 1);
}

// A proxy that refuses the CONNECT: with 407 and a body that never ends, sent as
// fast as it is read (a huge length or chunks without end), or with 403. No
// credentials can be offered, so the run ends at the proxy's answer, long before
// its time limit, and its line names the proxy's answer as the proxy's.
TEST_F(HostileReporter, RefusedConnectEndsAtTheProxysAnswer)
{
    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=never"}));
    constexpr int kTimeoutMs = 4000;
    struct Case {
        const char* name;
        QStringList proxyArgs;
        QString line;  // %1: the proxy's host and port
    };
    const QString asked = "Proxy returned error 9 : The proxy %1 answered CONNECT with 407 Proxy Authentication "
                          "Required: no credentials can be offered";
    const Case cases[] = {
        {"407, endless body of a huge length", {"--refuse-connect", "407", "--endless-body", "length"}, asked},
        {"407, endless chunks", {"--refuse-connect", "407", "--endless-body", "chunked"}, asked},
        {"403", {"--refuse-connect", "403"},
         "Proxy returned error 1 : The proxy %1 refused the tunnel to the report server: 403 Forbidden"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proxy proxy;
        ASSERT_TRUE(proxy.start(m_dir.filePath(QString("proxy%1.log").arg(n++)), c.proxyArgs));
        QProcessEnvironment env = Env(Endpoint());
        env.insert("VSO_REPORT_TIMEOUT_MS", QString::number(kTimeoutMs));
        env.insert("https_proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));
        const SendRun run = Send(env, {"-x"});
        const QString proxyText = QString("127.0.0.1:%1").arg(proxy.port());
        const QByteArray line = c.line.arg(proxyText).toUtf8();
        ExpectBoundedFailure(run, Log(), line.constData());
        // From the upload's start to the proxy's line, by the program's own clock.
        const qint64 uploadMs = LoggedMsBetween(Log(), kUploadStarts, line);
        RecordProperty(std::string(c.name) + " upload ms", std::to_string(uploadMs));
        EXPECT_GE(uploadMs, 0) << Log().toStdString();
        EXPECT_LT(uploadMs, kTimeoutMs) << Log().toStdString();
        EXPECT_TRUE(proxy.log().contains("CONNECT 127.0.0.1:" + QString::number(m_receiver.port())))
            << proxy.log().toStdString();
        // At the proxy's answer: its line, not the time limit's "No progress".
        EXPECT_FALSE(Log().contains("No progress")) << Log().toStdString();
        EXPECT_FALSE(Log().contains("Report server returned error")) << Log().toStdString();
    }
    EXPECT_TRUE(m_receiver.requests().isEmpty());
}

// Socket inodes of a process, and those of them that listen for TCP connections.
struct SocketScan {
    int sockets = 0;
    int listening = 0;
};

SocketScan ScanSockets(qint64 pid)
{
    SocketScan scan;
    QSet<QByteArray> inodes;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDir).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        const QByteArray target = QFile::encodeName(QFile::symLinkTarget(fdDir + "/" + fd));
        if (target.startsWith("/proc/") || target.isEmpty()) {
            char buf[256] = {};
            const QByteArray link = QFile::encodeName(fdDir + "/" + fd);
            const ssize_t n = readlink(link.constData(), buf, sizeof buf - 1);
            if (n > 0 && QByteArray(buf, int(n)).startsWith("socket:["))
                inodes.insert(QByteArray(buf + 8, int(n) - 9));
        }
    }
    scan.sockets = int(inodes.size());
    for (const char* table : {"tcp", "tcp6"}) {
        const QByteArray text = readFile(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(table));
        for (const QByteArray& line : text.split('\n').mid(1)) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() > 9 && f.at(3) == "0A" && inodes.contains(f.at(9)))
                ++scan.listening;
        }
    }
    return scan;
}

// While `vso_report send -x` uploads through a proxy (to a server that never answers),
// the program holds its connection and no socket that listens.
TEST_F(HostileReporter, ProxiedSendOpensNoListeningSocket)
{
    ASSERT_TRUE(StartReceiver({"--hang"}));
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    QProcessEnvironment env = Env(Endpoint());
    env.insert("VSO_REPORT_TIMEOUT_MS", "4000");
    env.insert("https_proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProgram(VSO_REPORT_BIN);
    p.setArguments({"send", "-t", "5", "-x"});
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start();
    ASSERT_TRUE(p.waitForStarted(10000));
    SocketScan most;
    int listening = 0;
    while (!p.waitForFinished(20)) {
        const SocketScan scan = ScanSockets(p.processId());
        most.sockets = std::max(most.sockets, scan.sockets);
        listening = std::max(listening, scan.listening);
    }
    const QByteArray out = p.readAll();
    EXPECT_EQ(p.exitCode(), 9) << out.toStdString();
    EXPECT_TRUE(out.contains("No complete answer within 4000 ms")) << out.toStdString();
    EXPECT_GE(most.sockets, 1) << "the upload's own connection was never seen";
    EXPECT_EQ(listening, 0);
    EXPECT_TRUE(proxy.log().contains("CONNECT 127.0.0.1:" + QString::number(m_receiver.port()))) << proxy.log().toStdString();
    EXPECT_EQ(m_receiver.requests().size(), 1);
}

// A report server that floods one part of its answer without end (TLS, directly and
// inside a proxy's CONNECT tunnel): `vso_report send` ends with the reason once it
// has read little more than the bound, long before its time limit, and its peak
// memory stays within a few tens of MB of that of a report delivered over the same
// road by the same build. Under the address
// sanitizer a delivered report's own peak differs by up to about 15 MB from run to
// run (freed memory waits in its quarantine), so the allowance is twice that; a
// flood held in memory grows by hundreds of MB.
TEST_F(HostileReporter, AnswerFloodsEndTheRunWithinAFewMegabytesOfAGoodOne)
{
    constexpr int kTimeoutMs = 60000;
    constexpr qint64 kAllowanceKb = 32 * 1024;
    const char* const head = "The report server's answer is longer than 65536 bytes before its body";
    struct Flood {
        const char* kind;
        const char* reason;
    };
    const Flood floods[] = {
        {"header-lines", head},
        {"header-line", head},
        {"status-line", head},
        {"chunk-size", "The report server's answer has a chunk size of more than 16 hex digits"},
        {"chunk-extension", "The report server's answer has a chunk extension longer than 65536 bytes"},
        {"chunks", "The server's answer is longer than 65536 bytes"},
        {"trailers", "The report server's answer has a trailer longer than 65536 bytes"},
        {"trailer-line", "The report server's answer has a trailer line longer than 4093 bytes"},
    };
    Proxy proxy;
    ASSERT_TRUE(proxy.start(m_dir.filePath("proxy.log")));
    int n = 0;
    for (const bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "through the proxy" : "direct");
        // `floodSent`: what a flooding report server sent until the client closed,
        // read while it still runs.
        auto run = [&](const QStringList& receiverArgs, SendRun* sent, qint64* floodSent) {
            Receiver receiver;
            const QString store = m_dir.filePath("store" + QString::number(n++));
            ASSERT_TRUE(receiver.start(store,
                                       QStringList{"--cert", s_certs->filePath("server.crt"), "--key",
                                                   s_certs->filePath("server.key")}
                                           + receiverArgs));
            QProcessEnvironment env = Env(QString("localhost:%1").arg(receiver.port()));
            env.insert("VSO_REPORT_TIMEOUT_MS", QString::number(kTimeoutMs));
            if (viaProxy)
                env.insert("https_proxy", QString("http://127.0.0.1:%1").arg(proxy.port()));
            *sent = Send(env, viaProxy ? QStringList{"-x"} : QStringList{});
            EXPECT_EQ(receiver.requests().size(), 1);
            if (floodSent)
                *floodSent = FloodBytesSent(store);
        };
        SendRun good;
        run({"--answer", "status=OK;id=good;"}, &good, nullptr);
        ASSERT_EQ(good.exitCode, 0) << good.out.right(4000).toStdString();
        RecordProperty(std::string(viaProxy ? "proxy" : "direct") + "_good_peak_kb", std::to_string(good.peakKb));
        for (const Flood& f : floods) {
            SCOPED_TRACE(f.kind);
            SendRun flooded;
            qint64 floodSent = -1;
            run({"--flood", f.kind}, &flooded, &floodSent);
            RecordProperty(std::string(viaProxy ? "proxy_" : "direct_") + f.kind + "_peak_kb",
                           std::to_string(flooded.peakKb));
            const QByteArray log = Log();
            ExpectBoundedFailure(flooded, log, f.reason);
            // The bound ended it, not the clock: what the report server sent until the
            // close, by its own count, is the bound and the buffers on the way, not the
            // hundreds of MiB a read on to the time-out takes.
            EXPECT_GE(LoggedMsBetween(log, kUploadStarts, f.reason), 0) << log.toStdString();
            ASSERT_GE(floodSent, 0) << "the report server never saw the client close";
            EXPECT_LT(floodSent, 32ll << 20) << "bytes the report server sent before the client closed";
            EXPECT_LT(flooded.peakKb, good.peakKb + kAllowanceKb) << "a delivered report peaked at " << good.peakKb << " kB";
        }
    }
}

// ------------------------------------------------------------------ files

// Every host fact file, and the registry store, replaced by a FIFO or by /dev/zero.
class HostileFacts : public HostileReporter, public ::testing::WithParamInterface<bool> {};

TEST_P(HostileFacts, AreSkippedAndNamed)
{
    const bool fifo = GetParam();
    const QStringList facts = {
        "/proc/cpuinfo", "/proc/meminfo", "/etc/os-release", "/proc/4242/stat", "/sys/block/sda/size",
        "/sys/bus/pci/devices/0000:00:01.0/class", "/sys/bus/pci/devices/0000:00:01.0/vendor", "/proc/asound/pcm",
        "/sys/class/net/eth0/address",
    };
    QStringList paths;
    for (const QString& fact : facts)
        paths << HostRoot() + fact;
    paths << SystemHive();
    // The disk has hardware behind it, so the disk walk reads its size.
    ASSERT_TRUE(QDir().mkpath(HostRoot() + "/sys/devices/pci0000:00/0000:00:01.0/host0/target0:0:0/0:0:0:0"));
    ASSERT_TRUE(QDir().mkpath(HostRoot() + "/sys/block/sda"));
    ASSERT_TRUE(QFile::link(HostRoot() + "/sys/devices/pci0000:00/0000:00:01.0/host0/target0:0:0/0:0:0:0",
                            HostRoot() + "/sys/block/sda/device"));
    // So is the network link, so the adapter list reads its address.
    ASSERT_TRUE(QDir().mkpath(HostRoot() + "/sys/class/net/eth0"));
    ASSERT_TRUE(QFile::link(HostRoot() + "/sys/devices/pci0000:00/0000:00:01.0",
                            HostRoot() + "/sys/class/net/eth0/device"));
    for (const char* attr : {"type", "ifindex"}) {
        QFile f(HostRoot() + "/sys/class/net/eth0/" + attr);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(attr[0] == 't' ? "1\n" : "2\n");
    }
    for (const QString& path : paths) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        const QByteArray native = QFile::encodeName(path);
        if (fifo)
            ASSERT_EQ(mkfifo(native.constData(), 0600), 0) << native.constData();
        else
            ASSERT_EQ(symlink("/dev/zero", native.constData()), 0) << native.constData();
    }

    const SendRun run = Send(Env(QString()));
    const QByteArray log = Log();
    ExpectBoundedFailure(run, log, "Report server endpoints not read: the registry store");
    for (const QString& path : paths) {
        // The store is opened without following links: a link there is named as one.
        const char* why = !fifo && path == SystemHive() ? "it is a symbolic link" : "it is not a regular file";
        EXPECT_TRUE(log.contains(("File '" + path + "' is skipped: " + why + ".").toUtf8())) << path.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFacts, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fifo" : "DevZero"; });

// Disk nodes that are no disks (a FIFO nobody writes to, /dev/zero, a folder), the
// FIFO's partition mounted: the report is delivered without waiting in the FIFO's
// open, with the one real disk, and the log names each node left out.
TEST_F(HostileReporter, DiskNodesThatAreNoDisksDoNotHoldUpTheReport)
{
    const QString root = HostRoot();
    auto mkdir = [&](const QString& rel) { return QDir().mkpath(root + "/" + rel); };
    auto write = [&](const QString& rel, const QByteArray& text) {
        QFile f(root + "/" + rel);
        return QDir().mkpath(QFileInfo(f).path()) && f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    for (const char* name : {"sda", "sdb", "sdc", "sdd"}) {
        ASSERT_TRUE(write(QString("sys/block/%1/size").arg(name), "2048\n"));
        ASSERT_TRUE(mkdir(QString("sys/block/%1/device").arg(name)));
    }
    ASSERT_TRUE(write("dev/sda", QByteArray(2048 * 512, '\0')));
    const QByteArray fifo = QFile::encodeName(root + "/dev/sdb");
    ASSERT_EQ(0, mkfifo(fifo.constData(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", QFile::encodeName(root + "/dev/sdc").constData()));
    ASSERT_TRUE(mkdir("dev/sdd"));
    ASSERT_TRUE(write("sys/block/sdb/sdb1/partition", "1\n"));
    ASSERT_TRUE(mkdir("sys/dev/block"));
    ASSERT_EQ(0, symlink("../../block/sdb/sdb1", QFile::encodeName(root + "/sys/dev/block/8:17").constData()));
    ASSERT_TRUE(write("proc/self/mountinfo", "30 1 8:17 / " + QFile::encodeName(m_dir.path()) + " rw - ext4 /dev/sdb1 rw\n"));

    ASSERT_TRUE(StartReceiver({"--answer", "status=OK;id=odd-disks;"}));
    const SendRun run = Send(Env(Endpoint()));
    // A run seen waiting in the FIFO's open is killed there.
    ASSERT_FALSE(run.waitedOnFifo) << run.out.right(3000).toStdString();
    ASSERT_TRUE(run.finished) << run.out.right(3000).toStdString();
    EXPECT_EQ(0, run.exitCode) << run.out.right(6000).toStdString();
    const QByteArray log = Log();
    EXPECT_TRUE(log.contains("successfully delivered")) << log.toStdString();
    EXPECT_TRUE(log.contains("Disk '" + QFile::encodeName(root) + "/dev/sdb' is left out: it is a FIFO or a socket, not a disk."))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Disk '" + QFile::encodeName(root) + "/dev/sdc' is left out: it is a character device, not a disk."))
        << log.toStdString();
    ASSERT_EQ(1, m_receiver.requests().size());
    const QByteArray xml = m_receiver.request(0).xml;
    EXPECT_TRUE(xml.contains(QFile::encodeName(root) + "/dev/sda")) << xml.left(4000).toStdString();
    for (const char* node : {"/dev/sdb", "/dev/sdc", "/dev/sdd"})
        EXPECT_FALSE(xml.contains(QFile::encodeName(root) + node)) << node;
}

struct StoreCase {
    const char* name;
    QByteArray hive;
    mode_t mode;
    uid_t owner;
    const char* log;
};

class HostileStores : public HostileReporter, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(HostileStores, AreNotUsedAndSaySo)
{
    const StoreCase& c = GetParam();
    if (c.owner != 0 && geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    QFile hive(SystemHive());
    ASSERT_TRUE(hive.open(QIODevice::WriteOnly));
    hive.write(c.hive);
    hive.close();
    const QByteArray native = QFile::encodeName(SystemHive());
    ASSERT_EQ(chmod(native.constData(), c.mode), 0);
    ASSERT_EQ(chown(native.constData(), c.owner, c.owner), 0);

    const SendRun run = Send(Env(QString()));
    const QByteArray log = Log();
    ExpectBoundedFailure(run, log, c.log);
    EXPECT_FALSE(log.contains("no report server endpoint is configured")) << log.toStdString();
}

QByteArray HiveWithEndpoints(const QByteArray& keyLine)
{
    return "VESSORA-REGISTRY 1\n" + keyLine
           + "\n[Software\\Vessora\\Report]\n\"ReportServerEndpoints\" = sz \"127.0.0.1:1%00\"\nEND\n";
}

QByteArray DeepKey(int depth)
{
    QByteArray line = "[";
    for (int i = 0; i < depth; ++i)
        line += i ? "\\k" : "k";
    return line + "]";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileStores,
    ::testing::Values(StoreCase{"DeepKey", HiveWithEndpoints(DeepKey(500000)), 0600, 0, "is damaged"},
                      StoreCase{"LongName", HiveWithEndpoints("[" + QByteArray(256, 'n') + "]"), 0600, 0, "is damaged"},
                      StoreCase{"ForeignOwner", HiveWithEndpoints("[a]"), 0666, 12345,
                                "is not trusted (owned by another user, or writable by group or others)"},
                      StoreCase{"WritableByAll", HiveWithEndpoints("[a]"), 0666, 0, "is not trusted"}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// A print service that takes the connection and never answers costs a second, not minutes.
TEST_F(HostileReporter, SilentPrintServiceIsGivenUp)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);  // connections complete in the backlog and are never served
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    QProcessEnvironment env = Env(",");
    env.insert("CUPS_SERVER", QString("127.0.0.1:%1").arg(ntohs(addr.sin_port)));
    const SendRun run = Send(env);
    close(listener);
    const QByteArray log = Log();
    ExpectBoundedFailure(run, log, "The print service did not answer within 1000 ms; no printers are listed.");
}

} // namespace
