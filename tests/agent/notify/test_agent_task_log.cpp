// KestrionNotify mails the task log in whatever state the engine left it:
// cut while it was written, with bytes that are not UTF-8, refused, binary
// with a damaged count (large ones: test_agent_task_log_memory).
#include "TaskLogRunFixture.h"

namespace {

using namespace tasklogrun;

// A log cut while it was written: every event before the cut is mailed,
// then one line that says where and why the log ends. LF, CR LF and a CR
// alone each end a line.
TEST_F(TaskLogRun, CutLogsMailEveryEventBeforeTheCut) {
  const std::string last = "  <event id=\"1001\" level=\"3\" time=\"1700000000\" message=\"Caf\xC3\xA9 last\">"
                           "<field name=\"size\" type=\"TLong\">42</field></event>\n";
  for (const std::string lineEnd : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(lineEnd == "\n" ? "LF" : lineEnd == "\r" ? "CR" : "CR LF");
    std::string full = textLog(1000, last);
    for (size_t at = full.find('\n'); at != std::string::npos; at = full.find('\n', at + lineEnd.size()))
      full.replace(at, 1, lineEnd);
    const size_t lastAt = full.find("<event id=\"1001\"");
    struct Case {
      const char* name;
      size_t cut;
      size_t rows;      // events mailed
      std::string why;  // what the mail's last line says
      bool everyLineEnd = false;  // run with CR LF and CR too
    };
    const Case cases[] = {
        {"in an event's content", full.find("<field", lastAt), 1000, "the data stops inside an event at line 1003", true},
        {"in a tag", full.find("level=", lastAt) + 3, 1000, "the data stops inside an event at line 1003"},
        {"in a field's value", full.find(">42<", lastAt) + 2, 1000, "the data stops inside an event at line 1003"},
        {"in a UTF-8 character", full.find("\xC3\xA9", lastAt) + 1, 1000, "the data stops inside an event at line 1003"},
        {"between two events", full.rfind("/>", lastAt) + 2, 1000, "the data stops before the log's closing tag at line 1002"},
        {"before the closing tag", full.find("</task_log>"), 1001, "the data stops before the log's closing tag at line 1004",
         true},
        {"in the closing tag", full.find("</task_log>") + 5, 1001, "the data stops before the log's closing tag at line 1004"},
    };
    for (const Case& c : cases) {
      if (lineEnd != "\n" && !c.everyLineEnd) continue;
      SCOPED_TRACE(c.name);
      CapturedRun r = runWithLog(full, (long long)c.cut);
      ASSERT_TRUE(r.finished) << r.elapsedMs;
      EXPECT_LT(r.elapsedMs, kRunLimitMs);
      EXPECT_EQ(r.exitCode, 0);
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(count(body, " done\r\n"), size_t(1000)) << body.substr(body.size() > 600 ? body.size() - 600 : 0);
      EXPECT_NE(body.find("    event 1 done\r\n"), std::string::npos);
      EXPECT_NE(body.find("    event 1000 done\r\n"), std::string::npos);
      EXPECT_EQ(body.find("Caf\xC3\xA9 last") != std::string::npos, c.rows == 1001);
      const std::string note = "The log file " + logPath() + " ends early: " + c.why + ".";
      EXPECT_NE(body.find(note), std::string::npos) << body.substr(body.size() > 600 ? body.size() - 600 : 0);
      EXPECT_EQ(body.find("Cannot read the log file."), std::string::npos);
      EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: the log file " + logPath() + " ends early: " + c.why).size(), 1u)
          << r.stderrText;
    }
  }
  const std::string full = textLog(1000, last);
  // Cut before any event is complete: nothing to mail but the short text.
  CapturedRun r = runWithLog(full, (long long)full.find("<event id=\"1\"") + 8);
  ASSERT_TRUE(r.finished);
  EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << body;
  EXPECT_NE(body.find("Cannot read the log file."), std::string::npos) << body;
  EXPECT_EQ(body.find(" done"), std::string::npos);
  EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: the log file " + logPath() +
                                        " cannot be read: the data stops inside an event at line 3")
                .size(),
            1u)
      << r.stderrText;
}

