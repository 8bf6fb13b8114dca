/*
 * Checks the paths, file names, modes and log lines that VessoraDirs gives, against a made-up user
 * and machine set up through environment variables. A global environment creates one temporary
 * folder, points the variables into it and installs a log callback, and the fixture clears the
 * captured lines before each test. Tests that need an application mode fork a child, call Init
 * there and get the results back as text lines over a pipe, with the log lines after the return
 * values. The parent process must not call Init itself: later children would inherit the mode and
 * have their own Init refused.
 */
#include "Logging.h"
#include "VessoraDirs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/LogLines.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::CaptureLine;
using testsupport::g_lines;

// Tests compare this whole list for equality, so a log line too many, one missing or two swapped
// fail as surely as a wrong text.
std::vector<std::string> Messages() { return testsupport::MessagesOf("cmn_utils"); }

// Folders of a made-up user and machine, all under one temporary directory.
class DirsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication keeps referring to argc and argv after its constructor returns, so they
        // are static and outlive this function.
        static int argc = 1;
        static char arg0[] = "test_vessoradirs";
        static char* argv[] = {arg0, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        m_dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_dir->isValid());
        s_base = m_dir->path();
        // setenv copies the value, so the temporary buffer behind qPrintable may go away after the
        // call.
        setenv("HOME", qPrintable(s_base + "/home/me"), 1);
        setenv("XDG_DATA_HOME", qPrintable(s_base + "/home/me/.local/share"), 1);
        setenv("XDG_CONFIG_HOME", qPrintable(s_base + "/home/me/.config"), 1);
        setenv("XDG_CACHE_HOME", qPrintable(s_base + "/home/me/.cache"), 1);
        setenv("XDG_DOCUMENTS_DIR", qPrintable(s_base + "/home/me/Documents"), 1);
        setenv("VSO_COMMON_DATA_DIR", qPrintable(s_base + "/common"), 1);
        setenv("VSO_COMMON_DOCUMENTS_DIR", qPrintable(s_base + "/shared docs"), 1);
        setenv("VSO_WINDOWS_DIR", qPrintable(s_base + "/win"), 1);
        // Values from the shell that starts the tests would override the folders set above. Tests
        // that need either variable set it themselves.
        unsetenv("VESSORA_CONFIG_DIR");
        unsetenv("VESSORA_VM");
        SetLogCallback(CaptureLine);
    }
    void TearDown() override
    {
        // Stops the capture first, so nothing logged while the folder and the application go away
        // reaches g_lines.
        SetLogCallback(nullptr);
        m_dir.reset();
        m_app.reset();
    }
    // Static so that free functions and tests can reach it without the environment object, which
    // GoogleTest holds.
    static QString s_base;

private:
    std::unique_ptr<QCoreApplication> m_app;
    std::unique_ptr<QTemporaryDir> m_dir;
};
QString DirsEnvironment::s_base;
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DirsEnvironment);

// Empty until the environment's SetUp has run. Use it inside test bodies, not in static tables:
// those hold only the name parts, and the tests add the folder.
QString Base() { return DirsEnvironment::s_base; }
QString ConfigDir() { return Base() + "/common/Vessora"; }

// Undoes just the two variables that tests set freely. A test that changes another one has to put
// it back itself, as the test of another user's documents does with XDG_DOCUMENTS_DIR.
class VessoraDirsTest : public ::testing::Test {
protected:
    void SetUp() override { g_lines.clear(); }
    void TearDown() override { unsetenv("VESSORA_CONFIG_DIR"); unsetenv("VESSORA_VM"); }
};

