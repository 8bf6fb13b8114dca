#pragma once
// Base of every XML model class: the state of the last read and write, the
// document level (XML text in and out, file load, file save with an optional
// safe save through a temporary file and a rename) and the error and warning
// texts. Model classes themselves are declared with the machinery in ModelNode.h.
#include "VsoResult.h"

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

class QFile;
class QIODevice;

namespace vso::model {
class XmlText;
}

class CBaseNode {
public:
    CBaseNode();
    virtual QDomElement toXmlElement(QDomDocument* doc) const;
    virtual int fromXmlElement(QDomElement* element, const QString& tag);
    virtual void setDefaults();
    // Hook at the end of initLists where a class adds default children of its own to open lists.
    virtual void initExtraLists();
    virtual void initLists();
    virtual void clearLists();
    // Before a read: open lists lose their items (the generated classes fill this in).
    virtual void clearBeforeRead() {}
    virtual int loadFromFile(const QString& fileName);
    // The flag has no effect; callers pass true.
    virtual int loadFromFile(QFile* file, bool flag = true);
    virtual int saveToFile();
    // The flags have no effect; callers pass true.
    virtual int saveToFile(const QString& fileName, bool flag1 = true, bool flag2 = true);
    virtual int saveToFile(QFile* file, bool flag1 = true, bool flag2 = true);
    // clearLists, initLists, setDefaults: back to the default-constructed state.
    virtual void reset();
    virtual ~CBaseNode();
    // Value kinds: 1 attribute `attrName` of the child, 3 CDATA section, 4 text node.
    virtual void writeChildValue(QDomDocument* doc, QDomElement* parent, const QString& tag, const QString& value,
                                 int kind, const QString& attrName) const;
    virtual bool readChildValue(QDomElement* parent, const QString& tag, QString* value, int kind,
                                const QString& attrName) const;
    // Appends the element's text straight to `out`, the same text the DOM's save gives
    // for toXmlElement; false when the class cannot (toString then goes through the DOM).
    virtual bool writeXmlText(vso::model::XmlText& out) const;

    // Indented XML text (3 spaces); with the header: the XML declaration and schemaVersion="1.0".
    QString toString(bool withHeader) const;
    int fromString(const QString& text, QString* errorMessage = nullptr, int* errorLine = nullptr,
                   int* errorColumn = nullptr);
    int fromString(const QString& text, const QString& tag, QString* errorMessage, int* errorLine,
                   int* errorColumn);

    bool setSafeSave();
    QString getErrorMessage() const;
    QStringList getWarnings() const;
    QString getFileName() const;
    void Trace() const;

    QDomDocument buildDocument(bool withHeader) const;
    int parseDocument(const QString& text, const QString& tag, QIODevice* device, QString* errorMessage,
                      int* errorLine, int* errorColumn);

    // Deletes each distinct non-null pointer once (a list may hold one object twice) and leaves the list empty.
    template <class T>
    static void clearList(QList<T*>& list);
    // Appends default-constructed items until the list holds `count`; items already there stay.
    template <class T>
    static void fillList(int count, QList<T*>& list);

    // Readable by the users of the object; written by the reader, load and save.
    VSO_RESULT m_iLoadResult;
    QString m_qsParseErrorText;
    int m_iParseErrorLine;
    int m_iParseErrorColumn;
    VSO_RESULT m_iParseResult;
    QString m_qsFileName;
    QString m_qsErrorMessage;
    QStringList m_lstWarnings;
    QString m_qsReadTagName;
    // Tag the last read expected; when set, the writer uses it instead of the class's own tag.
    QString m_qsTagName;
    bool m_bSafeSave;

protected:
    // Size of the text last read or written, so that the next text is made in one buffer.
    mutable qsizetype m_textSizeHint = 0;

    // Copy through XML text, read under the tag the source writes itself with, so the
    // copy carries the source's values and tag. 0 or the read's result (text in m_qsErrorMessage).
    int copyThroughText(const CBaseNode& other);

private:
    // `bounded`: the text comes from outside and keeps the bounds before the DOM;
    // a copy's text is the model's own, as deep as its structure (partition chains).
    int parseDocument(const QString& text, const QString& tag, QIODevice* device, QString* errorMessage,
                      int* errorLine, int* errorColumn, bool bounded);
};

// The free-space query that the save consults after a failed resize. Tests
// replace it; null restores the host's. Returns the query in force before.
namespace vso::model {
using FreeSpaceQuery = qint64 (*)(const QString& path);
FreeSpaceQuery SetFreeSpaceQuery(FreeSpaceQuery query);

// Removes the temporaries "<file>.tmp.{uuid}" that safe saves of `fileName` left
// when they were killed before their rename: a save holds its temporary's lock
// until the rename, so one whose lock is free has no living writer. Each removal
// is logged. The safe save runs it first; readers of a safely saved file may too.
void RemoveDeadSaveTemporaries(const QString& fileName);
} // namespace vso::model

template <class T>
void CBaseNode::clearList(QList<T*>& list)
{
    // Taken out first so that a destructor never sees a half-cleared list.
    QList<T*> items;
    items.swap(list);
    if (items.size() <= 8) {
        for (qsizetype i = 0; i < items.size(); ++i) {
            T* item = items[i];
            if (item != nullptr && std::find(items.begin(), items.begin() + i, item) == items.begin() + i)
                delete item;
        }
        return;
    }
    // Sorted, each object shows once however often the list held it.
    std::vector<T*> distinct(items.begin(), items.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (T* item : distinct)
        delete item;
}

template <class T>
void CBaseNode::fillList(int count, QList<T*>& list)
{
    while (list.size() < count)
        list.append(new T);
}
