// Automation types and their byte form between processes.
#include "platform/com/OleAuto.h"
#include "platform/com/Wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace platform::com;

// Parsing takes hex digits in either case, while printing gives upper case, so 942e goes in and
// 942E comes back. The rejected texts each break one rule: nothing at all, no braces, a digit
// short, a letter that is not hex, a plus for a dash, and text after the closing brace.
TEST(ComGuid, TextFormRoundTripsAndRejectsAnythingElse)
{
    GUID g;
    ASSERT_TRUE(GuidFromString("{05716308-1784-4166-942e-0A09F1DE83D1}", &g));
    EXPECT_EQ(g.Data1, 0x05716308u);
    EXPECT_EQ(g.Data2, 0x1784);
    // Data4 holds the last eight bytes in text order, so its last element is the final pair of
    // digits.
    EXPECT_EQ(g.Data4[7], 0xD1);
    EXPECT_EQ(GuidToString(g), "{05716308-1784-4166-942E-0A09F1DE83D1}");
    for (const char* bad : {"", "05716308-1784-4166-942E-0A09F1DE83D1", "{05716308-1784-4166-942E-0A09F1DE83D}",
                            "{05716308-1784-4166-942E-0A09F1DE83DG}", "{05716308+1784-4166-942E-0A09F1DE83D1}",
                            "{05716308-1784-4166-942E-0A09F1DE83D1}x"})
        EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
}