// The mode is set once per process, so every case that sets it runs in a child
// of its own; the child sends back text lines.
std::vector<std::string> InChild(const std::function<std::vector<std::string>()>& body)
{
    // The child writes to fds[1] and the parent reads from fds[0]; each side closes the end it
    // does not use.
    int fds[2];
    if (pipe(fds) != 0)
        return {"pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The child starts with a copy of the parent's captured lines; dropping them leaves only
        // what body() logs.
        g_lines.clear();
        std::string out;
        for (const std::string& s : body())
            out += s + '\n';
        size_t done = 0;
        // write may take fewer bytes than offered, so the loop goes on from the first byte not yet
        // sent.
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Returning would let the child run the rest of the suite as a second process. _exit also
        // skips exit handlers and static destructors, and does not flush the stdio buffers copied
        // from the parent.
        _exit(0);
    }
    // While the parent still holds a write end, read never reports the end of the data and the
    // loop below would wait forever.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads to the end before waiting for the child. In the other order, a child with more output
    // than the pipe holds would block in write while the parent blocks in waitpid.
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        // A signal that interrupts the read is no end of data, so try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Catches a child that crashed in body(). An expectation that fails inside the child does not
    // show here, because the child still exits with 0, so bodies should return values and leave
    // the comparing to the parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> lines;
    size_t pos = 0;
    // Each item ends with its own newline, so empty ones survive: "a\n\nb\n" gives "a", "" and
    // "b". That matters for the empty path of an unknown mode. An item with a newline inside would
    // come back as two.
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 1;
    }
    return lines;
}

std::string S(const QString& s) { return s.toStdString(); }

void Append(std::vector<std::string>* to, const std::vector<std::string>& from)
{
    to->insert(to->end(), from.begin(), from.end());
}

// File names only, without the folder, which is not known when the table is initialised. The two
// network columns differ for unknown modes: there the overload that takes a mode gives an empty
// string, while the one without arguments falls back to a fake name.
struct ModeCase {
    unsigned mode;
    const char* name;
    const char* dispatcher;
    const char* catalogue;
    const char* network;  // of the mode-taking overload; empty for an unknown mode
    const char* currentNetwork;
};

// Modes 1, 4 and 5 share the station files and differ only in their names. 6 is the first number
// past the known modes, and 65535 is what the mode reads as before Init.
const ModeCase kModes[] = {
    {0, "HUB", "dispatcher.xml", "vmdirectorylist.xml", "network.xml", "network.xml"},
    {1, "STATION_MAC", "dispatcher.station.xml", "vmdirectorylist.station.xml", "network.station.xml",
     "network.station.xml"},
    {2, "STATION_PRO", "dispatcher.stationpro.xml", "vmdirectorylist.stationpro.xml", "network.stationpro.xml",
     "network.stationpro.xml"},
    {3, "VIEWER", "dispatcher.viewer.xml", "vmdirectorylist.viewer.xml", "network.viewer.xml", "network.viewer.xml"},
    {4, "STATION_STM", "dispatcher.station.xml", "vmdirectorylist.station.xml", "network.station.xml",
     "network.station.xml"},
    {5, "STATION_WIN/LIN", "dispatcher.station.xml", "vmdirectorylist.station.xml", "network.station.xml",
     "network.station.xml"},
    {6, "UNKNOWN", "fake.disp.xml", "fake.vmdirlist.xml", "", "fake.network.xml"},
    {65535, "UNKNOWN", "fake.disp.xml", "fake.vmdirlist.xml", "", "fake.network.xml"},
};

TEST_F(VessoraDirsTest, ModeTableGivesFileNamesAndLogLines)
{
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.mode);
        // The log lines are appended last, so the order of the calls here fixes both halves of the
        // expected list below.
        const std::vector<std::string> got = InChild([&] {
            std::vector<std::string> out;
            out.push_back(VessoraDirs::Init(c.mode) ? "init" : "refused");
            out.push_back(std::to_string(VessoraDirs::getAppExecuteMode()));
            out.push_back(VessoraDirs::getAppExecuteModeName());
            out.push_back(S(VessoraDirs::getDispatcherConfigFilePath()));
            out.push_back(S(VessoraDirs::getDispatcherVmCatalogueFilePath()));
            // The cast selects the overload that takes a mode; the next call uses the mode stored
            // by Init.
            out.push_back(S(VessoraDirs::getNetworkConfigFilePath(static_cast<AppExecuteMode>(c.mode))));
            out.push_back(S(VessoraDirs::getNetworkConfigFilePath()));
            Append(&out, Messages());
            return out;
        });
        const std::string mode = std::to_string(c.mode);
        const std::string dir = S(ConfigDir());
        // Same order as the child's pushes: seven results, then the line logged by Init. An empty
        // network name must stay an empty string and not turn into the folder with a slash.
        std::vector<std::string> want = {
            "init",
            mode,
            c.name,
            dir + "/" + c.dispatcher,
            dir + "/" + c.catalogue,
            *c.network ? dir + "/" + c.network : std::string(),
            dir + "/" + c.currentNetwork,
            "VessoraDirs::Init( ) was called. Current app mode = " + mode + " ( " + c.name + " ) ",
        };
        // Unknown modes are accepted by Init but add five log lines, in call order: one from the
        // dispatcher path, one from the catalogue path, and the last three from the two network
        // calls together.
        if (c.mode > 5) {
            want.push_back("VessoraDirs::getDispatcherConfigFilePath:  Not supported appMode = " + mode +
                           ". config fname = fake.disp.xml");
            want.push_back("VessoraDirs::getDispatcherVmCatalogueFilePath:  Not supported appMode = " + mode +
                           ". config fname = fake.vmdirlist.xml");
            want.push_back("Not supported appMode = " + mode);
            want.push_back("Not supported appMode = " + mode);
            want.push_back("VessoraDirs::getNetworkConfigFilePath:  Not supported appMode = " + mode +
                           ". config fname = fake.network.xml");
        }
        EXPECT_EQ(want, got);
    }
}

