// LqxBrowseHelper as a real process: registration, activation on demand, every
// method through the transport, and the idle shutdown.
#include "BrowseServerFixture.h"
#include "BrowseTestSupport.h"
#include "browsehelper/BrowseHelperModule.h"
#include "browsehelper/BrowseIds.h"
#include "browsehelper/IProvideBrowseInfo.h"
#include "browsehelper/ProvideBrowseInfo.h"
#include "platform/com/Activation.h"
#include "platform/com/LocalServer.h"
#include "platform/com/Wire.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryStore.h"
#include "support/Bounded.h"
#include "support/SyscallHold.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <linux/sockios.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform::com;
using namespace browsehelper;
using browsetest::ProcessGone;
using browsetest::RawObjectConnection;
using browsetest::ReadText;
using browsetest::Rows;
using browsetest::ScopedEnv;
using browsetest::TextCell;
using platform::RegistryRoot;

// Polls `done` for up to 20 s; the bound only keeps a broken build from hanging.
bool Eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 400; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// True when a connection to the socket path is taken (and then closed).
bool Connects(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return taken;
}

// Waits up to 20 s for `server` to end; answers the milliseconds from `from`
// to when it was first seen gone (-1 when it did not end), with its exit code.
long MsUntilEnded(platform::ChildProcess& server, std::chrono::steady_clock::time_point from, int* code)
{
    for (int i = 0; i < 1000; ++i) {
        if (server.Wait(20, code))
            return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
                            .count());
    }
    return -1;
}

class BrowseServerTest : public browsetest::BrowseServerFixture {
protected:
    BrowseServerTest() : BrowseServerFixture("browse_server") {}

    bool Exists(const std::string& key) { return m_store.KeyExists(RegistryRoot::ClassesRoot, key) == 0; }
    std::string Text(const std::string& key, const std::string& value = "")
    {
        std::string text;
        return m_store.GetString(RegistryRoot::ClassesRoot, key, value, &text) == 0 ? text : "<missing>";
    }

    // 4 GiB that take little room: 1 MiB of data (the copy's chunks, at which a
    // test holds it), then a hole.
    static void BigSparseFile(const std::filesystem::path& file)
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string data(1 << 20, 'd');
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0);
        ::close(fd);
    }

    // Holds `server` (ptrace) at its second read of big.bin: in the middle of its copy.
    bool HoldInTheCopy(testsupport::SyscallHold& hold, pid_t server)
    {
        const std::string big = (m_dir.Path() / "vault" / "Weekly" / "1" / "big.bin").string();
        int reads = 0;
        return hold.Attach(server) && hold.RunUntil([&](const testsupport::SyscallHold::Call& call) {
                   return (call.nr == SYS_read || call.nr == SYS_pread64) && hold.FdPath(call.args[0]) == big &&
                          ++reads == 2;
               });
    }

    // A registered helper with a long idle time over the shell library, and an
    // archive Weekly whose slice 1 holds a 4 GiB big.bin.
    void ServeABigFile()
    {
        ASSERT_EQ(RunHelper("/RegServer"), 0);
        RegisterLibrary(KNSHELL32_LIBRARY);
        m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
        const auto slice = m_dir.Path() / "vault" / "Weekly" / "1";
        std::filesystem::create_directories(slice);
        ASSERT_NO_FATAL_FAILURE(BigSparseFile(slice / "big.bin"));
        m_env.Set("VSO_ARCHIVE_DIR", (m_dir.Path() / "vault").string());
    }
};

