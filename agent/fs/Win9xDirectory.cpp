/*
 * Applies the 9x path rules and then leaves the real work to winnt_dir. Searches pass through
 * system_path, which refuses paths that the narrow calls could not take. The iterator's
 * identifier() stores the narrow name as a blob, and find() and compare() read it back, so the
 * three must agree on its form. Links, junctions and security changes end in kFsNotSupported.
 */
#include "agent/fs/Win9xDirectory.h"

#include "agent/fs/PathRules.h"
#include "platform/drivemap/DriveMap.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Processor {

namespace {

constexpr uint32_t kSource = 0x9f5a0124;
constexpr uint32_t kAnsiLimit = 260;
constexpr uint32_t kErrorNotSupported = 50;

// The narrow code page of this system is UTF-8.
bool toNarrow(const std::u16string& wide, std::string& out) {
  return Processor::toUtf8(out, wide.c_str(), wide.size());
}

std::u16string fromNarrow(const std::string& s) {
  std::u16string out;
  Processor::fromUtf8(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

} // namespace

// The limit counts UTF-8 bytes, not characters: 259 bytes pass and 260 do not, and 100 characters
// of three bytes each are already too long. The result is written only on success, so on false the
// caller's string is unchanged.
bool win9x_dir::ansi_path(const char16_t* name, std::string& result) const {
  std::u16string canonical;
  if (!name || !resolve_path(name, false, canonical) || canonical.empty()) return false;
  canonical.pop_back();
  std::string narrow;
  if (!toNarrow(canonical, narrow) || narrow.empty() || narrow.size() >= kAnsiLimit) return false;
  result = narrow;
  return true;
}

// Resolves the one-letter name "x" in this directory and cuts the letter off again, so the result
// keeps its trailing separator: "C:\Temp\x" becomes "C:\Temp\". The length limit therefore applies
// to the directory plus one byte.
bool win9x_dir::ansi_dir_path(std::string& result) const {
  std::string p;
  if (!ansi_path(u"x", p)) return false;
  p.pop_back();
  result = p;
  return true;
}

bool win9x_dir::system_path(const std::u16string& longPath, std::string& posix, uint32_t& win32Error) const {
  // The narrow form has no "\\?\" prefix and at most 260 bytes.
  const std::u16string plain = short_form(longPath);
  std::string narrow;
  // The search for a colon starts at index 2 to pass over the one of the drive. "C:\a.txt" is
  // accepted, while "C:\a.txt:s" names a stream and is refused.
  if (!toNarrow(plain, narrow) || narrow.size() >= kAnsiLimit || plain.find(u':', 2) != std::u16string::npos) {
    win32Error = 206;
    return false;
  }
  return winnt_dir::system_path(longPath, posix, win32Error);
}

// Directories made through this override are win9x_dir again and so keep the narrow path rules.
// Null means that memory ran out.
win32_dir* win9x_dir::make_dir_object(const std::u16string& canonical) const {
  return new (std::nothrow) win9x_dir(canonical);
}

i_dir::iterator* win9x_dir::make_iterator(const std::u16string& pattern, bool single) {
  std::string posix;
  uint32_t err = 0;
  std::u16string target = pattern;
  // A pattern for several entries is one character longer than the path to translate. It must not
  // be empty here, or size() - 1 would wrap. The iterator still gets the whole pattern.
  if (!single) target.resize(target.size() - 1);
  if (!system_path(target, posix, err)) {
    // A refused path still yields an iterator, which carries the error; null is returned only when
    // memory runs out.
    auto* it = new (std::nothrow) iterator(*this, pattern, std::string(), single);
    if (it) it->setError(fsTag(kSource, 1), kFsOpenError);
    return it;
  }
  return new (std::nothrow) iterator(*this, pattern, posix, single);
}

i_dir::iterator* win9x_dir::find(const file_identifier* id) {
  auto* ti = dynamic_cast<const the_identifier*>(id);
  // A null identifier, one of another type, one without a blob, or a directory with an empty path
  // takes the plain search below. The blob's length bounds the read even when no zero byte is
  // found.
  if (ti && ti->blob() && !path_.empty()) {
    // The stored narrow name, used without converting the wide one back.
    std::string narrow(reinterpret_cast<const char*>(ti->blob()), strnlen(reinterpret_cast<const char*>(ti->blob()), ti->blob_length()));
    the_identifier byName(fromNarrow(narrow).c_str(), nullptr, 0);
    return winnt_dir::find(&byName);
  }
  return winnt_dir::find(id);
}

i_dir::iterator* win9x_dir::self_entry() {
  if (path_.compare(0, 4, u"\\\\?\\") == 0) {
    setError(fsTag(kSource, 2), kFsOpenError);
    return nullptr;
  }
  return winnt_dir::self_entry();
}

// Orders by narrow name with only a to z folded, so "readme.txt" equals "README.TXT", but accented
// letters differ by case. An identifier without a blob counts as an empty name and sorts before
// the named ones.
int win9x_dir::compare(const file_identifier* a, const file_identifier* b) {
  auto blobOf = [](const file_identifier* id) {
    auto* ti = dynamic_cast<const the_identifier*>(id);
    std::string s = ti && ti->blob() ? std::string(reinterpret_cast<const char*>(ti->blob())) : std::string();
    for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  };
  std::string x = blobOf(a), y = blobOf(b);
  return x < y ? -1 : (x == y ? 0 : 1);
}

void win9x_dir::resolve(dir_pair& out, const file_identifier* id, uint32_t flags) { i_dir::resolve(out, id, flags); }

void win9x_dir::hard_link(const char16_t*, const char16_t*) { setError(fsTag(kSource, 3), kFsNotSupported); }
void win9x_dir::make_junction(const char16_t*, const char16_t*, const void*, uint32_t) {
  setError(fsTag(kSource, 4), kFsNotSupported);
}
void win9x_dir::set_security(const char16_t*, const security_source*) { setError(fsTag(kSource, 5), kFsNotSupported); }

void win9x_dir::control(control_request* request) {
  if (request && request->code == controlCode("PDRN")) {
    struct TwoNames {
      uint32_t code;
      const char16_t* first;
      const char16_t* second;
    };
    auto* r = reinterpret_cast<TwoNames*>(request);
    std::string source, target;
    // Both names must be drive paths, as a leading backslash marks a network path. The second name
    // may be null, the first may not. Names that pass still end in an error below.
    if (!ansi_path(r->first, source) || source[0] == '\\' ||
        (r->second && (!ansi_path(r->second, target) || target[0] == '\\'))) {
      setError(fsTag(kSource, 6), kFsRenameError);
      return;
    }
    // No start-up rename list on this system.
    setError(win32_failure_ansi(fsTag(kSource, 7), "GetShortPathNameA", source, kFsRenameError, kErrorNotSupported));
    return;
  }
  if (request && (request->code == controlCode("GFST"))) {
    winnt_dir::control(request);
    return;
  }
  win32_dir::control(request);
}

file_identifier* win9x_dir::iterator::identifier() {
  if (!valid()) return nullptr;
  std::string narrow;
  if (!toNarrow(record_.name, narrow)) return nullptr;
  // The closing zero is part of the blob, so "a.txt" takes 6 bytes; compare() finds the end of the
  // name by it.
  return new (std::nothrow) the_identifier(record_.name.c_str(), narrow.c_str(), narrow.size() + 1);
}

uint32_t win9x_dir::iterator::kind() {
  if (!valid()) return kEntryFile;
  return (record_.attributes & kAttrDirectory) ? kEntryDirectory : kEntryFile;
}

} // namespace Processor
