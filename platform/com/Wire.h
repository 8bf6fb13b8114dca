#pragma once
// The byte form of calls between a client and a local server: frames holding
// numbers, identifiers, texts and variants. A frame travels as pieces, each a
// 32-bit little-endian header (the piece's length, the top bit set when more
// pieces follow) and that many bytes, so an answer of any size crosses while no
// piece asks the reader for more than kMaxPiece at once.
#include "platform/com/OleAuto.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::com::wire {

inline constexpr size_t kMaxPiece = 16u << 20;
inline constexpr uint32_t kMorePieces = 0x80000000u;
// Requests carry a few arguments; the server reads no more than this of one.
inline constexpr size_t kMaxRequest = 1u << 20;
// Answers are bounded by memory alone.
inline constexpr size_t kNoLimit = SIZE_MAX;
inline constexpr int kMaxDepth = 8;  // arrays of arrays of ...
// A sender never makes an empty piece that is not the last; a few are let
// through, more end the frame, so a peer cannot keep a reader busy with headers.
inline constexpr int kMaxEmptyPieces = 4;
// In place of a piece's header: the sender gave the frame up there, and the
// 32-bit failure code that follows says why (the server dropped the answer,
// or was stopped). A reader of old would take it for a piece over kMaxPiece.
inline constexpr uint32_t kCutHeader = 0x7FFFFFFFu;

enum class Request : uint8_t { Create = 1, Invoke = 2, GetIDsOfNames = 3 };

class Writer {
public:
    void U8(uint8_t v) { m_bytes.push_back(v); }
    void U16(uint16_t v) { Raw(&v, 2); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void I32(int32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void Guid(const GUID& g);
    // A text that may be null (a null BSTR stays null).
    void Text(const OLECHAR* text, uint32_t length, bool isNull);
    void Bstr(BSTR text) { Text(text, SysStringLen(text), text == nullptr); }
    // DISP_E_TYPEMISMATCH for a type that does not cross processes (interfaces, by-reference values).
    HRESULT Variant(const VARIANT& v, int depth = 0);
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    void Raw(const void* p, size_t n)
    {
        auto* b = static_cast<const uint8_t*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
    }
    std::vector<uint8_t> m_bytes;
};

// Reads what Writer wrote; any shortfall or bad value makes every later read fail.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}
    explicit Reader(const std::vector<uint8_t>& bytes) : Reader(bytes.data(), bytes.size()) {}
    bool U8(uint8_t* v) { return Raw(v, 1); }
    bool U16(uint16_t* v) { return Raw(v, 2); }
    bool U32(uint32_t* v) { return Raw(v, 4); }
    bool I32(int32_t* v) { return Raw(v, 4); }
    bool U64(uint64_t* v) { return Raw(v, 8); }
    bool Guid(GUID* g);
    // A new BSTR (null when the text was null); false when it cannot be read or made.
    bool Bstr(BSTR* text);
    // `v` is written only on success (a VARIANT the caller then owns).
    bool Variant(VARIANT* v, int depth = 0);
    bool AtEnd() const { return m_ok && m_left == 0; }
    bool Ok() const { return m_ok; }

private:
    bool Raw(void* out, size_t n);
    const uint8_t* m_p;
    size_t m_left;
    bool m_ok = true;
};

enum class Progress { Done, Pending, Failed };

// Sends one frame over a stream socket as far as the socket takes it without
// blocking; call again when it is writable until Done. SIGPIPE is never raised.
class FrameSender {
public:
    explicit FrameSender(std::vector<uint8_t> payload, size_t pieceSize = kMaxPiece);
    Progress Send(int fd);
    // Gives the frame up with `reason` (a failure code): the piece begun goes
    // out whole, then the cut and its reason, and the rest of the payload is
    // let go at once, so what stays is at most a piece.
    void Cut(int32_t reason);
    bool IsCut() const { return m_cut; }
    // The payload bytes this sender still holds, and all bytes written so far.
    size_t Size() const { return m_payload.size(); }
    size_t Written() const { return m_written; }

private:
    std::vector<uint8_t> m_payload;
    size_t m_pieceSize;
    size_t m_sent = 0;       // payload bytes out
    size_t m_pieceLeft = 0;  // of the current piece, after its header
    uint8_t m_header[8] = {};
    size_t m_headerLeft = 0;
    size_t m_headerSize = 4;
    bool m_started = false;
    bool m_cut = false;
    bool m_cutSent = false;  // its header is on its way
    int32_t m_nextCut = 0;
    size_t m_written = 0;
};

// Gathers one frame from a stream socket as far as it has arrived, without
// blocking; Failed on a closed connection, an error, a piece over kMaxPiece, a
// frame over `maxSize`, more than kMaxEmptyPieces empty pieces before its end,
// or a cut (CutReason() then says why the sender gave the frame up).
// Memory grows with the pieces that arrive, not with what a header claims.
class FrameReceiver {
public:
    explicit FrameReceiver(size_t maxSize) : m_maxSize(maxSize) {}
    // Reads at most `budget` bytes (headers count) in this call, then answers
    // Pending, so one busy peer leaves room for others.
    Progress Receive(int fd, size_t budget = kNoLimit);
    // The frame once Done; the receiver is then ready for the next one.
    std::vector<uint8_t> Take();
    // Bytes read for the frame so far, headers included.
    size_t Taken() const { return m_taken; }
    // The failure code of a cut frame once Receive has failed on it; S_OK otherwise.
    HRESULT CutReason() const { return m_cutReason; }

private:
    size_t m_maxSize;
    std::vector<uint8_t> m_payload;
    uint8_t m_header[4] = {};
    size_t m_headerGot = 0;
    size_t m_pieceLeft = 0;
    bool m_last = false;
    int m_emptyPieces = 0;
    size_t m_taken = 0;
    bool m_cutting = false;  // reading a cut's reason
    uint8_t m_reason[4] = {};
    HRESULT m_cutReason = S_OK;
};

// Whole frames, waiting for the socket at most until the deadline.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// Cut: the sender gave the frame up, `*cutReason` (when given) says why.
enum class Outcome { Ok, Failed, TimedOut, Cut };
Outcome SendFrame(int fd, std::vector<uint8_t> payload, Deadline deadline);
Outcome ReceiveFrame(int fd, std::vector<uint8_t>* payload, size_t maxSize, Deadline deadline,
                     HRESULT* cutReason = nullptr);
// Milliseconds left until the deadline for poll (0 when passed, -1 for none).
int PollTimeout(Deadline deadline);

} // namespace platform::com::wire