TEST_F(BrowseServerTest, RegistrationWritesTheKeysAndRemovesThemAgain)
{
    // Neighbours under the shared keys must survive both runs.
    ASSERT_EQ(m_store.SetString(RegistryRoot::ClassesRoot, "CLSID\\{11111111-2222-3333-4444-555555555555}", "",
                                "Other Class"),
              0u);
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    const std::string clsid = std::string("CLSID\\") + kClsidText;
    const std::string module = std::string("\"") + LQX_BROWSE_HELPER_BIN + "\"";
    struct Expect {
        std::string key, value, text;
    } expected[] = {
        {std::string("AppID\\") + kAppIdText, "", "LqxBrowseHelper"},
        {"AppID\\LqxBrowseHelper.EXE", "AppID", kAppIdText},
        {"LqxBrowseHelper.ProvideBrowseInfo.1", "", "ProvideBrowseInfo Class"},
        {"LqxBrowseHelper.ProvideBrowseInfo.1\\CLSID", "", kClsidText},
        {"LqxBrowseHelper.ProvideBrowseInfo", "", "ProvideBrowseInfo Class"},
        {"LqxBrowseHelper.ProvideBrowseInfo\\CLSID", "", kClsidText},
        {"LqxBrowseHelper.ProvideBrowseInfo\\CurVer", "", "LqxBrowseHelper.ProvideBrowseInfo.1"},
        {clsid, "", "ProvideBrowseInfo Class"},
        {clsid, "AppID", kAppIdText},
        {clsid, "LocalizedString", "@" + module + ",-100"},
        {clsid + "\\ProgID", "", "LqxBrowseHelper.ProvideBrowseInfo.1"},
        {clsid + "\\VersionIndependentProgID", "", "LqxBrowseHelper.ProvideBrowseInfo"},
        {clsid + "\\LocalServer32", "", module},
        {clsid + "\\TypeLib", "", kLibIdText},
        {clsid + "\\Elevation", "", ""},
        {std::string("TypeLib\\") + kLibIdText + "\\1.0", "", "LqxBrowseHelper 1.0 Type Library"},
        {std::string("Interface\\") + kIidText, "", "IProvideBrowseInfo"},
    };
    for (const Expect& e : expected)
        EXPECT_EQ(Text(e.key, e.value), e.text) << e.key << " " << e.value;
    EXPECT_TRUE(Exists(clsid + "\\Programmable"));
    uint32_t enabled = 0;
    EXPECT_EQ(m_store.GetDword(RegistryRoot::ClassesRoot, clsid + "\\Elevation", "Enabled", &enabled), 0u);
    EXPECT_EQ(enabled, 1u);

    // A stale subkey under the class is dropped when registering again.
    ASSERT_EQ(m_store.CreateKey(RegistryRoot::ClassesRoot, clsid + "\\InprocServer32"), 0u);
    ASSERT_EQ(RunHelper("-regserver"), 0);
    EXPECT_FALSE(Exists(clsid + "\\InprocServer32"));

    ASSERT_EQ(RunHelper("-UnregServer"), 0);
    for (const Expect& e : expected)
        EXPECT_FALSE(Exists(e.key)) << e.key;
    EXPECT_FALSE(Exists("AppID\\LqxBrowseHelper.EXE"));
    EXPECT_FALSE(Exists(std::string("TypeLib\\") + kLibIdText));
    EXPECT_TRUE(Exists("AppID"));
    EXPECT_EQ(Text("CLSID\\{11111111-2222-3333-4444-555555555555}"), "Other Class");

    // Unregistered, the class cannot be made.
    ComPtr<IProvideBrowseInfo> browse;
    EXPECT_EQ(CoCreateInstance(CLSID_ProvideBrowseInfo, nullptr, CLSCTX_LOCAL_SERVER, IID_IProvideBrowseInfo,
                               browse.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

// Registering and unregistering at the same time: each is one update of the store,
// so the registration ends whole or gone, never the class without its AppID.
TEST_F(BrowseServerTest, ConcurrentRegistrationsAndUnregistrationsEndWholeOrGone)
{
    const std::string keys[] = {
        std::string("AppID\\") + kAppIdText,
        "AppID\\LqxBrowseHelper.EXE",
        "LqxBrowseHelper.ProvideBrowseInfo.1",
        "LqxBrowseHelper.ProvideBrowseInfo",
        std::string("CLSID\\") + kClsidText + "\\Elevation",
        std::string("TypeLib\\") + kLibIdText,
        std::string("Interface\\") + kIidText,
    };
    int whole = 0, gone = 0;
    for (int round = 0; round < 12; ++round) {
        platform::ChildProcess runs[6];
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(runs[i].Start(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", i % 2 ? "/UnregServer" : "/RegServer"}));
        for (platform::ChildProcess& run : runs) {
            int code = -1;
            ASSERT_TRUE(run.Wait(30000, &code));
            EXPECT_EQ(code, 0);
        }
        std::string present;
        for (const std::string& key : keys)
            present += Exists(key) ? '1' : '0';
        if (present == std::string(std::size(keys), '1'))
            ++whole;
        else if (present == std::string(std::size(keys), '0'))
            ++gone;
        else
            ADD_FAILURE() << "round " << round << ": keys present " << present;
    }
    RecordProperty("whole", whole);
    RecordProperty("gone", gone);
}

TEST_F(BrowseServerTest, RegistrationFailureIsTheExitCode)
{
    // A registry folder that is a file cannot be written.
    std::ofstream(m_dir.Path() / "blocked") << "x";
    m_env.Set("VSO_REGISTRY_DIR", (m_dir.Path() / "blocked").string());
    EXPECT_NE(RunHelper("/RegServer"), 0);
}

TEST_F(BrowseServerTest, ClientCallsEveryMethodOfAServerStartedOnDemand)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);

    VariantHolder archives;
    ASSERT_EQ(browse->GetLqxArchives(&archives.v), S_OK);
    browsetest::ExpectFakeArchives(archives.v);

    VariantHolder empty;
    BstrHolder emptyUri("empty");
    ASSERT_EQ(browse->GetLqxArchiveSlices(emptyUri.Get(), &empty.v), S_OK);
    EXPECT_TRUE(Rows(empty.v).empty());

    VariantHolder none;
    BstrHolder noneUri("none");
    EXPECT_EQ(browse->GetLqxArchiveSlices(noneUri.Get(), &none.v), E_FAIL);
    EXPECT_EQ(none.v.vt, VT_EMPTY);

    VariantHolder info;
    BstrHolder uri("archive-1"), slice("2"), path("Docs/\u00e9t\u00e9");
    ASSERT_EQ(browse->GetArchivePathInfo(uri.Get(), slice.Get(), path.Get(), &info.v), S_OK);
    auto rows = Rows(info.v);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(TextCell(rows[0][2]), "Docs/\u00e9t\u00e9");

    std::string copy = (m_tmp / "open.txt").string();
    BstrHolder file("Docs/a.txt"), temp(copy);
    int32_t result = -1;
    EXPECT_EQ(browse->CreateTmpFileForOpen(uri.Get(), slice.Get(), file.Get(), temp.Get(), &result), S_OK);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(ReadText(copy), "archive-1|2|Docs/a.txt");
    BstrHolder outside((m_dir.Path() / "outside.txt").string());
    EXPECT_EQ(browse->CreateTmpFileForOpen(uri.Get(), slice.Get(), file.Get(), outside.Get(), &result),
              E_ACCESSDENIED);
    EXPECT_EQ(result, 0);

    EXPECT_EQ(browse->BeforeRelease(), S_FALSE);

    // A second client reaches the same server.
    ComPtr<IProvideBrowseInfo> second = Create();
    ASSERT_TRUE(second);
    EXPECT_EQ(m_servers[0], m_servers[1]);
    DISPID id = 0;
    EXPECT_EQ(second->GetIDsOfNames(u"CreateTmpFileForOpen", &id), S_OK);
    EXPECT_EQ(id, DISPID_CreateTmpFileForOpen);
    second.Reset();

    browse.Reset();
    ASSERT_TRUE(Eventually([&] { return ProcessGone(m_servers[0]); }));
    std::string calls = ReadText((m_dir.Path() / "calls.log").string());
    EXPECT_EQ(calls,
              "GetLqxArchives\nGetLqxArchiveSlices\nGetLqxArchiveSlices\nGetArchivePathInfo\n"
              "CreateTmpFileForOpen\nBeforeShutdown\nBeforeShutdown\nBeforeShutdown\n");
}

TEST_F(BrowseServerTest, WithoutTheLibraryObjectsAreMadeAndEveryMethodFails)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    for (const std::string& registered : {std::string(), (m_dir.Path() / "missing.so").string()}) {
        SCOPED_TRACE(registered);
        if (!registered.empty())
            RegisterLibrary(registered);
        ComPtr<IProvideBrowseInfo> browse = Create();
        ASSERT_TRUE(browse);
        VariantHolder v;
        BstrHolder a("a"), s("s"), p("p"), t((m_tmp / "t").string());
        EXPECT_EQ(browse->GetLqxArchives(&v.v), E_LIBRARY_NOT_FOUND);
        EXPECT_EQ(v.v.vt, VT_EMPTY);
        EXPECT_EQ(browse->GetLqxArchiveSlices(a.Get(), &v.v), E_LIBRARY_NOT_FOUND);
        EXPECT_EQ(browse->GetArchivePathInfo(a.Get(), s.Get(), p.Get(), &v.v), E_LIBRARY_NOT_FOUND);
        int32_t result = 99;
        EXPECT_EQ(browse->CreateTmpFileForOpen(a.Get(), s.Get(), p.Get(), t.Get(), &result), E_LIBRARY_NOT_FOUND);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(browse->BeforeRelease(), S_FALSE);
    }
}

// A client arrives just as the server has decided to end for lack of use. The
// ending server must hand it nothing (an object it would drop a moment later);
// the client gets a working one from a server started for it.
TEST_F(BrowseServerTest, AClientArrivingAsTheServerEndsGetsAnObjectThatWorks)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    // This process offers the class as the server that ends.
    ServerModule module(50);
    auto* factory = new ClassFactory<CProvideBrowseInfo>();
    factory->AddRef();
    ASSERT_EQ(module.RegisterClassObject(CLSID_ProvideBrowseInfo, factory), S_OK);
    factory->Release();
    ComPtr<IProvideBrowseInfo> browse;
    pid_t pid = 0;
    module.SetIdleEndHook([&] {
        EXPECT_EQ(CoCreateInstance(CLSID_ProvideBrowseInfo, nullptr, CLSCTX_LOCAL_SERVER, IID_IProvideBrowseInfo,
                                   browse.PutVoid()),
                  S_OK);
        if (browse) {
            EXPECT_EQ(CoGetServerProcessId(browse.Get(), &pid), S_OK);
        }
    });
    auto loop = std::async(std::launch::async, [&] { return module.RunMessageLoop(); });
    const bool ended = loop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended)
        module.PostQuit();
    loop.wait();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(browse);
    EXPECT_NE(pid, ::getpid());
    if (pid > 0 && pid != ::getpid())
        m_servers.push_back(pid);
    VariantHolder v;
    EXPECT_EQ(browse->GetLqxArchives(&v.v), E_LIBRARY_NOT_FOUND);
    EXPECT_EQ(browse->BeforeRelease(), S_FALSE);
}

