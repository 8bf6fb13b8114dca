// Real directories in temporary folders, reached through the drive map
// (C: and D: map to two temporary folders).
#include "agent/fs/NtDirectory.h"
#include "agent/fs/PathRules.h"
#include "agent/fs/Win9xDirectory.h"
#include "platform/drivemap/DriveMap.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Processor;
namespace fs = std::filesystem;

namespace {

// Keeps the low byte of each unit, so it suits ASCII text. Null gives "" just as an empty string
// does; tests that care about the difference check the pointer itself.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}

// The directory calls used here hand back raw pointers that the caller must delete. Null becomes
// an empty unique_ptr, so a failed call can be tested with ASSERT_TRUE.
template <class T>
std::unique_ptr<T> own(T* p) {
  return std::unique_ptr<T>(p);
}

// Each test gets its own pair of folders as C: and D:. The tests prepare and inspect them through
// the standard library with Linux paths, and use the layer under test with Windows paths.
class DirTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string map = "C:=" + c_.Path().string() + ";D:=" + d_.Path().string();
    // The variable has to be set before the reload, which is what makes the new mapping take
    // effect.
    setenv("KN_DRIVE_MAP", map.c_str(), 1);
    platform::ReloadDriveMap();
  }
  void TearDown() override {
    // Unset first and then reload, so that no later test sees a map pointing to these folders.
    // They still exist here, as the members are destroyed after TearDown.
    unsetenv("KN_DRIVE_MAP");
    platform::ReloadDriveMap();
  }
  // Takes a path relative to the C: folder, with forward slashes. An existing file is overwritten,
  // and the parent folder must already exist.
  void touch(const std::string& rel, const std::string& content = "x") {
    std::ofstream(c_.Path() / rel) << content;
  }
  // Runs the iterator to its end and checks that it stopped at the end of the listing rather than
  // on an error. Null gives an empty list. The caller keeps ownership, and the iterator is used up
  // afterwards.
  std::vector<std::string> names(i_dir::iterator* it) {
    std::vector<std::string> out;
    for (; it && it->succeeded(); it->next()) out.push_back(narrow(it->name()));
    if (it) {
      EXPECT_EQ(it->errorCode(), kFsEndOfFile);
    }
    return out;
  }
  testsupport::TempDir c_{"kn_fs_c"};
  testsupport::TempDir d_{"kn_fs_d"};
};

