#pragma once
// The Windows locale, date, time, number and time-zone functions the formats
// call, answered from ICU's data for the user's locale and time zone.
// The user's locale is LC_ALL, else LANG ("de_DE.UTF-8" -> de_DE; C, POSIX or
// unset -> en_US); the time zone is TZ, else the host's. Both are read on
// every call, so a changed environment takes effect at once. Every locale
// identifier means the user's locale.
#include <cstdint>
#include <string>

namespace Windows {

using LCID = uint32_t;
using LANGID = uint16_t;
using LCTYPE = uint32_t;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

inline constexpr LCTYPE LOCALE_SDECIMAL = 0x0E;
inline constexpr LCTYPE LOCALE_STHOUSAND = 0x0F;
inline constexpr LCTYPE LOCALE_SGROUPING = 0x10;
inline constexpr LCTYPE LOCALE_IDIGITS = 0x11;
inline constexpr LCTYPE LOCALE_ILZERO = 0x12;
inline constexpr LCTYPE LOCALE_SNATIVEDIGITS = 0x13;
inline constexpr LCTYPE LOCALE_SSHORTDATE = 0x1F;
inline constexpr LCTYPE LOCALE_SLONGDATE = 0x20;
inline constexpr LCTYPE LOCALE_S1159 = 0x28;
inline constexpr LCTYPE LOCALE_S2359 = 0x29;
inline constexpr LCTYPE LOCALE_SDAYNAME1 = 0x2A;        // Monday .. 0x30 Sunday
inline constexpr LCTYPE LOCALE_SABBREVDAYNAME1 = 0x31;  // .. 0x37
inline constexpr LCTYPE LOCALE_SMONTHNAME1 = 0x38;      // .. 0x43
inline constexpr LCTYPE LOCALE_SABBREVMONTHNAME1 = 0x44; // .. 0x4F
inline constexpr LCTYPE LOCALE_SPOSITIVESIGN = 0x50;
inline constexpr LCTYPE LOCALE_SNEGATIVESIGN = 0x51;
inline constexpr LCTYPE LOCALE_STIMEFORMAT = 0x1003;
inline constexpr LCTYPE LOCALE_SMONTHNAME13 = 0x100E;
inline constexpr LCTYPE LOCALE_SABBREVMONTHNAME13 = 0x100F;
inline constexpr LCTYPE LOCALE_INEGNUMBER = 0x1010;

struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;  // 0 Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// A transition date with wYear 0 is an annual rule: month, weekday,
// occurrence (1-5, 5 the last) in wDay, and the local time of day.
struct TIME_ZONE_INFORMATION {
  int32_t Bias = 0;  // minutes, UTC = local + bias
  char16_t StandardName[32] = {};
  SYSTEMTIME StandardDate;
  int32_t StandardBias = 0;
  char16_t DaylightName[32] = {};
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias = 0;
};

inline constexpr uint32_t TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr uint32_t TIME_ZONE_ID_STANDARD = 1;
inline constexpr uint32_t TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr uint32_t TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

struct NUMBERFMTW {
  uint32_t NumDigits = 0;
  uint32_t LeadingZero = 0;
  uint32_t Grouping = 0;  // 3, 32 (3 then 2s) or any single digit
  const char16_t* lpDecimalSep = nullptr;
  const char16_t* lpThousandSep = nullptr;
  uint32_t NegativeOrder = 0;  // 0 (1.1), 1 -1.1, 2 - 1.1, 3 1.1-, 4 1.1 -
};

// The buffer size in units (terminator included) with size 0; else the
// units written (terminator included), 0 with ERROR_INSUFFICIENT_BUFFER or
// ERROR_INVALID_PARAMETER as the last error.
int GetLocaleInfoW(LCID locale, LCTYPE type, char16_t* data, int size);
// Pictures of Windows: d dd ddd dddd, M MM MMM MMMM, y yy yyyy, gg, 'quoted'.
int GetDateFormatW(LCID locale, uint32_t flags, const SYSTEMTIME* date, const char16_t* picture, char16_t* out,
                   int size);
// Pictures: h hh H HH m mm s ss t tt, 'quoted'.
int GetTimeFormatW(LCID locale, uint32_t flags, const SYSTEMTIME* time, const char16_t* picture, char16_t* out,
                   int size);
// `value`: an optional "-", digits, optionally "." and digits.
int GetNumberFormatW(LCID locale, uint32_t flags, const char16_t* value, const NUMBERFMTW* format, char16_t* out,
                     int size);
uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* zone);
LCID GetThreadLocale();
LANGID GetUserDefaultLangID();
bool IsCharAlphaNumericW(char16_t c);
bool IsCharAlphaW(char16_t c);

// File times: 100-ns units since 1601-01-01 00:00 UTC.
bool FileTimeToSystemTime(int64_t fileTime, SYSTEMTIME* out);
bool SystemTimeToFileTime(const SYSTEMTIME* time, int64_t* fileTime);
void GetSystemTime(SYSTEMTIME* out);

// The ICU name of the user's locale ("de_DE").
std::string userLocaleName();
// The time zone identifier in use ("Europe/Berlin").
std::string timeZoneName();

} // namespace Windows
