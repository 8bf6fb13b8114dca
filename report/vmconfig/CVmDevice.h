#pragma once
// Bases of every device of a virtual machine's configuration: the nine
// properties every device has (CVmDevice), the three of most kinds
// (CVmClusteredDevice), and the storage and port bases that only fix the kind.
// Every setter signals signal<Property>Changed(value, object id) before it
// stores, and only while someone listens and the value changes.
#include "CBaseNodeSignals.h"
#include "ModelNode.h"
#include "VmModel.h"
#include "VsoDeviceType.h"

#include <QString>

class CVmDevice : public CBaseNodeSignals {
    Q_OBJECT
public:
    CVmDevice();
    CVmDevice(const CVmDevice& other);
    CVmDevice& operator=(const CVmDevice& other);
    ~CVmDevice() override;

    // Kind, Enabled, Connected, EmulatedType, the two names and Remote; not Index or Description.
    virtual bool operator==(const CVmDevice& other) const;
    virtual VSO_DEVICE_TYPE getDeviceType() const;

    void setDeviceType(const VSO_DEVICE_TYPE& value);
    VSO_SIGNAL_VALUE(uint, EmulatedType, m_uiEmulatedType)
    VSO_SIGNAL_VALUE(uint, Index, m_uiIndex)
    VSO_SIGNAL_VALUE(uint, Enabled, m_uiEnabled)
    VSO_SIGNAL_VALUE(uint, Connected, m_uiConnected)
    VSO_SIGNAL_VALUE(QString, SystemName, m_qsSystemName)
    VSO_SIGNAL_VALUE(QString, UserFriendlyName, m_qsUserFriendlyName)
    VSO_SIGNAL_VALUE(bool, Remote, m_bRemote)
    VSO_SIGNAL_VALUE(QString, Description, m_qsDescription)

public:
    // "<kind> <index>", carried by every change signal of the device.
    QString getObjectId() const;

    // SystemName relative to, or absolute within, the virtual machine's home directory.
    void makeSystemNameRelative(const QString& homeDir);
    QString makeSystemNameAbsolute(const QString& homeDir);

    // The kind from the element's tag; VSO_ERR_PARSE_VM_CONFIG for a tag of no kind.
    int fromXmlElement(QDomElement* element, const QString& tag) override;

    // A new device of the class the fragment's tag names, read from the fragment;
    // null when the text is no device element or the class's reader rejects it.
    static CVmDevice* getDeviceInstanceFromString(const QString& text);
    // The kind an element tag names (exact letter case).
    static bool deviceTypeOfTag(const QString& tag, VSO_DEVICE_TYPE* type);

    // What a copy through the element text does not carry: the stored kind and the Index.
    virtual void copyUnwrittenFrom(const CVmDevice& other);
    // Equal under the device's own equality, and in Index and Description too.
    template <class D>
    bool sameAs(const D& other) const
    {
        return static_cast<const D&>(*this) == other && getIndex() == other.getIndex() &&
               getDescription() == other.getDescription();
    }

Q_SIGNALS:
    void signalDeviceTypeChanged(VSO_DEVICE_TYPE value, QString object_id = QString());
    void signalEnabledChanged(uint value, QString object_id = QString());
    void signalConnectedChanged(uint value, QString object_id = QString());
    void signalEmulatedTypeChanged(uint value, QString object_id = QString());
    void signalIndexChanged(uint value, QString object_id = QString());
    void signalSystemNameChanged(QString value, QString object_id = QString());
    void signalUserFriendlyNameChanged(QString value, QString object_id = QString());
    void signalRemoteChanged(bool value, QString object_id = QString());
    void signalDescriptionChanged(QString value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeDeviceType(VSO_DEVICE_TYPE value) { setDeviceType(value); }
    void slotChangeEnabled(uint value) { setEnabled(value); }
    void slotChangeConnected(uint value) { setConnected(value); }
    void slotChangeEmulatedType(uint value) { setEmulatedType(value); }
    void slotChangeIndex(uint value) { setIndex(value); }
    void slotChangeSystemName(QString value) { setSystemName(value); }
    void slotChangeUserFriendlyName(QString value) { setUserFriendlyName(value); }
    void slotChangeRemote(bool value) { setRemote(value); }
    void slotChangeDescription(QString value) { setDescription(value); }

protected:
    // An image hard disk: type 6 with EmulatedType 0 or 3.
    bool isImageHardDisk() const;
    // The kinds and EmulatedType values whose SystemName is a file of the machine.
    bool hasFileSystemName() const;

    VSO_DEVICE_TYPE m_iDeviceType = VSO_DEV_GENERIC;
};

class CVmClusteredDevice : public CVmDevice {
    Q_OBJECT
public:
    CVmClusteredDevice();
    CVmClusteredDevice(const CVmClusteredDevice& other);
    CVmClusteredDevice& operator=(const CVmClusteredDevice& other);
    ~CVmClusteredDevice() override;

    // CVmDevice's equality, then InterfaceType, StackIndex and Passthrough.
    virtual bool operator==(const CVmClusteredDevice& other) const;

    VSO_SIGNAL_VALUE(uint, InterfaceType, m_uiInterfaceType)
    VSO_SIGNAL_VALUE(uint, StackIndex, m_uiStackIndex)
    VSO_SIGNAL_VALUE(uint, Passthrough, m_uiPassthrough)

public:
    void copyUnwrittenFrom(const CVmDevice& other) override;

Q_SIGNALS:
    void signalInterfaceTypeChanged(uint value, QString object_id = QString());
    void signalStackIndexChanged(uint value, QString object_id = QString());
    void signalPassthroughChanged(uint value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeInterfaceType(uint value) { setInterfaceType(value); }
    void slotChangeStackIndex(uint value) { setStackIndex(value); }
    void slotChangePassthrough(uint value) { setPassthrough(value); }
};

// Storage base: stores kind 2; no meta-object of its own.
class CVmStorageDevice : public CVmClusteredDevice {
public:
    CVmStorageDevice();
    CVmStorageDevice(const CVmStorageDevice& other) = default;
    CVmStorageDevice& operator=(const CVmStorageDevice& other) = default;
    ~CVmStorageDevice() override;
    virtual bool operator==(const CVmStorageDevice& other) const;
};

// Mass-storage base: stores kind 4.
class CVmMassStorageDevice : public CVmStorageDevice {
public:
    CVmMassStorageDevice();
    CVmMassStorageDevice(const CVmMassStorageDevice& other) = default;
    CVmMassStorageDevice& operator=(const CVmMassStorageDevice& other) = default;
    ~CVmMassStorageDevice() override;
    virtual bool operator==(const CVmMassStorageDevice& other) const;
};

// Port base: stores kind 9.
class CVmPort : public CVmClusteredDevice {
public:
    CVmPort();
    CVmPort(const CVmPort& other) = default;
    CVmPort& operator=(const CVmPort& other) = default;
    ~CVmPort() override;
    virtual bool operator==(const CVmPort& other) const;
};
