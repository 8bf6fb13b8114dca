#pragma once
// An ordered list of command-line words with key and value lookups.
// Index 0 is the program path exactly as it was passed.
#include <QString>
#include <QStringList>

class CCommandLine {
public:
    CCommandLine(int argc, char** argv);
    // Splits a line of text at runs of white space; quotes have no meaning.
    explicit CCommandLine(const QString& text);
    CCommandLine(const CCommandLine& other) = default;

    // The word after the last occurrence of `key`; empty when the key is absent,
    // only the program path, the last word, or followed by a word beginning with "-".
    QString getValue(const QString& key) const;
    bool hasKey(const QString& key) const;

    const QStringList& items() const { return m_lstItems; }

private:
    QStringList m_lstItems;
};
