#pragma once
// Automation types: BSTR, VARIANT, SAFEARRAY and IDispatch.
//
// A BSTR points at UTF-16 text that follows a 32-bit byte length and ends with a
// NUL unit; a null BSTR is the empty text. BSTRs come from malloc, so a module
// that frees one need not be the one that made it (the shell library and the
// server both do). The BSTR functions are inline for that library's sake, which
// does not link the platform layer.
#include "platform/com/Com.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::com {

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

inline BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length)
{
    if (length > (UINT32_MAX - 8) / 2)
        return nullptr;
    auto* block = static_cast<uint8_t*>(std::malloc(4 + (size_t(length) + 1) * 2));
    if (!block)
        return nullptr;
    uint32_t bytes = length * 2;
    std::memcpy(block, &bytes, 4);
    BSTR result = reinterpret_cast<BSTR>(block + 4);
    if (text)
        std::memcpy(result, text, bytes);
    else
        std::memset(result, 0, bytes);
    result[length] = 0;
    return result;
}

inline BSTR SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)));
}

inline void SysFreeString(BSTR text)
{
    if (text)
        std::free(reinterpret_cast<uint8_t*>(text) - 4);
}

// Characters of the text (its stored length, which may hold NUL units).
inline uint32_t SysStringLen(BSTR text)
{
    if (!text)
        return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - 4, 4);
    return bytes / 2;
}

// UTF-8 <-> BSTR. Ill-formed UTF-8 bytes become U+FFFD; unpaired surrogates too.
BSTR SysAllocStringUtf8(std::string_view utf8);
std::string BstrToUtf8(BSTR text);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);

// Frees the text when it goes out of scope.
class BstrHolder {
public:
    BstrHolder() = default;
    explicit BstrHolder(BSTR text) : m_text(text) {}
    explicit BstrHolder(std::string_view utf8) : m_text(SysAllocStringUtf8(utf8)) {}
    ~BstrHolder() { SysFreeString(m_text); }
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;
    BSTR Get() const { return m_text; }
    BSTR Detach()
    {
        BSTR t = m_text;
        m_text = nullptr;
        return t;
    }

private:
    BSTR m_text = nullptr;
};

typedef uint16_t VARTYPE;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;

struct SAFEARRAYBOUND {
    uint32_t cElements = 0;
    int32_t lLbound = 0;
};

// One-dimensional arrays of VARIANT or BSTR elements (the only kinds used here).
struct SAFEARRAY {
    uint16_t cDims = 0;
    uint16_t fFeatures = 0;
    uint32_t cbElements = 0;
    uint32_t cLocks = 0;
    void* pvData = nullptr;
    SAFEARRAYBOUND rgsabound[1];
};
inline constexpr uint16_t FADF_BSTR = 0x0100;
inline constexpr uint16_t FADF_VARIANT = 0x0800;

class IDispatch;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    union {
        int32_t lVal;
        uint32_t ulVal;
        int64_t llVal;
        uint64_t ullVal;
        uint8_t bVal;
        int16_t boolVal;  // VARIANT_TRUE -1, VARIANT_FALSE 0
        HRESULT scode;
        BSTR bstrVal;
        SAFEARRAY* parray;
        IUnknown* punkVal;
        IDispatch* pdispVal;
    };
    VARIANT() : ullVal(0) {}
};

void VariantInit(VARIANT* v);
// Frees what the variant holds (texts, arrays, interface references) and empties it.
HRESULT VariantClear(VARIANT* v);
// A deep copy; `dest` is cleared first.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);

// Only one-dimensional arrays of VT_VARIANT, VT_BSTR, VT_UI1, VT_I4, VT_UI4 or VT_UI8;
// null for anything else or when memory runs out. Elements start zeroed (empty variants, null texts).
SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Frees the elements and the array; DISP_E_ARRAYISLOCKED while data is accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dim, int32_t* bound);
// Copies of one element (a VARIANT or a BSTR, deep) out of and into the array.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* indices, const void* value);
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy);

struct DISPPARAMS {
    VARIANT* rgvarg = nullptr;  // in reverse order, as in COM: rgvarg[0] is the last argument
    uint32_t cArgs = 0;
};
inline constexpr uint16_t DISPATCH_METHOD = 0x1;
inline constexpr DISPID DISPID_UNKNOWN = -1;

// The late-bound half of a dual interface. Type information is not modelled:
// names map to DISPIDs through the object's own table.
class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    // One name per call here; DISP_E_UNKNOWNNAME when the object has no such member.
    virtual HRESULT GetIDsOfNames(const OLECHAR* name, DISPID* dispid) = 0;
    // `result` receives the [out, retval] value (may be null when not wanted).
    virtual HRESULT Invoke(DISPID dispid, uint16_t flags, DISPPARAMS* params, VARIANT* result) = 0;

protected:
    ~IDispatch() = default;
};

// Clears the variant when it goes out of scope.
struct VariantHolder {
    VARIANT v;
    VariantHolder() = default;
    ~VariantHolder() { VariantClear(&v); }
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
};

} // namespace platform::com
