/*
 * Implements directories addressed by drive-letter paths. Names, identifiers and iterators are all
 * reduced to a path string, and from there files go through open_file and directories through
 * open_dir_native. Failures come back as null, false or a default value, with the reason usually
 * left as the error on the object that was asked. One root directory and one current directory are
 * built on first use and shared by the process; the root also opens the special folders.
 */
#include "agent/fs/Win32Directory.h"

#include "agent/fs/ChangeWatch.h"
#include "agent/fs/NtDirectory.h"
#include "agent/fs/PathRules.h"
#include "platform/drivemap/DriveMap.h"
#include "platform/folders/Folders.h"

#include <atomic>
#include <cstdlib>
#include <limits.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x9f5a0121;

std::atomic<special_folder_lookup> g_specialLookup{nullptr};

} // namespace

// The error carries the Win32 number twice: translated by win32_error_code, with defaultCode
// passed along, and raw through appendWin32, so the original number is not lost in translation.
Common::Error win32_failure(Common::ErrorKind tag, const char* function, const std::u16string& path,
                            uint32_t defaultCode, uint32_t win32Error) {
  Common::Error e(tag, win32_error_code(win32Error, defaultCode), nullptr,
                  {Common::ErrorField::text("function", function), Common::ErrorField::wtext("filename", path.c_str())});
  e.appendWin32(static_cast<int32_t>(win32Error));
  return e;
}

Common::Error win32_failure_ansi(Common::ErrorKind tag, const char* function, const std::string& path,
                                 uint32_t defaultCode, uint32_t win32Error) {
  Common::Error e(tag, win32_error_code(win32Error, defaultCode), nullptr,
                  {Common::ErrorField::text("function", function), Common::ErrorField::text("filename", path.c_str())});
  e.appendWin32(static_cast<int32_t>(win32Error));
  return e;
}

// The inputs are the values GetDriveType returns. Its 0 (unknown) and 1 (no such root) both fall
// to the default.
uint32_t drive_kind(uint32_t driveType) {
  switch (driveType) {
  case 2: return kEntryRemovableDrive;
  case 3: return kEntryFixedDrive;
  case 4: return kEntryRemoteDrive;
  case 5: return kEntryCdromDrive;
  case 6: return kEntryRamDisk;
  default: return kEntryUnknown;
  }
}

// ---- windows_dir -------------------------------------------------------------

i_dir* windows_dir::open_dir(const file_identifier* id) {
  // The cast gives null both for a null id and for an identifier made by another kind of
  // directory, so both end in the same error.
  auto* ti = dynamic_cast<const the_identifier*>(id);
  if (!ti) {
    setError(fsTag(kSource, 1), kFsOpenError);
    return nullptr;
  }
  return open_dir(ti->path());
}

// Splits after the last separator and opens what stands before it. `C:\dir\a.txt` opens `C:\dir\`
// and moves *path on to `a.txt`; `C:a.txt` opens `C:`; a bare name opens `.` and leaves *path
// alone. *path still points into the caller's text, and it is moved only when the open succeeds.
i_dir* windows_dir::open_parent(const char16_t** path) {
  const char16_t* text = *path;
  const char16_t* split = nullptr;
  for (const char16_t* p = text; *p; ++p)
    if (*p == u'/' || *p == u':' || *p == u'\\') split = p + 1;
  if (!split) return open_dir(u".");
  std::u16string head(text, static_cast<size_t>(split - text));
  i_dir* d = open_dir(head.c_str());
  if (d) *path = split;
  return d;
}

// ---- win32_dir ---------------------------------------------------------------

win32_dir::~win32_dir() {
  // The watch was registered with this object's address, so the registration must end before the
  // object does.
  if (watch_ != 0) watch_register(watch_, -1, nullptr, nullptr);
}

bool win32_dir::resolve_path(const char16_t* name, bool streams, std::u16string& result) const {
  return normalize_path(path_, name, streams, result);
}

