#include "XmlBounds.h"

#include <QDomDocument>
#include <QIODevice>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vso::xml {

namespace {

using View = std::u16string_view;
constexpr size_t npos = View::npos;

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

bool StartsWith(View text, size_t at, const char* ascii)
{
    for (; *ascii != 0; ++at, ++ascii) {
        if (at >= text.size() || text[at] != static_cast<char16_t>(*ascii))
            return false;
    }
    return true;
}

// Position just past `terminator` (ASCII) at or after `from`, or npos.
size_t PastTerminator(View text, size_t from, const char* terminator)
{
    const size_t length = std::strlen(terminator);
    for (size_t at = text.find(static_cast<char16_t>(terminator[0]), from); at != npos;
         at = text.find(static_cast<char16_t>(terminator[0]), at + 1)) {
        if (StartsWith(text, at, terminator))
            return at + length;
    }
    return npos;
}

// Past a name; names end at white space or at a character markup gives a meaning.
size_t PastName(View text, size_t at)
{
    static constexpr std::u16string_view kEnds = u"<>/=;&%'\"[]()|,?*+#";
    while (at < text.size() && !IsSpace(text[at]) && kEnds.find(text[at]) == npos)
        ++at;
    return at;
}

// Past the ';' of a reference whose name (or number) starts at `at`, or npos:
// the parser wants the ';' right after the name.
size_t PastReferenceName(View text, size_t at)
{
    const size_t end = PastName(text, at);
    return end > at && end < text.size() && text[end] == u';' ? end + 1 : npos;
}

size_t PastSpace(View text, size_t at)
{
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    return at;
}

void AppendCodePoint(std::u16string* out, char32_t c)
{
    if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(c));
    }
}

enum class Stop { None, Depth, Characters, References, Unreadable };

// Walks a text as the parser does: the document, and every internal entity's
// replacement text where it is referenced (the parser expands those itself).
class Scanner {
public:
    Scanner(int maxDepth, qint64 maxCharacters) : m_MaxDepth(maxDepth), m_MaxCharacters(maxCharacters) {}

    void Run(View text)
    {
        m_Document = text;
        if (!AddCharacters(text.size()))
            return;
        int depth = 0;
        Walk(text, &depth, true, 0);
    }

    Measure Result() const
    {
        Measure m;
        m.depth = m_Depth;
        m.elements = m_Elements;
        m.characters = m_Characters;
        m.finished = m_Stop == Stop::None;
        return m;
    }

    QString Refusal(int* lineOut = nullptr) const
    {
        const int line = 1 + static_cast<int>(std::count(m_Document.begin(),
                                                         m_Document.begin() + static_cast<std::ptrdiff_t>(m_Where),
                                                         u'\n'));
        if (lineOut != nullptr)
            *lineOut = m_Stop == Stop::None ? 0 : line;
        switch (m_Stop) {
        case Stop::None:
            return QString();
        case Stop::Depth:
            return QStringLiteral("Error: elements nested deeper than %1 levels, line: %2.").arg(m_MaxDepth).arg(line);
        case Stop::Characters:
            return QStringLiteral("Error: the document's entities expand it beyond %1 characters, line: %2.")
                .arg(m_MaxCharacters)
                .arg(line);
        case Stop::References:
            return QStringLiteral("Error: entity references nested deeper than %1 levels, line: %2.")
                .arg(m_MaxDepth)
                .arg(line);
        case Stop::Unreadable:
            break;
        }
        return QStringLiteral("Error: unfinished or unreadable markup, line: %1.").arg(line);
    }

private:
    struct Entity {
        std::u16string text;  // the replacement text
        bool expanding = false;
    };

    // `at` is a position in the document when `top`; inside an entity's text the
    // place of a refusal is where the document referred to it.
    bool Fail(Stop stop, bool top, size_t at)
    {
        m_Stop = stop;
        if (top)
            m_Where = at;
        return false;
    }

    bool AddCharacters(size_t count)
    {
        m_Characters += static_cast<qint64>(count);
        if (m_Characters <= m_MaxCharacters)
            return true;
        m_Stop = Stop::Characters;
        return false;
    }

