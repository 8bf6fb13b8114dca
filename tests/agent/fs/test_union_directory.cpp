/*
 * Checks a directory that joins several member folders in a fixed order: a listing walks them in
 * turn, a lookup by name answers from the first member that has the entry, and a rewrite goes to
 * the first member and hides the other copies. Destroying the file object is what closes a rewrite
 * and puts the new content under its name, so tests look at the disk before and after that moment.
 * Several tests break a rewrite off by power loss, a full disk, a kill or a failed replace, and
 * expect the old copy to survive until the new one is complete. One fixture uses test directories
 * for the members, the other maps C: onto the temporary folder and uses the system's own directory
 * class.
 */
#include "agent/fs/UnionDirectory.h"

#include "agent/fs/FsTestSupport.h"
#include "agent/fs/NtDirectory.h"
#include "agent/fs/PosixTestDir.h"
#include "agent/fs/PowerLossCalls.h"
#include "platform/drivemap/DriveMap.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <sys/mount.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

using namespace Processor;
using fstest::PosixTestDir;

namespace {

// Two member folders A and B under one temporary folder, joined in that order.
class UnionFixture : public ::testing::Test {
protected:
  void SetUp() override {
    mkdir((tmp / "A").c_str(), 0700);
    mkdir((tmp / "B").c_str(), 0700);
  }
  // Members are made when asked so that a test can prepare the folders first.
  list_union_dir* makeUnion(const security_source* createDefault = nullptr, const security_source* dirDefault = nullptr) {
    // The union is handed the list and the list its members. The fixture keeps the pointers only
    // to look at them, and a second call makes them point at the newer objects.
    list = new dir_list;
    a = new PosixTestDir(tmp / "A");
    b = new PosixTestDir(tmp / "B");
    list->append(a);
    list->append(b);
    return new list_union_dir(list, createDefault, dirDefault);
  }
  // Drains the iterator, which must not be null, and keeps the code it stopped with. That code
  // tells a listing that reached its end from one broken off by an error.
  std::vector<std::string> names(i_dir::iterator* it) {
    std::vector<std::string> out;
    for (; it->succeeded(); it->next()) out.push_back(fstest::utf8(it->name()));
    lastCode = it->errorCode();
    return out;
  }
  std::string A(const std::string& n) { return tmp / ("A/" + n); }
  std::string B(const std::string& n) { return tmp / ("B/" + n); }

  fstest::TempDir tmp;
  dir_list* list = nullptr;
  PosixTestDir* a = nullptr;
  PosixTestDir* b = nullptr;
  uint32_t lastCode = 0;
};

// Reads in pieces of 256 bytes until a read fails or gives nothing, so a read error looks like the
// end of the file.
std::string readAll(ri_file* f) {
  std::string out;
  char buffer[256];
  size_t n = 0;
  while (f->read(buffer, sizeof buffer, n) && n) out.append(buffer, n);
  return out;
}

// Reference counted: the test holds the first reference and ends it with release(), never with
// delete.
class CountingNotification : public i_dir::notification {
public:
  void changed(i_dir* dir) override {
    ++calls;
    last = dir;
  }
  std::atomic<int> calls{0};
  i_dir* last = nullptr;
};

} // namespace

TEST_F(UnionFixture, ListingWalksMembersInOrderAndKeepsDuplicates) {
  fstest::writeFile(A("a1"), "");
  fstest::writeFile(A("a2"), "");
  fstest::writeFile(B("a2"), "");
  fstest::writeFile(B("b1"), "");
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::unique_ptr<i_dir::iterator> it(u->list());
  ASSERT_TRUE(it);
  EXPECT_TRUE(u->succeeded());
  // "a2" exists in both members and appears twice, since the union does not merge equal names.
  EXPECT_EQ(names(it.get()), (std::vector<std::string>{"a1", "a2", "a2", "b1"}));
  EXPECT_EQ(lastCode, kFsEndOfFile);
}

TEST_F(UnionFixture, EmptyFirstMemberAndFailingLastMember) {
  fstest::writeFile(B("only"), "");
  {
    std::unique_ptr<list_union_dir> u(makeUnion());
    std::unique_ptr<i_dir::iterator> it(u->list());
    // The first member has nothing to offer, so the iterator must already stand on the second
    // member's entry when it is handed out.
    EXPECT_EQ(names(it.get()), (std::vector<std::string>{"only"}));
  }
  // The last member's folder is gone: its error ends the listing.
  fstest::writeFile(A("x"), "");
  std::unique_ptr<list_union_dir> u(makeUnion());
  // Removed only after the union was made, so the failure shows up while listing, when the walk
  // moves on from A.
  std::filesystem::remove_all(tmp / "B");
  std::unique_ptr<i_dir::iterator> it(u->list());
  EXPECT_EQ(names(it.get()), (std::vector<std::string>{"x"}));
  EXPECT_EQ(lastCode, kFsNotFound);
}

