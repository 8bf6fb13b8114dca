#pragma once
// 128-bit identifier stored in RFC 4122 byte order (leading fields big-endian),
// with the braced lower-case text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
// A failed parse gives the null identifier (16 zero bytes); there is no validity flag.
#include <QString>

#include <cstdint>

class QDataStream;

// A GUID as the platform's identifier interfaces hand it over: the first three
// fields are native integers, the last eight bytes are kept as they are.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

typedef uint8_t Uuid_t[16];

// The fields of an identifier, unpacked into native integers.
struct UuidFields {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};

class Uuid {
public:
    Uuid();
    Uuid(const QString& text);
    Uuid(const char* text);
    Uuid(quint32 timeLow, quint16 timeMid, quint16 timeHiAndVersion, quint8 b0, quint8 b1, quint8 b2, quint8 b3,
         quint8 b4, quint8 b5, quint8 b6, quint8 b7);
    explicit Uuid(const GUID& guid);

    // A random RFC 4122 version 4 identifier; the null identifier when the system has no random bytes.
    static Uuid createUuid();
    static Uuid fromRawBytes(const Uuid_t& bytes);

    QString toString() const;
    QString toStringWithBraces() const;
    bool isNull() const;
    GUID toGUID() const;
    void toRawBytes(Uuid_t& bytes) const;

    // False (and `bytes` untouched) when the text parses to the null identifier.
    static bool parseToRawBytes(const QString& text, Uuid_t& bytes);
    // Unlike the constructors, also demands the braces.
    static bool isUuid(const QString& text);

    static int compare(const Uuid& a, const Uuid& b);
    bool operator==(const Uuid& other) const { return compare(*this, other) == 0; }
    bool operator!=(const Uuid& other) const { return compare(*this, other) != 0; }
    bool operator<(const Uuid& other) const { return compare(*this, other) < 0; }
    bool operator>(const Uuid& other) const { return compare(*this, other) > 0; }

private:
    void parse(const char* text, size_t length);
    UuidFields fields() const;

    Uuid_t m_uuid;

    friend QDataStream& operator<<(QDataStream& stream, const Uuid& uuid);
    friend QDataStream& operator>>(QDataStream& stream, Uuid& uuid);
};

QDataStream& operator<<(QDataStream& stream, const Uuid& uuid);
QDataStream& operator>>(QDataStream& stream, Uuid& uuid);