    bool Walk(View text, int* depth, bool top, int level)
    {
        for (size_t at = 0; at < text.size();) {
            const size_t open = m_General.empty() ? text.find(u'<', at) : text.find_first_of(u"<&", at);
            if (open == npos)
                return true;
            if (top)
                m_Where = open;
            size_t next = npos;
            if (text[open] == u'&') {
                next = Reference(text, open, depth, top, level, false);
            } else if (StartsWith(text, open + 1, "/")) {
                *depth = std::max(0, *depth - 1);
                next = text.find(u'>', open + 2);
                if (next != npos)
                    ++next;
            } else if (StartsWith(text, open + 1, "?")) {
                next = PastTerminator(text, open + 2, "?>");
            } else if (StartsWith(text, open + 1, "!--")) {
                next = PastTerminator(text, open + 4, "-->");
            } else if (StartsWith(text, open + 1, "![CDATA[")) {
                next = PastTerminator(text, open + 9, "]]>");
            } else if (top && StartsWith(text, open + 1, "!DOCTYPE")) {
                next = DocumentType(text, open + 9);
            } else if (StartsWith(text, open + 1, "!")) {
                next = npos;  // nothing else may start so in content
            } else {
                next = StartTag(text, open + 1, depth, top, level);
            }
            if (m_Stop != Stop::None)
                return false;
            if (next == npos)
                return Fail(Stop::Unreadable, top, open);
            at = next;
        }
        return true;
    }

