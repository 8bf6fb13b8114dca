// The depth pre-scan that keeps hostile XML away from the DOM: what counts as a
// level, what is skipped, and that a document just within the limit passes.
#include "XmlBounds.h"

#include <gtest/gtest.h>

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
        {"self-closing tags open no level", Nested(3, "<x/><y a='/'/>"), 3, true},
        {"a quoted '>' or '/>' does not end the tag", Nested(2, "<x a='>' b=\"/>\">t</x>"), 2, false},
        {"markup inside a comment is text", Nested(2, "<!-- <a><b><c> -->"), 2, true},
        {"markup inside CDATA is text", Nested(2, "<![CDATA[<a><b><c>]]>"), 2, true},
        {"a processing instruction opens nothing", "<?xml version='1.0'?>" + Nested(2, "<?pi <a> ?>"), 2, true},
        {"a document type with an internal subset opens nothing",
         "<!DOCTYPE r [<!ELEMENT r ANY><!ENTITY x '<a>'>]>" + Nested(2), 2, true},
        {"closing tags bring the depth down again", Nested(40) + Nested(40), 64, true},
        {"an unfinished tag is left to the parser", Nested(2) + "<a b='", 2, true},
        {"a hundred thousand levels", Nested(100000), 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.passes, vso::xml::CheckDepth(c.text, c.maxDepth).isEmpty())
            << vso::xml::CheckDepth(c.text, c.maxDepth).toStdString();
    }
}

TEST(XmlBounds, TheRefusalNamesTheLimitAndTheLine)
{
    const QByteArray text = "<r>\n<a>\n\n<b><c>";
    EXPECT_EQ(QStringLiteral("Error: elements nested deeper than 3 levels, line: 4."), vso::xml::CheckDepth(text, 3));
    EXPECT_EQ(QStringLiteral("Error: the document is larger than 16777216 bytes."), vso::xml::TooLargeText());
}

TEST(XmlBounds, UnicodeTextsAndUtf16Files)
{
    // Text of a QString, non-ASCII names and values included.
    const QString deep = QString::fromUtf8(Nested(65, "<é title='ü>'>ß</é>"));
    EXPECT_FALSE(vso::xml::CheckDepth(deep).isEmpty());
    EXPECT_TRUE(vso::xml::CheckDepth(QString::fromUtf8(Nested(63, "<é title='ü>'>ß</é>"))).isEmpty());

    // A file in UTF-16 with its byte-order mark, both byte orders.
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        for (const int depth : {64, 65}) {
            const QString text = QString::fromUtf8(Nested(depth, "<ä/>"));
            QByteArray bytes = little ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
            for (QChar ch : text) {
                const char lo = static_cast<char>(ch.unicode() & 0xFF);
                const char hi = static_cast<char>(ch.unicode() >> 8);
                bytes.append(little ? lo : hi).append(little ? hi : lo);
            }
            EXPECT_EQ(depth <= 64, vso::xml::CheckDepth(bytes).isEmpty()) << depth;
        }
    }
}

} // namespace
