// The pre-scan that keeps hostile XML away from the DOM: it must see the
// document exactly as the parser does (comments, processing instructions, CDATA,
// the document type and its entities), so each case is checked against what
// QDomDocument itself builds from the same text.
#include "CBaseNode.h"
#include "ModelNode.h"
#include "XmlBounds.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/Bounded.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    qint64 nodes = 0;  // every node, attributes and the type's declarations included
};

void Walk(const QDomNode& node, int depth, Tree* tree)
{
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        tree->nodes += 1 + child.attributes().count();
        if (child.isDocumentType())
            tree->nodes += child.toDocumentType().entities().count() + child.toDocumentType().notations().count();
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
        {"a notation's system literal holding '>' and ']'", behind("<!DOCTYPE r [<!NOTATION n SYSTEM \"]>\">]>")},
        {"an external entity's system literal holding '>'", behind("<!DOCTYPE r [<!ENTITY x SYSTEM \"a>b\">]>")},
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
        {"an entity declared twice: the first counts",
         [](int depth) {
             return "<!DOCTYPE r [<!ENTITY e \"<a><a></a></a>\"><!ENTITY e \"<b/>\">]>" + Nested(depth - 2, "&e;");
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
            EXPECT_GE(measure.nodes, dom->nodes) << "the node count never falls short of the DOM's";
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
    // A CR alone ends a line as LF does, and CR LF ends one line: the parser counts so.
    for (const auto& c : cases) {
        for (const char* end : {"\n", "\r\n", "\r"}) {
            const QByteArray text = QByteArray(c.text).replace("\n", end);
            SCOPED_TRACE(text.toPercentEncoding().constData());
            EXPECT_EQ(QString::fromUtf8(c.refusal), Refusal(text, 3));
        }
    }
    EXPECT_EQ(QStringLiteral("Error: unfinished or unreadable markup, line: 5."), Refusal("<r>\r\n\r\r\n\n<a b='"));
    // A CR in a value ends a line too.
    EXPECT_EQ(QStringLiteral("Error: unfinished or unreadable markup, line: 4."), Refusal("<r a='\r'>\r\n\r<a b='"));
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
    EXPECT_EQ("Error: the document holds more than 100000 elements, attributes and other nodes, line: 1.",
              Refusal(laughs).toStdString());
    EXPECT_LT(timer.elapsed(), 20000);
    // In a value the references build no nodes: there the characters stop it.
    QByteArray valueLaughs = "<!DOCTYPE r [<!ENTITY x0 \"" + QByteArray(100, 'a') + "\">";
    for (int i = 1; i <= 9; ++i) {
        valueLaughs += "<!ENTITY x" + QByteArray::number(i) + " \"";
        for (int k = 0; k < 10; ++k)
            valueLaughs += "&x" + QByteArray::number(i - 1) + ";";
        valueLaughs += "\">";
    }
    valueLaughs += "]><r a='&x9;'/>";
    timer.restart();
    EXPECT_EQ("Error: the document's entities expand it beyond 16777216 characters, line: 1.",
              Refusal(valueLaughs).toStdString());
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

// Document types whose cost the scan does not measure are refused, whatever
// they would build: attribute lists (their defaults land on every element) and
// parameter entities (copied into each other they grow without a reference in
// the document). QDom would take each of these.
TEST(XmlBounds, AttributeListsAndParameterEntitiesAreRefused)
{
    const struct {
        const char* what;
        QByteArray text;
        const char* refusal;
    } cases[] = {
        {"an attribute default holding '>' and ']'", "<!DOCTYPE r [<!ATTLIST e b CDATA \"]>\">]><r><e/></r>",
         "Error: the document type declares an attribute list, line: 1."},
        {"an attribute list after other declarations",
         "<!DOCTYPE r [\n<!ELEMENT r ANY>\n<!-- ' -->\n<!ATTLIST r a CDATA #IMPLIED>]>\n<r/>",
         "Error: the document type declares an attribute list, line: 4."},
        {"a parameter entity holding a comment with a quote",
         "<!DOCTYPE r [<!ENTITY % p \"<!-- ' -->\"> %p; <!ELEMENT e ANY>]><r/>",
         "Error: the document type uses a parameter entity, line: 1."},
        {"an entity declared by a parameter entity",
         "<!DOCTYPE r [\n<!ENTITY % p \"<!ENTITY e '<a><a></a></a>'>\"> %p;]><r>&e;</r>",
         "Error: the document type uses a parameter entity, line: 2."},
        {"an external parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"p.dtd\">]><r/>",
         "Error: the document type uses a parameter entity, line: 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(DomTree(c.text).has_value()) << "the parser itself takes it";
        QDomDocument doc;
        QString message;
        int line = 0;
        EXPECT_EQ(vso::xml::Content::OutOfBounds, vso::xml::SetContent(&doc, c.text, &message, &line));
        EXPECT_EQ(c.refusal, message.toStdString());
        EXPECT_EQ(QString::fromUtf8(c.refusal).section(QStringLiteral("line: "), 1).chopped(1).toInt(), line);
        EXPECT_TRUE(doc.documentElement().isNull());
    }
}

// The parser keeps the first of two declarations of a name; so must the count.
TEST(XmlBounds, AnEntityDeclaredTwiceCountsByItsFirstDeclaration)
{
    const QByteArray head = "<!DOCTYPE r [<!ENTITY e \"" + QByteArray(4000, 'f') + "\"><!ENTITY e \"" +
                            QByteArray(4000, 's') + "<a/>\">]>";
    const QByteArray text = head + "<r>" + QByteArray("&e;").repeated(3000) + "</r>";
    QDomDocument dom;
    ASSERT_TRUE(dom.setContent(text));
    ASSERT_EQ(QString(4000 * 3000, QLatin1Char('f')), dom.documentElement().text());
    const vso::xml::Measure measure = vso::xml::MeasureText(QString::fromUtf8(text));
    EXPECT_TRUE(measure.finished);
    EXPECT_EQ(text.size() + 4000 * 3000, measure.characters);
    EXPECT_EQ(1, measure.elements);
    EXPECT_TRUE(Refusal(text).isEmpty()) << Refusal(text).toStdString();
}

// Only "<?xml" and white space at the very start is the declaration, and its
// encoding is the pseudo-attribute after the version: the road reads the same
// characters as the parser reading the bytes itself.
TEST(XmlBounds, OnlyTheXmlDeclarationNamesTheEncoding)
{
    const struct {
        const char* what;
        QByteArray bytes;
        const char* text;  // the root's text, as UTF-8
    } cases[] = {
        {"a style sheet instruction naming an encoding", "<?xml-stylesheet href=\"s\" encoding=\"UTF-16\"?><r>hello</r>",
         "hello"},
        {"an instruction whose target only starts with xml", "<?xmlfoo encoding='ISO-8859-1'?><r>\xC3\xA9</r>",
         "\xC3\xA9"},
        {"an encoding word inside the version's value", "<?xml version='1.0'?><!-- encoding='ISO-8859-1' --><r>\xC3\xA9</r>",
         "\xC3\xA9"},
        {"a declared 8-bit encoding, spaced out",
         "<?xml  version = \"1.0\"\n encoding = 'ISO-8859-1' ?><r>\xE9</r>", "\xC3\xA9"},
        {"an encoding after standalone is no pseudo-attribute of the declaration",
         "<?xml version='1.0' standalone='yes'?><r encoding='ISO-8859-1'>\xC3\xA9</r>", "\xC3\xA9"},
        {"an instruction named xmlversion", "<?xmlversion ='1.0' encoding='ISO-8859-1'?><r>\xC3\xA9</r>", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDomDocument own;
        ASSERT_TRUE(own.setContent(c.bytes, false));
        ASSERT_EQ(QString::fromUtf8(c.text), own.documentElement().text());
        QDomDocument doc;
        QString message;
        EXPECT_EQ(vso::xml::Content::WellFormed, vso::xml::SetContent(&doc, c.bytes, &message)) << message.toStdString();
        EXPECT_EQ(QString::fromUtf8(c.text), doc.documentElement().text());
    }
}

// Without the blank after "<?xml" there is no declaration: the bytes stay UTF-8
// and the parser's own refusal reaches the caller, whatever encoding is named.
TEST(XmlBounds, NoDeclarationWithoutTheBlankAfterXml)
{
    for (const QByteArray& bytes : {QByteArray("<?xmlversion='1.0' encoding='ISO-8859-1'?><r>\xC3\xA9</r>"),
                                    QByteArray("<?xmlversion='1.0' encoding='no-such-set'?><r>\xC3\xA9</r>")}) {
        SCOPED_TRACE(bytes.constData());
        QString text;
        QString error;
        ASSERT_TRUE(vso::xml::DecodeDocument(bytes, &text, &error)) << error.toStdString();
        EXPECT_EQ(QString::fromUtf8(bytes), text);

        QDomDocument own;
        QString ownMessage;
        int ownLine = 0;
        int ownColumn = 0;
        ASSERT_FALSE(own.setContent(bytes, false, &ownMessage, &ownLine, &ownColumn));
        QDomDocument doc;
        QString message;
        int line = 0;
        int column = 0;
        EXPECT_EQ(vso::xml::Content::NotWellFormed, vso::xml::SetContent(&doc, bytes, &message, &line, &column));
        EXPECT_EQ(ownMessage.toStdString(), message.toStdString());
        EXPECT_EQ(ownLine, line);
        EXPECT_EQ(ownColumn, column);
    }
}

// One parse, by the road or by QDom alone, in a process of its own: its verdict,
// time and peak memory. The sanitizer's store of freed blocks is switched off
// there, so the peak is the program's.
struct Cost {
    bool finished = false;
    std::string answer;  // "accepted N" or "refused LINE MESSAGE"
    long wallMs = 0;
    long cpuMs = 0;
    long peakKb = 0;  // the probe's own high-water mark
};

Cost RunProbe(const char* mode, const QString& file, int limitMs = 60000)
{
    Cost cost;
    const QString out = file + QStringLiteral(".out");
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("quarantine_size_mb=0:detect_leaks=0");
    const QByteArray path = QFile::encodeName(file);
    const QByteArray outPath = QFile::encodeName(out);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return cost;
    if (pid == 0) {
        const int fd = open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(126);
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        execl(XML_ROAD_PROBE, XML_ROAD_PROBE, mode, path.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        cost.wallMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        if (done == pid) {
            cost.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (cost.wallMs > limitMs) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        poll(nullptr, 0, 5);
    }
    cost.cpuMs = usage.ru_utime.tv_sec * 1000 + usage.ru_utime.tv_usec / 1000 + usage.ru_stime.tv_sec * 1000 +
                 usage.ru_stime.tv_usec / 1000;
    QFile answer(out);
    if (!answer.open(QIODevice::ReadOnly))
        return cost;
    const QList<QByteArray> lines = answer.readAll().trimmed().split('\n');
    cost.answer = lines.value(0).toStdString();
    if (lines.size() != 2 || !lines[1].startsWith("peak "))
        cost.finished = false;
    else
        cost.peakKb = lines[1].mid(5).toLong();
    return cost;
}

QByteArray Repeat(const QByteArray& piece, qsizetype times)
{
    return piece.repeated(times);
}

// `%p0` doubles up to 16 Mi characters, then is copied into `copies` entities.
QByteArray ParameterCopies(int copies)
{
    QByteArray text = "<!DOCTYPE r [<!ENTITY % p0 \"xxxxxxxxxxxxxxxx\">";
    for (int i = 1; i <= 20; ++i)
        text += "<!ENTITY % p" + QByteArray::number(i) + " \"%p" + QByteArray::number(i - 1) + ";%p" +
                QByteArray::number(i - 1) + ";\">";
    for (int i = 0; i < copies; ++i)
        text += "<!ENTITY % c" + QByteArray::number(i) + " \"%p20;\">";
    return text + "]><r/>";
}

QByteArray AttributeDefaults(int count, const QByteArray& value, int elements, const QByteArray& entities = {})
{
    QByteArray text = "<!DOCTYPE r [" + entities + "<!ATTLIST e";
    for (int i = 0; i < count; ++i)
        text += " a" + QByteArray::number(i) + " CDATA \"" + value + "\"";
    return text + ">]><r>" + Repeat("<e/>", elements) + "</r>";
}

// The documents the road must end quickly: refused with a clear error, or
// accepted within the bound. A document of at most 16 MiB costs the road at
// most 512 MB, and, where QDom alone is not asked, at most a few times the
// processor time the road spends on plain text of the same size (the same probe,
// the same machine, so a slow machine slows both). A refusal costs at most a
// small multiple of the document. Where QDom alone is cheap on the same bytes
// its verdict and tree must be the road's; the rows QDom spends seconds and
// gigabytes on are not run through it. One case per document, so that shards
// spread them.
struct SmallDocument {
    const char* what;
    QByteArray (*bytes)();
    const char* verdict;  // "accepted", or the start of the refusal
    bool askQDom;         // QDom alone is cheap on it
};

QByteArray Text4000()
{
    return QByteArray(4000, 'x');
}

QByteArray Entity4000()
{
    return "<!DOCTYPE r [<!ENTITY e \"" + Text4000() + "\">]>";
}

const SmallDocument kSmallDocuments[] = {
    {"100 attribute defaults of 100 characters, 50 000 elements",
     [] { return QByteArray(AttributeDefaults(100, QByteArray(100, 'v'), 50000)); },
     "refused 1 Error: the document type declares an attribute list", false},
    {"20 attribute defaults of a 4 000-character entity, 20 000 elements",
     [] { return QByteArray(AttributeDefaults(20, "&x;", 20000, "<!ENTITY x \"" + Text4000() + "\">")); },
     "refused 1 Error: the document type declares an attribute list", false},
    {"a parameter entity of 16 Mi characters copied 10 times",
     [] { return QByteArray(ParameterCopies(10)); },
     "refused 1 Error: the document type uses a parameter entity", true},
    {"... copied 40 times",
     [] { return QByteArray(ParameterCopies(40)); },
     "refused 1 Error: the document type uses a parameter entity", true},
    {"... copied 300 times",
     [] { return QByteArray(ParameterCopies(300)); },
     "refused 1 Error: the document type uses a parameter entity", true},
    {"an entity declared 5 000 times, referenced 4 000 times",
     [] { return QByteArray("<!DOCTYPE r [" + Repeat("<!ENTITY e \"x\">", 5000) + "]><r>" + Repeat("&e;", 4000) + "</r>"); },
     "accepted", true},
    {"an entity declared twice with 4 000 characters, referenced 3 000 times",
     [] { return QByteArray("<!DOCTYPE r [<!ENTITY e \"" + Text4000() + "\"><!ENTITY e \"" + Text4000() + "\">]><r>" + Repeat("&e;", 3000) + "</r>"); },
     "accepted", true},
    {"a style sheet instruction naming UTF-16",
     [] { return QByteArray("<?xml-stylesheet href=\"s\" encoding=\"UTF-16\"?><r>hello</r>"); },
     "accepted", true},
    {"a 4 000-character entity of elements referenced 4 000 times",
     [] { return QByteArray("<!DOCTYPE r [<!ENTITY e \"" + Repeat("<a/>", 1000) + "\">]><r>" + Repeat("&e;", 4000) + "</r>"); },
     "refused 1 Error: the document holds more than 100000 elements, attributes and other nodes", false},
    {"16 MiB of plain elements",
     [] { return QByteArray("<r>" + Repeat("<a/>", vso::xml::kMaxDocumentBytes / 4 - 2) + "</r>"); },
     "refused 1 Error: the document holds more than 100000 elements, attributes and other nodes", false},
    {"16 MiB of character references",
     [] { return QByteArray("<r>" + Repeat("&lt;", vso::xml::kMaxDocumentBytes / 4 - 2) + "</r>"); },
     "refused 1 Error: the document holds more than 500000 entity and character references", false},
    {"16 MiB of empty entities in one value",
     [] { return QByteArray("<!DOCTYPE r [<!ENTITY e \"\">]><r><a b=\"" + Repeat("&e;", vso::xml::kMaxDocumentBytes / 3 - 20) + "\"/></r>"); },
     "refused 1 Error: the document holds more than 500000 entity and character references", false},
    // The largest the caps let through, each near one of them.
    {"just under the node cap in elements",
     [] { return QByteArray("<r>" + Repeat("<a/>", vso::xml::kMaxNodes - 2) + "</r>"); },
     "accepted", true},
    {"just under the node cap in attributes",
     [] { return QByteArray("<r>" + Repeat("<a b0='' b1='' b2='' b3='' b4='' b5='' b6='' b7='' b8=''/>", vso::xml::kMaxNodes / 10 - 1) + "</r>"); },
     "accepted", true},
    {"100 000 attributes on one element",
     [] { return QByteArray("<r " + [] {
         QByteArray attributes;
         for (int i = 0; i < 99990; ++i)
             attributes += " b" + QByteArray::number(i) + "=''";
         return attributes;
     }() + "/>"); },
     "refused 1 Error: an element holds more than 256 attributes", false},
    {"just under the node cap in elements of 256 attributes",
     [] { return QByteArray("<r>" + Repeat("<e" + [] {
         QByteArray attributes;
         for (int i = 0; i < vso::xml::kMaxElementAttributes; ++i)
             attributes += " b" + QByteArray::number(i) + "=''";
         return attributes;
     }() + "/>", vso::xml::kMaxNodes / (vso::xml::kMaxElementAttributes + 1) - 1) + "</r>"); },
     "accepted", true},
    {"just under the node cap in entity declarations",
     [] { return QByteArray("<!DOCTYPE r [" + [] {
         QByteArray declarations;
         for (int i = 0; i < vso::xml::kMaxNodes - 10; ++i)
             declarations += "<!ENTITY a" + QByteArray::number(i) + " ''>";
         return declarations;
     }() + "]><r/>"); },
     "accepted", true},
    {"just under the node cap in texts and comments",
     [] { return QByteArray("<r>" + Repeat("x<!---->", vso::xml::kMaxNodes / 2 - 2) + "</r>"); },
     "accepted", true},
    {"just under the reference cap",
     [] { return QByteArray("<r>" + Repeat("&lt;", vso::xml::kMaxReferences - 10) + "</r>"); },
     "accepted", true},
    {"16 Mi characters of entity text in elements",
     [] { return QByteArray(Entity4000() + "<r>" + Repeat("<a>&e;</a>", 4000) + "</r>"); },
     "accepted", true},
    {"16 Mi characters of entity text in values",
     [] { return QByteArray(Entity4000() + "<r>" + Repeat("<a b='&e;'/>", 4000) + "</r>"); },
     "accepted", true},
    {"nodes and entity text together",
     [] { return QByteArray("<!DOCTYPE r [<!ENTITY e \"" + QByteArray(400, 'x') + "\">]><r>" + Repeat("<a b='&e;'>&e;</a>", 19000) + "</r>"); },
     "accepted", true},
    {"16 MiB of plain text",
     [] { return QByteArray("<r>" + QByteArray(vso::xml::kMaxDocumentBytes - 7, 'x') + "</r>"); },
     "accepted", true},
};

class XmlBoundsCost : public ::testing::TestWithParam<size_t> {};

TEST_P(XmlBoundsCost, NoSmallDocumentCostsSecondsOrGigabytes)
{
    const SmallDocument& c = kSmallDocuments[GetParam()];
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char* name, const QByteArray& bytes) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        return path;
    };
    const Cost baseline = RunProbe("road", write("baseline.xml", "<r/>"));
    ASSERT_TRUE(baseline.finished);
    ASSERT_EQ("accepted 1", baseline.answer);

    const QByteArray bytes = c.bytes();
    ASSERT_LE(bytes.size(), vso::xml::kMaxDocumentBytes);
    const QString path = write("case.xml", bytes);
    const Cost road = RunProbe("road", path);
    ASSERT_TRUE(road.finished) << "no answer within 60 s";
    EXPECT_EQ(c.verdict, road.answer.substr(0, std::strlen(c.verdict))) << road.answer;
    const long peakMb = (road.peakKb - baseline.peakKb) / 1024;
    std::cout << "[ cost     ] " << c.what << ": " << road.cpuMs << " ms processor, " << road.wallMs << " ms wall, "
              << peakMb << " MB above the baseline\n";
    // A document QDom takes is held to QDom's own cost below. Every other one is
    // held to the road's cost on plain text as long, measured here and now.
    const bool accepted = road.answer.rfind("accepted", 0) == 0;
    if (!(accepted && c.askQDom)) {
        const Cost plain = RunProbe("road", write("plain.xml", "<r>" + QByteArray(bytes.size() - 7, 'x') + "</r>"));
        ASSERT_TRUE(plain.finished);
        std::cout << "[ cost     ]   plain text as long: " << plain.cpuMs << " ms processor\n";
        EXPECT_LE(road.cpuMs, 4 * plain.cpuMs + 2 * baseline.cpuMs) << "plain text as long: " << plain.cpuMs << " ms";
    }
    EXPECT_LE(peakMb, 512);
    if (road.answer.rfind("refused", 0) == 0) {
        // The document once as bytes, twice as characters, the entities' texts at most once more.
        EXPECT_LE(road.peakKb - baseline.peakKb, (8 * bytes.size() + (8 << 20)) / 1024);
    }
    if (!c.askQDom)
        return;
    const Cost dom = RunProbe("dom", path);
    ASSERT_TRUE(dom.finished);
    if (accepted) {
        EXPECT_EQ(dom.answer, road.answer) << "the same tree as QDom's own";
        // The scan adds little to what QDom spends itself.
        std::cout << "[ cost     ]   QDom alone: " << dom.cpuMs << " ms processor, "
                  << (dom.peakKb - baseline.peakKb) / 1024 << " MB above the baseline\n";
        EXPECT_LE(road.peakKb, dom.peakKb + (8 * bytes.size() + (16 << 20)) / 1024);
        EXPECT_LE(road.cpuMs, 2 * dom.cpuMs + 1000);
    } else {
        EXPECT_EQ(0u, dom.answer.rfind("refused", 0)) << "QDom refuses it too: " << dom.answer;
    }
}

INSTANTIATE_TEST_SUITE_P(XmlBounds, XmlBoundsCost,
                         ::testing::Range(size_t(0), std::size(kSmallDocuments)));

} // namespace

namespace {

class CBoundedDoc : public vso::model::Node<CBoundedDoc> {
    VSO_MODEL_CLASS(CBoundedDoc)
    VSO_VALUE(QString, Name, m_qsName)
};

} // namespace

VSO_MODEL_TABLE(CBoundedDoc, "r", VSO_FIELD(Name).byDefault("doc"))

namespace {

// A pipe-like device: `bytes`, then blanks "without end" when `endless` (up to
// eight bounds, so a reader that ignores the bound ends, with its count, instead
// of filling memory), and a count of every byte it was asked for (unbuffered, so
// the count is the reader's).
class CountingDevice : public QIODevice {
public:
    CountingDevice(QByteArray bytes, bool endless) : m_Bytes(std::move(bytes)), m_Endless(endless)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 Served() const { return m_Served; }

protected:
    qint64 readData(char* data, qint64 max) override
    {
        qint64 n = 0;
        for (; n < max; ++n, ++m_Served) {
            if (m_Served < m_Bytes.size())
                data[n] = m_Bytes[m_Served];
            else if (m_Endless && m_Served < 8 * qint64(vso::xml::kMaxDocumentBytes))
                data[n] = ' ';
            else
                break;
        }
        return n == 0 && max > 0 ? -1 : n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_Bytes;
    bool m_Endless;
    qint64 m_Served = 0;
};

// A well-formed document of exactly `size` bytes; blanks after it keep it well-formed.
QByteArray DocumentOf(qsizetype size)
{
    return "<r>" + QByteArray(size - 7, 'x') + "</r>";
}

constexpr qint64 kBound = vso::xml::kMaxDocumentBytes;

// A device is read up to one byte past the bound and no further: a document at
// the bound is taken, one blank more is refused as too large, and a device that
// never ends is refused as soon as the bound is passed.
TEST(XmlBoundsDevice, ReadsOneBytePastTheBoundAndNoMore)
{
    const struct {
        const char* what;
        QByteArray bytes;
        bool endless;
        const char* verdict;
    } cases[] = {
        {"a document of exactly the bound", DocumentOf(kBound), false, "accepted"},
        {"the same and one blank", DocumentOf(kBound) + ' ', false, "refused"},
        {"the same and a bound's worth of blanks", DocumentOf(kBound) + QByteArray(kBound, ' '), false, "refused"},
        {"a small document, then blanks without end", DocumentOf(16), true, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testsupport::BoundedRun run = testsupport::RunBounded([&c] {
            CountingDevice device(c.bytes, c.endless);
            QDomDocument doc;
            QString message;
            const vso::xml::Content content = vso::xml::SetContent(&doc, &device, &message);
            const std::string verdict = content == vso::xml::Content::WellFormed ? "accepted"
                                        : content == vso::xml::Content::OutOfBounds
                                            ? "refused " + message.toStdString()
                                            : "not well-formed " + message.toStdString();
            return verdict + "\n" + std::to_string(device.Served());
        });
        EXPECT_TRUE(run.finished) << "the device was still being read after 20 s";
        const auto newline = run.answer.find('\n');
        if (newline == std::string::npos) {
            ADD_FAILURE() << "no answer: " << run.answer;
            continue;
        }
        const std::string verdict = run.answer.substr(0, newline);
        const qint64 served = std::stoll(run.answer.substr(newline + 1));
        if (std::strcmp(c.verdict, "accepted") == 0)
            EXPECT_EQ("accepted", verdict);
        else
            EXPECT_EQ("refused " + vso::xml::TooLargeText().toStdString(), verdict);
        EXPECT_LE(served, kBound + 1);
        EXPECT_GE(served, std::min<qint64>(c.endless ? kBound + 1 : c.bytes.size(), kBound + 1));
    }
}

// The bytes this process has asked its files and devices for.
long long BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// The model's load from a file name, on real devices that never end: /dev/zero
// and a FIFO whose writer goes on writing after a document's start. What the load
// asked for tells a bounded read from one without end: the FIFO's writer stops
// after eight bounds (a reader still at it then is told so by the writer's
// exit), and a watcher ends the load once it has read eight bounds from /dev/zero.
TEST(XmlBoundsDevice, AModelLoadFromADeviceWithoutEndIsRefusedAtTheBound)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("endless.xml"));
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(fifo).constData(), 0600));
    constexpr long long kEnough = 8 * kBound;
    for (const QString& path : {QStringLiteral("/dev/zero"), fifo}) {
        SCOPED_TRACE(path.toStdString());
        const testsupport::BoundedRun run = testsupport::RunBounded([&path, &fifo] {
            pid_t writer = -1;
            if (path == fifo) {
                writer = fork();
                if (writer == 0) {
                    ::signal(SIGPIPE, SIG_IGN);
                    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
                    const QByteArray start = "<r>" + QByteArray(1 << 16, 'x');
                    // Ends at EPIPE once the reader lets go, or with 1 after eight bounds.
                    for (long long written = 0; fd >= 0;) {
                        const ssize_t n = ::write(fd, start.constData(), static_cast<size_t>(start.size()));
                        if (n <= 0)
                            _exit(0);
                        if ((written += n) > kEnough)
                            _exit(1);
                    }
                    _exit(0);
                }
            }
            const long long before = BytesRead();
            std::atomic<bool> done{false};
            std::thread watcher([&] {
                while (!done) {
                    if (BytesRead() - before > kEnough) {
                        std::fprintf(stderr, "the load read past eight bounds of %s\n", qPrintable(path));
                        _exit(4);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            CBoundedDoc node;
            const int rc = node.loadFromFile(path);
            done = true;
            watcher.join();
            std::string answer = std::to_string(rc) + " " + node.getErrorMessage().toStdString();
            if (writer > 0) {
                int status = 0;
                ::waitpid(writer, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    answer += " (the writer wrote eight bounds)";
            }
            return answer;
        }, 120000);  // only keeps a broken build from hanging
        EXPECT_TRUE(run.exitedCleanly) << "the load read on past the bound: " << run.answer;
        EXPECT_EQ(std::to_string(VSO_ERR_PARSE_VM_CONFIG) + " " + vso::xml::TooLargeText().toStdString(), run.answer);
    }
}

} // namespace
