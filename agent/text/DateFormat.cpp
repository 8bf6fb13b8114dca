/*
 * Turns times held as milliseconds since 1970 into locale or fixed-form text and reads such text
 * back, passing through Windows file times and calendar fields. Formatting converts to a file
 * time, shifts it to local time unless the style is Universal, and gives the calendar fields and a
 * pattern to the system formatters. Parsing tries a list of patterns in order; each is cut into
 * tokens and literals and read against the text, and the fields go back through the zone shift. A
 * formatter keeps its patterns and its zone for writing after first use, while reading asks for
 * the zone on each call.
 */
#include "agent/text/DateFormat.h"

#include <unicode/uchar.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace Processor {

namespace {

constexpr int64_t kEpochFileTime = 116444736000000000LL;  // 1970-01-01 in 100-ns units since 1601
// 60 seconds of ten million 100-ns units; the zone structure gives its biases in minutes.
constexpr int64_t kMinute = 600000000LL;

// The values index kTokens, so both lists must keep the same order.
enum Token { YYYY, YY, Y, DDDD, DDD, DD, D, MMMM, MMM, MM, M, HH, H, hh, h, mm, ss, tt, kTokenCount };
// Longest forms first, so the longest form of a letter wins.
const char16_t* const kTokens[kTokenCount] = {u"yyyy", u"yy", u"y", u"dddd", u"ddd", u"dd", u"d", u"MMMM", u"MMM",
                                              u"MM",   u"M",  u"HH", u"H",   u"hh",   u"h",  u"mm", u"ss", u"tt"};

bool regionEquals(const String& text, int32_t at, const String& part) {
  const icu::UnicodeString& t = text;
  return text.length() - at >= part.length() && t.compare(at, part.length(), part) == 0;
}

struct Item {
  int32_t token = -1;  // -1: literal
  String literal;
};

// Neighbouring literal pieces, quoted or not, share one item: "ss 'UNC'" becomes the token ss and
// the literal " UNC". Characters that begin no token form are kept as literals.
std::vector<Item> splitPattern(const String& pattern) {
  std::vector<Item> items;
  auto literal = [&]() -> String& {
    if (items.empty() || items.back().token != -1) items.push_back(Item{});
    return items.back().literal;
  };
  int32_t n = pattern.length();
  for (int32_t i = 0; i < n;) {
    char16_t c = pattern.charAt(i);
    if (c == u'\'') {
      // A quoted run is copied without its quotes, and letters in it are not taken as tokens.
      // Without a closing quote j stops at n and the rest of the pattern is literal.
      int32_t j = i + 1;
      while (j < n && pattern.charAt(j) != u'\'') ++j;
      literal().append(pattern, i + 1, j - i - 1);
      i = j + 1;
      continue;
    }
    int32_t token = -1;
    // The first match ends the search, so table order decides: at "MMM" the form MMMM fails on
    // length and MMM is taken before MM is tried.
    for (int32_t t = 0; t < kTokenCount && token < 0; ++t) {
      String form(kTokens[t]);
      if (regionEquals(pattern, i, form)) token = t;
    }
    if (token < 0) {
      literal().append(c);
      ++i;
      continue;
    }
    items.push_back(Item{token, String()});
    i += static_cast<int32_t>(std::char_traits<char16_t>::length(kTokens[token]));
  }
  return items;
}

bool isDigit(char16_t c) { return Windows::IsCharAlphaNumericW(c) && !Windows::IsCharAlphaW(c); }

// The digit's value; native digits count by their own value.
int32_t digit(char16_t c) {
  int32_t v = u_charDigitValue(c);
  return v < 0 ? 0 : v;
}

String localeText(Windows::LCTYPE type) {
  char16_t buffer[100];
  // The returned count includes the terminator, hence n - 1. A failed call returns 0 and yields an
  // empty string.
  int n = Windows::GetLocaleInfoW(Windows::GetThreadLocale(), type, buffer, 100);
  return n > 0 ? String(buffer, n - 1) : String();
}

// Compares without case; true when the text continues with the name.
bool startsWithNoCase(const String& text, int32_t at, const String& name) {
  // An empty name has to fail: locale items such as a thirteenth month name can be empty and would
  // otherwise match at any position.
  if (name.isEmpty() || text.length() - at < name.length()) return false;
  return text.caseCompare(at, name.length(), name, U_FOLD_CASE_DEFAULT) == 0;
}

int64_t nowFileTime() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<int64_t>(ms.count()) * 10000 + kEpochFileTime;
}

