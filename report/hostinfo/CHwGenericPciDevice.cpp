/*
 * Maps the element GenericPciDevice to its object: Name, Uuid and DeviceState go through the
 * accessors of CHwGenericDevice, while Type and Supported belong to the class itself.
 */
#include "CHwGenericPciDevice.h"

#include "HwFields.h"
#include "Uuid.h"

namespace {
// The table takes this as a function, not a value, so defaults do not share one identifier.
QString NewUuidText()
{
    return Uuid::createUuid().toString();
}
} // namespace

VSO_MODEL_TABLE(CHwGenericPciDevice, "GenericPciDevice",
                F::value("Name", &CHwGenericDevice::getName, &CHwGenericDevice::setName).required(),
                F::value("Uuid", &CHwGenericDevice::getUuid, &CHwGenericDevice::setUuid)
                    .required()
                    .byDefaultFrom(NewUuidText),
                VSO_HW_NUMBER_AS(vso::hw::FitEnum32, Type),
                vso::hw::Fields<Self>::value<vso::hw::FitSignedState>("DeviceState", &CHwGenericDevice::getDeviceState,
                                                                      &CHwGenericDevice::setDeviceState),
                VSO_FIELD(Supported).byDefault(true))
