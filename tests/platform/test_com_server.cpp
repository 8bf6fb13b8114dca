// The local-server transport: a class offered by this process and activated by
// name from the registry store, the idle monitor, and servers that fail to start.
#include "platform/com/Activation.h"
#include "platform/com/LocalServer.h"
#include "platform/com/Wire.h"
#include "platform/registry/RegistryStore.h"
#include "support/SlowSocketReader.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <mutex>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace platform;
using namespace platform::com;

const CLSID kEchoClass = MakeGuid("{0A1B2C3D-0000-4000-8000-00000000E001}");

// Set by a test to let a call stuck in DISPID 3 go on; set by the call once it runs.
std::atomic<bool> g_release{false};
std::atomic<bool> g_stuck{false};
// Counts the calls of DISPID 5, which answers its turn.
std::atomic<uint32_t> g_turn{0};
constexpr size_t kBigAnswerUnits = 9u << 20;  // 18 MiB of text: more than one piece
constexpr size_t kStallAnswerUnits = 1u << 20;  // 2 MiB: far more than a socket buffers

// Answers DISPID 1 with its arguments joined, DISPID 2 with a failure code; DISPID 3
// is stuck until released, DISPID 4 answers a text of as many letters as its
// argument says, DISPID 5 the number of DISPID 5 calls made before it.
class Echo : public IDispatch {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetTypeInfoCount(uint32_t* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetIDsOfNames(const OLECHAR* name, DISPID* id) override
    {
        *id = std::u16string_view(name) == u"Join" ? 1 : DISPID_UNKNOWN;
        return *id == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, uint16_t, DISPPARAMS* params, VARIANT* result) override
    {
        if (id == 2)
            return E_ACCESSDENIED;
        if (id == 3) {
            g_stuck = true;
            for (int i = 0; i < 2000 && !g_release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return S_OK;
        }
        if (id == 5) {
            result->vt = VT_UI4;
            result->ulVal = g_turn++;
            return S_OK;
        }
        if (id == 4) {
            uint32_t units = params->cArgs == 1 ? params->rgvarg[0].ulVal : 0;
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocStringLen(nullptr, units);
            for (uint32_t i = 0; i < units; ++i)
                result->bstrVal[i] = char16_t('a' + i % 26);
            return S_OK;
        }
        std::string joined;
        for (uint32_t i = params->cArgs; i-- > 0;)
            joined += BstrToUtf8(params->rgvarg[i].bstrVal) + ";";
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocStringUtf8(joined);
        return S_OK;
    }

protected:
    ~Echo() = default;
};

class ComServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_runtime = (m_dir.Path() / "run").string();
        Set("VSO_COM_RUNTIME_DIR", m_runtime);
        Set("VSO_REGISTRY_DIR", (m_dir.Path() / "registry").string());
        Set("VSO_COM_START_TIMEOUT_MS", "5000");
        RegisterServer("\"/bin/false\"");
    }
    void TearDown() override
    {
        // Last set first, so a variable set twice gets back its first value.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            it->second.empty() ? ::unsetenv(it->first.c_str()) : ::setenv(it->first.c_str(), it->second.c_str(), 1);
    }
    void Set(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? old : "");
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void RegisterServer(const std::string& command)
    {
        RegistryStore store;
        ASSERT_EQ(store.SetString(RegistryRoot::ClassesRoot, "CLSID\\" + GuidToString(kEchoClass) + "\\LocalServer32",
                                  "", command),
                  0u);
    }

    testsupport::TempDir m_dir{"com_server"};
    std::string m_runtime;
    std::vector<std::pair<std::string, std::string>> m_saved;
};

// Runs a module offering Echo on its own thread, as a server's main thread would.
struct InProcessServer {
    // `configure`: run on the module before its loop starts.
    explicit InProcessServer(uint32_t idleMs, std::function<void()> idleEndHook = {},
                             std::function<void(size_t)> readHook = {},
                             std::function<void(ServerModule&)> configure = {})
        : module(idleMs)
    {
        auto* factory = new ClassFactory<Echo>();
        factory->AddRef();
        registered = module.RegisterClassObject(kEchoClass, factory);
        factory->Release();
        if (idleEndHook)
            module.SetIdleEndHook(std::move(idleEndHook));
        if (readHook)
            module.SetReadHook(std::move(readHook));
        if (configure)
            configure(module);
        if (SUCCEEDED(registered))
            loop = std::async(std::launch::async, [this] { return module.RunMessageLoop(); });
    }
    ~InProcessServer()
    {
        if (loop.valid()) {
            module.PostQuit();
            loop.wait();
        }
    }
    ServerModule module;
    HRESULT registered;
    std::future<HRESULT> loop;
};

