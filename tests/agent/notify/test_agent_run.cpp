// KestrionNotify end to end: the program runs the stand-in engine, keeps its
// connection, and mails the task's log over STARTTLS with AUTH to a real SMTP
// server; messages and the messenger way; the shutdown switch. Every run is a
// child process bounded by a time limit.
#include "AgentRunFixture.h"

#include "../../tools/ToolRun.h"
#include "platform/folders/Folders.h"
#include "platform/tellport/Tellport.h"
#include "support/ScopedEnv.h"

#include <functional>
#include <thread>

namespace {

using namespace agentrun;
using mailtest::readFile;
namespace fs = std::filesystem;

TEST_F(AgentRun, SuccessMailsTheTaskLogOverStartTlsWithAuth) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  writeScript("signal\naccept timeout=20000\nlog id=1 level=2 message=\"Copied 3 files\"\nexit 0\n");
  // The task's texts come from its task script, named by its identifier.
  notifytest::writeFile(home.storage() / "Scripts" / "backup.xml",
                        "<task><uuid>BACKUP-1</uuid><display>Backup</display>"
                        "<description>Nightly &lt;b&gt;files&lt;/b&gt;</description></task>");
  AgentResult r = runAgent({"/script:BACKUP-1", "/description:ignored", "two words"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);

  auto env = envelopes();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0], "from agent@example.org\nto ops@example.org\ntls 1\nauth 1\n");
  std::string mail = mails()[0];
  EXPECT_NE(mail.find("Backup Task completed successfully.\r\nDescription : Nightly files"), std::string::npos) << mail;
  EXPECT_NE(mail.find("1    Information    "), std::string::npos) << mail;
  EXPECT_NE(mail.find("Copied 3 files"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("Connection to the service is refused."), std::string::npos) << mail;

  // The engine's command line: our arguments unchanged, each on its own,
  // then the process identifier; its environment and folder.
  std::string record = readFile(root() / "engine.record");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(record, m, std::regex("/process_guid:([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})")))
      << record;
  const std::string guid = m[1];
  EXPECT_NE(record.find("arg 1 " KN_NOTIFY_EXE "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("arg 2 /script:BACKUP-1\n"), std::string::npos) << record;
  EXPECT_NE(record.find("arg 4 two words\n"), std::string::npos) << record;
  std::string engineEnv = readFile(root() / "engine.env");
  EXPECT_NE(engineEnv.find("ENV_TRACE_PRODUCT_NAME=Kestrion Home\n"), std::string::npos) << engineEnv;
  EXPECT_NE(engineEnv.find("ENV_TRACE_STORAGE_DIR=KestrionHome\n"), std::string::npos) << engineEnv;
  EXPECT_NE(engineEnv.find("ENV_TRACE_PROCESS_GUID="), std::string::npos) << engineEnv;
  EXPECT_NE(engineEnv.find("cwd " + fs::path(KN_NOTIFY_EXE).parent_path().string() + "\n"), std::string::npos)
      << engineEnv;

  // A second run passes another identifier.
  AgentResult again = runAgent({});
  ASSERT_TRUE(again.finished);
  std::string record2 = readFile(root() / "engine.record");
  EXPECT_EQ(record2.find(guid), std::string::npos);
}

TEST_F(AgentRun, ExitCodesAndModesDecideTheFinalMail) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  struct Case {
    int exitCode;
    const char* mode;
    bool mailed;
    const char* text;
  };
  const Case cases[] = {
      {1, "operation_complete=\"true\" operation_fail=\"false\"", false, nullptr},
      {1, "operation_complete=\"false\" operation_fail=\"true\"", true, "Operation execution failed.\r\nDescription: "},
      {3, kAllModes, false, nullptr},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.exitCode) + " " + c.mode);
    writeNotifySettings(smtp.port, c.mode, auth());
    writeScript("signal\naccept timeout=20000\nexit " + std::to_string(c.exitCode) + "\n");
    AgentResult r = runAgent({});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.mailed) ++expected;
    auto all = mails();
    ASSERT_EQ(all.size(), expected);
    if (c.mailed) {
      EXPECT_NE(all.back().find(c.text), std::string::npos) << all.back();
    }
  }
}

