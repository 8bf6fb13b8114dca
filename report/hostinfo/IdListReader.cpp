/*
 * Walks a text held in memory line by line, with a byte position and a line counter as the state
 * kept between calls.
 */
#include "IdListReader.h"

#include "LogText.h"
#include "Logging.h"

#include <cinttypes>

CIdListReader::CIdListReader(std::string path, std::string text) : m_Path(std::move(path)), m_Text(std::move(text)) {}

bool CIdListReader::Next(Line* line)
{
    if (m_Pos >= m_Text.size())
        return false;
    size_t end = m_Text.find('\n', m_Pos);
    if (end == std::string::npos)
        end = m_Text.size();
    size_t length = end - m_Pos;
    // A carriage return is dropped before the length check, so it does not count towards the
    // limit.
    if (length > 0 && m_Text[m_Pos + length - 1] == '\r')
        --length;
    ++m_LineNumber;
    line->indented = m_Text[m_Pos] == '\t';
    line->skipped = length > kMaxLineBytes;
    if (line->skipped) {
        line->text.clear();
        VSO_LOG("vvsHostInfo", DBG_FATAL, "CIdListReader::Next",
                "Line %zu of '%s' is longer than %zu bytes (%zu): it is skipped.", m_LineNumber,
                EscapeLogText(std::string_view(m_Path)).c_str(), kMaxLineBytes, length);
    } else {
        line->text = QString::fromUtf8(m_Text.data() + m_Pos, static_cast<qsizetype>(length));
    }
    // Without a final newline this becomes size + 1, which the >= test at the top takes as the
    // end.
    m_Pos = end + 1;
    return true;
}