TEST_F(ComServerTest, CallsTravelToTheObjectAndTheServerEndsWhenIdle)
{
    auto server = std::make_unique<InProcessServer>(300);
    ASSERT_EQ(server->registered, S_OK);
    struct stat st;
    ASSERT_EQ(::stat(m_runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ComPtr<IDispatch> echo;
    ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);
    EXPECT_EQ(server->module.LockCount(), 1);
    DISPID id = 0;
    EXPECT_EQ(echo->GetIDsOfNames(u"Join", &id), S_OK);
    EXPECT_EQ(echo->GetIDsOfNames(u"Other", &id), DISP_E_UNKNOWNNAME);
    VARIANT args[2];
    BstrHolder a("first \xc3\xa9"), b("second");
    args[1].vt = VT_BSTR;
    args[1].bstrVal = a.Get();
    args[0].vt = VT_BSTR;
    args[0].bstrVal = b.Get();
    DISPPARAMS params{args, 2};
    VariantHolder result;
    ASSERT_EQ(echo->Invoke(1, DISPATCH_METHOD, &params, &result.v), S_OK);
    EXPECT_EQ(BstrToUtf8(result.v.bstrVal), "first \xc3\xa9;second;");
    EXPECT_EQ(echo->Invoke(2, DISPATCH_METHOD, nullptr, nullptr), E_ACCESSDENIED);  // errors come back as they are
    ComPtr<IUnknown> other;
    EXPECT_EQ(echo->QueryInterface(MakeGuid("{0A1B2C3D-0000-4000-8000-00000000E0FF}"), other.PutVoid()),
              E_NOINTERFACE);

    // Held past many idle times, the object keeps the loop running.
    EXPECT_EQ(server->loop.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    echo.Reset();
    ASSERT_EQ(server->loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(server->loop.get(), S_OK);
    EXPECT_EQ(server->module.LockCount(), 0);

    // A lock taken through the class object also keeps it.
    server.reset();
    server = std::make_unique<InProcessServer>(300);
    ASSERT_EQ(server->registered, S_OK);
    ClassFactory<Echo> factory;
    factory.AddRef();
    factory.LockServer(true);
    factory.LockServer(false);
    factory.LockServer(true);
    EXPECT_EQ(server->loop.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    factory.LockServer(false);
    EXPECT_EQ(server->loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A client that comes just as the server has decided to end for lack of use is not
// served by it: the endpoint is withdrawn first, so the client goes on to start a
// server of its own (here the registered one cannot start).
TEST_F(ComServerTest, AServerEndingForLackOfUseTakesNoNewClient)
{
    bool withdrawn = false;
    HRESULT late = S_OK;
    InProcessServer server(50, [&] {
        withdrawn = !std::filesystem::exists(ClassEndpointPath(m_runtime, kEchoClass));
        ComPtr<IDispatch> echo;
        late = CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid());
    });
    ASSERT_EQ(server.registered, S_OK);
    ASSERT_EQ(server.loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(server.loop.get(), S_OK);
    EXPECT_TRUE(withdrawn);
    EXPECT_EQ(late, CO_E_SERVER_EXEC_FAILURE);
}

TEST_F(ComServerTest, ALeftOverSocketIsTakenOverButALiveServerIsNot)
{
    std::filesystem::create_directories(m_runtime);
    std::filesystem::permissions(m_runtime, std::filesystem::perms::owner_all);
    // A socket file whose server died.
    std::string path = ClassEndpointPath(m_runtime, kEchoClass);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    InProcessServer first(5000);
    EXPECT_EQ(first.registered, S_OK);
    {
        InProcessServer second(5000);
        EXPECT_EQ(second.registered, CO_E_SERVER_EXEC_FAILURE);
    }
    // The refused one left the live socket alone.
    ComPtr<IDispatch> echo;
    EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);
}

TEST_F(ComServerTest, ServersThatCannotStartAreReportedAtOnce)
{
    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"exits without offering", "\"/bin/false\""},
        {"not there", "\"" + (m_dir.Path() / "missing").string() + "\" -x"},
        {"relative", "LqxNothing"},
        {"unterminated quote", "\"/bin/false"},
    };
    for (const Case& c : cases) {
        RegisterServer(c.command);
        ComPtr<IDispatch> echo;
        EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()),
                  CO_E_SERVER_EXEC_FAILURE)
            << c.what;
    }
    ComPtr<IDispatch> none;
    EXPECT_EQ(CoCreateInstance(MakeGuid("{0A1B2C3D-0000-4000-8000-00000000E002}"), nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IDispatch, none.PutVoid()),
              REGDB_E_CLASSNOTREG);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID("No.Such.Class", &clsid), REGDB_E_CLASSNOTREG);
}

