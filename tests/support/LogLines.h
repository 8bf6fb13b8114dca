#pragma once
// Log lines captured through the logger's callback, for tests that check what was logged.
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> g_lines;

// Register with SetLogCallback(testsupport::CaptureLine).
inline void CaptureLine(const char* line) { g_lines.emplace_back(line); }

// The message part of every captured line of `category`, without its line end.
inline std::vector<std::string> MessagesOf(const char* category)
{
    const std::string tag = std::string("/") + category + ":";
    std::vector<std::string> out;
    for (const std::string& line : g_lines) {
        if (line.find(tag) == std::string::npos)
            continue;
        const size_t brace = line.find("} ");
        std::string msg = brace == std::string::npos ? line : line.substr(brace + 2);
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
        out.push_back(msg);
    }
    return out;
}

} // namespace testsupport
