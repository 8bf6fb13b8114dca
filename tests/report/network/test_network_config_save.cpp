// The network configuration's save as the product makes it, in a program of
// its own under strace: the new text goes to a temporary, reaches the disk
// (fsync) before the rename over the file, and the rename reaches it through
// the folder's fsync. The file is never rewritten in place: a hard link to the
// old file keeps the old text. A save keeps the file's mode and owner, and one
// killed half-way leaves no temporary for good.
#include "report/network/NetModelTestSupport.h"

#include "support/SyscallHold.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace nettest;

constexpr const char kStrace[] = "/usr/bin/strace";

// One traced call: its name, the paths it names (an fd's path as strace -y
// shows it, or its quoted path arguments) and its result.
struct Call {
    std::string name;
    std::vector<std::string> paths;
    std::string flags;
    long long result = -1;
};

// Quoted strings in order, unescaped for the few escapes a path can hold.
std::vector<std::string> QuotedArgs(const std::string& args)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != '"')
            continue;
        std::string s;
        for (++i; i < args.size() && args[i] != '"'; ++i) {
            if (args[i] == '\\' && i + 1 < args.size())
                ++i;
            s += args[i];
        }
        out.push_back(s);
    }
    return out;
}

// Lines of `strace -f -y -qq`: "PID name(args) = result", calls that other
// threads interrupted come as "<unfinished ...>" and "<... name resumed>".
std::vector<Call> ParseTrace(const QByteArray& text)
{
    static const std::vector<std::string> byFd = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "fsync",
                                                  "fdatasync", "ftruncate", "sync_file_range", "close"};
    std::map<std::string, std::string> unfinished;
    std::vector<Call> calls;
    for (const QByteArray& raw : text.split('\n')) {
        std::string line = raw.toStdString();
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string pid = line.substr(0, space);
        line = line.substr(line.find_first_not_of(' ', space));
        const size_t cut = line.find(" <unfinished ...>");
        if (cut != std::string::npos) {
            unfinished[pid] = line.substr(0, cut);
            continue;
        }
        if (line.rfind("<... ", 0) == 0) {
            const size_t resumed = line.find(" resumed>");
            if (resumed == std::string::npos)
                continue;
            line = unfinished[pid] + line.substr(resumed + 9);
            unfinished.erase(pid);
        }
        // strace pads short calls: "fsync(3</tmp>)       = 0".
        const size_t open = line.find('(');
        const size_t equals = line.rfind(" = ");
        const size_t close = equals == std::string::npos ? std::string::npos : line.rfind(')', equals);
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        Call call;
        call.name = line.substr(0, open);
        const std::string args = line.substr(open + 1, close - open - 1);
        call.result = std::atoll(line.c_str() + equals + 3);
        if (std::find(byFd.begin(), byFd.end(), call.name) != byFd.end()) {
            const size_t lt = args.find('<');
            const size_t gt = args.find('>', lt);
            if (lt != std::string::npos && gt != std::string::npos && lt < args.find(','))
                call.paths.push_back(args.substr(lt + 1, gt - lt - 1));
        } else {
            call.paths = QuotedArgs(args);
            call.flags = args;
        }
        calls.push_back(call);
    }
    return calls;
}

bool IsWrite(const Call& c)
{
    return c.name.rfind("write", 0) == 0 || c.name.rfind("pwrite", 0) == 0;
}

bool IsSync(const Call& c)
{
    return c.name == "fsync" || c.name == "fdatasync";
}

bool Names(const Call& c, const std::string& path)
{
    return !c.paths.empty() && c.paths.front() == path;
}

struct Node {
    ino_t inode = 0;
    nlink_t links = 0;
};

Node NodeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {st.st_ino, st.st_nlink};
}

