#include "agent/text/NumberFormat.h"

#include "agent/core/SystemServices.h"

#include <unicode/decimfmt.h>
#include <unicode/fmtable.h>
#include <unicode/parsepos.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace Processor {

namespace {

const char16_t kDigits[] = u"0123456789ABCDEF";

int32_t digitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  return 99;
}

bool isWholeKind(Variant::Type t) {
  return t == Variant::TLong || t == Variant::TULong || t == Variant::TLong64 || t == Variant::TULong64;
}

// The decimal text of a value ("%.9f" for doubles, digits for the integer
// kinds), independent of the C library's locale.
// Room for every finite double (309 whole digits, 9 fraction digits).
constexpr int kPlainRoom = 400;

bool plainNumberText(const Variant& value, char16_t (&out)[kPlainRoom]) {
  char buf[kPlainRoom];
  std::to_chars_result r{};
  switch (value.type()) {
    case Variant::TDouble: {
      double d = value.toDouble();
      if (!std::isfinite(d)) return false;
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 9);
      break;
    }
    case Variant::TLong: r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value.toLong())); break;
    case Variant::TULong: r = std::to_chars(buf, buf + sizeof buf, value.toULong()); break;
    case Variant::TLong64: r = std::to_chars(buf, buf + sizeof buf, value.toLong64()); break;
    case Variant::TULong64: r = std::to_chars(buf, buf + sizeof buf, value.toULong64()); break;
    default: return false;
  }
  if (r.ec != std::errc() || r.ptr - buf >= kPlainRoom) return false;
  int n = static_cast<int>(r.ptr - buf);
  for (int i = 0; i < n; ++i) out[i] = static_cast<char16_t>(buf[i]);
  out[n] = 0;
  return true;
}

// A decimal integer of 0 to 2147483647.
bool parseNonNegative(const std::u16string& text, uint32_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  if (!parseInteger(v, text.c_str(), 10) || v > 2147483647u) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// The number text ("digits[.digits]") as the nearest double; any length,
// so that every number the locale format writes reads back.
bool decimalTextToDouble(const std::u16string& text, double& out) {
  char buf[kPlainRoom];
  if (text.empty() || text.size() >= sizeof buf) return false;
  int dots = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'.') ++dots;
    else if (c < u'0' || c > u'9') return false;
    buf[i] = static_cast<char>(c);
  }
  if (dots > 1 || text[0] == u'.') return false;
  const char* end = buf + text.size();
  auto r = std::from_chars(buf, end, out, std::chars_format::fixed);
  return r.ec == std::errc() && r.ptr == end;
}

bool contains(const String& set, char16_t c) { return set.indexOf(c) >= 0; }

bool isDigitOf(const NumberFormatWinOptions::Settings& s, char16_t c) {
  return (c >= u'0' && c <= u'9') || contains(s.nativeDigits, c);
}

} // namespace

// ---- radix ------------------------------------------------------------------

int32_t NumberFormatHEX::formatToBuffer(char16_t* destination, int32_t capacity, const Variant& value,
                                        int32_t minimumDigits) {
  if (!isWholeKind(value.type()) || !destination || capacity <= 0) return 0;
  uint64_t v = 0;
  bool negative = false;
  switch (value.type()) {
    case Variant::TLong:
      v = static_cast<uint32_t>(value.toLong());
      if (radix_ == 10 && value.toLong() < 0) {
        negative = true;
        v = static_cast<uint64_t>(-static_cast<int64_t>(value.toLong()));
      }
      break;
    case Variant::TULong: v = value.toULong(); break;
    case Variant::TLong64:
      v = static_cast<uint64_t>(value.toLong64());
      if (radix_ == 10 && value.toLong64() < 0) {
        negative = true;
        v = 0 - v;
      }
      break;
    default: v = value.toULong64(); break;
  }
  int32_t room = negative ? capacity - 1 : capacity;
  if (room <= 0) return 0;
  char16_t* end = destination + capacity;
  int32_t count = 0;
  // A constant radix divides by multiplication.
  auto digits = [&](auto radix) {
    do {
      *--end = kDigits[v % radix];
      v /= radix;
      ++count;
    } while (v != 0 && count < room);
  };
  if (radix_ == 10) digits(std::integral_constant<uint64_t, 10>());
  else if (radix_ == 16) digits(std::integral_constant<uint64_t, 16>());
  else digits(static_cast<uint64_t>(radix_));
  while (count < minimumDigits && count < room) {
    *--end = u'0';
    ++count;
  }
  if (negative) {
    *--end = u'-';
    ++count;
  }
  for (int32_t i = 0; i < count; ++i) destination[i] = end[i];
  return count;
}