TEST_F(DirTest, ListingsInOrder) {
  winnt_dir root(u"C:\\");
  touch("b.txt");
  touch("a.txt", "hello");
  fs::create_directory(c_.Path() / "sub");
  fs::create_directory(c_.Path() / "empty");
  auto it = own(root.list());
  ASSERT_TRUE(it);
  EXPECT_TRUE(root.succeeded());
  // The iterator already stands on its first entry after list(). This is the size of "a.txt",
  // whose content "hello" has 5 bytes, not a count of entries. The listing is by name, although
  // "b.txt" was made first.
  EXPECT_EQ(it->size(), 5u);
  EXPECT_EQ(it->kind(), kEntryFile);
  EXPECT_EQ(names(it.get()), (std::vector<std::string>{"a.txt", "b.txt", "empty", "sub"}));
  EXPECT_EQ(it->name(), nullptr) << "an ended iterator answers the unknown values";
  EXPECT_EQ(it->attributes(), -1);
  EXPECT_TRUE(it->is_hidden());

  auto sub = own(root.open_dir(u"empty"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(narrow(sub->path()), "C:\\empty\\");
  auto none = own(sub->list());
  ASSERT_TRUE(none) << "an empty folder lists as an ended iterator";
  EXPECT_EQ(none->errorCode(), kFsEndOfFile);
  EXPECT_TRUE(sub->succeeded());

  auto missing = own(root.open_dir(u"nothere"));
  ASSERT_TRUE(missing) << "opening a directory object touches nothing";
  // A folder that can't be listed gives null and leaves the error on the directory object, unlike
  // the empty folder above, which gives an iterator that has already ended.
  EXPECT_EQ(missing->list(), nullptr);
  EXPECT_EQ(missing->errorCode(), kFsOpenError);
}

TEST_F(DirTest, FilesCreateOpenAndErrors) {
  winnt_dir root(u"C:\\");
  auto f = own(root.create_rw(u"new.txt", false, nullptr));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->write_all("content", 7));
  // Destroying the file object closes it before the same name is opened for reading.
  f.reset();
  auto r = own(root.open_read(u"new.txt", true));
  ASSERT_TRUE(r);
  char buf[16];
  EXPECT_TRUE(readFull(*r, buf, 7));
  EXPECT_EQ(std::string(buf, 7), "content");

  EXPECT_EQ(root.open_read(u"absent", true), nullptr);
  EXPECT_EQ(root.errorCode(), kFsNotFound);
  // The error record names the Windows call and carries the full path with its "\\?\" prefix, not
  // the short name that was passed in.
  EXPECT_STREQ(root.lastError().first()->narrowField("function"), "OpenFileW");
  EXPECT_EQ(root.lastError().first()->fieldNames(), "function,filename");
  EXPECT_EQ(narrow(root.lastError().first()->wideField("filename")), "\\\\?\\C:\\absent");

  fs::create_directory(c_.Path() / "dir");
  EXPECT_EQ(root.open_read(u"dir", true), nullptr);
  EXPECT_EQ(root.errorCode(), kFsAccessDenied) << "a folder is not a file";
  // A name with a character that Windows forbids gets the general code of the operation:
  // kFsOpenError when opening, kFsCreateError when creating.
  EXPECT_EQ(root.open_read(u"a*b", true), nullptr);
  EXPECT_EQ(root.errorCode(), kFsOpenError);
  EXPECT_EQ(root.create_rw(u"a|b", true, nullptr), nullptr);
  EXPECT_EQ(root.errorCode(), kFsCreateError);
  // The cast picks the overload that takes an iterator; a bare nullptr would not say which one is
  // meant.
  EXPECT_EQ(root.open_read(static_cast<i_dir::iterator*>(nullptr), true), nullptr);
  EXPECT_EQ(root.errorCode(), kFsOpenError);
}

// The rows run in order on one folder and build on each other: "from" becomes "moved", "folder" is
// made, filled, emptied and removed, and "taken" is later replaced. Moving or leaving out a row
// changes what the later ones find.
TEST_F(DirTest, OutputOperations) {
  winnt_dir root(u"C:\\");
  touch("from", "1");
  touch("taken", "2");
  struct Row {
    const char* what;
    std::function<void()> act;
    // Zero means success. As successes follow failures in the table, the rows also show that an
    // operation clears the error of the one before it.
    uint32_t code;
  } rows[] = {
      {"move onto an existing name", [&] { root.move(u"from", u"taken"); }, kFsAlreadyExists},
      {"move", [&] { root.move(u"from", u"moved"); }, 0},
      {"move a missing name", [&] { root.move(u"from", u"again"); }, kFsNotFound},
      {"make a folder", [&] { root.make_dir(u"folder", nullptr); }, 0},
      {"make it again", [&] { root.make_dir(u"folder", nullptr); }, kFsAlreadyExists},
      {"remove a full folder", [&] {
         // The file inside makes the folder non-empty, so removing it must fail. The next row
         // removes the file, after which the folder can go.
         touch("folder/inside");
         root.remove_dir(u"folder");
       }, kFsDeleteError},
      {"remove a file", [&] { root.remove_file(u"folder\\inside"); }, 0},
      {"remove the folder", [&] { root.remove_dir(u"folder"); }, 0},
      {"remove a file in a missing folder", [&] { root.remove_file(u"folder\\inside"); }, kFsDeleteError},
      {"remove a missing file", [&] { root.remove_file(u"inside"); }, kFsNotFound},
      {"hard link", [&] { root.hard_link(u"link", u"moved"); }, 0},
      {"set read-only", [&] { root.set_attributes(u"moved", kAttrReadOnly); }, 0},
      {"replace an existing name", [&] {
         // Unlike move, which refused the existing "taken", replace puts the new file over it.
         touch("fresh", "3");
         root.replace(u"fresh", u"taken");
       }, 0},
      {"replace from a missing name", [&] { root.replace(u"fresh", u"taken"); }, kFsNotFound},
      {"replace onto a new name", [&] {
         touch("fresh", "4");
         root.replace(u"fresh", u"placed");
       }, 0},
  };
  for (const auto& row : rows) {
    row.act();
    EXPECT_EQ(root.errorCode(), row.code) << row.what;
  }
  EXPECT_TRUE(fs::exists(c_.Path() / "taken"));
  // "taken" started with "2" and must now hold "3" from "fresh"; "placed" did not exist before and
  // holds "4".
  for (auto [name, text] : {std::pair{"taken", "3"}, std::pair{"placed", "4"}}) {
    std::ifstream in(c_.Path() / name);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text)
        << name << " holds the replacing file";
  }
  EXPECT_FALSE(fs::exists(c_.Path() / "fresh"));
  // "moved" and the hard link "link" are two names of one file, so the count is 2. The iterator
  // below must report the same number.
  EXPECT_EQ(fs::hard_link_count(c_.Path() / "moved"), 2u);
  auto it = own(root.find(u"moved"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->link_count(), 2u);
  EXPECT_NE(it->attributes() & int32_t(kAttrReadOnly), 0);
  EXPECT_NE(it->file_index(), 0u);
  // The owner is a Windows-style SID that ends in the numeric user id: user 1000 gives
  // "S-1-22-1-1000".
  EXPECT_EQ(narrow(static_cast<const char16_t*>(it->owner())), "S-1-22-1-" + std::to_string(getuid()));
}

TEST_F(DirTest, FindAndSelfEntries) {
  winnt_dir root(u"C:\\");
  touch("one");
  auto it = own(root.find(u"one"));
  ASSERT_TRUE(it);
  EXPECT_EQ(narrow(it->name()), "one");
  // The identifier is a separate object with its own owner. It can be handed back to find() in
  // place of a name.
  auto id = own(it->identifier());
  ASSERT_TRUE(id);
  auto again = own(root.find(id.get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(root.compare(id.get(), id.get()), 0);
  // An iterator from find() holds a single entry, so the first next() ends it.
  it->next();
  EXPECT_EQ(it->errorCode(), kFsEndOfFile);

  // A name that doesn't exist is an empty search result, kFsEndOfFile, whereas the malformed names
  // below get kFsOpenError.
  EXPECT_EQ(root.find(u"two"), nullptr);
  EXPECT_EQ(root.errorCode(), kFsEndOfFile);
  for (const char16_t* bad : {u"a:b", u"*", u""}) {
    EXPECT_EQ(root.find(bad), nullptr);
    EXPECT_EQ(root.errorCode(), kFsOpenError) << narrow(bad);
  }

  // Built without a path, the object stands for the computer, and its entries are the mapped
  // drives. The letter matches in either case, but "c" without its colon names no drive.
  winnt_dir computer;
  auto c = own(computer.find(u"d:"));
  ASSERT_TRUE(c);
  EXPECT_EQ(narrow(c->name()), "D:");
  EXPECT_EQ(computer.find(u"c"), nullptr);
  auto letters = own(computer.list());
  EXPECT_EQ(names(letters.get()), (std::vector<std::string>{"C:", "D:"}));
  auto drive = own(root.self_entry());
  ASSERT_TRUE(drive);
  EXPECT_EQ(narrow(drive->name()), "C:");
  auto rootSelf = own(computer.self_entry());
  EXPECT_EQ(rootSelf->kind(), kEntryComputer);
  // Opened before the folder exists, which works because opening touches nothing. The folder has
  // to be there by the time self_entry() looks it up.
  auto sub = own(root.open_dir(u"sub"));
  fs::create_directory(c_.Path() / "sub");
  auto self = own(sub->self_entry());
  ASSERT_TRUE(self);
  EXPECT_EQ(narrow(self->name()), "sub");
  EXPECT_EQ(self->kind(), kEntryDirectory);
}

// The answer is 0 for the same folder, 1 when the other lies below this one and 2 otherwise. A
// parent also counts as 2: "C:\" is above "C:\a\", not below it.
TEST_F(DirTest, RelationsAndSpecialPlaces) {
  winnt_dir a(u"C:\\a\\");
  // Linux names differ by case: only the drive letter is taken without it.
  struct Case {
    const char16_t* other;
    int relation;
  } cases[] = {
      {u"C:\\a\\", 0},      {u"C:\\a\\b\\", 1}, {u"c:\\a\\b\\", 1}, {u"C:\\A\\b\\", 2},
      {u"C:\\A\\", 2},      {u"C:\\ab\\", 2},     {u"C:\\", 2},
  };
  for (const auto& c : cases) {
    winnt_dir other(c.other);
    EXPECT_EQ(a.relation(&other), c.relation) << narrow(c.other);
  }
  // "C:\ab" begins with the letters of "C:\a" but is a sibling. Comparison has to respect the
  // separator, in both directions.
  winnt_dir ab(u"C:\\ab\\");
  EXPECT_EQ(ab.relation(&a), 2);
  EXPECT_EQ(a.relation(nullptr), 2);
  auto computer = own(a.open_special(kEntryComputer));
  ASSERT_TRUE(computer);
  EXPECT_EQ(narrow(computer->path()), "");
  EXPECT_EQ(computer->relation(&a), 1);
  EXPECT_EQ(a.open_special(kEntryDocuments), nullptr);
  EXPECT_EQ(a.errorCode(), kFsNotSupported);
}

TEST_F(DirTest, LinksResolveAndTargets) {
  winnt_dir root(u"C:\\");
  fs::create_directory(c_.Path() / "real");
  root.make_junction(u"junction", u"C:\\real", nullptr, 0);
  ASSERT_TRUE(root.succeeded());
  fs::create_symlink("real", c_.Path() / "relative");
  touch("real/file");
  auto j = own(root.find(u"junction"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->kind(), kEntryDirectoryLink);
  // A link made with a full path reports its target as a Windows path on the mapped drive, while
  // the relative link below reports its text as stored.
  EXPECT_EQ(narrow(j->link_target()), "C:\\real");
  auto rel = own(root.find(u"relative"));
  EXPECT_EQ(narrow(rel->link_target()), "real");
  auto plain = own(root.find(u"real"));
  EXPECT_EQ(plain->link_target(), nullptr);
  // Asking an entry that is no link for its target gives null and also sets an error on the
  // iterator.
  EXPECT_EQ(plain->errorCode(), kFsOpenError);

  // The name goes through a link. Resolving splits it into the folder really reached, "C:\real\",
  // and the last name, "file".
  the_identifier viaLink(u"junction\\file", nullptr, 0);
  dir_pair out;
  root.resolve(out, &viaLink, 0);
  ASSERT_TRUE(out.dir);
  EXPECT_EQ(narrow(out.dir->path()), "C:\\real\\");
  EXPECT_EQ(narrow(static_cast<the_identifier*>(out.id)->path()), "file");
  // The caller owns both halves of the pair, and they are freed here because the same pair is
  // filled again below.
  delete out.dir;
  delete out.id;
  auto sub = own(root.open_dir(u"real"));
  ASSERT_TRUE(sub);
  the_identifier missing(u"created", nullptr, 0);
  sub->resolve(out, &missing, 0);
  EXPECT_FALSE(fs::exists(c_.Path() / "real" / "created")) << "a query makes nothing";
  ASSERT_TRUE(out.dir) << "a missing name resolves as its directory";
  EXPECT_EQ(narrow(out.dir->path()), "C:\\");
  ASSERT_TRUE(out.id);
  EXPECT_EQ(narrow(static_cast<the_identifier*>(out.id)->path()), "created");
  delete out.dir;
  delete out.id;
}

// Three ways a target can be out of reach: outside the mapped folders gives an empty string, not
// null; missing inside the map gives its Windows path; and a relative one keeps its text with the
// slashes turned. The letters in front of the names make the listing order match the table.
TEST_F(DirTest, LinksThatCannotBeResolvedAreListedWithoutTargetAndTheListingGoesOn) {
  fs::create_directory(c_.Path() / "links");
  fs::create_symlink("/proc/self/nowhere-outside-the-map", c_.Path() / "links" / "a-outside");
  fs::create_symlink(c_.Path() / "missing", c_.Path() / "links" / "b-dangling");
  fs::create_symlink("../missing", c_.Path() / "links" / "c-relative");
  std::ofstream(c_.Path() / "links" / "d-file") << "x";
  struct Case {
    const char* name;
    const char* target;  // null: not a link
  } cases[] = {
      {"a-outside", ""}, {"b-dangling", "C:\\missing"}, {"c-relative", "..\\missing"}, {"d-file", nullptr},
  };
  winnt_dir links(u"C:\\links\\");
  auto it = own(links.list());
  ASSERT_TRUE(it);
  size_t seen = 0;
  for (; it->succeeded() && seen < std::size(cases); it->next(), ++seen) {
    const Case& c = cases[seen];
    EXPECT_EQ(narrow(it->name()), c.name);
    // A plain file is not asked for its target, since that would set an error on the iterator.
    if (!c.target) continue;
    EXPECT_EQ(it->kind(), kEntryFileLink) << c.name;
    const char16_t* target = it->link_target();
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(narrow(target), c.target) << c.name;
    // The loop goes on while succeeded() holds, so an error left by a link that leads nowhere
    // would end the listing early.
    EXPECT_TRUE(it->succeeded()) << c.name << ": the iterator keeps no error";
  }
  EXPECT_EQ(seen, std::size(cases)) << "every entry is listed";
}

// D: is mapped as well, yet a link from C: into it is refused: the limit is the tree of the drive
// the name starts from. Links are tried absolute, relative and as a folder in the middle of a
// path.
TEST_F(DirTest, OpensAndCreatesNeverLeaveTheMappedTreeThroughALink) {
  std::ofstream(d_.Path() / "outside") << "outside";
  touch("inside", "inside");
  fs::create_directory(c_.Path() / "sub");
  fs::create_symlink(d_.Path() / "outside", c_.Path() / "abs-out");
  // The relative target is worked out from "sub", the folder that holds the link, because Linux
  // resolves a relative link from there.
  fs::create_symlink(fs::relative(d_.Path() / "outside", c_.Path() / "sub"), c_.Path() / "sub" / "rel-out");
  fs::create_symlink(c_.Path() / "inside", c_.Path() / "abs-in");
  fs::create_symlink("../inside", c_.Path() / "sub" / "rel-in");
  fs::create_symlink(d_.Path(), c_.Path() / "dir-out");
  struct Case {
    const char16_t* name;
    bool allowed;
  } cases[] = {
      {u"abs-out", false}, {u"sub\\rel-out", false}, {u"dir-out\\outside", false},
      {u"abs-in", true},   {u"sub\\rel-in", true},
  };
  winnt_dir root(u"C:\\");
  for (const auto& c : cases) {
    std::unique_ptr<ri_file> r(root.open_read(c.name, false));
    EXPECT_EQ(bool(r), c.allowed) << narrow(c.name);
    if (!c.allowed) {
      EXPECT_EQ(root.errorCode(), kFsAccessDenied) << narrow(c.name);
    }
    // Create is tried on refused names too: it may empty an existing file, so following the link
    // here would destroy the outside content that is compared at the end.
    std::unique_ptr<rio_file> w(root.create_rw(c.name, false, nullptr));
    EXPECT_EQ(bool(w), c.allowed) << narrow(c.name) << " (create)";
    if (!c.allowed) {
      EXPECT_EQ(root.errorCode(), kFsAccessDenied) << narrow(c.name);
    }
    root.resetError();
  }
  std::ifstream outside(d_.Path() / "outside");
  std::string text((std::istreambuf_iterator<char>(outside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "outside") << "nothing outside the tree was truncated";
}

// Absolute links that stay inside the tree can be created through: a folder
// link before a new name, and a link whose target is not made yet.
TEST_F(DirTest, CreatesThroughAbsoluteLinksThatStayInTheTree) {
  fs::create_directory(c_.Path() / "sub");
  fs::create_symlink(c_.Path() / "sub", c_.Path() / "dir-in");
  fs::create_symlink(c_.Path() / "sub" / "later", c_.Path() / "new-in");
  // Two links in a row: "new-via-link" points to "dir-in/chained", and "dir-in" points to "sub",
  // so the file has to appear as "sub/chained".
  fs::create_symlink(c_.Path() / "dir-in" / "chained", c_.Path() / "new-via-link");
  fs::create_symlink(d_.Path() / "made", c_.Path() / "new-out");
  fs::create_symlink(d_.Path(), c_.Path() / "dir-out");
  struct Case {
    const char16_t* name;
    fs::path madeAt;  // empty: refused
  } cases[] = {
      {u"dir-in\\new", c_.Path() / "sub" / "new"},
      {u"new-in", c_.Path() / "sub" / "later"},
      {u"new-via-link", c_.Path() / "sub" / "chained"},
      {u"new-out", {}},
      {u"dir-out\\new", {}},
  };
  winnt_dir root(u"C:\\");
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    std::unique_ptr<rio_file> w(root.create_rw(c.name, false, nullptr));
    // For a refused name the code must be kFsAccessDenied, and it is reset so that the next row
    // starts without an error.
    if (c.madeAt.empty()) {
      EXPECT_FALSE(w);
      EXPECT_EQ(root.errorCode(), kFsAccessDenied);
      root.resetError();
      continue;
    }
    ASSERT_TRUE(w) << root.lastError().textUtf8();
    ASSERT_TRUE(w->write_all(std::string("made")));
    // Closes the file before it is read back through its real path, which shows that the link was
    // followed and not replaced by a new file.
    w.reset();
    std::ifstream in(c.madeAt);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "made");
  }
  EXPECT_TRUE(fs::is_empty(d_.Path())) << "nothing was made outside the tree";
}

// Every call that changes a name finds the name's folder inside the tree: a
// folder link that leads out is refused, and nothing outside changes.
TEST_F(DirTest, NameChangesNeverLeaveTheMappedTreeThroughAFolderLink) {
  // Makes new attributes with mode 0666 and error 0 on each call; the other two functions read the
  // error and delete the object. If a link were followed, the victim's mode would visibly change.
  static security_source openToAll{
      9, [](const security_source*) -> void* { return new security_attributes{0666, -1, -1, 0}; },
      [](void* a) { return static_cast<security_attributes*>(a)->error; },
      [](void* a) { delete static_cast<security_attributes*>(a); }};
  // What the outside folder holds: every entry's name, kind, mode, owner and content.
  auto outsideState = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(d_.Path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // The link count is part of the line because a hard link pulled into C: changes nothing else
      // about the victim: its count would go from 1 to 2.
      std::string line = fs::relative(e.path(), d_.Path()).string() + " " + std::to_string(st.st_mode) + " " +
                         std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink);
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(e.path());
        line += " " + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
      out.push_back(line);
    }
    // Directory iteration has no fixed order, so the lines are sorted to make two snapshots
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* what;
    std::function<void(winnt_dir&)> call;
  } cases[] = {
      {"unlink", [](winnt_dir& r) { r.remove_file(u"out\\victim"); }},
      {"rename from", [](winnt_dir& r) { r.move(u"out\\victim", u"taken"); }},
      {"rename to", [](winnt_dir& r) { r.move(u"mine", u"out\\dropped"); }},
      {"replace", [](winnt_dir& r) { r.replace(u"mine", u"out\\victim"); }},
      {"link to", [](winnt_dir& r) { r.hard_link(u"out\\linked", u"mine"); }},
      {"link from", [](winnt_dir& r) { r.hard_link(u"pulled-in", u"out\\victim"); }},
      {"mkdir", [](winnt_dir& r) { r.make_dir(u"out\\newdir", nullptr); }},
      {"mkdir with a mode", [](winnt_dir& r) { r.make_dir(u"out\\newdir", &openToAll); }},
      {"rmdir", [](winnt_dir& r) { r.remove_dir(u"out\\vdir"); }},
      {"chmod", [](winnt_dir& r) { r.set_attributes(u"out\\victim", kAttrReadOnly); }},
      {"chmod and chown", [](winnt_dir& r) { r.set_security(u"out\\victim", &openToAll); }},
      {"junction", [](winnt_dir& r) { r.make_junction(u"out\\j", u"C:\\mine", nullptr, 0); }},
  };
  std::ofstream(d_.Path() / "victim") << "outside";
  // A fixed mode of 0600, whatever the umask, so that a change to read-only or to 0666 would show
  // in the snapshot.
  fs::permissions(d_.Path() / "victim", fs::perms::owner_read | fs::perms::owner_write);
  // An empty folder that rmdir could really remove, so the refusal can't come from a missing or
  // full folder.
  fs::create_directory(d_.Path() / "vdir");
  fs::create_symlink(d_.Path(), c_.Path() / "out");
  // Taken once the outside folder is complete; anything added to D: after this line would make the
  // rows fail.
  const std::vector<std::string> before = outsideState();
  winnt_dir root(u"C:\\");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, because a rename or replace that went through would use it up and
    // the rows after it would fail for another reason.
    touch("mine", "inside");
    c.call(root);
    EXPECT_EQ(root.errorCode(), kFsAccessDenied) << root.lastError().textUtf8();
    root.resetError();
    EXPECT_EQ(outsideState(), before);
    // These two names would appear inside the tree if a file had been moved or linked in from
    // outside.
    EXPECT_FALSE(fs::exists(c_.Path() / "taken"));
    EXPECT_FALSE(fs::exists(c_.Path() / "pulled-in"));
  }
}

// A byte that is not valid UTF-8 is listed as the lone surrogate 0xDC00 plus the byte: 0xE9
// becomes 0xDCE9. The bytes of an overlong or cut sequence are escaped one by one, while the valid
// pair C3 A9 is decoded to one character, U+00E9.
TEST_F(DirTest, NamesThatAreNotUtf8AreListedOpenedAndRemovedThroughTheirEscape) {
  fs::create_directory(c_.Path() / "odd");
  struct Case {
    std::string bytes;
    std::u16string listed;
  } cases[] = {
      {"a-latin1-\xe9", u"a-latin1-\xDCE9"},
      {"b-stray-\xff", u"b-stray-\xDCFF"},
      {"c-overlong-\xc0\xaf", u"c-overlong-\xDCC0\xDCAF"},
      {"d-cut-\xe2\x82", u"d-cut-\xDCE2\xDC82"},
      {"e-valid-\xc3\xa9", u"e-valid-\u00E9"},
  };
  // Each file holds the bytes of its own name, so reading it back proves which file an escaped
  // name opened.
  for (const auto& c : cases) std::ofstream(c_.Path() / "odd" / c.bytes) << c.bytes;
  winnt_dir odd(u"C:\\odd\\");
  auto it = own(odd.list());
  ASSERT_TRUE(it);
  std::vector<std::u16string> listed;
  for (; it->succeeded(); it->next()) listed.push_back(it->name());
  // An ASSERT, because the loop below indexes both lists in step. The letters in front of the
  // names keep the listing in table order.
  ASSERT_EQ(listed.size(), std::size(cases)) << "no name is hidden";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_TRUE(listed[i] == c.listed) << i;
    std::unique_ptr<ri_file> r(odd.open_read(listed[i].c_str(), false));
    ASSERT_TRUE(r) << i;
    char buffer[64];
    size_t n = 0;
    ASSERT_TRUE(r->read(buffer, sizeof buffer, n));
    EXPECT_EQ(std::string(buffer, n), c.bytes) << i << ": the escape opens the file it names";
    r.reset();
    odd.remove_file(listed[i].c_str());
    EXPECT_TRUE(odd.succeeded()) << i;
  }
  EXPECT_TRUE(fs::is_empty(c_.Path() / "odd"));
  winnt_dir root(u"C:\\");
  root.remove_dir(u"odd");
  EXPECT_TRUE(root.succeeded());
  EXPECT_FALSE(fs::exists(c_.Path() / "odd"));

  // The layer makes no name that is not UTF-8: neither from an escape of a
  // name that does not exist nor from any other lone surrogate.
  const std::u16string refused[] = {u"new-\xDCFF", u"lone-\xD800", u"lone-\xDC10"};
  for (const auto& name : refused) {
    std::unique_ptr<rio_file> w(root.create_rw(name.c_str(), false, nullptr));
    EXPECT_FALSE(w);
    EXPECT_TRUE(root.failed());
    root.make_dir(name.c_str(), nullptr);
    EXPECT_TRUE(root.failed());
    root.resetError();
  }
  for (const auto& e : fs::directory_iterator(c_.Path()))
    EXPECT_TRUE(platform::ValidUtf8(e.path().filename().string())) << e.path();
}

