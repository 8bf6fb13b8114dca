#pragma once
// The machinery every XML model class is made from: a class declares its
// members with the property macros, derives from vso::model::Node, and states
// its element as one table of properties in schema order. The reader, writer,
// defaults and list handling of the class all run from that table.
//
// Declaring a class (header):
//
//   class CRepContactInfo : public vso::model::Node<CRepContactInfo> {
//       VSO_MODEL_CLASS(CRepContactInfo)
//       VSO_VALUE(QString, Name, m_qsName)
//       VSO_VALUE(QString, EMail, m_qsEMail)
//   };
//
// and its table (source):
//
//   VSO_MODEL_TABLE(CRepContactInfo, "ContactInfo",
//       VSO_FIELD(Name).byDefault("no data"),
//       VSO_FIELD(EMail).byDefault("no data"))
//
// Bases: Node<C> (on CBaseNode), Node<C, CBaseNodeSignals> for signalling
// classes, Node<C, vso::model::QObjectNode> for a plain QObject first base, or
// Node<C, B> on any other model class B. A class overrides any of the virtual
// operations by hand and may call the Node version inside its own.
//
// Ownership: a model object owns every child in its lists and deletes each
// distinct pointer once (clearList). A child setter (VSO_CHILD) deletes the
// children it replaces and takes ownership of its argument; passing the child
// the list already holds keeps it. An object handed to a setter or appended to
// a list must not be owned by any other list: take it out of that list first.
// Pointers into a replaced child dangle afterwards.
#include "CBaseNode.h"

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

class QFile;

namespace vso::model {

enum class Form { Text, CData };
// Write departures of a simple property.
enum class Write { Always, IfNotEmpty, Never };

// ---------------------------------------------------------------------------
// Text of values. Every writer goes through these so that a saved document
// always loads again: characters XML 1.0 forbids become U+FFFD, and "]]>" is
// split over two adjacent CDATA sections, which ElementText joins again.
// Carriage returns in CDATA read back as line feeds (XML line-end rule).

QString ToXmlChars(const QString& value);
// Text of a copy that came out different from its source (Node::copyModel).
QString CopyMismatchText(const QString& className);
// Appends `value` to `element` as one text node, or as CDATA section(s).
void AppendText(QDomDocument& doc, QDomElement& element, const QString& value, Form form);
// Appends <tag>value</tag> to `parent`.
void AppendValueElement(QDomDocument& doc, QDomElement& parent, const QString& tag, const QString& value, Form form);
// The first child is a text node or CDATA section (text form), or a CDATA section (CDATA form).
bool HasText(const QDomElement& element, Form form);
// The text of that first child joined with the adjacent children of its kind; empty otherwise.
QString ElementText(const QDomElement& element, Form form);

// ---------------------------------------------------------------------------
// The document text written without building a DOM: the same characters as
// QDomDocument::save with an indentation of 3 gives for the same elements.
class XmlText {
public:
    explicit XmlText(QString& out) : m_out(out) {}

    void raw(QLatin1StringView text) { m_out += text; }
    // The next element started (the root) carries this attribute.
    void setRootAttribute(const QString& name, const QString& value)
    {
        m_rootAttribute = name;
        m_rootValue = value;
    }
    void startElement(const QString& tag);
    void endElement(const QString& tag);
    // <tag>value</tag>: one text node, or CDATA sections as AppendText makes them.
    void valueElement(const QString& tag, const QString& value, Form form);

private:
    void indent();
    void closeStartTag();

