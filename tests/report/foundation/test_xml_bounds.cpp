// The pre-scan that keeps hostile XML away from the DOM: it must see the
// document exactly as the parser does (comments, processing instructions, CDATA,
// the document type and its entities), so each case is checked against what
// QDomDocument itself builds from the same text.
#include "XmlBounds.h"

#include <QDomDocument>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>

namespace {

QByteArray Open(int depth)
{
    QByteArray text;
    for (int i = 0; i < depth; ++i)
        text += "<e a='1'>";
    return text;
}

QByteArray Close(int depth)
{
    QByteArray text;
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

QByteArray Nested(int depth, const QByteArray& inside = QByteArray())
{
    return Open(depth) + inside + Close(depth);
}

// The scanner's verdict on bytes, decoded as the parser decodes them.
QString Refusal(const QByteArray& data, int maxDepth = vso::xml::kMaxElementDepth)
{
    QString text;
    QString error;
    if (!vso::xml::DecodeDocument(data, &text, &error))
        return error;
    return vso::xml::CheckBounds(text, maxDepth);
}

struct Tree {
    int depth = 0;
    qint64 elements = 0;
};

void Walk(const QDomNode& node, int depth, Tree* tree)
{
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.isElement()) {
            ++tree->elements;
            tree->depth = std::max(tree->depth, depth + 1);
            Walk(child, depth + 1, tree);
        } else if (child.isEntityReference()) {
            Walk(child, depth, tree);
        }
    }
}

// What the DOM builds, or nothing when it refuses the text.
std::optional<Tree> DomTree(const QByteArray& data)
{
    QDomDocument doc;
    if (!doc.setContent(data, false))
        return std::nullopt;
    Tree tree;
    Walk(doc, 0, &tree);
    return tree;
}

TEST(XmlBounds, DepthAsTheParserWouldSeeIt)
{
    struct Case {
        const char* what;
        QByteArray text;
        int maxDepth;
        bool passes;
    };
    const Case cases[] = {
        {"exactly at the limit", Nested(64), 64, true},
        {"one level more", Nested(65), 64, false},
        {"many siblings are one level", "<r>" + QByteArray("<e/><e></e>").repeated(10000) + "</r>", 2, true},
        {"a self-closing tag is a level like an empty element", Nested(3, "<x/><y a='/'/>"), 4, true},
        {"a self-closing tag one level too deep", Nested(3, "<x/><y a='/'/>"), 3, false},
        {"a quoted '>' or '/>' does not end the tag", Nested(2, "<x a='>' b=\"/>\">t</x>"), 2, false},
        {"markup inside a comment is text", Nested(2, "<!-- <a><b><c> -->"), 2, true},
        {"markup inside CDATA is text", Nested(2, "<![CDATA[<a><b><c>]]>"), 2, true},
        {"a processing instruction opens nothing", "<?xml version='1.0'?>" + Nested(2, "<?pi <a> ?>"), 2, true},
        {"a document type with an internal subset opens nothing",
         "<!DOCTYPE r [<!ELEMENT r ANY><!ENTITY x '<a>'>]>" + Nested(2), 2, true},
        {"closing tags bring the depth down again", Nested(40) + Nested(40), 64, true},
        {"a hundred thousand levels", Nested(100000), 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.passes, Refusal(c.text, c.maxDepth).isEmpty()) << Refusal(c.text, c.maxDepth).toStdString();
    }
}