// Clients that come back around the idle end, again and again: every activation
// gets an object whose calls reach a live server.
TEST_F(BrowseServerTest, ActivationsAroundTheIdleEndAlwaysGetAnObjectThatWorks)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    m_env.Set("VSO_BROWSE_IDLE_MS", "20");
    // Most rounds meet a server that is ending or has ended; each new one costs a start.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IProvideBrowseInfo> browse = Create();
        ASSERT_TRUE(browse);
        VariantHolder v;
        ASSERT_EQ(browse->GetLqxArchives(&v.v), E_LIBRARY_NOT_FOUND);
        browse.Reset();
        // From a little before the idle end to a little after it.
        std::this_thread::sleep_for(std::chrono::microseconds(14000 + i * 1000));
    }
}

// Started by the test itself, so that its exit status can be checked.
TEST_F(BrowseServerTest, ServerEndsAfterItsIdleTimeOnceTheLastReferenceIsReleased)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    // Long enough that a probe well before its end is not late on a loaded machine.
    const int idleMs = 2000;
    m_env.Set("VSO_BROWSE_IDLE_MS", std::to_string(idleMs));
    platform::ChildProcess server;
    ASSERT_TRUE(server.Start(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", "-Embedding"}));
    m_servers.push_back(server.Pid());
    std::string socket = ClassEndpointPath(m_runtime, CLSID_ProvideBrowseInfo);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }));

    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    EXPECT_EQ(m_servers.back(), server.Pid());
    // Held for more than two idle times, the object keeps the server.
    int code = -1;
    EXPECT_FALSE(server.Wait(idleMs * 9 / 4, &code));
    VariantHolder v;
    EXPECT_EQ(browse->GetLqxArchives(&v.v), S_OK);

    // Released, it is still there half its idle time on (its end is waited for
    // until then), and a create within its idle time is answered by it...
    using std::chrono::milliseconds, std::chrono::duration_cast;
    auto released = std::chrono::steady_clock::now();
    browse.Reset();
    const auto half = released + milliseconds(idleMs / 2);
    const long toHalf = long(duration_cast<milliseconds>(half - std::chrono::steady_clock::now()).count());
    EXPECT_FALSE(server.Wait(int(std::max(0L, toHalf)), &code)) << "ended before half its idle time";
    browse = Create();
    ASSERT_TRUE(browse);
    // From before the release to after the create: more than the server was idle.
    const long probedMs = long(duration_cast<milliseconds>(std::chrono::steady_clock::now() - released).count());
    if (m_servers.back() != server.Pid()) {
        ASSERT_GE(probedMs, idleMs) << "a new server for a create " << probedMs << " ms after the release, within "
                                    << "the idle time of " << idleMs << " ms";
        GTEST_SKIP() << "the create took " << probedMs << " ms from the release, past the idle time of " << idleMs
                     << " ms: it cannot tell whether a create within it keeps the server";
    }
    VariantHolder probe;
    EXPECT_EQ(browse->GetLqxArchives(&probe.v), S_OK);

    // ...and ends once the idle time has passed, not before.
    released = std::chrono::steady_clock::now();
    browse.Reset();
    const long endedMs = MsUntilEnded(server, released, &code);
    ASSERT_GE(endedMs, 0) << "still running 20 s after the release";
    EXPECT_GE(endedMs, idleMs);
    EXPECT_EQ(code, 0);  // the revoke result; a sanitizer report would change it
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// Clients that start a server at once (each activation takes the start lock in
// turn) get one server between them; once it has ended, nothing of it or of the
// activations is left in the socket folder: no socket, no lock file.
TEST_F(BrowseServerTest, ServersStartedOnDemandLeaveNothingInTheSocketFolder)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<platform::ProcessResult>> clients;
        for (int i = 0; i < 8; ++i)
            clients.push_back(std::async(std::launch::async, [&] {
                return Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1");
            }));
        for (auto& c : clients) {
            platform::ProcessResult run = c.get();
            EXPECT_EQ(run.exitCode, 0) << run.output;
        }
        // The server ends at its idle time (200 ms).
        auto left = [&] {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(m_runtime))
                names.push_back(e.path().filename().string());
            return names;
        };
        Eventually([&] { return left().empty(); });
        EXPECT_EQ(left(), std::vector<std::string>{});
    }
}

