#pragma once
// The task browser: the task scripts kept in the storage folder "Scripts",
// each an item that can be identified, named, prioritised, read, changed,
// cloned and saved.
#include "agent/core/Interface.h"
#include "agent/core/String.h"
#include "agent/fs/DirectoryInterfaces.h"
#include "agent/text/Xml.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Processor {

class Compare : public Interface {
  KN_INTERFACE(Compare, 0xa4f68610u, Interface)
public:
  virtual bool equal(const InterfaceRef& other) = 0;
};

class CompareTree : public Compare {
  KN_INTERFACE(CompareTree, 0xa4f0da10u, Compare)
public:
  // 1: the same task.
  virtual int32_t compare(const InterfaceRef& other) = 0;
  bool equal(const InterfaceRef& other) override { return compare(other) == 1; }
};

class BrowserItem : public CompareTree {
  KN_INTERFACE(BrowserItem, 0x9e7b2e10u, CompareTree)
public:
  // A new item for the same file (the reference is the caller's).
  virtual BrowserItem* duplicate() = 0;
};

namespace TaskPriority {
constexpr int32_t kLow = 2, kNormal = 3, kHigh = 4;
}

class TaskBrowserItem : public BrowserItem {
  KN_INTERFACE(TaskBrowserItem, 0x9311da10u, BrowserItem)
public:
  virtual void uuid(String& out) = 0;
  virtual int32_t state() = 0;
  virtual int32_t priority() = 0;
  virtual void setPriority(int32_t value) = 0;
  virtual void display(String& out) = 0;
  virtual void setDisplay(const String& text) = 0;
  virtual void description(String& out) = 0;
  // The item keeps the document; null when the file is not a script.
  virtual XmlDocument* document() = 0;
  virtual XmlDocument* reload() = 0;
  virtual void fileName(String& out) = 0;
  virtual void fileOwner(String& out) = 0;
  virtual bool clone(const String& newIdentifier) = 0;
  virtual bool isActive() = 0;
};

class TextInterface : public Interface {
  KN_INTERFACE(TextInterface, 0xada3da10u, Interface)
public:
  // Kinds: 0 display, 1 and 4 description, 5 state. Flag bit 0: the first
  // word only, "..." when more follows.
  virtual bool text(int32_t kind, String& out, uint32_t flags);
};

class TaskBrowserItemText : public TextInterface {};

// Iterators are plain objects owned by whoever asked for them.
class InterfaceIterator {
public:
  virtual ~InterfaceIterator() = default;
  virtual void previous() = 0;
  virtual void next() = 0;
  virtual bool isValid() = 0;
  virtual void currentInterface(InterfaceHolder& out) = 0;
};

class IfaceContainer : public Interface {
  KN_INTERFACE(IfaceContainer, 0xa0122e10u, Interface)
public:
  virtual InterfaceIterator* createIterator(uint32_t flags) = 0;
};

class Browser : public IfaceContainer {
  KN_INTERFACE(Browser, 0xa3580210u, IfaceContainer)
public:
  class IteratorBase : public InterfaceIterator {};
  class Iterator : public IteratorBase {
  public:
    virtual void currentItem(RefPtr<BrowserItem>& out) = 0;
  };
};

// The folders that make up the "Scripts" storage folder for a storage name,
// in listing order; empty when none can be opened. Without one the browser
// opens the storage directory (the union of the machine-wide and the
// per-user trees) and lists its members.
using ScriptFolderSource = std::function<std::vector<std::string>(const String& storageName)>;

class TaskBrowser;

// A directory change callback that forwards to an object of type T.
template <class T>
class NotificationProxy : public i_dir::notification {
public:
  void changed(i_dir*) override { changed(); }
  // True when the change reached its object.
  virtual bool changed() = 0;
};