// Packs the fields so that integer comparison follows calendar order: March 10 at 2 gives 3 *
// 65536 + 10 * 256 + 2 = 199170.
uint32_t ruleKey(int32_t month, int32_t day, int32_t hour) {
  return static_cast<uint32_t>(month) * 65536u + static_cast<uint32_t>(day) * 256u + static_cast<uint32_t>(hour);
}

// A zero month in a rule means the zone has no changeover.
bool hasDaylight(const Windows::TIME_ZONE_INFORMATION& z) {
  return z.StandardDate.wMonth != 0 && z.DaylightDate.wMonth != 0 && z.DaylightBias != 0;
}

// Whether a local time (by its year and key) lies in the daylight period.
bool inDaylight(const Windows::TIME_ZONE_INFORMATION& z, const Windows::SYSTEMTIME& t) {
  const Windows::SYSTEMTIME& s = z.DaylightDate;
  const Windows::SYSTEMTIME& e = z.StandardDate;
  uint32_t S = ruleKey(s.wMonth, transitionDay(s, t.wYear), s.wHour);
  uint32_t E = ruleKey(e.wMonth, transitionDay(e, t.wYear), e.wHour);
  uint32_t T = ruleKey(t.wMonth, t.wDay, t.wHour);
  // With the start earlier in the year the period is one stretch, start included and end excluded.
  // With the start later, say October to April, it wraps over New Year and covers both ends of the
  // year.
  if (E >= S) return S <= T && T < E;
  return T < E || T >= S;
}

bool msToFileTime(double ms, int64_t& ft) {
  // The lower bound is 1601-01-01, file time 0. The upper bound keeps the sum in range: 9e14 *
  // 10000 plus the epoch offset is about 9.12e18, under the int64_t limit of about 9.22e18.
  if (!std::isfinite(ms) || ms < -11644473600000.0 || ms > 900000000000000.0) return false;
  ft = static_cast<int64_t>(ms) * 10000 + kEpochFileTime;
  return true;
}

} // namespace

// Walks the month and keeps the last hit, so an occurrence beyond the month's end gives the last
// one. For Sundays in March 2024, which starts on a Friday, wDay 2 gives 10; in November 2024 wDay
// 5 finds four Sundays and gives 24. An invalid month gives 0.
int32_t transitionDay(const Windows::SYSTEMTIME& rule, int32_t year) {
  Windows::SYSTEMTIME first{};
  first.wYear = static_cast<uint16_t>(year);
  first.wMonth = rule.wMonth;
  first.wDay = 1;
  int64_t ft = 0;
  if (!Windows::SystemTimeToFileTime(&first, &ft)) return 0;
  // The round trip fills in wDayOfWeek, which SystemTimeToFileTime ignores on input.
  Windows::FileTimeToSystemTime(ft, &first);
  int32_t found = 0, count = 0;
  for (int32_t day = 1, weekday = first.wDayOfWeek; day <= 31; ++day, weekday = (weekday + 1) % 7) {
    Windows::SYSTEMTIME probe = first;
    probe.wDay = static_cast<uint16_t>(day);
    int64_t unused = 0;
    if (!Windows::SystemTimeToFileTime(&probe, &unused)) break;  // the month has ended
    if (weekday == rule.wDayOfWeek) {
      found = day;
      if (++count == rule.wDay) break;
    }
  }
  return found;
}

