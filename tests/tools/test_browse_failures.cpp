// What a newcomer meets setting up the browse helper: each failure of the
// client or the helper names its reason and the path it concerns, and the
// helper refuses a registration switch with anything beside it.
#include "ToolRun.h"

#include "platform/com/LocalServer.h"
#include "platform/folders/Folders.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using tooltest::RunTool;

namespace {

const std::string kBin = VSO_BIN_DIR;

class BrowseFailures : public ::testing::Test {
protected:
    testsupport::TempDir dir {"browse_failures"};
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        fs::create_directories(dir.Path() / "com");
        fs::permissions(dir.Path() / "com", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir.Path() / "tmp");
        fs::create_directories(dir.Path() / "archives/Weekly/1");
        std::ofstream(dir.Path() / "archives/Weekly/1/a.txt") << "a\n";
        env = {{"VSO_REGISTRY_DIR", (dir.Path() / "registry").string()},
               {"VSO_COM_RUNTIME_DIR", (dir.Path() / "com").string()},
               {"VSO_ARCHIVE_DIR", (dir.Path() / "archives").string()},
               {"XDG_DATA_HOME", (dir.Path() / "data").string()},
               {"TMPDIR", (dir.Path() / "tmp").string()},
               {"VSO_BROWSE_IDLE_MS", "200"},
               {"VSO_BROWSE_EXIT_PAUSE_MS", "0"}};
    }
    tooltest::Run Helper(std::vector<std::string> args) const
    {
        args.insert(args.begin(), helperPath);
        return RunTool(args, env);
    }
    tooltest::Run Client(std::vector<std::string> args) const
    {
        args.insert(args.begin(), kBin + "/lqx_browse_client");
        return RunTool(args, env);
    }
    void SetLibrary(const std::string& path) const
    {
        ASSERT_EQ(RunTool({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", path}, env).exitCode, 0);
    }
    std::string Log() const { return tooltest::ReadAll(dir.Path() / "data/Vessora/LqxBrowseHelper.log"); }
    std::string helperPath = kBin + "/LqxBrowseHelper";
};

TEST_F(BrowseFailures, ARegistrationSwitchWithAnythingBesideItIsRefused)
{
    const std::vector<std::vector<std::string>> refused = {
        {"/RegServer", "extra"}, {"/UnregServer", "/RegServer"}, {"-Embedding", "/RegServer"}, {"/RegServer extra"}};
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        const tooltest::Run run = Helper(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.rfind("usage: LqxBrowseHelper", 0), 0u) << run.err;
        EXPECT_FALSE(fs::exists(dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive"));
    }
    EXPECT_EQ(Helper({"-regserver"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive"));
}

TEST_F(BrowseFailures, NoShellLibraryIsNamedByTheClientAndInTheHelpersLog)
{
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    const std::string hive = (dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive").string();
    const tooltest::Run none = Client({"archives"});
    EXPECT_EQ(none.exitCode, 1);
    const std::string because = "no shell library is registered: HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrion\\Shell (" + hive
                                + ") has no value LibraryPath; set it with: vso_reg set 'HKLM\\SOFTWARE\\Kestrion\\Shell' "
                                  "LibraryPath /path/to/libknshell32.so";
    EXPECT_EQ(none.err, "lqx_browse_client: GetLqxArchives failed (0x8007007E): " + because + "\n");
    EXPECT_NE(Log().find(because), std::string::npos) << Log();

    // A registered library that is not there: its path and the reason, here and in the log.
    const std::string missing = (dir.Path() / "lib/libknshell32.so").string();
    SetLibrary(missing);
    const tooltest::Run gone = Client({"archives"});
    EXPECT_EQ(gone.err, "lqx_browse_client: GetLqxArchives failed (0x8007007E): the shell library " + missing
                            + " cannot be loaded: No such file or directory\n");
    EXPECT_NE(Log().find("the shell library " + missing + " cannot be loaded: " + missing), std::string::npos) << Log();
}

TEST_F(BrowseFailures, AHelperMovedAfterItsRegistrationIsNamedWithTheWayBack)
{
    fs::create_directories(dir.Path() / "bin");
    helperPath = (dir.Path() / "bin/LqxBrowseHelper").string();
    fs::copy_file(kBin + "/LqxBrowseHelper", helperPath);
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    SetLibrary(KNSHELL32_LIBRARY);
    fs::rename(helperPath, dir.Path() / "bin/moved");
    const tooltest::Run run = Client({"archives"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: creating ProvideBrowseInfo failed (0x80080005): the registered helper "
                           + helperPath + " cannot be run (No such file or directory); register it again with: " + kBin
                           + "/LqxBrowseHelper /RegServer\n");
}

TEST_F(BrowseFailures, ASocketFolderOthersMayEnterIsNamedWithTheRule)
{
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    SetLibrary(KNSHELL32_LIBRARY);
    const fs::path com = dir.Path() / "com";
    fs::permissions(com, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                              | fs::perms::others_exec,
                    fs::perm_options::replace);
    const tooltest::Run run = Client({"archives"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: creating ProvideBrowseInfo failed (0x80070005): access denied: the helper's "
                       "socket folder " + com.string() + " (mode 0755, owner " + std::to_string(::geteuid())
                           + ") must be a folder of this user's own of mode 0700 (chmod 700 it, or set "
                             "VSO_COM_RUNTIME_DIR to such a folder)\n");
}

TEST_F(BrowseFailures, ACopyIntoAFolderThatIsNotThereSaysSo)
{
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    SetLibrary(KNSHELL32_LIBRARY);
    const std::string folder = (dir.Path() / "tmp/nosuchdir").string();
    const tooltest::Run run = Client({"open", "Weekly", "1", "/a.txt", folder + "/x"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: CreateTmpFileForOpen failed (0x80070003): the folder of TEMPFILE does not "
                       "exist: " + folder + "\n");
    // A folder outside the temporary folder is still refused as such when it is there.
    const tooltest::Run outside = Client({"open", "Weekly", "1", "/a.txt", dir.Path().string() + "/x"});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_NE(outside.err.find("(0x80070005): access denied: TEMPFILE is not in the temporary folder"), std::string::npos)
        << outside.err;
}

TEST_F(BrowseFailures, AFailedRegistrationNamesTheStoreAndWhy)
{
    // A hive others may write is refused by the store: the registration says which and why.
    fs::create_directories(dir.Path() / "registry");
    SetLibrary(KNSHELL32_LIBRARY);
    const std::string hive = (dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive").string();
    ::chmod(hive.c_str(), 0666);
    const tooltest::Run run = Helper({"/RegServer"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("; the registry hive " + hive + " cannot be written: others than its owner may write it (mode 0666)"),
              std::string::npos)
        << run.err;
}

// A relative VSO_REGISTRY_DIR: the client names the setting, where the default
// folder once answered in its place.
TEST_F(BrowseFailures, ARelativeRegistryFolderIsNamedByTheClient)
{
    env["VSO_REGISTRY_DIR"] = "relreg";
    const tooltest::Run run = Client({"list"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: the registry store relreg/HKEY_LOCAL_MACHINE.hive cannot be read (0x80070005): "
                       "VSO_REGISTRY_DIR is not an absolute path: relreg\n");
}

// An ordinary user (the tests run as root: the programs run as nobody through
// setpriv) with a home, a socket folder, a temporary folder and a registry store
// of their own, beside archives and a registry store of root's.
class OrdinaryUser : public BrowseFailures {
protected:
    static constexpr uid_t kUid = 65534;
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the programs as another user";
        BrowseFailures::SetUp();
        fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                        | fs::perms::others_read | fs::perms::others_exec);
        for (const char* sub : {"home", "home/com", "home/tmp"}) {
            fs::create_directories(Home().parent_path() / sub);
            fs::permissions(Home().parent_path() / sub, fs::perms::owner_all, fs::perm_options::replace);
            ASSERT_EQ(::chown((Home().parent_path() / sub).c_str(), kUid, kUid), 0);
        }
        env["HOME"] = Home().string();
        env["VSO_REGISTRY_DIR"] = (Home() / ".local/share/vessora/registry").string();
        env["VSO_COM_RUNTIME_DIR"] = (Home() / "com").string();
        env["TMPDIR"] = (Home() / "tmp").string();
        env["XDG_DATA_HOME"] = (Home() / ".local/share").string();
        env["XDG_CONFIG_HOME"] = (Home() / ".config").string();
    }
    fs::path Home() const { return dir.Path() / "home"; }
    tooltest::Run AsUser(std::vector<std::string> args, const std::map<std::string, std::string>& with = {}) const
    {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kUid),
                                   "--clear-groups", "--"});
        std::map<std::string, std::string> all = env;
        for (const auto& [name, value] : with)
            all[name] = value;
        return RunTool(args, all);
    }
};

// A readable archive file below a folder this user cannot enter: the folder is
// named as the cause, wherever it is on the way; a file that is itself
// unreadable is still said to be so.
TEST_F(OrdinaryUser, AFolderOnTheWayToTheArchiveFileThatCannotBeEnteredIsNamed)
{
    const fs::path archives = dir.Path() / "vault/hushvault";
    env["VSO_ARCHIVE_DIR"] = archives.string();
    fs::create_directories(archives / "Weekly/1/Private");
    std::ofstream(archives / "Weekly/1/Private/a.txt") << "private\n";
    ASSERT_EQ(AsUser({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", KNSHELL32_LIBRARY}).exitCode, 0);
    ASSERT_EQ(AsUser({helperPath, "/RegServer"}).exitCode, 0);
    const std::string copy = (Home() / "tmp/x").string();
    ASSERT_EQ(AsUser({kBin + "/lqx_browse_client", "open", "Weekly", "1", "/Private/a.txt", copy}).exitCode, 0);
    fs::remove(copy);

    const std::string denied = "lqx_browse_client: CreateTmpFileForOpen failed (0x80070005): access denied: ";
    struct Case {
        fs::path closed;
        ::mode_t mode;
        std::string cause;  // empty: the file itself
    };
    const Case cases[] = {
        {archives / "Weekly/1/Private", 0700, "cannot be entered"},
        {archives / "Weekly/1", 0700, "cannot be entered"},
        {archives, 0700, "cannot be entered"},
        {dir.Path() / "vault", 0700, "cannot be entered"},
        {archives / "Weekly", 0711, "cannot be read"},
        {archives / "Weekly/1/Private/a.txt", 0600, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closed);
        const fs::perms before = fs::status(c.closed).permissions();
        fs::permissions(c.closed, fs::perms(c.mode), fs::perm_options::replace);
        const tooltest::Run run = AsUser({kBin + "/lqx_browse_client", "open", "Weekly", "1", "/Private/a.txt", copy});
        fs::permissions(c.closed, before, fs::perm_options::replace);
        EXPECT_EQ(run.exitCode, 1);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(c.mode));
        if (c.cause.empty())
            EXPECT_EQ(run.err, denied + "the archive file is not readable: /Private/a.txt\n");
        else
            EXPECT_EQ(run.err, denied + "the folder " + c.closed.string() + " (mode " + mode + ", owner 0) " + c.cause
                                   + " by this user: the archive file /Private/a.txt is below it\n");
        EXPECT_FALSE(fs::exists(copy));
    }
}

// Beside a root installation (root's store holds the registration and the
// shell library, and no one else may read it), and with no store at all that
// this user may make, the client's advice, run as it is given, sets up a store
// of the user's own in which the helper then answers.
TEST_F(OrdinaryUser, TheClientsAdviceSetsUpAStoreOfTheUsersOwn)
{
    const fs::path rootStore = dir.Path() / "registry";
    const std::map<std::string, std::string> root = {{"VSO_REGISTRY_DIR", rootStore.string()}};
    ASSERT_EQ(RunTool({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", KNSHELL32_LIBRARY}, root).exitCode, 0);
    ASSERT_EQ(RunTool({helperPath, "/RegServer"}, root).exitCode, 0);
    struct Case {
        const char* name;
        fs::path store;
        std::string first;  // what the line says before its advice
    };
    const Case cases[] = {
        {"root's store", rootStore, "the registry store " + (rootStore / "HKEY_LOCAL_MACHINE.hive").string()
                                        + " cannot be read (0x80070005): Permission denied"},
        {"no store, and none this user may make", dir.Path() / "absent", "LqxBrowseHelper is not registered (0x80040154)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Home() / ".local");
        const std::map<std::string, std::string> there = {{"VSO_REGISTRY_DIR", c.store.string()}};
        const tooltest::Run run = AsUser({kBin + "/lqx_browse_client", "list"}, there);
        EXPECT_EQ(run.exitCode, 1);
        const std::string lead = "lqx_browse_client: " + c.first + "; the registry store " + c.store.string()
                                 + " is not this user's: set up one of the user's own with: ";
        ASSERT_EQ(run.err.rfind(lead, 0), 0u) << run.err;
        ASSERT_EQ(tooltest::Lines(run.err).size(), 1u) << run.err;
        const std::string advice = tooltest::Lines(run.err)[0].substr(lead.size());
        // Taken as it is given, in the user's shell; the user's store then serves.
        const tooltest::Run followed = AsUser({"/bin/sh", "-c", advice + " && exec " + kBin + "/lqx_browse_client list"}, there);
        EXPECT_EQ(followed.exitCode, 0) << advice << "\n" << followed.err;
        EXPECT_NE(followed.out.find("archive Weekly: 1 slice(s)"), std::string::npos) << followed.out << followed.err;
        EXPECT_TRUE(fs::exists(Home() / ".local/share/vessora/registry/HKEY_LOCAL_MACHINE.hive")) << advice;
    }
}

// A socket that user `uid` listens on (never accepting: a connection waits in
// its queue, and its peer is that user), until the object goes.
class ListenerOf {
public:
    ListenerOf(uid_t uid, const fs::path& path)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            char c = 1;
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || fd < 0
                || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0
                || ::listen(fd, 16) != 0 || ::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();  // until killed
        }
        ::close(ready[1]);
        char c = 0;
        m_listening = m_pid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~ListenerOf()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Listening() const { return m_listening; }

private:
    pid_t m_pid = -1;
    bool m_listening = false;
};

// Root's settings beside the other user's: its own store, socket folder,
// temporary folder and log.
std::map<std::string, std::string> RootSettings(std::map<std::string, std::string> env, const fs::path& dir)
{
    env["VSO_REGISTRY_DIR"] = (dir / "registry").string();
    env["VSO_COM_RUNTIME_DIR"] = (dir / "com").string();
    env["TMPDIR"] = (dir / "tmp").string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    return env;
}

// The socket a client with these settings names for the helper's class.
std::string ClassSocketFor(const std::map<std::string, std::string>& env)
{
    platform::com::CLSID clsid;
    EXPECT_TRUE(platform::com::GuidFromString("{05716308-1784-4166-942E-0A09F1DE83D1}", &clsid));
    testsupport::ScopedEnv same;
    for (const char* name : platform::com::kServerSettingVariables)
        if (env.count(name))
            same.Set(name, env.at(name));
    return platform::com::ClassEndpointPath(env.at("VSO_COM_RUNTIME_DIR"), clsid);
}

// "the socket PATH is served by user N (name), not the running user"
std::string ServedBy(const std::string& socket, uid_t uid)
{
    return "the socket " + socket + " is served by user " + std::to_string(uid) + " (" + platform::UserNameOf(uid)
           + "), not the running user";
}

// Another user's live socket under the name a client's class uses (planted
// there as a link): neither side talks to it or replaces it, and both the
// client's line and the helper's log name the socket and its user. Once it
// is gone, the client's helper serves again.
TEST_F(OrdinaryUser, AnotherUsersSocketUnderTheClassNameIsNamedWithItsUser)
{
    const std::map<std::string, std::string> rootEnv = RootSettings(env, dir.Path());
    ASSERT_EQ(RunTool({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", KNSHELL32_LIBRARY}, rootEnv).exitCode, 0);
    ASSERT_EQ(RunTool({helperPath, "/RegServer"}, rootEnv).exitCode, 0);
    ASSERT_EQ(AsUser({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", KNSHELL32_LIBRARY}).exitCode, 0);
    ASSERT_EQ(AsUser({helperPath, "/RegServer"}).exitCode, 0);
    // Root's socket where the other user may reach it.
    const fs::path open = dir.Path() / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0711), fs::perm_options::replace);

    struct Case {
        const char* name;
        bool clientIsRoot;
        uid_t server;
        fs::path socket;
    };
    const Case cases[] = {
        {"root's client, the other user's socket", true, kUid, Home() / "tmp/theirs.sock"},
        {"the other user's client, root's socket", false, 0, open / "roots.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, std::string>& clientEnv = c.clientIsRoot ? rootEnv : env;
        const std::string endpoint = ClassSocketFor(clientEnv);
        auto client = [&] {
            return c.clientIsRoot ? RunTool({kBin + "/lqx_browse_client", "archives"}, clientEnv)
                                  : AsUser({kBin + "/lqx_browse_client", "archives"});
        };
        const std::string said = ServedBy(endpoint, c.server);
        const fs::path log = (c.clientIsRoot ? dir.Path() / "data" : Home() / ".local/share") / "Vessora/LqxBrowseHelper.log";
        fs::remove(log);
        {
            ListenerOf foreign(c.server, c.socket);
            ASSERT_TRUE(foreign.Listening());
            fs::create_symlink(c.socket, endpoint);
            const tooltest::Run run = client();
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, "lqx_browse_client: creating ProvideBrowseInfo failed (0x80080005): " + said
                                   + ": it is not used\n");
            EXPECT_NE(tooltest::ReadAll(log).find("the class cannot be offered (0x80080005): " + said + "\n"),
                      std::string::npos)
                << tooltest::ReadAll(log);
            EXPECT_TRUE(fs::is_symlink(endpoint)) << "another user's socket was replaced";
        }
        fs::remove(endpoint);
        fs::remove(c.socket);
        const tooltest::Run again = client();
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_NE(again.out.find("archive Weekly"), std::string::npos) << again.out;
    }
}

// The other user's client reaching root's live helper (its folder and socket
// opened to others, its name linked into the user's socket folder): the
// client and the helper it starts name root's socket; root's helper serves on.
TEST_F(OrdinaryUser, AnotherUsersClientReachingRootsLiveHelperNamesItsUser)
{
    std::map<std::string, std::string> rootEnv = RootSettings(env, dir.Path());
    rootEnv["VSO_BROWSE_IDLE_MS"] = "60000";
    ASSERT_EQ(RunTool({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", KNSHELL32_LIBRARY}, rootEnv).exitCode, 0);
    ASSERT_EQ(RunTool({helperPath, "/RegServer"}, rootEnv).exitCode, 0);
    ASSERT_EQ(AsUser({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", KNSHELL32_LIBRARY}).exitCode, 0);
    ASSERT_EQ(AsUser({helperPath, "/RegServer"}).exitCode, 0);
    const tooltest::Run started = RunTool({kBin + "/lqx_browse_client", "archives"}, rootEnv);
    ASSERT_EQ(started.exitCode, 0) << started.err;
    const std::string rootSocket = ClassSocketFor(rootEnv);
    // Root's helper, found by its socket's peer.
    pid_t helper = -1;
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, rootSocket.c_str(), sizeof addr.sun_path - 1);
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
            && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0)
            helper = peer.pid;
        ::close(fd);
    }
    ASSERT_GT(helper, 0) << "root's helper does not serve " << rootSocket;
    // Stopped at the end, which it shows by removing its socket (bounded).
    struct Stop {
        pid_t pid;
        std::string socket;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 1000 && fs::exists(socket); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } stop{helper, rootSocket};

    ::chmod((dir.Path() / "com").c_str(), 0711);
    ::chmod(rootSocket.c_str(), 0666);
    const std::string userSocket = ClassSocketFor(env);
    fs::create_symlink(rootSocket, userSocket);
    const tooltest::Run run = AsUser({kBin + "/lqx_browse_client", "archives"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: creating ProvideBrowseInfo failed (0x80080005): " + ServedBy(userSocket, 0)
                           + ": it is not used\n");
    const std::string log = tooltest::ReadAll(Home() / ".local/share/Vessora/LqxBrowseHelper.log");
    EXPECT_NE(log.find("the class cannot be offered (0x80080005): " + ServedBy(userSocket, 0) + "\n"), std::string::npos)
        << log;
    // Root's helper still serves root, and only root.
    ::chmod((dir.Path() / "com").c_str(), 0700);
    EXPECT_EQ(::kill(helper, 0), 0) << "root's helper ended";
    const tooltest::Run again = RunTool({kBin + "/lqx_browse_client", "archives"}, rootEnv);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("archive Weekly"), std::string::npos) << again.out;
}

// The archive folder that is not there, or that this user may not reach or
// read, is named in the client's line, with the folder that stops it.
TEST_F(OrdinaryUser, AnArchiveFolderThatIsMissingOrClosedIsNamed)
{
    const fs::path vault = dir.Path() / "vault";
    const fs::path archives = vault / "hushvault";
    fs::create_directories(archives / "Weekly/1");
    ASSERT_EQ(AsUser({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", KNSHELL32_LIBRARY}).exitCode, 0);
    ASSERT_EQ(AsUser({helperPath, "/RegServer"}).exitCode, 0);
    const std::string failed = "lqx_browse_client: GetLqxArchives failed ";
    struct Case {
        const char* name;
        fs::path setting;
        fs::path closed;  // made 0700 (entered by none but root), or 0711 (not read) when it is the archive folder
        std::string line;
    };
    const Case cases[] = {
        {"missing", dir.Path() / "absent/hushvault", {},
         failed + "(0x80070002): the archive folder " + (dir.Path() / "absent/hushvault").string()
             + " (VSO_ARCHIVE_DIR) does not exist\n"},
        {"behind a folder this user may not enter", archives, vault,
         failed + "(0x80070005): access denied: the folder " + vault.string() + " (mode 0700, owner 0) cannot be "
             "entered by this user: the archive folder " + archives.string() + " (VSO_ARCHIVE_DIR) is below it\n"},
        {"not readable itself", archives, archives,
         failed + "(0x80070005): access denied: the folder " + archives.string() + " (mode 0711, owner 0) cannot be "
             "read by this user: it is the archive folder (VSO_ARCHIVE_DIR)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.closed.empty())
            fs::permissions(c.closed, fs::perms(c.closed == archives ? 0711 : 0700), fs::perm_options::replace);
        for (const char* command : {"list", "archives"}) {
            const tooltest::Run run = AsUser({kBin + "/lqx_browse_client", command}, {{"VSO_ARCHIVE_DIR", c.setting.string()}});
            EXPECT_EQ(run.exitCode, 1) << command;
            EXPECT_EQ(run.err, c.line) << command;
        }
        if (!c.closed.empty())
            fs::permissions(c.closed, fs::perms(0755), fs::perm_options::replace);
    }
    const tooltest::Run open = AsUser({kBin + "/lqx_browse_client", "list"}, {{"VSO_ARCHIVE_DIR", archives.string()}});
    EXPECT_EQ(open.exitCode, 0) << open.err;
}

} // namespace
