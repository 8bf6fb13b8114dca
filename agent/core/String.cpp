/*
 * Puts the agent's rules for null text, bounds and byte copies on top of ICU's string. A bogus
 * string stands for null and is not equal to an empty one. Narrow text is widened byte by byte and
 * narrowed by keeping low bytes, both in the class and in the free copy functions, while UTF-8 has
 * its own pair of conversions.
 */
#include "agent/core/String.h"

#include "platform/random/Random.h"

#include <unicode/ustring.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace Processor {

size_t wideLength(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// A null text gives an empty string, not a bogus one.
String::String(const char16_t* text) {
  if (text) icu::UnicodeString::setTo(text, static_cast<int32_t>(wideLength(text)));
}

String::String(const char* text) {
  if (!text) return;
  // Read as unsigned, byte 0xE9 becomes U+00E9; a signed char would widen to 0xFFE9.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    append(static_cast<char16_t>(*p));
}

String::String(const char* bytes, int length) {
  if (!bytes || length <= 0) return;
  // The extra zero unit gives wideLength() an end to find. A NUL among the bytes ends the text
  // sooner: 'a', 'b', NUL, 'c' with length 4 gives "ab".
  std::vector<char16_t> wide(static_cast<size_t>(length) + 1, 0);
  for (int i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(bytes[i]);
  icu::UnicodeString::setTo(wide.data(), static_cast<int32_t>(wideLength(wide.data())));
}

String& String::setTo(const char16_t* units, int32_t length) {
  if (isBogus()) icu::UnicodeString::remove();
  icu::UnicodeString::setTo(units, length);
  return *this;
}

void String::extract(int32_t start, int32_t length, String& target) const {
  target.remove();
  extractBetween(start, start + length, target);
}

char16_t String::charAt(int32_t index) const {
  if (index < 0 || index >= length()) return 0xFFFF;
  return icu::UnicodeString::charAt(index);
}

int String::compare(const String& other) const {
  // Against a bogus other, a valid string is greater, even an empty one, and a bogus one is equal.
  if (other.isBogus()) return isBogus() ? 0 : 1;
  int8_t r = icu::UnicodeString::compare(other);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool String::operator==(const String& other) const {
  if (isBogus() || other.isBogus()) return isBogus() && other.isBogus();
  // The casts select ICU's operator; without them this one would call itself.
  return static_cast<const icu::UnicodeString&>(*this) == static_cast<const icu::UnicodeString&>(other);
}

bool String::operator<(const String& other) const {
  if (other.isBogus()) return false;
  return compare(other) == -1;
}

const char16_t* String::terminatedBuffer() {
  if (isBogus()) return nullptr;
  return getTerminatedBuffer();
}

std::string String::narrow() const {
  std::string out;
  out.reserve(static_cast<size_t>(length()));
  for (int32_t i = 0; i < length(); ++i) out.push_back(static_cast<char>(icu::UnicodeString::charAt(i) & 0xFF));
  return out;
}

std::string String::toUtf8() const {
  // Other texts are counted first, then converted in place: a large text
  // is neither converted twice nor copied through a buffer of its own.
  std::string out;
  const int32_t units = length();
  if (units == 0) return out;
  // Most texts are ASCII: one pass narrows them and tells whether they were.
  const char16_t* text = getBuffer();
  out.resize(static_cast<size_t>(units));
  char* narrow = out.data();
  char16_t seen = 0;
  for (int32_t i = 0; i < units; ++i) {
    // ORing collects the bits of all units, so seen stays below 0x80 only if every unit did.
    seen |= text[i];
    narrow[i] = static_cast<char>(text[i]);
  }
  if (seen < 0x80) return out;
  int32_t bytes = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &bytes, getBuffer(), units, 0xFFFD, nullptr, &status);
  // Without a buffer the call reports overflow but still gives the byte count, so that status is
  // the expected one.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string();
  out.resize(static_cast<size_t>(bytes));
  status = U_ZERO_ERROR;
  // The exact size leaves no room for a NUL, which ICU reports as a warning and not a failure.
  // Unpaired surrogates become U+FFFD.
  u_strToUTF8WithSub(out.data(), bytes, &bytes, getBuffer(), units, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) out.clear();
  else out.resize(static_cast<size_t>(bytes));
  return out;
}

String String::fromUtf8(const std::string& text) {
  return String(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
}

NarrowText::NarrowText(const char16_t* text) {
  if (!text) return;
  size_t n = wideLength(text);
  text_.reset(new char[n + 1]);
  for (size_t i = 0; i < n; ++i) text_[i] = static_cast<char>(text[i] & 0xFF);
  text_[n] = 0;
}

int copyNarrowToWide(char16_t* dst, int dstLength, const char* src, int srcLength) {
  if (dstLength <= 0) return 0;
  int n = 0;
  // With dstLength 4 and five source bytes, three are copied and the NUL goes into dst[3].
  for (; n < dstLength - 1 && n < srcLength; ++n) dst[n] = static_cast<unsigned char>(src[n]);
  dst[n] = 0;
  return n;
}

int copyWideToNarrow(char* dst, int dstLength, const char16_t* src, int srcLength) {
  if (dstLength <= 0) return 0;
  int n = 0;
  for (; n < dstLength - 1 && n < srcLength; ++n) dst[n] = static_cast<char>(src[n] & 0xFF);
  dst[n] = 0;
  return n;
}

int newWideFromNarrow(char16_t*& out, const char* text) {
  out = nullptr;
  if (!text) return 0;
  int n = static_cast<int>(std::strlen(text));
  // Ownership passes to the caller, who frees it with delete[].
  out = new char16_t[static_cast<size_t>(n) + 1];
  return copyNarrowToWide(out, n + 1, text, n);
}

bool equalNoCase(const char* a, const char* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    // toupper() is undefined for negative values other than EOF, hence the unsigned casts.
    int ca = std::toupper(static_cast<unsigned char>(*a));
    int cb = std::toupper(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

int createGuidString(String& out) {
  uint8_t b[16];
  // If no random bytes can be had, out keeps its earlier text and that length is returned.
  if (!platform::RandomBytes(b, sizeof b)) return out.length();
  // For example 0xA7 becomes 0x47, so the third group starts with 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char digits[] = "0123456789ABCDEF";
  String s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.appendChar(u'-');
    s.appendChar(static_cast<char16_t>(digits[b[i] >> 4]));
    s.appendChar(static_cast<char16_t>(digits[b[i] & 0xF]));
  }
  out = s;
  return out.length();
}

} // namespace Processor
