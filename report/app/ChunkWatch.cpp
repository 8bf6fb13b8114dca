/*
 * Follows the framing of a chunked answer alongside libcurl and reports the first part that
 * exceeds its limit. Each chunk runs from size digits through an optional extension to data and
 * its line end; a zero size leads to the trailer lines instead. State and counters live in
 * members, so the body may be split between feed calls at any byte.
 */
#include "ChunkWatch.h"

#include "CHttpClient.h"

#include <algorithm>
#include <cctype>

namespace {

uint64_t hexValue(char c)
{
    // Expects a character that passed isxdigit: 'F' is lowered to 'f' and gives 15.
    if (c >= '0' && c <= '9')
        return static_cast<uint64_t>(c - '0');
    return static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

} // namespace

AnswerPart ChunkWatch::feed(const char* data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        if (m_state == Data) {
            // Data is skipped by count, not read. With 10 bytes left and 4 in this piece, 6 carry
            // over to the next call.
            const uint64_t take = std::min<uint64_t>(m_left, size - i);
            i += static_cast<size_t>(take);
            m_left -= take;
            if (m_left == 0)
                m_state = DataEnd;
            continue;
        }
        const char c = data[i++];
        switch (m_state) {
        case SizeDigits:
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                // Leading zeros count towards the limit too.
                if (++m_digits > CHttpClient::kMaxChunkSizeDigits)
                    return AnswerPart::ChunkSize;
                // "1a" gives 1, then 1 * 16 + 10 = 26.
                m_size = m_size * 16 + hexValue(c);
            } else if (c == '\n') {
                lineEnded();
            } else if (c != '\r') {
                m_state = Extension;
                m_extension = 1;
            }
            break;
        case Extension:
            if (c == '\n')
                lineEnded();
            else if (++m_extension > CHttpClient::kMaxChunkExtensionBytes)
                return AnswerPart::ChunkExtension;
            break;
        case DataEnd:
            // libcurl checks the line end itself.
            if (c == '\n') {
                m_state = SizeDigits;
                m_digits = 0;
                m_size = 0;
            }
            break;
        case TrailerLines:
            if (c == '\n') {
                // Carriage returns are not counted, so "\r\n" is an empty line and ends the
                // trailer.
                if (m_line == 0)
                    m_state = Done;
                m_line = 0;
            } else if (c != '\r') {
                if (++m_line > CHttpClient::kMaxTrailerLineBytes)
                    return AnswerPart::TrailerLine;
                if (++m_trailer > CHttpClient::kMaxTrailerBytes)
                    return AnswerPart::Trailer;
            }
            break;
        case Data:
        case Done:
            return AnswerPart::None;
        }
    }
    return AnswerPart::None;
}

void ChunkWatch::lineEnded()
{
    // The digit count tells a line without a size from a real "0", the last chunk.
    if (m_digits == 0) {
        m_state = Done;  // no size: libcurl refuses the body
    } else if (m_size == 0) {
        m_state = TrailerLines;
        m_bTrailer = true;
        m_line = 0;
    } else {
        m_left = m_size;
        m_state = Data;
    }
}
