#pragma once
// Bounds an XML text must keep before it reaches the DOM: QDomDocument's cost
// grows faster than the nesting depth, so a hostile file of a few megabytes
// could hold the program for minutes. One linear pass finds the depth.
#include <QByteArray>
#include <QString>

namespace vso::xml {

inline constexpr qsizetype kMaxDocumentBytes = 16 * 1024 * 1024;
inline constexpr int kMaxElementDepth = 64;

// Empty when `data` (UTF-8, or UTF-16 with its byte-order mark) holds no element
// nested deeper than `maxDepth`; otherwise the error text, naming the line.
// Comments, CDATA sections, processing instructions, the document type and quoted
// attribute values are skipped; the well-formedness itself is the parser's job.
QString CheckDepth(const QByteArray& data, int maxDepth = kMaxElementDepth);
QString CheckDepth(const QString& text, int maxDepth = kMaxElementDepth);

// The texts of the two refusals, for callers that check the size themselves.
QString TooLargeText(qsizetype limit = kMaxDocumentBytes);

} // namespace vso::xml