win32_file* win32_dir::open_file(const char16_t* name, const security_source* security, uint32_t access, bool share,
                                 uint32_t disposition) {
  uint32_t mode;
  // Read-write access counts as writing. A shared writer lets others read and an unshared one lets
  // nobody in; a shared reader allows everything, and an unshared one still allows other readers.
  if (access & kGenericWrite)
    mode = share ? uint32_t(kShareRead) : 0u;
  else
    mode = share ? uint32_t(kShareRead | kShareWrite | kShareDelete) : uint32_t(kShareRead);
  // Security matters only when a file may be created, so it is dropped for the dispositions that
  // open an existing one.
  int fd = create_handle(name, disposition == kCreateAlways || disposition == kCreateNew ? security : nullptr, access, mode, disposition,
                         kAttributeNormalFlag);
  if (fd < 0) return nullptr;
  auto* f = new (std::nothrow) win32_file(fd);
  // Without a file object nobody owns the descriptor, so it has to be closed here.
  if (!f) {
    ::close(fd);
    setError(fsTag(kSource, 2), kFsNoMemory);
    return nullptr;
  }
  // Wipes what an earlier failed call left, so that an error on the directory belongs to the
  // latest open.
  clearError();
  return f;
}

namespace {
const char16_t* idPath(const file_identifier* id) {
  auto* ti = dynamic_cast<const the_identifier*>(id);
  return ti ? ti->path() : nullptr;
}
const char16_t* itName(i_dir::iterator* it) {
  if (!it || it->failed()) return nullptr;
  return it->name();
}
} // namespace

// Evaluates `ptr` once into `n`, the name `expr` must use, and returns from the enclosing method
// on both paths. `site` tells the callers' errors apart. As `n` is a plain string, `expr` picks
// the overload taking a name and does not recurse.
#define KN_OPEN_BY(ptr, site, expr)                                                                                  \
  do {                                                                                                               \
    const char16_t* n = (ptr);                                                                                       \
    if (!n) {                                                                                                        \
      setError(fsTag(kSource, site), kFsOpenError);                                                                  \
      return nullptr;                                                                                                \
    }                                                                                                                \
    return expr;                                                                                                     \
  } while (0)

ri_file* win32_dir::open_read(const char16_t* name, bool share) {
  return open_file(name, nullptr, kGenericRead, share, kOpenExisting);
}
ri_file* win32_dir::open_read(const file_identifier* id, bool share) { KN_OPEN_BY(idPath(id), 3, open_read(n, share)); }
ri_file* win32_dir::open_read(i_dir::iterator* it, bool share) { KN_OPEN_BY(itName(it), 4, open_read(n, share)); }

ro_file* win32_dir::open_write(const char16_t* name, bool share) {
  return open_file(name, nullptr, kGenericWrite, share, kOpenExisting);
}
ro_file* win32_dir::open_write(const file_identifier* id, bool share) { KN_OPEN_BY(idPath(id), 5, open_write(n, share)); }
ro_file* win32_dir::open_write(i_dir::iterator* it, bool share) { KN_OPEN_BY(itName(it), 6, open_write(n, share)); }

rio_file* win32_dir::open_rw(const char16_t* name, bool share) {
  return open_file(name, nullptr, kGenericRead | kGenericWrite, share, kOpenExisting);
}
rio_file* win32_dir::open_rw(const file_identifier* id, bool share) { KN_OPEN_BY(idPath(id), 7, open_rw(n, share)); }
rio_file* win32_dir::open_rw(i_dir::iterator* it, bool share) { KN_OPEN_BY(itName(it), 8, open_rw(n, share)); }

// Replaces the contents of an existing file, where create_new_rw fails if the name is already
// taken.
rio_file* win32_dir::create_rw(const char16_t* name, bool share, const security_source* security) {
  return open_file(name, security, kGenericRead | kGenericWrite, share, kCreateAlways);
}