TEST_F(VessoraDirsTest, BeforeInitTheModeIsUnknownAndEveryReadLogs)
{
    const std::vector<std::string> got = InChild([] {
        std::vector<std::string> out;
        out.push_back(S(VessoraDirs::getDispatcherConfigFilePath()));
        Append(&out, Messages());
        return out;
    });
    // One call leaves two log lines: first the read of the unset mode, answered with 65535, then
    // the fallback to the fake file name for that number.
    const std::vector<std::string> want = {
        S(ConfigDir()) + "/fake.disp.xml",
        "Error: VessoraDirs::getAppExecuteMode() called without initialize!!! You should use VessoraDirs::Init() "
        "before. Return 65535",
        "VessoraDirs::getDispatcherConfigFilePath:  Not supported appMode = 65535. config fname = fake.disp.xml",
    };
    EXPECT_EQ(want, got);
}

TEST_F(VessoraDirsTest, SecondInitIsRefusedAndKeepsTheFirstMode)
{
    const std::vector<std::string> got = InChild([] {
        std::vector<std::string> out;
        out.push_back(VessoraDirs::Init(1) ? "true" : "false");
        out.push_back(VessoraDirs::Init(3) ? "true" : "false");
        out.push_back(std::to_string(VessoraDirs::getAppExecuteMode()));
        Append(&out, Messages());
        return out;
    });
    // The refusal logs the rejected number 3, while the getter still answers 1.
    const std::vector<std::string> want = {
        "true",
        "false",
        "1",
        "VessoraDirs::Init( ) was called. Current app mode = 1 ( STATION_MAC ) ",
        "Error: VessoraDirs::Init( 3 ) is already called!  This call will be ignored.",
    };
    EXPECT_EQ(want, got);
}

TEST_F(VessoraDirsTest, ConfigDirectoryFromEnvironmentIsKeptAsWritten)
{
    EXPECT_EQ(ConfigDir(), VessoraDirs::getDispatcherConfigDir());
    EXPECT_EQ(Base() + "/shared docs/Vessora", VessoraDirs::getDefaultVmCatalogue());
    EXPECT_EQ(Base() + "/shared docs/Vessora/Backups", VessoraDirs::getDefaultBackupsDir());
    // With VESSORA_CONFIG_DIR unset nothing is logged; only a value taken from it leaves a line.
    EXPECT_TRUE(Messages().empty());

    // The value is used as written: backslashes stay and the trailing one is not dropped, so the
    // tester path below joins to "\/". The same variable also replaces the default catalogue
    // folder.
    setenv("VESSORA_CONFIG_DIR", "C:\\Vessora\\cfg dir\\", 1);
    EXPECT_EQ(QString("C:\\Vessora\\cfg dir\\"), VessoraDirs::getDispatcherConfigDir());
    EXPECT_EQ(QString("C:\\Vessora\\cfg dir\\"), VessoraDirs::getDefaultVmCatalogue());
    EXPECT_EQ(QString("C:\\Vessora\\cfg dir\\/dispatcher.tester.conf"),
              VessoraDirs::getDispatcherTesterConfigFilePath());
    // One line per call. The third comes from the tester path, which looks up the configuration
    // folder again and so logs that folder's line.
    const std::vector<std::string> want = {
        "VVS_DISPATCHER_CONFIG_DIR_ENV: was set from enviroment: 'C:\\Vessora\\cfg dir\\'",
        "VVS_VMCATALOGUE_DIR_ENV: was set from enviroment: 'C:\\Vessora\\cfg dir\\'",
        "VVS_DISPATCHER_CONFIG_DIR_ENV: was set from enviroment: 'C:\\Vessora\\cfg dir\\'",
    };
    EXPECT_EQ(want, Messages());
}