int32_t NumberFormatHEX::format(String& out, const Variant& value, int32_t minimumDigits) {
  // Written straight into out; 21 units hold every 64-bit value with its
  // sign and stay in the string's own inline room.
  const int32_t capacity = minimumDigits <= 20 ? 21 : minimumDigits > 33 ? 66 : 33;
  if (out.isBogus()) out.remove();  // a bogus string opens no buffer
  char16_t* buffer = out.getBuffer(capacity);
  if (!buffer) {
    out.remove();
    return 0;
  }
  int32_t n = formatToBuffer(buffer, capacity, value, minimumDigits);
  out.releaseBuffer(n);
  return n;
}

double NumberFormatHEX::parse(const String& text, int32_t* stop) {
  int32_t radix = radix_;
  uint64_t value = 0;
  bool negative = false, sign = false, anyDigit = false, firstZero = false, sawX = false;
  int32_t i = 0, n = text.length();
  for (; i < n; ++i) {
    char16_t c = text.charAt(i);
    if (c == u'+' || c == u'-') {
      if (sign || anyDigit) break;
      sign = true;
      negative = c == u'-';
      continue;
    }
    if (c == u'x' || c == u'X') {
      if (!firstZero || sawX) break;
      sawX = true;
      radix = 16;
      continue;
    }
    int32_t d = (c >= u'+' && c <= u'z') ? digitValue(c) : 99;
    if (d == 99 || d >= radix) break;
    if (!anyDigit && d == 0) {
      anyDigit = true;
      firstZero = true;
      continue;
    }
    anyDigit = true;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  if (stop) *stop = i;
  double result = static_cast<double>(static_cast<int64_t>(value));
  return negative ? -result : result;
}

// ---- locale -----------------------------------------------------------------

NumberFormatWin::NumberFormatWin() : control_(&lcidControl()) {}

namespace {

// Bumped by every refresh of the options and every queued settings message.
std::atomic<uint32_t> g_optionsGeneration{1};

// What a whole number needs of the regional settings, copied per thread so
// that the common case takes no lock, no reference and no locked operation.
// Plain data, so that the per-thread copy needs no construction.
struct WholeLook {
  static constexpr int kRoom = 8;  // units of each text, copied as one block
  uint32_t generation;             // 0: never filled
  bool usable;
  bool leadingZero;
  uint8_t firstGroup, otherGroups;  // digits per group, at most kRoom; 0: no (more) groups
  uint8_t thousandLength, beforeLength, afterLength;
  char16_t thousand[kRoom];
  // What stands before and after the digits of a negative number.
  char16_t before[kRoom], after[kRoom];
};

// Appends to a text of the copy; false when it does not fit.
bool add(char16_t (&to)[WholeLook::kRoom], uint8_t& length, const char16_t* from, int32_t count) {
  if (count < 0 || length + count > WholeLook::kRoom) return false;
  for (int32_t i = 0; i < count; ++i) to[length++] = from[i];
  return true;
}

bool add(char16_t (&to)[WholeLook::kRoom], uint8_t& length, const String& from) {
  return add(to, length, from.getBuffer(), from.length());
}

[[gnu::noinline]] void fillLook(WholeLook& look) {
  // Read first: a refresh that options() runs (a queued message on the
  // owner thread) leaves this copy stale, and the next call copies again.
  const uint32_t now = g_optionsGeneration.load(std::memory_order_acquire);
  RefPtr<NumberFormatWinOptions> options = lcidControl().options();
  const NumberFormatWinOptions::Settings s = options->settings();
  look = WholeLook{};
  // The record the general road builds from the same settings.
  const uint32_t grouping = s.grouping;
  const uint32_t first = grouping >= 10 ? grouping / 10 : grouping;
  const uint32_t rest = grouping >= 10 ? grouping % 10 : grouping;
  look.firstGroup = static_cast<uint8_t>(first);
  look.otherGroups = static_cast<uint8_t>(rest);
  look.leadingZero = s.leadingZero != 0;
  bool ok = first <= WholeLook::kRoom && rest <= WholeLook::kRoom &&
            add(look.thousand, look.thousandLength, s.thousandSeparator);
  switch (s.negativeOrder > 4 ? 1 : s.negativeOrder) {
    case 0: ok = ok && add(look.before, look.beforeLength, u"(", 1) && add(look.after, look.afterLength, u")", 1); break;
    case 1: ok = ok && add(look.before, look.beforeLength, s.negativeSign); break;
    case 2: ok = ok && add(look.before, look.beforeLength, s.negativeSign) && add(look.before, look.beforeLength, u" ", 1); break;
    case 3: ok = ok && add(look.after, look.afterLength, s.negativeSign); break;
    default: ok = ok && add(look.after, look.afterLength, u" ", 1) && add(look.after, look.afterLength, s.negativeSign); break;
  }
  look.usable = ok;
  look.generation = now;
}

inline const WholeLook* wholeLook() {
  // Initial-exec: the library is loaded with the program, and the copy is
  // then reached without a call.
  [[gnu::tls_model("initial-exec")]] static thread_local WholeLook look;
  if (look.generation != g_optionsGeneration.load(std::memory_order_acquire)) fillLook(look);
  return look.usable ? &look : nullptr;
}

// The magnitude and sign of a whole number; false for other values.
inline bool wholeNumber(const Variant& value, uint64_t& magnitude, bool& negative) {
  switch (value.type()) {
    case Variant::TLong: {
      const int64_t v = value.toLong();
      negative = v < 0;
      magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return true;
    }
    case Variant::TULong: magnitude = value.toULong(); return true;
    case Variant::TLong64: {
      const int64_t v = value.toLong64();
      negative = v < 0;
      magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return true;
    }
    case Variant::TULong64: magnitude = value.toULong64(); return true;
    case Variant::TDouble: {
      // The general road gives whole doubles no fraction digits: their text
      // is the integer's. NaN fails the range test.
      const double d = value.toDouble();
      const double a = std::fabs(d);
      if (!(a < 18446744073709551616.0) || std::trunc(a) != a) return false;
      negative = d < 0;  // -0 prints as 0
      magnitude = static_cast<uint64_t>(a);
      return true;
    }
    default: return false;
  }
}

// Copies a text of at most kRoom units as one block and returns the end of
// its `length` units: the units past them are scratch that the next block
// overwrites, so the target needs kRoom units of room past the end.
inline char16_t* putBlock(char16_t* to, const char16_t* from, int32_t length) {
  std::memcpy(to, from, WholeLook::kRoom * sizeof(char16_t));
  return to + length;
}

// The digits widened to UTF-16 units, and kRoom units of zeros after them.
inline void widenDigits(const char (&digits)[32], char16_t (&wide)[32]) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(wide), _mm_unpacklo_epi8(low, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + 8), _mm_unpackhi_epi8(low, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + 16), _mm_unpacklo_epi8(high, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + 24), _mm_unpackhi_epi8(high, zero));
#else
  for (int i = 0; i < 32; ++i) wide[i] = static_cast<unsigned char>(digits[i]);
#endif
}