    QString& m_out;
    QString m_rootAttribute;
    QString m_rootValue;
    int m_depth = 0;
    bool m_open = false;   // a start tag waits for its ">" or "/>"
};

// ---------------------------------------------------------------------------
// Conversions between values and texts. A text that does not convert gives 0.
// A codec is any type with static toText(value) and fromText(text).

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<QString> {
    static QString toText(const QString& value) { return value; }
    static QString fromText(const QString& text) { return text; }
};

template <>
struct Codec<quint32> {
    static QString toText(quint32 value) { return QString::number(value); }
    static quint32 fromText(const QString& text) { return text.toUInt(nullptr, 10); }
};

template <>
struct Codec<qint32> {
    static QString toText(qint32 value) { return QString::number(value); }
    static qint32 fromText(const QString& text) { return text.toInt(nullptr, 10); }
};

template <>
struct Codec<qint64> {
    static QString toText(qint64 value) { return QString::number(value); }
    static qint64 fromText(const QString& text) { return text.toLongLong(nullptr, 10); }
};

// Read as unsigned 32-bit, the low 16 bits kept (65536 reads as 0).
template <>
struct Codec<quint16> {
    static QString toText(quint16 value) { return QString::number(value); }
    static quint16 fromText(const QString& text) { return static_cast<quint16>(text.toUInt(nullptr, 10) & 0xFFFFu); }
};

template <>
struct Codec<bool> {
    static QString toText(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }
    static bool fromText(const QString& text) { return text.toInt(nullptr, 10) != 0; }
};

// Enumerations travel as the decimal of their value and are read as 64-bit,
// cast through the underlying type. Declare them with a fixed underlying type
// (enum E : qint32) so that every 32-bit value is one of theirs.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
    using U = std::underlying_type_t<E>;
    static QString toText(E value) { return QString::number(static_cast<qint64>(static_cast<U>(value))); }
    static E fromText(const QString& text) { return static_cast<E>(static_cast<U>(text.toLongLong(nullptr, 10))); }
};

// A signed 32-bit value read as 64-bit, of which the low 32 bits are kept.
struct Low32 {
    static QString toText(qint32 value) { return QString::number(value); }
    static qint32 fromText(const QString& text) { return static_cast<qint32>(text.toLongLong(nullptr, 10)); }
};

// ---------------------------------------------------------------------------
// Child lists.

// Replaces the children of a single-child list by `child` (none when null).
template <class T>
void ReplaceChild(QList<T*>& list, T* child)
{
    if (child != nullptr)
        list.removeAll(child);
    CBaseNode::clearList(list);
    if (child != nullptr)
        list.append(child);
}

// ---------------------------------------------------------------------------
// Property descriptors. The engine works on this interface; the typed
// descriptors below reach the members through the class's accessors.

class Property {
public:
    enum Kind { Value, Repeated, OpenList, FixedList };

    virtual ~Property() = default;
    bool isSimple() const { return kind == Value || kind == Repeated; }
    bool isList() const { return kind == OpenList || kind == FixedList; }
    int startCount() const { return kind == FixedList ? count : minOccurs; }

    // Schema defaults, stored through the setter; repeated properties are emptied.
    virtual void setDefault(CBaseNode&) const {}
    // Value: converts and stores through the setter; repeated: converts and appends.
    virtual void store(CBaseNode&, const QString&) const {}
    // The reader's store: false refuses the text (a number wider than its field, when
    // the codec says so) and leaves the refusal in the node's error text.
    virtual bool storeChecked(CBaseNode& node, const QString& text) const
    {
        store(node, text);
        return true;
    }
    virtual void write(const CBaseNode& node, QDomDocument& doc, QDomElement& parent) const = 0;
    // The same as text; false when this kind of entry cannot.
    virtual bool writeText(const CBaseNode&, XmlText&) const { return false; }
    virtual void initList(CBaseNode&) const {}
    virtual void clearList(CBaseNode&) const {}
    virtual void clearBeforeRead(CBaseNode&) const {}
    // Reads `child` into a new item (open list) or the item at `position` (fixed list).
    // On failure the node's error text is the item's; on success the item's warnings are appended.
    virtual bool readItem(CBaseNode&, QDomElement&, int) const { return true; }

