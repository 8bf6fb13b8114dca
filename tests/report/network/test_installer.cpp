// The adapter installer and other helper programs: started by absolute path with
// an argument vector, waited for with a time limit, their exit codes and deaths
// turned into results, and nothing of theirs left running.
#include "VsoNet.h"
#include "report/network/NetTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using nettest::ReadAll;
using nettest::WriteScript;

// Processes whose command line holds `marker`.
int ProcessesWith(const std::string& marker)
{
    int count = 0;
    DIR* proc = opendir("/proc");
    for (struct dirent* e = proc ? readdir(proc) : nullptr; e; e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(marker) != std::string::npos)
            ++count;
    }
    if (proc)
        closedir(proc);
    return count;
}

class Installer : public ::testing::Test {
protected:
    QString Dir() const { return dir.path(); }
    QString InstallerPath() const { return dir.path() + QStringLiteral("/vso_net_inst"); }
    // The installer stand-in records its arguments, one per line, then runs `tail`.
    void MakeInstaller(const QByteArray& tail) const
    {
        WriteScript(InstallerPath(), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                         dir.path().toUtf8() + "/args'\n" + tail);
    }
    QByteArray Args() const { return ReadAll(dir.path() + QStringLiteral("/args")); }

    QTemporaryDir dir;
};

TEST_F(Installer, ExitCodesOfTheUninstaller)
{
    struct Case {
        const char* script;
        VSO_RESULT result;
    };
    const Case cases[] = {
        {"exit 0\n", 0},
        {"exit 1\n", 0},
        {"exit 255\n", 0},
        {"exit 2\n", VSO_NET_UNINSTALL_FAILED},
        {"kill -SEGV $$\n", VSO_NET_UNINSTALL_FAILED},
        {"kill -KILL $$\n", VSO_NET_UNINSTALL_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        MakeInstaller(c.script);
        nettest::LogCapture log;
        EXPECT_EQ(c.result, VsoNet::uninstallVsoAdapter(Dir(), 0x10000003));
        EXPECT_EQ("-RemoveNet\n*vsovnic3\n", Args().toStdString());
        EXPECT_EQ(c.result != 0, log.Contains("vso_net_install returned FAILURE while uninstalling net adapter"));
    }
}

TEST_F(Installer, InstallerArgumentsAndFailures)
{
    nettest::LogCapture log;
    MakeInstaller("exit 2\n");
    BindableAdapter adapter;
    adapter.name = QStringLiteral("untouched");
    EXPECT_EQ(VSO_NET_INSTALL_FAILED, VsoNet::installVsoAdapter(nullptr, Dir(), 7, QStringLiteral("extra"), &adapter));
    EXPECT_EQ(("-InstallNet\n" + Dir() + "/vso_vnic.inf\n*vsovnic7\nextra\n").toStdString(), Args().toStdString());
    EXPECT_TRUE(log.Contains("vso_net_install returned FAILURE while installing net adapter"));

    // An installer that says yes but leaves no adapter has not installed one.
    MakeInstaller("exit 0\n");
    EXPECT_EQ(VSO_NET_ADAPTER_NOT_EXIST, VsoNet::installVsoAdapter(nullptr, Dir(), 31, QString(), &adapter));
    EXPECT_EQ(QStringLiteral("untouched"), adapter.name);

    // Another user's token cannot be honoured.
    const uid_t other = ::geteuid() + 1;
    EXPECT_EQ(VSO_NET_SYSTEM_ERROR, VsoNet::installVsoAdapter(&other, Dir(), 1, QString(), &adapter));

    // Without the installer program nothing is started.
    QFile::remove(InstallerPath());
    EXPECT_EQ(VSO_ERR_INSTALLATION_PROBLEM, VsoNet::installVsoAdapter(nullptr, Dir(), 1, QString(), &adapter));
    EXPECT_EQ(VSO_ERR_INSTALLATION_PROBLEM, VsoNet::uninstallVsoAdapter(Dir(), 1));
    EXPECT_EQ(VSO_ERR_INSTALLATION_PROBLEM, VsoNet::uninstallVsoAdapter(Dir() + QStringLiteral("/missing"), 1));
}

TEST_F(Installer, ArgumentsReachTheProgramUnchanged)
{
    MakeInstaller("exit 0\n");
    const QStringList args = {QStringLiteral("two words"),
                              QStringLiteral("quote\" inside"),
                              QStringLiteral("ends in backslash\\"),
                              QStringLiteral("\\\\\"run\\\\"),
                              QString(),
                              QStringLiteral("; rm -rf $HOME $(id) `id` | &&"),
                              QStringLiteral("tab\there")};
    int exitCode = -1;
    ASSERT_EQ(0, startProcess(InstallerPath(), args, nullptr, &exitCode));
    EXPECT_EQ(0, exitCode);
    EXPECT_EQ((args.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString(), Args().toStdString());
}

TEST_F(Installer, ExitCodeOrSignalIsReported)
{
    struct Case {
        const char* script;
        int exitCode;
    };
    const Case cases[] = {{"exit 0\n", 0}, {"exit 1\n", 1}, {"exit 2\n", 2}, {"exit 255\n", 255},
                          {"kill -SEGV $$\n", -SIGSEGV}, {"kill -TERM $$\n", -SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        MakeInstaller(c.script);
        int exitCode = 12345;
        ASSERT_EQ(0, startProcess(InstallerPath(), {}, nullptr, &exitCode));
        EXPECT_EQ(c.exitCode, exitCode);
    }
}

TEST_F(Installer, OverrunningProgramIsKilledWithItsChildren)
{
    const std::string marker = "vso-installer-overrun-" + std::to_string(::getpid());
    // The installer and a background child of its own; both go with the process group.
    MakeInstaller(QByteArray("sh -c 'sleep 30; :' ") + marker.c_str() + " &\nexec sh -c 'sleep 30; :' " +
                  marker.c_str() + "\n");
    nettest::LogCapture log;
    int exitCode = 12345;
    EXPECT_EQ(VSO_NET_INSTALL_TIMEOUT, startProcess(InstallerPath(), {QStringLiteral("a")}, nullptr, &exitCode, 300));
    EXPECT_EQ(12345, exitCode);
    EXPECT_TRUE(log.Contains("Timeout waiting while command " + InstallerPath().toStdString() + " a is completed."));
    // The kill is sent to the whole group; give the kernel a moment to finish them.
    int left = ProcessesWith(marker);
    for (int i = 0; i < 100 && left != 0; ++i) {
        usleep(20000);
        left = ProcessesWith(marker);
    }
    EXPECT_EQ(0, left);
}

TEST_F(Installer, ProgramThatCannotStart)
{
    nettest::LogCapture log;
    int exitCode = 0;
    EXPECT_EQ(VSO_NET_SYSTEM_ERROR, startProcess(Dir() + QStringLiteral("/absent"), {}, nullptr, &exitCode));
    EXPECT_NE(0, VsoNet::getLastSysError());
    EXPECT_TRUE(log.Contains("Failed to execute " + Dir().toStdString() + "/absent: error"));
    // Relative paths are refused rather than looked up.
    EXPECT_EQ(VSO_NET_SYSTEM_ERROR, startProcess(QStringLiteral("sh"), {}, nullptr, &exitCode));
}

} // namespace
