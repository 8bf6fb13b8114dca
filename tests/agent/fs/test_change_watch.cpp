// Change watching of real folders: one delivery per arming, re-arming,
// replacing and removing registrations, blocks of 63 with a thread each.
#include "agent/fs/ChangeHub.h"
#include "agent/fs/ChangeWatch.h"
#include "agent/fs/NtDirectory.h"
#include "platform/drivemap/DriveMap.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Processor;
namespace fs = std::filesystem;

namespace {

// Counts deliveries; optionally re-arms or removes the watch from inside.
class Counter : public i_dir::notification {
public:
  enum Action { kNothing, kRearm, kRemove };
  explicit Counter(Action a = kNothing) : action_(a) {}
  void changed(i_dir* dir) override {
    std::string path;
    for (const char16_t* p = dir->path(); *p; ++p) path += char(*p);
    if (action_ == kRearm) dir->rearm_notification();
    if (action_ == kRemove) dir->set_notification(nullptr);
    std::lock_guard<std::mutex> lock(m_);
    paths_.push_back(path);
    cv_.notify_all();
  }
  // Waits (bounded) until `n` deliveries arrived; answers the count.
  size_t waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, limit, [&] { return paths_.size() >= n; });
    return paths_.size();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_);
    return paths_.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> lock(m_);
    return paths_.empty() ? std::string() : paths_.back();
  }

private:
  Action action_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

// A callback that is still returning ends its watcher itself: wait (bounded) for that.
int threadsAfterSettling() {
  for (int i = 0; i < 1000 && watch_thread_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return watch_thread_count();
}

class WatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Made before any watch, so settle() changes nothing in the root.
    fs::create_directories(dir_.Path() / "marker");
    setenv("KN_DRIVE_MAP", ("C:=" + dir_.Path().string()).c_str(), 1);
    platform::ReloadDriveMap();
  }
  void TearDown() override {
    EXPECT_EQ(threadsAfterSettling(), 0) << "every registration was removed";
    unsetenv("KN_DRIVE_MAP");
    platform::ReloadDriveMap();
  }
  void touch(const std::string& name) { std::ofstream(dir_.Path() / name) << "x"; }
  // A change that a later, unwatched marker proves has been seen: the marker
  // folder's own watch fires after the event in question was queued.
  void settle() {
    winnt_dir marker(u"C:\\marker\\");
    auto* n = new Counter();
    marker.set_notification(n);
    std::ofstream(dir_.Path() / "marker" / "m") << "x";
    n->waitFor(1);
    marker.set_notification(nullptr);
    n->release();
  }
  testsupport::TempDir dir_{"kn_fs_watch"};
};

TEST_F(WatchTest, FiresOnceAndKeepsLaterChangesForTheRearm) {
  winnt_dir d(u"C:\\");
  auto* n = new Counter();
  d.set_notification(n);
  ASSERT_TRUE(d.succeeded());
  ASSERT_NE(d.watch_number(), 0u);
  touch("first");
  ASSERT_EQ(n->waitFor(1), 1u);
  EXPECT_EQ(n->last(), "C:\\") << "a fresh directory of the same folder";
  touch("second");
  settle();
  EXPECT_EQ(n->count(), 1u) << "disarmed after one delivery";
  d.rearm_notification();
  EXPECT_EQ(n->waitFor(2), 2u) << "the change made while disarmed is delivered at the re-arm";
  d.rearm_notification();
  settle();
  EXPECT_EQ(n->count(), 2u) << "a re-arm with no change since delivers nothing";
  touch("third");
  EXPECT_EQ(n->waitFor(3), 3u);
  d.set_notification(nullptr);
  EXPECT_EQ(d.watch_number(), 0u);
  n->release();
}

TEST_F(WatchTest, AFolderThatGoesAwayIsReportedAndWatchedAgainWhenBack) {
  fs::create_directory(dir_.Path() / "w");
  winnt_dir d(u"C:\\w\\");
  auto* n = new Counter(Counter::kRearm);
  d.set_notification(n);
  ASSERT_TRUE(d.succeeded());
  fs::remove_all(dir_.Path() / "w");
  ASSERT_GE(n->waitFor(1), 1u) << "the removal reaches the watcher";
  fs::create_directory(dir_.Path() / "w");
  size_t back = n->waitFor(n->count() + 1);
  EXPECT_GE(back, 2u) << "the folder's return is reported";
  std::ofstream(dir_.Path() / "w" / "after") << "x";
  EXPECT_GT(n->waitFor(back + 1), back) << "changes after the return are reported";
  EXPECT_EQ(n->last(), "C:\\w\\");
  d.set_notification(nullptr);
  n->release();
}

// Counts the process's inotify instances as the kernel sees them.
int inotifyInstances() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

TEST_F(WatchTest, OneInotifyInstanceServesAllWatches) {
  // More folders than the default limit of 128 instances per user.
  constexpr int kFolders = 200;
  std::vector<std::unique_ptr<winnt_dir>> dirs;
  auto* n = new Counter();
  for (int i = 0; i < kFolders; ++i) {
    std::string name = "f" + std::to_string(i);
    fs::create_directory(dir_.Path() / name);
    dirs.push_back(std::make_unique<winnt_dir>(u"C:\\" + std::u16string(name.begin(), name.end()) + u"\\"));
    dirs.back()->set_notification(n);
    ASSERT_TRUE(dirs.back()->succeeded()) << i;
  }
  EXPECT_EQ(inotifyInstances(), 1);
  std::ofstream(dir_.Path() / ("f" + std::to_string(kFolders - 1)) / "x") << "x";
  EXPECT_EQ(n->waitFor(1), 1u);
  EXPECT_EQ(n->last(), "C:\\f" + std::to_string(kFolders - 1) + "\\");
  dirs.clear();
  n->release();
}

