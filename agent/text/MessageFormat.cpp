#include "agent/text/MessageFormat.h"

#include "agent/text/Converter.h"
#include "agent/text/ErrorFormat.h"
#include "agent/text/SubformatChoice.h"

#include <cmath>
#include <limits>

namespace Processor {

namespace {

String defaultCodePageText(const std::string& narrow) {
  ConverterICU converter(static_cast<const char*>(nullptr));
  String out;
  if (converter.isOpen()) converter.toUnicode(out, narrow.data(), static_cast<int32_t>(narrow.size()));
  else out = String(narrow.data(), static_cast<int>(narrow.size()));
  return out;
}

void appendInterface(const Variant& argument, String& out) {
  InterfaceHolder object(argument.toInterface());
  InterfaceHolder description(object.castTo(ObjectDescription::kInterfaceId));
  auto* d = description.as<ObjectDescription>();
  if (!d) {
    out.append(String(u"<unknown interface>"));
    return;
  }
  InterfaceHolder member(d->member("Name", 0));
  InterfaceHolder valueRef(member.castTo(MemberValue::kInterfaceId));
  auto* v = valueRef.as<MemberValue>();
  if (!v) return;
  Variant value;
  v->value(value);
  if (value.type() == Variant::TString) {
    out.append(value.getString());
  } else {
    const char* type = d->typeName();
    out.append(u'<').append(defaultCodePageText(type ? type : "")).append(u'>');
  }
}

} // namespace

int32_t segmentToInt(const String& segment) {
  int32_t i = 0, n = segment.length();
  while (i < n && (segment.charAt(i) == u' ' || (segment.charAt(i) >= u'\t' && segment.charAt(i) <= u'\r'))) ++i;
  bool negative = false;
  if (i < n && (segment.charAt(i) == u'-' || segment.charAt(i) == u'+')) negative = segment.charAt(i++) == u'-';
  int64_t v = 0;
  for (; i < n && segment.charAt(i) >= u'0' && segment.charAt(i) <= u'9'; ++i) {
    v = v * 10 + (segment.charAt(i) - u'0');
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(negative ? -v : v);
}

// ---- the format -------------------------------------------------------------

MessageFormatImpl::MessageFormatImpl() {
  subformats_.emplace(String(u"number"), std::make_unique<SubformatNumber>());
  subformats_.emplace(String(u"date"), std::make_unique<SubformatDate>(SubformatDate::Date));
  subformats_.emplace(String(u"time"), std::make_unique<SubformatDate>(SubformatDate::Time));
  subformats_.emplace(String(u"date_time"), std::make_unique<SubformatDate>(SubformatDate::DateTime));
  subformats_.emplace(String(u"choice"), std::make_unique<SubformatChoice>());
  subformats_.emplace(String(u"concord"), std::make_unique<SubformatConcord>());
  subformats_.emplace(String(u"error"), std::make_unique<SubformatError>());
  subformats_.emplace(String(u"size"), std::make_unique<SubformatSize>());
  subformats_.emplace(String(u"ellipsis"), std::make_unique<SubformatEllipsis>());
  subformats_.emplace(String(u"path_ellipsis"), std::make_unique<SubformatPathEllipsis>());
  subformats_.emplace(String(u"time_span"), std::make_unique<SubformatTimeSpan>());
}

MessageFormatImpl::~MessageFormatImpl() = default;

int32_t MessageFormatImpl::format(String& out, const String& pattern, const Variant* arguments, int32_t count) {
  int32_t position = 0;
  formatPattern(pattern, position, arguments, count, out, 0);
  return out.length();
}

void MessageFormatImpl::formatPattern(const String& pattern, int32_t& position, const Variant* arguments,
                                      int32_t count, String& out, int32_t depth) {
  Segments s;
  int32_t i = 0;
  bool element = false, literal = false;
  const int32_t n = pattern.length();
  for (; position < n; ++position) {
    char16_t c = pattern.charAt(position);
    if (c == kLiteralToggle) {
      literal = !literal;
      if (i > 0) s[i].append(c);
      continue;
    }
    if (literal) {
      s[i].append(c);
      continue;
    }
    switch (c) {
      case u',':
        if (!element) s[0].append(c);
        else if (i < 4) ++i;
        break;
      case u'{':
        if (!element) {
          element = true;
          i = 1;
        } else if (depth + 1 >= kMaxElementNesting) {
          s[i].append(c);
        } else {
          String inner;
          formatPattern(pattern, position, arguments, count, inner, depth + 1);
          s[i].append(inner);
        }
        break;
      case u'}':
        if (!element) {
          s[0].append(c);
          break;
        }
        s.count = i + 1;
        formatElement(arguments, count, out, s);
        if (depth > 0) return;  // a nested element ends at its "}"
        for (int k = 0; k <= i; ++k) s[k].remove();
        element = false;
        i = 0;
        break;
      default: s[i].append(c); break;
    }
  }
  out.append(s[i]);
}

void MessageFormatImpl::formatElement(const Variant* arguments, int32_t count, String& out, Segments& s) {
  out.append(s[0]);
  int32_t index = segmentToInt(s[1]);
  if (index < 0 || index >= count || !arguments) {
    out.append(u'{').append(s[1]).append(u'}');
    return;
  }
  const Variant& argument = arguments[index];
  if (s.count == 2) {
    if (!simple_) simple_ = std::make_unique<SubformatSimple>();
    simple_->format(argument, out, s);
    return;
  }
  s[2].trim();
  auto it = subformats_.find(s[2]);
  if (it != subformats_.end() && it->second) it->second->format(argument, out, s);
}

int32_t MessageFormatImpl::formatToBuffer(char16_t* destination, int32_t capacity, const char16_t* pattern,
                                          int32_t patternLength, const Variant* arguments, int32_t count) {
  String p = patternLength < 0 ? String(pattern) : String(pattern, patternLength);
  String text;
  format(text, p, arguments, count);
  int32_t n = text.length();
  if (destination && n <= capacity) {
    static_cast<icu::UnicodeString&>(text).extract(0, n, destination);
    if (n < capacity) destination[n] = 0;
  }
  return n;
}

int32_t MessageFormatImpl::formatOne(String& out, const String& pattern, const Variant& argument) {
  Variant copy[1] = {argument};
  return format(out, pattern, copy, 1);
}

int32_t MessageFormatImpl::formatTwo(String& out, const String& pattern, const Variant& first, const Variant& second) {
  Variant copy[2] = {first, second};
  return format(out, pattern, copy, 2);
}

MessageFormatPtr createMessageFormat() { return std::make_unique<MessageFormatImpl>(); }

String formatMessage1(const String& pattern, const Variant& argument) {
  String out;
  MessageFormatPtr f = createMessageFormat();
  if (f) f->formatOne(out, pattern, argument);
  return out;
}

String formatMessageArray(const String& pattern, const Variant* arguments, int32_t count) {
  String out;
  MessageFormatPtr f = createMessageFormat();
  if (f) f->format(out, pattern, arguments, count);
  return out;
}

// ---- simple -----------------------------------------------------------------

int32_t SubformatSimple::format(const Variant& a, String& out, const Segments&) {
  switch (a.type()) {
    case Variant::TDate: {
      if (!date_) date_ = createDateTimeFormat(0);
      String text;
      if (date_ && date_->format(text, a.toDate()) > 0) out.append(text);
      else out.append(String(u"<unknown>"));
      break;
    }
    case Variant::TDouble: case Variant::TLong: case Variant::TULong: case Variant::TLong64: case Variant::TULong64: {
      if (!number_) number_ = createNumberFormat(0);
      String text;
      if (number_ && number_->format(text, a, 0) > 0) out.append(text);
      else out.append(String(u"<unknown>"));
      break;
    }
    case Variant::TString: out.append(a.getString()); break;
    case Variant::TInterface: appendInterface(a, out); break;
    case Variant::TBinary: out.append(String(u"<binary data>")); break;
    case Variant::TIdentifier: out.append(defaultCodePageText(a.getIdentifier())); break;
    case Variant::TBool: out.append(String(a.toBool() ? u"true" : u"false")); break;
    case Variant::TError: out.append(errorText(a.getError())); break;
    case Variant::TEmpty: out.append(String(u"<void>")); break;
    default: out.append(String(u"<unknown>")); break;
  }
  return out.length();
}

// ---- number -----------------------------------------------------------------

int32_t SubformatNumber::format(const Variant& argument, String& out, const Segments& s) {
  std::unique_ptr<NumberFormat> f;
  if (s[3] == String(u"integer")) f = createNumberFormatICU(s[4]);
  else if (s[3] == String(u"hex")) f = createNumberFormat(1);
  else if (s[3] == String(u"simple")) f = createNumberFormat(2);
  else f = createNumberFormat(0);
  if (!f) return 0;
  String text;
  if (f->format(text, argument, 0) == 0) return 0;
  out.append(text);
  return out.length();
}

// ---- dates ------------------------------------------------------------------

int32_t SubformatDate::format(const Variant& a, String& out, const Segments& s) {
  const String& styleWord = s[3];
  int32_t style = styleWord == String(u"full") ? 3 : styleWord == String(u"medium") ? 1
                  : styleWord == String(u"long") ? 2 : 0;
  if (style != style_) {
    date_.reset();
    style_ = style;
  }
  if (!date_) {
    date_ = kind_ == Date ? createDateFormat(style) : kind_ == Time ? createTimeFormat(style)
                                                                    : createDateTimeFormat(style);
  }
  double ms = 0;
  switch (a.type()) {
    case Variant::TDate: case Variant::TDouble: ms = a.toDouble(); break;
    case Variant::TLong: ms = a.toLong() * 1000.0; break;
    case Variant::TULong: ms = a.toULong() * 1000.0; break;
    case Variant::TLong64: ms = static_cast<double>(a.toLong64()); break;
    case Variant::TULong64: ms = static_cast<double>(a.toULong64()); break;
    case Variant::TString: out.append(a.getString()); return out.length();
    default: out.append(String(u"<invalid date>")); return out.length();
  }
  String text;
  if (!date_ || date_->format(text, ms) == 0) return 0;
  out.append(text);
  return out.length();
}

// ---- size and time span -----------------------------------------------------

int32_t SubformatSize::format(const Variant& a, String& out, const Segments& s) {
  static const char16_t* const units[] = {u"bytes", u"KB", u"MB", u"GB", u"TB"};
  int32_t unit = 5;
  for (int32_t i = 0; i < 5; ++i)
    if (s[3] == String(units[i])) unit = i;
  double bytes = a.toDouble();
  String text;
  size_->format(text, bytes, unit, -1);
  out.append(text);
  return out.length();
}

int32_t SubformatTimeSpan::format(const Variant& a, String& out, const Segments&) {
  uint32_t ms = 0;
  switch (a.type()) {
    case Variant::TDouble: {
      double d = a.toDouble();
      int64_t whole = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
      ms = static_cast<uint32_t>(whole);
      break;
    }
    case Variant::TLong: ms = static_cast<uint32_t>(a.toLong()); break;
    case Variant::TULong: ms = a.toULong(); break;
    case Variant::TLong64: ms = static_cast<uint32_t>(a.toLong64()); break;
    case Variant::TULong64: ms = static_cast<uint32_t>(a.toULong64()); break;
    default: out.append(String(u"<invalid time span>")); return out.length();
  }
  String text;
  if (span_->format(text, ms, false) == 0) return 0;
  out.append(text);
  return out.length();
}

} // namespace Processor
