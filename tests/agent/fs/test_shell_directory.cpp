/*
 * Checks the shell view of the file system against a temporary POSIX folder, which the desktop
 * object opens by its drive path. The helpers convert the path, open the folder and drain a
 * listing into UTF-8 names; the tests then compare paths, relations, lookups and identifiers with
 * what was put on disk. Errors stay on the directory object that was asked, so errorCode() is read
 * after the failing call and before the next one. The desktop pointer is never deleted here, while
 * opened directories, iterators and identifiers are owned by the caller.
 */
#include "agent/fs/ShellDirectory.h"

#include "agent/fs/FsTestSupport.h"
#include "agent/fs/PosixTestDir.h"
#include "platform/drivemap/DriveMap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Processor;

namespace {

// The folder must already exist, because canonical() throws for a missing path. EXPECT is used
// since ASSERT cannot return from a function that yields a value; a failed conversion is reported
// and whatever is in d goes back.
std::u16string drivePath(const std::string& posix) {
  std::u16string d;
  EXPECT_TRUE(platform::PosixToDrivePath(std::filesystem::canonical(posix).string(), d)) << posix;
  return d;
}

std::unique_ptr<i_dir> shellFolder(const std::string& posix) {
  return std::unique_ptr<i_dir>(win32_shell_dir::desktop()->open_dir(drivePath(posix).c_str()));
}

// A missing iterator gives the single name "<failed>", so it cannot pass for an empty folder. An
// error in the middle of a listing just ends the loop.
std::vector<std::string> listNames(i_dir* d) {
  std::vector<std::string> names;
  std::unique_ptr<i_dir::iterator> it(d->list());
  if (!it) return {"<failed>"};
  for (; it->succeeded(); it->next()) names.push_back(fstest::utf8(it->name()));
  return names;
}

} // namespace

TEST(ShellDirectory, TheDesktopHoldsTheComputerAndTheDocuments) {
  win32_shell_dir* desktop = win32_shell_dir::desktop();
  ASSERT_TRUE(desktop);
  // An item id list with no items is only its two-byte zero terminator, hence 2.
  EXPECT_EQ(desktop->id_list().size(), 2u);
  EXPECT_EQ(listNames(desktop), (std::vector<std::string>{"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}",
                                                          "::{450D8FBA-AD25-11D0-98A8-0800361B1103}"}));
  // Going up from the root stays at the root: relation 0 means the same place.
  std::unique_ptr<i_dir> up(desktop->open_dir(u".."));
  ASSERT_TRUE(up);
  EXPECT_EQ(desktop->relation(up.get()), 0);

  std::unique_ptr<i_dir> computer(desktop->open_special(kEntryComputer));
  ASSERT_TRUE(computer);
  // The computer is no file system folder, so it has an empty path and an unknown kind, yet it can
  // still be listed and left through "..".
  EXPECT_STREQ(fstest::utf8(computer->path()).c_str(), "");
  EXPECT_EQ(computer->kind(), kEntryUnknown);
  std::unique_ptr<i_dir> back(computer->open_dir(u".."));
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<win32_shell_dir*>(back.get())->id_list().size(), 2u);
  std::vector<std::string> drives = listNames(computer.get());
  // The host may map further drives, so only the presence of C: is required.
  EXPECT_NE(std::find(drives.begin(), drives.end(), "C:"), drives.end());
}