TEST_F(UnionFixture, LookupsAnswerFromTheFirstMemberThatHasTheEntry) {
  fstest::writeFile(A("both"), "from A");
  fstest::writeFile(B("both"), "from B");
  fstest::writeFile(B("second"), "only B");
  std::unique_ptr<list_union_dir> u(makeUnion());
  struct Case {
    const char16_t* name;
    const char* content;
  } cases[] = {{u"both", "from A"}, {u"second", "only B"}};
  for (const auto& c : cases) {
    std::unique_ptr<ri_file> f(u->open_read(c.name, true));
    ASSERT_TRUE(f) << fstest::utf8(c.name);
    // "second" is missing in the first member; once a later member has it, that miss must not
    // remain as the union's error.
    EXPECT_TRUE(u->succeeded());
    EXPECT_EQ(readAll(f.get()), c.content);
  }
  EXPECT_EQ(u->open_read(u"none", true), nullptr);
  EXPECT_EQ(u->errorCode(), kFsNotFound);
}

// A member that refuses every read with an error of its own.
struct RefusingDir : PosixTestDir {
  using PosixTestDir::PosixTestDir;
  ri_file* open_read(const char16_t*, bool) override {
    // The 9 is only a mark by which the test recognises this error again after it has passed
    // through the union.
    setError(Common::ErrorKind{9, 9}, kFsAccessDenied);
    return nullptr;
  }
};

TEST_F(UnionFixture, AFailedLookupTellsWhatTheLastMemberAskedSaid) {
  // The members are asked in order and each failure replaces the one before. With the refusing
  // member first, the later "not found" is what remains; a tagHigh of 0 skips the check of the
  // mark.
  struct Case {
    bool refusingFirst;
    uint32_t code;
    uint32_t tagHigh;
  } cases[] = {
      {true, kFsNotFound, 0},      // refused by the first, missing in the last
      {false, kFsAccessDenied, 9}, // missing in the first, refused by the last
  };
  for (const auto& c : cases) {
    dir_list* l = new dir_list;
    if (c.refusingFirst) {
      l->append(new RefusingDir(tmp / "A"));
      l->append(new PosixTestDir(tmp / "B"));
    } else {
      l->append(new PosixTestDir(tmp / "A"));
      l->append(new RefusingDir(tmp / "B"));
    }
    list_union_dir u(l, nullptr, nullptr);
    EXPECT_EQ(u.open_read(u"none", true), nullptr);
    EXPECT_EQ(u.errorCode(), c.code) << c.refusingFirst;
    if (c.tagHigh) {
      // The error object itself has to arrive, not just its code, so the mark set by the refusing
      // member is looked up in it.
      ASSERT_TRUE(u.lastError().first());
      EXPECT_EQ(u.lastError().first()->kind().high, c.tagHigh) << "the refusing member's own error, moved in whole";
    }
  }
}

TEST_F(UnionFixture, IdentifiersAndIteratorsGoBackToTheirMember) {
  fstest::writeFile(A("same"), "A");
  fstest::writeFile(B("same"), "B");
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::unique_ptr<i_dir::iterator> it(u->list());
  // The list is "same" from A, then "same" from B, so one step is enough to reach the second
  // member.
  it->next();  // now on B's "same"
  ASSERT_TRUE(it->succeeded());
  std::unique_ptr<file_identifier> id(it->identifier());
  ASSERT_TRUE(dynamic_cast<list_union_dir_id*>(id.get()));
  // Opening by name would give A's file. The iterator and the identifier remember their member and
  // therefore reach B's.
  std::unique_ptr<ri_file> byIterator(u->open_read(it.get(), true));
  std::unique_ptr<ri_file> byId(u->open_read(id.get(), true));
  ASSERT_TRUE(byIterator && byId);
  EXPECT_EQ(readAll(byIterator.get()), "B");
  EXPECT_EQ(readAll(byId.get()), "B");

  // Identifiers hold the members: they outlive the union.
  std::unique_ptr<file_identifier> copy(id->clone());
  u.reset();
  // The old list pointer is used again after its union is gone, which relies on the identifiers
  // keeping the members alive. The new union has the same members, so it can follow an identifier
  // made by the old one.
  std::unique_ptr<list_union_dir> again(new list_union_dir(list, nullptr, nullptr));
  std::unique_ptr<ri_file> late(again->open_read(copy.get(), true));
  ASSERT_TRUE(late);
  EXPECT_EQ(readAll(late.get()), "B");
}

