/*
 * Parses the settings table into a map from name to text and answers lookups by name. load()
 * checks the header and sizes before it follows any offset, and configValue() asks the installed
 * source or, without one, the shared table. The start-up settings are copies taken by
 * readStartupSettings(), so a source or table must be in place before that call.
 */
#include "agent/core/Settings.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace Processor {

namespace {

constexpr Common::ErrorKind kSettingsKind{0x6b1e3f20, 0x00000002};
constexpr uint32_t kSettingsBadFile = 0x100A1;

uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool refuse(Common::Error* failure, const char* why) {
  if (failure) *failure = Common::Error(kSettingsKind, kSettingsBadFile, why);
  return false;
}

// The UTF-16 text at an even offset, which must end with a NUL unit inside the block.
bool textAt(const uint8_t* block, uint32_t size, uint32_t offset, String& out) {
  if (offset >= size || (offset & 1)) return false;
  out.remove();
  // An odd last byte is not read, as p + 1 must also lie inside the block. With size 6 and offset
  // 4 the single unit read must be the NUL, or the text is refused.
  for (uint32_t p = offset; p + 1 < size; p += 2) {
    char16_t unit = static_cast<char16_t>(block[p] | block[p + 1] << 8);
    if (!unit) return true;
    out.appendChar(unit);
  }
  return false;
}

std::atomic<SettingsSource> g_source{nullptr};
StartupSettings* g_startup = nullptr;

} // namespace

bool SettingsTable::load(const std::vector<uint8_t>& bytes, Common::Error* failure) {
  // The old values go first, so a refused table leaves the map empty.
  values_.clear();
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "KNST", 4) != 0)
    return refuse(failure, "The settings table has no valid header.");
  const uint32_t count = u32(bytes.data() + 4);
  const uint32_t size = u32(bytes.data() + 8);
  // Computed in 64 bits: a count of 0xFFFFFFFF gives 34359738372, where 32 bits would wrap to 4
  // and pass the length check below.
  const uint64_t tableEnd = 12 + 8ull * count;
  // The first test keeps the subtraction in the second from wrapping.
  if (bytes.size() < tableEnd || bytes.size() - tableEnd < size)
    return refuse(failure, "The settings table is cut short.");
  const uint8_t* block = bytes.data() + tableEnd;
  std::map<std::string, String> values;
  for (uint32_t i = 0; i < count; ++i) {
    String name, value;
    if (!textAt(block, size, u32(bytes.data() + 12 + 8ull * i), name) ||
        !textAt(block, size, u32(bytes.data() + 16 + 8ull * i), value))
      return refuse(failure, "A settings table entry lies outside the text block.");
    // When a name is repeated, its last value wins.
    values[name.toUtf8()] = value;
  }
  values_ = std::move(values);
  return true;
}

// A file that cannot be opened leaves the earlier values in place, because load() is not reached.
bool SettingsTable::loadFile(const std::string& path, Common::Error* failure) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse(failure, "The settings table cannot be opened.");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return load(bytes, failure);
}

const String* SettingsTable::find(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void setSettingsSource(SettingsSource source) { g_source.store(source); }

SettingsTable& settingsTable() {
  static SettingsTable* table = new SettingsTable;
  return *table;
}

String configValue(const char* name) {
  String value;
  if (!name) {
    value.setToBogus();
    return value;
  }
  // An installed source answers alone: a name it does not know comes back bogus even if the table
  // holds it.
  if (SettingsSource source = g_source.load()) {
    if (!source(name, value)) value.setToBogus();
    return value;
  }
  if (const String* v = settingsTable().find(name)) return *v;
  value.setToBogus();
  return value;
}

bool hasConfigValue(const char* name) { return !configValue(name).isBogus(); }

const String& storageDirName() {
  // Looked up at the first call (on the main thread, during start-up) and kept.
  static const String* name = new String(configValue("storage_dir_name"));
  return *name;
}

void readStartupSettings() {
  if (!g_startup) g_startup = new StartupSettings;
  g_startup->engineExecutable = configValue("demon_exe_name");
  g_startup->commonConfigFile = configValue("common-config-file");
  g_startup->notifyRegistryKey = configValue("notify_registry_settings");
}

const StartupSettings& startupSettings() {
  // Before readStartupSettings() has run, the fields are empty texts, not bogus ones.
  if (!g_startup) g_startup = new StartupSettings;
  return *g_startup;
}

} // namespace Processor
