#include "XmlBounds.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vso::xml {

namespace {

template <class Ch>
using View = std::basic_string_view<Ch>;

template <class Ch>
size_t Find(View<Ch> text, size_t from, Ch c)
{
    if constexpr (sizeof(Ch) == 1) {
        if (from >= text.size())
            return View<Ch>::npos;
        const void* found = std::memchr(text.data() + from, c, text.size() - from);
        return found == nullptr ? View<Ch>::npos : static_cast<size_t>(static_cast<const Ch*>(found) - text.data());
    } else {
        return text.find(c, from);
    }
}

template <class Ch>
bool StartsWith(View<Ch> text, size_t at, const char* ascii)
{
    for (; *ascii != 0; ++ascii, ++at) {
        if (at >= text.size() || text[at] != static_cast<Ch>(*ascii))
            return false;
    }
    return true;
}

// Position just past `terminator` (ASCII) at or after `from`, or npos.
template <class Ch>
size_t PastTerminator(View<Ch> text, size_t from, const char* terminator)
{
    const size_t length = std::strlen(terminator);
    for (size_t at = Find(text, from, static_cast<Ch>(terminator[0])); at != View<Ch>::npos;
         at = Find(text, at + 1, static_cast<Ch>(terminator[0]))) {
        if (StartsWith(text, at, terminator))
            return at + length;
    }
    return View<Ch>::npos;
}

// Past the '>' of a tag or declaration starting at `from`; quoted values may hold '>'.
// In a document type, '[' ... ']' (the internal subset) may hold '>' as well.
template <class Ch>
size_t PastTagEnd(View<Ch> text, size_t from, bool withSubset, bool* selfClosing)
{
    int subset = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const Ch c = text[i];
        if (c == Ch('"') || c == Ch('\'')) {
            const size_t close = Find(text, i + 1, c);
            if (close == View<Ch>::npos)
                return close;
            i = close;
        } else if (withSubset && c == Ch('[')) {
            ++subset;
        } else if (withSubset && c == Ch(']')) {
            subset = std::max(0, subset - 1);
        } else if (c == Ch('>') && subset == 0) {
            if (selfClosing != nullptr)
                *selfClosing = i > from && text[i - 1] == Ch('/');
            return i + 1;
        }
    }
    return View<Ch>::npos;
}

template <class Ch>
int LineAt(View<Ch> text, size_t at)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), Ch('\n')));
}

template <class Ch>
QString Scan(View<Ch> text, int maxDepth)
{
    int depth = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = Find(text, at, Ch('<'));
        if (open == View<Ch>::npos)
            break;
        size_t next = View<Ch>::npos;
        if (StartsWith(text, open + 1, "/")) {
            depth = std::max(0, depth - 1);
            next = PastTagEnd(text, open + 2, false, nullptr);
        } else if (StartsWith(text, open + 1, "?")) {
            next = PastTerminator(text, open + 2, "?>");
        } else if (StartsWith(text, open + 1, "!--")) {
            next = PastTerminator(text, open + 4, "-->");
        } else if (StartsWith(text, open + 1, "![CDATA[")) {
            next = PastTerminator(text, open + 9, "]]>");
        } else if (StartsWith(text, open + 1, "!")) {
            next = PastTagEnd(text, open + 2, true, nullptr);
        } else {
            bool selfClosing = false;
            next = PastTagEnd(text, open + 1, false, &selfClosing);
            if (!selfClosing && ++depth > maxDepth)
                return QStringLiteral("Error: elements nested deeper than %1 levels, line: %2.")
                    .arg(maxDepth)
                    .arg(LineAt(text, open));
        }
        if (next == View<Ch>::npos)
            break;  // an unfinished construct: the parser reports it
        at = next;
    }
    return QString();
}

} // namespace

QString CheckDepth(const QByteArray& data, int maxDepth)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(data[i]); };
    const bool little = data.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
    const bool big = data.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
    if (little || big) {
        // Rare: markup characters two bytes wide, so scan the UTF-16 units.
        std::u16string text(static_cast<size_t>((data.size() - 2) / 2), u'\0');
        for (size_t i = 0; i < text.size(); ++i) {
            const auto a = byte(static_cast<qsizetype>(2 + 2 * i));
            const auto b = byte(static_cast<qsizetype>(3 + 2 * i));
            text[i] = static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
        }
        return Scan(View<char16_t>(text), maxDepth);
    }
    return Scan(View<char>(data.constData(), static_cast<size_t>(data.size())), maxDepth);
}

QString CheckDepth(const QString& text, int maxDepth)
{
    return Scan(View<char16_t>(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())),
                maxDepth);
}

QString TooLargeText(qsizetype limit)
{
    return QStringLiteral("Error: the document is larger than %1 bytes.").arg(limit);
}

} // namespace vso::xml
