/*
 * Turns model objects into XML and back by running each class's table of properties. Writing has
 * two routes, one that builds DOM elements and one that appends characters straight to a string,
 * and both pass values through the same character filter and cut CDATA at the same places. Reading
 * walks the child elements once, keeps one counter per property, and judges missing entries from
 * those counters at the end. The reader expects a node whose lists and values were already reset,
 * and it leaves its error and warnings in that node.
 */
#include "ModelNode.h"

#include <QDomAttr>
#include <QDomCDATASection>
#include <QDomText>
#include <QVarLengthArray>

namespace vso::model {

namespace {

// XML 1.0 Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
bool IsXmlChar(const QChar* data, qsizetype size, qsizetype at, qsizetype* width)
{
    const char16_t c = data[at].unicode();
    *width = 1;
    if ((c >= 0x20 && c <= 0xD7FF) || c == 0x9 || c == 0xA || c == 0xD || (c >= 0xE000 && c <= 0xFFFD))
        return true;
    // A character beyond U+FFFF takes two code units, so both halves are accepted together and
    // width becomes 2. Half a pair falls through to false with width 1, and the caller then
    // replaces just that unit.
    if (QChar::isHighSurrogate(c) && at + 1 < size && QChar::isLowSurrogate(data[at + 1].unicode())) {
        *width = 2;
        return true;
    }
    return false;
}

bool Accepts(const QDomNode& node, Form form)
{
    // In Qt isText() is also true for a CDATA section, so the text form reads both kinds while the
    // CDATA form refuses plain text.
    return form == Form::CData ? node.isCDATASection() : node.isText();
}

} // namespace

QString CopyMismatchText(const QString& className)
{
    return QStringLiteral("Error in class '%1': the copy differs from its source").arg(className);
}

QString ToXmlChars(const QString& value)
{
    const QChar* data = value.constData();
    const qsizetype size = value.size();
    qsizetype at = 0;
    qsizetype width = 1;
    // Most of the work is avoided for a valid value: if the scan reaches the end, the original
    // string is returned and no new buffer is built. Otherwise at marks the first bad unit and the
    // copy below starts from there.
    while (at < size && IsXmlChar(data, size, at, &width))
        at += width;
    if (at == size)
        return value;

    QString clean;
    clean.reserve(size);
    clean.append(data, at);
    while (at < size) {
        if (IsXmlChar(data, size, at, &width)) {
            clean.append(data + at, width);
            at += width;
        } else {
            clean.append(QChar(QChar::ReplacementCharacter));
            ++at;
        }
    }
    return clean;
}

void AppendText(QDomDocument& doc, QDomElement& element, const QString& value, Form form)
{
    const QString clean = ToXmlChars(value);
    if (form == Form::Text) {
        element.appendChild(doc.createTextNode(clean));
        return;
    }
    // "]]>" would end the section: cut after "]]" so that no section holds it.
    static const QString kEnd = QStringLiteral("]]>");
    qsizetype from = 0;
    for (qsizetype at = clean.indexOf(kEnd); at >= 0; at = clean.indexOf(kEnd, from)) {
        // For "a]]>b" the match is at 1, so the first section gets "a]]" and from becomes 3; the
        // closing line then writes ">b". Moving from by two, not three, keeps the ">" in the text.
        element.appendChild(doc.createCDATASection(clean.mid(from, at + 2 - from)));
        from = at + 2;
    }
    // This runs for an empty value too, so the element still gets one empty section.
    element.appendChild(doc.createCDATASection(from == 0 ? clean : clean.mid(from)));
}

void AppendValueElement(QDomDocument& doc, QDomElement& parent, const QString& tag, const QString& value, Form form)
{
    QDomElement element = doc.createElement(tag);
    AppendText(doc, element, value, form);
    parent.appendChild(element);
}

bool HasText(const QDomElement& element, Form form)
{
    const QDomNode first = element.firstChild();
    return !first.isNull() && Accepts(first, form);
}

QString ElementText(const QDomElement& element, Form form)
{
    QDomNode node = element.firstChild();
    if (node.isNull() || !Accepts(node, form))
        return QString();
    QString text = node.nodeValue();
    // Joining stops at the first sibling of another kind, such as an element or a comment, and
    // text after that is not read. The loop restores a value that was split around "]]>".
    for (node = node.nextSibling(); !node.isNull() && Accepts(node, form); node = node.nextSibling())
        text += node.nodeValue();
    return text;
}

void XmlText::indent()
{
    static const QString kSpaces(96, QLatin1Char(' '));
    // The block of 96 spaces covers 32 levels in one append. At depth 40 the loop appends 96 and
    // then the remaining 24.
    for (qsizetype left = qsizetype(m_depth) * 3; left > 0; left -= kSpaces.size())
        m_out.append(kSpaces.constData(), qMin(left, kSpaces.size()));
}

// The end of a start tag is held back until the next output is known: a child calls this to write
// ">", while endElement turns a tag that is still open into "/>".
void XmlText::closeStartTag()
{
    if (m_open) {
        m_out += QLatin1String(">\n");
        m_open = false;
    }
}

namespace {

// The DOM's escapes: in text "<", "&", ">" after "]]" and carriage returns; in
// attribute values also quotes, line feeds and tabs.
void AppendEscaped(QString& out, const QString& text, bool attribute)
{
    const QChar* data = text.constData();
    const qsizetype size = text.size();
    qsizetype from = 0;
    for (qsizetype at = 0; at < size; ++at) {
        const char16_t c = data[at].unicode();
        const char* replacement = nullptr;
        switch (c) {
        case u'<':
            replacement = "&lt;";
            break;
        case u'&':
            replacement = "&amp;";
            break;
        case u'>':
            // The test looks back at the source text, not at the output, so earlier replacements
            // cannot disturb it.
            if (at >= 2 && data[at - 1] == QLatin1Char(']') && data[at - 2] == QLatin1Char(']'))
                replacement = "&gt;";
            break;
        case u'"':
            if (attribute)
                replacement = "&quot;";
            break;
        case u'\r':
            replacement = "&#xd;";
            break;
        case u'\n':
            if (attribute)
                replacement = "&#xa;";
            break;
        case u'\t':
            if (attribute)
                replacement = "&#x9;";
            break;
        default:
            break;
        }
        if (replacement == nullptr)
            continue;
        // Copies the untouched run since the last replacement in one append; the final append
        // after the loop writes the tail, or the whole text if nothing was replaced.
        out.append(data + from, at - from);
        out.append(QLatin1String(replacement));
        from = at + 1;
    }
    out.append(data + from, size - from);
}

} // namespace

void XmlText::startElement(const QString& tag)
{
    closeStartTag();
    indent();
    m_out += QLatin1Char('<');
    m_out += tag;
    if (!m_rootAttribute.isEmpty()) {
        m_out += QLatin1Char(' ');
        m_out += m_rootAttribute;
        m_out += QLatin1String("=\"");
        AppendEscaped(m_out, m_rootValue, true);
        m_out += QLatin1Char('"');
        // Clearing the name makes the attribute appear on one element only; later calls find it
        // empty.
        m_rootAttribute.clear();
    }
    m_open = true;
    ++m_depth;
}

void XmlText::endElement(const QString& tag)
{
    // The depth drops before indent() so that the end tag lines up with its start tag.
    --m_depth;
    if (m_open) {
        m_out += QLatin1String("/>\n");
        m_open = false;
        return;
    }
    indent();
    m_out += QLatin1String("</");
    m_out += tag;
    m_out += QLatin1String(">\n");
}

void XmlText::valueElement(const QString& tag, const QString& value, Form form)
{
    // The parent's start tag must be completed first. This element opens and closes on one line,
    // so it leaves the depth and the open flag alone, and an empty text value gives a start and an
    // end tag rather than "/>".
    closeStartTag();
    indent();
    m_out += QLatin1Char('<');
    m_out += tag;
    m_out += QLatin1Char('>');
    const QString clean = ToXmlChars(value);
    if (form == Form::Text) {
        AppendEscaped(m_out, clean, false);
    } else {
        // The sections AppendText makes: cut after each "]]" that a ">" follows.
        static const QString kEnd = QStringLiteral("]]>");
        qsizetype from = 0;
        for (qsizetype at = clean.indexOf(kEnd); at >= 0; at = clean.indexOf(kEnd, from)) {
            m_out += QLatin1String("<![CDATA[");
            m_out.append(clean.constData() + from, at + 2 - from);
            m_out += QLatin1String("]]>");
            from = at + 2;
        }
        m_out += QLatin1String("<![CDATA[");
        m_out.append(clean.constData() + from, clean.size() - from);
        m_out += QLatin1String("]]>");
    }
    m_out += QLatin1String("</");
    m_out += tag;
    m_out += QLatin1String(">\n");
}

bool Table::writeText(const CBaseNode& node, XmlText& out) const
{
    const QString& tag = node.m_qsTagName.isEmpty() ? m_tag : node.m_qsTagName;
    out.startElement(tag);
    for (const auto& property : m_properties) {
        // A false result comes after the start tag, and perhaps some children, have been appended,
        // so the text in out is then incomplete and must not be used as a document.
        if (!property->writeText(node, out))
            return false;
    }
    out.endElement(tag);
    return true;
}

// Called once by the constructor after the properties are in place. The index vectors refer to
// positions in m_properties, so that vector must not be reordered or changed afterwards.
void Table::finish()
{
    // Ends with an open quote; read() adds the tag name it found and the closing quote.
    m_wrongRoot = QStringLiteral("Error in class '%1': wrong root element with tag name '").arg(m_className);
    for (int i = 0; i < static_cast<int>(m_properties.size()); ++i) {
        Property& p = *m_properties[static_cast<size_t>(i)];
        p.minOccursError = QStringLiteral("Error in class '%1': tag '%2' does not satisfy 'minOccurs = 1' condition")
                               .arg(m_className, p.name);
        p.absentWarning = QStringLiteral("Warning in class '%1': tag '%2' is absent").arg(m_className, p.name);
        p.refusedValue = QStringLiteral("Error in class '%1': tag '%2' value '").arg(m_className, p.name);
        (p.isSimple() ? m_simple : m_lists).push_back(i);
    }
    // Two passes put the lists first, and within each group table order is kept. Since read()
    // stops at the first unmet requirement, this order decides which error is reported.
    for (int i = 0; i < static_cast<int>(m_properties.size()); ++i) {
        const Property& p = *m_properties[static_cast<size_t>(i)];
        if (p.isList() || p.checkedWithLists)
            m_checks.push_back(i);
    }
    for (int i = 0; i < static_cast<int>(m_properties.size()); ++i) {
        const Property& p = *m_properties[static_cast<size_t>(i)];
        if (!p.isList() && !p.checkedWithLists)
            m_checks.push_back(i);
    }
}

QDomElement Table::write(const CBaseNode& node, QDomDocument* doc) const
{
    if (doc == nullptr)
        return QDomElement();
    QDomElement element = doc->createElement(node.m_qsTagName.isEmpty() ? m_tag : node.m_qsTagName);
    for (const auto& property : m_properties)
        property->write(node, *doc, element);
    return element;
}

namespace {

// A value out of its field's range is refused, not truncated: the field takes its
// default and the refusal joins the warnings, so one bad number costs one field,
// not the whole file.
// (A read that reaches a value has no error text yet: a failure ends the read.)
void StoreOrRefuse(CBaseNode& node, const Property& p, const QString& text)
{
    if (p.storeChecked(node, text))
        return;
    node.m_lstWarnings.append(node.m_qsErrorMessage);
    node.m_qsErrorMessage.clear();
    // Resetting a repeated property would empty its list and lose the items read so far, so there
    // the bad item is simply left out.
    if (p.kind == Property::Value)
        p.setDefault(node);
}

} // namespace

int Table::read(CBaseNode& node, QDomElement* element, const QString& tag) const
{
    if (element == nullptr)
        return VSO_ERR_PARSE_VM_CONFIG;
    const QString tagName = element->tagName();
    node.m_qsReadTagName = tagName;
    // The expected tag is kept in the node, and the writers later use it in place of the class's
    // own tag when it is not empty.
    node.m_qsTagName = tag;
    if (tagName != (tag.isEmpty() ? m_tag : tag)) {
        node.m_qsErrorMessage = m_wrongRoot + tagName + QLatin1Char('\'');
        return VSO_ERR_PARSE_VM_CONFIG;
    }

    const qsizetype count = static_cast<qsizetype>(m_properties.size());
    // Each counter starts at the required number, or at the item count for a fixed list, and drops
    // by one per match. An optional value goes from 0 to -1 when found, so a counter still at its
    // start means the property was not seen.
    QVarLengthArray<int, 32> counters(count);
    for (qsizetype i = 0; i < count; ++i)
        counters[i] = m_properties[static_cast<size_t>(i)]->startCount();

    // Attributes are consulted only while children are visited: an element
    // without child elements reads none.
    const bool elementHasAttributes = element->hasAttributes();
    for (QDomElement child = element->firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString childTag = child.tagName();
        const bool childHasAttributes = child.hasAttributes();
        for (int i : m_simple) {
            const Property& p = *m_properties[static_cast<size_t>(i)];
            // An attribute is considered only until the property has been read once, and one on
            // the element itself wins over one on the child. A match ends this property's turn for
            // the current child, but a later child with the property's name can still replace the
            // value.
            if (p.kind == Property::Value && counters[i] == p.startCount() &&
                (elementHasAttributes || childHasAttributes)) {
                const QDomElement* holder = nullptr;
                if (elementHasAttributes && element->hasAttribute(p.attribute))
                    holder = element;
                else if (childHasAttributes && child.hasAttribute(p.attribute))
                    holder = &child;
                if (holder != nullptr) {
                    StoreOrRefuse(node, p, holder->attribute(p.attribute));
                    --counters[i];
                    continue;
                }
            }
            if (childTag == p.name) {
                StoreOrRefuse(node, p, ElementText(child, p.form));
                // A refused value counts as present too, so a required property with an
                // out-of-range number keeps its default and passes the check below.
                --counters[i];
            }
        }
        for (int i : m_lists) {
            const Property& p = *m_properties[static_cast<size_t>(i)];
            if (childTag != p.name)
                continue;
            int position = -1;
            if (p.kind == Property::FixedList) {
                if (counters[i] <= 0)
                    continue;
                // With a count of 3 the counter runs 3, 2, 1, giving positions 0, 1, 2. A fourth
                // child finds the counter at 0 and is skipped above.
                position = p.count - counters[i];
            }
            if (!p.readItem(node, child, position))
                return VSO_ERR_PARSE_VM_CONFIG;
            --counters[i];
        }
    }

    for (int i : m_checks) {
        const Property& p = *m_properties[static_cast<size_t>(i)];
        if (p.minOccurs >= 1) {
            // For a required fixed list the counter must reach 0, so all items are needed: with a
            // count of 4 and three children it stays at 1 and the read fails.
            if (counters[i] > 0) {
                node.m_qsErrorMessage = p.minOccursError;
                return VSO_ERR_PARSE_VM_CONFIG;
            }
        } else if (counters[i] == p.startCount()) {
            node.m_lstWarnings.append(p.absentWarning);
        }
    }
    return 0;
}

void Table::setDefaults(CBaseNode& node) const
{
    // Lists of child objects inherit the empty setDefault, so this resets simple properties only.
    for (const auto& property : m_properties)
        property->setDefault(node);
}

void Table::initLists(CBaseNode& node) const
{
    for (const auto& property : m_properties)
        property->initList(node);
}

void Table::clearLists(CBaseNode& node) const
{
    for (const auto& property : m_properties)
        property->clearList(node);
}

void Table::clearBeforeRead(CBaseNode& node) const
{
    // Simple properties do nothing here, which is why fromXmlElement also calls setDefaults before
    // it reads.
    for (const auto& property : m_properties)
        property->clearBeforeRead(node);
}

} // namespace vso::model
