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
// The file is read in pieces and its rows rendered as they come, so that a
// large log is held once, as the text of the mail. False, with `out` as it
// was, when no trusted file in the directory matches or the log has no row.
bool appendTaskLog(Processor::i_dir& logs, const Processor::String& processGuid, bool html, std::string& out);
// The same over the storage directory "Logs".
bool appendTaskLog(const Processor::String& processGuid, bool html, std::string& out);
// The same as a text; empty when none is found.
Processor::String findTaskLog(Processor::i_dir& logs, const Processor::String& processGuid, bool html);
Processor::String findTaskLog(const Processor::String& processGuid, bool html);

// Milliseconds since 1970 as the locale's short date and time; false when
// the format cannot be made.
bool formatShortDateTime(double milliseconds, Processor::String& out);

} // namespace Kestrion
