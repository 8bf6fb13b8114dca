#include "XmlBounds.h"

#include <QDomDocument>
#include <QIODevice>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vso::xml {

namespace {

using View = std::u16string_view;
constexpr size_t npos = View::npos;

// Qt's own search: it is vectorised, and the scan spends most of its time here.
size_t Find(View text, char16_t c, size_t from = 0)
{
    if (from >= text.size())
        return npos;
    const qsizetype at = QStringView(text.data(), static_cast<qsizetype>(text.size()))
                             .indexOf(QChar(c), static_cast<qsizetype>(from));
    return at < 0 ? npos : static_cast<size_t>(at);
}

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
    for (size_t at = Find(text, static_cast<char16_t>(terminator[0]), from); at != npos;
         at = Find(text, static_cast<char16_t>(terminator[0]), at + 1)) {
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

// The line of position `at`, as the parser counts: LF, CR LF and a CR alone
// each end a line.
int LineOf(View text, size_t at)
{
    const View before = text.substr(0, std::min(at, text.size()));
    int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), u'\n'));
    for (size_t cr = Find(before, u'\r'); cr != npos; cr = Find(before, u'\r', cr + 1)) {
        if (cr + 1 >= text.size() || text[cr + 1] != u'\n')
            ++line;
    }
    return line;
}

enum class Stop { None, Depth, Characters, References, ReferenceCount, Nodes, Attributes, AttributeList, ParameterEntity, Unreadable };

// Walks a text as the parser does: the document, and every internal entity's
// replacement text where it is referenced (the parser expands those itself).
class Scanner {
public:
    Scanner(int maxDepth, qint64 maxCharacters, qint64 maxNodes)
        : m_MaxDepth(maxDepth), m_MaxCharacters(maxCharacters), m_MaxNodes(maxNodes)
    {
    }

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
        m.nodes = m_Nodes;
        m.characters = m_Characters;
        m.finished = m_Stop == Stop::None;
        return m;
    }

    QString Refusal(int* lineOut = nullptr) const
    {
        // Counted only for a refusal: an accepted document is not walked again.
        const int line = m_Stop == Stop::None ? 0 : LineOf(m_Document, m_Where);
        if (lineOut != nullptr)
            *lineOut = line;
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
        case Stop::ReferenceCount:
            return QStringLiteral("Error: the document holds more than %1 entity and character references, line: %2.")
                .arg(m_MaxReferences)
                .arg(line);
        case Stop::Nodes:
            return QStringLiteral("Error: the document holds more than %1 elements, attributes and other nodes, line: %2.")
                .arg(m_MaxNodes)
                .arg(line);
        case Stop::Attributes:
            return QStringLiteral("Error: an element holds more than %1 attributes, line: %2.")
                .arg(kMaxElementAttributes)
                .arg(line);
        case Stop::AttributeList:
            return QStringLiteral("Error: the document type declares an attribute list, line: %1.").arg(line);
        case Stop::ParameterEntity:
            return QStringLiteral("Error: the document type uses a parameter entity, line: %1.").arg(line);
        case Stop::Unreadable:
            break;
        }
        return QStringLiteral("Error: unfinished or unreadable markup, line: %1.").arg(line);
    }

