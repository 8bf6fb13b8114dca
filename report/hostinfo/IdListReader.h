#pragma once
// The lines of a device id list the system ships (pci.ids, usb.ids), each read
// whole. A line longer than any of a real list (a damaged or hand-edited file)
// is skipped whole with one log line, never parsed in pieces.
#include <QString>

#include <cstddef>
#include <string>

class CIdListReader {
public:
    // Longest line used, without its end; real lists stay under 200 bytes.
    static constexpr size_t kMaxLineBytes = 1024;

    struct Line {
        QString text;          // without the line end; empty for a skipped line
        bool skipped = false;  // longer than kMaxLineBytes
        bool indented = false;  // begins with a tab: a device or product, not a vendor
    };

    // `path` names the list in the log.
    CIdListReader(std::string path, std::string text);

    // The next line; false at the end of the text.
    bool Next(Line* line);

private:
    std::string m_Path;
    std::string m_Text;
    size_t m_Pos = 0;
    size_t m_LineNumber = 0;
};
