/*
 * Turns the values of a call into a flat run of bytes and back, and moves such runs over a stream
 * socket in pieces. Writer puts no type mark on anything but a variant, so Reader has to ask for
 * the same kinds of value in the same order. FrameSender and FrameReceiver keep their place in a
 * frame between calls and answer Pending when the socket would block, which lets a poll loop drive
 * them. SendFrame and ReceiveFrame drive one of them to its end, sleeping in poll until the
 * deadline.
 */
#include "platform/com/Wire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform::com::wire {

void Writer::Guid(const GUID& g)
{
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Raw(g.Data4, 8);
}

// The length counts 16-bit units, not bytes: "ab" goes out as the number 2 and four bytes.
// UINT32_MAX in its place marks a null text, which keeps null apart from an empty text of length
// 0.
void Writer::Text(const OLECHAR* text, uint32_t length, bool isNull)
{
    if (isNull) {
        U32(UINT32_MAX);
        return;
    }
    U32(length);
    Raw(text, size_t(length) * 2);
}

// Writes the type tag, then the value in the width its type calls for. On failure the tag and any
// elements before the bad one stay in the buffer, so the bytes are of no use to a reader.
HRESULT Writer::Variant(const VARIANT& v, int depth)
{
    // The outermost value has depth 0, so a plain value inside eight nested arrays still passes at
    // depth 8 and a ninth level fails. Reader::Variant has the same limit.
    if (depth > kMaxDepth)
        return DISP_E_TYPEMISMATCH;
    U16(v.vt);
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return S_OK;
    case VT_UI1: U8(v.bVal); return S_OK;
    case VT_BOOL: U16(uint16_t(v.boolVal)); return S_OK;
    case VT_I4:
    case VT_UI4:
    case VT_ERROR: U32(v.ulVal); return S_OK;
    case VT_I8:
    case VT_UI8: U64(v.ullVal); return S_OK;
    case VT_BSTR: Bstr(v.bstrVal); return S_OK;
    case VT_ARRAY | VT_VARIANT:
    case VT_ARRAY | VT_BSTR: {
        SAFEARRAY* a = v.parray;
        if (!a) {
            U8(0);
            return S_OK;
        }
        // After this presence byte come the lower bound, the count and the elements. Texts go
        // without a tag, as the array's type already tells what they are; variants each carry
        // their own.
        U8(1);
        I32(a->rgsabound[0].lLbound);
        U32(a->rgsabound[0].cElements);
        for (uint32_t i = 0; i < a->rgsabound[0].cElements; ++i) {
            if (v.vt == (VT_ARRAY | VT_BSTR)) {
                Bstr(static_cast<BSTR*>(a->pvData)[i]);
            } else {
                HRESULT hr = Variant(static_cast<VARIANT*>(a->pvData)[i], depth + 1);
                if (FAILED(hr))
                    return hr;
            }
        }
        return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

bool Reader::Raw(void* out, size_t n)
{
    // A failed read consumes nothing but clears m_ok, so a caller may make several reads and check
    // once at the end.
    if (!m_ok || m_left < n)
        return m_ok = false;
    std::memcpy(out, m_p, n);
    m_p += n;
    m_left -= n;
    return true;
}

bool Reader::Guid(GUID* g)
{
    return U32(&g->Data1) && U16(&g->Data2) && U16(&g->Data3) && Raw(g->Data4, 8);
}

bool Reader::Bstr(BSTR* text)
{
    uint32_t length;
    if (!U32(&length))
        return false;
    if (length == UINT32_MAX) {
        *text = nullptr;
        return true;
    }
    // Dividing what is left avoids an overflow in doubling the length, and comes before the
    // allocation so that a false length costs no memory. With 7 bytes left, 3 units fit and 4
    // fail.
    if (m_left / 2 < length)
        return m_ok = false;
    // The units may sit unaligned in the frame: copy them.
    BSTR t = SysAllocStringLen(nullptr, length);
    if (!t)
        return m_ok = false;
    std::memcpy(t, m_p, size_t(length) * 2);
    m_p += size_t(length) * 2;
    m_left -= size_t(length) * 2;
    *text = t;
    return true;
}

bool Reader::Variant(VARIANT* out, int depth)
{
    if (depth > kMaxDepth)
        return m_ok = false;
    // Built up in a local, so the early returns leave the caller's variant untouched.
    VARIANT v;
    if (!U16(&v.vt))
        return false;
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: break;
    case VT_UI1:
        if (!U8(&v.bVal))
            return false;
        break;
    case VT_BOOL: {
        uint16_t b;
        if (!U16(&b))
            return false;
        v.boolVal = int16_t(b);
        break;
    }
    case VT_I4:
    case VT_UI4:
    case VT_ERROR:
        if (!U32(&v.ulVal))
            return false;
        break;
    case VT_I8:
    case VT_UI8:
        if (!U64(&v.ullVal))
            return false;
        break;
    case VT_BSTR:
        if (!Bstr(&v.bstrVal))
            return false;
        break;
    case VT_ARRAY | VT_VARIANT:
    case VT_ARRAY | VT_BSTR: {
        uint8_t present;
        if (!U8(&present) || present > 1)
            return m_ok = false;
        v.parray = nullptr;
        if (!present)
            break;
        int32_t lower;
        uint32_t count;
        // Every element takes at least two bytes, so a count beyond that is a lie.
        if (!I32(&lower) || !U32(&count) || count > m_left / 2)
            return m_ok = false;
        // Taking VT_ARRAY off the tag leaves the element type, VT_VARIANT or VT_BSTR.
        SAFEARRAY* a = SafeArrayCreateVector(v.vt & ~VT_ARRAY, lower, count);
        if (!a)
            return m_ok = false;
        for (uint32_t i = 0; i < count; ++i) {
            bool ok = v.vt == (VT_ARRAY | VT_BSTR) ? Bstr(&static_cast<BSTR*>(a->pvData)[i])
                                                   : Variant(&static_cast<VARIANT*>(a->pvData)[i], depth + 1);
            if (!ok) {
                // The array has not reached the caller yet, so it must be released here along with
                // the elements already read.
                SafeArrayDestroy(a);
                return m_ok = false;
            }
        }
        v.parray = a;
        break;
    }
    default: return m_ok = false;
    }
    *out = v;
    return true;
}

// A piece size of 0 would produce empty pieces forever without getting through the payload, so it
// becomes kMaxPiece, as does a size above what a receiver accepts.
FrameSender::FrameSender(std::vector<uint8_t> payload, size_t pieceSize)
    : m_payload(std::move(payload)), m_pieceSize(pieceSize == 0 || pieceSize > kMaxPiece ? kMaxPiece : pieceSize)
{
}

void FrameSender::Cut(int32_t reason)
{
    if (m_cut || (m_started && m_headerLeft == 0 && m_pieceLeft == 0 && m_sent == m_payload.size()))
        return;  // cut already, or all out
    // A header not begun yet goes with its piece; a piece begun is finished.
    if (m_headerLeft == m_headerSize) {
        m_headerLeft = 0;
        m_pieceLeft = 0;
    }
    // Keeps just the unsent part of the current piece and counts from 0 again. With 100 bytes in
    // pieces of 40 and 10 sent, bytes 10 to 39 stay and m_pieceLeft remains 30, matching the
    // header already begun.
    std::vector<uint8_t> rest(m_payload.begin() + long(m_sent), m_payload.begin() + long(m_sent + m_pieceLeft));
    m_payload = std::move(rest);
    m_sent = 0;
    m_cut = true;
    // The cut follows as one more header of 8 bytes, once this piece is out.
    m_nextCut = reason;
}

Progress FrameSender::Send(int fd)
{
    for (;;) {
        // Nothing is pending, so the next header is chosen here. Otherwise the loop goes on with
        // the part of the header or piece that the last call left over.
        if (m_headerLeft == 0 && m_pieceLeft == 0) {
            if (m_cut && m_cutSent)
                return Progress::Done;
            if (m_cut) {
                const uint32_t cut = kCutHeader;
                std::memcpy(m_header, &cut, 4);
                std::memcpy(m_header + 4, &m_nextCut, 4);
                m_headerSize = m_headerLeft = 8;
                // Set when the header is queued, not when it is out; Done still waits for
                // m_headerLeft to reach 0.
                m_cutSent = true;
                m_started = true;
            } else {
                // m_started makes an empty payload send one header of length 0 before Done, so the
                // receiver still sees a frame.
                if (m_started && m_sent == m_payload.size())
                    return Progress::Done;
                size_t piece = std::min(m_pieceSize, m_payload.size() - m_sent);
                // A payload of 40 MiB in pieces of 16 MiB gets the headers 0x81000000, 0x81000000
                // and 0x00800000, the last without the top bit.
                uint32_t header = uint32_t(piece) | (m_sent + piece < m_payload.size() ? kMorePieces : 0);
                std::memcpy(m_header, &header, 4);
                m_headerSize = m_headerLeft = 4;
                m_pieceLeft = piece;
                m_started = true;
            }
        }
        // Header and piece go out in one call, each from where it stopped.
        iovec parts[2];
        int count = 0;
        if (m_headerLeft)
            parts[count++] = {m_header + m_headerSize - m_headerLeft, m_headerLeft};
        if (m_pieceLeft)
            parts[count++] = {m_payload.data() + m_sent, m_pieceLeft};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        // MSG_DONTWAIT keeps this call from blocking even on a socket in blocking mode.
        ssize_t w = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Progress::Pending;
        if (w <= 0)
            return Progress::Failed;
        size_t n = size_t(w);
        m_written += n;
        // The socket may take less than offered, and the header's bytes count first. If it takes 6
        // bytes of a 4-byte header and a 10-byte piece, 2 belong to the payload and 8 remain.
        size_t fromHeader = std::min(n, m_headerLeft);
        m_headerLeft -= fromHeader;
        n -= fromHeader;
        m_sent += n;
        m_pieceLeft -= n;
    }
}

Progress FrameReceiver::Receive(int fd, size_t budget)
{
    uint8_t chunk[64 * 1024];
    size_t taken = 0;
    for (;;) {
        // Tested before the budget and before reading, so a finished frame is reported at once and
        // no byte of the next frame is taken.
        if (m_headerGot == 4 && m_pieceLeft == 0 && m_last)
            return Progress::Done;
        if (taken >= budget)
            return Progress::Pending;
        uint8_t* into;
        size_t want;
        if (m_cutting) {
            into = m_reason + 4 - m_pieceLeft;
            want = m_pieceLeft;
        } else if (m_headerGot < 4) {
            into = m_header + m_headerGot;
            want = 4 - m_headerGot;
        } else {
            // The payload grows by what arrives: a header's claim reserves nothing.
            into = chunk;
            want = std::min(m_pieceLeft, sizeof chunk);
        }
        // The result is at least 1, since the budget is not used up and a piece with nothing left
        // has been dealt with above. A read of 0 bytes therefore means that the peer closed the
        // connection.
        want = std::min(want, budget - taken);
        ssize_t r = ::recv(fd, into, want, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Progress::Pending;
        if (r <= 0)
            return Progress::Failed;
        taken += size_t(r);
        m_taken += size_t(r);
        if (m_cutting) {
            m_pieceLeft -= size_t(r);
            if (m_pieceLeft > 0)
                continue;
            int32_t reason;
            std::memcpy(&reason, m_reason, 4);
            // A cut says why in a failure code; anything else is no reason.
            m_cutReason = reason < 0 ? reason : RPC_E_INVALID_DATA;
            return Progress::Failed;
        }
        if (m_headerGot < 4) {
            m_headerGot += size_t(r);
            if (m_headerGot < 4)
                continue;
            uint32_t header;
            std::memcpy(&header, m_header, 4);
            // Has to come before the length is taken out, where this value would fail as a piece
            // over kMaxPiece and the reason would go unread.
            if (header == kCutHeader) {
                m_cutting = true;
                m_pieceLeft = 4;
                continue;
            }
            size_t piece = header & ~kMorePieces;
            // The subtraction cannot wrap: each piece passes this test before its bytes are added,
            // so the payload never exceeds m_maxSize.
            if (piece > kMaxPiece || piece > m_maxSize - m_payload.size())
                return Progress::Failed;
            m_pieceLeft = piece;
            m_last = (header & kMorePieces) == 0;
            if (piece == 0 && !m_last && ++m_emptyPieces > kMaxEmptyPieces)
                return Progress::Failed;
        } else {
            try {
                m_payload.insert(m_payload.end(), chunk, chunk + r);
            } catch (const std::bad_alloc&) {
                return Progress::Failed;
            }
            m_pieceLeft -= size_t(r);
        }
        // The next piece's header follows a whole piece.
        if (m_pieceLeft == 0 && !m_last)
            m_headerGot = 0;
    }
}

// Resets the progress of the frame but keeps m_maxSize, so the next Receive starts at a header.
std::vector<uint8_t> FrameReceiver::Take()
{
    std::vector<uint8_t> payload;
    payload.swap(m_payload);
    m_headerGot = 0;
    m_pieceLeft = 0;
    m_last = false;
    m_emptyPieces = 0;
    m_taken = 0;
    m_cutting = false;
    m_cutReason = S_OK;
    return payload;
}

int PollTimeout(Deadline deadline)
{
    if (deadline == kNoDeadline)
        return -1;
    // Rounding up turns a remaining 0.3 ms into 1; rounding down would give 0 and report a timeout
    // before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, INT32_MAX));
}

namespace {

// Waits until the socket is ready for `events`; false once the deadline has passed.
bool WaitFor(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // Worked out anew in each round, so a signal does not extend the wait. A deadline already
        // passed gives 0, and a socket that is ready still counts as ready.
        int timeout = PollTimeout(deadline);
        int n = ::poll(&p, 1, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        // An error or hang-up shows in the next read or write.
        return n != 0;
    }
}

} // namespace

// The deadline is looked at only when the socket takes no more. After TimedOut part of the frame
// may be out, and the sender that knew how much is gone, so the stream cannot carry another frame.
Outcome SendFrame(int fd, std::vector<uint8_t> payload, Deadline deadline)
{
    FrameSender sender(std::move(payload));
    for (;;) {
        switch (sender.Send(fd)) {
        case Progress::Done: return Outcome::Ok;
        case Progress::Failed: return Outcome::Failed;
        case Progress::Pending:
            if (!WaitFor(fd, POLLOUT, deadline))
                return Outcome::TimedOut;
        }
    }
}

// `*payload` is written only on Ok. On TimedOut the bytes read so far are dropped with the
// receiver, so a new call would start in the middle of a frame.
Outcome ReceiveFrame(int fd, std::vector<uint8_t>* payload, size_t maxSize, Deadline deadline, HRESULT* cutReason)
{
    FrameReceiver receiver(maxSize);
    for (;;) {
        switch (receiver.Receive(fd)) {
        case Progress::Done: *payload = receiver.Take(); return Outcome::Ok;
        case Progress::Failed:
            // Tells a frame given up by its sender from a broken one: the receiver stores a
            // failure code only after reading a whole cut.
            if (FAILED(receiver.CutReason())) {
                if (cutReason)
                    *cutReason = receiver.CutReason();
                return Outcome::Cut;
            }
            return Outcome::Failed;
        case Progress::Pending:
            if (!WaitFor(fd, POLLIN, deadline))
                return Outcome::TimedOut;
        }
    }
}

} // namespace platform::com::wire
