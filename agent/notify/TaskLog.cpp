#include "agent/notify/TaskLog.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Messenger.h"
#include "agent/core/Variant.h"
#include "agent/fs/SecuritySources.h"
#include "agent/notify/StorageDirs.h"
#include "agent/text/DateFormat.h"

#include <climits>
#include <memory>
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

String renderTaskLog(const XmlNode& root, bool html) {
  String out;
  // Room for the whole text at once: growing a large text step by step
  // holds the old and the new buffer together.
  size_t estimate = 64;
  for (const XmlNode* event : root.children) {
    estimate += 96 + size_t(event->getAttribute("message", String()).length());
    for (const XmlNode* field : event->children) estimate += 32 + (field->texts.empty() ? 0 : size_t(field->texts.front().length()));
  }
  if (estimate < size_t(INT32_MAX / 2)) {
    out.getBuffer(int32_t(estimate));
    out.releaseBuffer(0);
  }
  // One formatter for every event: making one reads the locale and the zone.
  Processor::DateFormatPtr format = Processor::createDateTimeFormat(0);
  String when;
  uint32_t whenTime = 0;
  bool haveWhen = false, whenOk = false;
  const String separator = html ? String(u"</td><td>") : String(u"    ");
  if (html) {
    out += String(u"<table border=0 cellpadding=1 cellspacing=0 width=100%><tr><td><b>");
    out += Processor::catalogueText(kTextNumber);
    out += String(u"</b></td><td><b>");
    out += Processor::catalogueText(kTextType);
    out += String(u"</b></td><td><b>");
    out += Processor::catalogueText(kTextTime);
    out += String(u"</b></td><td><b>");
    out += Processor::catalogueText(kTextMessage);
    out += String(u"</b></td></tr>");
  }
  for (const XmlNode* event : root.children) {
    if (html) out += String(u"<tr><td>");
    out += event->getAttribute("id", String());
    out += separator;
    out += levelText(event->getAttributeUInt("level", 0));
    out += separator;
    // Events of the same second share one formatted time.
    const uint32_t time = event->getAttributeUInt("time", 0);
    if (!haveWhen || time != whenTime) {
      whenOk = format && format->format(when, double(time) * 1000.0) > 0;
      whenTime = time;
      haveWhen = true;
    }
    if (whenOk) out += when;
    out += separator;
    String message = event->getAttribute("message", String());
    Processor::stripMessageMarkup(message);
    if (html) message.findAndReplace(String(u"\n"), String(u"<br>"));
    out += message;
    for (const XmlNode* field : event->children) {
      if (strcasecmp(field->name.c_str(), "field") != 0) continue;
      out += html ? String(u"<br>") : String(u"\n");
      out += String(field->getAttribute("name", String()).narrow().c_str());
      out += String(u"=\"");
      out += fieldValue(*field);
      out += String(u"\"");
    }
    out += html ? String(u"</td></tr>") : String(u"\r\n");
  }
  if (html) out += String(u"</table>");
  return out;
}

String findTaskLog(Processor::i_dir& logs, const String& processGuid, bool html) {
  // An empty identifier would match every log without one.
  if (processGuid.isEmpty()) return String();
  std::unique_ptr<Processor::i_dir::iterator> entry(logs.list());
  logs.resetError();
  if (!entry) return String();
  // One document for the walk: each load replaces the tree before.
  Processor::XmlDocument document;
  for (; entry->succeeded(); entry->next()) {
    std::string bytes, why;
    TrustedFileInfo info;
    if (!readTrustedFile(logs, entry.get(), bytes, &why, &info)) {
      // A log past the cap is not read, but the mail says so when its
      // start names this run.
      if (why == "too large" && readTrustedFile(logs, entry.get(), bytes, nullptr, &info, 4096) &&
          bytes.find("uuid=\"" + processGuid.toUtf8() + "\"") != std::string::npos)
        return String::fromUtf8("The log file " + info.path + " is too large to be sent: " + std::to_string(info.size) +
                                " bytes, more than the " + std::to_string(kMaxTrustedFileBytes >> 20) +
                                " MiB that are read.");
      continue;
    }
    int32_t line = 0, column = 0;
    {
      Processor::MemoryFile stream(bytes);
      if (!document.load(stream, line, column) || !document.root) continue;
    }
    // The tree holds the texts now: the file's bytes go before the render.
    std::string().swap(bytes);
    if (document.root->getAttribute("uuid", String()) == processGuid) return renderTaskLog(*document.root, html);
  }
  return String();
}

String findTaskLog(const String& processGuid, bool html) {
  std::unique_ptr<Processor::i_dir> logs = openStorageUnion(u"Logs", Processor::storageSecuritySource(1));
  return logs ? findTaskLog(*logs, processGuid, html) : String();
}

} // namespace Kestrion