    Kind kind = Value;
    QString name;        // child element name (item element name for lists)
    QString attribute;   // attribute name the reader also accepts (simple values)
    Form form = Form::Text;
    int minOccurs = 0;
    Write writing = Write::Always;
    int count = 0;       // fixed list: N default children; open list: default children made by initLists
    bool checkedWithLists = false;
    // Open list: an empty list still writes one default item (a required child the reader needs).
    bool writeDefaultWhenEmpty = false;

    // Constant texts of the class, made once by the table.
    QString minOccursError;
    QString absentWarning;
    QString refusedValue;   // "Error in class 'C': tag 'P' value '"

protected:
    // A codec may say a text does not fit its type: static bool fits(const QString&).
    template <class Cd>
    bool refuses(CBaseNode& node, const QString& text) const
    {
        if constexpr (requires(const QString& t) {
                          { Cd::fits(t) } -> std::convertible_to<bool>;
                      }) {
            if (!Cd::fits(text)) {
                node.m_qsErrorMessage = refusedValue + text + QStringLiteral("' is out of range");
                return true;
            }
        }
        return false;
    }
};

template <class C, class T, class Cd, class R, class A>
class ValueProperty final : public Property {
public:
    using Getter = R (C::*)() const;
    using Setter = void (C::*)(A);

    ValueProperty(const char* element, Getter getter, Setter setter) : m_getter(getter), m_setter(setter)
    {
        name = QString::fromLatin1(element);
        attribute = name;
    }

    void setDefaultValue(T value) { m_default = std::move(value); }
    void setDefaultFactory(std::function<T()> factory) { m_factory = std::move(factory); }

    void setDefault(CBaseNode& node) const override
    {
        (static_cast<C&>(node).*m_setter)(m_factory ? m_factory() : m_default);
    }
    void store(CBaseNode& node, const QString& text) const override
    {
        (static_cast<C&>(node).*m_setter)(Cd::fromText(text));
    }
    bool storeChecked(CBaseNode& node, const QString& text) const override
    {
        if (refuses<Cd>(node, text))
            return false;
        store(node, text);
        return true;
    }
    void write(const CBaseNode& node, QDomDocument& doc, QDomElement& parent) const override
    {
        if (writing == Write::Never)
            return;
        const QString text = Cd::toText((static_cast<const C&>(node).*m_getter)());
        if (writing == Write::IfNotEmpty && text.isEmpty())
            return;
        AppendValueElement(doc, parent, name, text, form);
    }
    bool writeText(const CBaseNode& node, XmlText& out) const override
    {
        if (writing == Write::Never)
            return true;
        const QString text = Cd::toText((static_cast<const C&>(node).*m_getter)());
        if (writing == Write::IfNotEmpty && text.isEmpty())
            return true;
        out.valueElement(name, text, form);
        return true;
    }

private:
    Getter m_getter;
    Setter m_setter;
    T m_default{};
    std::function<T()> m_factory;
};

template <class C, class T, class Cd>
class RepeatedProperty final : public Property {
public:
    using Member = QList<T> C::*;

    RepeatedProperty(const char* element, Member member) : m_member(member)
    {
        kind = Repeated;
        name = QString::fromLatin1(element);
    }

    void setDefault(CBaseNode& node) const override { (static_cast<C&>(node).*m_member).clear(); }
    void store(CBaseNode& node, const QString& text) const override
    {
        (static_cast<C&>(node).*m_member).append(Cd::fromText(text));
    }
    bool storeChecked(CBaseNode& node, const QString& text) const override
    {
        if (refuses<Cd>(node, text))
            return false;
        store(node, text);
        return true;
    }
    void write(const CBaseNode& node, QDomDocument& doc, QDomElement& parent) const override
    {
        for (const T& item : static_cast<const C&>(node).*m_member)
            AppendValueElement(doc, parent, name, Cd::toText(item), form);
    }
    bool writeText(const CBaseNode& node, XmlText& out) const override
    {
        for (const T& item : static_cast<const C&>(node).*m_member)
            out.valueElement(name, Cd::toText(item), form);
        return true;
    }

private:
    Member m_member;
};