TEST_F(UnionFixture, OpenDirGivesTheUnionForItsOwnPlaceAndSkipsUnlistableFolders) {
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::unique_ptr<i_dir> self(u->open_dir(u"."));
  // "." has to stay the whole union; the first member alone would lose the entries of the others.
  EXPECT_TRUE(dynamic_cast<list_union_dir*>(self.get()));

  mkdir(A("sub").c_str(), 0700);
  mkdir(B("sub").c_str(), 0700);
  fstest::writeFile(B("sub/inB"), "");
  // The first member's folder exists but cannot be listed.
  struct Unlistable : PosixTestDir {
    using PosixTestDir::PosixTestDir;
    iterator* list() override {
      setError(Common::ErrorKind{9, 9}, kFsAccessDenied);
      return nullptr;
    }
    // Wraps the opened subfolder in the same class, since a plain PosixTestDir could be listed
    // again. The intermediate object only serves to learn the root and is deleted; a failed open
    // passes on as null.
    i_dir* open_dir(const char16_t* name) override {
      PosixTestDir* d = dynamic_cast<PosixTestDir*>(PosixTestDir::open_dir(name));
      if (!d) return nullptr;
      std::string root = d->root();
      delete d;
      return new Unlistable(root);
    }
  };
  dir_list* l = new dir_list;
  l->append(new Unlistable(tmp / "A"));
  l->append(new PosixTestDir(tmp / "B"));
  list_union_dir v(l, nullptr, nullptr);
  std::unique_ptr<i_dir> sub(v.open_dir(u"sub"));
  ASSERT_TRUE(sub);
  // A's folder exists but is passed over because it cannot be listed, so the result is B's folder
  // alone.
  EXPECT_EQ(fstest::utf8(sub->path()), std::filesystem::canonical(tmp.path()).string() + "/B/sub/");
}

TEST_F(UnionFixture, ARewriteHidesOtherCopiesOnlyOnceWrittenAndClosed) {
  fstest::writeFile(B("f"), "old in B");
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::unique_ptr<rio_file> made(u->create_rw(u"f", false, nullptr));
  ASSERT_TRUE(made);
  EXPECT_TRUE(u->succeeded());
  ASSERT_TRUE(made->write_all(std::string("new in A")));
  EXPECT_EQ(fstest::readFile(B("f")), "old in B") << "the old copy stays while the new one is written";
  EXPECT_FALSE(std::filesystem::exists(A("f"))) << "nor is it hidden yet";
  // Closing comes first and hiding second: the new file takes its name in A, and only then does
  // the copy in B go.
  made.reset();
  EXPECT_EQ(fstest::readFile(A("f")), "new in A");
  EXPECT_FALSE(std::filesystem::exists(B("f")));
  // Counts the entries of A: a temporary left beside the new file would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "A"), std::filesystem::directory_iterator()), 1)
      << "nothing of the rewrite is left beside it";
}

// Here the target name is already taken in the first member, so the close has to replace a file
// instead of just naming one.
TEST_F(UnionFixture, ARewriteReplacesTheFirstMembersOwnCopy) {
  fstest::writeFile(A("f"), "old in A");
  fstest::writeFile(B("f"), "old in B");
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::unique_ptr<rio_file> made(u->create_rw(u"f", false, nullptr));
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->write_all(std::string("new in A")));
  EXPECT_EQ(fstest::readFile(A("f")), "old in A") << "the old copy stays while the new one is written";
  made.reset();
  EXPECT_EQ(fstest::readFile(A("f")), "new in A") << "the new file took the name it already had";
  EXPECT_FALSE(std::filesystem::exists(B("f")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "A"), std::filesystem::directory_iterator()), 1);
}