TEST_F(ComServerTest, ARuntimeFolderOpenToOthersIsRefused)
{
    std::filesystem::create_directories(m_runtime);
    std::filesystem::permissions(m_runtime, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec);
    EXPECT_EQ(ComRuntimeDir(), "");
    InProcessServer server(5000);
    EXPECT_EQ(server.registered, E_ACCESSDENIED);
    ComPtr<IDispatch> echo;
    EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()),
              E_ACCESSDENIED);
}

HRESULT Call(IDispatch* echo, DISPID id, std::string* text = nullptr)
{
    BstrHolder a("a");
    VARIANT args[1];
    args[0].vt = VT_BSTR;
    args[0].bstrVal = a.Get();
    if (id == 4) {
        args[0].vt = VT_UI4;
        args[0].ulVal = uint32_t(kBigAnswerUnits);
    }
    DISPPARAMS params{args, 1};
    VariantHolder result;
    HRESULT hr = echo->Invoke(id, DISPATCH_METHOD, &params, &result.v);
    if (text && result.v.vt == VT_BSTR)
        *text = BstrToUtf8(result.v.bstrVal);
    return hr;
}

TEST_F(ComServerTest, ACallTheServerDoesNotAnswerInTimeFailsAndDisconnects)
{
    Set("VSO_COM_CALL_TIMEOUT_MS", "300");
    g_release = false;
    InProcessServer server(5000);
    ASSERT_EQ(server.registered, S_OK);
    ComPtr<IDispatch> echo;
    ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(echo.Get(), 3), RPC_E_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // The stuck call is held for up to 20 s: returning well before shows the deadline.
    EXPECT_LT(took, std::chrono::seconds(10));
    g_release = true;
    // The late answer is not taken for the next call's.
    EXPECT_EQ(Call(echo.Get(), 1), RPC_E_DISCONNECTED);

    Set("VSO_COM_CALL_TIMEOUT_MS", "20000");
    ComPtr<IDispatch> again;
    ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, again.PutVoid()), S_OK);
    std::string text;
    EXPECT_EQ(Call(again.Get(), 1, &text), S_OK);
    EXPECT_EQ(text, "a;");
}

// A raw connection that creates an object, for peers that then stall.
int RawClient(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    wire::Writer create;
    create.U8(uint8_t(wire::Request::Create));
    create.Guid(kEchoClass);
    create.Guid(IID_IDispatch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    EXPECT_EQ(wire::SendFrame(fd, create.Bytes(), deadline), wire::Outcome::Ok);
    std::vector<uint8_t> reply;
    EXPECT_EQ(wire::ReceiveFrame(fd, &reply, wire::kNoLimit, deadline), wire::Outcome::Ok);
    return fd;
}

// The bytes of a call of the echo object's method that answers `units` units.
std::vector<uint8_t> InvokeUnits(uint32_t deadlineMs, uint32_t units)
{
    wire::Writer invoke;
    invoke.U8(uint8_t(wire::Request::Invoke));
    invoke.I32(4);
    invoke.U16(DISPATCH_METHOD);
    invoke.U32(deadlineMs);  // the call's deadline, in ms
    invoke.U32(1);
    VARIANT count;
    count.vt = VT_UI4;
    count.ulVal = units;
    EXPECT_EQ(invoke.Variant(count), S_OK);
    return invoke.Bytes();
}

TEST_F(ComServerTest, AnswersOfAnySizeArriveAndAPeerThatStallsHoldsUpNobodyElse)
{
    InProcessServer server(5000);
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    {
        ComPtr<IDispatch> echo;
        ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);
        std::string big;
        ASSERT_EQ(Call(echo.Get(), 4, &big), S_OK);
        ASSERT_EQ(big.size(), kBigAnswerUnits);
        EXPECT_EQ(big.substr(0, 3), "abc");
        EXPECT_EQ(big.back(), char('a' + (kBigAnswerUnits - 1) % 26));
    }

    const std::vector<uint8_t> invokeBig = InvokeUnits(20000, uint32_t(kStallAnswerUnits));
    struct Case {
        const char* what;
        std::function<void(int fd)> stall;
    } cases[] = {
        {"half a request", [](int fd) { ASSERT_EQ(::write(fd, "\x40\x00\x00\x00\x02", 5), 5); }},
        {"an answer it does not read",
         [&](int fd) {
             ASSERT_EQ(wire::SendFrame(fd, invokeBig, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                       wire::Outcome::Ok);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three such peers held a server that reads and writes whole frames for 30 s.
        std::vector<int> stalled;
        for (int i = 0; i < 3; ++i) {
            stalled.push_back(RawClient(endpoint));
            c.stall(stalled.back());
        }
        const auto start = std::chrono::steady_clock::now();
        ComPtr<IDispatch> echo;
        ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);
        std::string text;
        EXPECT_EQ(Call(echo.Get(), 1, &text), S_OK);
        EXPECT_EQ(text, "a;");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        for (int fd : stalled)
            ::close(fd);
    }
}

// A running server whose loop is held in a call and whose backlog is full is
// waited for within the call deadline, as a call is; the start deadline is for
// starting one.
TEST_F(ComServerTest, AServerWithAFullBacklogIsWaitedForWithinTheCallDeadline)
{
    g_release = false;
    g_stuck = false;
    Set("VSO_COM_CALL_TIMEOUT_MS", "30000");
    InProcessServer server(5000);
    ASSERT_EQ(server.registered, S_OK);
    ComPtr<IDispatch> busy;
    ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, busy.PutVoid()), S_OK);
    auto stuck = std::async(std::launch::async, [&] { return Call(busy.Get(), 3); });
    const auto since = std::chrono::steady_clock::now();
    while (!g_stuck && std::chrono::steady_clock::now() - since < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(g_stuck);

    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    std::vector<int> queued;
    for (int i = 0; i < 1000; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, endpoint.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 1000u) << "the backlog never filled";

    struct Case {
        const char* what;
        const char* startMs;
        const char* callMs;
        int releaseAfterMs;  // -1: the call stays stuck
        HRESULT expected;
        int atLeastMs;
        int boundMs;
    } cases[] = {
        {"no answer within the call deadline", "10000", "600", -1, RPC_E_TIMEOUT, 600, 10000},
        {"answered once the call ends", "300", "30000", 1500, S_OK, 1500, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Set("VSO_COM_START_TIMEOUT_MS", c.startMs);
        Set("VSO_COM_CALL_TIMEOUT_MS", c.callMs);
        std::thread release;
        if (c.releaseAfterMs >= 0)
            release = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
                g_release = true;
            });
        const auto start = std::chrono::steady_clock::now();
        ComPtr<IDispatch> echo;
        EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()),
                  c.expected);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(c.atLeastMs));
        // Before the other deadline, which a wait on the wrong one reaches (the
        // stuck call holds the loop for 20 s).
        EXPECT_LT(took, std::chrono::milliseconds(c.boundMs));
        if (release.joinable())
            release.join();
    }
    g_release = true;
    EXPECT_EQ(stuck.get(), S_OK);
    for (int fd : queued)
        ::close(fd);
}

