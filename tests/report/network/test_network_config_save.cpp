// The network configuration's save as the product makes it, in a program of
// its own under strace: the new text goes to a temporary, reaches the disk
// (fsync) before the rename over the file, and the rename reaches it through
// the folder's fsync. The file is never rewritten in place: a hard link to the
// old file keeps the old text.
#include "report/network/NetModelTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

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

} // namespace
