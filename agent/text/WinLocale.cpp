#include "agent/text/WinLocale.h"

#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"

#include <unicode/basictz.h>
#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtrule.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/tzrule.h>
#include <unicode/uchar.h>
#include <unicode/ucal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace Windows {

namespace {

using icu::UnicodeString;

// What a Windows locale answers, taken once per locale from ICU.
struct LocaleData {
  UnicodeString shortDate, longDate, timeFormat;
  UnicodeString dayNames[7], abbrevDayNames[7];  // Monday first
  UnicodeString monthNames[13], abbrevMonthNames[13];
  UnicodeString genitiveMonths[12], genitiveAbbrevMonths[12];
  UnicodeString am, pm, eraAD, eraBC;
  UnicodeString decimal, thousand, grouping, negativeSign, positiveSign, nativeDigits;
  UnicodeString fractionDigits = u"2", leadingZero = u"1", negativeOrder = u"1";
};

bool isPatternLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// An ICU date pattern as a Windows picture. Years are written in full, as
// the Windows locales do; fields Windows has no picture for are left out.
UnicodeString toPicture(const UnicodeString& icu) {
  UnicodeString out;
  int32_t n = icu.length();
  for (int32_t i = 0; i < n;) {
    char16_t c = icu.charAt(i);
    if (c == u'\'') {
      int32_t j = i + 1;
      while (j < n && icu.charAt(j) != u'\'') ++j;
      out.append(icu, i, j + 1 - i);
      i = j + 1;
      continue;
    }
    if (!isPatternLetter(c)) {
      out.append(c == 0x202F || c == 0x00A0 ? u' ' : c);
      ++i;
      continue;
    }
    int32_t run = 1;
    while (i + run < n && icu.charAt(i + run) == c) ++run;
    i += run;
    auto repeat = [&](char16_t letter, int32_t count) {
      for (int32_t k = 0; k < count; ++k) out.append(letter);
    };
    switch (c) {
      case u'y': case u'Y': case u'u': out.append(u"yyyy"); break;
      case u'M': case u'L': repeat(u'M', run > 4 ? 4 : run); break;
      case u'd': repeat(u'd', run > 2 ? 2 : run); break;
      case u'E': case u'c': case u'e': out.append(run > 3 ? u"dddd" : u"ddd"); break;
      case u'h': case u'K': repeat(u'h', run > 2 ? 2 : run); break;
      case u'H': case u'k': repeat(u'H', run > 2 ? 2 : run); break;
      case u'm': repeat(u'm', run > 2 ? 2 : run); break;
      case u's': repeat(u's', run > 2 ? 2 : run); break;
      case u'a': case u'b': case u'B': out.append(u"tt"); break;
      case u'G': out.append(u"gg"); break;
      default: break;
    }
  }
  // A dropped field may leave a blank at either end.
  out.trim();
  return out;
}

UnicodeString datePattern(const icu::Locale& loc, icu::DateFormat::EStyle style, bool time) {
  std::unique_ptr<icu::DateFormat> f(time ? icu::DateFormat::createTimeInstance(style, loc)
                                          : icu::DateFormat::createDateInstance(style, loc));
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(f.get());
  if (!simple) return {};
  UnicodeString pattern;
  simple->toPattern(pattern);
  return toPicture(pattern);
}

std::shared_ptr<const LocaleData> buildLocale(const std::string& name) {
  auto d = std::make_shared<LocaleData>();
  icu::Locale loc(name.c_str());
  d->shortDate = datePattern(loc, icu::DateFormat::kShort, false);
  d->longDate = datePattern(loc, icu::DateFormat::kFull, false);
  d->timeFormat = datePattern(loc, icu::DateFormat::kMedium, true);

  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols syms(loc, status);
  if (U_SUCCESS(status)) {
    using S = icu::DateFormatSymbols;
    int32_t count = 0;
    const UnicodeString* days = syms.getWeekdays(count, S::FORMAT, S::WIDE);
    for (int i = 0; i < 7 && count >= 8; ++i) d->dayNames[i] = days[i == 6 ? 1 : i + 2];
    days = syms.getWeekdays(count, S::FORMAT, S::ABBREVIATED);
    for (int i = 0; i < 7 && count >= 8; ++i) d->abbrevDayNames[i] = days[i == 6 ? 1 : i + 2];
    const UnicodeString* months = syms.getMonths(count, S::STANDALONE, S::WIDE);
    for (int i = 0; i < 12 && i < count; ++i) d->monthNames[i] = months[i];
    months = syms.getMonths(count, S::STANDALONE, S::ABBREVIATED);
    for (int i = 0; i < 12 && i < count; ++i) d->abbrevMonthNames[i] = months[i];
    months = syms.getMonths(count, S::FORMAT, S::WIDE);
    for (int i = 0; i < 12 && i < count; ++i) d->genitiveMonths[i] = months[i];
    months = syms.getMonths(count, S::FORMAT, S::ABBREVIATED);
    for (int i = 0; i < 12 && i < count; ++i) d->genitiveAbbrevMonths[i] = months[i];
    const UnicodeString* ampm = syms.getAmPmStrings(count);
    if (count >= 2) {
      d->am = ampm[0];
      d->pm = ampm[1];
    }
    const UnicodeString* eras = syms.getEras(count);
    if (count >= 2) {
      d->eraBC = eras[0];
      d->eraAD = eras[1];
    }
  }

  status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols numbers(loc, status);
  if (U_SUCCESS(status)) {
    using D = icu::DecimalFormatSymbols;
    d->decimal = numbers.getSymbol(D::kDecimalSeparatorSymbol);
    d->thousand = numbers.getSymbol(D::kGroupingSeparatorSymbol);
    d->negativeSign = numbers.getSymbol(D::kMinusSignSymbol);
    d->positiveSign = numbers.getSymbol(D::kPlusSignSymbol);
    const D::ENumberFormatSymbol digits[] = {D::kZeroDigitSymbol, D::kOneDigitSymbol, D::kTwoDigitSymbol,
                                             D::kThreeDigitSymbol, D::kFourDigitSymbol, D::kFiveDigitSymbol,
                                             D::kSixDigitSymbol, D::kSevenDigitSymbol, D::kEightDigitSymbol,
                                             D::kNineDigitSymbol};
    for (auto s : digits) d->nativeDigits.append(numbers.getSymbol(s));
  }
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> nf(icu::NumberFormat::createInstance(loc, status));
  auto* decimal = dynamic_cast<icu::DecimalFormat*>(nf.get());
  d->grouping = u"3;0";
  if (U_SUCCESS(status) && decimal) {
    int32_t primary = decimal->getGroupingSize();
    int32_t secondary = decimal->getSecondaryGroupingSize();
    if (primary == 3 && secondary == 2) d->grouping = u"3;2;0";
    else if (primary > 0 && primary < 10 && primary != 3) d->grouping = UnicodeString(static_cast<char16_t>(u'0' + primary));
  }
  return d;
}

// Locales are built once and kept to process exit; each thread remembers
// the last one it used, so a lookup is a name comparison.
const LocaleData* userLocale() {
  static std::mutex lock;
  static auto* cache = new std::map<std::string, std::shared_ptr<const LocaleData>>;
  thread_local std::string lastName;
  thread_local const LocaleData* last = nullptr;
  const char* v = std::getenv("LC_ALL");
  if (!v || !*v) v = std::getenv("LANG");
  if (last && lastName == (v ? v : "")) return last;
  std::string raw = v ? v : "";
  std::string name = userLocaleName();
  std::lock_guard g(lock);
  auto it = cache->find(name);
  if (it == cache->end()) it = cache->emplace(name, buildLocale(name)).first;
  lastName = raw;
  last = it->second.get();
  return last;
}

const UnicodeString* localeItem(const LocaleData& d, LCTYPE type) {
  switch (type) {
    case LOCALE_SDECIMAL: return &d.decimal;
    case LOCALE_STHOUSAND: return &d.thousand;
    case LOCALE_SGROUPING: return &d.grouping;
    case LOCALE_IDIGITS: return &d.fractionDigits;
    case LOCALE_ILZERO: return &d.leadingZero;
    case LOCALE_SNATIVEDIGITS: return &d.nativeDigits;
    case LOCALE_SSHORTDATE: return &d.shortDate;
    case LOCALE_SLONGDATE: return &d.longDate;
    case LOCALE_STIMEFORMAT: return &d.timeFormat;
    case LOCALE_S1159: return &d.am;
    case LOCALE_S2359: return &d.pm;
    case LOCALE_SPOSITIVESIGN: return &d.positiveSign;
    case LOCALE_SNEGATIVESIGN: return &d.negativeSign;
    case LOCALE_INEGNUMBER: return &d.negativeOrder;
    case LOCALE_SMONTHNAME13: return &d.monthNames[12];
    case LOCALE_SABBREVMONTHNAME13: return &d.abbrevMonthNames[12];
    default: break;
  }
  if (type >= LOCALE_SDAYNAME1 && type < LOCALE_SDAYNAME1 + 7) return &d.dayNames[type - LOCALE_SDAYNAME1];
  if (type >= LOCALE_SABBREVDAYNAME1 && type < LOCALE_SABBREVDAYNAME1 + 7)
    return &d.abbrevDayNames[type - LOCALE_SABBREVDAYNAME1];
  if (type >= LOCALE_SMONTHNAME1 && type < LOCALE_SMONTHNAME1 + 12) return &d.monthNames[type - LOCALE_SMONTHNAME1];
  if (type >= LOCALE_SABBREVMONTHNAME1 && type < LOCALE_SABBREVMONTHNAME1 + 12)
    return &d.abbrevMonthNames[type - LOCALE_SABBREVMONTHNAME1];
  return nullptr;
}

// Copies a text out the Windows way: the size asked with size 0, the
// terminator counted.
int answer(const UnicodeString& text, char16_t* out, int size) {
  int needed = text.length() + 1;
  if (size == 0) return needed;
  if (!out || size < needed) {
    platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.extract(0, text.length(), out);
  out[text.length()] = 0;
  return needed;
}

int invalid();

// A number's text built on the stack.
struct Units {
  char16_t text[2048];
  int count = 0;
  bool overflow = false;
  void add(const char16_t* p, int n) {
    if (n < 0 || count + n > static_cast<int>(sizeof text / sizeof text[0])) {
      overflow = true;
      return;
    }
    for (int i = 0; i < n; ++i) text[count + i] = p[i];
    count += n;
  }
  void add(const char16_t* z) { add(z, static_cast<int>(std::char_traits<char16_t>::length(z))); }
  void add(char16_t c) { add(&c, 1); }
  void add(const UnicodeString& s) { add(s.getBuffer(), s.length()); }
  void add(const Units& u) { add(u.text, u.count); }
  int answer(char16_t* out, int size) const {
    if (overflow) return invalid();
    int needed = count + 1;
    if (size == 0) return needed;
    if (!out || size < needed) {
      platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    for (int i = 0; i < count; ++i) out[i] = text[i];
    out[count] = 0;
    return needed;
  }
};

int invalid() {
  platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
  return 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

bool validDate(const SYSTEMTIME* t) {
  return t && t->wYear >= 1601 && t->wYear <= 30827 && t->wMonth >= 1 && t->wMonth <= 12 && t->wDay >= 1 &&
         t->wDay <= daysInMonth(t->wYear, t->wMonth);
}

bool validTime(const SYSTEMTIME* t) {
  return t && t->wHour < 24 && t->wMinute < 60 && t->wSecond < 60 && t->wMilliseconds < 1000;
}

void appendNumber(UnicodeString& out, unsigned value, int minDigits) {
  // Built right to left and appended at once.
  char16_t buf[16];
  int at = 16;
  do {
    buf[--at] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value);
  while (16 - at < minDigits && at > 0) buf[--at] = u'0';
  out.append(buf + at, 16 - at);
}

// Copies a quoted picture text; '' inside quotes is one quote.
int32_t appendQuoted(UnicodeString& out, const char16_t* p, int32_t i) {
  ++i;
  while (p[i]) {
    if (p[i] == u'\'') {
      if (p[i + 1] == u'\'') {
        out.append(u'\'');
        i += 2;
        continue;
      }
      return i + 1;
    }
    out.append(p[i++]);
  }
  return i;
}

bool pictureHasDayNumber(const char16_t* p) {
  for (int32_t i = 0; p[i];) {
    if (p[i] == u'\'') {
      UnicodeString skip;
      i = appendQuoted(skip, p, i);
      continue;
    }
    int32_t run = 1;
    while (p[i + run] == p[i]) ++run;
    if (p[i] == u'd' && run <= 2) return true;
    i += run;
  }
  return false;
}

const icu::TimeZone* newZone() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz) {
    std::string id(tz[0] == ':' ? tz + 1 : tz);
    size_t zi = id.find("zoneinfo/");
    if (!id.empty() && id[0] == '/' && zi != std::string::npos) id = id.substr(zi + 9);
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(UnicodeString::fromUTF8(id));
    UnicodeString got;
    zone->getID(got);
    if (got != UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return zone;
    delete zone;
  }
  return icu::TimeZone::detectHostTimeZone();
}

// An ICU annual rule as a Windows transition date in the local time that was
// in force before it (standard time for the daylight start and daylight time
// for the standard start).
void ruleToDate(const icu::AnnualTimeZoneRule& rule, int32_t rawOffset, int32_t savingsBefore, SYSTEMTIME& out) {
  const icu::DateTimeRule* r = rule.getRule();
  out = SYSTEMTIME{};
  out.wMonth = static_cast<uint16_t>(r->getRuleMonth() + 1);
  out.wDayOfWeek = static_cast<uint16_t>(r->getRuleDayOfWeek() > 0 ? r->getRuleDayOfWeek() - 1 : 0);
  int32_t dom = r->getRuleDayOfMonth();
  switch (r->getDateRuleType()) {
    case icu::DateTimeRule::DOW: {
      int32_t w = r->getRuleWeekInMonth();
      out.wDay = static_cast<uint16_t>(w < 0 || w > 5 ? 5 : w);
      break;
    }
    case icu::DateTimeRule::DOW_GEQ_DOM: out.wDay = static_cast<uint16_t>((dom - 1) / 7 + 1); break;
    case icu::DateTimeRule::DOW_LEQ_DOM: out.wDay = static_cast<uint16_t>(dom >= 28 ? 5 : (dom < 7 ? 1 : dom / 7)); break;
    default: out.wDay = static_cast<uint16_t>((dom - 1) / 7 + 1); break;
  }
  int64_t ms = r->getRuleMillisInDay();
  if (r->getTimeRuleType() == icu::DateTimeRule::UTC_TIME) ms += rawOffset + savingsBefore;
  else if (r->getTimeRuleType() == icu::DateTimeRule::STANDARD_TIME) ms += savingsBefore;
  ms = ((ms % 86400000) + 86400000) % 86400000;
  out.wHour = static_cast<uint16_t>(ms / 3600000);
  out.wMinute = static_cast<uint16_t>(ms / 60000 % 60);
}

void copyName(const UnicodeString& name, char16_t (&out)[32]) {
  int32_t n = name.length() > 31 ? 31 : name.length();
  name.extract(0, n, out);
  out[n] = 0;
}

} // namespace

std::string userLocaleName() {
  const char* v = std::getenv("LC_ALL");
  if (!v || !*v) v = std::getenv("LANG");
  std::string name = v ? v : "";
  size_t cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.resize(cut);
  if (name.empty() || name == "C" || name == "POSIX") return "en_US";
  return name;
}

std::string timeZoneName() {
  std::unique_ptr<const icu::TimeZone> zone(newZone());
  UnicodeString id;
  zone->getID(id);
  std::string out;
  id.toUTF8String(out);
  return out;
}

int GetLocaleInfoW(LCID, LCTYPE type, char16_t* data, int size) {
  const LocaleData* d = userLocale();
  const UnicodeString* item = localeItem(*d, type);
  if (!item) return invalid();
  return answer(*item, data, size);
}

int GetDateFormatW(LCID, uint32_t flags, const SYSTEMTIME* date, const char16_t* picture, char16_t* out, int size) {
  if (flags != 0 || !picture || !validDate(date)) return invalid();
  const LocaleData* d = userLocale();
  bool genitive = pictureHasDayNumber(picture);
  UnicodeString text;
  int64_t days = daysFromCivil(date->wYear, date->wMonth, date->wDay);
  int weekday = static_cast<int>(((days % 7) + 10) % 7);  // 1970-01-01 was a Thursday; 0 Monday
  for (int32_t i = 0; picture[i];) {
    char16_t c = picture[i];
    if (c == u'\'') {
      i = appendQuoted(text, picture, i);
      continue;
    }
    int32_t run = 1;
    while (picture[i + run] == c) ++run;
    switch (c) {
      case u'd':
        if (run == 1) appendNumber(text, date->wDay, 1);
        else if (run == 2) appendNumber(text, date->wDay, 2);
        else if (run == 3) text.append(d->abbrevDayNames[weekday]);
        else text.append(d->dayNames[weekday]);
        break;
      case u'M':
        if (run <= 2) appendNumber(text, date->wMonth, run);
        else if (run == 3) text.append(genitive ? d->genitiveAbbrevMonths[date->wMonth - 1] : d->abbrevMonthNames[date->wMonth - 1]);
        else text.append(genitive ? d->genitiveMonths[date->wMonth - 1] : d->monthNames[date->wMonth - 1]);
        break;
      case u'y':
        if (run == 1) appendNumber(text, date->wYear % 100, 1);
        else if (run == 2) appendNumber(text, date->wYear % 100, 2);
        else appendNumber(text, date->wYear, run >= 5 ? 5 : 4);
        break;
      case u'g': text.append(d->eraAD); break;
      default: text.append(picture + i, run); break;
    }
    i += run;
  }
  return answer(text, out, size);
}

int GetTimeFormatW(LCID, uint32_t flags, const SYSTEMTIME* time, const char16_t* picture, char16_t* out, int size) {
  if (flags != 0 || !picture || !validTime(time)) return invalid();
  const LocaleData* d = userLocale();
  UnicodeString text;
  const UnicodeString& designator = time->wHour < 12 ? d->am : d->pm;
  for (int32_t i = 0; picture[i];) {
    char16_t c = picture[i];
    if (c == u'\'') {
      i = appendQuoted(text, picture, i);
      continue;
    }
    int32_t run = 1;
    while (picture[i + run] == c) ++run;
    int digits = run >= 2 ? 2 : 1;
    switch (c) {
      case u'h': {
        unsigned h = time->wHour % 12;
        appendNumber(text, h == 0 ? 12 : h, digits);
        break;
      }
      case u'H': appendNumber(text, time->wHour, digits); break;
      case u'm': appendNumber(text, time->wMinute, digits); break;
      case u's': appendNumber(text, time->wSecond, digits); break;
      case u't':
        if (run == 1) text.append(designator, 0, 1);
        else text.append(designator);
        break;
      default: text.append(picture + i, run); break;
    }
    i += run;
  }
  return answer(text, out, size);
}

int GetNumberFormatW(LCID, uint32_t flags, const char16_t* value, const NUMBERFMTW* format, char16_t* out,
                     int size) {
  if (flags != 0 || !value || !format || !format->lpDecimalSep || !format->lpThousandSep || format->NumDigits > 9 ||
      format->NegativeOrder > 4)
    return invalid();
  constexpr int kMaxDigits = 400;
  // One spare unit in front for a carry.
  char16_t digits[kMaxDigits + 12];
  int wholeCount = 0, fractionCount = 0;
  bool negative = value[0] == u'-';
  const char16_t* p = value + (negative ? 1 : 0);
  char16_t* d = digits + 1;
  while (*p >= u'0' && *p <= u'9' && wholeCount < kMaxDigits) d[wholeCount++] = *p++;
  const int keep = static_cast<int>(format->NumDigits);
  bool up = false;
  if (*p == u'.') {
    ++p;
    while (*p >= u'0' && *p <= u'9') {
      if (fractionCount < keep) d[wholeCount + fractionCount++] = *p;
      else if (fractionCount == keep) up = *p >= u'5', ++fractionCount;
      ++p;
    }
  }
  if (*p || (wholeCount == 0 && fractionCount == 0)) return invalid();
  while (fractionCount < keep) d[wholeCount + fractionCount++] = u'0';
  fractionCount = keep;
  // Round half away from zero at NumDigits.
  if (up) {
    int i = wholeCount + keep - 1;
    while (i >= 0 && d[i] == u'9') d[i--] = u'0';
    if (i >= 0) {
      ++d[i];
    } else {
      --d;
      d[0] = u'1';
      ++wholeCount;
    }
  }
  const char16_t* whole = d;
  while (wholeCount > 0 && *whole == u'0') ++whole, --wholeCount;
  const char16_t* fraction = whole + wholeCount;
  bool zero = wholeCount == 0;
  for (int i = 0; i < keep && zero; ++i) zero = fraction[i] == u'0';

  Units number;
  if (wholeCount == 0 && format->LeadingZero) number.add(u'0');
  // Groups from the decimal separator leftwards: 32 is 3, then 2s.
  unsigned first = format->Grouping >= 10 ? format->Grouping / 10 : format->Grouping;
  unsigned rest = format->Grouping >= 10 ? format->Grouping % 10 : format->Grouping;
  int marks[kMaxDigits];
  int markCount = 0;
  for (int left = wholeCount, group = static_cast<int>(first); group > 0 && left > group;) {
    left -= group;
    marks[markCount++] = left;  // a separator after this many leading digits
    group = static_cast<int>(rest);
  }
  int written = 0;
  for (int m = markCount - 1; m >= 0; --m) {
    number.add(whole + written, marks[m] - written);
    number.add(format->lpThousandSep);
    written = marks[m];
  }
  number.add(whole + written, wholeCount - written);
  if (keep > 0) {
    number.add(format->lpDecimalSep);
    number.add(fraction, keep);
  }

  if (negative && !zero) {
    const UnicodeString& minus = userLocale()->negativeSign;
    Units text;
    switch (format->NegativeOrder) {
      case 0: text.add(u'('); text.add(number); text.add(u')'); break;
      case 1: text.add(minus); text.add(number); break;
      case 2: text.add(minus); text.add(u' '); text.add(number); break;
      case 3: text.add(number); text.add(minus); break;
      default: text.add(number); text.add(u' '); text.add(minus); break;
    }
    return text.answer(out, size);
  }
  return number.answer(out, size);
}

uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone) {
  if (!zone) return TIME_ZONE_ID_INVALID;
  *zone = TIME_ZONE_INFORMATION{};
  std::unique_ptr<const icu::TimeZone> tz(newZone());
  double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  int32_t raw = tz->getRawOffset();
  UnicodeString id;
  tz->getID(id);
  copyName(id, zone->StandardName);
  copyName(id, zone->DaylightName);
  auto* basic = dynamic_cast<const icu::BasicTimeZone*>(tz.get());
  uint32_t result = TIME_ZONE_ID_UNKNOWN;
  if (basic) {
    icu::InitialTimeZoneRule* initial = nullptr;
    icu::AnnualTimeZoneRule* standard = nullptr;
    icu::AnnualTimeZoneRule* daylight = nullptr;
    UErrorCode status = U_ZERO_ERROR;
    basic->getSimpleRulesNear(now, initial, standard, daylight, status);
    std::unique_ptr<icu::InitialTimeZoneRule> i1(initial);
    std::unique_ptr<icu::AnnualTimeZoneRule> s1(standard), d1(daylight);
    if (U_SUCCESS(status) && initial) raw = initial->getRawOffset();
    if (U_SUCCESS(status) && standard && daylight && daylight->getDSTSavings() != 0) {
      int32_t savings = daylight->getDSTSavings();
      ruleToDate(*daylight, raw, 0, zone->DaylightDate);
      ruleToDate(*standard, raw, savings, zone->StandardDate);
      zone->DaylightBias = -savings / 60000;
      UErrorCode s2 = U_ZERO_ERROR;
      result = tz->inDaylightTime(now, s2) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
    }
  }
  zone->Bias = -raw / 60000;
  return result;
}

LCID GetThreadLocale() { return LOCALE_USER_DEFAULT; }
LANGID GetUserDefaultLangID() { return static_cast<LANGID>(LOCALE_USER_DEFAULT); }

bool IsCharAlphaNumericW(char16_t c) { return u_isalnum(c); }
bool IsCharAlphaW(char16_t c) { return u_isalpha(c); }

bool FileTimeToSystemTime(int64_t fileTime, SYSTEMTIME* out) {
  if (!out || fileTime < 0) return invalid() != 0;
  int64_t seconds = fileTime / 10000000;
  int64_t days = seconds / 86400 - 134774;  // 1601-01-01 to 1970-01-01
  int64_t rem = seconds % 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y > 30827) return invalid() != 0;
  out->wYear = static_cast<uint16_t>(y);
  out->wMonth = static_cast<uint16_t>(m);
  out->wDay = static_cast<uint16_t>(d);
  out->wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 0 Sunday
  out->wHour = static_cast<uint16_t>(rem / 3600);
  out->wMinute = static_cast<uint16_t>(rem / 60 % 60);
  out->wSecond = static_cast<uint16_t>(rem % 60);
  out->wMilliseconds = static_cast<uint16_t>(fileTime / 10000 % 1000);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME* t, int64_t* fileTime) {
  if (!validDate(t) || !validTime(t) || !fileTime) return invalid() != 0;
  int64_t days = daysFromCivil(t->wYear, t->wMonth, t->wDay) + 134774;
  int64_t ms = ((days * 24 + t->wHour) * 60 + t->wMinute) * 60000 + t->wSecond * 1000 + t->wMilliseconds;
  *fileTime = ms * 10000;
  return true;
}

void GetSystemTime(SYSTEMTIME* out) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  FileTimeToSystemTime(static_cast<int64_t>(now.count()) * 10000 + 116444736000000000LL, out);
}

} // namespace Windows
