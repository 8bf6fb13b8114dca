/*
 * Renders an error and its chain of causes as plain text or HTML. For each error it writes a
 * headline with message and code, the named fields of its first record and a tag, then recurses
 * into the cause. The same helpers serve message patterns, where an error argument can be shown
 * whole or by one part.
 */
#include "agent/text/ErrorFormat.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/ResourceLibrary.h"
#include "agent/text/Converter.h"
#include "agent/core/SystemMessages.h"

namespace Processor {

namespace {

// The high half is widened before the shift, which would otherwise push its bits out; no record
// gives 0.
uint64_t tagOf(const Common::ErrorRecord* r) {
  if (!r) return 0;
  return static_cast<uint64_t>(r->kind().high) << 32 | r->kind().low;
}

String hexText(const Variant& value) { return hexString(1, value); }

String tagLine(const Common::ErrorRecord* r) {
  Variant tag(tagOf(r));
  return formatMessage1(String(u"\n    Tag = 0x{0,number,hex}"), tag);
}

// The field lines: "\n    name = value", separated by commas.
String fieldLines(const Common::Error& error, bool html) {
  // The names arrive as one comma-separated list: "a,b" gives two lines with a comma after the
  // first. No record or no names gives an empty text.
  String out;
  const Common::ErrorRecord* r = error.first();
  if (!r) return out;
  std::string names = r->fieldNames();
  if (names.empty()) return out;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t comma = names.find(',', start);
    std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!first) out.append(u',');
    first = false;
    String wideName(name.c_str());
    String value = errorFieldText(error, name.c_str(), true);
    out.append(String(u"\n    ")).append(html ? escapeHtml(wideName) : wideName).append(String(u" = "));
    out.append(html ? escapeHtml(value) : value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

String narrowToWide(const char* text) {
  ConverterICU converter(static_cast<const char*>(nullptr));
  String out;
  if (converter.isOpen()) converter.toUnicode(out, text, static_cast<int32_t>(std::char_traits<char>::length(text)));
  else out = String(text);
  return out;
}


} // namespace

// Works in one pass over the input, so the & of an inserted reference is not escaped again.
String escapeHtml(const String& text) {
  String out;
  for (int32_t i = 0; i < text.length(); ++i) {
    char16_t c = text.charAt(i);
    switch (c) {
      case u'&': out.append(String(u"&amp;")); break;
      case u'<': out.append(String(u"&lt;")); break;
      case u'>': out.append(String(u"&gt;")); break;
      default: out.append(c); break;
    }
  }
  return out;
}

String systemMessageText(uint32_t value) {
  if (value == 0) return String();
  std::u16string text;
  if (!systemMessage(value, text)) return String(u"Unknown Win32 error");
  String out(text.data(), static_cast<int32_t>(text.size()));
  // System messages commonly end in a line break, which would split the headline before its code.
  out.trim();
  return out;
}

// The record's own text wins, and the code decides only when that is empty. A code outside both
// cases leaves the message empty, so the headline shows just the number.
String errorMessageText(const Common::Error& error) {
  const Common::ErrorRecord* r = error.first();
  if (!r) return String();
  String text;
  r->text(text);
  if (!text.isEmpty()) return text;
  if (r->code() == kSystemError) return systemMessageText(static_cast<uint32_t>(r->numberField("code")));
  if (r->code() >= 0x40000 && r->code() <= 0x4FFFF) return fileErrorText(error);
  return text;
}

String errorHeadline(const Common::Error& error) {
  String out = errorMessageText(error);
  out.append(String(u" (0x")).append(hexText(Variant(error.code()))).append(u')');
  return out;
}

// Tries a wide string, then a narrow one, then a number, so a name the record does not hold as
// text is shown as a number. An empty string comes back without quotes even when quoted is set.
String errorFieldText(const Common::Error& error, const char* name, bool quoted) {
  const Common::ErrorRecord* r = error.first();
  if (r) {
    if (const char16_t* wide = r->wideField(name)) {
      String value(wide);
      if (value.isEmpty()) return value;
      return quoted ? String(u"\"") + value + String(u"\"") : value;
    }
    if (const char* narrow = r->narrowField(name)) {
      String value = narrowToWide(narrow);
      if (value.isEmpty()) return value;
      return quoted ? String(u"\"") + value + String(u"\"") : value;
    }
  }
  int64_t number = r ? r->numberField(name) : 0;
  String out = hexString(0, Variant(number));
  // The cast passes the bits as unsigned, so -1 goes in as 18446744073709551615.
  out.append(String(u" (0x")).append(hexText(Variant(static_cast<uint64_t>(number)))).append(u')');
  return out;
}

String errorText(const Common::Error& error) {
  String out = errorHeadline(error);
  out.append(fieldLines(error, false));
  out.append(tagLine(error.first()));
  // The recursion ends at the first error without a cause, so its depth is the length of the
  // chain.
  Common::Error cause = error.cause();
  if (!cause.empty()) out.append(u'\n').append(errorText(cause));
  return out;
}

// Returns a fragment, because it calls itself for causes; ErrorFormatImpl::html adds the document
// tags once around the whole.
String errorHtml(const Common::Error& error) {
  String out(u"<p>");
  out.append(escapeHtml(errorHeadline(error))).append(String(u"</p><p>"));
  out.append(fieldLines(error, true));
  out.append(String(u"</p><p>")).append(tagLine(error.first())).append(String(u"</p>"));
  Common::Error cause = error.cause();
  if (!cause.empty()) out.append(u'\n').append(errorHtml(cause));
  return out;
}

int32_t ErrorFormatImpl::text(String& out, const Common::Error& error) {
  out = errorText(error);
  return out.length();
}

int32_t ErrorFormatImpl::html(String& out, const Common::Error& error) {
  out = String(u"<html><body>") + errorHtml(error) + String(u"</body></html>");
  return out.length();
}

std::unique_ptr<ErrorFormatImpl> createErrorFormat() { return std::make_unique<ErrorFormatImpl>(); }

String formatErrorText(const Common::Error& error) {
  String out;
  auto f = createErrorFormat();
  if (f) f->text(out, error);
  return out;
}

// s[3] is the style and s[4] the field name: "{0,error,field,path}" shows the field "path" without
// quotes. An absent or unknown style returns 0 and leaves out untouched.
int32_t SubformatError::format(const Variant& argument, String& out, const Segments& s) {
  argument.checkType(Variant::TError);
  Common::Error error = argument.getError();
  const String& style = s[3];
  if (style == String(u"full")) {
    out.append(errorText(error));
  } else if (style == String(u"code")) {
    out.append(formatMessage1(String(u"0x{0,number,hex}"), Variant(error.code())));
  } else if (style == String(u"tag")) {
    out.append(formatMessage1(String(u"0x{0,number,hex}"), Variant(tagOf(error.first()))));
  } else if (style == String(u"message")) {
    out.append(errorMessageText(error));
  } else if (style == String(u"field")) {
    out.append(errorFieldText(error, s[4].narrow().c_str(), false));
  } else {
    return 0;
  }
  return out.length();
}

} // namespace Processor