TEST_F(WatchTest, ReceiverRearmsAndRemovesFromInside) {
  winnt_dir d(u"C:\\");
  auto* again = new Counter(Counter::kRearm);
  d.set_notification(again);
  touch("a");
  ASSERT_GE(again->waitFor(1), 1u);
  touch("b");
  EXPECT_GE(again->waitFor(2), 2u) << "re-armed by the receiver";

  auto* remover = new Counter(Counter::kRemove);
  d.set_notification(remover);
  uint32_t number = d.watch_number();
  EXPECT_NE(number, 0u) << "replacing keeps the registration";
  d.rearm_notification();
  touch("c");
  ASSERT_EQ(remover->waitFor(1), 1u);
  again->release();
  settle();
  touch("d");
  settle();
  EXPECT_EQ(remover->count(), 1u);
  d.set_notification(nullptr);
  remover->release();
}

TEST_F(WatchTest, RegistrationNumbersAndBlocks) {
  std::vector<std::unique_ptr<winnt_dir>> dirs;
  auto* n = new Counter();
  for (int i = 0; i < 64; ++i) {
    fs::create_directory(dir_.Path() / std::to_string(i));
    std::string name = std::to_string(i);
    dirs.push_back(std::make_unique<winnt_dir>(u"C:\\" + std::u16string(name.begin(), name.end()) + u"\\"));
    dirs.back()->set_notification(n);
    ASSERT_TRUE(dirs.back()->succeeded()) << i;
  }
  EXPECT_EQ(dirs[0]->watch_number(), 1u);
  EXPECT_EQ(dirs[62]->watch_number(), 63u);
  EXPECT_EQ(dirs[63]->watch_number(), 64u);
  EXPECT_EQ(watch_thread_count(), 2);
  std::ofstream(dir_.Path() / "63" / "x") << "x";
  EXPECT_EQ(n->waitFor(1), 1u);
  EXPECT_EQ(n->last(), "C:\\63\\");
  dirs.clear();
  EXPECT_EQ(threadsAfterSettling(), 0);
  winnt_dir d(u"C:\\");
  d.set_notification(n);
  EXPECT_EQ(d.watch_number(), 1u) << "numbers start again";
  d.set_notification(nullptr);
  n->release();
}

TEST_F(WatchTest, RegisterEdgeCases) {
  winnt_dir d(u"C:\\");
  EXPECT_EQ(watch_register(0, -1, &d, nullptr), 0u);
  int fd = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(watch_register(0, fd, &d, nullptr), 0u);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the handle was closed";
  EXPECT_EQ(watch_register(500, -1, &d, nullptr), 0u);
  winnt_dir computer;
  auto* n = new Counter();
  computer.set_notification(n);
  EXPECT_EQ(computer.errorCode(), kFsOpenError);
  winnt_dir missing(u"C:\\nothere\\");
  missing.set_notification(n);
  EXPECT_EQ(missing.errorCode(), kFsNotFound);
  n->release();
}

} // namespace

// A sink nobody reads keeps a bounded number of a watch's events; past the
// bound the watch's next delivery is one overflow, as when the kernel loses
// its queue, and another watch of the same sink keeps its own events.
TEST_F(WatchTest, AnUnreadSinkIsBoundedAndThenSaysEverythingMayHaveChanged) {
  fs::create_directory(dir_.Path() / "busy");
  fs::create_directory(dir_.Path() / "quiet");
  auto sink = std::make_shared<change_sink>(true);
  ASSERT_TRUE(sink->valid());
  const uint64_t busy = change_watch_add((dir_.Path() / "busy").string(), IN_CREATE | IN_DELETE, sink);
  const uint64_t quiet = change_watch_add((dir_.Path() / "quiet").string(), IN_CREATE | IN_DELETE, sink);
  ASSERT_NE(busy, 0u);
  ASSERT_NE(quiet, 0u);
  const std::string file = (dir_.Path() / "busy" / "x").string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // 200 000 changes: a create and a remove each time, never two alike in a row
  // (the kernel folds those); handed on often so the kernel's own queue never overflows.
  for (int i = 0; i < 100000; ++i) {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    if (i % 500 == 499) {
      change_hub_sync();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << i << " rounds";
    }
    if (i == 50000) std::ofstream(dir_.Path() / "quiet" / "q") << "x";
  }
  change_hub_sync();
  std::vector<change_event> events = sink->take();
  EXPECT_LE(events.size(), change_sink::kMaxKeptEvents + 2);
  size_t overflows = 0, busyOthers = 0, quietCreates = 0;
  for (const auto& e : events) {
    if (e.watch == busy && (e.mask & IN_Q_OVERFLOW)) ++overflows;
    else if (e.watch == busy) ++busyOthers;
    else if (e.watch == quiet && (e.mask & IN_CREATE) && e.name == "q") ++quietCreates;
  }
  EXPECT_EQ(overflows, 1u) << "the busy watch says once that everything may have changed";
  EXPECT_EQ(busyOthers, 0u) << "and nothing of what it dropped";
  EXPECT_EQ(quietCreates, 1u) << "the other watch keeps its own event";
  // Once taken, the busy watch's changes are kept one by one again.
  std::ofstream(dir_.Path() / "busy" / "after") << "x";
  change_hub_sync();
  events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].watch, busy);
  EXPECT_EQ(events[0].name, "after");
  change_watch_remove(busy);
  change_watch_remove(quiet);
}
