#pragma once
// One plain host device: floppy and optical drives, serial and parallel ports,
// sound output and mixer devices, USB devices, printers and SCSI devices. The
// element is named after the device type code, and the entry writes and reads
// its common fields itself.
#include "CBaseNode.h"
#include "VsoDeviceType.h"

#include <QString>

class QDomDocument;
class QDomElement;

class CHwGenericDevice : public CBaseNode {
public:
    // Results of fromXmlElement besides 0.
    enum : int { NoElement = 4, NoName = 6, NoUuid = 7 };

    // A device of type VSO_DEV_GENERIC with state 0 until a read or a derived class sets them.
    CHwGenericDevice();
    explicit CHwGenericDevice(VSO_DEVICE_TYPE type);
    CHwGenericDevice(VSO_DEVICE_TYPE type, const QString& name, const QString& uuid);
    // Through the device's element: the copy has what the writer writes, and the type code.
    CHwGenericDevice(const CHwGenericDevice& other);
    CHwGenericDevice& operator=(const CHwGenericDevice& other);
    ~CHwGenericDevice() override;

    // The tag is not checked: the element's own name gives the type code.
    // Results: 0, NoElement, NoName, NoUuid; no error text.
    int fromXmlElement(QDomElement* element, const QString& tag) override;
    // Empties Name, Uuid and VmUuid and zeroes DeviceState; the type code stays.
    void reset() override;

    virtual void setName(const QString& name);
    virtual QString getName() const;
    virtual void setUuid(const QString& uuid);
    virtual QString getUuid() const;
    virtual VSO_DEVICE_TYPE getDeviceType() const;
    virtual QString getVmUuid() const;
    virtual void setVmUuid(const QString& vmUuid);
    virtual quint32 getDeviceState() const;
    virtual void setDeviceState(const quint32& state);
    // The element named by the type code, with the common fields.
    virtual QDomElement toDeviceXmlElement(QDomDocument* doc) const;
    // Name, Uuid, then VmUuid for USB devices and DeviceState for USB and PCI devices.
    virtual void writeCommonFields(QDomDocument* doc, QDomElement* element) const;
    virtual int readCommonFields(QDomElement* element);

    QDomElement createDeviceElement(QDomDocument* doc) const;
    // The text below the first element named `tag` at any depth, in document order.
    static bool readChildText(const QDomElement& element, const QString& tag, QString* text);

    // The element name of a type code: "GenericDevice" for a code outside the table.
    static QString elementName(VSO_DEVICE_TYPE type);
    // False for a name outside the table ("GenericDevice" included).
    static bool typeOfElement(const QString& name, VSO_DEVICE_TYPE* type);

protected:
    QString m_qsName;
    QString m_qsUuid;
    VSO_DEVICE_TYPE m_iDeviceType = VSO_DEV_GENERIC;
    QString m_qsVmUuid;
    quint32 m_uDeviceState = 0;

private:
    void copyDevice(const CHwGenericDevice& other);
};
