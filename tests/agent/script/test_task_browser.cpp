// The task browser over a temporary Scripts tree of two folders (the
// machine-wide one listed first, then the per-user one).
#include "agent/script/TaskBrowser.h"

#include "agent/core/CoreTestSupport.h"
#include "../text/XmlTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

namespace {

using namespace Processor;
namespace fs = std::filesystem;

// Serves as the file name of a script without a uuid element, whose identifier must then come from
// that name.
const char* const kGuid = "0F6E1C3A-9B2D-4E5F-8A7B-1C2D3E4F5A6B";

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// byte order mark and line ends comparable.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TaskBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    kntest::loadCatalogue();
    fs::create_directories(machine());
    fs::create_directories(user());
    // Both folders hold a script with the identifier DUP, so a lookup shows which folder wins.
    // Only this copy has a description and a priority; the other one shows the defaults.
    put(machine() / "b.knb.kns",
        "<task><uuid>DUP</uuid><display>First copy</display><description>Both disks</description>"
        "<priority>high</priority></task>");
    put(user() / "a.knb.kns", "<task><uuid>DUP</uuid><display>Second copy</display></task>");
    // Two fallbacks in one script: no uuid element, so the file name supplies the identifier, and
    // a name attribute that takes precedence over the element's text.
    put(machine() / (std::string(kGuid) + ".knb.kns"), "<task><display name=\"Named\">ignored</display></task>");
    put(machine() / "notxml.kns", "this is not XML at all");
  }
  fs::path machine() const { return dir_.Path() / "machine" / "Scripts"; }
  fs::path user() const { return dir_.Path() / "user" / "Scripts"; }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Each call makes an independent browser, so a test can change a script through one and check
  // through another what really reached the disk. The folder source keeps a pointer to the
  // fixture, so it must not be called after the fixture is gone.
  RefPtr<TaskBrowser> browser() {
    std::vector<std::string> folders = {machine().string(), user().string()};
    return makeRef<TaskBrowser>(String(u"Store"), [folders, this](const String& name) {
      requested = name;
      return folders;
    });
  }
  // The browser returns a raw pointer that carries a reference. Adopting it takes that reference
  // over instead of adding one, and a null result stays an empty RefPtr.
  RefPtr<TaskBrowserItem> find(TaskBrowser& b, const String& text) {
    return RefPtr<TaskBrowserItem>::adopt(b.find(text));
  }
  static String get(TaskBrowserItem& item, void (TaskBrowserItem::*getter)(String&)) {
    String out;
    (item.*getter)(out);
    return out;
  }
  testsupport::TempDir dir_{"kn_taskbrowser"};
  String requested;
};

TEST_F(TaskBrowserTest, EveryEntryIsAnItemInListingOrder) {
  auto b = browser();
  std::unique_ptr<InterfaceIterator> it(b->createIterator(0));
  ASSERT_TRUE(it);
  // The folder source receives the name the browser was built with.
  EXPECT_EQ(requested, u"Store");
  std::vector<std::string> names, ids;
  // A new iterator already stands on the first entry, so validity is tested before each
  // currentItem() and next() comes last.
  for (auto* items = static_cast<Browser::Iterator*>(it.get()); items->isValid(); items->next()) {
    RefPtr<BrowserItem> item;
    items->currentItem(item);
    auto* task = static_cast<TaskBrowserItem*>(item.get());
    names.push_back(get(*task, &TaskBrowserItem::fileName).toUtf8());
    ids.push_back(get(*task, &TaskBrowserItem::uuid).toUtf8());
  }
  // Folders keep their given order and names are sorted within each one. So a.knb.kns comes last
  // although it sorts before b.knb.kns. The second DUP is listed too: equal identifiers are not
  // merged.
  std::vector<std::string> wantNames = {std::string(kGuid) + ".knb.kns", "b.knb.kns", "notxml.kns", "a.knb.kns"};
  std::vector<std::string> wantIds = {kGuid, "DUP", "notxml", "DUP"};
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(ids, wantIds);
}

