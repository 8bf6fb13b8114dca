// KestrionNotify and its stores end to end: passwords stored by the ways and
// used by a fresh program against a server that checks them, registry hives
// the program cannot read, and server pins in a user hive that is read-only
// or on a full file system.
#include "AgentRunFixture.h"

#include "support/PrivateMountNamespace.h"
#include "support/SmallDisk.h"

#include "platform/registry/RegistryStore.h"

#include <chrono>
#include <thread>

namespace {

using namespace agentrun;
using Kestrion::NotifyEmailImpl;
using Kestrion::NotifyWinpopupImpl;
using mailtest::readFile;
using Processor::String;
namespace fs = std::filesystem;

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Letters and digits, `n` of them.
std::string alphanumeric(size_t n, size_t seed) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[(i * 7 + seed * 13 + i / 3) % 62];
  return out;
}

// The passwords of the table: every length from 1 to 40 and 2000, the
// characters that XML, the registry's text form or a decoder could take for
// their own, and text beyond ASCII (two, three and four UTF-8 bytes).
std::vector<std::string> passwordTable() {
  std::vector<std::string> table;
  for (size_t n = 1; n <= 40; ++n) table.push_back(alphanumeric(n, n));
  table.push_back(alphanumeric(2000, 7));
  for (const char* p : {"%", "\"", "\\", "&", "<", ">", "=", "[", "]", "'", "%\"\\&<>=[]'", "p%41ss",
                        "&amp;&lt;", "a=b; c=\"d\"", "it's [x] <y>", "tab\there and space"})
    table.push_back(p);
  for (const char* p : {"p\xC3\xA4ssw\xC3\xB6rd", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
                        "\xE5\xAF\x86\xE7\xA0\x81", "\xF0\x9F\x94\x91key\xF0\x9F\x94\x92"})
    table.push_back(p);
  return table;
}

// Runs of the program side by side, each with a home of its own (settings
// file, user hive, engine socket), so that the table takes the time of a
// few runs, not of all.
class ParallelRuns {
public:
  struct Run {
    fs::path home;
    std::vector<std::string> env;
    platform::ChildProcess child;
    int exitCode = -1;
    bool finished = false;
    std::string stderrText() const { return readFile(home / "stderr.txt"); }
  };

  // The folders of run `n` below `base`; the variables that point there.
  static std::vector<std::string> homeOf(const fs::path& base, int n) {
    const fs::path home = base / std::to_string(n);
    fs::create_directories(home / "run");
    fs::create_directories(home / "data" / "Corvath" / "KestrionHome" / "Logs");
    return {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "VSO_ENGINE_RUNTIME_DIR=" + (home / "run").string(),
            "KN_STANDIN_RECORD=" + (home / "engine.record").string(),
            "KN_STANDIN_LOG_DIR=" + (home / "data" / "Corvath" / "KestrionHome" / "Logs").string(),
            "KN_TEST_STDERR=" + (home / "stderr.txt").string()};
  }

  // At most `limit` at a time (the machine is shared): the oldest is waited for first.
  explicit ParallelRuns(size_t limit) : limit_(limit) {}

  void start(const fs::path& home, const std::vector<std::string>& overrides, const std::string& argument) {
    while (runs_.size() - waited_ >= limit_) wait(*runs_[waited_++]);
    auto run = std::make_unique<Run>();
    run->home = home;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& o : overrides) replaced = replaced || o.rfind(name + "=", 0) == 0;
      if (!replaced) run->env.push_back(entry);
    }
    run->env.insert(run->env.end(), overrides.begin(), overrides.end());
    // Standard error to a file of the run's own.
    ASSERT_TRUE(run->child.Start("/bin/sh", {"sh", "-c", "exec \"$0\" \"$1\" 2>\"$KN_TEST_STDERR\"", KN_NOTIFY_EXE,
                                            argument},
                                 run->env));
    runs_.push_back(std::move(run));
  }

  // Waits for every run still going.
  std::vector<std::unique_ptr<Run>>& finish() {
    for (; waited_ < runs_.size(); ++waited_) wait(*runs_[waited_]);
    return runs_;
  }

private:
  static void wait(Run& r) {
    r.finished = r.child.Wait(kRunLimitMs, &r.exitCode);
    if (!r.finished) {
      r.child.Kill(SIGKILL);
      r.child.Wait(5000, nullptr);
    }
  }
  size_t limit_;
  size_t waited_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;
};

