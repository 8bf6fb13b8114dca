/*
 * Builds disk files for the tests and inspects them by plain system calls and outside tools, so a
 * result can be compared with something the library did not produce. A test usually makes a
 * TempFolder, creates a file in it with MakeSparseFile, partitions it through RunTool and then
 * checks the library against RawRead or SfdiskJson. The helpers report failure through their
 * return values, such as false, -1 or an empty vector, so callers have to check them. LogCapture
 * and ScopedSyscalls install a hook when built and remove it when destroyed, which ties their
 * effect to a scope.
 */
#pragma once
// Shared pieces of the disk-image tests: temporary folders, sparse files, the
// partitioning tools as independent oracles, raw file access and a log capture.
#include "FileSyscalls.h"
#include "Logging.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace ditest {

// Typed as 64-bit so that products such as 3 * TiB are not worked out in int.
inline constexpr uint64_t KiB = 1024;
inline constexpr uint64_t MiB = 1024 * KiB;
inline constexpr uint64_t GiB = 1024 * MiB;
inline constexpr uint64_t TiB = 1024 * GiB;

// Searches PATH first and then the system directories, because an ordinary user's PATH often lacks
// the sbin ones. The result is empty when the tool is in neither.
inline QString FindTool(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// A partitioning tool the setup script installs: missing under root (where CI
// runs, after the setup) is a broken set-up and fails; elsewhere the test skips.
#define VSO_REQUIRE_TOOL(name)                                                              \
    do {                                                                                    \
        if (::ditest::FindTool(name).isEmpty()) {                                           \
            if (::geteuid() == 0)                                                           \
                FAIL() << name << " is not installed (tools/setup.sh deps installs it)";    \
            GTEST_SKIP() << name << " not installed (not root: tools/setup.sh deps was not run)"; \
        }                                                                                   \
    } while (0)

struct ToolResult {
    // Stays -1 when the tool is missing or does not start, and is set to -1 when it crashes, so a
    // check for 0 covers these cases too.
    int m_ExitCode = -1;
    QByteArray m_Out;
    QByteArray m_Err;
};

// Runs a tool by its absolute path with an argument vector (no shell).
inline ToolResult RunTool(const QString& name, const QStringList& args, const QByteArray& input = QByteArray())
{
    ToolResult result;
    const QString program = FindTool(name);
    if (program.isEmpty())
        return result;
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return result;
    if (!input.isEmpty())
        process.write(input);
    // Closed even without input: a tool that reads its standard input to the end, as sfdisk does
    // with a script, would otherwise wait for more.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    result.m_ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.m_Out = process.readAllStandardOutput();
    result.m_Err = process.readAllStandardError();
    return result;
}

inline bool MakeSparseFile(const QString& path, uint64_t bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Growing an empty file this way leaves a hole that reads as zeros and takes up almost no
    // space, which is what makes a 3 TiB disk practical.
    const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    return ok;
}

// Gives the apparent size, holes included. A file that cannot be examined gives 0, just like an
// empty one.
inline uint64_t FileSize(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Bytes of a file (or device) read without the library.
inline std::vector<uint8_t> RawRead(const QString& path, uint64_t offset, size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t got = ::pread(fd, data.data(), bytes, static_cast<off_t>(offset));
    ::close(fd);
    // All or nothing: a read that runs past the end of the file gives an empty vector, never a
    // shortened one.
    if (got != static_cast<ssize_t>(bytes))
        return {};
    return data;
}

inline bool RawWrite(const QString& path, uint64_t offset, const void* data, size_t bytes)
{
    // Neither creates nor truncates: the file must exist already, and the bytes around the written
    // range stay as they are.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t put = ::pwrite(fd, data, bytes, static_cast<off_t>(offset));
    ::close(fd);
    return put == static_cast<ssize_t>(bytes);
}

inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> data(bytes);
    // The standard fixes this generator's sequence, so the same seed gives the same bytes on every
    // run and a failure can be repeated.
    std::mt19937 random(seed);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(random());
    return data;
}

// A path that cannot be examined also gives false.
inline bool IsTmpfs(const QString& path)
{
    struct statfs fs;
    return ::statfs(QFile::encodeName(path).constData(), &fs) == 0 && fs.f_type == 0x01021994;
}

// A temporary folder that goes away with the test.
class TempFolder {
public:
    // The X characters are replaced by random ones, so tests running side by side get separate
    // folders. A base picks the file system to work on. Creation can fail, which Valid reports.
    explicit TempFolder(const QString& base = QString())
        : m_Dir(base.isEmpty() ? QDir::tempPath() + "/vso-diskimage-XXXXXX" : base + "/vso-diskimage-XXXXXX")
    {
    }
    bool Valid() const { return m_Dir.isValid(); }
    QString Path() const { return m_Dir.path(); }
    // Just builds the path; nothing is created.
    QString File(const QString& name) const { return m_Dir.filePath(name); }

private:
    QTemporaryDir m_Dir;
};

// The lines the logger writes while it lives.
class LogCapture {
public:
    LogCapture()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        // Emptied before the callback is set, so lines left by an earlier capture do not count for
        // this one.
        Lines().clear();
        SetLogCallback(&LogCapture::Collect);
    }
    // Clears the callback instead of restoring an earlier one, and the line list is shared, so
    // captures must not overlap.
    ~LogCapture() { SetLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy and leaves the list as it is, so Contains and Count can be called repeatedly
    // on the same lines. They search the copy without holding the lock.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Lines();
    }
    bool Contains(const std::string& text)
    {
        for (const std::string& line : Take()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    // Counts matching lines, not matches: a line with the text twice adds one.
    size_t Count(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& line : Take()) {
            if (line.find(text) != std::string::npos)
                ++n;
        }
        return n;
    }

private:
    // Static because the logger takes a plain function, which is why the lines and the mutex are
    // static as well. The text is copied, so the logger may reuse its buffer.
    static void Collect(const char* line)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().emplace_back(line);
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
};

// Puts a set of system calls in place for the life of the object.
class ScopedSyscalls {
public:
    // The caller keeps ownership, and the object passed in must outlive this one. Nested scopes
    // work because each puts back the set it found.
    explicit ScopedSyscalls(CFileSyscalls* calls) : m_pPrevious(SetFileSyscalls(calls)) {}
    ~ScopedSyscalls() { SetFileSyscalls(m_pPrevious); }
    ScopedSyscalls(const ScopedSyscalls&) = delete;
    ScopedSyscalls& operator=(const ScopedSyscalls&) = delete;

private:
    CFileSyscalls* m_pPrevious;
};

// One partition as `sfdisk --json` lists it.
struct OraclePartition {
    // Start and size are in sectors, as sfdisk prints them.
    uint64_t m_Start = 0;
    uint64_t m_Size = 0;
    QString m_Type;  // hex type byte for MBR ("83"), GUID text for GPT
    QString m_Name;
    bool m_bBootable = false;
};

struct OracleTable {
    QString m_Label;  // "dos" or "gpt"
    std::vector<OraclePartition> m_Partitions;
};

// A failed run gives an empty label and no partitions. Keys that a table type does not have, such
// as a name on a DOS partition, end up as empty or false.
inline OracleTable SfdiskJson(const QString& image, const QStringList& options = {})
{
    OracleTable table;
    const ToolResult run = RunTool("sfdisk", options + QStringList{"--json", image});
    if (run.m_ExitCode != 0)
        return table;
    const QJsonObject root = QJsonDocument::fromJson(run.m_Out).object().value("partitiontable").toObject();
    table.m_Label = root.value("label").toString();
    for (const QJsonValue& value : root.value("partitions").toArray()) {
        const QJsonObject p = value.toObject();
        OraclePartition partition;
        // Read as double because toInt would not hold sector numbers past 32 bits, such as
        // 4303355904. A double is exact up to 2^53.
        partition.m_Start = static_cast<uint64_t>(p.value("start").toDouble());
        partition.m_Size = static_cast<uint64_t>(p.value("size").toDouble());
        partition.m_Type = p.value("type").toString();
        partition.m_Name = p.value("name").toString();
        partition.m_bBootable = p.value("bootable").toBool();
        table.m_Partitions.push_back(partition);
    }
    return table;
}

} // namespace ditest