// A server that does not report ready within the start deadline is a start time-out.
TEST_F(ComServerTest, AServerThatDoesNotComeUpInTimeIsAStartTimeOut)
{
    // The would-be server holds far longer than the deadline; waited for to its
    // end, it would be an exec failure, not a time-out.
    const std::string script = (m_dir.Path() / "slow-server").string();
    const std::filesystem::path pidFile = m_dir.Path() / "slow-server.pid";
    std::ofstream(script) << "#!/bin/sh\necho $$ > \"" << pidFile.string() << ".new\"\nmv \"" << pidFile.string()
                          << ".new\" \"" << pidFile.string() << "\"\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    RegisterServer("\"" + script + "\"");
    Set("VSO_COM_START_TIMEOUT_MS", "300");
    const auto start = std::chrono::steady_clock::now();
    ComPtr<IDispatch> echo;
    EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()),
              CO_E_SERVER_START_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // The call ended while the would-be server still held, as it says by being
    // there; it goes now.
    pid_t pid = 0;
    for (int i = 0; i < 2000 && !(std::ifstream(pidFile) >> pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(pid, 0) << "the would-be server never started";
    EXPECT_EQ(::kill(pid, SIGKILL), 0) << "the would-be server had ended before the call did";
}

// Connections beyond the limit wait to be accepted until one of those served goes.
TEST_F(ComServerTest, ConnectionsBeyondTheLimitWaitToBeAccepted)
{
    InProcessServer server(5000);
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    std::vector<int> served;
    for (size_t i = 0; i < kMaxConnections; ++i)
        served.push_back(RawClient(endpoint));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, endpoint.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // into the backlog
    wire::Writer create;
    create.U8(uint8_t(wire::Request::Create));
    create.Guid(kEchoClass);
    create.Guid(IID_IDispatch);
    ASSERT_EQ(wire::SendFrame(fd, create.Bytes(), std::chrono::steady_clock::now() + std::chrono::seconds(5)),
              wire::Outcome::Ok);
    std::vector<uint8_t> reply;
    EXPECT_EQ(wire::ReceiveFrame(fd, &reply, wire::kMaxRequest,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(500)),
              wire::Outcome::TimedOut);
    ::close(served.back());
    served.pop_back();
    EXPECT_EQ(wire::ReceiveFrame(fd, &reply, wire::kMaxRequest, std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              wire::Outcome::Ok);
    ::close(fd);
    for (int s : served)
        ::close(s);
}

// An answer its client does not read is kept until the call's deadline, not longer:
// then the connection is dropped with it.
TEST_F(ComServerTest, AnAnswerNobodyReadsIsDroppedAtItsCallsDeadline)
{
    InProcessServer server(5000);
    ASSERT_EQ(server.registered, S_OK);
    int fd = RawClient(ClassEndpointPath(m_runtime, kEchoClass));
    // Before the send: the server may read the call before the send returns here.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(wire::SendFrame(fd, InvokeUnits(500, uint32_t(kStallAnswerUnits)), sent + std::chrono::seconds(5)),
              wire::Outcome::Ok);
    // The drop is the server's close, waited for without a read so that what the
    // socket holds stays; kept without a limit, the answer would wait for ever.
    pollfd hup{fd, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hup, 1, 20000), 1) << "not dropped within 20 s";
    // Not before the deadline, which runs from the server's read of the call.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
    // What the socket held before the drop arrives, then the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t got = 0;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, wire::PollTimeout(deadline)), 1) << "neither data nor the end";
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r <= 0)
            break;
        got += size_t(r);
    }
    EXPECT_LT(got, kStallAnswerUnits * 2);
    ::close(fd);
}

} // namespace

