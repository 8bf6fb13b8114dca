// The storage folders' security sources applied by the directory layer.
#include "agent/fs/NtDirectory.h"
#include "agent/fs/SecuritySources.h"
#include "platform/drivemap/DriveMap.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace Processor;

namespace {

// Maps drive C: to a temporary directory, so that paths given to winnt_dir can be checked with
// stat on the host. The directory is a member and so exists before SetUp and until after TearDown.
class SecuritySourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("KN_DRIVE_MAP", ("C:=" + dir_.Path().string()).c_str(), 1);
    // Changing the variable is not enough by itself; the map has to be read again, here and after
    // the variable is removed.
    platform::ReloadDriveMap();
  }
  void TearDown() override {
    unsetenv("KN_DRIVE_MAP");
    platform::ReloadDriveMap();
  }
  struct stat statOf(const char* rel) {
    // Zeroed first, so that a failed stat gives the caller's comparisons defined values besides
    // the failure recorded here.
    struct stat st {};
    EXPECT_EQ(::stat((dir_.Path() / rel).c_str(), &st), 0) << rel;
    return st;
  }
  testsupport::TempDir dir_{"kn_secsrc"};
};

TEST_F(SecuritySourceTest, OnlySourcesOneAndTwoExist) {
  for (int n : {0, 3, -1}) EXPECT_EQ(storageSecuritySource(n), nullptr) << n;
  for (int n : {1, 2}) {
    const security_source* s = storageSecuritySource(n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->number, static_cast<uint32_t>(n));
    // The attributes belong to the source that made them: they are acquired, checked, read and
    // then handed back through the same source's release.
    void* attributes = s->acquire(s);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(s->check(attributes), 0u) << "the accounts of both sources map here";
    EXPECT_EQ(static_cast<security_attributes*>(attributes)->owner, static_cast<int64_t>(::geteuid()));
    s->release(attributes);
  }
}

TEST_F(SecuritySourceTest, CreatedEntriesTakeTheSourcesModeAndOwner) {
  struct Case {
    int source;
    const char* folder;
    mode_t folderMode;
    mode_t fileMode;
  };
  // Source 1 keeps entries to their owner and source 2 lets others read them. Files get the
  // folder's mode without the execute bits: 0755 becomes 0644.
  const Case cases[] = {
      {1, "private", 0700, 0600},
      {2, "shared", 0755, 0644},
  };
  winnt_dir root(u"C:\\");
  for (const auto& c : cases) {
    const security_source* s = storageSecuritySource(c.source);
    std::u16string folder(c.folder, c.folder + std::strlen(c.folder));
    // The folder has to exist before log.txt can be created in it, and the same source is passed
    // to both calls.
    root.make_dir(folder.c_str(), s);
    ASSERT_TRUE(root.succeeded()) << c.folder;
    std::u16string file = folder + u"\\log.txt";
    std::unique_ptr<rio_file> f(root.create_rw(file.c_str(), false, s));
    ASSERT_TRUE(f) << c.folder;
    struct stat d = statOf(c.folder);
    // The mask strips the file type bits but keeps the set-id and sticky bits, so an unexpected
    // one of those would fail the comparison too.
    EXPECT_EQ(d.st_mode & 07777, c.folderMode) << c.folder;
    EXPECT_EQ(d.st_uid, ::geteuid()) << c.folder;
    struct stat st = statOf((std::string(c.folder) + "/log.txt").c_str());
    EXPECT_EQ(st.st_mode & 07777, c.fileMode) << c.folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.folder;
  }
}

} // namespace
