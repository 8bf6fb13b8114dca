/*
 * Gives the collector tests a throwaway host tree and a record of the log lines. Both helpers work
 * through process-wide state, the VSO_HOST_ROOT variable and the log callback, set in the
 * constructor and undone in the destructor, so a test keeps them as locals around the code it
 * runs.
 */
#pragma once
// Shared helpers of the collector tests: a fixture host tree pointed at by
// VSO_HOST_ROOT, and the log lines written while a test runs.
#include "Logging.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace hostinfotest {

// A small host tree in a temporary folder; the host root while it lives.
class FixtureHost {
public:
    FixtureHost()
    {
        // The old value is copied into a string because the pointer from getenv may not survive
        // the setenv below.
        const char* old = std::getenv("VSO_HOST_ROOT");
        m_hadOld = old != nullptr;
        if (m_hadOld)
            m_old = old;
        setenv("VSO_HOST_ROOT", qPrintable(m_dir.path()), 1);
    }
    // The variable is restored first; the folder goes afterwards, when m_dir is destroyed.
    ~FixtureHost()
    {
        if (m_hadOld)
            setenv("VSO_HOST_ROOT", m_old.c_str(), 1);
        else
            unsetenv("VSO_HOST_ROOT");
    }
    FixtureHost(const FixtureHost&) = delete;
    FixtureHost& operator=(const FixtureHost&) = delete;

    QString Path(const QString& rel) const { return m_dir.path() + QLatin1Char('/') + rel; }
    void Write(const QString& rel, const QByteArray& content) const
    {
        const QString path = Path(rel);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // ASSERT_TRUE needs a void function and leaves only this one, so the calling test runs on
        // after a failure.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
        file.write(content);
    }
    void Mkdir(const QString& rel) const { QDir().mkpath(Path(rel)); }

private:
    QTemporaryDir m_dir;
    bool m_hadOld = false;
    std::string m_old;
};

class LogCapture {
public:
    LogCapture()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().clear();
        SetLogCallback(&LogCapture::Collect);
    }
    // The callback is cleared, not restored, so captures must not be nested.
    ~LogCapture() { SetLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Counts lines that hold the text, not occurrences within a line.
    size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        size_t n = 0;
        for (const std::string& line : Lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool Contains(const std::string& text) { return Count(text) != 0; }

private:
    // Static because the callback is a plain function pointer, which is why the lines and their
    // mutex are static too.
    static void Collect(const char* line)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().emplace_back(line);
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
};

} // namespace hostinfotest