rio_file* win32_dir::create_new_rw(const char16_t* name, bool share, const security_source* security) {
  return open_file(name, security, kGenericRead | kGenericWrite, share, kCreateNew);
}

i_dir* win32_dir::open_dir(i_dir::iterator* it) { KN_OPEN_BY(itName(it), 9, open_dir(n)); }
i_dir* win32_dir::open_dir(const char16_t* name) { return open_dir_native(name); }

i_dir* win32_dir::open_special(uint32_t kind) {
  // The computer level is asked for as the parent of a drive root, through the ordinary open by
  // name.
  if (kind == kEntryComputer) return open_dir(u"C:\\..");
  if (kind == kEntryCommonAppData || kind == kEntryAppData || kind == kEntryLocalAppData) {
    std::u16string canonical;
    if (!special_folder_path(kind, canonical)) {
      setError(fsTag(kSource, 10), kFsOpenError);
      return nullptr;
    }
    win32_dir* root = root_dir();
    if (!root) {
      setError(fsTag(kSource, 11), kFsNoMemory);
      return nullptr;
    }
    i_dir* d = root->open_dir_native(canonical.c_str());
    // The failure was recorded on the shared root, which the caller never sees, so it is moved to
    // this object.
    if (!d) setError(root->resetError());
    return d;
  }
  setError(fsTag(kSource, 12), kFsNotSupported);
  return nullptr;
}

// Returns 0 for the same place, 1 when `other` lies below this directory and 2 otherwise. With
// `C:\a` here and `C:\a\b` as `other`, 4 units match the start of 6 and give 1; the other way
// round, `other` is shorter and gives 2. An empty path here stands above every non-empty one.
int win32_dir::relation(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  const std::u16string& p = path_;
  std::u16string q = other->path() ? other->path() : u"";
  if (p.empty()) return q.empty() ? 0 : 1;
  if (q.size() < p.size() || !prefix_equal(p.c_str(), q.c_str(), p.size())) return 2;
  return q.size() > p.size() ? 1 : 0;
}

void win32_dir::set_notification(notification* n) {
  if (!n) {
    if (watch_ != 0) watch_ = watch_register(watch_, -1, nullptr, nullptr);
    clearError();
    return;
  }
  uint32_t number;
  // Only the first registration opens a change handle. Later ones pass -1 with the existing number
  // and just swap the receiver.
  if (watch_ == 0) {
    if (path_.empty()) {
      setError(fsTag(kSource, 13), kFsOpenError);
      return;
    }
    int handle = find_first_change();
    if (handle < 0) return;
    number = watch_register(0, handle, this, n);
  } else {
    number = watch_register(watch_, -1, this, n);
  }
  // A zero result is stored too, so the next call starts again with a new handle.
  watch_ = number;
  if (number == 0)
    setError(fsTag(kSource, 14), kFsReadError);
  else
    clearError();
}

void win32_dir::rearm_notification() {
  if (watch_ != 0) watch_rearm(watch_);
}

win32_dir::letter_iterator* win32_dir::drives() { return new (std::nothrow) letter_iterator(); }

win32_nocache_file* win32_dir::create_nocache_file(const char16_t* name) {
  // Unbuffered transfers must be sector aligned, so a directory without a known sector size cannot
  // offer them.
  if (sector_ == 0 || !is_valid_name(name, path_.empty())) {
    setError(fsTag(kSource, 15), kFsNotSupported);
    return nullptr;
  }
  int fd = create_handle(name, nullptr, kGenericRead | kGenericWrite, 0, kCreateAlways,
                         kFlagNoBuffering | kAttributeNormalFlag);
  if (fd < 0) return nullptr;
  auto* f = new (std::nothrow) win32_nocache_file(fd, sector_);
  if (!f) {
    ::close(fd);
    setError(fsTag(kSource, 16), kFsNoMemory);
    return nullptr;
  }
  clearError();
  return f;
}