namespace {

// Polls `done` for up to 30 s; the bound only keeps a broken build from hanging.
bool Within30s(const std::function<bool()>& done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

using SlowReader = testsupport::SlowSocketReader;

// Two raw clients each ask for an answer of `units` UTF-16 units and read
// nothing of it; each answer is made before the next call is sent.
void CallTwiceForLargeAnswers(const std::string& endpoint, uint32_t units, int (&fds)[2])
{
    for (int& fd : fds) {
        fd = RawClient(endpoint);
        ASSERT_EQ(wire::SendFrame(fd, InvokeUnits(600000, units), std::chrono::steady_clock::now() + std::chrono::seconds(10)),
                  wire::Outcome::Ok);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
    }
}

// True once the peer has closed the connection; nothing is read, so an answer
// waiting in the socket stays untouched.
bool Closed(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::vector<uint8_t> InvokeTurn(uint32_t deadlineMs)
{
    wire::Writer invoke;
    invoke.U8(uint8_t(wire::Request::Invoke));
    invoke.I32(5);
    invoke.U16(DISPATCH_METHOD);
    invoke.U32(deadlineMs);
    invoke.U32(0);
    return invoke.Bytes();
}

constexpr uint32_t kLargeAnswerUnits = 50u << 20;  // 100 MiB of text: more than the kept answers' bound alone
constexpr uint32_t kHolderUnits = 36u << 20;       // 72 MiB: two of them leave no room

} // namespace

// One client reading a 100 MiB answer slowly but steadily holds up no other
// client's call: the largest kept answer does not count against the bound.
TEST_F(ComServerTest, OneSlowReaderOfALargeAnswerHoldsUpNoOtherCall)
{
    InProcessServer server(60000);
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    int fd = RawClient(endpoint);
    ASSERT_EQ(wire::SendFrame(fd, InvokeUnits(120000, kLargeAnswerUnits), std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              wire::Outcome::Ok);
    SlowReader reader(fd);
    ASSERT_TRUE(Within30s([&] { return reader.got > 0; }));
    Set("VSO_COM_CALL_TIMEOUT_MS", "10000");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IDispatch> echo;
        ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);
        std::string text;
        EXPECT_EQ(Call(echo.Get(), 1, &text), S_OK);
        EXPECT_EQ(text, "a;");
    }
    // The reader was never dropped: it is still taking its answer.
    EXPECT_LT(reader.got.load(), size_t(kLargeAnswerUnits) * 2);
    EXPECT_FALSE(Closed(fd));
}

// A call that holds the loop past the stall time moves nobody's answer meanwhile:
// a steady reader of a large answer, with the kept answers over their bound, is
// not taken for stalled when the call ends, and reads on.
TEST_F(ComServerTest, ACallPastTheStallTimeHasNoSteadyReaderDropped)
{
    g_release = false;
    g_stuck = false;
    constexpr int kStallMs = 1000;  // short, so that the call outlasts it soon
    InProcessServer server(60000, {}, {}, [](ServerModule& m) { m.SetStalledAnswerMs(kStallMs); });
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    // The caller's connection is the older, served after the reader's in a round:
    // nothing goes to the reader between the call's end and the next look for stalls.
    ComPtr<IDispatch> busy;
    ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, busy.PutVoid()), S_OK);
    int fd = RawClient(endpoint);
    ASSERT_EQ(wire::SendFrame(fd, InvokeUnits(120000, kLargeAnswerUnits), std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              wire::Outcome::Ok);
    SlowReader reader(fd);
    ASSERT_TRUE(Within30s([&] { return reader.got > 0; }));

    auto stuck = std::async(std::launch::async, [&] { return Call(busy.Get(), 3); });
    ASSERT_TRUE(Within30s([&] { return g_stuck.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs * 3 / 2));
    g_release = true;
    EXPECT_EQ(stuck.get(), S_OK);
    // Taken for stalled it would be dropped at once, with far less than this still in its socket.
    const size_t before = reader.got;
    ASSERT_TRUE(Within30s([&] { return reader.ended || reader.got > before + (2u << 20); }));
    EXPECT_FALSE(reader.ended) << "the steady reader was dropped after " << reader.got << " bytes";
}

// Two slow readers of large answers leave no room: calls wait. A waiting call's
// deadline counts from its arrival, so the server drops it then; a client whose
// call waited out its deadline always says so (never a bare disconnect, although
// the server drops the call at about the same moment); and the waiting calls,
// once there is room, go the latest connection's first.
TEST_F(ComServerTest, CallsWaitingForRoomKeepTheirDeadlinesAndGoLatestFirst)
{
    InProcessServer server(60000);
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    std::vector<std::unique_ptr<SlowReader>> holders;
    for (int i = 0; i < 2; ++i) {
        int fd = RawClient(endpoint);
        ASSERT_EQ(wire::SendFrame(fd, InvokeUnits(120000, kHolderUnits), std::chrono::steady_clock::now() + std::chrono::seconds(10)),
                  wire::Outcome::Ok);
        holders.push_back(std::make_unique<SlowReader>(fd));
        ASSERT_TRUE(Within30s([&] { return holders.back()->got > 0; }));
    }

    // A waiting call of 500 ms is dropped at its deadline, while the readers go on.
    {
        int fd = RawClient(endpoint);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(wire::SendFrame(fd, InvokeTurn(500), sent + std::chrono::seconds(10)), wire::Outcome::Ok);
        ASSERT_TRUE(Within30s([&] { return Closed(fd); }))
            << "a waiting call outlived its deadline; turns " << g_turn.load() << ", waiting "
            << server.module.WaitingCalls() << "; readers ended " << holders[0]->ended << holders[1]->ended
            << " after " << holders[0]->got << " and " << holders[1]->got << " bytes";
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
        ::close(fd);
        EXPECT_EQ(g_turn.load(), 0u) << "a call nobody waits for was made";
    }

    Set("VSO_COM_CALL_TIMEOUT_MS", "300");
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IDispatch> echo;
        ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);
        EXPECT_EQ(Call(echo.Get(), 5), RPC_E_TIMEOUT);
    }
    ASSERT_TRUE(Within30s([&] { return server.module.WaitingCalls() == 0; }));
    EXPECT_EQ(g_turn.load(), 0u);

    // Two calls wait, the older connection's first; room comes when a reader goes.
    int older = RawClient(endpoint);
    int newer = RawClient(endpoint);
    ASSERT_EQ(wire::SendFrame(older, InvokeTurn(60000), std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              wire::Outcome::Ok);
    ASSERT_TRUE(Within30s([&] { return server.module.WaitingCalls() == 1; }));
    ASSERT_EQ(wire::SendFrame(newer, InvokeTurn(60000), std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              wire::Outcome::Ok);
    ASSERT_TRUE(Within30s([&] { return server.module.WaitingCalls() == 2; }));
    holders.pop_back();
    uint32_t turns[2] = {99, 99};
    int fds[2] = {older, newer};
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> reply;
        ASSERT_EQ(wire::ReceiveFrame(fds[i], &reply, wire::kNoLimit, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                  wire::Outcome::Ok);
        wire::Reader in(reply);
        int32_t hr;
        VARIANT v;
        ASSERT_TRUE(in.I32(&hr) && in.Variant(&v));
        EXPECT_EQ(hr, S_OK);
        turns[i] = v.ulVal;
        ::close(fds[i]);
    }
    EXPECT_EQ(turns[1], 0u) << "the latest connection's call goes first";
    EXPECT_EQ(turns[0], 1u);
}

// Answers nobody reads that fill the bound are given up once they have been
// untouched for the stall allowance, the one untouched longest first, long
// before their deadline: its client is told why when it reads on, the server's
// report names it; the others are then kept and read whole.
TEST_F(ComServerTest, StalledAnswersOverTheBoundAreGivenUpLongestUntouchedFirst)
{
    std::mutex mutex;
    std::vector<std::string> reports;
    constexpr int kStallMs = 2000;  // short, to keep the test short
    InProcessServer server(60000, {}, {}, [&](ServerModule& m) {
        m.SetStalledAnswerMs(kStallMs);
        m.SetReportHook([&](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(line);
        });
    });
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    constexpr uint32_t units = 20u << 20;  // 40 MiB: two of them reach the bound
    int fds[2];
    ASSERT_NO_FATAL_FAILURE(CallTwiceForLargeAnswers(endpoint, units, fds));
    // Their deadline is 10 min away: a cut within 30 s is the bound's.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Within30s([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !reports.empty();
    })) << "the stalled answer was kept";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStallMs / 2));
    std::vector<uint8_t> reply;
    HRESULT reason = S_OK;
    EXPECT_EQ(wire::ReceiveFrame(fds[0], &reply, wire::kNoLimit, std::chrono::steady_clock::now() + std::chrono::seconds(60), &reason),
              wire::Outcome::Cut);
    EXPECT_EQ(reason, RPC_E_CALL_CANCELED);
    EXPECT_TRUE(Within30s([&] { return Closed(fds[0]); })) << "the connection outlived its cut";
    ASSERT_EQ(wire::ReceiveFrame(fds[1], &reply, wire::kNoLimit, std::chrono::steady_clock::now() + std::chrono::seconds(60)),
              wire::Outcome::Ok);
    EXPECT_GT(reply.size(), size_t(units) * 2);
    for (int fd : fds)
        ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(reports.size(), 1u);
    const std::string who = "client " + std::to_string(::getpid()) + " (connection ";
    EXPECT_EQ(reports[0].rfind(who, 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find("was given up: its client took none of it for "), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find(" while the unread answers reached 64 MiB"), std::string::npos) << reports[0];
}

