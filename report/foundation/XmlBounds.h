#pragma once
// Bounds an XML text must keep before it reaches the DOM: QDomDocument's cost
// grows faster than the nesting depth, and internal entities multiply what a
// few bytes build, so a hostile file of a few megabytes could hold the program
// for minutes. One linear pass over the text the parser will see finds out.
#include <QByteArray>
#include <QString>
#include <QStringView>

class QDomDocument;
class QIODevice;

namespace vso::xml {

inline constexpr qsizetype kMaxDocumentBytes = 16 * 1024 * 1024;
inline constexpr int kMaxElementDepth = 64;
// Elements, attributes, texts, comments, instructions, CDATA sections, entity
// references and declarations together. The host and network documents hold a
// few thousand; the DOM spends a few hundred bytes on each.
inline constexpr qint64 kMaxNodes = 100000;
// Attributes of one element: the parser's time grows with their square, and
// elements of the program's documents hold a handful.
inline constexpr int kMaxElementAttributes = 256;
// Entity and character references, in text and in values: the DOM's cost of one
// is near a node's, and a text can hold millions.
inline constexpr qint64 kMaxReferences = 500000;

// What the DOM would build from a text, entities expanded. `finished` is false
// when the text ends inside markup, or holds markup the parser cannot read: the
// counts then cover what came before it.
struct Measure {
    int depth = 0;
    qint64 elements = 0;
    qint64 nodes = 0;  // elements and every other node, never fewer than the DOM makes
    qint64 characters = 0;  // the text with every entity reference replaced
    bool finished = true;
};

// Stops early once a count passes the bounds; the counts then say which.
Measure MeasureText(QStringView text, int maxDepth = kMaxElementDepth,
                    qint64 maxCharacters = kMaxDocumentBytes, qint64 maxNodes = kMaxNodes);

// The characters the parser reads from `data`: the encoding from its byte-order
// mark, its first character or its declaration. False (with the reason) for an
// encoding the parser could not read either.
bool DecodeDocument(const QByteArray& data, QString* text, QString* error);

// Empty when `text` keeps the bounds; otherwise the refusal, naming the line.
QString CheckBounds(QStringView text, int maxDepth = kMaxElementDepth);

enum class Content { WellFormed, NotWellFormed, OutOfBounds };

// The one way a document of the program reaches the DOM. Out of bounds, or in
// markup the bounds cannot be taken of, `message` is the whole refusal and the
// DOM is not asked; not well-formed, they are the parser's message and place.
// A device is read for at most kMaxDocumentBytes + 1 bytes.
Content SetContent(QDomDocument* doc, const QByteArray& data, QString* message = nullptr, int* line = nullptr,
                   int* column = nullptr);
Content SetContent(QDomDocument* doc, const QString& text, QString* message = nullptr, int* line = nullptr,
                   int* column = nullptr);
Content SetContent(QDomDocument* doc, QIODevice* device, QString* message = nullptr, int* line = nullptr,
                   int* column = nullptr);

// The text of the size refusal, for callers that check the size themselves.
QString TooLargeText(qsizetype limit = kMaxDocumentBytes);

} // namespace vso::xml
