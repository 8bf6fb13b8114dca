#pragma once
// Appending whole lines to a log file that other runs and other programs append to.
#include <cstddef>

namespace platform {

// Ends a line that was cut: one longer than its writer's buffer, or the part of a
// line that a failed write left in a file.
inline constexpr char kCutLineMark[] = " [cut]";

// Appends `text` (whole lines, the last ending in '\n') to the file open at `fd`
// with O_APPEND. The text always starts on a line of its own: when the file does
// not end in a line end (a part line some earlier writer left), the mark and a line
// end go first. The look at the file's end and the write happen under the file's
// lock (flock), so a line another writer is half-way through is never taken for a
// part line; a lock some holder keeps for more than 2 s is passed by, and the text
// is then appended without the look (later appends to that file do not wait again
// until they get its lock). A write that fails part-way is taken back
// (cut to the size before), so it leaves no part line, unless a writer that takes
// no lock appended meanwhile; then the next append marks it. A descriptor opened
// without read access cannot look at the file's end and appends as it is. Answers
// 0, or the errno of the failure (ENOSPC for a write the system cut short without
// one).
int AppendWholeLines(int fd, const char* text, size_t length);

} // namespace platform
