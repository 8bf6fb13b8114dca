/*
 * Converts text between UTF-16 units and bytes, with createConverter choosing the converter by
 * number and leaving the caller to delete it. Overloads with pointers at both ends return how many
 * bytes or units they wrote. Those decoding into a String differ: the Latin-1, UTF-8 and encoded
 * ones append, while the ICU and Windows ones replace the contents. An ICU or Windows converter
 * that could not be opened stays null, and its conversions return 0. The OEM and "utf-8"
 * converters live in a shared context and are lent to ConverterStd objects, which do not close
 * them.
 */
#include "agent/text/Converter.h"

#include "platform/codepage/CodePage.h"

#include <unicode/ucnv_cb.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Processor {

int32_t Converter::fromUnicode(char* destination, int32_t capacity, const String& source) {
  // A bogus ICU string has no buffer to read, so it converts to nothing. Otherwise the virtual
  // pointer overload of the derived class does the work.
  if (source.isBogus()) return 0;
  return fromUnicode(destination, capacity, source.getBuffer(), source.length());
}

// ---- Latin-1

int32_t ConverterFast::fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) {
  int32_t n = std::min(capacity, count);
  // Only the low byte survives, so U+0141 is written as 0x41.
  for (int32_t i = 0; i < n; ++i) destination[i] = static_cast<char>(source[i] & 0xFF);
  return n;
}

int32_t ConverterFast::toUnicode(String& destination, const char* source, int32_t count) {
  // The inner cast to uint8_t keeps bytes from 0x80 up from being sign-extended: 0xE9 must become
  // U+00E9, not U+FFE9.
  for (int32_t i = 0; i < count; ++i) destination.append(static_cast<char16_t>(static_cast<uint8_t>(source[i])));
  return count;
}

int32_t ConverterFast::toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) {
  int32_t n = std::min(capacity, count);
  for (int32_t i = 0; i < n; ++i) destination[i] = static_cast<uint8_t>(source[i]);
  return n;
}

// ---- UTF-8

int32_t ConverterUTF8::fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) {
  int32_t out = 0;
  for (int32_t i = 0; i < count && out < capacity; ++i) {
    uint32_t u = source[i];
    char bytes[4];
    int n;
    // A high surrogate is joined with the low one after it. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, written as F0 9F 98 80. An unpaired surrogate falls through to the
    // three-byte form.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) {
      uint32_t v = 0x10000 + ((u - 0xD800) << 10) + (source[i + 1] - 0xDC00u);
      bytes[0] = static_cast<char>(0xF0 | v >> 18);
      bytes[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (v & 0x3F));
      n = 4;
    } else if (u < 0x80) {
      bytes[0] = static_cast<char>(u);
      n = 1;
    } else if (u < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | u >> 6);
      bytes[1] = static_cast<char>(0x80 | (u & 0x3F));
      n = 2;
    } else {
      bytes[0] = static_cast<char>(0xE0 | u >> 12);
      bytes[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (u & 0x3F));
      n = 3;
    }
    // A character that does not fit whole is not written in part.
    if (out + n > capacity) break;
    std::memcpy(destination + out, bytes, static_cast<size_t>(n));
    out += n;
    // A four-byte sequence used two units, so the low surrogate is stepped over here.
    if (n == 4) ++i;
  }
  return out;
}

