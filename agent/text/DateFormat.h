#pragma once
// Dates: milliseconds since 1970-01-01 00:00 UTC as a double, written and
// read with the user's locale patterns in local time, or in a fixed UTC form.
#include "agent/core/String.h"
#include "agent/text/WinLocale.h"

#include <cstdint>
#include <memory>

namespace Processor {

class DateFormat {
public:
  virtual ~DateFormat() = default;
  // The length of the text written, 0 on failure.
  virtual int32_t format(String& out, double milliseconds) = 0;
  // 0 on success, -1 on failure (the value is then unchanged).
  virtual int32_t parse(const String& text, double& milliseconds) = 0;
};

using DateFormatPtr = std::unique_ptr<DateFormat>;

// Patterns from the locale and the conversions between UTC and local time.
class DateTimeWinBase {
public:
  enum Style : int32_t { Short = 0, Medium = 1, Long = 2, Full = 3, Universal = 4 };
  enum Part : int32_t { DateOnly = 0, DateAndTime = 1, TimeOnly = 2 };

  DateTimeWinBase(int32_t style, int32_t part) : style_(style), part_(part) {}

  const String& datePattern();
  // The pattern for writing (the universal one ends in " 'UNC'").
  const String& timePattern();

  // UTC file time to the calendar time this style shows; false when the
  // calendar cannot hold it.
  bool toCalendar(double milliseconds, Windows::SYSTEMTIME& out) const;
  // 0, -1 (the text does not fit) or -2 (a field is out of range).
  int32_t readPattern(const String& pattern, const String& text, double& milliseconds) const;

protected:
  int32_t style_;
  String datePattern_;
  String timePattern_;
  // The local zone, read on first use and kept: one formatter reused for a
  // whole log does not ask the system once per time.
  mutable bool zoneKnown_ = false;
  mutable Windows::TIME_ZONE_INFORMATION zone_{};
  int32_t part_;
};

class DateFormatWin : public DateFormat, public DateTimeWinBase {
public:
  DateFormatWin(int32_t style, int32_t part) : DateTimeWinBase(style, part) {}
  int32_t format(String& out, double milliseconds) override;
  int32_t parse(const String& text, double& milliseconds) override;
  // Copies min(length, capacity) units; no terminator.
  int32_t formatTo(char16_t* destination, int32_t capacity, double milliseconds);
  int32_t parseSeconds(const String& text, int64_t& seconds);

private:
  int32_t formatDate(String& out, const Windows::SYSTEMTIME& t);
  int32_t formatTime(String& out, const Windows::SYSTEMTIME& t);
};

DateFormatPtr createDateTimeFormat(int32_t style);
DateFormatPtr createDateFormat(int32_t style);
DateFormatPtr createTimeFormat(int32_t style);

// Local time of a UTC file time by the zone's rules, and back.
int64_t utcToLocalFileTime(int64_t utc, const Windows::TIME_ZONE_INFORMATION& zone);
int64_t localToUtcFileTime(int64_t local, const Windows::TIME_ZONE_INFORMATION& zone);
// The day of the month on which a zone's annual rule falls in a year.
int32_t transitionDay(const Windows::SYSTEMTIME& rule, int32_t year);

} // namespace Processor