TEST_F(DirTest, VolumeAndControls) {
  winnt_dir root(u"C:\\");
  uint64_t total = 0, free = 0, avail = 0;
  root.free_space(total, free, avail);
  EXPECT_TRUE(root.succeeded());
  EXPECT_GT(total, 0u);
  EXPECT_GE(total, free);

  // A request begins with its code, followed by fields that depend on the code and receive the
  // answer in place. That is why these local structs are passed by a cast to control_request.
  struct {
    uint32_t code;
    char16_t answer[64];
  } gfst{controlCode("GFST"), {u'?'}};
  root.control(reinterpret_cast<control_request*>(&gfst));
  EXPECT_TRUE(root.succeeded());
  EXPECT_NE(gfst.answer[0], 0) << "the file-system name";

  struct {
    uint32_t code;
    const char16_t* user;
    const char16_t* password;
    // Starts as "x" so that the empty answer is seen to come from the call: the computer object
    // has no path.
    const char16_t* path;
  } gsyp{controlCode("GSYP"), nullptr, nullptr, u"x"};
  winnt_dir computer;
  computer.control(reinterpret_cast<control_request*>(&gsyp));
  EXPECT_EQ(narrow(gsyp.path), "");
  control_request unknown{controlCode("QQQQ")};
  root.control(&unknown);
  EXPECT_EQ(root.errorCode(), kFsNotSupported);
  struct {
    uint32_t code;
    void* answer;
  } ncdr{controlCode("NCDR"), nullptr};
  root.control(reinterpret_cast<control_request*>(&ncdr));
  // The cast matters: the answer is an untyped pointer to the nocache_dir base, whose address may
  // differ from that of the whole object.
  EXPECT_EQ(ncdr.answer, static_cast<nocache_dir*>(&root));

  // sector_size() has to be called before an uncached file can be made. Until then creation is
  // refused and leaves no file behind.
  EXPECT_EQ(root.create_nocache_file(u"raw"), nullptr);
  EXPECT_EQ(root.errorCode(), kFsNotSupported) << "no sector size yet";
  EXPECT_FALSE(fs::exists(c_.Path() / "raw"));
  uint32_t sector = root.sector_size();
  EXPECT_GE(sector, 512u);
  auto raw = own(root.create_nocache_file(u"raw"));
  ASSERT_TRUE(raw);
  void* block = nullptr;
  // Direct file writes on Linux generally need an aligned buffer and whole sectors. With a sector
  // of 512 this writes 1024 bytes, and the file must end up exactly that long.
  ASSERT_EQ(posix_memalign(&block, 4096, sector * 2), 0);
  std::memset(block, 'r', sector * 2);
  size_t n = 0;
  EXPECT_TRUE(raw->write(block, sector * 2 + 0, n));
  EXPECT_EQ(n, sector * 2);
  std::free(block);
  raw.reset();
  EXPECT_EQ(fs::file_size(c_.Path() / "raw"), sector * 2);
}