// A power loss at any point of a rewrite through the system's own folders
// leaves the union showing the old content or the new one, never neither nor
// a mix.
TEST_F(UnionFixture, APowerLossDuringARewriteLeavesTheOldOrTheNewFile) {
  setenv("KN_DRIVE_MAP", ("C:=" + tmp.path()).c_str(), 1);
  // The variable alone is not enough; the map has to be read again before a C: path is used.
  platform::ReloadDriveMap();
  // Restores the map in a destructor because a failing ASSERT returns from the test at once.
  struct Restore {
    ~Restore() {
      unsetenv("KN_DRIVE_MAP");
      platform::ReloadDriveMap();
    }
  } restore;
  // The texts are 5004 and 7004 bytes long and share no long run, so a partial or mixed file
  // equals neither.
  const std::string oldText = "old " + std::string(5000, 'o'), newText = "new " + std::string(7000, 'n');
  struct Case {
    const char* where;
    bool inA, inB;
  } cases[] = {{"old copy in the second member", false, true}, {"old copies in both", true, true}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp / "A");
    std::filesystem::remove_all(tmp / "B");
    mkdir((tmp / "A").c_str(), 0700);
    mkdir((tmp / "B").c_str(), 0700);
    if (c.inA) fstest::writeFile(A("f"), oldText);
    if (c.inB) fstest::writeFile(B("f"), oldText);
    // Recording starts once the old copies are in place, so the state before the first step is the
    // old content.
    std::optional<fstest::PowerLossCalls> calls(std::in_place, std::vector<std::string>{A(""), B("")});
    {
      dir_list* l = new dir_list;
      l->append(new winnt_dir(u"C:\\A\\"));
      l->append(new winnt_dir(u"C:\\B\\"));
      list_union_dir u(l, nullptr, nullptr);
      // Declared after the union and so destroyed before it: at the end of this block the file
      // closes while the union can still hide the other copies.
      std::unique_ptr<rio_file> made(u.create_rw(u"f", false, nullptr));
      ASSERT_TRUE(made) << c.where << ": " << u.lastError().textUtf8();
      // Two writes, of 3000 and 4004 bytes, so that there are also cuts between parts of the
      // content.
      ASSERT_TRUE(made->write_all(newText.substr(0, 3000)));
      ASSERT_TRUE(made->write_all(newText.substr(3000)));
    }
    ASSERT_EQ(fstest::readFile(A("f")), newText) << c.where;
    std::string a = std::filesystem::canonical(tmp / "A").string() + "/f";
    std::string b = std::filesystem::canonical(tmp / "B").string() + "/f";
    // Runs up to and including steps(), so both the state before the first step and the state
    // after the last one are tried.
    for (size_t cut = 0; cut <= calls->steps(); ++cut) {
      // A cut at one step can leave more than one state on the disk, so several draws are looked
      // at for each.
      for (unsigned draw = 0; draw < 16; ++draw) {
        // Looks in A first and then in B, the same order in which the union answers a lookup.
        std::optional<std::string> shown = calls->stateAt(cut, a, draw);
        if (!shown) shown = calls->stateAt(cut, b, draw);
        ASSERT_TRUE(shown) << c.where << ": nothing under the name after a cut at step " << cut;
        ASSERT_TRUE(*shown == oldText || *shown == newText)
            << c.where << ": a mix of " << shown->size() << " bytes after a cut at step " << cut;
        // After the last step the old content is no longer good enough: a closed rewrite must be
        // durable.
        if (cut == calls->steps()) {
          ASSERT_EQ(*shown, newText) << c.where << ": a power loss after the file was closed lost it";
        }
      }
    }
    calls.reset();
  }
}

// A first member on a file system too small for the new file.
TEST_F(UnionFixture, ARewriteThatRunsOutOfRoomLosesNothing) {
  std::string small = tmp / "A";
  // Mounted over A before the union is made, so the first member offers 64 KiB while B stays on
  // the ordinary file system.
  if (::mount("kn_union_test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
    // Only a refusal is the host's (no root, or no mounts in this container).
    if (errno == EPERM || errno == EACCES) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    FAIL() << "mounting a small tmpfs failed: " << std::strerror(errno);
  }
  // Declared before the union and the file, so it runs after they are gone and also when an
  // assertion returns early. The mount has to be off before the fixture removes its folder.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  fstest::writeFile(B("f"), "keep me");
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::unique_ptr<rio_file> made(u->create_rw(u"f", false, nullptr));
  ASSERT_TRUE(made);
  // 1,048,576 bytes against the 65,536 of the mount, so the write has to fail.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(made->write_all(big)) << "the member is full";
  EXPECT_EQ(made->errorCode(), kFsDiskFull);
  // Closing after a failed write must discard the partial file instead of putting it under the
  // name; otherwise it would hide B's good copy.
  made.reset();
  EXPECT_EQ(fstest::readFile(B("f")), "keep me") << "the other member's copy stays";
  EXPECT_FALSE(std::filesystem::exists(A("f")));
  EXPECT_TRUE(std::filesystem::is_empty(small)) << "the partial file is gone";
  std::unique_ptr<ri_file> r(u->open_read(u"f", false));
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(r.get()), "keep me");
}

