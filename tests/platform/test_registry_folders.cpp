// The registry store under another user's hands (the tests run as root; the other
// user is uid 65534 through setpriv): a store folder that user owns or may write,
// a folder on the way they may move, a link planted in the configuration folder, a
// lock file planted or held. The store never builds on what they could have
// chosen: it refuses, naming the folder or the lock and why, and no read ever
// answers a value older than the last one written. A lock held by anyone is waited
// for at most kRegistryLockWait, each wait under a watchdog of twice that.
#include "platform/lasterror/Win32Errors.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include "support/Bounded.h"
#include "support/PrivateMountNamespace.h"
#include "support/ScopedEnv.h"
#include "support/SyscallHold.h"
#include "support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryStore;

namespace {

constexpr uid_t kOther = 65534;
constexpr const char* kKey = "SOFTWARE\\Kestrion\\Shell";

struct Told {
    std::string file;
    uint32_t error;
    std::string reason;
};
std::vector<Told> g_told;
void Tell(const char* file, uint32_t error, const char* reason) { g_told.push_back({file, error, reason}); }

// A shell command run as the other user; true when it succeeded.
bool AsOther(const std::string& command)
{
    platform::ProcessResult run;
    return platform::RunProcess("/usr/bin/setpriv",
                                {"setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                 "--clear-groups", "--", "/bin/sh", "-c", command},
                                30000, &run) &&
           run.exitCode == 0;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A process that holds an exclusive flock on a file until it is gone; it is
// started with `argv` and says "ready" once it holds the lock.
class LockHolder {
public:
    explicit LockHolder(std::vector<std::string> argv)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Its output stays open until it is gone, so that it never writes into a closed pipe.
        m_out = out[0];
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_out, POLLIN, 0};
            char piece[16];
            if (::poll(&p, 1, 100) != 1)
                continue;
            const ssize_t n = ::read(m_out, piece, sizeof piece);
            if (n <= 0)
                break;
            said.append(piece, static_cast<size_t>(n));
        }
        m_ready = said == "ready\n";
    }
    // Held by the other user, through Python's flock: the file is made 0666 when missing.
    static std::vector<std::string> AsOtherUser(const fs::path& lock)
    {
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                "--clear-groups", "--", "/usr/bin/python3", "-c",
                "import fcntl, os, sys, time\n"
                "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_NONBLOCK, 0o666)\n"
                "os.fchmod(fd, 0o666)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('ready', flush=True)\n"
                "time.sleep(3600 if len(sys.argv) < 3 else float(sys.argv[2]))\n",
                lock.string()};
    }
    // Held by this user for `seconds`, the file left as it is; with `changes`,
    // the hive is replaced (same text, new file) every `changes` seconds meanwhile,
    // as writers queued behind each other replace it.
    static std::vector<std::string> AsThisUser(const fs::path& lock, double seconds, double changes = 0)
    {
        return {"/usr/bin/python3", "-c",
                "import fcntl, os, sys, time\n"
                "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('ready', flush=True)\n"
                "hive, end, every = sys.argv[1][:-5], time.monotonic() + float(sys.argv[2]), float(sys.argv[3])\n"
                "while time.monotonic() < end:\n"
                "    time.sleep(min(every or end, max(end - time.monotonic(), 0)))\n"
                "    if every:\n"
                "        text = open(hive, 'rb').read()\n"
                "        with open(hive + '.tmp.pyXXXX', 'wb') as out:\n"
                "            out.write(text)\n"
                "        os.chmod(hive + '.tmp.pyXXXX', 0o600)\n"
                "        os.rename(hive + '.tmp.pyXXXX', hive)\n",
                lock.string(), std::to_string(seconds), std::to_string(changes)};
    }
    ~LockHolder()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ready = false;
};

class RegistryFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as another user";
        // The other user may reach what lies below; the base itself is root's, 0755.
        fs::permissions(Base(), fs::perms(0755), fs::perm_options::replace);
        m_env.Set("VSO_REGISTRY_DIR", (Base() / "store").string());
        m_env.Set("XDG_CONFIG_HOME", (Base() / "config").string());
        g_told.clear();
        platform::SetHiveFailureObserver(&Tell);
    }
    void TearDown() override { platform::SetHiveFailureObserver(nullptr); }

    const fs::path& Base() const { return m_dir.Path(); }
    fs::path Store() const { return Base() / "store"; }
    fs::path MachineHive() const { return Store() / "HKEY_LOCAL_MACHINE.hive"; }

    // The reasons told since the last call.
    std::vector<std::string> Reasons()
    {
        std::vector<std::string> out;
        for (const Told& t : g_told)
            out.push_back(t.reason);
        g_told.clear();
        return out;
    }

    testsupport::TempDir m_dir{"vso_regfolders"};
    testsupport::ScopedEnv m_env;
};

bool IsEmptyFolder(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::is_empty(folder, ec);
}

// The other user moves the machine hive aside, root writes a new value, the user
// puts the old hive back: root then reads what it wrote, or the store refused
// both the write and the read. Here the store refuses them, naming the folder.
TEST_F(RegistryFolders, NoReadAnswersAValueOlderThanTheLastOneWritten)
{
    const fs::path theirs = Base() / "theirs";
    struct Case {
        const char* name;
        std::string make;     // as root, in a fresh base
        std::string aside;    // as the other user
        std::string back;     // as the other user
        std::string refused;  // the reason the store gives
    };
    const std::string hive = Quoted(MachineHive());
    const Case cases[] = {
        {"the store folder is the other user's", "chown 65534:65534 " + Quoted(Store()),
         "mv " + hive + " " + hive + ".old 2>/dev/null", "mv -f " + hive + ".old " + hive + " 2>/dev/null",
         "the folder " + Store().string() + " is owned by user 65534, neither root nor the running user"},
        {"others may write the store folder", "chmod 0777 " + Quoted(Store()),
         "mv " + hive + " " + hive + ".old 2>/dev/null", "mv -f " + hive + ".old " + hive + " 2>/dev/null",
         "others than its owner may write the folder " + Store().string() + " (mode 0777)"},
        {"the folder above it is the other user's", "chown 65534:65534 " + Quoted(Base() / "up"),
         "mv " + Quoted(Base() / "up/store") + " " + Quoted(Base() / "up/store.old") + " 2>/dev/null",
         "{ mv " + Quoted(Base() / "up/store") + " " + Quoted(Base() / "up/store.new") + " && mv "
             + Quoted(Base() / "up/store.old") + " " + Quoted(Base() / "up/store") + "; } 2>/dev/null",
         "the folder " + (Base() / "up").string() + " is owned by user 65534, neither root nor the running user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Store());
        fs::remove_all(Base() / "up");
        fs::create_directories(Store());
        fs::create_directories(Base() / "up/store");
        fs::permissions(Store(), fs::perms(0700), fs::perm_options::replace);
        fs::permissions(Base() / "up/store", fs::perms(0700), fs::perm_options::replace);
        ASSERT_EQ(std::system(c.make.c_str()), 0);
        const bool above = std::string(c.name).find("above") != std::string::npos;
        if (above)
            m_env.Set("VSO_REGISTRY_DIR", (Base() / "up/store").string());
        else
            m_env.Set("VSO_REGISTRY_DIR", Store().string());

        RegistryStore store;
        const uint32_t first = store.SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/old/knshell32.so");
        AsOther(c.aside);
        const uint32_t second = store.SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/new/knshell32.so");
        AsOther(c.back);
        std::string read;
        const uint32_t got = RegistryStore().GetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", &read);
        if (second == platform::ERROR_SUCCESS) {
            EXPECT_TRUE(got != platform::ERROR_SUCCESS || read == "/new/knshell32.so")
                << "read " << read << " after writing /new/knshell32.so";
        }

        // The store writes nothing there and reads nothing from there, and says why.
        EXPECT_EQ(first, platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(second, platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(got, platform::ERROR_ACCESS_DENIED);
        const std::vector<std::string> reasons = Reasons();
        ASSERT_EQ(reasons.size(), 3u);
        for (const std::string& r : reasons)
            EXPECT_EQ(r, c.refused);
        EXPECT_FALSE(fs::exists(Store() / "HKEY_LOCAL_MACHINE.hive"));
        EXPECT_FALSE(fs::exists(Base() / "up/store/HKEY_LOCAL_MACHINE.hive"));
    }
}

// A "vessora/registry" planted by the other user in root's configuration folder,
// as a link or as a folder of theirs, is never followed: root's user hive is not
// written into the other user's folder, nor read from it.
TEST_F(RegistryFolders, AStoreFolderPlantedInTheConfigurationFolderIsRefused)
{
    const fs::path config = Base() / "config";
    const fs::path theirs = Base() / "theirs";
    struct Case {
        const char* name;
        mode_t configMode;
        std::string plant;  // as the other user
        uint32_t error;
        std::string refused;
    };
    const std::string registryLink = "mkdir -p " + Quoted(theirs / "registry") + " && mkdir " + Quoted(config / "vessora")
                                     + " && ln -s " + Quoted(theirs / "registry") + " " + Quoted(config / "vessora/registry");
    const Case cases[] = {
        {"a vessora/registry link in a folder all may write", 0777, registryLink, platform::ERROR_ACCESS_DENIED,
         "others than its owner may write the folder " + config.string() + " (mode 0777)"},
        {"a vessora/registry link in a sticky folder all may write", 01777, registryLink, platform::ERROR_ACCESS_DENIED,
         "the folder " + (config / "vessora").string() + " is owned by user 65534, neither root nor the running user"},
        {"a vessora link in a sticky folder all may write", 01777,
         "mkdir -p " + Quoted(theirs / "registry") + " && ln -s " + Quoted(theirs) + " " + Quoted(config / "vessora"),
         platform::ERROR_ACCESS_DENIED,
         (config / "vessora").string() + " is a symbolic link of user 65534, neither root nor the running user"},
        {"a registry link in root's sticky vessora folder", 0755,
         "mkdir -p " + Quoted(theirs / "registry") + " && ln -s " + Quoted(theirs / "registry") + " "
             + Quoted(config / "vessora/registry"),
         platform::ERROR_CANT_RESOLVE_FILENAME,
         "the folder " + (config / "vessora/registry").string() + " is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config);
        fs::remove_all(theirs);
        fs::create_directories(config);
        fs::permissions(config, fs::perms(c.configMode), fs::perm_options::replace);
        fs::create_directories(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
        if (c.configMode == 0755) {
            fs::create_directories(config / "vessora");
            fs::permissions(config / "vessora", fs::perms(01777), fs::perm_options::replace);
        }
        ASSERT_TRUE(AsOther(c.plant)) << c.plant;

        RegistryStore store;
        EXPECT_EQ(store.HivePath(RegistryRoot::CurrentUser), (config / "vessora/registry/HKEY_CURRENT_USER.hive").string());
        EXPECT_EQ(store.SetDword(RegistryRoot::CurrentUser, "Software\\KestrionNotify", "Seen", 1), c.error);
        uint32_t value = 0;
        EXPECT_EQ(store.GetDword(RegistryRoot::CurrentUser, "Software\\KestrionNotify", "Seen", &value), c.error);
        EXPECT_EQ(Reasons(), (std::vector<std::string>{c.refused, c.refused}));
        EXPECT_TRUE(IsEmptyFolder(theirs / "registry")) << "root's user hive went into the other user's folder";
    }
}

// What root or the user made serves: a link of theirs on the way (relative or
// absolute) is followed, a sticky folder all may write may lie on the way; the
// store's folder itself is never a link, not even one of root's.
TEST_F(RegistryFolders, FoldersAndLinksOfTheUsersOwnServe)
{
    const fs::path real = Base() / "real";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path store;
        uint32_t error;
        fs::path hive;  // where the value lands
    };
    const Case cases[] = {
        {"a relative link on the way", [&] { fs::create_symlink("real", Base() / "via"); }, Base() / "via/store",
         platform::ERROR_SUCCESS, real / "store/HKEY_LOCAL_MACHINE.hive"},
        {"an absolute link on the way", [&] { fs::create_symlink(real, Base() / "via"); }, Base() / "via/store",
         platform::ERROR_SUCCESS, real / "store/HKEY_LOCAL_MACHINE.hive"},
        {"links to links, and .. after one", [&] {
             fs::create_symlink("via2", Base() / "via");
             fs::create_symlink(real / "sub", Base() / "via2");
             fs::create_directories(real / "sub");
         },
         Base() / "via/../store", platform::ERROR_SUCCESS, real / "store/HKEY_LOCAL_MACHINE.hive"},
        {"a sticky folder all may write on the way",
         [&] { fs::permissions(real, fs::perms(01777), fs::perm_options::replace); }, real / "store",
         platform::ERROR_SUCCESS, real / "store/HKEY_LOCAL_MACHINE.hive"},
        {"the store's folder a link of root's", [&] {
             fs::create_directories(real / "store");
             fs::create_symlink(real / "store", Base() / "via");
         },
         Base() / "via", platform::ERROR_CANT_RESOLVE_FILENAME, ""},
        {"the store's folder sticky, all may write", [&] {
             fs::create_directories(real / "store");
             fs::permissions(real / "store", fs::perms(01777), fs::perm_options::replace);
         },
         real / "store", platform::ERROR_ACCESS_DENIED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"real", "via", "via2"})
            fs::remove_all(Base() / name);
        fs::create_directories(real);
        c.make();
        m_env.Set("VSO_REGISTRY_DIR", c.store.string());
        RegistryStore store;
        EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/lib"), c.error);
        std::string value;
        EXPECT_EQ(store.GetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", &value),
                  c.error == platform::ERROR_SUCCESS ? platform::ERROR_SUCCESS : c.error);
        if (c.error == platform::ERROR_SUCCESS) {
            EXPECT_EQ(value, "/lib");
            EXPECT_TRUE(fs::is_regular_file(c.hive)) << c.hive;
            EXPECT_TRUE(Reasons().empty());
        } else {
            EXPECT_EQ(Reasons().size(), 2u);
            EXPECT_FALSE(fs::exists(real / "store/HKEY_LOCAL_MACHINE.hive"));
        }
    }
}

// Links on the way are followed 40 at most, as the kernel follows them in one
// path: a chain of 40 serves; a chain of 41, a loop of two links or one link to
// itself is refused in bounded time, naming the folder (a walk that did not
// count went round a loop for ever). Each write runs under a watchdog.
TEST_F(RegistryFolders, LinksOnTheWayAreFollowedFortyAtMost)
{
    const fs::path real = Base() / "real";
    struct Case {
        const char* name;
        int links;
        bool loop;  // the last link leads back to the first
        uint32_t error;
    };
    const Case cases[] = {
        {"a chain of 40 links", 40, false, platform::ERROR_SUCCESS},
        {"a chain of 41 links", 41, false, platform::ERROR_CANT_RESOLVE_FILENAME},
        {"a loop of two links", 2, true, platform::ERROR_CANT_RESOLVE_FILENAME},
        {"a link to itself", 1, true, platform::ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Base() / "links");
        fs::remove_all(real);
        fs::create_directories(Base() / "links");
        fs::create_directories(real);
        for (int i = 0; i < c.links; ++i) {
            const bool last = i + 1 == c.links;
            fs::create_symlink(last ? (c.loop ? fs::path("l0") : real) : fs::path("l" + std::to_string(i + 1)),
                               Base() / "links" / ("l" + std::to_string(i)));
        }
        const fs::path store = Base() / "links/l0/store";
        m_env.Set("VSO_REGISTRY_DIR", store.string());
        const testsupport::BoundedRun run = testsupport::RunBounded(
            [&] {
                g_told.clear();
                const uint32_t rc = RegistryStore().SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/x");
                return std::to_string(rc) + "\n" + (g_told.empty() ? "" : g_told.front().reason);
            },
            10000);
        ASSERT_TRUE(run.finished) << "the walk still went on after 10 s";
        EXPECT_EQ(run.answer, std::to_string(c.error) + "\n"
                                  + (c.error ? "the folder " + store.string() + " lies behind more than 40 links" : ""));
        EXPECT_EQ(fs::exists(real / "store/HKEY_LOCAL_MACHINE.hive"), c.error == platform::ERROR_SUCCESS);
    }
}

// A relative VSO_REGISTRY_DIR is refused with the setting named, for reads and
// writes of the machine's hive, as a relative VSO_ARCHIVE_DIR is: it once gave
// way to the default folder, where the value then landed without a word (here
// /var/lib is a folder of the test's, bound over the system's in a mount
// namespace of its own). An empty one is the default.
TEST_F(RegistryFolders, ARelativeMachineFolderIsRefused)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    const fs::path varLib = Base() / "varlib";
    fs::create_directories(varLib);
    ASSERT_EQ(::mount(varLib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::chdir(Base().c_str()), 0);
    const std::string why = "VSO_REGISTRY_DIR is not an absolute path: relreg";
    m_env.Set("VSO_REGISTRY_DIR", "relreg");
    RegistryStore store;
    EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/x"), platform::ERROR_ACCESS_DENIED);
    std::string value;
    EXPECT_EQ(store.GetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", &value), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(store.KeyExists(RegistryRoot::ClassesRoot, "CLSID"), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Reasons(), (std::vector<std::string>{why, why, why}));
    EXPECT_FALSE(fs::exists("/var/lib/vessora"));
    EXPECT_FALSE(fs::exists(Base() / "relreg"));
    // The user's hive does not lie there.
    EXPECT_EQ(store.SetDword(RegistryRoot::CurrentUser, "Software\\KestrionNotify", "Seen", 1), platform::ERROR_SUCCESS);

    m_env.Set("VSO_REGISTRY_DIR", "");
    EXPECT_EQ(RegistryStore().SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/x"), platform::ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists("/var/lib/vessora/registry/HKEY_LOCAL_MACHINE.hive"));
}

// The default machine folder, /var/lib/vessora/registry, is held to the same rule
// (here /var/lib is a folder of the test's, bound over the system's in a mount
// namespace of its own): made 0700 where missing, refused where another user owns
// a folder on the way or made a link there.
TEST_F(RegistryFolders, TheDefaultMachineFolderIsHeldToTheSameRule)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    const fs::path varLib = Base() / "varlib";
    fs::create_directories(varLib);
    ASSERT_EQ(::mount(varLib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    m_env.Set("VSO_REGISTRY_DIR", "");  // empty: the default
    const fs::path vessora = "/var/lib/vessora";
    struct Case {
        const char* name;
        std::function<void()> make;
        uint32_t error;
        std::string refused;
    };
    const Case cases[] = {
        {"missing: made", [] {}, platform::ERROR_SUCCESS, ""},
        {"vessora is the other user's",
         [&] {
             fs::create_directories(vessora / "registry");
             ASSERT_EQ(::chown(vessora.c_str(), kOther, kOther), 0);
         },
         platform::ERROR_ACCESS_DENIED,
         "the folder /var/lib/vessora is owned by user 65534, neither root nor the running user"},
        {"vessora is a link of the other user's",
         [&] {
             fs::create_directories(Base() / "theirs/registry");
             fs::create_symlink(Base() / "theirs", vessora);
             ASSERT_EQ(::lchown(vessora.c_str(), kOther, kOther), 0);
         },
         platform::ERROR_ACCESS_DENIED,
         "/var/lib/vessora is a symbolic link of user 65534, neither root nor the running user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(vessora);
        fs::remove_all(Base() / "theirs");
        c.make();
        RegistryStore store;
        ASSERT_EQ(store.HivePath(RegistryRoot::LocalMachine), "/var/lib/vessora/registry/HKEY_LOCAL_MACHINE.hive");
        EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/x"), c.error);
        if (c.error == platform::ERROR_SUCCESS) {
            for (const fs::path& folder : {vessora, vessora / "registry"})
                EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
            EXPECT_TRUE(Reasons().empty());
            continue;
        }
        EXPECT_EQ(Reasons(), std::vector<std::string>{c.refused});
        EXPECT_FALSE(fs::exists(vessora / "registry/HKEY_LOCAL_MACHINE.hive"));
        EXPECT_FALSE(fs::exists(Base() / "theirs/registry/HKEY_LOCAL_MACHINE.hive"));
    }
}

// A lock file nobody else may hold: one the other user planted (a file anyone may
// open, held by them, or a FIFO) is refused at once, in a folder all may write or
// one tightened since; so is one of root's own that is not a regular file or that
// others may open. Nothing is written, and the call never waits on the planter.
TEST_F(RegistryFolders, ALockFileThatIsNotTheUsersOwnRegularFileIsRefused)
{
    const fs::path lock = Store() / "HKEY_LOCAL_MACHINE.hive.lock";
    struct Case {
        const char* name;
        mode_t folderMode;       // while the lock is planted
        std::string plant;       // as the other user ("": by root)
        bool held;               // the other user holds it
        mode_t folderModeAfter;  // when root writes
        uint32_t error;
        std::string refused;
    };
    const std::string openToAll = "others than its owner may write the folder " + Store().string() + " (mode 0777)";
    const Case cases[] = {
        {"a 0666 lock held by the other user, folder all may write", 0777, "", true, 0777,
         platform::ERROR_ACCESS_DENIED, openToAll},
        {"a FIFO, folder all may write", 0777, "mkfifo -m 0666 " + Quoted(lock), false, 0777,
         platform::ERROR_ACCESS_DENIED, openToAll},
        {"a 0666 lock held by the other user, folder tightened since", 0777, "", true, 0700,
         platform::ERROR_ACCESS_DENIED,
         "its lock file " + lock.string() + " is owned by user 65534, not the running user"},
        {"a FIFO of the other user, folder tightened since", 0777, "mkfifo -m 0600 " + Quoted(lock), false, 0700,
         platform::ERROR_BAD_FILE_TYPE, "its lock file " + lock.string() + " is not a regular file"},
        {"a FIFO of root's", 0700, "!mkfifo -m 0600 " + Quoted(lock), false, 0700, platform::ERROR_BAD_FILE_TYPE,
         "its lock file " + lock.string() + " is not a regular file"},
        {"root's lock that others may open", 0700, "!touch " + Quoted(lock) + " && chmod 0644 " + Quoted(lock), false,
         0700, platform::ERROR_ACCESS_DENIED,
         "others than its owner may open its lock file " + lock.string() + " (mode 0644)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Store());
        fs::create_directories(Store());
        fs::permissions(Store(), fs::perms(c.folderMode), fs::perm_options::replace);
        std::unique_ptr<LockHolder> holder;
        if (c.held) {
            holder = std::make_unique<LockHolder>(LockHolder::AsOtherUser(lock));
            ASSERT_TRUE(holder->Ready()) << "the other user does not hold the lock";
        } else if (c.plant[0] == '!') {
            ASSERT_EQ(std::system(c.plant.substr(1).c_str()), 0);
        } else {
            ASSERT_TRUE(AsOther(c.plant)) << c.plant;
        }
        fs::permissions(Store(), fs::perms(c.folderModeAfter), fs::perm_options::replace);

        // In a child of its own: a write that waits on the lock fails the case, not the program.
        const auto started = std::chrono::steady_clock::now();
        const testsupport::BoundedRun run = testsupport::RunBounded(
            [&] {
                g_told.clear();
                const uint32_t rc = RegistryStore().SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/x");
                return std::to_string(rc) + "\n" + (g_told.empty() ? "" : g_told.front().reason);
            },
            2 * static_cast<int>(std::chrono::milliseconds(platform::kRegistryLockWait).count()));
        EXPECT_TRUE(run.finished) << "the write waited on the planted lock past twice the store's wait";
        EXPECT_LT(std::chrono::steady_clock::now() - started, platform::kRegistryLockWait / 2)
            << "the write waited on the planted lock";
        EXPECT_EQ(run.answer, std::to_string(c.error) + "\n" + c.refused);
        EXPECT_FALSE(fs::exists(MachineHive()));
    }
}

// A lock held by another process of this user's is waited for: a short hold delays
// the write, one past kRegistryLockWait ends it with one reason naming the lock and
// the wait, unless the hive changes meanwhile (writers queued behind each other),
// which starts the wait anew. Each write runs under a watchdog of twice the wait
// (past the hold, where the hive keeps changing).
TEST_F(RegistryFolders, AWaitForAHeldLockIsBounded)
{
    using namespace std::chrono;
    fs::create_directories(Store());
    fs::permissions(Store(), fs::perms(0700), fs::perm_options::replace);
    ASSERT_EQ(RegistryStore().SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/first"), 0u);
    const fs::path lock = Store() / "HKEY_LOCAL_MACHINE.hive.lock";
    const double wait = duration<double>(platform::kRegistryLockWait).count();
    struct Case {
        const char* name;
        double hold;     // seconds
        double changes;  // the hive replaced every so many seconds meanwhile (0: never)
        std::string answer;
        std::string value;  // what a read then answers
    };
    const Case cases[] = {
        {"held for a second", 1.0, 0, "0\n", "/second"},
        {"held past the wait", wait + 5, 0,
         std::to_string(platform::ERROR_TIMEOUT) + "\nanother process has held its lock file " + lock.string() + " for "
             + std::to_string(int(wait)) + " s without changing the hive, the longest a change waits for it",
         "/second"},
        {"held longer than the wait, the hive changed every 2 s", wait * 1.5, 2, "0\n", "/third"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockHolder holder(LockHolder::AsThisUser(lock, c.hold, c.changes));
        ASSERT_TRUE(holder.Ready());
        const auto started = steady_clock::now();
        const testsupport::BoundedRun run = testsupport::RunBounded(
            [&] {
                g_told.clear();
                const uint32_t rc = RegistryStore().SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", c.value);
                return std::to_string(rc) + "\n" + (g_told.empty() ? "" : g_told.front().reason);
            },
            static_cast<int>(1000 * (c.changes ? c.hold : 0)) +
                2 * static_cast<int>(duration_cast<milliseconds>(platform::kRegistryLockWait).count()));
        const double took = duration<double>(steady_clock::now() - started).count();
        ASSERT_TRUE(run.finished) << "the write still waited after twice the store's wait";
        EXPECT_EQ(run.answer, c.answer);
        EXPECT_GE(took, (c.changes ? c.hold : std::min(c.hold, wait)) - 0.1);
        std::string value;
        EXPECT_EQ(RegistryStore().GetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", &value), 0u);
        EXPECT_EQ(value, c.value);
    }
}

// The hive's temporary has the hive's mode, 0600, from the moment it is made: the
// writer is held at each call from the temporary's creation to its rename, and the
// temporary is looked at there.
TEST_F(RegistryFolders, TheSavesTemporaryIsNeverLooserThanTheHive)
{
    fs::create_directories(Store());
    fs::permissions(Store(), fs::perms(0700), fs::perm_options::replace);
    ASSERT_EQ(RegistryStore().SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/first"), 0u);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(go[1]);
        char b;
        if (::read(go[0], &b, 1) != 1)
            ::_exit(2);
        ::umask(0);  // the loosest a process may ask for: only the store's own mode counts
        ::_exit(RegistryStore().SetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", "/second") == 0 ? 0 : 1);
    }
    ::close(go[0]);
    testsupport::SyscallHold hold;
    ASSERT_TRUE(hold.Attach(writer)) << std::strerror(errno);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);

    const std::string prefix = MachineHive().string() + ".tmp.";
    auto temporary = [&]() -> std::string {
        for (const auto& e : fs::directory_iterator(Store()))
            if (e.path().string().rfind(prefix, 0) == 0)
                return e.path().string();
        return {};
    };
    int looked = 0;
    bool wrote = false;
    testsupport::SyscallHold::Call call{};
    while (hold.RunUntil([&](const testsupport::SyscallHold::Call& entered) {
        call = entered;
        return true;
    })) {
        const std::string tmp = temporary();
        struct stat st {};
        if (tmp.empty() || ::lstat(tmp.c_str(), &st) != 0)
            continue;
        ++looked;
        // Held at the call's entry: at the first write to the temporary, nothing is in it yet.
        const bool firstWrite = !wrote && call.nr == SYS_write && hold.FdPath(call.args[0]) == tmp;
        wrote = wrote || firstWrite;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << (firstWrite ? "at its first write" : "after it was made") << ": "
                                             << std::oct << (st.st_mode & 07777);
    }
    EXPECT_TRUE(wrote) << "the writer was never held at a write to its temporary";
    hold.Release();
    int status = hold.Status();
    if (!hold.Ended()) {
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(looked, 0) << "the writer was never seen with its temporary";
    std::string value;
    EXPECT_EQ(RegistryStore().GetString(RegistryRoot::LocalMachine, kKey, "LibraryPath", &value), 0u);
    EXPECT_EQ(value, "/second");
}

} // namespace
