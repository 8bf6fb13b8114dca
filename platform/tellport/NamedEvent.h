#pragma once
// A named, machine-wide, manual-reset event: a file in the engine runtime
// directory. The file existing (owned by this user) is the set state; reset
// removes it. Waiters watch the directory with inotify and can be woken by a
// cancel event of their own. A "Global\" prefix of the name selects the same
// directory (there is one runtime directory per user).
#include <cstdint>
#include <string>

namespace platform {

// The file of an event name; empty for a name that is not a plain file name,
// or whose path is too long (errno says which, as EndpointSocketPath's).
std::string NamedEventPath(const std::string& name);
// Empty when the event's path fits; else why not (EndpointPathProblem).
std::string NamedEventPathProblem(const std::string& name);
// Sets the event: creates its file with mode 0600 (kept when it exists).
bool SetNamedEvent(const std::string& name);
bool ResetNamedEvent(const std::string& name);
// True when set: the file exists, is a regular file, and belongs to this user.
bool NamedEventIsSet(const std::string& name);

// One waiter on a named event with its own cancel (auto-reset: a cancel
// given before the wait begins is kept and ends the next wait).
class NamedEventWaiter {
public:
  explicit NamedEventWaiter(std::string name);
  NamedEventWaiter(const NamedEventWaiter&) = delete;
  NamedEventWaiter& operator=(const NamedEventWaiter&) = delete;
  ~NamedEventWaiter();

  bool valid() const { return cancelFd_ >= 0; }
  enum class Result { Signalled, Cancelled, Failed };
  // Waits without a time-out (timeoutMs < 0) or up to the time (then Failed).
  Result wait(int timeoutMs = -1);
  // Waits for any change in the event's directory (a file or socket made,
  // changed or moved there), whether the event is set or not: for a caller
  // whose event was left set and who waits for what comes next. Signalled
  // on a change, Failed when the time ran out.
  Result waitForChange(int timeoutMs);
  void cancel();

private:
  Result waitOn(int timeoutMs, bool anyChange);

  std::string name_;
  int cancelFd_ = -1;
  // Why the cancel event could not be made (errno).
  int cancelError_ = 0;
};

} // namespace platform