// Sets the variables for as long as it lives, and restores them.
class Variables {
public:
  explicit Variables(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      const std::string name = e.substr(0, e.find('='));
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), e.substr(name.size() + 1).c_str(), 1);
    }
  }
  ~Variables() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Ways {
  Ways() : way(Kestrion::NotifyWayFactory::create(nullptr, ~0)) {}
  NotifyEmailImpl& email() { return *static_cast<NotifyEmailImpl*>(way->asBoth()->email()); }
  NotifyWinpopupImpl& popup() { return *static_cast<NotifyWinpopupImpl*>(way->asBoth()->winPopup()); }
  Kestrion::NotifyWayRef way;
};

// The table through both stores the ways write: each password saved by one
// way (registry values; a settings file its writer made) and read by a
// fresh program, which logs in with it at a server that knows each account's
// password. Today's stored forms hold "_" and "-", which a reader that kept
// its own alphabet took for plain text. The table goes in groups of rows, a
// case each, so that shards spread them.
constexpr size_t kPasswordRows = 61, kRowsAGroup = 8;

class StoredPasswords : public AgentRun, public ::testing::WithParamInterface<size_t> {};

TEST_P(StoredPasswords, EveryStoredPasswordReadsBackAndLogsIn) {
  const std::vector<std::string> table = passwordTable();
  ASSERT_EQ(table.size(), kPasswordRows);
  const size_t first = GetParam() * kRowsAGroup, end = std::min(first + kRowsAGroup, table.size());
  // Accounts: "r<i>" for the registry road, "f<i>" for the settings file's.
  std::string accounts;
  for (size_t i = first; i < end; ++i)
    accounts += hex("r" + std::to_string(i)) + " " + hex(table[i]) + "\n" + hex("f" + std::to_string(i)) + " " +
                hex(table[i]) + "\n";
  notifytest::writeFile(root() / "accounts", accounts);
  // The 2000-character password's AUTH answer has 2668 bytes: RFC 4954 allows 12288.
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"), "", 0,
                            {"credentials=" + (root() / "accounts").string(), "line-limit=12288"});
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const std::string task = "/script:BACKUP-1";
  const fs::path runs = home.path() / "runs";

  ParallelRuns parallel(6);
  std::vector<std::string> accountOf;  // by run
  int n = 0;
  for (size_t i = first; i < end; ++i) {
    SCOPED_TRACE(i);
    for (const bool registry : {true, false}) {
      const std::vector<std::string> vars = ParallelRuns::homeOf(runs, ++n);
      const fs::path dir = runs / std::to_string(n);
      const fs::path storage = dir / "data" / "Corvath" / "KestrionHome";
      notifytest::writeFile(storage / "Scripts" / "backup.xml",
                            "<task><uuid>BACKUP-1</uuid><display>Backup</display></task>");
      const std::string account = (registry ? "r" : "f") + std::to_string(i);
      {
        // This process's registry and settings road, pointed at the run's home.
        Variables here(vars);
        Ways w;
        w.email().setEnabled(true);
        w.email().setLongFormat(true);
        w.email().setAddress(String("ops@example.org"));
        w.email().setFrom(String("agent@example.org"));
        w.email().setServer(String("127.0.0.1"));
        w.email().setUser(String::fromUtf8(account));
        w.email().setPassword(String::fromUtf8(table[i]));
        if (registry) {
          ASSERT_TRUE(w.email().saveSettings());
          // The settings file adds the port and the encryption only.
          const std::string xml = "<config><notify><email server-port=\"" + std::to_string(smtp.port) +
                                  "\" encryption-type=\"tls\"><notify_mode " + kAllModes +
                                  "/></email><winpopup enabled=\"0\"><notify_mode operation_complete=\"false\" "
                                  "operation_fail=\"false\" full_log=\"false\" operation_message=\"false\"/>"
                                  "</winpopup></notify></config>";
          notifytest::writeFile(storage / "common.config", xml, 0600);
        } else {
          w.email().setServerPort(smtp.port);
          w.email().setEncryptionType(2);
          w.email().setNotifyMode(Kestrion::kAllModes);
          w.popup().setEnabled(false);
          w.popup().setNotifyMode(0);
          auto* notify = new Processor::XmlNode("notify");
          w.way->asBoth()->writeSettings(*notify);
          auto* config = new Processor::XmlNode("config");
          config->appendChild(notify);
          Processor::XmlDocument document;
          document.setRoot(config);
          Processor::StringOutputFile file;
          document.save(file, Processor::kXmlIndent);
          notifytest::writeFile(storage / "common.config", file.bytes(), 0600);
        }
      }
      parallel.start(dir, vars, task);
      accountOf.push_back(account);
    }
  }
  auto& done = parallel.finish();
  ASSERT_EQ(done.size(), accountOf.size());

  // Each account logged in once and its mail arrived.
  std::map<std::string, int> logins;
  const size_t messages = notifytest::receivedMessages(out()).size();
  for (size_t m = 1; m <= messages; ++m) ++logins[readFile(out() / (std::to_string(m) + ".login"))];
  for (size_t k = 0; k < done.size(); ++k) {
    const std::string& account = accountOf[k];
    const size_t index = std::stoul(account.substr(1));
    SCOPED_TRACE(account + (account[0] == 'r' ? " (registry)" : " (settings file)") + ", password of " +
                 std::to_string(table[index].size()) + " bytes");
    ASSERT_TRUE(done[k]->finished);
    EXPECT_EQ(done[k]->exitCode, 0);
    EXPECT_EQ(logins[account], 1) << done[k]->stderrText();
  }
  EXPECT_EQ(messages, done.size());
}

