// Root's KestrionNotify with another user's XDG_DATA_HOME (as `sudo -E` leaves
// it): a settings file and a task script of root's in that user's folder are
// not used, each with the line another user's file gets, since the folder's
// owner chooses which file lies there. The other user is uid 65534.
#include "AgentRunFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace agentrun;

TEST_F(AgentRun, RootsFilesInAnotherUsersFolderAreNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const std::string task = backupTask();
  writeNotifySettings(1, "operation_complete=\"true\"");
  const fs::path data = home.path() / "data";
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  const std::string why = ": the folder " + data.string() + " is owned by user 65534, neither root nor the running user";

  CapturedRun r = runCaptured({task});
  ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: the settings file " + (home.storage() / "common.config").string() +
                                        " is not used" + why)
                .size(),
            1u)
      << r.stderrText;
  EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: the task script " +
                                        (home.storage() / "Scripts" / "backup.xml").string() + " is not used" + why)
                .size(),
            1u)
      << r.stderrText;
}

// The stand-in engine without its script (the demo with KN_STANDIN_SCRIPT
// forgotten): agent and engine do not wait for each other for ever; the engine
// says why it ends.
TEST_F(AgentRun, AnEngineWithoutAScriptEndsAndSaysWhy) {
  unsetenv("KN_STANDIN_SCRIPT");
  CapturedRun r = runCaptured({backupTask()});
  ASSERT_TRUE(r.finished) << r.stderrText;
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(linesWith(r.stderrText,
                      "kn_standin_engine: no script (--script= or KN_STANDIN_SCRIPT) to play: the agent connected; ending")
                .size(),
            1u)
      << r.stderrText;
}

} // namespace
