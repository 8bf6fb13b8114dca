#pragma once
// Runs a check in a fresh process of this test program, as an unprivileged
// user that may start no new threads, so that a thread start meets a real
// refusal of the system. A fresh process, not a fork: a fork of a process with
// threads may not start threads of its own under the thread sanitizer.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace threadlimit {

constexpr const char* kChildVariable = "KN_THREAD_LIMIT_CHILD";

// In the child (started for the running test), drops to nobody, allows no new
// threads and exits with 0 when `check` holds, 1 when not, 2 when it cannot drop.
// In the parent, returns the child's exit code, or -1 when it did not exit.
template <typename Check>
int runUnderThreadLimit(Check check) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* child = std::getenv(kChildVariable); child && name == child) {
    // Root ignores the limit: the child runs as nobody.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    struct rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  std::string filter = "--gtest_filter=" + name;
  std::string marker = std::string(kChildVariable) + "=" + name;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

} // namespace threadlimit
