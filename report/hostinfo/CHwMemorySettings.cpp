/*
 * Binds the host's memory figures to the element MemorySettings; each one is marked required, and
 * none is given a default here.
 */
#include "CHwMemorySettings.h"

#include "HwFields.h"

VSO_MODEL_TABLE(CHwMemorySettings, "MemorySettings",
                VSO_HW_NUMBER(ReservedMemoryLimit).required(),
                VSO_HW_NUMBER(ReservedMemoryMax).required(),
                VSO_HW_NUMBER(MinVmMemory).required(),
                VSO_HW_NUMBER(MaxVmMemory).required(),
                VSO_HW_NUMBER(RecommendedMaxMemory).required(),
                VSO_HW_NUMBER(HostRamSize).required())
