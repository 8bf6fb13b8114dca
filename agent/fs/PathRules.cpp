/*
 * Builds one canonical path from the many spellings of a name, then derives the prefixed and
 * native spellings from it by text alone. normalize_path picks a starting root from the name's
 * first characters or from the base, then walks the rest and hands each component outside a stream
 * suffix to addComponent. The base must already be canonical, since its closing backslash is what
 * separates it from the next component. long_form relies on the same ending when it drops the last
 * character, and short_form takes its prefixes off again.
 */
#include "agent/fs/PathRules.h"

namespace Processor {

namespace {

bool isSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }
bool isBadChar(char16_t c) {
  return (c >= 1 && c <= 31) || c == u'"' || c == u'*' || c == u'<' || c == u'>' || c == u'?' || c == u'|';
}

// Appends one component (outside a stream suffix) to r; false rejects the name.
bool addComponent(std::u16string& r, std::u16string comp, bool colonFollows) {
  if (comp == u".") return true;
  if (comp == u"..") {
    if (r.size() < 2) {
      r.clear();
      return true;
    }
    size_t pos = r.rfind(u'\\', r.size() - 2);
    size_t keep = pos == std::u16string::npos ? 0 : pos + 1;
    if (keep < 3)
      r.clear();
    else
      r.resize(keep);
    return true;
  }
  if (r.empty()) return false;
  while (!comp.empty() && (comp.back() == u' ' || comp.back() == u'.')) comp.pop_back();
  // Checked after trimming: "a. ." is kept as a, while "..." trims to nothing and is refused.
  if (comp.empty() || comp.size() > 255) return false;
  r += comp;
  r += colonFollows ? u':' : u'\\';
  return true;
}

} // namespace

size_t root_prefix_length(const std::u16string& path) {
  if (path.size() <= 2) return 0;
  if (path[0] != u'\\') return 3;
  int seen = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == u'\\' && ++seen == 4) return i + 1;
  }
  return 0;
}

bool normalize_path(const std::u16string& base, const char16_t* name, bool streams, std::u16string& result) {
  if (!name || name[0] == 0) return false;
  std::u16string r;
  const char16_t* p = name;
  if (isSep(name[0]) && isSep(name[1])) {
    if (name[2] == u'?' && isSep(name[3])) {
      const char16_t* rest = name + 4;
      // \\?\UNC\s\d starts the same way as plain \\s\d, so both end as \\s\d\.
      if (upper(rest[0]) == u'U' && upper(rest[1]) == u'N' && upper(rest[2]) == u'C' && isSep(rest[3])) {
        r = u"\\\\";
        p = rest + 4;
      } else if (isLetter(rest[0]) && rest[1] == u':' && (rest[2] == 0 || isSep(rest[2]))) {
        r = {upper(rest[0]), u':', u'\\'};
        p = rest + 2;
      } else {
        r = u"\\\\?\\";
        p = rest;
      }
    } else {
      r = u"\\\\";
      p = name + 2;
    }
  } else if (isSep(name[0])) {
    // A leading separator needs a root to go back to, and the computer as base has none.
    size_t root = root_prefix_length(base);
    if (root == 0) return false;
    r = base.substr(0, root);
    p = name + 1;
  } else if (isLetter(name[0]) && name[1] == u':') {
    // C:x continues in the base when that is on drive C, else at C:\. The comparison needs the
    // base's letter in upper case.
    if (!isSep(name[2]) && !base.empty() && base[0] == upper(name[0]))
      r = base;
    else
      r = {upper(name[0]), u':', u'\\'};
    p = name + 2;
  } else {
    r = base;
  }

  std::u16string comp;
  bool inStream = false;   // a stream suffix was seen
  bool haveComp = false;
  for (;; ++p) {
    char16_t c = *p;
    if (c == 0) {
      if (haveComp) {
        if (inStream) {
          if (comp.empty() || comp.size() > 255) return false;
          r += comp;
          r += u'\\';
        } else if (!addComponent(r, comp, false)) {
          return false;
        }
      }
      break;
    }
    if (isBadChar(c)) return false;
    if (isSep(c)) {
      if (inStream) return false;
      // Without a pending component nothing is added, so repeated separators count as one.
      if (haveComp && !addComponent(r, comp, false)) return false;
      comp.clear();
      haveComp = false;
      continue;
    }
    if (c == u':') {
      if (!streams || inStream || root_prefix_length(r) == 0) return false;
      bool more = p[1] != 0;
      if (haveComp) {
        if (!addComponent(r, comp, more)) return false;
      } else if (more) {
        // A colon right after a separator belongs to the directory before it: C:\a\:s gives
        // C:\a:s\. The root's own backslash stays, so C:\:s gives C:\:s\.
        if (r.size() > root_prefix_length(r) && r.back() == u'\\') r.pop_back();
        r += u':';
      }
      comp.clear();
      haveComp = false;
      inStream = true;
      continue;
    }
    comp += c;
    haveComp = true;
  }
  if (r == u"\\\\" || r == u"\\\\?\\") return false;
  result = r;
  return true;
}

