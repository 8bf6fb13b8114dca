#pragma once
// The byte form of calls between a client and a local server: frames of a
// 32-bit little-endian length followed by that many bytes, holding numbers,
// identifiers, texts and variants.
#include "platform/com/OleAuto.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::com::wire {

inline constexpr size_t kMaxFrame = 16u << 20;
inline constexpr int kMaxDepth = 8;  // arrays of arrays of ...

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

// Whole frames over a stream socket; false on a closed connection, an error,
// a time-out of the socket or a frame over kMaxFrame. SIGPIPE is never raised.
bool SendFrame(int fd, const std::vector<uint8_t>& payload);
bool ReceiveFrame(int fd, std::vector<uint8_t>* payload);

} // namespace platform::com::wire
