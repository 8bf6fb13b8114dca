// The layer's locale information and its date, time and number formats,
// answered from ICU's data for the user's locale.
#include "agent/core/WindowsLayer.h"

#include "platform/lasterror/LastError.h"

#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uloc.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace Windows {

namespace {

using namespace platform;
using icu::UnicodeString;

// Set for a locale type GetLocaleInfo doesn't handle, for a text-only type asked for as a number,
// and for flags that contradict an explicit format.
constexpr uint32_t ERROR_INVALID_FLAGS = 1004;

// The length is passed along because an ICU buffer need not end in a zero unit.
std::u16string toU16(const UnicodeString& s) { return std::u16string(s.getBuffer(), static_cast<size_t>(s.length())); }

// Turns a Windows locale id into an ICU locale. Zero and the user and system defaults all give
// ICU's default locale, the invariant id gives the POSIX one, and other ids go through ICU's own
// LCID table. The callers report false as ERROR_INVALID_PARAMETER.
bool localeFor(LCID lcid, icu::Locale& out) {
  if (lcid == 0 || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT) {
    out = icu::Locale::getDefault();
    return true;
  }
  if (lcid == LOCALE_INVARIANT) {
    out = icu::Locale("en_US_POSIX");
    return true;
  }
  char name[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(lcid, name, sizeof name, &status);
  if (U_FAILURE(status) || n <= 0) return false;
  out = icu::Locale(name);
  return !out.isBogus();
}

// Windows answer for a result text: the needed count with a count of 0, else
// the text and its terminator when they fit.
int32_t answer(const std::u16string& text, char16_t* buffer, int32_t count) {
  // Counts are in char16_t units and include the terminator, so "abc" needs 4. A count of 3 writes
  // nothing and returns 0 with ERROR_INSUFFICIENT_BUFFER; text is never cut short.
  int32_t needed = static_cast<int32_t>(text.size() + 1);
  if (count == 0) {
    SetLastError(ERROR_SUCCESS);
    return needed;
  }
  if (buffer == nullptr || count < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), static_cast<size_t>(needed) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return needed;
}

// An ICU date pattern in the Windows picture letters.
std::u16string windowsPicture(const UnicodeString& pattern) {
  // Walks the pattern in runs of one letter, since the run length chooses the form: "EEEE, MMMM d,
  // y" becomes "dddd, MMMM d, yyyy", and "h:mm:ss a" becomes "h:mm:ss tt".
  std::u16string in = toU16(pattern), out;
  for (size_t i = 0; i < in.size();) {
    char16_t c = in[i];
    if (c == u'\'') {
      // Quoted text is copied with its quotes, so tokens() can later tell it from picture letters.
      // An unclosed quote takes the rest of the pattern.
      size_t end = in.find(u'\'', i + 1);
      if (end == std::u16string::npos) end = in.size() - 1;
      out.append(in, i, end - i + 1);
      i = end + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < in.size() && in[i + run] == c) ++run;
    switch (c) {
      // A single ICU y means the full year, while a single Windows y is a one- or two-digit year,
      // so every run but two becomes yyyy.
      case u'y': out += run == 2 ? u"yy" : u"yyyy"; break;
      case u'M':
      case u'L': out.append(std::min<size_t>(run, 4), u'M'); break;
      case u'd': out.append(std::min<size_t>(run, 2), u'd'); break;
      // The weekday is a letter of its own in ICU but shares d with the day of the month in
      // Windows, where three or four letters mean a name.
      case u'E':
      case u'c': out += run >= 4 ? u"dddd" : u"ddd"; break;
      case u'h': case u'H': case u'm': case u's': out.append(std::min<size_t>(run, 2), c); break;
      case u'a': out += u"tt"; break;
      case u'G': out += u"gg"; break;
      default:
        // This break leaves only the switch; the run is still skipped below, so the letter
        // vanishes from the picture. Punctuation and other characters are copied as they are.
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) break;  // no Windows letter
        out.append(run, c);
    }
    i += run;
  }
  // Letters dropped above may leave separators at the ends.
  while (!out.empty() && (out.back() == u' ' || out.back() == u',')) out.pop_back();
  while (!out.empty() && out.front() == u' ') out.erase(0, 1);
  return out;
}

// Callers pass kNone for exactly one of the two styles, and that decides whether a date or a time
// pattern is made.
std::u16string datePattern(const icu::Locale& locale, icu::DateFormat::EStyle date, icu::DateFormat::EStyle time) {
  std::unique_ptr<icu::DateFormat> f(date != icu::DateFormat::kNone
                                         ? icu::DateFormat::createDateInstance(date, locale)
                                         : icu::DateFormat::createTimeInstance(time, locale));
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(f.get());
  // The cast also gives null when ICU made no format at all, so both cases end here. The fixed
  // pictures are already in Windows letters and skip the translation.
  if (simple == nullptr) return date != icu::DateFormat::kNone ? u"MM/dd/yyyy" : u"HH:mm:ss";
  UnicodeString p;
  simple->toPattern(p);
  return windowsPicture(p);
}

// Finds the first character that is not an ASCII letter, quote or space: "M/d/yy" gives "/",
// "h:mm:ss tt" gives ":". A picture with none gives "/".
std::u16string firstSeparator(const std::u16string& picture) {
  for (char16_t c : picture)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'\'' || c == u' ')) return std::u16string(1, c);
  return u"/";
}

