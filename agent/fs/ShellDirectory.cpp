/*
 * Presents a shell-style namespace (desktop, Computer, Network, Documents, drives and folders) on
 * top of a POSIX file system. A place is held as an item list; path_of turns the list into a drive
 * path and system_path_of turns that into a POSIX path, while parseAbsolute and appendComponents
 * go the other way from text to list. Opening by identifier, name or special kind ends in
 * open_list, which checks that the target is a folder before making a new directory object.
 * Iterators pair a parent list with one item and read the disk when asked for size, times or
 * attributes. Failures are kept on the object through setError with a site number, and a null
 * result tells the caller to look there.
 */
#include "agent/fs/ShellDirectory.h"

#include "agent/core/String.h"
#include "agent/fs/FileInterfaces.h"
#include "agent/fs/Win32Directory.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x46534235;  // this file's raising sites
Common::ErrorKind tag(uint32_t site) { return fsTag(kSource, site); }

// These constants must stay in upper case: names are folded with upper() before being compared
// with them.
const char16_t* const kComputer = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
const char16_t* const kNetwork = u"::{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}";
const char16_t* const kNetworkOld = u"::{208D2C60-3AEA-1069-A2D7-08002B30309D}";
const char16_t* const kDocuments = u"::{450D8FBA-AD25-11D0-98A8-0800361B1103}";

// Created on the first call of desktop() and owned here until shutdown() deletes it; a later
// desktop() call would make a new one.
win32_shell_dir* g_desktop = nullptr;

// Folds ASCII letters only, which is enough for class ids and drive letters; other characters pass
// unchanged, so this is no general caseless compare.
std::u16string upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

// Names go through the drive map's reversible escape, so a name that is not
// UTF-8 is listed and found again as the same bytes.
std::u16string utf16(const std::string& s) { return platform::NameToUtf16(s); }

// False for a text that names nothing here (a lone surrogate that is no escape).
bool systemName(const std::u16string& s, std::string& out) { return platform::NameFromUtf16(s, out); }

// The result must be checked before type or name is used, since a payload that ShellItem::read
// rejects gives false.
bool itemOf(const ItemIdList& list, size_t index, uint8_t& type, std::u16string& name) {
  return ShellItem::read(list.payload(index), type, name);
}

ItemIdList virtualItem(const char16_t* clsid) { return ShellItem::make(ShellItem::kVirtual, clsid); }

std::string documentsDir() { return platform::UserDocumentsDir(); }

// XDG_DESKTOP_DIR counts only when it is an absolute path. Otherwise the folder is "Desktop" under
// the home directory, and an unknown home gives an empty string, which open_special turns into an
// error.
std::string desktopDir() {
  const char* v = std::getenv("XDG_DESKTOP_DIR");
  if (v && v[0] == '/') return v;
  std::string home = platform::UserHomeDir();
  return home.empty() ? std::string() : home + "/Desktop";
}

// The item of a system path's entry, by what lstat finds there.
bool entryItem(const std::string& posix, const std::u16string& name, ItemIdList& item) {
  struct stat st;
  if (lstat(posix.c_str(), &st) != 0) return false;
  // lstat describes a symbolic link itself, so a link to a folder becomes kLink and not kFolder.
  // Whatever is neither folder nor link, such as a socket, is listed as kFile.
  uint8_t type = S_ISDIR(st.st_mode) ? ShellItem::kFolder : S_ISLNK(st.st_mode) ? ShellItem::kLink : ShellItem::kFile;
  item = ShellItem::make(type, name);
  return true;
}

