// KestrionNotify end to end: the program runs the stand-in engine, keeps its
// connection, and mails the task's log over STARTTLS with AUTH to a real SMTP
// server; messages and the messenger way; the shutdown switch. Every run is a
// child process bounded by a time limit.
#include "NotifyTestSupport.h"

#include "agent/notify/NotifyWay.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <utmp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <regex>

namespace {

using mailtest::readFile;
namespace fs = std::filesystem;

constexpr int kRunLimitMs = 60000;

struct AgentResult {
  bool finished = false;
  int exitCode = -1;
};

// A run with its standard error, its time and its peak memory.
struct CapturedRun {
  bool finished = false;
  int exitCode = -1;
  long elapsedMs = 0;
  long peakKb = 0;
  std::string stderrText;
};

// The lines of `text` that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

class AgentRun : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    notifytest::startFramework();
    certDir = new testsupport::TempDir("kn_certs");
    certs = new mailtest::Certificates(certDir->Path());
  }
  static void TearDownTestSuite() {
    delete certs;
    delete certDir;
  }

  void SetUp() override {
    fs::create_directories(out());
    fs::create_directories(root() / "archive");
    fs::create_directories(root() / "run");
    // The engine: a script that notes its environment and folder, then
    // runs the stand-in engine with its arguments.
    notifytest::writeFile(root() / "engine.sh",
                          "#!/bin/sh\n{ env | grep '^ENV_TRACE_' | sort; echo \"cwd $(pwd)\"; } > \"" +
                              (root() / "engine.env").string() + "\"\nexec " KN_STANDIN_ENGINE " \"$@\"\n",
                          0700);
    notifytest::writeFile(root() / "shutdown.sh",
                          "#!/bin/sh\necho \"$@\" >> \"" + (root() / "shutdown.log").string() + "\"\n", 0700);
    writeProductSettings((root() / "engine.sh").string());
    setenv("KN_ARCHIVE_DIR", (root() / "archive").c_str(), 1);
    setenv("VSO_ENGINE_RUNTIME_DIR", (root() / "run").c_str(), 1);
    setenv("KN_STANDIN_SERVER", "kn_e2e", 1);
    setenv("KN_STANDIN_RECORD", (root() / "engine.record").c_str(), 1);
    setenv("KN_STANDIN_LOG_DIR", (home.storage() / "Logs").c_str(), 1);
    setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
    setenv("SSL_CERT_DIR", (root() / "none").c_str(), 1);
    fs::create_directories(home.storage() / "Logs");
  }
  void TearDown() override {
    for (const char* name : {"KN_STANDIN_SCRIPT", "KN_STANDIN_EXIT", "VSO_HOST_ROOT"}) unsetenv(name);
    // The framework of this process keeps the build's archive.
    setenv("KN_ARCHIVE_DIR", VSO_BINARY_DIR "/bin", 1);
  }

  fs::path root() const { return home.path() / "t"; }
  // A stored task script named "Backup"; the argument that names it.
  std::string backupTask() {
    notifytest::writeFile(home.storage() / "Scripts" / "backup.xml",
                          "<task><uuid>BACKUP-1</uuid><display>Backup</display></task>");
    return "/script:BACKUP-1";
  }
  fs::path out() const { return home.path() / "out"; }

  void writeProductSettings(const std::string& engine, const std::string& mailTimeoutMs = "") {
    auto setting = [](const std::string& name, const std::string& value) {
      return "<string name=\"" + name + "\">" + value + "</string>";
    };
    std::string xml = "<resource>" + setting("storage_dir_name", "KestrionHome") + setting("demon_exe_name", engine) +
                      setting("common-config-file", "common.config") +
                      setting("notify_registry_settings", "Software\\Corvath\\KestrionNotifications") +
                      setting("demon_server_name", "kn_e2e") +
                      setting("shutdown_program", (root() / "shutdown.sh").string()) +
                      (mailTimeoutMs.empty() ? std::string() : setting("notify_mail_timeout_ms", mailTimeoutMs)) +
                      "</resource>";
    notifytest::writeFile(root() / "settings.xml", xml, 0644);
    const std::string archive = (root() / "archive").string();
    mailtest::run(KN_MAKE_SETTINGS " " + (root() / "settings.xml").string() + " " + archive + "/kn_notify.xml " +
                  archive + "/kn_notify.settings");
    mailtest::run("/usr/bin/python3 " VSO_SOURCE_DIR "/agent/core/catalogue/make_catalogue.py " VSO_SOURCE_DIR
                  "/agent/core/catalogue/texts.tsv " +
                  archive + "/kn_notify.msg");
  }

  // The settings file's "notify" element: mail to the server, messenger to a user.
  void writeNotifySettings(uint16_t smtpPort, const std::string& emailMode, const std::string& extra = "",
                           const std::string& popupMode = "operation_complete=\"false\" operation_fail=\"false\" "
                                                          "full_log=\"false\" operation_message=\"false\"") {
    std::string xml = "<config><notify><email address=\"ops@example.org\" from=\"agent@example.org\" server=\"127.0.0.1\" "
                      "server-port=\"" +
                      std::to_string(smtpPort) + "\" encryption-type=\"" + encryption + "\" long_format=\"1\" " + extra +
                      "><notify_mode " + emailMode + "/></email><winpopup server=\"alice\" long_format=\"0\"><notify_mode " +
                      popupMode + "/></winpopup></notify></config>";
    notifytest::writeFile(home.storage() / "common.config", xml, 0600);
  }
  std::string auth() const {
    return "user=\"agent\" password=\"" + Kestrion::encodeStoredPassword("s3cret") + "\"";
  }

  void writeScript(const std::string& script) {
    notifytest::writeFile(root() / "engine.script", script, 0600);
    setenv("KN_STANDIN_SCRIPT", (root() / "engine.script").c_str(), 1);
  }

  AgentResult runAgent(std::vector<std::string> args) {
    args.insert(args.begin(), KN_NOTIFY_EXE);
    platform::ChildProcess child;
    AgentResult r;
    if (!child.Start(KN_NOTIFY_EXE, args)) return r;
    r.finished = child.Wait(kRunLimitMs, &r.exitCode);
    if (!r.finished) {
      child.Kill(SIGKILL);
      child.Wait(5000, nullptr);
    }
    return r;
  }

  // The program as a child with its standard error to a file, reaped with
  // its resource use; killed when it outlives the limit, which the caller
  // checks through `finished`.
  CapturedRun runCaptured(std::vector<std::string> args, int limitMs = kRunLimitMs) {
    CapturedRun r;
    const fs::path err = root() / "stderr.txt";
    std::vector<std::string> argv = {KN_NOTIFY_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, KN_NOTIFY_EXE, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    rusage usage{};
    for (;;) {
      pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
      r.elapsedMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      if (done == pid) {
        r.finished = true;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r.elapsedMs > limitMs) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        break;
      }
      ::poll(nullptr, 0, 10);
    }
    r.peakKb = usage.ru_maxrss;
    r.stderrText = readFile(err);
    return r;
  }

  std::vector<std::string> mails() { return notifytest::receivedMessages(out()); }
  std::vector<std::string> envelopes() { return notifytest::receivedMessages(out(), ".env"); }

  static testsupport::TempDir* certDir;
  static mailtest::Certificates* certs;
  notifytest::PrivateHome home;
  // The settings' encryption: "tls" (STARTTLS), "ssl", "none".
  std::string encryption = "tls";
};

