#pragma once
// The end-to-end fixture of KestrionNotify: a private home, the program's
// archive and settings, the stand-in engine behind a script, mail servers
// on loopback, and runs of the built program bounded by a time limit.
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
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace agentrun {

using mailtest::readFile;
namespace fs = std::filesystem;

inline constexpr int kRunLimitMs = 60000;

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
  long cpuMs = 0;  // user and system time
  std::string stderrText;
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// AddressSanitizer holds freed blocks back (up to 256 MB) to catch late
// uses: with that store a child's peak memory shows the sanitizer, not the
// program. While this lives, children run without it; its other checks stay.
class NoFreedBlockStore {
public:
  NoFreedBlockStore() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_ = asan ? asan : "";
    if (kAddressSanitizer)
      setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  }
  ~NoFreedBlockStore() {
    if (kAddressSanitizer) setenv("ASAN_OPTIONS", saved_.c_str(), 1);
  }
  NoFreedBlockStore(const NoFreedBlockStore&) = delete;
  NoFreedBlockStore& operator=(const NoFreedBlockStore&) = delete;

private:
  std::string saved_;
};

// This process's resident size.
inline long selfRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A table case's description as a GoogleTest case name: letters and digits,
// the rest as "_".
inline std::string CaseName(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// A child's peak counts its parent's size at the fork (the kernel keeps the
// larger across exec), and earlier tests leave this process large (under the
// sanitizer freed memory stays with it). A test that measures a run's memory
// therefore runs in a fresh copy of this program: true in that copy; here the
// copy is run, its failure fails this test, and the answer is false.
inline bool inFreshCopy() {
  if (std::getenv("KN_FRESH_COPY")) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // Made before the fork: between fork and exec the child may not allocate, as
  // another thread of this process may hold the allocator's lock.
  std::vector<std::string> envText{"KN_FRESH_COPY=1"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "KN_FRESH_COPY=", 14) != 0) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string name = "fresh-copy";
  char* argv[] = {name.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return false;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the measuring copy of this program failed (its output is above): status " << status;
  return false;
}

// Quoted-printable with LF line ends, as Exim keeps a message.
inline std::string decodeQuotedPrintable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < text.size()) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// The lines of `text` that contain `needle`.
inline std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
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