// One byte of another encoding in one event of 1000: the log goes out
// whole with U+FFFD in its place, and one warning says how many there were.
TEST_F(TaskLogRun, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string log = textLog(499, event(500, "copied Caf\xE9.doc and r\xE9sum\xE9.txt") + event(501, "ok\xC3")) ;
  CapturedRun r = runWithLog(log);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(count(body, " done\r\n"), size_t(499));
  EXPECT_NE(body.find("copied Caf\xEF\xBF\xBD.doc and r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt\r\n"), std::string::npos)
      << body.substr(0, 400);
  EXPECT_NE(body.find("    ok\xEF\xBF\xBD\r\n"), std::string::npos);
  EXPECT_EQ(body.find("Cannot read the log file."), std::string::npos);
  EXPECT_EQ(body.find("ends early"), std::string::npos);
  const auto warnings = linesWith(r.stderrText, "KestrionNotify: ");
  ASSERT_EQ(warnings.size(), 1u) << r.stderrText;
  EXPECT_EQ(warnings[0], "KestrionNotify: the log file " + logPath() +
                             " holds 4 byte sequences that are not UTF-8; the mail shows each as U+FFFD");
}

// Old tools end lines in CDATA with a CR alone: each such CR, as each CR LF,
// is one line feed in the mail, also where a read of the file ends between
// a CR and what follows it.
TEST_F(TaskLogRun, CdataLineEndsAreLineFeedsWhereverTheReadsEnd) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<task_log uuid=\"" + kRunId + "\">\n" +
                           "  <event id=\"1\" level=\"2\" time=\"1700000000\" message=\"short\">"
                           "<field name=\"data\" type=\"TString\"><![CDATA[line1\rline2\r\nline3]]></field></event>\n" +
                           "  <event id=\"2\" level=\"2\" time=\"1700000000\" message=\"long\">"
                           "<field name=\"lines\" type=\"TString\"><![CDATA[";
  // The file is read 4 bytes first, then 64 KiB at a time: a CR LF is put
  // across the first block's end, a CR alone across the second's and the
  // third's, and between them lines of 1 to 7 bytes end both ways.
  const size_t kFirstBlockEnd = 4 + 65536;
  const std::vector<std::pair<size_t, std::string>> across = {{kFirstBlockEnd - 1, "\r\n"},
                                                              {kFirstBlockEnd + 65536 - 1, "\rx"},
                                                              {kFirstBlockEnd + 2 * 65536 - 1, "\r\r\n"}};
  std::string lines, expected;
  size_t next = 0;
  for (int i = 0; head.size() + lines.size() < kFirstBlockEnd + 3 * 65536; ++i) {
    if (next < across.size() && head.size() + lines.size() + 12 > across[next].first) {
      while (head.size() + lines.size() < across[next].first) lines += 'w', expected += 'w';
      lines += across[next].second;
      expected += across[next].second == "\r\n" ? "\n" : across[next].second == "\rx" ? "\nx" : "\n\n";
      ++next;
      continue;
    }
    lines += std::string(size_t(i % 7 + 1), 'w') + (i % 2 ? "\r\n" : "\r");
    expected += std::string(size_t(i % 7 + 1), 'w') + "\n";
  }
  ASSERT_EQ(next, across.size());
  const std::string log = head + lines + "]]></field></event>\n" + event(3, "event 3 done") + "</task_log>\n";
  for (const auto& [at, bytes] : across) ASSERT_EQ(log.compare(at, bytes.size(), bytes), 0) << at;
  CapturedRun r = runWithLog(log);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrText, "");
  EXPECT_NE(body.find("    short\r\ndata=\"line1\r\nline2\r\nline3\"\r\n"), std::string::npos) << body.substr(0, 400);
  std::string mailed = expected;
  for (size_t at = mailed.find('\n'); at != std::string::npos; at = mailed.find('\n', at + 2)) mailed.replace(at, 1, "\r\n");
  const size_t from = body.find("lines=\"");
  ASSERT_NE(from, std::string::npos);
  const size_t to = body.find('"', from + 7);
  ASSERT_NE(to, std::string::npos);
  EXPECT_TRUE(body.compare(from + 7, to - from - 7, mailed) == 0)
      << (to - from - 7) << " bytes mailed for " << mailed.size() << "; starts: " << body.substr(from, 80);
  EXPECT_NE(body.find("    event 3 done\r\n"), std::string::npos);
}

