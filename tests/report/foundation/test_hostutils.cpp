/*
 * Checks the HostUtils helpers against both the running system and made-up machines. A test that
 * needs a particular machine builds its proc, sys, dev or etc files in the temporary folder and
 * points VSO_HOST_ROOT there before the call; others query the host itself. The fixture captures
 * log lines from the start of each test, so a test can state which messages a call leaves, or that
 * it leaves none. TearDown removes the callback and both VSO settings, so one test's machine is
 * not seen by the next. Tests that need root, access lists or loop devices skip where the host
 * does not offer them.
 */
#include "HostUtils.h"
#include "Logging.h"
#include "platform/lasterror/LastError.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/FifoWatchdog.h"
#include "support/LogLines.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::CaptureLine;
using testsupport::g_lines;

// Gives the messages logged under HostUtils since SetUp. They add up over a test, so an expected
// list covers all the calls made so far.
std::vector<std::string> Messages() { return testsupport::MessagesOf("HostUtils"); }

class HostUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The user's folders are moved into the temporary one, so a helper that looks there does
        // not depend on the account running the tests.
        setenv("HOME", qPrintable(m_dir.path() + "/home"), 1);
        setenv("XDG_DATA_HOME", qPrintable(m_dir.path() + "/home/.local/share"), 1);
        // Lines captured by an earlier test are dropped before the callback is set again.
        g_lines.clear();
        SetLogCallback(CaptureLine);
    }
    void TearDown() override
    {
        SetLogCallback(nullptr);
        unsetenv("VSO_HOST_ROOT");
        unsetenv("VSO_MAC_VENDOR_PREFIX");
    }

    QString Path(const QString& name) const { return m_dir.path() + "/" + name; }

    // A file of `size` bytes that takes no space.
    QString SparseFile(const QString& name, off_t size) const
    {
        const QString path = Path(name);
        // ftruncate sets the length without writing data, so the image sizes below cost next to no
        // disk space. O_TRUNC lets a test reuse one name for several sizes.
        const int fd = open(qPrintable(path), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, size));
        close(fd);
        return path;
    }

    // Creates the parent folders first, so a fixture tree can be written in any order. A failed
    // assertion ends only this helper; the calling test goes on.
    void WriteFile(const QString& relPath, const QByteArray& content) const
    {
        const QString path = Path(relPath);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(content.size(), f.write(content));
    }

    QTemporaryDir m_dir;
};

// ---- paths and file systems ----

