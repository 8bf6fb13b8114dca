#pragma once
// The log of a task run as the body of the final e-mail: found in the
// storage directory "Logs" by the run's process identifier, rendered as a
// plain-text list or an HTML table.
#include "agent/core/String.h"
#include "agent/fs/DirectoryInterfaces.h"
#include "agent/text/Xml.h"

#include <string>
#include <vector>

namespace Kestrion {

// The rows of a loaded log, as UTF-8 appended to `out`.
void appendTaskLog(const Processor::XmlNode& root, bool html, std::string& out);
Processor::String renderTaskLog(const Processor::XmlNode& root, bool html);
// The rendered log whose root's "uuid" equals the identifier exactly, as
// UTF-8 appended to `out`, or the note that it is too large to be read.
// The file, text or binary, is read in pieces and its rows rendered as they
// come, so that a large log is held once, as the text of the mail. A log
// damaged after some events (cut while it was written) gives those rows and
// a last line that says where it ends; bytes that are not UTF-8 read as
// U+FFFD. False, with `out` as it was, when no trusted file in the
// directory matches or the log has no row; standard error and the system
// log then say which file or folder and why.
bool appendTaskLog(Processor::i_dir& logs, const Processor::String& processGuid, bool html, std::string& out);
// The same over the storage directory "Logs".
bool appendTaskLog(const Processor::String& processGuid, bool html, std::string& out);
// The same as a text; empty when none is found.
Processor::String findTaskLog(Processor::i_dir& logs, const Processor::String& processGuid, bool html);
Processor::String findTaskLog(const Processor::String& processGuid, bool html);

// A log message's text without its display markup, as UTF-8: the rules of
// Processor::stripMessageMarkup, taken piece by piece so that a long
// message is never held whole as UTF-16. HTML rows break lines with "<br>".
class MessageText {
public:
  explicit MessageText(bool html) : html_(html) {}
  void begin();
  void feed(const char16_t* units, size_t length);
  const std::string& end();

private:
  void put(uint32_t c);
  bool html_;
  std::string out_;
  int32_t column_ = 0;
  size_t open_ = std::string::npos;
  char16_t high_ = 0;
};

// Milliseconds since 1970 as the locale's short date and time; false when
// the format cannot be made.
bool formatShortDateTime(double milliseconds, Processor::String& out);

} // namespace Kestrion
