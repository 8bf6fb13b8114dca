// KestrionNotify against the strict Exim from hosts whose names are no
// RFC 5321 domain, or whose resolver never answers, through the built program.
#include "AgentRunFixture.h"
#include "SilentResolver.h"
#include "../network/EximServer.h"

namespace {

using namespace agentrun;
namespace fs = std::filesystem;

// Against the strict Exim (the HELO name a fully qualified name or an
// address literal): a canonical name with a label of 64 characters is no
// RFC 5321 domain and gives the connection's literal; a host named by an
// address gives that address's literal; a resolver that never answers gives
// the connection's literal and its line. The mail is taken each time.
TEST_F(AgentRun, StrictEximGetsAnRfc5321HelloNameFromEveryHost) {
  MAILTEST_REQUIRE_EXIM();
  if (::geteuid() != 0) GTEST_SKIP() << "a host name of its own (a UTS namespace) needs root";
  ::chmod(home.path().c_str(), 0755);
  encryption = "none";
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const std::string label64(64, 'l');
  SilentResolverAndSink silent;
  writeProductSettings((root() / "engine.sh").string(), "2000");
  struct Case {
    const char* name;
    std::string host;
    std::string hosts;  // the hosts file
    bool deadResolver;
    std::string helo;
    std::string line;  // on standard error
  };
  const Case cases[] = {
      {"a label of 64", "backup01", "127.0.0.1 localhost\n127.0.1.1 backup01." + label64 + ".example backup01\n", false,
       "[127.0.0.1]", ""},
      {"named by an address", "10.20.30.40", "127.0.0.1 localhost\n", false, "[10.20.30.40]", ""},
      {"a resolver that never answers", "backup01.corp.example", "127.0.0.1 localhost\n", true, "[127.0.0.1]",
       "KestrionNotify: this host's name \"backup01.corp.example\" could not be looked up (no answer within 2000 ms): "
       "EHLO gives the address literal of the connection instead\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home.path() / "strict" / std::to_string(++n);
    mailtest::EximServer exim(dir, mailtest::eximStrictConfig(dir, false), false);
    hostName = c.host;
    hostsFile = (dir / "hosts").string();
    notifytest::writeFile(hostsFile, c.hosts, 0644);
    resolvConf = (dir / "resolv.conf").string();
    // Else a name server where nothing listens: refused at once, which is an answer.
    notifytest::writeFile(resolvConf, "nameserver " + (c.deadResolver ? silent.resolverAddress : "127.0.0.1") + "\n",
                          0644);
    writeNotifySettings(exim.port, kAllModes);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    exim.stop();
    EXPECT_EQ(r.stderrText, c.line);
    const auto queued = exim.queued();
    ASSERT_EQ(queued.size(), 1u) << r.stderrText << readFile(dir / "log" / "rejectlog");
    EXPECT_NE(queued[0].first.find("--helo_name " + c.helo + "\n"), std::string::npos) << queued[0].first;
  }
}

} // namespace
