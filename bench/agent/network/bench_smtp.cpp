// Sending mail over STARTTLS with AUTH LOGIN to a local Exim: the agent's
// SMTP session against msmtp sending the same message to the same server,
// for a 1 MB body and for 100 small messages in a row. Prints the ratios.
#include "EximServer.h"

#include "agent/network/SMTPSession.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

namespace {

namespace fs = std::filesystem;

constexpr size_t kLargeBody = 1 << 20;

std::string makeBody(size_t size) {
  std::string body;
  body.reserve(size + 80);
  for (size_t line = 0; body.size() < size; ++line) {
    char text[96];
    std::snprintf(text, sizeof text, "%06zu The quick brown fox jumps over the lazy dog; backup log line text.\n", line);
    body += text;
  }
  body.resize(size - 1);
  body += '\n';
  return body;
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
    largeBody = makeBody(kLargeBody);
    smallBody = "Task finished.\nNo errors.\n";
    largeMessage = writeMessage("large.eml", largeBody);
    smallMessage = writeMessage("small.eml", smallBody);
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
  std::string msmtpConfig, largeBody, smallBody, largeMessage, smallMessage;
};

Setup& setup() {
  static Setup s;
  return s;
}

bool sendWithAgent(const std::string& body) {
  Setup& s = setup();
  SMTPSession session;
  session.setEndDataPause(0);
  session.setReplyTimeout(30000);
  session.setSenderAndSubject("<agent@example.org>", "Backup done");
  session.addRecipient(Smtp::RecipientTo, "<a@example.org>");
  session.addPart(nullptr, "text", "plain", Transfer8Bit, "utf-8", nullptr);
  if (session.connect("127.0.0.1", s.exim->port, Smtp::EncryptionStartTls) != 0) return false;
  if (session.authLogin("agent", "s3cret") != 0 || session.sendEnvelope() != 0 || session.sendHeaders() != 0 ||
      session.writeHeader() != 0)
    return false;
  // Chunks as a caller reading a log file hands them over.
  for (size_t at = 0; at < body.size(); at += 65536)
    if (session.sendBodyData(body.data() + at, uint32_t(std::min<size_t>(65536, body.size() - at))) != 0)
      return false;
  return session.endData() == 0 && session.quit() == 0;
}

bool sendWithMsmtp(const std::string& messageFile) {
  Setup& s = setup();
  std::vector<std::string> args = {"/usr/bin/msmtp", "-C", s.msmtpConfig, "-a", "default", "a@example.org"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, messageFile.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_AgentStartTls1MB(benchmark::State& state) {
  for (auto _ : state)
    if (!sendWithAgent(setup().largeBody)) state.SkipWithError("agent send failed");
  state.SetBytesProcessed(int64_t(state.iterations() * kLargeBody));
}

void BM_MsmtpStartTls1MB(benchmark::State& state) {
  for (auto _ : state)
    if (!sendWithMsmtp(setup().largeMessage)) state.SkipWithError("msmtp send failed");
  state.SetBytesProcessed(int64_t(state.iterations() * kLargeBody));
}

void BM_Agent100Messages(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < 100; ++i)
      if (!sendWithAgent(setup().smallBody)) state.SkipWithError("agent send failed");
}

void BM_Msmtp100Messages(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < 100; ++i)
      if (!sendWithMsmtp(setup().smallMessage)) state.SkipWithError("msmtp send failed");
}

BENCHMARK(BM_AgentStartTls1MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_MsmtpStartTls1MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Agent100Messages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Msmtp100Messages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      for (const auto& [name, time] : times_)
        if (name.rfind(a, 0) == 0)
          for (const auto& [other, base] : times_)
            if (other.rfind(b, 0) == 0 && base > 0) std::printf("%s / %s = %.2f\n", a, b, time / base);
    };
    ratio("BM_AgentStartTls1MB", "BM_MsmtpStartTls1MB");
    ratio("BM_Agent100Messages", "BM_Msmtp100Messages");
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
