/*
 * Answers ancestry questions by climbing from a process through its parents in /proc, next to
 * plain wrappers for the running process's and thread's ids.
 */
#include "platform/process/ProcessInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The parent of a process, from /proc/<pid>/stat (the field after the
// command name, which may hold blanks and parentheses); 0 when unknown.
pid_t parentOf(pid_t process) {
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t n;
  do n = ::read(fd, text, sizeof text - 1); while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // In "12 (a) b) S 7" the last ')' ends the name, so the parent read below is 7.
  const char* close = std::strrchr(text, ')');
  char state = 0;
  int parent = 0;
  if (!close || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

} // namespace

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool ProcessStartedBy(pid_t process, pid_t ancestor) {
  if (ancestor <= 0) return false;
  // A process counts as started by itself. The climb ends at process 1, at an unknown parent (0)
  // or after 64 steps.
  for (int depth = 0; depth < 64 && process > 0; ++depth) {
    if (process == ancestor) return true;
    if (process == 1) break;
    process = parentOf(process);
  }
  return false;
}

} // namespace platform
