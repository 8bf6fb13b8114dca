#pragma once
// One host PCI function, element GenericPciDevice. Name, Uuid and DeviceState
// are the device's own members.
#include "CHwGenericDevice.h"
#include "ModelNode.h"

class CHwGenericPciDevice : public vso::model::Node<CHwGenericPciDevice, CHwGenericDevice> {
    VSO_MODEL_CLASS(CHwGenericPciDevice)
    // The PCI device class code.
    VSO_VALUE(qint32, Type, m_iType)
    VSO_VALUE(bool, Supported, m_bSupported)

public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_GENERIC_PCI; }
};
