/*
 * Loads XML fixtures, cuts elements out of them and builds the messages that a test expects in
 * return. A test typically reads a fixture, removes some children and compares the resulting log
 * texts. The printers at the end make gtest show Qt strings as readable text when a comparison
 * fails.
 */
#pragma once
// Fixture texts and element surgery shared by the VM device tests.
#include <QDomDocument>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

namespace vmtest {

inline QString DataPath(const QString& name)
{
    return QStringLiteral(VSO_SOURCE_DIR "/tests/report/vmconfig/data/") + name;
}

// A file that cannot be opened fails the test but does not stop it; the caller goes on with an
// empty string.
inline QString ReadData(const QString& name)
{
    QFile file(DataPath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << file.fileName().toStdString();
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

// The element text with every direct child of the root named in `tags` removed.
inline QString WithoutChildren(const QString& text, const QStringList& tags)
{
    QDomDocument doc;
    if (!doc.setContent(text)) {
        ADD_FAILURE() << "fixture is not XML";
        return QString();
    }
    QDomElement root = doc.documentElement();
    for (QDomElement child = root.firstChildElement(); !child.isNull();) {
        // Fetched before the removal, because a removed element no longer has siblings to continue
        // from.
        const QDomElement next = child.nextSiblingElement();
        if (tags.contains(child.tagName()))
            root.removeChild(child);
        child = next;
    }
    return doc.toString(3);
}

inline QString MinOccursError(const QString& className, const QString& tag)
{
    return QStringLiteral("Error in class '%1': tag '%2' does not satisfy 'minOccurs = 1' condition")
        .arg(className, tag);
}

inline QString AbsentWarning(const QString& className, const QString& tag)
{
    return QStringLiteral("Warning in class '%1': tag '%2' is absent").arg(className, tag);
}

} // namespace vmtest

// gtest finds PrintTo by the namespace of its argument, so these overloads must sit in Qt's, which
// may not be the global one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '[';
    for (const QString& item : list)
        *out << '"' << item.toStdString() << "\" ";
    *out << ']';
}
QT_END_NAMESPACE

inline std::ostream& operator<<(std::ostream& out, const QString& text)
{
    PrintTo(text, &out);
    return out;
}

inline std::ostream& operator<<(std::ostream& out, const QStringList& list)
{
    PrintTo(list, &out);
    return out;
}
