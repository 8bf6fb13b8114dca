/*
 * Checks which folders a storage directory is joined from, and in which order: the machine-wide
 * tree, the per-user tree or a data folder beside the program. The fixture puts these places into
 * one temporary folder and hands them to the storage code as root-making hooks, and memberRoots
 * reads the chosen folders back from the result. The hooks look at the fixture through a static
 * pointer each time they run, so a test may change the special folders until it opens something.
 * The last test clears the hooks and goes through real directories picked by environment
 * variables.
 */
#include "agent/fs/StorageDirectories.h"

#include "agent/fs/FsTestSupport.h"
#include "agent/fs/PosixTestDir.h"
#include "agent/fs/UnionDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Processor;
using fstest::PosixTestDir;

namespace {

// Special folders and the executable's folder inside one temporary folder.
class StorageFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // Resolved first, so that the root strings compared later do not depend on symbolic links in
    // the temporary path.
    base = std::filesystem::canonical(tmp.path()).string();
    mkdir((base + "/common").c_str(), 0755);
    mkdir((base + "/user").c_str(), 0700);
    mkdir((base + "/bin").c_str(), 0755);
    specials = {{kEntryCommonAppData, base + "/common"}, {kEntryAppData, base + "/user"}};
    // The lambdas below capture nothing and reach the fixture through this pointer, so it has to
    // be set before a root is made.
    current = this;
    setStorageRoots({[]() -> i_dir* { return new PosixTestDir(current->base, current->specials); },
                     []() -> i_dir* { return new PosixTestDir(current->base + "/bin"); }});
  }
  void TearDown() override {
    setStorageRoots({});
    // The list of refused roots is static and would otherwise carry over into the next test.
    PosixTestDir::refusedRoots().clear();
  }
  // Handles both results of an open: a union gives its members in search order, a plain directory
  // gives one root, and null gives an empty list. The cast in the loop requires that members are
  // PosixTestDir objects.
  std::vector<std::string> memberRoots(i_dir* d) {
    std::vector<std::string> roots;
    auto* u = dynamic_cast<list_union_dir*>(d);
    if (!u) {
      if (auto* p = dynamic_cast<PosixTestDir*>(d)) roots.push_back(p->root());
      return roots;
    }
    for (auto* n = u->members()->first(); n; n = n->next) roots.push_back(static_cast<PosixTestDir*>(n->dir)->root());
    return roots;
  }
  std::unique_ptr<i_dir> logs() {
    return std::unique_ptr<i_dir>(openStorageUnionDir(nullptr, u"Corvath", u"KestrionHome", u"Logs", nullptr));
  }

  static StorageFixture* current;
  fstest::TempDir tmp;
  std::string base;
  PosixTestDir::Specials specials;
};
StorageFixture* StorageFixture::current = nullptr;

} // namespace

TEST_F(StorageFixture, WritableMachineWideTreeComesFirst) {
  // Made by hand because the open does not create the per-user tree while the machine-wide one is
  // writable; it only joins it when it is there.
  mkdir((base + "/user/Corvath").c_str(), 0700);
  mkdir((base + "/user/Corvath/KestrionHome").c_str(), 0700);
  mkdir((base + "/user/Corvath/KestrionHome/Logs").c_str(), 0700);
  auto d = logs();
  ASSERT_TRUE(d);
  EXPECT_TRUE(dynamic_cast<list_union_dir*>(d.get()));
  EXPECT_EQ(memberRoots(d.get()), (std::vector<std::string>{base + "/common/Corvath/KestrionHome/Logs",
                                                            base + "/user/Corvath/KestrionHome/Logs"}));
  // No probe file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(base + "/common/Corvath/KestrionHome/Logs"));
}

