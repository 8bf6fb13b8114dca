/*
 * Checks how dates and times are written and read: the fixed UTC form, the patterns of several
 * locales, and the time zone rules behind local times. Expected moments are milliseconds since
 * 1970 in UTC, built by utcMs() without using the zone under test. Most tests open a LocaleScope
 * first, since locale and zone decide both the patterns and the conversion. Parsing is checked
 * from the single pattern reader up to whole format objects, and the zone arithmetic is also
 * tested directly with rules filled in by hand.
 */
#include "agent/text/DateFormat.h"

#include "FormatTestSupport.h"

#include <chrono>
#include <cmath>
#include <ctime>

using Processor::DateFormatWin;
using Processor::DateTimeWinBase;
using Processor::String;
using fmttest::LocaleScope;

namespace {

// Takes the calendar fields as UTC through timegm, so the result does not depend on the zone a
// LocaleScope sets. Months count from 1 here and from 0 in struct tm, whose years count from 1900.
double utcMs(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(timegm(&tm)) * 1000.0;
}

// In the calls below, part 0 gives the date, 1 the date and time, and 2 the time alone.
String formatWith(int32_t style, int32_t part, double ms) {
  DateFormatWin f(style, part);
  String out;
  f.format(out, ms);
  return out;
}

TEST(UniversalDates, WriteAndReadTheFixedUtcForm) {
  LocaleScope scope("en_US", "Europe/Berlin");  // the zone must not matter
  EXPECT_EQ(formatWith(4, 1, 0), String(u"1970-01-01 00:00:00 UNC"));
  // This moment lies half an hour after Berlin went over to daylight time, when local clocks read
  // 03:30. A conversion to local time would show up at once.
  EXPECT_EQ(formatWith(4, 0, utcMs(2024, 3, 31, 1, 30)), String(u"2024-03-31"));
  EXPECT_EQ(formatWith(4, 2, utcMs(2024, 3, 31, 1, 30)), String(u"01:30:00 UNC"));

  auto f = Processor::createDateTimeFormat(4);
  struct Case {
    const char16_t* text;
    double expected;
  } const cases[] = {
      {u"2024-05-01 10:20:30 UNC", utcMs(2024, 5, 1, 10, 20, 30)},
      {u"2024-05-01 10:20:30", utcMs(2024, 5, 1, 10, 20, 30)},
      {u"2024-05-01T10:20:30", utcMs(2024, 5, 1, 10, 20, 30)},
      {u"  2024-02-29 23:59:59", utcMs(2024, 2, 29, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    double ms = -1;
    EXPECT_EQ(f->parse(String(c.text), ms), 0) << String(c.text).toUtf8();
    EXPECT_EQ(ms, c.expected) << String(c.text).toUtf8();
  }
  double ms = 0;
  ASSERT_EQ(f->parse(String(u"10:20:30"), ms), 0);
  // A text with only a time is placed on the current UTC day. Dividing by the 86400000
  // milliseconds of a day and rounding down gives that day's midnight.
  double today = std::floor(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() / 86400000.0) * 86400000.0;
  EXPECT_EQ(ms, today + (10 * 3600 + 20 * 60 + 30) * 1000.0);

  // The value 123 marks the variable, to show that a failed parse leaves the caller's result
  // alone.
  ms = 123;
  EXPECT_EQ(f->parse(String(u"2023-02-29 10:00:00"), ms), -1);  // no such day
  EXPECT_EQ(f->parse(String(u"2024-13-01 10:00:00"), ms), -1);
  EXPECT_EQ(f->parse(String(u"tomorrow"), ms), -1);
  EXPECT_EQ(ms, 123);

  DateFormatWin seconds(4, 1);
  int64_t s = -1;
  // This form of the parse returns whole seconds rather than milliseconds: one minute and 30
  // seconds give 90.
  EXPECT_EQ(seconds.parseSeconds(String(u"1970-01-01 00:01:30 UNC"), s), 0);
  EXPECT_EQ(s, 90);
}

TEST(UniversalDates, ValuesOutsideTheCalendarGiveNoText) {
  DateFormatWin f(4, 1);
  String out(u"kept");
  // A moment of -1e15 milliseconds lies more than 31,000 years before 1970. Such values return 0
  // and leave the output text as it was.
  EXPECT_EQ(f.format(out, -1e15), 0);
  EXPECT_EQ(f.format(out, 1e300), 0);
  EXPECT_EQ(out, String(u"kept"));
  char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
  // The return value is the length of the full text, 23 characters, though only the first four fit
  // in the buffer. A caller can compare it with the capacity to notice the cut.
  EXPECT_EQ(f.formatTo(buffer, 4, 0), 23);
  EXPECT_EQ(String(buffer, 4), String(u"1970"));
}

TEST(TimeParsing, DesignatorsAndHourLimits) {
  LocaleScope scope("en_US", "UTC");
  auto f = Processor::createTimeFormat(0);
  double today = std::floor(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() / 86400000.0) * 86400000.0;
  // With a designator the hour must lie between 1 and 12: 12 AM is hour 0, 12:15 PM stays 12.25,
  // and both 13:00 PM and 0:10 AM are refused. Without one, 14 is accepted and 24 is not.
  struct Case {
    const char16_t* text;
    int32_t result;
    double hours;
  } const cases[] = {
      {u"1:30 PM", 0, 13.5}, {u"1:30 pm", 0, 13.5},  {u"12:00 AM", 0, 0},  {u"12:15 PM", 0, 12.25},
      {u"11 AM", 0, 11},     {u"13:00 PM", -1, 0},   {u"0:10 AM", -1, 0},  {u"14:05:00", 0, 14 + 5 / 60.0},
      {u"24:00:00", -1, 0},
  };
  for (const Case& c : cases) {
    double ms = -7;
    EXPECT_EQ(f->parse(String(c.text), ms), c.result) << String(c.text).toUtf8();
    if (c.result == 0) {
      EXPECT_EQ(ms, today + c.hours * 3600000.0) << String(c.text).toUtf8();
    }
  }
}

TEST(PatternReader, FieldsLiteralsAndRanges) {
  LocaleScope scope("de_DE.UTF-8", "UTC");
  DateTimeWinBase reader(0, 0);
  EXPECT_EQ(reader.datePattern(), String(u"dd.MM.yyyy"));
  // The reader returns 0 on success, -1 when the text does not match the pattern, and -2 when a
  // field matches but its value is impossible, such as 31 February. dd needs two digits, d accepts
  // one. Two-digit years are placed in a century: 24 becomes 2024 and 95 becomes 1995. MMMM wants
  // the full month name, so "Mär" fails.
  struct Case {
    const char16_t* pattern;
    const char16_t* text;
    int32_t result;
    double expected;
  } const cases[] = {
      {u"dd.MM.yyyy", u"31.01.2024", 0, utcMs(2024, 1, 31)},
      {u"dd.MM.yyyy", u"32.01.2024", -2, 0},
      {u"dd.MM.yyyy", u"31.02.2024", -2, 0},
      {u"dd.MM.yyyy", u"1.01.2024", -1, 0},
      {u"dd.MM.yyyy", u"31.01.24", -2, 0},
      {u"d.M.yyyy", u"5.3.2024", 0, utcMs(2024, 3, 5)},
      {u"yyyy'x'MM'-'dd", u"2024x05-07", 0, utcMs(2024, 5, 7)},
      {u"yyyy'x'MM'-'dd", u"2024y05-07", -1, 0},
      {u"dd.MM.yy", u"07.05.24", 0, utcMs(2024, 5, 7)},
      {u"dd.MM.yy", u"07.05.95", 0, utcMs(1995, 5, 7)},
      {u"dddd, d. MMMM yyyy", u"Dienstag, 5. März 2024", 0, utcMs(2024, 3, 5)},
      {u"ddd d MMM yyyy", u"Di. 5 Dez 2024", 0, utcMs(2024, 12, 5)},
      {u"d MMMM yyyy", u"5 Märchen 2024", -1, 0},
      {u"d MMMM yyyy", u"5 Mär 2024", -1, 0},
  };
  for (const Case& c : cases) {
    double ms = -1;
    EXPECT_EQ(reader.readPattern(String(c.pattern), String(c.text), ms), c.result) << String(c.text).toUtf8();
    if (c.result == 0) {
      EXPECT_EQ(ms, c.expected) << String(c.text).toUtf8();
    }
  }
  // A field out of range stops the parse: no further pattern is tried.
  auto date = Processor::createDateFormat(0);
  double ms = 5;
  // readPattern reports -2 for this text, but parse passes it on to its caller as -1.
  EXPECT_EQ(date->parse(String(u"32.01.2024"), ms), -1);
  EXPECT_EQ(date->parse(String(u"31.01.2024"), ms), 0);
  EXPECT_EQ(ms, utcMs(2024, 1, 31));
}

TEST(PatternReader, GenitiveAndNominativeMonthNames) {
  LocaleScope scope("ru_RU.UTF-8", "UTC");
  DateTimeWinBase reader(0, 0);
  double ms = 0;
  // Russian writes the month in the genitive after a day number and in the nominative when it
  // stands alone. Both spellings must lead to the same date.
  EXPECT_EQ(reader.readPattern(String(u"d MMMM yyyy"), String(u"5 марта 2024"), ms), 0);
  EXPECT_EQ(ms, utcMs(2024, 3, 5));
  EXPECT_EQ(reader.readPattern(String(u"d MMMM yyyy"), String(u"5 Март 2024"), ms), 0);
  EXPECT_EQ(ms, utcMs(2024, 3, 5));
}

TEST(LocaleDates, EnglishPicturesAndRoundTrip) {
  LocaleScope scope("en_US.UTF-8", "UTC");
  double t = utcMs(2024, 3, 5, 14, 7, 9);
  EXPECT_EQ(formatWith(0, 1, t), String(u"3/5/2024 2:07:09 PM"));
  EXPECT_EQ(formatWith(3, 0, t), String(u"Tuesday, March 5, 2024"));
  EXPECT_EQ(formatWith(1, 0, t), formatWith(2, 0, t));
  EXPECT_EQ(formatWith(7, 0, t), String());  // an unknown style has no date pattern
  // The moment has no fraction of a second, so text that shows seconds can be read back to exactly
  // the same value.
  for (int32_t style : {0, 1, 2, 3}) {
    auto f = Processor::createDateTimeFormat(style);
    String text;
    ASSERT_GT(f->format(text, t), 0);
    double back = 0;
    EXPECT_EQ(f->parse(text, back), 0) << text.toUtf8();
    EXPECT_EQ(back, t) << text.toUtf8();
  }
}

struct ZoneCase {
  const char* zone;
  double utc;
  const char16_t* local;
};

TEST(LocalDates, DaylightSavingAcrossTheChange) {
  // The rows stand a day or more away from the clock change, where each local time means exactly
  // one moment, so parsing can return the original UTC value. In Berlin, noon UTC reads 13:00 on
  // 30 March and 14:00 on 1 April. Sydney has its daylight time in January, and Tokyo has none.
  const ZoneCase cases[] = {
      {"Europe/Berlin", utcMs(2024, 3, 30, 12), u"30.03.2024 13:00:00"},
      {"Europe/Berlin", utcMs(2024, 4, 1, 12), u"01.04.2024 14:00:00"},
      {"Europe/Berlin", utcMs(2024, 10, 26, 12), u"26.10.2024 14:00:00"},
      {"Europe/Berlin", utcMs(2024, 10, 28, 12), u"28.10.2024 13:00:00"},
      {"America/New_York", utcMs(2024, 3, 9, 12), u"09.03.2024 07:00:00"},
      {"America/New_York", utcMs(2024, 3, 11, 12), u"11.03.2024 08:00:00"},
      {"America/New_York", utcMs(2024, 11, 2, 12), u"02.11.2024 08:00:00"},
      {"America/New_York", utcMs(2024, 11, 4, 12), u"04.11.2024 07:00:00"},
      {"Australia/Sydney", utcMs(2024, 1, 15, 0), u"15.01.2024 11:00:00"},
      {"Australia/Sydney", utcMs(2024, 7, 15, 0), u"15.07.2024 10:00:00"},
      {"Asia/Tokyo", utcMs(2024, 7, 15, 0), u"15.07.2024 09:00:00"},
  };
  for (const ZoneCase& c : cases) {
    // The scope is opened for each row and covers both formatting and parsing, so both directions
    // use that row's zone.
    LocaleScope scope("de_DE", c.zone);
    auto f = Processor::createDateTimeFormat(0);
    String text;
    f->format(text, c.utc);
    EXPECT_EQ(text, String(c.local)) << c.zone;
    double back = 0;
    EXPECT_EQ(f->parse(String(c.local), back), 0) << c.zone;
    EXPECT_EQ(back, c.utc) << c.zone;
  }
}

TEST(TimeZones, RulesOfTheZone) {
  {
    LocaleScope scope("en_US", "Europe/Berlin");
    Windows::TIME_ZONE_INFORMATION z;
    Windows::GetTimeZoneInformation(&z);
    // Bias is the number of minutes to add to local time to get UTC, so a zone east of Greenwich
    // has a negative one. Berlin's -60 means UTC+1, and DaylightBias adds another -60 in summer.
    EXPECT_EQ(z.Bias, -60);
    EXPECT_EQ(z.DaylightBias, -60);
    EXPECT_EQ(z.DaylightDate.wMonth, 3);
    // A wDay of 5 means the last such weekday of the month, not the fifth day. wHour is the local
    // clock time just before the change, hence 2 in March and 3 in October.
    EXPECT_EQ(z.DaylightDate.wDay, 5);
    EXPECT_EQ(z.DaylightDate.wDayOfWeek, 0);
    EXPECT_EQ(z.DaylightDate.wHour, 2);
    EXPECT_EQ(z.StandardDate.wMonth, 10);
    EXPECT_EQ(z.StandardDate.wDay, 5);
    EXPECT_EQ(z.StandardDate.wHour, 3);
  }
  {
    // The leading colon is a form the TZ variable allows, and it must not hide the zone name.
    LocaleScope scope("en_US", ":America/New_York");
    Windows::TIME_ZONE_INFORMATION z;
    Windows::GetTimeZoneInformation(&z);
    EXPECT_EQ(z.Bias, 300);
    EXPECT_EQ(z.DaylightDate.wMonth, 3);
    EXPECT_EQ(z.DaylightDate.wDay, 2);
    EXPECT_EQ(z.StandardDate.wMonth, 11);
    EXPECT_EQ(z.StandardDate.wDay, 1);
    EXPECT_EQ(z.StandardDate.wHour, 2);
  }
  {
    LocaleScope scope("en_US", "Asia/Tokyo");
    Windows::TIME_ZONE_INFORMATION z;
    Windows::GetTimeZoneInformation(&z);
    EXPECT_EQ(z.Bias, -540);
    // Month 0 marks a zone without daylight time.
    EXPECT_EQ(z.DaylightDate.wMonth, 0);
  }
}

TEST(TimeZones, TransitionDays) {
  // Builds a yearly rule: the nth given weekday of a month, with Sunday as 0.
  auto rule = [](uint16_t month, uint16_t weekday, uint16_t n) {
    Windows::SYSTEMTIME r{};
    r.wMonth = month;
    r.wDayOfWeek = weekday;
    r.wDay = n;
    return r;
  };
  // March 2024 has Sundays on the 3rd, 10th, 17th, 24th and 31st, so n = 5 gives 31 and n = 2
  // gives 10.
  EXPECT_EQ(Processor::transitionDay(rule(3, 0, 5), 2024), 31);  // last Sunday
  EXPECT_EQ(Processor::transitionDay(rule(3, 0, 2), 2024), 10);
  EXPECT_EQ(Processor::transitionDay(rule(11, 0, 1), 2024), 3);
  EXPECT_EQ(Processor::transitionDay(rule(2, 4, 5), 2024), 29);  // a fifth Thursday
  EXPECT_EQ(Processor::transitionDay(rule(2, 4, 5), 2023), 23);  // none: the last one
}

TEST(TimeZones, SouthernRuleWrapsTheYear) {
  Windows::TIME_ZONE_INFORMATION z;
  // Standard time is UTC+10 and daylight time UTC+11. Daylight time starts in October and ends in
  // April, so the period runs across New Year and a plain test for start <= now < end would fail.
  z.Bias = -600;
  z.DaylightBias = -60;
  z.DaylightDate.wMonth = 10;  // first Sunday of October, 2:00
  z.DaylightDate.wDay = 1;
  z.DaylightDate.wHour = 2;
  z.StandardDate.wMonth = 4;  // first Sunday of April, 3:00
  z.StandardDate.wDay = 1;
  z.StandardDate.wHour = 3;
  auto local = [&](int y, int m, int d, int h) {
    // File times count steps of 100 nanoseconds from 1601, so milliseconds are multiplied by 10000
    // and shifted by the distance between 1601 and 1970. The return line reverses both steps.
    int64_t ft = static_cast<int64_t>(utcMs(y, m, d, h)) * 10000 + 116444736000000000LL;
    return (Processor::utcToLocalFileTime(ft, z) - 116444736000000000LL) / 10000;
  };
  EXPECT_EQ(local(2024, 1, 15, 0), static_cast<int64_t>(utcMs(2024, 1, 15, 11)));
  EXPECT_EQ(local(2024, 7, 15, 0), static_cast<int64_t>(utcMs(2024, 7, 15, 10)));
  EXPECT_EQ(local(2024, 12, 31, 0), static_cast<int64_t>(utcMs(2024, 12, 31, 11)));
}

} // namespace