TEST(NetworkConfigSave, TemporarySyncedRenamedAndFolderSynced)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QString file = folder + QStringLiteral("/network.xml");
    const QString link = folder + QStringLiteral("/old-network.xml");
    const QByteArray old = ReadAll(DataFile("network_rich.xml"));
    ASSERT_FALSE(old.isEmpty());
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
    }
    ASSERT_EQ(0, ::link(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()));
    const Node before = NodeOf(file);
    ASSERT_EQ(2u, before.links);

    const QString trace = dir.filePath(QStringLiteral("trace.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VESSORA_CONFIG_DIR"), folder);
    // The leak check stops the process with ptrace, which strace holds already.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    QProcess save;
    save.setProcessEnvironment(env);
    save.setProcessChannelMode(QProcess::MergedChannels);
    save.start(QString::fromLatin1(kStrace),
               {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-y"), QStringLiteral("-s"),
                QStringLiteral("4096"), QStringLiteral("-o"), trace, QStringLiteral("-e"),
                QStringLiteral("trace=openat,open,creat,close,write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,"
                               "sync_file_range,ftruncate,truncate,rename,renameat,renameat2"),
                QStringLiteral(VSO_NETCFG_SAVE), QStringLiteral("Saved \u00e9 here")});
    ASSERT_TRUE(save.waitForFinished(120000)) << "strace or the save did not end";
    const QByteArray output = save.readAll();
    ASSERT_EQ(QProcess::NormalExit, save.exitStatus());
    ASSERT_EQ(0, save.exitCode()) << output.toStdString();

    // The new text is in the file, the old one is still under the link.
    const QByteArray now = ReadAll(file);
    EXPECT_TRUE(now.contains("<Description>Saved \xc3\xa9 here</Description>")) << now.left(2000).toStdString();
    EXPECT_EQ(old, ReadAll(link));
    const Node after = NodeOf(file);
    EXPECT_NE(before.inode, after.inode);
    EXPECT_EQ(before.inode, NodeOf(link).inode);
    EXPECT_EQ(1u, NodeOf(link).links);
    EXPECT_EQ((QStringList{QStringLiteral("network.xml"), QStringLiteral("old-network.xml"), QStringLiteral("trace.txt")}),
              QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name));

    const std::vector<Call> calls = ParseTrace(ReadAll(trace));
    ASSERT_FALSE(calls.empty()) << "nothing traced";
    const std::string target = file.toStdString();
    const std::string prefix = target + ".tmp.";
    auto isTemp = [&](const Call& c) { return !c.paths.empty() && c.paths.front().rfind(prefix, 0) == 0; };

    // Nothing opens the file itself for writing, truncates it or writes to it.
    for (const Call& c : calls) {
        const bool writeOpen = (c.name == "openat" || c.name == "open" || c.name == "creat") && Names(c, target) &&
                               std::regex_search(c.flags, std::regex("O_WRONLY|O_RDWR|O_TRUNC|O_CREAT"));
        EXPECT_FALSE(writeOpen || ((IsWrite(c) || c.name == "ftruncate" || c.name == "truncate") && Names(c, target)))
            << c.name << " on the file itself: rewritten in place";
    }

    size_t lastWrite = calls.size(), sync = calls.size(), rename = calls.size(), folderSync = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
        if (IsWrite(calls[i]) && isTemp(calls[i]) && calls[i].result > 0)
            lastWrite = i;
    ASSERT_LT(lastWrite, calls.size()) << "the text was not written to a temporary";
    const std::string temp = calls[lastWrite].paths.front();
    for (size_t i = lastWrite + 1; i < calls.size() && sync == calls.size(); ++i)
        if (IsSync(calls[i]) && Names(calls[i], temp) && calls[i].result == 0)
            sync = i;
    for (size_t i = lastWrite + 1; i < calls.size() && rename == calls.size(); ++i)
        if (calls[i].name.rfind("rename", 0) == 0 && calls[i].paths.size() >= 2 && calls[i].paths[0] == temp &&
            calls[i].paths[1] == target && calls[i].result == 0)
            rename = i;
    ASSERT_LT(rename, calls.size()) << "the temporary was not renamed over the file";
    EXPECT_LT(sync, rename) << "the temporary was not synced before the rename";
    for (size_t i = rename + 1; i < calls.size() && folderSync == calls.size(); ++i)
        if (IsSync(calls[i]) && Names(calls[i], folder.toStdString()) && calls[i].result == 0)
            folderSync = i;
    EXPECT_LT(folderSync, calls.size()) << "the folder was not synced after the rename";
}

// A run of the save program that waits until Go(), so that a SyscallHold can
// take it first. Its logs go to a folder of their own.
class SaveRun {
public:
    SaveRun(const QString& folder, const QString& logs, const char* argument)
    {
        std::vector<std::string> vars;
        std::string asan = "ASAN_OPTIONS=";
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            if (var.rfind("ASAN_OPTIONS=", 0) == 0)
                asan = var + ":";
            else if (var.rfind("VESSORA_", 0) != 0 && var.rfind("VSO_", 0) != 0 && var.rfind("XDG_DATA_HOME=", 0) != 0)
                vars.push_back(var);
        }
        // The leak check stops the process with ptrace, which a held run cannot take.
        vars.push_back(asan + "detect_leaks=0");
        vars.push_back("VESSORA_CONFIG_DIR=" + folder.toStdString());
        vars.push_back("VSO_SYSTEM_LOG_DIR=" + logs.toStdString());
        vars.push_back("XDG_DATA_HOME=" + logs.toStdString());
        std::vector<char*> envp;
        for (std::string& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = VSO_NETCFG_SAVE;
        std::string arg = argument;
        char* argv[] = {program.data(), arg.data(), nullptr};
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(go[1]);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            char b;
            if (::read(go[0], &b, 1) == 1)
                ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(go[0]);
        m_go = go[1];
    }
    ~SaveRun()
    {
        if (m_pid > 0 && m_status == -1) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_go >= 0)
            ::close(m_go);
    }
    SaveRun(const SaveRun&) = delete;
    SaveRun& operator=(const SaveRun&) = delete;

    pid_t Pid() const { return m_pid; }
    void Go()
    {
        (void)!::write(m_go, "g", 1);
        ::close(m_go);
        m_go = -1;
    }
    int Wait()
    {
        if (m_status == -1)
            while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
            }
        return m_status;
    }
    // Runs it to its end untraced; true when it succeeded.
    bool Run()
    {
        Go();
        const int status = Wait();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    int m_status = -1;
};

