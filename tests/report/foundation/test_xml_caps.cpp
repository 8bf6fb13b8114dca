// The caps of the XML check at their edges: a document holding exactly a cap
// reaches the DOM, one holding one more is refused with the cap's message and
// the line where it was passed. Each document is built so the count is exact.
#include "XmlBounds.h"

#include <QDomDocument>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

QByteArray Repeat(const QByteArray& piece, qsizetype times)
{
    return piece.repeated(times);
}

struct Tree {
    qint64 nodes = 0;  // every node, attributes and the type's declarations included
};

void Walk(const QDomNode& node, Tree* tree)
{
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        tree->nodes += 1 + child.attributes().count();
        if (child.isDocumentType())
            tree->nodes += child.toDocumentType().entities().count() + child.toDocumentType().notations().count();
        if (child.isElement() || child.isEntityReference())
            Walk(child, tree);
    }
}

// What the DOM builds, or nothing when it refuses the text.
std::optional<Tree> DomTree(const QByteArray& data)
{
    QDomDocument doc;
    if (!doc.setContent(data, false))
        return std::nullopt;
    Tree tree;
    Walk(doc, &tree);
    return tree;
}

// `unit` (of `unitNodes` nodes) as often as it fits in `nodes`, the rest in
// empty elements.
QByteArray Fill(qint64 nodes, const QByteArray& unit, qint64 unitNodes)
{
    return Repeat(unit, nodes / unitNodes) + Repeat("<a/>", nodes % unitNodes);
}

struct Edge {
    const char* what;
    std::function<QByteArray(qint64 count)> make;  // a document holding exactly `count`
    int line;  // where the one past the cap stands
    bool domExact = false;  // the DOM builds exactly the counted nodes
};

// Exactly at a cap the document goes to the DOM; one more is refused, named
// with its line. What the DOM built at the cap is returned.
Tree ExpectEdge(const Edge& e, qint64 cap, const QString& refusal)
{
    SCOPED_TRACE(e.what);
    Tree tree;
    const QByteArray at = e.make(cap);
    QDomDocument doc;
    QString message;
    int line = -1;
    EXPECT_EQ(vso::xml::Content::WellFormed, vso::xml::SetContent(&doc, at, &message, &line)) << message.toStdString();
    EXPECT_FALSE(doc.documentElement().isNull());
    Walk(doc, &tree);

    const QByteArray past = e.make(cap + 1);
    QDomDocument refused;
    message.clear();
    EXPECT_EQ(vso::xml::Content::OutOfBounds, vso::xml::SetContent(&refused, past, &message, &line));
    EXPECT_EQ(refusal.arg(e.line).toStdString(), message.toStdString());
    EXPECT_EQ(e.line, line);
    EXPECT_TRUE(refused.documentElement().isNull());
    return tree;
}

TEST(XmlBoundsCaps, NodesAtTheCapAreReadAndOneMoreIsRefused)
{
    const qint64 cap = vso::xml::kMaxNodes;
    const Edge edges[] = {
        {"elements", [](qint64 n) { return "<r\n\n>" + Repeat("<a/>", n - 1) + "</r>"; }, 3, true},
        {"elements with attributes",
         [](qint64 n) { return "<r\n\n>" + Fill(n - 1, "<a b='1' c=\"2\"/>", 3) + "</r>"; }, 3, true},
        {"texts with references between comments",
         [](qint64 n) { return "<r\n\n>" + Fill(n - 1, "x&lt;&#65;y<!-- c -->", 2) + "</r>"; }, 3, true},
        {"the declaration, instructions and CDATA sections",
         [](qint64 n) { return "<?xml version='1.0'\n\n?><r>" + Fill(n - 2, "<?pi data?><![CDATA[c]]>", 2) + "</r>"; },
         3, true},
        {"the document type and its declarations",
         [](qint64 n) {
             QByteArray text = "<!DOCTYPE r [\n\n";
             // Mostly element declarations: the DOM's time grows fast with entities and notations.
             for (qint64 i = 0; i < n - 2; ++i) {
                 const QByteArray name = QByteArray::number(i);
                 text += i % 100 == 0   ? "<!ENTITY e" + name + " 'v'>"
                         : i % 100 == 1 ? "<!NOTATION n" + name + " SYSTEM 'x'>"
                                        : "<!ELEMENT e" + name + " ANY>";
             }
             return text + "]><r/>";
         },
         3},
        {"entity references and what each builds",
         [](qint64 n) { return "<!DOCTYPE r [<!ENTITY e '<b/>t'>\n\n]><r>" + Fill(n - 3, "&e;", 3) + "</r>"; }, 3},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.what);
        const QByteArray at = e.make(cap);
        const vso::xml::Measure measure = vso::xml::MeasureText(QString::fromUtf8(at));
        EXPECT_TRUE(measure.finished);
        ASSERT_EQ(cap, measure.nodes) << "the document is built to the cap";
        const Tree dom = ExpectEdge(
            e, cap, QStringLiteral("Error: the document holds more than 100000 elements, attributes and other nodes, line: %1."));
        if (e.domExact)
            EXPECT_EQ(cap, dom.nodes);
        else
            EXPECT_LE(dom.nodes, cap);
    }
}

