#include "agent/notify/TaskLog.h"

#include "agent/core/Base64.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/core/Variant.h"
#include "agent/fs/SecuritySources.h"
#include "agent/fs/UnionDirectory.h"
#include "agent/notify/FailureReport.h"
#include "agent/notify/StorageDirs.h"
#include "agent/text/DateFormat.h"
#include "agent/text/XmlBinary.h"
#include "agent/text/XmlBuilder.h"
#include "agent/text/XmlText.h"
#include "platform/drivemap/DriveMap.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <strings.h>
#include <vector>

namespace Kestrion {

using Processor::String;
using Processor::Variant;
using Processor::XmlNode;

namespace {

constexpr uint32_t kTextNumber = 1118, kTextMessage = 1119, kTextTime = 1122, kTextType = 1123;
constexpr uint32_t kTextError = 1183, kTextInformation = 1184, kTextWarning = 1185;

String levelText(uint32_t level) {
  switch (level) {
    case 2: return Processor::catalogueText(kTextInformation);
    case 3: return Processor::catalogueText(kTextWarning);
    case 4:
    case 5: return Processor::catalogueText(kTextError);
    default: return String();
  }
}

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

} // namespace

bool formatShortDateTime(double milliseconds, String& out) {
  Processor::DateFormatPtr format = Processor::createDateTimeFormat(0);
  if (!format) return false;
  out.remove();
  return format->format(out, milliseconds) > 0;
}

namespace {

const char* const kTableHead = "<table border=0 cellpadding=1 cellspacing=0 width=100%><tr><td><b>";

void appendText(std::string& out, const String& text) { text.toUTF8String(out); }

// A field value of a number, date, Boolean or identifier type longer than
// this is shown as the text it is, as one that does not parse: parsing it
// would hold it several times over.
constexpr size_t kMaxParsedFieldBytes = 64 * 1024;

// The field's text, written as UTF-8 to out[from...], made its value in
// place by the rules of its type, without holding the text a second time.
void finishFieldValue(std::string& out, size_t from, const std::string& typeName) {
  int32_t type = Variant::TEmpty;
  if (!typeName.empty()) {
    try {
      type = Variant::typeNameTable().valueOf(typeName.c_str());
    } catch (const Common::Error&) {
      return;  // the text as it stands
    }
  }
  if (type == Variant::TEmpty) {
    out.resize(from);
    return;
  }
  if (type == Variant::TBinary) {
    // Decoded and encoded again, as parsing and showing a binary value do.
    const size_t length = out.size() - from;
    std::vector<uint8_t> bytes(std::max<size_t>(length / 4 * 3, 1));
    const uint8_t* end = nullptr;
    if (length / 4 * 3 == 0) {
      // Nothing to decode into: only white space is valid.
      end = bytes.data();
      for (size_t i = from; i < out.size(); ++i)
        if (!isSpace(char16_t(static_cast<unsigned char>(out[i])))) end = nullptr;
    } else {
      end = Processor::base64Decode(bytes.data(), out.data() + from, out.data() + out.size());
    }
    out.resize(from);
    if (!end) return;
    const size_t n = size_t(end - bytes.data());
    out.resize(from + Processor::base64EncodedLength(n));
    out.resize(size_t(Processor::base64Encode(bytes.data(), end, out.data() + from) - out.data()));
    return;
  }
  size_t b = from, e = out.size();
  auto blank = [&](size_t i) { return isSpace(char16_t(static_cast<unsigned char>(out[i]))); };
  while (b < e && blank(b)) ++b;
  while (e > b && blank(e - 1)) --e;
  if (e - b > 2 && out[b] == '"' && out[e - 1] == '"') {
    out.resize(e - 1);
    out.erase(from, b + 1 - from);
  }
  // A text value shows as it is; an interface or an error never parses
  // from a text.
  if (type == Variant::TString || type == Variant::TVariant || type == Variant::TInterface || type == Variant::TError)
    return;
  if (out.size() - from > kMaxParsedFieldBytes) return;
  const String text = String::fromUtf8(out.substr(from));
  String shown;
  try {
    shown = Variant::parse(text, type).toString();
  } catch (const Common::Error&) {
    return;
  }
  out.resize(from);
  appendText(out, shown);
}

// The field's value as text; a type or text that does not parse leaves the
// text as it stands, so the notification still goes out.
void appendFieldValue(std::string& out, const XmlNode& field) {
  const size_t from = out.size();
  if (!field.texts.empty()) appendText(out, field.texts.front());
  finishFieldValue(out, from, field.getAttributeNarrow("type", ""));
}

void appendHead(std::string& out, bool html) {
  if (!html) return;
  out += kTableHead;
  appendText(out, Processor::catalogueText(kTextNumber));
  out += "</b></td><td><b>";
  appendText(out, Processor::catalogueText(kTextType));
  out += "</b></td><td><b>";
  appendText(out, Processor::catalogueText(kTextTime));
  out += "</b></td><td><b>";
  appendText(out, Processor::catalogueText(kTextMessage));
  out += "</b></td></tr>";
}

void appendTail(std::string& out, bool html) {
  if (html) out += "</table>";
}

} // namespace

void MessageText::begin() {
  if (out_ == &own_) own_.clear();
  start_ = out_->size();
  column_ = 0;
  open_ = std::string::npos;
  high_ = 0;
}

void MessageText::put(uint32_t c) {
  if (c < 0x80) {
    *out_ += char(c);
  } else if (c < 0x800) {
    *out_ += char(0xC0 | c >> 6);
    *out_ += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out_ += char(0xE0 | c >> 12);
    *out_ += char(0x80 | ((c >> 6) & 0x3F));
    *out_ += char(0x80 | (c & 0x3F));
  } else {
    *out_ += char(0xF0 | c >> 18);
    *out_ += char(0x80 | ((c >> 12) & 0x3F));
    *out_ += char(0x80 | ((c >> 6) & 0x3F));
    *out_ += char(0x80 | (c & 0x3F));
  }
}

void MessageText::feed(const char16_t* units, size_t length) {
  for (size_t k = 0; k < length; ++k) {
    const char16_t c = units[k];
    // A pair is one character in UTF-8 but two columns, as in the text.
    if (high_) {
      const char16_t high = high_;
      high_ = 0;
      if (c >= 0xDC00 && c <= 0xDFFF) {
        put(0x10000 + ((uint32_t(high) - 0xD800) << 10) + (uint32_t(c) - 0xDC00));
        ++column_;
        continue;
      }
      put(0xFFFD);
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      high_ = c;
      ++column_;
      continue;
    }
    if (c == u'\t' && column_ < 8) {
      *out_ += "\t\t";
      ++column_;
      continue;
    }
    if (c == u'\n') column_ = 0;
    if (c == u'<') open_ = out_->size();
    if (c == u'>' && open_ != std::string::npos) {
      const bool endl = out_->compare(open_ + 1, std::string::npos, "endl/") == 0;
      out_->resize(open_);
      open_ = std::string::npos;
      if (endl) {
        *out_ += ' ';
        ++column_;
      }
      continue;
    }
    if (c == u'\n' && html_) *out_ += "<br>";
    else if (c >= 0xDC00 && c <= 0xDFFF) put(0xFFFD);
    else put(c);
    ++column_;
  }
}

const std::string& MessageText::end() {
  if (high_) put(0xFFFD);
  high_ = 0;
  return *out_;
}

namespace {

// The readers put these noncharacters, which no log can hold, where they
// replaced a byte sequence that is not UTF-8 or a control byte; each row
// turns them into U+FFFD and counts them, so that the warning counts what
// the mail shows.
constexpr char16_t kBadUtf8Mark = u'\uFFFE', kControlMark = u'\uFFFF';

struct Replaced {
  size_t badUtf8 = 0, controls = 0;
};

void showReplacements(std::string& out, size_t from, Replaced& counted) {
  for (size_t at = out.find('\xEF', from); at != std::string::npos; at = out.find('\xEF', at + 1)) {
    if (at + 2 >= out.size() || out[at + 1] != '\xBF') continue;
    if (out[at + 2] == '\xBE') ++counted.badUtf8;
    else if (out[at + 2] == '\xBF') ++counted.controls;
    else continue;
    out[at + 2] = '\xBD';
  }
}

// One event's row, its message stripped in `message` (the event's own
// "message" attribute when null). Events of the same second share one
// formatted time: formatting is most of a row's cost.
struct EventTime {
  explicit EventTime(Processor::DateFormat* f) : format(f) {}
  Processor::DateFormat* format;
  String text;
  uint32_t time = 0;
  bool have = false, ok = false;
};

// The columns before the message.
void appendRowHead(std::string& out, const XmlNode& event, EventTime& when, bool html) {
  const char* separator = html ? "</td><td>" : "    ";
  if (html) out += "<tr><td>";
  appendText(out, event.getAttribute("id", String()));
  out += separator;
  appendText(out, levelText(event.getAttributeUInt("level", 0)));
  out += separator;
  const uint32_t time = event.getAttributeUInt("time", 0);
  if (!when.have || time != when.time) {
    when.ok = when.format && when.format->format(when.text, double(time) * 1000.0) > 0;
    when.time = time;
    when.have = true;
  }
  if (when.ok) appendText(out, when.text);
  out += separator;
}

// `inPlace`: the message was read straight into `out`, where the row begins;
// the columns before it are put in front.
void appendEvent(std::string& out, const XmlNode& event, EventTime& when, bool html, MessageText& message,
                 bool messageRead, Replaced* replaced = nullptr, bool inPlace = false) {
  const size_t rowStart = inPlace ? message.start() : out.size();
  std::string head;
  appendRowHead(inPlace ? head : out, event, when, html);
  if (inPlace) {
    message.end();
    out.insert(rowStart, head);
  } else {
    if (!messageRead) {
      message.begin();
      auto it = event.attributes.find("message");
      if (it != event.attributes.end()) message.feed(it->second.getBuffer(), size_t(it->second.length()));
    }
    out += message.end();
  }
  // Read in place, the fields are in the row already.
  for (const XmlNode* field : event.children) {
    if (inPlace) break;
    if (strcasecmp(field->name.c_str(), "field") != 0) continue;
    out += html ? "<br>" : "\n";
    appendText(out, field->getAttribute("name", String()));
    out += "=\"";
    appendFieldValue(out, *field);
    out += "\"";
  }
  out += html ? "</td></tr>" : "\r\n";
  if (replaced) showReplacements(out, rowStart, *replaced);
}

// The file's bytes up to the cap: a log that grows past it while it is read
// is too large, as one that was so from the start.
class CappedReader : public Processor::i_file {
public:
  CappedReader(Processor::i_file& file, uint64_t cap) : file_(file), cap_(cap) {}
  bool read(void* buffer, size_t length, size_t& count) override {
    count = 0;
    if (broken_ || tooLarge_) return false;
    size_t got = 0;
    const bool ok = file_.read(buffer, length, got);
    if ((!ok || file_.failed()) && !file_.at_end()) {
      broken_ = true;
      return false;
    }
    total_ += got;
    if (total_ > cap_) {
      tooLarge_ = true;
      return false;
    }
    count = got;
    return true;
  }
  bool broken() const { return broken_; }
  bool tooLarge() const { return tooLarge_; }

private:
  Processor::i_file& file_;
  uint64_t cap_;
  uint64_t total_ = 0;
  bool broken_ = false;
  bool tooLarge_ = false;
};

enum class LogRead { OtherRun, ThisRun, Damaged, NotXml, Binary };

// What reading one file found. Damaged: this run's log, read up to the
// damage, with `events` rows in the output.
struct LogScan {
  LogRead kind = LogRead::NotXml;
  size_t events = 0;
  Replaced replaced;  // what the rows show as U+FFFD
  std::string why;
  std::string uuid;  // another run's identifier
  size_t padding = 0;  // NUL bytes and blanks after the log
  size_t leftOut = 0;  // events too deep to be read
  std::string leftOutWhy;  // of the first
};

std::string atLine(Processor::XmlLexer& lexer) {
  return "line " + std::to_string(lexer.line()) + ", column " + std::to_string(lexer.column() + 1);
}

// UTF-8 of the lexer's texts appended to a row; a pair split between two
// texts stays one character.
class Utf8Sink {
public:
  explicit Utf8Sink(std::string& out) : out_(out) {}
  void feed(const char16_t* units, size_t length) {
    for (size_t k = 0; k < length; ++k) {
      const char16_t c = units[k];
      if (high_) {
        const uint32_t high = high_;
        high_ = 0;
        if (c >= 0xDC00 && c <= 0xDFFF) {
          put(0x10000 + ((high - 0xD800) << 10) + (uint32_t(c) - 0xDC00));
          continue;
        }
        put(0xFFFD);
      }
      if (c >= 0xD800 && c <= 0xDBFF) high_ = c;
      else if (c >= 0xDC00 && c <= 0xDFFF) put(0xFFFD);
      else if (c < 0x80) out_ += char(c);
      else put(c);
    }
  }
  void end() {
    if (high_) put(0xFFFD);
    high_ = 0;
  }

private:
  void put(uint32_t c) {
    if (c < 0x800) {
      out_ += char(0xC0 | c >> 6);
    } else if (c < 0x10000) {
      out_ += char(0xE0 | c >> 12);
      out_ += char(0x80 | ((c >> 6) & 0x3F));
    } else {
      out_ += char(0xF0 | c >> 18);
      out_ += char(0x80 | ((c >> 12) & 0x3F));
      out_ += char(0x80 | ((c >> 6) & 0x3F));
    }
    out_ += char(0x80 | (c & 0x3F));
  }
  std::string& out_;
  char16_t high_ = 0;
};

// Reads a "field" child of an event, its start tag just passed, straight
// into the row: the line break, the name, and the value made from the text
// before the field's first child. The rest of the field goes to `tree`,
// which has it open.
bool readField(Processor::XmlLexer& lexer, Processor::XmlTreeBuilder& tree, bool html, std::string& out) {
  using Processor::XmlLexer;
  std::u16string name, type;
  while (lexer.token() == XmlLexer::AttributeName) {
    std::string& attribute = lexer.gatheredName();
    attribute = lexer.tokenName();
    if (tree.hasAttribute(attribute)) return false;
    if (lexer.next() != XmlLexer::ValueStart) return false;
    std::u16string& value = lexer.gathered();
    value.clear();
    while (lexer.next() == XmlLexer::Text) value += lexer.tokenText();
    if (attribute == "name") name = value;
    else if (attribute == "type") type = value;
    tree.attribute(attribute, value.data(), value.size());
  }
  const XmlLexer::Token t = lexer.token();
  if (t != XmlLexer::TagEnd && t != XmlLexer::EmptyTagEnd) return false;
  out += html ? "<br>" : "\n";
  appendText(out, String(name.data(), int32_t(name.size())));
  out += "=\"";
  const size_t valueStart = out.size();
  if (t == XmlLexer::TagEnd) {
    Utf8Sink value(out);
    bool first = true;  // still in the text before the first child
    for (lexer.next();; ) {
      const XmlLexer::Token c = lexer.token();
      if (c == XmlLexer::StartTag) {
        if (first) value.end();
        first = false;
        tree.startElement(lexer.tokenName());
        lexer.next();
        if (!Processor::readXmlElement(tree, lexer, 3)) return false;
      } else if (c == XmlLexer::Text) {
        if (first) value.feed(lexer.tokenText().data(), lexer.tokenText().size());
        lexer.next();
      } else if (c == XmlLexer::EndTag) {
        break;
      } else {
        return false;
      }
    }
    if (first) value.end();
    if (lexer.tokenName() != tree.openName() || lexer.next() != XmlLexer::TagEnd) return false;
  }
  // Names of types are ASCII; the low byte of each unit, as ever.
  std::string typeName;
  for (char16_t u : type) typeName += char(u);
  finishFieldValue(out, valueStart, typeName);
  out += "\"";
  tree.endElement();
  lexer.next();
  return true;
}

// Reads an event whose start tag the lexer has just passed: its message
// and its fields straight into the row in `out` (the message through
// `message`), the rest of it as a small tree. The event's own text is not
// shown and not kept.
bool readEvent(Processor::XmlLexer& lexer, Processor::XmlTreeBuilder& tree, MessageText& message, bool& messageRead,
               bool html, std::string& out) {
  using Processor::XmlLexer;
  messageRead = false;
  message.begin();
  while (lexer.token() == XmlLexer::AttributeName) {
    std::string& name = lexer.gatheredName();
    name = lexer.tokenName();
    const bool isMessage = name == "message";
    if (isMessage ? messageRead : tree.hasAttribute(name)) return false;
    if (lexer.next() != XmlLexer::ValueStart) return false;
    if (isMessage) {
      messageRead = true;
      while (lexer.next() == XmlLexer::Text) message.feed(lexer.tokenText().data(), lexer.tokenText().size());
      continue;
    }
    std::u16string& value = lexer.gathered();
    value.clear();
    while (lexer.next() == XmlLexer::Text) value += lexer.tokenText();
    tree.attribute(name, value.data(), value.size());
  }
  if (lexer.token() == XmlLexer::EmptyTagEnd) {
    message.end();
    tree.endElement();
    lexer.next();
    return true;
  }
  if (lexer.token() != XmlLexer::TagEnd) return false;
  // The fields follow the message in the row.
  message.end();
  for (lexer.next();; ) {
    const XmlLexer::Token t = lexer.token();
    if (t == XmlLexer::StartTag) {
      const bool field = strcasecmp(lexer.tokenName().c_str(), "field") == 0;
      tree.startElement(lexer.tokenName());
      lexer.next();
      if (!(field ? readField(lexer, tree, html, out) : Processor::readXmlElement(tree, lexer, 2))) return false;
    } else if (t == XmlLexer::Text) {
      lexer.next();
    } else if (t == XmlLexer::EndTag) {
      break;
    } else {
      return false;
    }
  }
  if (lexer.tokenName() != tree.openName() || lexer.next() != XmlLexer::TagEnd) return false;
  tree.endElement();
  lexer.next();
  return true;
}

// The line in place of an event whose elements nest too deep to be read:
// `place` says where the event is ("at line 7"), `deepPlace` where the
// element too deep is, when the log has lines.
void leaveOut(std::string& out, const XmlNode& event, const std::string& place, const std::string& deepPlace, bool html,
              Replaced& replaced, size_t& leftOut, std::string& leftOutWhy) {
  std::string id = oneLine(event.getAttribute("id", String()).toUtf8(), 100);
  std::string why = "an event " + place + (id.empty() ? "" : " (id " + id + ")") +
                    " was left out: an element nests deeper than " + std::to_string(Processor::kXmlMaxDepth) +
                    " levels" + deepPlace;
  // The identifier is shown too: what was replaced in it is counted.
  showReplacements(why, 0, replaced);
  if (leftOut++ == 0) leftOutWhy = why;
  why[0] = 'A';
  std::string line = why + ".";
  if (html) {
    std::string escaped;
    for (char c : line) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    out += "<tr><td colspan=4>" + escaped + "</td></tr>";
  } else {
    out += line + "\r\n";
  }
}

// Reads a text log as the element reader does, but renders each child of
// the root as soon as it has ended and reuses its room for the next: the
// rows are never all held twice, as text and as tree. Another run's log is
// left at its start tag. Damage after the root's start leaves the rows
// read before it in `out`.
LogScan streamTaskLog(Processor::i_file& stream, const String& processGuid, bool html, uint64_t sizeHint,
                      std::string& out) {
  using Processor::XmlLexer;
  LogScan scan;
  XmlLexer lexer(stream);
  if (lexer.token() == XmlLexer::BinaryMagic) {
    scan.kind = LogRead::Binary;
    return scan;
  }
  // A log is mailed whatever its texts hold: the engine may log names in
  // another encoding.
  lexer.replaceBadUtf8(true);
  lexer.markReplaced(kBadUtf8Mark, kControlMark);
  lexer.skipTooDeep(true);
  const bool cutEarly = lexer.token() == XmlLexer::EndOfInput || (lexer.token() == XmlLexer::Error && lexer.endedInside());
  if (lexer.utf16Mark() || lexer.utf32Mark()) {
    scan.why = lexer.utf32Mark() ? "it is UTF-32, which is not read" : "it is UTF-16, which is not read";
    return scan;
  }
  if (lexer.token() != XmlLexer::StartTag) {
    scan.why = lexer.token() == XmlLexer::EndOfInput && !lexer.markupSeen() ? "it is empty"
               : cutEarly ? "the data stops before the log's first event (before the log's start tag, at line " +
                                std::to_string(lexer.line()) + ")"
                          : "it is not XML at " + atLine(lexer);
    return scan;
  }
  const std::string rootName = lexer.tokenName();
  const int32_t rootLine = lexer.line();
  lexer.next();
  auto badStart = [&] {
    const bool cut = lexer.token() == XmlLexer::EndOfInput || lexer.endedInside();
    scan.why = cut ? "the data stops before the log's first event (in the log's start tag at line " +
                         std::to_string(rootLine) + ")"
                   : "it is not XML at " + atLine(lexer);
    return scan;
  };
  std::set<std::string> names;
  std::u16string uuid;
  for (;;) {
    const XmlLexer::Token t = lexer.token();
    if (t == XmlLexer::TagEnd || t == XmlLexer::EmptyTagEnd) break;
    if (t != XmlLexer::AttributeName || !names.insert(lexer.tokenName()).second) return badStart();
    const bool isUuid = lexer.tokenName() == "uuid";
    if (lexer.next() != XmlLexer::ValueStart) return badStart();
    std::u16string value;
    while (lexer.next() == XmlLexer::Text) value += lexer.tokenText();
    if (isUuid) uuid = value;
  }
  if (String(uuid.data(), int32_t(uuid.size())) != processGuid) {
    scan.kind = LogRead::OtherRun;
    scan.uuid = String(uuid.data(), int32_t(uuid.size())).toUtf8();
    return scan;
  }
  // The rows take about as much room as the file: reserved once, so that a
  // large text is not copied as it grows (room not written costs nothing).
  if (sizeHint < kMaxTrustedFileBytes) out.reserve(out.size() + sizeHint + sizeHint / 4 + 4096);
  // One formatter for every event: making one reads the locale and the zone.
  Processor::DateFormatPtr format = Processor::createDateTimeFormat(0);
  EventTime when(format.get());
  MessageText message(html, &out);
  appendHead(out, html);
  auto damaged = [&](bool inEvent) {
    if (inEvent) message.discard();
    scan.kind = LogRead::Damaged;
    const bool cut = lexer.token() == XmlLexer::EndOfInput || lexer.endedInside();
    scan.why = !cut      ? "it is not XML at " + atLine(lexer)
               : inEvent ? "the data stops inside an event at line " + std::to_string(lexer.line())
                         : "the data stops before the log's closing tag at line " + std::to_string(lexer.line());
    return scan;
  };
  if (lexer.token() == XmlLexer::TagEnd) {
    lexer.next();
    Processor::XmlArena arena;
    for (;;) {
      const XmlLexer::Token t = lexer.token();
      if (t == XmlLexer::EndTag) break;
      if (t == XmlLexer::Text) {
        lexer.next();
        continue;
      }
      if (t != XmlLexer::StartTag) return damaged(false);
      XmlNode* event;
      bool messageRead = false;
      const size_t deep = lexer.deepSkipped();
      const int32_t eventLine = lexer.line();
      lexer.resetDeepLine();
      {
        Processor::XmlTreeBuilder tree(arena);
        tree.startElement(lexer.tokenName());
        lexer.next();
        if (!readEvent(lexer, tree, message, messageRead, html, out)) return damaged(true);
        event = tree.takeRoot();
      }
      if (lexer.deepSkipped() == deep) {
        appendEvent(out, *event, when, html, message, messageRead, &scan.replaced, true);
        ++scan.events;
      } else {
        // Only this event is lost: its row would be cut anyway.
        message.discard();
        leaveOut(out, *event, "at line " + std::to_string(eventLine), " at line " + std::to_string(lexer.deepLine()), html,
                 scan.replaced, scan.leftOut, scan.leftOutWhy);
      }
      delete event;
      arena.reset();
    }
    // The name is looked at once the tag has ended, so that a closing tag
    // cut in its name counts as cut.
    const std::string endName = lexer.tokenName();
    if (lexer.next() != XmlLexer::TagEnd || endName != rootName) return damaged(false);
  }
  const size_t padding = lexer.skipPadding();
  if (lexer.next() != XmlLexer::EndOfInput) return damaged(false);
  scan.padding = padding;
  appendTail(out, html);
  scan.kind = LogRead::ThisRun;
  return scan;
}

// One character of binary XML's UTF-8 at b[i]: its length and value, or a
// length of 0 for what is not UTF-8 or is a noncharacter, with `skip` the
// bytes that the one mark in its place stands for.
size_t mailCharacter(const uint8_t* b, size_t i, size_t length, uint32_t& v, size_t& skip) {
  auto cont = [&](size_t k) { return k < length && b[k] >= 0x80 && b[k] <= 0xBF; };
  const uint8_t c = b[i];
  size_t n = 0;
  if (c < 0x80) v = c, n = 1;
  else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) v = (c & 0x1Fu) << 6 | (b[i + 1] & 0x3Fu), n = 2;
  else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    v = (c & 0x0Fu) << 12 | (b[i + 1] & 0x3Fu) << 6 | (b[i + 2] & 0x3Fu), n = 3;
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF) || v >= 0xFFFE) n = 0;
  } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    v = (c & 0x07u) << 18 | (b[i + 1] & 0x3Fu) << 12 | (b[i + 2] & 0x3Fu) << 6 | (b[i + 3] & 0x3Fu), n = 4;
    if (v < 0x10000 || v > 0x10FFFF) n = 0;
  }
  if (n == 0) {
    // The lead byte and the continuation bytes it takes.
    size_t want = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    skip = 1;
    while (want > 0 && cont(i + skip)) ++skip, --want;
  }
  return n;
}

