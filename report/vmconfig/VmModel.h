#pragma once
// What the VM device classes add to the model machinery: the number codecs of
// their elements, text lists whose setter signals, and the class frame whose
// copy is checked against its source.
#include "ModelNode.h"

#include <QList>
#include <QString>

namespace vso::vm {

// Unsigned 32-bit values travel as unsigned decimals. The negative spelling an
// older writer used for values of 2^31 and above reads back as the same bits.
struct U32 {
    static QString toText(uint value) { return QString::number(value); }
    static uint fromText(const QString& text)
    {
        bool ok = false;
        const uint value = text.toUInt(&ok, 10);
        if (ok)
            return value;
        const int negative = text.toInt(&ok, 10);
        return ok ? static_cast<uint>(negative) : 0u;
    }
};

// Unsigned 64-bit sizes, the same way.
struct U64 {
    static QString toText(ulong value) { return QString::number(value); }
    static ulong fromText(const QString& text)
    {
        bool ok = false;
        const qulonglong value = text.toULongLong(&ok, 10);
        if (ok)
            return static_cast<ulong>(value);
        const qlonglong negative = text.toLongLong(&ok, 10);
        return ok ? static_cast<ulong>(negative) : 0ul;
    }
};
static_assert(sizeof(ulong) == 8, "sizes are 64-bit");

// A list of texts written as one element per entry. setDefaults empties it
// through the setter (so it signals); the reader appends each entry directly.
template <class C>
class SignalListProperty final : public model::Property {
public:
    using Member = QList<QString> C::*;
    using Setter = void (C::*)(const QList<QString>&);

    SignalListProperty(const char* element, Member member, Setter setter) : m_member(member), m_setter(setter)
    {
        kind = Repeated;
        name = QString::fromLatin1(element);
    }

    void setDefault(CBaseNode& node) const override { (static_cast<C&>(node).*m_setter)(QList<QString>()); }
    void store(CBaseNode& node, const QString& text) const override { (static_cast<C&>(node).*m_member).append(text); }
    void write(const CBaseNode& node, QDomDocument& doc, QDomElement& parent) const override
    {
        for (const QString& item : static_cast<const C&>(node).*m_member)
            model::AppendValueElement(doc, parent, name, item, form);
    }

private:
    Member m_member;
    Setter m_setter;
};

template <class C, class B>
auto SignalList(const char* element, QList<QString> B::*member, void (B::*setter)(const QList<QString>&))
{
    using P = SignalListProperty<C>;
    return model::Entry<P>(std::make_unique<P>(element, static_cast<QList<QString> C::*>(member),
                                               static_cast<void (C::*)(const QList<QString>&)>(setter)));
}

} // namespace vso::vm

// A signalling list of texts: getName/setName on the public member Member;
// declare signalNameChanged(QList<QString>, QString object_id = QString()) and
// slotChangeName(QList<QString>) yourself.
#define VSO_SIGNAL_LIST(Name, Member)                                                                           \
public:                                                                                                         \
    QList<QString> get##Name() const { return Member; }                                                         \
    void set##Name(const QList<QString>& value)                                                                 \
    {                                                                                                           \
        if (this->hasReceivers() && value != Member)                                                            \
            Q_EMIT signal##Name##Changed(value, this->getObjectId());                                           \
        Member = value;                                                                                         \
    }                                                                                                           \
    QList<QString> Member;

// Entries of the common device children, inside VSO_MODEL_TABLE.
#define VSO_VM_INDEX F::value<::vso::vm::U32>("Index", &CVmDevice::getIndex, &CVmDevice::setIndex).attr("index")
#define VSO_VM_ENABLED F::value<::vso::vm::U32>("Enabled", &CVmDevice::getEnabled, &CVmDevice::setEnabled)
#define VSO_VM_CONNECTED                                                                                        \
    F::value<::vso::vm::U32>("Connected", &CVmDevice::getConnected, &CVmDevice::setConnected).byDefault(1u)
#define VSO_VM_EMULATED_TYPE                                                                                    \
    F::value<::vso::vm::U32>("EmulatedType", &CVmDevice::getEmulatedType, &CVmDevice::setEmulatedType)
#define VSO_VM_SYSTEM_NAME F::value("SystemName", &CVmDevice::getSystemName, &CVmDevice::setSystemName)
#define VSO_VM_FRIENDLY_NAME                                                                                    \
    F::value("UserFriendlyName", &CVmDevice::getUserFriendlyName, &CVmDevice::setUserFriendlyName)
#define VSO_VM_REMOTE F::value("Remote", &CVmDevice::getRemote, &CVmDevice::setRemote)
#define VSO_VM_DESCRIPTION F::value("DeviceDescription", &CVmDevice::getDescription, &CVmDevice::setDescription)
#define VSO_VM_INTERFACE_TYPE                                                                                   \
    F::value<::vso::vm::U32>("InterfaceType", &CVmClusteredDevice::getInterfaceType,                            \
                             &CVmClusteredDevice::setInterfaceType)
#define VSO_VM_STACK_INDEX                                                                                      \
    F::value<::vso::vm::U32>("StackIndex", &CVmClusteredDevice::getStackIndex, &CVmClusteredDevice::setStackIndex)
#define VSO_VM_PASSTHROUGH                                                                                      \
    F::value<::vso::vm::U32>("Passthrough", &CVmClusteredDevice::getPassthrough,                                \
                             &CVmClusteredDevice::setPassthrough)