// Runs the current test again in a copy of this program of its own, bounded by
// `limit`: a server loop that spins for good (it ignores a quit) fails the test
// instead of hanging it. True in the copy, which runs the body; false here.
bool InACopyOfItsOwn(std::chrono::seconds limit)
{
    if (std::getenv("VSO_TEST_OWN_COPY"))
        return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // Made before the fork: the child only calls exec.
    std::vector<std::string> envText{"VSO_TEST_OWN_COPY=1"};
    for (char** e = environ; *e != nullptr; ++e)
        envText.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "own-copy";
    char* argv[] = {name.data(), filter.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the test's own copy did not end within " << limit.count() << " s (the server spun?)";
        return false;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test's own copy failed (its output is above): status " << status;
    return false;
}

// Two stalled answers are given up in one look (a third, new answer takes the
// kept ones over the bound): the second pick passes over the one just cut, and
// a new call is answered afterwards. Picking a cut answer again would spin the
// server for good, so the test runs in a copy of its own with a watchdog.
TEST_F(ComServerTest, TwoStalledAnswersAreGivenUpInOneLookAndANewCallIsAnswered)
{
    if (!InACopyOfItsOwn(std::chrono::seconds(60)))
        return;
    std::mutex mutex;
    std::vector<std::string> reports;
    constexpr int kStallMs = 1000;
    InProcessServer server(60000, {}, {}, [&](ServerModule& m) {
        m.SetStalledAnswerMs(kStallMs);
        m.SetReportHook([&](const std::string& line) {
            // A server that re-cuts one answer reports without end: a few are kept.
            std::lock_guard<std::mutex> lock(mutex);
            if (reports.size() < 10)
                reports.push_back(line);
        });
    });
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    // Two answers of 31 MiB stay under the bound together and stall; a third of
    // 40 MiB takes the kept answers over it, and past it with one of them cut.
    const uint32_t units[3] = {31u << 19, 31u << 19, 20u << 20};
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        if (i == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs * 3 / 2));
        fds[i] = RawClient(endpoint);
        ASSERT_EQ(wire::SendFrame(fds[i], InvokeUnits(600000, units[i]), std::chrono::steady_clock::now() + std::chrono::seconds(10)),
                  wire::Outcome::Ok);
        pollfd p{fds[i], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
    }
    ASSERT_TRUE(Within30s([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size() >= 2;
    })) << "the stalled answers were kept";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> reply;
        HRESULT reason = S_OK;
        EXPECT_EQ(wire::ReceiveFrame(fds[i], &reply, wire::kNoLimit, std::chrono::steady_clock::now() + std::chrono::seconds(60), &reason),
                  wire::Outcome::Cut);
        EXPECT_EQ(reason, RPC_E_CALL_CANCELED);
    }
    std::vector<uint8_t> reply;
    ASSERT_EQ(wire::ReceiveFrame(fds[2], &reply, wire::kNoLimit, std::chrono::steady_clock::now() + std::chrono::seconds(60)),
              wire::Outcome::Ok);
    EXPECT_GT(reply.size(), size_t(units[2]) * 2);
    for (int fd : fds)
        ::close(fd);
    Set("VSO_COM_CALL_TIMEOUT_MS", "10000");
    ComPtr<IDispatch> echo;
    ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), S_OK);
    std::string text;
    EXPECT_EQ(Call(echo.Get(), 1, &text), S_OK);
    EXPECT_EQ(text, "a;");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports.size(), 2u);
    for (const std::string& line : reports)
        EXPECT_NE(line.find("was given up: its client took none of it for "), std::string::npos) << line;
}