namespace {
// One character; returns the bytes used (never past `count`) and one or two
// units. Ill-formed input (overlong forms, surrogates, values above
// U+10FFFF, stray or missing continuation bytes) gives one U+FFFD per
// maximal subpart, and a byte that cannot continue the sequence is left for
// the next character.
int decodeLenient(const uint8_t* s, int32_t count, char16_t units[2], int& unitCount) {
  uint8_t lead = s[0];
  unitCount = 1;
  if (lead < 0x80) {
    units[0] = lead;
    return 1;
  }
  int length;
  // Only the second byte has a range that depends on the lead byte; narrowing it there rules out
  // overlong forms, surrogates and values that are too large before anything is decoded.
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  uint32_t v;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    v = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    v = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;  // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    v = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;  // overlong below
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
  } else {
    units[0] = 0xFFFD;
    return 1;
  }
  int used = 1;
  for (; used < length; ++used) {
    if (used >= count) break;
    uint8_t b = s[used];
    // In E0 80 80 the second byte is below 0xA0, so the loop stops with one byte used and each 80
    // is later read as a stray of its own. A text ending in F0 9F stops at the count instead, and
    // both bytes become a single U+FFFD.
    if (used == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
    v = v << 6 | (b & 0x3Fu);
  }
  if (used < length) {
    units[0] = 0xFFFD;
    return used;
  }
  if (v > 0xFFFF) {
    // The reverse of the joining in fromUnicode: 0x1F600 - 0x10000 is 0xF600, whose upper bits
    // give 0x3D and lower ten bits 0x200, hence D83D DE00.
    units[0] = static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
    unitCount = 2;
  } else {
    units[0] = static_cast<char16_t>(v);
  }
  return length;
}
} // namespace

int32_t ConverterUTF8::toUnicode(String& destination, const char* source, int32_t count) {
  const auto* s = reinterpret_cast<const uint8_t*>(source);
  for (int32_t i = 0; i < count;) {
    char16_t units[2];
    int n = 0;
    i += decodeLenient(s + i, count - i, units, n);
    destination.append(units, n);
  }
  // This is the length of the whole string, including what it held before the call, not just the
  // units added.
  return destination.length();
}

int32_t ConverterUTF8::toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) {
  const auto* s = reinterpret_cast<const uint8_t*>(source);
  int32_t out = 0;
  for (int32_t i = 0; i < count && out < capacity;) {
    char16_t units[2];
    int n = 0;
    int used = decodeLenient(s + i, count - i, units, n);
    // A surrogate pair is not split: with room for one unit left, decoding ends before it.
    if (out + n > capacity) break;
    for (int k = 0; k < n; ++k) destination[out++] = units[k];
    i += used;
  }
  return out;
}

// ---- ICU

ConverterICU::ConverterICU(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  converter_ = ucnv_open(name, &status);
  if (U_FAILURE(status)) converter_ = nullptr;
}

ConverterICU::~ConverterICU() {
  if (converter_) ucnv_close(converter_);
}

int32_t ConverterICU::maxBytes(int32_t units) { return converter_ ? units * ucnv_getMaxCharSize(converter_) : 0; }

