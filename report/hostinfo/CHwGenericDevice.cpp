/*
 * Converts one host device to and from an XML element whose tag name carries the device type code.
 * Writing runs from toDeviceXmlElement through createDeviceElement to writeCommonFields, reading
 * from fromXmlElement through reset to readCommonFields, and kDeviceElements serves both
 * directions. Copying runs the two paths back to back, so a field the writer leaves out for a type
 * does not reach the copy.
 */
#include "CHwGenericDevice.h"

#include "HwFields.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>

namespace {

struct DeviceElement {
    VSO_DEVICE_TYPE type;
    const char* name;
};

// The same table names the elements written and gives the codes of those read.
constexpr DeviceElement kDeviceElements[] = {
    {VSO_DEV_FLOPPY_DISK, "FloppyDisk"},
    {VSO_DEV_CDROM, "CdROM"},
    {VSO_DEV_HARD_DISK, "HardDisk"},
    {VSO_DEV_NET_ADAPTER, "NetworkAdapter"},
    {VSO_DEV_SERIAL_PORT, "SerialPort"},
    {VSO_DEV_PARALLEL_PORT, "ParallelPort"},
    {VSO_DEV_SOUND_OUTPUT, "OutputDevice"},
    {VSO_DEV_SOUND_MIXER, "MixerDevice"},
    {VSO_DEV_USB_DEVICE, "UsbDevice"},
    {VSO_DEV_PRINTER, "Printer"},
    {VSO_DEV_GENERIC_PCI, "GenericPciDevice"},
    {VSO_DEV_GENERIC_SCSI, "GenericScsiDevice"},
};

// The text as it comes back from UTF-8: it ends at its first NUL, and a leading
// byte-order mark goes.
QString ThroughUtf8(const QString& text)
{
    // constData() hands over a bare char pointer, so the decoder has no length and measures up to
    // the first NUL.
    return QString::fromUtf8(text.toUtf8().constData());
}

} // namespace

CHwGenericDevice::CHwGenericDevice() = default;

CHwGenericDevice::CHwGenericDevice(VSO_DEVICE_TYPE type)
{
    CHwGenericDevice::reset();
    m_iDeviceType = type;
}

CHwGenericDevice::CHwGenericDevice(VSO_DEVICE_TYPE type, const QString& name, const QString& uuid)
    : CHwGenericDevice(type)
{
    m_qsUuid = uuid;
    m_qsName = name;
}

// The base part starts fresh instead of being copied; the device fields then come from copyDevice.
CHwGenericDevice::CHwGenericDevice(const CHwGenericDevice& other) : CBaseNode()
{
    copyDevice(other);
}

CHwGenericDevice& CHwGenericDevice::operator=(const CHwGenericDevice& other)
{
    // Without this check a self-assigned floppy drive would lose its VmUuid and DeviceState, which
    // the writer omits for that type and the read resets.
    if (this != &other)
        copyDevice(other);
    return *this;
}

CHwGenericDevice::~CHwGenericDevice() = default;

void CHwGenericDevice::copyDevice(const CHwGenericDevice& other)
{
    // A code outside the element table is written as GenericDevice, which the
    // read leaves alone: taken over first, it survives the copy.
    m_iDeviceType = other.getDeviceType();
    QDomDocument doc;
    // The element is complete before this object is reset. The type of `other` decides its
    // content: a serial port yields Name and Uuid only, so the copy ends with an empty VmUuid and
    // state 0.
    QDomElement element = other.toDeviceXmlElement(&doc);
    // The qualified call pins the reader that matches the element just written; a plain call would
    // dispatch to the override of a derived class.
    CHwGenericDevice::fromXmlElement(&element, QString());
}

int CHwGenericDevice::fromXmlElement(QDomElement* element, const QString&)
{
    // Cleared before the null check, so NoElement does not leave warnings of an earlier read
    // behind. The device fields do keep their old values in that case, because reset() comes
    // later.
    m_qsErrorMessage.clear();
    m_lstWarnings.clear();
    if (element == nullptr)
        return NoElement;
    reset();
    return readCommonFields(element);
}

void CHwGenericDevice::reset()
{
    m_qsName.clear();
    m_qsUuid.clear();
    m_qsVmUuid.clear();
    m_uDeviceState = 0;
}

void CHwGenericDevice::setName(const QString& name)
{
    m_qsName = name;
}

QString CHwGenericDevice::getName() const
{
    return m_qsName;
}

void CHwGenericDevice::setUuid(const QString& uuid)
{
    m_qsUuid = uuid;
}

QString CHwGenericDevice::getUuid() const
{
    return m_qsUuid;
}