// A misbehaving SMTP server child (see hostile_smtp.py for the modes).
class HostileServer : public mailtest::PortServer {
public:
  explicit HostileServer(const std::string& mode)
      : PortServer({"/usr/bin/python3", VSO_SOURCE_DIR "/tests/agent/notify/hostile_smtp.py", mode}) {}
};


// Debian's POP3 server with a configuration of its own: plaintext login on
// loopback, one passwd-file user, everything under `dir`. Stopped when this
// object goes. `why` says what kept it from starting.
class DovecotServer {
public:
  DovecotServer(const fs::path& dir, const std::string& user, const std::string& password) : dir_(dir) {
    if (::access("/usr/sbin/dovecot", X_OK) != 0) {
      why = "dovecot-pop3d is not installed";
      return;
    }
    if (::geteuid() != 0) {
      why = "dovecot's login processes need root to start as their own users";
      return;
    }
    fs::create_directories(dir / "home");
    // Its login and mail processes run as their own users.
    ::chmod(dir.parent_path().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "home").c_str(), 01777);
    port = freePort();
    notifytest::writeFile(dir / "passwd", user + ":{PLAIN}" + password + "::::::\n", 0644);
    const std::string d = dir.string();
    notifytest::writeFile(dir / "dovecot.conf",
                          "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                              "/state\nlog_path = " + d + "/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
                              "auth_failure_delay = 0\ndefault_internal_user = dovecot\n"
                              "default_internal_group = dovecot\ndefault_login_user = dovenull\n"
                              "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d +
                              "/passwd\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d +
                              "/home/%u\n}\nmail_location = maildir:~/Maildir\n"
                              "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
                              "    port = " + std::to_string(port) + "\n  }\n}\nservice anvil {\n  chroot =\n}\n",
                          0644);
    if (!child_.Start("/usr/sbin/dovecot", {"dovecot", "-F", "-c", (dir / "dovecot.conf").string()})) {
      why = "dovecot did not start";
      return;
    }
    // Ready when it greets; bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (greets()) return;
      ::poll(nullptr, 0, 50);
    }
    why = "dovecot did not greet within 20 s: " + readFile(dir / "dovecot.log");
  }
  ~DovecotServer() {
    if (child_.Pid() > 0) {
      child_.Kill(SIGTERM);
      if (!child_.Wait(10000, nullptr)) child_.Kill(SIGKILL), child_.Wait(5000, nullptr);
    }
  }
  std::string log() const { return readFile(dir_ / "dovecot.log"); }
  uint16_t port = 0;
  std::string why;

