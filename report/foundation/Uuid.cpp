/*
 * Implements a 16-byte identifier and its conversions to and from text, GUID, raw bytes and a
 * QDataStream. Every route in ends in the single array m_uuid, whose leading fields are big-endian
 * whatever the host's byte order; PutBigEndian and GetBigEndian do the translation. Formatting and
 * comparison first unpack the array through fields(). Text that is rejected leaves the zeroed
 * array from the default constructor, so callers detect failure with isNull().
 */
#include "Uuid.h"

#include "platform/random/Random.h"

#include <QByteArray>
#include <QDataStream>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 38 characters are the 36 of the body plus one on either side: 32 hex digits and 4 dashes make
// the body.
constexpr size_t kTextLength = 38;
constexpr size_t kBodyLength = 36;

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length is tested first, so the loop can index all 36 positions. Dashes must stand exactly at
// 8, 13, 18 and 23, and hex digits of either case everywhere else.
bool IsValidBody(const char* body, size_t length)
{
    if (length != kBodyLength)
        return false;
    for (size_t i = 0; i < kBodyLength; ++i) {
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? body[i] != '-' : !IsHexDigit(body[i]))
            return false;
    }
    return true;
}

// The two digits are copied into their own terminated string because strtoul would otherwise run
// on through the digits that follow.
unsigned HexByte(const char* p)
{
    char pair[3] = {p[0], p[1], '\0'};
    return static_cast<unsigned>(strtoul(pair, nullptr, 16));
}

// Writes from the last byte backwards, taking the low eight bits each time: 0x1234 in 2 bytes
// stores 0x34 at out[1], then 0x12 at out[0]. Higher bits that do not fit are dropped.
void PutBigEndian(uint8_t* out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value & 0xFFu);
        value >>= 8;
    }
}

// Inverse of PutBigEndian: bytes 0x12, 0x34 give 0x12 and then 0x1234. At most 4 bytes fit in the
// result.
uint32_t GetBigEndian(const uint8_t* in, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}

} // namespace

Uuid::Uuid()
{
    memset(m_uuid, 0, sizeof(m_uuid));
}

// Delegating to Uuid() zeroes the array first, which matters because parse() returns without
// writing when it rejects the text.
Uuid::Uuid(const QString& text) : Uuid()
{
    const QByteArray latin1 = text.toLatin1();
    parse(latin1.constData(), static_cast<size_t>(latin1.size()));
}

// A null pointer gives the null identifier, the same as malformed text.
Uuid::Uuid(const char* text) : Uuid()
{
    if (text != nullptr)
        parse(text, strlen(text));
}

// The array is not zeroed beforehand; the 4 + 2 + 2 + 8 bytes written here cover all of it.
Uuid::Uuid(quint32 timeLow, quint16 timeMid, quint16 timeHiAndVersion, quint8 b0, quint8 b1, quint8 b2, quint8 b3,
           quint8 b4, quint8 b5, quint8 b6, quint8 b7)
{
    PutBigEndian(m_uuid, timeLow, 4);
    PutBigEndian(m_uuid + 4, timeMid, 2);
    PutBigEndian(m_uuid + 6, timeHiAndVersion, 2);
    const uint8_t rest[8] = {b0, b1, b2, b3, b4, b5, b6, b7};
    memcpy(m_uuid + 8, rest, sizeof(rest));
}

// Data1 to Data3 are native integers and need reordering, whereas Data4 is already a byte sequence
// and is copied unchanged. toGUID() reverses this exactly.
Uuid::Uuid(const GUID& guid)
{
    PutBigEndian(m_uuid, guid.Data1, 4);
    PutBigEndian(m_uuid + 4, guid.Data2, 2);
    PutBigEndian(m_uuid + 6, guid.Data3, 2);
    memcpy(m_uuid + 8, guid.Data4, sizeof(guid.Data4));
}

// Stores nothing until the whole body has been validated, so m_uuid is either fully replaced or
// left as it was. The offsets 9, 14, 19 and 24 are the group starts just after each dash.
void Uuid::parse(const char* text, size_t length)
{
    // The outer two characters are not examined; only isUuid insists on braces.
    if (length != kTextLength)
        return;
    const char* body = text + 1;
    if (!IsValidBody(body, kBodyLength))
        return;
    // strtoul stops at the '-' that ends each group.
    PutBigEndian(m_uuid, static_cast<uint32_t>(strtoul(body, nullptr, 16)), 4);
    PutBigEndian(m_uuid + 4, static_cast<uint32_t>(strtoul(body + 9, nullptr, 16)), 2);
    PutBigEndian(m_uuid + 6, static_cast<uint32_t>(strtoul(body + 14, nullptr, 16)), 2);
    PutBigEndian(m_uuid + 8, static_cast<uint32_t>(strtoul(body + 19, nullptr, 16)), 2);
    // The last group has 12 digits, too many for one 32-bit value, so it is converted pair by
    // pair: i = 2 reads body[28] and body[29] into m_uuid[12].
    for (int i = 0; i < 6; ++i)
        m_uuid[10 + i] = static_cast<uint8_t>(HexByte(body + 24 + 2 * i));
}

Uuid Uuid::createUuid()
{
    Uuid uuid;
    Uuid_t bytes;
    if (!platform::RandomBytes(bytes, sizeof(bytes)))
        return uuid;
    // RFC 4122 4.4: version 4 in the high nibble of time_hi_and_version (byte 6),
    // variant 10 in the top bits of clock_seq_hi_and_reserved (byte 8).
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0Fu) | 0x40u);
    // Both masks keep the remaining random bits: 0xF7 in byte 6 becomes 0x47, and 0xFF in byte 8
    // becomes 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3Fu) | 0x80u);
    memcpy(uuid.m_uuid, bytes, sizeof(bytes));
    return uuid;
}

