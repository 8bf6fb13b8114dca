/*
 * Converts text between UTF-8 and UTF-16 and carries out the ownership rules of BSTRs, variants
 * and one-dimensional arrays. Variants and arrays call each other: clearing or copying a variant
 * that holds an array goes through SafeArrayDestroy or SafeArrayCopy, and these go through
 * VariantClear and VariantCopy for variant elements, so nested arrays are handled by recursion. An
 * array made by SafeArrayCreate is the head of a larger block that later calls cast back to, so a
 * SAFEARRAY built in another way must not be passed in. Each SafeArrayAccessData needs its
 * SafeArrayUnaccessData before the array can be destroyed.
 */
#include "platform/com/OleAuto.h"

#include <new>

namespace platform::com {

std::u16string Utf8ToUtf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            // The lead byte gives the sequence length. 0x80 to 0xC1 give 0: they are continuation
            // bytes or could only begin an overlong two-byte form. 0xF5 and above pass the 0xE0
            // test here, so they are set to 0 just below.
            size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            if (c >= 0xF5)
                need = 0;
            if (need && i + need <= s.size()) {
                uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    auto cc = static_cast<unsigned char>(s[i + k]);
                    if ((cc & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    v = v << 6 | (cc & 0x3F);
                }
                // Refuses overlong forms: E0 80 80 decodes to 0, which is under 0x800. Two-byte
                // sequences need no test because C0 and C1 were ruled out as lead bytes.
                bool minimal = (need == 2) || (need == 3 && v >= 0x800) || (need == 4 && v >= 0x10000);
                if (ok && minimal && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its top bits 0x3D give D83D and its low ten bits
            // 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        // After a failure len is still 1, so decoding resumes at the very next byte: E0 80 80
        // yields three U+FFFD, and a valid character after a broken lead byte is not swallowed.
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view t)
{
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        uint32_t cp = t[i];
        // Joins a high surrogate with the low one after it and steps over both: D83D DE00 becomes
        // 0x10000 + 0xF400 + 0x200 = U+1F600. A surrogate without its partner falls to the next
        // branch.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (t[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | cp >> 6));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | cp >> 12));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | cp >> 18));
            out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

BSTR SysAllocStringUtf8(std::string_view utf8)
{
    std::u16string t = Utf8ToUtf16(utf8);
    // Empty input still gives an allocated BSTR of length 0, so null here means that the text was
    // too long or memory ran out.
    return SysAllocStringLen(t.data(), static_cast<uint32_t>(t.size()));
}

std::string BstrToUtf8(BSTR text)
{
    return Utf16ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text)));
}

void VariantInit(VARIANT* v)
{
    // Overwrites without releasing, so it is for a variant that owns nothing yet or has just been
    // released. Zeroing the 64-bit member also leaves the pointer members null.
    v->vt = VT_EMPTY;
    v->ullVal = 0;
}

HRESULT VariantClear(VARIANT* v)
{
    if (!v)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    // The array flag is combined with an element type (VT_ARRAY | VT_BSTR is 0x2008), so it is
    // tested as a bit, ahead of the exact comparisons. If the array is locked, the variant is
    // returned unchanged and still owns it.
    if (v->vt & VT_ARRAY) {
        if (v->parray)
            hr = SafeArrayDestroy(v->parray);
        if (FAILED(hr))
            return hr;
    } else if (v->vt == VT_BSTR) {
        SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
        v->punkVal->Release();
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source)
{
    if (!dest || !source)
        return E_INVALIDARG;
    // Clearing the destination first would free the very content about to be copied.
    if (dest == source)
        return S_OK;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr))
        return hr;
    // Built aside so that a failed allocation leaves `dest` empty instead of holding a pointer
    // that `source` owns. The raw 64 bits are enough for plain numbers; owned arrays and texts are
    // replaced by copies below.
    VARIANT copy;
    copy.vt = source->vt;
    copy.ullVal = source->ullVal;
    if (source->vt & VT_ARRAY) {
        copy.parray = nullptr;
        if (source->parray) {
            hr = SafeArrayCopy(source->parray, &copy.parray);
            if (FAILED(hr))
                return hr;
        }
    } else if (source->vt == VT_BSTR) {
        copy.bstrVal = nullptr;
        if (source->bstrVal) {
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        }
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
        // Interface pointers are shared, not cloned; this reference is the one VariantClear later
        // releases.
        source->punkVal->AddRef();
    }
    *dest = copy;
    return S_OK;
}