TEST(ShellDirectory, PathsRelationsAndListings) {
  fstest::TempDir tmp;
  mkdir((tmp / "sub").c_str(), 0700);
  fstest::writeFile(tmp / "b.txt", "12345");
  mkdir((tmp / "empty").c_str(), 0700);

  auto folder = shellFolder(tmp.path());
  ASSERT_TRUE(folder) << folder.get();
  EXPECT_EQ(std::u16string(folder->path()), drivePath(tmp.path()));
  // Folder paths end with the separator.
  EXPECT_EQ(folder->path()[std::char_traits<char16_t>::length(folder->path()) - 1], u'\\');
  // Names come back sorted with files and folders mixed; "sub" was made first and is listed last.
  EXPECT_EQ(listNames(folder.get()), (std::vector<std::string>{"b.txt", "empty", "sub"}));

  std::unique_ptr<i_dir> sub(folder->open_dir(u"sub"));
  ASSERT_TRUE(sub);
  struct Case {
    i_dir* outer;
    i_dir* inner;
    // 0 is the same place, 1 means inner lies below outer, and 2 is everything else, such as
    // asking a child about its parent.
    int relation;
  } cases[] = {
      {win32_shell_dir::desktop(), folder.get(), 1},
      {folder.get(), folder.get(), 0},
      {folder.get(), sub.get(), 1},
      {sub.get(), folder.get(), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outer->relation(c.inner), c.relation);
  // It stands on the very same folder but is of another directory class, and the shell folder
  // answers 2 for it.
  fstest::PosixTestDir plain(tmp.path());
  EXPECT_EQ(folder->relation(&plain), 2);

  std::unique_ptr<i_dir> empty(folder->open_dir(u"empty"));
  std::unique_ptr<i_dir::iterator> none(empty->list());
  ASSERT_TRUE(none);
  // An empty folder still yields an iterator, already at its end. That is not an error of the
  // folder itself, which reports success.
  EXPECT_EQ(none->errorCode(), kFsEndOfFile);
  EXPECT_TRUE(empty->succeeded());

  std::unique_ptr<i_dir::iterator> found(folder->find(u"b.txt"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 5u);
  EXPECT_EQ(found->kind(), kEntryFile);
  EXPECT_EQ(found->children_hint(), 0u);
  std::unique_ptr<file_identifier> id(found->identifier());
  // The identifier taken from one iterator must lead a new lookup back to the same entry.
  std::unique_ptr<i_dir::iterator> again(folder->find(id.get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(fstest::utf8(again->name()), "b.txt");

  // Shell folders do not open files themselves; fs_dir() further down gives the file system
  // directory for the same path.
  EXPECT_EQ(folder->open_read(u"b.txt", true), nullptr);
  EXPECT_EQ(folder->errorCode(), kFsNotSupported);
  EXPECT_EQ(folder->open_dir(u"missing"), nullptr);
  EXPECT_EQ(folder->errorCode(), kFsNotFound);  // the parse failure of a missing name

  std::unique_ptr<i_dir> fs(folder->fs_dir());
  ASSERT_TRUE(fs);
  EXPECT_EQ(std::u16string(fs->path()), drivePath(tmp.path()));
}

TEST(ShellDirectory, SpecialFoldersAreTheUsersPlaces) {
  fstest::TempDir tmp;
  std::string data = tmp / "data";
  // Must be set before open_special, which has to create this folder as it does not exist yet.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::unique_ptr<i_dir> appData(win32_shell_dir::desktop()->open_special(kEntryAppData));
  ASSERT_TRUE(appData);
  EXPECT_TRUE(std::filesystem::is_directory(data));  // asked for with "create"
  EXPECT_EQ(std::u16string(appData->path()), drivePath(data));
  EXPECT_EQ(win32_shell_dir::desktop()->open_special(kEntryTemporary), nullptr);
  // The error is read through a second desktop() call, which works because both calls give the
  // same object.
  EXPECT_EQ(win32_shell_dir::desktop()->errorCode(), kFsNotSupported);
}

TEST(ShellDirectory, ShortcutsResolveToTheirTargetsFolderAndItem) {
  fstest::TempDir tmp;
  mkdir((tmp / "a").c_str(), 0700);
  fstest::writeFile(tmp / "a/b.txt", "x");
  ASSERT_EQ(symlink((tmp / "a/b.txt").c_str(), (tmp / "link").c_str()), 0);
  auto folder = shellFolder(tmp.path());
  ASSERT_TRUE(folder);
  std::unique_ptr<i_dir::iterator> it(folder->find(u"link"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->kind(), kEntryShellLink);
  std::unique_ptr<file_identifier> id(it->identifier());
  dir_pair out;
  // resolve fills out with raw pointers that the caller owns, so both are wrapped before the first
  // assertion can return.
  folder->resolve(out, id.get(), 0);
  std::unique_ptr<i_dir> dir(out.dir);
  std::unique_ptr<file_identifier> target(out.id);
  ASSERT_TRUE(dir && target);
  EXPECT_EQ(std::u16string(dir->path()), drivePath(tmp / "a"));
  auto* t = dynamic_cast<the_identifier*>(target.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->blob_length(), ShellItem::make(ShellItem::kFile, u"b.txt").size());
}

TEST(ShellDirectory, IdentifiersAndAbsoluteLists) {
  fstest::TempDir tmp;
  mkdir((tmp / "d").c_str(), 0700);
  auto folder = shellFolder(tmp.path());
  auto* shell = static_cast<win32_shell_dir*>(folder.get());
  ItemIdList item = ShellItem::make(ShellItem::kFolder, u"d");
  std::unique_ptr<file_identifier> rel(shell->make_identifier(item, true));
  const auto* absolute = static_cast<const uint8_t*>(shell->absolute_id(rel.get(), false));
  ItemIdList parsed;
  // The raw pointer carries no length, so 4096 is only an upper bound; parse finds the end of the
  // list by itself.
  ASSERT_TRUE(ItemIdList::parse(absolute, 4096, parsed));
  // An absolute list is the folder's own list followed by the child's item.
  EXPECT_EQ(parsed, shell->id_list().append(item));
  EXPECT_EQ(shell->absolute_id(nullptr, true), nullptr);

  std::unique_ptr<i_dir> d(folder->open_dir(rel.get()));
  ASSERT_TRUE(d);
  dir_pair out;
  // The reverse way: the list is split into the parent folder and its last item. The memory behind
  // absolute is used again here, so it must outlast the open_dir call.
  folder->parse(out, absolute);
  std::unique_ptr<i_dir> parent(out.dir);
  std::unique_ptr<file_identifier> last(out.id);
  ASSERT_TRUE(parent && last);
  EXPECT_EQ(folder->relation(parent.get()), 0);

  // The code has to come first because control() receives this struct as a control_request; the
  // answer is written into path.
  struct { uint32_t code; const char16_t* user; const char16_t* password; const char16_t* path; } gsyp{
      controlCode("GSYP"), nullptr, nullptr, nullptr};
  folder->control(reinterpret_cast<control_request*>(&gsyp));
  EXPECT_TRUE(folder->succeeded());
  EXPECT_EQ(std::u16string(gsyp.path), drivePath(tmp.path()));
}

TEST(ShellDirectory, NamesThatAreNotUtf8AreListedFoundAndOpenedThroughTheirEscape) {
  fstest::TempDir tmp;
  // A byte that is not part of valid UTF-8 is listed as the unit 0xDC00 plus the byte: E9 becomes
  // DCE9, and the cut sequence E2 82 becomes DCE2 DC82. The valid pair C3 A9 stays an ordinary
  // U+00E9. The prefixes a, b and c keep the sorted listing in step with the table.
  struct Case {
    std::string bytes;
    std::u16string listed;
    bool folder;
  } cases[] = {
      {"a-latin1-\xe9", u"a-latin1-\xDCE9", false},
      {"b-cut-\xe2\x82", u"b-cut-\xDCE2\xDC82", true},
      {"c-valid-\xc3\xa9", u"c-valid-\u00E9", false},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      ASSERT_EQ(mkdir((tmp / c.bytes).c_str(), 0700), 0);
      fstest::writeFile(tmp / (c.bytes + "/inside"), "x");
    } else {
      // The content is the name's own bytes, 10 for the first case, so the size checked below
      // shows that the right file was reached.
      fstest::writeFile(tmp / c.bytes, c.bytes);
    }
  }
  auto folder = shellFolder(tmp.path());
  ASSERT_TRUE(folder);
  std::unique_ptr<i_dir::iterator> it(folder->list());
  ASSERT_TRUE(it);
  std::vector<std::u16string> listed;
  for (; it->succeeded(); it->next()) listed.push_back(it->name());
  ASSERT_EQ(listed.size(), std::size(cases)) << "no name is hidden";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_TRUE(listed[i] == c.listed) << i;
    std::unique_ptr<i_dir::iterator> found(folder->find(c.listed.c_str()));
    ASSERT_TRUE(found) << i << ": the escape finds the entry it names";
    EXPECT_EQ(found->kind(), c.folder ? kEntryDirectory : kEntryFile) << i;
    if (c.folder) {
      std::unique_ptr<i_dir> sub(folder->open_dir(c.listed.c_str()));
      ASSERT_TRUE(sub) << i;
      // Seeing "inside" proves that the escape was turned back into the original bytes when the
      // folder was opened.
      EXPECT_EQ(listNames(sub.get()), (std::vector<std::string>{"inside"})) << i;
    } else {
      EXPECT_EQ(found->size(), c.bytes.size()) << i << ": the size is the named file's";
    }
  }
  // A lone surrogate that is no escape names nothing, not the file its loose
  // encoding would spell.
  fstest::writeFile(tmp / "lone-\xed\xa0\x80", "");
  // D800 is not of the form DC00 plus a byte, so it must not be turned into the bytes ED A0 80.
  EXPECT_EQ(folder->find(u"lone-\xD800"), nullptr);
}