TEST_F(VessoraDirsTest, ParamsFileGivesTheModeOfItsFirstLine)
{
    struct Case {
        const char* content;
        unsigned mode;
    };
    // Only the first line counts, and the mode must be the very next word after "--mode", in lower
    // case. Blanks, tabs, other options and a CR at the end do no harm: "--log 2 --mode
    // winlin\r\n" gives 5, but "--mode -x viewer" gives 65535.
    const Case cases[] = {
        {"--mode hub\n", 0},
        {"--mode mac\n", 1},
        {"--mode pro", 2},
        {"--mode viewer\n", 3},
        {"  --mode \t stm   --verbose\n", 4},
        {"--log 2 --mode winlin\r\n", 5},
        {"--mode\n", 65535},
        {"--mode VIEWER\n", 65535},
        {"--mode bogus\n", 65535},
        {"--mode -x viewer\n", 65535},
        {"viewer\n", 65535},
        {"\n--mode viewer\n", 65535},
        {"", 65535},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.path() + "/vso_dispatcher";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        QFile f(program + ".params");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.content);
        // Closing flushes QFile's buffer, so the load below sees the whole content.
        f.close();
        EXPECT_EQ(c.mode, VessoraDirs::loadAppExecuteMode(program));
    }
    // A missing params file gives the same answer as one without a usable mode.
    EXPECT_EQ(65535u, VessoraDirs::loadAppExecuteMode(dir.path() + "/missing"));
}

TEST_F(VessoraDirsTest, ToolsImagesFollowTheGuestFamily)
{
    // The variable names the bin folder; Tools and Certificates are expected beside it, not
    // inside.
    setenv("VESSORA_VM", qPrintable(Base() + "/opt/vessora/bin"), 1);
    const QString tools = Base() + "/opt/vessora/Tools/";
    struct Case {
        unsigned osVersion;
        const char* isoName;
        const char* kind;  // of the ISO and archive paths
    };
    // The high byte picks the family: 7 mac, 8 win, 9 lin. The bare ISO name and the paths part
    // ways below 0x806: 0x805 has the name vso-tools-win.iso, but its path ends in
    // vso-tools-other.iso. A family that is not known, such as 0xA01, has an empty name and still
    // gets an "other" path.
    const Case cases[] = {
        {0x801, "vso-tools-win.iso", "other"}, {0x805, "vso-tools-win.iso", "other"},
        {0x806, "vso-tools-win.iso", "win"},   {0x8FF, "vso-tools-win.iso", "win"},
        {0x701, "vso-tools-mac.iso", "mac"},   {0x901, "vso-tools-lin.iso", "lin"},
        {0x9FF, "vso-tools-lin.iso", "lin"},   {0xA01, "", "other"},
        {0x0, "", "other"},                    {0xFFFF, "", "other"},
    };
    EXPECT_EQ(tools, VessoraDirs::getToolsDir(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osVersion);
        EXPECT_EQ(QString(c.isoName), VessoraDirs::getToolsIsoName(c.osVersion));
        EXPECT_EQ(tools + "vso-tools-" + c.kind + ".iso", VessoraDirs::getToolsIsoPath(0, c.osVersion));
        EXPECT_EQ(tools + "vso-tools-" + c.kind + ".tar.gz", VessoraDirs::getToolsArchivePath(7, c.osVersion));
    }
    EXPECT_EQ(QString("vso-tools-os2.fdd"), VessoraDirs::getToolsFloppyName(11));
    EXPECT_EQ(tools + "vso-tools-os2.fdd", VessoraDirs::getToolsFloppyPath(0, 11));
    // Only 11 has a floppy image. 0x90B has the low byte 0x0B, which is 11, yet gets none, so the
    // whole number has to match. Without a name the path is empty too, not the bare folder.
    for (unsigned type : {0u, 10u, 12u, 0x90Bu}) {
        EXPECT_EQ(QString(), VessoraDirs::getToolsFloppyName(type));
        EXPECT_EQ(QString(), VessoraDirs::getToolsFloppyPath(0, type));
    }
    EXPECT_EQ(Base() + "/opt/vessora/Certificates", VessoraDirs::getCertificatesDir());
}