// Both separators count, and empty parts are dropped: "\a//b\" gives "a" and "b", and a text of
// separators alone gives no parts.
std::vector<std::u16string> components(const std::u16string& text) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : text) {
    if (c == u'\\' || c == u'/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Appends the components of `relative` below `base` (a list with a system
// path); false when an entry is missing.
bool appendComponents(ItemIdList base, const std::u16string& relative, ItemIdList& out) {
  // Works on its own copy of the base, so out is written only after the last part was found. With
  // base C:\Temp, "..\x" first steps back to C: and then looks up x there.
  for (const auto& part : components(relative)) {
    if (part == u".") continue;
    if (part == u"..") {
      // Steps back in the item list, not on disk: after a symbolic link, ".." returns to the
      // folder holding the link, not to the parent of its target.
      base = base.parent();
      continue;
    }
    // Recomputed for each part because base has just grown or shrunk. Stepping up past the drive
    // leaves a list without a system path, and a further name then fails here.
    std::string posix = win32_shell_dir::system_path_of(base);
    if (posix.empty()) return false;
    if (posix.back() != '/') posix += '/';
    ItemIdList item;
    std::string leaf;
    if (!systemName(part, leaf) || !entryItem(posix + leaf, part, item)) return false;
    base = base.append(item);
  }
  out = base;
  return true;
}

// The absolute list of a parse name given to the desktop.
bool parseAbsolute(const std::u16string& name, ItemIdList& out) {
  std::u16string up = upper(name);
  for (const char16_t* clsid : {kComputer, kNetwork, kDocuments}) {
    if (up == clsid) {
      out = ItemIdList().append(virtualItem(clsid));
      return true;
    }
  }
  // The older network id is accepted as input but stored as kNetwork, so the rest of the code has
  // one id to compare with.
  if (up == kNetworkOld) {
    out = ItemIdList().append(virtualItem(kNetwork));
    return true;
  }
  // The size test comes first because up[0] and name[1] are read after it. "c:/x" becomes
  // Computer, "C:", then x.
  if (name.size() >= 2 && name[1] == u':' && ((up[0] >= u'A' && up[0] <= u'Z'))) {
    // "C:x" is refused: a path relative to a drive's current folder has no meaning here.
    if (name.size() > 2 && name[2] != u'\\' && name[2] != u'/') return false;
    std::u16string drive = up.substr(0, 2);
    std::string posix;
    uint32_t err = 0;
    // The converted path is not used further; the call serves to refuse a drive letter that cannot
    // be translated.
    if (!platform::DrivePathToPosix(drive + u"\\", posix, err)) return false;
    ItemIdList base = ItemIdList().append(virtualItem(kComputer)).append(ShellItem::make(ShellItem::kFolder, drive));
    return appendComponents(base, name.substr(2), out);
  }
  return false;
}

// Judges by the last item and the length of the list, without touching the disk. An empty list,
// the desktop, gives kEntryUnknown, so callers that accept the desktop must test for it
// themselves.
uint32_t entryKindOf(const ItemIdList& absolute) {
  size_t n = absolute.count();
  if (n == 0) return kEntryUnknown;
  uint8_t type = 0;
  std::u16string name;
  if (!itemOf(absolute, n - 1, type, name)) return kEntryUnknown;
  if (type == ShellItem::kVirtual) {
    std::u16string up = upper(name);
    if (up == kComputer) return kEntryComputer;
    if (up == kNetwork) return kEntryNetwork;
    if (up == kDocuments) return kEntryDocuments;
    return kEntryDirectory;
  }
  if (type == ShellItem::kFile) return kEntryFile;
  if (type == ShellItem::kLink) return kEntryShellLink;
  // Drives sit directly below a root item, hence the count of 2; a folder named "c:" deeper down
  // stays an ordinary directory.
  if (n == 2 && name.size() == 2 && name[1] == u':') return kEntryFixedDrive;
  return kEntryDirectory;
}

} // namespace

// ---- paths of lists -----------------------------------------------------------

std::u16string win32_shell_dir::path_of(const ItemIdList& list) {
  // Builds the path from the front and ends it with a backslash, even when the last item is a
  // file. Computer, "c:", Temp gives "C:\" and then "C:\Temp\". An empty result means the list has
  // no file-system path.
  size_t n = list.count();
  if (n == 0) return {};
  uint8_t type = 0;
  std::u16string name;
  if (!itemOf(list, 0, type, name) || type != ShellItem::kVirtual) return {};
  std::u16string path;
  size_t at = 1;
  std::u16string up = upper(name);
  if (up == kComputer) {
    if (n < 2 || !itemOf(list, 1, type, name) || name.size() != 2) return {};
    path = upper(name) + u"\\";
    at = 2;
  } else if (up == kDocuments) {
    // Documents starts from a real folder's drive path. The loop below adds names directly, so
    // this start has to end with a backslash already.
    if (!platform::PosixToDrivePath(documentsDir(), path)) return {};
  } else {
    return {};
  }
  for (; at < n; ++at) {
    if (!itemOf(list, at, type, name)) return {};
    // A virtual item is valid only as the first item; further down it has no place in a drive
    // path.
    if (type == ShellItem::kVirtual) return {};
    path += name;
    path += u"\\";
  }
  // Only drive paths are file-system paths.
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return {};
  return path;
}

// Callers use an empty result as the test for "not on disk", so a failed translation and a virtual
// folder look the same to them.
std::string win32_shell_dir::system_path_of(const ItemIdList& list) {
  std::u16string path = path_of(list);
  if (path.empty()) return {};
  std::string posix;
  uint32_t err = 0;
  if (!platform::DrivePathToPosix(path, posix, err)) return {};
  return posix;
}

// ---- the directory ------------------------------------------------------------

win32_shell_dir* win32_shell_dir::desktop() {
  if (!g_desktop) g_desktop = new (std::nothrow) win32_shell_dir(ItemIdList());
  return g_desktop;
}

void win32_shell_dir::shutdown() {
  delete g_desktop;
  g_desktop = nullptr;
}

win32_shell_dir::~win32_shell_dir() {
  // Ends the registration while the object still exists, so that no watch is left recorded for a
  // deleted directory.
  if (node_ || registration_) set_notification(nullptr);
}

// Uses two site numbers, site for a refused or failed open and site + 1 for lack of memory, so
// callers must leave the next number free: 5 here means that 6 is taken too.
i_dir* win32_shell_dir::open_list(const ItemIdList& list, uint32_t site) {
  // Only folders can be bound: the desktop, virtual folders and directories.
  uint32_t k = entryKindOf(list);
  // The empty list is let through explicitly because entryKindOf calls it unknown. Files and shell
  // links stop here; a link has to go through resolve first.
  if (!list.empty() && k != kEntryComputer && k != kEntryNetwork && k != kEntryDocuments && k != kEntryDirectory &&
      k != kEntryFixedDrive) {
    setError(tag(site), kFsOpenError);
    return nullptr;
  }
  std::string posix = system_path_of(list);
  // The desktop, Computer and Network have no system path, so nothing on disk is checked for them.
  // Folders with one must exist as directories at this moment.
  if (!posix.empty()) {
    struct stat st;
    if (stat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      setError(win32_call_failure_of(tag(site), "BindToObject", kFsOpenError, platform::Win32ErrorFromErrno(errno ? errno : ENOTDIR)));
      return nullptr;
    }
  }
  auto* d = new (std::nothrow) win32_shell_dir(list);
  if (!d) {
    setError(tag(site + 1), kFsNoMemory);
    return nullptr;
  }
  clearError();
  return d;
}

ri_file* win32_shell_dir::open_read(const file_identifier*, bool) {
  setError(tag(1), kFsNotSupported);
  return nullptr;
}
ri_file* win32_shell_dir::open_read(i_dir::iterator*, bool) {
  setError(tag(2), kFsNotSupported);
  return nullptr;
}
ri_file* win32_shell_dir::open_read(const char16_t*, bool) {
  setError(tag(3), kFsNotSupported);
  return nullptr;
}

// An identifier of another class, or null, fails the cast and is refused. One without a blob
// leaves items empty, which opens this directory's own list again.
i_dir* win32_shell_dir::open_dir(const file_identifier* id) {
  auto* t = dynamic_cast<const the_identifier*>(id);
  ItemIdList items;
  if (!t || (t->blob() && !ItemIdList::parse(t->blob(), t->blob_length(), items))) {
    setError(tag(4), kFsOpenError);
    return nullptr;
  }
  return open_list(list_.append(items), 5);
}

i_dir* win32_shell_dir::open_dir(i_dir::iterator* it) {
  auto* s = dynamic_cast<iterator*>(it);
  if (!s || s->failed() || s->item().empty()) {
    setError(tag(7), kFsOpenError);
    return nullptr;
  }
  // Uses the iterator's parent list, not list_, because find by name can return an entry that lies
  // in a different folder.
  return open_list(s->parent_list().append(s->item()), 8);
}

bool win32_shell_dir::parse_name(const std::u16string& name, ItemIdList& out, bool& absolute) {
  // Without a path of its own (desktop, Computer, Network) a directory accepts absolute names
  // only. Elsewhere the absolute reading is tried first and the relative one second: in C:\Temp,
  // "sub" fails parseAbsolute and is looked up below Temp.
  absolute = !*path() || parseAbsolute(name, out);
  if (absolute) return parseAbsolute(name, out);
  return appendComponents(list_, name, out);
}

i_dir* win32_shell_dir::open_dir(const char16_t* name) {
  std::u16string n = name ? name : u"";
  // The desktop is the top of the tree, so ".." there opens the desktop again instead of asking
  // for a parent.
  if (n == u"." || (n == u".." && list_.empty())) return open_list(list_, 10);
  if (n == u"..") return open_list(list_.parent(), 10);
  ItemIdList target;
  bool absolute = false;
  if (!parse_name(n, target, absolute)) {
    setError(win32_call_failure_of(tag(12), "ParseDisplayName", kFsOpenError, 2));
    return nullptr;
  }
  return open_list(target, 13);
}

i_dir* win32_shell_dir::open_parent(const char16_t** path) {
  std::u16string text(*path);
  // The colon counts as a cut as well: "C:x" opens "C:" and leaves "x", while "a/b/c.txt" opens
  // "a/b/" and leaves "c.txt".
  size_t cut = text.find_last_of(u"/\\:");
  if (cut == std::u16string::npos) return open_dir(u".");
  i_dir* d = open_dir(text.substr(0, cut + 1).c_str());
  // The caller's pointer moves to the leaf only on success; after a failure it still shows the
  // whole text for messages or another try.
  if (d) *path += cut + 1;
  return d;
}

// Opens the same folder as a plain file-system directory, for questions the shell side does not
// answer itself. The caller deletes the result. Null without a new error means that this folder
// has no path.
i_dir* win32_shell_dir::fs_dir() {
  const char16_t* p = path();
  if (!p || !*p) return nullptr;
  win32_dir* root = root_dir();
  if (!root) {
    setError(tag(15), kFsNoMemory);
    return nullptr;
  }
  i_dir* d = root->open_dir(p);
  // Moves the root's error here, so a failed open is reported by this object and does not linger
  // on the root.
  setError(root->resetError());
  return d;
}

i_dir* win32_shell_dir::open_special(uint32_t kind) {
  win32_shell_dir* top = desktop();
  if (!top) {
    setError(tag(16), kFsOpenError);
    return nullptr;
  }
  switch (kind) {
  // Virtual folders are opened by their item and need no directory on disk; the kinds in the
  // second switch are real folders.
  case kEntryComputer: return open_list(ItemIdList().append(virtualItem(kComputer)), 17);
  case kEntryNetwork: return open_list(ItemIdList().append(virtualItem(kNetwork)), 17);
  case kEntryDocuments: return open_list(ItemIdList().append(virtualItem(kDocuments)), 17);
  default: break;
  }
  std::string posix;
  switch (kind) {
  case kEntryCommonAppData: posix = platform::CommonAppDataDir(); break;
  case kEntryAppData: posix = platform::UserAppDataDir(); break;
  case kEntryLocalAppData: posix = platform::UserLocalDataDir(); break;
  case kEntryDesktop: posix = desktopDir(); break;
  default:
    setError(tag(19), kFsNotSupported);
    return nullptr;
  }
  // Asked for with "create": a missing folder is made, for its owner only.
  std::u16string drive;
  if (posix.empty() || !platform::CreateDirectories(posix, 0700) || !platform::PosixToDrivePath(posix, drive)) {
    setError(tag(20), kFsOpenError);
    return nullptr;
  }
  ItemIdList list;
  // Going through the drive path gives a list that starts at Computer, the same form as a folder
  // opened by name.
  if (!parseAbsolute(drive, list)) {
    setError(tag(21), kFsOpenError);
    return nullptr;
  }
  return open_list(list, 22);
}

i_dir::iterator* win32_shell_dir::find(const file_identifier* id) {
  auto* t = dynamic_cast<const the_identifier*>(id);
  ItemIdList item;
  // Exactly one item is required, since an iterator describes a direct child of list_; longer
  // lists are refused.
  if (!t || !t->blob() || !ItemIdList::parse(t->blob(), t->blob_length(), item) || item.count() != 1) {
    setError(tag(24), kFsOpenError);
    return nullptr;
  }
  // Validation is on because an identifier may have been kept while its entry was deleted; the
  // failed iterator's error is then passed on below.
  auto* it = new (std::nothrow) iterator(list_, item, true);
  if (!it) {
    setError(tag(25), kFsNoMemory);
    return nullptr;
  }
  if (it->failed()) {
    setError(it->resetError());
    delete it;
    return nullptr;
  }
  clearError();
  return it;
}

i_dir::iterator* win32_shell_dir::find(const char16_t* name) {
  ItemIdList target;
  bool absolute = false;
  if (!name || !parse_name(name, target, absolute) || target.empty()) {
    setError(win32_call_failure_of(tag(26), "ParseDisplayName", kFsOpenError, 2));
    return nullptr;
  }
  // An absolute name may lead elsewhere: from C:\Temp, "D:\a\b" gives parent D:\a and item b. No
  // validation is requested because parsing has already looked up the path's components on disk.
  auto* it = new (std::nothrow) iterator(target.parent(), target.last(), false);
  if (!it) {
    setError(tag(27), kFsNoMemory);
    return nullptr;
  }
  clearError();
  return it;
}

i_dir::iterator* win32_shell_dir::list() {
  auto* it = new (std::nothrow) normal_iterator(list_);
  if (!it) {
    setError(tag(28), kFsNoMemory);
    return nullptr;
  }
  // An empty folder is a success: the iterator is returned already standing at its end. Other
  // errors are moved here and the iterator is deleted.
  if (it->succeeded() || it->errorCode() == kFsEndOfFile) {
    clearError();
    return it;
  }
  setError(it->resetError());
  delete it;
  return nullptr;
}

i_dir::iterator* win32_shell_dir::self_entry() {
  auto* it = new (std::nothrow) iterator(list_.parent(), list_.last(), false);
  if (!it) {
    setError(tag(29), kFsNoMemory);
    return nullptr;
  }
  if (it->failed()) {
    setError(it->resetError());
    delete it;
    return nullptr;
  }
  clearError();
  return it;
}

const char16_t* win32_shell_dir::path() {
  // A separate flag is needed because an empty path is a valid answer. The returned pointer refers
  // to pathCache_ and lasts as long as this directory.
  if (!pathKnown_) {
    pathCache_ = path_of(list_);
    pathKnown_ = true;
  }
  return pathCache_.c_str();
}

int win32_shell_dir::relation(i_dir* other) {
  if (!other) return 2;
  const void* theirs = other->absolute_id(nullptr, false);
  // Clears what the question may have left on the other directory, so comparing has no effect on
  // its error state.
  other->resetError();
  if (!theirs) return 2;
  ItemIdList list;
  // Lists that absolute_id answers end with their terminator.
  if (!ItemIdList::parse(static_cast<const uint8_t*>(theirs), 0xFFFFFF, list)) return 2;
  return itemIdListRelation(list_, list);
}

// Orders by the raw bytes of the blobs, which is stable but not alphabetical. Zero is also the
// answer for identifiers of another class, so it does not prove equality.
int win32_shell_dir::compare(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const the_identifier*>(a);
  auto* y = dynamic_cast<const the_identifier*>(b);
  if (!x || !y) return 0;
  std::string pa(reinterpret_cast<const char*>(x->blob() ? x->blob() : reinterpret_cast<const uint8_t*>("")), x->blob_length());
  std::string pb(reinterpret_cast<const char*>(y->blob() ? y->blob() : reinterpret_cast<const uint8_t*>("")), y->blob_length());
  int c = pa.compare(pb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint32_t win32_shell_dir::kind() {
  i_dir* d = fs_dir();
  // A folder without a file-system path answers kEntryUnknown here, even Computer or Network;
  // entryKindOf is not consulted.
  if (!d) return kEntryUnknown;
  uint32_t k = d->kind();
  delete d;
  return k;
}

void win32_shell_dir::free_space(uint64_t& total, uint64_t& free, uint64_t& available) {
  // Zeroed first, so a virtual folder or a failed open reports zeros, not the caller's old values.
  total = free = available = 0;
  i_dir* d = fs_dir();
  if (!d) return;
  d->free_space(total, free, available);
  setError(d->resetError());
  delete d;
}

void win32_shell_dir::resolve(dir_pair& out, const file_identifier* id, uint32_t flags) {
  auto* t = dynamic_cast<const the_identifier*>(id);
  ItemIdList item;
  uint8_t type = 0;
  std::u16string name;
  // Anything but a single link item goes to the base class, as do links whose text or target
  // folder cannot be used further down.
  if (!t || !t->blob() || !ItemIdList::parse(t->blob(), t->blob_length(), item) || item.count() != 1 ||
      !itemOf(item, 0, type, name) || type != ShellItem::kLink) {
    i_dir::resolve(out, id, flags);
    return;
  }
  // A shortcut here is a symbolic link: its stored target, made absolute.
  std::string posix = system_path_of(list_);
  char target[4096];
  std::string entry;
  ssize_t n = posix.empty() || !systemName(name, entry)
                  ? -1
                  : readlink((posix + (posix.back() == '/' ? "" : "/") + entry).c_str(), target, sizeof target - 1);
  if (n <= 0) {
    i_dir::resolve(out, id, flags);
    return;
  }
  // readlink adds no terminator, so the string is built from the returned length.
  std::string where(target, static_cast<size_t>(n));
  // A relative target counts from the folder that holds the link: "../x" in /home/u becomes
  // /home/u/../x.
  if (where[0] != '/') where = posix + (posix.back() == '/' ? "" : "/") + where;
  if (flags & 1) {
    char real[PATH_MAX];
    // Bit 0 of flags asks for the final target through a chain of links; when realpath fails, the
    // first target is kept.
    if (realpath(where.c_str(), real)) where = real;
  }
  std::u16string drive;
  ItemIdList list;
  size_t slash = where.find_last_of('/');
  // "/a/b" splits into "/a" and "b"; for "/b" the slash is at 0 and the folder has to be "/" and
  // not an empty text.
  std::string folder = slash == 0 ? "/" : where.substr(0, slash);
  if (!platform::PosixToDrivePath(folder, drive) || !parseAbsolute(drive, list)) {
    i_dir::resolve(out, id, flags);
    return;
  }
  ItemIdList last;
  std::u16string leaf = utf16(where.substr(slash + 1));
  // A target that does not exist is still reported, as a file item, so a dangling link resolves to
  // where it points.
  if (!entryItem(where, leaf, last)) last = ShellItem::make(ShellItem::kFile, leaf);
  auto* parent = new (std::nothrow) win32_shell_dir(list);
  auto* made = parent ? make_identifier(last, true) : nullptr;
  if (!parent || !made) {
    delete parent;
    delete made;
    out.dir = nullptr;
    out.id = nullptr;
    setError(tag(31), kFsNoMemory);
    return;
  }
  out.dir = parent;
  out.id = made;
  clearError();
}

const void* win32_shell_dir::absolute_id(const file_identifier* id, bool relative) {
  // The lifetime of the answer depends on the case: list_ lives with this directory, a relative id
  // is the identifier's own blob, and a combined list sits in scratch_, which the next such call
  // overwrites.
  if (!id) return relative ? nullptr : list_.data();
  auto* t = dynamic_cast<const the_identifier*>(id);
  if (!t || !t->blob()) return nullptr;
  if (relative) return t->blob();
  ItemIdList items;
  if (!ItemIdList::parse(t->blob(), t->blob_length(), items)) return nullptr;
  scratch_ = list_.append(items);
  return scratch_.data();
}

void win32_shell_dir::parse(dir_pair& out, const void* itemIdList) {
  // Both fields are nulled first, so a bad list leaves an empty pair. The empty list is refused as
  // well, because the desktop has no last item to split off.
  out.dir = nullptr;
  out.id = nullptr;
  ItemIdList list;
  if (!itemIdList || !ItemIdList::parse(static_cast<const uint8_t*>(itemIdList), 0xFFFFFF, list) || list.empty()) return;
  auto* parent = new (std::nothrow) win32_shell_dir(list.parent());
  if (!parent) {
    setError(tag(32), kFsNoMemory);
    return;
  }
  out.dir = parent;
  out.id = make_identifier(list.last(), true);
}

file_identifier* win32_shell_dir::make_identifier(const ItemIdList& items, bool relative) {
  // A relative identifier holds the items alone, an absolute one has list_ in front; absolute_id
  // and open_dir expect the relative form, as they add list_ themselves.
  ItemIdList blob = relative ? items : list_.append(items);
  return new (std::nothrow) the_identifier(u"", blob.data(), blob.size());
}

namespace {
// Laid over the caller's control_request by a cast, so code must stay first and the order of the
// fields must match what callers fill in.
struct PathRequest {
  uint32_t code;
  const char16_t* user;
  const char16_t* password;
  const char16_t* path;
};
} // namespace

void win32_shell_dir::control(control_request* request) {
  if (request && request->code == controlCode("GSYP")) {
    // Hands out the pointer from path(), so the caller must not free it or use it after this
    // directory is gone.
    reinterpret_cast<PathRequest*>(request)->path = path();
    clearError();
    return;
  }
  if (request && request->code == controlCode("SPWD")) {
    auto* r = reinterpret_cast<PathRequest*>(request);
    i_dir* d = fs_dir();
    if (!d) {
      // With no file-system folder behind this one, a request that names a path is handed to the
      // root's current directory; without a path it is dropped.
      if (!r->path) return;
      win32_dir* root = root_dir();
      d = root ? root->open_dir(u".") : nullptr;
      if (!d) return;
    }
    d->control(request);
    setError(d->resetError());
    delete d;
    return;
  }
  i_dir::control(request);
}

// ---- iterators ------------------------------------------------------------------

win32_shell_dir::iterator::iterator(ItemIdList parent, ItemIdList item, bool validate) : parent_(std::move(parent)) {
  set_item(std::move(item));
  if (validate && !item_.empty()) {
    std::string posix = system_path_of(parent_.append(item_));
    // Below a virtual folder there is nothing on disk to test, so the check applies only when the
    // parent has a system path.
    bool fileSystem = !system_path_of(parent_).empty();
    struct stat st;
    if (fileSystem && (posix.empty() || lstat(posix.c_str(), &st) != 0))
      setError(win32_call_failure_of(tag(40), "GetAttributesOf", kFsOpenError, 2));
  }
}

// The one place that changes item_, so name_ stays in step with it; an empty item leaves an empty
// name.
void win32_shell_dir::iterator::set_item(ItemIdList item) {
  item_ = std::move(item);
  uint8_t type = 0;
  name_.clear();
  if (!item_.empty()) itemOf(item_, 0, type, name_);
}

void win32_shell_dir::iterator::next() {
  // A plain iterator stands on one entry and cannot advance. An error that is already set is kept,
  // not replaced.
  if (succeeded()) setError(tag(41), kFsNotSupported);
}

file_identifier* win32_shell_dir::iterator::identifier() {
  if (!onItem()) return nullptr;
  return new (std::nothrow) the_identifier(u"", item_.data(), item_.size());
}

// The pointer refers to name_ and is valid until the iterator moves or is deleted.
const char16_t* win32_shell_dir::iterator::name() { return onItem() ? name_.c_str() : nullptr; }

uint32_t win32_shell_dir::iterator::kind() {
  if (!onItem()) return 0;
  return entryKindOf(parent_.append(item_));
}

bool win32_shell_dir::iterator::statItem(struct stat& st) {
  if (!onItem()) return false;
  std::string posix = system_path_of(parent_.append(item_));
  if (posix.empty()) {
    // Files have no trailing separator in the system path of their parent.
    std::string folder = system_path_of(parent_);
    std::string leaf;
    if (folder.empty() || !systemName(name_, leaf)) return false;
    posix = folder + (folder.back() == '/' ? "" : "/") + leaf;
  }
  // With a trailing slash lstat would follow a link to a directory, and would fail on a plain
  // file. The root "/" keeps its slash.
  if (posix.size() > 1 && posix.back() == '/') posix.pop_back();
  return lstat(posix.c_str(), &st) == 0;
}

uint64_t win32_shell_dir::iterator::size() {
  struct stat st;
  // Directories and entries that cannot be examined report 0; for a link this is the size of the
  // link itself.
  return statItem(st) && !S_ISDIR(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

int64_t win32_shell_dir::iterator::write_time() {
  struct stat st;
  return statItem(st) ? unix_time_to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) : 0;
}
int64_t win32_shell_dir::iterator::creation_time() {
  struct stat st;
  // Taken from st_ctim, the last status change of the inode, as struct stat in POSIX has no
  // creation time.
  return statItem(st) ? unix_time_to_ms(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) : 0;
}
int64_t win32_shell_dir::iterator::access_time() {
  struct stat st;
  return statItem(st) ? unix_time_to_ms(st.st_atim.tv_sec, st.st_atim.tv_nsec) : 0;
}

int32_t win32_shell_dir::iterator::attributes() {
  struct stat st;
  if (!statItem(st)) return 0;
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
  if (S_ISLNK(st.st_mode)) a |= kAttrReparsePoint;
  // Looks at the owner's write bit alone, not at whether the current user may write.
  if (!(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
  if (is_hidden()) a |= kAttrHidden;
  // kAttrNormal stands alone and is used when no other bit is set, so a result of 0 is left to
  // mean that the entry could not be examined.
  return static_cast<int32_t>(a ? a : kAttrNormal);
}

bool win32_shell_dir::iterator::is_hidden() { return onItem() && !name_.empty() && name_[0] == u'.'; }

// Answers 0 for files and links, 2 when a subfolder was found or the folder has no system path,
// and 1 when no subfolder was seen or the folder cannot be read. Reading stops at the first
// subfolder.
uint32_t win32_shell_dir::iterator::children_hint() {
  if (!onItem()) return 0;
  uint32_t k = kind();
  if (k == kEntryFile || k == kEntryShellLink) return 0;
  std::string posix = system_path_of(parent_.append(item_));
  if (posix.empty()) return 2;
  DIR* d = opendir(posix.c_str());
  if (!d) return 1;
  uint32_t hint = 1;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) {
      hint = 2;
      break;
    }
  }
  closedir(d);
  return hint;
}

// Collects the whole listing up front, so later changes on disk do not alter the entries an
// iterator returns.
win32_shell_dir::normal_iterator::normal_iterator(const ItemIdList& folder) : iterator(folder, ItemIdList(), false) {
  if (folder.empty()) {
    items_.push_back(virtualItem(kComputer));
    items_.push_back(virtualItem(kDocuments));
  } else if (entryKindOf(folder) == kEntryComputer) {
    // Bit 0 stands for A:, so a mask with bits 2 and 3 set lists "C:" and "D:".
    uint32_t drives = platform::MappedDrives();
    for (int i = 0; i < 26; ++i)
      if (drives & (1u << i)) items_.push_back(ShellItem::make(ShellItem::kFolder, std::u16string{char16_t(u'A' + i), u':'}));
  } else {
    std::string posix = system_path_of(folder);
    DIR* d = posix.empty() ? nullptr : opendir(posix.c_str());
    if (!d) {
      // Virtual folders without entries of this system (the network).
      if (!posix.empty()) {
        // Returns before the closing next(), which would overwrite this error with end of file and
        // make list() report an empty folder.
        setError(win32_call_failure_of(tag(42), "EnumObjects", kFsOpenError, platform::Win32ErrorFromErrno(errno)));
        return;
      }
    } else {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
      // readdir gives no fixed order; sorting by bytes makes listings repeatable, with "B" before
      // "a".
      std::sort(names.begin(), names.end());
      if (posix.back() != '/') posix += '/';
      for (const auto& n : names) {
        ItemIdList item;
        // An entry deleted since readdir saw it fails lstat and is left out without failing the
        // listing.
        if (entryItem(posix + n, utf16(n), item)) items_.push_back(item);
      }
    }
  }
  // Moves onto the first entry, so a new iterator is ready for use; an empty folder gets
  // kFsEndOfFile here, which list() accepts.
  next();
}

void win32_shell_dir::normal_iterator::next() {
  if (next_ >= items_.size()) {
    // Drops the last entry so its name is not shown past the end; further calls repeat the same
    // end state.
    set_item(ItemIdList());
    setError(tag(43), kFsEndOfFile);
    return;
  }
  clearError();
  set_item(items_[next_++]);
}

} // namespace Processor