TEST(ComBstr, Utf8ConversionKeepsEveryCharacterAndReplacesBrokenBytes)
{
    // Good input returns unchanged, so `utf8` and `back` differ only in the broken rows. There
    // each byte that fits no valid sequence becomes its own U+FFFD: the two bytes C0 AF give two
    // of them, and the three bytes ED A0 80 give three. Each U+FFFD then takes three bytes in
    // UTF-8.
    struct Case {
        std::string utf8;
        std::u16string utf16;
        std::string back;  // what returns to UTF-8
    } cases[] = {
        {"plain", u"plain", "plain"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {"\xf0\x9d\x84\x9e", u"\U0001D11E", "\xf0\x9d\x84\x9e"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"\xff", u"\uFFFD", "\xef\xbf\xbd"},
        {"\xc0\xaf", u"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xe2\x82", u"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut short
    };
    for (const Case& c : cases) {
        BstrHolder b(c.utf8);
        ASSERT_NE(b.Get(), nullptr);
        // The length comes from SysStringLen and not from a search for the terminator; otherwise
        // the row with a zero inside would compare only its first letter.
        EXPECT_EQ(std::u16string(b.Get(), SysStringLen(b.Get())), c.utf16);
        EXPECT_EQ(BstrToUtf8(b.Get()), c.back);
    }
    // A null BSTR counts as an empty string, so both calls must accept it without reading through
    // it.
    EXPECT_EQ(BstrToUtf8(nullptr), "");
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // Built from a count and a code unit because a string literal cannot name a lone surrogate.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");  // lone low surrogate
}

// A row like the browse helper's: texts, numbers, and a nested array.
VARIANT MakeNested()
{
    // Each array is owned by the variant that holds it: `inner` passes to rows[0] and `outer` to
    // the returned value. One VariantClear by the caller therefore releases the whole tree, and
    // nothing here may be freed separately.
    SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    auto* cells = static_cast<VARIANT*>(inner->pvData);
    cells[0].vt = VT_BSTR;
    cells[0].bstrVal = SysAllocStringUtf8("text \xc3\xa9");
    cells[1].vt = VT_BSTR;
    // A null text is not the same as an empty one. ExpectNested checks that it is still null after
    // a copy or a trip over the wire.
    cells[1].bstrVal = nullptr;
    cells[2].vt = VT_UI8;
    // Uses all 64 bits, so a value narrowed anywhere on the way would show.
    cells[2].ullVal = UINT64_MAX;
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    auto* rows = static_cast<VARIANT*>(outer->pvData);
    rows[0].vt = VT_ARRAY | VT_VARIANT;
    rows[0].parray = inner;
    rows[1].vt = VT_UI4;
    rows[1].ulVal = 7;
    VARIANT v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = outer;
    return v;
}

// The ASSERT checks come before the pointers they guard are followed. They return from this
// function only, so the calling test goes on after a failure here.
void ExpectNested(const VARIANT& v)
{
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(v.parray->rgsabound[0].cElements, 2u);
    auto* rows = static_cast<VARIANT*>(v.parray->pvData);
    ASSERT_EQ(rows[0].vt, VT_ARRAY | VT_VARIANT);
    auto* cells = static_cast<VARIANT*>(rows[0].parray->pvData);
    EXPECT_EQ(BstrToUtf8(cells[0].bstrVal), "text \xc3\xa9");
    EXPECT_EQ(cells[1].vt, VT_BSTR);
    EXPECT_EQ(cells[1].bstrVal, nullptr);
    EXPECT_EQ(cells[2].ullVal, UINT64_MAX);
    EXPECT_EQ(rows[1].ulVal, 7u);
}

TEST(ComSafeArray, CopiesAreDeepAndLockedArraysStay)
{
    VARIANT original = MakeNested();
    VARIANT copy;
    ASSERT_EQ(VariantCopy(&copy, &original), S_OK);
    EXPECT_NE(copy.parray, original.parray);
    // Clearing the original first is what proves the copy deep: a shared inner array or text would
    // already be gone when ExpectNested reads it.
    ASSERT_EQ(VariantClear(&original), S_OK);
    ExpectNested(copy);  // nothing of the copy went with the original

    void* data = nullptr;
    // Access holds a lock on the array. While it is held, neither SafeArrayDestroy nor
    // VariantClear may free it, and the refused clear has to leave `copy` intact for the calls
    // that follow.
    ASSERT_EQ(SafeArrayAccessData(copy.parray, &data), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy.parray), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(VariantClear(&copy), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(copy.parray), S_OK);
    // The single lock was given back by the call above, so a second release has nothing to match.
    EXPECT_EQ(SafeArrayUnaccessData(copy.parray), E_UNEXPECTED);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(copy.vt, VT_EMPTY);

    // Lower bound 5 with two elements makes 5 and 6 the valid indexes. The upper bound is 5 + 2 -
    // 1 = 6, and 7 is the first index refused.
    SAFEARRAY* shifted = SafeArrayCreateVector(VT_UI4, 5, 2);
    int32_t index = 6;
    uint32_t value = 42;
    EXPECT_EQ(SafeArrayPutElement(shifted, &index, &value), S_OK);
    // Reset so that the 42 checked below can only come from the array.
    value = 0;
    EXPECT_EQ(SafeArrayGetElement(shifted, &index, &value), S_OK);
    EXPECT_EQ(value, 42u);
    index = 7;
    EXPECT_EQ(SafeArrayGetElement(shifted, &index, &value), DISP_E_BADINDEX);
    int32_t ub = 0;
    // Dimensions are numbered from 1 in this call.
    EXPECT_EQ(SafeArrayGetUBound(shifted, 1, &ub), S_OK);
    EXPECT_EQ(ub, 6);
    SafeArrayDestroy(shifted);
    // Both bounds are valid in themselves, one element from index 0, so the refusal is due to the
    // number of dimensions.
    SAFEARRAYBOUND two[2] = {{1, 0}, {1, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, two), nullptr);
}

TEST(ComWire, VariantsRoundTripAndEveryCutShortFrameFails)
{
    VARIANT original = MakeNested();
    wire::Writer w;
    ASSERT_EQ(w.Variant(original), S_OK);
    // Released before anything is read back, so the result has to stand on the bytes alone.
    VariantClear(&original);
    const std::vector<uint8_t> bytes = w.Bytes();

    wire::Reader r(bytes);
    VARIANT back;
    ASSERT_TRUE(r.Variant(&back));
    // The reader must use up exactly what the writer produced; bytes left over would mean the two
    // disagree on the form.
    EXPECT_TRUE(r.AtEnd());
    ExpectNested(back);
    VariantClear(&back);

    // Every prefix is refused without leaking what was read so far (the sanitizer build checks).
    for (size_t n = 0; n < bytes.size(); ++n) {
        wire::Reader cut(bytes.data(), n);
        VARIANT v;
        // A marker value that owns no memory. Reading must build its result aside and store it
        // only on success, so the type is still VT_I4 after each refusal and there is nothing to
        // clear.
        v.vt = VT_I4;
        v.lVal = 5;
        EXPECT_FALSE(cut.Variant(&v)) << n;
        EXPECT_EQ(v.vt, VT_I4) << n;  // untouched on failure
    }
}

TEST(ComWire, HostileCountsAndTypesAreRefused)
{
    // Each row breaks one rule, named in `what`. The lengths and counts matter most: the text row
    // claims 0x10 while two bytes follow, so a reader has to check a claim against what is left
    // before it trusts or allocates by it.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"unknown type", {0x77, 0x00}},
        {"interface", {VT_DISPATCH, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"array count beyond the data", {0x0C, 0x20, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"text length beyond the data", {VT_BSTR, 0x00, 0x10, 0, 0, 0, 'a', 0}},
        {"bad presence flag", {0x0C, 0x20, 2}},
    };
    for (const Case& c : cases) {
        wire::Reader r(c.bytes);
        VARIANT v;
        EXPECT_FALSE(r.Variant(&v)) << c.what;
    }
    // Nesting deeper than the limit.
    std::vector<uint8_t> deep;
    // Each round wraps one more single-element array around what follows. Counting from 0 through
    // kMaxDepth + 1 gives kMaxDepth + 2 levels, which is past the limit.
    for (int i = 0; i <= wire::kMaxDepth + 1; ++i)
        deep.insert(deep.end(), {0x0C, 0x20, 1, 0, 0, 0, 0, 1, 0, 0, 0});
    // Completes the innermost element, so the input does not fail merely for being cut short.
    deep.insert(deep.end(), {0, 0});
    wire::Reader r(deep);
    VARIANT v;
    EXPECT_FALSE(r.Variant(&v));

    VARIANT unknown;
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = nullptr;
    wire::Writer w;
    // An interface has no byte form here, and the writer refuses it by its type even when the
    // pointer is null.
    EXPECT_EQ(w.Variant(unknown), DISP_E_TYPEMISMATCH);
}

// Every wait here has an end: a peer that stops early fails the test instead of
// hanging it.
wire::Deadline Soon()
{
    // The steady clock does not jump when the system time is set, so the limit stays 20 seconds.
    return std::chrono::steady_clock::now() + std::chrono::seconds(20);
}

// Sends a frame in pieces of `pieceSize`, waiting for the socket as a server does.
void SendInPieces(int fd, std::vector<uint8_t> payload, size_t pieceSize)
{
    const wire::Deadline deadline = Soon();
    wire::FrameSender sender(std::move(payload), pieceSize);
    wire::Progress p;
    // Each Send goes as far as the socket allows and keeps its place, so it is simply called
    // again. If the deadline ends the loop, `p` is still Pending and the check below fails.
    while ((p = sender.Send(fd)) == wire::Progress::Pending && std::chrono::steady_clock::now() < deadline) {
        // The wait is cut into 100 ms steps so the deadline is looked at even if the socket never
        // becomes writable. Its result can be ignored because the next Send finds out for itself.
        pollfd w{fd, POLLOUT, 0};
        ::poll(&w, 1, 100);
    }
    EXPECT_EQ(p, wire::Progress::Done);
}

// What arrives until the peer closes, or until the deadline.
std::vector<uint8_t> ReadToEnd(int fd)
{
    const wire::Deadline deadline = Soon();
    std::vector<uint8_t> all;
    uint8_t buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Poll also wakes when the peer closes, so the read below then returns 0 and ends the
        // loop. Only a timeout or a failed poll lands here.
        if (::poll(&p, 1, wire::PollTimeout(deadline)) != 1) {
            ADD_FAILURE() << "the peer neither sent nor closed";
            return all;
        }
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r <= 0)
            return all;
        all.insert(all.end(), buffer, buffer + r);
    }
}

// The tests write to fd[0] and read from fd[1]. Both ends are closed when the pair goes out of
// scope, also when an ASSERT leaves the test early.
struct SocketPair {
    // EXPECT and not ASSERT, because ASSERT returns from the function and a constructor cannot do
    // that.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void CloseWriter()
    {
        ::close(fd[0]);
        // Marks the end as closed, or the destructor would close the same number again, which may
        // belong to another descriptor by then.
        fd[0] = -1;
    }
    int fd[2] = {-1, -1};
};

TEST(ComWire, FramesOfAnySizeCrossInPieces)
{
    // The sizes sit on the edges of splitting: an empty frame, one exactly as long as a piece, and
    // one whose third piece holds only 5 bytes. With 999 the 100000 bytes make 100 full pieces and
    // one of 100.
    struct Case {
        size_t size;
        size_t pieceSize;
    } cases[] = {
        {0, wire::kMaxPiece},
        {100000, wire::kMaxPiece},
        {100000, 999},  // many pieces, the last one short
        {wire::kMaxPiece, wire::kMaxPiece},
        {2 * wire::kMaxPiece + 5, wire::kMaxPiece},  // over the old single-frame limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.pieceSize));
        SocketPair pair;
        std::vector<uint8_t> payload(c.size);
        // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while
        // byte 256 is 1792 + 1, which is 1 in eight bits. Pieces lost or swapped therefore show.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 7 + i / 251);
        // Sending needs its own thread, since a payload larger than the socket's buffer cannot
        // finish until someone reads. The lambda refers to locals, so the join has to come before
        // they go.
        std::thread writer([&] { SendInPieces(pair.fd[0], payload, c.pieceSize); });
        std::vector<uint8_t> got;
        EXPECT_EQ(wire::ReceiveFrame(pair.fd[1], &got, wire::kNoLimit, Soon()), wire::Outcome::Ok);
        writer.join();
        EXPECT_TRUE(got == payload);
    }

    // The byte form: each piece's length, the top bit set while more follow.
    SocketPair pair;
    SendInPieces(pair.fd[0], std::vector<uint8_t>(2500, 0xAB), 1000);
    // ReadToEnd stops only when the writer closes; left open, it would run into its deadline.
    pair.CloseWriter();
    std::vector<uint8_t> raw = ReadToEnd(pair.fd[1]);
    // 2500 bytes in pieces of 1000 make three pieces, each with a 4-byte header: 2500 + 12. The
    // headers start at 0, at 4 + 1000 = 1004 and at 2 * 1004 = 2008.
    ASSERT_EQ(raw.size(), 2512u);
    uint32_t headers[3];
    std::memcpy(&headers[0], &raw[0], 4);
    std::memcpy(&headers[1], &raw[1004], 4);
    std::memcpy(&headers[2], &raw[2008], 4);
    EXPECT_EQ(headers[0], 1000u | wire::kMorePieces);
    EXPECT_EQ(headers[1], 1000u | wire::kMorePieces);
    EXPECT_EQ(headers[2], 500u);
}

// Copies the number in the machine's own byte order, the same way the headers are read back in the
// test above.
std::vector<uint8_t> Header(uint32_t value)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& parts)
{
    std::vector<uint8_t> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Lets a run of equal parts, built by count, be followed by a list of different ones.
std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& first, const std::vector<std::vector<uint8_t>>& rest)
{
    std::vector<uint8_t> all = Join(first);
    for (auto& p : rest)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(ComWire, ReceivingRefusesWhatIsOverItsCapsAndEndsAtItsDeadline)
{
    using wire::Outcome;
    const std::vector<uint8_t> six(6, 1);
    // `closeAfter` separates two endings: the same half frame is Failed when the writer closes and
    // TimedOut when it stays silent. Where an oversized header is sent alone with the writer open,
    // Failed also proves that the header was enough and no payload was awaited. With a cap of 10,
    // 6 + 6 is refused at the second header, while 6 + 4 just fits.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool closeAfter;
        size_t maxSize;
        Outcome expected;
        std::vector<uint8_t> payload;  // when Ok
    } cases[] = {
        {"a piece over the piece cap", Header(uint32_t(wire::kMaxPiece + 1)), false, wire::kNoLimit,
         Outcome::Failed, {}},
        {"a request over the request cap", Header(uint32_t(wire::kMaxRequest + 1)), false, wire::kMaxRequest,
         Outcome::Failed, {}},
        {"pieces that add up to more than the cap", Join({Header(6 | wire::kMorePieces), six, Header(6)}), false, 10,
         Outcome::Failed, {}},
        {"pieces within the cap", Join({Header(6 | wire::kMorePieces), six, Header(4), {1, 2, 3, 4}}), false, 10,
         Outcome::Ok, Join({six, {1, 2, 3, 4}})},
        // Empty pieces cost the sender nothing: beyond a few, the frame is refused.
        {"empty pieces that never end", Join(std::vector<std::vector<uint8_t>>(wire::kMaxEmptyPieces + 1,
                                                                              Header(wire::kMorePieces))),
         false, wire::kMaxRequest, Outcome::Failed, {}},
        {"a few empty pieces, then the frame",
         Join(std::vector<std::vector<uint8_t>>(wire::kMaxEmptyPieces, Header(wire::kMorePieces)), {Header(6), six}),
         false, wire::kMaxRequest, Outcome::Ok, six},
        {"closed within a piece", Join({Header(6), {1, 2}}), true, wire::kNoLimit, Outcome::Failed, {}},
        {"closed between pieces", Join({Header(6 | wire::kMorePieces), six}), true, wire::kNoLimit, Outcome::Failed, {}},
        {"half a frame, then silence", Join({Header(6), {1, 2}}), false, wire::kNoLimit, Outcome::TimedOut, {}},
        {"half a header, then silence", {6, 0}, false, wire::kNoLimit, Outcome::TimedOut, {}},
        {"nothing", {}, false, wire::kNoLimit, Outcome::TimedOut, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        if (!c.bytes.empty()) {
            ASSERT_EQ(::write(pair.fd[0], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        }
        if (c.closeAfter)
            pair.CloseWriter();
        const auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> got;
        // The deadline is counted from `start`, so the time measured below covers it in full.
        EXPECT_EQ(wire::ReceiveFrame(pair.fd[1], &got, c.maxSize, start + std::chrono::milliseconds(300)),
                  c.expected);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(10));
        if (c.expected == Outcome::TimedOut) {
            // Silence must be waited out to the deadline, not reported early.
            EXPECT_GE(took, std::chrono::milliseconds(300));
        }
        if (c.expected == Outcome::Ok) {
            EXPECT_EQ(got, c.payload);
        }
    }
}

// A frame given up on its way: the piece begun still goes out whole, then the
// cut and its reason, and the reader is told the reason; the sender lets go at
// once of what it kept beyond that piece. A frame cut before it began is the
// cut alone; a cut whose code is no failure is taken for bad data.
TEST(ComWire, AFrameGivenUpOnItsWayTellsTheReaderWhy)
{
    constexpr size_t kPiece = 64 << 10;
    // Far more than a socket buffers, so the first Send must stop on its way.
    const std::vector<uint8_t> payload(8u << 20, 0x5A);
    for (bool begun : {true, false}) {
        SCOPED_TRACE(begun ? "cut on its way" : "cut before it began");
        SocketPair pair;
        // With nobody reading yet, a blocking write on a full socket would hang this thread.
        ASSERT_EQ(::fcntl(pair.fd[0], F_SETFL, O_NONBLOCK), 0);
        wire::FrameSender sender(payload, kPiece);
        // Sent until the socket, which nobody reads yet, takes no more.
        if (begun) {
            ASSERT_EQ(sender.Send(pair.fd[0]), wire::Progress::Pending);
        }
        // Taken before the cut, as the base for what may still go out after it.
        const size_t before = sender.Written();
        sender.Cut(CO_E_SERVER_STOPPING);
        EXPECT_TRUE(sender.IsCut());
        EXPECT_LE(sender.Size(), kPiece);
        std::thread writer([&] {
            wire::Progress p;
            while ((p = sender.Send(pair.fd[0])) == wire::Progress::Pending) {
                pollfd w{pair.fd[0], POLLOUT, 0};
                ::poll(&w, 1, 100);
            }
            EXPECT_EQ(p, wire::Progress::Done);
        });
        std::vector<uint8_t> got;
        // Starts as a success, so the failure code checked below must have been stored by
        // ReceiveFrame.
        HRESULT reason = S_OK;
        EXPECT_EQ(wire::ReceiveFrame(pair.fd[1], &got, wire::kNoLimit, Soon(), &reason), wire::Outcome::Cut);
        writer.join();
        EXPECT_EQ(reason, CO_E_SERVER_STOPPING);
        // At most one more piece with its 4-byte header may follow, then the cut: 4 bytes of
        // header and 4 of code.
        EXPECT_LE(sender.Written(), before + kPiece + 4 + 8);
        EXPECT_EQ(begun, before > 0);
        if (!begun) {
            EXPECT_EQ(sender.Written(), 8u);
        }
    }
    // A cut whose code is a success is no reason: the frame is bad data.
    SocketPair pair;
    const std::vector<uint8_t> bytes = Join({Header(6 | wire::kMorePieces), std::vector<uint8_t>(6, 1),
                                             Header(wire::kCutHeader), Header(uint32_t(S_OK))});
    ASSERT_EQ(::write(pair.fd[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    std::vector<uint8_t> got;
    HRESULT reason = S_OK;
    EXPECT_EQ(wire::ReceiveFrame(pair.fd[1], &got, wire::kNoLimit, Soon(), &reason), wire::Outcome::Cut);
    EXPECT_EQ(reason, RPC_E_INVALID_DATA);
}

// One call of the receiver takes at most its budget, headers included, so a peer
// that keeps sending gets no more than that of a server's round.
TEST(ComWire, AReceiverTakesNoMoreThanItsBudgetAtOnce)
{
    SocketPair pair;
    std::vector<uint8_t> payload(100000, 0x5A);
    std::thread writer([&] { SendInPieces(pair.fd[0], payload, 999); });
    // The receiver keeps the partial frame between calls, so one object has to serve the whole
    // loop.
    wire::FrameReceiver receiver(wire::kNoLimit);
    const wire::Deadline deadline = Soon();
    int calls = 0;
    wire::Progress p;
    while ((p = receiver.Receive(pair.fd[1], 1000)) == wire::Progress::Pending &&
           std::chrono::steady_clock::now() < deadline) {
        // Counts only the calls that returned Pending; the one that completes the frame is left
        // out.
        ++calls;
        pollfd r{pair.fd[1], POLLIN, 0};
        ::poll(&r, 1, 100);
    }
    // Joined before the ASSERT: returning from the test with a thread still joinable would end the
    // whole program.
    writer.join();
    ASSERT_EQ(p, wire::Progress::Done);
    // 100 000 bytes and 101 headers, 1000 at a time.
    EXPECT_GE(calls, 100);
    EXPECT_EQ(receiver.Take(), payload);
}

} // namespace
