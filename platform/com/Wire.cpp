#include "platform/com/Wire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::com::wire {

void Writer::Guid(const GUID& g)
{
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Raw(g.Data4, 8);
}

void Writer::Text(const OLECHAR* text, uint32_t length, bool isNull)
{
    if (isNull) {
        U32(UINT32_MAX);
        return;
    }
    U32(length);
    Raw(text, size_t(length) * 2);
}

HRESULT Writer::Variant(const VARIANT& v, int depth)
{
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
        SAFEARRAY* a = SafeArrayCreateVector(v.vt & ~VT_ARRAY, lower, count);
        if (!a)
            return m_ok = false;
        for (uint32_t i = 0; i < count; ++i) {
            bool ok = v.vt == (VT_ARRAY | VT_BSTR) ? Bstr(&static_cast<BSTR*>(a->pvData)[i])
                                                   : Variant(&static_cast<VARIANT*>(a->pvData)[i], depth + 1);
            if (!ok) {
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

namespace {

bool SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t* p, size_t n)
{
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

} // namespace

bool SendFrame(int fd, const std::vector<uint8_t>& payload)
{
    if (payload.size() > kMaxFrame)
        return false;
    uint32_t length = uint32_t(payload.size());
    std::vector<uint8_t> frame(4 + payload.size());
    std::memcpy(frame.data(), &length, 4);
    if (!payload.empty())
        std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return SendAll(fd, frame.data(), frame.size());
}

bool ReceiveFrame(int fd, std::vector<uint8_t>* payload)
{
    uint32_t length;
    if (!ReceiveAll(fd, reinterpret_cast<uint8_t*>(&length), 4) || length > kMaxFrame)
        return false;
    payload->resize(length);
    return length == 0 || ReceiveAll(fd, payload->data(), length);
}

} // namespace platform::com::wire