// Bias is UTC minus local time, so it is subtracted here. With Bias 300 and DaylightBias -60,
// 12:00 UTC becomes 07:00 and, inside the daylight period, 08:00.
int64_t utcToLocalFileTime(int64_t utc, const Windows::TIME_ZONE_INFORMATION& zone) {
  int64_t local = utc - zone.Bias * kMinute;
  if (hasDaylight(zone)) {
    Windows::SYSTEMTIME t;
    if (Windows::FileTimeToSystemTime(local, &t) && inDaylight(zone, t)) local -= zone.DaylightBias * kMinute;
  }
  return local;
}

// Adds the biases that utcToLocalFileTime subtracts, and tests for daylight with the local time as
// given. With a period ending at 02:00, a 01:30 that occurs twice that night counts as daylight
// time.
int64_t localToUtcFileTime(int64_t local, const Windows::TIME_ZONE_INFORMATION& zone) {
  int64_t utc = local + zone.Bias * kMinute;
  if (hasDaylight(zone)) {
    Windows::SYSTEMTIME t;
    if (Windows::FileTimeToSystemTime(local, &t) && inDaylight(zone, t)) utc += zone.DaylightBias * kMinute;
  }
  return utc;
}

// An empty pattern doubles as the not-yet-read mark, so a failed locale query is repeated at the
// next call, while a pattern once read stays even if the thread's locale changes.
const String& DateTimeWinBase::datePattern() {
  if (datePattern_.isEmpty()) {
    switch (style_) {
      case Short: datePattern_ = localeText(Windows::LOCALE_SSHORTDATE); break;
      case Medium: case Long: case Full: datePattern_ = localeText(Windows::LOCALE_SLONGDATE); break;
      case Universal: datePattern_ = String(u"yyyy-MM-dd"); break;
      default: break;  // locale item 0: no pattern
    }
  }
  return datePattern_;
}

const String& DateTimeWinBase::timePattern() {
  if (timePattern_.isEmpty())
    timePattern_ = style_ == Universal ? String(u"HH:mm:ss 'UNC'") : localeText(Windows::LOCALE_STIMEFORMAT);
  return timePattern_;
}

bool DateTimeWinBase::toCalendar(double milliseconds, Windows::SYSTEMTIME& out) const {
  int64_t ft = 0;
  if (!msToFileTime(milliseconds, ft)) return false;
  if (style_ != Universal) {
    if (!zoneKnown_) {
      Windows::GetTimeZoneInformation(&zone_);
      zoneKnown_ = true;
    }
    ft = utcToLocalFileTime(ft, zone_);
  }
  return Windows::FileTimeToSystemTime(ft, &out);
}

