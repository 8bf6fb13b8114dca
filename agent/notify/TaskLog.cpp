#include "agent/notify/TaskLog.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Messenger.h"
#include "agent/core/Variant.h"
#include "agent/fs/SecuritySources.h"
#include "agent/notify/StorageDirs.h"
#include "agent/text/DateFormat.h"
#include "agent/text/XmlBuilder.h"
#include "agent/text/XmlText.h"

#include <memory>
#include <set>
#include <strings.h>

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

// The field's value as text; a type or text that does not parse leaves the
// text as it stands, so the notification still goes out.
String fieldValue(const XmlNode& field) {
  std::string typeName = field.getAttributeNarrow("type", "");
  int32_t type = Variant::TEmpty;
  const String first = field.texts.empty() ? String() : field.texts.front();
  if (!typeName.empty()) {
    try {
      type = Variant::typeNameTable().valueOf(typeName.c_str());
    } catch (const Common::Error&) {
      return first;
    }
  }
  if (type == Variant::TEmpty) return String();
  String text = first;
  if (type != Variant::TBinary) {
    int32_t b = 0, e = first.length();
    while (b < e && isSpace(first.charAt(b))) ++b;
    while (e > b && isSpace(first.charAt(e - 1))) --e;
    if (e - b > 2 && first.charAt(b) == u'"' && first.charAt(e - 1) == u'"') first.extract(b + 1, e - b - 2, text);
  }
  try {
    return Variant::parse(text, type).toString();
  } catch (const Common::Error&) {
    return type == Variant::TBinary ? String() : text;
  }
}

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

// One event's row. Each piece is converted on its own; pieces that are not
// ASCII always stand apart, so the bytes are those of the whole text.
// Events of the same second share one formatted time: formatting is most of
// a row's cost.
struct EventTime {
  explicit EventTime(Processor::DateFormat* f) : format(f) {}
  Processor::DateFormat* format;
  String text;
  uint32_t time = 0;
  bool have = false, ok = false;
};

void appendEvent(std::string& out, const XmlNode& event, EventTime& when, bool html) {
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
  String message = event.getAttribute("message", String());
  Processor::stripMessageMarkup(message);
  if (html) message.findAndReplace(String(u"\n"), String(u"<br>"));
  appendText(out, message);
  for (const XmlNode* field : event.children) {
    if (strcasecmp(field->name.c_str(), "field") != 0) continue;
    out += html ? "<br>" : "\n";
    appendText(out, String(field->getAttribute("name", String()).narrow().c_str()));
    out += "=\"";
    appendText(out, fieldValue(*field));
    out += "\"";
  }
  out += html ? "</td></tr>" : "\r\n";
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

enum class LogRead { OtherRun, ThisRun, Unreadable, Binary };

// Reads a text log as the element reader does, but renders each child of
// the root as soon as it has ended and reuses its room for the next: the
// rows are never all held twice, as text and as tree. Another run's log is
// left at its start tag. On any failure `out` may hold a part of the rows.
LogRead streamTaskLog(Processor::i_file& stream, const String& processGuid, bool html, uint64_t sizeHint,
                      std::string& out) {
  using Processor::XmlLexer;
  XmlLexer lexer(stream);
  if (lexer.token() == XmlLexer::BinaryMagic) return LogRead::Binary;
  if (lexer.token() != XmlLexer::StartTag) return LogRead::Unreadable;
  const std::string rootName = lexer.tokenName();
  lexer.next();
  std::set<std::string> names;
  bool thisRun = false;
  for (;;) {
    const XmlLexer::Token t = lexer.token();
    if (t == XmlLexer::TagEnd || t == XmlLexer::EmptyTagEnd) break;
    if (t != XmlLexer::AttributeName || !names.insert(lexer.tokenName()).second) return LogRead::Unreadable;
    const bool uuid = lexer.tokenName() == "uuid";
    if (lexer.next() != XmlLexer::ValueStart) return LogRead::Unreadable;
    std::u16string value;
    while (lexer.next() == XmlLexer::Text) value += lexer.tokenText();
    if (uuid) thisRun = String(value.data(), int32_t(value.size())) == processGuid;
  }
  if (!thisRun) return LogRead::OtherRun;
  // The rows take about as much room as the file: reserved once, so that a
  // large text is not copied as it grows (room not written costs nothing).
  if (sizeHint < kMaxTrustedFileBytes) out.reserve(out.size() + sizeHint + sizeHint / 4 + 4096);
  // One formatter for every event: making one reads the locale and the zone.
  Processor::DateFormatPtr format = Processor::createDateTimeFormat(0);
  EventTime when(format.get());
  appendHead(out, html);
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
      if (t != XmlLexer::StartTag) return LogRead::Unreadable;
      XmlNode* event;
      {
        Processor::XmlTreeBuilder tree(arena);
        tree.startElement(lexer.tokenName());
        lexer.next();
        if (!Processor::readXmlElement(tree, lexer, 1)) return LogRead::Unreadable;
        event = tree.takeRoot();
      }
      appendEvent(out, *event, when, html);
      delete event;
      arena.reset();
    }
    if (lexer.tokenName() != rootName || lexer.next() != XmlLexer::TagEnd) return LogRead::Unreadable;
  }
  if (lexer.next() != XmlLexer::EndOfInput) return LogRead::Unreadable;
  appendTail(out, html);
  return LogRead::ThisRun;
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
  for (const XmlNode* event : root.children) appendEvent(out, *event, when, html);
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
  if (!entry) return false;
  const size_t mark = out.size();
  for (; entry->succeeded(); entry->next()) {
    std::string why;
    TrustedFileInfo info;
    std::unique_ptr<Processor::ri_file> file = openTrustedFile(logs, entry.get(), &why, &info);
    if (!file) {
      // A log past the cap is not read, but the mail says so when its
      // start names this run.
      if (why == "too large" && headNamesRun(logs, entry.get(), processGuid, info)) {
        appendTooLarge(out, info);
        return true;
      }
      continue;
    }
    LogRead result;
    bool tooLarge;
    {
      CappedReader stream(*file, kMaxTrustedFileBytes);
      result = streamTaskLog(stream, processGuid, html, info.size, out);
      tooLarge = stream.tooLarge();
      if (result == LogRead::ThisRun && stream.broken()) result = LogRead::Unreadable;
    }
    if (result == LogRead::Binary) {
      // Binary logs are read whole, as any document.
      file->seek_set(0);
      file->resetError();
      CappedReader stream(*file, kMaxTrustedFileBytes);
      Processor::XmlDocument document;
      int32_t line = 0, column = 0;
      const bool loaded = document.load(stream, line, column) && document.root && !stream.broken();
      tooLarge = stream.tooLarge();
      result = loaded && document.root->getAttribute("uuid", String()) == processGuid ? LogRead::ThisRun
                                                                                       : LogRead::Unreadable;
      if (result == LogRead::ThisRun) appendTaskLog(*document.root, html, out);
    }
    if (tooLarge) {
      out.resize(mark);
      file.reset();
      if (headNamesRun(logs, entry.get(), processGuid, info)) {
        appendTooLarge(out, info);
        return true;
      }
      continue;
    }
    if (result == LogRead::ThisRun) return out.size() > mark;
    out.resize(mark);
  }
  return false;
}

bool appendTaskLog(const String& processGuid, bool html, std::string& out) {
  std::unique_ptr<Processor::i_dir> logs = openStorageUnion(u"Logs", Processor::storageSecuritySource(1));
  return logs && appendTaskLog(*logs, processGuid, html, out);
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