TEST_F(DirTest, NarrowBackEnd) {
  win9x_dir root(u"C:\\");
  touch("name");
  auto it = own(root.find(u"name"));
  ASSERT_TRUE(it);
  // The blob holds the narrow form of the name here: "name" is 4 bytes plus the NUL, so 5. Finding
  // by the identifier shows that this form can be turned back into a name.
  auto id = own(static_cast<the_identifier*>(it->identifier()));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->blob_length(), 5u) << "the narrow name with its NUL";
  auto again = own(root.find(id.get()));
  EXPECT_TRUE(again);
  std::u16string longName(300, u'a');
  // The code is kFsOpenError, whereas winnt_dir answers kFsNotFound for a well-formed name that is
  // absent.
  EXPECT_EQ(root.open_read(longName.c_str(), true), nullptr);
  EXPECT_EQ(root.errorCode(), kFsOpenError) << "too long for a narrow path";
  root.hard_link(u"l", u"name");
  EXPECT_EQ(root.errorCode(), kFsNotSupported);
  root.make_junction(u"j", u"C:\\", nullptr, 0);
  EXPECT_EQ(root.errorCode(), kFsNotSupported);
  std::string ansi;
  EXPECT_TRUE(root.ansi_dir_path(ansi));
  EXPECT_EQ(ansi, "C:\\");
  auto sub = own(root.open_dir(u"sub"));
  // A subfolder has to come from the same back end as its parent, or its limits would be lost one
  // level down. "sub" need not exist for this.
  EXPECT_TRUE(dynamic_cast<win9x_dir*>(sub.get()));
}

