#pragma once
// One partition of a host disk, element Partition, with its nested partitions.
// Sizes are signed 64-bit byte counts; FreeSize -1 means not known.
#include "ModelNode.h"

class CHwHddPartition : public vso::model::Node<CHwHddPartition> {
    VSO_MODEL_CLASS(CHwHddPartition)
    VSO_VALUE(QString, Name, m_qsName)
    VSO_VALUE(QString, SystemName, m_qsSystemName)
    VSO_VALUE(qint64, Size, m_llSize)
    VSO_VALUE(qint64, FreeSize, m_llFreeSize)
    VSO_VALUE(quint32, Index, m_uIndex)
    VSO_VALUE(quint32, InUse, m_uInUse)
    VSO_VALUE(quint32, Type, m_uType)
    VSO_VALUE(quint32, Logical, m_uLogical)
    VSO_VALUE(quint32, Active, m_uActive)
    // Owned, never null.
    VSO_CHILDREN(CHwHddPartition, Partition)
};
