#pragma once
// Product settings looked up by name. The text subsystem's resource library
// answers them from the product's settings table; until it is installed, a
// settings table file of our own (name/value pairs, every count, offset and
// size checked) answers them.
//
// Table file (little-endian): "KNST", count (u32), size of the text block
// (u32), count pairs of offsets (u32 name, u32 value) into the block, then the
// block of UTF-16LE texts each ended by a NUL unit.
#include "agent/core/Error.h"
#include "agent/core/String.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Processor {

class SettingsTable {
public:
  bool load(const std::vector<uint8_t>& bytes, Common::Error* failure = nullptr);
  bool loadFile(const std::string& path, Common::Error* failure = nullptr);
  // Null when the name is not in the table.
  const String* find(const std::string& name) const;
  size_t size() const { return values_.size(); }
  void clear() { values_.clear(); }

private:
  std::map<std::string, String> values_;
};

// Where settings come from: returns false when the name is unknown.
using SettingsSource = bool (*)(const char* name, String& value);
void setSettingsSource(SettingsSource source);
SettingsTable& settingsTable();

// The setting's value, or a bogus (null) string when it is unknown.
String configValue(const char* name);
bool hasConfigValue(const char* name);
// "storage_dir_name", looked up once and kept.
const String& storageDirName();
// The settings the start-up sequence reads once and keeps.
struct StartupSettings {
  String engineExecutable;   // demon_exe_name
  String commonConfigFile;   // common-config-file
  String notifyRegistryKey;  // notify_registry_settings
};
const StartupSettings& startupSettings();
void readStartupSettings();

} // namespace Processor
