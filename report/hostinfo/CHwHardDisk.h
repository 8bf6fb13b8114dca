#pragma once
// One physical host disk, element HardDisk, with its tree of partitions.
#include "CHwHddPartition.h"
#include "ModelNode.h"

class CHwHardDisk : public vso::model::Node<CHwHardDisk> {
    VSO_MODEL_CLASS(CHwHardDisk)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(qint64, Size, m_llSize)
    // A fresh random identifier text at every setDefaults; the collector stores the disk's path.
    VSO_VALUE(QString, Uuid, m_qsUuid)
    VSO_VALUE(quint32, Type, m_uType)
    VSO_VALUE(quint32, Index, m_uIndex)
    // Top-level partitions, owned, never null.
    VSO_CHILDREN(CHwHddPartition, Partition)

public:
    CHwHardDisk(const QString& name, qint64 size, quint32 type, const QString& uuid, quint32 index);

    int getDeviceType() const;
    // Every partition of `partitions` and below, each before its descendants.
    // The result does not own its pointers.
    static QList<CHwHddPartition*> collectAllPartitions(const QList<CHwHddPartition*>& partitions);
};
