#pragma once
// The chunk lines of a chunked answer, counted as they arrive.
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

// Which part of an answer passed its bound.
enum class AnswerPart { None, Body, Head, ChunkSize, ChunkExtension, TrailerLine, Trailer };

// Follows a chunked body as it arrives, before libcurl decodes it, and names the
// first part that passes its bound. libcurl itself discards a chunk extension
// without limit and keeps every trailer line.
class ChunkWatch {
public:
    AnswerPart feed(const char* data, size_t size);
    // The last chunk has come: what libcurl passes on as header lines now is the trailer.
    bool trailerBegun() const { return m_bTrailer; }
    bool ended() const { return m_state == Done; }

private:
    enum State { SizeDigits, Extension, Data, DataEnd, TrailerLines, Done };

    void lineEnded();

    State m_state = SizeDigits;
    int m_digits = 0;
    uint64_t m_size = 0;
    uint64_t m_left = 0;
    qint64 m_extension = 0;
    qint64 m_line = 0;
    qint64 m_trailer = 0;
    bool m_bTrailer = false;
};