// Inlined into both callers: the locale text of a Variant is the hot one.
[[gnu::always_inline]] inline bool writeWhole(String& out, const Variant& value) {
  uint64_t magnitude = 0;
  bool negative = false;
  if (!wholeNumber(value, magnitude, negative)) return false;
  const WholeLook* look = wholeLook();
  if (!look) return false;

  char digits[32] = {};
  // Most values fit 32 bits, whose digits come cheaper.
  const char* end = magnitude <= UINT32_MAX
                        ? std::to_chars(digits, digits + 20, static_cast<uint32_t>(magnitude)).ptr
                        : std::to_chars(digits, digits + 20, magnitude).ptr;
  int32_t n = static_cast<int32_t>(end - digits);
  // The general road drops every leading zero, the only digit included,
  // and writes "0" for a whole part of zero only with the leading zero on.
  if (magnitude == 0 && !look->leadingZero) n = 0;
  negative = negative && magnitude != 0;

  // Groups count from the right: the first size, then the other size. The
  // leading run is what is left of the digits.
  const int32_t first = look->firstGroup, rest = look->otherGroups;
  int32_t lead = n, separators = 0;
  if (first > 0 && lead > first) {
    lead -= first;
    ++separators;
    while (rest > 0 && lead > rest) {
      lead -= rest;
      ++separators;
    }
  }
  const int32_t total =
      n + separators * look->thousandLength + (negative ? look->beforeLength + look->afterLength : 0);

  char16_t* begin = out.getBuffer(total);
  if (!begin) return false;
  // Blocks go straight into the result when it has the room past the end
  // (short numbers, in the string's inline room), else through a copy.
  constexpr int32_t kLongest = 20 + 19 * WholeLook::kRoom + 2 * WholeLook::kRoom;
  char16_t staged[kLongest + WholeLook::kRoom];
  const bool direct = out.getCapacity() >= total + WholeLook::kRoom;
  char16_t* p = direct ? begin : staged;

  char16_t wide[32];
  widenDigits(digits, wide);
  const char16_t* w = wide;
  if (negative) p = putBlock(p, look->before, look->beforeLength);
  p = putBlock(p, w, lead);
  w += lead;
  for (int32_t k = separators; k > 0; --k) {
    const int32_t size = k == 1 ? first : rest;
    p = putBlock(p, look->thousand, look->thousandLength);
    p = putBlock(p, w, size);
    w += size;
  }
  if (negative) putBlock(p, look->after, look->afterLength);
  if (!direct) std::memcpy(begin, staged, static_cast<size_t>(total) * sizeof(char16_t));
  out.releaseBuffer(total);
  return true;
}

} // namespace

