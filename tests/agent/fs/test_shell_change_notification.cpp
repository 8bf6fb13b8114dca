/*
 * Checks how changes in a shell folder reach the notification object registered on it.
 * set_notification ties a folder to a message number, and posted or real changes arrive under that
 * number. They are handed to changed(), which the Recorder below counts and logs. After one
 * delivery a folder stays quiet until rearm_notification, with changes in between kept for that
 * moment. The tests call shell_wait_idle before reading the counts, because delivery does not
 * happen inside the post.
 */
#include "agent/fs/ShellChangeNotification.h"
#include "agent/fs/ShellDirectory.h"

#include "agent/fs/FsTestSupport.h"
#include "agent/fs/PosixTestDir.h"
#include "platform/drivemap/DriveMap.h"

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace Processor;

namespace {

// Counts its deletion through an optional counter. It is reference-counted: the test that creates
// it holds one reference and gives it up with release(), while a folder it is registered on holds
// its own.
class Recorder : public i_dir::notification {
public:
  explicit Recorder(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~Recorder() override {
    if (deleted_) ++*deleted_;
  }
  void changed(i_dir* dir) override {
    // Recursive because onChange runs with the lock held and may pump messages. A nested changed()
    // on the same thread must be able to get in and be counted instead of deadlocking.
    std::lock_guard<std::recursive_mutex> g(lock);
    ++calls;
    if (nested) ++nestedCalls;
    paths.push_back(fstest::utf8(dir->path()));
    if (onChange) onChange(dir);
    // The re-arm comes last, after the call has been recorded and onChange has returned.
    if (rearm) dir->rearm_notification();
  }
  int callCount() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return calls;
  }
  std::recursive_mutex lock;
  int calls = 0;
  int nestedCalls = 0;
  bool nested = false;
  bool rearm = false;
  std::vector<std::string> paths;
  std::function<void(i_dir*)> onChange;

private:
  std::atomic<int>* deleted_;
};

std::u16string drivePath(const std::string& posix) {
  // canonical() resolves symbolic links and needs an existing path, so the folder must be made
  // before this is called.
  std::u16string d;
  EXPECT_TRUE(platform::PosixToDrivePath(std::filesystem::canonical(posix).string(), d));
  return d;
}

std::unique_ptr<win32_shell_dir> shellFolder(const std::string& posix) {
  // The caller owns the opened folder. Its destruction also ends its registration, which the tests
  // using reset() depend on.
  return std::unique_ptr<win32_shell_dir>(
      static_cast<win32_shell_dir*>(win32_shell_dir::desktop()->open_dir(drivePath(posix).c_str())));
}

ItemIdList child(const win32_shell_dir& d, const char16_t* name) {
  return d.id_list().append(ShellItem::make(ShellItem::kFile, name));
}

} // namespace

TEST(ShellChangeNotification, EventsReportTheParentOrTheItem) {
  // The item is a\b, so a reported parent must equal a. Creation, renaming and item updates report
  // the parent; deletion, directory updates and media removal report the item itself; the unlisted
  // event 0x40000 reports nothing.
  ItemIdList item = ItemIdList().append(ShellItem::make(ShellItem::kFolder, u"a")).append(ShellItem::make(ShellItem::kFile, u"b"));
  struct Case {
    uint32_t event;
    bool reported;
    bool parent;
  } cases[] = {
      {kShellCreate, true, true},   {kShellMkdir, true, true},      {kShellRenameItem, true, true},
      {kShellUpdateItem, true, true}, {kShellDelete, true, false},  {kShellUpdateDir, true, false},
      {kShellMediaRemoved, true, false}, {0x40000, false, false},
  };
  for (const auto& c : cases) {
    ItemIdList folder;
    EXPECT_EQ(shell_change_folder(c.event, item, folder), c.reported) << c.event;
    if (c.reported) {
      EXPECT_EQ(folder, c.parent ? item.parent() : item) << c.event;
    }
  }
}