// Walks the pattern's items against the text, starting from today's date at midnight. Fields the
// text does not reach keep those defaults, so "12:30" read with "HH:mm:ss" is today at 12:30:00. A
// result of -1 lets parse() try its next pattern, while -2 ends the attempts. milliseconds is
// written only on success.
int32_t DateTimeWinBase::readPattern(const String& pattern, const String& text, double& milliseconds) const {
  std::vector<Item> items = splitPattern(pattern);
  Windows::TIME_ZONE_INFORMATION zone;
  bool universal = style_ == Universal;
  if (!universal) Windows::GetTimeZoneInformation(&zone);
  Windows::SYSTEMTIME t{};
  int64_t now = nowFileTime();
  // Local styles need today's local date, which near midnight can differ from the UTC date.
  Windows::FileTimeToSystemTime(universal ? now : utcToLocalFileTime(now, zone), &t);
  int32_t year = t.wYear, month = t.wMonth, day = t.wDay, hour = 0, minute = 0, second = 0;
  int32_t designator = 0;  // 1 AM, 2 PM

  int32_t pos = 0, n = text.length();
  while (pos < n && !Windows::IsCharAlphaNumericW(text.charAt(pos))) ++pos;

  // Fixed-width digits: too short -> shortResult, not digits -> -1.
  auto fixedDigits = [&](int32_t width, int32_t shortResult, int32_t& value) -> int32_t {
    if (n - pos < width) return shortResult;
    value = 0;
    for (int32_t k = 0; k < width; ++k) {
      if (!isDigit(text.charAt(pos + k))) return -1;
      value = value * 10 + digit(text.charAt(pos + k));
    }
    pos += width;
    return 0;
  };
  // One or two digits; with zeroAlone a leading "0" is taken by itself.
  auto shortDigits = [&](bool zeroAlone, int32_t& value) -> int32_t {
    // Relies on pos < n, which the loop below tests before each item.
    if (!isDigit(text.charAt(pos))) return -1;
    value = digit(text.charAt(pos++));
    if (zeroAlone && value == 0) return 0;
    if (pos < n && isDigit(text.charAt(pos))) value = value * 10 + digit(text.charAt(pos++));
    return 0;
  };
  // The window runs from 1930 to 2029: 29 gives 2029 and 30 gives 1930.
  auto twoDigitYear = [](int32_t v) { return v < 30 ? 2000 + v : 1900 + v; };

  for (const Item& item : items) {
    // Text that ends early is accepted, so the pattern ending in " 'UNC'" also reads a time
    // without that suffix.
    if (pos >= n) break;
    int32_t r = 0, v = 0;
    switch (item.token) {
      case -1:
        if (!regionEquals(text, pos, item.literal)) return -1;
        pos += item.literal.length();
        break;
      case YYYY:
        if ((r = fixedDigits(4, -2, v)) != 0) return r;
        year = v;
        break;
      case YY:
        if ((r = fixedDigits(2, -2, v)) != 0) return r;
        year = twoDigitYear(v);
        break;
      case Y:
        if ((r = shortDigits(true, v)) != 0) return r;
        year = twoDigitYear(v);
        break;
      case DD: case MM:
        if ((r = fixedDigits(2, -1, v)) != 0) return r;
        // Month 13 gets past this bound but is refused with the same -2 by the range check after
        // the loop.
        if (v > (item.token == DD ? 31 : 13)) return -2;
        (item.token == DD ? day : month) = v;
        break;
      case D: case M:
        if ((r = shortDigits(true, v)) != 0) return r;
        if (v > (item.token == D ? 31 : 13)) return -2;
        (item.token == D ? day : month) = v;
        break;
      case HH: case H: case hh: case h:
        // The four hour forms are read alike. The 12-hour clock is settled after the loop, since
        // the designator may stand before or after the hour.
        if ((r = shortDigits(false, v)) != 0) return r;
        if (v > 23) return -2;
        hour = v;
        break;
      case mm:
        if ((r = shortDigits(false, v)) != 0) return r;
        if (v > 59) return -2;
        minute = v;
        break;
      case ss:
        if ((r = shortDigits(false, v)) != 0) return r;
        if (v > 59) return -2;
        second = v;
        break;
      case DDDD: case DDD: {
        // The weekday name is consumed but not compared with the date.
        Windows::LCTYPE first = item.token == DDDD ? Windows::LOCALE_SDAYNAME1 : Windows::LOCALE_SABBREVDAYNAME1;
        bool found = false;
        for (Windows::LCTYPE k = 0; k < 7 && !found; ++k) {
          String name = localeText(first + k);
          if (startsWithNoCase(text, pos, name)) {
            pos += name.length();
            found = true;
          }
        }
        if (!found) return -1;
        break;
      }
      case MMMM: case MMM: {
        std::vector<String> names;
        if (item.token == MMMM) {
          // Formatting a day together with the month gives the inflected name some languages use
          // inside dates. The buffer holds two day digits, the name and the terminator:
          // "01January" returns 10, so the name is 7 units from offset 2. Month 13 is no valid
          // date and leaves an empty entry, which keeps this run 13 long.
          for (int32_t m = 1; m <= 13; ++m) {
            Windows::SYSTEMTIME first{};
            first.wYear = 2006;
            first.wMonth = static_cast<uint16_t>(m);
            first.wDay = 1;
            char16_t buffer[100];
            int got = Windows::GetDateFormatW(Windows::GetThreadLocale(), 0, &first, u"ddMMMM", buffer, 100);
            names.push_back(got > 3 ? String(buffer + 2, got - 3) : String());
          }
          for (Windows::LCTYPE k = 0; k < 12; ++k) names.push_back(localeText(Windows::LOCALE_SMONTHNAME1 + k));
          names.push_back(localeText(Windows::LOCALE_SMONTHNAME13));
        } else {
          for (Windows::LCTYPE k = 0; k < 12; ++k) names.push_back(localeText(Windows::LOCALE_SABBREVMONTHNAME1 + k));
          names.push_back(localeText(Windows::LOCALE_SABBREVMONTHNAME13));
        }
        bool found = false;
        for (size_t k = 0; k < names.size() && !found; ++k) {
          if (startsWithNoCase(text, pos, names[k])) {
            pos += names[k].length();
            // Names come in runs of 13, so index 4 and index 17 both give month 5.
            month = static_cast<int32_t>(k % 13) + 1;
            found = true;
          }
        }
        if (!found) return -1;
        break;
      }
      case tt: {
        String am = localeText(Windows::LOCALE_S1159), pm = localeText(Windows::LOCALE_S2359);
        if (am.isEmpty()) am = String(u"AM");
        if (pm.isEmpty()) pm = String(u"PM");
        if (startsWithNoCase(text, pos, am)) {
          designator = 1;
          pos += am.length();
        } else if (startsWithNoCase(text, pos, pm)) {
          designator = 2;
          pos += pm.length();
        } else {
          return -1;
        }
        break;
      }
      default: break;
    }
  }

  if (designator) {
    // A designator needs an hour from 1 to 12: 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes
    // 13.
    if (hour == 0 || hour > 12) return -2;
    if (designator == 1 && hour == 12) hour = 0;
    if (designator == 2 && hour < 12) hour += 12;
  }
  Windows::SYSTEMTIME fields{};
  // The day is not checked here; SystemTimeToFileTime refuses one the month lacks, such as April
  // 31 or day 0.
  if (year < 1601 || year > 30827 || month < 1 || month > 12) return -2;
  fields.wYear = static_cast<uint16_t>(year);
  fields.wMonth = static_cast<uint16_t>(month);
  fields.wDay = static_cast<uint16_t>(day);
  fields.wHour = static_cast<uint16_t>(hour);
  fields.wMinute = static_cast<uint16_t>(minute);
  fields.wSecond = static_cast<uint16_t>(second);
  int64_t ft = 0;
  if (!Windows::SystemTimeToFileTime(&fields, &ft)) return -2;
  if (!universal) ft = localToUtcFileTime(ft, zone);
  // The fields are whole seconds and the zone shift whole minutes, so this division loses nothing.
  milliseconds = static_cast<double>((ft - kEpochFileTime) / 10000);
  return 0;
}

