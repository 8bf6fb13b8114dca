#pragma once
// Whole small text files (/proc, /etc) read in one go.
#include <string>

namespace platform {

// Reads all of `path` into `text`; false with the last error (and errno) when it cannot.
bool ReadTextFile(const std::string& path, std::string* text);

} // namespace platform
