/*
 * Keeps an event's state in the file system, so setters, resetters and waiters in different
 * processes need share nothing but a path. Paths follow the endpoint rules of Tellport, so an
 * event and a socket of one name compete for the same directory entry. A waiter polls two
 * descriptors at once: an inotify watch made for each wait, and an eventfd that lives as long as
 * the waiter and so carries a cancel from one wait to the next.
 */
#include "platform/tellport/NamedEvent.h"

#include "platform/tellport/Tellport.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Cuts only this exact prefix: "Global\Ready" becomes "Ready", while a bare "Global\" becomes
// empty and yields no path.
std::string baseName(const std::string& name) {
  static const std::string global = "Global\\";
  if (name.compare(0, global.size(), global) == 0) return name.substr(global.size());
  return name;
}

} // namespace

std::string NamedEventPath(const std::string& name) { return EndpointSocketPath(baseName(name)); }

std::string NamedEventPathProblem(const std::string& name) { return EndpointPathProblem(baseName(name)); }

bool SetNamedEvent(const std::string& name) {
  std::string path = NamedEventPath(name);
  if (path.empty() || !PrepareEngineRuntimeDir(nullptr)) return false;
  // Without O_EXCL, setting an event twice succeeds; O_NOFOLLOW makes a symbolic link at this name
  // fail. Closing the write descriptor raises IN_CLOSE_WRITE, so waitForChange wakes even if the
  // file already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

bool ResetNamedEvent(const std::string& name) {
  std::string path = NamedEventPath(name);
  if (path.empty()) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool NamedEventIsSet(const std::string& name) {
  std::string path = NamedEventPath(name);
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  // A file planted by another user does not count.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

NamedEventWaiter::NamedEventWaiter(std::string name) : name_(std::move(name)) {
  cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd_ < 0) cancelError_ = errno;
}

NamedEventWaiter::~NamedEventWaiter() {
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

void NamedEventWaiter::cancel() {
  if (cancelFd_ < 0) return;
  // The eventfd adds these up and one read takes the sum: three cancels before a wait end one
  // wait, not three.
  uint64_t one = 1;
  ssize_t r = ::write(cancelFd_, &one, sizeof one);
  (void)r;
}

NamedEventWaiter::Result NamedEventWaiter::wait(int timeoutMs) { return waitOn(timeoutMs, false); }

NamedEventWaiter::Result NamedEventWaiter::waitForChange(int timeoutMs) { return waitOn(timeoutMs, true); }

NamedEventWaiter::Result NamedEventWaiter::waitOn(int timeoutMs, bool anyChange) {
  // Every failure leaves its errno, for the line that says why.
  if (cancelFd_ < 0) {
    errno = cancelError_;
    return Result::Failed;
  }
  if (NamedEventPath(name_).empty()) return Result::Failed;
  std::string dir;
  if (!PrepareEngineRuntimeDir(&dir)) return Result::Failed;
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Result::Failed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  if (::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) < 0)
    return Result::Failed;
  // Reading resets the counter to zero; with no cancel pending the non-blocking read fails and
  // this gives false.
  auto takeCancel = [&] {
    uint64_t v = 0;
    return ::read(cancelFd_, &v, sizeof v) == ssize_t(sizeof v);
  };
  // The watch is in place before the first look, so no setting is missed.
  if (takeCancel()) return Result::Cancelled;
  if (!anyChange && NamedEventIsSet(name_)) return Result::Signalled;
  for (;;) {
    pollfd fds[2] = {{cancelFd_, POLLIN, 0}, {in, POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Result::Failed;
    if ((fds[0].revents & POLLIN) && takeCancel()) return Result::Cancelled;
    if (fds[1].revents & POLLIN) {
      char buffer[4096];
      // Empties the queue, or the next poll would return at once. The events' contents don't
      // matter, because the file itself is the state.
      while (::read(in, buffer, sizeof buffer) > 0) {
      }
      if (anyChange || NamedEventIsSet(name_)) return Result::Signalled;
    }
  }
}

} // namespace platform