TEST_F(BrowseServerTest, ASecondServerOfTheClassRefusesToStart)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    platform::ProcessResult second;
    ASSERT_TRUE(platform::RunProcess(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", "-Embedding"}, 20000, &second));
    EXPECT_EQ(uint8_t(second.exitCode), uint8_t(CO_E_SERVER_EXEC_FAILURE));
    // Said in the helper's log too, where a server started without a console leaves it.
    std::string log = ReadText((m_dir.Path() / "data/Vessora/LqxBrowseHelper.log").string());
    EXPECT_NE(log.find("the class cannot be offered (0x80080005)"), std::string::npos) << log;
    // The first one still answers.
    VariantHolder v;
    EXPECT_EQ(browse->GetLqxArchives(&v.v), E_LIBRARY_NOT_FOUND);
}

// A server started while another is bound but not yet listening takes the class's
// name; the other then finds it answering there and refuses, so one server runs.
// (A name in place before its socket listens would pass for one a dead server
// left: the second would take it over, and two would run.)
TEST_F(BrowseServerTest, AServerStartedWhileAnotherIsNotYetListeningLeavesOneServer)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    platform::ChildProcess second;
    ServerModule module(60000);
    module.SetListenHook([&] {
        ASSERT_TRUE(second.Start(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", "-Embedding"}));
        m_servers.push_back(second.Pid());
        // Up once the class's name takes connections (or ended).
        EXPECT_TRUE(Eventually([&] { return Connects(Socket()) || ProcessGone(second.Pid()); }));
    });
    auto* factory = new ClassFactory<CProvideBrowseInfo>();
    factory->AddRef();
    const HRESULT first = module.RegisterClassObject(CLSID_ProvideBrowseInfo, factory);
    factory->Release();
    ASSERT_GT(second.Pid(), 0) << "the hook never ran";
    EXPECT_EQ(first, CO_E_SERVER_EXEC_FAILURE) << "two servers offer the class";
    EXPECT_FALSE(ProcessGone(second.Pid()));
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    EXPECT_EQ(m_servers.back(), second.Pid());
    VariantHolder v;
    EXPECT_EQ(browse->GetLqxArchives(&v.v), E_LIBRARY_NOT_FOUND);
}

TEST_F(BrowseServerTest, UnknownSwitchesPrintTheUsageAndChangeNothing)
{
    for (const char* argument : {"--help", "/bogus", "-h", "stray", "-Embedding /x"}) {
        SCOPED_TRACE(argument);
        platform::ProcessResult run =
            Shell(std::string("exec '") + LQX_BROWSE_HELPER_BIN + "' " + argument + " 2>&1");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, kUsage);
        EXPECT_FALSE(std::filesystem::exists(Socket()));
        EXPECT_FALSE(Exists(std::string("CLSID\\") + kClsidText));
    }
}

// Nobody ever connects: the server still ends after its idle time, with or without -Embedding.
TEST_F(BrowseServerTest, AServerNoClientUsesEndsAfterItsIdleTime)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    // Longer than a start under the sanitizers, so that an early end shows.
    const int idleMs = 3000;
    m_env.Set("VSO_BROWSE_IDLE_MS", std::to_string(idleMs));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"LqxBrowseHelper"},
                                                 std::vector<std::string>{"LqxBrowseHelper", "-Embedding"}}) {
        SCOPED_TRACE(args.size());
        platform::ChildProcess server;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.Start(LQX_BROWSE_HELPER_BIN, args));
        m_servers.push_back(server.Pid());
        int code = -1;
        // The idle time counts from its start: not sooner, and (with room
        // for a slow start under the sanitizers) not much later.
        const long endedMs = MsUntilEnded(server, started, &code);
        ASSERT_GE(endedMs, 0);
        EXPECT_GE(endedMs, idleMs);
        EXPECT_LT(endedMs, idleMs + 10000);
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(std::filesystem::exists(Socket()));
    }
}

TEST_F(BrowseServerTest, ClientChecksItsCommandLineBeforeStartingAServer)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    // A server started for a bad command line would still be there to see.
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    struct Case {
        std::string args;
        int exitCode;
        bool usage;
    } cases[] = {
        {"bogus", 2, true},
        {"slices", 2, true},
        {"list extra", 2, true},
        {"open a b c", 2, true},
        {"--help", 0, true},
        {"", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' " + c.args + " 2>&1");
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.output.rfind("usage: lqx_browse_client COMMAND\n", 0) == 0, c.usage) << run.output;
        // No server was started for it.
        EXPECT_FALSE(std::filesystem::exists(Socket()));
    }
}

TEST_F(BrowseServerTest, ClientSaysHowToRegisterTheHelper)
{
    // Nothing registered; then a ProgID whose class is gone.
    for (bool progIdOnly : {false, true}) {
        SCOPED_TRACE(progIdOnly);
        if (progIdOnly) {
            ASSERT_EQ(m_store.SetString(RegistryRoot::ClassesRoot, std::string(kVersionIndependentProgId) + "\\CLSID",
                                        "", kClsidText),
                      0u);
        }
        platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' list 2>&1");
        EXPECT_EQ(run.exitCode, 1);
        const std::string helper = std::filesystem::path(LQX_BROWSE_CLIENT_BIN).parent_path() / "LqxBrowseHelper";
        EXPECT_EQ(run.output, "lqx_browse_client: LqxBrowseHelper is not registered (0x80040154); register it with: " +
                                  helper + " /RegServer\n");
    }
}

// A server started on demand holds none of the client's outputs, so a caller that
// reads them to their end is not kept waiting for the server's idle time.
TEST_F(BrowseServerTest, AServerStartedOnDemandKeepsNoneOfTheClientsOutputs)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    // The shipped shell library on an archive folder of the test's.
    RegisterLibrary(KNSHELL32_LIBRARY);
    const auto vault = m_dir.Path() / "vault";
    std::filesystem::create_directories(vault / "Weekly \u00e9t\u00e9" / "1" / "Docs");
    std::ofstream(vault / "Weekly \u00e9t\u00e9" / "1" / "Docs" / "a.txt") << "figures";
    m_env.Set("VSO_ARCHIVE_DIR", vault.string());
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    platform::ProcessResult run =
        Shell(std::string("out=$('") + LQX_BROWSE_CLIENT_BIN + "' list 2>&1); rc=$?; printf '%s\\n' \"$out\"; exit $rc",
              20000);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("archive Weekly \u00e9t\u00e9: 1 slice(s)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Docs/"), std::string::npos) << run.output;

    // The server is still up, on its idle time, with /dev/null for its standard streams.
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    const pid_t pid = m_servers.back();
    for (int fd : {0, 1, 2}) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target, "/dev/null") << fd << " " << ec.message();
    }
}

// A server that stops answering, before activation or in a call, is given up at
// the client's deadline with one clear line.
TEST_F(BrowseServerTest, AServerThatDoesNotAnswerIsGivenUpAtTheDeadline)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    struct Case {
        const char* what;
        bool stop;
        std::string command;
        std::string message;
    } cases[] = {
        // A running server is waited for as a call is, whatever the start deadline.
        {"stopped", true, "archives", "the helper did not answer within 1.5 s (creating ProvideBrowseInfo)"},
        {"stuck in a call", false, "slices archive-1",
         "the helper did not answer within 1.5 s (GetLqxArchiveSlices)"},
        // The list goes no further once the helper does not answer: one line, not one per archive.
        {"stuck in a list", false, "list", "the helper did not answer within 1.5 s (GetLqxArchiveSlices)"},
    };
    m_env.Set("FAKE_KNSHELL32_STUCK", "archive-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_env.Set("VSO_COM_START_TIMEOUT_MS", "20000");
        m_env.Set("VSO_COM_CALL_TIMEOUT_MS", "20000");
        ComPtr<IProvideBrowseInfo> browse = Create();
        ASSERT_TRUE(browse);
        const pid_t pid = m_servers.back();
        if (c.stop) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        m_env.Set("VSO_COM_START_TIMEOUT_MS", "1000");
        m_env.Set("VSO_COM_CALL_TIMEOUT_MS", "1500");
        auto start = std::chrono::steady_clock::now();
        platform::ProcessResult run =
            Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' " + c.command + " 2>&1 >/dev/null", 40000);
        // The server would answer after 30 s, or never: well before shows the deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "lqx_browse_client: " + c.message + "\n");

        if (c.stop) {
            // An object made before the server stopped: the call gives up the same way,
            // and the proxy stays disconnected.
            VariantHolder archives;
            start = std::chrono::steady_clock::now();
            EXPECT_EQ(browse->GetLqxArchives(&archives.v), RPC_E_TIMEOUT);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
            VariantHolder again;
            EXPECT_EQ(browse->GetLqxArchives(&again.v), RPC_E_DISCONNECTED);
        }
        browse.Reset();
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(Eventually([&] { return ProcessGone(pid); }));
    }
}