// Binary XML decoded for the mail: what is not UTF-8, or a noncharacter,
// becomes the mark that the row shows as U+FFFD.
size_t decodeForMail(const uint8_t* b, size_t length, std::u16string& out) {
  out.clear();
  out.reserve(length);
  size_t bad = 0;
  for (size_t i = 0; i < length;) {
    uint32_t v = 0;
    size_t skip = 0;
    const size_t n = mailCharacter(b, i, length, v, skip);
    if (n == 0) {
      i += skip;
      out.push_back(kBadUtf8Mark);
      ++bad;
      continue;
    }
    i += n;
    if (v >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((v - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((v - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(v));
    }
  }
  return bad;
}

// The same appended to a row as UTF-8: the valid bytes as they are.
void appendForMail(const uint8_t* b, size_t length, std::string& out) {
  for (size_t i = 0; i < length;) {
    size_t plain = i;
    while (plain < length && b[plain] < 0x80) ++plain;
    out.append(reinterpret_cast<const char*>(b) + i, plain - i);
    if ((i = plain) >= length) break;
    uint32_t v = 0;
    size_t skip = 0;
    const size_t n = mailCharacter(b, i, length, v, skip);
    if (n == 0) {
      out += "\xEF\xBF\xBE";  // kBadUtf8Mark
      i += skip;
    } else {
      out.append(reinterpret_cast<const char*>(b) + i, n);
      i += n;
    }
  }
}

// The calls of the binary reader turned into rows, one event at a time, as
// the text form is read: the message and the fields straight into the row.
class BinaryLogRows : public Processor::xml_reader_interface {
public:
  BinaryLogRows(Processor::i_file& stream, const String& guid, bool html, std::string& out)
      : stream_(stream), guid_(guid), html_(html), out_(out), format_(Processor::createDateTimeFormat(0)), when_(format_.get()),
        message_(html, &out) {}

  void startElement(const std::string& name) override {
    if (open_ == 1) {
      ++position_;
      if (checkRoot()) {
        tree_.emplace(arena_);
        tree_->startElement(name);
        message_.begin();
        messageRead_ = false;
        deepBefore_ = reader ? reader->deepSkipped : 0;
      }
    } else if (open_ > 1 && tree_) {
      if (open_ == 2) {
        field_ = strcasecmp(name.c_str(), "field") == 0;
        fieldPending_ = field_;
        fieldName_.clear();
        fieldType_.clear();
        haveName_ = haveType_ = false;
      } else if (open_ == 3) {
        flushField(nullptr, 0);
      }
      tree_->startElement(name);
    }
    if (open_ == 0) rootSeen = true;
    ++open_;
  }
  void endElement() override {
    if (open_ == 0) return;
    --open_;
    if (open_ == 1 && tree_) {
      // The reader ends every open element, also at damage: a cut event is
      // no row.
      tree_->endElement();
      XmlNode* event = tree_->takeRoot();
      if (!intact()) {
        message_.discard();
      } else if (reader && reader->deepSkipped != deepBefore_) {
        // Only this event is lost, as in a text log.
        message_.discard();
        leaveOut(out_, *event, "at position " + std::to_string(position_) + " of the log", "", html_, replacedInRows,
                 leftOut, leftOutWhy);
      } else {
        appendEvent(out_, *event, when_, html_, message_, true, &replacedInRows, true);
        ++events;
      }
      delete event;
      tree_.reset();
      arena_.reset();
    } else if (open_ > 1 && tree_) {
      if (open_ == 2) flushField(nullptr, 0);
      tree_->endElement();
    }
  }
  void attributeBytes(const std::string& name, const uint8_t* bytes, size_t length) override {
    decodeForMail(bytes, length, units_);
    if (open_ == 1) {
      if (name == "uuid" && !haveUuid_) uuid = String(units_.data(), int32_t(units_.size())), haveUuid_ = true;
    } else if (open_ == 2 && name == "message" && tree_) {
      // The first value stays, as for any attribute of a binary file.
      if (!messageRead_) message_.feed(units_.data(), units_.size());
      messageRead_ = true;
    } else if (open_ >= 2 && tree_) {
      if (open_ == 3 && field_ && name == "name" && !haveName_) fieldName_ = units_, haveName_ = true;
      if (open_ == 3 && field_ && name == "type" && !haveType_) fieldType_ = units_, haveType_ = true;
      tree_->attribute(name, units_.data(), units_.size());
    }
  }
  void textBytes(const uint8_t* bytes, size_t length) override {
    if (open_ == 1) {
      checkRoot();
    } else if (open_ == 3 && tree_ && fieldPending_) {
      flushField(bytes, length);
    } else if (open_ > 2 && tree_) {
      // The event's own text is not shown.
      decodeForMail(bytes, length, units_);
      tree_->replaceText(units_.data(), units_.size());
    }
  }
  void rawData(const std::string&) override {
    if (open_ == 3 && tree_) flushField(nullptr, 0);
  }
  bool intact() const { return stream_.succeeded() && !(reader && reader->refused); }
  bool haveUuid() const { return haveUuid_; }

  // Once the root's attributes are read: another run's log is read no further.
  bool checkRoot() {
    if (!checked_) {
      checked_ = true;
      thisRun = uuid == guid_;
      if (thisRun) appendHead(out_, html_);
      else stopped = true;
    }
    return thisRun;
  }

  bool rootSeen = false, rootEnded = false, thisRun = false;
  String uuid;
  size_t events = 0;
  Replaced replacedInRows;
  size_t leftOut = 0;  // events too deep to be read
  std::string leftOutWhy;
  const Processor::xml_reader_core* reader = nullptr;

private:
  Processor::i_file& stream_;
  const String& guid_;
  bool html_;
  std::string& out_;
  Processor::DateFormatPtr format_;
  EventTime when_;
  MessageText message_;
  bool messageRead_ = false, checked_ = false, haveUuid_ = false;
  // The field being read, a child of the event: its value is the text
  // before its first child, written into the row once that text is read.
  bool field_ = false, fieldPending_ = false, haveName_ = false, haveType_ = false;
  std::u16string fieldName_, fieldType_;
  void flushField(const uint8_t* bytes, size_t length) {
    if (!fieldPending_) return;
    fieldPending_ = false;
    message_.end();
    out_ += html_ ? "<br>" : "\n";
    appendText(out_, String(fieldName_.data(), int32_t(fieldName_.size())));
    out_ += "=\"";
    const size_t from = out_.size();
    // A long value grows the row once, not by doubling.
    if (length > out_.capacity() - out_.size()) out_.reserve(out_.size() + length + length / 8 + 4096);
    if (bytes) appendForMail(bytes, length, out_);
    std::string type;
    for (char16_t u : fieldType_) type += char(u);
    finishFieldValue(out_, from, type);
    out_ += "\"";
  }
  int open_ = 0;
  size_t position_ = 0;  // of the event being read, among the root's children
  size_t deepBefore_ = 0;
  std::u16string units_;
  Processor::XmlArena arena_;
  std::optional<Processor::XmlTreeBuilder> tree_;
};

// A binary log, the stream right behind the magic.
LogScan streamBinaryLog(Processor::i_file& stream, const String& processGuid, bool html, std::string& out) {
  LogScan scan;
  uint8_t version = 0, skipped = 0;
  if (!Processor::readFull(stream, &version, 1) || !Processor::readFull(stream, &skipped, 1) ||
      (version != 1 && version != 2)) {
    scan.why = "it is binary XML of an unknown version";
    return scan;
  }
  BinaryLogRows rows(stream, processGuid, html, out);
  std::unique_ptr<Processor::xml_reader_core> reader;
  if (version == 1) reader = std::make_unique<Processor::xml_reader_binary_old>(stream, rows);
  else reader = std::make_unique<Processor::xml_reader_binary_new>(stream, rows);
  rows.reader = reader.get();
  reader->skipTooDeep = true;
  reader->readElement();
  const bool cut = stream.failed();
  // A log cut inside its root's attributes may still name this run.
  if (rows.rootSeen && (rows.haveUuid() || (!cut && !reader->refused))) rows.checkRoot();
  if (rows.rootSeen && !rows.thisRun && rows.stopped) {
    scan.kind = LogRead::OtherRun;
    scan.uuid = rows.uuid.toUtf8();
    return scan;
  }
  if (!rows.thisRun) {
    scan.why = rows.rootSeen ? "its binary data stops before the log's identifier" : "its binary data holds no log";
    return scan;
  }
  scan.events = rows.events;
  scan.replaced = rows.replacedInRows;
  scan.leftOut = rows.leftOut;
  scan.leftOutWhy = rows.leftOutWhy;
  scan.kind = LogRead::Damaged;
  if (cut) scan.why = "the binary data stops inside the log, after " + std::to_string(rows.events) + " events";
  else if (reader->refused) scan.why = "the binary data is damaged after " + std::to_string(rows.events) + " events";
  else if (!reader->atEndOfData())
    scan.why = "the root's count of children disagrees with the data: more follows after " +
               std::to_string(rows.events) + " events";
  else scan.kind = LogRead::ThisRun;
  if (scan.kind == LogRead::ThisRun) appendTail(out, html);
  return scan;
}

// A path of this system for a drive path.
std::string posixPath(const std::u16string& drive) {
  std::string posix;
  uint32_t error = 0;
  return platform::DrivePathToPosix(drive, posix, error) ? posix : String(drive.data(), int32_t(drive.size())).toUtf8();
}

// Where an entry lies, for the lines that name it.
std::string entryPath(Processor::i_dir& logs, Processor::i_dir::iterator* entry, const TrustedFileInfo& info) {
  if (!info.path.empty()) return info.path;
  // In a union, the member that holds the entry.
  const char16_t* folder = logs.path();
  if (auto* member = dynamic_cast<Processor::list_union_dir_object*>(entry))
    if (member->node() && member->node()->dir && member->node()->dir->path()) folder = member->node()->dir->path();
  std::u16string drive = folder ? folder : u"";
  if (!drive.empty() && drive.back() != u'\\') drive += u'\\';
  if (const char16_t* name = entry->name()) drive += name;
  return posixPath(drive);
}

// The folders a search looked in: each member of a union.
std::string folderNames(Processor::i_dir& logs) {
  std::string names;
  auto* list = dynamic_cast<Processor::list_union_dir*>(&logs);
  for (Processor::dir_list::node* n = list && list->members() ? list->members()->first() : nullptr; n; n = n->next) {
    if (!n->dir || !n->dir->path()) continue;
    names += (names.empty() ? "" : " and ") + posixPath(n->dir->path());
  }
  if (names.empty() && logs.path()) names = posixPath(logs.path());
  return names;
}

// One warning for what the rows show as U+FFFD.
void reportReplaced(const std::string& path, const Replaced& r) {
  if (r.badUtf8 == 0 && r.controls == 0) return;
  std::string what;
  if (r.badUtf8 > 0)
    what = std::to_string(r.badUtf8) + (r.badUtf8 == 1 ? " byte sequence that is" : " byte sequences that are") +
           " not UTF-8";
  if (r.controls > 0)
    what += (what.empty() ? "" : " and ") + std::to_string(r.controls) +
            (r.controls == 1 ? " control byte" : " control bytes") + " that XML does not allow";
  reportWarning("the log file " + path + " holds " + what + "; the mail shows each as U+FFFD");
}

void appendTooLarge(std::string& out, const TrustedFileInfo& info) {
  out += "The log file " + info.path + " is too large to be sent: " + std::to_string(info.size) +
         " bytes, more than the " + std::to_string(kMaxTrustedFileBytes >> 20) + " MiB that are read.";
}

// The first bytes of a log past the cap name this run.
bool headNamesRun(Processor::i_dir& logs, Processor::i_dir::iterator* entry, const String& processGuid,
                  TrustedFileInfo& info) {
  std::string head;
  return readTrustedFile(logs, entry, head, nullptr, &info, 4096) &&
         head.find("uuid=\"" + processGuid.toUtf8() + "\"") != std::string::npos;
}

} // namespace

void appendTaskLog(const XmlNode& root, bool html, std::string& out) {
  Processor::DateFormatPtr format = Processor::createDateTimeFormat(0);
  appendHead(out, html);
  EventTime when(format.get());
  MessageText message(html);
  for (const XmlNode* event : root.children) appendEvent(out, *event, when, html, message, false);
  appendTail(out, html);
}

String renderTaskLog(const XmlNode& root, bool html) {
  std::string out;
  appendTaskLog(root, html, out);
  return String::fromUtf8(out);
}

bool appendTaskLog(Processor::i_dir& logs, const String& processGuid, bool html, std::string& out) {
  // An empty identifier would match every log without one.
  if (processGuid.isEmpty()) return false;
  std::unique_ptr<Processor::i_dir::iterator> entry(logs.list());
  logs.resetError();
  if (!entry) {
    reportFailure("no log of this run: the folder " + folderNames(logs) + " cannot be listed");
    return false;
  }
  const size_t mark = out.size();
  const std::u16string guid(processGuid.getBuffer(), size_t(processGuid.length()));
  // Why the file named for this run, when there is one, was not used.
  std::string namedPath, namedWhy;
  size_t looked = 0;
  for (; entry->succeeded(); entry->next()) {
    ++looked;
    const char16_t* name = entry->name();
    const bool namedForRun = name && std::u16string_view(name).find(guid) != std::u16string_view::npos;
    std::string why;
    TrustedFileInfo info;
    auto passOver = [&](const std::string& reason) {
      out.resize(mark);
      if (namedForRun && namedWhy.empty()) namedPath = entryPath(logs, entry.get(), info), namedWhy = reason;
    };
    std::unique_ptr<Processor::ri_file> file = openTrustedFile(logs, entry.get(), &why, &info);
    if (!file) {
      // A log past the cap is not read, but the mail says so when its
      // start names this run.
      if (why == "too large" && headNamesRun(logs, entry.get(), processGuid, info)) {
        appendTooLarge(out, info);
        return true;
      }
      passOver(why == kUntrustedWriters    ? std::string("it is writable by others than its owner")
               : why == "cannot be opened" ? "it cannot be opened"
                                           : "it is " + why);
      continue;
    }
    const std::string path = entryPath(logs, entry.get(), info);
    LogScan scan;
    bool tooLarge;
    {
      CappedReader stream(*file, kMaxTrustedFileBytes);
      scan = streamTaskLog(stream, processGuid, html, info.size, out);
      tooLarge = stream.tooLarge();
      if (scan.kind == LogRead::Binary) {
        scan = streamBinaryLog(stream, processGuid, html, out);
        tooLarge = stream.tooLarge();
      }
      if (stream.broken() && (scan.kind == LogRead::ThisRun || scan.kind == LogRead::Damaged)) {
        scan.kind = LogRead::Damaged;
        scan.why = "a read error stops it after " + std::to_string(scan.events) + " events";
      }
    }
    if (tooLarge) {
      out.resize(mark);
      file.reset();
      if (headNamesRun(logs, entry.get(), processGuid, info)) {
        appendTooLarge(out, info);
        return true;
      }
      passOver("it is too large");
      continue;
    }
    if (scan.kind == LogRead::OtherRun) {
      passOver(scan.uuid.empty() ? std::string("it names no run")
                                 : "it is the log of another run (" + oneLine(scan.uuid, 100) + ")");
      continue;
    }
    if (scan.kind == LogRead::NotXml) {
      passOver(scan.why);
      continue;
    }
    reportReplaced(path, scan.replaced);
    if (scan.leftOut > 0)
      reportFailure("the log file " + path + ": " + scan.leftOutWhy +
                    (scan.leftOut == 1 ? std::string()
                                       : "; " + std::to_string(scan.leftOut - 1) + " more events were left out as too deep"));
    if (scan.padding > 0)
      reportWarning("the log file " + path + ": " + std::to_string(scan.padding) +
                    " bytes of padding after the log were ignored");
    if (scan.kind == LogRead::ThisRun) {
      if (out.size() > mark) return true;
      reportFailure("the log file " + path + " of this run holds no event");
      return false;
    }
    // Damaged: the rows before the damage go out, and the mail says where
    // the log ends.
    if (scan.events == 0) {
      out.resize(mark);
      reportFailure("the log file " + path + " cannot be read: " + scan.why);
      return false;
    }
    appendTail(out, html);
    const std::string note = "The log file " + path + " ends early: " + scan.why + ".";
    out += html ? "<br>" + note : note + "\r\n";
    reportFailure("the log file " + path + " ends early: " + scan.why + "; the " + std::to_string(scan.events) +
                  " events before it are mailed");
    return true;
  }
  if (!namedWhy.empty()) reportFailure("the log file " + namedPath + " is not used: " + namedWhy);
  else
    reportFailure("no log of this run (" + processGuid.toUtf8() + ") in " + folderNames(logs) + " (" +
                  std::to_string(looked) + (looked == 1 ? " file" : " files") + " looked at)");
  return false;
}

bool appendTaskLog(const String& processGuid, bool html, std::string& out) {
  std::unique_ptr<Processor::i_dir> logs = openStorageUnion(u"Logs", Processor::storageSecuritySource(1));
  if (!logs) {
    reportFailure("no log of this run: the storage folder \"Logs\" cannot be opened");
    return false;
  }
  return appendTaskLog(*logs, processGuid, html, out);
}

String findTaskLog(Processor::i_dir& logs, const String& processGuid, bool html) {
  std::string out;
  return appendTaskLog(logs, processGuid, html, out) ? String::fromUtf8(out) : String();
}

String findTaskLog(const String& processGuid, bool html) {
  std::string out;
  return appendTaskLog(processGuid, html, out) ? String::fromUtf8(out) : String();
}

} // namespace Kestrion
