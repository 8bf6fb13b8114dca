#pragma once
// The agent's UTF-16 text type and the narrow/wide copy helpers.
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Processor {

// UTF-16 text on ICU's string. Wide texts are char16_t everywhere.
class String : public icu::UnicodeString {
public:
  String() = default;
  String(const icu::UnicodeString& other) : icu::UnicodeString(other) {}
  String(const char16_t* text);
  // Each byte becomes one unit (Latin-1); stops at the first NUL.
  String(const char* text);
  String(const char* bytes, int length);
  String(const char16_t* units, int32_t length) : icu::UnicodeString(units, length) {}

  String& setTo(const char16_t* units, int32_t length);
  String& appendChar(char16_t unit) { append(unit); return *this; }
  void extract(int32_t start, int32_t length, String& target) const;
  // 0xFFFF when the index is past the end.
  char16_t charAt(int32_t index) const;
  int compare(const String& other) const;
  bool operator==(const String& other) const;
  bool operator!=(const String& other) const { return !(*this == other); }
  bool operator<(const String& other) const;
  bool operator==(const char16_t* text) const { return *this == String(text); }
  // Narrow texts are widened byte by byte, as the narrow constructor does,
  // so a string always equals the bytes it was made from.
  bool operator==(const char* text) const { return *this == String(text); }
  // NUL-terminated units, or null for a bogus string.
  const char16_t* terminatedBuffer();
  // Low byte of each unit.
  std::string narrow() const;
  std::string toUtf8() const;
  static String fromUtf8(const std::string& text);
};

// Owns one narrow copy of a wide text (low byte of each unit).
class NarrowText {
public:
  explicit NarrowText(const char16_t* text);
  const char* get() const { return text_.get(); }
private:
  std::unique_ptr<char[]> text_;
};

// Copies at most dstLength - 1 units and a NUL; returns the count copied.
int copyNarrowToWide(char16_t* dst, int dstLength, const char* src, int srcLength);
int copyWideToNarrow(char* dst, int dstLength, const char16_t* src, int srcLength);
// A new[] wide copy of a narrow text (null in, null out); returns the length.
int newWideFromNarrow(char16_t*& out, const char* text);
bool equalNoCase(const char* a, const char* b);
// Length of a NUL-terminated UTF-16 text.
size_t wideLength(const char16_t* text);

// A new random GUID as 36 upper-case hex digits in groups 8-4-4-4-12.
int createGuidString(String& out);

} // namespace Processor