namespace {

// Zero marks a type that arrays cannot hold, which makes SafeArrayCreate refuse it.
uint32_t ElementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_BSTR: return sizeof(BSTR);
    case VT_UI1: return 1;
    case VT_I4:
    case VT_UI4: return 4;
    case VT_UI8: return 8;
    default: return 0;
    }
}

// The element type is kept in the features (FADF_*) and, for numbers, after the array.
struct ArrayBlock {
    // Must stay the first member: BlockOf relies on the array and its block having the same
    // address.
    SAFEARRAY array;
    VARTYPE vt;
};

ArrayBlock* BlockOf(SAFEARRAY* a) { return reinterpret_cast<ArrayBlock*>(a); }

// Turns an index counted from the lower bound into a byte offset. With lower bound 1 and three
// 4-byte elements, index 3 gives 8 and index 4 is refused. The subtraction is done in 64 bits so
// that extreme bounds cannot overflow.
bool ElementOffset(SAFEARRAY* a, const int32_t* indices, size_t* offset)
{
    if (!a || !indices)
        return false;
    int64_t i = int64_t(indices[0]) - a->rgsabound[0].lLbound;
    if (i < 0 || i >= int64_t(a->rgsabound[0].cElements))
        return false;
    *offset = size_t(i) * a->cbElements;
    return true;
}

} // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds)
{
    uint32_t size = ElementSize(vt);
    if (dims != 1 || !bounds || size == 0)
        return nullptr;
    // Computed in 64 bits: 0x20000000 elements of 8 bytes would wrap to 0 in 32 bits and pass the
    // limit.
    uint64_t bytes = uint64_t(bounds[0].cElements) * size;
    if (bytes > (uint64_t(1) << 31))
        return nullptr;
    auto* block = new (std::nothrow) ArrayBlock{};
    if (!block)
        return nullptr;
    block->vt = vt;
    block->array.cDims = 1;
    block->array.cbElements = size;
    block->array.fFeatures = vt == VT_VARIANT ? FADF_VARIANT : vt == VT_BSTR ? FADF_BSTR : 0;
    block->array.rgsabound[0] = bounds[0];
    // Zeroed memory makes each element an empty variant or a null text, so elements can be
    // replaced or freed before they were ever set. An array without elements keeps a null pvData.
    if (bytes) {
        block->array.pvData = std::calloc(1, size_t(bytes));
        if (!block->array.pvData) {
            delete block;
            return nullptr;
        }
    }
    return &block->array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements)
{
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data)
{
    if (!a || !data)
        return E_INVALIDARG;
    ++a->cLocks;
    *data = a->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a)
{
    if (!a)
        return E_INVALIDARG;
    if (a->cLocks == 0)
        return E_UNEXPECTED;
    --a->cLocks;
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a)
{
    if (!a)
        return S_OK;
    // Checked before anything is freed, so a refused call leaves the array whole.
    if (a->cLocks)
        return DISP_E_ARRAYISLOCKED;
    uint32_t n = a->rgsabound[0].cElements;
    if (a->fFeatures & FADF_VARIANT) {
        auto* elements = static_cast<VARIANT*>(a->pvData);
        for (uint32_t i = 0; i < n; ++i)
            VariantClear(&elements[i]);
    } else if (a->fFeatures & FADF_BSTR) {
        auto* elements = static_cast<BSTR*>(a->pvData);
        for (uint32_t i = 0; i < n; ++i)
            SysFreeString(elements[i]);
    }
    std::free(a->pvData);
    delete BlockOf(a);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt)
{
    if (!a || !vt)
        return E_INVALIDARG;
    *vt = BlockOf(a)->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, uint32_t dim, int32_t* bound)
{
    if (!a || !bound)
        return E_INVALIDARG;
    if (dim != 1)
        return DISP_E_BADINDEX;
    *bound = a->rgsabound[0].lLbound;
    return S_OK;
}

