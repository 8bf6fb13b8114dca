// Mailing a task log over STARTTLS with AUTH LOGIN to a local Exim, as
// whole processes on both sides: KestrionNotify (with an engine that only
// leaves this run's log behind) against msmtp sending the same message to
// the same server, for a 1 MB log and for a short one. Prints the ratios of
// the paired runs, and for the agent also without the end-of-data pause it
// keeps on purpose (2.0 s).
#include "EximServer.h"

#include "agent/notify/NotifyWay.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

namespace {

namespace fs = std::filesystem;

constexpr size_t kLargeBody = 1 << 20;
constexpr double kEndDataPauseSeconds = 2.0;

// A task log of about `size` bytes for the run `guid`: events of one line.
std::string makeLog(size_t size) {
  std::string log = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<task_log uuid=\"@GUID@\">\n";
  for (size_t line = 0; log.size() < size; ++line) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "  <event id=\"%zu\" level=\"2\" time=\"1700000000\" message=\"%06zu The quick brown fox jumps "
                  "over the lazy dog; backup log line.\"/>\n",
                  line, line);
    log += text;
  }
  return log + "</task_log>\n";
}

struct Setup {
  Setup() : dir("kn_bench_smtp") {
    ::chmod(dir.Path().c_str(), 0755);
    fs::create_directories(dir.Path() / "certs");
    ::chmod((dir.Path() / "certs").c_str(), 0755);
    certs = std::make_unique<mailtest::Certificates>(dir.Path() / "certs");
    ::chmod(certs->key("good").c_str(), 0644);
    setenv("SSL_CERT_FILE", certs->pem("ca").c_str(), 1);
    setenv("SSL_CERT_DIR", (dir.Path() / "none").c_str(), 1);
    setenv("VSO_REGISTRY_DIR", (dir.Path() / "machine").c_str(), 1);
    const fs::path eximDir = dir.Path() / "exim";
    exim = std::make_unique<mailtest::EximServer>(eximDir, mailtest::eximConfig(eximDir, *certs, true), false);
    msmtpConfig = (dir.Path() / "msmtprc").string();
    {
      std::ofstream rc(msmtpConfig);
      rc << "defaults\ntls on\ntls_starttls on\ntls_trust_file " << certs->pem("ca") << "\n"
         << "account default\nhost 127.0.0.1\nport " << exim->port << "\nfrom agent@example.org\n"
         << "auth login\nuser agent\npassword s3cret\ndomain bench.local\n";
    }
    ::chmod(msmtpConfig.c_str(), 0600);
    // What the agent mails: its text rendering of the log, given to msmtp
    // as the same message.
    largeLog = makeLog(kLargeBody);
    smallLog = makeLog(200);
    agentSetup();
    std::ofstream(largeLogFile) << largeLog;
    std::ofstream(smallLogFile) << smallLog;
    largeMessage = writeMessage("large.eml", renderedBody(largeLog));
    smallMessage = writeMessage("small.eml", renderedBody(smallLog));
  }

