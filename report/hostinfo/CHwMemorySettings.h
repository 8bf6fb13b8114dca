#pragma once
// The host's memory and the memory limits of virtual machines derived from it, in megabytes.
#include "ModelNode.h"

class CHwMemorySettings : public vso::model::Node<CHwMemorySettings> {
    VSO_MODEL_CLASS(CHwMemorySettings)
    VSO_VALUE(quint32, ReservedMemoryLimit, m_uReservedMemoryLimit)
    VSO_VALUE(quint32, ReservedMemoryMax, m_uReservedMemoryMax)
    VSO_VALUE(quint32, MinVmMemory, m_uMinVmMemory)
    VSO_VALUE(quint32, MaxVmMemory, m_uMaxVmMemory)
    VSO_VALUE(quint32, RecommendedMaxMemory, m_uRecommendedMaxMemory)
    VSO_VALUE(quint32, HostRamSize, m_uHostRamSize)
};
