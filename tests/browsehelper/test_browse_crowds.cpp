// LqxBrowseHelper with crowds of real clients asking for 100 000-row listings
// at once, as users meet it on a busy host: clients that are all frozen for a
// while in the middle of their answers (starved, swapped out), and a server
// stopped while many of them wait. A program of its own: each case moves
// gigabytes through the sockets.
#include "BrowseCrowdsFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace {

using namespace platform::com;
using namespace browsetest;

// Ten clients list one 100 000-row folder at once, and are all stopped together
// for 3 s in the middle of their answers, while the server keeps answers for
// them beyond its bound: every one of them then reads on and gets its whole
// listing, and the server gives up nobody's answer.
TEST_F(BrowseCrowdsTest, ClientsFrozenTogetherMidAnswerAllGetTheirWholeListings)
{
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    ComPtr<browsehelper::IProvideBrowseInfo> keep = Create();  // the server, for the whole test
    ASSERT_TRUE(keep);
    ASSERT_NO_FATAL_FAILURE(StartClients(10));
    ASSERT_NO_FATAL_FAILURE(FreezeOnceTheServerKeepsAnswersBeyondItsBound(m_servers.back()));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    SignalClients(SIGCONT);
    ASSERT_TRUE(Within(240, [&] { return Ended() == m_clients.size(); })) << "clients still running";
    for (size_t i = 0; i < m_clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(m_clients[i].exitCode, 0);
        EXPECT_EQ(ReadText(m_clients[i].err), "");
        EXPECT_EQ(Lines(ReadText(m_clients[i].out)), size_t(kRows));
    }
    const std::string log = ReadText((m_dir.Path() / "data/Vessora/LqxBrowseHelper.log").string());
    EXPECT_EQ(log.find("given up"), std::string::npos) << log;
}

// A server stopped (SIGTERM) while 46 clients wait for their listings, some with
// their answers on the way, some with calls waiting for room, some not yet
// asked: each client either has its whole listing or says that the helper was
// stopped, never that it ended; the server ends as at its idle time.
TEST_F(BrowseCrowdsTest, EveryClientOfAStoppedServerIsToldItWasStopped)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VSO_BROWSE_IDLE_MS=", 19) != 0)
            env.emplace_back(*e);
    env.emplace_back("VSO_BROWSE_IDLE_MS=60000");
    platform::ChildProcess server;
    ASSERT_TRUE(server.Start(LQX_BROWSE_HELPER_BIN, {"LqxBrowseHelper", "-Embedding"}, env));
    m_servers.push_back(server.Pid());
    ASSERT_TRUE(Within(30, [&] { return std::filesystem::exists(Socket()); }));
    constexpr size_t kClients = 46;
    ASSERT_NO_FATAL_FAILURE(StartClients(kClients));
    // Every client has reached the server before any is frozen (none can start
    // a server of its own once this one has gone), and the server holds answers
    // for them when it is stopped.
    ASSERT_NO_FATAL_FAILURE(FreezeOnceTheServerKeepsAnswersBeyondItsBound(server.Pid()));
    ASSERT_TRUE(server.Kill(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SignalClients(SIGCONT);
    ASSERT_TRUE(Within(240, [&] { return Ended() == kClients; })) << "clients still running";
    size_t stopped = 0;
    for (size_t i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const std::string err = ReadText(m_clients[i].err);
        if (m_clients[i].exitCode == 0) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(Lines(ReadText(m_clients[i].out)), size_t(kRows));
            continue;
        }
        EXPECT_EQ(m_clients[i].exitCode, 1);
        EXPECT_EQ(err, "lqx_browse_client: the helper was stopped before it answered (GetArchivePathInfo)\n");
        EXPECT_EQ(ReadText(m_clients[i].out), "");
        ++stopped;
    }
    EXPECT_GT(stopped, 0u);
    int code = -1;
    ASSERT_TRUE(server.Wait(30000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(Socket()));
}

} // namespace
