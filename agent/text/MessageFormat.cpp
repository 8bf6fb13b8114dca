/*
 * Expands patterns such as "{0,number,hex}" with an array of Variant arguments. A pattern is
 * compiled into a program of elements, each holding the text before it and its comma-separated
 * segments: the index, a keyword and two more for that keyword's subformat. Programs are cached by
 * pattern in the formatter, and running one appends to the output without clearing it. Elements
 * with no nested element are resolved when compiled; the others are expanded at each run, inner
 * elements first. The subformats then turn one argument into text, some keeping a formatter
 * between calls.
 */
#include "agent/text/MessageFormat.h"

#include "agent/text/Converter.h"
#include "agent/text/ErrorFormat.h"
#include "agent/text/SubformatChoice.h"

#include <cmath>
#include <limits>
#include <vector>

namespace Processor {

namespace {

String defaultCodePageText(const std::string& narrow) {
  ConverterICU converter(static_cast<const char*>(nullptr));
  String out;
  if (converter.isOpen()) converter.toUnicode(out, narrow.data(), static_cast<int32_t>(narrow.size()));
  else out = String(narrow.data(), static_cast<int>(narrow.size()));
  return out;
}

// An object without a description gives a fixed text, and a Name member that is not a value adds
// nothing. If Name holds something other than a string, the type name in angle brackets stands in.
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

// Reads leading white space, one sign and digits, and stops at the first other character: "12x"
// gives 12. Text without leading digits gives 0, so an empty index means the first argument.
int32_t segmentToInt(const String& segment) {
  int32_t i = 0, n = segment.length();
  while (i < n && (segment.charAt(i) == u' ' || (segment.charAt(i) >= u'\t' && segment.charAt(i) <= u'\r'))) ++i;
  bool negative = false;
  if (i < n && (segment.charAt(i) == u'-' || segment.charAt(i) == u'+')) negative = segment.charAt(i++) == u'-';
  int64_t v = 0;
  for (; i < n && segment.charAt(i) >= u'0' && segment.charAt(i) <= u'9'; ++i) {
    v = v * 10 + (segment.charAt(i) - u'0');
    // Clamping at each digit keeps v * 10 + 9 far inside int64_t, however long the run of digits
    // is.
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(negative ? -v : v);
}

// ---- the format -------------------------------------------------------------

namespace {
// Keywords compare by UTF-16 units, case-sensitive.
const char16_t* const kKeywords[11] = {u"number", u"date",    u"time",     u"date_time",     u"choice",   u"concord",
                                       u"error",  u"size",    u"ellipsis", u"path_ellipsis", u"time_span"};
} // namespace

// Each slot must match the keyword at the same position in kKeywords, because keywordOf() returns
// that position and formatElement() uses it as the index here.
MessageFormatImpl::MessageFormatImpl() {
  subformats_[0] = std::make_unique<SubformatNumber>();
  subformats_[1] = std::make_unique<SubformatDate>(SubformatDate::Date);
  subformats_[2] = std::make_unique<SubformatDate>(SubformatDate::Time);
  subformats_[3] = std::make_unique<SubformatDate>(SubformatDate::DateTime);
  subformats_[4] = std::make_unique<SubformatChoice>();
  subformats_[5] = std::make_unique<SubformatConcord>();
  subformats_[6] = std::make_unique<SubformatError>();
  subformats_[7] = std::make_unique<SubformatSize>();
  subformats_[8] = std::make_unique<SubformatEllipsis>();
  subformats_[9] = std::make_unique<SubformatPathEllipsis>();
  subformats_[10] = std::make_unique<SubformatTimeSpan>();
}

MessageFormatImpl::~MessageFormatImpl() = default;

// A pattern split into its elements. A segment is literal text and the
// output of nested elements, in the order they appear; an element whose
// segments hold no nested element is resolved once.
struct MessageFormatImpl::Program {
  struct Piece {
    String text;
    std::unique_ptr<Program> nested;
  };
  struct Segment {
    std::vector<Piece> pieces;
    void add(const char16_t* units, int32_t length) {
      // Text after a nested element needs a piece of its own, since run() ignores the text of a
      // piece that has a nested program.
      if (pieces.empty() || pieces.back().nested) pieces.emplace_back();
      pieces.back().text.append(units, length);
    }
    void add(char16_t unit) { add(&unit, 1); }
  };
  struct Element {
    // Segment 0 is the literal text before the element, 1 the index, 2 the keyword, 3 and 4 the
    // subformat's own parameters.
    Segment segment[5];
    int32_t count = 0;
    bool fixed = false;
    // This, index and keyword are filled in only when fixed is set; otherwise run() works them out
    // for each call.
    Segments resolved;
    int32_t index = 0;
    int32_t keyword = -2;
  };
  std::vector<Element> elements;
  Segment trailing;
};

namespace {

using Program = MessageFormatImpl::Program;

// Returns -1 when the element has only an index and -2 for an unknown keyword. Only segment 2 is
// trimmed, in place; segments 3 and 4 keep their blanks, so " hex" is not the style "hex".
int32_t keywordOf(Segments& s) {
  if (s.count == 2) return -1;
  s[2].trim();
  for (int k = 0; k < 11; ++k)
    if (s[2] == kKeywords[k]) return k;
  return -2;
}

// Elements close at "}", split at commas, nest at "{"; U+F800 toggles the
// literal mode. A nested element ends its program at its "}"; an element
// left open leaves only its last segment as text.
void compilePattern(const char16_t* p, int32_t n, int32_t& position, int32_t depth, Program& program) {
  // s collects the element being read and i is the segment being filled, 0 outside an element.
  // "Total {0,number}!" gives "Total ", "0" and "number" in s[0] to s[2], and the "!" ends up in
  // trailing.
  Program::Segment s[5];
  int32_t i = 0;
  bool element = false, literal = false;
  while (position < n) {
    char16_t c = p[position];
    bool special = c == kLiteralToggle || (!literal && (c == u',' || c == u'{' || c == u'}'));
    if (!special) {
      int32_t start = position;
      while (position < n) {
        char16_t d = p[position];
        if (d == kLiteralToggle || (!literal && (d == u',' || d == u'{' || d == u'}'))) break;
        ++position;
      }
      s[i].add(p + start, position - start);
      continue;
    }
    if (c == kLiteralToggle) {
      literal = !literal;
      // Inside an element the toggle stays in the segment, so the subformat receives it with the
      // text it encloses; outside it is dropped.
      if (i > 0) s[i].add(c);
    } else if (c == u',') {
      if (!element) s[0].add(c);
      else if (i < 4) ++i;
    } else if (c == u'{') {
      if (!element) {
        element = true;
        i = 1;
      } else if (depth + 1 >= kMaxElementNesting) {
        // At the depth limit the brace becomes text, which bounds the recursion here and in run().
        s[i].add(c);
      } else {
        auto inner = std::make_unique<Program>();
        // The inner call starts on this "{" and returns with position on the matching "}", so the
        // increment at the end of the loop steps past it once.
        compilePattern(p, n, position, depth + 1, *inner);
        s[i].pieces.emplace_back();
        s[i].pieces.back().nested = std::move(inner);
      }
    } else if (!element) {  // "}"
      s[0].add(c);
    } else {
      Program::Element& e = program.elements.emplace_back();
      e.count = i + 1;
      e.fixed = true;
      for (int k = 0; k < 5; ++k) {
        for (const auto& piece : s[k].pieces)
          if (piece.nested) e.fixed = false;
        e.segment[k] = std::move(s[k]);
        s[k] = Program::Segment();
      }
      if (e.fixed) {
        // Without nested elements a segment holds at most one piece, because add() keeps appending
        // to the same one.
        for (int k = 0; k < 5; ++k)
          if (!e.segment[k].pieces.empty()) e.resolved[k] = e.segment[k].pieces[0].text;
        e.resolved.count = e.count;
        e.index = segmentToInt(e.resolved[1]);
        e.keyword = keywordOf(e.resolved);
        for (auto& segment : e.segment) segment.pieces.clear();
      }
      // Leaves position on the "}" for the enclosing call to step over.
      if (depth > 0) return;
      element = false;
      i = 0;
    }
    ++position;
  }
  program.trailing = std::move(s[i]);
}

} // namespace

// A program depends on the pattern alone, so a cached one serves any arguments. The result is the
// whole length of out, including text it held before the call.
int32_t MessageFormatImpl::format(String& out, const String& pattern, const Variant* arguments, int32_t count) {
  auto it = programs_.find(pattern);
  if (it == programs_.end()) {
    // Bounded: a caller formatting ever new texts does not grow the object.
    if (programs_.size() >= 256) programs_.clear();
    auto program = std::make_unique<Program>();
    const char16_t* p = static_cast<const icu::UnicodeString&>(pattern).getBuffer();
    int32_t position = 0;
    if (p) compilePattern(p, pattern.length(), position, 0, *program);
    it = programs_.emplace(pattern, std::move(program)).first;
  }
  run(*it->second, arguments, count, out);
  return out.length();
}

// Nested elements see the same arguments, and their output becomes part of a segment before that
// segment is interpreted. In "{{0}}" with a first argument of 1, segment 1 becomes "1" and the
// second argument is shown.
void MessageFormatImpl::run(const Program& program, const Variant* arguments, int32_t count, String& out) {
  auto gather = [&](const Program::Segment& segment, String& text) {
    for (const auto& piece : segment.pieces) {
      if (!piece.nested) {
        text.append(piece.text);
        continue;
      }
      String inner;
      run(*piece.nested, arguments, count, inner);
      text.append(inner);
    }
  };
  for (const auto& e : program.elements) {
    if (e.fixed) {
      formatElement(arguments, count, out, e.resolved, e.index, e.keyword);
      continue;
    }
    Segments s;
    for (int k = 0; k < 5; ++k) gather(e.segment[k], s[k]);
    s.count = e.count;
    int32_t index = segmentToInt(s[1]);
    int32_t keyword = keywordOf(s);
    formatElement(arguments, count, out, s, index, keyword);
  }
  gather(program.trailing, out);
}

void MessageFormatImpl::formatElement(const Variant* arguments, int32_t count, String& out, const Segments& s,
                                      int32_t index, int32_t keyword) {
  // The text before the element is written first, so it appears even when the element itself
  // yields nothing.
  out.append(s[0]);
  // An index without an argument is echoed without its keyword: "{7,number,hex}" with one argument
  // gives "{7}".
  if (index < 0 || index >= count || !arguments) {
    out.append(u'{').append(s[1]).append(u'}');
    return;
  }
  const Variant& argument = arguments[index];
  if (keyword == -1) {
    if (!simple_) simple_ = std::make_unique<SubformatSimple>();
    simple_->format(argument, out, s);
    return;
  }
  // An unknown keyword (-2) adds nothing. A subformat's return value is not looked at, so one that
  // fails simply leaves its place empty.
  if (keyword >= 0 && subformats_[keyword]) subformats_[keyword]->format(argument, out, s);
}

// A negative patternLength means a zero-terminated pattern. The text is copied whole or not at
// all, and the needed length is returned either way, so a caller can retry with a larger buffer. A
// terminator is added only when there is room beyond the text.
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

// Builds a formatter for this one call, so no compiled pattern is kept; code that formats
// repeatedly gains by holding a MessageFormatPtr.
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
  // Chooses the form by the argument's type alone. Dates and numbers are formatted into a separate
  // string first, so that a failure can be replaced by a placeholder. Their formatters are created
  // at first use and kept.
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
  // An absent or unknown style word falls to the default format 0. Only "integer" looks at segment
  // 4, which it passes on to the ICU format.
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
  // Other words, and no word, mean the short style.
  int32_t style = styleWord == String(u"full") ? 3 : styleWord == String(u"medium") ? 1
                  : styleWord == String(u"long") ? 2 : 0;
  // The formatter is kept while the style stays the same and dropped when it changes, because the
  // style is fixed at its creation.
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
    // 32-bit integers count seconds, while 64-bit integers and doubles count milliseconds: a TLong
    // of 86400 is one day after the epoch, a TLong64 of 86400 is 86.4 seconds after it.
    case Variant::TLong: ms = a.toLong() * 1000.0; break;
    case Variant::TULong: ms = a.toULong() * 1000.0; break;
    case Variant::TLong64: ms = static_cast<double>(a.toLong64()); break;
    case Variant::TULong64: ms = static_cast<double>(a.toULong64()); break;
    // A string is taken as already formatted and goes out unchanged.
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
  // Stays 5 when the style word names none of the five units; the comparison is case-sensitive.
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
  // The span is held in 32 bits of milliseconds, which covers about 49.7 days.
  uint32_t ms = 0;
  switch (a.type()) {
    case Variant::TDouble: {
      double d = a.toDouble();
      // Casting a double that does not fit the integer type is undefined, so NaN, infinities and
      // magnitudes from 9.2e18 up become 0. Going through int64_t also gives negative values a
      // defined conversion to uint32_t.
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
