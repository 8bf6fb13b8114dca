#pragma once
// Helpers of the agent tests: the framework started once with the build's
// catalogue, a private registry and storage folder, a POP3 server child and
// the captured trace.
#include "../network/MailTestSupport.h"
#include "support/FifoPartnerWait.h"
#include "support/TempDir.h"

#include "agent/core/Startup.h"
#include "agent/core/Trace.h"
#include "agent/text/TextFormats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace notifytest {

inline void startFramework() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("KN_ARCHIVE_DIR", VSO_BINARY_DIR "/bin", 1);
    if (!Processor::startup()) throw std::runtime_error("agent start-up failed");
    Processor::initTextFormats();
  });
}

// Trace lines written while the object lives.
class TraceCapture {
public:
  TraceCapture() {
    std::lock_guard g(lock());
    lines().clear();
    Processor::setTraceThreshold(1);
    Processor::setTraceSink(&TraceCapture::sink);
  }
  ~TraceCapture() { Processor::setTraceSink(nullptr); }
  std::string text() const {
    std::lock_guard g(lock());
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }

private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(const char* line, size_t length) {
    std::lock_guard g(lock());
    lines().emplace_back(line, length);
  }
};

// A home of its own: data (storage folders), config and registry folders.
struct PrivateHome {
  PrivateHome() {
    setenv("XDG_DATA_HOME", (dir.Path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.Path() / "config").c_str(), 1);
    setenv("VSO_REGISTRY_DIR", (dir.Path() / "machine").c_str(), 1);
    setenv("VSO_CERTIFICATE_DIR", (dir.Path() / "machine" / "certificates").c_str(), 1);
    setenv("VSO_COMMON_DATA_DIR", (dir.Path() / "common").c_str(), 1);
  }
  std::filesystem::path storage() const { return dir.Path() / "data" / "Corvath" / "KestrionHome"; }
  std::filesystem::path path() const { return dir.Path(); }
  testsupport::TempDir dir{"kn_notify"};
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// The POP3 server script as a child; stops when this object goes.
class Pop3Server {
public:
  // `cert` and `key` for the modes that speak TLS (stls, pop3s).
  Pop3Server(const std::string& mode, const std::filesystem::path& outdir, const std::string& cert = "",
             const std::string& key = "")
      : outdir_(outdir) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = VSO_SOURCE_DIR "/tests/agent/notify/pop3_server.py";
    std::string dir = outdir.string();
    std::string python = "/usr/bin/python3";
    std::string certArg = cert, keyArg = key;
    char* argv[] = {python.data(), script.data(), const_cast<char*>(mode.c_str()), dir.data(),
                    cert.empty() ? nullptr : certArg.data(), keyArg.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = uint16_t(std::atoi(line.c_str()));
    if (port == 0) throw std::runtime_error("POP3 server did not start");
  }
  ~Pop3Server() {
    ::close(stdin_);
    int status;
    if (waitpid(pid_, &status, 0) != pid_) kill(pid_, SIGKILL);
  }
  std::string transcript() const { return mailtest::readFile(outdir_ / "pop.log"); }
  uint16_t port = 0;

private:
  std::filesystem::path outdir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Lets go of an open that waits for a FIFO's reader: when the watch is not
// stopped within the delay, it opens the FIFO for reading (and holds it
// until it goes, so that a writer gets no SIGPIPE), and the test that should
// never have waited there fails (stop() answers true) instead of hanging.
class FifoReaderWatchdog {
public:
  FifoReaderWatchdog(std::string path, std::chrono::milliseconds delay)
      : path_(std::move(path)), thread_([this, delay] { watch(delay); }) {}
  ~FifoReaderWatchdog() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReaderWatchdog(const FifoReaderWatchdog&) = delete;
  FifoReaderWatchdog& operator=(const FifoReaderWatchdog&) = delete;
  // Ends the watch; true when the delay ran out first and a waiting open had
  // to be let go.
  bool stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return released_;
  }

private:
  // Past the delay, an open is let go only once this process or one it
  // started is seen waiting for a FIFO's partner: a run slow to end is no
  // open that waits.
  void watch(std::chrono::milliseconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!done_) {
      if (std::chrono::steady_clock::now() >= deadline && testsupport::OursWaitsOnAFifo()) {
        released_ = true;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string path_;
  std::atomic<bool> done_{false};
  std::atomic<bool> released_{false};
  int fd_ = -1;
  std::thread thread_;
};

// The messages an SMTP server child wrote, in order.
inline std::vector<std::string> receivedMessages(const std::filesystem::path& out, const char* ext = ".eml") {
  std::vector<std::string> all;
  for (int n = 1; std::filesystem::exists(out / (std::to_string(n) + ".env")); ++n)
    all.push_back(mailtest::readFile(out / (std::to_string(n) + ext)));
  return all;
}

} // namespace notifytest