  // A private home, the agent's archive (settings and catalogue), its mail
  // settings and an engine script that copies the log named by LOG_SOURCE,
  // with this run's identifier in its second line: scaffolding kept as cheap
  // as a shell can make it, so that the agent's own time shows.
  void agentSetup() {
    const fs::path home = dir.Path() / "home";
    const fs::path archive = dir.Path() / "archive";
    fs::create_directories(archive);
    fs::create_directories(home / "data" / "Corvath" / "KestrionHome" / "Logs");
    fs::create_directories(dir.Path() / "run");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("VSO_COMMON_DATA_DIR", (home / "common").c_str(), 1);
    setenv("KN_ARCHIVE_DIR", archive.c_str(), 1);
    setenv("VSO_ENGINE_RUNTIME_DIR", (dir.Path() / "run").c_str(), 1);
    logs = home / "data" / "Corvath" / "KestrionHome" / "Logs";
    const fs::path engine = dir.Path() / "engine.sh";
    std::ofstream(engine) << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in /process_guid:*) g=${a#/process_guid:};; esac; done\n"
                          << "exec sed \"2s/@GUID@/$g/\" \"$LOG_SOURCE\" > \"" << logs.string() << "/$g.xml\"\n";
    ::chmod(engine.c_str(), 0700);
    auto setting = [](const std::string& name, const std::string& value) {
      return "<string name=\"" + name + "\">" + value + "</string>";
    };
    std::ofstream(dir.Path() / "settings.xml")
        << "<resource>" << setting("storage_dir_name", "KestrionHome") << setting("demon_exe_name", engine.string())
        << setting("common-config-file", "common.config")
        << setting("notify_registry_settings", "Software\\Corvath\\KestrionNotifications")
        << setting("demon_server_name", "kn_bench") << "</resource>";
    mailtest::run(KN_MAKE_SETTINGS " " + (dir.Path() / "settings.xml").string() + " " + (archive / "kn_notify.xml").string() +
                  " " + (archive / "kn_notify.settings").string());
    mailtest::run("/usr/bin/python3 " VSO_SOURCE_DIR "/agent/core/catalogue/make_catalogue.py " VSO_SOURCE_DIR
                  "/agent/core/catalogue/texts.tsv " + (archive / "kn_notify.msg").string());
    std::ofstream(home / "data" / "Corvath" / "KestrionHome" / "common.config")
        << "<config><notify><email address=\"a@example.org\" from=\"agent@example.org\" server=\"127.0.0.1\" "
        << "server-port=\"" << exim->port << "\" encryption-type=\"tls\" long_format=\"1\" user=\"agent\" password=\""
        << Kestrion::encodeStoredPassword("s3cret") << "\"><notify_mode operation_complete=\"true\" "
        << "operation_fail=\"true\" full_log=\"true\" operation_message=\"false\"/></email></notify></config>";
    ::chmod((home / "data" / "Corvath" / "KestrionHome" / "common.config").c_str(), 0600);
    largeLogFile = (dir.Path() / "large.xml").string();
    smallLogFile = (dir.Path() / "small.xml").string();
  }

  // About the body the agent sends for the log: one row per event.
  static std::string renderedBody(const std::string& log) {
    std::string body = "Task completed successfully.\nDescription : \n\n";
    for (size_t at = log.find("message=\""); at != std::string::npos; at = log.find("message=\"", at + 1)) {
      const size_t end = log.find('"', at + 9);
      body += "1    Information    11/14/2023 10:13:20 PM    " + log.substr(at + 9, end - at - 9) + "\n";
    }
    return body;
  }
  // The message msmtp sends: the header lines the agent writes, then the body.
  std::string writeMessage(const std::string& name, const std::string& body) {
    const std::string path = (dir.Path() / name).string();
    std::ofstream(path) << "From: <agent@example.org>\nSubject: Backup done\n"
                        << "Date: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: <bench@example.org>\n"
                        << "To: <a@example.org>\nMime-Version: 1.0\nContent-Type: text/plain;\n charset=\"utf-8\"\n"
                        << "Content-Transfer-Encoding: 8bit\n\n"
                        << body;
    return path;
  }

  testsupport::TempDir dir;
  std::unique_ptr<mailtest::Certificates> certs;
  std::unique_ptr<mailtest::EximServer> exim;
  std::string msmtpConfig, largeLog, smallLog, largeMessage, smallMessage, largeLogFile, smallLogFile;
  fs::path logs;
};

Setup& setup() {
  static Setup s;
  return s;
}