    // Past the '>' of a start tag; quoted values may hold '>' and entity references.
    size_t StartTag(View text, size_t from, int* depth, bool top, int level)
    {
        for (size_t i = from; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'"' || c == u'\'') {
                const size_t close = text.find(c, i + 1);
                if (close == npos)
                    return npos;
                const View value = text.substr(i + 1, close - i - 1);
                if (value.find(u'<') != npos)
                    return npos;  // the parser refuses it
                if (!m_General.empty()) {
                    for (size_t amp = value.find(u'&'); amp != npos; amp = value.find(u'&', amp + 1)) {
                        if (Reference(value, amp, depth, top, level, true) == npos) {
                            if (top)
                                m_Where = i;
                            return npos;
                        }
                    }
                }
                i = close;
            } else if (c == u'<') {
                return npos;
            } else if (c == u'>') {
                // An empty element is a level of the tree like any other; it only opens none.
                ++m_Elements;
                const bool empty = i > from && text[i - 1] == u'/';
                m_Depth = std::max(m_Depth, *depth + 1);
                if (*depth + 1 > m_MaxDepth) {
                    Fail(Stop::Depth, top, from - 1);
                    return npos;
                }
                if (!empty)
                    ++*depth;
                return i + 1;
            }
        }
        return npos;
    }

    // Past a general entity or character reference at `at`; an internal entity's
    // text is walked where it stands (in a value only its characters count).
    size_t Reference(View text, size_t at, int* depth, bool top, int level, bool inValue)
    {
        const bool character = StartsWith(text, at + 1, "#");
        const size_t past = PastReferenceName(text, at + (character ? 2 : 1));
        if (past == npos)
            return npos;
        const size_t semicolon = past - 1;
        if (character || m_General.empty())
            return past;
        const auto found = m_General.find(std::u16string(text.substr(at + 1, semicolon - at - 1)));
        if (found == m_General.end())
            return past;  // predefined, external, or refused by the parser
        Entity& entity = found->second;
        if (entity.expanding || level + 1 > m_MaxDepth) {
            Fail(Stop::References, top, at);
            return npos;
        }
        if (!AddCharacters(entity.text.size())) {
            Fail(Stop::Characters, top, at);
            return npos;
        }
        entity.expanding = true;
        bool ok = true;
        if (inValue) {
            const View value(entity.text);
            for (size_t amp = value.find(u'&'); ok && amp != npos; amp = value.find(u'&', amp + 1))
                ok = Reference(value, amp, depth, false, level + 1, true) != npos;
        } else {
            ok = Walk(entity.text, depth, false, level + 1);
        }
        entity.expanding = false;
        if (!ok) {
            if (m_Stop == Stop::None)
                m_Stop = Stop::Unreadable;
            if (top)
                m_Where = at;
            return npos;
        }
        return semicolon + 1;
    }

    // From just past "<!DOCTYPE" to past its '>': quoted identifiers, then the
    // internal subset between '[' and ']'.
    size_t DocumentType(View text, size_t from)
    {
        for (size_t i = from; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'"' || c == u'\'') {
                i = text.find(c, i + 1);
                if (i == npos)
                    return npos;
            } else if (c == u'[') {
                i = Subset(text, i + 1, false, 0);
                if (i == npos)
                    return npos;
                --i;  // at the ']'
            } else if (c == u'>') {
                return i + 1;
            } else if (c == u'<') {
                return npos;
            }
        }
        return npos;
    }

    // Declarations up to the closing ']' (past it), or to the end of a parameter
    // entity's text (`expanded`).
    size_t Subset(View text, size_t at, bool expanded, int level)
    {
        while (true) {
            at = PastSpace(text, at);
            if (at >= text.size())
                return expanded ? at : npos;
            const char16_t c = text[at];
            if (c == u']') {
                return expanded ? npos : at + 1;
            } else if (c == u'%') {
                const size_t past = PastReferenceName(text, at + 1);
                if (past == npos)
                    return npos;
                const size_t semicolon = past - 1;
                const auto found = m_Parameter.find(std::u16string(text.substr(at + 1, semicolon - at - 1)));
                if (found != m_Parameter.end()) {
                    Entity& entity = found->second;
                    if (entity.expanding || level + 1 > m_MaxDepth) {
                        m_Stop = Stop::References;
                        return npos;
                    }
                    if (!AddCharacters(entity.text.size()))
                        return npos;
                    entity.expanding = true;
                    const std::u16string copy = entity.text;  // declarations inside may add entities
                    const size_t done = Subset(copy, 0, true, level + 1);
                    entity.expanding = false;
                    if (done == npos)
                        return npos;
                }
                at = semicolon + 1;
            } else if (StartsWith(text, at, "<!--")) {
                at = PastTerminator(text, at + 4, "-->");
            } else if (StartsWith(text, at, "<?")) {
                at = PastTerminator(text, at + 2, "?>");
            } else if (StartsWith(text, at, "<!ENTITY")) {
                at = EntityDeclaration(text, at + 8);
            } else if (StartsWith(text, at, "<!")) {
                at = PastDeclaration(text, at + 2);
            } else {
                return npos;
            }
            if (at == npos)
                return npos;
        }
    }

    static size_t PastDeclaration(View text, size_t at)
    {
        for (; at < text.size(); ++at) {
            const char16_t c = text[at];
            if (c == u'"' || c == u'\'') {
                at = text.find(c, at + 1);
                if (at == npos)
                    return npos;
            } else if (c == u'>') {
                return at + 1;
            } else if (c == u'<') {
                return npos;
            }
        }
        return npos;
    }

    // "<!ENTITY" [ '%' ] name, then a quoted value or an external identifier.
    size_t EntityDeclaration(View text, size_t at)
    {
        at = PastSpace(text, at);
        bool parameter = false;
        if (at < text.size() && text[at] == u'%') {
            parameter = true;
            at = PastSpace(text, at + 1);
        }
        const size_t nameEnd = PastName(text, at);
        const std::u16string name(text.substr(at, nameEnd - at));
        at = PastSpace(text, nameEnd);
        if (at < text.size() && (text[at] == u'"' || text[at] == u'\'')) {
            const size_t close = text.find(text[at], at + 1);
            if (close == npos)
                return npos;
            // A name declared twice counts with both texts: which one the parser keeps
            // does not matter then.
            Replace(text.substr(at + 1, close - at - 1), &(parameter ? m_Parameter : m_General)[name].text);
            at = close + 1;
        }
        return PastDeclaration(text, at);  // the external identifier, NDATA, the '>'
    }

    // The replacement text of a literal value: character references are replaced,
    // and so, to be safe, are parameter entity references.
    void Replace(View value, std::u16string* out)
    {
        for (size_t i = 0; i < value.size(); ++i) {
            const char16_t c = value[i];
            const bool character = c == u'&' && StartsWith(value, i + 1, "#");
            const size_t past =
                (c == u'&' || c == u'%') ? PastReferenceName(value, i + (character ? 2 : 1)) : npos;
            const size_t semicolon = past == npos ? npos : past - 1;
            if (character && semicolon != npos) {
                const bool hex = StartsWith(value, i + 2, "x");
                const QString digits =
                    QString::fromUtf16(value.data() + i + (hex ? 3 : 2), static_cast<qsizetype>(semicolon - i - (hex ? 3 : 2)));
                bool ok = false;
                const uint code = digits.toUInt(&ok, hex ? 16 : 10);
                AppendCodePoint(out, ok ? static_cast<char32_t>(code) : U'?');
                i = semicolon;
            } else if (c == u'%' && semicolon != npos) {
                const auto found = m_Parameter.find(std::u16string(value.substr(i + 1, semicolon - i - 1)));
                if (found != m_Parameter.end())
                    *out += found->second.text;
                else
                    out->append(value.substr(i, semicolon + 1 - i));
                i = semicolon;
            } else {
                out->push_back(c);
            }
            if (static_cast<qint64>(out->size()) > m_MaxCharacters)
                return;  // counted as too large where it is used
        }
    }

    const int m_MaxDepth;
    const qint64 m_MaxCharacters;
    View m_Document;
    std::map<std::u16string, Entity> m_General;
    std::map<std::u16string, Entity> m_Parameter;
    int m_Depth = 0;
    qint64 m_Elements = 0;
    qint64 m_Characters = 0;
    Stop m_Stop = Stop::None;
    size_t m_Where = 0;
};