TEST_F(BrowseServerTest, ASliceOfAHundredThousandLongNamesIsListedWhole)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(KNSHELL32_LIBRARY);
    const auto slice = m_dir.Path() / "vault" / "Weekly" / "1";
    std::filesystem::create_directories(slice);
    const int kFiles = 100000;
    auto name = [](int i) {
        char text[64];
        std::snprintf(text, sizeof text, "%06d-a-name-of-fifty-eight-characters-in-all-padded-wxyz", i);
        return std::string(text);
    };
    ASSERT_EQ(name(0).size(), 58u);
    for (int i = 0; i < kFiles; ++i) {
        int fd = ::open((slice / name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }
    m_env.Set("VSO_ARCHIVE_DIR", (m_dir.Path() / "vault").string());
    const std::string listing = (m_dir.Path() / "listing.txt").string();
    const auto start = std::chrono::steady_clock::now();
    platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' path Weekly 1 >'" +
                                            listing + "' 2>&1",
                                        120000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << ReadText(listing).substr(0, 500);
    std::ifstream in(listing);
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(name(0).substr(6));
        if (at != std::string::npos && at >= 6)
            seen.insert(line.substr(at - 6, 58));
    }
    EXPECT_EQ(seen.size(), size_t(kFiles));
    EXPECT_TRUE(seen.count(name(0)) && seen.count(name(kFiles - 1)));
}

TEST_F(BrowseServerTest, HalfSentRequestsHoldUpNoOtherClient)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    // Three connections of the same user that send the start of a request and stop.
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, Socket().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const unsigned char half[] = {64, 0, 0, 0, 1, 2};
        ASSERT_EQ(::write(fd, half, sizeof half), ssize_t(sizeof half));
        stalled.push_back(fd);
    }
    // Served one at a time, whole, they held every other client for 30 s.
    const auto start = std::chrono::steady_clock::now();
    platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1", 40000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("archive archive-1:"), std::string::npos) << run.output;
    // And the object made before them still answers.
    VariantHolder archives;
    EXPECT_EQ(browse->GetLqxArchives(&archives.v), S_OK);
    for (int fd : stalled)
        ::close(fd);
}

// The server's resident memory now.
long RssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// 250 connections that each send only a piece header claiming 1 MiB (a request's
// most): the server's memory grows with the 1 000 bytes that came, not with the
// 250 MiB they claim, and other clients are answered.
TEST_F(BrowseServerTest, PieceHeadersThatClaimMuchReserveNothing)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    const pid_t pid = m_servers.back();
    const std::string client = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1";
    platform::ProcessResult first = Shell(client, 40000);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const long baseKb = RssKb(pid);
    ASSERT_GT(baseKb, 0);
    std::vector<int> claims;
    for (int i = 0; i < 250; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, Socket().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const uint32_t header = uint32_t(wire::kMaxRequest);  // one last piece of 1 MiB
        ASSERT_EQ(::write(fd, &header, sizeof header), ssize_t(sizeof header));
        claims.push_back(fd);
    }
    // The server reads every readable connection in a round: once a later
    // client is answered, every header has been read.
    auto sockets = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            struct stat st;
            n += ::stat(e.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        }
        return n;
    };
    for (int i = 0; i < 1500 && sockets() < 252; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(sockets(), 252) << "the listener, the object's connection and the 250";
    platform::ProcessResult run = Shell(client, 40000);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const long grownKb = RssKb(pid) - baseKb;
    std::printf("server: %ld kB, then %ld kB more with 250 headers claiming 1 MiB each\n", baseKb, grownKb);
    EXPECT_LT(grownKb, 32 * 1024);
    for (int fd : claims)
        ::close(fd);
}

// The settings that shape answers are the server's, taken from the client that
// starts it: a client with other values gets a server of its own.
TEST_F(BrowseServerTest, AClientWithOtherSettingsGetsItsOwnAnswers)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(KNSHELL32_LIBRARY);
    // The first client's server is still up when the second comes.
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    const std::string client = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' ";
    for (const char* who : {"first", "second"}) {
        const auto vault = m_dir.Path() / (std::string("vault-") + who);
        std::filesystem::create_directories(vault / (std::string("Archive-") + who) / "1");
        std::ofstream(vault / (std::string("Archive-") + who) / "1" / "a.txt") << who;
    }
    struct Case {
        const char* variable;
        std::function<std::string(const std::string& who)> value;
        std::function<std::string(const std::string& who)> command;
        std::function<void(const std::string& who, const platform::ProcessResult& run)> check;
    } cases[] = {
        {"VSO_ARCHIVE_DIR", [&](const std::string& who) { return (m_dir.Path() / ("vault-" + who)).string(); },
         [](const std::string&) { return std::string("archives"); },
         [](const std::string& who, const platform::ProcessResult& run) {
             EXPECT_NE(run.output.find("archive Archive-" + who + ":"), std::string::npos) << run.output;
             EXPECT_EQ(run.output.find("archive Archive-" + std::string(who == "first" ? "second" : "first")),
                       std::string::npos)
                 << run.output;
         }},
        {"TMPDIR",
         [&](const std::string& who) {
             std::filesystem::create_directories(m_dir.Path() / ("tmp-" + who));
             return (m_dir.Path() / ("tmp-" + who)).string();
         },
         [&](const std::string& who) {
             return "open Archive-first 1 a.txt '" + (m_dir.Path() / ("tmp-" + who) / "copy.txt").string() + "'";
         },
         [&](const std::string& who, const platform::ProcessResult& run) {
             EXPECT_EQ(ReadText((m_dir.Path() / ("tmp-" + who) / "copy.txt").string()), "first") << run.output;
         }},
    };
    m_env.Set("VSO_ARCHIVE_DIR", (m_dir.Path() / "vault-first").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        for (const std::string who : {"first", "second"}) {
            SCOPED_TRACE(who);
            m_env.Set(c.variable, c.value(who));
            const auto start = std::chrono::steady_clock::now();
            platform::ProcessResult run = Shell(client + c.command(who) + " 2>&1", 40000);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
            EXPECT_EQ(run.exitCode, 0) << run.output;
            c.check(who, run);
            // Reached from here too, so that the test ends it.
            ComPtr<IProvideBrowseInfo> browse = Create();
            ASSERT_TRUE(browse);
        }
        m_env.Set("VSO_ARCHIVE_DIR", (m_dir.Path() / "vault-first").string());
    }
}

// The peak memory of a process in kB (VmHWM), 0 when it cannot be read.
long PeakKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Whether the process holds a file of `dir` open: a copy's temporary, which has
// no name while it is written.
bool HoldsFileIn(pid_t pid, const std::filesystem::path& dir)
{
    const std::string inside = dir.string() + "/";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(fd.path(), linkEc).string().rfind(inside, 0) == 0)
            return true;
    }
    return false;
}