TEST_F(TaskBrowserTest, ItemsAnswerFromTheirScriptOrWithDefaults) {
  auto b = browser();
  struct Case {
    // Either the identifier or the display name, and the first listed match wins. "DUP" therefore
    // yields the machine-wide copy, and the per-user one is reached by its display name.
    String find;
    const char* uuid;
    const char* display;
    const char* description;
    int32_t priority;
    bool hasDocument;
  } cases[] = {
      {u"DUP", "DUP", "First copy", "Both disks", TaskPriority::kHigh, true},
      {u"Second copy", "DUP", "Second copy", "", TaskPriority::kNormal, true},
      {String::fromUtf8(kGuid), kGuid, "Named", "", TaskPriority::kNormal, true},
      {u"Named", kGuid, "Named", "", TaskPriority::kNormal, true},
      {u"notxml", "notxml", "Invalid script file!", "", TaskPriority::kNormal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.find.toUtf8());
    auto item = find(*b, c.find);
    ASSERT_TRUE(item);
    EXPECT_EQ(get(*item, &TaskBrowserItem::uuid), String::fromUtf8(c.uuid));
    EXPECT_EQ(get(*item, &TaskBrowserItem::display), String::fromUtf8(c.display));
    EXPECT_EQ(get(*item, &TaskBrowserItem::description), String::fromUtf8(c.description));
    EXPECT_EQ(item->priority(), c.priority);
    // A file that does not parse still gives an item. It has no document, takes its identifier
    // from the file name and shows a fixed text as its display name.
    EXPECT_EQ(item->document() != nullptr, c.hasDocument);
    EXPECT_EQ(item->state(), 0);
    EXPECT_FALSE(get(*item, &TaskBrowserItem::fileOwner).isEmpty());
  }
  EXPECT_FALSE(find(*b, u"nothing"));
  EXPECT_FALSE(find(*b, u"dup"));  // exact, case-sensitive
}

TEST_F(TaskBrowserTest, ANotXmlItemChangesNothing) {
  auto b = browser();
  auto item = find(*b, u"notxml");
  ASSERT_TRUE(item);
  // Without a document the setters have nothing to change and must not write, or they would
  // replace a file the browser could not read.
  item->setPriority(TaskPriority::kHigh);
  item->setDisplay(u"New");
  EXPECT_FALSE(item->clone(u"C"));
  EXPECT_EQ(readAll(machine() / "notxml.kns"), "this is not XML at all");
  EXPECT_FALSE(fs::exists(machine() / "C.knb.kns"));
}

