#pragma once
// The task-log runs of KestrionNotify: a stand-in engine leaves each log as
// the engine would, and the mail is taken by an SMTP server on loopback.
#include "AgentRunFixture.h"
#include "BinaryXmlWriter.h"
#include "../network/EximServer.h"
#include "support/OtherThreads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

namespace tasklogrun {

using namespace agentrun;
using mailtest::readFile;
namespace fs = std::filesystem;


// The engine puts the run's identifier in place of this.
inline const std::string kRunId = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
inline const std::string kOtherRun = "0F8FAD5B-D9CB-469F-A165-70867728950E";

inline std::string event(int n, const std::string& message) {
  return "  <event id=\"" + std::to_string(n) + "\" level=\"2\" time=\"1700000000\" message=\"" + message + "\"/>\n";
}

inline std::string textLog(int events, const std::string& more = "") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<task_log uuid=\"" + kRunId + "\">\n";
  for (int n = 1; n <= events; ++n) xml += event(n, "event " + std::to_string(n) + " done");
  return xml + more + "</task_log>\n";
}

inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Binary XML, version 1, as the engine writes it: names defined at first
// use, then referred to by number.
class BinaryLog : notifytest::BinaryXmlWriter {
public:
  BinaryLog() : BinaryXmlWriter(std::string("BXML\x01\x01", 6), 0) {}
  // The root with `events` events; `count` is the number of children the
  // root claims (the true one when negative).
  std::string build(int events, int count = -1) {
    name("task_log");
    bytes_ += char(1);
    name("uuid");
    text(kRunId);
    varint(uint32_t((count < 0 ? events : count) + 1));
    text("");
    for (int n = 1; n <= events; ++n) {
      name("event");
      bytes_ += char(4);
      attribute("id", std::to_string(n));
      attribute("level", "2");
      attribute("message", "e" + std::to_string(n) + " done");
      attribute("time", "1700000000");
      varint(1);
      text("");
      text("");
    }
    return bytes_;
  }

  // The root with two events, the first with one TString field of `value`.
  std::string buildWithField(const std::string& value) {
    name("task_log");
    bytes_ += char(1);
    attribute("uuid", kRunId);
    varint(3);
    text("");
    eventStart(1, "m", 2);
    name("field");
    bytes_ += char(2);
    attribute("name", "data");
    attribute("type", "TString");
    varint(1);
    text(value);
    text("");
    text("");
    eventStart(2, "after done", 1);
    text("");
    return bytes_;
  }

private:
  // An event's name, attributes, count of segments and first text.
  void eventStart(int n, const std::string& message, uint32_t segments) {
    name("event");
    bytes_ += char(4);
    attribute("id", std::to_string(n));
    attribute("level", "2");
    attribute("message", message);
    attribute("time", "1700000000");
    varint(segments);
    text("");
  }
  void text(const std::string& t) {
    varint(uint32_t(t.size()));
    bytes_ += t;
  }
  void attribute(const std::string& n, const std::string& value) {
    name(n);
    text(value);
  }
};

// The log made and written by a child, so that this process does not grow
// by it; its size in bytes (0 when the child failed). The child allocates
// without exec, so this process may have no other thread then.
inline long makeInChild(const std::function<std::string()>& make, const fs::path& to) {
  if (const int others = testsupport::OtherThreads(); others > 0) {
    ADD_FAILURE() << "a log is made in a forked child only while this process has one thread; it has " << others + 1;
    return 0;
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const std::string log = make();
    notifytest::writeFile(to, log);
    const long size = long(log.size());
    const bool ok = ::write(pipeFds[1], &size, sizeof size) == ssize_t(sizeof size);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipeFds[1]);
  long size = 0;
  if (pid < 0 || ::read(pipeFds[0], &size, sizeof size) != ssize_t(sizeof size)) size = 0;
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? size : 0;
}

class TaskLogRun : public AgentRun {
protected:
  void SetUp() override {
    AgentRun::SetUp();
    smtp = std::make_unique<mailtest::SmtpServer>("starttls", out(), certs->pem("good"), certs->key("good"),
                                                  "agent:s3cret");
    writeNotifySettings(smtp->port, kAllModes, auth());
  }

  // One run whose engine leaves `log` (cut after `cut` bytes when given)
  // with the file mode `mode`; the mail's body in `body`.
  CapturedRun runWithLog(const std::string& log, long long cut = -1, const std::string& mode = "600",
                         int limitMs = kRunLimitMs, const std::string& as = "") {
    notifytest::writeFile(root() / "prepared.log", log);
    return runWithPreparedLog(cut, mode, limitMs, as);
  }
  // `as`: "link" or "folder" in place of the log (see the stand-in engine).
  CapturedRun runWithPreparedLog(long long cut = -1, const std::string& mode = "600", int limitMs = kRunLimitMs,
                                 const std::string& as = "") {
    for (const auto& e : fs::directory_iterator(logs())) fs::remove_all(e.path());
    writeScript("signal\naccept timeout=20000\nlog-file file=" +
                (as == "link" ? std::string("/etc/shadow") : (root() / "prepared.log").string()) +
                (cut >= 0 ? " cut=" + std::to_string(cut) : std::string()) + " mode=" + mode +
                (as.empty() ? std::string() : " as=" + as) + "\nexit 0\n");
    CapturedRun r = runCaptured({backupTask()}, limitMs);
    ++mailsSeen;
    body.clear();
    if (mails().size() == mailsSeen) body = readFile(out() / (std::to_string(mailsSeen) + ".body"));
    return r;
  }
  fs::path logs() const { return home.storage() / "Logs"; }
  // The log's entry as the program names it, a link not followed.
  std::string entryPath() {
    for (const auto& e : fs::directory_iterator(logs())) return (fs::canonical(logs()) / e.path().filename()).string();
    return "";
  }
  // The log the engine wrote, as the program names it.
  std::string logPath() {
    for (const auto& e : fs::directory_iterator(logs())) return fs::canonical(e.path()).string();
    return "";
  }

  std::unique_ptr<mailtest::SmtpServer> smtp;
  size_t mailsSeen = 0;
  std::string body;
};

} // namespace tasklogrun
