#pragma once
// Runs a check in a fresh process of this test program, as an unprivileged
// user that may start no new threads, so that a thread start meets a real
// refusal of the system. A fresh process, not a fork: a fork of a process with
// threads may not start threads of its own under the thread sanitizer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace threadlimit {

constexpr const char* kChildVariable = "KN_THREAD_LIMIT_CHILD";
// The descriptor the child writes its report to: a filter that matches no
// test also exits with 0, so only the report says the check ran.
constexpr const char* kReportVariable = "KN_THREAD_LIMIT_REPORT_FD";

struct Outcome {
  int code = -1;     // the child's exit code: 0 the check held, 1 it did not
  std::string skip;  // why this host cannot run the check (then no code)
};

// In the child (started for the running test), drops to nobody, allows no new
// threads, reports "ran NAME CODE ERRNO" and exits with CODE: 0 when `check`
// holds, 1 when not, 2 when it cannot drop. In the parent, answers the child's
// outcome; a child that did not run exactly this test fails the test.
template <typename Check>
Outcome runUnderThreadLimit(Check check) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* child = std::getenv(kChildVariable); child && name == child) {
    const char* fdText = std::getenv(kReportVariable);
    const int reportFd = fdText ? std::atoi(fdText) : -1;
    auto report = [&](int code, int error) {
      const std::string line = "ran " + name + " " + std::to_string(code) + " " + std::to_string(error) + "\n";
      (void)!::write(reportFd, line.data(), line.size());
      _exit(code);
    };
    // Root ignores the limit: the child runs as nobody.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) report(2, errno);
    struct rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) report(2, errno);
    report(check() ? 0 : 1, 0);
  }
  Outcome outcome;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the child's report: " << std::strerror(errno);
    return outcome;
  }
  std::string filter = "--gtest_filter=" + name;
  std::string marker = std::string(kChildVariable) + "=" + name;
  std::string reportAt = std::string(kReportVariable) + "=" + std::to_string(pipeFds[1]);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(reportAt.data());
  env.push_back(nullptr);
  // The write end alone crosses into the child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], pipeFds[1]);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string said;
  if (spawned == 0) {
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buffer, size_t(n));
    }
  }
  ::close(pipeFds[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start the child: " << std::strerror(spawned);
    return outcome;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    ADD_FAILURE() << "the child for " << name << " did not exit (status " << status << ")";
    return outcome;
  }
  const int code = WEXITSTATUS(status);
  int reported = -1, error = 0;
  char ran[256] = {};
  if (std::sscanf(said.c_str(), "ran %255s %d %d\n", ran, &reported, &error) != 3 || name != ran ||
      said != "ran " + name + " " + std::to_string(reported) + " " + std::to_string(error) + "\n" || reported != code) {
    ADD_FAILURE() << "the child did not run exactly " << name << ": it exited with " << code << " and reported \""
                  << said << "\"";
    return outcome;
  }
  // An unprivileged parent cannot hand the child to nobody; an unmapped
  // user of a user namespace is the host's, too.
  if (code == 2 && (getuid() != 0 || error == EINVAL)) {
    outcome.skip = std::string("cannot drop to an unprivileged user: ") + std::strerror(error);
    return outcome;
  }
  if (code == 2) {
    ADD_FAILURE() << "the child cannot drop to nobody under root: " << std::strerror(error);
    return outcome;
  }
  outcome.code = code;
  return outcome;
}

} // namespace threadlimit