TEST_F(UnionFixture, ARewriteKilledHalfWayLosesNothingAndTheNextOneSucceeds) {
  fstest::writeFile(B("f"), "old in B");
  // The child reports through this pipe that its write is done, so the kill comes between the
  // write and the close.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<list_union_dir> u(makeUnion());
    std::unique_ptr<rio_file> made(u->create_rw(u"f", false, nullptr));
    // The file is left open on purpose: the child never leaves this block, so no destructor closes
    // or cleans up the rewrite.
    if (made) made->write_all(std::string(100000, 'n'));
    (void)!::write(ready[1], "w", 1);
    // Waits for the kill. Returning would let the child run on through the test program.
    for (;;) ::pause();
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // The child must be gone before the next rewrite starts, so that nothing holds its leftover any
  // more.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  close(ready[1]);

  std::unique_ptr<list_union_dir> u(makeUnion());
  {
    std::unique_ptr<ri_file> r(u->open_read(u"f", false));
    ASSERT_TRUE(r);
    EXPECT_EQ(readAll(r.get()), "old in B") << "the old copy is still the one the union shows";
  }
  // The next rewrite of the name also has to clear away the temporary the killed one left in A.
  std::unique_ptr<rio_file> again(u->create_rw(u"f", false, nullptr));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write_all(std::string("second try")));
  again.reset();
  EXPECT_EQ(fstest::readFile(A("f")), "second try");
  EXPECT_FALSE(std::filesystem::exists(B("f")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "A"), std::filesystem::directory_iterator()), 1)
      << "the killed rewrite's leftover went with the next one";
}

TEST_F(UnionFixture, FailedCreateLeavesOtherMembersCopiesAlone) {
  fstest::writeFile(B("f"), "keep me");
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::filesystem::remove_all(tmp / "A");  // the first member cannot take the file
  // The create fails before anything is hidden, so B's copy is not touched.
  EXPECT_EQ(u->create_rw(u"f", false, nullptr), nullptr);
  EXPECT_TRUE(u->failed());
  EXPECT_EQ(fstest::readFile(B("f")), "keep me");
}

TEST_F(UnionFixture, CreateKeepsTheNewFileWhenALaterMemberIsTheSamePlace) {
  // Two members on one folder: hiding the copy in the second would delete the file just written
  // through the first.
  dir_list* l = new dir_list;
  l->append(new PosixTestDir(tmp / "A"));
  l->append(new PosixTestDir(tmp / "A"));
  list_union_dir u(l, nullptr, nullptr);
  std::unique_ptr<rio_file> made(u.create_rw(u"f", false, nullptr));
  ASSERT_TRUE(made);
  made.reset();
  EXPECT_TRUE(std::filesystem::exists(A("f")));
}

TEST_F(UnionFixture, RemoveFileRemovesEveryCopy) {
  fstest::writeFile(A("f"), "");
  fstest::writeFile(B("f"), "");
  mkdir(B("sub").c_str(), 0700);
  fstest::writeFile(B("sub/g"), "");
  std::unique_ptr<list_union_dir> u(makeUnion());
  u->remove_file(u"f");
  // One member that removes the file is enough for success; here both do.
  EXPECT_TRUE(u->succeeded());
  EXPECT_FALSE(std::filesystem::exists(A("f")));
  EXPECT_FALSE(std::filesystem::exists(B("f")));
  // Only B has this subfolder, so the miss in A must not turn into the union's error.
  u->remove_file(u"sub\\g");
  EXPECT_TRUE(u->succeeded());
  EXPECT_FALSE(std::filesystem::exists(B("sub/g")));
  // Every copy went with the first call, so a second one finds nothing.
  u->remove_file(u"f");
  EXPECT_EQ(u->errorCode(), kFsNotFound);
}

TEST_F(UnionFixture, MakeDirUsesTheUnionsDefaultSecurityButCopiesDoNot) {
  // Only its address is compared, so the values inside do not matter.
  security_source source{7, nullptr, nullptr, nullptr};
  std::unique_ptr<list_union_dir> u(makeUnion(nullptr, &source));
  // No security is given, so the union fills in its folder default, and the first member makes the
  // folder.
  u->make_dir(u"d1", nullptr);
  EXPECT_TRUE(u->succeeded());
  EXPECT_EQ(a->lastSecurity, &source);
  EXPECT_TRUE(std::filesystem::is_directory(A("d1")));
  // A copy keeps the member objects, which is why a sees its calls too, but not the defaults: the
  // null now arrives as it was given.
  std::unique_ptr<list_union_dir> c(u->copy());
  c->make_dir(u"d2", nullptr);
  EXPECT_EQ(a->lastSecurity, nullptr);
}

