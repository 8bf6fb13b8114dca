/*
 * Makes text fit for a single log line: control characters and malformed bytes become backslash
 * escapes, while other well-formed UTF-8 passes unchanged. The QString overload converts to UTF-8
 * and uses the same routine. Utf8CutPoint is separate and finds where text can be shortened
 * without splitting a character.
 */
#include "LogText.h"

namespace {

// Length of the well-formed UTF-8 sequence at text[i], 0 when none starts there.
size_t SequenceLength(std::string_view text, size_t i)
{
    const auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c = at(i);
    const auto cont = [&](size_t k, unsigned lo, unsigned hi) { return k < text.size() && at(k) >= lo && at(k) <= hi; };
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
    // After E0 the raised lower bound rejects overlong forms; after ED the lowered upper bound
    // rejects surrogates.
    if (c >= 0xE0 && c <= 0xEF)
        return cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
    // The bounds reject overlong forms after F0 and values above U+10FFFF after F4.
    if (c >= 0xF0 && c <= 0xF4)
        return cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(i + 2, 0x80, 0xBF)
                       && cont(i + 3, 0x80, 0xBF)
                   ? 4
                   : 0;
    return 0;
}

// "\\xHH" for a byte, "\\u00HH" for a C1 control.
void AppendHex(std::string& out, const char* lead, unsigned value)
{
    static const char kDigits[] = "0123456789abcdef";
    out += lead;
    out += kDigits[(value >> 4) & 0xF];
    out += kDigits[value & 0xF];
}

} // namespace

std::string EscapeLogText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x", c);
        } else if (c < 0x80) {
            // A backslash is copied as it is, so the escaping cannot be reversed reliably.
            out += static_cast<char>(c);
        } else {
            const size_t len = SequenceLength(text, i);
            if (len == 0) {
                AppendHex(out, "\\x", c);
            } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                AppendHex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
            } else {
                out.append(text.substr(i, len));
            }
            // After a malformed byte, decoding resumes at the very next one.
            i += len == 0 ? 1 : len;
            continue;
        }
        ++i;
    }
    return out;
}

QByteArray EscapeLogText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const std::string escaped = EscapeLogText(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    return QByteArray(escaped.data(), static_cast<qsizetype>(escaped.size()));
}

// Needs at least limit readable bytes. For "a" followed by E2 82 AC and limit 3, the lead E2 needs
// three bytes but has two before the cut, so the result is 1.
size_t Utf8CutPoint(const char* text, size_t limit)
{
    // Step back over continuation bytes to the start of the last character.
    size_t start = limit;
    while (start > 0 && limit - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return limit;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    size_t need = 1;
    if (lead >= 0xF0 && lead <= 0xF4)
        need = 4;
    else if (lead >= 0xE0)
        need = 3;
    else if (lead >= 0xC2)
        need = 2;
    if (lead < 0x80 || need == 1)
        return limit;  // ASCII, or a stray byte that starts nothing: cut anywhere
    // The character starting at start-1 has limit-(start-1) bytes before the cut.
    return limit - (start - 1) >= need ? limit : start - 1;
}
