// LqxBrowseHelper with a crowd of clients frozen past the stall allowance, the
// answers kept for them beyond the bound: a program of its own, as it waits out
// the allowance (30 s).
#include "BrowseCrowdsFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::com;
using namespace browsetest;

// The same clients frozen past the stall allowance: while the answers kept for
// them are beyond the bound, the one untouched longest is given up. Its client,
// let go on, says so (never that the helper ended), the server's log names it
// by its process and says why, and every other client gets its whole listing.
TEST_F(BrowseCrowdsTest, AClientFrozenPastTheAllowanceIsToldItsAnswerWasGivenUp)
{
    m_env.Set("VSO_BROWSE_IDLE_MS", "60000");
    ComPtr<browsehelper::IProvideBrowseInfo> keep = Create();
    ASSERT_TRUE(keep);
    ASSERT_NO_FATAL_FAILURE(StartClients(10));
    ASSERT_NO_FATAL_FAILURE(FreezeOnceTheServerKeepsAnswersBeyondItsBound(m_servers.back()));
    // Frozen until the server has given an answer up (its log says so), not for a guessed while.
    const std::string logPath = (m_dir.Path() / "data/Vessora/LqxBrowseHelper.log").string();
    ASSERT_TRUE(Within(kStalledAnswerMs / 1000 + 240, [&] {
        return ReadText(logPath).find("was given up: its client took none of it for ") != std::string::npos;
    })) << ReadText(logPath);
    SignalClients(SIGCONT);
    ASSERT_TRUE(Within(240, [&] { return Ended() == m_clients.size(); })) << "clients still running";
    const std::string log = ReadText(logPath);
    size_t givenUp = 0;
    for (size_t i = 0; i < m_clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const std::string err = ReadText(m_clients[i].err);
        if (m_clients[i].exitCode == 0) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(Lines(ReadText(m_clients[i].out)), size_t(kRows));
            continue;
        }
        ++givenUp;
        EXPECT_EQ(m_clients[i].exitCode, 1);
        EXPECT_EQ(err, "lqx_browse_client: the helper gave up its answer, unread for 30 s (GetArchivePathInfo)\n");
        const std::string who = "client " + std::to_string(m_clients[i].process.Pid()) + " (connection ";
        const size_t at = log.find(who);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find("was given up: its client took none of it for "), std::string::npos) << line;
    }
    EXPECT_GE(givenUp, 1u) << log;
}

} // namespace