TEST_F(VessoraDirsTest, InstallationFoldersComeFromTheProgramWithoutTheEnvironment)
{
    const QString appDir = QCoreApplication::applicationDirPath();
    // absolutePath resolves the "..", so the result compares equal to a path written without it.
    const QString parent = QDir(appDir + "/..").absolutePath();
    EXPECT_EQ(appDir, VessoraDirs::getInstallDir());
    EXPECT_EQ(parent + "/Drivers", VessoraDirs::getDriversDir());
    // States the rule instead of a fixed answer, so the test holds in whatever folder the program
    // was built.
    EXPECT_EQ(QDir(parent).dirName() == "z-Build", VessoraDirs::isDevelopmentBuild());
    EXPECT_EQ(QString("Vessora"), VessoraDirs::getProductName());
}

TEST_F(VessoraDirsTest, FoldersOfTheCallingUserAndMachine)
{
    EXPECT_EQ(Base() + "/home/me/.local/share/Vessora", VessoraDirs::getCallerUserPreferencesDir());
    EXPECT_EQ(Base() + "/home/me", VessoraDirs::getCurrentUserHomeDir());
    EXPECT_EQ(Base() + "/win/tmp", VessoraDirs::getSystemTempDir());
    EXPECT_EQ(Base() + "/win/tmp/VessoraCrashDumps", VessoraDirs::getCrashDumpsDir());
    EXPECT_EQ(Base() + "/win/tmp/vso_ceiprogram_enable", VessoraDirs::getCeipEnableFlagPath());
    EXPECT_EQ(Base() + "/win/tmp/vso_ceiprogram_disable", VessoraDirs::getCeipDisableFlagPath());
    // Compared with the logger's own answer, because this path does not lie under the temporary
    // folder's variables.
    EXPECT_EQ(QString::fromUtf8(Logger::Instance()->GetLogFilePath(0)), VessoraDirs::getSystemLogPath());
    EXPECT_EQ(Base() + "/home/me/.local/share/Vessora/vessora.log", VessoraDirs::getCurrentUserLogPath());
    EXPECT_EQ(QString("/b/Windows Applications"), VessoraDirs::getWindowsApplicationsDir("/b"));
    EXPECT_EQ(QString("/b/Windows Disks"), VessoraDirs::getWindowsDisksDir("/b"));
    EXPECT_EQ(QString("/b/Snapshots"), VessoraDirs::getSnapshotsDir("/b"));
    EXPECT_EQ(QString(), VessoraDirs::getLegacyNetworkConfigFilePath());
}