template <class C, class X>
class ListProperty final : public Property {
public:
    using Member = QList<X*> C::*;
    using ItemWriter = QDomElement (X::*)(QDomDocument*) const;

    ListProperty(const char* element, Member member, Kind listKind, int items) : m_member(member)
    {
        kind = listKind;
        name = QString::fromLatin1(element);
        count = items;
    }

    void setItemWriter(ItemWriter writer) { m_writer = writer; }

    void initList(CBaseNode& node) const override
    {
        if (count > 0)
            CBaseNode::fillList(count, list(node));
    }
    void clearList(CBaseNode& node) const override { CBaseNode::clearList(list(node)); }
    void clearBeforeRead(CBaseNode& node) const override
    {
        if (kind == OpenList) {
            CBaseNode::clearList(list(node));
            return;
        }
        for (X* item : list(node)) {
            if (item == nullptr)
                continue;
            if constexpr (requires(X& x) { x.clearBeforeRead(); })
                item->clearBeforeRead();
            item->setDefaults();
        }
    }
    void write(const CBaseNode& node, QDomDocument& doc, QDomElement& parent) const override
    {
        bool wrote = false;
        for (const X* item : static_cast<const C&>(node).*m_member) {
            if (item == nullptr)
                continue;
            wrote = true;
            QDomElement element = m_writer != nullptr ? (item->*m_writer)(&doc) : item->toXmlElement(&doc);
            if (!element.isNull())
                parent.appendChild(element);
        }
        if (!wrote && writeDefaultWhenEmpty) {
            const X item;
            QDomElement element = m_writer != nullptr ? (item.*m_writer)(&doc) : item.toXmlElement(&doc);
            if (!element.isNull())
                parent.appendChild(element);
        }
    }
    bool writeText(const CBaseNode& node, XmlText& out) const override
    {
        if (m_writer != nullptr)
            return false;
        bool wrote = false;
        for (const X* item : static_cast<const C&>(node).*m_member) {
            if (item == nullptr)
                continue;
            wrote = true;
            if (!item->writeXmlText(out))
                return false;
        }
        if (!wrote && writeDefaultWhenEmpty) {
            const X item;
            return item.writeXmlText(out);
        }
        return true;
    }
    bool readItem(CBaseNode& node, QDomElement& child, int position) const override
    {
        QList<X*>& items = list(node);
        if (kind == OpenList) {
            auto item = std::make_unique<X>();
            if (!readInto(node, *item, child))
                return false;
            items.append(item.release());
            return true;
        }
        // A fixed list emptied through its setter gets its default children back.
        while (items.size() <= position)
            items.append(new X);
        if (items[position] == nullptr)
            items[position] = new X;
        return readInto(node, *items[position], child);
    }

private:
    QList<X*>& list(CBaseNode& node) const { return static_cast<C&>(node).*m_member; }

    static bool readInto(CBaseNode& node, X& item, QDomElement& child)
    {
        if (item.fromXmlElement(&child, child.tagName()) != 0) {
            node.m_qsErrorMessage = item.getErrorMessage();
            return false;
        }
        node.m_lstWarnings += item.m_lstWarnings;
        return true;
    }

    Member m_member;
    ItemWriter m_writer = nullptr;
};

// Fluent modifiers of one table entry.
template <class P>
class Entry {
public:
    explicit Entry(std::unique_ptr<P> property) : m_property(std::move(property)) {}

