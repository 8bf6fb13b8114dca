/*
 * Turns byte counts into text with a unit and reads such text back, and writes durations as
 * clock-like text. Formatting settles the unit first, because the number of decimals depends on
 * the value after division by the unit's divisor. Output and parsing share one table of divisors
 * and the catalogue's unit names, trimmed and upper-cased for parsing. The number itself goes
 * through the locale formats, while durations use plain radix 10.
 */
#include "agent/text/SizeFormat.h"

#include "agent/core/MessageCatalogue.h"

#include <cmath>
#include <mutex>

namespace Processor {

namespace {

// Indexed by unit number, like kDivisors, so the order matters: entry 539 belongs to unit 3.
constexpr uint32_t kUnitEntries[5] = {538, 540, 541, 539, 542};
constexpr double kDivisors[5] = {1.0, 1024.0, 1048576.0, 1073741824.0, 1099511627776.0};

int32_t clampUnit(int32_t unit) { return unit < 0 ? 0 : unit > 4 ? 4 : unit; }

} // namespace

// The strings are made once and never freed, so the returned reference stays valid for the life of
// the process.
const String& SizeFormatImpl::unitName(int32_t unit) {
  static std::once_flag once;
  static const String* names[5];
  std::call_once(once, [] {
    for (int i = 0; i < 5; ++i) names[i] = new String(catalogueText(kUnitEntries[i]));
  });
  return *names[clampUnit(unit)];
}

// One format per decimal count, so text() picks by index and never has to change a precision.
SizeFormatImpl::SizeFormatImpl() : parseFormat_(createNumberFormat(0)) {
  for (int i = 0; i < 4; ++i) {
    display_[i] = createNumberFormat(0);
    display_[i]->setPrecision(i);
  }
  for (int i = 0; i < 5; ++i) {
    String name(unitName(i));
    name.trim();
    upperNames_[i] = name;
    upperNames_[i].toUpper();
    lowerNames_[i] = name;
    lowerNames_[i].toLower();
    divisors_[i] = kDivisors[i];
    // The limit is 999 units, not 1024: 1000 bytes already move to unit 1 and show as 0.977.
    limits_[i] = 999.0 * kDivisors[i];
  }
}

int32_t SizeFormatImpl::unitFor(double bytes, int32_t smallestUnit) {
  int32_t unit = 4;
  for (int32_t i = 0; i < 4; ++i) {
    if (bytes <= limits_[i]) {
      unit = i;
      break;
    }
  }
  return unit > smallestUnit ? unit : smallestUnit;
}

int32_t SizeFormatImpl::decimalsFor(double bytes, int32_t unit, uint32_t mostDecimals) {
  if (unit == 5) unit = unitFor(bytes, 0);
  double v = bytes / divisors_[clampUnit(unit)];
  // Aims at about four significant digits: 12.5 gets two decimals, 125 gets one.
  uint32_t d = v >= 1000 ? 0 : v >= 100 ? 1 : v >= 10 ? 2 : 3;
  return static_cast<int32_t>(d < mostDecimals ? d : mostDecimals);
}

String SizeFormatImpl::text(double bytes, int32_t unit, int32_t decimals) {
  if (unit == 5) unit = unitFor(bytes, 0);
  unit = clampUnit(unit);
  // The largest unsigned value means no cap on the automatic choice.
  if (decimals == -1) decimals = decimalsFor(bytes, unit, 0xFFFFFFFFu);
  decimals = decimals < 0 ? 0 : decimals > 3 ? 3 : decimals;
  String out;
  display_[decimals]->format(out, Variant(bytes / divisors_[unit]), 0);
  out.append(unitName(unit));
  return out;
}

int32_t SizeFormatImpl::format(String& out, double bytes, int32_t unit, int32_t decimals) {
  out = text(bytes, unit, decimals);
  return out.length();
}

int32_t SizeFormatImpl::formatToBuffer(char16_t* destination, int32_t capacity, double bytes, int32_t unit,
                                       int32_t decimals) {
  String t = text(bytes, unit, decimals);
  UErrorCode status = U_ZERO_ERROR;
  // ICU returns the full length even when capacity is too small, and the status is dropped, so
  // callers must compare the result with capacity.
  return static_cast<const icu::UnicodeString&>(t).extract(destination, capacity, status);
}

double SizeFormatImpl::parse(const String& text, int32_t* stop, int32_t defaultUnit) {
  String upper(text);
  upper.toUpper();
  int32_t at = 0;
  double x = parseFormat_->parse(upper, &at);
  // Without a number, or with zero, the unit is not looked at and stop marks where the number
  // ended.
  if (x == 0 || at == 0) {
    if (stop) *stop = at;
    return x;
  }
  while (at < upper.length() && upper.charAt(at) == u' ') ++at;
  int32_t unit = -1;
  // The search runs from the largest unit down, so the larger one wins if two names match. A
  // number read as 1.5 before the name of unit 1 gives 1536.
  for (int32_t i = 4; i >= 0 && unit < 0; --i) {
    const String& name = upperNames_[i];
    if (!name.isEmpty() && upper.length() - at >= name.length() &&
        static_cast<const icu::UnicodeString&>(upper).compare(at, name.length(), name) == 0) {
      unit = i;
      at += name.length();
    }
  }
  if (unit < 0) {
    if (defaultUnit == 5) return 0;
    unit = clampUnit(defaultUnit);
  }
  if (stop) *stop = at;
  return x * divisors_[unit];
}

// Divisions truncate, and hours do not roll over into days. 3723004 ms gives 1, 2, 3 and 4,
// written as 01:02:03.004.
int32_t TimeSpanFormatImpl::format(String& out, uint32_t ms, bool withMilliseconds) {
  out.remove();
  NumberFormatHEX decimal(10);
  String part;
  decimal.format(part, Variant(ms / 3600000u), 2);
  out.append(part).append(u':');
  decimal.format(part, Variant(ms % 3600000u / 60000u), 2);
  out.append(part).append(u':');
  decimal.format(part, Variant(ms % 60000u / 1000u), 2);
  out.append(part);
  if (withMilliseconds) {
    decimal.format(part, Variant(ms % 1000u), 3);
    out.append(u'.').append(part);
  }
  return out.length();
}

std::unique_ptr<SizeFormatImpl> createSizeFormat() { return std::make_unique<SizeFormatImpl>(); }
std::unique_ptr<TimeSpanFormatImpl> createTimeSpanFormat() { return std::make_unique<TimeSpanFormatImpl>(); }

} // namespace Processor