// Clients that read nothing for seconds (stopped, swapped out, starved of the
// processor) while the answers kept for them are over the bound: with the
// default allowance they are kept, and read on whole.
TEST_F(ComServerTest, ReadersThatPauseForSecondsGetTheirWholeAnswers)
{
    InProcessServer server(60000);
    ASSERT_EQ(server.registered, S_OK);
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    constexpr uint32_t units = 20u << 20;  // 40 MiB: two of them reach the bound
    int fds[2];
    ASSERT_NO_FATAL_FAILURE(CallTwiceForLargeAnswers(endpoint, units, fds));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (int fd : fds) {
        std::vector<uint8_t> reply;
        EXPECT_EQ(wire::ReceiveFrame(fd, &reply, wire::kNoLimit, std::chrono::steady_clock::now() + std::chrono::seconds(60)),
                  wire::Outcome::Ok);
        EXPECT_GT(reply.size(), size_t(units) * 2);
        ::close(fd);
    }
}

// A request is read at most kRoundBudget bytes a round, however much of it waits
// in the socket.
TEST_F(ComServerTest, ARequestIsReadWithinTheRoundBudget)
{
    std::mutex mutex;
    std::vector<size_t> reads;
    g_release = false;
    g_stuck = false;
    InProcessServer server(60000, {}, [&](size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        reads.push_back(bytes);
    });
    ASSERT_EQ(server.registered, S_OK);
    ComPtr<IDispatch> busy;
    ASSERT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, busy.PutVoid()), S_OK);
    auto stuck = std::async(std::launch::async, [&] { return Call(busy.Get(), 3); });
    ASSERT_TRUE(Within30s([&] { return g_stuck.load(); }));

    // While the loop is held, a whole request of almost 1 MiB waits in a socket
    // the server has not taken in yet.
    const std::string endpoint = ClassEndpointPath(m_runtime, kEchoClass);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, endpoint.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    wire::Writer create;
    create.U8(uint8_t(wire::Request::Create));
    create.Guid(kEchoClass);
    create.Guid(IID_IDispatch);
    wire::Writer invoke;
    invoke.U8(uint8_t(wire::Request::Invoke));
    invoke.I32(1);
    invoke.U16(DISPATCH_METHOD);
    invoke.U32(60000);
    invoke.U32(1);
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringLen(nullptr, 500000);
    for (uint32_t i = 0; i < 500000; ++i)
        text.bstrVal[i] = u'z';
    ASSERT_EQ(invoke.Variant(text), S_OK);
    VariantClear(&text);
    ASSERT_LE(invoke.Bytes().size(), wire::kMaxRequest);
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool queued = wire::SendFrame(fd, create.Bytes(), soon) == wire::Outcome::Ok &&
                  wire::SendFrame(fd, invoke.Bytes(), soon) == wire::Outcome::Ok;
    g_release = true;
    EXPECT_EQ(stuck.get(), S_OK);
    if (!queued) {
        ::close(fd);
        GTEST_SKIP() << "a socket buffer of 1 MiB needs CAP_NET_ADMIN (SO_SNDBUFFORCE)";
    }
    std::vector<uint8_t> reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ASSERT_EQ(wire::ReceiveFrame(fd, &reply, wire::kNoLimit, deadline), wire::Outcome::Ok);  // the object
    ASSERT_EQ(wire::ReceiveFrame(fd, &reply, wire::kNoLimit, deadline), wire::Outcome::Ok);  // the echo
    EXPECT_GT(reply.size(), 500000u);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    size_t total = 0, most = 0;
    for (size_t n : reads) {
        total += n;
        most = std::max(most, n);
    }
    EXPECT_GE(total, invoke.Bytes().size());
    EXPECT_LE(most, kRoundBudget);
    EXPECT_GT(most, 0u);
}

// A socket path is bound up to kMaxSocketPath bytes; one byte more is refused by
// the server and by the client at once, as too long.
TEST_F(ComServerTest, ASocketPathIsTakenUpToItsLimitAndRefusedPastIt)
{
    const std::string base = m_dir.Path().string() + "/";
    const size_t fixed = ClassEndpointPath("", kEchoClass).size();  // "/" + the name
    for (size_t length : {kMaxSocketPath, kMaxSocketPath + 1}) {
        SCOPED_TRACE(length);
        ASSERT_GT(length, fixed + base.size());
        const std::string dir = base + std::string(length - fixed - base.size(), 'r');
        Set("VSO_COM_RUNTIME_DIR", dir);
        ASSERT_EQ(ClassEndpointPath(dir, kEchoClass).size(), length);
        const HRESULT expected = length <= kMaxSocketPath ? S_OK : HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        InProcessServer server(60000);
        EXPECT_EQ(server.registered, expected);
        RegisterServer("\"/bin/false\"");
        ComPtr<IDispatch> echo;
        EXPECT_EQ(CoCreateInstance(kEchoClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, echo.PutVoid()), expected);
    }
}