    // minOccurs 1.
    Entry& required()
    {
        m_property->minOccurs = 1;
        return *this;
    }
    Entry& cdata()
    {
        m_property->form = Form::CData;
        return *this;
    }
    // The attribute the reader accepts, when it differs from the element name.
    Entry& attr(const char* attributeName)
    {
        m_property->attribute = QString::fromLatin1(attributeName);
        return *this;
    }
    template <class V>
    Entry& byDefault(V&& value)
    {
        m_property->setDefaultValue(std::forward<V>(value));
        return *this;
    }
    // A default made anew at each setDefaults (a fresh identifier, say).
    template <class F>
    Entry& byDefaultFrom(F&& factory)
    {
        m_property->setDefaultFactory(std::forward<F>(factory));
        return *this;
    }
    Entry& writeIfNotEmpty()
    {
        m_property->writing = Write::IfNotEmpty;
        return *this;
    }
    Entry& neverWritten()
    {
        m_property->writing = Write::Never;
        return *this;
    }
    // Checked after the read together with the child lists, not with the simple properties.
    Entry& checkedWithLists()
    {
        m_property->checkedWithLists = true;
        return *this;
    }
    // Open list: initLists makes this many default children (ordinary items, deleted by a read).
    Entry& initialItems(int items)
    {
        m_property->count = items;
        return *this;
    }
    // Open list: an empty list writes one default item, so that the reader finds its required child.
    Entry& defaultWhenEmpty()
    {
        m_property->writeDefaultWhenEmpty = true;
        return *this;
    }
    // Lists: write each item with this member instead of its toXmlElement.
    template <class W>
    Entry& writeWith(W writer)
    {
        m_property->setItemWriter(writer);
        return *this;
    }

    std::unique_ptr<Property> take() { return std::move(m_property); }

private:
    std::unique_ptr<P> m_property;
};

// Entry makers of the table of class C; accessors may be members of C's bases.
template <class C>
struct Fields {
    template <class Cd = void, class R, class B1, class A, class B2>
    static auto value(const char* element, R (B1::*getter)() const, void (B2::*setter)(A))
    {
        using T = std::remove_cvref_t<R>;
        using UsedCodec = std::conditional_t<std::is_void_v<Cd>, Codec<T>, Cd>;
        using P = ValueProperty<C, T, UsedCodec, R, A>;
        return Entry<P>(std::make_unique<P>(element, static_cast<R (C::*)() const>(getter),
                                           static_cast<void (C::*)(A)>(setter)));
    }

    template <class Cd = void, class T, class B>
    static auto repeated(const char* element, QList<T> B::*member)
    {
        using UsedCodec = std::conditional_t<std::is_void_v<Cd>, Codec<T>, Cd>;
        using P = RepeatedProperty<C, T, UsedCodec>;
        return Entry<P>(std::make_unique<P>(element, static_cast<QList<T> C::*>(member)));
    }

    template <class X, class B>
    static auto openList(const char* element, QList<X*> B::*member)
    {
        using P = ListProperty<C, X>;
        return Entry<P>(std::make_unique<P>(element, static_cast<QList<X*> C::*>(member), Property::OpenList, 0));
    }

    template <class X, class B>
    static auto fixedList(const char* element, QList<X*> B::*member, int defaultChildren)
    {
        using P = ListProperty<C, X>;
        return Entry<P>(std::make_unique<P>(element, static_cast<QList<X*> C::*>(member), Property::FixedList,
                                           defaultChildren));
    }
};

// ---------------------------------------------------------------------------
// The table of one class and the engine that runs it.

class Table {
public:
    template <class... Entries>
    Table(const char* className, const char* tag, Entries&&... entries)
        : m_className(QString::fromLatin1(className)), m_tag(QString::fromLatin1(tag))
    {
        (m_properties.push_back(entries.take()), ...);
        finish();
    }

    const QString& className() const { return m_className; }
    const QString& tag() const { return m_tag; }
    const std::vector<std::unique_ptr<Property>>& properties() const { return m_properties; }

    // The writer: element tag m_qsTagName or the class's own; every property in schema order.
    QDomElement write(const CBaseNode& node, QDomDocument* doc) const;
    bool writeText(const CBaseNode& node, XmlText& out) const;
    // The reader after clearBeforeRead and setDefaults: root check, walk, checks.
    int read(CBaseNode& node, QDomElement* element, const QString& tag) const;
    void setDefaults(CBaseNode& node) const;
    void initLists(CBaseNode& node) const;
    void clearLists(CBaseNode& node) const;
    void clearBeforeRead(CBaseNode& node) const;

private:
    void finish();