int32_t ConverterICU::fromUnicode(char* destination, int32_t capacity, const String& source) {
  if (!converter_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // The cast selects ICU's own extract. It returns the length the full result needs, which can be
  // larger than the capacity, whereas the pointer overload below returns 0 when the output does
  // not fit.
  return static_cast<const icu::UnicodeString&>(source).extract(destination, capacity, converter_, status);
}

int32_t ConverterICU::fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) {
  if (!converter_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  char* target = destination;
  const UChar* src = source;
  // The reset drops state left by an earlier call, which matters for a converter shared by several
  // ConverterStd objects. The true argument below marks the end of the input, so nothing is held
  // back for a later call.
  ucnv_resetFromUnicode(converter_);
  ucnv_fromUnicode(converter_, &target, destination + capacity, &src, source + count, nullptr, true, &status);
  // A full buffer is also a failure to ICU, so the result is 0 even though part of the output has
  // already been written.
  return U_FAILURE(status) ? 0 : static_cast<int32_t>(target - destination);
}

int32_t ConverterICU::toUnicode(String& destination, const char* source, int32_t count) {
  if (!converter_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  destination = String(icu::UnicodeString(source, count, converter_, status));
  return destination.length();
}

int32_t ConverterICU::toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) {
  if (!converter_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UChar* target = destination;
  const char* src = source;
  ucnv_resetToUnicode(converter_);
  ucnv_toUnicode(converter_, &target, destination + capacity, &src, source + count, nullptr, true, &status);
  return U_FAILURE(status) ? 0 : static_cast<int32_t>(target - destination);
}

bool ConverterICU::setSubstitution(int mode) {
  // The mode indexes the table below, so its range is checked first.
  if (!converter_ || mode < 0 || mode > 2) return false;
  UConverterFromUCallback callbacks[] = {UCNV_FROM_U_CALLBACK_SUBSTITUTE, UCNV_FROM_U_CALLBACK_SKIP, UCNV_FROM_U_CALLBACK_STOP};
  UErrorCode status = U_ZERO_ERROR;
  UConverterFromUCallback oldAction;
  const void* oldContext;
  // The callback stays on the ICU converter and affects only conversion to bytes. Set through a
  // ConverterStd, it applies to every object on the same shared converter.
  ucnv_setFromUCallBack(converter_, callbacks[mode], nullptr, &oldAction, &oldContext, &status);
  return U_SUCCESS(status);
}

// ---- Windows code pages, stood in by ICU's tables for the same pages

uint32_t windowsCodePage(bool oem) { return oem ? platform::GetOEMCP() : platform::GetACP(); }

const char* oemConverterName(uint32_t codePage) {
  switch (codePage) {
  case 437: return "windows-437";
  case 737: return "windows-869";
  case 775: return "windows-850";
  case 850: return "windows-850";
  case 852: return "windows-852";
  case 855: return "windows-855";
  case 857: return "windows-857";
  case 866: return "windows-866";
  case 869: return "windows-869";
  // Null makes ucnv_open choose ICU's default converter.
  default: return nullptr;
  }
}

ConverterWin::ConverterWin(int selector) {
  uint32_t cp = windowsCodePage(selector == 1);
  // 65001 is the Windows number for UTF-8; other pages are named by number, so 1252 becomes
  // "windows-1252".
  std::string name = cp == 65001 ? "UTF-8" : "windows-" + std::to_string(cp);
  UErrorCode status = U_ZERO_ERROR;
  converter_ = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) {
    // ICU calls do nothing when handed a failed status, so it must be cleared before the second
    // name, such as "ibm-437", is tried.
    status = U_ZERO_ERROR;
    converter_ = ucnv_open(("ibm-" + std::to_string(cp)).c_str(), &status);
    if (U_FAILURE(status)) converter_ = nullptr;
  }
}

ConverterWin::~ConverterWin() {
  if (converter_) ucnv_close(converter_);
}

int32_t ConverterWin::fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) {
  if (!converter_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  char* target = destination;
  const UChar* src = source;
  ucnv_resetFromUnicode(converter_);
  ucnv_fromUnicode(converter_, &target, destination + capacity, &src, source + count, nullptr, true, &status);
  return U_FAILURE(status) ? 0 : static_cast<int32_t>(target - destination);
}

int32_t ConverterWin::toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) {
  if (!converter_) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UChar* target = destination;
  const char* src = source;
  ucnv_resetToUnicode(converter_);
  ucnv_toUnicode(converter_, &target, destination + capacity, &src, source + count, nullptr, true, &status);
  return U_FAILURE(status) ? 0 : static_cast<int32_t>(target - destination);
}

int32_t ConverterWin::toUnicode(String& destination, const char* source, int32_t count) {
  // Room for one unit per byte, or two where a byte decodes beyond the BMP.
  int32_t capacity = count * 2;
  // The buffer stays open until releaseBuffer, which sets the length to the units written. Earlier
  // contents are lost, and a failed conversion leaves the string empty.
  char16_t* buffer = destination.getBuffer(capacity);
  if (!buffer) return 0;
  int32_t n = toUnicode(buffer, capacity, source, count);
  destination.releaseBuffer(n);
  return n;
}

