/*
 * Answers Windows API calls on Linux. Text arrives as UTF-16 and is narrowed to UTF-8, then a
 * POSIX, ICU, dynamic-loader or registry-store call does the work, and the result is widened and
 * reported as Windows would, by return value and last error. Files and searches travel as heap
 * objects behind opaque handles: CreateFile or FindFirstFile makes one, the calls after it check
 * its tag, and CloseHandle or FindClose ends it. Window, dialog and clipboard calls just fail.
 * Optional entry points go through one shared table, which layer() fills before it creates the
 * single layer object.
 */
#include "agent/core/WindowsLayer.h"

#include "platform/drivemap/NameText.h"
#include "platform/lasterror/LastError.h"
#include "platform/registry/RegistryStore.h"
#include "agent/core/Trace.h"

#include <unicode/ustring.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sched.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

namespace Windows {

namespace {

using namespace platform;

constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;

// Converts in two passes: the first, with no buffer, learns the byte count, the second fills a
// string of exactly that size. One unit u"é" gives needed = 2. An unpaired surrogate becomes
// U+FFFD, so the result is valid UTF-8 but may not convert back to the same units.
std::string narrow(const char16_t* text, size_t units) {
  if (text == nullptr || units == 0) return {};
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &needed, text, static_cast<int32_t>(units), 0xFFFD, nullptr, &status);
  std::string out(static_cast<size_t>(needed), '\0');
  // The measuring pass ends with a buffer-overflow status, and ICU functions return at once when
  // they are entered with a failure status. Without this reset the second pass would write
  // nothing.
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, text, static_cast<int32_t>(units), 0xFFFD, nullptr, &status);
  return out;
}

// Reads up to the first NUL. A null pointer gives an empty string, which the methods below rely on
// when an optional text is not given.
std::string narrow(const char16_t* text) {
  return text == nullptr ? std::string() : narrow(text, std::char_traits<char16_t>::length(text));
}

// The mirror of narrow(): needed counts UTF-16 units here, so the two bytes of "é" give one unit
// and a character beyond U+FFFF gives two. Malformed bytes become U+FFFD; registry data uses
// widenStored() instead, to keep them.
std::u16string widen(const char* text, size_t bytes) {
  if (text == nullptr || bytes == 0) return {};
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &needed, text, static_cast<int32_t>(bytes), 0xFFFD, nullptr, &status);
  std::u16string out(static_cast<size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, &needed, text, static_cast<int32_t>(bytes), 0xFFFD, nullptr, &status);
  return out;
}

std::u16string widen(const std::string& text) { return widen(text.data(), text.size()); }