class SafeSave : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid() && m_logs.isValid());
        m_folder = QFileInfo(m_dir.path()).canonicalFilePath();
        m_file = m_folder + QStringLiteral("/network.xml");
        const QByteArray old = ReadAll(DataFile("network_rich.xml"));
        ASSERT_FALSE(old.isEmpty());
        QFile f(m_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
    }

    QStringList Temporaries() const
    {
        return QDir(m_folder).entryList({QStringLiteral("network.xml.tmp.*")}, QDir::Files | QDir::Hidden);
    }
    bool Saved(const char* description) const
    {
        return ReadAll(m_file).contains(QByteArray("<Description>") + description + "</Description>");
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_logs;
    QString m_folder;
    QString m_file;
};

bool IsRenameOf(const testsupport::SyscallHold& hold, const testsupport::SyscallHold::Call& call,
                const std::string& temporaryPrefix)
{
    uint64_t from = 0;
    if (call.nr == SYS_rename)
        from = call.args[0];
    else if (call.nr == SYS_renameat || call.nr == SYS_renameat2)
        from = call.args[1];
    else
        return false;
    return hold.String(from).rfind(temporaryPrefix, 0) == 0;
}

TEST_F(SafeSave, KeepsTheFilesModeAndOwner)
{
    const struct {
        mode_t mode;
        bool otherOwner;  // the file belongs to another user (as root only)
    } cases[] = {{0600, false}, {0640, false}, {0644, false}, {0660, false}, {0600, true}, {0640, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::number(c.mode, 8).toStdString() + (c.otherOwner ? " of another user" : ""));
        if (c.otherOwner && ::geteuid() != 0)
            continue;  // handing a file to another user needs root
        const QByteArray path = QFile::encodeName(m_file);
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0);
        const uid_t owner = c.otherOwner ? 65534 : ::geteuid();
        const gid_t group = c.otherOwner ? 65534 : ::getegid();
        ASSERT_EQ(::chown(path.constData(), owner, group), 0);
        SaveRun save(m_folder, m_logs.path(), "kept");
        ASSERT_TRUE(save.Run());
        EXPECT_TRUE(Saved("kept"));
        struct stat st {};
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_TRUE(Temporaries().isEmpty()) << Temporaries().join(QLatin1Char(' ')).toStdString();
    }
}

