#pragma once
// One inotify instance for every folder watch of the process: the user's
// limit on instances is small (128 by default), the limit on watches large.
// A watch reports to a sink, which makes its eventfd readable and, when
// asked to, keeps the events themselves. A watched folder that goes away is
// reported (IN_DELETE_SELF) and watched again when it comes back (reported
// as IN_CREATE | IN_ISDIR with an empty name); a lost queue is reported to
// every sink as IN_Q_OVERFLOW ("everything may have changed").
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Processor {

struct change_event {
  uint64_t watch = 0;
  uint32_t mask = 0;  // inotify's bits
  std::string name;   // the entry's name in the folder, empty for the folder itself
};

class change_sink {
public:
  // `keepEvents`: take() answers the events; otherwise only readability counts.
  explicit change_sink(bool keepEvents);
  ~change_sink();
  change_sink(const change_sink&) = delete;
  change_sink& operator=(const change_sink&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Readable while something waits.
  int fd() const { return fd_; }
  // The events kept since the last call; readability ends with it.
  std::vector<change_event> take();
  // Keeps `e` (when asked to) and makes the descriptor readable.
  void post(change_event e);

  // Events kept per watch until taken: the kernel's own default queue
  // (max_queued_events). Past it the watch's events become one IN_Q_OVERFLOW,
  // so a reader that never comes costs bounded memory.
  static constexpr size_t kMaxKeptEvents = 16384;

private:
  std::mutex lock_;
  std::vector<change_event> events_;
  std::map<uint64_t, size_t> kept_;  // per watch, since the last take()
  std::set<uint64_t> overflowed_;
  bool keep_;
  int fd_ = -1;
};

// Adds a watch of the folder `path` reporting to `sink`; answers its number,
// or 0 with errno set.
uint64_t change_watch_add(const std::string& path, uint32_t mask, std::shared_ptr<change_sink> sink);
void change_watch_remove(uint64_t watch);

// A change handle is the descriptor of a sink of its own with one watch:
// readable after a change, until reset. Answers -1 with errno set.
int change_handle_open(const std::string& path, uint32_t mask);
// Makes the handle unreadable again; changes after the last readability are kept.
void change_handle_reset(int handle);
void change_handle_close(int handle);

// Hands every event the kernel has queued so far to its sinks, on the
// calling thread (so a waiter knows what happened before the call is seen).
void change_hub_sync();

// The number of inotify instances the hub holds (tests): 0 or 1.
int change_hub_instances();

} // namespace Processor