uint32_t NumberFormatWinOptions::generation() { return g_optionsGeneration.load(std::memory_order_acquire); }

bool NumberFormatWin::formatWhole(String& out, const Variant& value) { return writeWhole(out, value); }

String NumberFormatWin::localeText(const Variant& value) {
  String out;
  if (!writeWhole(out, value)) NumberFormatWin().formatGeneral(out, value, 0);
  return out;
}

int32_t NumberFormatWin::format(String& out, const Variant& value, int32_t minimumDigits) {
  if (!formatWhole(out, value)) return formatGeneral(out, value, minimumDigits);
  while (out.length() < minimumDigits) out.insert(0, u'0');
  return out.length();
}

int32_t NumberFormatWin::formatGeneral(String& out, const Variant& value, int32_t minimumDigits) {
  out.remove();
  RefPtr<NumberFormatWinOptions> options = control_->options();
  char16_t plain[kPlainRoom];
  if (!plainNumberText(value, plain)) return 0;
  NumberFormatWinOptions::Record record;
  if (value.type() == Variant::TDouble) {
    options->fractionFormat(record);
    if (precision_ != -1) record.format.NumDigits = static_cast<uint32_t>(precision_);
    if (std::fmod(value.toDouble(), 1.0) == 0) record.format.NumDigits = 0;
  } else {
    options->integerFormat(record);
  }
  record.format.lpDecimalSep = record.decimal.c_str();
  record.format.lpThousandSep = record.thousand.c_str();
  uint32_t locale = options->localeId();
  // Numbers fit a small buffer; the size is asked for only when one does not.
  char16_t quick[256];
  int size = Windows::GetNumberFormatW(locale, 0, plain, &record.format, quick, 256);
  if (size > 0) {
    out.setTo(quick, size - 1);
    while (out.length() < minimumDigits) out.insert(0, u'0');
    return out.length();
  }
  size = Windows::GetNumberFormatW(locale, 0, plain, &record.format, nullptr, 0);
  if (size <= 0) return 0;
  char16_t* buffer = out.getBuffer(size);
  if (!buffer) return 0;
  bool ok = Windows::GetNumberFormatW(locale, 0, plain, &record.format, buffer, size) == size;
  out.releaseBuffer(ok ? size - 1 : 0);
  if (!ok) return 0;
  while (out.length() < minimumDigits) out.insert(0, u'0');
  return out.length();
}