class AgentRun : public mailtest::CertificateSuite {
protected:
  static void SetUpTestSuite() {
    notifytest::startFramework();
    CertificateSuite::SetUpTestSuite();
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

  // `shutdownProgram`: the setting shutdown_program; empty: the fixture's recorder.
  void writeProductSettings(const std::string& engine, const std::string& mailTimeoutMs = "",
                            const std::string& shutdownProgram = "") {
    auto setting = [](const std::string& name, const std::string& value) {
      return "<string name=\"" + name + "\">" + value + "</string>";
    };
    std::string xml = "<resource>" + setting("storage_dir_name", "KestrionHome") + setting("demon_exe_name", engine) +
                      setting("common-config-file", "common.config") +
                      setting("notify_registry_settings", "Software\\Corvath\\KestrionNotifications") +
                      setting("demon_server_name", serverName) +
                      setting("shutdown_program",
                              shutdownProgram.empty() ? (root() / "shutdown.sh").string() : shutdownProgram) +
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
    std::string xml = "<config><notify><email address=\"" + mailAddress + "\" from=\"" + mailFrom +
                      "\" server=\"127.0.0.1\" server-port=\"" +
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
    std::vector<std::string> argv = launcher;
    argv.push_back(KN_NOTIFY_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto start = std::chrono::steady_clock::now();
    // fork, not posix_spawn: a child that shares this process's memory
    // until exec takes this process's high-water mark as its own peak; a
    // copy starts from what this process holds now.
    const pid_t pid = in >= 0 && errFd >= 0 ? ::fork() : -1;
    if (pid == 0) {
      if (::dup2(in, 0) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
      if (!hostName.empty()) {
        // A host of its own name: a UTS namespace, and a mount namespace
        // whose /etc/hosts is the test's (no name service is asked).
        auto fail = [](const char* step) {
          const char* text = strerror(errno);
          (void)!::write(2, step, strlen(step));
          (void)!::write(2, text, strlen(text));
          (void)!::write(2, "\n", 1);
          ::_exit(126);
        };
        if (::unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) fail("test host: unshare: ");
        if (::sethostname(hostName.data(), hostName.size()) != 0) fail("test host: sethostname: ");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("test host: private /: ");
        if (::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail("test host: /etc/hosts: ");
        if (!resolvConf.empty() && ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
          fail("test host: /etc/resolv.conf: ");
      }
      ::execve(raw[0], raw.data(), environ);
      ::_exit(127);
    }
    if (in >= 0) ::close(in);
    if (errFd >= 0) ::close(errFd);
    if (pid < 0) return r;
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
    r.cpuMs = usage.ru_utime.tv_sec * 1000 + usage.ru_utime.tv_usec / 1000 + usage.ru_stime.tv_sec * 1000 +
              usage.ru_stime.tv_usec / 1000;
    r.stderrText = readFile(err);
    return r;
  }

  // The program as runCaptured runs it, but in a private mount namespace
  // whose /dev/log is a datagram socket of this test: the lines the child
  // writes to the system log come back in `systemLog`. When the run did not
  // happen, `skip` says the host allows no private mount namespace (not root,
  // or namespaces refused), `failure` names the step of ours that failed.
  struct SystemLogRun {
    CapturedRun run;
    std::vector<std::string> systemLog;
    std::string skip;
    std::string failure;
  };
  SystemLogRun runWithSystemLog(std::vector<std::string> args, int limitMs = kRunLimitMs) {
    SystemLogRun r;
    if (::geteuid() != 0) {
      r.skip = "a private mount namespace needs root";
      return r;
    }
    // The socket that stands in for the system logger.
    const fs::path socketPath = root() / "log.sock";
    fs::remove(socketPath);
    int logger = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (logger < 0 || ::bind(logger, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      r.failure = std::string("cannot bind a datagram socket: ") + std::strerror(errno);
      if (logger >= 0) ::close(logger);
      return r;
    }
    // A /dev of the child's own (a tmpfs, where /dev/log can be made) with
    // every entry of the real one bound in its place. All is laid out here:
    // between fork and exec the child only makes system calls.
    const fs::path oldDev = root() / "old-dev";
    fs::create_directories(oldDev);
    struct Entry {
      std::string from, to, link;
      int kind;  // 0 file or device, 1 folder, 2 symbolic link
    };
    std::vector<Entry> entries;
    for (const auto& e : fs::directory_iterator("/dev")) {
      const std::string name = e.path().filename().string();
      if (name == "log") continue;
      Entry entry{(oldDev / name).string(), "/dev/" + name, "", 0};
      if (e.is_symlink()) entry.kind = 2, entry.link = fs::read_symlink(e.path()).string();
      else if (e.is_directory()) entry.kind = 1;
      entries.push_back(entry);
    }
    const fs::path err = root() / "stderr.txt";
    std::vector<std::string> argv = {KN_NOTIFY_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      r.failure = std::string("no pipe: ") + std::strerror(errno);
      ::close(logger);
      return r;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The failing step and its errno go back through the pipe.
      auto fail = [&](int step) {
        int what[2] = {step, errno};
        (void)!::write(report[1], what, sizeof what);
        ::_exit(127);
      };
      if (::unshare(CLONE_NEWNS) != 0) fail(1);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
      if (::mount("/dev", oldDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(3);
      if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) fail(4);
      for (const Entry& e : entries) {
        if (e.kind == 2) {
          if (::symlink(e.link.c_str(), e.to.c_str()) != 0) fail(5);
          continue;
        }
        if (e.kind == 1 ? ::mkdir(e.to.c_str(), 0755) != 0 : ::close(::open(e.to.c_str(), O_CREAT | O_WRONLY, 0600)) != 0)
          fail(6);
        if (::mount(e.from.c_str(), e.to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(7);
      }
      if (::close(::open("/dev/log", O_CREAT | O_WRONLY, 0666)) != 0 ||
          ::mount(socketPath.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        fail(8);
      const int in = ::open("/dev/null", O_RDONLY);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || errFd < 0 || ::dup2(in, 0) < 0 || ::dup2(errFd, 2) < 0) fail(9);
      ::execve(KN_NOTIFY_EXE, raw.data(), environ);
      fail(10);
    }
    ::close(report[1]);
    int what[2] = {0, 0};
    const ssize_t got = pid > 0 ? ::read(report[0], what, sizeof what) : -1;
    ::close(report[0]);
    if (pid < 0 || got == ssize_t(sizeof what)) {
      static const char* const kSteps[] = {"fork",  "unshare(CLONE_NEWNS)", "private propagation of /",
                                           "a bind mount of /dev", "a tmpfs on /dev", "a link in /dev",
                                           "an entry of /dev", "a bind mount in /dev", "/dev/log", "the standard files",
                                           "exec"};
      const std::string step = std::string(kSteps[pid < 0 ? 0 : what[0]]) + " failed: " +
                               std::strerror(pid < 0 ? errno : what[1]);
      // Up to the tmpfs on /dev it is the host that may refuse; past it, the
      // namespace is ours and a failing step is a fault of the run.
      if (pid > 0 && what[0] <= 4) r.skip = "no private mount namespace here: " + step;
      else r.failure = "no private /dev/log: " + step;
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      ::close(logger);
      return r;
    }
    // The lines are read while the child runs, so that it never waits on
    // a full socket.
    auto drain = [&] {
      char buffer[8192];
      for (ssize_t n; (n = ::recv(logger, buffer, sizeof buffer, 0)) > 0;) r.systemLog.emplace_back(buffer, size_t(n));
    };
    int status = 0;
    rusage usage{};
    for (;;) {
      drain();
      const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
      r.run.elapsedMs =
          long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      if (done == pid) {
        r.run.finished = true;
        r.run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r.run.elapsedMs > limitMs) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        break;
      }
      pollfd p{logger, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    drain();
    ::close(logger);
    r.run.peakKb = usage.ru_maxrss;
    r.run.stderrText = readFile(err);
    return r;
  }

  std::vector<std::string> mails() { return notifytest::receivedMessages(out()); }
  std::vector<std::string> envelopes() { return notifytest::receivedMessages(out(), ".env"); }

  notifytest::PrivateHome home;
  // What runCaptured starts the program through (setpriv ... -- to run it as
  // another user); empty: the program itself.
  std::vector<std::string> launcher;
  // The settings' encryption: "tls" (STARTTLS), "ssl", "none".
  std::string encryption = "tls";
  // The e-mail way's sender and recipients, as XML attribute text.
  std::string mailFrom = "agent@example.org";
  std::string mailAddress = "ops@example.org";
  // When set, runCaptured runs the program on a host of this name whose
  // /etc/hosts is `hostsFile` (needs root).
  std::string hostName;
  std::string hostsFile;
  // With hostName: when set, the host's /etc/resolv.conf is this file.
  std::string resolvConf;
  // The product setting demon_server_name (writeProductSettings).
  std::string serverName = "kn_e2e";
};

// A misbehaving SMTP server child (see hostile_smtp.py for the modes).
class HostileServer : public mailtest::PortServer {
public:
  // With `held`, the server appends there the milliseconds it held each
  // client, by its own clock (see hostile_smtp.py).
  explicit HostileServer(const std::string& mode, const fs::path& held = {})
      : PortServer({"/usr/bin/python3", VSO_SOURCE_DIR "/tests/agent/notify/hostile_smtp.py", mode, held.string()}),
        held_(held) {}
  // The times of the first `count` clients, once the server has them all.
  std::vector<long> heldMs(size_t count) const {
    std::vector<long> times;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    do {
      times.clear();
      std::istringstream lines(readFile(held_));
      for (long ms; lines >> ms;) times.push_back(ms);
    } while (times.size() < count && std::chrono::steady_clock::now() < until && ::poll(nullptr, 0, 20) == 0);
    return times;
  }

private:
  fs::path held_;
};

// A dovecot of the tests' own in the foreground, ended when this object goes.
class DovecotChild {
public:
  DovecotChild(const DovecotChild&) = delete;
  DovecotChild& operator=(const DovecotChild&) = delete;
  ~DovecotChild() {
    if (child_.Pid() > 0) {
      child_.Kill(SIGTERM);
      if (!child_.Wait(10000, nullptr)) child_.Kill(SIGKILL), child_.Wait(5000, nullptr);
    }
    for (int lock : portLocks_) ::close(lock);
  }
  std::string log() const { return readFile(dir_ / "dovecot.log"); }
  std::string failure;

protected:
  explicit DovecotChild(const fs::path& dir) : dir_(dir) {}
  // Ready when the service on `port` greets with a line starting `first`; bounded.
  void awaitGreeting(uint16_t port, char first, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (greets(port, first)) return;
      ::poll(nullptr, 0, 50);
    }
    failure = what + " did not greet within 20 s: " + log();
  }
  // Ports for the service to bind itself (dovecot cannot be told to take any
  // port and say which), held until this object goes: below the range the
  // kernel hands out for port 0 and for connections, so no other socket is
  // given one, and each taken by a lock file, so no other test's service is
  // given it either; one that something else holds is passed over.
  std::vector<uint16_t> reservePorts(size_t count) {
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    constexpr unsigned kSpan = 8192;
    if (low <= kSpan + 1024) low = kSpan + 1024 + 1;
    const fs::path locks = "/tmp/kn-test-ports";
    ::mkdir(locks.c_str(), 01777);
    ::chmod(locks.c_str(), 01777);
    std::vector<uint16_t> ports;
    const unsigned start = unsigned(::getpid()) * 7919u % kSpan;
    for (unsigned i = 0; i < kSpan && ports.size() < count; ++i) {
      const uint16_t candidate = uint16_t(low - kSpan + (start + i) % kSpan);
      const int lock = ::open((locks / std::to_string(candidate)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (lock < 0) continue;
      if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        continue;
      }
      // Free: a bind without SO_REUSEADDR meets no other socket on it.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(candidate);
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!free) {
        ::close(lock);
        continue;
      }
      portLocks_.push_back(lock);
      ports.push_back(candidate);
    }
    if (ports.size() < count) failure = "no free port below " + std::to_string(low) + " to listen on";
    return ports;
  }
  static bool greets(uint16_t port, char first) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p{fd, POLLIN, 0};
      char c = 0;
      ok = ::poll(&p, 1, 2000) > 0 && ::read(fd, &c, 1) == 1 && c == first;
    }
    ::close(fd);
    return ok;
  }
  fs::path dir_;
  platform::ChildProcess child_;
  std::vector<int> portLocks_;
};

// Debian's POP3 server with a configuration of its own: plaintext login on
// loopback, one passwd-file user, everything under `dir`; with a certificate
// and key it offers STLS and listens for POP3S on `pop3sPort` too. Stopped
// when this object goes. When it is not serving, `skip` says the host cannot run it
// (not root), `failure` what went wrong in starting it.
class DovecotServer : public DovecotChild {
public:
  DovecotServer(const fs::path& dir, const std::string& user, const std::string& password,
                const std::string& cert = "", const std::string& key = "")
      : DovecotChild(dir) {
    if (::geteuid() != 0) {
      skip = "dovecot's login processes need root to start as their own users";
      return;
    }
    // The server (dovecot-core) and its POP3 service (dovecot-pop3d) are
    // packages of their own.
    for (const char* program : {"/usr/sbin/dovecot", "/usr/lib/dovecot/pop3", "/usr/lib/dovecot/pop3-login"})
      if (::access(program, X_OK) != 0) {
        failure = std::string("dovecot-pop3d is not installed (no ") + program + "; tools/setup.sh installs it)";
        return;
      }
    fs::create_directories(dir / "home");
    // Its login and mail processes run as their own users.
    ::chmod(dir.parent_path().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "home").c_str(), 01777);
    const std::vector<uint16_t> ports = reservePorts(cert.empty() ? 1 : 2);
    if (!failure.empty()) return;
    port = ports[0];
    if (!cert.empty()) pop3sPort = ports[1];
    notifytest::writeFile(dir / "passwd", user + ":{PLAIN}" + password + "::::::\n", 0644);
    const std::string d = dir.string();
    notifytest::writeFile(dir / "dovecot.conf",
                          "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
                              "/state\nlog_path = " + d + "/dovecot.log\n" +
                              (cert.empty() ? std::string("ssl = no\n")
                                            : "ssl = yes\nssl_cert = <" + cert + "\nssl_key = <" + key + "\n") +
                              "disable_plaintext_auth = no\n"
                              "auth_failure_delay = 0\ndefault_internal_user = dovecot\n"
                              "default_internal_group = dovecot\ndefault_login_user = dovenull\n"
                              "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d +
                              "/passwd\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d +
                              "/home/%u\n}\nmail_location = maildir:~/Maildir\n"
                              "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
                              "    port = " + std::to_string(port) + "\n  }\n" +
                              (cert.empty() ? std::string()
                                            : "  inet_listener pop3s {\n    address = 127.0.0.1\n    port = " +
                                                  std::to_string(pop3sPort) + "\n    ssl = yes\n  }\n") +
                              "}\nservice anvil {\n  chroot =\n}\n",
                          0644);
    if (!child_.Start("/usr/sbin/dovecot", {"dovecot", "-F", "-c", (dir / "dovecot.conf").string()})) {
      failure = "dovecot did not start";
      return;
    }
    awaitGreeting(port, '+', "dovecot");
  }
  uint16_t port = 0;
  uint16_t pop3sPort = 0;
  std::string skip;
};

// Debian's submission service (dovecot-submissiond) as shipped, strict about
// RFC 5321 (no blank after "MAIL FROM:"), run unprivileged as uid 65534 with
// a configuration of its own under `dir`: one passwd-file user, SASL PLAIN
// and LOGIN, STARTTLS on `port` and TLS from the first byte on `sslPort`
// with the certificate and key given, relaying to 127.0.0.1:`relayPort`.
class DovecotSubmission : public DovecotChild {
public:
  DovecotSubmission(const fs::path& dir, uint16_t relayPort, const std::string& user, const std::string& password,
                    const std::string& cert, const std::string& key)
      : DovecotChild(dir) {
    for (const char* program : {"/usr/sbin/dovecot", "/usr/lib/dovecot/submission", "/usr/lib/dovecot/submission-login"})
      if (::access(program, X_OK) != 0) {
        failure = std::string("dovecot-submissiond is not installed (no ") + program + "; tools/setup.sh installs it)";
        return;
      }
    fs::create_directories(dir / "home");
    fs::copy_file(cert, dir / "cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(key, dir / "key.pem", fs::copy_options::overwrite_existing);
    const std::vector<uint16_t> ports = reservePorts(2);
    if (!failure.empty()) return;
    port = ports[0];
    sslPort = ports[1];
    notifytest::writeFile(dir / "passwd", user + ":{PLAIN}" + password + "::::::\n", 0644);
    const std::string d = dir.string();
    notifytest::writeFile(
        dir / "dovecot.conf",
        "protocols = submission\nlisten = 127.0.0.1\nbase_dir = " + d + "/run\nstate_dir = " + d +
            "/state\nlog_path = " + d + "/dovecot.log\nssl = yes\nssl_cert = <" + d + "/cert.pem\nssl_key = <" + d +
            "/key.pem\ndisable_plaintext_auth = no\nauth_mechanisms = plain login\nauth_failure_delay = 0\n"
            "default_internal_user = nobody\ndefault_internal_group = nogroup\ndefault_login_user = nobody\n"
            "hostname = submission.test\nmail_location = maildir:~/Maildir\n"
            "submission_relay_host = 127.0.0.1\nsubmission_relay_port = " + std::to_string(relayPort) + "\n"
            "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d + "/passwd\n}\n"
            "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d + "/home/%u\n}\n"
            "service submission-login {\n  chroot =\n  inet_listener submission {\n    address = 127.0.0.1\n    port = " +
            std::to_string(port) + "\n  }\n  inet_listener submissions {\n    address = 127.0.0.1\n    port = " +
            std::to_string(sslPort) + "\n    ssl = yes\n  }\n}\nservice anvil {\n  chroot =\n}\n",
        0644);
    // Everything of it belongs to the user it runs as.
    for (const auto& e : fs::recursive_directory_iterator(dir)) ::chown(e.path().c_str(), 65534, 65534);
    ::chown(dir.c_str(), 65534, 65534);
    ::chmod(dir.parent_path().c_str(), 0755);
    if (!child_.Start("/usr/bin/setpriv", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "/usr/sbin/dovecot", "-F", "-c", (dir / "dovecot.conf").string()})) {
      failure = "dovecot did not start";
      return;
    }
    awaitGreeting(port, '2', "dovecot's submission service");
  }
  uint16_t port = 0;
  uint16_t sslPort = 0;
};

inline std::string xmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

inline const char* kAllModes = "operation_complete=\"true\" operation_fail=\"true\" full_log=\"true\" operation_message=\"true\"";


} // namespace agentrun