VSO_DEVICE_TYPE CHwGenericDevice::getDeviceType() const
{
    return m_iDeviceType;
}

QString CHwGenericDevice::getVmUuid() const
{
    return m_qsVmUuid;
}

void CHwGenericDevice::setVmUuid(const QString& vmUuid)
{
    m_qsVmUuid = vmUuid;
}

quint32 CHwGenericDevice::getDeviceState() const
{
    return m_uDeviceState;
}

void CHwGenericDevice::setDeviceState(const quint32& state)
{
    m_uDeviceState = state;
}

QDomElement CHwGenericDevice::toDeviceXmlElement(QDomDocument* doc) const
{
    if (doc == nullptr)
        return QDomElement();
    QDomElement element = createDeviceElement(doc);
    writeCommonFields(doc, &element);
    return element;
}

void CHwGenericDevice::writeCommonFields(QDomDocument* doc, QDomElement* element) const
{
    using vso::model::AppendValueElement;
    using vso::model::Form;
    AppendValueElement(*doc, *element, QStringLiteral("Name"), ThroughUtf8(m_qsName), Form::Text);
    AppendValueElement(*doc, *element, QStringLiteral("Uuid"), ThroughUtf8(m_qsUuid), Form::Text);
    // Asked through the virtual getter, so a derived class with a fixed type decides which fields
    // are written, whatever m_iDeviceType holds.
    const VSO_DEVICE_TYPE type = getDeviceType();
    if (type == VSO_DEV_USB_DEVICE)
        AppendValueElement(*doc, *element, QStringLiteral("VmUuid"), m_qsVmUuid, Form::Text);
    if (type == VSO_DEV_USB_DEVICE || type == VSO_DEV_GENERIC_PCI)
        AppendValueElement(*doc, *element, QStringLiteral("DeviceState"), QString::number(m_uDeviceState), Form::Text);
}

int CHwGenericDevice::readCommonFields(QDomElement* element)
{
    VSO_DEVICE_TYPE type = VSO_DEV_GENERIC;
    // An unknown tag leaves the type code as it was: VSO_DEV_GENERIC on a fresh object, the
    // earlier code on a reused one. copyDevice depends on this.
    if (typeOfElement(element->tagName(), &type))
        m_iDeviceType = type;

    QString text;
    // The order decides the result when both are missing: NoName is returned first. A NoUuid
    // result leaves the new Name already stored.
    if (!readChildText(*element, QStringLiteral("Name"), &text))
        return NoName;
    m_qsName = text;
    if (!readChildText(*element, QStringLiteral("Uuid"), &text))
        return NoUuid;
    m_qsUuid = text;
    if (readChildText(*element, QStringLiteral("VmUuid"), &text))
        m_qsVmUuid = text;
    // VmUuid and DeviceState are optional here; when absent they keep the empty text and 0 that
    // reset() gave them in fromXmlElement.
    if (readChildText(*element, QStringLiteral("DeviceState"), &text)) {
        bool fits = false;
        m_uDeviceState = vso::hw::FitCodec<quint32>::fromText(text, &fits);
        // A number that does not fit is no failure: the read still returns 0, and the warning
        // quotes both the original text and the value stored in its place.
        if (!fits)
            m_lstWarnings.append(vso::hw::FitWarning(
                QStringLiteral("Warning in class 'CHwGenericDevice': tag 'DeviceState'"), text,
                QString::number(m_uDeviceState)));
    }
    return 0;
}

QDomElement CHwGenericDevice::createDeviceElement(QDomDocument* doc) const
{
    return doc->createElement(elementName(getDeviceType()));
}

// On false `text` is untouched. An element that is present but empty gives true and an empty text,
// so an empty Name passes as found.
bool CHwGenericDevice::readChildText(const QDomElement& element, const QString& tag, QString* text)
{
    const QDomNodeList found = element.elementsByTagName(tag);
    if (found.isEmpty())
        return false;
    const QDomNode first = found.item(0);
    if (!first.isElement())
        return false;
    *text = first.toElement().text();
    return true;
}

QString CHwGenericDevice::elementName(VSO_DEVICE_TYPE type)
{
    for (const DeviceElement& entry : kDeviceElements) {
        if (entry.type == type)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("GenericDevice");
}

// The comparison is case-sensitive: "CdROM" is found, "CDROM" is not. On false `type` is
// untouched.
bool CHwGenericDevice::typeOfElement(const QString& name, VSO_DEVICE_TYPE* type)
{
    for (const DeviceElement& entry : kDeviceElements) {
        if (name == QLatin1String(entry.name)) {
            *type = entry.type;
            return true;
        }
    }
    return false;
}