TEST(ShellChangeNotification, NodesShareMessageNumbersAndAreFreedOnce) {
  fstest::TempDir tmp;
  auto a = shellFolder(tmp.path());
  auto b = shellFolder(tmp.path());
  std::atomic<int> deleted{0};
  auto* first = new Recorder(&deleted);
  a->set_notification(first);
  // The same notification on a second folder joins the existing node and gets the same message
  // number; a different notification object would get a number of its own.
  b->set_notification(first);
  EXPECT_TRUE(b->succeeded());
  uint32_t shared = shell_watch_message(*a);
  EXPECT_GE(shared, 1024u);
  EXPECT_EQ(shell_watch_message(*b), shared);
  b->set_notification(first);  // already registered: nothing changes
  EXPECT_TRUE(b->succeeded());
  EXPECT_EQ(shell_watch_message(*b), shared);

  auto c = shellFolder(tmp.path());
  auto d = shellFolder(tmp.path());
  auto* second = new Recorder(&deleted);
  auto* third = new Recorder(&deleted);
  c->set_notification(second);
  d->set_notification(third);
  EXPECT_EQ(shell_watch_message(*c), shared + 1);
  EXPECT_EQ(shell_watch_message(*d), shared + 2);
  // Dropping the last folder frees shared + 1 for reuse, and the release after it removes the
  // test's own reference, so second is deleted here. The fourth recorder then takes the gap below
  // shared + 2, which is still in use.
  c->set_notification(nullptr);
  second->release();
  EXPECT_EQ(deleted.load(), 1);
  auto e = shellFolder(tmp.path());
  auto* fourth = new Recorder(&deleted);
  e->set_notification(fourth);
  EXPECT_EQ(shell_watch_message(*e), shared + 1);  // the lowest free number

  first->release();
  a.reset();
  EXPECT_EQ(deleted.load(), 1);  // b still holds the node
  b.reset();
  EXPECT_EQ(deleted.load(), 2);
  // The opposite order to the one above: the folders go first, and the test's own references keep
  // both recorders alive until their release calls bring the count to 4.
  d.reset();
  e.reset();
  third->release();
  fourth->release();
  EXPECT_EQ(deleted.load(), 4);
}

TEST(ShellChangeNotification, AChangeFiresOnceAndChangesBeforeTheReArmAreKept) {
  fstest::TempDir tmp;
  auto dir = shellFolder(tmp.path());
  auto* r = new Recorder;
  dir->set_notification(r);
  uint32_t message = shell_watch_message(*dir);
  shell_change_post(message, kShellCreate, child(*dir, u"x"));
  shell_wait_idle();
  EXPECT_EQ(r->callCount(), 1);
  EXPECT_EQ(r->paths.at(0), fstest::utf8(drivePath(tmp.path()).c_str()));
  // Neither post leads to a call yet, because the delivery of x has used up the registration. Both
  // are remembered as one pending change.
  shell_change_post(message, kShellCreate, child(*dir, u"y"));
  shell_change_post(message, kShellCreate, child(*dir, u"z"));
  shell_wait_idle();
  EXPECT_EQ(r->callCount(), 1) << "not delivered again before the re-arm";
  dir->rearm_notification();
  shell_wait_idle();
  EXPECT_EQ(r->callCount(), 2) << "the two changes since are delivered once, at the re-arm";
  dir->rearm_notification();
  shell_wait_idle();
  EXPECT_EQ(r->callCount(), 2) << "a re-arm with no change since delivers nothing";
  shell_change_post(message, kShellCreate, child(*dir, u"w"));
  shell_wait_idle();
  EXPECT_EQ(r->callCount(), 3);
  dir->set_notification(nullptr);
  r->release();
}

