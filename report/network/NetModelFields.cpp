/*
 * Decides which number texts a field of the network configuration accepts and writes addresses in
 * one fixed spelling. RangeCodec::fits reaches FitsRange, which turns to IsDecimal only when the
 * 64-bit conversion fails, to tell an oversized number from a text that is no number.
 */
#include "NetModelFields.h"

#include <cstdio>

namespace vso::net {

bool IsDecimal(const QString& text)
{
    const QString t = text.trimmed();
    qsizetype at = 0;
    if (at < t.size() && (t[at] == QLatin1Char('+') || t[at] == QLatin1Char('-')))
        ++at;
    // An empty text or a lone sign has no digit and is no number.
    if (at == t.size())
        return false;
    for (; at < t.size(); ++at) {
        if (t[at] < QLatin1Char('0') || t[at] > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool FitsRange(const QString& text, qint64 lo, qint64 hi)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (ok)
        return value >= lo && value <= hi;
    // Digits beyond 64 bits are still a number, just not one of the field's.
    return !IsDecimal(text);
}

QString Address::toText(const QHostAddress& value)
{
    if (value.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v = value.toIPv4Address();
        char text[16];
        const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                                    v & 0xFF);
        return QString::fromLatin1(text, n);
    }
    if (value.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR a = value.toIPv6Address();
        QStringList groups;
        // Two bytes make one group, high byte first, without leading zeros: 0x0D, 0xB8 gives DB8.
        for (int i = 0; i < 16; i += 2)
            groups << QString::number((static_cast<unsigned>(a[i]) << 8) | a[i + 1], 16).toUpper();
        return groups.join(QLatin1Char(':'));
    }
    return QString();
}

QHostAddress Loopback()
{
    return QHostAddress(QStringLiteral("127.0.0.1"));
}

} // namespace vso::net
