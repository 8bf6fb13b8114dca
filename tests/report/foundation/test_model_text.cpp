// The document text written straight from the model tables must be the DOM's
// text character for character: every kind of entry, awkward texts, renamed
// elements, and classes that write their element by hand (which go through
// the DOM instead).
#include "ModelNode.h"

#include <QDomDocument>
#include <QRandomGenerator>
#include <QTextStream>

#include <gtest/gtest.h>

#include "support/LogToTempDir.h"

namespace {

// One awkward text can be put through both ways of writing here: the table marks Data as CDATA,
// while Name and the repeated Line are written as ordinary element text.
class CTextLeaf : public vso::model::Node<CTextLeaf> {
    VSO_MODEL_CLASS(CTextLeaf)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(QString, Data, m_qsData)
    VSO_VALUES(QString, Line)
};

// Writes its element by hand.
class CHandLeaf : public vso::model::Node<CHandLeaf> {
    VSO_MODEL_CLASS(CHandLeaf)
    VSO_VALUE(QString, Name, m_qsName)

public:
    // The base class builds the element from the table and this override then adds an attribute
    // the table knows nothing of. Its value holds quotes and a line feed, so attribute escaping is
    // covered as well.
    QDomElement toXmlElement(QDomDocument* doc) const override
    {
        QDomElement element = ModelNodeBase::toXmlElement(doc);
        element.setAttribute(QStringLiteral("kind"), QStringLiteral("hand \"made\"\n"));
        return element;
    }
};

class CTextRoot : public vso::model::Node<CTextRoot> {
    VSO_MODEL_CLASS(CTextRoot)
    VSO_VALUE(QString, Title, m_qsTitle)
    VSO_VALUE(quint32, Count, m_uCount)
    VSO_VALUE(bool, Flag, m_bFlag)
    VSO_VALUE(qint64, Size, m_llSize)
    VSO_VALUE(QString, Note, m_qsNote)
    VSO_VALUE(QString, Hidden, m_qsHidden)
    VSO_VALUES(quint16, Port)
    VSO_CHILD(CTextLeaf, Fixed)
    VSO_CHILDREN(CTextLeaf, Leaf)
    VSO_CHILDREN(CTextLeaf, Required)
    VSO_CHILDREN(CHandLeaf, Hand)
};

} // namespace

// The order of table entries is not the order of the members: in CTextRoot the child Fixed stands
// between Flag and Size, so a child element lies among plain values.
VSO_MODEL_TABLE(CTextLeaf, "Leaf", VSO_FIELD(Name), VSO_FIELD(Data).cdata(), VSO_REPEATED(Line))
VSO_MODEL_TABLE(CHandLeaf, "Hand", VSO_FIELD(Name))
VSO_MODEL_TABLE(CTextRoot, "TextRoot",
                VSO_FIELD(Title),
                VSO_FIELD(Count),
                VSO_FIELD(Flag),
                VSO_FIXED_LIST(Fixed, 1),
                VSO_FIELD(Size),
                VSO_FIELD(Note).writeIfNotEmpty(),
                VSO_FIELD(Hidden).neverWritten(),
                VSO_REPEATED(Port),
                VSO_OPEN_LIST(Leaf),
                VSO_OPEN_LIST(Required).required().defaultWhenEmpty(),
                VSO_OPEN_LIST(Hand))