TEST_F(HostUtilsTest, DevicePathIsTheWin32DevicePrefixExactly)
{
    // The prefix is two backslashes, a dot and a backslash, and it is enough by itself. Forward
    // slashes, a question mark in place of the dot, or a missing last backslash make it an
    // ordinary path.
    const std::pair<const char*, bool> cases[] = {
        {"\\\\.\\PhysicalDrive0", true}, {"\\\\.\\", true},  {"\\\\?\\C:\\x", false}, {"//./sda", false},
        {"\\\\.", false},                {"\\\\.//x", false}, {"", false},             {"/dev/sda", false},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(want, HostUtils::IsDevicePath(path)) << path;
}

// The accepted sizes run from 1474560 bytes, which is 2880 sectors of 512, up to and including
// 1475584, which is 1024 bytes more. One byte outside either end is refused, and so is twice the
// size.
TEST_F(HostUtilsTest, FloppyImageSizeBoundaries)
{
    const std::pair<off_t, bool> cases[] = {
        {0, false}, {1474559, false}, {1474560, true}, {1475000, true}, {1475584, true}, {1475585, false},
        {2949120, false},
    };
    for (const auto& [size, want] : cases)
        EXPECT_EQ(want, HostUtils::IsFloppyImageSize(SparseFile("floppy.img", size))) << size;
    EXPECT_FALSE(HostUtils::IsFloppyImageSize(Path("missing.img")));
}

TEST_F(HostUtilsTest, FreeSpaceIsThatOfTheFilesDirectory)
{
    // f_bavail counts the blocks open to ordinary users in units of f_frsize, so the product is in
    // bytes. It leaves out the blocks reserved for root.
    auto avail = [this] {
        struct statvfs st;
        EXPECT_EQ(0, statvfs(qPrintable(m_dir.path()), &st));
        return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    };
    // Other writers may change it meanwhile; the answer lies between the two readings.
    const int64_t before = avail();
    // The file does not exist yet, so the answer can only come from its folder. This is the
    // question a save asks before it writes.
    const qint64 got = HostUtils::GetFreeSpaceByName(Path("not-yet-written.xml"));
    const int64_t after = avail();
    // Allows 16 MiB on either side for writers whose changes fall between the three readings.
    const int64_t slack = 16 << 20;
    EXPECT_GE(got, std::min(before, after) - slack);
    EXPECT_LE(got, std::max(before, after) + slack);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(HostUtilsTest, NetworkPathsAnswerThirtyTwoGibibytes)
{
    // 34359738368 is 32 times 2 to the 30th. Two leading slashes or backslashes are enough for a
    // network path, even with no server name behind them.
    for (const char* path : {"//server/share/file", "\\\\server\\share\\file", "//", "\\\\"})
        EXPECT_EQ(Q_INT64_C(34359738368), HostUtils::GetFreeSpaceByName(path)) << path;
    EXPECT_TRUE(Messages().empty());
}

TEST_F(HostUtilsTest, FreeSpaceOfAMissingDirectoryFailsWithTheSystemError)
{
    const QString path = Path("no/such/dir/file.xml");
    EXPECT_EQ(-1, HostUtils::GetFreeSpaceByName(path));
    // Read straight after the call, because later calls may replace the last error. The log line
    // gives the same number in hexadecimal.
    const uint32_t err = platform::GetLastError();
    EXPECT_NE(0u, err);
    const std::vector<std::string> want = {"Failed to GetDiskFreeSpaceEx " + path.toStdString() + " " +
                                           QString::number(err, 16).toStdString()};
    EXPECT_EQ(want, Messages());
}

TEST_F(HostUtilsTest, LinuxFileSystemsAreOfTypeOtherWithoutSizeLimit)
{
    // The image path lies in folders that do not exist, and still gets an answer without a log
    // line. A limit of -1 stands for no known limit.
    for (const QString& path : {m_dir.path(), Path("new/dir/image.hdd"), QString("/proc"), QString("/proc/self/stat")}) {
        EXPECT_EQ(HostUtils::FS_OTHER, HostUtils::GetFSType(path)) << path.toStdString();
        EXPECT_EQ(-1, HostUtils::GetMaxFileSize(path)) << path.toStdString();
    }
    EXPECT_TRUE(Messages().empty());

    EXPECT_EQ(HostUtils::FS_OTHER, HostUtils::GetFSType(QString()));
    ASSERT_EQ(1u, Messages().size());
    // The two blanks after "for" are where the empty path was put in. Only the start is compared,
    // as the error number follows.
    EXPECT_EQ(0u, Messages()[0].find("getFullPathName for  failed "));
}

// ---- open files ----

TEST_F(HostUtilsTest, FileSizeAboveFourGibibytesUsesTheHighPart)
{
    const int fd = open(qPrintable(Path("big.hdd")), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // The first size does not fit in 32 bits: its high part is 1 and its low part 1073741947. The
    // second has a low part of 0, so losing the high part would give an empty file. The sizes fall
    // from round to round, so shrinking is covered too.
    const quint64 sizes[] = {Q_UINT64_C(5368709120) + 123, Q_UINT64_C(4294967296), 10, 0};
    for (quint64 size : sizes) {
        ASSERT_TRUE(HostUtils::SetFileSize(fd, size)) << size;
        EXPECT_EQ(size, HostUtils::GetOpenFileSize(fd));
        EXPECT_EQ(static_cast<off_t>(size), lseek(fd, 0, SEEK_CUR));  // the file pointer stays at the end
        struct stat st;
        ASSERT_EQ(0, stat(qPrintable(Path("big.hdd")), &st));
        EXPECT_EQ(static_cast<off_t>(size), st.st_size);
    }
    close(fd);
}

TEST_F(HostUtilsTest, FileSizeFailuresAreReported)
{
    // An invalid handle answers size 0, the same as an empty file. A caller who must tell the two
    // apart has to look at the last error.
    EXPECT_EQ(0u, HostUtils::GetOpenFileSize(HostUtils::INVALID_FILE_HANDLE));
    EXPECT_FALSE(HostUtils::SetFileSize(HostUtils::INVALID_FILE_HANDLE, 10));

    // A closed descriptor: the size cannot be read, and the reason is kept.
    const int closed = open(qPrintable(SparseFile("f", 4096)), O_RDONLY);
    ASSERT_GE(closed, 0);
    close(closed);
    // Cleared beforehand, so a value other than 0 afterwards must come from this call. Nothing is
    // opened in between that could be given the closed descriptor's number.
    platform::SetLastError(0);
    EXPECT_EQ(0u, HostUtils::GetOpenFileSize(closed));
    EXPECT_NE(0u, platform::GetLastError());

    const int readOnly = open(qPrintable(Path("f")), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    // The descriptor was opened for reading only, so the system refuses to resize it. The size
    // read afterwards shows that the file kept its 4096 bytes.
    EXPECT_FALSE(HostUtils::SetFileSize(readOnly, 100));
    EXPECT_NE(0, HostUtils::GetLastSystemError());
    EXPECT_EQ(4096u, HostUtils::GetOpenFileSize(readOnly));
    // As a signed 64-bit offset this size would be -1, which is no valid length.
    EXPECT_FALSE(HostUtils::SetFileSize(readOnly, Q_UINT64_C(0xFFFFFFFFFFFFFFFF)));
    close(readOnly);
}

TEST_F(HostUtilsTest, FlushFileNeedsAnOpenFile)
{
    EXPECT_FALSE(HostUtils::FlushFile(nullptr));
    QFile file(Path("flushed.txt"));
    // The QFile object exists but has not been opened, so there is no descriptor to flush.
    EXPECT_FALSE(HostUtils::FlushFile(&file));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(5, file.write("hello"));
    EXPECT_TRUE(HostUtils::FlushFile(&file));
    // A second QFile reads while the first is still open, so the bytes must already have left the
    // first one's buffer.
    QFile reader(Path("flushed.txt"));
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray("hello"), reader.readAll());
}

// ---- access rights ----

// An access list in the kernel's xattr form: version 2, then (tag, perm, id) entries.
QByteArray AclValue(const std::vector<std::array<uint32_t, 3>>& entries)
{
    QByteArray v;
    // Appends the low bytes of x, lowest first, the order this attribute uses whatever the host:
    // put(2, 4) gives 02 00 00 00. Each entry takes 2 + 2 + 4 = 8 bytes.
    auto put = [&v](uint32_t x, int bytes) {
        for (int i = 0; i < bytes; ++i)
            v.append(static_cast<char>((x >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return v;
}

// An absent attribute gives an empty array, which is how a test sees that a list was taken away.
// The buffer is ample: five entries need 4 + 5 * 8 = 44 bytes.
QByteArray ReadXattr(const QString& path, const char* name)
{
    char buf[1024];
    const ssize_t n = getxattr(qPrintable(path), name, buf, sizeof buf);
    return n < 0 ? QByteArray() : QByteArray(buf, static_cast<qsizetype>(n));
}

// The mask keeps the set-user-id, set-group-id and sticky bits along with the nine permission
// bits.
mode_t ModeOf(const QString& path)
{
    struct stat st;
    EXPECT_EQ(0, stat(qPrintable(path), &st));
    return st.st_mode & 07777;
}

TEST_F(HostUtilsTest, AccessRightsCopyTheMode)
{
    const QString from = SparseFile("from", 1);
    const QString to = SparseFile("to", 1);
    for (mode_t mode : {0640u, 0600u, 0755u, 0444u, 0000u, 02750u}) {
        // The target starts each round at 0666, a mode not among the cases, so an equal mode
        // afterwards must come from the copy.
        ASSERT_EQ(0, chmod(qPrintable(to), 0666));
        ASSERT_EQ(0, chmod(qPrintable(from), mode));
        EXPECT_EQ(0, HostUtils::CopyAccessRights(from, to)) << std::oct << mode;
        EXPECT_EQ(mode, ModeOf(to)) << std::oct << mode;
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(HostUtilsTest, AccessRightsCopyTheOwnerWhenRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the owner needs root";
    const QString from = SparseFile("from", 1);
    const QString to = SparseFile("to", 1);
    ASSERT_EQ(0, chown(qPrintable(from), 12345, 23456));
    // The mode is set after the owner because changing the owner of an executable file clears its
    // set-id bits. The copy has to keep to the same order.
    ASSERT_EQ(0, chmod(qPrintable(from), 04750));
    EXPECT_EQ(0, HostUtils::CopyAccessRights(from, to));
    struct stat st;
    ASSERT_EQ(0, stat(qPrintable(to), &st));
    EXPECT_EQ(12345u, st.st_uid);
    EXPECT_EQ(23456u, st.st_gid);
    EXPECT_EQ(04750u, st.st_mode & 07777);  // chown's clearing of set-id bits is undone
}

TEST_F(HostUtilsTest, AccessRightsCopyTheAccessList)
{
    // In the list below, 0xFFFFFFFF fills the id of entries that name no particular user or group;
    // only the second entry carries a real id.
    const QString from = SparseFile("from", 1);
    const QString to = SparseFile("to", 1);
    // owner rw, user 54321 r, group r, mask r, others none
    const QByteArray acl = AclValue({{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 54321}, {0x04, 4, 0xFFFFFFFF},
                                     {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}});
    // Setting the list also serves as the test for support: a file system without access lists
    // refuses it, and the test is skipped.
    if (setxattr(qPrintable(from), "system.posix_acl_access", acl.constData(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no POSIX access lists here: " << std::strerror(errno);

    EXPECT_EQ(0, HostUtils::CopyAccessRights(from, to));
    EXPECT_EQ(ReadXattr(from, "system.posix_acl_access"), ReadXattr(to, "system.posix_acl_access"));
    EXPECT_EQ(ModeOf(from), ModeOf(to));

    // Back the other way: a source without a list takes the target's away.
    const QString plain = SparseFile("plain", 1);
    // The target still has its list from the copy before, so copying only the mode bits would not
    // be enough here.
    EXPECT_EQ(0, HostUtils::CopyAccessRights(plain, to));
    EXPECT_EQ(QByteArray(), ReadXattr(to, "system.posix_acl_access"));
    EXPECT_EQ(ModeOf(plain), ModeOf(to));
}

TEST_F(HostUtilsTest, AccessRightsFailuresNameTheFile)
{
    const QString present = SparseFile("present", 1);
    const QString missing = Path("missing");

    EXPECT_EQ(VSO_ERR_FAILURE, HostUtils::CopyAccessRights(missing, present));
    // Each error is fetched before the next call can overwrite it. The first call fails on its
    // source and the second on its target, and the two log texts tell the sides apart.
    const uint32_t readErr = platform::GetLastError();
    EXPECT_EQ(VSO_ERR_FAILURE, HostUtils::CopyAccessRights(present, missing));
    const uint32_t writeErr = platform::GetLastError();
    EXPECT_NE(0u, readErr);
    EXPECT_NE(0u, writeErr);

    const std::vector<std::string> want = {
        "GetFileSecurity failed [" + std::to_string(readErr) + "] for " + missing.toStdString(),
        "SetFileSecurity failed [" + std::to_string(writeErr) + "] for " + missing.toStdString(),
    };
    EXPECT_EQ(want, Messages());
}

// ---- process list ----

struct FakeProcess {
    const char* pid;
    const char* stat;    // null: the process ended while the table was read
    const char* status;  // null: no status file
    const char* exe;     // null: no exe link (a kernel thread, or not ours to read)
};

// Builds a small proc tree and compares the whole table, so column widths, order and cutting are
// checked together.
TEST_F(HostUtilsTest, ProcessTableOfAFixtureTree)
{
    // The entries are out of order, while the table must be sorted by number. The exe link gives
    // the name before stat does, without its folder and " (deleted)". A name in brackets runs to
    // the last closing one, as in "my (odd) name". A terminal other than 0, such as bash's 34816,
    // makes the session name Console; otherwise the session number is repeated. The process
    // without a stat file is left out.
    const FakeProcess processes[] = {
        {"300", "300 (bash) S 1 300 300 34816 300 4194560", "Name:\tbash\nVmRSS:\t 1234567 kB\n",
         "/usr/bin/bash (deleted)"},
        {"42", "42 (my (odd) name) I 2 0 0 0 -1 69238880", "Name:\tkworker\n", nullptr},
        {"1", "1 (systemd) S 0 1 1 0 -1 4194560", "Name:\tsystemd\nVmSize:\t  999 kB\nVmRSS:\t   12345 kB\n",
         "/usr/lib/systemd/systemd"},
        {"5000", "5000 (short) S 1 4999 4999 0 -1 0", "VmRSS:\t999 kB\n",
         "/opt/a-very-long-program-name-exceeding-25.bin"},
        {"8", "8 (bad\nname) S 1 8 8 0 -1 0", nullptr, nullptr},
        {"7", nullptr, "VmRSS:\t1 kB\n", nullptr},
    };
    for (const FakeProcess& p : processes) {
        const QString dir = QString("root/proc/%1").arg(p.pid);
        ASSERT_TRUE(QDir().mkpath(Path(dir)));
        if (p.stat)
            WriteFile(dir + "/stat", p.stat);
        if (p.status)
            WriteFile(dir + "/status", p.status);
        if (p.exe) {
            // The link's target need not exist, as the name is taken from the text of the link.
            ASSERT_EQ(0, symlink(p.exe, qPrintable(Path(dir + "/exe"))));
        }
    }
    // Neither name is made up of digits alone, so neither folder may appear as a process.
    ASSERT_TRUE(QDir().mkpath(Path("root/proc/sys")));
    ASSERT_TRUE(QDir().mkpath(Path("root/proc/12ab")));
    WriteFile("root/proc/uptime", "1.0 1.0\n");
    setenv("VSO_HOST_ROOT", qPrintable(Path("root")), 1);

    // A line break in a name becomes a question mark, so it cannot split a row. The longest name
    // is cut to the 25 characters of its column, and a process with no memory figure shows 0 K.
    const QString want = "\n"
                         "Image Name                     PID Session Name        Session#    Mem Usage\n"
                         "========================= ======== ================ =========== ============\n"
                         "systemd                          1 1                          1     12,345 K\n"
                         "bad?name                         8 8                          8          0 K\n"
                         "my (odd) name                   42 0                          0          0 K\n"
                         "bash                           300 Console                  300  1,234,567 K\n"
                         "a-very-long-program-name-     5000 4999                    4999        999 K\n";
    EXPECT_EQ(want.toStdString(), HostUtils::GetAllProcesses().toStdString());
}

TEST_F(HostUtilsTest, ProcessTableWithoutAProcFolderIsEmpty)
{
    // The folder is not created, so this stands for a system without a process table. The result
    // has no header either.
    setenv("VSO_HOST_ROOT", qPrintable(Path("empty-root")), 1);
    EXPECT_EQ(QString(), HostUtils::GetAllProcesses());
}

TEST_F(HostUtilsTest, ProcessTableOfThisMachineListsThisProcess)
{
    const QStringList lines = HostUtils::GetAllProcesses().split('\n');
    // An empty line, the column titles and the rule come first, so more than three lines means
    // that at least one process is listed.
    ASSERT_GT(lines.size(), 3);
    EXPECT_EQ(QString(), lines[0]);
    EXPECT_TRUE(lines[1].startsWith("Image Name"));
    EXPECT_TRUE(lines[2].startsWith(QString(25, QLatin1Char('=')) + " ========"));
    bool found = false;
    for (const QString& line : lines) {
        // The name takes columns 0 to 24 and a blank follows, so the process number starts at 26
        // and is 8 wide. The title lines convert to 0, which is not this process's number.
        if (line.mid(26, 8).trimmed().toLongLong() == getpid()) {
            EXPECT_EQ(QString("test_hostutils"), line.left(25).trimmed());
            EXPECT_TRUE(line.endsWith(" K"));
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// ---- processor ----

TEST_F(HostUtilsTest, CpuidRegistersAgreeAcrossTheGetters)
{
    // eax carries the leaf number in and the highest basic leaf out. The others start at -1, so a
    // register that was not filled in would show up against the single getters.
    int eax = 0, ecx = -1, edx = -1, ebx = -1;
    HostUtils::Cpuid(&eax, &ecx, &edx, &ebx);
    EXPECT_GE(eax, 1);
    EXPECT_EQ(eax, HostUtils::GetCpuidEax(0));
    EXPECT_EQ(ebx, HostUtils::GetCpuidEbx(0));
    EXPECT_EQ(ecx, HostUtils::GetCpuidEcx(0));
    EXPECT_EQ(edx, HostUtils::GetCpuidEdx(0));
    // The processor spreads its vendor name over EBX, EDX and ECX in that order, four characters
    // each. The thirteenth byte stays 0 and ends the string.
    char vendor[13] = {};
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    EXPECT_EQ(12u, std::strlen(vendor));

    // Long mode: EDX bit 29 of leaf 0x80000001.
    EXPECT_NE(0, HostUtils::GetCpuidEdx(static_cast<int>(0x80000001u)) & (1 << 29));
    const int apic = HostUtils::GetApicId();
    // The number has to fit in one byte.
    EXPECT_GE(apic, 0);
    EXPECT_LE(apic, 255);
    EXPECT_NE(0u, HostUtils::ReadTimeStampCounter());
}

TEST_F(HostUtilsTest, CpuSpeedComesFromCpuinfo)
{
    // The speed is rounded to the nearest whole number, so 2399.6 gives 2400 and 3000.499 gives
    // 3000. The first processor's line counts, not the 800.0 of the second. Without a speed line
    // the answer is -1, the same as for a missing file.
    const std::pair<const char*, int> cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2399.6\n\nprocessor\t: 1\ncpu MHz\t\t: 800.0\n",
         2400},
        {"processor\t: 0\ncpu MHz\t\t: 3000.499\n", 3000},
        {"processor\t: 0\nvendor_id\t: ARM\n", -1},
    };
    for (const auto& [cpuinfo, want] : cases) {
        WriteFile("root/proc/cpuinfo", cpuinfo);
        setenv("VSO_HOST_ROOT", qPrintable(Path("root")), 1);
        EXPECT_EQ(want, HostUtils::GetCpuSpeedMHz()) << cpuinfo;
    }
    setenv("VSO_HOST_ROOT", qPrintable(Path("nowhere")), 1);
    EXPECT_EQ(-1, HostUtils::GetCpuSpeedMHz());
}

// ---- MAC addresses ----

TEST_F(HostUtilsTest, MacAddressesDifferAndNeverEndInTheLowestBlock)
{
    // With no vendor setting the address begins with the default 025653, followed by six
    // upper-case hex digits and no separators.
    static const QRegularExpression form("^025653[0-9A-F]{6}$");
    QString previous;
    for (int i = 0; i < 300000; ++i) {
        const QString mac = HostUtils::GenerateMacAddress();
        ASSERT_TRUE(form.match(mac).hasMatch()) << mac.toStdString();
        // Only neighbouring addresses are compared. The loop does not claim that all 300000 differ
        // from one another.
        ASSERT_NE(previous, mac);
        // Five zeros after the prefix would mean an address from 000000 to 00000F, the lowest
        // block of sixteen. The long run gives a generator that allowed them a chance to show it.
        ASSERT_FALSE(mac.mid(6, 5) == "00000") << mac.toStdString();
        previous = mac;
    }
}

TEST_F(HostUtilsTest, MacVendorPrefixIsASetting)
{
    // A setting must be exactly six hex digits, and lower case is raised to upper. The last three
    // cases have a letter outside hex, a seventh digit and colons; each falls back to the default
    // prefix and logs one line.
    const std::pair<const char*, const char*> cases[] = {
        {"A1B2C3", "A1B2C3"}, {"a1b2c3", "A1B2C3"}, {"001C42", "001C42"},
        {"XYZ123", "025653"}, {"0011223", "025653"}, {"00:11:22", "025653"},
    };
    for (const auto& [setting, prefix] : cases) {
        setenv("VSO_MAC_VENDOR_PREFIX", setting, 1);
        const QString mac = HostUtils::GenerateMacAddress();
        EXPECT_EQ(12, mac.size());
        EXPECT_EQ(QString(prefix), mac.left(6)) << setting;
    }
    EXPECT_EQ(3u, Messages().size());  // one per refused setting
}

// ---- environment ----

TEST_F(HostUtilsTest, EnvValueIsDecodedAsUtf8)
{
    // The literal is split before the e because the compiler would otherwise take it as a further
    // digit of \x9f.
    setenv("VSO_TEST_UTF8", "gr\xc3\xbc\xc3\x9f" "e", 1);
    EXPECT_EQ(QString::fromUtf8("grüße"), GetEnvValue("VSO_TEST_UTF8"));
    unsetenv("VSO_TEST_UNSET");
    EXPECT_EQ(QString(), GetEnvValue("VSO_TEST_UNSET"));
    EXPECT_EQ(QString(), GetEnvValue(QString()));
}

TEST_F(HostUtilsTest, EnvironmentReferencesAreReplacedPairwiseFromTheLeft)
{
    setenv("VSO_T_A", "alpha", 1);
    setenv("VSO_T_B", "beta", 1);
    setenv("VSO_T_EMPTY", "", 1);
    setenv("TEMP", "/tmp/t", 1);
    unsetenv("VSO_T_UNSET");
    // In the last case the first two percent signs form a pair around " of ", which names no
    // variable, so the text stays and the final sign has no partner. A reference to an unset or
    // empty variable stays as written, and its closing sign is used up: after %VSO_T_UNSET% the
    // next sign opens a new reference.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"50%", "50%"},
        {"%%", "%%"},
        {"a%%b%VSO_T_A%", "a%%b%VSO_T_A%"},
        {"%TEMP%\\file.txt", "/tmp/t\\file.txt"},
        {"%VSO_T_A%x%VSO_T_B%", "alphaxbeta"},
        {"%VSO_T_A%%VSO_T_B%", "alphabeta"},
        {"x%VSO_T_A%", "xalpha"},
        {"pre %VSO_T_A% mid %VSO_T_B% post", "pre alpha mid beta post"},
        {"%VSO_T_UNSET%/y", "%VSO_T_UNSET%/y"},
        {"%VSO_T_EMPTY%z", "%VSO_T_EMPTY%z"},
        {"%VSO_T_UNSET%%VSO_T_A%", "%VSO_T_UNSET%alpha"},
        {"%VSO_T_A%%", "alpha%"},
        {"50% of %VSO_T_A%", "50% of %VSO_T_A%"},
    };
    for (const auto& [in, want] : cases) {
        QString text = in;
        ExpandEnvironmentReferences(text);
        EXPECT_EQ(std::string(want), text.toStdString()) << in;
    }
}

// ---- host texts and partition free sizes ----

void WriteAt(const QString& path, const QByteArray& bytes)
{
    // The path is complete here, unlike in the fixture's WriteFile, and the parent folders are
    // made on the way.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

TEST_F(HostUtilsTest, MoreHostInfoNamesKernelSystemAndFirmware)
{
    const QString root = Path("host");
    setenv("VSO_HOST_ROOT", qPrintable(root), 1);
    WriteAt(root + "/etc/os-release", "PRETTY_NAME=\"Fixture Linux 12\"\n");
    WriteAt(root + "/sys/class/dmi/id/sys_vendor", "ACME Corp.\n");
    WriteAt(root + "/sys/class/dmi/id/product_name", "Box   9000\n");
    WriteAt(root + "/sys/class/dmi/id/bios_vendor", "ACME\n");
    WriteAt(root + "/sys/class/dmi/id/bios_version", "1.2.3\n");
    // The file contents end in line breaks, and the product name holds a run of blanks. The
    // expected lines show both tidied: "Box   9000" becomes "Box 9000".
    const QStringList lines = HostUtils::GetMoreHostInfo().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(4, lines.size()) << HostUtils::GetMoreHostInfo().toStdString();
    // Only the start is fixed, because the kernel's release depends on the machine running the
    // test.
    EXPECT_TRUE(lines[0].startsWith("Kernel: Linux ")) << lines[0].toStdString();
    EXPECT_EQ("Operating system: Fixture Linux 12", lines[1].toStdString());
    EXPECT_EQ("System: ACME Corp. Box 9000", lines[2].toStdString());
    EXPECT_EQ("BIOS: ACME 1.2.3", lines[3].toStdString());
    EXPECT_TRUE(Messages().empty());
}

TEST_F(HostUtilsTest, FuseMountsAreTypedByTheFileSystemTheyName)
{
    // For a FUSE mount the part after the dot decides. Plain fuseblk names no file system and so
    // counts as other, even though it may hold NTFS.
    const std::pair<const char*, int> cases[] = {
        {"fuseblk", HostUtils::FS_OTHER},         {"fuseblk.ntfs-3g", HostUtils::FS_NTFS},
        {"fuseblk.ntfs", HostUtils::FS_NTFS},     {"fuse.lowntfs-3g", HostUtils::FS_NTFS},
        {"fuseblk.exfat", HostUtils::FS_OTHER},   {"fuse.sshfs", HostUtils::FS_OTHER},
        {"ntfs3", HostUtils::FS_NTFS},            {"vfat", HostUtils::FS_FAT32},
        {"msdos", HostUtils::FS_FAT},             {"ext4", HostUtils::FS_OTHER},
    };
    for (const auto& [type, code] : cases)
        EXPECT_EQ(code, HostUtils::FsTypeOfMountType(type)) << type;
}

// A disk image's first sector: an MBR with one entry of `type`.
QByteArray BootSector(uint8_t type)
{
    QByteArray s(512, '\0');
    // The partition table starts at byte 446 and the type is byte 4 of an entry. The sector ends
    // in 55 AA, without which it would not count as a boot sector. Type 0xEE announces a GPT disk.
    s[446 + 4] = static_cast<char>(type);
    s[510] = static_cast<char>(0x55);
    s[511] = static_cast<char>(0xAA);
    return s;
}

// The same measure of free bytes as the helper is expected to give, taken from the mounted folder
// itself.
uint64_t Avail(const QString& dir)
{
    struct statvfs st;
    EXPECT_EQ(0, statvfs(qPrintable(dir), &st));
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The keys number partitions by the disk's table: from 1 on an MBR disk, so sda1 becomes sda:1,
// but from 0 on a GPT disk, so sdb2 becomes sdb:1. The unmounted sdb1 would have been sdb:0.
TEST_F(HostUtilsTest, FreeSpaceOfEveryMountedPartitionByItsSystemName)
{
    const QString root = Path("host");
    setenv("VSO_HOST_ROOT", qPrintable(root), 1);
    // sda: MBR, partition 1 mounted; sdb: GPT, its second entry mounted twice, the first not at all.
    WriteAt(root + "/dev/sda", BootSector(0x83));
    WriteAt(root + "/dev/sdb", BootSector(0xEE));
    WriteAt(root + "/sys/block/sda/sda1/partition", "1\n");
    WriteAt(root + "/sys/block/sdb/sdb1/partition", "1\n");
    WriteAt(root + "/sys/block/sdb/sdb2/partition", "2\n");
    WriteAt(root + "/sys/block/sdc/size", "0\n");  // a whole disk is no partition
    // As in the real sysfs, a link named by device number leads to the partition's folder, whose
    // parent is named after the disk. This is the path from a line of the mount table to a disk.
    QDir().mkpath(root + "/sys/dev/block");
    QFile::link("../../block/sda/sda1", root + "/sys/dev/block/8:1");
    QFile::link("../../block/sdb/sdb1", root + "/sys/dev/block/8:17");
    QFile::link("../../block/sdb/sdb2", root + "/sys/dev/block/8:18");
    QFile::link("../../block/sdc", root + "/sys/dev/block/8:32");
    const QString mntA = Path("mnt a"), mntB = Path("mntb");
    QDir().mkpath(mntA);
    QDir().mkpath(mntB);
    // The rows try different ways to go wrong: a device number without a link, a blank written as
    // \040, a second mount that shows only a subfolder, a whole disk, and a device field that is
    // no plain pair of numbers. Only the second and third rows may yield an entry.
    WriteAt(root + "/proc/self/mountinfo",
              "21 1 0:20 / /proc rw - proc proc rw\n"
              "30 1 8:1 / " + Path("mnt\\040a").toUtf8() + " rw - ext4 /dev/sda1 rw\n"
              "31 1 8:18 / " + mntB.toUtf8() + " rw - vfat /dev/sdb2 rw\n"
              "32 1 8:18 /sub /elsewhere rw - vfat /dev/sdb2 rw\n"
              "33 1 8:32 / " + mntB.toUtf8() + " rw - ext4 /dev/sdc rw\n"
              "34 1 ../8:1 / " + mntB.toUtf8() + " rw - ext4 /dev/sdc rw\n");
    const QMap<QString, qint64> map = HostUtils::GetPartitionsFreeSpace();
    // QMap keeps its keys sorted, so the order of the mount table does not matter here.
    ASSERT_EQ((QStringList{root + "/dev/sda:1", root + "/dev/sdb:1"}), map.keys());
    // Free space moves as others write; the two answers are the same volume's.
    EXPECT_NEAR(static_cast<double>(Avail(mntA)), static_cast<double>(map.value(root + "/dev/sda:1")), 64.0 * 1048576);
    EXPECT_NEAR(static_cast<double>(Avail(mntB)), static_cast<double>(map.value(root + "/dev/sdb:1")), 64.0 * 1048576);

    // No mount table: nothing is known.
    QFile::remove(root + "/proc/self/mountinfo");
    EXPECT_TRUE(HostUtils::GetPartitionsFreeSpace().isEmpty());
}

// Disk nodes that are no disks: a FIFO (reading its table would wait for a writer)
// and a link to /dev/zero (a table of zeros read from a character device). Their
// partitions are left out at once; the disk image beside them is listed.
TEST_F(HostUtilsTest, PartitionsOfDiskNodesThatAreNoDisksAreLeftOutAtOnce)
{
    const QString root = Path("host");
    setenv("VSO_HOST_ROOT", qPrintable(root), 1);
    // The real image comes first, so an empty result cannot pass as a correct omission of the
    // other two.
    WriteAt(root + "/dev/sda", BootSector(0x83));
    ASSERT_EQ(0, mkfifo(qPrintable(root + "/dev/sdb"), 0600));
    ASSERT_TRUE(QFile::link("/dev/zero", root + "/dev/sdc"));
    QDir().mkpath(root + "/sys/dev/block");
    QByteArray mountinfo;
    int minor = 1;
    for (const char* disk : {"sda", "sdb", "sdc"}) {
        const QString name = QLatin1String(disk);
        WriteAt(root + "/sys/block/" + name + "/" + name + "1/partition", "1\n");
        const QString devno = QStringLiteral("8:%1").arg(minor);
        QFile::link("../../block/" + name + "/" + name + "1", root + "/sys/dev/block/" + devno);
        const QString mnt = Path("mnt-" + name);
        QDir().mkpath(mnt);
        // The call with three strings fills its places in one pass, so a percent sign in the
        // folder's path would not be taken for a place marker.
        mountinfo += QStringLiteral("%1 1 %2 / %3 rw - ext4 /dev/%4 rw\n").arg(30 + minor).arg(devno, mnt, name + "1").toUtf8();
        minor += 16;
    }
    WriteAt(root + "/proc/self/mountinfo", mountinfo);
    // Should the FIFO's open wait for a writer, one comes after 5 s: the test fails, not hangs.
    testsupport::FifoWatchdog writer((root + "/dev/sdb").toStdString(), std::chrono::seconds(5));
    const QMap<QString, qint64> map = HostUtils::GetPartitionsFreeSpace();
    EXPECT_FALSE(writer.Stop()) << "the FIFO's open waited for a writer";
    // The keys are joined into one text, so an entry that should not be there is named in the
    // failure.
    EXPECT_EQ((root + "/dev/sda:1").toStdString(), QStringList(map.keys()).join(' ').toStdString());
}

// Runs a program without a shell and gives it 30 seconds. False covers a program that cannot be
// started, one that runs too long or crashes, and an exit code other than 0; the output parameter
// is then left alone.
bool RunTool(const QStringList& argv, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(argv[0], argv.mid(1));
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return false;
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    return true;
}

// A real partition on a loop device, mounted: needs root and loop devices.
TEST_F(HostUtilsTest, FreeSpaceOfAMountedLoopPartition)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const QString image = Path("disk.img");
    {
        QFile f(image);
        // resize only sets the length, so the 32 MiB image takes hardly any space. The surrounding
        // block closes the file before sfdisk opens it.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(32 * 1048576));
    }
    QProcess sfdisk;
    sfdisk.start("/usr/sbin/sfdisk", {"--quiet", image});
    ASSERT_TRUE(sfdisk.waitForStarted());
    // In sectors of 512 bytes the partition starts at 1 MiB and is 61440 * 512 = 31457280 bytes
    // long, which is 30 MiB.
    sfdisk.write("label: dos\nstart=2048, size=61440, type=83\n");
    // sfdisk reads its script until the end of input, so without this it would go on waiting.
    sfdisk.closeWriteChannel();
    ASSERT_TRUE(sfdisk.waitForFinished() && sfdisk.exitCode() == 0);
    QByteArray loop;
    if (!RunTool({"/sbin/losetup", "--find", "--show", "--partscan", image}, &loop))
        GTEST_SKIP() << "loop devices are not permitted here";
    const QString dev = QString::fromLatin1(loop);
    const QString mnt = Path("mnt");
    QDir().mkpath(mnt);
    // Without udev or devtmpfs no partition node appears: make one from the kernel's numbers.
    const QString name = dev.mid(dev.lastIndexOf('/') + 1);
    QString part = dev + "p1";
    QFile numbers("/sys/block/" + name + "/" + name + "p1/dev");
    // A node is made only if none has appeared and the kernel does list the partition. Its numbers
    // are read as major:minor, and the node is put in the test's own folder.
    if (!QFile::exists(part) && numbers.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> mm = numbers.readAll().trimmed().split(':');
        part = Path("part1");
        if (mm.size() != 2 || mknod(qPrintable(part), S_IFBLK | 0600, makedev(mm[0].toUInt(), mm[1].toUInt())) != 0)
            part.clear();
    }
    // No partition node (no partition scan here) and a refused mount are the
    // host's; a file system that cannot be made on our own partition is not.
    const bool hasPartition = !part.isEmpty() && QFile::exists(part);
    const bool made = hasPartition && RunTool({"/usr/sbin/mkfs.ext2", "-q", part});
    bool mounted = false;
    if (made && RunTool({"/bin/mount", part, mnt}))
        mounted = true;
    QMap<QString, qint64> map;
    if (mounted) {
        // The free space has to be read before the unmount, since only mounted partitions are
        // listed.
        map = HostUtils::GetPartitionsFreeSpace();
        RunTool({"/bin/umount", mnt});
    }
    // The device is detached before the outcome is judged. FAIL and GTEST_SKIP leave the function
    // at once and would otherwise keep the loop device in use.
    RunTool({"/sbin/losetup", "-d", dev});
    if (hasPartition && !made)
        FAIL() << "mkfs.ext2 failed on " << part.toStdString();
    if (!mounted)
        GTEST_SKIP() << (hasPartition ? "the loop partition could not be mounted" : "the loop device shows no partition");
    // The disk was given an MBR label, so its first partition carries the number 1. The key names
    // the loop device and not the node that was mounted.
    ASSERT_TRUE(map.contains(dev + ":1")) << QStringList(map.keys()).join(' ').toStdString();
    // A fresh 30 MiB ext2 volume: most of it free, none of it beyond its size.
    EXPECT_GT(map.value(dev + ":1"), 20LL * 1048576);
    EXPECT_LT(map.value(dev + ":1"), 30LL * 1048576);
}

// An empty list alone could mean that the host has no users, so the log line is what tells the
// caller that nothing was looked up.
TEST_F(HostUtilsTest, HostUsersAreNotListedAndSaySo)
{
    EXPECT_TRUE(HostUtils::GetAllHostUsers().isEmpty());
    const std::vector<std::string> want = {"For Windows get all host users is not implemented"};
    EXPECT_EQ(want, Messages());
}

} // namespace