// The bound is inclusive: lower bound 0 with three elements gives 2, and an empty array gives one
// less than its lower bound, so a loop from lower to upper runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* a, uint32_t dim, int32_t* bound)
{
    if (!a || !bound)
        return E_INVALIDARG;
    if (dim != 1)
        return DISP_E_BADINDEX;
    *bound = int32_t(int64_t(a->rgsabound[0].lLbound) + a->rgsabound[0].cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, const int32_t* indices, void* value)
{
    size_t offset;
    if (!value || !ElementOffset(a, indices, &offset))
        return a && value ? DISP_E_BADINDEX : E_INVALIDARG;
    auto* slot = static_cast<uint8_t*>(a->pvData) + offset;
    if (a->fFeatures & FADF_VARIANT) {
        auto* out = static_cast<VARIANT*>(value);
        // VariantCopy clears its destination, which would release garbage if the caller's storage
        // were uninitialised. Whatever `value` held before is overwritten unreleased, and the
        // caller owns the copy.
        VariantInit(out);
        return VariantCopy(out, reinterpret_cast<VARIANT*>(slot));
    }
    if (a->fFeatures & FADF_BSTR) {
        BSTR source = *reinterpret_cast<BSTR*>(slot);
        BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        if (source && !copy)
            return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
        return S_OK;
    }
    std::memcpy(value, slot, a->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, const int32_t* indices, const void* value)
{
    size_t offset;
    if (!value || !ElementOffset(a, indices, &offset))
        return a && value ? DISP_E_BADINDEX : E_INVALIDARG;
    auto* slot = static_cast<uint8_t*>(a->pvData) + offset;
    if (a->fFeatures & FADF_VARIANT)
        return VariantCopy(reinterpret_cast<VARIANT*>(slot), static_cast<const VARIANT*>(value));
    if (a->fFeatures & FADF_BSTR) {
        // `value` points at a variable holding the BSTR and is not the BSTR itself. The copy is
        // made before the old text is freed, so a failure keeps the old element, and putting an
        // element onto itself works.
        BSTR source = *static_cast<const BSTR*>(value);
        BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        if (source && !copy)
            return E_OUTOFMEMORY;
        SysFreeString(*reinterpret_cast<BSTR*>(slot));
        *reinterpret_cast<BSTR*>(slot) = copy;
        return S_OK;
    }
    std::memcpy(slot, value, a->cbElements);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy)
{
    if (!source || !copy)
        return E_INVALIDARG;
    *copy = nullptr;
    // The new array starts with no locks, even when the source is locked.
    SAFEARRAY* out = SafeArrayCreate(BlockOf(source)->vt, 1, source->rgsabound);
    if (!out)
        return E_OUTOFMEMORY;
    int32_t lower = source->rgsabound[0].lLbound;
    for (uint32_t i = 0; i < source->rgsabound[0].cElements; ++i) {
        int32_t index = int32_t(lower + int64_t(i));
        size_t offset = size_t(i) * source->cbElements;
        // SafeArrayPutElement makes the copy deep for the element type. If it fails midway, the
        // elements not reached are still zero, so destroying `out` frees just what was copied.
        HRESULT hr = SafeArrayPutElement(out, &index, static_cast<uint8_t*>(source->pvData) + offset);
        if (FAILED(hr)) {
            SafeArrayDestroy(out);
            return hr;
        }
    }
    *copy = out;
    return S_OK;
}

} // namespace platform::com
