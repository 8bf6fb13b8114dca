/*
 * Ties the USB device's fields to their XML children, with AutoConnect defaulting to asking, and
 * supplies its equality and defaults.
 */
#include "CVmUsbDevice.h"

#include <QMetaType>

VSO_MODEL_TABLE(CVmUsbDevice, "USB",
                VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(), VSO_VM_EMULATED_TYPE.required(),
                VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(), VSO_VM_REMOTE.required(),
                VSO_FIELD_NAMED("AutoConnect", AutoconnectDevices).required().byDefault(USB_AUTO_CONNECT_ASK),
                VSO_FIELD(ConnectReason), VSO_VM_DESCRIPTION)

bool CVmUsbDevice::operator==(const CVmUsbDevice& other) const
{
    // The connect reason is not compared here; sameAs looks at it.
    return CVmDevice::operator==(other) && m_iAutoConnect == other.m_iAutoConnect;
}

void CVmUsbDevice::setDefaults()
{
    ModelNodeBase::setDefaults();
    // The enums are registered with Qt by the first call only, so later devices skip this.
    static bool registered = false;
    if (!registered) {
        qRegisterMetaType<VSO_USB_DEVICE_AUTO_CONNECT_OPTION>("VSO_USB_DEVICE_AUTO_CONNECT_OPTION");
        qRegisterMetaType<VSO_USB_DEVICE_CONNECT_REASON>("VSO_USB_DEVICE_CONNECT_REASON");
        registered = true;
    }
}
