/*
 * Replaces the host's network state with files in a temporary folder and records the log lines
 * produced meanwhile. FixtureHost makes the folder and points VSO_HOST_ROOT at it until it is
 * destroyed; Link, Routes and Write then fill in the sysfs and procfs files. LogCapture installs a
 * callback that appends to one shared vector, so two captures must not overlap. Both undo their
 * settings in their destructors, so their scope decides how long the replacement lasts.
 */
#pragma once
// Helpers of the host-networking tests: a host tree with network links and
// routes pointed at by VSO_HOST_ROOT, scoped environment settings, executable
// scripts, and the log lines written while a test runs.
#include "Logging.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nettest {

// Sets an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : m_name(name)
    {
        // The old value is copied before setenv, which may invalidate the string getenv returned.
        // An empty optional means the variable was unset, which is not the same as set to an empty
        // text.
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, qPrintable(value), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

enum class LinkKind { Hardware, Virtual, Tap, Bridge };

// A host tree in a temporary folder; the host root while it lives.
class FixtureHost {
public:
    // Only the empty link folder exists at first; proc/net/route is absent until Routes writes it.
    FixtureHost() : m_root("VSO_HOST_ROOT", m_dir.path()) { QDir().mkpath(Path(QStringLiteral("sys/class/net"))); }

    QString Path(const QString& rel) const { return m_dir.path() + QLatin1Char('/') + rel; }
    void Write(const QString& rel, const QByteArray& content) const
    {
        const QString path = Path(rel);
        // Parent folders are made on demand and an existing file is truncated, so a test may
        // rewrite a link or the route table as often as it likes.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
        file.write(content);
    }
    void Link(const QString& name, int ifindex, const char* mac, LinkKind kind = LinkKind::Hardware,
              const char* alias = "", int type = 1) const
    {
        const QString base = QStringLiteral("sys/class/net/") + name + QLatin1Char('/');
        Write(base + QStringLiteral("type"), QByteArray::number(type) + '\n');
        Write(base + QStringLiteral("ifindex"), QByteArray::number(ifindex) + '\n');
        Write(base + QStringLiteral("address"), QByteArray(mac) + '\n');
        Write(base + QStringLiteral("flags"), "0x1003\n");
        Write(base + QStringLiteral("ifalias"), QByteArray(alias) + '\n');
        // The kinds differ only in what lies beside the common files: a device folder, a bridge
        // folder or a tun_flags file. A Virtual link has none of these.
        if (kind == LinkKind::Hardware)
            QDir().mkpath(Path(base + QStringLiteral("device")));
        if (kind == LinkKind::Bridge)
            QDir().mkpath(Path(base + QStringLiteral("bridge")));
        if (kind == LinkKind::Tap)
            Write(base + QStringLiteral("tun_flags"), "0x1002\n");
    }
    // Rows "iface destination metric" of the IPv4 route table, in table order.
    struct Route {
        const char* iface;
        const char* destination;  // as the kernel prints it
        unsigned metric;
    };
    void Routes(const std::vector<Route>& routes) const
    {
        QByteArray text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        // An empty vector leaves the header line alone, which is a readable table without routes.
        for (const Route& r : routes) {
            text += QByteArray(r.iface) + '\t' + r.destination + "\t0101A8C0\t0003\t0\t0\t" +
                    QByteArray::number(r.metric) + "\t00000000\t0\t0\t0\n";
        }
        Write(QStringLiteral("proc/net/route"), text);
    }

private:
    // Must stay declared before m_root, whose initializer needs this folder's path. Destruction
    // runs backwards, so the variable is restored before the folder is deleted.
    QTemporaryDir m_dir;
    ScopedEnv m_root;
};

// An executable shell script at `path`.
inline void WriteScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write("#!/bin/sh\n" + body);
    // Closing flushes the text and lets the script run: Linux refuses to execute a file that is
    // still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

inline QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The destructor removes the callback and does not bring back an earlier one. Collected lines stay
// until the next capture clears them.
class LogCapture {
public:
    LogCapture()
    {
        Lines().clear();
        SetLogCallback(&LogCapture::Collect);
    }
    ~LogCapture() { SetLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        // Counts lines, not occurrences: a line that holds the text twice adds one.
        for (const std::string& line : Lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool Contains(const std::string& text) const { return Count(text) != 0; }
    bool Empty() const { return Lines().empty(); }

private:
    static void Collect(const char* line) { Lines().emplace_back(line); }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
};

} // namespace nettest