namespace {
// Laid over the caller's control_request once the code has matched, so `code` must stay first and
// the field order must match what callers fill in.
struct PathRequest {
  uint32_t code;
  const char16_t* user;
  const char16_t* password;
  const char16_t* path;
};
struct AnswerRequest {
  uint32_t code;
  void* answer;
};
} // namespace

void win32_dir::control(control_request* request) {
  if (!request) {
    file_object::control(request);
    return;
  }
  if (request->code == controlCode("SPWD")) {
    auto* r = reinterpret_cast<PathRequest*>(request);
    // With a path, the credentials are applied to a directory opened just for this call. Its
    // result is copied here before it is deleted.
    if (r->path) {
      i_dir* d = open_dir_native(r->path);
      auto* w = dynamic_cast<win32_dir*>(d);
      if (!w) {
        delete d;
        return;
      }
      w->connect(r->user, r->password, shell_owner_window());
      setError(w->resetError());
      delete w;
    } else {
      connect(r->user, r->password, shell_owner_window());
    }
    return;
  }
  if (request->code == controlCode("GSYP")) {
    auto* r = reinterpret_cast<PathRequest*>(request);
    // Hands out this directory's own buffer: the requester must not free it or use it after the
    // directory is gone.
    r->path = path_.c_str();
    clearError();
    return;
  }
  if (request->code == controlCode("NCDR")) {
    auto* r = reinterpret_cast<AnswerRequest*>(request);
    // The cast comes before the conversion to void*, because the base may sit at another address
    // than the object. The receiver must cast back to exactly nocache_dir*.
    r->answer = static_cast<nocache_dir*>(this);
    clearError();
    return;
  }
  // Not one of ours: the plain answer, without the directory defaults.
  file_object::control(request);
}

// ---- iterators -------------------------------------------------------------

const char16_t* win32_dir::iterator::name() { return valid() ? record_.name.c_str() : nullptr; }
const char16_t* win32_dir::iterator::short_name() {
  return valid() && !record_.alternate.empty() ? record_.alternate.c_str() : nullptr;
}
uint64_t win32_dir::iterator::size() { return valid() ? record_.size : 0; }
int64_t win32_dir::iterator::write_time() { return valid() ? record_.write : 0; }
int64_t win32_dir::iterator::creation_time() { return valid() ? record_.creation : 0; }
int64_t win32_dir::iterator::access_time() { return valid() ? record_.access : 0; }
int32_t win32_dir::iterator::attributes() { return valid() ? static_cast<int32_t>(record_.attributes) : -1; }
// An iterator without a valid entry reports hidden, which agrees with attributes() giving -1, all
// bits set.
bool win32_dir::iterator::is_hidden() { return !valid() || (record_.attributes & kAttrHidden) != 0; }

win32_dir::letter_iterator::letter_iterator() : mask_(platform::MappedDrives()) {}

void win32_dir::letter_iterator::next() {
  if (failed()) return;
  kind_ = 0;
  // Bit 0 of the mask is A. With only C and D mapped (mask 0xC), a step from C tests bit 3 and
  // stops at D; the next one runs through to Z and sets the end error.
  while (name_[0] != u'Z') {
    ++name_[0];
    if (mask_ & (1u << (name_[0] - u'A'))) return;
  }
  setError(fsTag(kSource, 20), kFsEndOfFile);
}

void win32_dir::letter_iterator::position(char16_t letter) {
  // Clearing bit 0x20 folds lower case to upper, `c` (0x63) to `C` (0x43). Whatever is still
  // outside A to Z is refused below. A successful call also revives an iterator that had reached
  // its end.
  letter = static_cast<char16_t>(letter & ~0x20);
  name_[0] = letter;
  kind_ = 0;
  if (letter >= u'A' && letter <= u'Z' && (mask_ & (1u << (letter - u'A'))))
    clearError();
  else
    setError(fsTag(kSource, 21), kFsEndOfFile);
}