View ViewOf(QStringView text)
{
    return View(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

// The encoding named by an XML declaration at the start of `data`, or empty.
QByteArray DeclaredEncoding(const QByteArray& data)
{
    if (!data.startsWith("<?xml"))
        return QByteArray();
    const qsizetype end = data.indexOf("?>");
    const QByteArray declaration = data.left(end < 0 ? 0 : end);
    const qsizetype key = declaration.indexOf("encoding");
    if (key < 0)
        return QByteArray();
    qsizetype at = key + 8;
    while (at < declaration.size() && (declaration[at] == ' ' || declaration[at] == '=' || declaration[at] == '\t' ||
                                       declaration[at] == '\r' || declaration[at] == '\n'))
        ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\''))
        return QByteArray();
    const qsizetype close = declaration.indexOf(declaration[at], at + 1);
    return close < 0 ? QByteArray() : declaration.mid(at + 1, close - at - 1);
}

QString Bounds(QStringView text, int maxDepth, int* line)
{
    *line = 0;
    if (text.size() > kMaxDocumentBytes)
        return TooLargeText();
    Scanner scanner(maxDepth, kMaxDocumentBytes);
    scanner.Run(ViewOf(text));
    return scanner.Refusal(line);
}

Content Parse(QDomDocument* doc, const QString& text, QString* message, int* line, int* column)
{
    int where = 0;
    const QString refusal = Bounds(text, kMaxElementDepth, &where);
    if (!refusal.isEmpty()) {
        if (message != nullptr)
            *message = refusal;
        if (line != nullptr)
            *line = where;
        if (column != nullptr)
            *column = 0;
        return Content::OutOfBounds;
    }
    return doc->setContent(text, false, message, line, column) ? Content::WellFormed : Content::NotWellFormed;
}

Content Refuse(const QString& text, QString* message, int* line, int* column)
{
    if (message != nullptr)
        *message = text;
    if (line != nullptr)
        *line = 0;
    if (column != nullptr)
        *column = 0;
    return Content::OutOfBounds;
}

} // namespace

Measure MeasureText(QStringView text, int maxDepth, qint64 maxCharacters)
{
    Scanner scanner(maxDepth, maxCharacters);
    scanner.Run(ViewOf(text));
    return scanner.Result();
}

QString CheckBounds(QStringView text, int maxDepth)
{
    int line = 0;
    return Bounds(text, maxDepth, &line);
}

bool DecodeDocument(const QByteArray& data, QString* text, QString* error)
{
    // As the parser chooses: a byte-order mark or the first character '<' in a
    // wider encoding, else the declaration, else UTF-8.
    std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(data, u'<');
    QStringDecoder decoder;
    if (encoding) {
        decoder = QStringDecoder(*encoding);
    } else {
        const QByteArray declared = DeclaredEncoding(data);
        decoder = declared.isEmpty() ? QStringDecoder(QStringConverter::Utf8) : QStringDecoder(declared.constData());
        if (!decoder.isValid()) {
            *error = QStringLiteral("Error: encoding %1 is unsupported, line: 1.").arg(QString::fromLatin1(declared));
            return false;
        }
    }
    *text = decoder(data);
    return true;
}

Content SetContent(QDomDocument* doc, const QByteArray& data, QString* message, int* line, int* column)
{
    if (data.size() > kMaxDocumentBytes)
        return Refuse(TooLargeText(), message, line, column);
    QString text;
    QString error;
    if (!DecodeDocument(data, &text, &error))
        return Refuse(error, message, line, column);
    return Parse(doc, text, message, line, column);
}

Content SetContent(QDomDocument* doc, const QString& text, QString* message, int* line, int* column)
{
    return Parse(doc, text, message, line, column);
}

Content SetContent(QDomDocument* doc, QIODevice* device, QString* message, int* line, int* column)
{
    const QByteArray data = device->read(kMaxDocumentBytes + 1);
    return SetContent(doc, data, message, line, column);
}

QString TooLargeText(qsizetype limit)
{
    return QStringLiteral("Error: the document is larger than %1 bytes.").arg(limit);
}

} // namespace vso::xml