INSTANTIATE_TEST_SUITE_P(Table, StoredPasswords,
                         ::testing::Range(size_t(0), (kPasswordRows + kRowsAGroup - 1) / kRowsAGroup),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           const size_t first = info.param * kRowsAGroup;
                           return "Rows" + std::to_string(first) + "To" +
                                  std::to_string(std::min(first + kRowsAGroup, kPasswordRows) - 1);
                         });

// What the program says of a hive it cannot read: one line.
std::string hiveLine(const fs::path& hive, const std::string& reason, uint32_t error) {
  return "KestrionNotify: the registry hive " + hive.string() + " cannot be read: " + reason + " (error " +
         std::to_string(error) + ")";
}

// The machine hive names the resource library. One that is there but cannot
// be read is named with the store's reason; the start then ends as it does
// without the library's value.
TEST_F(AgentRun, MachineHiveThatCannotBeReadIsNamedAtStartUp) {
  const fs::path machine = home.path() / "machine";
  const fs::path hive = machine / "HKEY_LOCAL_MACHINE.hive";
  const std::string header = "VESSORA-REGISTRY 1\n[SOFTWARE\\Corvath\\KestrionHome\\CommonComponents]\n";
  const std::string good = header + "\"resource.dll\" = sz \"/opt/kestrion/libknresource.so\"\nEND\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
    uint32_t error;
  };
  const Case cases[] = {
      // A hand-written or older hive: a raw TAB in a quoted text.
      {"damaged", [&] { notifytest::writeFile(hive, header + "\"resource.dll\" = sz \"/opt/k\testrion/lib.so\"\nEND\n"); },
       "it is damaged: line 3 is not a value line the store writes", 1015},
      {"cut short", [&] { notifytest::writeFile(hive, header); }, "it is damaged: it ends without its END line", 1015},
      {"a link", [&] {
         notifytest::writeFile(machine / "elsewhere.hive", good);
         fs::create_symlink(machine / "elsewhere.hive", hive);
       }, "it is a symbolic link", 1921},
      {"a folder", [&] { fs::create_directories(hive); }, "it is not a regular file", 222},
      {"too large", [&] {
         notifytest::writeFile(hive, "VESSORA-REGISTRY 1\n" + std::string(16u << 20, '#') + "\nEND\n");
       }, "it is larger than the store reads (16777216 bytes)", 223},
      {"writable by others", [&] { notifytest::writeFile(hive, good, 0666); },
       "others than its owner may write it (mode 0666)", 5},
      {"another user's", [&] {
         notifytest::writeFile(hive, good);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(hive.c_str(), 65534, 65534), 0);
         }
       }, "it is owned by user 65534, neither root nor the running user", 5},
  };
  // The library's value is read only when the program reads its archive through it.
  unsetenv("KN_ARCHIVE_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    fs::remove_all(machine);
    fs::create_directories(machine);
    c.make();
    CapturedRun r = runCaptured({});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 70);
    const std::string line = hiveLine(hive, c.reason, c.error);
    EXPECT_EQ(linesWith(r.stderrText, "registry hive").size(), 1u) << r.stderrText;
    const size_t named = r.stderrText.find(line + "\n");
    const size_t ended = r.stderrText.find("KestrionNotify: cannot start: the resource library resource.dll");
    EXPECT_NE(named, std::string::npos) << r.stderrText;
    EXPECT_NE(ended, std::string::npos) << r.stderrText;
    EXPECT_LT(named, ended) << r.stderrText;
  }

  // A relative VSO_REGISTRY_DIR is refused, the setting named, where the default
  // folder once stood in for it without a word.
  setenv("VSO_REGISTRY_DIR", "relreg", 1);
  CapturedRun relative = runCaptured({});
  setenv("VSO_REGISTRY_DIR", machine.c_str(), 1);
  ASSERT_TRUE(relative.finished);
  EXPECT_EQ(relative.exitCode, 70);
  EXPECT_EQ(linesWith(relative.stderrText, "registry hive"),
            std::vector<std::string>{hiveLine("relreg/HKEY_LOCAL_MACHINE.hive",
                                              "VSO_REGISTRY_DIR is not an absolute path: relreg", 5)})
      << relative.stderrText;

  // The same line in the system log.
  fs::remove_all(machine);
  fs::create_directories(machine);
  notifytest::writeFile(hive, header + "\"resource.dll\" = sz \"/opt/k\testrion/lib.so\"\nEND\n");
  SystemLogRun logged = runWithSystemLog({});
  if (!logged.skip.empty()) GTEST_SKIP() << logged.skip;
  ASSERT_EQ(logged.failure, "");
  ASSERT_TRUE(logged.run.finished);
  const std::string said = hiveLine(hive, "it is damaged: line 3 is not a value line the store writes", 1015)
                               .substr(std::string("KestrionNotify: ").size());
  std::vector<std::string> lines;
  for (const std::string& d : logged.systemLog)
    if (d.find("registry hive") != std::string::npos) lines.push_back(d);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logged.systemLog);
  EXPECT_EQ(lines[0].substr(lines[0].size() - said.size()), said) << lines[0];
}