// A log that cannot be used leaves the mail's short text, and standard
// error says which file or folder and why.
TEST_F(TaskLogRun, UnusableLogsSayWhyOnStandardError) {
  struct Case {
    const char* name;
    std::string log;  // empty: the engine writes none
    std::string mode;
    std::string said;  // after "the log file PATH " or, for none, the whole line's start
  };
  const Case cases[] = {
      {"group-writable", textLog(3), "664", "is not used: it is writable by others than its owner"},
      {"not XML", "engine crashed\n", "600", "is not used: it is not XML at line 1, column 1"},
      {"another run's", std::string(textLog(3)).replace(textLog(3).find(kRunId), kRunId.size(), kOtherRun), "600",
       "is not used: it is the log of another run (" + kOtherRun + ")"},
      {"no events", textLog(0), "600", "of this run holds no event"},
      {"none", "", "600", "no log of this run ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRun r;
    if (c.log.empty()) {
      for (const auto& e : fs::directory_iterator(logs())) fs::remove_all(e.path());
      writeScript("signal\naccept timeout=20000\nexit 0\n");
      unsetenv("KN_STANDIN_LOG_DIR");
      r = runCaptured({backupTask()});
      setenv("KN_STANDIN_LOG_DIR", logs().c_str(), 1);
      ++mailsSeen;
      body = mails().size() == mailsSeen ? readFile(out() / (std::to_string(mailsSeen) + ".body")) : "";
    } else {
      r = runWithLog(c.log, -1, c.mode);
    }
    ASSERT_TRUE(r.finished);
    EXPECT_LT(r.elapsedMs, kRunLimitMs);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << body;
    // The note stands on its own line, not glued to the description.
    EXPECT_NE(body.find("Description : \r\n\r\nCannot read the log file."), std::string::npos) << body;
    const auto lines = linesWith(r.stderrText, "KestrionNotify: ");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    if (c.log.empty()) {
      EXPECT_EQ(lines[0].rfind("KestrionNotify: " + c.said, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(fs::canonical(logs()).string()), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("(0 files looked at)"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], "KestrionNotify: the log file " + logPath() + " " + c.said);
    }
  }
}

// The same line reaches the system log.
TEST_F(TaskLogRun, RefusedLogIsNamedInTheSystemLog) {
  notifytest::writeFile(root() / "prepared.log", textLog(3));
  writeScript("signal\naccept timeout=20000\nlog-file file=" + (root() / "prepared.log").string() +
              " mode=664\nexit 0\n");
  SystemLogRun r = runWithSystemLog({backupTask()});
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.run.finished);
  const std::string said = "the log file " + logPath() + " is not used: it is writable by others than its owner";
  ASSERT_EQ(linesWith(r.run.stderrText, "KestrionNotify: " + said).size(), 1u) << r.run.stderrText;
  std::vector<std::string> logged;
  for (const std::string& d : r.systemLog)
    if (d.find(said) != std::string::npos) logged.push_back(d);
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(r.systemLog);
  EXPECT_EQ(logged[0].rfind("<11>", 0), 0u) << logged[0];
}

// Binary logs: whole, cut, and with a root that claims fewer children than
// the data holds.
TEST_F(TaskLogRun, BinaryLogsAreCheckedAgainstTheEndOfTheirData) {
  const std::string whole = BinaryLog().build(1000);
  const std::string lastEvent = "e1000 done";
  struct Case {
    const char* name;
    std::string log;
    long long cut;
    size_t rows;
    std::string why;  // empty: no note
  };
  const Case cases[] = {
      {"whole", whole, -1, 1000, ""},
      {"a count of 10 for 1000 children", BinaryLog().build(1000, 10), -1, 10,
       "the root's count of children disagrees with the data: more follows after 10 events"},
      {"a count of 2000 for 1000 children", BinaryLog().build(1000, 2000), -1, 1000,
       "the binary data stops inside the log, after 1000 events"},
      {"cut in the last event", whole, (long long)whole.find(lastEvent) + 3, 999,
       "the binary data stops inside the log, after 999 events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRun r = runWithLog(c.log, c.cut);
    ASSERT_TRUE(r.finished);
    EXPECT_LT(r.elapsedMs, kRunLimitMs);
    EXPECT_EQ(count(body, " done\r\n"), c.rows) << body.substr(0, 400);
    EXPECT_NE(body.find("    e1 done\r\n"), std::string::npos);
    EXPECT_EQ(body.find("Cannot read the log file."), std::string::npos);
    if (c.why.empty()) {
      EXPECT_EQ(body.find("ends early"), std::string::npos);
      EXPECT_EQ(r.stderrText, "");
    } else {
      EXPECT_NE(body.find("The log file " + logPath() + " ends early: " + c.why + "."), std::string::npos)
          << body.substr(body.size() > 400 ? body.size() - 400 : 0);
      EXPECT_EQ(linesWith(r.stderrText, "ends early: " + c.why).size(), 1u) << r.stderrText;
    }
  }
}

const std::string kUnread = "Cannot read the log file.";

struct ReadableCase {
  const char* name;
  std::string log;
  long long cut;
  std::string as;
  size_t rows;                     // rows that end in " done"
  std::vector<std::string> shown;  // in the mail's body
  std::vector<std::string> said;   // the program's lines on standard error, PATH for the log's entry
  bool quoted = false;             // the body goes quoted-printable (lines past 998 bytes)
};

// Made once: the cases' names are taken from them too.
const std::vector<ReadableCase>& ReadableCases() {
  static const std::vector<ReadableCase> cases = [] {
    const std::string word(20u << 20, 'w');
    std::string nested;
    for (int i = 0; i < 300; ++i) nested += "<n>";
    nested += "deep";
    for (int i = 0; i < 300; ++i) nested += "</n>";
    std::string withEsc = textLog(10);
    withEsc.replace(withEsc.find("event 5 done"), 12, "event 5 \x1B[1mbold\x1B[0m done");
    std::string withReferences = textLog(10);
    withReferences.replace(withReferences.find("event 7 done"), 12, "event 7 &#0;&#1;&#27;[1m\x1B done");
    std::string latin1 = textLog(3, "caf\xE9\n");
    latin1.replace(latin1.find("  <event id=\"2\""), 0, "\xE9\n");
    latin1.replace(latin1.find("event 3 done"), 12, "event 3 r\xE9sum\xE9 done");
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::string utf16 = "\xFF\xFE";
    for (char c : textLog(2)) utf16 += std::string{c, '\0'};
    const std::string& unread = kUnread;
    return std::vector<ReadableCase>{
        {"a 20 MiB word, then more events", textLog(2, event(3, "w" + word + "w") + event(4, "event 4 done")), -1, "",
         3, {"    w" + word + "w\r\n"}, {}, true},
        {"an event that nests 300 elements, then event 3",
         textLog(1, "  <event id=\"2\" level=\"2\" time=\"1700000000\" message=\"two\">" + nested + "</event>\n" +
                        event(3, "event 3 done")),
         -1, "", 2,
         {"An event at line 4 (id 2) was left out: an element nests deeper than 256 levels at line 4.\r\n3    "},
         {"KestrionNotify: the log file PATH: an event at line 4 (id 2) was left out: an element nests deeper than 256 "
          "levels at line 4"}},
        {"an ESC in event 5 of 10", withEsc, -1, "", 10, {"event 5 \xEF\xBF\xBD[1mbold\xEF\xBF\xBD[0m done\r\n"},
         {"KestrionNotify: the log file PATH holds 2 control bytes that XML does not allow; the mail shows each as "
          "U+FFFD"}},
        {"references to NUL, SOH and ESC and an ESC in event 7 of 10", withReferences, -1, "", 10,
         {"event 7 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD[1m\xEF\xBF\xBD done\r\n"},
         {"KestrionNotify: the log file PATH holds 4 control bytes that XML does not allow; the mail shows each as "
          "U+FFFD"}},
        {"Latin-1 bytes between events, after the last and in a message", latin1, -1, "", 3,
         {"event 3 r\xEF\xBF\xBDsum\xEF\xBF\xBD done\r\n"},
         {"KestrionNotify: the log file PATH holds 2 byte sequences that are not UTF-8; the mail shows each as U+FFFD"}},
        {"4096 NUL bytes after the log", textLog(12) + std::string(4096, '\0'), -1, "", 12, {"event 12 done\r\n"},
         {"KestrionNotify: the log file PATH: 4096 bytes of padding after the log were ignored"}},
        {"the declaration alone", decl, -1, "", 0, {unread},
         {"KestrionNotify: the log file PATH is not used: the data stops before the log's first event (before the "
          "log's start tag, at line 2)"}},
        {"cut inside the root's uuid", textLog(3), (long long)(decl.size() + 20), "", 0, {unread},
         {"KestrionNotify: the log file PATH is not used: the data stops before the log's first event (in the log's "
          "start tag at line 2)"}},
        {"white space alone", "\n\n  \n", -1, "", 0, {unread}, {"KestrionNotify: the log file PATH is not used: it is empty"}},
        {"a byte-order mark alone", "\xEF\xBB\xBF", -1, "", 0, {unread},
         {"KestrionNotify: the log file PATH is not used: it is empty"}},
        {"UTF-16", utf16, -1, "", 0, {unread},
         {"KestrionNotify: the log file PATH is not used: it is UTF-16, which is not read"}},
        {"a link to /etc/shadow", "", -1, "link", 0, {unread}, {"KestrionNotify: the log file PATH is not used: it is a link"}},
        {"a folder", "", -1, "folder", 0, {unread},
         {"KestrionNotify: the log file PATH is not used: it is not a regular file"}},
    };
  }();
  return cases;
}

// What an engine leaves that the reader once gave up on: every readable
// event is mailed, and what is said is the true reason. The all-users
// folder of the union is there too, so that a refused entry must be named
// in the per-user folder where it is. One run a case, so that shards
// spread them.
class ReadableLog : public TaskLogRun, public ::testing::WithParamInterface<size_t> {};

TEST_P(ReadableLog, EveryReadableEventIsMailedWithTheTrueReason) {
  fs::create_directories(home.path() / "common" / "Corvath" / "KestrionHome" / "Logs");
  const std::string& unread = kUnread;
  const ReadableCase& c = ReadableCases()[GetParam()];
  SCOPED_TRACE(c.name);
  CapturedRun r = runWithLog(c.log, c.cut, "600", kRunLimitMs, c.as);
  ASSERT_TRUE(r.finished) << r.elapsedMs;
  EXPECT_LT(r.elapsedMs, kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(body.empty());
  const std::string tail = body.substr(body.size() > 600 ? body.size() - 600 : 0);
  EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << tail;
  EXPECT_EQ(count(body, " done\r\n"), c.rows) << tail;
  for (const std::string& s : c.shown) EXPECT_NE(body.find(s), std::string::npos) << s.substr(0, 200) << "\n" << tail;
  EXPECT_EQ(body.find("ends early"), std::string::npos) << tail;
  EXPECT_EQ(body.find(unread) != std::string::npos, c.rows == 0) << tail;
  std::vector<std::string> said;
  for (std::string line : c.said) said.push_back(line.replace(line.find("PATH"), 4, entryPath()));
  EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: "), said) << r.stderrText;
  // A control byte replaced leaves none in the body: it goes as 8-bit text.
  EXPECT_EQ(mails().back().find("Content-Transfer-Encoding: quoted-printable") != std::string::npos, c.quoted);
}

INSTANTIATE_TEST_SUITE_P(Logs, ReadableLog, ::testing::Range(size_t(0), ReadableCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return CaseName(ReadableCases()[info.param].name);
                         });

} // namespace