TEST_F(DirTest, CreatedFolderTakesTheSourcesMode) {
  // Mode 0600 is used for both a folder and a file. The folder gains execute for the owner, 0700,
  // as it could not be entered without it; the file keeps 0600.
  static security_source source{
      7, [](const security_source*) -> void* { return new security_attributes{0600, -1, -1, 0}; },
      [](void* a) { return static_cast<security_attributes*>(a)->error; },
      [](void* a) { delete static_cast<security_attributes*>(a); }};
  // Reports error 5 with its attributes. The call must then fail with kFsAccessDenied before the
  // folder is made, not make it with some default mode.
  static security_source refusing{
      8, [](const security_source*) -> void* { return new security_attributes{0600, -1, -1, 5}; },
      [](void* a) { return static_cast<security_attributes*>(a)->error; },
      [](void* a) { delete static_cast<security_attributes*>(a); }};
  winnt_dir root(u"C:\\");
  root.make_dir(u"private", &source);
  ASSERT_TRUE(root.succeeded());
  EXPECT_EQ(fs::status(c_.Path() / "private").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  root.make_dir(u"refused", &refusing);
  EXPECT_EQ(root.errorCode(), kFsAccessDenied);
  EXPECT_FALSE(fs::exists(c_.Path() / "refused"));
  // Created inside the new folder, which also shows that the owner can enter it.
  auto f = own(root.create_rw(u"private\\f", false, &source));
  ASSERT_TRUE(f);
  EXPECT_EQ(fs::status(c_.Path() / "private" / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace
