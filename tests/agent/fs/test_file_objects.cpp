// The common base, error codes and failure records, directory defaults,
// member lists, identifiers and entry times.
#include "agent/fs/DirectoryEntries.h"
#include "agent/fs/NtDirectory.h"
#include "agent/fs/FileInterfaces.h"

#include "platform/lasterror/LastError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace Processor;

namespace {

// Adds nothing to the base, so the tests using it reach file_object's own bodies and not an
// override.
class PlainObject : public file_object {};

TEST(FileObjectTest, ErrorsAndReset) {
  PlainObject o;
  EXPECT_TRUE(o.succeeded());
  EXPECT_FALSE(o.failed());
  // Adopting a null pointer gives an empty error, and storing an empty error leaves the object in
  // the succeeded state.
  o.setError(Common::Error::adopt(nullptr));
  EXPECT_TRUE(o.succeeded());

  o.setError(fsTag(1, 1), kFsReadError);
  EXPECT_TRUE(o.failed());
  // The error is handed over to the caller and the object keeps nothing. That is why succeeded()
  // is true again right after, and why a second reset has only the empty error to give.
  Common::Error taken = o.resetError();
  EXPECT_EQ(taken.code(), kFsReadError);
  EXPECT_TRUE(o.succeeded());
  EXPECT_TRUE(o.resetError().empty()) << "a second reset answers the empty error";

  // No read takes place here: at_end() follows from the stored code alone, so an end of file is
  // also an error until it is reset.
  o.setError(fsTag(1, 2), kFsEndOfFile);
  EXPECT_TRUE(o.at_end());
}

TEST(FileObjectTest, ControlDefaults) {
  control_request r{controlCode("ZZZZ")};
  // The first character lands in the lowest byte: 'S' 0x53, 'P' 0x50, 'W' 0x57 and 'D' 0x44 give
  // 0x44575053.
  EXPECT_EQ(controlCode("SPWD"), 0x44575053u);
  PlainObject o;
  o.control(&r);
  EXPECT_EQ(o.errorCode(), kFsNotSupported);
  o.setError(fsTag(1, 3), kFsReadError);
  o.control(&r);
  EXPECT_EQ(o.errorCode(), kFsReadError) << "the plain base keeps an error already present";

  // A directory's own default replaces it.
  winnt_dir d(u"C:\\");
  d.setError(fsTag(1, 4), kFsReadError);
  // The qualified call bypasses virtual dispatch, so the body in i_dir runs instead of
  // winnt_dir's. Unlike the plain base above, it overwrites the read error with kFsNotSupported.
  static_cast<i_dir&>(d).i_dir::control(&r);
  EXPECT_EQ(d.errorCode(), kFsNotSupported);
}

TEST(FileObjectTest, Win32CodeTable) {
  // The second argument of win32_error_code is the fallback. Codes 5000 and 3 come back as the
  // 0x40007 passed in, while 2 has an answer of its own. Several Win32 codes share a result, such
  // as 18 and 38, which both give 0x40002.
  struct Case {
    uint32_t win32;
    uint32_t code;
  } cases[] = {{2, 0x40011}, {5, 0x40014}, {32, 0x40014}, {8, 0x40006}, {18, 0x40002}, {38, 0x40002},
               {19, 0x4000c}, {21, 0x4000b}, {33, 0x40017}, {39, 0x40004}, {112, 0x40004}, {67, 0x40015},
               {1203, 0x40015}, {1231, 0x40015}, {1232, 0x40015}, {183, 0x40013}, {1219, 0x40013},
               {1005, 0x4000e}, {1223, 0x4000f}, {5000, 0x40007}, {3, 0x40007}};
  for (const auto& c : cases) EXPECT_EQ(win32_error_code(c.win32, 0x40007), c.code) << c.win32;
}

TEST(FileObjectTest, CallFailureRecord) {
  // The failure record picks up the thread's last error, so it has to be set before the call. Code
  // 38 decides the result here: kFsEndOfFile replaces the kFsReadError that was passed as the
  // default.
  platform::SetLastError(38);
  Common::Error e = win32_call_failure(fsTag(7, 7), "ReadFile", kFsReadError);
  EXPECT_EQ(e.code(), kFsEndOfFile);
  ASSERT_NE(e.first(), nullptr);
  EXPECT_STREQ(e.first()->narrowField("function"), "ReadFile");
  EXPECT_EQ(e.first()->fieldNames(), "function");
  EXPECT_EQ(e.first()->kind().high, 7u);
  Common::Error cause = nextError(e);
  ASSERT_FALSE(cause.empty());
  // The cause holds the HRESULT form of the Win32 error: 38 is 0x26, placed under 0x8007 it reads
  // 0x80070026.
  EXPECT_EQ(cause.first()->numberField("code"), 0x80070026);

  // An HRESULT that wraps a Win32 code is unwrapped first: 0x80070005 carries 5, which maps to
  // access denied. 0x80004005 wraps no Win32 code, so the caller's kFsOpenError stands.
  Common::Error s = shell_failure(fsTag(7, 8), 0x80070005, kFsOpenError);
  EXPECT_EQ(s.code(), kFsAccessDenied);
  EXPECT_EQ(shell_failure(fsTag(7, 9), 0x80004005, kFsOpenError).code(), kFsOpenError);
}

// A directory that counts its deletions.
struct CountedDir : winnt_dir {
  // The counter is borrowed and written in the destructor, so it must outlive the directory.
  explicit CountedDir(int* deaths) : winnt_dir(u"C:\\"), deaths_(deaths) {}
  ~CountedDir() override { ++*deaths_; }
  int* deaths_;
};

TEST(DirectoryDefaultsTest, SeparatorsKindSpaceVolume) {
  // The base bodies, reached past the back end's replacements.
  winnt_dir d(u"C:\\");
  i_dir& base = d;
  EXPECT_TRUE(base.is_separator(u'/'));
  EXPECT_TRUE(base.is_separator(u'\\'));
  EXPECT_FALSE(base.is_separator(u':'));
  EXPECT_EQ(base.separator(), u'\\');
  EXPECT_EQ(base.i_dir::kind(), kEntryUnknown);
  // The values start at 1 so that the zero sum shows the call clears its outputs even though it
  // fails with kFsNotSupported.
  uint64_t t = 1, f = 1, a = 1;
  base.i_dir::free_space(t, f, a);
  EXPECT_EQ(t + f + a, 0u);
  EXPECT_EQ(d.errorCode(), kFsNotSupported);
  char16_t label[2] = {u'x', u'y'};
  base.i_dir::volume_info(label, 0);
  EXPECT_EQ(label[0], u'x') << "capacity 0 leaves the buffer alone";
  base.i_dir::volume_info(label, 2);
  EXPECT_EQ(label[0], 0);
}

TEST(DirListTest, AppendOnlyWhileFillingAndDeleteOnce) {
  int deaths = 0;
  auto* list = new dir_list;
  EXPECT_TRUE(list->append(new CountedDir(&deaths)));
  EXPECT_TRUE(list->append(new CountedDir(&deaths)));
  // A new list starts with no references, and this first one ends the filling phase. The count
  // then goes 1, 2 at the next add_ref, 1 and finally 0, where the members are destroyed.
  list->add_ref();
  auto* late = new CountedDir(&deaths);
  EXPECT_FALSE(list->append(late)) << "the list is in use";
  EXPECT_NE(list->last()->dir, late);
  // A refused append leaves ownership with the caller. Without this delete the directory would
  // leak; with it the count is 1 before the list's own two members bring it to 3.
  delete late;
  EXPECT_EQ(deaths, 1);
  list->add_ref();
  list->release();
  EXPECT_EQ(deaths, 1);
  list->release();
  EXPECT_EQ(deaths, 3) << "each member deleted once with the last reference";
}

TEST(IdentifierTest, EmptyBlockIsSharedAndNeverFreed) {
  // A null path with a zero blob length counts as empty even though a blob pointer is given, and
  // so does an empty path without a blob.
  auto* a = new the_identifier(nullptr, "x", 0);
  auto* b = new the_identifier(u"", nullptr, 0);
  EXPECT_TRUE(a->is_empty_block());
  EXPECT_TRUE(b->is_empty_block());
  // Read while a and b both hold the shared block. Deleting them takes two references away and c
  // adds one, hence before - 1.
  int32_t before = a->block_references();
  delete a;
  delete b;
  the_identifier c(nullptr, nullptr, 0);
  EXPECT_EQ(c.block_references(), before - 1);
  EXPECT_EQ(std::u16string(c.path()), u"");
  EXPECT_EQ(c.blob(), nullptr);
}

TEST(IdentifierTest, PathBlobAndClones) {
  // The length 3 covers the two characters and the terminating zero, which the string comparison
  // below relies on to find the end of the blob.
  auto* id = new the_identifier(u"X:", "X:", 3);
  EXPECT_FALSE(id->is_empty_block());
  // Cloning shares the block and raises its count to 2 instead of copying the bytes. Deleting the
  // original then drops it to 1, and the path and blob must stay readable through the copy.
  auto* copy = static_cast<the_identifier*>(id->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(id->block_references(), 2);
  delete id;
  EXPECT_EQ(std::u16string(copy->path()), u"X:");
  EXPECT_EQ(copy->blob_length(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->blob())), "X:");
  EXPECT_EQ(copy->block_references(), 1);
  delete copy;
  the_identifier noBlob(u"name", nullptr, 0);
  EXPECT_EQ(noBlob.blob(), nullptr);
}

TEST(EntryTimeTest, Conversions) {
  // File times count 100 ns steps from 1601, and 116444736000000000 is the Unix epoch. The extra
  // 10000000 steps are one second, so 1000 ms. Zero is mapped to zero in both directions instead
  // of being shifted by the epoch.
  EXPECT_EQ(file_time_to_ms(uint64_t(116444736010000000ULL)), 1000);
  EXPECT_EQ(file_time_to_ms(file_time{0, 0}), 0);
  EXPECT_EQ(ms_to_file_time(0), 0u);
  EXPECT_EQ(ms_to_file_time(1000), 116444736010000000ULL);
}

TEST(EntryTimeTest, FatNoDateFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old is only
  // compared with null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1", 1);  // UTC+1 all year
  tzset();
  // The no-date moment depends on the zone, so it is reset after each tzset, here and again when
  // the zone is restored.
  reset_fat_no_date();
  // The bias is UTC minus local time, so a zone one hour ahead gives minus 3600000 ms.
  EXPECT_EQ(time_zone_bias_ms(), -3600000);
  // 1979-12-31 23:00 UTC is 1980-01-01 00:00 there: no date.
  EXPECT_EQ(file_time_to_ms(119600064000000000ULL - 36000000000ULL), 0);
  // One hour later, 1980-01-01 00:00 UTC, is 01:00 local time and therefore an ordinary date.
  EXPECT_NE(file_time_to_ms(119600064000000000ULL), 0);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The zone is process-wide state; tests running later in the same process would otherwise keep
  // the changed one.
  tzset();
  reset_fat_no_date();
}

} // namespace