private:
  static uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  bool greets() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p{fd, POLLIN, 0};
      char c = 0;
      ok = ::poll(&p, 1, 2000) > 0 && ::read(fd, &c, 1) == 1 && c == '+';
    }
    ::close(fd);
    return ok;
  }
  fs::path dir_;
  platform::ChildProcess child_;
};

std::string xmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

testsupport::TempDir* AgentRun::certDir = nullptr;
mailtest::Certificates* AgentRun::certs = nullptr;

const char* kAllModes = "operation_complete=\"true\" operation_fail=\"true\" full_log=\"true\" operation_message=\"true\"";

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
  AgentResult r = runAgent({backupTask()});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 20);
  auto all = mails();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("Backup Task execution failed.\r\nDescription: Cannot read the log file."), std::string::npos)
      << all[0];
}

TEST_F(AgentRun, PopBeforeSmtpLogsInFirstAndSkipsSmtpAuth) {
  notifytest::Pop3Server pop("ok", out());
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"));
  writeNotifySettings(smtp.port, kAllModes,
                      auth() + " pop-before-smtp=\"true\" pop-server=\"127.0.0.1\" pop-server-port=\"" +
                          std::to_string(pop.port) + "\"");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  AgentResult r = runAgent({});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(pop.transcript(), "user agent\npass s3cret\nquit\n");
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
  fs::create_directories(hostRoot / "dev" / "pts");
  fs::create_symlink(tty, hostRoot / tty.substr(1));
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


TEST_F(AgentRun, LongSubjectsInEveryScriptReachTheServerFoldedAndWhole) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const std::string subjects[] = {
      "Sauvegarde nocturne des données de l'équipe comptabilité terminée à l'heure prévue",
      "Nächtliche Datensicherung für Größenänderungen der Übersichtsdateien abgeschlossen",
      "Ночное резервное копирование бухгалтерии завершено успешно и без ошибок",
      "経理部の夜間バックアップが予定どおり正常に完了しました。詳細はログを確認してください",
      "Νυχτερινό αντίγραφο ασφαλείας ολοκληρώθηκε 🗄️ χωρίς σφάλματα στο λογιστήριο",
  };
  size_t n = 0;
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(subject);
    writeNotifySettings(smtp.port, kAllModes, auth() + " subject=\"" + xmlAttribute(subject) + "\"");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    ++n;
    ASSERT_EQ(mails().size(), n);
    const std::string raw = mails().back();
    // Folded into several encoded words, each line short enough.
    EXPECT_NE(raw.find("?=\r\n =?UTF-8?Q?"), std::string::npos) << raw.substr(0, 600);
    EXPECT_EQ(readFile(out() / (std::to_string(n) + ".subject")), subject);
  }
}

