#pragma once
// Single registry values below a root key, through the Windows layer. Every
// call opens and closes its own key; failures come back as false or the default.
#include "agent/core/String.h"
#include "agent/core/WindowsLayer.h"

#include <cstdint>
#include <string>

namespace Windows {

class RegistryKey {
public:
  explicit RegistryKey(HKEY root) : root_(root) {}

  bool writeValue(const std::u16string& subPath, const char16_t* valueName, const uint8_t* data, uint32_t size,
                  uint32_t type) const;
  // The caller presets `type` to the type it expects.
  bool readValue(const std::u16string& subPath, const char16_t* valueName, uint8_t* buffer, uint32_t* size,
                 uint32_t* type) const;
  bool queryValue(const std::u16string& subPath, const char16_t* valueName, uint32_t* size, uint32_t* type = nullptr) const;
  bool exists(const std::u16string& subPath, uint32_t options, bool readOnly) const;

  // The stored units as they are (a stored terminator stays); the default when
  // the value is missing or empty.
  Processor::String readString(const std::u16string& subPath, const char16_t* valueName,
                               const Processor::String& defaultText) const;
  // Up to the first NUL; REG_EXPAND_SZ values expanded.
  Processor::String readExpandedString(const std::u16string& subPath, const char16_t* valueName,
                                       const Processor::String& defaultText) const;
  // The value when it is exactly 4 bytes (of any type), else the default.
  uint32_t readDword(const std::u16string& subPath, const char16_t* valueName, uint32_t defaultValue) const;
  // The text's units without a terminator.
  bool writeString(const std::u16string& subPath, const char16_t* valueName, const Processor::String& text,
                   uint32_t type = platform::REG_SZ) const;
  bool writeDword(const std::u16string& subPath, const char16_t* valueName, uint32_t value) const;

private:
  std::u16string joined(const std::u16string& subPath) const;
  std::u16string path_;
  HKEY root_;
};

} // namespace Windows
