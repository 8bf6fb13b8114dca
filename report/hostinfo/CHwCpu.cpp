/*
 * Binds the processor's fields to the element Cpu; Number defaults to 1, and the two Vtx fields
 * are not marked required.
 */
#include "CHwCpu.h"

#include "HwFields.h"

VSO_MODEL_TABLE(CHwCpu, "Cpu",
                VSO_HW_NUMBER(Number).required().byDefault(1),
                VSO_FIELD(Model).required(),
                VSO_HW_NUMBER_AS(vso::hw::FitEnum32, Mode).required(),
                VSO_HW_NUMBER(Speed).required(),
                VSO_FIELD(VtxEnabled),
                VSO_HW_NUMBER_AS(vso::hw::FitEnum32, VtxMode))
