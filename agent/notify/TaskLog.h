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
  // With a target, the text is appended to it in place, from where it
  // stood at `begin`: a long message is then never held twice.
  explicit MessageText(bool html, std::string* target = nullptr) : html_(html), out_(target ? target : &own_) {}
  void begin();
  void feed(const char16_t* units, size_t length);
  // The text, without a target; with one, the whole text from `start` on.
  const std::string& end();
  size_t start() const { return start_; }
  // Drops what was appended to the target since `begin`.
  void discard() { out_->resize(start_); }

private:
  void put(uint32_t c);
  bool html_;
  std::string own_;
  std::string* out_;
  size_t start_ = 0;
  int32_t column_ = 0;
  size_t open_ = std::string::npos;
  char16_t high_ = 0;
};

// Milliseconds since 1970 as the locale's short date and time; false when
// the format cannot be made.
bool formatShortDateTime(double milliseconds, Processor::String& out);

} // namespace Kestrion
