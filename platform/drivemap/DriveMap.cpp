/*
 * Translates Windows drive and share paths to POSIX paths and back through one table parsed from
 * the environment. The public functions take the lock, then call loadLocked, which parses on first
 * use and then does nothing until ReloadDriveMap clears the flag. Drives and shares sit in the
 * same table, told apart by key length: 2 for a drive, more for a share.
 */
#include "platform/drivemap/DriveMap.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct Mapping {
  std::u16string key;  // "C:" or "\\SERVER\SHARE" (upper case)
  std::string root;    // without a trailing slash ("" for /)
};

std::mutex g_lock;
std::vector<Mapping> g_map;
bool g_loaded = false;

// Folds ASCII letters only and keeps the length, so DrivePathToPosix can match on an upper-case
// copy and cut the original, whose case the file names need.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

std::u16string upperOf(std::u16string s) {
  for (auto& c : s) c = upper(c);
  return s;
}

std::u16string toUtf16(const std::string& s) { return NameToUtf16(s); }

// The caller must hold g_lock.
void loadLocked() {
  if (g_loaded) return;
  g_loaded = true;
  g_map.clear();
  const char* env = std::getenv("KN_DRIVE_MAP");
  // The default applies when the variable is unset or empty; a value with no usable entry leaves
  // the map empty.
  std::string spec = env && *env ? env : "C:=/";
  size_t start = 0;
  while (start <= spec.size()) {
    size_t end = spec.find(';', start);
    if (end == std::string::npos) end = spec.size();
    std::string entry = spec.substr(start, end - start);
    size_t eq = entry.find('=');
    // Splits at the first equals sign, so a directory may contain one; entries without a key or an
    // absolute directory are skipped.
    if (eq != std::string::npos && eq > 0 && eq + 1 < entry.size() && entry[eq + 1] == '/') {
      std::u16string key = upperOf(toUtf16(entry.substr(0, eq)));
      while (key.size() > 2 && key.back() == u'\\') key.pop_back();
      std::string root = entry.substr(eq + 1);
      while (!root.empty() && root.back() == '/') root.pop_back();
      bool drive = key.size() == 2 && key[1] == u':' && key[0] >= u'A' && key[0] <= u'Z';
      bool share = key.size() > 4 && key[0] == u'\\' && key[1] == u'\\';
      if (drive || share) g_map.push_back({key, root});
    }
    start = end + 1;
  }
}

} // namespace

void ReloadDriveMap() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Parsing again also restores cancelled shares that the variable still lists.
  g_loaded = false;
  loadLocked();
}

uint32_t MappedDrives() {
  std::lock_guard<std::mutex> lock(g_lock);
  loadLocked();
  // With C: and E: mapped the mask is 4 + 16 = 20.
  uint32_t mask = 0;
  for (const auto& m : g_map)
    if (m.key.size() == 2) mask |= 1u << (m.key[0] - u'A');
  return mask;
}

std::vector<NetConnection> NetConnections() {
  std::lock_guard<std::mutex> lock(g_lock);
  loadLocked();
  std::vector<NetConnection> out;
  for (const auto& m : g_map)
    if (m.key.size() > 2) out.push_back({std::u16string(), m.key});
  return out;
}

uint32_t CancelNetConnection(const std::u16string& name, bool /*force*/) {
  std::u16string key = upperOf(name);
  while (key.size() > 2 && key.back() == u'\\') key.pop_back();
  std::lock_guard<std::mutex> lock(g_lock);
  loadLocked();
  for (auto it = g_map.begin(); it != g_map.end(); ++it) {
    // Drive letters cannot be cancelled: C: answers 2250 even when mapped.
    if (it->key.size() > 2 && it->key == key) {
      g_map.erase(it);
      return 0;
    }
  }
  return 2250;
}

// ---- names ------------------------------------------------------------------

bool DrivePathToPosix(const std::u16string& windowsPath, std::string& posix, uint32_t& win32Error) {
  std::u16string p = windowsPath;
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  // The longer prefix is tested first, since the shorter one matches it too: \\?\UNC\srv\data
  // becomes \\srv\data.
  if (p.compare(0, 8, u"\\\\?\\UNC\\") == 0)
    p = u"\\\\" + p.substr(8);
  else if (p.compare(0, 4, u"\\\\?\\") == 0)
    p = p.substr(4);
  std::lock_guard<std::mutex> lock(g_lock);
  loadLocked();
  std::u16string rest;
  // Points into g_map, so the lock must stay held until the root and key have been used.
  const Mapping* found = nullptr;
  if (p.size() >= 2 && p[1] == u':') {
    std::u16string key = {upper(p[0]), u':'};
    for (const auto& m : g_map)
      if (m.key == key) found = &m;
    if (!found) {
      win32Error = 3;
      return false;
    }
    rest = p.substr(2);
  } else if (p.size() > 2 && p[0] == u'\\' && p[1] == u'\\') {
    std::u16string up = upperOf(p);
    for (const auto& m : g_map) {
      // The match must end at a separator or the end of the path, so \\SRV\DATA does not claim
      // \\SRV\DATA2.
      if (m.key.size() > 2 && up.compare(0, m.key.size(), m.key) == 0 &&
          (up.size() == m.key.size() || up[m.key.size()] == u'\\')) {
        found = &m;
        break;
      }
    }
    if (!found) {
      win32Error = 67;
      return false;
    }
    rest = p.substr(found->key.size());
  } else {
    win32Error = 3;
    return false;
  }
  std::string out = found->root;
  std::string tail;
  if (!NameFromUtf16(rest, tail)) {
    win32Error = 123;  // ERROR_INVALID_NAME: a lone surrogate names nothing
    return false;
  }
  for (auto& c : tail)
    if (c == '\\') c = '/';
  while (tail.size() > 1 && tail.back() == '/') tail.pop_back();
  if (tail.empty() || tail == "/") {
    posix = out.empty() ? "/" : out;
    return true;
  }
  // C:foo has no separator after the drive and is taken from the mapped root, giving /foo under
  // the default map.
  if (tail[0] != '/') out += '/';
  out += tail;
  posix = out;
  return true;
}

bool PosixToDrivePath(const std::string& posix, std::u16string& windowsPath) {
  if (posix.empty() || posix[0] != '/') return false;
  std::lock_guard<std::mutex> lock(g_lock);
  loadLocked();
  const Mapping* best = nullptr;
  for (const auto& m : g_map) {
    if (m.key.size() != 2) continue;
    // An empty root holds every absolute path; any other must end at a separator, so /srv does not
    // hold /srvdata.
    bool holds = m.root.empty() ||
                 (posix.compare(0, m.root.size(), m.root) == 0 && (posix.size() == m.root.size() || posix[m.root.size()] == '/'));
    if (holds && (!best || m.root.size() > best->root.size())) best = &m;
  }
  if (!best) return false;
  std::string tail = posix.substr(best->root.size());
  std::u16string out = best->key + u"\\";
  std::u16string t = toUtf16(tail);
  for (auto& c : t)
    if (c == u'/') c = u'\\';
  size_t i = 0;
  while (i < t.size() && t[i] == u'\\') ++i;
  t = t.substr(i);
  if (!t.empty() && t.back() != u'\\') t += u'\\';
  // Collapse doubled separators.
  std::u16string clean;
  for (char16_t c : t)
    if (!(c == u'\\' && !clean.empty() && clean.back() == u'\\')) clean += c;
  windowsPath = out + clean;
  return true;
}

} // namespace platform