TEST_F(VessoraDirsTest, FoldersOfAnotherUserComeFromThePasswordDatabase)
{
    // The password database ignores HOME, so it gives the real home of the user running the tests,
    // not the made-up one. That difference shows which source a path came from.
    const struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(nullptr, pw);
    // Copied at once, since later password lookups may overwrite the entry that pw points to.
    const QString home = QString::fromUtf8(pw->pw_dir);
    VessoraDirs::UserInfo user(VessoraDirs::UserInfo::TokenOfUid(getuid()), QString());
    ASSERT_TRUE(user.hasToken());

    // The Documents and .local/share parts are fixed below that home; the XDG variables describe
    // the calling user and must not leak in here.
    EXPECT_EQ(home + "/Documents/Vessora", VessoraDirs::getDefaultVmCatalogue(&user));
    EXPECT_EQ(home + "/.local/share/Vessora/vessora.log", VessoraDirs::getUserDefaultLogPath(&user));

    // No token: the calling user's own folder.
    VessoraDirs::UserInfo nobody;
    EXPECT_EQ(Base() + "/home/me/.local/share/Vessora/vessora.log", VessoraDirs::getUserDefaultLogPath(&nobody));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(VessoraDirsTest, StationFolderNeedsAUserWithAToken)
{
    // Token 0 means no token. The home path given with it does not help: the user is refused just
    // like the null pointer below, each with one log line.
    VessoraDirs::UserInfo noToken(0, "/home/x");
    EXPECT_EQ(QString(), VessoraDirs::getDefaultVmCatalogue(&noToken));
    EXPECT_EQ(QString(), VessoraDirs::getDefaultVmCatalogue(static_cast<VessoraDirs::UserInfo*>(nullptr)));
    const std::vector<std::string> want = {"Wrong userInfo parameter for desktop mode",
                                           "Wrong userInfo parameter for desktop mode"};
    EXPECT_EQ(want, Messages());
}

TEST_F(VessoraDirsTest, UserInfoCopiesBothFields)
{
    VessoraDirs::UserInfo a(42, "/home/a");
    VessoraDirs::UserInfo b(a);
    VessoraDirs::UserInfo c;
    EXPECT_FALSE(c.hasToken());
    c = a;
    for (const VessoraDirs::UserInfo* u : {&b, &c}) {
        EXPECT_EQ(42, u->m_hToken);
        EXPECT_EQ(QString("/home/a"), u->m_qsHomePath);
    }
    // Turning a uid into a token and back must return the same uid.
    EXPECT_EQ(1000u, VessoraDirs::UserInfo::UidOfToken(VessoraDirs::UserInfo::TokenOfUid(1000)));
}

TEST_F(VessoraDirsTest, AnotherUsersDocumentsAreMadeFromTheCallersPath)
{
    const struct passwd* pw = getpwuid(0);
    ASSERT_NE(nullptr, pw);
    // The token for uid 0 cannot be 0 itself, because 0 stands for no token and is refused in the
    // first call below.
    const int rootToken = VessoraDirs::UserInfo::TokenOfUid(0);

    QString path = "untouched";
    // A token of 0 and a length of 259 fail with the same code, and neither touches the output.
    // The cast is needed because the function returns a signed number and the literal does not fit
    // one.
    EXPECT_EQ(static_cast<int32_t>(0x80070057u), GetMyDocumetsPathIfDirNotExist(0, &path, 260));
    EXPECT_EQ(static_cast<int32_t>(0x80070057u), GetMyDocumetsPathIfDirNotExist(rootToken, &path, 259));
    EXPECT_EQ(QString("untouched"), path);

    EXPECT_EQ(0, GetMyDocumetsPathIfDirNotExist(rootToken, &path, 260));
    // The caller's folder ends in /home/me/Documents; the component before the last, "me", is
    // replaced by the other user's login name. The home folder in the password entry plays no
    // part.
    EXPECT_EQ(Base() + "/home/" + QString::fromUtf8(pw->pw_name) + "/Documents", path);

    // A trailing slash is dropped first; a folder without a parent component stays as it is.
    setenv("XDG_DOCUMENTS_DIR", "/Documents/", 1);
    path = "untouched";
    // "/Documents/" becomes "/Documents", which has no user component to replace. The call still
    // reports success, so a caller cannot tell from the result alone that the path was written.
    EXPECT_EQ(0, GetMyDocumetsPathIfDirNotExist(rootToken, &path, 260));
    EXPECT_EQ(QString("untouched"), path);
    // The fixture's TearDown does not restore this variable, and later tests rely on it.
    setenv("XDG_DOCUMENTS_DIR", qPrintable(Base() + "/home/me/Documents"), 1);

    // A user the password database does not know.
    EXPECT_EQ(static_cast<int32_t>(0x80004005u),
              GetMyDocumetsPathIfDirNotExist(VessoraDirs::UserInfo::TokenOfUid(3999999), &path, 260));
}

TEST_F(VessoraDirsTest, LogPathOfNoUserIsAProgrammingError)
{
    // EXPECT_DEATH runs the call in a child process and looks for the text in its error output, so
    // the abort does not end the suite. A null pointer is an error here, unlike a user without a
    // token, who gets the caller's own log path.
    EXPECT_DEATH(VessoraDirs::getUserDefaultLogPath(nullptr), "pUserInfo");
}

} // namespace
