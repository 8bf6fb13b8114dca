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

Processor::String renderTaskLog(const Processor::XmlNode& root, bool html);
// The rendered log whose root's "uuid" equals the identifier exactly; empty
// when no trusted file in the directory matches.
Processor::String findTaskLog(Processor::i_dir& logs, const Processor::String& processGuid, bool html);
// The same over the storage directory "Logs".
Processor::String findTaskLog(const Processor::String& processGuid, bool html);

// Milliseconds since 1970 as the locale's short date and time; false when
// the format cannot be made.
bool formatShortDateTime(double milliseconds, Processor::String& out);

} // namespace Kestrion
