// What `vso_report send` says on standard error when the registry store or the
// report server's CA file cannot be used: the store's own reason, the file and why.
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A port on 127.0.0.1 where nothing listens: bound and closed again.
int ClosedLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0)
        close(fd);
    return bound ? ntohs(addr.sin_port) : 1;
}

class ReporterStoreLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Readable by the second user, who runs some of the cases.
        ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy",
                                 "VSO_REPORT_ENDPOINTS", "VSO_REPORT_CA_FILE"}) {
            m_env.Set(name, "");  // given back at the end
            ::unsetenv(name);
        }
        UseFolder(m_dir.Path());
        m_env.Set("VSO_REPORT_TIMEOUT_MS", "20000");
    }

    // Logs, user folders and the registry store in `dir`.
    void UseFolder(const fs::path& dir)
    {
        m_env.Set("VSO_SYSTEM_LOG_DIR", dir.string());
        m_env.Set("XDG_DATA_HOME", (dir / "data").string());
        m_env.Set("XDG_CONFIG_HOME", (dir / "config").string());
        m_env.Set("HOME", dir.string());
        m_env.Set("VSO_REGISTRY_DIR", (dir / "registry").string());
    }

    // `vso_report send -t 1` (as user 65534 with `asNobody`): its exit code and
    // its standard error alone.
    platform::ProcessResult Send(bool asNobody = false)
    {
        const std::string command = std::string("exec '") + VSO_REPORT_BIN + "' send -t 1 2>&1 >/dev/null";
        std::vector<std::string> args = {"sh", "-c", command};
        if (asNobody)
            args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command};
        platform::ProcessResult run;
        EXPECT_TRUE(platform::RunProcess(asNobody ? "/usr/bin/setpriv" : "/bin/sh", args, 120000, &run));
        return run;
    }

    testsupport::TempDir m_dir{"vso_store_lines"};
    testsupport::ScopedEnv m_env;
};

// The store's own reason reaches standard error, as vso_reg says it: a relative
// VSO_REGISTRY_DIR, a folder of another user's, a folder others may write, a link.
TEST_F(ReporterStoreLines, TheStoresReasonIsNamedOnStandardError)
{
    const fs::path registry = m_dir.Path() / "registry";
    const fs::path target = m_dir.Path() / "target";
    const std::string hive = "/HKEY_LOCAL_MACHINE.hive is not trusted or not readable: ";
    struct Case {
        const char* name;
        std::string dir;
        bool root;  // the case needs root
        std::string reason;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"relative", "relreg", false, "relreg" + hive + "VSO_REGISTRY_DIR is not an absolute path: relreg", [] {}},
        {"mode 0777", registry.string(), false,
         registry.string() + hive + "others than its owner may write the folder " + registry.string() + " (mode 0777)",
         [&] {
             fs::create_directories(registry);
             ASSERT_EQ(chmod(registry.c_str(), 0777), 0);
         }},
        {"a link", registry.string(), false,
         registry.string() + "/HKEY_LOCAL_MACHINE.hive cannot be used: the folder " + registry.string() +
             " is a symbolic link",
         [&] {
             fs::create_directories(target);
             fs::create_symlink(target, registry);
         }},
        {"another user's", registry.string(), true,
         registry.string() + hive + "the folder " + registry.string() +
             " is owned by user 65534, neither root nor the running user",
         [&] {
             fs::create_directories(registry);
             ASSERT_EQ(chown(registry.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root && geteuid() != 0)
            continue;
        fs::remove_all(registry);
        c.prepare();
        m_env.Set("VSO_REGISTRY_DIR", c.dir);
        const platform::ProcessResult run = Send();
        EXPECT_EQ(run.exitCode, 9);
        EXPECT_NE(run.output.find("Error: no report server endpoint can be used: the registry store " + c.reason + "\n"),
                  std::string::npos)
            << run.output;
    }
    fs::remove_all(registry);
}

// A CA file that cannot be used is one line on standard error naming it and why;
// the send then goes on (here to a port where nothing listens).
TEST_F(ReporterStoreLines, AnUnusableCaFileIsNamedWithWhy)
{
    const fs::path empty = m_dir.Path() / "empty.crt";
    std::ofstream(empty) << "no certificate here\n";
    const fs::path closed = m_dir.Path() / "closed.crt";
    std::ofstream(closed) << "-----BEGIN CERTIFICATE-----\n";
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    // The second user's own folders for the case it runs.
    const fs::path nobody = m_dir.Path() / "nobody";
    fs::create_directories(nobody);
    ASSERT_EQ(chown(nobody.c_str(), geteuid() == 0 ? 65534 : geteuid(), geteuid() == 0 ? 65534 : getegid()), 0);
    const struct {
        const char* name;
        fs::path file;
        bool asNobody;
        const char* why;
    } cases[] = {
        {"missing", m_dir.Path() / "missing.crt", false, "it does not exist"},
        {"no certificate in it", empty, false, "it holds no certificate"},
        {"not readable", closed, true, "Permission denied"},
    };
    m_env.Set("VSO_REPORT_ENDPOINTS", "127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && geteuid() != 0)
            continue;
        UseFolder(c.asNobody ? nobody : m_dir.Path());
        m_env.Set("VSO_REPORT_CA_FILE", c.file.string());
        const platform::ProcessResult run = Send(c.asNobody);
        EXPECT_EQ(run.exitCode, 9) << run.output;
        EXPECT_NE(run.output.find("No CA certificate could be read from " + c.file.string() + ": " + c.why + ".\n"),
                  std::string::npos)
            << run.output;
    }
}

} // namespace
