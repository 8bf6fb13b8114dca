// KestrionNotify's peak memory with large task logs, in a test program of
// its own: its runs are long.
#include "TaskLogRunFixture.h"

namespace {

using namespace tasklogrun;

// Peak memory of the whole program (with the engine it waits for), from the
// kernel's accounting of the reaped child, against the log's size. The
// mail is larger than the test server's limit: Exim takes it, without one.
// A run with a small log gives the program's own footprint in this build,
// so that the bound is checked under the sanitizers too: what a text log
// adds stays within 1.5 times its size (the mail's text, held once), what
// a binary log adds within 3 times (its rows are about 1.4 times its size);
// with the footprint of a plain build the whole stays within three times.
struct Case {
  const char* name;
  std::function<std::string()> log;
  size_t rows;        // rows that end in " done"
  std::string probe;  // the end of the last row
  // What the log may add, in times its size.
  double addedBound = 1.5;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a small log", [] { return textLog(3); }, 3, "    event 3 done\n"},
      {"one 50 MB message",
       [] {
         std::string message(50u << 20, 'm');
         for (size_t i = 1000; i < message.size(); i += 1000) message[i] = ' ';
         message.replace(0, 5, "start");
         message.replace(message.size() - 3, 3, "end");
         return textLog(0, event(1, message));
       },
       0, "mmend\n"},
      {"one 50 MB word",
       [] {
         std::string message(50u << 20, 'w');
         message.replace(message.size() - 3, 3, "end");
         return textLog(0, event(1, message) + event(2, "after done"));
       },
       1, "    after done\n"},
      {"one 60 MiB field",
       [] {
         std::string value(60u << 20, 'f');
         for (size_t i = 1000; i < value.size(); i += 1000) value[i] = ' ';
         value.replace(value.size() - 3, 3, "end");
         return textLog(0, "  <event id=\"1\" level=\"2\" time=\"1700000000\" message=\"m\"><field name=\"data\" "
                           "type=\"TString\">" + value + "</field></event>\n" + event(2, "after done"));
       },
       1, "    after done\n"},
      {"one 40 MiB CDATA field",
       [] {
         std::string value(40u << 20, 'c');
         for (size_t i = 100; i < value.size(); i += 100) value[i] = '\n';
         return textLog(0, "  <event id=\"1\" level=\"2\" time=\"1700000000\" message=\"m\"><field name=\"data\" "
                           "type=\"TString\"><![CDATA[" + value + "]]></field></event>\n" + event(2, "after done"));
       },
       1, "    after done\n"},
      {"a binary log of 10^6 events", [] { return BinaryLog().build(1000000); }, 1000000, "    e1000000 done\n",
       3.0},
      {"a binary log with one 60 MiB field",
       [] {
         std::string value(60u << 20, 'f');
         for (size_t i = 1000; i < value.size(); i += 1000) value[i] = ' ';
         return BinaryLog().buildWithField(value);
       },
       1, "    after done\n", 3.0},
  };
  return cases;
}

// One large log a case, each after a run with the small log: shards spread
// the cases.
class LargeLog : public TaskLogRun, public ::testing::WithParamInterface<size_t> {};

TEST_P(LargeLog, LargeMessagesAndBinaryLogsStayWithinThreeTimesTheLog) {
  if (!inFreshCopy()) return;
  MAILTEST_REQUIRE_EXIM();
  ::chmod(home.path().c_str(), 0755);
  ::chmod(certDir->Path().c_str(), 0755);
  ::chmod(certs->key("good").c_str(), 0644);
  const NoFreedBlockStore noStore;
  const Case cases[] = {Cases()[0], Cases()[GetParam()]};
  // The child's peak counts this process's size at the fork (the kernel
  // keeps the larger across exec), and freed memory stays with this process
  // under the sanitizer: every log is made in a child of its own, and the
  // mails are read only once every run is done.
  struct Run {
    std::unique_ptr<mailtest::EximServer> exim;
    long logKb = 0, parentKb = 0;
    CapturedRun r;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    const fs::path dir = home.path() / "exim" / std::to_string(runs.size() + 1);
    // Made before this run's listener starts its thread.
    const long bytes = makeInChild(c.log, root() / "prepared.log");
    ASSERT_GT(bytes, 0);
    run.exim = std::make_unique<mailtest::EximServer>(dir, "message_size_limit = 0\n" + mailtest::eximConfig(dir, *certs, true), false);
    writeNotifySettings(run.exim->port, kAllModes, auth());
    run.logKb = (bytes + 1023) / 1024;
    run.parentKb = selfRssKb();
    run.r = runWithPreparedLog(-1, "600", 300000);
    ASSERT_TRUE(run.r.finished) << run.r.elapsedMs;
    // The next log is made in a forked child: no listener thread may run then.
    run.exim->stop();
    runs.push_back(std::move(run));
  }
  const long footprintKb = runs[0].r.peakKb;
  for (size_t n = 0; n < runs.size(); ++n) {
    const Case& c = cases[n];
    const Run& run = runs[n];
    const CapturedRun& r = run.r;
    SCOPED_TRACE(c.name);
    EXPECT_LT(r.elapsedMs, 300000);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    // The peak is the program's own, not the copy of this process it
    // started as.
    EXPECT_GT(r.peakKb, run.parentKb + 4096);
    auto queued = run.exim->queued();
    ASSERT_EQ(queued.size(), 1u);
    // Lines of at most 998 bytes go as they are.
    const std::string sent = queued[0].second.substr(queued[0].second.find('\n') + 1);
    const std::string body = queued[0].first.find("Content-Transfer-Encoding: quoted-printable") != std::string::npos
                                 ? decodeQuotedPrintable(sent)
                                 : sent;
    EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << body.substr(0, 300);
    // The last row at the end, as the server keeps it.
    const size_t last = body.rfind(c.probe);
    ASSERT_NE(last, std::string::npos);
    EXPECT_GE(last + c.probe.size() + 2, body.size());
    EXPECT_EQ(count(body, " done\n"), c.rows);
    const long logKb = run.logKb;
    std::printf("%s: peak %ld kB for a log of %ld kB (%.2f times; %.2f times over the footprint of %ld kB; "
                "this process %ld kB), %ld ms\n",
                c.name, r.peakKb, logKb, double(r.peakKb) / double(logKb), double(r.peakKb - footprintKb) / double(logKb),
                footprintKb, run.parentKb, r.elapsedMs);
    if (n == 0) continue;
    RecordProperty(std::string(c.name) + " peak_kb", std::to_string(r.peakKb));
    EXPECT_LE(double(r.peakKb - footprintKb), c.addedBound * double(logKb)) << footprintKb;
    // The whole program's peak, where no sanitizer adds its own.
    if (!kAddressSanitizer) {
      EXPECT_LE(r.peakKb, 3 * logKb);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, LargeLog, ::testing::Range(size_t(1), Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return CaseName(Cases()[info.param].name);
                         });

} // namespace
