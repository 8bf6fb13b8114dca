#pragma once
// Text from outside (server answers, host facts, file contents) as it may appear
// in a log line: control characters escaped, so every line stays one line of our
// own making and no terminal escape reaches the console.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

// Line feed, carriage return and tab as \n, \r, \t; the other C0 controls, DEL and
// bytes outside well-formed UTF-8 as \xHH; C1 controls (U+0080..U+009F) as \u00HH.
// Everything else, backslashes included, stays as it is.
std::string EscapeLogText(std::string_view text);
// The same for a text, as UTF-8 bytes ready for a "%s".
QByteArray EscapeLogText(const QString& text);

// The largest length <= `limit` at which `text` (of at least `limit` bytes) can be
// cut without splitting a UTF-8 character.
size_t Utf8CutPoint(const char* text, size_t limit);