    QString m_className;
    QString m_tag;
    QString m_wrongRoot;
    std::vector<std::unique_ptr<Property>> m_properties;
    std::vector<int> m_simple;   // walk order: simple properties first...
    std::vector<int> m_lists;    // ...then child-object properties
    std::vector<int> m_checks;   // after the walk: lists, then simple properties
};

// A QObject first and CBaseNode second, for model classes with a plain QObject base.
class QObjectNode : public QObject, public CBaseNode {
public:
    QObjectNode() : QObject(nullptr) {}
};

// The generated operations of model class C, from C::modelTable().
template <class C, class Base = CBaseNode>
class Node : public Base {
public:
    using ModelNodeBase = Node;

    QDomElement toXmlElement(QDomDocument* doc) const override { return C::modelTable().write(*this, doc); }
    // Straight from the table, unless a class writes its element by hand: C itself
    // overriding toXmlElement, or the object being of a class derived from C.
    bool writeXmlText(XmlText& out) const override
    {
        if constexpr (!std::is_same_v<decltype(&C::toXmlElement), QDomElement (Node::*)(QDomDocument*) const>)
            return false;
        if (typeid(*this) != typeid(C))
            return false;
        return C::modelTable().writeText(*this, out);
    }
    int fromXmlElement(QDomElement* element, const QString& tag) override
    {
        this->m_qsErrorMessage.clear();
        this->m_lstWarnings.clear();
        this->clearBeforeRead();
        this->setDefaults();
        return C::modelTable().read(*this, element, tag);
    }
    void setDefaults() override { C::modelTable().setDefaults(*this); }
    void initLists() override
    {
        C::modelTable().initLists(*this);
        this->initExtraLists();
    }
    void clearLists() override { C::modelTable().clearLists(*this); }
    // Open lists lose their items; fixed lists keep theirs, each reset to its defaults.
    void clearBeforeRead() override { C::modelTable().clearBeforeRead(*this); }

protected:
    // copyFrom: through the element text, read under the source's tag. A class that
    // keeps what its element does not carry (the VM device model) declares
    //   void copyUnwrittenFrom(const C&)   and   bool sameAs(const C&) const
    // (devices inherit both from CVmDevice): the copy then takes that over as well,
    // and a copy that still differs from its source fails with VSO_ERR_PARSE_VM_CONFIG,
    // as its load result and its error text say too.
    int copyModel(const C& other)
    {
        int result = this->copyThroughText(other);
        if constexpr (requires(C& to, const C& from) {
                          to.copyUnwrittenFrom(from);
                          { to.sameAs(from) } -> std::convertible_to<bool>;
                      }) {
            if (result != 0)
                return result;
            C& self = static_cast<C&>(*this);
            self.copyUnwrittenFrom(other);
            if (!self.sameAs(other)) {
                this->m_qsErrorMessage = CopyMismatchText(C::modelTable().className());
                this->m_iLoadResult = VSO_ERR_PARSE_VM_CONFIG;
                this->m_iParseResult = VSO_ERR_PARSE_VM_CONFIG;
                result = VSO_ERR_PARSE_VM_CONFIG;
            }
        }
        return result;
    }
};

} // namespace vso::model

// ---------------------------------------------------------------------------
// Declaration macros. Each leaves the class in a public section.

// Constructors, assignment, copyFrom and destructor of model class C (a
// vso::model::Node). The copy is Node::copyModel's; copyFrom returns its result.
#define VSO_MODEL_CLASS(C)                                                                                      \
    template <class, class>                                                                                     \
    friend class ::vso::model::Node; /* copyModel reaches copyUnwrittenFrom and sameAs */                       \
                                                                                                                \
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
    /* The load's result stays in the object (m_iLoadResult, getErrorMessage). */                               \
    explicit C(QFile* file) : C() { this->loadFromFile(file, true); }                                           \
    C& operator=(const C& other)                                                                                \
    {                                                                                                           \
        if (this != &other)                                                                                     \
            this->copyFrom(other);                                                                              \
        return *this;                                                                                           \
    }                                                                                                           \
    ~C() override { this->clearLists(); }                                                                       \
    int copyFrom(const C& other) { return this->copyModel(other); }                                             \
    static const ::vso::model::Table& modelTable();