// A user hive damaged in one value: the settings it holds are not taken as
// empty. The hive is named, once however often it is read, and the run goes
// on with the settings file's values.
TEST_F(AgentRun, UserHiveThatCannotBeReadIsNamedAndTheRunGoesOn) {
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("good"), certs->key("good"));
  const fs::path hive = home.path() / "config" / "vessora" / "registry" / "HKEY_CURRENT_USER.hive";
  notifytest::writeFile(hive, "VESSORA-REGISTRY 1\n[Software\\Corvath\\KestrionNotifications]\n"
                              "\"Email\" = dword 0x00000001\n\"EmailAddress\" = sz \"ops@example.org\"\n"
                              "\"EmailSmtp\" = sz \"smtp.example.org\t\"\nEND\n");
  writeNotifySettings(smtp.port, kAllModes);
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  SystemLogRun r = runWithSystemLog({backupTask()});
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.run.finished);
  EXPECT_EQ(r.run.exitCode, 0);
  const std::string line = hiveLine(hive, "it is damaged: line 5 is not a value line the store writes", 1015);
  auto lines = linesWith(r.run.stderrText, "registry hive");
  ASSERT_EQ(lines.size(), 1u) << r.run.stderrText;
  EXPECT_EQ(lines[0], line);
  std::vector<std::string> logged;
  for (const std::string& d : r.systemLog)
    if (d.find("registry hive") != std::string::npos) logged.push_back(d);
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(r.systemLog);
  const std::string said = line.substr(std::string("KestrionNotify: ").size());
  EXPECT_EQ(logged[0].substr(logged[0].size() - said.size()), said) << logged[0];
  EXPECT_EQ(mails().size(), 1u) << r.run.stderrText;
}