int32_t DateFormatWin::formatDate(String& out, const Windows::SYSTEMTIME& t) {
  const String& pattern = datePattern();
  if (pattern.isEmpty()) return 0;
  char16_t buffer[100];
  String picture(pattern);
  // A result too long for the buffer makes the call return 0, and out then stays as it was. On
  // success n includes the terminator.
  int n = Windows::GetDateFormatW(Windows::GetThreadLocale(), 0, &t, picture.terminatedBuffer(), buffer, 100);
  if (n <= 0) return 0;
  out.setTo(buffer, n - 1);
  return out.length();
}

int32_t DateFormatWin::formatTime(String& out, const Windows::SYSTEMTIME& t) {
  const String& pattern = timePattern();
  if (pattern.isEmpty()) return 0;
  char16_t buffer[100];
  String picture(pattern);
  int n = Windows::GetTimeFormatW(Windows::GetThreadLocale(), 0, &t, picture.terminatedBuffer(), buffer, 100);
  if (n <= 0) return 0;
  out.setTo(buffer, n - 1);
  return out.length();
}

int32_t DateFormatWin::format(String& out, double milliseconds) {
  Windows::SYSTEMTIME t;
  // A value the calendar cannot hold gives no text.
  if (!toCalendar(milliseconds, t)) return 0;
  if (part_ == DateOnly) return formatDate(out, t);
  if (part_ == TimeOnly) return formatTime(out, t);
  String date, time;
  if (formatDate(date, t) == 0) return 0;
  // out is set before the time is formatted, so callers must go by the returned 0, not by out,
  // when the time fails.
  out = date;
  if (formatTime(time, t) == 0) return 0;
  out.append(u' ').append(time);
  return out.length();
}

