#pragma once
// File names are bytes here, usually UTF-8. A name that is not valid UTF-8
// still gets a text: its valid UTF-8 becomes UTF-16 and each stray byte b
// becomes the lone low surrogate U+DC00 + b (U+DC80..U+DCFF). Only such escapes
// map back, so a name is listed, opened and removed as it is; any other lone
// surrogate names nothing. The agent's file layer, the shell library, the
// browse helper and its clients all carry names in this form. Header-only:
// the shell library links no platform library.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char16_t kStrayByteBase = 0xDC00;

// Length of the valid UTF-8 sequence at `at` (its code point in `cp`), or 0.
inline size_t Utf8SequenceAt(std::string_view bytes, size_t at, uint32_t* cp)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char c = byte(at);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!len || at + len > bytes.size())
        return 0;
    uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < len; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (byte(at + i) & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[len] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000))
        return 0;
    *cp = v;
    return len;
}

inline bool ValidUtf8(std::string_view bytes)
{
    uint32_t cp = 0;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = Utf8SequenceAt(bytes, i, &cp);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

inline std::u16string NameToUtf16(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp = 0;
        size_t n = Utf8SequenceAt(bytes, i, &cp);
        if (!n) {
            out += char16_t(kStrayByteBase + static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += n;
    }
    return out;
}

// The bytes of a name; false for a text no name gives (a lone surrogate other
// than an escaped byte).
inline bool NameFromUtf16(std::u16string_view text, std::string& bytes)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            if (cp < kStrayByteBase + 0x80u || cp > kStrayByteBase + 0xFFu)
                return false;
            out += char(cp - kStrayByteBase);
            continue;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    bytes.swap(out);
    return true;
}

} // namespace platform