TEST_F(AgentRun, MissingEngineIsAFailureWithExitCode20) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeProductSettings((root() / "no-such-engine").string());
  writeNotifySettings(smtp.port, kAllModes, auth());
  notifytest::writeFile(home.storage() / "Scripts" / "backup.xml",
                        "<task><uuid>BACKUP-1</uuid><display>Backup</display>"
                        "<description>Documents to the NAS</description></task>");
  AgentResult r = runAgent({"/script:BACKUP-1"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 20);
  auto all = mails();
  ASSERT_EQ(all.size(), 1u);
  // No log: the note stands on its own line, after a blank one as a log would.
  EXPECT_NE(all[0].find("Backup Task execution failed.\r\nDescription: Documents to the NAS\r\n\r\n"
                        "Cannot read the log file."),
            std::string::npos)
      << all[0];
}

TEST_F(AgentRun, PopBeforeSmtpLogsInFirstAndSkipsSmtpAuth) {
  // The settings ask for TLS: the POP login goes over STLS too.
  notifytest::Pop3Server pop("stls", out(), certs->pem("good"), certs->key("good"));
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"));
  writeNotifySettings(smtp.port, kAllModes,
                      auth() + " pop-before-smtp=\"true\" pop-server=\"127.0.0.1\" pop-server-port=\"" +
                          std::to_string(pop.port) + "\"");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  AgentResult r = runAgent({});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(pop.transcript(), "STLS\ntls user agent\ntls pass s3cret\ntls quit\n");
  auto env = envelopes();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0], "from agent@example.org\nto ops@example.org\ntls 1\nauth 0\n");
}