bool is_valid_name(const char16_t* name, bool driveOnly) {
  if (!name) return false;
  if (driveOnly) return isLetter(name[0]) && name[1] == u':' && name[2] == 0;
  if (name[0] == 0) return false;
  bool substance = false;
  for (const char16_t* p = name; *p; ++p) {
    char16_t c = *p;
    if ((c >= 1 && c <= 31) || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' ||
        c == u'?' || c == u'\\' || c == u'|')
      return false;
    if (c != u' ' && c != u'.') substance = true;
  }
  // Names of only dots and spaces, such as "..", are refused.
  return substance;
}

bool long_form(const std::u16string& canonical, std::u16string& result) {
  if (canonical.empty()) return false;
  std::u16string t = canonical.substr(0, canonical.size() - 1);
  if (!t.empty() && t[0] == u'\\') {
    // Inserting after the first backslash reuses both: \\s\d becomes \\?\UNC\s\d. A verbatim path
    // already has its prefix.
    if (t.size() < 3 || t[2] != u'?') t.insert(1, u"\\?\\UNC");
  } else {
    t.insert(0, u"\\\\?\\");
  }
  result = t;
  return true;
}

std::u16string short_form(const std::u16string& longPath) {
  // Tested before the shorter prefix, which would match too and leave UNC\s\d.
  if (longPath.compare(0, 8, u"\\\\?\\UNC\\") == 0) return u"\\\\" + longPath.substr(8);
  if (longPath.compare(0, 4, u"\\\\?\\") == 0) return longPath.substr(4);
  return longPath;
}

bool is_share_root(const std::u16string& longPath) {
  if (longPath.compare(0, 8, u"\\\\?\\UNC\\") != 0 || longPath.size() <= 8) return false;
  // Starting at 9 leaves at least one character for the server name.
  size_t first = longPath.find(u'\\', 9);
  if (first == std::u16string::npos) return false;
  return longPath.find(u'\\', first + 1) == std::u16string::npos;
}

std::u16string nt_namespace_form(const std::u16string& longPath) {
  std::u16string t = longPath;
  if (t.size() >= 2) t[1] = u'?';
  return t;
}

std::u16string nt_object_path(const std::u16string& path) {
  if (path.compare(0, 8, u"\\Device\\") == 0) return path;
  if (path.size() < 2 || path[0] != u'\\' || path[1] != u'\\') return u"\\??\\" + path;
  // Must come before the share case, as this prefix also begins with two backslashes.
  if (path.compare(0, 4, u"\\\\?\\") == 0) return u"\\??\\" + path.substr(4);
  return u"\\??\\UNC\\" + path.substr(2);
}

const char16_t* last_component(const char16_t* path) {
  const char16_t* last = path;
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'/' || *p == u'\\') last = p + 1;
  return last;
}

bool is_ansi_share_root(const std::string& path) {
  if (path.size() < 3 || path[0] != '\\' || path[1] != '\\') return false;
  size_t first = path.find('\\', 3);
  if (first == std::string::npos) return false;
  return path.find('\\', first + 1) == std::string::npos;
}

} // namespace Processor
