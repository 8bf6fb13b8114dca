#pragma once
// Value forms of the network configuration file beyond the stock codecs:
// addresses, and numbers that refuse a decimal wider than their field (a VLAN
// tag of 65536 is no tag, not tag 0): the reader then gives the field its default
// and keeps the refusal as a warning. A text that is no number still reads as 0.
#include "ModelNode.h"

#include <QHostAddress>

#include <limits>

namespace vso::net {

// True for an optionally signed run of decimal digits (surrounding blanks allowed).
bool IsDecimal(const QString& text);

// The number a decimal text stands for fits [lo, hi]; texts that are no number fit
// (they read as 0).
bool FitsRange(const QString& text, qint64 lo, qint64 hi);

template <class T>
struct RangeCodec {
    static QString toText(T value) { return QString::number(value); }
    static T fromText(const QString& text)
    {
        if constexpr (std::is_signed_v<T>) {
            bool ok = false;
            const qint64 value = text.toLongLong(&ok, 10);
            return ok ? static_cast<T>(value) : T(0);
        } else {
            bool ok = false;
            const quint64 value = text.toULongLong(&ok, 10);
            return ok ? static_cast<T>(value) : T(0);
        }
    }
    static bool fits(const QString& text)
    {
        return FitsRange(text, static_cast<qint64>(std::numeric_limits<T>::min()),
                         static_cast<qint64>(std::numeric_limits<T>::max()));
    }
};

using U32 = RangeCodec<quint32>;
using U16 = RangeCodec<quint16>;
using I32 = RangeCodec<qint32>;

// A decimal integer, any value other than 0 true; a text that is no number false.
struct Flag {
    static QString toText(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }
    static bool fromText(const QString& text) { return text.toLongLong(nullptr, 10) != 0; }
};

// IPv4 dotted decimal, IPv6 as eight upper-case groups without shortening, empty
// for a value that is no address; any text that is no address reads as one.
struct Address {
    static QString toText(const QHostAddress& value);
    static QHostAddress fromText(const QString& text) { return QHostAddress(text); }
};

// The stock default of every address field.
QHostAddress Loopback();

} // namespace vso::net

#define VSO_NET_FIELD(CodecType, Name) F::value<CodecType>(#Name, &Self::get##Name, &Self::set##Name)
#define VSO_NET_REPEATED(CodecType, Name) F::repeated<CodecType>(#Name, &Self::m_lst##Name)