QByteArray Attributes(int count, const QByteArray& prefix = "a")
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += " " + prefix + QByteArray::number(i) + (i % 2 == 0 ? "='v'\n" : "=\"&amp;&#65;\"\n");
    return text;
}

TEST(XmlBoundsCaps, AttributesOfOneElementAtTheCapAndOneMore)
{
    const int cap = vso::xml::kMaxElementAttributes;
    const Edge edges[] = {
        {"on an empty element, on lines of their own",
         [](qint64 n) { return "<r>\n\n<e\n" + Attributes(static_cast<int>(n)) + "/></r>"; }, 3},
        {"on the root", [](qint64 n) { return "\n<r" + Attributes(static_cast<int>(n)) + "></r>"; }, 2},
        {"on an element after one at the cap: the count is the element's own",
         [cap](qint64 n) {
             return "<r" + Attributes(cap) + ">\n<e" + Attributes(static_cast<int>(n), "b") + "/>\n<e" + Attributes(cap) +
                    "/></r>";
         },
         2 + cap},
    };
    for (const Edge& e : edges) {
        ExpectEdge(e, cap, QStringLiteral("Error: an element holds more than 256 attributes, line: %1."));
        const std::optional<Tree> dom = DomTree(e.make(cap + 1));
        EXPECT_TRUE(dom.has_value()) << e.what << ": the DOM itself would take it";
    }
}

TEST(XmlBoundsCaps, ReferencesAtTheCapAndOneMore)
{
    const qint64 cap = vso::xml::kMaxReferences;
    const Edge edges[] = {
        {"predefined entities in text", [](qint64 n) { return "<r>\n\n" + Repeat("&lt;", n) + "</r>"; }, 3},
        {"decimal and hexadecimal character references",
         [](qint64 n) { return "<r>\n\n" + Repeat("&#65;&#x42;", n / 2) + Repeat("&#67;", n % 2) + "</r>"; }, 3},
        {"in attribute values: the line of the value",
         [](qint64 n) {
             return "<r>\n\n<e a='" + Repeat("&amp;", n / 2) + "'\n b=\"" + Repeat("&#x3C;", n - n / 2) + "\"/></r>";
         },
         4},
        {"an entity in a value counts with the references its text holds",
         [](qint64 n) {
             return "<!DOCTYPE r [<!ENTITY e \"&amp;&quot;\">]>\n\n<r a='" + Repeat("&e;", n / 3) + Repeat("&lt;", n % 3) +
                    "'/>";
         },
         3},
        {"an entity in text counts with the references its text holds",
         [](qint64 n) {
             return "<!DOCTYPE r [<!ENTITY e \"" + Repeat("&lt;", 999) + "\">]>\n\n<r>" + Repeat("&e;", n / 1000) +
                    Repeat("&gt;", n % 1000) + "</r>";
         },
         3},
    };
    for (const Edge& e : edges) {
        ExpectEdge(e, cap,
                   QStringLiteral("Error: the document holds more than 500000 entity and character references, line: %1."));
    }
}

} // namespace