// Each case builds a document whose DOM is `depth` levels deep; quotes, '>',
// '<', "--" and "]]>" look-alikes stand where a scanner that reads less exactly
// than the parser would lose its place. The scanner must count what the DOM
// builds, and refuse just above the limit what the DOM would take.
TEST(XmlBounds, CountsWhatTheDomBuilds)
{
    struct Case {
        const char* what;
        std::function<QByteArray(int depth)> make;
    };
    const auto behind = [](const char* prolog) {
        return [prolog](int depth) { return QByteArray(prolog) + Nested(depth); };
    };
    const auto inside = [](const char* markup) {
        return [markup](int depth) { return Nested(depth, markup); };
    };
    const auto innermost = [](const char* element) {
        return [element](int depth) { return Nested(depth - 1, element); };
    };
    const Case cases[] = {
        {"a comment with an apostrophe in the internal subset", behind("<!DOCTYPE r [<!-- it's a comment -->]>")},
        {"a comment with quotes, '>' and ']' in the subset", behind("<!DOCTYPE r [<!-- \" ] > ]> -->]>")},
        {"a processing instruction with a quote and '>' in the subset", behind("<!DOCTYPE r [<?pi it's > ]> ?>]>")},
        {"an entity value holding ']>' and markup", behind("<!DOCTYPE r [<!ENTITY e \"it's ]> <a><b></b></a>\">]>")},
        {"an entity value quoted with apostrophes holding quotes", behind("<!DOCTYPE r [<!ENTITY e '\"]>\"'>]>")},
        {"an attribute default holding '>' and ']'", behind("<!DOCTYPE r [<!ATTLIST e b CDATA \"]>\">]>")},
        {"a parameter entity holding a comment with a quote",
         behind("<!DOCTYPE r [<!ENTITY % p \"<!-- ' -->\"> %p; <!ELEMENT e ANY>]>")},
        {"a system literal holding '>' and '['", behind("<!DOCTYPE e SYSTEM \"x>[y\">")},
        {"a public identifier and a system literal", behind("<!DOCTYPE e PUBLIC '-//x//y' 'a]>b'>")},
        {"a declaration and a comment before the root", behind("<?xml version='1.0'?>\n<!-- it's -->\n")},
        {"a comment with quotes and markup", inside("<!-- it's \"<a><b>\" - -->")},
        {"a processing instruction with quotes and '>'", inside("<?pi it's <a> > \"?>")},
        {"CDATA with ']]' and markup", inside("<![CDATA[ it's <a> ]] ]]]>")},
        {"attribute values with '>', '/>' and the other quote", innermost("<x a='>\"' b=\"/>'\"/>")},
        {"character references to markup", innermost("<x>&#60;a&#62;&lt;b&gt;</x>")},
        {"an entity that holds two levels",
         [](int depth) {
             return "<!DOCTYPE r [<!ENTITY e \"<a><b/><a></a></a>\">]>" + Nested(depth - 2, "&e;&e;");
         }},
        {"an entity built of character references",
         [](int depth) { return "<!DOCTYPE r [<!ENTITY e \"&#60;a&#62;&#60;/a&#62;\">]>" + Nested(depth - 1, "&e;"); }},
        {"an entity declared by a parameter entity",
         [](int depth) {
             return "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e '<a><a></a></a>'>\"> %p;]>" + Nested(depth - 2, "&e;");
         }},
        {"entities inside entities",
         [](int depth) {
             return "<!DOCTYPE r [<!ENTITY y \"<b/>\"><!ENTITY x \"&y;<a>&y;</a>\">]>" + Nested(depth - 2, "&x;&x;");
         }},
        {"an entity in an attribute value",
         [](int depth) { return "<!DOCTYPE e [<!ENTITY v \"it's\">]>" + Nested(depth - 1, "<x a='&v;'/>"); }},
    };
    for (const Case& c : cases) {
        for (const int depth : {3, 64, 65}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", " << depth << " levels");
            const QByteArray text = c.make(depth);
            const std::optional<Tree> dom = DomTree(text);
            ASSERT_TRUE(dom.has_value()) << "the case itself is well-formed";
            ASSERT_EQ(dom->depth, depth);
            const vso::xml::Measure measure = vso::xml::MeasureText(QString::fromUtf8(text), INT_MAX, LLONG_MAX);
            EXPECT_TRUE(measure.finished);
            EXPECT_EQ(measure.depth, dom->depth);
            EXPECT_EQ(measure.elements, dom->elements);
            EXPECT_EQ(depth <= vso::xml::kMaxElementDepth, Refusal(text).isEmpty()) << Refusal(text).toStdString();
        }
    }
}

