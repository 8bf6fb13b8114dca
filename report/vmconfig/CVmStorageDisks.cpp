/*
 * Maps floppy, optical and hard disks, and a hard disk's partitions, to XML through field tables.
 * The hard disk also gets defaults, a flat list of its objects and two comparisons that divide its
 * fields between them: operator== looks at the disk's format, size and version, sameAs at its size
 * on disk and partitions.
 */
#include "CVmStorageDisks.h"

#include <QMetaType>

// The floppy drive has no interface type, stack index or passthrough, because those entries use
// accessors of CVmClusteredDevice.
VSO_MODEL_TABLE(CVmFloppyDisk, "Fdd",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(), VSO_VM_DESCRIPTION)

VSO_MODEL_TABLE(CVmOpticalDisk, "CdRom",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(), VSO_VM_INTERFACE_TYPE.required(), VSO_VM_STACK_INDEX.required(),
                VSO_VM_PASSTHROUGH.required(), VSO_VM_DESCRIPTION)

VSO_MODEL_TABLE(CVmHddPartition, "Partition", VSO_FIELD(SystemName).required())

VSO_MODEL_TABLE(CVmHardDisk, "Hdd",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required().byDefault(1u), VSO_VM_SYSTEM_NAME.required(),
                VSO_VM_FRIENDLY_NAME.required(), VSO_VM_REMOTE.required(), VSO_VM_INTERFACE_TYPE.required(),
                VSO_VM_STACK_INDEX.required(), VSO_FIELD(DiskType).required().byDefault(HDD_FORMAT_EXPANDING),
                VSO_FIELD_AS(vso::vm::U64, Size).required(), VSO_FIELD_AS(vso::vm::U64, SizeOnDisk).required(),
                VSO_VM_PASSTHROUGH.required(), VSO_FIELD(Splitted).required(),
                VSO_FIELD_NAMED("DiskVersion", Version).byDefault(VVE::HDD_VERSION_2),
                F::openList("Partition", &CVmHardDisk::m_Partitions), VSO_VM_DESCRIPTION)

bool CVmHardDisk::operator==(const CVmHardDisk& other) const
{
    // Disks that differ only in size on disk or partitions pass these member checks; sameAs tells
    // them apart.
    return CVmMassStorageDevice::operator==(other) && m_bSplitted == other.m_bSplitted &&
           m_iDiskType == other.m_iDiskType && m_ulSize == other.m_ulSize && m_iVersion == other.m_iVersion;
}

void CVmHardDisk::setDefaults()
{
    ModelNodeBase::setDefaults();
    // Registration is needed once per process, not once per disk. It lets Qt find the enums by
    // name, for example when a queued signal carries one.
    static bool registered = false;
    if (!registered) {
        // ulong is one of Qt's own types and needs no registration.
        qRegisterMetaType<VSO_HARD_DISK_INTERNAL_FORMAT>("VSO_HARD_DISK_INTERNAL_FORMAT");
        qRegisterMetaType<VVE::HardDiskVersion>("VVE::HardDiskVersion");
        registered = true;
    }
}

QList<QObject*> CVmHardDisk::asList()
{
    QList<QObject*> list{this};
    for (CVmHddPartition* partition : m_Partitions) {
        if (partition == nullptr)
            continue;
        list.append(partition);
        // The partition's own list starts with the partition itself, so a disk with one partition
        // gives three entries: disk, partition, partition.
        list += partition->asList();
    }
    return list;
}

bool CVmHardDisk::sameAs(const CVmHardDisk& other) const
{
    // Comparing the list sizes first keeps every index in the loop below valid for both lists.
    if (!CVmDevice::sameAs(other) || m_ulSizeOnDisk != other.m_ulSizeOnDisk ||
        m_Partitions.size() != other.m_Partitions.size())
        return false;
    for (qsizetype i = 0; i < m_Partitions.size(); ++i) {
        const CVmHddPartition* mine = m_Partitions[i];
        const CVmHddPartition* theirs = other.m_Partitions[i];
        // Two null entries match and a null against a partition does not; the names are compared
        // only when both exist.
        if ((mine == nullptr) != (theirs == nullptr) || (mine != nullptr && !mine->sameAs(*theirs)))
            return false;
    }
    return true;
}