// These kinds are converted between UTF-16 and the store's bytes; other kinds pass through
// untouched. REG_MULTI_SZ can be among them because the conversions work by length and keep its
// inner NULs.
bool isTextType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Registry texts keep every byte the store holds: a byte that is not UTF-8
// (a path such as /opt/Caf\xe9/...) travels as U+DC00 + the byte, as file
// names do, and is stored back as that byte.
std::u16string widenStored(const uint8_t* data, size_t size) {
  return platform::NameToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The byte-preserving form is tried first. If some unit has no such form, the partial bytes are
// dropped and the whole text is converted by narrow(), which replaces unpaired surrogates.
std::string narrowStored(const std::u16string& units) {
  std::string bytes;
  if (platform::NameFromUtf16(units, bytes)) return bytes;
  return narrow(units.data(), units.size());
}

// Copies a text with its terminator when it fits; the Windows "needed size"
// answer (terminator included) otherwise.
uint32_t copyOut(const std::u16string& text, char16_t* buffer, uint32_t count) {
  // "/tmp" needs 5 units: with a count of 5 it is copied and 4 is returned, with a count of 4 the
  // buffer stays untouched and 5 is returned. So, for a non-null buffer, a result below count
  // means success.
  uint32_t needed = static_cast<uint32_t>(text.size() + 1);
  if (buffer == nullptr || count < needed) return needed;
  std::memcpy(buffer, text.c_str(), needed * sizeof(char16_t));
  return needed - 1;
}

// The zero converts to FALSE or to an empty count in the callers. Those whose failure value is
// something else call this for the last error and then return their own value.
uint32_t notImplemented() {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

// Turns a POSIX result into a BOOL and a last error. Callers pass the system call directly as the
// argument, so that nothing runs between the call and the reading of errno.
BOOL fromPosix(int rc) {
  if (rc == 0) {
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  // The value of rc is not used, so a caller that has already seen a failure can pass -1 to report
  // the current errno.
  SetLastErrorFromErrno(errno);
  return 0;
}

} // namespace

LayerNT::~LayerNT() = default;

// --- windows, messages, dialogs, clipboard: missing ---

uint16_t LayerNT::RegisterClassEx(const WindowClass*) { return static_cast<uint16_t>(notImplemented()); }
intptr_t LayerNT::DefWindowProc(HWND, uint32_t, uintptr_t, intptr_t) { return notImplemented(); }
intptr_t LayerNT::GetWindowLong(HWND, int32_t) { return notImplemented(); }
intptr_t LayerNT::SetWindowLong(HWND, int32_t, intptr_t) { return notImplemented(); }
intptr_t LayerNT::SendMessage(HWND, uint32_t, uintptr_t, intptr_t) { return notImplemented(); }
BOOL LayerNT::SendNotifyMessage(HWND, uint32_t, uintptr_t, intptr_t) { return notImplemented(); }
BOOL LayerNT::PostMessage(HWND, uint32_t, uintptr_t, intptr_t) { return notImplemented(); }
HWND LayerNT::CreateDialogIndirectParam(HMODULE, const void*, HWND, void*, intptr_t) {
  notImplemented();
  return nullptr;
}
BOOL LayerNT::PeekMessage(Message*, HWND, uint32_t, uint32_t, uint32_t) { return notImplemented(); }
intptr_t LayerNT::DispatchMessage(const Message*) { return notImplemented(); }
uint32_t LayerNT::RegisterClipboardFormat(const char16_t*) { return notImplemented(); }
int32_t LayerNT::GetClipboardFormatName(uint32_t, char16_t*, int32_t) { return notImplemented(); }
BOOL LayerNT::AppendMenu(void*, uint32_t, uintptr_t, const char16_t*) { return notImplemented(); }
BOOL LayerNT::ModifyMenu(void*, uint32_t, uint32_t, uintptr_t, const char16_t*) { return notImplemented(); }
BOOL LayerNT::SetWindowText(HWND, const char16_t*) { return notImplemented(); }
BOOL LayerNT::SystemParametersInfo(uint32_t, uint32_t, void*, uint32_t) { return notImplemented(); }
HANDLE LayerNT::CreateFontIndirect(const LogFont*) {
  notImplemented();
  return nullptr;
}
BOOL LayerNT::GetTextMetrics(HANDLE, TextMetric*) { return notImplemented(); }
int32_t LayerNT::EnumFontFamiliesEx(HANDLE, LogFont*, FontEnumProc, intptr_t, uint32_t) { return notImplemented(); }
BOOL LayerNT::GetOpenFileName(OpenFileName*) { return notImplemented(); }
BOOL LayerNT::GetSaveFileName(OpenFileName*) { return notImplemented(); }
// No key produces the character: -1, as Windows answers.
int16_t LayerNT::VkKeyScan(char16_t) {
  notImplemented();
  return -1;
}
int16_t LayerNT::VkKeyScanEx(char16_t, HANDLE) {
  notImplemented();
  return -1;
}
BOOL LayerNT::WinHelp(HWND, const char16_t*, uint32_t, uintptr_t) { return notImplemented(); }
HMODULE LayerNT::ShellExecute(HWND, const char16_t*, const char16_t*, const char16_t*, const char16_t*, int32_t) {
  // The shell reports failure as a value of 32 or less.
  notImplemented();
  // ERROR_CALL_NOT_IMPLEMENTED is 120, which would read as success here. Masked with 0x1F it
  // becomes 24 and stays in the failure range.
  return reinterpret_cast<HMODULE>(static_cast<intptr_t>(ERROR_CALL_NOT_IMPLEMENTED & 0x1F));
}
BOOL LayerNT::ShellExecuteEx(ShellExecuteInfo*) { return notImplemented(); }
// Message texts come from the agent's own catalogue, never from the system.
uint32_t LayerNT::FormatMessage(uint32_t, const void*, uint32_t, uint32_t, char16_t*, uint32_t, void*) {
  return notImplemented();
}

// --- files ---

uint32_t LayerNT::GetCurrentDirectory(uint32_t count, char16_t* buffer) {
  char path[PATH_MAX];
  if (getcwd(path, sizeof path) == nullptr) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  return copyOut(widen(std::string(path)), buffer, count);
}

BOOL LayerNT::SetCurrentDirectory(const char16_t* path) { return fromPosix(chdir(narrow(path).c_str())); }

BOOL LayerNT::CreateDirectory(const char16_t* path, const void*) {
  // The mode is the upper limit; the process umask removes bits from it, so a umask of 022 gives
  // 0755.
  return fromPosix(mkdir(narrow(path).c_str(), 0777));
}

BOOL LayerNT::RemoveDirectory(const char16_t* path) { return fromPosix(rmdir(narrow(path).c_str())); }

BOOL LayerNT::DeleteFile(const char16_t* path) { return fromPosix(unlink(narrow(path).c_str())); }

BOOL LayerNT::MoveFile(const char16_t* from, const char16_t* to) { return MoveFileEx(from, to, 0); }

// Tries a rename first, which is atomic. If source and target lie on different file systems and
// the caller allows copying, it falls back to CopyFile and then removes the source.
BOOL LayerNT::MoveFileEx(const char16_t* from, const char16_t* to, uint32_t flags) {
  std::string source = narrow(from), target = narrow(to);
  // Without the replace flag an existing target is never replaced, atomically.
  int rc = renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
                     (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE);
  if (rc == 0) {
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  // This is how RENAME_NOREPLACE reports a target that exists. It gets its own code here, while
  // CopyFile and CreateFile answer ERROR_FILE_EXISTS for the same errno.
  if (errno == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return 0;
  }
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
    // The last argument is the replace flag inverted. CopyFile has already set the last error when
    // it fails, so the error must not be overwritten here.
    if (!CopyFile(from, to, (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : 1)) return 0;
    // The source goes only after the whole copy is in place. If the unlink fails, both files exist
    // and the move reports failure.
    return fromPosix(unlink(source.c_str()));
  }
  SetLastErrorFromErrno(errno);
  return 0;
}

uint32_t LayerNT::GetTempPath(uint32_t count, char16_t* buffer) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which also keeps path non-empty for the back() call that
  // follows.
  std::string path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Callers may append a file name directly, so the result ends in a slash: "/tmp" becomes "/tmp/"
  // and the length returned is 5.
  if (path.back() != '/') path += '/';
  return copyOut(widen(path), buffer, count);
}

namespace {

// Two different tags let a handle of one kind be refused where the other is expected, for example
// a search handle given to ReadFile.
constexpr uint32_t kFindMagic = 0x46494E44, kFileMagic = 0x46494C45;

// One running search. The names are a sorted snapshot taken by FindFirstFile, and next is the
// index of the first one not yet tried. The tag must stay the first member, as in FileHandle,
// because it is read through a cast before the kind is known.
struct FindHandle {
  uint32_t magic = kFindMagic;
  std::string folder;
  std::vector<std::string> names;
  size_t next = 0;
};

// Owns its descriptor from CreateFile until CloseHandle, which closes fd and deletes the object.
struct FileHandle {
  uint32_t magic = kFileMagic;
  int fd = -1;
};

// Null and INVALID_HANDLE_VALUE are tested before the tag is read, and that order matters because
// reading the tag dereferences the pointer. Other values must point to a live handle object.
FindHandle* asFind(HANDLE h) {
  auto* f = static_cast<FindHandle*>(h);
  return h != nullptr && h != INVALID_HANDLE_VALUE && f->magic == kFindMagic ? f : nullptr;
}

FileHandle* asFile(HANDLE h) {
  auto* f = static_cast<FileHandle*>(h);
  return h != nullptr && h != INVALID_HANDLE_VALUE && f->magic == kFileMagic ? f : nullptr;
}

// Windows counts 100 ns steps from 1601, and 11644473600 is the number of seconds from there to
// 1970. Time zero on Linux gives 116444736000000000; one second and 500 ns later is 10000005 more.
uint64_t fileTime(const struct timespec& t) {
  return (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// The path is used for its last component alone; the mode comes from st. Read-only means that
// nobody has a write bit, not that this process may not write. A file ".profile" with mode 0444
// gives HIDDEN and READONLY together, and NORMAL is returned just when no other bit is set.
uint32_t attributesOf(const std::string& path, const struct stat& st) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= FILE_ATTRIBUTE_READONLY;
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!base.empty() && base[0] == '.' && base != "." && base != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Copies a text into a fixed array of units, cut to fit with its terminator.
void copyFixed(char16_t* out, size_t capacity, const std::u16string& text) {
  // Capacity counts the terminator and must be at least 1, or capacity - 1 would wrap. With a
  // capacity of 260, a text of 300 units is cut to 259.
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n * sizeof(char16_t));
  out[n] = u'\0';
}

// Uses lstat, so a symbolic link is described as itself and a dangling link is still found.
// Returns false with data untouched when the name cannot be examined, for example because it was
// deleted after the listing.
bool fillFind(const std::string& folder, const std::string& name, FindData* data) {
  std::string path = folder.empty() ? name : folder + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  *data = FindData{};
  data->fileAttributes = attributesOf(path, st);
  // st_ctim is the time of the last inode change, so a chmod or rename can move this value
  // forward.
  data->creationTime = fileTime(st.st_ctim);
  data->lastAccessTime = fileTime(st.st_atim);
  data->lastWriteTime = fileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // The 64-bit size is split into halves: 5 GiB is 0x140000000, giving high = 1 and low =
  // 0x40000000.
  data->fileSizeHigh = static_cast<uint32_t>(size >> 32);
  data->fileSizeLow = static_cast<uint32_t>(size);
  copyFixed(data->fileName, MAX_PATH, widen(name));
  return true;
}

// Names of `path` and its parents resolved without following links.
std::string normalisePath(const std::string& path) {
  // Works on the text alone, so the path need not exist. "/a/b/../c/" collects a and b, drops b at
  // "..", adds c and gives "/a/c/". A ".." at the root is ignored, so "/../x" gives "/x".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // A trailing slash is kept, since GetFullPathName uses it to tell that there is no file part.
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

// Falls back to the root when getcwd fails, for example in a deleted directory, so that the caller
// can still build an absolute path.
std::string currentDirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string("/");
}

} // namespace

BOOL LayerNT::FindNextFile(HANDLE find, FindData* data) {
  FindHandle* f = asFind(find);
  if (f == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Names that have disappeared since the snapshot are skipped, not reported as errors. The index
  // moves on before the attempt, so a name is tried once.
  while (f->next < f->names.size()) {
    const std::string& name = f->names[f->next++];
    if (fillFind(f->folder, name, data)) {
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return 0;
}

HANDLE LayerNT::FindFirstFile(const char16_t* pattern, FindData* data) {
  std::string full = narrow(pattern);
  if (full.empty() || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  size_t slash = full.find_last_of('/');
  // For "/x" the slash is at 0 and one character is kept, so the root is searched; an empty folder
  // would mean the current directory.
  std::string folder = slash == std::string::npos ? std::string() : full.substr(0, slash == 0 ? 1 : slash);
  std::string match = slash == std::string::npos ? full : full.substr(slash + 1);
  // On Windows "*.*" also matches names without a dot, while fnmatch would demand one.
  if (match == "*.*") match = "*";
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    // A missing folder is reported as a missing path, which callers can tell from
    // ERROR_FILE_NOT_FOUND, the answer for a folder with no match.
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto handle = std::make_unique<FindHandle>();
  handle->folder = folder;
  // Without wildcards the name is looked up as it is.
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // With no flags, "*" also matches names with a leading dot, so hidden files are listed. The
    // comparison is case-sensitive.
    if (fnmatch(match.c_str(), n.c_str(), 0) == 0) handle->names.push_back(n);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting by bytes makes the results repeatable.
  std::sort(handle->names.begin(), handle->names.end());
  // The first result takes the same path as the later ones. If nothing can be reported, the
  // ERROR_NO_MORE_FILES set there is replaced, and the unique_ptr frees the handle.
  if (!FindNextFile(handle.get(), data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Ownership passes to the caller, who gives it back with FindClose.
  return handle.release();
}

BOOL LayerNT::FindClose(HANDLE find) {
  FindHandle* f = asFind(find);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  f->magic = 0;
  delete f;
  return 1;
}

// Access and creation mode decide the open flags; the unnamed parameters, among them share mode
// and security attributes, have no effect. A new file gets mode 0666 less the umask.
HANDLE LayerNT::CreateFile(const char16_t* name, uint32_t access, uint32_t, const void*, uint32_t creation,
                           uint32_t, HANDLE) {
  std::string path = narrow(name);
  // Keeps the descriptor out of programs started later. CreateProcess hands over the standard
  // streams explicitly.
  int flags = O_CLOEXEC;
  bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
  // With neither access bit the file is opened for reading, because POSIX open needs one of the
  // three modes.
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (creation) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    // EEXIST comes from the O_EXCL of CREATE_NEW, which makes the existence check and the creation
    // one atomic step.
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* h = new FileHandle;
  h->fd = fd;
  SetLastError(ERROR_SUCCESS);
  return h;
}

// Accepts file handles alone; a search handle fails the tag check and must go to FindClose. The
// object is deleted even when close reports an error, because Linux releases the descriptor in
// that case too, and a second close could hit a reused number.
BOOL LayerNT::CloseHandle(HANDLE handle) {
  FileHandle* f = asFile(handle);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  int rc = ::close(f->fd);
  f->magic = 0;
  delete f;
  return fromPosix(rc);
}

// Makes one successful read, so fewer bytes than asked for may arrive, as from a pipe. End of file
// is success with *done set to 0. On failure *done is left as it was.
BOOL LayerNT::ReadFile(HANDLE file, void* buffer, uint32_t size, uint32_t* done) {
  FileHandle* f = asFile(file);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  ssize_t n;
  do n = ::read(f->fd, buffer, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fromPosix(-1);
  if (done != nullptr) *done = static_cast<uint32_t>(n);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL LayerNT::WriteFile(HANDLE file, const void* buffer, uint32_t size, uint32_t* done) {
  FileHandle* f = asFile(file);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // write may take part of the data, so the loop goes on until everything is out. On an error
  // *done tells how much had been written before it. A size of 0 succeeds without a system call.
  size_t total = 0;
  while (total < size) {
    ssize_t n = ::write(f->fd, static_cast<const char*>(buffer) + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done != nullptr) *done = static_cast<uint32_t>(total);
      return fromPosix(-1);
    }
    total += static_cast<size_t>(n);
  }
  if (done != nullptr) *done = static_cast<uint32_t>(total);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

// With a non-zero number it just builds the name and creates nothing. With 0 it searches for a
// free number and leaves an empty file behind to reserve it. Folder "/tmp", prefix "abcd" and
// number 0x1A2B give "/tmp/abc1A2B.TMP".
uint32_t LayerNT::GetTempFileName(const char16_t* path, const char16_t* prefix, uint32_t unique, char16_t* buffer) {
  if (path == nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string folder = narrow(path);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::string start = narrow(prefix).substr(0, 3);
  auto nameFor = [&](uint32_t n) {
    char hex[8];
    // The mask limits the number to four hexadecimal digits, so with the terminator it fits the
    // array.
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    return folder + start + hex + ".TMP";
  };
  std::string name;
  uint32_t number = unique & 0xFFFF;
  if (unique != 0) {
    name = nameFor(number);
  } else {
    // A number not yet taken; the file is made to hold it.
    uint32_t first = static_cast<uint32_t>(getpid() ^ time(nullptr)) & 0xFFFF;
    // Tries the 16-bit numbers in turn, starting from a value mixed from process id and time so
    // that processes seldom collide at the start.
    for (uint32_t i = 0; i < 0x10000; ++i) {
      // Zero is the failure result of this method, so it cannot be used as a number; 1 is tried in
      // its place.
      number = ((first + i) & 0xFFFF) == 0 ? 1 : (first + i) & 0xFFFF;
      name = nameFor(number);
      // O_EXCL tests for the name and takes it in one step, so two processes cannot both get the
      // same file.
      int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      // Another error, such as a missing folder, would come back for the other numbers as well, so
      // the search ends here.
      if (errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return 0;
      }
      // Leaves name empty if the loop runs out, which is how the check after it recognises that no
      // number was free.
      name.clear();
    }
    if (name.empty()) {
      SetLastError(ERROR_FILE_EXISTS);
      return 0;
    }
  }
  std::u16string wide = widen(name);
  if (wide.size() >= MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  // The caller's buffer must hold MAX_PATH units, since no size is passed in.
  copyFixed(buffer, MAX_PATH, wide);
  SetLastError(ERROR_SUCCESS);
  return number;
}

// One root: the file system's.
uint32_t LayerNT::GetLogicalDriveStrings(uint32_t count, char16_t* buffer) {
  static const char16_t list[] = u"/\0";
  // The list is "/", its terminator and the closing empty entry, three units in all. Success
  // returns 2, without the last NUL; a buffer that is too short gets 3, the size to provide.
  uint32_t length = 2;
  SetLastError(ERROR_SUCCESS);
  if (buffer == nullptr || count < length + 1) return length + 1;
  std::memcpy(buffer, list, (length + 1) * sizeof(char16_t));
  return length;
}

uint32_t LayerNT::GetDriveType(const char16_t* root) {
  std::string path = root != nullptr ? narrow(root) : std::string("/");
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return DRIVE_NO_ROOT_DIR;
  // f_type is a signed type on common platforms, so a constant with its top bit set could arrive
  // sign-extended. The cast makes it comparable with the 32-bit values below.
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
      return DRIVE_REMOTE;
    case 0x9660u:      // ISO 9660
    case 0x15013346u:  // UDF
      return DRIVE_CDROM;
    case 0x01021994u:  // tmpfs
    case 0x858458F6u:  // ramfs
      return DRIVE_RAMDISK;
    default:
      return DRIVE_FIXED;
  }
}

uint32_t LayerNT::GetSystemDirectory(char16_t* buffer, uint32_t count) {
  SetLastError(ERROR_SUCCESS);
  return copyOut(u"/usr/lib", buffer, count);
}

uint32_t LayerNT::GetWindowsDirectory(char16_t* buffer, uint32_t count) {
  SetLastError(ERROR_SUCCESS);
  return copyOut(u"/var", buffer, count);
}

// Linux keeps no short names: the long one is the short one.
uint32_t LayerNT::GetShortPathName(const char16_t* longPath, char16_t* buffer, uint32_t count) {
  std::string path = narrow(longPath);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    // stat is not called for an empty path, so errno would be left over from some earlier call.
    SetLastError(path.empty() ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return copyOut(widen(path), buffer, count);
}

uint32_t LayerNT::GetFileAttributes(const char16_t* name) {
  std::string path = narrow(name);
  struct stat st;
  // stat follows links, unlike the search methods: a link to a directory has the directory
  // attribute here but not in FindData.
  if (stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  return attributesOf(path, st);
}

// Only the read-only attribute has a Linux meaning (the write permissions).
BOOL LayerNT::SetFileAttributes(const char16_t* name, uint32_t attributes) {
  std::string path = narrow(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fromPosix(-1);
  // Keeps the set-id and sticky bits too, since chmod replaces the whole mode.
  mode_t mode = st.st_mode & 07777;
  // Setting read-only removes write permission for everyone, clearing it restores the owner's
  // alone: 0664 becomes 0444 and then 0644.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~static_cast<mode_t>(0222) : mode | S_IWUSR;
  return fromPosix(chmod(path.c_str(), mode));
}

BOOL LayerNT::CopyFile(const char16_t* from, const char16_t* to, BOOL failIfExists) {
  std::string source = narrow(from), target = narrow(to);
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fromPosix(-1);
  struct stat st;
  // A directory can be opened for reading, so it has to be refused here before anything is
  // created.
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // The copy is written beside the target, synced, then put in place, so a
  // target is either the old file or the whole new one.
  size_t slash = target.find_last_of('/');
  // The temporary file must be in the target's own folder, because rename is atomic only within
  // one file system. A bare name gives ".", and "/x" gives "/".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string temp = folder + "/.copy.XXXXXX";
  // mkostemp replaces the X characters in temp with the name it chose and creates the file with
  // mode 0600.
  int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return fromPosix(-1);
  }
  bool ok = true;
  char chunk[65536];
  while (ok) {
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file; a negative result is a read error and makes the copy fail.
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      // The write may be partial, so the rest of the chunk is offered again from offset done.
      ssize_t w = ::write(out, chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  // Saved before the close calls below, which could overwrite errno.
  int err = errno;
  ::close(in);
  // Permissions and data are settled before the rename, so the target name does not appear with
  // mode 0600 or with contents not yet on disk.
  ok = ok && fchmod(out, st.st_mode & 0777) == 0 && fsync(out) == 0;
  // close can be the first to report a delayed write error, so its result counts as part of the
  // copy.
  if (::close(out) != 0) ok = false;
  if (ok) {
    // The test for an existing target is made by the rename itself, so a file that appears during
    // the copying is still not replaced.
    int rc = failIfExists ? renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                          : rename(temp.c_str(), target.c_str());
    if (rc != 0) {
      err = errno;
      ok = false;
    }
  } else if (err == 0) {
    err = EIO;
  }
  if (!ok) {
    // Removes the temporary file on a failure after its creation, so no ".copy." file is left in
    // the folder.
    unlink(temp.c_str());
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(err));
    return 0;
  }
  // Syncing the folder makes the rename itself survive a crash. The result is ignored because the
  // copy is already complete and in place.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

uint32_t LayerNT::GetFullPathName(const char16_t* name, uint32_t count, char16_t* buffer, char16_t** filePart) {
  std::string path = narrow(name);
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string full = widen(normalisePath(path[0] == '/' ? path : currentDirectory() + "/" + path));
  uint32_t result = copyOut(full, buffer, count);
  // A result below count means that the text was really copied; otherwise a pointer into the
  // buffer would point at nothing. For "/tmp/a.txt" the last slash is at 4 and the file part
  // starts at buffer + 5; a path ending in a slash has none.
  if (filePart != nullptr && buffer != nullptr && result < count) {
    size_t slash = full.find_last_of(u'/');
    *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return result;
}

// Sends the text to the trace sink as UTF-8 bytes with a length. No line end is added.
void LayerNT::OutputDebugString(const char16_t* text) {
  Processor::TraceSink sink = Processor::traceSink();
  if (sink == nullptr || text == nullptr) return;
  std::string line = narrow(text);
  sink(line.data(), line.size());
}

// --- registry ---

uint32_t LayerNT::RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, REGSAM sam, HKEY* result) {
  // A null subKey is passed on as null, because narrow() alone would turn it into an empty text.
  // The registry methods return their error code directly and do not use the last error.
  return platform::RegOpenKeyEx(key, subKey ? narrow(subKey).c_str() : nullptr, options, sam, result);
}

uint32_t LayerNT::RegCreateKeyEx(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* className,
                                 uint32_t options, REGSAM sam, const void* securityAttributes, HKEY* result,
                                 uint32_t* disposition) {
  std::string cls = narrow(className);
  return platform::RegCreateKeyEx(key, narrow(subKey).c_str(), reserved, className ? cls.c_str() : nullptr, options,
                                  sam, securityAttributes, result, disposition);
}

uint32_t LayerNT::RegCloseKey(HKEY key) { return platform::RegCloseKey(key); }

// On entry the counts give the room including the terminator, on success they give the length
// without it. Both lengths are checked before anything is written, so ERROR_MORE_DATA leaves
// buffers and counts unchanged.
uint32_t LayerNT::RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount, uint32_t* reserved,
                               char16_t* className, uint32_t* classCount, uint64_t* lastWriteTime) {
  if (name == nullptr || nameCount == nullptr) return ERROR_INVALID_PARAMETER;
  char utf8[1024], cls[1024];
  uint32_t size = sizeof utf8, clsSize = sizeof cls;
  uint32_t rc = platform::RegEnumKeyEx(key, index, utf8, &size, reserved, className ? cls : nullptr,
                                       className ? &clsSize : nullptr, lastWriteTime);
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string wide = widen(utf8, size);
  // A key name of 3 units needs a count of at least 4.
  if (wide.size() + 1 > *nameCount) return ERROR_MORE_DATA;
  if (className != nullptr && classCount != nullptr) {
    std::u16string wideClass = widen(cls, clsSize);
    if (wideClass.size() + 1 > *classCount) return ERROR_MORE_DATA;
    std::memcpy(className, wideClass.c_str(), (wideClass.size() + 1) * sizeof(char16_t));
    *classCount = static_cast<uint32_t>(wideClass.size());
  }
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *nameCount = static_cast<uint32_t>(wide.size());
  return ERROR_SUCCESS;
}

uint32_t LayerNT::RegEnumValue(HKEY key, uint32_t index, char16_t* name, uint32_t* nameCount, uint32_t* reserved,
                               uint32_t* type, uint8_t* data, uint32_t* dataSize) {
  if (name == nullptr || nameCount == nullptr) return ERROR_INVALID_PARAMETER;
  char utf8[16384];
  uint32_t size = sizeof utf8, storedType = 0, storedSize = 0;
  // The first call passes no data buffer and learns type and size, the second fetches the bytes
  // into a vector of that size.
  uint32_t rc = platform::RegEnumValue(key, index, utf8, &size, reserved, &storedType, nullptr, &storedSize);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<uint8_t> stored(storedSize);
  // The first call has replaced size with the length of the name, so the second needs a fresh
  // variable holding the full room.
  uint32_t again = sizeof utf8;
  rc = platform::RegEnumValue(key, index, utf8, &again, reserved, &storedType, stored.data(), &storedSize);
  if (rc != ERROR_SUCCESS) return rc;
  stored.resize(storedSize);
  std::u16string wide = widen(utf8, again);
  if (wide.size() + 1 > *nameCount) return ERROR_MORE_DATA;
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *nameCount = static_cast<uint32_t>(wide.size());
  if (type != nullptr) *type = storedType;
  // The caller sees text as UTF-16, so the size changes too: "abc" with its NUL is 4 bytes in the
  // store and 8 bytes here. Sizes are therefore compared after this step.
  if (isTextType(storedType)) {
    std::u16string text = widenStored(stored.data(), stored.size());
    stored.assign(reinterpret_cast<const uint8_t*>(text.data()),
                  reinterpret_cast<const uint8_t*>(text.data()) + text.size() * sizeof(char16_t));
  }
  if (dataSize == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  // Saved because *dataSize is overwritten with the needed size next, which the caller also gets
  // together with ERROR_MORE_DATA. Name and type have already been delivered by then.
  uint32_t room = *dataSize;
  *dataSize = static_cast<uint32_t>(stored.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < stored.size()) return ERROR_MORE_DATA;
  if (!stored.empty()) std::memcpy(data, stored.data(), stored.size());
  return ERROR_SUCCESS;
}

uint32_t LayerNT::RegDeleteKey(HKEY key, const char16_t* subKey) {
  return platform::RegDeleteKey(key, narrow(subKey).c_str());
}

uint32_t LayerNT::RegSetValueEx(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                                const uint8_t* data, uint32_t dataSize) {
  std::string name = narrow(valueName);
  if (!isTextType(type) || data == nullptr)
    return platform::RegSetValueEx(key, name.c_str(), reserved, type, data, dataSize);
  // The store keeps texts as UTF-8; every unit given is kept, NULs included.
  std::u16string units(dataSize / 2, u'\0');
  // Copied instead of cast, because the caller's bytes need not be aligned for char16_t. The unit
  // count is rounded down, so 7 bytes give 3 units and the last byte is dropped.
  std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  std::string utf8 = narrowStored(units);
  // The size passed on is that of the converted bytes: "ab" with its NUL arrives as 6 bytes and is
  // stored as 3.
  return platform::RegSetValueEx(key, name.c_str(), reserved, type, reinterpret_cast<const uint8_t*>(utf8.data()),
                                 static_cast<uint32_t>(utf8.size()));
}

// Works like RegEnumValue for a value known by name. The size reported is the converted one, so a
// caller can ask first with null data, allocate that much and call again.
uint32_t LayerNT::RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                                  uint8_t* data, uint32_t* dataSize) {
  std::string name = narrow(valueName);
  uint32_t storedType = 0, storedSize = 0;
  uint32_t rc = platform::RegQueryValueEx(key, name.c_str(), reserved, &storedType, nullptr, &storedSize);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<uint8_t> stored(storedSize);
  rc = platform::RegQueryValueEx(key, name.c_str(), reserved, &storedType, stored.data(), &storedSize);
  if (rc != ERROR_SUCCESS) return rc;
  stored.resize(storedSize);
  if (isTextType(storedType)) {
    std::u16string wide = widenStored(stored.data(), stored.size());
    stored.assign(reinterpret_cast<const uint8_t*>(wide.data()),
                  reinterpret_cast<const uint8_t*>(wide.data()) + wide.size() * sizeof(char16_t));
  }
  if (type != nullptr) *type = storedType;
  // Without a size there is no way to know the room in data, so this is accepted just for a caller
  // who wants the type or a check that the value exists.
  if (dataSize == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  uint32_t room = *dataSize;
  *dataSize = static_cast<uint32_t>(stored.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < stored.size()) return ERROR_MORE_DATA;
  if (!stored.empty()) std::memcpy(data, stored.data(), stored.size());
  return ERROR_SUCCESS;
}

uint32_t LayerNT::RegDeleteValue(HKEY key, const char16_t* valueName) {
  return platform::RegDeleteValue(key, narrow(valueName).c_str());
}

uint32_t LayerNT::RegDeleteKeyEx(HKEY key, const char16_t* subKey, REGSAM sam, uint32_t reserved) {
  // The bound function honours sam, the choice of registry view. Before bindEntryPoints() has run,
  // the plain delete is used and sam and reserved are ignored.
  if (auto bound = entryPoints().RegDeleteKeyExW) return bound(key, subKey, sam, reserved);
  return RegDeleteKey(key, subKey);
}

// --- environment ---

uint32_t LayerNT::ExpandEnvironmentStrings(const char16_t* source, char16_t* buffer, uint32_t count) {
  std::u16string in = source != nullptr ? std::u16string(source) : std::u16string();
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    // Looks for pairs of % signs and copies the text between them. With HOME set to /root,
    // "%HOME%/x" becomes "/root/x" and the result is 8. A % without a partner is copied with the
    // rest of the text.
    size_t open = in.find(u'%', i);
    if (open == std::u16string::npos) {
      out.append(in, i, std::u16string::npos);
      break;
    }
    size_t close = in.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(in, i, std::u16string::npos);
      break;
    }
    out.append(in, i, open - i);
    std::u16string name = in.substr(open + 1, close - open - 1);
    // "%%" has an empty name, which is treated as unknown without asking the environment, so both
    // signs stay in the text.
    const char* value = name.empty() ? nullptr : std::getenv(narrow(name.c_str()).c_str());
    if (value != nullptr) {
      out += widen(std::string(value));
      i = close + 1;
    } else {
      // Unknown names stay as written; the closing % may open the next name.
      out.append(in, open, close - open);
      // In "%b%HOME%" with b unknown, "%b" is copied and the scan resumes at the second %, which
      // then opens HOME.
      i = close;
    }
  }
  // The terminator is counted on success as well, unlike the result of copyOut(). The caller
  // compares it with count to see whether the buffer was filled.
  uint32_t needed = static_cast<uint32_t>(out.size() + 1);
  if (buffer != nullptr && count >= needed) std::memcpy(buffer, out.c_str(), needed * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return needed;
}

uint32_t LayerNT::GetEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t count) {
  const char* value = std::getenv(narrow(name).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // A variable with an empty value also returns 0 when the buffer has room; the cleared last error
  // tells it from a missing one.
  SetLastError(ERROR_SUCCESS);
  return copyOut(widen(std::string(value)), buffer, count);
}

BOOL LayerNT::SetEnvironmentVariable(const char16_t* name, const char16_t* value) {
  std::string n = narrow(name);
  if (n.empty() || n.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A null value removes the variable, an empty one keeps it with no text. The change applies to
  // the whole process, and CreateProcess passes it on when it gets no environment block.
  return fromPosix(value == nullptr ? unsetenv(n.c_str()) : setenv(n.c_str(), narrow(value).c_str(), 1));
}

// --- libraries ---

HMODULE LayerNT::LoadLibrary(const char16_t* path) { return LoadLibraryEx(path, nullptr, 0); }

HMODULE LayerNT::LoadLibraryEx(const char16_t* path, void*, uint32_t) {
  std::string file = narrow(path);
  if (file.empty() || file[0] != '/') {
    // A bare name would go through the search path: never.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The library's own dependencies are found through its RUNPATH, which is
  // what the altered search path asks for on Windows.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    struct stat st;
    // dlopen gives a message but no error code, so the existence of the file decides. A library
    // that is there but cannot be loaded, even for want of a dependency, reports
    // ERROR_BAD_EXE_FORMAT.
    SetLastError(stat(file.c_str(), &st) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL LayerNT::FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

void* LayerNT::GetProcAddress(HMODULE module, const char* name) {
  void* symbol = module != nullptr && name != nullptr ? dlsym(module, name) : nullptr;
  SetLastError(symbol != nullptr ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND);
  return symbol;
}

// --- processes ---

std::vector<std::u16string> splitCommandLine(const std::u16string& line) {
  // Splits by the Windows quoting rules, since the command line is one text there and Linux wants
  // separate arguments. Blanks separate arguments outside quotes, and quotes are removed: a "b c"
  // d\"e gives a, then b c, then d"e. A quote that is not closed runs to the end.
  std::vector<std::u16string> args;
  size_t i = 0, n = line.size();
  while (true) {
    while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          // Before a quote, two backslashes stand for one. Two of them give one backslash and
          // leave the quote to open or close quoting in the next round; three give one backslash
          // and a literal quote. Elsewhere backslashes stay as they are, so C:\x is unchanged.
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // Inside quotes a doubled quote is one literal quote, and the quoting continues.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == u' ' || c == u'\t')) break;
      arg += c;
      ++i;
    }
    // Added even when empty, so that "" on the command line remains an argument of its own.
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

constexpr uint32_t STARTF_USESTDHANDLES = 0x100;

// name=value texts of an environment block, up to the empty entry.
std::vector<std::string> environmentBlock(const void* block, bool wide) {
  // Entries follow each other with one NUL after each, so A=1, NUL, B=2, NUL, NUL gives two texts.
  // The block must end with that second NUL, as no length is passed. Narrow entries are taken over
  // byte for byte.
  std::vector<std::string> out;
  if (wide) {
    for (auto* p = static_cast<const char16_t*>(block); *p != u'\0';) {
      size_t n = std::char_traits<char16_t>::length(p);
      out.push_back(narrow(p, n));
      p += n + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p != '\0';) {
      size_t n = std::strlen(p);
      out.emplace_back(p, n);
      p += n + 1;
    }
  }
  return out;
}

} // namespace

BOOL LayerNT::CreateProcess(const char16_t* applicationName, const char16_t* commandLine, const void*, const void*,
                            BOOL, uint32_t creationFlags, const void* environment,
                            const char16_t* currentDirectory, const StartupInfo* startupInfo,
                            ProcessInformation* information) {
  std::vector<std::u16string> args = splitCommandLine(commandLine != nullptr ? commandLine : u"");
  // An explicit application name wins; otherwise the first argument names the program. The first
  // argument is still passed on as argv[0] in both cases.
  std::string program = applicationName != nullptr ? narrow(applicationName)
                        : args.empty()             ? std::string()
                                                   : narrow(args[0].c_str(), args[0].size());
  if (program.empty() || program[0] != '/') {
    // No search path: a program is named by its absolute path.
    SetLastError(program.empty() ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::vector<std::string> argv8;
  if (args.empty()) argv8.push_back(program);
  for (const auto& a : args) argv8.push_back(narrow(a.c_str(), a.size()));
  std::vector<char*> argv;
  // The pointers refer into argv8, so it must be complete by now: a later push_back could move the
  // strings and leave argv dangling. The env8 strings below follow the same rule.
  for (auto& a : argv8) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env8;
  std::vector<char*> envp;
  // An empty block and a null one differ: the first starts the program with no variables, the
  // second with those of this process.
  if (environment != nullptr) {
    env8 = environmentBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    for (auto& e : env8) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (startupInfo != nullptr && (startupInfo->flags & STARTF_USESTDHANDLES)) {
    HANDLE handles[] = {startupInfo->stdInput, startupInfo->stdOutput, startupInfo->stdError};
    for (int target = 0; target < 3; ++target) {
      auto* f = static_cast<FileHandle*>(handles[target]);
      // The tag is checked before fd is read. A null handle or one of another kind is skipped, and
      // the child keeps this process's stream for that number. The duplicate does not carry the
      // close-on-exec flag.
      if (asFile(f) != nullptr) posix_spawn_file_actions_adddup2(&actions, f->fd, target);
    }
  }
  std::string dir = narrow(currentDirectory);
  // The change of folder happens in the child alone and does not affect which program runs,
  // because its path is absolute.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                       environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error number and need not set errno, so rc is converted directly.
    SetLastErrorFromErrno(rc);
    return 0;
  }
  if (information != nullptr) {
    information->processId = pid;
    // The first thread of a Linux process has the process id as its own id.
    information->threadId = static_cast<uint32_t>(pid);
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

void LayerNT::GetStartupInfo(StartupInfo* info) {
  if (info == nullptr) return;
  *info = StartupInfo{};
}

BOOL LayerNT::GetUserName(char16_t* buffer, uint32_t* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<char> scratch(16384);
  struct passwd entry, *found = nullptr;
  std::string name;
  // Looks up the effective user. One without a password entry, as is common in containers, is
  // named by number, for example "1000".
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr)
    name = found->pw_name;
  else
    name = std::to_string(geteuid());
  std::u16string wide = widen(name);
  // This count includes the terminator on success and on failure, while GetComputerName reports
  // success without it.
  uint32_t needed = static_cast<uint32_t>(wide.size() + 1);
  if (buffer == nullptr || *count < needed) {
    *count = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, wide.c_str(), needed * sizeof(char16_t));
  *count = needed;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL LayerNT::GetComputerName(char16_t* buffer, uint32_t* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char host[256] = {};
  // gethostname may leave out the terminator when it cuts a long name. The last byte of the zeroed
  // array is kept out of its reach, so the text still ends.
  if (gethostname(host, sizeof host - 1) != 0) return fromPosix(-1);
  std::u16string wide = widen(std::string(host));
  if (buffer == nullptr || *count < wide.size() + 1) {
    *count = static_cast<uint32_t>(wide.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *count = static_cast<uint32_t>(wide.size());
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL LayerNT::SetComputerName(const char16_t* name) {
  std::string host = narrow(name);
  // A host-name label: letters, digits and inner hyphens.
  bool valid = !host.empty() && host.size() <= 63 && host.front() != '-' && host.back() != '-';
  // The cast is needed because isalnum is undefined for negative values, which the bytes of a
  // non-ASCII name can be.
  for (char c : host) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Changes the name of the running system, which needs the matching privilege; nothing is written
  // to the host-name file.
  return fromPosix(sethostname(host.c_str(), host.size()));
}

uint32_t LayerNT::GetModuleFileName(HMODULE module, char16_t* buffer, uint32_t count) {
  if (module != nullptr) return notImplemented();
  char path[PATH_MAX];
  // readlink does not add a terminator, so n is the one source of the length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  std::u16string wide = widen(path, static_cast<size_t>(n));
  if (buffer == nullptr || count == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Windows truncates to the buffer and reports it full.
  if (wide.size() + 1 > count) {
    // count is at least 1 here because 0 was refused above. "/opt/a/b" with a count of 5 gives
    // "/opt", a NUL and the result 5.
    std::memcpy(buffer, wide.data(), (count - 1) * sizeof(char16_t));
    buffer[count - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return count;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<uint32_t>(wide.size());
}

// --- bound entry points ---

namespace {

// Fits the store's UTF-8 function to the UTF-16 signature that the table expects.
uint32_t deleteKeyEx(HKEY key, const char16_t* subKey, REGSAM sam, uint32_t reserved) {
  return platform::RegDeleteKeyEx(key, narrow(subKey).c_str(), sam, reserved);
}

// A missing entry point: 0, and the reason as the last error.
uint32_t unbound() {
  SetLastError(ERROR_PROC_NOT_FOUND);
  return 0;
}

} // namespace

// One table for the whole process, built on first use. The wrappers below read a pointer from it
// at every call and treat null as missing, so an entry can be bound at any time.
EntryPoints& entryPoints() {
  static EntryPoints table;
  return table;
}

void bindEntryPoints() {
  EntryPoints bound;
  // The shell, version, tool-help and credential entry points have no Linux
  // library behind them; the registry store has RegDeleteKeyEx.
  bound.RegDeleteKeyExW = &deleteKeyEx;
  // Replaces the whole table, so an entry set by other code before this call is reset to its
  // default.
  entryPoints() = bound;
}

uintptr_t LayerNT::SHGetFileInfo(const char16_t* path, uint32_t attributes, ShFileInfo* info, uint32_t infoSize,
                                 uint32_t flags) {
  auto f = entryPoints().SHGetFileInfoW;
  return f ? f(path, attributes, info, infoSize, flags) : unbound();
}
BOOL LayerNT::SHGetPathFromIDList(const void* idList, char16_t* path) {
  auto f = entryPoints().SHGetPathFromIDListW;
  return f ? f(idList, path) : unbound();
}
BOOL LayerNT::Shell_NotifyIcon(uint32_t message, NotifyIconData* data) {
  auto f = entryPoints().Shell_NotifyIconW;
  return f ? f(message, data) : unbound();
}
BOOL LayerNT::Process32First(HANDLE snapshot, ProcessEntry32* entry) {
  auto f = entryPoints().Process32FirstW;
  return f ? f(snapshot, entry) : unbound();
}
BOOL LayerNT::Process32Next(HANDLE snapshot, ProcessEntry32* entry) {
  auto f = entryPoints().Process32NextW;
  return f ? f(snapshot, entry) : unbound();
}
BOOL LayerNT::Module32First(HANDLE snapshot, ModuleEntry32* entry) {
  auto f = entryPoints().Module32FirstW;
  return f ? f(snapshot, entry) : unbound();
}
uint32_t LayerNT::GetFileVersionInfoSize(const char16_t* name, uint32_t* handle) {
  auto f = entryPoints().GetFileVersionInfoSizeW;
  return f ? f(name, handle) : unbound();
}
BOOL LayerNT::GetFileVersionInfo(const char16_t* name, uint32_t handle, uint32_t size, void* data) {
  auto f = entryPoints().GetFileVersionInfoW;
  return f ? f(name, handle, size, data) : unbound();
}
BOOL LayerNT::VerQueryValue(const void* block, const char16_t* subBlock, void** buffer, uint32_t* size) {
  auto f = entryPoints().VerQueryValueW;
  return f ? f(block, subBlock, buffer, size) : unbound();
}
BOOL LayerNT::CredWrite(const Credential* credential, uint32_t flags) {
  auto f = entryPoints().CredWriteW;
  return f ? f(credential, flags) : unbound();
}
BOOL LayerNT::CredRead(const char16_t* target, uint32_t type, uint32_t flags, Credential** credential) {
  auto f = entryPoints().CredReadW;
  return f ? f(target, type, flags, credential) : unbound();
}
BOOL LayerNT::CredDelete(const char16_t* target, uint32_t type, uint32_t flags) {
  auto f = entryPoints().CredDeleteW;
  return f ? f(target, type, flags) : unbound();
}
void LayerNT::CredFree(void* buffer) {
  // There is no result to return, so unbound() is called just to set the last error.
  if (auto f = entryPoints().CredFree) f(buffer);
  else unbound();
}
BOOL LayerNT::CredEnumerate(const char16_t* filter, uint32_t flags, uint32_t* count, Credential*** credentials) {
  auto f = entryPoints().CredEnumerateW;
  return f ? f(filter, flags, count, credentials) : unbound();
}
BOOL LayerNT::CredMarshalCredential(uint32_t type, void* credential, char16_t** marshaled) {
  auto f = entryPoints().CredMarshalCredentialW;
  return f ? f(type, credential, marshaled) : unbound();
}
BOOL LayerNT::CredUnmarshalCredential(const char16_t* marshaled, uint32_t* type, void** credential) {
  auto f = entryPoints().CredUnmarshalCredentialW;
  return f ? f(marshaled, type, credential) : unbound();
}
BOOL LayerNT::Wow64DisableWow64FsRedirection(void** oldValue) {
  auto f = entryPoints().Wow64DisableWow64FsRedirection;
  return f ? f(oldValue) : unbound();
}
BOOL LayerNT::Wow64RevertWow64FsRedirection(void* oldValue) {
  auto f = entryPoints().Wow64RevertWow64FsRedirection;
  return f ? f(oldValue) : unbound();
}

void LayerNT::GetNativeSystemInfo(SystemInfo* info) {
  if (auto f = entryPoints().GetNativeSystemInfo) f(info);
  else GetSystemInfo(info);
}

void LayerNT::GetSystemInfo(SystemInfo* info) {
  if (info == nullptr) return;
  *info = SystemInfo{};
  struct utsname u;
  std::string machine = uname(&u) == 0 ? u.machine : "";
  // The numbers below are the Windows architecture codes: 9 for x64, 12 for ARM64, 5 for ARM, 0
  // for x86 and 0xFFFF for unknown. The ARM test matches a prefix, because names such as "armv7l"
  // carry a version; "i386" to "i686" are matched by shape.
  if (machine == "x86_64") {
    info->processorArchitecture = 9;
    info->processorType = 8664;
  } else if (machine == "aarch64") {
    info->processorArchitecture = 12;
  } else if (machine.rfind("arm", 0) == 0) {
    info->processorArchitecture = 5;
  } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
    info->processorArchitecture = 0;
    info->processorType = 586;
  } else {
    info->processorArchitecture = 0xFFFF;
  }
  long page = sysconf(_SC_PAGESIZE);
  info->pageSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
  info->allocationGranularity = info->pageSize;
  info->minimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(info->pageSize));
  // With 64-bit pointers the shift leaves 47 one bits, 0x7FFFFFFFFFFF, the usual upper end of user
  // addresses on x86-64.
  info->maximumApplicationAddress = reinterpret_cast<void*>(~static_cast<uintptr_t>(0) >> 17);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->numberOfProcessors = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
  cpu_set_t set;
  // The mask shows the processors this process may run on, while the number above counts those
  // online, so the mask can have fewer bits. It holds the first 64 processors with 64-bit
  // pointers.
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (unsigned i = 0; i < sizeof(uintptr_t) * 8; ++i)
      if (CPU_ISSET(i, &set)) info->activeProcessorMask |= static_cast<uintptr_t>(1) << i;
}

BOOL LayerNT::WriteConsole(HANDLE output, const char16_t* text, uint32_t count, uint32_t* written, void*) {
  if (asFile(output) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string bytes = narrow(text, text != nullptr ? count : 0);
  uint32_t done = 0;
  if (!WriteFile(output, bytes.data(), static_cast<uint32_t>(bytes.size()), &done)) return 0;
  // The caller counts UTF-16 units, not the bytes written: one unit u"é" writes 2 bytes and
  // reports 1.
  if (written != nullptr) *written = count;
  return 1;
}

// --- choice of the layer ---

uint32_t GetVersion() {
  // Packs the kernel version as Windows does, major in the low byte and minor in the next: release
  // "5.15.0" gives 0x0F05. If uname fails the result is 0. The top bit, which createLayer() tests,
  // cannot be set here.
  struct utsname u;
  unsigned major = 0, minor = 0;
  if (uname(&u) == 0) std::sscanf(u.release, "%u.%u", &major, &minor);
  return ((minor & 0xFF) << 8) | (major & 0xFF);
}

LayerNT* createLayer(uint32_t version) {
  // Windows 95, 98 and Me set the top bit of their version number, and NT systems leave it clear.
  if (version & 0x80000000u) return new Layer9x;
  return new LayerNT;
}

LayerNT& layer() {
  // The initialiser of a local static runs once even if several threads arrive together, so the
  // table is bound before any caller gets the layer. The object is not deleted, and code running
  // at process exit can still use it.
  static LayerNT* instance = [] {
    bindEntryPoints();
    return createLayer();
  }();
  return *instance;
}

} // namespace Windows