// A text that ends inside markup, or holds markup nobody can read, is refused:
// the bounds cannot be known past that point. The parser refuses each as well.
TEST(XmlBounds, MarkupThatCannotBeReadToItsEndIsRefused)
{
    const char* const cases[] = {
        "<r><a b='",
        "<r><a",
        "<r></r",
        "<r><!-- it's",
        "<r><?pi",
        "<r><![CDATA[x ]]",
        "<!DOCTYPE r [<!-- it's -->",
        "<!DOCTYPE r [<!ENTITY e 'x",
        "<!DOCTYPE r [<!ENTITY % p \"<!-- \"> %p",
        "<!DOCTYPE r SYSTEM 'x",
        "<!DOCTYPE r [<!ENTITY e \"<a\">]><r>&e;</r>",
        "<!DOCTYPE r [<!ENTITY e \"&e;\">]><r>&e;</r>",
        "<r><!ELEMENT r ANY></r>",
        "<r a='<'/>",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DomTree(text).has_value());
        EXPECT_FALSE(vso::xml::MeasureText(QString::fromUtf8(text)).finished);
        QDomDocument doc;
        QString message;
        EXPECT_EQ(vso::xml::Content::OutOfBounds, vso::xml::SetContent(&doc, QByteArray(text), &message));
        EXPECT_TRUE(message.startsWith(QStringLiteral("Error: "))) << message.toStdString();
    }
    // Broken in other ways, a text goes to the parser, whose message and place it keeps.
    QDomDocument doc;
    QString message;
    int line = 0;
    int column = 0;
    EXPECT_EQ(vso::xml::Content::NotWellFormed,
              vso::xml::SetContent(&doc, QByteArray("<r>\n<a></r>"), &message, &line, &column));
    EXPECT_EQ(2, line);
    EXPECT_GT(column, 0);
}

TEST(XmlBounds, TheRefusalNamesTheLimitAndTheLine)
{
    const struct {
        QByteArray text;
        const char* refusal;
    } cases[] = {
        {"<r>\n<a>\n\n<b><c>", "Error: elements nested deeper than 3 levels, line: 4."},
        {"<r>\n<a b='\n", "Error: unfinished or unreadable markup, line: 2."},
        {"<!DOCTYPE r [\n<!ENTITY e \"<a><a><a></a></a></a>\">]>\n<r>\n&e;</r>", "Error: elements nested deeper than 3 levels, line: 4."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.constData());
        EXPECT_EQ(QString::fromUtf8(c.refusal), Refusal(c.text, 3));
    }
    EXPECT_EQ(QStringLiteral("Error: the document is larger than 16777216 bytes."), vso::xml::TooLargeText());
}