// A copy whose client gave up goes no further: it is stopped (the server is held
// in the copy meanwhile, so that the client's deadline passes mid-copy), TEMPFILE
// never appears and the temporary is gone.
TEST_F(BrowseServerTest, ACopyNobodyWaitsForStopsAndLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(ServeABigFile());
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    const pid_t pid = m_servers.back();
    const std::string target = (m_tmp / "big.bin").string();

    // The deadline covers the server's start of the copy while it is traced: each of
    // its calls then waits on this process, and with 1.5 s a busy machine passed the
    // deadline before the copy began.
    m_env.Set("VSO_COM_CALL_TIMEOUT_MS", "5000");
    auto copy = std::async(std::launch::async, [&] {
        return Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' open Weekly 1 big.bin '" + target + "' 2>&1",
                     60000);
    });
    testsupport::SyscallHold hold;
    const bool held = HoldInTheCopy(hold, pid);
    const bool copying = HoldsFileIn(pid, m_tmp);
    platform::ProcessResult run = copy.get();
    hold.Release();
    ASSERT_TRUE(held) << "the copy never began";
    EXPECT_TRUE(copying) << "the copy never began";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "lqx_browse_client: the helper did not answer within 5 s (CreateTmpFileForOpen)\n");

    // Calls are served one at a time: this one is answered once the copy has ended.
    m_env.Set("VSO_COM_CALL_TIMEOUT_MS", "60000");
    const auto resumed = std::chrono::steady_clock::now();
    VariantHolder slices;
    EXPECT_EQ(browse->GetLqxArchiveSlices(BstrHolder("Weekly").Get(), &slices.v), S_OK);
    // The rest of the copy would take seconds; stopped, it ends at its next chunk.
    EXPECT_LT(std::chrono::steady_clock::now() - resumed, std::chrono::seconds(5));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_empty(m_tmp));
    EXPECT_FALSE(HoldsFileIn(pid, m_tmp));  // its room given back too
}

// A client that reaches a server busy with another's long call waits for it within
// its call deadline, not the start deadline, and is answered when that call ends.
TEST_F(BrowseServerTest, ASecondClientIsAnsweredWhenALongCallEnds)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    m_env.Set("FAKE_KNSHELL32_BUSY_MS", "3000");
    m_env.Set("VSO_COM_CALL_TIMEOUT_MS", "30000");
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    m_env.Set("VSO_COM_START_TIMEOUT_MS", "1000");
    const std::string client = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' ";
    auto first = std::async(std::launch::async, [&] { return Shell(client + "slices archive-1 2>&1", 40000); });
    const std::string log = (m_dir.Path() / "calls.log").string();
    ASSERT_TRUE(Eventually([&] { return ReadText(log).find("GetLqxArchiveSlices") != std::string::npos; }));
    const auto start = std::chrono::steady_clock::now();
    platform::ProcessResult second = Shell(client + "archives 2>&1", 40000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("archive archive-1:"), std::string::npos) << second.output;
    // It waited behind the 3 s call, past its 1 s start deadline.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(25));
    platform::ProcessResult one = first.get();
    EXPECT_EQ(one.exitCode, 0) << one.output;
    EXPECT_NE(one.output.find("slice archive-1:"), std::string::npos) << one.output;
}

// A start that does not finish within the start deadline says so; the server just
// started is not killed by the closed pipe it reports ready on, and ends normally.
TEST_F(BrowseServerTest, AStartPastItsDeadlineSaysSoAndTheServerEndsNormally)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    // The helper itself, provably late: it comes up 300 ms after its start, well
    // past the 1 ms the client gives it (a fast machine made it in time).
    const std::string late = (m_dir.Path() / "late-helper").string();
    std::ofstream(late) << "#!/bin/sh\nsleep 0.3\nexec '" << LQX_BROWSE_HELPER_BIN << "' \"$@\"\n";
    std::filesystem::permissions(late, std::filesystem::perms::owner_all);
    ASSERT_EQ(m_store.SetString(RegistryRoot::ClassesRoot, std::string("CLSID\\") + kClsidText + "\\LocalServer32", "",
                                "\"" + late + "\""),
              0u);
    m_env.Set("VSO_COM_START_TIMEOUT_MS", "1");
    const std::string errors = (m_dir.Path() / "errors.txt").string();
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        // The server leaves its starter at once: a child that adopts orphans sees how it ends.
        testsupport::BoundedRun ran = testsupport::RunBounded(
            [&] {
                ::prctl(PR_SET_CHILD_SUBREAPER, 1);
                const pid_t client = ::fork();
                if (client == 0) {
                    int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                    ::dup2(fd, 2);
                    ::execl(LQX_BROWSE_CLIENT_BIN, "lqx_browse_client", "archives", nullptr);
                    ::_exit(127);
                }
                std::string ends;
                int status;
                for (pid_t p; (p = ::wait(&status)) > 0;) {
                    ends += p == client ? "client " : "server ";
                    ends += WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
                    ends += "\n";
                }
                return ends;
            },
            20000);
        ASSERT_TRUE(ran.finished);
        EXPECT_EQ(ReadText(errors), "lqx_browse_client: the helper did not answer within 0.001 s (start)\n");
        EXPECT_NE(ran.answer.find("client exit 1\n"), std::string::npos) << ran.answer;
        EXPECT_NE(ran.answer.find("server exit 0\n"), std::string::npos) << ran.answer;
        EXPECT_EQ(ran.answer.find("signal"), std::string::npos) << ran.answer;
    }
}

