#pragma once
// One line for a failure that the exit code does not tell: a notification
// that did not go out, or a start-up step that failed. It goes to standard
// error, to the system log and to the trace.
#include <string>

namespace Kestrion {

// `text` without the program name; control characters (C0, DEL, C1) are
// shown as blanks.
void reportFailure(const std::string& text);
// The same for something that went on with a loss, such as text that was
// replaced; a warning in the system log.
void reportWarning(const std::string& text);

// A server's reply or an error text made fit for one line: line breaks
// become " / ", other controls (C0, DEL, C1) blanks, cut after `limit` bytes.
std::string oneLine(const std::string& text, size_t limit = 400);

} // namespace Kestrion
