/*
 * Maps the operating system node to its elements; Type uses the FitEnum32 codec, so an
 * out-of-range code keeps its low 32 bits and leaves a warning.
 */
#include "CHwOsVersion.h"

#include "HwFields.h"

VSO_MODEL_TABLE(CHwOsVersion, "OsVersion",
                VSO_HW_NUMBER_AS(vso::hw::FitEnum32, Type).required(),
                VSO_HW_NUMBER(Major).required(),
                VSO_HW_NUMBER(Minor).required(),
                VSO_HW_NUMBER(SubMinor).required(),
                VSO_FIELD(StringPresentation).required(),
                VSO_FIELD(OsArchitecture),
                VSO_FIELD(DxRunning))