TEST_F(AgentRun, EngineMessagesAreNotifiedAndTheMessengerGetsItsPieces) {
  // A test terminal where "alice" is logged in.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  ::fchmod(slave, 0620);
  std::string tty = ::ttyname(slave);
  const fs::path hostRoot = home.path() / "host";
  // The host's /dev/pts itself: the terminal node is no link.
  fs::create_directories(hostRoot / "dev");
  fs::create_symlink("/dev/pts", hostRoot / "dev" / "pts");
  utmp record{};
  record.ut_type = USER_PROCESS;
  std::strncpy(record.ut_user, "alice", sizeof record.ut_user);
  std::strncpy(record.ut_line, tty.substr(5).c_str(), sizeof record.ut_line);
  notifytest::writeFile(hostRoot / "run" / "utmp", std::string(reinterpret_cast<char*>(&record), sizeof record), 0644);
  setenv("VSO_HOST_ROOT", hostRoot.c_str(), 1);

  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, "operation_complete=\"false\" operation_message=\"true\"", auth(),
                      "operation_complete=\"true\" operation_message=\"false\"");
  writeScript("signal\naccept timeout=20000\n"
              "send 1100 id=7 code=0 options=0x20 text=\"Insert disk 2\" details=\"Drive <b>E:</b>\" title=\"Backup\"\n"
              "sleep 200\nexit 0\n");
  AgentResult r = runAgent({backupTask()});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);

  // One mail for the message, none for the end, and no "connection lost".
  auto all = mails();
  ASSERT_EQ(all.size(), 1u) << all.back();
  EXPECT_NE(all[0].find("Backup Task is waiting for user interaction.\r\nDescription: \r\nInformation: Insert disk 2\r\n"
                        "Details: Drive E:"),
            std::string::npos)
      << all[0];

  std::string screen;
  char buffer[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 100) > 0) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, size_t(n));
  }
  ::close(slave);
  ::close(master);
  EXPECT_NE(screen.find("Backup Task completed successfully.\r\nDescription : "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Insert disk"), std::string::npos) << screen;
}

TEST_F(AgentRun, ShutdownSwitchCallsOnlyTheConfiguredProgram) {
  writeScript("exit 0\n");
  for (const char* args : {"/shutdown_now", "first"}) {
    std::vector<std::string> argv = {"/display:x", args};
    if (std::string(args) == "first") argv = {"/shutdown_now", "/display:x"};
    AgentResult r = runAgent(argv);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
  }
  EXPECT_EQ(readFile(root() / "shutdown.log"), "poweroff\npoweroff\n");
  EXPECT_FALSE(fs::exists(root() / "engine.record"));
  EXPECT_FALSE(fs::exists(root() / "engine.env"));

  // Another letter case or anything appended is no switch: the engine runs.
  AgentResult r = runAgent({"/Shutdown_now", "/shutdown_nowX"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  std::string record = readFile(root() / "engine.record");
  EXPECT_NE(record.find("/Shutdown_now\n"), std::string::npos) << record;
  EXPECT_NE(record.find("/shutdown_nowX\n"), std::string::npos) << record;
  EXPECT_EQ(readFile(root() / "shutdown.log"), "poweroff\npoweroff\n");
}

// A shutdown program that fails, or is not there, or is not named by an
// absolute path: a line that says so and exit code 1.
TEST_F(AgentRun, ShutdownThatFailsIsALineAndExitCodeOne) {
  const std::string program = (root() / "shutdown.sh").string();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string said;
  } cases[] = {
      {"a program that fails",
       [&] { notifytest::writeFile(program, "#!/bin/sh\necho refused >&2\nexit 3\n", 0700); },
       "the shutdown program " + program + " poweroff failed: it ended with exit code 3"},
      {"a program killed by a signal", [&] { notifytest::writeFile(program, "#!/bin/sh\nkill -9 $$\n", 0700); },
       "the shutdown program " + program + " poweroff failed: it was ended by signal 9"},
      {"no program", [&] { fs::remove(program); },
       "the shutdown program " + program + " poweroff failed: it does not exist"},
      {"a program that may not run", [&] { notifytest::writeFile(program, "#!/bin/sh\nexit 0\n", 0600); },
       "the shutdown program " + program + " poweroff failed: it is not executable"},
      {"a relative path",
       [&] {
         notifytest::writeFile(program, "#!/bin/sh\nexit 0\n", 0700);
         writeProductSettings((root() / "engine.sh").string(), "", "shutdown.sh");
       },
       "the setting shutdown_program is not an absolute path: \"shutdown.sh\"; the computer is not shut down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    CapturedRun r = runCaptured({"/shutdown_now"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.stderrText;
    auto lines = linesWith(r.stderrText, "KestrionNotify: ");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(lines[0], "KestrionNotify: " + c.said);
  }
  EXPECT_FALSE(fs::exists(root() / "engine.record"));
}

// The messenger's user is logged in on a FIFO: it is refused at once with a
// line, and the e-mail after it still goes. A watchdog lets go of an open
// that waits on the FIFO.
TEST_F(AgentRun, AWinPopupTerminalThatIsAFifoIsRefusedAndTheMailStillGoes) {
  const fs::path hostRoot = home.path() / "host";
  fs::create_directories(hostRoot / "dev");
  ASSERT_EQ(::mkfifo((hostRoot / "dev" / "tty7").c_str(), 0620), 0);
  utmp record{};
  record.ut_type = USER_PROCESS;
  std::strncpy(record.ut_user, "alice", sizeof record.ut_user);
  std::strncpy(record.ut_line, "tty7", sizeof record.ut_line);
  notifytest::writeFile(hostRoot / "run" / "utmp", std::string(reinterpret_cast<char*>(&record), sizeof record), 0644);
  setenv("VSO_HOST_ROOT", hostRoot.c_str(), 1);
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth(), kAllModes);
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  notifytest::FifoReaderWatchdog watchdog((hostRoot / "dev" / "tty7").string(), std::chrono::seconds(10));
  CapturedRun r = runCaptured({backupTask()});
  EXPECT_FALSE(watchdog.stop()) << "the agent waited in the open of a FIFO";
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(mails().size(), 1u) << r.stderrText;
  auto lines = linesWith(r.stderrText, "WinPopup");
  ASSERT_EQ(lines.size(), 1u) << r.stderrText;
  EXPECT_EQ(lines[0], "KestrionNotify: the WinPopup message to alice was not sent: the terminal /dev/tty7 of alice is "
                      "not a character device (a FIFO)");
}

// While the engine's server status cannot be watched, the worker polls for
// the server at a bounded pace instead of spinning on connect().
TEST_F(AgentRun, AServerWaitThatCannotBeSetUpPollsInsteadOfSpinning) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& runtime)> spoil;
  } cases[] = {
      {"a runtime folder others may write to", [](const fs::path& runtime) { ::chmod(runtime.c_str(), 0777); }},
      {"a file in the runtime folder's place",
       [](const fs::path& runtime) {
         fs::remove_all(runtime);
         notifytest::writeFile(runtime, "", 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path runtime = root() / "run";
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    c.spoil(runtime);
    // An engine that never serves: the worker waits for it the whole run.
    writeScript("sleep 6000\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    fs::remove_all(runtime);
    ASSERT_TRUE(r.finished) << r.stderrText;
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_GE(r.elapsedMs, 6000);
    // A spinning worker keeps a core busy the whole run; start-up and a
    // connect attempt every 100 ms come nowhere near half of it.
    EXPECT_LT(r.cpuMs * 2, r.elapsedMs) << r.cpuMs << " ms of CPU in " << r.elapsedMs << " ms";
    EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: the engine's server status cannot be watched (").size(), 1u)
        << r.stderrText;
  }
}

// The engine runtime folder in its default place, $TMPDIR/vessora-engine-UID,
// made first by another user (or open to others): no server is had there, and
// the run's lines name the folder and why, not a name held by another task.
TEST_F(AgentRun, AnEngineRuntimeFolderNotThisUsersOwnIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the folder as another user";
  testsupport::TempDir shared{"kn_shared_tmp"};
  ::chmod(shared.Path().c_str(), 01777);
  testsupport::ScopedEnv env;
  env.Set("TMPDIR", shared.Path().string());
  // Not absolute: not set, for the agent as for the engine.
  env.Set("VSO_ENGINE_RUNTIME_DIR", "");
  env.Set("XDG_RUNTIME_DIR", "");
  const std::string folder = (shared.Path() / ("vessora-engine-" + std::to_string(::geteuid()))).string();
  ASSERT_EQ(platform::EngineRuntimeDir(), folder);
  struct Case {
    const char* what;
    std::vector<std::string> make;
    std::string why;
  } cases[] = {
      {"another user's, mode 0777",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/mkdir", "-m", "0777", folder},
       "the folder " + folder + " is owned by user 65534 (" + platform::UserNameOf(65534) + "), not the running user"},
      {"this user's own, mode 0777", {"/bin/mkdir", "-m", "0777", folder},
       "the folder " + folder + " is open to others: mode 0777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    ASSERT_EQ(tooltest::RunTool(c.make).exitCode, 0);
    writeScript("listen\nsignal\naccept timeout=20000\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.stderrText;
    EXPECT_EQ(r.exitCode, 97) << r.stderrText;
    const std::string said = "the engine runtime folder is not used: " + c.why;
    EXPECT_NE(r.stderrText.find("kn_standin_engine: cannot listen on kn_e2e: " + said + "\n"), std::string::npos)
        << r.stderrText;
    const auto ended = linesWith(r.stderrText, "before the agent could connect");
    ASSERT_EQ(ended.size(), 1u) << r.stderrText;
    EXPECT_EQ(ended[0], "KestrionNotify: the engine " + (root() / "engine.sh").string() +
                            " ended with exit code 97 before the agent could connect to its server \"kn_e2e\": " + said);
    for (const std::string& line : linesWith(r.stderrText, "cannot be watched"))
      EXPECT_EQ(line, "KestrionNotify: the engine's server status cannot be watched (" + said +
                          "); trying to connect every 100 ms");
    EXPECT_TRUE(linesWith(r.stderrText, "holds the server name").empty()) << r.stderrText;
  }
  fs::remove_all(folder);
}

// Run as another user, the agent whose engine lies behind a folder that user
// may not enter says so: the engine is there, only closed to it.
TEST_F(AgentRun, AnEngineBehindAFolderTheUserMayNotEnterIsNamedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the agent as another user";
  const fs::path closed = root() / "closed";
  notifytest::writeFile(closed / "engine.sh", "#!/bin/sh\nexit 0\n", 0755);
  // The agent as it is installed: its own folder, the engine beside it by its
  // bare name, here a link into the closed folder.
  const fs::path installed = root() / "bin";
  fs::create_directories(installed);
  fs::copy_file(KN_NOTIFY_EXE, installed / "KestrionNotify");
  fs::create_symlink(closed / "engine.sh", installed / "KestrionHomeService.exe");
  struct Case {
    const char* what;
    std::string setting;  // demon_exe_name
    std::string engine;   // the path the line names
  } cases[] = {
      {"a path through the folder", (closed / "engine.sh").string(), (closed / "engine.sh").string()},
      {"the bare name beside the agent, a link into it", "KestrionHomeService.exe",
       (installed / "KestrionHomeService.exe").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeProductSettings(c.setting);
    // Everything of the run is the other user's, the closed folder root's alone.
    tooltest::RunTool({"/bin/chown", "-R", "65534:65534", home.path().string()});
    ASSERT_EQ(::chown(closed.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    const tooltest::Run r = tooltest::RunTool({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               "--", (installed / "KestrionNotify").string(), backupTask()},
                                              {}, "", kRunLimitMs);
    ASSERT_TRUE(r.finished) << r.err;
    EXPECT_EQ(r.exitCode, 20) << r.err;
    EXPECT_EQ(linesWith(r.err, "cannot be started"),
              std::vector<std::string>{"KestrionNotify: the engine " + c.engine + " cannot be started: the folder " +
                                       closed.string() +
                                       " on its way may not be entered by this user (Permission denied) (setting "
                                       "demon_exe_name)"})
        << r.err;
  }
}

// Two tasks at once, each with its own engine under the one server name: the
// second starts once the first one's agent is connected to its engine, and that
// engine holds until the second run has ended, so the second engine finds the
// name held and ends at once; each agent talks only to the engine it started.
// Every mail names its own task and carries only that task's engine message,
// and the run whose engine could not have the name says so in one line.
TEST_F(AgentRun, TwoTasksAtOnceEachTalkOnlyToTheirOwnEngine) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  const char* const names[2] = {"Alpha", "Bravo"};
  struct Run {
    platform::ChildProcess child;
    fs::path err;
    bool finished = false;
    int exitCode = -1;
  } runs[2];
  const fs::path release = root() / "release";
  for (int i = 0; i < 2; ++i) {
    const std::string name = names[i];
    notifytest::writeFile(home.storage() / "Scripts" / (name + ".xml"),
                          "<task><uuid>TASK-" + name + "</uuid><display>" + name + "</display></task>");
    const fs::path script = root() / (name + ".script");
    notifytest::writeFile(script,
                          "signal\naccept timeout=20000\nsend 1100 id=7 code=0 options=0 text=\"Message of " + name +
                              "\"\nwait-file path=\"" + release.string() + "\" timeout=" + std::to_string(kRunLimitMs) +
                              "\nexit 0\n",
                          0600);
    runs[i].err = root() / (name + ".stderr");
    std::vector<std::string> env = {"KN_STANDIN_SCRIPT=" + script.string(),
                                    "KN_STANDIN_RECORD=" + (root() / (name + ".record")).string(),
                                    "KN_ERR=" + runs[i].err.string()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "KN_STANDIN_SCRIPT=", 18) != 0 && std::strncmp(*e, "KN_STANDIN_RECORD=", 18) != 0)
        env.emplace_back(*e);
    ASSERT_TRUE(runs[i].child.Start("/bin/sh", {"sh", "-c", "exec \"$0\" \"$@\" 2>\"$KN_ERR\"", KN_NOTIFY_EXE,
                                                "/script:TASK-" + name},
                                    env));
    if (i == 1) {
      // The second run ends while the first engine still holds the name.
      runs[1].finished = runs[1].child.Wait(kRunLimitMs, &runs[1].exitCode);
      notifytest::writeFile(release, "");
      break;
    }
    // The first engine has the name once its agent is connected to it.
    const fs::path record = root() / (name + ".record");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    while (linesWith(readFile(record), "connected").empty() && std::chrono::steady_clock::now() < until &&
           !(runs[0].finished = runs[0].child.Wait(10, &runs[0].exitCode))) {
    }
    ASSERT_FALSE(linesWith(readFile(record), "connected").empty())
        << name << "'s agent did not connect to its engine\n" << readFile(runs[0].err);
  }
  for (Run& r : runs) {
    if (!r.finished) r.finished = r.child.Wait(kRunLimitMs, &r.exitCode);
    if (!r.finished) r.child.Kill(SIGKILL), r.child.Wait(5000, nullptr);
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(runs[i].finished) << names[i] << " did not end";
  const int served = 0, refused = 1;
  const std::string winner = names[served], loser = names[refused];
  EXPECT_EQ(runs[served].exitCode, 0) << readFile(runs[served].err);
  EXPECT_EQ(runs[refused].exitCode, 97) << readFile(runs[refused].err);
  EXPECT_EQ(readFile(runs[served].err), "");
  const std::string err = readFile(runs[refused].err);
  // One line says it: the end of the run, or (an engine slow to end) the
  // worker while it waited, and then the end says only what ended.
  const std::regex said(
      "KestrionNotify: (the engine .* ended with exit code 97 before the agent could connect to its server \"kn_e2e\": "
      "another task's engine( \\(process [0-9]+\\))? holds the server name|another task's engine \\(process [0-9]+\\) "
      "holds the server name \"kn_e2e\"; this run waits for it to end or for its own engine to end)");
  const std::regex ended("KestrionNotify: the engine .* ended with exit code 97 before the agent could connect to its "
                         "server \"kn_e2e\"");
  auto lines = linesWith(err, "KestrionNotify: ");
  int saying = 0;
  for (const std::string& line : lines) {
    if (std::regex_match(line, said)) ++saying;
    else EXPECT_TRUE(std::regex_match(line, ended)) << line;
  }
  EXPECT_EQ(saying, 1) << err;
  EXPECT_LE(lines.size(), 2u) << err;
  EXPECT_EQ(linesWith(err, "kn_standin_engine: the server name kn_e2e is held by another running server; ending").size(),
            1u)
      << err;

  // The served task: its message and its end; the other: its failure, with
  // nobody's message.
  auto all = mails();
  ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(all);
  int message = 0, success = 0, failure = 0;
  for (const std::string& mail : all) {
    for (const char* name : names) {
      const bool ofTask = mail.find(std::string(name) + " Task ") != std::string::npos;
      const bool itsMessage = mail.find(std::string("Message of ") + name) != std::string::npos;
      EXPECT_TRUE(!itsMessage || ofTask) << "a mail carries the message of " << name << " under another task:\n" << mail;
    }
    if (mail.find(winner + " Task is waiting for user interaction.") != std::string::npos &&
        mail.find("Message of " + winner) != std::string::npos)
      ++message;
    if (mail.find(winner + " Task completed successfully.") != std::string::npos) ++success;
    if (mail.find(loser + " Task execution failed.") != std::string::npos) {
      ++failure;
      EXPECT_EQ(mail.find("Message of "), std::string::npos) << mail;
    }
  }
  EXPECT_EQ(message, 1);
  EXPECT_EQ(success, 1);
  EXPECT_EQ(failure, 1);
}

// While another task's engine holds the server name and this run's engine runs
// on without it, the run waits, asks that server once (never filling its queue),
// says so in one line after a while, and ends with its engine.
TEST_F(AgentRun, ARunWhoseEngineHasNoNameWaitsAndSaysWhoHoldsIt) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  // The name is held here, by this test: a server no run of the agent started.
  const int holder = platform::TellportListen("kn_e2e");
  ASSERT_GE(holder, 0) << std::strerror(errno);
  writeScript("sleep 7000\nexit 1\n");
  CapturedRun r = runCaptured({backupTask()}, 30000);
  std::vector<int> asked;
  for (pollfd p{holder, POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
    const int fd = ::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    asked.push_back(fd);
  }
  for (int fd : asked) ::close(fd);
  fs::remove(root() / "run" / "kn_e2e");
  ::close(holder);
  ASSERT_TRUE(r.finished) << r.stderrText;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(asked.size(), 1u) << "connections made to the other task's server";
  auto lines = linesWith(r.stderrText, "KestrionNotify: ");
  ASSERT_EQ(lines.size(), 2u) << r.stderrText;
  EXPECT_EQ(lines[0], "KestrionNotify: another task's engine (process " + std::to_string(::getpid()) +
                          ") holds the server name \"kn_e2e\"; this run waits for it to end or for its own engine to end");
  EXPECT_EQ(lines[1], "KestrionNotify: the engine " + (root() / "engine.sh").string() +
                          " ended with exit code 1 before the agent could connect to its server \"kn_e2e\"");
  auto all = mails();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("Backup Task execution failed."), std::string::npos) << all[0];
}

} // namespace
