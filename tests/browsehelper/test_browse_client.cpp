// lqx_browse_client against LqxBrowseHelper and the shipped shell library, on
// archive folders made for each test: special files, names of any bytes, a folder
// swapped for a link during a copy, deep slices, long names and bad settings.
#include "BrowseTestSupport.h"
#include "browsehelper/BrowseIds.h"
#include "browsehelper/IProvideBrowseInfo.h"
#include "platform/com/Activation.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryStore.h"
#include "support/SyscallHold.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform::com;
using namespace browsehelper;
using browsetest::ReadText;
using browsetest::ScopedEnv;
using browsetest::UsePrivateFolders;
using platform::RegistryRoot;
namespace fs = std::filesystem;

// Every bound below is far beyond a normal run on a loaded machine; a run that
// reaches one is a hang.
constexpr int kClientBoundMs = 60000;

class BrowseClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_tmp = m_dir.Path() / "tmp";
        m_vault = m_dir.Path() / "vault";
        fs::create_directories(m_vault);
        m_runtime = (m_dir.Path() / "run").string();
        UsePrivateFolders(m_env, m_dir.Path());
        m_env.Set("VSO_ARCHIVE_DIR", m_vault.string());
        RegisterProvideBrowseInfoProxy();
        platform::ProcessResult reg;
        ASSERT_TRUE(platform::RunProcess(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", "/RegServer"}, 30000, &reg));
        ASSERT_EQ(reg.exitCode, 0);
        RegisterLibrary(KNSHELL32_LIBRARY);
    }
    void TearDown() override
    {
        // No server of this test outlives it, however it ended.
        for (pid_t pid : ServersOfThisTest())
            ::kill(pid, SIGKILL);
    }

    void RegisterLibrary(const std::string& path)
    {
        ASSERT_EQ(m_store.SetString(RegistryRoot::LocalMachine, kShellLibraryKey, kShellLibraryValue, path),
                  platform::ERROR_SUCCESS);
    }

    // The helper processes started for this test's runtime folder.
    std::vector<pid_t> ServersOfThisTest() const
    {
        std::vector<pid_t> pids;
        const std::string mark = "VSO_COM_RUNTIME_DIR=" + m_runtime;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) != fs::path(LQX_BROWSE_HELPER_BIN))
                continue;
            const std::string environ = std::string(1, '\0') + ReadText((e.path() / "environ").string());
            if (environ.find(std::string(1, '\0') + mark + std::string(1, '\0')) != std::string::npos)
                pids.push_back(pid_t(std::stoi(name)));
        }
        return pids;
    }

    // The client with `args` as they are (any bytes), standard error joined to
    // its output, within a bound the test checks.
    platform::ProcessResult Client(const std::vector<std::string>& args, const std::string& prelude = "")
    {
        return ClientThrough({}, args, prelude);
    }

    // The same, started through `runner` (a program and its arguments, absolute).
    platform::ProcessResult ClientThrough(const std::vector<std::string>& runner, const std::vector<std::string>& args,
                                          const std::string& prelude = "")
    {
        std::vector<std::string> argv = runner;
        argv.insert(argv.end(), {"/bin/sh", "-c", prelude + "exec \"$0\" \"$@\" 2>&1", LQX_BROWSE_CLIENT_BIN});
        argv.insert(argv.end(), args.begin(), args.end());
        platform::ProcessResult result;
        platform::RunProcess(argv[0], argv, kClientBoundMs, &result);
        EXPECT_TRUE(result.finished) << "the client did not end within " << kClientBoundMs << " ms: " << args[0];
        return result;
    }

    // What runs a client as uid and gid 65534, with no other group.
    static std::vector<std::string> AsNobody()
    {
        return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }

    // A file of the vault; `relative` may hold any bytes.
    void Write(const std::string& relative, const std::string& text)
    {
        fs::path p = m_vault / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        ASSERT_TRUE(fs::is_regular_file(p)) << relative;
    }

    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        if (start < text.size())
            lines.push_back(text.substr(start));
        return lines;
    }

    static size_t Count(const std::vector<std::string>& lines, const std::string& line)
    {
        return size_t(std::count(lines.begin(), lines.end(), line));
    }

    // Each of `want` is a line of `output` exactly once, in this order; '*' in
    // one stands for any text (a time).
    static void ExpectLines(const std::string& output, const std::vector<std::string>& want)
    {
        auto lines = Lines(output);
        size_t last = 0;
        for (const std::string& w : want) {
            const size_t star = w.find('*');
            auto matches = [&](const std::string& l) {
                if (star == std::string::npos)
                    return l == w;
                const std::string head = w.substr(0, star), tail = w.substr(star + 1);
                return l.size() >= head.size() + tail.size() && l.rfind(head, 0) == 0 &&
                       l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
            };
            auto found = std::find_if(lines.begin(), lines.end(), matches);
            ASSERT_NE(found, lines.end()) << w << "\n" << output;
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), matches), 1) << w << "\n" << output;
            EXPECT_GE(size_t(found - lines.begin()), last) << w << "\n" << output;
            last = size_t(found - lines.begin());
        }
    }

    // A server of this test that stays while the test runs, started by a first
    // call; its pid.
    pid_t StartedServer()
    {
        m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
        platform::ProcessResult run = Client({"archives"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::vector<pid_t> servers = ServersOfThisTest();
        EXPECT_EQ(servers.size(), 1u);
        return servers.empty() ? 0 : servers[0];
    }

    // Ends every server of this test and waits until they are gone, so that the
    // next client starts one of its own (as another user, or in another namespace).
    void EndServers()
    {
        for (pid_t pid : ServersOfThisTest())
            ::kill(pid, SIGKILL);
        for (int i = 0; i < 2000 && !ServersOfThisTest().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(ServersOfThisTest().empty());
    }

    // A client of `args` started in the background, its output (standard error
    // joined) going to `output`.
    bool StartClient(platform::ChildProcess* client, const std::vector<std::string>& args, const fs::path& output)
    {
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >'" + output.string() + "' 2>&1",
                                         LQX_BROWSE_CLIENT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return client->Start("/bin/sh", argv);
    }

    // The names in $TMPDIR, sorted.
    std::vector<std::string> TmpNames() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_tmp))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir m_dir{"browse_client"};
    fs::path m_tmp;
    fs::path m_vault;
    std::string m_runtime;
    ScopedEnv m_env;
    platform::RegistryStore m_store{(m_dir.Path() / "registry").string(), (m_dir.Path() / "user").string()};
};