// The browser's change callback; it outlives the browser when a change is
// still being delivered, and then does nothing.
class TaskBrowserNotifycationHandler : public NotificationProxy<TaskBrowser> {
public:
  explicit TaskBrowserNotifycationHandler(TaskBrowser* browser) : browser_(browser) {}
  void addReference() { add_ref(); }
  using NotificationProxy<TaskBrowser>::changed;
  bool changed() override;
  void detach();

private:
  std::mutex lock_;
  TaskBrowser* browser_;
};

class TaskBrowserItemImpl;

class TaskBrowser : public Browser {
  KN_INTERFACE(TaskBrowser, 0xa311da10u, Browser)
public:
  // An empty storage name means the product setting.
  explicit TaskBrowser(String storageName = String(), ScriptFolderSource folders = {});
  ~TaskBrowser() override;

  InterfaceRef queryInterface(uint32_t id) override;
  InterfaceIterator* createIterator(uint32_t flags) override;

  // A new item for an entry of a folder (the reference is the caller's).
  virtual TaskBrowserItemImpl* itemAt(const std::string& folder, const std::string& entry);
  virtual bool openDirectory(std::vector<std::string>& folders);
  virtual void* storageObject() { return nullptr; }
  virtual void closeDirectory();
  virtual void changed() {}
  // The first item whose identifier or display name is the text; null when none.
  virtual TaskBrowserItem* find(const String& text);

  // The opened folders, opening them on first use; null when none opened.
  const std::vector<std::string>* directory();
  // The change callback (an added reference), null before the folder was opened.
  TaskBrowserNotifycationHandler* notificationHandler();

private:
  String storageName_;
  ScriptFolderSource source_;
  // The opened storage directory, which reports changes to the handler.
  std::unique_ptr<i_dir> storage_;
  bool open_ = false;
  std::vector<std::string> folders_;
  TaskBrowserNotifycationHandler* notification_ = nullptr;
};

class TaskBrowserItemImpl : public TaskBrowserItem {
public:
  TaskBrowserItemImpl(std::string folder, std::string fileName, XmlDocument* document = nullptr);
  ~TaskBrowserItemImpl() override;

  InterfaceRef queryInterface(uint32_t id) override;
  int32_t compare(const InterfaceRef& other) override;
  BrowserItem* duplicate() override;

  void uuid(String& out) override;
  int32_t state() override { return 0; }
  int32_t priority() override;
  void setPriority(int32_t value) override;
  void display(String& out) override;
  void setDisplay(const String& text) override;
  void description(String& out) override;
  XmlDocument* document() override;
  XmlDocument* reload() override;
  void fileName(String& out) override;
  void fileOwner(String& out) override;
  bool clone(const String& newIdentifier) override;
  bool isActive() override { return false; }

  virtual bool save(XmlDocument* document, const std::string& fileName);
  // Where the item's file lives: its folder and its name there.
  const std::string& folder() const { return folder_; }
  const std::string& entryName() const { return fileName_; }

private:
  std::string folder_;
  std::string fileName_;
  XmlDocument* document_ = nullptr;
};

class TaskBrowserItemTextImpl : public TaskBrowserItemText {
public:
  explicit TaskBrowserItemTextImpl(TaskBrowserItem* item) : item_(item) {}
  InterfaceRef queryInterface(uint32_t id) override;
  bool text(int32_t kind, String& out, uint32_t flags) override;

private:
  RefPtr<TaskBrowserItem> item_;
};

class TaskBrowserIterator : public Browser::Iterator {
public:
  TaskBrowserIterator(TaskBrowser* browser, std::vector<std::pair<std::string, std::string>> entries);
  void previous() override {}
  void next() override;
  bool isValid() override { return position_ < entries_.size(); }
  void currentInterface(InterfaceHolder& out) override;
  void currentItem(RefPtr<BrowserItem>& out) override;

private:
  RefPtr<TaskBrowser> browser_;
  // (folder, entry name) in listing order.
  std::vector<std::pair<std::string, std::string>> entries_;
  size_t position_ = 0;
  RefPtr<TaskBrowserItemImpl> item_;
};

} // namespace Processor