// A simple property: getName/setName on a member of the given name.
#define VSO_VALUE(Type, Name, Member)                                                                           \
public:                                                                                                         \
    Type get##Name() const { return Member; }                                                                   \
    void set##Name(const Type& value) { Member = value; }                                                       \
                                                                                                                \
protected:                                                                                                      \
    Type Member{};                                                                                              \
                                                                                                                \
public:

// A simple property of a signalling class: the setter emits signalNameChanged(value,
// getObjectId()) before it stores, only while someone listens and the value differs.
// Declare the signal (with object_id defaulting to an empty text) and the slot
// slotChangeName yourself: moc does not see what macros make.
#define VSO_SIGNAL_VALUE(Type, Name, Member)                                                                    \
public:                                                                                                         \
    Type get##Name() const { return Member; }                                                                   \
    void set##Name(const Type& value)                                                                           \
    {                                                                                                           \
        if (this->hasReceivers() && !(value == Member))                                                         \
            Q_EMIT signal##Name##Changed(value, this->getObjectId());                                           \
        Member = value;                                                                                         \
    }                                                                                                           \
                                                                                                                \
protected:                                                                                                      \
    Type Member{};                                                                                              \
                                                                                                                \
public:

// A repeated simple property: QList<Type> m_lstName with getName/setName.
#define VSO_VALUES(Type, Name)                                                                                  \
public:                                                                                                         \
    QList<Type> m_lst##Name;                                                                                    \
    QList<Type> get##Name() const { return m_lst##Name; }                                                       \
    void set##Name(const QList<Type>& values) { m_lst##Name = values; }

// A child list with single-child accessors: getName gives the first child or null,
// setName replaces the children (see the ownership rule above).
#define VSO_CHILD(Type, Name)                                                                                   \
public:                                                                                                         \
    QList<Type*> m_lst##Name;                                                                                   \
    Type* get##Name() const { return m_lst##Name.isEmpty() ? nullptr : m_lst##Name.first(); }                   \
    void set##Name(Type* child) { ::vso::model::ReplaceChild(m_lst##Name, child); }

// A child list used directly, without accessors.
#define VSO_CHILDREN(Type, Name)                                                                                \
public:                                                                                                         \
    QList<Type*> m_lst##Name;

// Table entries, inside VSO_MODEL_TABLE (Self is the class, F its entry maker).
#define VSO_FIELD(Name) F::value(#Name, &Self::get##Name, &Self::set##Name)
#define VSO_FIELD_AS(CodecType, Name) F::value<CodecType>(#Name, &Self::get##Name, &Self::set##Name)
#define VSO_FIELD_NAMED(Element, Name) F::value(Element, &Self::get##Name, &Self::set##Name)
#define VSO_REPEATED(Name) F::repeated(#Name, &Self::m_lst##Name)
#define VSO_OPEN_LIST(Name) F::openList(#Name, &Self::m_lst##Name)
#define VSO_FIXED_LIST(Name, N) F::fixedList(#Name, &Self::m_lst##Name, N)

// The table of class C with element tag Tag; the class name in the reader's texts is C.
#define VSO_MODEL_TABLE(C, Tag, ...)                                                                            \
    const ::vso::model::Table& C::modelTable()                                                                  \
    {                                                                                                           \
        using Self [[maybe_unused]] = C;                                                                        \
        using F [[maybe_unused]] = ::vso::model::Fields<C>;                                                     \
        static const ::vso::model::Table table(#C, Tag __VA_OPT__(, ) __VA_ARGS__);                            \
        return table;                                                                                           \
    }