// A FIFO, a socket and a device are listed by their kind; naming one fails at
// once with a clear result instead of blocking the server for every later client.
TEST_F(BrowseClientTest, SpecialFilesAreListedByKindAndRefusedAtOnce)
{
    Write("A/1/plain.txt", "plain");
    const fs::path slice = m_vault / "A" / "1";
    ASSERT_EQ(::mkfifo((slice / "pipe").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (slice / "sock").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    // A device node needs root; CI runs as root, so there it must be made.
    const bool device = ::geteuid() == 0;
    if (device) {
        ASSERT_EQ(::mknod((slice / "tty").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }

    platform::ProcessResult listing = Client({"path", "A", "1"});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    auto lines = Lines(listing.output);
    EXPECT_EQ(Count(lines, "fifo      /pipe (0 bytes)"), 1u) << listing.output;
    EXPECT_EQ(Count(lines, "socket    /sock (0 bytes)"), 1u) << listing.output;
    EXPECT_EQ(Count(lines, "file      /plain.txt (5 bytes)"), 1u) << listing.output;
    if (device) {
        EXPECT_EQ(Count(lines, "character device /tty (0 bytes)"), 1u) << listing.output;
    }

    const std::string notFile = "(0x80070032): not a regular file or folder";
    std::vector<std::string> names = {"pipe", "sock"};
    if (device)
        names.push_back("tty");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        platform::ProcessResult path = Client({"path", "A", "1", name});
        EXPECT_EQ(path.exitCode, 1);
        EXPECT_EQ(path.output, "lqx_browse_client: GetArchivePathInfo failed " + notFile +
                                   " (a FIFO, a device or a socket is never opened)\n");
        const std::string copy = (m_tmp / ("copy-" + name)).string();
        platform::ProcessResult open = Client({"open", "A", "1", name, copy});
        EXPECT_EQ(open.exitCode, 1);
        EXPECT_NE(open.output.find("CreateTmpFileForOpen failed " + notFile), std::string::npos) << open.output;
        EXPECT_FALSE(fs::exists(copy));
    }
    // The server still answers new clients.
    platform::ProcessResult after = Client({"open", "A", "1", "plain.txt", (m_tmp / "plain").string()});
    EXPECT_EQ(after.exitCode, 0) << after.output;
    EXPECT_EQ(ReadText((m_tmp / "plain").string()), "plain");
}

// Names of any bytes: each is listed once, in a form that is one line and tells
// it apart from every other, and opens by exactly that form (and by its bytes).
TEST_F(BrowseClientTest, EveryListedNameIsOneLineAndOpensByItsListedForm)
{
    struct Case {
        std::string bytes;
        std::string printed;
    } cases[] = {
        {"lat\xe9.txt", "lat\\xe9.txt"},  // Latin-1
        {"lat\xe8.txt", "lat\\xe8.txt"},  // differs from the one above only in a stray byte
        {"two\nlines", "two\\nlines"},
        {"tab\there", "tab\\there"},
        {"cr\rname", "cr\\rname"},
        {"bell\x07", "bell\\x07"},
        {"back\\slash", "back\\\\slash"},
        {"c1\xc2\x85", "c1\\xc2\\x85"},                  // a control character of Unicode
        {"\xed\xb2\x80", "\\xed\\xb2\\x80"},             // an encoded surrogate is three stray bytes
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},      // UTF-8 shows as itself
    };
    const std::string archive = "Arch\xe9", printedArchive = "Arch\\xe9";
    for (const Case& c : cases)
        Write(archive + "/1/" + c.bytes, "content of " + c.bytes);

    platform::ProcessResult archives = Client({"archives"});
    EXPECT_EQ(archives.exitCode, 0) << archives.output;
    EXPECT_EQ(archives.output.rfind("archive " + printedArchive + ": 1 slice(s), " + std::to_string(std::size(cases)) +
                                        " file(s)",
                                    0),
              0u)
        << archives.output;

    platform::ProcessResult listing = Client({"path", printedArchive, "1"});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    auto lines = Lines(listing.output);
    EXPECT_EQ(lines.size(), std::size(cases)) << listing.output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        const std::string content = "content of " + c.bytes;
        EXPECT_EQ(Count(lines, "file      /" + c.printed + " (" + std::to_string(content.size()) + " bytes)"), 1u)
            << listing.output;
        const fs::path copy = m_tmp / "copy";
        fs::remove(copy);
        platform::ProcessResult open = Client({"open", printedArchive, "1", c.printed, copy.string()});
        EXPECT_EQ(open.exitCode, 0) << open.output;
        EXPECT_EQ(ReadText(copy.string()), content);
        EXPECT_EQ(open.output, "copied " + c.printed + " to " + copy.string() + "\n");
    }
    // The bytes themselves name the same file (a name without a backslash).
    platform::ProcessResult raw = Client({"open", archive, "1", cases[0].bytes, (m_tmp / "raw").string()});
    EXPECT_EQ(raw.exitCode, 0) << raw.output;
    EXPECT_EQ(ReadText((m_tmp / "raw").string()), "content of " + cases[0].bytes);

    // A backslash that starts no escape is refused before any server is asked.
    platform::ProcessResult bad = Client({"path", printedArchive, "1", "a\\q"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.output, "lqx_browse_client: not a name in the printed form (a backslash starts \\\\, \\n, \\t, \\r or "
                          "\\xHH): a\\\\q\n");
}

// The copy goes into the folder that was checked: a folder of the target swapped
// for a link to elsewhere while copies run never lets one land outside $TMPDIR.
TEST_F(BrowseClientTest, AFolderSwappedForALinkDuringCopiesNeverSendsOneOutside)
{
    Write("A/1/f.txt", "payload");
    const fs::path outside = m_dir.Path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(m_tmp / "sub");
    fs::create_directory_symlink(outside, m_tmp / "alt");

    // The client's own calls, made from here so that 300 of them stay quick.
    ComPtr<IProvideBrowseInfo> browse;
    ASSERT_EQ(CoCreateInstance(CLSID_ProvideBrowseInfo, nullptr, CLSCTX_LOCAL_SERVER, IID_IProvideBrowseInfo,
                               browse.PutVoid()),
              S_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string sub = (m_tmp / "sub").string(), alt = (m_tmp / "alt").string();
        while (!stop) {
            if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    BstrHolder a("A"), s("1"), f("f.txt");
    int copied = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientBoundMs);
    // The copies start once the swapping has.
    while (swaps == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
        BstrHolder target((m_tmp / "sub" / ("copy-" + std::to_string(i))).string());
        int32_t result = 0;
        copied += browse->CreateTmpFileForOpen(a.Get(), s.Get(), f.Get(), target.Get(), &result) == S_OK;
    }
    stop = true;
    swapper.join();
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_GT(swaps.load(), 0);
    size_t escaped = 0;
    for (const auto& e : fs::directory_iterator(outside)) {
        ADD_FAILURE() << "written outside $TMPDIR: " << e.path();
        ++escaped;
    }
    EXPECT_EQ(escaped, 0u) << copied << " of 300 copies made";
}

// The walk that counts a slice has no depth limit and keeps few folders open:
// a server started with 64 descriptors counts a slice 300 folders deep.
TEST_F(BrowseClientTest, ADeepSliceIsCountedWhole)
{
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "d/";
    Write("A/1/" + deep.substr(0, 2 * 40) + "middle.txt", "12345");
    Write("A/1/" + deep + "bottom.txt", "1234567");
    platform::ProcessResult run = Client({"slices", "A"}, "ulimit -n 64; ");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.rfind("slice 1: 2 file(s), 12 bytes, modified ", 0), 0u) << run.output;
}

// A 6 000-deep slice is counted in one pass, by a server that may hold no more
// than 64 descriptors. Every level has a second folder after the deep one, so
// each level whose folder was closed on the way down is reached again.
TEST_F(BrowseClientTest, ASliceSixThousandDeepIsCountedQuickly)
{
    constexpr int kLevels = 6000;
    fs::create_directories(m_vault / "A" / "1");
    // Deeper than a path may be long, which the test folder's own removal cannot take.
    struct Remove {
        std::string path;
        ~Remove()
        {
            platform::ProcessResult removed;
            platform::RunProcess("/bin/rm", {"rm", "-rf", path}, kClientBoundMs, &removed);
            EXPECT_EQ(removed.exitCode, 0) << "rm -rf " << path;
        }
    } remove{(m_vault / "A").string()};
    // Made one folder at a time.
    int fd = ::open((m_vault / "A" / "1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kLevels; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
        ASSERT_EQ(::mkdirat(fd, "e", 0755), 0) << i;
        int file = ::openat(fd, "e/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0) << i;
        ASSERT_EQ(::write(file, "x", 1), 1);
        ::close(file);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << i;
    }
    int bottom = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(bottom, 0);
    ASSERT_EQ(::write(bottom, "1234567", 7), 7);
    ::close(bottom);
    ::close(fd);

    const auto start = std::chrono::steady_clock::now();
    platform::ProcessResult run = Client({"slices", "A"}, "ulimit -n 64; ");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.rfind("slice 1: " + std::to_string(kLevels + 1) + " file(s), " + std::to_string(kLevels + 7) +
                                   " bytes, modified ",
                               0),
              0u)
        << run.output;
    // About a second here under the sanitizers; a walk that goes down again from
    // the top for each level does not end within the client's minute.
    EXPECT_LT(took, std::chrono::seconds(20)) << std::chrono::duration<double>(took).count() << " s";
}

// As a user the folders keep out, nothing that cannot be read is left out: each
// archive, slice and folder is named with its error, the totals say they leave
// it out, and the command ends with 1.
TEST_F(BrowseClientTest, WhatCannotBeReadIsNamedNeverHidden)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making folders another user cannot read needs root";
    Write("Closed/1/secret.txt", "secret");
    Write("Half/1/a.txt", "abc");
    Write("Half/2/b.txt", "de");
    Write("Unsearchable/1/c.txt", "fgh");
    Write("Unsearchable/1/sub/d.txt", "ij");
    // Readable but not searchable: its slices are listed by name, and nothing of them can be looked at.
    Write("Blind/b1/e.txt", "klm");
    Write("Blind/b2/f.txt", "no");
    platform::ProcessResult own;
    ASSERT_TRUE(platform::RunProcess("/bin/chown", {"chown", "-R", "65534:65534", m_dir.Path().string()},
                                     kClientBoundMs, &own));
    ASSERT_EQ(own.exitCode, 0) << own.output;
    // The test's folder must be reachable for that user (its parent is open to everyone).
    platform::ProcessResult id = ClientThrough(AsNobody(), {"--help"}, "cd '" + m_vault.string() + "' && id -u && ");
    ASSERT_EQ(id.exitCode, 0) << "cannot run as uid 65534 in " << m_vault << ": " << id.output;
    ASSERT_EQ(id.output.substr(0, 6), "65534\n") << id.output;
    ASSERT_EQ(::chmod((m_vault / "Closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod((m_vault / "Half" / "2").c_str(), 0), 0);
    ASSERT_EQ(::chmod((m_vault / "Unsearchable" / "1").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((m_vault / "Blind").c_str(), 0644), 0);

    const std::string denied = "(0x80070005): access denied";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each exactly once, in this order; '*' stands for a time
    } cases[] = {
        {{"archives"},
         {"archive Blind: 2 slice(s), 0 file(s), 0 bytes, modified *; 1 folder(s) could not be read",
          "lqx_browse_client: archive Blind could not be read " + denied,
          "archive Closed: 0 slice(s), 0 file(s), 0 bytes, modified *; 1 folder(s) could not be read",
          "lqx_browse_client: archive Closed could not be read " + denied,
          "archive Half: 2 slice(s), 1 file(s), 3 bytes, modified *; 1 folder(s) could not be read",
          "lqx_browse_client: archive Half, folder 2 could not be read " + denied,
          "archive Unsearchable: 1 slice(s), 0 file(s), 0 bytes, modified *; 1 folder(s) could not be read",
          "lqx_browse_client: archive Unsearchable, folder 1 could not be read " + denied}},
        {{"slices", "Half"},
         {"slice 1: 1 file(s), 3 bytes, modified * UTC",
          "slice 2: 0 file(s), 0 bytes, modified *; 1 folder(s) could not be read",
          "lqx_browse_client: archive Half, slice 2 could not be read " + denied}},
        {{"slices", "Blind"},
         {"slice b1: 0 file(s), 0 bytes, modified 1970-01-01 00:00:00 UTC; 1 folder(s) could not be read",
          "lqx_browse_client: archive Blind, slice b1 could not be read " + denied,
          "slice b2: 0 file(s), 0 bytes, modified 1970-01-01 00:00:00 UTC; 1 folder(s) could not be read",
          "lqx_browse_client: archive Blind, slice b2 could not be read " + denied}},
        {{"path", "Half", "2"}, {"lqx_browse_client: GetArchivePathInfo failed " + denied}},
        {{"path", "Blind", "b1"}, {"lqx_browse_client: GetArchivePathInfo failed " + denied}},
        {{"path", "Unsearchable", "1"},
         {"unknown   /c.txt", "lqx_browse_client: archive Unsearchable, slice 1, /c.txt could not be read " + denied,
          "unknown   /sub", "lqx_browse_client: archive Unsearchable, slice 1, /sub could not be read " + denied}},
        {{"list"},
         {"Blind:", "  slice b1: 0 file(s), 0 bytes, modified 1970-01-01 00:00:00 UTC; 1 folder(s) could not be read",
          "lqx_browse_client: archive Blind, slice b1 could not be read " + denied,
          "  slice b2: 0 file(s), 0 bytes, modified 1970-01-01 00:00:00 UTC; 1 folder(s) could not be read",
          "lqx_browse_client: archive Blind, slice b2 could not be read " + denied,
          "Closed:", "lqx_browse_client: GetLqxArchiveSlices failed " + denied,
          "lqx_browse_client: archive Closed: its slices could not be listed", "Half:",
          "  slice 1: 1 file(s), 3 bytes, modified * UTC",
          "    file      /a.txt (3 bytes)",
          "  slice 2: 0 file(s), 0 bytes, modified *; 1 folder(s) could not be read",
          "lqx_browse_client: archive Half, slice 2 could not be read " + denied, "Unsearchable:",
          "  slice 1: 0 file(s), 0 bytes, modified *; 1 folder(s) could not be read",
          "lqx_browse_client: archive Unsearchable, slice 1 could not be read " + denied,
          "lqx_browse_client: list: 5 archive(s), slice(s) or folder(s) could not be read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        platform::ProcessResult run = ClientThrough(AsNobody(), c.args);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        ExpectLines(run.output, c.lines);
        // What was read is whole: the readable slice's file, and nothing of the others.
        EXPECT_EQ(run.output.find("secret"), std::string::npos) << run.output;
    }
    // What can be read is copied for that user too, into a file of its own.
    const fs::path copy = m_tmp / "a.txt";
    platform::ProcessResult open = ClientThrough(AsNobody(), {"open", "Half", "1", "a.txt", copy.string()});
    EXPECT_EQ(open.exitCode, 0) << open.output;
    EXPECT_EQ(ReadText(copy.string()), "abc");
    struct stat st {};
    EXPECT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A symbolic link anywhere on the way is refused as a link, whether it stands
// for a folder inside the slice, for the slice or for the archive.
TEST_F(BrowseClientTest, ALinkOnTheWayIsRefusedAsALink)
{
    Write("A/1/real/x.txt", "x");
    Write("Real/1/y.txt", "y");
    fs::create_directory_symlink(m_vault / "A" / "1" / "real", m_vault / "A" / "1" / "linkdir");
    fs::create_directory_symlink(m_vault / "A" / "1", m_vault / "A" / "linkslice");
    fs::create_directory_symlink(m_vault / "Real", m_vault / "LinkArchive");
    const std::string link = "(0x80070781): a symbolic link, which is not followed";
    const std::string copy = (m_tmp / "copy").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"path", "A", "1", "linkdir/x.txt"}, "lqx_browse_client: GetArchivePathInfo failed " + link},
        {{"path", "A", "1", "linkdir"}, "lqx_browse_client: GetArchivePathInfo failed " + link},
        {{"path", "A", "linkslice"}, "lqx_browse_client: GetArchivePathInfo failed " + link},
        {{"path", "LinkArchive", "1", "y.txt"}, "lqx_browse_client: GetArchivePathInfo failed " + link},
        {{"slices", "LinkArchive"}, "lqx_browse_client: GetLqxArchiveSlices failed " + link},
        {{"open", "A", "1", "linkdir/x.txt", copy}, "lqx_browse_client: CreateTmpFileForOpen failed " + link},
        {{"open", "A", "linkslice", "real/x.txt", copy}, "lqx_browse_client: CreateTmpFileForOpen failed " + link},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& w : c.args)
            words += w + " ";
        SCOPED_TRACE(words);
        platform::ProcessResult run = Client(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, c.line + "\n");
    }
    EXPECT_FALSE(fs::exists(copy));
}

// A link that is an archive, a slice or an entry is listed as a link and never
// followed, the same in every command: nothing below it is counted or listed.
TEST_F(BrowseClientTest, ALinkIsListedAsALinkNeverFollowed)
{
    Write("A/1/real/x.txt", "x");
    fs::create_directory_symlink(m_vault / "A" / "1" / "real", m_vault / "A" / "1" / "linkdir");
    fs::create_symlink(m_dir.Path() / "nowhere", m_vault / "A" / "1" / "dangling");
    fs::create_directory_symlink(m_vault / "A" / "1", m_vault / "A" / "linkslice");
    fs::create_directory_symlink(m_vault / "A", m_vault / "LinkArchive");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // the whole output, in order; '*' stands for a time
    } cases[] = {
        {{"archives"},
         {"archive A: 2 slice(s), 1 file(s), 1 bytes, modified * UTC",
          "archive LinkArchive: link, not followed, modified * UTC"}},
        {{"slices", "A"},
         {"slice 1: 1 file(s), 1 bytes, modified * UTC", "slice linkslice: link, not followed, modified * UTC"}},
        {{"path", "A", "1"}, {"link      /dangling", "link      /linkdir", "directory /real/"}},
        {{"list"},
         {"archive A: 2 slice(s), 1 file(s), 1 bytes, modified * UTC",
          "archive LinkArchive: link, not followed, modified * UTC", "A:",
          "  slice 1: 1 file(s), 1 bytes, modified * UTC", "    link      /dangling", "    link      /linkdir",
          "    directory /real/", "  slice linkslice: link, not followed, modified * UTC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        platform::ProcessResult run = Client(c.args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(Lines(run.output).size(), c.lines.size()) << run.output;
        ExpectLines(run.output, c.lines);
    }
}

// A relative TEMPFILE is the user's: it is taken against the client's working
// folder, and still only inside $TMPDIR.
TEST_F(BrowseClientTest, ARelativeTempFileIsTakenAgainstTheWorkingFolder)
{
    Write("A/1/f.txt", "payload");
    fs::create_directories(m_tmp / "sub");
    const std::string inSub = "cd '" + (m_tmp / "sub").string() + "' && ";
    platform::ProcessResult inside = Client({"open", "A", "1", "f.txt", "copy.txt"}, inSub);
    EXPECT_EQ(inside.exitCode, 0) << inside.output;
    EXPECT_EQ(ReadText((m_tmp / "sub" / "copy.txt").string()), "payload");
    EXPECT_EQ(inside.output, "copied f.txt to " + (m_tmp / "sub" / "copy.txt").string() + "\n");

    platform::ProcessResult up = Client({"open", "A", "1", "f.txt", "../up.txt"}, inSub);
    EXPECT_EQ(up.exitCode, 0) << up.output;
    EXPECT_EQ(ReadText((m_tmp / "up.txt").string()), "payload");

    // From outside $TMPDIR a relative name stays outside, and is refused.
    platform::ProcessResult outside =
        Client({"open", "A", "1", "f.txt", "out.txt"}, "cd '" + m_dir.Path().string() + "' && ");
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_EQ(outside.output, "lqx_browse_client: CreateTmpFileForOpen failed (0x80070005): access denied: TEMPFILE "
                              "is not in the temporary folder " +
                                  m_tmp.string() + ": " + (m_dir.Path() / "out.txt").string() + "\n");
    EXPECT_FALSE(fs::exists(m_dir.Path() / "out.txt"));
}

// A copy that cannot be made says why: a folder is not a file, a name too long
// for a folder, a full disk. Nothing is left behind.
TEST_F(BrowseClientTest, ACopyThatCannotBeMadeSaysWhy)
{
    Write("A/1/Docs/in.txt", "in");
    Write("A/1/f.txt", "payload");
    struct Case {
        std::string file;
        std::string target;
        std::string line;
    } cases[] = {
        {"Docs", (m_tmp / "d").string(), "(0x80070150): is a folder (only a file is copied)"},
        {"f.txt", (m_tmp / std::string(256, 'n')).string(), "(0x800700CE): a name or path is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        platform::ProcessResult run = Client({"open", "A", "1", c.file, c.target});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "lqx_browse_client: CreateTmpFileForOpen failed " + c.line + "\n");
    }
    EXPECT_TRUE(fs::is_empty(m_tmp));

    // A TEMPFILE that is a folder, or something else that is not a file, is
    // refused as what it is, and left as it was.
    fs::create_directories(m_tmp / "folder");
    ASSERT_EQ(::mkfifo((m_tmp / "fifo").c_str(), 0600), 0);
    const std::string isFolder = "lqx_browse_client: CreateTmpFileForOpen failed (0x80070150): TEMPFILE is a folder "
                                 "(a copy is made only to a file): ";
    const std::string notInTmp = "lqx_browse_client: CreateTmpFileForOpen failed (0x80070005): access denied: "
                                 "TEMPFILE is not in the temporary folder " +
                                 m_tmp.string() + ": ";
    const std::string targets[][2] = {
        {(m_tmp / "folder").string(), isFolder + (m_tmp / "folder").string()},
        {(m_tmp / "folder").string() + "/", isFolder + (m_tmp / "folder").string() + "/"},
        {(m_tmp / "folder" / "..").string(), isFolder + (m_tmp / "folder" / "..").string()},
        {m_tmp.string(), isFolder + m_tmp.string()},  // the temporary folder itself
        {(m_tmp / "fifo").string(), "lqx_browse_client: CreateTmpFileForOpen failed (0x80070032): not a regular file "
                                    "or folder (a FIFO, a device or a socket is never opened)"},
        // Outside the temporary folder nothing is told of what is there, a folder named as one included.
        {m_dir.Path().string(), notInTmp + m_dir.Path().string()},
        {m_dir.Path().string() + "/", notInTmp + m_dir.Path().string() + "/"},
        {(m_vault / "..").string(), notInTmp + (m_vault / "..").string()},
    };
    for (const auto& [target, line] : targets) {
        SCOPED_TRACE(target);
        platform::ProcessResult run = Client({"open", "A", "1", "f.txt", target});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, line + "\n");
    }
    EXPECT_TRUE(fs::is_empty(m_tmp / "folder"));
    EXPECT_TRUE(fs::is_fifo(m_tmp / "fifo"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_tmp))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

// Whether a call reads from a descriptor.
bool IsRead(const testsupport::SyscallHold::Call& call)
{
    return call.nr == SYS_read || call.nr == SYS_pread64;
}

// A server killed in the middle of a copy (the out-of-memory killer, a crash)
// leaves nothing in $TMPDIR: the copy's file has no name until it is whole. The
// server is held at its second read of the file (ptrace) and killed there.
TEST_F(BrowseClientTest, AServerKilledInTheMiddleOfACopyLeavesNothingBehind)
{
    fs::create_directories(m_vault / "A" / "1");
    const fs::path big = m_vault / "A" / "1" / "big.bin";
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string data(1 << 20, 'b');
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0);
        ::close(fd);
    }
    const pid_t server = StartedServer();
    ASSERT_GT(server, 0);
    testsupport::SyscallHold hold;
    ASSERT_TRUE(hold.Attach(server)) << std::strerror(errno);
    platform::ProcessResult run;
    std::thread client([&] { run = Client({"open", "A", "1", "big.bin", (m_tmp / "copy").string()}); });
    int reads = 0;
    const bool held = hold.RunUntil([&](const testsupport::SyscallHold::Call& call) {
        return IsRead(call) && hold.FdPath(call.args[0]) == big.string() && ++reads == 2;
    });
    bool copying = false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(server) + "/fd", ec))
        copying |= fs::read_symlink(fd.path(), ec).string().rfind(m_tmp.string() + "/", 0) == 0;
    ::kill(server, SIGKILL);
    hold.Release();
    client.join();
    ASSERT_TRUE(held) << "the server never read the file twice: " << run.output;
    EXPECT_TRUE(copying) << "no copy was under way";
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(TmpNames(), std::vector<std::string>{});

    // A later server copies on.
    Write("A/1/small.txt", "small");
    platform::ProcessResult later = Client({"open", "A", "1", "small.txt", (m_tmp / "small").string()});
    EXPECT_EQ(later.exitCode, 0) << later.output;
    EXPECT_EQ(ReadText((m_tmp / "small").string()), "small");
}

// A full disk: the copy goes to a small file system of the client's own mount
// namespace (the server it starts shares it).
TEST_F(BrowseClientTest, ACopyToAFullDiskSaysSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    Write("A/1/big.bin", std::string(1 << 20, 'b'));
    const fs::path small = m_tmp / "small";
    fs::create_directories(small);
    platform::ProcessResult probe;
    ASSERT_TRUE(platform::RunProcess(
        "/bin/sh", {"sh", "-c", "unshare --mount --propagation private true 2>&1"}, kClientBoundMs, &probe));
    if (probe.exitCode != 0 && probe.output.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "this host refuses a private mount namespace: " << probe.output;
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    platform::ProcessResult run =
        ClientThrough({"/usr/bin/unshare", "--mount", "--propagation", "private"},
                      {"open", "A", "1", "big.bin", (small / "copy").string()},
                      "mount -t tmpfs -o size=64k tmpfs '" + small.string() + "' || exit 9; ");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.output, "lqx_browse_client: CreateTmpFileForOpen failed (0x80070070): the disk is full\n");
}

// The temporary name beside a TEMPFILE of the longest name a folder takes fits in it.
TEST_F(BrowseClientTest, ATempFileOfTheLongestNameIsWritten)
{
    Write("A/1/f.txt", "payload");
    const std::string name(255, 'n');
    const fs::path copy = m_tmp / name;
    platform::ProcessResult run = Client({"open", "A", "1", "f.txt", copy.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReadText(copy.string()), "payload");
    // Nothing but the copy is left.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_tmp))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A relative archive folder is refused with one clear line, never replaced by the default.
TEST_F(BrowseClientTest, ARelativeArchiveFolderIsRefused)
{
    // The default folder holds an archive that must not be shown instead.
    m_env.Set("VSO_COMMON_DATA_DIR", (m_dir.Path() / "common").string());
    fs::create_directories(m_dir.Path() / "common" / "kestrion" / "hushvault" / "Default" / "1");
    m_env.Set("VSO_ARCHIVE_DIR", "vault");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"archives"}, {"path", "Default", "1"}}) {
        SCOPED_TRACE(args[0]);
        platform::ProcessResult run = Client(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "lqx_browse_client: VSO_ARCHIVE_DIR is not an absolute path: vault\n");
    }
    EXPECT_TRUE(ServersOfThisTest().empty());
}

// list names an archive it cannot read with its error, goes on with the others
// and ends with a failure.
TEST_F(BrowseClientTest, ListGoesOnPastAnArchiveThatFails)
{
    // The scripted library: archive "none" answers no slices.
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("FAKE_KNSHELL32_ARCHIVES", "first,none,last");
    platform::ProcessResult run = Client({"list"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    auto lines = Lines(run.output);
    auto at = [&](const std::string& line) {
        return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
    };
    EXPECT_LT(at("none:"), at("lqx_browse_client: GetLqxArchiveSlices failed (0x80004005)")) << run.output;
    EXPECT_LT(at("lqx_browse_client: GetLqxArchiveSlices failed (0x80004005)"),
              at("lqx_browse_client: archive none: its slices could not be listed"))
        << run.output;
    EXPECT_LT(at("lqx_browse_client: archive none: its slices could not be listed"), at("last:")) << run.output;
    EXPECT_LT(at("last:"), at("  slice last: 0 file(s), 0 bytes, modified 1970-01-01 00:00:00 UTC")) << run.output;
    EXPECT_EQ(lines.back(), "lqx_browse_client: list: 1 archive(s), slice(s) or folder(s) could not be read")
        << run.output;
}

// Whether the server's call enters a sync of a file of $TMPDIR: the copy's own.
bool SyncOfACopy(const testsupport::SyscallHold& hold, const testsupport::SyscallHold::Call& call, const fs::path& tmp)
{
    return call.nr == SYS_fsync && hold.FdPath(call.args[0]).rfind(tmp.string() + "/", 0) == 0;
}

// A copy whose client has gone by the end of its sync (which can take long) is
// never linked: the server is held at that sync (ptrace) while the client is
// killed, or while its call's deadline passes; the old TEMPFILE stays.
TEST_F(BrowseClientTest, ACopyWhoseClientHasGoneByItsSyncIsNeverMade)
{
    Write("A/1/f.bin", std::string(1 << 20, 'f'));
    struct Case {
        const char* how;
        bool kill;
        const char* line;  // of the client, when it ends by itself
    } cases[] = {
        {"the client killed", true, ""},
        {"the call's deadline passed", false,
         "lqx_browse_client: the helper did not answer within 1.5 s (CreateTmpFileForOpen)\n"},
    };
    const pid_t server = StartedServer();
    ASSERT_GT(server, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::ofstream(m_tmp / "copy") << "old";
        testsupport::SyscallHold hold;
        ASSERT_TRUE(hold.Attach(server)) << std::strerror(errno);
        m_env.Set("VSO_COM_CALL_TIMEOUT_MS", c.kill ? "60000" : "1500");
        platform::ChildProcess client;
        const fs::path output = m_dir.Path() / "client.out";
        ASSERT_TRUE(StartClient(&client, {"open", "A", "1", "f.bin", (m_tmp / "copy").string()}, output));
        ASSERT_TRUE(hold.RunUntil([&](const auto& call) { return SyncOfACopy(hold, call, m_tmp); }))
            << "the copy never reached its sync";
        if (c.kill)
            client.Kill(SIGKILL);
        int code = -1;
        ASSERT_TRUE(client.Wait(kClientBoundMs, &code));
        hold.Release();
        EXPECT_EQ(code, c.kill ? 128 + SIGKILL : 1);
        if (!c.kill) {
            EXPECT_EQ(ReadText(output.string()), c.line);
        }
        // The server's next answer comes once the copy has ended.
        m_env.Set("VSO_COM_CALL_TIMEOUT_MS", "60000");
        platform::ProcessResult next = Client({"path", "A", "1"});
        EXPECT_EQ(next.exitCode, 0) << next.output;
        EXPECT_EQ(ReadText((m_tmp / "copy").string()), "old");
        EXPECT_EQ(TmpNames(), std::vector<std::string>{"copy"});
    }
}

// A copy is the archive file as it was opened or nothing: cut to half, or
// rewritten in place, while the server is held at a read of it (ptrace), it
// fails with one clear line and TEMPFILE stays as it was.
TEST_F(BrowseClientTest, AnArchiveFileThatChangesDuringItsCopyIsNeverCopied)
{
    constexpr off_t kMiB = 1 << 20;
    const fs::path source = m_vault / "A" / "1" / "f.bin";
    struct Case {
        const char* change;
        int atRead;  // of its 64 reads
        std::function<void(int fd)> make;
    } cases[] = {
        {"cut to half at 60 %", 38, [](int fd) { ASSERT_EQ(::ftruncate(fd, 2 * kMiB), 0); }},
        {"rewritten in place at 50 %", 32, [](int fd) { ASSERT_EQ(::pwrite(fd, "new", 3, 0), 3); }},
    };
    const pid_t server = StartedServer();
    ASSERT_GT(server, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        Write("A/1/f.bin", std::string(4 * kMiB, 'a'));
        std::ofstream(m_tmp / "copy") << "old";
        int fd = ::open(source.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // any change after the open shows
        ASSERT_EQ(::futimens(fd, old), 0);
        testsupport::SyscallHold hold;
        ASSERT_TRUE(hold.Attach(server)) << std::strerror(errno);
        platform::ChildProcess client;
        const fs::path output = m_dir.Path() / "client.out";
        ASSERT_TRUE(StartClient(&client, {"open", "A", "1", "f.bin", (m_tmp / "copy").string()}, output));
        int reads = 0;
        const bool held = hold.RunUntil([&](const testsupport::SyscallHold::Call& call) {
            return IsRead(call) && hold.FdPath(call.args[0]) == source.string() && ++reads == c.atRead;
        });
        c.make(fd);
        ::close(fd);
        hold.Release();
        int code = -1;
        ASSERT_TRUE(client.Wait(kClientBoundMs, &code));
        ASSERT_TRUE(held) << "the server read the file " << reads << " times: " << ReadText(output.string());
        EXPECT_EQ(code, 1);
        EXPECT_EQ(ReadText(output.string()), "lqx_browse_client: CreateTmpFileForOpen failed (0x800703EE): the "
                                             "archive file changed while it was copied\n");
        EXPECT_EQ(ReadText((m_tmp / "copy").string()), "old");
        EXPECT_EQ(TmpNames(), std::vector<std::string>{"copy"});
    }
}

// In a TMPDIR shared with other users (mode 1777), another user who makes the
// names a copy of the server's pid once used (`.knshell32-<pid>-0.tmp` ..
// `-15.tmp`; the pid is in ps) takes nothing from it: an existing TEMPFILE is
// replaced and a new one made.
TEST_F(BrowseClientTest, NamesAnotherUserMakesInASharedTmpdirBlockNoCopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    Write("A/1/f.txt", "payload");
    ASSERT_EQ(::chmod(m_tmp.c_str(), 01777), 0);
    const pid_t server = StartedServer();
    ASSERT_GT(server, 0);
    std::vector<std::string> held;
    for (int n = 0; n < 16; ++n) {
        held.push_back(".knshell32-" + std::to_string(server) + "-" + std::to_string(n) + ".tmp");
        int fd = ::open((m_tmp / held.back()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
        ::close(fd);
    }
    std::ofstream(m_tmp / "kept") << "old";
    for (const char* target : {"kept", "new"}) {
        SCOPED_TRACE(target);
        platform::ProcessResult run = Client({"open", "A", "1", "f.txt", (m_tmp / target).string()});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "copied f.txt to " + (m_tmp / target).string() + "\n");
        EXPECT_EQ(ReadText((m_tmp / target).string()), "payload");
    }
    std::vector<std::string> expected = held;
    expected.push_back("kept");
    expected.push_back("new");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TmpNames(), expected);
}

// The data places of a file: each [start, end) that SEEK_DATA/SEEK_HOLE give.
std::vector<std::pair<off_t, off_t>> DataOf(const fs::path& file)
{
    std::vector<std::pair<off_t, off_t>> data;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {{-1, -1}};
    for (off_t at = 0;;) {
        off_t start = ::lseek(fd, at, SEEK_DATA);
        if (start < 0)
            break;
        off_t end = ::lseek(fd, start, SEEK_HOLE);
        data.emplace_back(start, end);
        at = end;
    }
    ::close(fd);
    return data;
}

// The bytes of `file` at [start, end).
std::string BytesAt(const fs::path& file, off_t start, off_t end)
{
    std::string bytes(size_t(end - start), '\0');
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), start);
    if (fd >= 0)
        ::close(fd);
    return n == ssize_t(bytes.size()) ? bytes : "<unread>";
}

// The bytes `pid` has read and written so far (rchar, wchar of /proc/PID/io),
// files and sockets alike; {-1, -1} when they cannot be read.
std::pair<long long, long long> BytesMovedBy(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    long long read = -1, written = -1;
    for (std::string key; io >> key;) {
        long long value = 0;
        if (!(io >> value))
            break;
        if (key == "rchar:")
            read = value;
        else if (key == "wchar:")
            written = value;
    }
    return {read, written};
}

// A sparse disk image (mostly holes, as an image is) copies into about the room
// `cp --sparse=always` takes: its holes stay holes, and the server that copies it
// reads and writes its data only, not the gigabytes of its holes. Its data comes
// across whole and in place.
TEST_F(BrowseClientTest, ASparseImageCopiesAsCpCopiesIt)
{
    constexpr off_t kMiB = 1 << 20, kGiB = off_t(1) << 30;
    struct Case {
        const char* image;
        off_t size;
        std::vector<off_t> data;  // MiB of data at each of these places
    } cases[] = {
        {"4 GiB, data at its start, middle and end", 4 * kGiB, {0, 2 * kGiB, 4 * kGiB - kMiB}},
        {"2 GiB, 4 MiB of data, ending in a hole", 2 * kGiB, {kGiB, kGiB + kMiB, kGiB + 2 * kMiB, kGiB + 3 * kMiB}},
    };
    const pid_t server = StartedServer();
    ASSERT_GT(server, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const fs::path image = m_vault / "A" / "1" / "disk.img";
        fs::create_directories(image.parent_path());
        fs::remove(image);
        int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < c.data.size(); ++i) {
            const std::string mib(kMiB, char('A' + i));
            ASSERT_EQ(::pwrite(fd, mib.data(), mib.size(), c.data[i]), ssize_t(kMiB));
        }
        ASSERT_EQ(::ftruncate(fd, c.size), 0);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);

        const fs::path byCp = m_tmp / "cp.img", ours = m_tmp / "copy.img";
        platform::ProcessResult cp;
        ASSERT_TRUE(platform::RunProcess("/bin/cp", {"cp", "--sparse=always", image.string(), byCp.string()},
                                         kClientBoundMs, &cp));
        ASSERT_EQ(cp.exitCode, 0) << cp.output;
        const auto movedBefore = BytesMovedBy(server);
        ASSERT_GE(movedBefore.first, 0) << "no /proc/" << server << "/io";
        platform::ProcessResult run = Client({"open", "A", "1", "disk.img", ours.string()});
        const auto movedAfter = BytesMovedBy(server);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        // The data, with room for the calls' own traffic; a copy that reads or
        // writes the holes moves the image's gigabytes.
        const long long dataBytes = (long long)(c.data.size()) * kMiB, slack = 8 * kMiB;
        EXPECT_LE(movedAfter.first - movedBefore.first, dataBytes + slack) << "bytes the server read";
        EXPECT_LE(movedAfter.second - movedBefore.second, dataBytes + slack) << "bytes the server wrote";

        struct stat cpSt {}, st {};
        ASSERT_EQ(::stat(byCp.c_str(), &cpSt), 0);
        ASSERT_EQ(::stat(ours.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size);
        // The room of the data, as cp's copy takes it (one 64 KiB block of slack).
        EXPECT_LE(st.st_blocks, cpSt.st_blocks + 128) << "cp: " << cpSt.st_blocks * 512 << " bytes";
        EXPECT_LE(st.st_blocks * 512, off_t(c.data.size()) * kMiB + 64 * 1024);
        const auto data = DataOf(ours);
        EXPECT_EQ(data, DataOf(image));
        if (data == DataOf(image)) {
            for (const auto& [from, to] : data)
                EXPECT_TRUE(BytesAt(ours, from, to) == BytesAt(image, from, to)) << "the data at " << from;
        }
        fs::remove(byCp);
        fs::remove(ours);
    }
}

// Each refusal of a copy says which it is: TEMPFILE outside the temporary
// folder, a folder of TEMPFILE the user cannot write and an archive file the
// user cannot read are each "access denied" with their own words; a read-only
// file system is named as one.
TEST_F(BrowseClientTest, EachRefusalOfACopySaysWhichItIs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files another user cannot reach, and a mount namespace, need root";
    Write("A/1/f.txt", "payload");
    Write("A/1/closed.txt", "secret");
    const std::string failed = "lqx_browse_client: CreateTmpFileForOpen failed ";

    // A read-only file system in $TMPDIR, in the client's own mount namespace
    // (the server it starts shares it).
    const fs::path readOnly = m_tmp / "ro";
    fs::create_directories(readOnly);
    platform::ProcessResult ro =
        ClientThrough({"/usr/bin/unshare", "--mount", "--propagation", "private"},
                      {"open", "A", "1", "f.txt", (readOnly / "copy").string()},
                      "mount -t tmpfs -o ro,size=64k tmpfs '" + readOnly.string() + "' || exit 9; ");
    // Root may make a mount namespace and a tmpfs: a failure there is a fault of this host.
    ASSERT_NE(ro.exitCode, 9) << "no read-only tmpfs in a private mount namespace: " << ro.output;
    ASSERT_EQ(ro.output.find("unshare"), std::string::npos) << ro.output;
    EXPECT_EQ(ro.exitCode, 1);
    EXPECT_EQ(ro.output, failed + "(0x80070013): the file system is read-only\n");
    EndServers();

    // As another user, for whom permissions hold.
    platform::ProcessResult own;
    ASSERT_TRUE(platform::RunProcess("/bin/chown", {"chown", "-R", "65534:65534", m_dir.Path().string()},
                                     kClientBoundMs, &own));
    ASSERT_EQ(own.exitCode, 0) << own.output;
    const fs::path closedFolder = m_tmp / "closed";
    fs::create_directories(closedFolder);
    ASSERT_EQ(::chown(closedFolder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(closedFolder.c_str(), 0555), 0);
    ASSERT_EQ(::chmod((m_vault / "A" / "1" / "closed.txt").c_str(), 0), 0);
    const std::string denied = failed + "(0x80070005): access denied: ";
    struct Case {
        const char* file;
        fs::path target;
        std::string line;
    } cases[] = {
        {"f.txt", m_dir.Path() / "copy",
         denied + "TEMPFILE is not in the temporary folder " + m_tmp.string() + ": " +
             (m_dir.Path() / "copy").string()},
        {"f.txt", closedFolder / "copy", denied + "the folder of TEMPFILE is not writable: " + closedFolder.string()},
        {"closed.txt", m_tmp / "copy", denied + "the archive file is not readable: closed.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        platform::ProcessResult run = ClientThrough(AsNobody(), {"open", "A", "1", c.file, c.target.string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, c.line + "\n");
        EXPECT_FALSE(fs::exists(c.target));
    }
}

// The failures of a copy that the library can only give by errno are told in
// words: a name that is taken, a read-only file system (the scripted library).
TEST_F(BrowseClientTest, ACopyFailureOfTheLibrarySaysWhatItIs)
{
    RegisterLibrary(FAKE_KNSHELL32);
    const std::string failed = "lqx_browse_client: CreateTmpFileForOpen failed ";
    const std::pair<int, std::string> cases[] = {
        {EEXIST, "(0x80070050): a file of that name exists"},
        {EROFS, "(0x80070013): the file system is read-only"},
        {ESTALE, "(0x800703EE): the archive file changed while it was copied"},
    };
    for (const auto& [error, line] : cases) {
        SCOPED_TRACE(line);
        platform::ProcessResult run =
            Client({"open", "A", "1", "errno-" + std::to_string(error), (m_tmp / "copy").string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, failed + line + "\n");
    }
}

} // namespace
