#pragma once
// Devices without a storage or port role: the generic device, the generic PCI
// device with its video-adapter form, and the generic SCSI device.
#include "CVmDevice.h"

class QFile;

// Class of a PCI device given to a virtual machine.
enum VSO_GENERIC_PCI_DEVICE_CLASS : qint32 {
    PCI_DEVICE_CLASS_NETWORK = 0,
    PCI_DEVICE_CLASS_DISPLAY = 1,
    PCI_DEVICE_CLASS_MULTIMEDIA = 2,
    PCI_DEVICE_CLASS_OTHER = 3,
};

// Element GenericDevice.
class CVmGenericDevice : public vso::model::Node<CVmGenericDevice, CVmClusteredDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmGenericDevice)
public:
    // The kind its element names.
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_GENERIC; }
    QList<QObject*> asList() { return {this}; }
};

// Element GenericPciDevice.
class CVmGenericPciDevice : public vso::model::Node<CVmGenericPciDevice, CVmClusteredDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmGenericPciDevice)
    VSO_SIGNAL_VALUE(VSO_GENERIC_PCI_DEVICE_CLASS, Type, m_iType)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_GENERIC_PCI; }
    void setDefaults() override;
    QList<QObject*> asList() { return {this}; }

Q_SIGNALS:
    void signalTypeChanged(VSO_GENERIC_PCI_DEVICE_CLASS value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeType(VSO_GENERIC_PCI_DEVICE_CLASS value) { setType(value); }
};

// Element PciVideoAdapter: the generic PCI device's properties without
// InterfaceType and StackIndex, display class by default.
class CVmPciVideoAdapter : public vso::model::Node<CVmPciVideoAdapter, CVmGenericPciDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmPciVideoAdapter)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_PCI_VIDEO_ADAPTER; }
    void setDefaults() override;
    QList<QObject*> getSelfAndChildren() { return {this}; }
};

// Element GenericScsiDevice.
class CVmGenericScsiDevice : public vso::model::Node<CVmGenericScsiDevice, CVmMassStorageDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmGenericScsiDevice)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_GENERIC_SCSI; }
    QList<QObject*> getSelfAndChildren() { return {this}; }
};