double NumberFormatWin::parse(const String& text, int32_t* stop) {
  RefPtr<NumberFormatWinOptions> options = control_->options();
  NumberFormatWinOptions::Settings s = options->settings();
  if (stop) *stop = 0;
  if (!s.valid) return 0;
  // The number characters and the sign characters.
  int32_t start = 0, end = 0, n = text.length();
  // A sign ahead of the number moves its start; one behind it ends the scan
  // without undoing the number (detectSign looks for it).
  for (int32_t i = 0; i < n; ++i) {
    char16_t c = text.charAt(i);
    // The locale format writes ASCII digits; the locale's own are read too.
    bool number = isDigitOf(s, c) || contains(s.decimalSeparator, c) ||
                  contains(s.thousandSeparator, c) || contains(s.positiveSign, c);
    if (number) {
      end = i + 1;
    } else if (contains(s.negativeSign, c)) {
      if (end == 0) start = i + 1;
    } else {
      break;
    }
  }
  if (start >= end) return 0;
  // The number text: separators dropped or made ".", native digits made
  // ASCII, positive signs dropped, negative signs (or parentheses) dropped.
  const bool nativeMapped = s.nativeDigits.length() == 10 && s.nativeDigits != String(u"0123456789");
  const icu::UnicodeString& t = text;
  auto at = [&](int32_t i, const String& what) {
    return !what.isEmpty() && i + what.length() <= end && t.compare(i, what.length(), what) == 0;
  };
  std::u16string plain;
  for (int32_t i = start; i < end;) {
    char16_t c = t.charAt(i);
    if (at(i, s.thousandSeparator)) {
      i += s.thousandSeparator.length();
    } else if (at(i, s.decimalSeparator)) {
      plain.push_back(u'.');
      i += s.decimalSeparator.length();
    } else if (at(i, s.positiveSign)) {
      i += s.positiveSign.length();
    } else if (s.signPlacement == 2 && (c == u'(' || c == u')')) {
      ++i;
    } else if (s.signPlacement != 2 && at(i, s.negativeSign)) {
      i += s.negativeSign.length();
    } else {
      int32_t d = nativeMapped ? s.nativeDigits.indexOf(c) : -1;
      plain.push_back(d >= 0 ? static_cast<char16_t>(u'0' + d) : c);
      ++i;
    }
  }
  if (plain.empty()) return 0;
  double value = 0;
  if (!decimalTextToDouble(plain, value)) return 0;

  bool negative = false;
  int32_t stopAt = end;
  if (s.signPlacement == 0) {
    // The sign stands before the first digit; a sign that shares units with
    // the positive sign ("\u061C-" against "\u061C+") is found there too.
    int32_t first = start;
    while (first < end && !isDigitOf(s, t.charAt(first))) ++first;
    negative = !s.negativeSign.isEmpty() && String(icu::UnicodeString(text, 0, first)).indexOf(s.negativeSign) >= 0;
  } else {
    const String& mark = s.signPlacement == 1 ? s.negativeSign : String(u")");
    bool before = s.signPlacement == 1 || String(icu::UnicodeString(text, 0, start)).indexOf(u'(') >= 0;
    int32_t at = mark.isEmpty() ? -1 : text.indexOf(mark, end);
    if (before && at >= 0) {
      negative = true;
      if (at > stopAt) stopAt = at;
    }
  }
  if (stop) *stop = stopAt;
  return negative ? -value : value;
}

// ---- ICU --------------------------------------------------------------------

NumberFormatICU::NumberFormatICU(const String& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  format_.reset(new icu::DecimalFormat(pattern, status));
  if (U_FAILURE(status)) format_.reset();
}

NumberFormatICU::~NumberFormatICU() = default;

bool NumberFormatICU::valid() const { return format_ != nullptr; }

