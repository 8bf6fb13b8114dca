/*
 * Builds the word list from argv or split text and looks keys up from the end, so a repeated
 * option's last occurrence wins.
 */
#include "CCommandLine.h"

#include <QRegularExpression>

CCommandLine::CCommandLine(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        m_lstItems.append(QString::fromUtf8(argv[i]));
}

CCommandLine::CCommandLine(const QString& text)
{
    static const QRegularExpression ws(QStringLiteral("\\s+"));
    m_lstItems = text.split(ws, Qt::SkipEmptyParts);
}

QString CCommandLine::getValue(const QString& key) const
{
    const qsizetype i = m_lstItems.lastIndexOf(key);
    // Absent (-1) and the program path (0) both fail here.
    if (i <= 0 || i == m_lstItems.size() - 1)
        return QString();
    const QString& v = m_lstItems.at(i + 1);
    return v.startsWith(QLatin1Char('-')) ? QString() : v;
}

bool CCommandLine::hasKey(const QString& key) const { return m_lstItems.lastIndexOf(key) > 0; }