// The same grouping in two forms: the text GetLocaleInfo returns ("3;0") and the number
// GetNumberFormat works from (3). Both must be changed together. The initial values stand wherever
// ICU gives no answer.
struct NumberDefaults {
  std::u16string decimal = u".", thousand = u",", grouping = u"3;0";
  uint32_t groupingValue = 3;
};

NumberDefaults numberDefaults(const icu::Locale& locale) {
  NumberDefaults d;
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, status);
  if (U_SUCCESS(status)) {
    d.decimal = toU16(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
    d.thousand = toU16(symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
  }
  // ICU calls do nothing when handed a failed status, so it is cleared to let the grouping lookup
  // run even if the symbols failed.
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(locale, status));
  if (auto* decimal = dynamic_cast<icu::DecimalFormat*>(f.get())) {
    int32_t primary = decimal->getGroupingSize(), secondary = decimal->getSecondaryGroupingSize();
    // Sizes must be a single digit because each becomes one character of the text and one decimal
    // digit of the value. Primary 3 with secondary 2, as in Indian grouping, gives "3;2;0" and 32.
    if (primary > 0 && primary < 10) {
      if (secondary > 0 && secondary != primary && secondary < 10) {
        d.grouping = std::u16string(1, char16_t(u'0' + primary)) + u";" + char16_t(u'0' + secondary) + u";0";
        d.groupingValue = static_cast<uint32_t>(primary * 10 + secondary);
      } else {
        d.grouping = std::u16string(1, char16_t(u'0' + primary)) + u";0";
        d.groupingValue = static_cast<uint32_t>(primary);
      }
    }
  }
  return d;
}

// The fields are unsigned in effect here: only upper limits are checked, and a second of 60 is
// refused.
bool validTime(const SystemTime& t) { return t.hour < 24 && t.minute < 60 && t.second < 60 && t.milliseconds < 1000; }

SystemTime localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  SystemTime t;
  t.year = static_cast<uint16_t>(tm.tm_year + 1900);
  t.month = static_cast<uint16_t>(tm.tm_mon + 1);
  t.day = static_cast<uint16_t>(tm.tm_mday);
  t.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  t.hour = static_cast<uint16_t>(tm.tm_hour);
  t.minute = static_cast<uint16_t>(tm.tm_min);
  t.second = static_cast<uint16_t>(tm.tm_sec);
  return t;
}