// Held at its rename: the temporary has the file's mode, and a read or a save of
// another run meanwhile leaves it alone, since its writer lives.
TEST_F(SafeSave, ALiveWritersTemporaryIsNeitherLooserNorTaken)
{
    const QByteArray path = QFile::encodeName(m_file);
    ASSERT_EQ(::chmod(path.constData(), 0600), 0);
    SaveRun save(m_folder, m_logs.path(), "held");
    testsupport::SyscallHold hold;
    ASSERT_TRUE(hold.Attach(save.Pid())) << std::strerror(errno);
    save.Go();
    const std::string prefix = m_file.toStdString() + ".tmp.";
    ASSERT_TRUE(hold.RunUntil([&](const testsupport::SyscallHold::Call& call) { return IsRenameOf(hold, call, prefix); }))
        << "the save never renamed its temporary";
    const QStringList temporaries = Temporaries();
    ASSERT_EQ(temporaries.size(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(m_folder + QLatin1Char('/') + temporaries.first()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);

    SaveRun read(m_folder, m_logs.path(), "--read");
    EXPECT_TRUE(read.Run());
    EXPECT_EQ(Temporaries(), temporaries) << "a live writer's temporary was taken";
    SaveRun other(m_folder, m_logs.path(), "other");
    EXPECT_TRUE(other.Run());
    EXPECT_EQ(Temporaries(), temporaries) << "a live writer's temporary was taken";

    hold.Release();
    const int status = save.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Saved("held"));
    EXPECT_TRUE(Temporaries().isEmpty());
}

// The temporary has the file's mode from the moment it is made, not only at the
// rename: the save is held at every call from the temporary's creation to its
// rename, at its first write among them, and the temporary is never looser than
// the file there. The save runs with umask 0, so only its own choice of mode counts.
TEST_F(SafeSave, TheTemporaryIsNeverLooserThanTheFileFromItsCreation)
{
    const QByteArray path = QFile::encodeName(m_file);
    const std::string prefix = m_file.toStdString() + ".tmp.";
    for (const mode_t mode : {0600u, 0640u, 0660u, 0604u}) {
        SCOPED_TRACE(QString::number(mode, 8).toStdString());
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
        const mode_t umask = ::umask(0);
        SaveRun save(m_folder, m_logs.path(), "modes");
        ::umask(umask);
        testsupport::SyscallHold hold;
        ASSERT_TRUE(hold.Attach(save.Pid())) << std::strerror(errno);
        save.Go();

        // To the call that makes the temporary; from there on, at every call.
        auto makesTheTemporary = [&](const testsupport::SyscallHold::Call& c) {
            return (c.nr == SYS_openat && hold.String(c.args[1]).rfind(prefix, 0) == 0) ||
                   (c.nr == SYS_open && hold.String(c.args[0]).rfind(prefix, 0) == 0);
        };
        ASSERT_TRUE(hold.RunUntil(makesTheTemporary)) << "the save never made its temporary";
        int looked = 0;
        bool wrote = false;
        testsupport::SyscallHold::Call call{};
        while (hold.RunUntil([&](const testsupport::SyscallHold::Call& entered) {
            call = entered;
            return true;
        })) {
            const QStringList temporaries = Temporaries();
            struct stat st {};
            if (temporaries.size() != 1 ||
                ::lstat(QFile::encodeName(m_folder + QLatin1Char('/') + temporaries.first()).constData(), &st) != 0)
                continue;
            ++looked;
            // Held at the call's entry: at the first write to the temporary nothing is in it yet.
            const bool firstWrite = !wrote && (call.nr == SYS_write || call.nr == SYS_pwrite64 || call.nr == SYS_writev) &&
                                    hold.FdPath(call.args[0]).rfind(prefix, 0) == 0;
            wrote = wrote || firstWrite;
            const mode_t now = st.st_mode & 07777;
            if (firstWrite)
                EXPECT_EQ(now, mode) << "at its first write: " << std::oct << now;
            else
                EXPECT_EQ(now & ~mode, 0u) << "looser than the file after it was made: " << std::oct << now;
            if (IsRenameOf(hold, call, prefix))
                break;
        }
        EXPECT_GT(looked, 0) << "the save was never seen with its temporary";
        EXPECT_TRUE(wrote) << "the save was never held at a write to its temporary";
        hold.Release();
        const int status = save.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(Saved("modes"));
        struct stat st {};
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << (st.st_mode & 07777);
    }
}

// A save killed (SIGKILL) after its temporary was made leaves it; the next read or
// save of the file removes it, and the file is whole.
TEST_F(SafeSave, AKilledSaveLeavesNoTemporaryForGood)
{
    enum class At { TemporarySync, Rename };
    const struct {
        const char* name;
        At at;
        const char* next;
    } cases[] = {
        {"killed at the sync, then a save", At::TemporarySync, "after"},
        {"killed at the rename, then a save", At::Rename, "after"},
        {"killed at the sync, then a read", At::TemporarySync, "--read"},
        {"killed at the rename, then a read", At::Rename, "--read"},
    };
    const std::string prefix = m_file.toStdString() + ".tmp.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SaveRun save(m_folder, m_logs.path(), "killed");
        {
            testsupport::SyscallHold hold;
            ASSERT_TRUE(hold.Attach(save.Pid())) << std::strerror(errno);
            save.Go();
            ASSERT_TRUE(hold.RunUntil([&](const testsupport::SyscallHold::Call& call) {
                if (c.at == At::Rename)
                    return IsRenameOf(hold, call, prefix);
                return (call.nr == SYS_fsync || call.nr == SYS_fdatasync) &&
                       hold.FdPath(call.args[0]).rfind(prefix, 0) == 0;
            })) << "the save never got there";
            ASSERT_EQ(::kill(save.Pid(), SIGKILL), 0);
            const int status = save.Wait();
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
        }
        const QStringList left = Temporaries();
        ASSERT_EQ(left.size(), 1) << "the killed save left no temporary: nothing to show";

        SaveRun next(m_folder, m_logs.path(), c.next);
        EXPECT_TRUE(next.Run());
        EXPECT_TRUE(Temporaries().isEmpty()) << Temporaries().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(std::string(c.next) == "--read" || Saved("after"));
        const QByteArray removed = "Removed '" + QFile::encodeName(m_folder + QLatin1Char('/') + left.first()) +
                                   "', left by a save that did not end.";
        EXPECT_TRUE(ReadAll(m_logs.filePath(QStringLiteral("vessora.log"))).contains(removed)) << "not logged: " << removed.toStdString();
    }
}

} // namespace