// Entities multiply what a few bytes build; what they expand to counts against
// the size bound, and the work of finding out stays within it.
TEST(XmlBounds, EntitiesCountWithWhatTheyExpandTo)
{
    QByteArray laughs = "<!DOCTYPE r [<!ENTITY x0 \"<a/><a/><a/><a/><a/><a/><a/><a/><a/><a/>\">";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY x" + QByteArray::number(i) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&x" + QByteArray::number(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><r>&x9;</r>";
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(QStringLiteral("Error: the document's entities expand it beyond 16777216 characters, line: 1."),
              Refusal(laughs));
    EXPECT_LT(timer.elapsed(), 20000);

    QByteArray chain = "<!DOCTYPE r [<!ENTITY y0 \"<a/>\">";
    for (int i = 1; i <= 100; ++i)
        chain += "<!ENTITY y" + QByteArray::number(i) + " \"&y" + QByteArray::number(i - 1) + ";\">";
    chain += "]><r>&y100;</r>";
    EXPECT_EQ(QStringLiteral("Error: entity references nested deeper than 64 levels, line: 1."), Refusal(chain));

    // Ampersands without their ';' end the scan where the parser stops too, in
    // content and in values alike, however many follow.
    for (const QByteArray& body : {QByteArray("&").repeated(4000000) + ";", "<a v='" + QByteArray("&").repeated(4000000) + ";'/>"}) {
        const QByteArray text = "<!DOCTYPE r [<!ENTITY e \"x\">]><r>" + body + "</r>";
        timer.restart();
        EXPECT_EQ(QStringLiteral("Error: unfinished or unreadable markup, line: 1."), Refusal(text));
        EXPECT_LT(timer.elapsed(), 20000);
        EXPECT_FALSE(DomTree(text).has_value());
    }

    // The count of elements behind a reference is the DOM's own.
    const QByteArray many = "<!DOCTYPE r [<!ENTITY x \"<a/><a/><a/><a/>\">]><r>" + QByteArray("&x;").repeated(1000) + "</r>";
    ASSERT_TRUE(DomTree(many).has_value());
    EXPECT_EQ(DomTree(many)->elements, vso::xml::MeasureText(QString::fromUtf8(many)).elements);
    EXPECT_TRUE(Refusal(many).isEmpty());
}

TEST(XmlBounds, UnicodeTextsAndOtherEncodings)
{
    // Text of a QString, non-ASCII names and values included.
    EXPECT_FALSE(vso::xml::CheckBounds(QString::fromUtf8(Nested(65, "<é title='ü>'>ß</é>"))).isEmpty());
    EXPECT_TRUE(vso::xml::CheckBounds(QString::fromUtf8(Nested(63, "<é title='ü>'>ß</é>"))).isEmpty());

    // UTF-16 with or without its byte-order mark, both byte orders: the parser
    // knows it by the mark or by the first character '<'.
    for (const bool little : {true, false}) {
        for (const bool mark : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (little ? "little-endian" : "big-endian") << (mark ? " with" : " without")
                                              << " mark");
            for (const int depth : {63, 64}) {
                const QString text = QString::fromUtf8("<!DOCTYPE e [<!-- it's -->]>" + Nested(depth, "<ä/>"));
                QByteArray bytes;
                if (mark)
                    bytes = little ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
                for (QChar ch : text) {
                    const char lo = static_cast<char>(ch.unicode() & 0xFF);
                    const char hi = static_cast<char>(ch.unicode() >> 8);
                    bytes.append(little ? lo : hi).append(little ? hi : lo);
                }
                ASSERT_EQ(DomTree(bytes).value_or(Tree{}).depth, depth + 1);
                EXPECT_EQ(depth + 1 <= 64, Refusal(bytes).isEmpty()) << depth;
            }
        }
    }

    // A declared 8-bit encoding: the markup is where the parser finds it.
    const QByteArray latin = "<?xml version='1.0' encoding='ISO-8859-1'?><!-- \xE9' -->" + Nested(65);
    EXPECT_EQ(DomTree(latin).value_or(Tree{}).depth, 65);
    EXPECT_FALSE(Refusal(latin).isEmpty());
    EXPECT_FALSE(Refusal("<?xml version='1.0' encoding='no-such-set'?><r/>").isEmpty());
    EXPECT_FALSE(DomTree("<?xml version='1.0' encoding='no-such-set'?><r/>").has_value());
}

// The reported document: 10^5 levels behind a comment with an apostrophe in
// the document type. The refusal comes at once, not after the DOM's minutes.
TEST(XmlBounds, DeepNestBehindTheDocumentTypeIsRefusedAtOnce)
{
    const QByteArray text = "<!DOCTYPE r [<!-- it's a comment -->]>" + Nested(100000);
    QElapsedTimer timer;
    timer.start();
    QDomDocument doc;
    QString message;
    EXPECT_EQ(vso::xml::Content::OutOfBounds, vso::xml::SetContent(&doc, text, &message));
    EXPECT_EQ(QStringLiteral("Error: elements nested deeper than 64 levels, line: 1."), message);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(doc.documentElement().isNull());
}

} // namespace
