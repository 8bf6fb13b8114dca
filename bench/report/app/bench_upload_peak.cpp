// The whole program's peak memory against the size of its request body: `vso_report
// send -d FILE` run as a child against tools/report_receiver.py on loopback, with
// data files of growing size. Each run prints its peak resident memory, the body's
// size and their ratio; the body held once gives a ratio near 1 for a large file.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The defaults describe a run that did not take place: when the spawn fails, exitCode stays -1 and
// the caller counts the run as a failure.
struct Run {
    int exitCode = -1;
    long maxRssKb = 0;
    qint64 bodyBytes = 0;
};

// Owns the Python receiver process for the length of one benchmark run. port() is useful only
// after start() has returned true; until then it gives 0.
class Receiver {
public:
    bool start(const QString& store, const QString& cert, const QString& key)
    {
        m_store = store;
        m_process.setProgram("/usr/bin/python3");
        m_process.setArguments({VSO_SOURCE_DIR "/tools/report_receiver.py", "--store", store, "--answer",
                                "status=OK;id=1", "--cert", cert, "--key", key});
        // Only stderr is forwarded to the console. Stdout stays a pipe, because the port number is
        // read from it below.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        // Data may arrive before the line is complete, so the wait goes on until a whole line can
        // be read; 10 seconds without new output ends the start as failed.
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(10000))
                return false;
        // toInt() gives 0 for text that is not a number, so a message in place of the port also
        // makes start() return false.
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }
    ~Receiver()
    {
        // The child is waited for after the kill, so that it has ended before the QProcess member
        // is destroyed.
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    int port() const { return m_port; }
    // The body of the last request stored, by its size on disk.
    qint64 lastBodySize() const
    {
        // "Last" means last by name, so this relies on the request directories sorting in the
        // order in which they were stored.
        const QStringList names = QDir(m_store).entryList({"req-*"}, QDir::Dirs, QDir::Name);
        return names.isEmpty() ? 0 : QFile(m_store + "/" + names.last() + "/body.bin").size();
    }

private:
    QProcess m_process;
    QString m_store;
    int m_port = 0;
};

// A self-signed certificate for 127.0.0.1, made with openssl.
bool MakeCertificate(const QTemporaryDir& dir)
{
    QProcess p;
    p.start("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                                 dir.filePath("server.key"), "-out", dir.filePath("server.crt"), "-subj",
                                 "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"});
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

// `vso_report send -t 1 -d data` over HTTPS to the receiver; its peak from wait4.
Run SendOnce(const QTemporaryDir& dir, int port, const QString& data)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With a proxy set in the caller's environment, the request could go there instead of straight
    // to the receiver on loopback.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy"})
        env.remove(name);
    env.insert("VSO_SYSTEM_LOG_DIR", dir.path());
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("VSO_REGISTRY_DIR", dir.filePath("registry"));
    env.insert("VSO_HOST_ROOT", dir.filePath("root"));
    env.insert("VSO_REPORT_ENDPOINTS", QString("127.0.0.1:%1").arg(port));
    env.insert("VSO_REPORT_CA_FILE", dir.filePath("server.crt"));
    // Under the sanitizer, freed memory is given back at once, as without it.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":quarantine_size_mb=0:detect_leaks=0");
    std::vector<std::string> text;
    for (const QString& name : env.keys())
        text.push_back((name + "=" + env.value(name)).toStdString());
    // The pointers refer to the strings' own buffers, so they are taken only once the list is
    // complete: growing the vector could move the strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv takes pointers to non-const characters, so each argument gets a named string that
    // outlives the spawn call.
    std::string bin = VSO_REPORT_BIN, send = "send", t = "-t", one = "1", d = "-d", file = data.toStdString();
    char* argv[] = {bin.data(), send.data(), t.data(), one.data(), d.data(), file.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid = -1;
    // posix_spawn returns the error number itself and 0 on success, so errno is not consulted.
    const int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child alone. RUSAGE_CHILDREN would give the largest peak
    // among the children waited for so far, openssl and earlier uploads included.
    wait4(pid, &status, 0, &usage);
    // A child ended by a signal has no exit status; it is given -1, so the caller treats it as not
    // delivered.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKb = usage.ru_maxrss;
    return run;
}

// Writes a text file of exactly `bytes` bytes and returns its path, or an empty string if it
// cannot be opened. Zero bytes gives an empty file.
QString WriteData(const QTemporaryDir& dir, qint64 bytes)
{
    const QString path = dir.filePath(QString("data-%1.txt").arg(bytes));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    const QByteArray line = "statistic line with some text and numbers 1234567890\n";
    QByteArray block;
    while (block.size() < (1 << 20))
        block += line;
    // The block is whole lines and slightly over 1 MiB: 19785 lines of 53 bytes, 1048605 in all.
    // The last write is cut to fit: for 50 MiB, 49 full blocks are followed by 1047155 bytes.
    for (qint64 written = 0; written < bytes; written += block.size())
        f.write(block.constData(), std::min<qint64>(block.size(), bytes - written));
    return path;
}

void BM_UploadPeak(benchmark::State& state)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("root"));
    // Declared after the directory, so it is destroyed first: the receiver has stopped before its
    // store is removed.
    Receiver receiver;
    if (!MakeCertificate(dir) || !receiver.start(dir.filePath("store"), dir.filePath("server.crt"), dir.filePath("server.key"))) {
        state.SkipWithError("the receiver did not start");
        return;
    }
    // The benchmark's argument is in MiB, hence the shift by 20.
    const QString data = WriteData(dir, state.range(0) << 20);
    Run run;
    for (auto _ : state) {
        run = SendOnce(dir, receiver.port(), data);
        if (run.exitCode != 0) {
            state.SkipWithError("the report was not delivered");
            return;
        }
    }
    const qint64 body = receiver.lastBodySize();
    const double peakMiB = run.maxRssKb / 1024.0;
    const double bodyMiB = body / 1048576.0;
    // The first run (no data) is what the program needs without a body.
    static double s_basePeakMiB = -1;
    if (s_basePeakMiB < 0)
        s_basePeakMiB = peakMiB;
    state.counters["peak_MiB"] = peakMiB;
    state.counters["body_MiB"] = bodyMiB;
    state.counters["peak_per_body"] = peakMiB / bodyMiB;
    std::printf("data %lld MiB: body %.1f MiB, peak %.1f MiB, peak/body %.2f, (peak - peak without data)/body %.2f\n",
                static_cast<long long>(state.range(0)), bodyMiB, peakMiB, peakMiB / bodyMiB,
                (peakMiB - s_basePeakMiB) / bodyMiB);
    std::fflush(stdout);
}
// Argument 0 has to stay first, since its peak becomes the base that is subtracted for the larger
// sizes. One iteration means one upload per size.
BENCHMARK(BM_UploadPeak)->Arg(0)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