TEST_F(AgentRun, LogLinesThat8BitCannotCarryArriveWhole) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  const std::string longWord(5000, 'x');
  struct Case {
    const char* name;
    std::string message;  // as the engine's script writes it
    std::string expected; // what the decoded body must hold
  };
  const Case cases[] = {
      {"a 5000-byte line", "é" + longWord + "ü", "é" + longWord + "ü"},
      {"a line of only a dot", "first\\n.\\nlast", "first\r\n.\r\nlast"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript("signal\naccept timeout=20000\nlog id=1 level=2 message=\"" + c.message + "\"\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    ++n;
    ASSERT_EQ(mails().size(), n);
    std::string body = readFile(out() / (std::to_string(n) + ".body"));
    EXPECT_NE(body.find(c.expected), std::string::npos) << body.substr(0, 400);
    EXPECT_NE(body.find("Backup Task completed successfully."), std::string::npos) << body.substr(0, 400);
  }
}

TEST_F(AgentRun, EveryFailedDeliverySaysWhyOnStandardError) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  HostileServer dropping("drop-data");
  HostileServer endless("endless");
  HostileServer trickling("trickle");
  struct Case {
    const char* name;
    uint16_t port;
    std::string encryptionType;
    std::string extra;
    std::string timeoutMs;
    std::vector<std::string> expected;  // parts of the one failure line
  };
  const std::string wrongPassword = "user=\"agent\" password=\"" + Kestrion::encodeStoredPassword("wr0ng-pass") + "\"";
  const Case cases[] = {
      {"wrong password", smtp.port, "tls", wrongPassword, "", {"failed at AUTH (code 11): 535"}},
      {"connection dropped in the message", dropping.port, "none", "", "5000", {"failed at "}},
      {"greeting line that never ends", endless.port, "none", "", "5000", {"failed at greeting (code 4)"}},
      {"greeting one byte at a time", trickling.port, "none", "", "1000",
       {"failed at greeting (code 4): no reply within 1000 ms, received: 220"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProductSettings((root() / "engine.sh").string(), c.timeoutMs);
    encryption = c.encryptionType;
    writeNotifySettings(c.port, kAllModes, c.extra);
    writeScript("signal\naccept timeout=20000\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    // The exit code stays the engine's.
    EXPECT_EQ(r.exitCode, 0);
    auto lines = linesWith(r.stderrText, "KestrionNotify: e-mail to <ops@example.org> through 127.0.0.1:" +
                                             std::to_string(c.port) + " failed at ");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    for (const std::string& part : c.expected) EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("wr0ng-pass"), std::string::npos);
    EXPECT_EQ(r.stderrText.find("wr0ng-pass"), std::string::npos);
  }
  EXPECT_TRUE(mails().empty());
}

TEST_F(AgentRun, SilentServerFailsEveryRecipientAfterOneWait) {
  HostileServer silent("silent");
  const int limitMs = 2000;
  writeProductSettings((root() / "engine.sh").string(), std::to_string(limitMs));
  encryption = "none";
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  // The same run against a port that refuses at once gives the time the
  // program takes without any wait.
  std::string three = "ops@example.org; two@example.org; three@example.org";
  auto settings = [&](uint16_t port) {
    std::string xml = "<config><notify><email address=\"" + three + "\" from=\"agent@example.org\" server=\"127.0.0.1\" "
                      "server-port=\"" + std::to_string(port) + "\" encryption-type=\"none\" long_format=\"1\">"
                      "<notify_mode " + std::string(kAllModes) + "/></email></notify></config>";
    notifytest::writeFile(home.storage() / "common.config", xml, 0600);
  };
  uint16_t closedPort;
  {
    HostileServer gone("silent");
    closedPort = gone.port;
  }
  settings(closedPort);
  CapturedRun refused = runCaptured({backupTask()});
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(linesWith(refused.stderrText, "failed at connect").size(), 3u) << refused.stderrText;

  settings(silent.port);
  CapturedRun r = runCaptured({backupTask()});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  auto lines = linesWith(r.stderrText, "failed at greeting (code 4): no reply within 2000 ms");
  ASSERT_EQ(lines.size(), 3u) << r.stderrText;
  EXPECT_NE(lines[2].find("<three@example.org>"), std::string::npos) << lines[2];
  // One wait for the three recipients, not three.
  const long waited = r.elapsedMs - refused.elapsedMs;
  EXPECT_GE(waited, limitMs * 8 / 10) << r.elapsedMs << " " << refused.elapsedMs;
  EXPECT_LT(waited, limitMs * 2) << r.elapsedMs << " " << refused.elapsedMs;
}

TEST_F(AgentRun, CertificateOfAnotherNameIsRefusedAndPinsNothing) {
  // A self-signed certificate for another name, then the server's own
  // self-signed one on the same port, then a different one there.
  mailtest::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other.example -addext "
                "subjectAltName=DNS:other.example -keyout " + (root() / "other.key").string() + " -out " +
                (root() / "other.pem").string());
  setenv("SSL_CERT_FILE", (root() / "none.pem").c_str(), 1);
  encryption = "ssl";
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  // The remembered hashes live in the user's registry hive (see the README).
  auto pins = [&] {
    std::string all;
    if (!fs::exists(home.path() / "config")) return all;
    for (const auto& e : fs::recursive_directory_iterator(home.path() / "config"))
      if (e.is_regular_file() && readFile(e.path()).find("CertHash") != std::string::npos) all += e.path().string();
    return all;
  };
  uint16_t port;
  {
    mailtest::SmtpServer other("ssl", out(), (root() / "other.pem").string(), (root() / "other.key").string());
    port = other.port;
    writeNotifySettings(port, kAllModes);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    auto lines = linesWith(r.stderrText, "failed at TLS handshake");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(pins(), "");
  }
  struct Step {
    const char* name;
    std::string cert, key;
    bool delivered;
  };
  const Step steps[] = {
      {"the server's own certificate is pinned", certs->pem("self1"), certs->key("self1"), true},
      {"the pinned one again", certs->pem("self1"), certs->key("self1"), true},
      {"another certificate on the pinned port", certs->pem("self2"), certs->key("self2"), false},
  };
  int n = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // Each server counts its messages from 1: a folder of its own.
    const fs::path received = out() / std::to_string(++n);
    fs::create_directories(received);
    mailtest::SmtpServer server("ssl", received, st.cert, st.key, "", port);
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(notifytest::receivedMessages(received).size(), st.delivered ? 1u : 0u) << r.stderrText;
    EXPECT_EQ(linesWith(r.stderrText, "failed at TLS handshake").size(), st.delivered ? 0u : 1u) << r.stderrText;
    EXPECT_NE(pins(), "");
  }
}