namespace {

// The reference text. The indent of 3 has to agree with what toString uses, or every nested line
// would differ.
QString ThroughDom(const CBaseNode& node, bool withHeader)
{
    const QDomDocument doc = node.buildDocument(withHeader);
    QString text;
    QTextStream stream(&text, QIODevice::ReadWrite);
    doc.save(stream, 3);
    stream.flush();
    return text;
}

// EXPECT rather than ASSERT lets a mismatch with the header still be followed by the check without
// it.
void ExpectSameText(const CBaseNode& node)
{
    for (bool header : {true, false})
        EXPECT_EQ(ThroughDom(node, header).toStdString(), node.toString(header).toStdString());
}

// These cover a null string, blanks only, markup characters, the CDATA end mark alone, repeated
// and overlapping, the three line endings, control characters, a character outside the 16-bit
// range and noncharacters. The word between 0xD800 and 0xDC00 keeps the two surrogates from
// forming a valid pair.
const QString kAwkward[] = {
    QString(),
    QStringLiteral(" "),
    QStringLiteral("  padded  "),
    QStringLiteral("a<b>c&d\"e'f"),
    QStringLiteral("]]>"),
    QStringLiteral("x]]>y]]>"),
    QStringLiteral("]]]>>"),
    QStringLiteral("line\r\nnext\rlast\n"),
    QStringLiteral("tab\there"),
    QStringLiteral("\x01\x08\x0b\x1f control"),
    QString(QChar(0xD800)) + QStringLiteral("lone") + QChar(0xDC00),
    QString::fromUtf8("\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9"),
    QString(QChar(0xFFFE)) + QChar(0xFFFF),
    QStringLiteral("&amp; already"),
};

TEST(ModelText, EveryEntryKindMatchesTheDom)
{
    CTextRoot root;
    // An untouched root comes first, so default values and empty lists are compared too.
    ExpectSameText(root);

    root.setTitle(QStringLiteral("title"));
    // 4294967295 and 65535 are the largest values of their types and Size is negative, so a wrong
    // width or sign in either route would change the digits.
    root.setCount(4294967295u);
    root.setFlag(true);
    root.setSize(-5);
    root.setNote(QStringLiteral("note"));
    root.setHidden(QStringLiteral("never"));
    root.m_lstPort << 0 << 65535;
    for (const QString& text : kAwkward) {
        auto* leaf = new CTextLeaf;
        leaf->setName(text);
        leaf->setData(text);
        leaf->m_lstLine << text << text;
        root.m_lstLeaf.append(leaf);
    }
    // A null entry in a child list is allowed; both routes have to treat it alike.
    root.m_lstLeaf.append(nullptr);
    root.getFixed()->m_lstLine << QString();
    ExpectSameText(root);

    // An element read under another tag is written under it.
    CTextLeaf renamed;
    // Zero means success. ASSERT is used because the checks below mean nothing if the element was
    // not read.
    ASSERT_EQ(0, renamed.fromString(QStringLiteral("<Other><Name>n</Name></Other>"), QStringLiteral("Other"), nullptr,
                                    nullptr, nullptr));
    // The table's own name for this class is Leaf, so the start tag shows that the object
    // remembers the tag it was read under.
    EXPECT_TRUE(renamed.toString(false).startsWith(QStringLiteral("<Other>")));
    ExpectSameText(renamed);

    // Now the fixed child is missing altogether, which differs from a child that is present but
    // empty.
    root.setFixed(nullptr);
    ExpectSameText(root);
}

TEST(ModelText, RandomTextsMatchTheDom)
{
    // Few letters and many special characters make sequences such as "]]>", "\r\n" or a surrogate
    // pair likely to arise by chance.
    const char16_t alphabet[] = {u'a', u' ', u'<', u'>', u'&', u']', u'"', u'\'', u'\r', u'\n', u'\t',
                                 u'\x01', 0xD800, 0xDC00, 0xFFFD, 0xFFFF, u'[', u'!', u'-'};
    // The fixed seed gives the same 300 texts on each run, so a failure can be repeated.
    QRandomGenerator random(42);
    CTextRoot root;
    for (int i = 0; i < 300; ++i) {
        QString text;
        // The length runs from 0 to 11, so empty texts can occur.
        const int length = static_cast<int>(random.bounded(12));
        for (int c = 0; c < length; ++c)
            text += QChar(alphabet[random.bounded(static_cast<int>(std::size(alphabet)))]);
        auto* leaf = new CTextLeaf;
        leaf->setName(text);
        leaf->setData(text);
        root.m_lstLeaf.append(leaf);
    }
    ExpectSameText(root);
}

TEST(ModelText, HandWrittenElementsGoThroughTheDom)
{
    CTextRoot root;
    auto* hand = new CHandLeaf;
    hand->setName(QStringLiteral("h"));
    root.m_lstHand.append(hand);
    // Equal texts alone would not prove that the override ran. The attribute comes only from
    // CHandLeaf::toXmlElement, so finding it here does.
    EXPECT_TRUE(root.toString(true).contains(QStringLiteral("kind=\"hand &quot;made&quot;&#xa;\"")));
    ExpectSameText(root);
    // The same element is also checked as the root of its own document, not just nested in
    // another.
    ExpectSameText(*hand);
}

} // namespace