private:
    // Names and texts point into the document; only a text that holds character
    // references has a copy of its own, so the scan holds little beside the text.
    struct Entity {
        View text;  // the replacement text
        std::u16string replaced;
        bool internal = true;  // the parser expands only these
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

    // Every node the DOM makes costs it a few hundred bytes whatever its size.
    bool AddNodes(qint64 count)
    {
        m_Nodes += count;
        if (m_Nodes <= m_MaxNodes)
            return true;
        m_Stop = Stop::Nodes;
        return false;
    }

    // Text runs next to each other, character references among them, make one node.
    bool AddText()
    {
        if (m_InText)
            return true;
        m_InText = true;
        return AddNodes(1);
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
        // The next '<' and '&' are kept, so neither is searched for twice.
        size_t less = Find(text, u'<');
        size_t amp = Find(text, u'&');
        for (size_t at = 0; at < text.size();) {
            if (less != npos && less < at)
                less = Find(text, u'<', at);
            if (amp != npos && amp < at)
                amp = Find(text, u'&', at);
            const size_t open = std::min(less, amp);
            if (top)
                m_Where = open == npos ? text.size() : open;
            if ((open == npos ? text.size() : open) > at && !AddText())
                return Fail(Stop::Nodes, top, at);
            if (open == npos)
                return true;
            if (text[open] == u'<') {
                m_InText = false;
                if (!StartsWith(text, open + 1, "/") && !AddNodes(1))
                    return Fail(Stop::Nodes, top, open);
            }
            size_t next = npos;
            if (text[open] == u'&') {
                next = Reference(text, open, depth, top, level, false);
            } else if (StartsWith(text, open + 1, "/")) {
                *depth = std::max(0, *depth - 1);
                next = Find(text, u'>', open + 2);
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
        int attributes = 0;
        for (size_t i = from; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'"' || c == u'\'') {
                const size_t close = Find(text, c, i + 1);
                if (close == npos)
                    return npos;
                const View value = text.substr(i + 1, close - i - 1);
                if (Find(value, u'<') != npos)
                    return npos;  // the parser refuses it
                if (!AddNodes(1)) {  // one quoted value is one attribute
                    Fail(Stop::Nodes, top, from - 1);
                    return npos;
                }
                // The parser compares each attribute with those before it.
                if (++attributes > kMaxElementAttributes) {
                    Fail(Stop::Attributes, top, from - 1);
                    return npos;
                }
                for (size_t amp = Find(value, u'&'); amp != npos; amp = Find(value, u'&', amp + 1)) {
                    if (Reference(value, amp, depth, top, level, true) == npos) {
                        if (top)
                            m_Where = i;
                        return npos;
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
            return m_General.empty() ? at + 1 : npos;  // without entities the parser's message is kept
        // The DOM spends about as much on one reference as on a short node.
        if (++m_References > m_MaxReferences) {
            Fail(Stop::ReferenceCount, top, at);
            return npos;
        }
        const size_t semicolon = past - 1;
        const auto found = character ? m_General.end()
                                     : m_General.find(text.substr(at + 1, semicolon - at - 1));
        if (found == m_General.end() || !found->second.internal) {
            // Predefined, external, or refused by the parser.
            if (!inValue && !AddText()) {
                Fail(Stop::Nodes, top, at);
                return npos;
            }
            return past;
        }
        Entity& entity = found->second;
        if (!inValue) {
            m_InText = false;  // the reference is a node of its own, holding what it builds
            if (!AddNodes(1)) {
                Fail(Stop::Nodes, top, at);
                return npos;
            }
        }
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
            const View value = entity.text;
            for (size_t amp = Find(value, u'&'); ok && amp != npos; amp = Find(value, u'&', amp + 1))
                ok = Reference(value, amp, depth, false, level + 1, true) != npos;
        } else {
            ok = Walk(entity.text, depth, false, level + 1);
        }
        entity.expanding = false;
        if (!inValue)
            m_InText = false;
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
                i = Find(text, c, i + 1);
                if (i == npos)
                    return npos;
            } else if (c == u'[') {
                i = Subset(text, i + 1);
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

    // Declarations up to the closing ']' (past it). Attribute lists and parameter
    // entities are refused: what their defaults and copies make the DOM build is
    // not measured here, and no document of the program holds them.
    size_t Subset(View text, size_t at)
    {
        while (true) {
            at = PastSpace(text, at);
            if (at >= text.size())
                return npos;
            m_Where = at;
            if (text[at] == u']')
                return at + 1;
            if (text[at] == u'%') {
                m_Stop = Stop::ParameterEntity;
                return npos;
            }
            if (StartsWith(text, at, "<!ATTLIST")) {
                m_Stop = Stop::AttributeList;
                return npos;
            }
            if (StartsWith(text, at, "<!--")) {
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
            // The DOM keeps entity and notation declarations as nodes of the type.
            if (!AddNodes(1))
                return npos;
        }
    }

    static size_t PastDeclaration(View text, size_t at)
    {
        for (; at < text.size(); ++at) {
            const char16_t c = text[at];
            if (c == u'"' || c == u'\'') {
                at = Find(text, c, at + 1);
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

    // "<!ENTITY" name, then a quoted value or an external identifier.
    size_t EntityDeclaration(View text, size_t at)
    {
        at = PastSpace(text, at);
        if (at < text.size() && text[at] == u'%') {
            m_Stop = Stop::ParameterEntity;
            return npos;
        }
        const size_t nameEnd = PastName(text, at);
        const View name = text.substr(at, nameEnd - at);
        at = PastSpace(text, nameEnd);
        // The parser keeps a name's first declaration and ignores the others.
        const auto [entity, first] = m_General.try_emplace(name);
        if (at < text.size() && (text[at] == u'"' || text[at] == u'\'')) {
            const size_t close = Find(text, text[at], at + 1);
            if (close == npos)
                return npos;
            if (first) {
                Entity& e = entity->second;
                e.text = text.substr(at + 1, close - at - 1);
                if (e.text.find(u"&#") != npos) {
                    Replace(e.text, &e.replaced);
                    e.text = e.replaced;
                }
            }
            at = close + 1;
        } else if (first) {
            entity->second.internal = false;
        }
        return PastDeclaration(text, at);  // the external identifier, NDATA, the '>'
    }

    // The replacement text of a literal value: character references are replaced.
    // It is never longer than the literal, so the entities together hold no more
    // than the document.
    static void Replace(View value, std::u16string* out)
    {
        out->reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            const char16_t c = value[i];
            const bool character = c == u'&' && StartsWith(value, i + 1, "#");
            const size_t past = character ? PastReferenceName(value, i + 2) : npos;
            if (past != npos) {
                const size_t semicolon = past - 1;
                const bool hex = StartsWith(value, i + 2, "x");
                const QString digits =
                    QString::fromUtf16(value.data() + i + (hex ? 3 : 2), static_cast<qsizetype>(semicolon - i - (hex ? 3 : 2)));
                bool ok = false;
                const uint code = digits.toUInt(&ok, hex ? 16 : 10);
                AppendCodePoint(out, ok ? static_cast<char32_t>(code) : U'?');
                i = semicolon;
            } else {
                out->push_back(c);
            }
        }
    }

    const int m_MaxDepth;
    const qint64 m_MaxCharacters;
    const qint64 m_MaxNodes;
    const qint64 m_MaxReferences = kMaxReferences;
    View m_Document;
    std::unordered_map<View, Entity> m_General;  // its elements never move
    int m_Depth = 0;
    qint64 m_Elements = 0;
    qint64 m_Nodes = 0;
    qint64 m_References = 0;
    bool m_InText = false;
    qint64 m_Characters = 0;
    Stop m_Stop = Stop::None;
    size_t m_Where = 0;
};

View ViewOf(QStringView text)
{
    return View(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

bool IsSpaceByte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One pseudo-attribute `name` S? '=' S? quoted value at `*at` (past leading
// white space); on success `*at` is past the closing quote.
bool ReadPseudoAttribute(const QByteArray& data, qsizetype* at, const char* name, QByteArray* value)
{
    qsizetype i = *at;
    while (i < data.size() && IsSpaceByte(data[i]))
        ++i;
    const qsizetype length = static_cast<qsizetype>(std::strlen(name));
    if (data.mid(i, length) != name)
        return false;
    i += length;
    while (i < data.size() && IsSpaceByte(data[i]))
        ++i;
    if (i >= data.size() || data[i] != '=')
        return false;
    ++i;
    while (i < data.size() && IsSpaceByte(data[i]))
        ++i;
    if (i >= data.size() || (data[i] != '"' && data[i] != '\''))
        return false;
    const qsizetype close = data.indexOf(data[i], i + 1);
    if (close < 0)
        return false;
    *value = data.mid(i + 1, close - i - 1);
    *at = close + 1;
    return true;
}

// The encoding named by the XML declaration, or empty. Only "<?xml" and white
// space at the very start open one ("<?xml-stylesheet" is another instruction),
// and `encoding` is the pseudo-attribute right after `version`.
QByteArray DeclaredEncoding(const QByteArray& data)
{
    if (!data.startsWith("<?xml") || data.size() < 6 || !IsSpaceByte(data[5]))
        return QByteArray();
    qsizetype at = 5;
    QByteArray version;
    QByteArray encoding;
    if (!ReadPseudoAttribute(data, &at, "version", &version))
        return QByteArray();
    if (at >= data.size() || !IsSpaceByte(data[at]) || !ReadPseudoAttribute(data, &at, "encoding", &encoding))
        return QByteArray();
    return encoding;
}

QString Bounds(QStringView text, int maxDepth, int* line)
{
    *line = 0;
    if (text.size() > kMaxDocumentBytes)
        return TooLargeText();
    Scanner scanner(maxDepth, kMaxDocumentBytes, kMaxNodes);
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

Measure MeasureText(QStringView text, int maxDepth, qint64 maxCharacters, qint64 maxNodes)
{
    Scanner scanner(maxDepth, maxCharacters, maxNodes);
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
    // In pieces: one read of the whole bound would take 16 MiB for every document, however small.
    QByteArray data;
    while (data.size() <= kMaxDocumentBytes) {
        const QByteArray piece = device->read(std::min<qint64>(1 << 20, kMaxDocumentBytes + 1 - data.size()));
        if (piece.isEmpty())
            break;
        data += piece;
    }
    return SetContent(doc, data, message, line, column);
}

QString TooLargeText(qsizetype limit)
{
    return QStringLiteral("Error: the document is larger than %1 bytes.").arg(limit);
}

} // namespace vso::xml