TEST_F(AgentRun, StartUpFailuresNameWhatIsMissing) {
  struct Case {
    const char* name;
    std::string engine;
    std::string env;
    int exitCode;
    std::string expected;
  };
  notifytest::writeFile(root() / "lazy-engine.sh", "#!/bin/sh\nexec " KN_STANDIN_ENGINE " --server=elsewhere \"$@\"\n",
                        0700);
  const Case cases[] = {
      {"no engine", (root() / "no-such-engine").string(), "", 20,
       "KestrionNotify: the engine " + (root() / "no-such-engine").string() + " cannot be started: it does not exist"},
      {"an engine that never lets the agent in", (root() / "lazy-engine.sh").string(), "", 97,
       "KestrionNotify: the engine " + (root() / "lazy-engine.sh").string() +
           " ended with exit code 97 before the agent could connect to its server \"kn_e2e\""},
      {"no resource library", (root() / "engine.sh").string(), "KN_ARCHIVE_DIR", 70,
       "KestrionNotify: cannot start: the resource library resource.dll cannot be loaded (registry value "
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvath\\KestrionHome\\CommonComponents\\resource.dll)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProductSettings(c.engine);
    if (!c.env.empty()) unsetenv(c.env.c_str());
    unsetenv("KN_STANDIN_SCRIPT");
    CapturedRun r = runCaptured({});
    setenv("KN_ARCHIVE_DIR", (root() / "archive").c_str(), 1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.stderrText.find(c.expected), std::string::npos) << r.stderrText;
  }
}