TEST(ShellChangeNotification, AWatchedFolderMadeAgainIsStillWatched) {
  fstest::TempDir tmp;
  mkdir((tmp / "w").c_str(), 0700);
  auto dir = shellFolder(tmp / "w");
  auto* r = new Recorder;
  r->rearm = true;
  dir->set_notification(r);
  ASSERT_TRUE(dir->succeeded());
  // Gives up after 500 rounds of at least 10 ms each, so a report that never comes fails the test
  // instead of hanging it. The count is returned whether or not n was reached.
  auto waitCalls = [&](int n) {
    for (int i = 0; i < 500 && r->callCount() < n; ++i) {
      shell_wait_idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r->callCount();
  };
  // The removal is taken in and handed out while the folder is away (a
  // folder that cannot be opened is not reported), so the first report
  // after it comes back is the return's.
  std::filesystem::remove_all(tmp / "w");
  shell_wait_idle();
  // The count is sampled instead of assumed to be zero, so a report during the removal cannot be
  // taken for the folder's return.
  const int beforeReturn = r->callCount();
  mkdir((tmp / "w").c_str(), 0700);
  const int back = waitCalls(beforeReturn + 1);
  ASSERT_GT(back, beforeReturn) << "the folder's return is reported";
  // Whatever the return brought in has been handed out: the count stands.
  shell_wait_idle();
  // Changes from the file system may arrive late, after the queue has looked idle once. The pause
  // lets them in before the baseline is taken, so that the next increase belongs to after.txt.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shell_wait_idle();
  const int settled = r->callCount();
  fstest::writeFile(tmp / "w/after.txt", "x");
  EXPECT_GT(waitCalls(settled + 1), settled) << "a change after the return is reported";
  dir->set_notification(nullptr);
  r->release();
}

TEST(ShellChangeNotification, ACalleeThatPumpsMessagesGetsNoNestedCall) {
  fstest::TempDir tmp;
  mkdir((tmp / "other").c_str(), 0700);
  auto dir = shellFolder(tmp.path());
  auto other = shellFolder(tmp / "other");
  auto* r = new Recorder;
  r->rearm = true;
  // One recorder serves both folders, so they share a message number, and a change in other can be
  // posted under the number read from dir.
  dir->set_notification(r);
  other->set_notification(r);
  uint32_t message = shell_watch_message(*dir);
  ItemIdList otherChild = child(*other, u"q");
  r->onChange = [&](i_dir*) {
    // changed() has already counted this call, so 1 means the first one. Without the check, the
    // call for the second folder would post and pump again.
    if (r->calls != 1) return;
    r->nested = true;
    // The message is queued at once; pumping runs it on this thread.
    shell_change_post(message, kShellCreate, otherChild);
    shell_pump_messages();
    r->nested = false;
  };
  shell_change_post(message, kShellCreate, child(*dir, u"x"));
  shell_wait_idle();
  // The second call is for the other folder. It is held back while the first callback runs and
  // made after that returns, so nestedCalls stays 0.
  EXPECT_EQ(r->callCount(), 2);
  EXPECT_EQ(r->nestedCalls, 0);
  // onChange captures locals by reference, so both folders are detached before those locals go out
  // of scope.
  dir->set_notification(nullptr);
  other->set_notification(nullptr);
  r->release();
}

TEST(ShellChangeNotification, RealChangesOfAWatchedFolderAreReported) {
  fstest::TempDir tmp;
  auto dir = shellFolder(tmp.path());
  auto* r = new Recorder;
  r->rearm = true;
  dir->set_notification(r);
  ASSERT_TRUE(dir->succeeded());
  fstest::writeFile(tmp / "new.txt", "x");
  // The change comes from the file system and not from a post, so an idle queue does not prove it
  // has arrived. The loop polls for about five seconds at most.
  for (int i = 0; i < 500 && r->callCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  shell_wait_idle();
  // At least one, not exactly one: creating and then writing the file may be reported separately,
  // and the recorder re-arms after each call.
  ASSERT_GE(r->callCount(), 1);
  EXPECT_EQ(r->paths.at(0), fstest::utf8(drivePath(tmp.path()).c_str()));
  dir->set_notification(nullptr);
  r->release();
}