TEST_F(UnionFixture, MoveGoesToTheFirstMemberThatSucceeds) {
  fstest::writeFile(B("from"), "x");
  std::unique_ptr<list_union_dir> u(makeUnion());
  // A has no "from" and fails, so B is tried next and renames within its own folder.
  u->move(u"from", u"to");
  EXPECT_TRUE(u->succeeded());
  EXPECT_TRUE(std::filesystem::exists(B("to")));
  // With no member able to move it, the last failure is what the union reports.
  u->move(u"nothing", u"to2");
  EXPECT_EQ(u->errorCode(), kFsNotFound);
}

TEST_F(UnionFixture, RelationAndCompare) {
  mkdir(A("sub").c_str(), 0700);
  std::unique_ptr<list_union_dir> u(makeUnion());
  std::unique_ptr<list_union_dir> c(u->copy());
  // A copy over the same members counts as the same place, although it is another object.
  EXPECT_EQ(u->relation(c.get()), 0);
  PosixTestDir memberAgain(tmp / "A");
  // One member alone is not the union (2), while a folder below a member lies below the union (1).
  EXPECT_EQ(u->relation(&memberAgain), 2);
  PosixTestDir sub(tmp / "A/sub");
  EXPECT_EQ(u->relation(&sub), 1);

  fstest::writeFile(A("x"), "");
  std::unique_ptr<i_dir::iterator> it(u->list());
  std::unique_ptr<file_identifier> unionId(it->identifier());
  the_identifier plain(u"x", nullptr, 0);
  // Identifiers of a union sort after plain ones, whatever the names; swapping the arguments has
  // to swap the sign.
  EXPECT_EQ(u->compare(unionId.get(), &plain), 1);
  EXPECT_EQ(u->compare(&plain, unionId.get()), -1);
  std::unique_ptr<file_identifier> same(unionId->clone());
  EXPECT_EQ(u->compare(unionId.get(), same.get()), 0);
}

TEST_F(UnionFixture, WithoutMembers) {
  // A null list is allowed: lookups find nothing and the properties fall back to fixed answers.
  list_union_dir u(nullptr, nullptr, nullptr);
  EXPECT_EQ(u.open_read(u"x", true), nullptr);
  EXPECT_EQ(u.errorCode(), kFsNotFound);
  EXPECT_EQ(u.kind(), kEntryUnknown);
  EXPECT_EQ(u.separator(), u'\\');
  // Starts at 1 so that the zeros below can only come from the call.
  uint64_t t = 1, f = 1, av = 1;
  u.free_space(t, f, av);
  EXPECT_EQ(t + f + av, 0u);
  EXPECT_EQ(u.errorCode(), kFsNotSupported);
  // With no member to compare, the union is unrelated even to itself.
  EXPECT_EQ(u.relation(&u), 2);
}

TEST_F(UnionFixture, ChangesOfAnyMemberReachTheUsersNotificationAsTheUnion) {
  std::unique_ptr<list_union_dir> u(makeUnion());
  auto* n = new CountingNotification;
  u->set_notification(n);
  // Setting the notification on the union registers a forwarder with its members.
  ASSERT_TRUE(a->registered());
  b->fireChange();
  a->fireChange();
  EXPECT_EQ(n->calls.load(), 2);
  // The caller knows only the union, so the forwarder reports the union and not the member that
  // changed.
  EXPECT_EQ(n->last, u.get());
  // A member's watcher may keep the forwarder past the union's end.
  i_dir::notification* forwarder = b->registered();
  // Keeps the forwarder alive past the union, as a watcher in the middle of a call would.
  forwarder->add_ref();
  u.reset();
  // The union is gone, so the forwarder must neither touch it nor call the user; the count stays
  // at 2.
  forwarder->changed(nullptr);
  EXPECT_EQ(n->calls.load(), 2);
  forwarder->release();
  n->release();
}

