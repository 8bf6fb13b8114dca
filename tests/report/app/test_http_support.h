#pragma once
// What the upload tests share: the application object, the loopback test servers
// (tools/report_receiver.py, tools/test_proxy.py), certificates made with openssl,
// captured log lines and a wait for one finished request.
#include <gtest/gtest.h>

#include "CHttpClient.h"
#include "Logging.h"
#include "OpenSslAtExit.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace uploadtest {

inline constexpr char kPython[] = "/usr/bin/python3";
inline constexpr char kOpenssl[] = "/usr/bin/openssl";

inline QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "upload_test";
    static char* argv[] = {name, nullptr};
    // As in the program: the last test's network thread may still be ending at exit.
    [[maybe_unused]] static const bool skipped = (SkipOpenSslExitCleanup(), true);
    static QCoreApplication instance(argc, argv);
    return instance;
}

inline QString toolPath(const char* name)
{
    return QStringLiteral(VSO_SOURCE_DIR "/tools/") + QString::fromLatin1(name);
}

// A python server that prints its port first; killed when this goes away.
class ScriptServer {
public:
    ScriptServer() = default;
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    ~ScriptServer() { stop(); }

    bool start(const QString& script, const QStringList& args)
    {
        m_process.setProgram(QString::fromLatin1(kPython));
        m_process.setArguments(QStringList{script} + args);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    quint16 port() const { return static_cast<quint16>(m_port); }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    int m_port = 0;
};

// One request as tools/report_receiver.py stored it.
struct StoredRequest {
    bool present = false;
    QByteArray head;  // request line and headers
    QByteArray body;
    QByteArray product, version, xml;
    QByteArray result;  // "ok" or "error: ..."

    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    QByteArray requestLine() const { return head.left(head.indexOf('\r')); }
};

// Milliseconds between the first log line holding `from` and the first after it
// holding `to`, by the program's own time stamps (HH:MM:SS.mmm); -1 when either is missing.
inline qint64 LoggedMsBetween(const QByteArray& log, const QByteArray& from, const QByteArray& to)
{
    auto stamp = [](const QByteArray& line) -> qint64 {
        const QList<QByteArray> hms = line.left(12).split(':');
        if (line.size() < 12 || line.at(8) != '.' || hms.size() != 3)
            return -1;
        const QList<QByteArray> sms = hms.at(2).split('.');
        return ((hms.at(0).toLongLong() * 60 + hms.at(1).toLongLong()) * 60 + sms.value(0).toLongLong()) * 1000
            + sms.value(1).toLongLong();
    };
    qint64 start = -1;
    for (const QByteArray& line : log.split('\n')) {
        if (start < 0 && line.contains(from))
            start = stamp(line);
        else if (start >= 0 && line.contains(to)) {
            const qint64 end = stamp(line);
            if (end < 0)
                return -1;
            return end >= start ? end - start : end + 24 * 3600 * 1000 - start;
        }
    }
    return -1;
}

// The upload's start, as the program logs it.
inline constexpr char kUploadStarts[] = "Try to send stat report...";

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What the report server, started with --flood and its store at `store`, sent
// until the client closed, by its own count; -1 when it never saw the close.
inline qint64 FloodBytesSent(const QString& store)
{
    const QString file = store + "/flood.sent";
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(file) && waited.elapsed() < 60000)
        QThread::msleep(10);
    const QByteArray sent = readFile(file).trimmed();
    return sent.isEmpty() ? -1 : sent.toLongLong();
}


class Receiver : public ScriptServer {
public:
    // `extra`: --answer, --http-status, --hang, --cert/--key, --bind, --flood.
    bool start(const QString& storeDir, const QStringList& extra = {})
    {
        m_store = storeDir;
        return ScriptServer::start(toolPath("report_receiver.py"), QStringList{"--store", storeDir} + extra);
    }
    QStringList requests() const
    {
        return QDir(m_store).entryList(QStringList{"req-*"}, QDir::Dirs, QDir::Name);
    }
    QString requestDir(int index) const
    {
        const QStringList names = requests();
        return index < names.size() ? m_store + "/" + names.at(index) : QString();
    }
    StoredRequest request(int index) const
    {
        StoredRequest r;
        const QStringList names = requests();
        if (index >= names.size())
            return r;
        const QString dir = m_store + "/" + names.at(index) + "/";
        r.present = true;
        r.head = readFile(dir + "request.txt");
        r.body = readFile(dir + "body.bin");
        r.product = readFile(dir + "product.bin");
        r.version = readFile(dir + "version.bin");
        r.xml = readFile(dir + "xml.bin");
        r.result = readFile(dir + "result.txt");
        return r;
    }

private:
    QString m_store;
};

class Proxy : public ScriptServer {
public:
    bool start(const QString& logFile, const QStringList& extra = {})
    {
        m_log = logFile;
        return ScriptServer::start(toolPath("test_proxy.py"), QStringList{"--log", logFile} + extra);
    }
    QString log() const { return QString::fromUtf8(readFile(m_log)); }

private:
    QString m_log;
};

// Runs `/usr/bin/openssl` with `args`; true on exit code 0.
inline bool openssl(const QStringList& args)
{
    QProcess p;
    p.setProgram(QString::fromLatin1(kOpenssl));
    p.setArguments(args);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start();
    if (!p.waitForFinished(60000))
        return false;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "openssl failed: " << p.readAll().toStdString();
        return false;
    }
    return true;
}

// A self-signed server certificate; `san` like "DNS:localhost,IP:127.0.0.1".
inline bool makeSelfSigned(const QString& dir, const QString& name, const QString& cn, const QString& san)
{
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                    dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-subj", "/CN=" + cn,
                    "-addext", "subjectAltName=" + san});
}

// Log lines written while this lives.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        SetLogCallback(&LogCapture::collect);
    }
    ~LogCapture() { SetLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    int count(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        for (const std::string& l : lines())
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::string s;
        for (const std::string& l : lines())
            s += l + "\n";
        return s;
    }

private:
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static void collect(const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
    }
};

// Every requestFinished of a client, in order.
struct Finished {
    int id;
    bool error;
};

class FinishedLog : public QObject {
public:
    explicit FinishedLog(CHttpClient* http) : m_pHttp(http)
    {
        QObject::connect(http, &CHttpClient::requestFinished, this,
                         [this](int id, bool error) { m_list.push_back({id, error}); });
    }
    bool has(int id) const
    {
        for (const Finished& f : m_list)
            if (f.id == id)
                return true;
        return false;
    }
    bool errorOf(int id) const
    {
        for (const Finished& f : m_list)
            if (f.id == id)
                return f.error;
        return false;
    }
    const std::vector<Finished>& list() const { return m_list; }

    // Runs the event loop until `id` has finished (or a generous safety limit passes).
    bool waitFor(int id, int limitMs = 60000)
    {
        if (has(id))
            return true;
        QEventLoop loop;
        QObject::connect(m_pHttp, &CHttpClient::requestFinished, &loop, [&loop, id](int finished, bool) {
            if (finished == id)
                loop.quit();
        });
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
        return has(id);
    }

private:
    CHttpClient* m_pHttp;
    std::vector<Finished> m_list;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv(name, value.toLocal8Bit().constData(), 1);
    }
    ~ScopedEnv()
    {
        if (m_hadOld)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_hadOld = false;
};

} // namespace uploadtest
