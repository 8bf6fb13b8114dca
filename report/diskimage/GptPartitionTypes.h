#pragma once
// The registry of GPT partition-type GUIDs: display name, operating-system family
// id and the MBR partition type that corresponds to each known GUID.
#include "Uuid.h"

#include <QString>
#include <QStringList>

#include <cstdint>

struct GPT_DESCR {
    uint32_t m_OsFamily;
    uint8_t m_MbrType;  // 0xFF where there is none
    QString m_Name;
};

namespace GptPartitionTypes {

// Empty for a GUID not in the registry.
QString GetName(const Uuid& guid);
// -1 for a GUID not in the registry.
int GetOsFamily(const Uuid& guid);
// 0xFF for a GUID not in the registry.
uint8_t GetMbrType(const Uuid& guid);
// The GUIDs of every family but 1, in registry order, upper case, without braces.
QStringList GetKnownGuids();

} // namespace GptPartitionTypes
