#include "CVmDevice.h"
#include "CVmGenericDevices.h"
#include "CVmGenericNetworkAdapter.h"
#include "CVmPorts.h"
#include "CVmSoundDevice.h"
#include "CVmStorageDisks.h"
#include "CVmUsbDevice.h"

#include <memory>

namespace {

std::unique_ptr<CVmDevice> NewDevice(VSO_DEVICE_TYPE type)
{
    switch (type) {
    case VSO_DEV_GENERIC:
        return std::make_unique<CVmGenericDevice>();
    case VSO_DEV_FLOPPY_DISK:
        return std::make_unique<CVmFloppyDisk>();
    case VSO_DEV_CDROM:
        return std::make_unique<CVmOpticalDisk>();
    case VSO_DEV_HARD_DISK:
        return std::make_unique<CVmHardDisk>();
    case VSO_DEV_NET_ADAPTER:
        return std::make_unique<CVmGenericNetworkAdapter>();
    case VSO_DEV_SERIAL_PORT:
        return std::make_unique<CVmSerialPort>();
    case VSO_DEV_PARALLEL_PORT:
        return std::make_unique<CVmParallelPort>();
    case VSO_DEV_SOUND_OUTPUT:
    case VSO_DEV_SOUND_MIXER:
        return std::make_unique<CVmSoundDevice>();
    case VSO_DEV_USB_DEVICE:
        return std::make_unique<CVmUsbDevice>();
    case VSO_DEV_GENERIC_PCI:
        return std::make_unique<CVmGenericPciDevice>();
    case VSO_DEV_GENERIC_SCSI:
        return std::make_unique<CVmGenericScsiDevice>();
    case VSO_DEV_PCI_VIDEO_ADAPTER:
        return std::make_unique<CVmPciVideoAdapter>();
    default:
        return nullptr;
    }
}

} // namespace

CVmDevice* CVmDevice::getDeviceInstanceFromString(const QString& text)
{
    CVmDevice kind;
    if (kind.fromString(text) != 0 || kind.m_iLoadResult < 0)
        return nullptr;
    std::unique_ptr<CVmDevice> device = NewDevice(kind.m_iDeviceType);
    if (device == nullptr)
        return nullptr;
    if (device->fromString(text) != 0 || device->m_iLoadResult < 0)
        return nullptr;
    return device.release();
}
