#pragma once
// A small INI reader and writer: "[section]" headers and "key = value" lines,
// sections and keys kept in order of first appearance, keys compared exactly.
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <vector>

class QTextStream;

using IniValue = QPair<QString, QString>;

class CIniSection {
public:
    explicit CIniSection(const QString& name = QString()) : m_name(name) {}

    const QString& name() const { return m_name; }
    const QList<IniValue>& values() const { return m_values; }

    IniValue* find(const QString& key);
    const IniValue* find(const QString& key) const;
    // Replaces the value of an existing key (it keeps its place) or appends the pair.
    void set(const QString& key, const QString& value);
    // Removes the first pair with that key.
    void remove(const QString& key);
    void write(QTextStream& stream) const;

private:
    QString m_name;
    QList<IniValue> m_values;
};

class CIniFile {
public:
    // Files above this size are not read.
    static constexpr qint64 kMaxFileSize = 16384;

    explicit CIniFile(const QString& path = QString());

    // An empty path means the one last named. False when there is no path, the file
    // does not open, is too long, or its first line is neither a header nor a value.
    bool load(const QString& path = QString());
    bool save(const QString& path = QString());

    int sectionCount() const { return static_cast<int>(m_sections.size()); }
    CIniSection* section(int position);
    CIniSection* findSection(const QString& name);
    // The section, or an empty one when it is absent.
    const CIniSection& getSection(const QString& name);
    CIniSection* getOrCreateSection(const QString& name);

    const IniValue* findValue(const QString& section, const QString& key);
    QString getString(const QString& section, const QString& key, const QString& byDefault);
    int getInt(const QString& section, const QString& key, int base, int byDefault);
    void setString(const QString& section, const QString& key, const QString& value);
    // "%d" in base 10, "0x%08x" in any other base.
    void setInt(const QString& section, const QString& key, int value, int base);
    void removeKey(const QString& section, const QString& key);

private:
    QString m_path;
    std::vector<std::unique_ptr<CIniSection>> m_sections;
    CIniSection m_empty;
    CIniSection* m_current = nullptr;
};
