/*
 * Maps a Partition element to its fields and, by listing its own class as children, to partitions
 * nested below it. FreeSize defaults to -1.
 */
#include "CHwHddPartition.h"

#include "HwFields.h"

VSO_MODEL_TABLE(CHwHddPartition, "Partition",
                VSO_FIELD(Name).required(),
                VSO_FIELD(SystemName),
                VSO_HW_NUMBER(Size).required(),
                VSO_HW_NUMBER(FreeSize).byDefault(-1),
                VSO_HW_NUMBER(Index).required(),
                VSO_HW_NUMBER(InUse).required(),
                VSO_HW_NUMBER(Type).required(),
                VSO_HW_NUMBER(Logical).required(),
                VSO_HW_NUMBER(Active).required(),
                VSO_OPEN_LIST(Partition))