TEST_F(TaskBrowserTest, PriorityIsAddedOnceAndSaved) {
  auto b = browser();
  auto item = find(*b, u"Second copy");
  ASSERT_TRUE(item);
  // Normal is already what priority() answers when the element is missing. Setting it must still
  // add the element, so the shortcut for equal values may not compare with that default.
  item->setPriority(TaskPriority::kNormal);
  std::string saved = readAll(user() / "a.knb.kns");
  // rfind with position 0 matches only at the start, so this checks that the file begins with the
  // UTF-8 byte order mark.
  EXPECT_EQ(saved.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(saved.find("\t<priority>"), std::string::npos);
  EXPECT_EQ(find(*browser(), u"Second copy")->priority(), TaskPriority::kNormal);
  EXPECT_NE(saved.find("normal"), std::string::npos);
  // The same value again writes nothing.
  put(user() / "a.knb.kns", "marker");
  // The file was replaced behind the item's back, so any write would destroy the marker. The item
  // compares with its own document, not with the disk.
  item->setPriority(TaskPriority::kNormal);
  EXPECT_EQ(readAll(user() / "a.knb.kns"), "marker");
  // A different value saves the item's whole document over the marker, which is why a new browser
  // finds the complete script again.
  item->setPriority(TaskPriority::kLow);
  EXPECT_EQ(find(*browser(), u"Second copy")->priority(), TaskPriority::kLow);
  EXPECT_EQ(item->reload()->root->findChild("priority")->texts[0], u"low");
  EXPECT_EQ(item->priority(), TaskPriority::kLow);
}

TEST_F(TaskBrowserTest, DisplayChangesUnlessANameAttributeRules) {
  auto b = browser();
  auto item = find(*b, u"DUP");
  item->setDisplay(u"Renamed");
  EXPECT_TRUE(find(*browser(), u"Renamed"));
  EXPECT_EQ(get(*item, &TaskBrowserItem::display), u"Renamed");
  auto named = find(*b, u"Named");
  // The call is accepted, but the name attribute still decides what display() answers.
  named->setDisplay(u"Other");
  EXPECT_EQ(get(*named, &TaskBrowserItem::display), u"Named");
}

// A display name that XML 1.0 cannot hold as it stands: the saved script is
// still one that the agent and a conforming reader both take.
TEST_F(TaskBrowserTest, AScriptSavedWithAnyNameReadsBack) {
  // One sample of each kind: a control character, the sequence that closes a CDATA section, a
  // noncharacter, a valid surrogate pair, a lone surrogate and Cyrillic letters. Only the control
  // character, U+FFFE and the lone surrogate are replaced, each by one U+FFFD.
  const std::u16string shown(u"Nightly \x01 ]]> \xFFFE \U0001F600 \xD800 \u0417\u0430\u0434\u0430\u0447\u0430");
  auto item = find(*browser(), u"DUP");
  ASSERT_TRUE(item);
  item->setDisplay(String(shown.data(), static_cast<int32_t>(shown.size())));
  const std::string saved = readAll(machine() / "b.knb.kns");
  // This needs xmllint on the search path; if it cannot be started, the verdict is not empty and
  // the test fails.
  EXPECT_EQ(xmltest::xmllintComplaint(saved), "") << saved;
  EXPECT_NE(saved.find("]]&gt;"), std::string::npos) << saved;
  const String expected(u"Nightly \xFFFD ]]> \xFFFD \U0001F600 \xFFFD \u0417\u0430\u0434\u0430\u0447\u0430");
  // Reloading makes the item answer from the saved bytes, not from the tree that setDisplay()
  // changed in memory.
  ASSERT_NE(item->reload(), nullptr);
  EXPECT_EQ(get(*item, &TaskBrowserItem::display), expected);
  EXPECT_TRUE(find(*browser(), expected));
}

TEST_F(TaskBrowserTest, CloneWritesANewScriptInTheSameFolderOnly) {
  auto b = browser();
  auto item = find(*b, u"DUP");
  ASSERT_TRUE(item);
  // A clone name must be a plain file name. Even "sub/x" is refused, although isContainedName()
  // accepts such names for sub-scripts.
  for (const char* bad : {"../x", "..", "sub/x", "/tmp/x", "a\\..\\x", ""}) {
    EXPECT_FALSE(item->clone(String::fromUtf8(bad))) << bad;
  }
  // This is where "../x" would have landed: one level above the machine-wide Scripts folder.
  EXPECT_FALSE(fs::exists(machine().parent_path() / "x.knb.kns"));
  ASSERT_TRUE(item->clone(u"NEW"));
  // The browser that was already open finds the new script, so its listing takes in files added
  // after its first use.
  auto copy = find(*b, u"NEW");
  ASSERT_TRUE(copy);
  EXPECT_EQ(get(*copy, &TaskBrowserItem::display), u"Clone of the task First copy");
  EXPECT_EQ(get(*copy, &TaskBrowserItem::fileName), u"NEW.knb.kns");
  EXPECT_TRUE(fs::exists(machine() / "NEW.knb.kns"));
  // The original stays as it was.
  EXPECT_EQ(get(*item, &TaskBrowserItem::uuid), u"DUP");
  // Without a "uuid" element there is nothing to clone.
  auto noId = find(*b, u"Named");
  EXPECT_FALSE(noId->clone(u"OTHER"));
  EXPECT_FALSE(fs::exists(machine() / "OTHER.knb.kns"));
}

TEST_F(TaskBrowserTest, TextViewsAndComparison) {
  auto b = browser();
  auto first = find(*b, u"DUP");
  auto second = find(*b, u"Second copy");
  auto other = find(*b, u"Named");
  InterfaceHolder view(first->queryInterface(TextInterface::kInterfaceId));
  auto* text = view.as<TextInterface>();
  ASSERT_NE(text, nullptr);
  struct Case {
    // Kind 0 gives the display name, 1 and 4 the description, and 2 and 5 nothing. Flag 1 shortens
    // to the first word, so "First copy" becomes "First...".
    int32_t kind;
    uint32_t flags;
    bool result;
    const char* out;
  } cases[] = {
      {0, 0, true, "First copy"}, {0, 1, true, "First..."}, {1, 0, true, "Both disks"},
      {4, 1, true, "Both..."},    {5, 0, false, ""},        {2, 0, false, ""},
  };
  for (const auto& c : cases) {
    // The old value shows that the output is cleared even when the call returns false.
    String out = u"stale";
    EXPECT_EQ(text->text(c.kind, out, c.flags), c.result) << c.kind << "/" << c.flags;
    EXPECT_EQ(out, String::fromUtf8(c.out)) << c.kind << "/" << c.flags;
  }
  InterfaceHolder single(other->queryInterface(TextInterface::kInterfaceId));
  String out;
  EXPECT_TRUE(single.as<TextInterface>()->text(0, out, 1));
  // A single word has nothing to cut off, so the short form gets no dots.
  EXPECT_EQ(out, u"Named");

  InterfaceRef secondRef{static_cast<Interface*>(second.get()), InterfaceMetaClass<TaskBrowserItem>::instance()};
  InterfaceRef otherRef{static_cast<Interface*>(other.get()), InterfaceMetaClass<TaskBrowserItem>::instance()};
  // The result is 1 for a match and 0 otherwise, not an ordering. The two items match by
  // identifier although folder and display name differ.
  EXPECT_EQ(first->compare(secondRef), 1);
  EXPECT_TRUE(first->equal(secondRef));
  EXPECT_EQ(first->compare(otherRef), 0);
  EXPECT_EQ(first->compare(view.get()), 0);  // not an item
  auto dup = RefPtr<BrowserItem>::adopt(first->duplicate());
  EXPECT_EQ(get(*static_cast<TaskBrowserItem*>(dup.get()), &TaskBrowserItem::display), u"First copy");

  InterfaceHolder asBrowser(b->queryInterface(IfaceContainer::kInterfaceId));
  EXPECT_TRUE(asBrowser);
  EXPECT_FALSE(InterfaceHolder(b->queryInterface(TaskBrowserItem::kInterfaceId)));
}

TEST_F(TaskBrowserTest, NoFoldersGiveNoIteratorAndALateChangeFindsNoBrowser) {
  auto none = makeRef<TaskBrowser>(String(), [](const String&) { return std::vector<std::string>{}; });
  EXPECT_EQ(none->createIterator(0), nullptr);
  EXPECT_EQ(none->find(u"DUP"), nullptr);
  EXPECT_EQ(none->notificationHandler(), nullptr);

  // The handler has to outlive the browser, so the pointer is declared outside the block in which
  // the browser lives.
  TaskBrowserNotifycationHandler* handler = nullptr;
  {
    auto b = browser();
    ASSERT_NE(b->directory(), nullptr);
    handler = b->notificationHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_TRUE(handler->changed());
  }
  // The browser is gone, but the reference obtained from notificationHandler() keeps the handler
  // itself valid. It answers false instead of reaching for the browser, and release() then gives
  // that reference back.
  EXPECT_FALSE(handler->changed());
  handler->release();
}

// Without a folder source the browser opens the product's storage folder
// "Scripts": the all-users tree and the per-user one, joined, and hears of
// changes in them.
class CountingBrowser : public TaskBrowser {
public:
  using TaskBrowser::TaskBrowser;
  // Counts only and does not call the base class. The counter is atomic because the notification
  // may arrive on another thread while the test polls it.
  void changed() override { ++changes; }
  std::atomic<int> changes{0};
};

TEST_F(TaskBrowserTest, StorageFolderIsTheUnionOfBothTreesAndReportsChanges) {
  const fs::path data = dir_.Path() / "data", common = dir_.Path() / "common";
  testsupport::ScopedEnv env;
  // Both variables are set before the browser is made, so that its storage folders lie inside the
  // temporary directory and not in the real user's data.
  env.Set("XDG_DATA_HOME", data.string());
  env.Set("VSO_COMMON_DATA_DIR", common.string());
  fs::create_directories(data);
  fs::create_directories(common);
  fs::create_directories(data / "Corvath" / "Store" / "Scripts");
  put(data / "Corvath" / "Store" / "Scripts" / "mine.kns", "<task><uuid>MINE</uuid><display>Mine</display></task>");

  auto b = makeRef<CountingBrowser>(String(u"Store"));
  ASSERT_NE(b->directory(), nullptr);
  // The all-users tree is made when missing, and listed too.
  EXPECT_TRUE(fs::is_directory(common / "Corvath" / "Store" / "Scripts"));
  // Written after the browser opened its directory, this file serves both as the change to be
  // reported and as proof that the all-users tree is part of the listing.
  put(common / "Corvath" / "Store" / "Scripts" / "shared.kns", "<task><uuid>SHARED</uuid></task>");
  for (const char16_t* id : {u"MINE", u"SHARED"}) {
    auto item = find(*b, id);
    ASSERT_TRUE(item) << String(id).toUtf8();
  }
  EXPECT_EQ(get(*find(*b, u"MINE"), &TaskBrowserItem::display), u"Mine");
  // Polls up to 500 times for 10 ms, so at most about 5 seconds, and stops at the first
  // notification.
  for (int i = 0; i < 500 && b->changes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(b->changes, 0);
}

} // namespace
