#pragma once
// Table entries of the host hardware model beyond the stock ones: numeric values
// that report a text their field cannot hold, and one-child lists whose child
// always exists.
//
// A numeric value reads as the stock codecs give it (0 for a text that is no
// number of the field's type, the low bits for an enumeration or a 16-bit tag),
// and the read then records
//   "Warning in class 'C': tag 'P' value 'T' does not fit, read as V"
// so that a cut or lost value is never silent. The writer is the stock one.
#include "ModelNode.h"

#include <limits>

namespace vso::hw {

// Codecs: static QString toText(T) and static T fromText(const QString&, bool* fits).
template <class T>
struct FitCodec;

template <>
struct FitCodec<quint32> {
    static QString toText(quint32 value) { return QString::number(value); }
    static quint32 fromText(const QString& text, bool* fits) { return text.toUInt(fits, 10); }
};

template <>
struct FitCodec<qint32> {
    static QString toText(qint32 value) { return QString::number(value); }
    static qint32 fromText(const QString& text, bool* fits) { return text.toInt(fits, 10); }
};

template <>
struct FitCodec<qint64> {
    static QString toText(qint64 value) { return QString::number(value); }
    static qint64 fromText(const QString& text, bool* fits) { return text.toLongLong(fits, 10); }
};

// Read as unsigned 32-bit, the low 16 bits kept.
template <>
struct FitCodec<quint16> {
    static QString toText(quint16 value) { return QString::number(value); }
    static quint16 fromText(const QString& text, bool* fits)
    {
        const quint32 value = text.toUInt(fits, 10);
        *fits = *fits && value <= 0xFFFFu;
        return static_cast<quint16>(value & 0xFFFFu);
    }
};

// A signed 32-bit enumeration code: read as 64-bit, the low 32 bits kept.
struct FitEnum32 {
    static QString toText(qint32 value) { return QString::number(value); }
    static qint32 fromText(const QString& text, bool* fits)
    {
        const qint64 value = text.toLongLong(fits, 10);
        *fits = *fits && value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max();
        return static_cast<qint32>(value);
    }
};

// An unsigned 32-bit state code that travels as a signed decimal; the unsigned
// spelling of a code reads too.
struct FitSignedState {
    static QString toText(quint32 value) { return QString::number(static_cast<qint32>(value)); }
    static quint32 fromText(const QString& text, bool* fits)
    {
        const qint64 value = text.toLongLong(fits, 10);
        *fits = *fits && value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<quint32>::max();
        return static_cast<quint32>(value);
    }
};

// "Warning in class 'C': tag 'P'" + " value 'T' does not fit, read as V".
QString FitWarning(const QString& classAndTag, const QString& text, const QString& stored);

template <class C, class T, class Cd, class R, class A>
class FitValueProperty final : public model::Property {
public:
    using Getter = R (C::*)() const;
    using Setter = void (C::*)(A);

    FitValueProperty(const char* element, Getter getter, Setter setter) : m_getter(getter), m_setter(setter)
    {
        name = QString::fromLatin1(element);
        attribute = name;
    }

    void setDefaultValue(T value) { m_default = value; }

    void setDefault(CBaseNode& node) const override { (static_cast<C&>(node).*m_setter)(m_default); }
    void store(CBaseNode& node, const QString& text) const override
    {
        bool fits = false;
        const T value = Cd::fromText(text, &fits);
        (static_cast<C&>(node).*m_setter)(value);
        if (!fits)
            node.m_lstWarnings.append(FitWarning(classAndTag(), text, Cd::toText(value)));
    }
    void write(const CBaseNode& node, QDomDocument& doc, QDomElement& parent) const override
    {
        if (writing == model::Write::Never)
            return;
        model::AppendValueElement(doc, parent, name, Cd::toText((static_cast<const C&>(node).*m_getter)()), form);
    }

private:
    // The table has made the absent warning by the time anything is read; its
    // head names the class and the tag.
    QString classAndTag() const
    {
        static const QLatin1String kAbsent(" is absent");
        return absentWarning.endsWith(kAbsent) ? absentWarning.chopped(kAbsent.size()) : absentWarning;
    }

    Getter m_getter;
    Setter m_setter;
    T m_default{};
};

template <class C>
struct Fields {
    template <class Cd = void, class R, class B1, class A, class B2>
    static auto value(const char* element, R (B1::*getter)() const, void (B2::*setter)(A))
    {
        using T = std::remove_cvref_t<R>;
        using UsedCodec = std::conditional_t<std::is_void_v<Cd>, FitCodec<T>, Cd>;
        using P = FitValueProperty<C, T, UsedCodec, R, A>;
        return model::Entry<P>(std::make_unique<P>(element, static_cast<R (C::*)() const>(getter),
                                                   static_cast<void (C::*)(A)>(setter)));
    }
};

// The child of a one-child list, given back as a default child when the list was emptied by hand.
template <class X>
X& HeldChild(QList<X*>& list)
{
    if (list.isEmpty() || list.first() == nullptr)
        model::ReplaceChild(list, new X);
    return *list.first();
}

} // namespace vso::hw

// A numeric table entry, inside VSO_MODEL_TABLE.
#define VSO_HW_NUMBER(Name) ::vso::hw::Fields<Self>::value(#Name, &Self::get##Name, &Self::set##Name)
#define VSO_HW_NUMBER_AS(CodecType, Name) \
    ::vso::hw::Fields<Self>::value<CodecType>(#Name, &Self::get##Name, &Self::set##Name)

// A one-child list: getName gives the child; setName replaces it and takes
// ownership of its argument. Null keeps the child held: the reader and the
// device-list pointers of the root rely on the child being there.
#define VSO_HW_CHILD(Type, Name)                                                                                \
public:                                                                                                         \
    QList<Type*> m_lst##Name;                                                                                   \
    Type* get##Name() const { return m_lst##Name.isEmpty() ? nullptr : m_lst##Name.first(); }                   \
    void set##Name(Type* child)                                                                                 \
    {                                                                                                           \
        if (child != nullptr)                                                                                   \
            ::vso::model::ReplaceChild(m_lst##Name, child);                                                     \
    }
