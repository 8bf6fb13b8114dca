#pragma once
// Byte to UTF-16 converters chosen by kind: code pages, UTF-8, ICU's
// converters, Latin-1 and the reversible encoding of stored setting values.
#include "agent/core/String.h"

#include <unicode/ucnv.h>

#include <cstdint>
#include <memory>

namespace Processor {

class Converter {
public:
  virtual ~Converter() = default;
  virtual int32_t maxBytes(const String& text) { return maxBytes(text.length()); }
  virtual int32_t maxBytes(int32_t units) = 0;
  virtual int32_t fromUnicode(char* destination, int32_t capacity, const String& source);
  virtual int32_t fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) = 0;
  virtual int32_t toUnicode(String& destination, const char* source, int32_t count) = 0;
  virtual int32_t toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) = 0;
  // 0 substitute, 1 skip, 2 stop; false when the converter has no such setting.
  virtual bool setSubstitution(int mode) { (void)mode; return false; }
};

using ConverterPtr = std::unique_ptr<Converter>;

// Latin-1: the low byte of each unit, each byte widened.
class ConverterFast : public Converter {
public:
  int32_t maxBytes(int32_t units) override { return units; }
  int32_t fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) override;
  int32_t toUnicode(String& destination, const char* source, int32_t count) override;
  int32_t toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) override;
};

// The agent's lenient UTF-8: bytes that start no sequence pass through as
// one unit each. Surrogate pairs are coded as one 4-byte sequence.
class ConverterUTF8 : public Converter {
public:
  int32_t maxBytes(int32_t units) override { return units * 4; }
  int32_t fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) override;
  int32_t toUnicode(String& destination, const char* source, int32_t count) override;
  int32_t toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) override;
};

class ConverterICU : public Converter {
public:
  // Null: ICU's default converter.
  explicit ConverterICU(const char* name);
  ~ConverterICU() override;
  int32_t maxBytes(int32_t units) override;
  int32_t fromUnicode(char* destination, int32_t capacity, const String& source) override;
  int32_t fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) override;
  int32_t toUnicode(String& destination, const char* source, int32_t count) override;
  int32_t toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) override;
  bool setSubstitution(int mode) override;
  bool isOpen() const { return converter_ != nullptr; }

protected:
  explicit ConverterICU(UConverter* shared) : converter_(shared) {}
  UConverter* converter_ = nullptr;
};

// On a converter shared through the process (the OEM and the "utf-8" one).
class ConverterStd : public ConverterICU {
public:
  explicit ConverterStd(UConverter* shared) : ConverterICU(shared) {}
  ~ConverterStd() override { converter_ = nullptr; }
};

// A Windows code page: 0 the ANSI one, 1 the OEM one.
class ConverterWin : public Converter {
public:
  explicit ConverterWin(int selector);
  ~ConverterWin() override;
  int32_t maxBytes(int32_t units) override { return units * 2; }
  int32_t fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) override;
  int32_t toUnicode(String& destination, const char* source, int32_t count) override;
  int32_t toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) override;

private:
  UConverter* converter_ = nullptr;
};

// Scrambling of stored setting values (not a cipher): a check value, then
// three alphabet characters per unit.
class ConverterEncode : public Converter {
public:
  static constexpr uint16_t kCheckValue = 0x4B4E;
  explicit ConverterEncode(uint16_t check = kCheckValue);
  int32_t maxBytes(int32_t units) override { return 3 * units + 3; }
  int32_t fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) override;
  int32_t toUnicode(String& destination, const char* source, int32_t count) override;
  int32_t toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) override;
  // True with the decoded units appended when `source` is an encoded form
  // as a whole: groups of three alphabet characters (the first of each
  // among the first 16) led by the check group.
  // Any other text (a byte outside the alphabet, a cut group, another check
  // value) is false and leaves `destination` as it was.
  bool decodeWhole(const char* source, int32_t count, String& destination) const;

private:
  bool inAlphabet(uint8_t c) const;
  uint8_t reverse_[256];
  uint16_t check_;
};

// 0 ANSI / ICU default, 1 UTF-8, 2 OEM, 3 ICU "utf-8", 4 encoded; null above.
Converter* createConverter(uint32_t kind, bool useWindows);
Converter* createFastConverter();

// The system's OEM or ANSI code page (platform/codepage).
uint32_t windowsCodePage(bool oem);
// The ICU converter name used for an OEM code page; null for ICU's default.
const char* oemConverterName(uint32_t codePage);

} // namespace Processor