// ---- the encoding of stored setting values

namespace {
// A character's position here is its six-bit value. Changing the order, or the key stream below,
// makes values already stored unreadable.
constexpr char kAlphabet[] = "Q7mZ2kTfR9xWcLp0vN4bHs8JgY1dE6uAa3KyMqV5rCtXoF_nSiPjDlUwGhB-zIeO";
static_assert(sizeof kAlphabet == 65, "64 characters");
constexpr int kKeyLength = 2040;

// Builds the key once, on first use, with a xorshift generator. The start value is fixed, so each
// run gets the same key and can decode what an earlier run stored. The start must not be zero,
// because the shifts would then yield only zeros.
const std::array<uint16_t, kKeyLength>& keyStream() {
  static const std::array<uint16_t, kKeyLength> key = [] {
    std::array<uint16_t, kKeyLength> k{};
    uint32_t x = 0x2545F491u;
    for (auto& v : k) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<uint16_t>(x >> 8);
    }
    return k;
  }();
  return key;
}
} // namespace

ConverterEncode::ConverterEncode(uint16_t check) : check_(check) {
  std::memset(reverse_, 0, sizeof reverse_);
  // Builds the inverse of the alphabet. The table has 256 entries because the decoders index it
  // with whatever byte they meet.
  for (int i = 0; i < 64; ++i) reverse_[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
}

int32_t ConverterEncode::fromUnicode(char* destination, int32_t capacity, const char16_t* source, int32_t count) {
  const auto& key = keyStream();
  int32_t out = 0;
  // The pass at -1 writes the check value with key 0, so unit i uses key i + 1, and the key
  // repeats after kKeyLength groups. Two units give nine characters, the size maxBytes promises.
  for (int32_t i = -1; i < count; ++i) {
    // Groups are written whole or not at all, so output cut short by the capacity still decodes to
    // the start of the text.
    if (capacity - out < 3) break;
    uint16_t v = i < 0 ? check_ : source[i];
    uint16_t w = static_cast<uint16_t>(v ^ key[static_cast<size_t>(i + 1) % kKeyLength]);
    // Sixteen bits are split into 4, 6 and 6: 0xABCD gives the values 10, 47 and 13. The first is
    // at most 15, which decodeWhole relies on.
    destination[out++] = kAlphabet[w >> 12];
    destination[out++] = kAlphabet[(w >> 6) & 0x3F];
    destination[out++] = kAlphabet[w & 0x3F];
  }
  return out;
}

int32_t ConverterEncode::toUnicode(char16_t* destination, int32_t capacity, const char* source, int32_t count) {
  const auto& key = keyStream();
  const auto* s = reinterpret_cast<const uint8_t*>(source);
  auto group = [&](int32_t at) {
    return static_cast<uint16_t>(reverse_[s[at]] << 12 | reverse_[s[at + 1]] << 6 | reverse_[s[at + 2]]);
  };
  // Only the check group is verified here. Later characters outside the alphabet count as 0, and a
  // 0 result can mean either a rejected source or an encoded empty text; decodeWhole tells these
  // apart.
  if (count < 3 || capacity <= 0 || static_cast<uint16_t>(group(0) ^ key[0]) != check_) return 0;
  int32_t out = 0;
  // Leftover characters that do not fill a group are ignored: eight characters give the check
  // group and one unit. Here k starts at 1 to match the encoder's key positions.
  for (int32_t at = 3, k = 1; at + 3 <= count && out < capacity; at += 3, ++k)
    destination[out++] = static_cast<char16_t>(group(at) ^ key[static_cast<size_t>(k) % kKeyLength]);
  return out;
}

bool ConverterEncode::inAlphabet(uint8_t c) const {
  // The reverse table maps both the first character and every stranger to 0.
  return reverse_[c] != 0 || c == static_cast<uint8_t>(kAlphabet[0]);
}

bool ConverterEncode::decodeWhole(const char* source, int32_t count, String& destination) const {
  if (count < 3 || count % 3 != 0) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(source);
  // A group's first character holds the top 4 bits: one of the first 16.
  for (int32_t i = 0; i < count; ++i)
    if (!inAlphabet(s[i]) || (i % 3 == 0 && reverse_[s[i]] >= 16)) return false;
  const auto& key = keyStream();
  auto group = [&](int32_t at) {
    return static_cast<uint16_t>(reverse_[s[at]] << 12 | reverse_[s[at + 1]] << 6 | reverse_[s[at + 2]]);
  };
  if (static_cast<uint16_t>(group(0) ^ key[0]) != check_) return false;
  std::u16string units;
  // The check group yields no unit. Three characters are therefore a valid encoding of the empty
  // text, which returns true and appends nothing.
  units.reserve(static_cast<size_t>(count / 3 - 1));
  for (int32_t at = 3, k = 1; at < count; at += 3, ++k)
    units.push_back(static_cast<char16_t>(group(at) ^ key[static_cast<size_t>(k) % kKeyLength]));
  destination.append(units.data(), static_cast<int32_t>(units.size()));
  return true;
}

int32_t ConverterEncode::toUnicode(String& destination, const char* source, int32_t count) {
  if (count < 3) return 0;
  // One unit larger than needed, since the check group is counted too; only the n decoded units
  // are appended.
  std::u16string units(static_cast<size_t>(count / 3), u'\0');
  int32_t n = toUnicode(units.data(), static_cast<int32_t>(units.size()), source, count);
  destination.append(units.data(), n);
  return n;
}

// ---- the factory

namespace {
// Holds the shared converters, each opened on first request and closed when the process's static
// objects are destroyed. Creating the context also sets the C locale for the whole process.
struct IcuFormatContext {
  IcuFormatContext() { std::setlocale(LC_ALL, ""); }
  ~IcuFormatContext() {
    if (oem) ucnv_close(oem);
    if (utf8) ucnv_close(utf8);
  }
  UConverter* oemConverter() {
    if (!oem) {
      const char* name = oemConverterName(windowsCodePage(true));
      UErrorCode status = U_ZERO_ERROR;
      oem = ucnv_open(name, &status);
      // A null name has already asked for the default converter, so the retry is made only after a
      // named one failed.
      if (U_FAILURE(status) && name) {
        status = U_ZERO_ERROR;
        oem = ucnv_open(nullptr, &status);
      }
      if (U_FAILURE(status)) oem = nullptr;
    }
    return oem;
  }
  UConverter* utf8Converter() {
    if (!utf8) {
      UErrorCode status = U_ZERO_ERROR;
      utf8 = ucnv_open("utf-8", &status);
      // With null stored, the next request tries to open it again.
      if (U_FAILURE(status)) utf8 = nullptr;
    }
    return utf8;
  }
  UConverter* oem = nullptr;
  UConverter* utf8 = nullptr;
};

IcuFormatContext& context() {
  static IcuFormatContext c;
  return c;
}
} // namespace

Converter* createConverter(uint32_t kind, bool useWindows) {
  switch (kind) {
  // The Windows choice matters only for kinds 0 and 2. The cast to Converter* gives both branches
  // a common type, and the cast on nullptr selects the constructor taking a name over the one
  // taking a shared converter.
  case 0: return useWindows ? static_cast<Converter*>(new ConverterWin(0)) : new ConverterICU(static_cast<const char*>(nullptr));
  case 1: return new ConverterUTF8;
  case 2: return useWindows ? static_cast<Converter*>(new ConverterWin(1)) : new ConverterStd(context().oemConverter());
  case 3: return new ConverterStd(context().utf8Converter());
  case 4: return new ConverterEncode;
  default: return nullptr;
  }
}

Converter* createFastConverter() { return new ConverterFast; }

} // namespace Processor