TEST_F(AgentRun, PopBeforeSmtpAgainstARealPop3Server) {
  DovecotServer pop(home.path() / "dovecot", "agent", "s3cret");
  if (!pop.why.empty()) GTEST_SKIP() << pop.why;
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  struct Case {
    const char* name;
    std::string password;
    bool delivered;
  };
  const Case cases[] = {{"right password", "s3cret", true}, {"wrong password", "not-it", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path received = out() / std::to_string(++n);
    fs::create_directories(received);
    mailtest::SmtpServer smtp("starttls", received, certs->pem("good"), certs->key("good"));
    writeNotifySettings(smtp.port, kAllModes,
                        "user=\"agent\" password=\"" + Kestrion::encodeStoredPassword(c.password) +
                            "\" pop-before-smtp=\"true\" pop-server=\"127.0.0.1\" pop-server-port=\"" +
                            std::to_string(pop.port) + "\"");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(notifytest::receivedMessages(received).size(), c.delivered ? 1u : 0u) << r.stderrText;
    if (c.delivered) {
      EXPECT_EQ(r.stderrText, "");
      EXPECT_NE(pop.log().find("Login: user=<agent>"), std::string::npos) << pop.log();
    } else {
      EXPECT_EQ(linesWith(r.stderrText, "KestrionNotify: e-mail not sent: POP-before-SMTP login at 127.0.0.1:" +
                                            std::to_string(pop.port) + " failed at PASS: -ERR").size(),
                1u)
          << r.stderrText;
      EXPECT_EQ(r.stderrText.find("not-it"), std::string::npos);
    }
  }
}

TEST_F(AgentRun, LargeLogsAreMailedOnceOrNamedAsTooLarge) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  // An engine that writes this run's log of N events of about 1 kB itself.
  const fs::path logs = home.storage() / "Logs";
  notifytest::writeFile(root() / "big-engine.sh",
                        "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /process_guid:*) guid=${a#/process_guid:};; esac; done\n"
                        "{ printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<task_log uuid=\"%s\">\\n' \"$guid\"\n"
                        "  yes '  <event id=\"7\" level=\"2\" time=\"1700000000\" message=\"" + std::string(960, 'w') +
                            " end\"/>' | head -n \"$EVENTS\"\n"
                        "  printf '</task_log>\\n'; } > \"" + logs.string() + "/$guid.xml\"\n",
                        0700);
  writeProductSettings((root() / "big-engine.sh").string());
  struct Case {
    const char* name;
    int events;
    bool whole;
  };
  const Case cases[] = {{"a 30 MB log", 30000, true}, {"a log past the 64 MiB cap", 70000, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("EVENTS", std::to_string(c.events).c_str(), 1);
    for (const auto& e : fs::directory_iterator(logs)) fs::remove(e.path());
    CapturedRun r = runCaptured({backupTask()}, 180000);
    unsetenv("EVENTS");
    ASSERT_TRUE(r.finished) << r.elapsedMs;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrText, "");
    ++n;
    ASSERT_EQ(mails().size(), size_t(n));
    const std::string body = readFile(out() / (std::to_string(n) + ".body"));
    fs::path log = fs::directory_iterator(logs)->path();
    const uint64_t logSize = fs::file_size(log);
    if (c.whole) {
      size_t rows = 0;
      for (size_t at = body.find(" end\r\n"); at != std::string::npos; at = body.find(" end\r\n", at + 1)) ++rows;
      EXPECT_EQ(rows, size_t(c.events));
      // Peak memory against the log, as the child's own accounting says.
      RecordProperty("peak_kb", std::to_string(r.peakKb));
      RecordProperty("log_kb", std::to_string(logSize / 1024));
      std::printf("peak %ld kB for a log of %llu kB\n", r.peakKb, static_cast<unsigned long long>(logSize / 1024));
    } else {
      EXPECT_NE(body.find("The log file " + log.string() + " is too large to be sent: " + std::to_string(logSize) +
                          " bytes, more than the 64 MiB that are read."),
                std::string::npos)
          << body.substr(0, 600);
      EXPECT_EQ(body.find("Cannot read the log file."), std::string::npos);
    }
  }
}

} // namespace