// A text of the user's registry is checked as the UTF-8 bytes it is stored
// as: a byte that is not UTF-8 refuses that setting with one line (it once
// reached the mail as U+FFFD), while text beyond ASCII is taken as it is.
TEST_F(AgentRun, RegistryTextThatIsNotUtf8IsRefused) {
  const fs::path hive = home.path() / "config" / "vessora" / "registry" / "HKEY_CURRENT_USER.hive";
  const std::string key = "Software\\Corvath\\KestrionNotifications";
  const struct {
    const char* name;
    std::string stored;  // EmailAddress as the hive writes it
    std::vector<std::string> lines;
    const char* to;  // the To line of the one mail, null for none
  } cases[] = {
      {"three bytes that are not UTF-8", "Ops%F5%80%80 <a@example.org>",
       {"KestrionNotify: the registry value EmailAddress of HKEY_CURRENT_USER\\" + key +
            " is damaged at byte 4: it is not UTF-8 text; that setting is not used",
        "KestrionNotify: e-mail not sent: no recipient address is set"},
       nullptr},
      {"UTF-8 beyond ASCII", "Ops\xC3\xA9 <a@example.org>", {}, "To: =?UTF-8?B?T3Bzw6k=?= <a@example.org>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    fs::create_directories(out());
    mailtest::SmtpServer smtp("clear", out());
    notifytest::writeFile(hive, "VESSORA-REGISTRY 1\n[" + key + "]\n\"Email\" = dword 0x00000001\n"
                                "\"EmailAddress\" = sz \"" + c.stored + "\"\nEND\n");
    // The settings file names the server, not the recipients.
    notifytest::writeFile(home.storage() / "common.config",
                          "<config><notify><email from=\"agent@example.org\" server=\"127.0.0.1\" server-port=\"" +
                              std::to_string(smtp.port) + "\" encryption-type=\"none\"><notify_mode " + kAllModes +
                              "/></email><winpopup><notify_mode operation_complete=\"false\" operation_fail=\"false\" "
                              "full_log=\"false\" operation_message=\"false\"/></winpopup></notify></config>",
                          0600);
    writeScript("signal\naccept timeout=20000\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> lines = linesWith(r.stderrText, "KestrionNotify: ");
    EXPECT_EQ(lines, c.lines) << r.stderrText;
    const auto sent = mails();
    // No U+FFFD ("77+9" in base64) reaches a mail.
    for (const std::string& mail : sent) EXPECT_EQ(mail.find("77+9"), std::string::npos) << mail;
    ASSERT_EQ(sent.size(), c.to != nullptr ? 1u : 0u) << r.stderrText;
    if (c.to != nullptr) {
      EXPECT_NE(sent[0].find(c.to), std::string::npos) << sent[0];
    }
  }
}

// A read-only user hive still serves the pin it holds: the pinned server is
// accepted. A server not pinned yet is refused with the reason its pin could
// not be stored.
TEST_F(AgentRun, PinsInAReadOnlyUserHive) {
  RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  fs::create_directories(home.path() / "config");
  testsupport::SmallDisk disk((home.path() / "config").string(), 1 << 20, "0700");
  ASSERT_TRUE(disk.Mounted()) << disk.Why();
  // Only the pin vouches for the servers' self-signed certificates.
  setenv("SSL_CERT_FILE", (root() / "none.pem").c_str(), 1);
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  const std::string task = backupTask();
  mailtest::SmtpServer pinned("starttls", out(), certs->pem("self1"), certs->key("self1"), "agent:s3cret");
  writeNotifySettings(pinned.port, kAllModes, auth());
  CapturedRun first = runCaptured({task});
  ASSERT_TRUE(first.finished);
  ASSERT_EQ(mails().size(), 1u) << first.stderrText;

  ASSERT_TRUE(disk.RemountReadOnly()) << std::strerror(errno);
  CapturedRun again = runCaptured({task});
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(mails().size(), 2u) << again.stderrText;
  EXPECT_EQ(again.stderrText.find("failed at"), std::string::npos) << again.stderrText;

  const fs::path received = out() / "new";
  fs::create_directories(received);
  mailtest::SmtpServer fresh("starttls", received, certs->pem("self2"), certs->key("self2"), "agent:s3cret");
  writeNotifySettings(fresh.port, kAllModes, auth());
  CapturedRun refused = runCaptured({task});
  ASSERT_TRUE(refused.finished);
  EXPECT_TRUE(notifytest::receivedMessages(received).empty());
  const fs::path hive = home.path() / "config" / "vessora" / "registry" / "HKEY_CURRENT_USER.hive";
  auto lines = linesWith(refused.stderrText, "failed at TLS handshake");
  ASSERT_EQ(lines.size(), 1u) << refused.stderrText;
  EXPECT_NE(lines[0].find("The server's certificate is not trusted: self-signed certificate; its pin cannot be "
                          "stored in the registry hive " + hive.string() + ": error 19, Read-only file system"),
            std::string::npos)
      << lines[0];
}

// The user hive's file system full before a new server's pin is stored: the
// failure says so, with the store's answer, not only that the certificate
// is not trusted.
TEST_F(AgentRun, PinThatCannotBeStoredOnAFullFileSystemIsNamed) {
  RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  const fs::path config = home.path() / "config";
  fs::create_directories(config);
  testsupport::SmallDisk disk(config.string(), 64 << 10, "0700");
  ASSERT_TRUE(disk.Mounted()) << disk.Why();
  fs::create_directories(config / "vessora" / "registry");
  ASSERT_TRUE(disk.Fill());
  // Only the pin vouches for the servers' self-signed certificates.
  setenv("SSL_CERT_FILE", (root() / "none.pem").c_str(), 1);
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  mailtest::SmtpServer smtp("starttls", out(), certs->pem("self1"), certs->key("self1"), "agent:s3cret");
  writeNotifySettings(smtp.port, kAllModes, auth());
  CapturedRun r = runCaptured({backupTask()});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(mails().empty());
  const fs::path hive = config / "vessora" / "registry" / "HKEY_CURRENT_USER.hive";
  auto lines = linesWith(r.stderrText, "failed at TLS handshake");
  ASSERT_EQ(lines.size(), 1u) << r.stderrText;
  EXPECT_NE(lines[0].find("The server's certificate is not trusted: self-signed certificate; its pin cannot be "
                          "stored in the registry hive " + hive.string() + ": error 112, No space left on device"),
            std::string::npos)
      << lines[0];
}

// The recipients of every message a server received.
std::vector<std::string> recipientsAt(const fs::path& out) {
  std::vector<std::string> all;
  for (const std::string& envelope : notifytest::receivedMessages(out, ".env"))
    for (const std::string& line : linesWith(envelope, "to ")) all.push_back(line.substr(3));
  return all;
}

// An e-mail element with one bad attribute beside good ones is taken whole
// or not at all: each server gets only mail made of one store's values, and
// the line (standard error and the system log) names the element, the
// attribute and the store. The registry names one server, the settings file
// another; the task script's own element comes last.
TEST_F(AgentRun, AnElementWithABadAttributeIsNeverMixedIntoAnotherStoresMail) {
  mailtest::SmtpServer registryServer("clear", out() / "registry");
  mailtest::SmtpServer fileServer("clear", out() / "file");
  fs::create_directories(out() / "registry");
  fs::create_directories(out() / "file");
  const std::string modes = std::string("<notify_mode ") + kAllModes + "/>";
  auto email = [&](const std::string& address, uint16_t port, bool bad) {
    return "<email address=\"" + address + "\" " + (bad ? "encryption-type=\"starttls\" " : "") +
           "server=\"127.0.0.1\" server-port=\"" + std::to_string(port) + "\" " + (bad ? auth() : std::string()) + ">" +
           modes + "</email>";
  };
  const std::string popupOff =
      "<winpopup enabled=\"0\"><notify_mode operation_complete=\"false\" operation_fail=\"false\" full_log=\"false\" "
      "operation_message=\"false\"/></winpopup>";
  const fs::path settingsFile = home.storage() / "common.config";
  const fs::path taskFile = home.storage() / "Scripts" / "backup.xml";
  struct Case {
    const char* what;
    std::string settings;  // the settings file's notify element
    std::string task;      // the task script's
    std::string store;     // as the line names it
    std::vector<std::string> atRegistryServer, atFileServer;
  } cases[] = {
      // The task script gives the registry's server its port only. (The
      // password goes only with the bad elements: these servers have no TLS.)
      {"the settings file's element", email("file@example.org", fileServer.port, true) + popupOff,
       "<email server-port=\"" + std::to_string(registryServer.port) + "\"/>",
       "the settings file " + settingsFile.string(), {"reg@example.org"}, {}},
      {"the task script's element", email("file@example.org", fileServer.port, false) + popupOff,
       email("task@example.org", registryServer.port, true), "the task script " + taskFile.string(), {},
       {"file@example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* dir : {"registry", "file"}) {
      fs::remove_all(out() / dir);
      fs::create_directories(out() / dir);
    }
    {
      Ways w;
      w.email().setEnabled(true);
      w.email().setLongFormat(true);
      w.email().setAddress(String("reg@example.org"));
      w.email().setServer(String("127.0.0.1"));
      ASSERT_TRUE(w.email().saveSettings());
    }
    notifytest::writeFile(settingsFile, "<config><notify>" + c.settings + "</notify></config>", 0600);
    notifytest::writeFile(taskFile, "<task><uuid>BACKUP-1</uuid><display>Backup</display><settings><notify>" + c.task +
                                        "</notify></settings></task>");
    writeScript("signal\naccept timeout=20000\nexit 0\n");
    SystemLogRun r = runWithSystemLog({"/script:BACKUP-1"});
    if (!r.skip.empty()) GTEST_SKIP() << r.skip;
    ASSERT_EQ(r.failure, "");
    ASSERT_TRUE(r.run.finished);
    EXPECT_EQ(r.run.exitCode, 0);
    EXPECT_EQ(recipientsAt(out() / "registry"), c.atRegistryServer) << r.run.stderrText;
    EXPECT_EQ(recipientsAt(out() / "file"), c.atFileServer) << r.run.stderrText;
    const std::string said = "Failed to parse attribute: email:encryption-type \"starttls\" in " + c.store;
    auto lines = linesWith(r.run.stderrText, "Failed to parse attribute");
    ASSERT_EQ(lines.size(), 1u) << r.run.stderrText;
    EXPECT_EQ(lines[0].rfind("KestrionNotify: " + said, 0), 0u) << lines[0];
    size_t logged = 0;
    for (const std::string& d : r.systemLog) logged += d.find(said) != std::string::npos;
    EXPECT_EQ(logged, 1u) << ::testing::PrintToString(r.systemLog);
  }
}

// A settings file that is there but cannot be used says why, once.
TEST_F(AgentRun, ASettingsFileThatCannotBeUsedSaysWhy) {
  const fs::path file = home.storage() / "common.config";
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
    std::string said;
  } cases[] = {
      {"damaged", "<config>\n<notify>\n<email server=\"x\"></notify>\n</config>\n", 0600,
       "the settings file " + file.string() + " is damaged at line 3"},
      {"writable by others", "<config><notify><email server=\"x\"/></notify></config>", 0666,
       "the settings file " + file.string() + " is not used: others than its owner can write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notifytest::writeFile(file, c.bytes, c.mode);
    writeScript("exit 0\n");
    CapturedRun r = runCaptured({backupTask()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    auto lines = linesWith(r.stderrText, "the settings file");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(lines[0].rfind("KestrionNotify: " + c.said, 0), 0u) << lines[0];
  }
}

// A port of 65536 and more is no port: once it was taken modulo 65536, and
// the mail (and the password) went to another server with no line. Now the
// element that holds it is refused whole, in the settings file and in the
// task script, with the line a bad value gets. (The registry holds no port.)
TEST_F(AgentRun, AWrappedPortRefusesItsElementInEveryStore) {
  mailtest::SmtpServer server("clear", out() / "wrapped");
  fs::create_directories(out() / "wrapped");
  const std::string wrapped = std::to_string(server.port + 65536);
  const std::string element = "<email address=\"to@example.org\" server=\"127.0.0.1\" server-port=\"" + wrapped +
                              "\"><notify_mode " + kAllModes + "/></email>";
  const fs::path settingsFile = home.storage() / "common.config";
  const fs::path taskFile = home.storage() / "Scripts" / "backup.xml";
  struct Case {
    const char* what;
    std::string settings, task, store;
  } cases[] = {
      {"the settings file", element, "", "the settings file " + settingsFile.string()},
      {"the task script", "", element, "the task script " + taskFile.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out() / "wrapped");
    fs::create_directories(out() / "wrapped");
    notifytest::writeFile(settingsFile, "<config><notify>" + c.settings + "</notify></config>", 0600);
    notifytest::writeFile(taskFile, "<task><uuid>BACKUP-1</uuid><display>Backup</display><settings><notify>" + c.task +
                                        "</notify></settings></task>");
    writeScript("signal\naccept timeout=20000\nexit 0\n");
    CapturedRun r = runCaptured({"/script:BACKUP-1"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(recipientsAt(out() / "wrapped"), std::vector<std::string>{}) << r.stderrText;
    auto lines = linesWith(r.stderrText, "Failed to parse attribute");
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(lines[0].rfind("KestrionNotify: Failed to parse attribute: email:server-port \"" + wrapped + "\" in " +
                                 c.store,
                             0),
              0u)
        << lines[0];
  }
}

// What the user set that no setting takes is passed over, the rest applying
// as the stores say, but each is one line (standard error and the system log)
// naming the attribute or element and the store: an attribute no setting
// knows (with the spelling meant, where '-' and '_' were swapped), an element
// no way claims, and a task's "notify" element straight under the task
// script's root, where the agent does not read it.
TEST_F(AgentRun, SettingsNoStoreTakesAreNamedAndTheRestApplies) {
  mailtest::SmtpServer smtp("clear", out());
  fs::create_directories(out());
  const fs::path settingsFile = home.storage() / "common.config";
  const fs::path taskFile = home.storage() / "Scripts" / "backup.xml";
  notifytest::writeFile(settingsFile,
                        "<config><notify><email address=\"ops@example.org\" server=\"127.0.0.1\" server-port=\"" +
                            std::to_string(smtp.port) + "\" server_port=\"587\" passwd=\"s3cret\"><notify_mode " +
                            kAllModes + " full-log=\"false\"/></email><mail server=\"elsewhere\"/></notify></config>",
                        0600);
  notifytest::writeFile(taskFile, "<task><uuid>BACKUP-1</uuid><display>Backup</display><notify><email "
                                  "address=\"task@example.org\"/></notify></task>");
  writeScript("signal\naccept timeout=20000\nexit 0\n");
  SystemLogRun r = runWithSystemLog({"/script:BACKUP-1"});
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_EQ(r.failure, "");
  ASSERT_TRUE(r.run.finished);
  EXPECT_EQ(r.run.exitCode, 0);
  // The settings file's element applies, all but what it does not know.
  EXPECT_EQ(recipientsAt(out()), std::vector<std::string>{"ops@example.org"}) << r.run.stderrText;
  const std::string store = " in the settings file " + settingsFile.string();
  const std::string said[] = {
      "Unknown attribute: email:passwd" + store + " is not a setting and is ignored\n",
      "Unknown attribute: email:server_port" + store + " is not a setting and is ignored; did you mean \"server-port\"?\n",
      "Unknown attribute: notify_mode:full-log" + store + " is not a setting and is ignored; did you mean \"full_log\"?\n",
      "Unknown element: notify:mail" + store + " is not a way of notification (email, winpopup) and is ignored\n",
      "the \"notify\" element of the task script " + taskFile.string() +
          " is not used: it stands straight in <task>, and a task's settings are read from an element below it, as in "
          "<task><settings><notify>\n",
  };
  for (const std::string& line : said) {
    EXPECT_EQ(linesWith(r.run.stderrText, line.substr(0, line.size() - 1)).size(), 1u) << line << r.run.stderrText;
    size_t logged = 0;
    for (const std::string& d : r.systemLog) logged += d.find(line.substr(0, line.size() - 1)) != std::string::npos;
    EXPECT_EQ(logged, 1u) << line << ::testing::PrintToString(r.systemLog);
  }
  EXPECT_EQ(r.run.stderrText.find("s3cret"), std::string::npos) << "an unknown attribute's value is never shown";
}

// A task script named by /script: that is not used says which and why, once:
// none of that identifier (and no file of that name in the current folder),
// a stored one that is damaged, one that others than its owner can write, a
// damaged file named by its path. The run goes on without the task's name
// and its own settings, as the command line counts as unread.
TEST_F(AgentRun, ATaskScriptThatIsNotUsedSaysWhy) {
  const fs::path scripts = home.storage() / "Scripts";
  const std::string cwd = fs::current_path().string();
  const std::string damagedFile = "kn-damaged-task-" + std::to_string(::getpid()) + ".xml";
  struct Case {
    const char* what;
    std::string file;    // the stored script backup.xml; empty: none
    mode_t mode;
    std::string script;  // the value of /script:
    std::vector<std::string> said;
  } cases[] = {
      {"no script of that identifier", "", 0600, "NOPE-1",
       {"the task script \"NOPE-1\" is not used: no task script in ", " has that identifier, and there is no file " +
                                                                         cwd + "/NOPE-1"}},
      {"a path outside the current folder", "", 0600, "/nonexistent/task.xml",
       {"the task script \"/nonexistent/task.xml\" is not used: ",
        "a file is named only by a path inside the current folder " + cwd}},
      {"a damaged script", "<task><uuid>BACKUP-1</uuid>\n<display>Backup</task>", 0600, "BACKUP-1",
       {"the task script " + (scripts / "backup.xml").string() + " is passed over: it is damaged at line 2, column "}},
      {"a script others can write", "<task><uuid>BACKUP-1</uuid><display>Backup</display></task>", 0620, "BACKUP-1",
       {"the task script " + (scripts / "backup.xml").string() + " is not used: others than its owner can write it"}},
      {"a damaged file by its path", "", 0600, damagedFile,
       {"the task script " + cwd + "/" + damagedFile + " is not used: it is damaged at line 1, column "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(scripts);
    fs::create_directories(scripts);
    if (!c.file.empty()) notifytest::writeFile(scripts / "backup.xml", c.file, c.mode);
    if (c.script == damagedFile) notifytest::writeFile(cwd + "/" + damagedFile, "<task><uuid>", 0600);
    writeScript("exit 0\n");
    CapturedRun r = runCaptured({"/script:" + c.script});
    fs::remove(cwd + "/" + damagedFile);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    auto lines = linesWith(r.stderrText, c.said[0]);
    ASSERT_EQ(lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(lines[0].rfind("KestrionNotify: " + c.said[0], 0), 0u) << lines[0];
    for (const std::string& part : c.said) EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
}

} // namespace