// A peer sending empty pieces that never end a request is dropped, and other
// clients are answered meanwhile.
TEST_F(BrowseServerTest, AFloodOfEmptyPiecesIsDroppedAndOthersAreAnswered)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Socket().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::atomic<long> droppedAfterMs{-1};
    auto flood = std::async(std::launch::async, [&] {
        std::vector<uint8_t> headers(4096 * 4);
        for (size_t i = 3; i < headers.size(); i += 4)
            headers[i] = 0x80;  // length 0, more follows
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            if (::send(fd, headers.data(), headers.size(), MSG_NOSIGNAL) < 0) {
                if (errno == EAGAIN) {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                    continue;
                }
                droppedAfterMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
                return;
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1", 40000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    flood.get();
    ::close(fd);
    // The flood lasts 20 s unless the server drops it.
    EXPECT_GE(droppedAfterMs.load(), 0);
    EXPECT_LT(droppedAfterMs.load(), 10000);
}

// 200 clients that ask for a 20 000-row answer and never read it: the server keeps
// a bounded share of those answers, and a client coming meanwhile is answered,
// once the answers that fill the bound have been untouched for the stall
// allowance and are given up.
TEST_F(BrowseServerTest, ClientsThatNeverReadLeaveTheServerBoundedAndOthersAnswered)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    m_env.Set("FAKE_KNSHELL32_PATH_ROWS", "20000");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer holds freed blocks back (up to 256 MB): the peak would show that store.
    const char* asan = std::getenv("ASAN_OPTIONS");
    m_env.Set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0");
#endif
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    const pid_t pid = m_servers.back();
    const std::string client = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' ";
    // The baseline: the same answer, read whole by one client.
    platform::ProcessResult whole = Shell(client + "path a s many | wc -l", 60000);
    EXPECT_EQ(whole.output, "20000\n");
    const long baseKb = PeakKb(pid);
    ASSERT_GT(baseKb, 0);

    const std::vector<uint8_t> ask = browsetest::PathInfoRequest(60000);  // the call's deadline: longer than the test
    const std::string socket = Socket();
    std::vector<int> silent(200, -1);
    std::atomic<int> asked{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> askers;
    for (int t = 0; t < 40; ++t)
        askers.emplace_back([&, t] {
            for (size_t i = size_t(t); i < silent.size(); i += 40) {
                silent[i] = RawObjectConnection(socket);
                if (silent[i] >= 0 &&
                    wire::SendFrame(silent[i], ask, std::chrono::steady_clock::now() +
                                                                std::chrono::seconds(30)) == wire::Outcome::Ok)
                    ++asked;
            }
        });
    auto other = [&] {
        const auto from = std::chrono::steady_clock::now();
        platform::ProcessResult run = Shell(client + "archives 2>&1", 120000);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(kStalledAnswerMs) + std::chrono::seconds(30));
    };
    for (auto& t : askers)
        t.join();
    EXPECT_EQ(asked.load(), 200);
    other();
    // More of them answered than the server keeps at once (its bound, the largest
    // answer and the one being made, some 16 of these): it made room by giving up
    // those that stalled longest. One round of that allowance is enough to show it.
    auto answered = [&] {
        int n = 0;
        for (int fd : silent) {
            pollfd p{fd, POLLIN, 0};
            n += fd >= 0 && ::poll(&p, 1, 0) == 1;
        }
        return n;
    };
    while (answered() < 24 && std::chrono::steady_clock::now() - start < std::chrono::seconds(150))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(answered(), 24);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(150));
    const long peakKb = PeakKb(pid);
    for (int fd : silent)
        if (fd >= 0)
            ::close(fd);
    const long keptKb = long(kMaxKeptAnswerBytes >> 10);
    std::printf("server peak: %ld kB with one reader, %ld kB with 200 that never read\n", baseKb, peakKb);
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's shadow is four times what the server touches.
    EXPECT_LT(peakKb - baseKb, 8 * keptKb);
#else
    // The bound and two answers come to some 74 MiB; the 24 answered, kept whole,
    // to 109 MiB.
    EXPECT_LT(peakKb - baseKb, keptKb * 3 / 2);
    EXPECT_LT(peakKb, 400 * 1024);
#endif
}

// The settings that choose a server are told apart however their values read: a
// value holding a newline and another setting does not reach another's server.
TEST_F(BrowseServerTest, ASettingHoldingANewlineDoesNotPassForAnother)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(KNSHELL32_LIBRARY);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    const auto vault = m_dir.Path() / "vault-first";
    std::filesystem::create_directories(vault / "Archive-first" / "1");
    m_env.Set("VSO_ARCHIVE_DIR", vault.string());
    const std::string client = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1";
    platform::ProcessResult first = Shell(client, 40000);
    EXPECT_NE(first.output.find("archive Archive-first:"), std::string::npos) << first.output;
    ComPtr<IProvideBrowseInfo> firstServer = Create();
    ASSERT_TRUE(firstServer);

    // Read as "name=value" lines, this registry folder and no archive folder
    // looked like the first client's two settings.
    const std::string registry = (m_dir.Path() / "registry").string() + "\nVSO_ARCHIVE_DIR=" + vault.string();
    std::filesystem::create_directories(registry);
    m_env.Set("VSO_REGISTRY_DIR", registry);
    m_env.Set("VSO_ARCHIVE_DIR", "");
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    platform::RegistryStore store(registry, (m_dir.Path() / "user").string());
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, kShellLibraryKey, kShellLibraryValue, KNSHELL32_LIBRARY),
              platform::ERROR_SUCCESS);
    platform::ProcessResult second = Shell(client, 40000);
    EXPECT_EQ(second.output.find("Archive-first"), std::string::npos) << second.output;
    ComPtr<IProvideBrowseInfo> secondServer = Create();
    ASSERT_TRUE(secondServer);
    EXPECT_NE(m_servers[0], m_servers[1]);
}

TEST_F(BrowseServerTest, ADeadlineSettingThatIsNoNumberOfMillisecondsIsRefused)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    struct Case {
        const char* variable;
        const char* value;
        const char* most;
    } cases[] = {
        {"VSO_COM_CALL_TIMEOUT_MS", "abc", "86400000"},   {"VSO_COM_CALL_TIMEOUT_MS", "-1", "86400000"},
        {"VSO_COM_CALL_TIMEOUT_MS", "0", "86400000"},     {"VSO_COM_CALL_TIMEOUT_MS", "99999999999999", "86400000"},
        {"VSO_COM_START_TIMEOUT_MS", "1.5", "600000"},    {"VSO_COM_START_TIMEOUT_MS", " 100", "600000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ScopedEnv env;
        env.Set(c.variable, c.value);
        platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.output, std::string("lqx_browse_client: ") + c.variable +
                                  " is not a whole number of milliseconds from 1 to " + c.most + ": " + c.value +
                                  "\n");
        // Refused before any server was started for it.
        EXPECT_FALSE(std::filesystem::exists(Socket()));
    }
}

} // namespace

namespace {

// This process's connections to `server`. Only while no other thread opens or
// closes descriptors.
std::vector<int> ConnectionsTo(pid_t server)
{
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(e.path().filename().c_str());
        struct stat st;
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == server)
            fds.push_back(fd);
    }
    return fds;
}

// Those of the connections that hold bytes the peer has not read yet.
size_t WithUnreadBytes(const std::vector<int>& fds)
{
    size_t count = 0;
    for (int fd : fds) {
        int unread = 0;  // of a Unix stream socket: sent, not yet taken by the peer
        if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0)
            ++count;
    }
    return count;
}

} // namespace

