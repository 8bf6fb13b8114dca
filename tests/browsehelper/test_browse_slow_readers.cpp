// LqxBrowseHelper with clients that read ~100 MB answers slowly but steadily:
// what they do to other clients' calls. A program of its own, as it runs for a
// minute (its 10 calls wait out 3 s each).
#include "BrowseTestSupport.h"
#include "browsehelper/BrowseIds.h"
#include "browsehelper/IProvideBrowseInfo.h"
#include "browsehelper/ProvideBrowseInfo.h"
#include "platform/com/Activation.h"
#include "platform/com/LocalServer.h"
#include "platform/com/Wire.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform::com;
using namespace browsehelper;
using browsetest::ScopedEnv;
using platform::RegistryRoot;

// A connection of the same user that speaks the wire itself and has made an object.
int RawObjectConnection(const std::string& socket)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    wire::Writer create;
    create.U8(uint8_t(wire::Request::Create));
    create.Guid(CLSID_ProvideBrowseInfo);
    create.Guid(IID_IDispatch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<uint8_t> reply;
    if (wire::SendFrame(fd, create.Bytes(), deadline) != wire::Outcome::Ok ||
        wire::ReceiveFrame(fd, &reply, wire::kMaxRequest, deadline) != wire::Outcome::Ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class BrowseSlowReadersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir.Path() / "tmp");
        m_runtime = (m_dir.Path() / "run").string();
        m_env.Set("TMPDIR", (m_dir.Path() / "tmp").string());
        m_env.Set("VSO_REGISTRY_DIR", (m_dir.Path() / "registry").string());
        m_env.Set("VSO_COM_RUNTIME_DIR", m_runtime);
        m_env.Set("VSO_BROWSE_EXIT_PAUSE_MS", "0");
        m_env.Set("XDG_DATA_HOME", (m_dir.Path() / "data").string());
        RegisterProvideBrowseInfoProxy();
    }
    void TearDown() override
    {
        for (pid_t pid : m_servers)
            ::kill(pid, SIGKILL);
    }
    int RunHelper(const std::string& argument)
    {
        platform::ProcessResult result;
        EXPECT_TRUE(platform::RunProcess(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", argument}, 30000, &result));
        return result.exitCode;
    }
    platform::ProcessResult Shell(const std::string& command, int timeoutMs = 30000)
    {
        platform::ProcessResult result;
        EXPECT_TRUE(platform::RunProcess("/bin/sh", {"sh", "-c", command}, timeoutMs, &result));
        EXPECT_TRUE(result.finished) << command;
        return result;
    }
    std::string Socket() const { return ClassEndpointPath(m_runtime, CLSID_ProvideBrowseInfo); }
    void RegisterLibrary(const std::string& path)
    {
        ASSERT_EQ(m_store.SetString(RegistryRoot::LocalMachine, kShellLibraryKey, kShellLibraryValue, path),
                  platform::ERROR_SUCCESS);
    }
    ComPtr<IProvideBrowseInfo> Create()
    {
        ComPtr<IProvideBrowseInfo> browse;
        EXPECT_EQ(CoCreateInstance(CLSID_ProvideBrowseInfo, nullptr, CLSCTX_LOCAL_SERVER, IID_IProvideBrowseInfo,
                                   browse.PutVoid()),
                  S_OK);
        if (browse) {
            pid_t pid = 0;
            EXPECT_EQ(CoGetServerProcessId(browse.Get(), &pid), S_OK);
            m_servers.push_back(pid);
        }
        return browse;
    }

    testsupport::TempDir m_dir{"browse_slow_readers"};
    std::string m_runtime;
    ScopedEnv m_env;
    platform::RegistryStore m_store{(m_dir.Path() / "registry").string(), (m_dir.Path() / "user").string()};
    std::vector<pid_t> m_servers;
};

// While one client reads a ~100 MB answer slowly but steadily, another client's
// small call is answered; with two such readers calls wait, and one that waits
// out its deadline always ends with the README's line.
TEST_F(BrowseSlowReadersTest, SlowReadersOfLargeAnswersAndOtherClients)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    RegisterLibrary(FAKE_KNSHELL32);
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    m_env.Set("FAKE_KNSHELL32_PATH_ROWS", "400000");  // about 100 MB on the wire
    ComPtr<IProvideBrowseInfo> browse = Create();
    ASSERT_TRUE(browse);
    wire::Writer ask;
    ask.U8(uint8_t(wire::Request::Invoke));
    ask.I32(DISPID_GetArchivePathInfo);
    ask.U16(DISPATCH_METHOD);
    ask.U32(600000);
    ask.U32(3);
    for (const char* text : {"a", "s", "many"}) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringUtf8(text);
        ASSERT_EQ(ask.Variant(v), S_OK);
        VariantClear(&v);
    }
    // Each reader takes 64 KiB every 50 ms: never idle for 1 s, done in over a minute.
    struct Reader {
        int fd = -1;
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        std::atomic<size_t> got{0};
        std::thread thread;
        void Run()
        {
            std::vector<char> buffer(65536);
            while (!stop) {
                ssize_t r = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (r == 0) {
                    ended = true;
                    return;
                }
                if (r > 0)
                    got += size_t(r);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ~Reader()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
            if (fd >= 0)
                ::close(fd);
        }
    };
    std::vector<std::unique_ptr<Reader>> readers;
    auto addReader = [&] {
        auto r = std::make_unique<Reader>();
        r->fd = RawObjectConnection(Socket());
        ASSERT_GE(r->fd, 0);
        ASSERT_EQ(wire::SendFrame(r->fd, ask.Bytes(), std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                  wire::Outcome::Ok);
        r->thread = std::thread([p = r.get()] { p->Run(); });
        // Making 100 MB takes seconds, more on a loaded machine; the bound is a hang's.
        const auto asked = std::chrono::steady_clock::now();
        while (r->got == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(r->got.load(), 0u) << "no answer within 120 s";
        readers.push_back(std::move(r));
    };
    const std::string slices = std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' slices archive-1 2>&1";
    addReader();
    {
        SCOPED_TRACE("one reader");
        const auto start = std::chrono::steady_clock::now();
        platform::ProcessResult run = Shell(slices, 60000);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("slice archive-1:"), std::string::npos) << run.output;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    addReader();
    SCOPED_TRACE("two readers");
    m_env.Set("VSO_COM_CALL_TIMEOUT_MS", "3000");
    int withTheLine = 0;
    for (int i = 0; i < 10; ++i) {
        platform::ProcessResult run = Shell(slices, 60000);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, "lqx_browse_client: the helper did not answer within 3 s (GetLqxArchiveSlices)\n");
        withTheLine += run.output == "lqx_browse_client: the helper did not answer within 3 s (GetLqxArchiveSlices)\n";
    }
    EXPECT_EQ(withTheLine, 10);
    // The readers were never dropped, and are still reading.
    for (auto& r : readers) {
        EXPECT_FALSE(r->ended.load());
        std::printf("a reader took %zu bytes\n", r->got.load());
    }
}

} // namespace