file_identifier* win32_dir::letter_iterator::identifier() {
  if (failed()) return nullptr;
  const char blob[3] = {static_cast<char>(name_[0]), ':', 0};
  return new (std::nothrow) the_identifier(name_, blob, 3);
}

const char16_t* win32_dir::letter_iterator::name() { return failed() ? nullptr : name_; }

uint32_t win32_dir::letter_iterator::kind() {
  if (failed()) return kEntryUnknown;
  // Zero means not asked yet. The drive is queried only on demand, and next() and position() reset
  // the value because it belongs to one letter.
  if (kind_ == 0) {
    winnt_dir drive(std::u16string{name_[0], u':', u'\\'});
    kind_ = drive.kind();
  }
  return kind_;
}

// Keeps the last component: `\\server\share` gives `share`.
win32_dir::share_iterator::share_iterator(const std::u16string& path) {
  size_t pos = path.rfind(u'\\');
  share_ = pos == std::u16string::npos ? path : path.substr(pos + 1);
}

void win32_dir::share_iterator::next() { setError(fsTag(kSource, 22), kFsNotSupported); }

// ---- process-wide ------------------------------------------------------------

namespace {
std::once_flag g_rootOnce, g_currentOnce, g_moduleOnce;
win32_dir* g_root = nullptr;
win32_dir* g_current = nullptr;
char16_t g_module[261];
} // namespace

win32_dir* root_dir() {
  std::call_once(g_rootOnce, [] {
    // This system is on the NT line (the Windows layer's GetVersion).
    g_root = new (std::nothrow) winnt_dir();
    // Runs once at exit and deletes the current directory before the root that opened it. The once
    // flags stay set, so later calls return null rather than build new objects. Callers must not
    // delete either pointer.
    std::atexit([] {
      delete g_current;
      g_current = nullptr;
      delete g_root;
      g_root = nullptr;
    });
  });
  return g_root;
}

win32_dir* current_dir() {
  std::call_once(g_currentOnce, [] {
    win32_dir* root = root_dir();
    if (!root) return;
    char buffer[PATH_MAX];
    std::u16string canonical;
    // A working directory that cannot be read, has no drive path or exceeds 260 units is replaced
    // by the Windows directory, and failing that by `C:\`.
    if (!::getcwd(buffer, sizeof buffer) || !platform::PosixToDrivePath(buffer, canonical) || canonical.size() > 260)
      if (!platform::PosixToDrivePath(platform::WindowsDir(), canonical)) canonical = u"C:\\";
    i_dir* d = root->open_dir(canonical.c_str());
    if (!d) d = root->open_dir(u".");
    g_current = dynamic_cast<win32_dir*>(d);
  });
  return g_current;
}

const char16_t* module_path() {
  std::call_once(g_moduleOnce, [] {
    // Left as an empty string when there is no root, so callers get a valid pointer either way.
    g_module[0] = 0;
    if (win32_dir* root = root_dir()) root->module_path(g_module, 261);
  });
  return g_module;
}

void* shell_owner_window() { return nullptr; }

void set_special_folder_lookup(special_folder_lookup lookup) { g_specialLookup.store(lookup); }

bool special_folder_path(uint32_t kind, std::u16string& canonical) {
  // An installed lookup replaces the built-in table entirely: its false is final. Loading the
  // pointer once makes the test and the call use the same function even if another thread changes
  // it.
  if (special_folder_lookup lookup = g_specialLookup.load()) return lookup(kind, canonical);
  std::string posix;
  switch (kind) {
  case kEntryCommonAppData: posix = platform::CommonAppDataDir(); break;
  case kEntryAppData: posix = platform::UserAppDataDir(); break;
  case kEntryLocalAppData: posix = platform::UserLocalDataDir(); break;
  case kEntryTemporary: posix = platform::TempDir(); break;
  default: return false;
  }
  if (posix.empty()) return false;
  return platform::PosixToDrivePath(posix, canonical);
}

} // namespace Processor