// A server stopped during a copy (a logout, a shutdown, kill) stops the copy,
// leaves neither TEMPFILE nor its temporary, and ends as at its idle time; the
// client says in words that the helper was stopped. Killed outright, the client
// says it ended.
TEST_F(BrowseServerTest, AServerStoppedDuringACopyEndsAsWhenIdleAndTheClientSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(ServeABigFile());
    struct Case {
        int signal;
        int exitCode;
        const char* message;
    } cases[] = {
        {SIGTERM, 0, "the helper was stopped before it answered (CreateTmpFileForOpen)"},
        {SIGINT, 0, "the helper was stopped before it answered (CreateTmpFileForOpen)"},
        {SIGHUP, 0, "the helper was stopped before it answered (CreateTmpFileForOpen)"},
        {SIGKILL, 128 + SIGKILL, "the helper ended before it answered (CreateTmpFileForOpen)"},
    };
    const std::string target = (m_tmp / "big.bin").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        platform::ChildProcess server;
        ASSERT_TRUE(server.Start(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", "-Embedding"}));
        m_servers.push_back(server.Pid());
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Socket()); }));
        auto copy = std::async(std::launch::async, [&] {
            return Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' open Weekly 1 big.bin '" + target +
                             "' 2>&1",
                         60000);
        });
        // Held in the middle of the copy while the signal comes.
        testsupport::SyscallHold hold;
        ASSERT_TRUE(HoldInTheCopy(hold, server.Pid())) << "the copy never began";
        ASSERT_TRUE(server.Kill(c.signal));
        hold.Release();
        platform::ProcessResult run = copy.get();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, std::string("lqx_browse_client: ") + c.message + "\n");
        int code = -1;
        ASSERT_TRUE(server.Wait(20000, &code));
        EXPECT_EQ(code, c.exitCode);
        EXPECT_FALSE(std::filesystem::exists(target));
        // The copy's file never had a name: nothing is left, after a SIGKILL too.
        EXPECT_TRUE(std::filesystem::is_empty(m_tmp));
        if (c.signal != SIGKILL) {
            EXPECT_FALSE(std::filesystem::exists(Socket()));
        }
        for (const auto& e : std::filesystem::directory_iterator(m_tmp))
            std::filesystem::remove(e.path());
    }
}

// A registry store that cannot be read is named with its path and why, never
// taken for a helper that is not registered.
TEST_F(BrowseServerTest, ARegistryStoreThatCannotBeReadIsNamedNotTakenForNoRegistration)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    const std::string hive = m_store.HivePath(RegistryRoot::ClassesRoot);
    const std::string text = ReadText(hive);
    const size_t end = text.rfind("END");
    ASSERT_NE(end, std::string::npos);
    const std::string client = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1";
    {
        SCOPED_TRACE("its end line gone");
        std::ofstream(hive, std::ios::trunc) << text.substr(0, end);
        platform::ProcessResult run = Shell(client);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "lqx_browse_client: the registry store " + hive + " cannot be read (0x800703F7): it is damaged: it ends without its END line\n");
        std::ofstream(hive, std::ios::trunc) << text;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "a store another user cannot read needs root";
    SCOPED_TRACE("mode 000, read as uid 65534");
    platform::ProcessResult own;
    ASSERT_TRUE(platform::RunProcess("/bin/chown", {"chown", "-R", "65534:65534", m_dir.Path().string()}, 30000, &own));
    ASSERT_EQ(::chmod(hive.c_str(), 0), 0);
    platform::ProcessResult run;
    ASSERT_TRUE(platform::RunProcess("/usr/bin/setpriv",
                                     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                      client},
                                     30000, &run));
    EXPECT_EQ(run.exitCode, 1);
    // The store's own reason, not "access denied" alone.
    EXPECT_EQ(run.output, "lqx_browse_client: the registry store " + hive + " cannot be read (0x80070005): Permission denied\n");
}

// A runtime folder too long for a socket name is named, before any helper starts.
TEST_F(BrowseServerTest, ARuntimeFolderTooLongForASocketIsNamed)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    const std::string runtime = (m_dir.Path() / std::string(80, 'r')).string();
    m_env.Set("VSO_COM_RUNTIME_DIR", runtime);
    const std::string socket = ClassEndpointPath(runtime, CLSID_ProvideBrowseInfo);
    ASSERT_GT(socket.size(), kMaxSocketPath);
    platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' archives 2>&1");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "lqx_browse_client: the helper's socket path is too long for a socket (" +
                              std::to_string(socket.size()) + " bytes, at most 107): " + socket +
                              "; set VSO_COM_RUNTIME_DIR to a shorter folder\n");
    // No helper was started for it, so none logged its failure.
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "data/Vessora/LqxBrowseHelper.log"));
}

// Clients that hold objects send their next calls while a copy holds the server,
// which so has not read them when it is stopped: each is answered that the helper
// was stopped, as the copy's own client is, never that it ended.
TEST_F(BrowseServerTest, CallsWaitingUnreadBehindACopyAreAnsweredThatTheHelperWasStopped)
{
    ASSERT_NO_FATAL_FAILURE(ServeABigFile());
    platform::ChildProcess server;
    ASSERT_TRUE(server.Start(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", "-Embedding"}));
    m_servers.push_back(server.Pid());
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Socket()); }));
    constexpr size_t kClients = 10;
    std::vector<ComPtr<IProvideBrowseInfo>> held;
    for (size_t i = 0; i < kClients; ++i) {
        held.push_back(Create());
        ASSERT_TRUE(held.back());
        ASSERT_EQ(m_servers.back(), server.Pid());
    }
    const std::vector<int> connections = ConnectionsTo(server.Pid());
    ASSERT_EQ(connections.size(), kClients);
    const std::string target = (m_tmp / "big.bin").string();
    auto copy = std::async(std::launch::async, [&] {
        return Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' open Weekly 1 big.bin '" + target + "' 2>&1",
                     60000);
    });
    std::vector<std::future<HRESULT>> calls;
    // Whatever fails below, the calls and the copy end with the server.
    struct StopAtExit {
        platform::ChildProcess& server;
        ~StopAtExit() { server.Kill(SIGKILL); }
    } stopAtExit{server};
    // Held in the middle of the copy while the calls come and the signal follows.
    testsupport::SyscallHold hold;
    ASSERT_TRUE(HoldInTheCopy(hold, server.Pid())) << "the copy never began";
    // A method's call, or every other client a name's look-up: each gets the answer of its kind.
    for (size_t i = 0; i < kClients; ++i)
        calls.push_back(std::async(std::launch::async, [&browse = held[i], named = i % 2 == 1] {
            if (named) {
                DISPID id = 0;
                return browse->GetIDsOfNames(u"GetLqxArchiveSlices", &id);
            }
            VariantHolder slices;
            return browse->GetLqxArchiveSlices(BstrHolder("Weekly").Get(), &slices.v);
        }));
    // Each call sits whole in its socket, unread, while the server copies.
    Eventually([&] { return WithUnreadBytes(connections) == kClients; });
    const size_t queued = WithUnreadBytes(connections);
    ASSERT_TRUE(server.Kill(SIGTERM));
    hold.Release();
    EXPECT_EQ(queued, kClients) << "calls sent and not read before the stop";
    for (size_t i = 0; i < kClients; ++i)
        EXPECT_EQ(calls[i].get(), CO_E_SERVER_STOPPING) << "client " << i;
    platform::ProcessResult run = copy.get();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "lqx_browse_client: the helper was stopped before it answered (CreateTmpFileForOpen)\n");
    int code = -1;
    ASSERT_TRUE(server.Wait(20000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_empty(m_tmp));
}

