#pragma once
// Storage devices of a virtual machine: floppy drive, optical drive, hard disk
// with its partitions.
#include "CVmDevice.h"

class QFile;

// Internal format of a hard-disk image.
enum VSO_HARD_DISK_INTERNAL_FORMAT : qint32 {
    HDD_FORMAT_PLAIN = 0,
    HDD_FORMAT_EXPANDING = 1,
};

namespace VVE {
enum HardDiskVersion : qint32 {
    HDD_VERSION_1 = 1,
    HDD_VERSION_2 = 2,
};
} // namespace VVE

// Element Fdd.
class CVmFloppyDisk : public vso::model::Node<CVmFloppyDisk, CVmStorageDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmFloppyDisk)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_FLOPPY_DISK; }
    virtual bool operator==(const CVmFloppyDisk& other) const { return CVmStorageDevice::operator==(other); }
    QList<QObject*> asList() { return {this}; }
};

// Element CdRom.
class CVmOpticalDisk : public vso::model::Node<CVmOpticalDisk, CVmMassStorageDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmOpticalDisk)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_CDROM; }
    virtual bool operator==(const CVmOpticalDisk& other) const { return CVmMassStorageDevice::operator==(other); }
    QList<QObject*> asList() { return {this}; }
};

// Element Partition inside Hdd: one partition's system name. Not a device;
// its change signal carries an empty object id.
class CVmHddPartition : public vso::model::Node<CVmHddPartition, CBaseNodeSignals> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmHddPartition)
    VSO_SIGNAL_VALUE(QString, SystemName, m_qsSystemName)
public:
    QString getObjectId() const { return QString(); }
    QList<QObject*> asList() { return {this}; }
    void copyUnwrittenFrom(const CVmHddPartition&) {}
    bool sameAs(const CVmHddPartition& other) const { return m_qsSystemName == other.m_qsSystemName; }

Q_SIGNALS:
    void signalSystemNameChanged(QString value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeSystemName(QString value) { setSystemName(value); }
};

// Element Hdd. Size and SizeOnDisk are 64-bit. The disk owns its partitions.
class CVmHardDisk : public vso::model::Node<CVmHardDisk, CVmMassStorageDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmHardDisk)
    VSO_SIGNAL_VALUE(VSO_HARD_DISK_INTERNAL_FORMAT, DiskType, m_iDiskType)
    VSO_SIGNAL_VALUE(ulong, Size, m_ulSize)
    VSO_SIGNAL_VALUE(ulong, SizeOnDisk, m_ulSizeOnDisk)
    VSO_SIGNAL_VALUE(bool, Splitted, m_bSplitted)
    VSO_SIGNAL_VALUE(VVE::HardDiskVersion, Version, m_iVersion)
public:
    QList<CVmHddPartition*> m_Partitions;

    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_HARD_DISK; }
    // Mass-storage equality, then Splitted, DiskType, Size and Version.
    virtual bool operator==(const CVmHardDisk& other) const;
    void setDefaults() override;
    // The disk, then each partition followed by the partition's own list.
    QList<QObject*> asList();
    // Also SizeOnDisk and the partitions' names.
    bool sameAs(const CVmHardDisk& other) const;

Q_SIGNALS:
    void signalDiskTypeChanged(VSO_HARD_DISK_INTERNAL_FORMAT value, QString object_id = QString());
    void signalSizeChanged(ulong value, QString object_id = QString());
    void signalSizeOnDiskChanged(ulong value, QString object_id = QString());
    void signalSplittedChanged(bool value, QString object_id = QString());
    void signalVersionChanged(VVE::HardDiskVersion value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeDiskType(VSO_HARD_DISK_INTERNAL_FORMAT value) { setDiskType(value); }
    void slotChangeSize(ulong value) { setSize(value); }
    void slotChangeSizeOnDisk(ulong value) { setSizeOnDisk(value); }
    void slotChangeSplitted(bool value) { setSplitted(value); }
    void slotChangeVersion(VVE::HardDiskVersion value) { setVersion(value); }
};
