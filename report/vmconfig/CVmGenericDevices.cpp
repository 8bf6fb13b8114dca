/*
 * Ties the generic, PCI, video adapter and SCSI devices to their XML elements, with one table per
 * class that names the element, its properties, the required ones and some defaults. The two PCI
 * classes also register the enum behind their Type property with Qt's meta-type system whenever
 * defaults are first set.
 */
#include "CVmGenericDevices.h"

#include <QMetaType>

namespace {
// Makes the enum known to Qt by name, as queued delivery of signalTypeChanged may need. The flag
// belongs to the caller, so later calls with the same flag return at once.
void RegisterPciClass(bool* registered)
{
    if (*registered)
        return;
    qRegisterMetaType<VSO_GENERIC_PCI_DEVICE_CLASS>("VSO_GENERIC_PCI_DEVICE_CLASS");
    *registered = true;
}
} // namespace

VSO_MODEL_TABLE(CVmGenericDevice, "GenericDevice",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(), VSO_VM_INTERFACE_TYPE.required(), VSO_VM_STACK_INDEX.required(),
                VSO_VM_DESCRIPTION)

VSO_MODEL_TABLE(CVmGenericPciDevice, "GenericPciDevice",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(), VSO_VM_INTERFACE_TYPE.required().byDefault(1u),
                VSO_VM_STACK_INDEX.required(), VSO_FIELD(Type), VSO_VM_DESCRIPTION.required())

void CVmGenericPciDevice::setDefaults()
{
    ModelNodeBase::setDefaults();
    static bool registered = false;
    RegisterPciClass(&registered);
}

// Type is declared in CVmGenericPciDevice, so its row names that class's accessors; the row is
// repeated here to start from the display class.
VSO_MODEL_TABLE(CVmPciVideoAdapter, "PciVideoAdapter",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(),
                F::value("Type", &CVmGenericPciDevice::getType, &CVmGenericPciDevice::setType)
                    .byDefault(PCI_DEVICE_CLASS_DISPLAY),
                VSO_VM_DESCRIPTION)

void CVmPciVideoAdapter::setDefaults()
{
    ModelNodeBase::setDefaults();
    // Separate from the flag in CVmGenericPciDevice: the enum may be registered once through each
    // class, and Qt answers a repeat with the same type id.
    static bool registered = false;
    RegisterPciClass(&registered);
}

VSO_MODEL_TABLE(CVmGenericScsiDevice, "GenericScsiDevice",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(), VSO_VM_INTERFACE_TYPE.required().byDefault(1u),
                VSO_VM_STACK_INDEX.required(), VSO_VM_PASSTHROUGH.required(), VSO_VM_DESCRIPTION.required())