// In the universal form "2024-05-01T12:00:00" fails the first two patterns at the literal blank
// and is read by the third.
int32_t DateFormatWin::parse(const String& text, double& milliseconds) {
  std::vector<String> patterns;
  if (part_ == DateOnly) {
    patterns.push_back(datePattern());
  } else if (part_ == DateAndTime && style_ != Universal) {
    patterns.push_back(datePattern() + String(u" ") + timePattern());
  } else if (part_ == DateAndTime) {
    for (const char16_t* p : {u"yyyy-MM-dd HH:mm:ss 'UNC'", u"yyyy-MM-dd HH:mm:ss", u"yyyy-MM-dd'T'HH:mm:ss",
                              u"HH:mm:ss", u"HH:mm:ss tt", u"HH:mm tt"})
      patterns.push_back(String(p));
  } else {
    // Forms with a designator go first because readPattern does not object to text left over: a
    // plain HH:mm:ss would take "1:30:00 PM" as 01:30:00.
    for (const char16_t* p : {u"HH:mm:ss tt", u"HH:mm tt", u"HH tt"}) patterns.push_back(String(p));
    patterns.push_back(style_ == Universal ? String(u"HH:mm:ss") : timePattern());
  }
  for (const String& pattern : patterns) {
    double value = 0;
    int32_t r = readPattern(pattern, text, value);
    if (r == 0) {
      milliseconds = value;
      return 0;
    }
    // The shape fitted but a value was impossible, such as hour 24, so no later pattern may
    // reinterpret the text.
    if (r == -2) return -1;
  }
  return -1;
}

// Returns the full length even when fewer units were copied, so a result above capacity tells the
// caller the text was cut.
int32_t DateFormatWin::formatTo(char16_t* destination, int32_t capacity, double milliseconds) {
  String text;
  int32_t n = format(text, milliseconds);
  if (n != 0 && destination) static_cast<icu::UnicodeString&>(text).extract(0, n < capacity ? n : capacity, destination);
  return n;
}

int32_t DateFormatWin::parseSeconds(const String& text, int64_t& seconds) {
  double ms = 0;
  int32_t r = parse(text, ms);
  if (r == 0) seconds = static_cast<int64_t>(ms / 1000);
  return r;
}

// The style is not checked; a number outside the enumeration leaves the date pattern empty, and
// formatting then returns 0.
DateFormatPtr createDateTimeFormat(int32_t style) {
  return std::make_unique<DateFormatWin>(style, DateTimeWinBase::DateAndTime);
}
DateFormatPtr createDateFormat(int32_t style) {
  return std::make_unique<DateFormatWin>(style, DateTimeWinBase::DateOnly);
}
DateFormatPtr createTimeFormat(int32_t style) {
  return std::make_unique<DateFormatWin>(style, DateTimeWinBase::TimeOnly);
}

} // namespace Processor
