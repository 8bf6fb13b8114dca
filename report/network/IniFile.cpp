/*
 * Holds an ini file in memory as sections of key and value pairs, in file order, and writes them
 * back on request. Lookups match the section name and then the key exactly, case included. Setters
 * create what is missing, getters do not, and edits reach the disk only through save. Lines that
 * load does not recognise are not kept, so saving drops them.
 */
#include "IniFile.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>
#include <QtGlobal>

// The result points into m_values, so do not hold it across a set or remove.
IniValue* CIniSection::find(const QString& key)
{
    for (IniValue& pair : m_values) {
        if (pair.first == key)
            return &pair;
    }
    return nullptr;
}

const IniValue* CIniSection::find(const QString& key) const
{
    return const_cast<CIniSection*>(this)->find(key);
}

// An existing key keeps its place, so when a file repeats a key within a section, the last value
// wins at the first position.
void CIniSection::set(const QString& key, const QString& value)
{
    if (IniValue* pair = find(key))
        pair->second = value;
    else
        m_values.append(IniValue(key, value));
}

void CIniSection::remove(const QString& key)
{
    for (qsizetype i = 0; i < m_values.size(); ++i) {
        if (m_values[i].first == key) {
            // Stopping here is enough, as set keeps keys unique.
            m_values.removeAt(i);
            return;
        }
    }
}

// The blank after the equals sign lets an empty value load again, because the value pattern needs
// at least one character there.
void CIniSection::write(QTextStream& stream) const
{
    for (const IniValue& pair : m_values)
        stream << pair.first << " = " << pair.second << Qt::endl;
}

CIniFile::CIniFile(const QString& path) : m_path(path)
{
    if (!m_path.isEmpty())
        load();
}

// A given path is remembered even when loading then fails, and a later save without a path uses
// it.
bool CIniFile::load(const QString& path)
{
    if (!path.isEmpty())
        m_path = path;
    if (m_path.isEmpty())
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > kMaxFileSize)
        return false;

    // Unanchored, so it only tells what kind of line this is; key and value are then cut at the
    // first equals sign. Path = /a_b keeps its whole value although the match ends at /a.
    static const QRegularExpression valueLine(QStringLiteral("([a-zA-Z0-9 :]+)=([a-zA-Z0-9 /\\-]+)"));
    // Braces, letters, digits, backslash, underscore, hyphen and blank between brackets.
    static const QRegularExpression headerLine(QStringLiteral("(\\[)([}{a-zA-Z0-9\\\\_\\- ]+)(\\])"));

    // Cleared only once the file is open and within the size limit, so earlier failures keep the
    // old sections. m_current points into them and must go too.
    m_sections.clear();
    m_current = nullptr;
    bool first = true;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(4096));
        if (valueLine.match(line).hasMatch()) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            // A value before the first header has no section to go into.
            if (m_current != nullptr)
                m_current->set(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
        } else if (const QRegularExpressionMatch header = headerLine.match(line); header.hasMatch()) {
            // A repeated header continues the section already there.
            m_current = getOrCreateSection(header.captured(2).trimmed());
        } else {
            qWarning("Unknown config line: %s", line.toUtf8().constData());
            // An unknown first line, even a blank one, rejects the file; later ones are only
            // skipped.
            if (first)
                return false;
        }
        first = false;
    }
    return true;
}

bool CIniFile::save(const QString& path)
{
    if (!path.isEmpty())
        m_path = path;
    if (m_path.isEmpty())
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    for (const auto& section : m_sections) {
        stream << "[" << section->name() << "]" << Qt::endl;
        section->write(stream);
    }
    // The stream buffers its text, so write errors show in its status only after this flush.
    stream.flush();
    return file.flush() && stream.status() == QTextStream::Ok;
}

CIniSection* CIniFile::section(int position)
{
    if (position < 0 || position >= sectionCount())
        return nullptr;
    return m_sections[static_cast<size_t>(position)].get();
}

CIniSection* CIniFile::findSection(const QString& name)
{
    for (const auto& section : m_sections) {
        if (section->name() == name)
            return section.get();
    }
    return nullptr;
}

// An absent section yields the shared m_empty and is not created.
const CIniSection& CIniFile::getSection(const QString& name)
{
    const CIniSection* section = findSection(name);
    return section != nullptr ? *section : m_empty;
}

CIniSection* CIniFile::getOrCreateSection(const QString& name)
{
    if (CIniSection* section = findSection(name))
        return section;
    // Sections are held by pointer, so m_current and pointers given out survive growth of the
    // list.
    m_sections.push_back(std::make_unique<CIniSection>(name));
    return m_sections.back().get();
}

const IniValue* CIniFile::findValue(const QString& section, const QString& key)
{
    const CIniSection* s = findSection(section);
    return s != nullptr ? s->find(key) : nullptr;
}

QString CIniFile::getString(const QString& section, const QString& key, const QString& byDefault)
{
    const IniValue* pair = findValue(section, key);
    return pair != nullptr ? pair->second : byDefault;
}

// byDefault covers only a missing key; text that does not parse in the given base gives 0.
int CIniFile::getInt(const QString& section, const QString& key, int base, int byDefault)
{
    const IniValue* pair = findValue(section, key);
    return pair != nullptr ? pair->second.toInt(nullptr, base) : byDefault;
}

void CIniFile::setString(const QString& section, const QString& key, const QString& value)
{
    getOrCreateSection(section)->set(key, value);
}

// Any base other than 10 writes eight hex digits: 26 becomes 0x0000001a, to be read back with base
// 16.
void CIniFile::setInt(const QString& section, const QString& key, int value, int base)
{
    setString(section, key, base == 10 ? QString::asprintf("%d", value) : QString::asprintf("0x%08x", value));
}

// A section left without keys stays, and save still writes its header.
void CIniFile::removeKey(const QString& section, const QString& key)
{
    if (CIniSection* s = findSection(section))
        s->remove(key);
}
