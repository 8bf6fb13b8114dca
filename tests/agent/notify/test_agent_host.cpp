// KestrionNotify on the hosts users have, through the built program: a
// resolver that never answers, and an engine runtime folder too long for the
// system's socket paths.
#include "AgentRunFixture.h"
#include "SilentResolver.h"

namespace {

using namespace agentrun;
namespace fs = std::filesystem;

// A host whose name server never answers (a dead DNS server, a machine off
// its network): the host's name is looked up once, before any connection
// and within the mail's limit; each session's EHLO follows its greeting at
// once with the connection's address literal, no name is asked while a
// session is open, and the default subject of both recipients reuses the
// name. One line says the name could not be looked up.
TEST_F(AgentRun, AResolverThatNeverAnswersCostsOneBoundedLookUpBeforeAnyConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "a host name of its own (a UTS namespace) needs root";
  constexpr long kLimitMs = 2000;
  SilentResolverAndSink peer;
  encryption = "none";
  hostName = "backup01";
  hostsFile = (home.path() / "hosts").string();
  resolvConf = (home.path() / "resolv.conf").string();
  notifytest::writeFile(hostsFile, "127.0.0.1 localhost\n", 0644);
  notifytest::writeFile(resolvConf, "nameserver " + peer.resolverAddress + "\n", 0644);
  mailAddress = "ops@example.org; team@example.org";
  writeProductSettings((root() / "engine.sh").string(), std::to_string(kLimitMs));
  writeNotifySettings(peer.port, kAllModes);
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  CapturedRun r = runCaptured({backupTask()});
  ASSERT_TRUE(r.finished) << r.elapsedMs;
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "KestrionNotify: this host's name \"backup01\" could not be looked up (no answer within " +
                              std::to_string(kLimitMs) +
                              " ms): EHLO gives the address literal of the connection instead\n");
  // The resolver was asked (the look-up is no guess), and never again once
  // a connection was open.
  EXPECT_GT(peer.queries(), 0);
  EXPECT_EQ(peer.queriesInSessions(), 0);
  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    EXPECT_EQ(s.hello, "[127.0.0.1]");
    EXPECT_EQ(s.queriesBeforeHello, 0);
    // Measured here, at the peer: well within the step's limit.
    EXPECT_LT(s.acceptToHelloMs, kLimitMs);
    EXPECT_NE(s.data.find("Subject: Kestrion Home Notification from backup01\n"), std::string::npos) << s.data;
  }
}

// An engine runtime folder too long for the server status event's path
// (108 bytes with the shipped server name from a folder of 60 characters):
// refused before the engine is started, with a line naming the folder and
// the limit, never a line that prints errno 0 ("(Success)"). One character
// less, and the engine runs and the mail goes.
TEST_F(AgentRun, ARuntimeFolderTooLongForItsPathsIsRefusedBeforeTheEngineStarts) {
  mailtest::SmtpServer smtp("clear", out());
  encryption = "none";
  serverName = "KestrionHomeService";
  setenv("KN_STANDIN_SERVER", serverName.c_str(), 1);
  writeProductSettings((root() / "engine.sh").string());
  writeNotifySettings(smtp.port, kAllModes);
  writeScript("listen\nsignal\naccept timeout=20000\nexit 0\n");
  const std::string event = "CORVATH_SERVER_STATUS_EVENT_" + serverName;
  const size_t base = (root() / "r").string().size();
  ASSERT_LT(base, 59u);
  for (const size_t length : {size_t(59), size_t(60)}) {
    SCOPED_TRACE(length);
    const fs::path folder = root() / ("r" + std::string(length - base, 'x'));
    ASSERT_EQ(folder.string().size(), length);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    setenv("VSO_ENGINE_RUNTIME_DIR", folder.c_str(), 1);
    fs::remove(root() / "engine.env");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_EQ(r.stderrText.find("(Success)"), std::string::npos) << r.stderrText;
    if (length + 1 + event.size() <= 107) {
      EXPECT_EQ(r.exitCode, 0) << r.stderrText;
      EXPECT_EQ(r.stderrText, "");
      ASSERT_EQ(mails().size(), 1u);
      EXPECT_NE(mails().back().find("Backup Task completed successfully."), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.exitCode, 20) << r.stderrText;
    EXPECT_FALSE(fs::exists(root() / "engine.env")) << "the engine was started";
    const auto lines = linesWith(r.stderrText, "cannot be started");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(lines[0], "KestrionNotify: the engine " + (root() / "engine.sh").string() +
                            " cannot be started: the engine runtime folder " + folder.string() +
                            " is too long: the path of \"" + event + "\" in it has 108 bytes, and the system takes "
                            "at most 107 for a socket's path");
    EXPECT_TRUE(linesWith(r.stderrText, "cannot be watched").empty()) << r.stderrText;
  }
}

} // namespace