bool runProcess(const std::vector<std::string>& args, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One whole run of the agent: engine, log, mail; the run's log removed after.
// Both sides check alike that a message was queued: by counting the queue's
// files, not reading them, which would grow with every run.
bool sendWithAgent(const std::string& logFile) {
  Setup& s = setup();
  setenv("LOG_SOURCE", logFile.c_str(), 1);
  const size_t before = s.exim->queuedCount();
  bool ok = runProcess({KN_NOTIFY_EXE}, "/dev/null");
  for (const auto& e : fs::directory_iterator(s.logs)) fs::remove(e.path());
  return ok && s.exim->queuedCount() > before;
}

bool sendWithMsmtp(const std::string& messageFile) {
  Setup& s = setup();
  const size_t before = s.exim->queuedCount();
  bool ok = runProcess({"/usr/bin/msmtp", "-C", s.msmtpConfig, "-a", "default", "a@example.org"}, messageFile);
  return ok && s.exim->queuedCount() > before;
}

void BM_AgentStartTls1MB(benchmark::State& state) {
  for (auto _ : state)
    if (!sendWithAgent(setup().largeLogFile)) state.SkipWithError("agent send failed");
}

void BM_MsmtpStartTls1MB(benchmark::State& state) {
  for (auto _ : state)
    if (!sendWithMsmtp(setup().largeMessage)) state.SkipWithError("msmtp send failed");
}

void BM_AgentStartTlsShort(benchmark::State& state) {
  for (auto _ : state)
    if (!sendWithAgent(setup().smallLogFile)) state.SkipWithError("agent send failed");
}

void BM_MsmtpStartTlsShort(benchmark::State& state) {
  for (auto _ : state)
    if (!sendWithMsmtp(setup().smallMessage)) state.SkipWithError("msmtp send failed");
}

BENCHMARK(BM_AgentStartTls1MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MsmtpStartTls1MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_AgentStartTlsShort)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MsmtpStartTlsShort)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Pairs each agent run with the msmtp run of the same name past the prefix
// (the same repetition or the same aggregate), never with another one.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      const std::string key = name + "#" + std::to_string(r.repetition_index);
      times_[key] = r.GetAdjustedRealTime();
      order_.push_back(key);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const std::string& key : order_) {
      if (key.rfind("BM_Agent", 0) != 0) continue;
      const std::string other = "BM_Msmtp" + key.substr(8);
      auto found = times_.find(other);
      if (found == times_.end() || found->second <= 0) continue;
      const double agent = times_[key];
      // Times are in milliseconds (the benchmarks' unit).
      std::printf("%s / %s = %.2f; without the %.1f s end-of-data pause %.2f\n", key.c_str(), other.c_str(),
                  agent / found->second, kEndDataPauseSeconds, (agent - kEndDataPauseSeconds * 1000.0) / found->second);
    }
  }

private:
  std::map<std::string, double> times_;
  std::vector<std::string> order_;
};

} // namespace

// With --serve=FILE: sets everything up, writes to FILE a shell script that
// sets the environment and defines the two commands (agent_large,
// msmtp_large, agent_short, msmtp_short), then serves the mail until its
// standard input closes, so both sides can be timed or traced from outside.
int serve(const std::string& file) {
  Setup& s = setup();
  std::ofstream out(file);
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "VSO_REGISTRY_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "VSO_COMMON_DATA_DIR", "KN_ARCHIVE_DIR", "VSO_ENGINE_RUNTIME_DIR"})
    out << "export " << name << "='" << getenv(name) << "'\n";
  out << "logs='" << s.logs.string() << "'\n"
      << "agent_large() { LOG_SOURCE='" << s.largeLogFile << "' " << KN_NOTIFY_EXE << " </dev/null; rm -f \"$logs\"/*; }\n"
      << "agent_short() { LOG_SOURCE='" << s.smallLogFile << "' " << KN_NOTIFY_EXE << " </dev/null; rm -f \"$logs\"/*; }\n"
      << "msmtp_large() { /usr/bin/msmtp -C '" << s.msmtpConfig << "' -a default a@example.org <'" << s.largeMessage
      << "'; }\n"
      << "msmtp_short() { /usr/bin/msmtp -C '" << s.msmtpConfig << "' -a default a@example.org <'" << s.smallMessage
      << "'; }\n";
  out.close();
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]).rfind("--serve=", 0) == 0) return serve(argv[1] + 8);
  benchmark::Initialize(&argc, argv);
  // Certificates, Exim and the logs are made before any clock runs: made
  // lazily they were timed as part of the first benchmark, the agent's.
  setup();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