// Besides checking the date it overwrites dayOfWeek, so GetDateFormat runs it on its own copy
// before looking up weekday names.
bool validDate(SystemTime& t) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1) return false;
  // Gregorian leap rule: 2000 and 2024 have a 29 February, 1900 does not.
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  int limit = days[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  if (t.day > limit) return false;
  // Day of the week from the date (Sakamoto), whatever the caller put there.
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as part of the year before, so the leap day falls at its end. For
  // 29 February 2024, y is 2023 and the sum is 2023 + 505 - 20 + 5 + 3 + 29 = 2545, which leaves 4
  // after division by 7: Thursday, with Sunday as 0.
  int y = t.year - (t.month < 3 ? 1 : 0);
  t.dayOfWeek = static_cast<uint16_t>((y + y / 4 - y / 100 + y / 400 + offsets[t.month - 1] + t.day) % 7);
  return true;
}

// Pads with zeros on the left but never cuts: 7 at width 2 gives "07", 123 at width 2 stays "123".
std::u16string number(unsigned value, int width) {
  std::string s = std::to_string(value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return std::u16string(s.begin(), s.end());
}

// One piece of a picture. A field carries its letter and run length with empty text; a literal
// carries only text, with letter and run at zero.
struct Token {
  bool field;
  char16_t letter;
  size_t run;
  std::u16string text;
};

// Splits a picture into fields and literals. Only characters in letters become fields, so the time
// and date formatters each pass their own set and the rest is copied through. "d 'de' MMMM" gives
// d once, " ", "de", " " and M four times.
std::vector<Token> tokens(const std::u16string& picture, const std::u16string& letters) {
  std::vector<Token> out;
  for (size_t i = 0; i < picture.size();) {
    char16_t c = picture[i];
    if (c == u'\'') {
      size_t end = picture.find(u'\'', i + 1);
      std::u16string lit = picture.substr(i + 1, (end == std::u16string::npos ? picture.size() : end) - i - 1);
      // A doubled quote inside quoted text stands for one quote. The literal is closed here with
      // the quote added, and the second quote opens the next one: 'it''s' gives "it'" and then
      // "s".
      if (end != std::u16string::npos && end + 1 < picture.size() && picture[end + 1] == u'\'') lit += u'\'';
      out.push_back({false, 0, 0, lit});
      i = end == std::u16string::npos ? picture.size() : end + 1;
      continue;
    }
    if (letters.find(c) != std::u16string::npos) {
      size_t run = 1;
      while (i + run < picture.size() && picture[i + run] == c) ++run;
      out.push_back({true, c, run, {}});
      i += run;
      continue;
    }
    out.push_back({false, 0, 0, std::u16string(1, c)});
    ++i;
  }
  return out;
}

} // namespace