TEST_F(StorageFixture, PerUserTreeIsMadeOnlyWhenTheMachineWideOneIsNotWritable) {
  {
    auto d = logs();
    EXPECT_EQ(memberRoots(d.get()), (std::vector<std::string>{base + "/common/Corvath/KestrionHome/Logs"}));
    EXPECT_FALSE(std::filesystem::exists(base + "/user/Corvath"));
  }
  // Now the machine-wide folder refuses writes. The per-user tree is created and goes first, while
  // the machine-wide Logs folder from the block above stays as the second member.
  PosixTestDir::refusedRoots().push_back(base + "/common");
  auto d = logs();
  EXPECT_EQ(memberRoots(d.get()), (std::vector<std::string>{base + "/user/Corvath/KestrionHome/Logs",
                                                            base + "/common/Corvath/KestrionHome/Logs"}));
}

TEST_F(StorageFixture, SameFolderGivesThePlainTree) {
  // Both special folders now lead to one place, which must not be joined with itself, so a plain
  // directory comes back instead of a union.
  specials[kEntryAppData] = base + "/common";
  auto d = logs();
  ASSERT_TRUE(d);
  EXPECT_FALSE(dynamic_cast<list_union_dir*>(d.get()));
  EXPECT_EQ(memberRoots(d.get()), (std::vector<std::string>{base + "/common/Corvath/KestrionHome/Logs"}));
}

TEST_F(StorageFixture, WithoutTheMachineWideFolderTheDataFolderBesideTheProgramServes) {
  specials.erase(kEntryCommonAppData);
  auto d = logs();
  ASSERT_TRUE(d);
  // The fallback path leaves out the first two name parts and keeps only the last: bin/data/Logs.
  EXPECT_EQ(memberRoots(d.get()), (std::vector<std::string>{base + "/bin/data/Logs"}));
  // With an application object there is no fallback (no object hook here).
  int object = 0;
  // Only the fact that the pointer is not null matters here.
  EXPECT_EQ(openStorageUnionDir(&object, u"Corvath", u"KestrionHome", u"Logs", nullptr), nullptr);
}

TEST_F(StorageFixture, PerUserStorageDirectory) {
  std::unique_ptr<i_dir> d(openStorageDir(nullptr, u"Corvath", u"KestrionHome", u"", nullptr));
  ASSERT_TRUE(d);
  // One plain directory in the per-user tree, although the machine-wide folder is present and
  // writable.
  EXPECT_EQ(memberRoots(d.get()), (std::vector<std::string>{base + "/user/Corvath/KestrionHome"}));
}

TEST_F(StorageFixture, FilesWrittenThroughTheUnionAreFoundAgain) {
  auto d = logs();
  auto* u = dynamic_cast<rio_dir*>(d.get());
  ASSERT_TRUE(u);
  std::unique_ptr<rio_file> f(u->create_rw(u"run.xml", false, nullptr));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all("<log/>", 6));
  // The file must be closed before the lookup, since a rewrite through a union gets its name only
  // at the close.
  f.reset();
  std::unique_ptr<i_dir::iterator> it(d->find(u"run.xml"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->size(), 6u);
}

TEST(StorageDirectories, RealDirectoriesUnderTheApplicationDataFolders) {
  fstest::TempDir tmp;
  std::string base = std::filesystem::canonical(tmp.path()).string();
  mkdir((base + "/common").c_str(), 0755);
  mkdir((base + "/user").c_str(), 0700);
  setenv("VSO_COMMON_DATA_DIR", (base + "/common").c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/user").c_str(), 1);
  // Without hooks the default roots are used; the variables are set beforehand so that they lead
  // into the temporary folder.
  setStorageRoots({});
  std::unique_ptr<i_dir> d(openStorageUnionDir(nullptr, u"Corvath", u"KestrionHome", u"Scripts", nullptr));
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::filesystem::is_directory(base + "/common/Corvath/KestrionHome/Scripts"));
  // Written after the open, so the listing has to read the folder at the time it is asked.
  fstest::writeFile(base + "/common/Corvath/KestrionHome/Scripts/task.xml", "<task/>");
  std::unique_ptr<i_dir::iterator> it(d->list());
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->succeeded()) << it->errorCode();
  EXPECT_EQ(fstest::utf8(it->name()), "task.xml");
  std::unique_ptr<i_dir> module(openModuleDir());
  EXPECT_TRUE(module);
}
