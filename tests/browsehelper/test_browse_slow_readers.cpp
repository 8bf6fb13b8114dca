// LqxBrowseHelper with clients that read ~100 MB answers slowly but steadily:
// what they do to other clients' calls. A program of its own, as it runs for a
// minute (its 10 calls wait out 3 s each).
#include "BrowseServerFixture.h"
#include "browsehelper/BrowseIds.h"
#include "browsehelper/IProvideBrowseInfo.h"
#include "browsehelper/ProvideBrowseInfo.h"
#include "platform/com/Activation.h"
#include "platform/com/LocalServer.h"
#include "platform/com/Wire.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryStore.h"
#include "support/SlowSocketReader.h"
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
using browsetest::RawObjectConnection;
using platform::RegistryRoot;

class BrowseSlowReadersTest : public browsetest::BrowseServerFixture {
protected:
    BrowseSlowReadersTest() : BrowseServerFixture("browse_slow_readers") {}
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
    const std::vector<uint8_t> ask = browsetest::PathInfoRequest(600000);
    // Each reader takes 64 KiB every 50 ms: never idle for 1 s, done in over a minute.
    std::vector<std::unique_ptr<testsupport::SlowSocketReader>> readers;
    auto addReader = [&] {
        const int fd = RawObjectConnection(Socket());
        ASSERT_GE(fd, 0);
        auto r = std::make_unique<testsupport::SlowSocketReader>(fd);
        ASSERT_EQ(wire::SendFrame(fd, ask, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                  wire::Outcome::Ok);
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
    // The create is answered at once, but it has the same 3 s, which a starved
    // machine can spend before the server's loop gets its turn: such a run ends
    // with the create's line. Every run ends with one of the two, and the call
    // waits its time out in at least one.
    const std::string callLine = "lqx_browse_client: the helper did not answer within 3 s (GetLqxArchiveSlices)\n";
    const std::string createLine =
        "lqx_browse_client: the helper did not answer within 3 s (creating ProvideBrowseInfo)\n";
    int withTheCallsLine = 0;
    for (int i = 0; i < 10; ++i) {
        platform::ProcessResult run = Shell(slices, 60000);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.output == callLine || run.output == createLine) << run.output;
        withTheCallsLine += run.output == callLine;
    }
    EXPECT_GE(withTheCallsLine, 1);
    // The readers were never dropped, and are still reading.
    for (auto& r : readers) {
        EXPECT_FALSE(r->ended.load());
        std::printf("a reader took %zu bytes\n", r->got.load());
    }
}

} // namespace