int32_t NumberFormatICU::format(String& out, const Variant& value, int32_t minimumDigits) {
  out.remove();
  if (!format_) return 0;
  icu::Formattable f;
  switch (value.type()) {
    case Variant::TLong64:
    case Variant::TULong64: return NumberFormatHEX(10).format(out, value, minimumDigits);
    case Variant::TDate: f = icu::Formattable(value.toDate(), icu::Formattable::kIsDate); break;
    case Variant::TDouble: f = icu::Formattable(value.toDouble()); break;
    case Variant::TLong: f = icu::Formattable(static_cast<int32_t>(value.toLong())); break;
    case Variant::TULong: f = icu::Formattable(static_cast<int64_t>(value.toULong())); break;
    case Variant::TString: f = icu::Formattable(value.getString()); break;
    default: return 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::FieldPosition pos;
  format_->format(f, out, pos, status);
  if (U_FAILURE(status)) {
    out.remove();
    return 0;
  }
  return out.length();
}

double NumberFormatICU::parse(const String& text, int32_t* stop) {
  if (!format_) {
    if (stop) *stop = 0;
    return 0;
  }
  icu::Formattable result;
  icu::ParsePosition pos(0);
  format_->parse(text, result, pos);
  if (stop) *stop = pos.getIndex();
  switch (result.getType()) {
    case icu::Formattable::kDouble: return result.getDouble();
    case icu::Formattable::kLong: return result.getLong();
    case icu::Formattable::kInt64: return static_cast<double>(result.getInt64());
    default: return 0;
  }
}

void NumberFormatICU::setPrecision(int32_t digits) {
  if (format_) format_->setMaximumFractionDigits(digits);
}

int32_t NumberFormatICU::formatToBuffer(char16_t* destination, int32_t capacity, const Variant& value,
                                        int32_t minimumDigits) {
  if (value.type() == Variant::TLong64 || value.type() == Variant::TULong64)
    return NumberFormatHEX(10).formatToBuffer(destination, capacity, value, minimumDigits);
  String text;
  format(text, value, minimumDigits);
  UErrorCode status = U_ZERO_ERROR;
  return static_cast<const icu::UnicodeString&>(text).extract(destination, capacity, status);
}

// ---- factory ----------------------------------------------------------------

NumberFormatPtr createNumberFormat(int32_t kind) {
  if (kind == 0) return std::make_unique<NumberFormatWin>();
  return std::make_unique<NumberFormatHEX>(kind == 1 ? 16 : 10);
}

std::unique_ptr<NumberFormatICU> createNumberFormatICU(const String& pattern) {
  auto f = std::make_unique<NumberFormatICU>(pattern);
  if (!f->valid()) return nullptr;
  return f;
}

String hexString(int32_t kind, const Variant& value) {
  String out;
  NumberFormatPtr f = createNumberFormat(kind);
  if (f) f->format(out, value, 0);
  return out;
}

// ---- options ----------------------------------------------------------------

NumberFormatWinOptions::NumberFormatWinOptions() { refresh(); }

bool NumberFormatWinOptions::localeText(Windows::LCTYPE type, String& out) {
  int size = Windows::GetLocaleInfoW(Windows::LOCALE_USER_DEFAULT, type, nullptr, 0);
  if (size <= 0) return false;
  std::u16string buffer(static_cast<size_t>(size), u'\0');
  if (Windows::GetLocaleInfoW(Windows::LOCALE_USER_DEFAULT, type, buffer.data(), size) == 0) return false;
  out.setTo(buffer.data(), size - 1);
  return true;
}

bool NumberFormatWinOptions::localeNumber(Windows::LCTYPE type, uint32_t& out) {
  String text;
  if (!localeText(type, text)) return false;
  return parseNonNegative(std::u16string(text.getBuffer(), static_cast<size_t>(text.length())), out);
}

void NumberFormatWinOptions::refresh() {
  Lock g(*this);
  // Copies of the settings go stale with this refresh.
  struct Bump {
    ~Bump() { g_optionsGeneration.fetch_add(1, std::memory_order_acq_rel); }
  } bump;
  recordsMade_ = false;
  Settings s;
  s.valid = false;
  s.lastStep = true;
  s.localeId = Windows::GetUserDefaultLangID();
  String grouping;
  bool ok = localeText(Windows::LOCALE_SGROUPING, grouping);
  if (ok) s.grouping = grouping == String(u"3;2;0") ? 32 : grouping == String(u"2") ? 2 : 3;
  ok = ok && localeNumber(Windows::LOCALE_ILZERO, s.leadingZero);
  ok = ok && localeText(Windows::LOCALE_SDECIMAL, s.decimalSeparator);
  ok = ok && localeText(Windows::LOCALE_STHOUSAND, s.thousandSeparator);
  ok = ok && localeNumber(Windows::LOCALE_INEGNUMBER, s.negativeOrder);
  ok = ok && localeText(Windows::LOCALE_SNEGATIVESIGN, s.negativeSign);
  ok = ok && localeText(Windows::LOCALE_SPOSITIVESIGN, s.positiveSign);
  ok = ok && localeText(Windows::LOCALE_SNATIVEDIGITS, s.nativeDigits);
  ok = ok && localeNumber(Windows::LOCALE_IDIGITS, s.fractionDigits);
  if (!ok) {
    s.lastStep = false;
  } else if (s.negativeOrder == 0) {
    s.signPlacement = 2;
    s.valid = true;
  } else if (s.negativeOrder <= 2) {
    s.signPlacement = 0;
    s.valid = true;
  } else if (s.negativeOrder <= 4) {
    s.signPlacement = 1;
    s.valid = true;
  } else {
    s.lastStep = false;
  }
  s_ = s;
}

uint32_t NumberFormatWinOptions::localeId() {
  Lock g(*this);
  return s_.localeId;
}

NumberFormatWinOptions::Settings NumberFormatWinOptions::settings() {
  Lock g(*this);
  return s_;
}

void NumberFormatWinOptions::makeRecord(Record& out, uint32_t digits) {
  Lock g(*this);
  recordsMade_ = true;
  out.format.NumDigits = digits;
  out.format.LeadingZero = s_.leadingZero;
  out.format.Grouping = s_.grouping;
  out.format.NegativeOrder = s_.negativeOrder > 4 ? 1 : s_.negativeOrder;
  out.decimal.assign(s_.decimalSeparator.getBuffer(), static_cast<size_t>(s_.decimalSeparator.length()));
  out.thousand.assign(s_.thousandSeparator.getBuffer(), static_cast<size_t>(s_.thousandSeparator.length()));
  out.format.lpDecimalSep = out.decimal.c_str();
  out.format.lpThousandSep = out.thousand.c_str();
}

void NumberFormatWinOptions::fractionFormat(Record& out) { makeRecord(out, s_.fractionDigits); }
void NumberFormatWinOptions::integerFormat(Record& out) { makeRecord(out, 0); }

// ---- settings window --------------------------------------------------------

LcidControl::LcidControl() : owner_(std::this_thread::get_id()) {}
LcidControl::~LcidControl() = default;

void LcidControl::windowProc(uint32_t message) {
  if (message != WM_SETTINGCHANGE) return;
  RefPtr<NumberFormatWinOptions> o = Singleton<NumberFormatWinOptions, 1>::instance();
  if (!o) throwNullReference();
  o->refresh();
}

void LcidControl::postMessage(uint32_t message) {
  Lock g(*this);
  queue_.push_back(message);
  pending_.fetch_add(1, std::memory_order_acq_rel);
  // Per-thread copies of the settings are taken again, on the owner thread
  // after the message has been handled.
  g_optionsGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool LcidControl::peekMessage(uint32_t& message) {
  if (std::this_thread::get_id() != owner_ || queue_.empty()) return false;
  message = queue_.front();
  queue_.pop_front();
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void LcidControl::dispatchMessages() {
  for (;;) {
    uint32_t message = 0;
    {
      Lock g(*this);
      if (!peekMessage(message)) return;
    }
    windowProc(message);
  }
}

RefPtr<NumberFormatWinOptions> LcidControl::options() {
  Lock g(*this);
  RefPtr<NumberFormatWinOptions> o = Singleton<NumberFormatWinOptions, 1>::instance();
  if (!o) throwNullReference();
  uint32_t message = 0;
  if (peekMessage(message) && message == WM_SETTINGCHANGE) o->refresh();
  return o;
}

LcidControl& lcidControl() {
  static LcidControl* control = new LcidControl;  // lives to process exit
  return *control;
}

void broadcastSettingChange() { lcidControl().postMessage(WM_SETTINGCHANGE); }

} // namespace Processor
