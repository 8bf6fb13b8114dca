/*
 * Maps a disk and its partition tree to the element HardDisk, and flattens such a tree into a
 * plain list for callers that need every partition.
 */
#include "CHwHardDisk.h"

#include "CHwGenericDevice.h"
#include "HwFields.h"
#include "Uuid.h"

#include <vector>

namespace {
QString NewUuidText()
{
    return Uuid::createUuid().toString();
}
} // namespace

VSO_MODEL_TABLE(CHwHardDisk, "HardDisk",
                VSO_FIELD(Name).required(),
                VSO_HW_NUMBER(Size).required(),
                VSO_FIELD(Uuid).required().byDefaultFrom(NewUuidText),
                VSO_HW_NUMBER(Type).required(),
                VSO_HW_NUMBER(Index).required(),
                VSO_OPEN_LIST(Partition))

CHwHardDisk::CHwHardDisk(const QString& name, qint64 size, quint32 type, const QString& uuid, quint32 index)
    : CHwHardDisk()
{
    setName(name);
    setSize(size);
    setType(type);
    setUuid(uuid);
    setIndex(index);
}

int CHwHardDisk::getDeviceType() const
{
    return VSO_DEV_HARD_DISK;
}

QList<CHwHddPartition*> CHwHardDisk::collectAllPartitions(const QList<CHwHddPartition*>& partitions)
{
    // Depth first without recursion: an extended partition chain nests one level per logical drive.
    QList<CHwHddPartition*> result;
    // Filled in reverse because entries are taken from the back. With top-level A and B, and A
    // holding A1 and A2, the stack starts as B, A and the result is A, A1, A2, B.
    std::vector<CHwHddPartition*> pending(partitions.crbegin(), partitions.crend());
    while (!pending.empty()) {
        CHwHddPartition* partition = pending.back();
        pending.pop_back();
        // The caller's list may hold null entries; they are dropped from the result.
        if (partition == nullptr)
            continue;
        result.append(partition);
        const QList<CHwHddPartition*>& nested = partition->m_lstPartition;
        pending.insert(pending.end(), nested.crbegin(), nested.crend());
    }
    return result;
}
