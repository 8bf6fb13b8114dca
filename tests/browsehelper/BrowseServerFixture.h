#pragma once
// A fixture for tests of LqxBrowseHelper as a real process: a registry store, a
// socket folder and a TMPDIR of the test's own, servers it started killed at the end.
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

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace browsetest {

// A process counts as gone once it is reaped or a zombie.
inline bool ProcessGone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// A connection of the same user that speaks the wire itself and has made an object.
inline int RawObjectConnection(const std::string& socket)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};  // a full backlog makes connect wait; never for ever
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    wire::Writer create;
    create.U8(uint8_t(wire::Request::Create));
    create.Guid(browsehelper::CLSID_ProvideBrowseInfo);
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

// The wire bytes of a GetArchivePathInfo("a", "s", "many") call with the given deadline.
inline std::vector<uint8_t> PathInfoRequest(uint32_t deadlineMs)
{
    wire::Writer ask;
    ask.U8(uint8_t(wire::Request::Invoke));
    ask.I32(browsehelper::DISPID_GetArchivePathInfo);
    ask.U16(DISPATCH_METHOD);
    ask.U32(deadlineMs);
    ask.U32(3);
    for (const char* text : {"a", "s", "many"}) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringUtf8(text);
        EXPECT_EQ(ask.Variant(v), S_OK);
        VariantClear(&v);
    }
    return ask.Bytes();
}

class BrowseServerFixture : public ::testing::Test {
protected:
    explicit BrowseServerFixture(const char* name) : m_dir(name) {}

    void SetUp() override
    {
        m_tmp = m_dir.Path() / "tmp";
        m_runtime = (m_dir.Path() / "run").string();
        UsePrivateFolders(m_env, m_dir.Path());
        m_env.Set("FAKE_KNSHELL32_LOG", (m_dir.Path() / "calls.log").string());
        browsehelper::RegisterProvideBrowseInfoProxy();
    }

    void TearDown() override
    {
        // No server outlives its test.
        for (pid_t pid : m_servers)
            if (!ProcessGone(pid))
                ::kill(pid, SIGKILL);
    }

    int RunHelper(const std::string& argument)
    {
        platform::ProcessResult result;
        EXPECT_TRUE(platform::RunProcess(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", argument}, 30000, &result));
        return result.exitCode;
    }

    // A command through the shell, standard error joined to the output.
    platform::ProcessResult Shell(const std::string& command, int timeoutMs = 30000)
    {
        platform::ProcessResult result;
        EXPECT_TRUE(platform::RunProcess("/bin/sh", {"sh", "-c", command}, timeoutMs, &result));
        EXPECT_TRUE(result.finished) << command;
        return result;
    }

    std::string Socket() const { return ClassEndpointPath(m_runtime, browsehelper::CLSID_ProvideBrowseInfo); }

    void RegisterLibrary(const std::string& path)
    {
        ASSERT_EQ(m_store.SetString(platform::RegistryRoot::LocalMachine, browsehelper::kShellLibraryKey,
                                    browsehelper::kShellLibraryValue, path),
                  platform::ERROR_SUCCESS);
    }

    ComPtr<browsehelper::IProvideBrowseInfo> Create()
    {
        ComPtr<browsehelper::IProvideBrowseInfo> browse;
        EXPECT_EQ(CoCreateInstance(browsehelper::CLSID_ProvideBrowseInfo, nullptr, CLSCTX_LOCAL_SERVER,
                                   browsehelper::IID_IProvideBrowseInfo, browse.PutVoid()),
                  S_OK);
        if (browse) {
            pid_t pid = 0;
            EXPECT_EQ(CoGetServerProcessId(browse.Get(), &pid), S_OK);
            m_servers.push_back(pid);
        }
        return browse;
    }

    testsupport::TempDir m_dir;
    std::filesystem::path m_tmp;
    std::string m_runtime;
    ScopedEnv m_env;
    platform::RegistryStore m_store{(m_dir.Path() / "registry").string(), (m_dir.Path() / "user").string()};
    std::vector<pid_t> m_servers;
};

} // namespace browsetest