namespace {

// The system's own folders C:\A and C:\B under the fixture's folder.
class NtUnionFixture : public UnionFixture {
protected:
  void SetUp() override {
    // The base class makes the folders A and B, to which C:\A and C:\B then lead.
    UnionFixture::SetUp();
    setenv("KN_DRIVE_MAP", ("C:=" + tmp.path()).c_str(), 1);
    platform::ReloadDriveMap();
  }
  void TearDown() override {
    unsetenv("KN_DRIVE_MAP");
    platform::ReloadDriveMap();
  }
  // Leaves the fixture's pointers alone, so two threads can call it at the same time.
  static list_union_dir* makeNtUnion() {
    dir_list* l = new dir_list;
    l->append(new winnt_dir(u"C:\\A\\"));
    l->append(new winnt_dir(u"C:\\B\\"));
    return new list_union_dir(l, nullptr, nullptr);
  }
  // One whole rewrite of f, in pieces so that two writers overlap; true when it was saved.
  static bool rewrite(const std::string& content) {
    // Each rewrite has a union of its own, so two threads do not share one error state.
    std::unique_ptr<list_union_dir> u(makeNtUnion());
    {
      std::unique_ptr<rio_file> made(u->create_rw(u"f", false, nullptr));
      if (!made) return false;
      // 40000 bytes take 10 writes and 56000 take 14, which gives the writers room to interleave.
      for (size_t at = 0; at < content.size(); at += 4096)
        if (!made->write_all(content.substr(at, 4096))) return false;
    }
    // Asked only after the block above has closed the file, because a failed replace is reported
    // through the union at the close.
    return u->succeeded();
  }
  // Takes in names of any kind, so a hidden temporary shows up as well.
  std::vector<std::string> entriesOfA() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "A")) out.push_back(e.path().filename());
    return out;
  }
};

} // namespace

// Two rewrites of one name at once end with one writer's whole content, and
// nothing of the other is left beside it.
TEST_F(NtUnionFixture, ConcurrentRewritesOfOneNameNeverMix) {
  // Different digits and lengths, so a mixed file equals neither text, even where one writer's
  // tail follows the other's start.
  const std::string first(40000, '1'), second(56000, '2');
  struct Case {
    const char* how;
    bool processes;
  } cases[] = {{"threads", false}, {"processes", true}};
  // A lambda per case, so that a failing case does not hide the other.
  auto runCase = [&](const Case& c) {
    // Bounds the whole case; it is checked once a round, so it does not break off a round that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // Two helper processes, each doing one rewrite per byte it is sent.
    struct Helper {
      // -1 marks what has not been opened or started, so the clean-up can run after a failure at
      // any point.
      pid_t pid = -1;
      int go = -1, answer = -1;
    } helpers[2];
    struct Stop {
      Helper* h;
      // Runs on an early return too. The pipe is closed before the wait, because a helper waiting
      // for its next byte ends only when its input does.
      ~Stop() {
        for (int i = 0; i < 2; ++i) {
          if (h[i].go >= 0) close(h[i].go);
          if (h[i].answer >= 0) close(h[i].answer);
          if (h[i].pid > 0) waitpid(h[i].pid, nullptr, 0);
        }
      }
    } stop{helpers};
    if (c.processes) {
      for (int i = 0; i < 2; ++i) {
        int in[2], out[2];
        // Close-on-exec keeps the second helper from inheriting the first one's pipe ends.
        // Otherwise closing go here would not end the first helper's input, and the wait for it
        // would hang. The copies made as descriptors 0 and 1 do stay open in the helper.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The helper gets the digit and the length and builds the same content from them as the
        // texts above.
        std::string ch(1, i == 0 ? '1' : '2'), size = std::to_string(i == 0 ? first.size() : second.size());
        char* argv[] = {const_cast<char*>(KN_UNION_REWRITE), ch.data(), size.data(), nullptr};
        const int rc = posix_spawn(&helpers[i].pid, KN_UNION_REWRITE, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the helper's ends closed here, the read below returns 0 if the helper dies instead
        // of blocking.
        close(in[0]);
        close(out[1]);
        helpers[i].go = in[1];
        helpers[i].answer = out[0];
        // Checked only after the descriptors are stored, so that Stop closes them if the start
        // failed.
        ASSERT_EQ(rc, 0) << KN_UNION_REWRITE;
      }
    }
    for (int round = 0; round < 200; ++round) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.how << ": round " << round;
      bool saved[2] = {false, false};
      if (!c.processes) {
        // Both threads count down and spin until it reaches 0, so that the two rewrites start
        // together.
        std::atomic<int> waiting{2};
        auto run = [&](int i) {
          --waiting;
          while (waiting.load() > 0) std::this_thread::yield();
          saved[i] = rewrite(i == 0 ? first : second);
        };
        std::thread t0(run, 0), t1(run, 1);
        t0.join();
        t1.join();
      } else {
        // Both helpers are started before either answer is read; otherwise the rewrites would run
        // one after the other.
        for (auto& h : helpers) ASSERT_EQ(::write(h.go, "g", 1), 1);
        for (int i = 0; i < 2; ++i) {
          char answer = 0;
          ASSERT_EQ(::read(helpers[i].answer, &answer, 1), 1) << c.how << ": helper " << i << " ended";
          saved[i] = answer == '+';
        }
      }
      // Both have to succeed: the later close replaces the earlier file and does not count as a
      // failure of either.
      ASSERT_TRUE(saved[0] && saved[1]) << c.how << ": round " << round << ": both rewrites are saved, one over the other";
      const std::string shown = fstest::readFile(A("f"));
      ASSERT_TRUE(shown == first || shown == second)
          << c.how << ": round " << round << ": " << shown.size() << " bytes mixing both writers";
      // The file stays from round to round, so later rounds replace an existing file. Any other
      // entry is a temporary left behind.
      ASSERT_EQ(entriesOfA(), std::vector<std::string>{"f"}) << c.how << ": round " << round;
    }
  };
  for (const auto& c : cases) runCase(c);
}

