/*
 * Reads and writes registry values below a root key and a base path, through the platform layer.
 * Each operation joins the sub-path to the base, opens its own handle and closes it on leaving, so
 * no handle is kept between calls. The typed readers first query the size, then fetch the data,
 * and fall back to the caller's default when either step fails. The typed writers all end in
 * writeValue().
 */
#include "agent/core/RegistryKey.h"

#include <cstring>
#include <vector>

namespace Windows {

using namespace platform;

namespace {
// Closes a key handle when the operation leaves.
struct OpenKey {
  HKEY key = nullptr;
  // A failed open leaves the handle null, so nothing is closed then.
  ~OpenKey() {
    if (key != nullptr) layer().RegCloseKey(key);
  }
};
} // namespace

// Either part may be empty, and no stray backslash appears: "A" and "B" give "A\B", "A" and ""
// give "A".
std::u16string RegistryKey::joined(const std::u16string& subPath) const {
  if (path_.empty()) return subPath;
  if (subPath.empty()) return path_;
  return path_ + u"\\" + subPath;
}

bool RegistryKey::writeValue(const std::u16string& subPath, const char16_t* valueName, const uint8_t* data,
                             uint32_t size, uint32_t type) const {
  OpenKey k;
  // Creates the key when it is missing, whereas the readers only open an existing one.
  if (layer().RegCreateKeyEx(root_, joined(subPath).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.key,
                             nullptr) != ERROR_SUCCESS)
    return false;
  return layer().RegSetValueEx(k.key, valueName, 0, type, data, size) == ERROR_SUCCESS;
}

bool RegistryKey::readValue(const std::u16string& subPath, const char16_t* valueName, uint8_t* buffer,
                            uint32_t* size, uint32_t* type) const {
  OpenKey k;
  if (layer().RegOpenKeyEx(root_, joined(subPath).c_str(), 0, KEY_READ, &k.key) != ERROR_SUCCESS) return false;
  return layer().RegQueryValueEx(k.key, valueName, nullptr, type, buffer, size) == ERROR_SUCCESS;
}

bool RegistryKey::queryValue(const std::u16string& subPath, const char16_t* valueName, uint32_t* size,
                             uint32_t* type) const {
  // With a null buffer the call reports the value's size and type without copying data.
  return readValue(subPath, valueName, nullptr, size, type);
}

bool RegistryKey::exists(const std::u16string& subPath, uint32_t options, bool readOnly) const {
  OpenKey k;
  // Without readOnly the open asks for full access, so a key the caller may only read counts as
  // absent.
  return layer().RegOpenKeyEx(root_, joined(subPath).c_str(), options, readOnly ? KEY_READ : KEY_ALL_ACCESS,
                              &k.key) == ERROR_SUCCESS;
}

namespace {
bool readUnits(const RegistryKey& key, const std::u16string& subPath, const char16_t* valueName,
               std::u16string& units, uint32_t& type) {
  uint32_t size = 0;
  type = REG_SZ;
  // Less than one UTF-16 unit counts as no text, so an empty value yields the default.
  if (!key.queryValue(subPath, valueName, &size, &type) || size < 2) return false;
  std::vector<uint8_t> bytes(size);
  // The size passes in as the buffer's capacity and comes back as the bytes read. If the value has
  // grown since the query, this read fails and the default is used.
  if (!key.readValue(subPath, valueName, bytes.data(), &size, &type)) return false;
  // An odd last byte is dropped: 7 bytes give 3 units.
  units.assign(size / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return !units.empty();
}
} // namespace

Processor::String RegistryKey::readString(const std::u16string& subPath, const char16_t* valueName,
                                          const Processor::String& defaultText) const {
  std::u16string units;
  uint32_t type;
  if (!readUnits(*this, subPath, valueName, units, type)) return defaultText;
  return Processor::String(units.data(), static_cast<int32_t>(units.size()));
}

Processor::String RegistryKey::readExpandedString(const std::u16string& subPath, const char16_t* valueName,
                                                  const Processor::String& defaultText) const {
  std::u16string units;
  uint32_t type;
  if (!readUnits(*this, subPath, valueName, units, type)) return defaultText;
  // Cuts at the first NUL, so a stored terminator does not count towards the text's length.
  units.resize(std::char_traits<char16_t>::length(units.c_str()));
  if (type == REG_EXPAND_SZ) {
    // The first call only measures, terminator included. If "%A%\x" expands to the six units
    // "C:\d\x", needed is 7 and the resize below brings the length back to 6.
    uint32_t needed = layer().ExpandEnvironmentStrings(units.c_str(), nullptr, 0);
    // When expansion fails, the text is returned with its variables unexpanded, not replaced by
    // the default.
    if (needed == 0) return Processor::String(units.data(), static_cast<int32_t>(units.size()));
    std::u16string out(needed, u'\0');
    layer().ExpandEnvironmentStrings(units.c_str(), out.data(), needed);
    out.resize(std::char_traits<char16_t>::length(out.c_str()));
    return Processor::String(out.data(), static_cast<int32_t>(out.size()));
  }
  return Processor::String(units.data(), static_cast<int32_t>(units.size()));
}

uint32_t RegistryKey::readDword(const std::u16string& subPath, const char16_t* valueName,
                                uint32_t defaultValue) const {
  uint32_t size = 0, type = REG_DWORD;
  // Any size but 4 is turned away before the read, because the target is a single uint32_t.
  if (!queryValue(subPath, valueName, &size, &type) || size != 4) return defaultValue;
  uint32_t value = 0;
  size = 4;
  if (!readValue(subPath, valueName, reinterpret_cast<uint8_t*>(&value), &size, &type) || size != 4)
    return defaultValue;
  return value;
}

bool RegistryKey::writeString(const std::u16string& subPath, const char16_t* valueName,
                              const Processor::String& text, uint32_t type) const {
  // The size is in bytes and counts no terminator: "abc" stores 6 bytes, and readUnits() gets 3
  // units back from the stored size.
  return writeValue(subPath, valueName, reinterpret_cast<const uint8_t*>(text.getBuffer()),
                    static_cast<uint32_t>(text.length()) * 2, type);
}

bool RegistryKey::writeDword(const std::u16string& subPath, const char16_t* valueName, uint32_t value) const {
  return writeValue(subPath, valueName, reinterpret_cast<const uint8_t*>(&value), 4, REG_DWORD);
}

} // namespace Windows
