/*
 * Lists the task scripts in one or more storage folders and lets callers find, describe, change
 * and copy them. A TaskBrowser opens its folders on first use; its iterator walks a list of file
 * names taken when it is created and builds one item per position. An item parses its file when a
 * getter first needs it, keeps the document, and writes changes back through save. The text view
 * offers an item's texts through TextInterface. A notification handler links the storage to the
 * browser and is detached before the browser goes.
 */
#include "agent/script/TaskBrowser.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Settings.h"
#include "agent/fs/StorageDirectories.h"
#include "agent/fs/UnionDirectory.h"
#include "agent/script/Script.h"
#include "platform/drivemap/DriveMap.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include <algorithm>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Processor {

namespace {

constexpr uint32_t kTextCloneOf = 375;
constexpr uint32_t kTextInvalidScript = 1048;
constexpr uint32_t kTextStateFailed = 1981;

// Gives null for a missing element as well as for one without text, so getters can chain it with
// rootChild and document() and test once.
const XmlText* firstText(const XmlNode* element) {
  return element != nullptr && !element->texts.empty() ? &element->texts[0] : nullptr;
}

XmlNode* rootChild(XmlDocument* document, const char* name) {
  return document != nullptr && document->root != nullptr ? document->root->findChild(name) : nullptr;
}

void setFirstText(XmlNode* element, const String& text) {
  if (element->texts.empty()) element->texts.emplace_back();
  element->texts[0] = text;
}

// Every entry of a folder but "." and "..", by name (readdir's order is the
// file system's own, and listings should not change from one run to the next).
// The folders of a directory on this system, in listing order: each member
// of a union, or the directory itself.
std::vector<std::string> memberFolders(i_dir& dir) {
  std::vector<std::string> folders;
  auto add = [&folders](i_dir* member) {
    std::string posix;
    uint32_t error = 0;
    // A member with no path, or whose path does not translate to one on this system, is left out
    // without an error.
    if (member && member->path() && platform::DrivePathToPosix(member->path(), posix, error))
      folders.push_back(std::move(posix));
  };
  if (auto* joined = dynamic_cast<list_union_dir*>(&dir)) {
    for (dir_list::node* m = joined->members() ? joined->members()->first() : nullptr; m; m = m->next) add(m->dir);
  } else {
    add(&dir);
  }
  return folders;
}

std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // To the caller, a folder that cannot be opened looks like an empty one.
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

bool TextInterface::text(int32_t, String& out, uint32_t) {
  out.remove();
  return false;
}

// --- change notification ---

bool TaskBrowserNotifycationHandler::changed() {
  // The lock stays held during the browser's call, so detach() cannot return while a notification
  // is still running in the browser.
  std::lock_guard guard(lock_);
  if (browser_ == nullptr) return false;
  browser_->changed();
  // Re-arming the folder's notification belongs to the folder object.
  return true;
}

void TaskBrowserNotifycationHandler::detach() {
  std::lock_guard guard(lock_);
  browser_ = nullptr;
}

// --- browser ---

TaskBrowser::TaskBrowser(String storageName, ScriptFolderSource folders)
    : storageName_(std::move(storageName)), source_(std::move(folders)) {}

TaskBrowser::~TaskBrowser() {
  // Detaching comes first, so a late notification finds no browser. The browser's reference is
  // given up last, after the storage the handler was registered with has been closed.
  if (notification_ != nullptr) notification_->detach();
  closeDirectory();
  if (notification_ != nullptr) notification_->release();
}

InterfaceRef TaskBrowser::queryInterface(uint32_t id) { return queryInterfaces<TaskBrowser>(this, id); }

bool TaskBrowser::openDirectory(std::vector<std::string>& folders) {
  String name = storageName_.isEmpty() ? storageDirName() : storageName_;
  // A folder source replaces the storage lookup altogether. storage_ then stays empty, and
  // directory() has nothing to register the handler with.
  if (source_) {
    folders = source_(name);
    return !folders.empty();
  }
  String maker = catalogueText(kTextMakerName);
  storage_.reset(openStorageUnionDir(storageObject(), maker.terminatedBuffer(), name.terminatedBuffer(), u"Scripts",
                                     nullptr));
  if (!storage_) return false;
  folders = memberFolders(*storage_);
  return !folders.empty();
}

const std::vector<std::string>* TaskBrowser::directory() {
  // A failed opening, which includes one that finds no folders, is not remembered: the next call
  // tries again.
  if (!open_) open_ = openDirectory(folders_);
  if (open_ && notification_ == nullptr) {
    notification_ = new TaskBrowserNotifycationHandler(this);
    // Only the first opening registers: a folder reopened later reports nothing.
    if (storage_) {
      storage_->set_notification(notification_);
      storage_->resetError();
    }
  }
  // The pointer leads to the browser's own list, which closeDirectory() empties; callers should
  // not hold it across that call.
  return open_ ? &folders_ : nullptr;
}

TaskBrowserNotifycationHandler* TaskBrowser::notificationHandler() {
  // The caller receives a reference of its own and must release it. The result is null until
  // directory() has succeeded once.
  if (notification_ != nullptr) notification_->addReference();
  return notification_;
}

void TaskBrowser::closeDirectory() {
  // The handler is kept, while the next directory() call looks the folders up afresh. Iterators
  // made earlier have their own list of entries.
  open_ = false;
  folders_.clear();
  storage_.reset();
}

InterfaceIterator* TaskBrowser::createIterator(uint32_t) {
  const std::vector<std::string>* folders = directory();
  if (folders == nullptr) return nullptr;
  std::vector<std::pair<std::string, std::string>> entries;
  // Entries follow the order of the folders and are sorted by name within each. A name present in
  // two folders gives two entries.
  for (const std::string& folder : *folders)
    for (std::string& name : listFolder(folder)) entries.emplace_back(folder, std::move(name));
  return new TaskBrowserIterator(this, std::move(entries));
}

TaskBrowserItemImpl* TaskBrowser::itemAt(const std::string& folder, const std::string& entry) {
  return new TaskBrowserItemImpl(folder, entry);
}

// Returns the first match with a reference that the caller must release, or null. Each item is
// tested by identifier and then by displayed text before the next is looked at, so an earlier
// item's display text wins over a later item's identifier. Items are parsed along the way, which
// makes a search cost up to one file read per entry.
TaskBrowserItem* TaskBrowser::find(const String& text) {
  std::unique_ptr<InterfaceIterator> it(createIterator(0));
  if (!it) return nullptr;
  auto* items = static_cast<TaskBrowserIterator*>(it.get());
  for (; items->isValid(); items->next()) {
    RefPtr<BrowserItem> item;
    items->currentItem(item);
    auto* task = static_cast<TaskBrowserItem*>(item.get());
    String id;
    task->uuid(id);
    if (id == text) return static_cast<TaskBrowserItem*>(item.detach());
    // The text view is a separate object, which the holder keeps for this round. Kind 0 with no
    // flags asks for the full display text.
    InterfaceHolder view(task->queryInterface(TextInterface::kInterfaceId));
    String shown;
    if (auto* t = view.as<TextInterface>(); t != nullptr && t->text(0, shown, 0) && shown == text)
      return static_cast<TaskBrowserItem*>(item.detach());
  }
  return nullptr;
}

// --- iterator ---

TaskBrowserIterator::TaskBrowserIterator(TaskBrowser* browser,
                                         std::vector<std::pair<std::string, std::string>> entries)
    : browser_(browser), entries_(std::move(entries)) {}

void TaskBrowserIterator::next() {
  // Dropping the cached item makes currentItem() build one for the new position. Callers that took
  // a reference keep their item.
  item_.reset();
  if (position_ < entries_.size()) ++position_;
}

void TaskBrowserIterator::currentItem(RefPtr<BrowserItem>& out) {
  if (!isValid()) {
    out.reset();
    return;
  }
  // The item is built once per position, so repeated calls share one object and the document it
  // has parsed. adopt takes over the reference that came with creation, and out gets another.
  if (!item_) {
    const auto& [folder, name] = entries_[position_];
    item_ = RefPtr<TaskBrowserItemImpl>::adopt(browser_->itemAt(folder, name));
  }
  out = RefPtr<BrowserItem>(item_.get());
}

void TaskBrowserIterator::currentInterface(InterfaceHolder& out) {
  RefPtr<BrowserItem> item;
  currentItem(item);
  if (!item) {
    out.reset();
    return;
  }
  // detach passes the reference on to the holder, so none is added or dropped here.
  out = InterfaceHolder(InterfaceRef{static_cast<Interface*>(item.detach()),
                                     InterfaceMetaClass<BrowserItem>::instance()});
}

// --- item ---

TaskBrowserItemImpl::TaskBrowserItemImpl(std::string folder, std::string fileName, XmlDocument* document)
    : folder_(std::move(folder)), fileName_(std::move(fileName)), document_(document) {}

// The item owns its document, whether it was parsed here or handed to the constructor.
TaskBrowserItemImpl::~TaskBrowserItemImpl() { delete document_; }

InterfaceRef TaskBrowserItemImpl::queryInterface(uint32_t id) {
  // Texts come from a new view object for each request; other identifiers are answered by the item
  // itself.
  if (id == TextInterface::kInterfaceId) {
    auto* view = new TaskBrowserItemTextImpl(this);
    if (view == nullptr) return kNullInterface;
    return {static_cast<Interface*>(view), InterfaceMetaClass<TextInterface>::instance()};
  }
  return queryInterfaces<TaskBrowserItem>(this, id);
}

// Tells equality, not order: 1 for the same identifier, 0 for a different one and also when the
// other object is missing or is not a task. It cannot serve for sorting.
int32_t TaskBrowserItemImpl::compare(const InterfaceRef& other) {
  if (other.object == nullptr) return 0;
  InterfaceHolder task(other.meta->cast(TaskBrowserItem::kInterfaceId, other.object));
  auto* item = task.as<TaskBrowserItem>();
  if (item == nullptr) return 0;
  String mine, theirs;
  uuid(mine);
  item->uuid(theirs);
  return mine == theirs ? 1 : 0;
}

BrowserItem* TaskBrowserItemImpl::duplicate() {
  // A document not yet loaded stays unloaded in the duplicate, which reads the file when needed.
  // Both items name the same file, so a save by either one replaces it for both.
  XmlDocument* copy = document_ != nullptr ? new XmlDocument(*document_) : nullptr;
  return new TaskBrowserItemImpl(folder_, fileName_, copy);
}

XmlDocument* TaskBrowserItemImpl::document() {
  // Only success is cached; after a failure each call reads the file again. A document loaded here
  // has a root, which setPriority() and clone() use without testing.
  if (document_ != nullptr) return document_;
  std::string bytes;
  if (!readFileBytes(folder_ + "/" + fileName_, bytes)) return nullptr;
  auto loaded = std::make_unique<XmlDocument>();
  MemoryFile in(bytes);
  int32_t line = 0, column = 0;
  if (!loaded->load(in, line, column) || loaded->root == nullptr) return nullptr;
  document_ = loaded.release();
  return document_;
}

XmlDocument* TaskBrowserItemImpl::reload() {
  // Pointers obtained from document() before this call become invalid, and changes not saved are
  // lost. When the file can no longer be read the item is left without a document.
  delete document_;
  document_ = nullptr;
  return document();
}

void TaskBrowserItemImpl::uuid(String& out) {
  const XmlText* text = firstText(rootChild(document(), "uuid"));
  if (text != nullptr && !text->isEmpty()) {
    out = *text;
    return;
  }
  // Without an identifier in the document, the file name up to its first point serves:
  // "nightly.knb.kns" gives "nightly". A name without a point gives an empty text.
  size_t point = fileName_.find('.');
  out = point == std::string::npos ? String() : String::fromUtf8(fileName_.substr(0, point));
}

void TaskBrowserItemImpl::display(String& out) {
  XmlNode* element = rootChild(document(), "display");
  if (element != nullptr) {
    // The name attribute goes before the element's text. An unreadable document, or an element
    // with neither, shows the catalogue text below.
    auto name = element->attributes.find("name");
    if (name != element->attributes.end()) {
      out = name->second;
      return;
    }
    if (!element->texts.empty()) {
      out = element->texts[0];
      return;
    }
  }
  out = catalogueText(kTextInvalidScript);
}

void TaskBrowserItemImpl::description(String& out) {
  const XmlText* text = firstText(rootChild(document(), "description"));
  out = text != nullptr ? *text : String();
}

int32_t TaskBrowserItemImpl::priority() {
  const XmlText* text = firstText(rootChild(document(), "priority"));
  if (text == nullptr) return TaskPriority::kNormal;
  if (*text == u"low") return TaskPriority::kLow;
  if (*text == u"high") return TaskPriority::kHigh;
  // A word other than "low" or "high" counts as normal, just like a missing element.
  return TaskPriority::kNormal;
}

void TaskBrowserItemImpl::setPriority(int32_t value) {
  XmlDocument* doc = document();
  if (doc == nullptr) return;
  // Values other than low and high are stored as "normal".
  String text = value == TaskPriority::kLow ? u"low" : value == TaskPriority::kHigh ? u"high" : u"normal";
  XmlNode* element = doc->root->findChild("priority");
  if (element == nullptr) {
    element = new XmlNode("priority");
    doc->root->appendChild(element);
  } else if (const XmlText* now = firstText(element); now != nullptr && *now == text) {
    // The same priority is already stored, so the file is not rewritten.
    return;
  }
  setFirstText(element, text);
  save(doc, fileName_);
}

void TaskBrowserItemImpl::setDisplay(const String& text) {
  String now;
  display(now);
  if (now == text) return;
  XmlNode* element = rootChild(document(), "display");
  // Unlike setPriority(), this adds no element: a document without one is left unchanged.
  if (element == nullptr) return;
  setFirstText(element, text);
  // An element was found, so document() has succeeded and document_ is set.
  save(document_, fileName_);
}

void TaskBrowserItemImpl::fileName(String& out) { out = String::fromUtf8(fileName_); }

void TaskBrowserItemImpl::fileOwner(String& out) {
  out.remove();
  struct stat st;
  // lstat reports the owner of a symbolic link itself rather than of its target. If the file is
  // gone, the text stays empty.
  if (lstat((folder_ + "/" + fileName_).c_str(), &st) != 0) return;
  std::vector<char> buffer(16384);
  struct passwd entry, *found = nullptr;
  // A user without an entry is shown by number, such as "1000".
  if (getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    out = String::fromUtf8(found->pw_name);
  else
    out = String::fromUtf8(std::to_string(st.st_uid));
}

bool TaskBrowserItemImpl::save(XmlDocument* doc, const std::string& name) {
  // isContainedName() lets subfolders through, so slashes are refused separately and the file
  // stays directly in the item's folder.
  if (doc == nullptr || !isContainedName(name) || name.find_first_of("/\\") != std::string::npos) return false;
  StringOutputFile out;
  doc->save(out, kXmlIndent | kXmlByteOrderMark);
  return writeFileAtomic(folder_ + "/" + name, out.bytes());
}

bool TaskBrowserItemImpl::clone(const String& newIdentifier) {
  XmlDocument* doc = document();
  if (doc == nullptr) return false;
  // The identifier names the new file: it must stay one name in this folder.
  std::string id = newIdentifier.toUtf8();
  // "a/b" passes the first test and is stopped by the second.
  if (!isContainedName(id) || id.find_first_of("/\\") != std::string::npos || id == ".") return false;
  // The changes go into a copy, so this item keeps its own identifier and display text.
  std::unique_ptr<XmlDocument> copy(new XmlDocument(*doc));
  XmlNode* idElement = copy->root->findChild("uuid");
  const XmlText* idText = firstText(idElement);
  // A script without an identifier to replace is not cloned.
  if (idText == nullptr || idText->isEmpty()) return false;
  setFirstText(idElement, newIdentifier);
  XmlNode* shown = copy->root->findChild("display");
  if (const XmlText* old = firstText(shown); old != nullptr && !old->isEmpty()) {
    String text = catalogueText(kTextCloneOf);
    text.append(*old);
    setFirstText(shown, text);
  }
  // Identifier "abc" gives "abc.knb.kns", a name from which uuid() would derive "abc" as well.
  return save(copy.get(), id + ".knb.kns");
}

// --- text view ---

InterfaceRef TaskBrowserItemTextImpl::queryInterface(uint32_t id) {
  return queryInterfaces<TextInterface>(this, id);
}

// Kind 0 gives the display text, 1 and 4 the description, 5 a text for the state; others fail with
// an empty text. Bit 0 of flags asks for the short form, cut after the first word.
bool TaskBrowserItemTextImpl::text(int32_t kind, String& out, uint32_t flags) {
  out.remove();
  if (!item_) return false;
  switch (kind) {
  case 0:
    item_->display(out);
    break;
  case 1:
  case 4:
    item_->description(out);
    break;
  case 5: {
    int32_t state = item_->state();
    // States 1 to 3 map to the consecutive catalogue texts 1981 to 1983; for other states there is
    // no text.
    if (state < 1 || state > 3) return false;
    out = catalogueText(kTextStateFailed + static_cast<uint32_t>(state) - 1);
    break;
  }
  default:
    return false;
  }
  if ((flags & 1) == 0) return true;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !words) return false;
  // An empty text has no boundary to find and is already short, so it succeeds before the search.
  if (out.isEmpty()) return true;
  words->setText(out);
  // following(0) is the end of the first segment. "Nightly backup" has boundaries at 7, 8 and 14,
  // so it is cut at 7 and becomes "Nightly...". For "Backup" the first boundary is the end, and
  // the text stays whole.
  int32_t first = words->following(0);
  if (first == icu::BreakIterator::DONE) return false;
  // This must run before the text is cut, because the iterator still works on that string.
  bool more = words->next() != icu::BreakIterator::DONE;
  out.truncate(first);
  if (more) out.append(u"...");
  return true;
}

} // namespace Processor