// The replace at the close cannot be done: the caller is told through the
// union, the old copy stays and no temporary is left.
// The hidden temporary beside a name is itself a name: one as long as the
// system allows (255 bytes, in characters of every width) is rewritten too.
TEST_F(NtUnionFixture, NamesOfEveryLengthAreRewritten) {
  auto repeat = [](const std::u16string& unit, size_t times) {
    std::u16string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
  };
  // The limit counts bytes on disk, not characters: 127 * 2 + 1, 84 * 3 + 3 and 63 * 4 + 3 each
  // give 255. The case of 240 still leaves 15 bytes beside the name.
  const struct {
    const char* what;
    std::u16string name;
  } cases[] = {
      {"240 ASCII bytes", repeat(u"a", 240)},
      {"255 ASCII bytes", repeat(u"b", 255)},
      {"two-byte characters", repeat(u"\u00e9", 127) + u"x"},
      {"three-byte characters", repeat(u"\u20ac", 84) + u"abc"},
      {"pairs", repeat(u"\U0001F600", 63) + u"abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string onDisk;
    ASSERT_TRUE(platform::NameFromUtf16(c.name, onDisk));
    // Guards the table itself: a longer name could not be created at all.
    ASSERT_LE(onDisk.size(), 255u);
    fstest::writeFile(B(onDisk), "old in B");
    std::unique_ptr<list_union_dir> u(makeNtUnion());
    {
      std::unique_ptr<rio_file> made(u->create_rw(c.name.c_str(), false, nullptr));
      ASSERT_TRUE(made) << u->errorCode();
      ASSERT_TRUE(made->write_all(std::string("new in A")));
    }
    EXPECT_TRUE(u->succeeded()) << u->errorCode();
    EXPECT_EQ(fstest::readFile(A(onDisk)), "new in A");
    EXPECT_FALSE(std::filesystem::exists(B(onDisk)));
    EXPECT_EQ(entriesOfA(), std::vector<std::string>{onDisk}) << "nothing of the rewrite is left beside it";
    // Empties A for the next case, since the check above expects exactly one entry.
    std::filesystem::remove(A(onDisk));
  }
}

TEST_F(NtUnionFixture, AReplaceThatFailsAtTheCloseIsTheUnionsError) {
  struct Case {
    const char* what;
    // Runs between the last write and the close, and breaks what the replace at the close relies
    // on.
    std::function<void(const std::string& folderA)> spoil;
  } cases[] = {
      {"a folder holds the name",
       [](const std::string& a) {
         // A file cannot be renamed over a folder, so the replace fails while the temporary is
         // still there.
         mkdir((a + "/f").c_str(), 0700);
         fstest::writeFile(a + "/f/inside", "x");
       }},
      {"the temporary was taken away",
       [](const std::string& a) {
         // At this moment the temporary is the only entry in A, so removing everything takes away
         // just that.
         for (const auto& e : std::filesystem::directory_iterator(a)) std::filesystem::remove(e.path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves a folder named f in A, which would spoil the second.
    std::filesystem::remove_all(tmp / "A");
    mkdir((tmp / "A").c_str(), 0700);
    fstest::writeFile(B("f"), "old in B");
    std::unique_ptr<list_union_dir> u(makeNtUnion());
    std::unique_ptr<rio_file> made(u->create_rw(u"f", false, nullptr));
    ASSERT_TRUE(made) << u->lastError().textUtf8();
    ASSERT_TRUE(made->write_all(std::string("new content")));
    ASSERT_TRUE(made->flush());
    c.spoil(tmp / "A");
    // The destructor cannot return an error, so the failure is left on the union, which must still
    // be alive here.
    made.reset();
    EXPECT_TRUE(u->failed()) << "the lost rewrite is told";
    EXPECT_EQ(fstest::readFile(B("f")), "old in B");
    // The folder of the first case may stay under the name f; in the second case A is empty and
    // the loop checks nothing.
    for (const auto& name : entriesOfA()) EXPECT_EQ(name, "f") << "a temporary was left";
  }
}