// Takes the bytes as they are, with no check of version or variant; an all-zero input gives the
// null identifier.
Uuid Uuid::fromRawBytes(const Uuid_t& bytes)
{
    Uuid uuid;
    memcpy(uuid.m_uuid, bytes, sizeof(uuid.m_uuid));
    return uuid;
}

UuidFields Uuid::fields() const
{
    UuidFields f;
    f.time_low = GetBigEndian(m_uuid, 4);
    f.time_mid = static_cast<uint16_t>(GetBigEndian(m_uuid + 4, 2));
    f.time_hi_and_version = static_cast<uint16_t>(GetBigEndian(m_uuid + 6, 2));
    f.clock_seq_hi_and_reserved = m_uuid[8];
    f.clock_seq_low = m_uuid[9];
    memcpy(f.node, m_uuid + 10, sizeof(f.node));
    return f;
}

QString Uuid::toString() const
{
    const UuidFields f = fields();
    // One byte more than the text, for the NUL that snprintf adds. The zero-padded widths make the
    // output exactly 38 characters for every value, so the length passed to fromLatin1 is fixed.
    char text[kTextLength + 1];
    snprintf(text, sizeof(text),
             "{%08" PRIx32 "-%04" PRIx16 "-%04" PRIx16 "-%02" PRIx8 "%02" PRIx8 "-%02" PRIx8 "%02" PRIx8 "%02" PRIx8
             "%02" PRIx8 "%02" PRIx8 "%02" PRIx8 "}",
             f.time_low, f.time_mid, f.time_hi_and_version, f.clock_seq_hi_and_reserved, f.clock_seq_low, f.node[0],
             f.node[1], f.node[2], f.node[3], f.node[4], f.node[5]);
    return QString::fromLatin1(text, static_cast<int>(kTextLength));
}

QString Uuid::toStringWithBraces() const
{
    return toString();
}

bool Uuid::isNull() const
{
    for (uint8_t b : m_uuid) {
        if (b != 0)
            return false;
    }
    return true;
}

GUID Uuid::toGUID() const
{
    GUID guid;
    guid.Data1 = GetBigEndian(m_uuid, 4);
    guid.Data2 = static_cast<uint16_t>(GetBigEndian(m_uuid + 4, 2));
    guid.Data3 = static_cast<uint16_t>(GetBigEndian(m_uuid + 6, 2));
    memcpy(guid.Data4, m_uuid + 8, sizeof(guid.Data4));
    return guid;
}

void Uuid::toRawBytes(Uuid_t& bytes) const
{
    memcpy(bytes, m_uuid, sizeof(m_uuid));
}

bool Uuid::parseToRawBytes(const QString& text, Uuid_t& bytes)
{
    const Uuid uuid(text);
    // Well-formed text consisting only of zeros is refused too, since it cannot be told apart from
    // a failed parse.
    if (uuid.isNull())
        return false;
    uuid.toRawBytes(bytes);
    return true;
}

bool Uuid::isUuid(const QString& text)
{
    // The size check comes first and guarantees that the 36 characters after the opening brace
    // exist.
    if (text.size() != static_cast<int>(kTextLength) || !text.startsWith(QLatin1Char('{')) ||
        !text.endsWith(QLatin1Char('}')))
        return false;
    const QByteArray latin1 = text.toLatin1();
    return IsValidBody(latin1.constData() + 1, kBodyLength);
}

// Orders by the fields as unsigned numbers, from time_low down to the node bytes. Only the sign of
// the result has meaning, because the final memcmp may return values other than -1, 0 and 1. All
// the comparison operators in the class rest on this.
int Uuid::compare(const Uuid& a, const Uuid& b)
{
    const UuidFields fa = a.fields();
    const UuidFields fb = b.fields();
    if (fa.time_low != fb.time_low)
        return fa.time_low < fb.time_low ? -1 : 1;
    if (fa.time_mid != fb.time_mid)
        return fa.time_mid < fb.time_mid ? -1 : 1;
    if (fa.time_hi_and_version != fb.time_hi_and_version)
        return fa.time_hi_and_version < fb.time_hi_and_version ? -1 : 1;
    // Joins the two bytes into one number, high byte first: 0x80 and 0x01 compare as 0x8001.
    const uint16_t seqA = static_cast<uint16_t>((fa.clock_seq_hi_and_reserved << 8) | fa.clock_seq_low);
    const uint16_t seqB = static_cast<uint16_t>((fb.clock_seq_hi_and_reserved << 8) | fb.clock_seq_low);
    if (seqA != seqB)
        return seqA < seqB ? -1 : 1;
    return memcmp(fa.node, fb.node, sizeof(fa.node));
}

QDataStream& operator<<(QDataStream& stream, const Uuid& uuid)
{
    // Raw data goes out without a length prefix and unaffected by the stream's byte order, so the
    // reader must expect exactly 16 bytes.
    stream.writeRawData(reinterpret_cast<const char*>(uuid.m_uuid), static_cast<int>(sizeof(uuid.m_uuid)));
    return stream;
}

QDataStream& operator>>(QDataStream& stream, Uuid& uuid)
{
    Uuid_t bytes;
    // A short read must not leave half an identifier behind.
    if (stream.readRawData(reinterpret_cast<char*>(bytes), static_cast<int>(sizeof(bytes))) ==
        static_cast<int>(sizeof(bytes)))
        uuid = Uuid::fromRawBytes(bytes);
    else
        uuid = Uuid();
    return stream;
}