int32_t LayerNT::GetLocaleInfo(LCID lcid, uint32_t type, char16_t* buffer, int32_t count) {
  icu::Locale locale;
  if (count < 0 || !localeFor(lcid, locale)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool asNumber = (type & LOCALE_RETURN_NUMBER) != 0;
  // The modifier bits are removed first, so the switch compares the bare type.
  uint32_t what = type & ~(LOCALE_NOUSEROVERRIDE | LOCALE_RETURN_NUMBER);
  std::u16string text;
  uint32_t value = 0;
  bool numeric = false;
  UErrorCode status = U_ZERO_ERROR;
  switch (what) {
    case LOCALE_SDECIMAL: text = numberDefaults(locale).decimal; break;
    case LOCALE_STHOUSAND: text = numberDefaults(locale).thousand; break;
    case LOCALE_SGROUPING: text = numberDefaults(locale).grouping; break;
    // These three values match what GetNumberFormat uses when it gets no format: two decimals, a
    // leading zero and the minus in front. Keep them in step.
    case LOCALE_IDIGITS: numeric = true; value = 2; break;
    case LOCALE_ILZERO: numeric = true; value = 1; break;
    case LOCALE_INEGNUMBER: numeric = true; value = 1; break;
    case LOCALE_SNATIVEDIGITS: {
      icu::DecimalFormatSymbols symbols(locale, status);
      UnicodeString digits = U_SUCCESS(status) ? symbols.getSymbol(icu::DecimalFormatSymbols::kZeroDigitSymbol)
                                               : UnicodeString(u"0");
      // The other digits are reached by adding to the zero, as Unicode keeps each decimal digit
      // set in one consecutive run: U+0660 leads to U+0669. A zero that takes more than one UTF-16
      // unit falls back to ASCII digits.
      char16_t zero = digits.length() == 1 ? digits[0] : u'0';
      for (int i = 0; i < 10; ++i) text += static_cast<char16_t>(zero + i);
      break;
    }
    case LOCALE_SSHORTDATE: text = datePattern(locale, icu::DateFormat::kShort, icu::DateFormat::kNone); break;
    case LOCALE_SLONGDATE: text = datePattern(locale, icu::DateFormat::kFull, icu::DateFormat::kNone); break;
    case LOCALE_STIMEFORMAT: text = datePattern(locale, icu::DateFormat::kNone, icu::DateFormat::kMedium); break;
    case LOCALE_SDATE: text = firstSeparator(datePattern(locale, icu::DateFormat::kShort, icu::DateFormat::kNone)); break;
    case LOCALE_STIME: text = firstSeparator(datePattern(locale, icu::DateFormat::kNone, icu::DateFormat::kMedium)); break;
    case LOCALE_S1159:
    case LOCALE_S2359: {
      icu::DateFormatSymbols symbols(locale, status);
      int32_t n = 0;
      const UnicodeString* marks = U_SUCCESS(status) ? symbols.getAmPmStrings(n) : nullptr;
      // ICU lists the morning mark first. If the symbols can't be loaded the text stays empty, and
      // the call still succeeds with just a terminator.
      if (marks != nullptr && n >= 2) text = toU16(marks[what == LOCALE_S1159 ? 0 : 1]);
      break;
    }
    case LOCALE_SISO639LANGNAME: text = std::u16string(locale.getLanguage(), locale.getLanguage() + std::strlen(locale.getLanguage())); break;
    case LOCALE_SISO3166CTRYNAME: text = std::u16string(locale.getCountry(), locale.getCountry() + std::strlen(locale.getCountry())); break;
    case LOCALE_SENGLANGUAGE: {
      UnicodeString name;
      text = toU16(locale.getDisplayLanguage(icu::Locale::getEnglish(), name));
      break;
    }
    case LOCALE_SENGCOUNTRY: {
      UnicodeString name;
      text = toU16(locale.getDisplayCountry(icu::Locale::getEnglish(), name));
      break;
    }
    case LOCALE_IDEFAULTANSICODEPAGE: {
      const char* page = std::getenv("KN_ANSI_CODEPAGE");
      numeric = true;
      // The code page comes from the environment as decimal text; unset or empty means 1252.
      value = page != nullptr && *page != '\0' ? static_cast<uint32_t>(std::strtoul(page, nullptr, 10)) : 1252;
      break;
    }
    default:
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
  }
  if (asNumber) {
    // Only types that set numeric have a value to hand out; separators, patterns and names are
    // refused in this form.
    if (!numeric) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (count == 0) return 2;
    if (buffer == nullptr || count < 2) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // The raw 32-bit value fills two char16_t units, hence the count of 2 with no terminator.
    // Copying bytes avoids relying on the buffer being aligned for a uint32_t.
    std::memcpy(buffer, &value, sizeof value);
    SetLastError(ERROR_SUCCESS);
    return 2;
  }
  if (numeric) {
    // Without LOCALE_RETURN_NUMBER a numeric type is given as decimal text: 1252 becomes "1252"
    // and needs 5 units.
    std::string digits = std::to_string(value);
    text.assign(digits.begin(), digits.end());
  }
  return answer(text, buffer, count);
}

// Takes the caller's picture or the locale's medium time pattern, splits it with tokens(), and
// writes each field from the time. Flags remove fields along with the separators before them.
int32_t LayerNT::GetTimeFormat(LCID lcid, uint32_t flags, const SystemTime* time, const char16_t* format,
                               char16_t* buffer, int32_t count) {
  icu::Locale locale;
  if (count < 0 || (count > 0 && buffer == nullptr) || !localeFor(lcid, locale)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SystemTime t = time != nullptr ? *time : localNow();
  if (!validTime(t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string picture =
      format != nullptr ? std::u16string(format) : datePattern(locale, icu::DateFormat::kNone, icu::DateFormat::kMedium);
  std::vector<Token> parts = tokens(picture, u"hHmst");
  // Says which fields the flags remove. Literals are never dropped here; the loop below decides
  // about them by looking ahead.
  auto dropped = [flags](const Token& k) {
    if (!k.field) return false;
    if (k.letter == u's') return (flags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS)) != 0;
    if (k.letter == u'm') return (flags & TIME_NOMINUTESORSECONDS) != 0;
    if (k.letter == u't') return (flags & TIME_NOTIMEMARKER) != 0;
    return false;
  };
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(locale, status);
  int32_t markCount = 0;
  const UnicodeString* marks = U_SUCCESS(status) ? symbols.getAmPmStrings(markCount) : nullptr;
  std::u16string mark = marks != nullptr && markCount >= 2 ? toU16(marks[t.hour < 12 ? 0 : 1]) : u"";
  std::u16string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Token& k = parts[i];
    // A separator goes with the field after it.
    if (!k.field) {
      // Looks past neighbouring literals to the next field. With TIME_NOSECONDS, "h:mm:ss tt"
      // loses the second colon and ss but keeps the space, which belongs to tt. Literals after the
      // last field are kept.
      size_t j = i + 1;
      while (j < parts.size() && !parts[j].field) ++j;
      if (j < parts.size() && dropped(parts[j])) continue;
      out += k.text;
      continue;
    }
    if (dropped(k)) continue;
    // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1.
    unsigned hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    switch (k.letter) {
      case u'h':
        out += (flags & TIME_FORCE24HOURFORMAT) ? number(t.hour, k.run >= 2 ? 2 : 1) : number(hour12, k.run >= 2 ? 2 : 1);
        break;
      case u'H': out += number(t.hour, k.run >= 2 ? 2 : 1); break;
      case u'm': out += number(t.minute, k.run >= 2 ? 2 : 1); break;
      case u's': out += number(t.second, k.run >= 2 ? 2 : 1); break;
      case u't':
        // A single t gives just the first character of the mark. In 24-hour output the mark is
        // left out, and the space before it is trimmed after the loop.
        if (!(flags & TIME_FORCE24HOURFORMAT)) out += k.run >= 2 ? mark : mark.substr(0, 1);
        break;
    }
  }
  while (!out.empty() && out.back() == u' ') out.pop_back();
  return answer(out, buffer, count);
}

int32_t LayerNT::GetDateFormat(LCID lcid, uint32_t flags, const SystemTime* date, const char16_t* format,
                               char16_t* buffer, int32_t count) {
  icu::Locale locale;
  if (count < 0 || (count > 0 && buffer == nullptr) || !localeFor(lcid, locale)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The two flags choose between the locale's own pictures, so they conflict with a picture from
  // the caller.
  if (format != nullptr && (flags & (DATE_SHORTDATE | DATE_LONGDATE))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  SystemTime d = date != nullptr ? *date : localNow();
  if (!validDate(d)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string picture = format != nullptr ? std::u16string(format)
                           : (flags & DATE_LONGDATE)
                               ? datePattern(locale, icu::DateFormat::kFull, icu::DateFormat::kNone)
                               : datePattern(locale, icu::DateFormat::kShort, icu::DateFormat::kNone);
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(locale, status);
  int32_t n = 0;
  // Gives empty text when the list is missing or too short, so a failed symbol lookup drops the
  // name instead of failing the call.
  auto name = [&](const UnicodeString* list, int32_t size, int index) {
    return list != nullptr && index < size ? toU16(list[index]) : std::u16string();
  };
  std::u16string out;
  for (const Token& k : tokens(picture, u"dMyg")) {
    if (!k.field) {
      out += k.text;
      continue;
    }
    switch (k.letter) {
      case u'd':
        if (k.run <= 2) out += number(d.day, static_cast<int>(k.run));
        else if (k.run == 3) {
          const UnicodeString* list = U_SUCCESS(status) ? symbols.getShortWeekdays(n) : nullptr;
          // ICU's weekday lists start at index 1 with Sunday and leave index 0 unused, while
          // dayOfWeek counts Sunday as 0. The month lists below start at 0, so there the month is
          // reduced by one.
          out += name(list, n, d.dayOfWeek + 1);
        } else {
          const UnicodeString* list = U_SUCCESS(status) ? symbols.getWeekdays(n) : nullptr;
          out += name(list, n, d.dayOfWeek + 1);
        }
        break;
      case u'M':
        if (k.run <= 2) out += number(d.month, static_cast<int>(k.run));
        else if (k.run == 3) {
          const UnicodeString* list = U_SUCCESS(status) ? symbols.getShortMonths(n) : nullptr;
          out += name(list, n, d.month - 1);
        } else {
          const UnicodeString* list = U_SUCCESS(status) ? symbols.getMonths(n) : nullptr;
          out += name(list, n, d.month - 1);
        }
        break;
      case u'y':
        // For 2005, y gives "5", yy gives "05", and three or more give "2005".
        if (k.run == 1) out += number(d.year % 100, 1);
        else if (k.run == 2) out += number(d.year % 100, 2);
        else out += number(d.year, 4);
        break;
      case u'g': {
        const UnicodeString* list = U_SUCCESS(status) ? symbols.getEras(n) : nullptr;
        out += name(list, n, 1);
        break;
      }
    }
  }
  return answer(out, buffer, count);
}

int32_t LayerNT::GetNumberFormat(LCID lcid, uint32_t flags, const char16_t* value, const NumberFormat* format,
                                 char16_t* buffer, int32_t count) {
  icu::Locale locale;
  if (count < 0 || (count > 0 && buffer == nullptr) || value == nullptr || !localeFor(lcid, locale) ||
      (format != nullptr && (flags & LOCALE_NOUSEROVERRIDE))) {
    // Flags that conflict with an explicit format are reported as such even if another argument is
    // bad too.
    SetLastError(format != nullptr && (flags & LOCALE_NOUSEROVERRIDE) ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The value: an optional minus, digits, an optional point and digits.
  std::u16string v(value);
  bool negative = !v.empty() && v[0] == u'-';
  std::u16string digits = v.substr(negative ? 1 : 0);
  size_t point = digits.find(u'.');
  // Splitting at the first point leaves a second one in the fraction, where the digit check below
  // refuses it. ".5" and "5." both pass, while "-" alone fails for having no digits.
  std::u16string whole = digits.substr(0, point), fraction = point == std::u16string::npos ? u"" : digits.substr(point + 1);
  bool valid = !(whole.empty() && fraction.empty());
  for (char16_t c : whole + fraction) valid = valid && c >= u'0' && c <= u'9';
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  NumberDefaults defaults = numberDefaults(locale);
  uint32_t numDigits = format ? format->numDigits : 2, leadingZero = format ? format->leadingZero : 1;
  uint32_t grouping = format ? format->grouping : defaults.groupingValue, negativeOrder = format ? format->negativeOrder : 1;
  // A null separator takes the locale's, but an empty one is kept, which joins the groups with
  // nothing between them.
  std::u16string decimal = format && format->decimalSep ? std::u16string(format->decimalSep) : defaults.decimal;
  std::u16string thousand = format && format->thousandSep ? std::u16string(format->thousandSep) : defaults.thousand;
  if (numDigits > 9 || leadingZero > 1 || negativeOrder > 4) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Rounded half away from zero to the digits asked for.
  std::string all(whole.begin(), whole.end());
  std::string frac(fraction.begin(), fraction.end());
  // One digit past the kept ones decides the rounding, and it must be read before the resize cuts
  // it off. The resize also pads short fractions with zeros.
  bool roundUp = frac.size() > numDigits && frac[numDigits] >= '5';
  frac.resize(numDigits, '0');
  // Whole and fraction are joined so a carry can cross the point: "9.995" at two digits becomes
  // "999", then "1000", and splits again as "10" and "00". Counting the split from the end makes
  // the extra digit land in the whole part.
  std::string number = all + frac;
  if (roundUp) {
    int i = static_cast<int>(number.size()) - 1;
    while (i >= 0 && number[static_cast<size_t>(i)] == '9') number[static_cast<size_t>(i--)] = '0';
    if (i < 0) number.insert(number.begin(), '1');
    else ++number[static_cast<size_t>(i)];
  }
  std::string intPart = number.substr(0, number.size() - numDigits), fracPart = number.substr(number.size() - numDigits);
  // Leading zeros go, so "007" groups as "7". A whole part of only zeros becomes empty, and
  // leadingZero decides later whether one "0" is shown.
  intPart.erase(0, std::min(intPart.find_first_not_of('0'), intPart.size()));
  // Tested after rounding, so "-0.004" at two digits comes out as "0.00" without a sign.
  bool zero = intPart.empty() && fracPart.find_first_not_of('0') == std::string::npos;
  // Group sizes from the grouping value (3, 32; a final 0 stops repeating).
  std::vector<int> groups;
  // Digits are peeled off the low end and put in front, keeping the order written: 32 becomes {3,
  // 2}. 30 becomes {3, 0}, and losing its 0 leaves {3} without repetition.
  for (uint32_t g = grouping; g > 0; g /= 10) groups.insert(groups.begin(), static_cast<int>(g % 10));
  bool repeat = !groups.empty() && groups.back() != 0;
  if (!repeat && !groups.empty()) groups.pop_back();
  std::u16string integer;
  {
    std::u16string raw(intPart.begin(), intPart.end());
    size_t end = raw.size(), gi = 0;
    std::vector<std::u16string> chunks;
    // Cuts groups from the right, reusing the last size when repeating. 1234567 gives "1,234,567"
    // for 3, "12,34,567" for 32, and "1234,567" for 30, where everything left after the first
    // group stays whole. A grouping of 0 cuts nothing.
    while (end > 0) {
      int size = groups.empty() ? 0 : groups[std::min(gi, groups.size() - 1)];
      if (size == 0 || (!repeat && gi >= groups.size())) {
        chunks.push_back(raw.substr(0, end));
        break;
      }
      size_t start = end > static_cast<size_t>(size) ? end - static_cast<size_t>(size) : 0;
      chunks.push_back(raw.substr(start, end - start));
      end = start;
      ++gi;
    }
    // The chunks were collected from right to left, so they are joined backwards, with a separator
    // after each but the last.
    for (size_t i = chunks.size(); i-- > 0;) {
      integer += chunks[i];
      if (i > 0) integer += thousand;
    }
  }
  if (integer.empty() && leadingZero) integer = u"0";
  std::u16string text = integer;
  if (numDigits > 0) text += decimal + std::u16string(fracPart.begin(), fracPart.end());
  if (negative && !zero) {
    switch (negativeOrder) {
      case 0: text = u"(" + text + u")"; break;
      case 1: text = u"-" + text; break;
      case 2: text = u"- " + text; break;
      case 3: text += u"-"; break;
      case 4: text += u" -"; break;
    }
  }
  return answer(text, buffer, count);
}

} // namespace Windows
