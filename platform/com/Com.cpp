/*
 * Converts GUIDs to and from braced text and counts apartment entries per thread. Parsing checks
 * the fixed punctuation, then reads each hex field at its known offset. The interface constants
 * are built through the same parser during static initialization.
 */
#include "platform/com/Com.h"
#include "platform/os/HexDigit.h"

#include <cstdio>

namespace platform::com {

const IID IID_IUnknown = MakeGuid("{00000000-0000-0000-C000-000000000046}");
const IID IID_IClassFactory = MakeGuid("{00000001-0000-0000-C000-000000000046}");
const IID IID_IDispatch = MakeGuid("{00020400-0000-0000-C000-000000000046}");

std::string GuidToString(const GUID& g)
{
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

namespace {

bool ParseHex(std::string_view text, size_t pos, size_t digits, uint64_t* value)
{
    uint64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = platform::HexDigit(text[pos + i]);
        if (d < 0)
            return false;
        v = v << 4 | uint64_t(d);
    }
    *value = v;
    return true;
}

thread_local int t_apartmentDepth = 0;

} // namespace

bool GuidFromString(std::string_view t, GUID* guid)
{
    // The length test comes first, so every fixed index used below stays in range.
    if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
        t[24] != '-')
        return false;
    // Filled locally, so a parse that fails midway leaves the caller's GUID untouched.
    GUID g;
    uint64_t v;
    if (!ParseHex(t, 1, 8, &v))
        return false;
    g.Data1 = uint32_t(v);
    if (!ParseHex(t, 10, 4, &v))
        return false;
    g.Data2 = uint16_t(v);
    if (!ParseHex(t, 15, 4, &v))
        return false;
    g.Data3 = uint16_t(v);
    // Text positions of the eight byte pairs; the step from 22 to 25 skips the dash at 24.
    static const size_t offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ParseHex(t, offsets[i], 2, &v))
            return false;
        g.Data4[i] = uint8_t(v);
    }
    *guid = g;
    return true;
}

GUID MakeGuid(std::string_view text)
{
    GUID g;
    if (!GuidFromString(text, &g))
        return GUID{};
    return g;
}

HRESULT CoInitialize(void*)
{
    return t_apartmentDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    // An unmatched call leaves the depth at 0, so the next CoInitialize still answers S_OK.
    if (t_apartmentDepth > 0)
        --t_apartmentDepth;
}

} // namespace platform::com
