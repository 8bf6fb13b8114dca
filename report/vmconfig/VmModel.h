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

// Text of a copy that came out different from its source.
QString CopyMismatchText(const QString& className);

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

// Constructors, assignment, copyFrom and destructor of VM model class C. A copy
// goes through the element text (read under the source's tag), then takes over
// what the element does not carry; a copy that still differs from its source
// fails: copyFrom returns VSO_ERR_PARSE_VM_CONFIG, and the load result and the
// error text of the copy say so. The class provides
//   void copyUnwrittenFrom(const C&)   and   bool sameAs(const C&) const
// (devices inherit both from CVmDevice).
#define VSO_VM_CLASS(C)                                                                                         \
public:                                                                                                         \
    C()                                                                                                         \
    {                                                                                                           \
        this->initLists();                                                                                      \
        this->setDefaults();                                                                                    \
    }                                                                                                           \
    C(const C& other) : C() { this->copyFrom(other); }                                                          \
    explicit C(const C* other) : C()                                                                            \
    {                                                                                                           \
        if (other != nullptr)                                                                                   \
            this->copyFrom(*other);                                                                             \
    }                                                                                                           \
    /* Starts from the defaults; the load's result stays in the object (m_iLoadResult). */                      \
    explicit C(QFile* file) : C() { this->loadFromFile(file, true); }                                           \
    C& operator=(const C& other)                                                                                \
    {                                                                                                           \
        if (this != &other)                                                                                     \
            this->copyFrom(other);                                                                              \
        return *this;                                                                                           \
    }                                                                                                           \
    ~C() override { this->clearLists(); }                                                                       \
    int copyFrom(const C& other)                                                                                \
    {                                                                                                           \
        int result = this->copyThroughText(other);                                                              \
        if (result != 0)                                                                                        \
            return result;                                                                                      \
        this->copyUnwrittenFrom(other);                                                                         \
        if (!this->sameAs(other)) {                                                                             \
            this->m_qsErrorMessage = ::vso::vm::CopyMismatchText(modelTable().className());                     \
            this->m_iLoadResult = VSO_ERR_PARSE_VM_CONFIG;                                                      \
            this->m_iParseResult = VSO_ERR_PARSE_VM_CONFIG;                                                     \
            result = VSO_ERR_PARSE_VM_CONFIG;                                                                   \
        }                                                                                                       \
        return result;                                                                                          \
    }                                                                                                           \
    static const ::vso::model::Table& modelTable();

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
