/*
 * Builds a device object from a fragment of configuration XML. The root tag gives the kind,
 * NewDevice turns the kind into a fresh object of the matching class, and that object's own
 * fromXmlElement fills it from the same element. A failure at any of these steps gives null, and a
 * half-read object is destroyed on the way out.
 */
#include "CVmDevice.h"
#include "CVmGenericDevices.h"
#include "CVmGenericNetworkAdapter.h"
#include "CVmPorts.h"
#include "CVmSoundDevice.h"
#include "CVmStorageDisks.h"
#include "CVmUsbDevice.h"
#include "XmlBounds.h"

#include <QDomDocument>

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
    // A kind without a class of its own ends here, so a tag that deviceTypeOfTag accepts can still
    // yield no device.
    default:
        return nullptr;
    }
}

} // namespace

// The fragment is bounded before it reaches the DOM and parsed once: the kind
// comes from the top-level tag, the class's own reader then reads the same element.
CVmDevice* CVmDevice::getDeviceInstanceFromString(const QString& text)
{
    QDomDocument doc;
    if (vso::xml::SetContent(&doc, text) != vso::xml::Content::WellFormed)
        return nullptr;
    QDomElement root = doc.documentElement();
    // The initial kind is no fallback: an unknown tag returns before it is used.
    VSO_DEVICE_TYPE type = VSO_DEV_GENERIC;
    if (root.isNull() || !deviceTypeOfTag(root.tagName(), &type))
        return nullptr;
    std::unique_ptr<CVmDevice> device = NewDevice(type);
    if (device == nullptr)
        return nullptr;
    // Cleared first, so that the load result tested below comes from this read; a read that
    // returns 0 still fails when that result is negative.
    device->m_iLoadResult = 0;
    device->m_iParseResult = 0;
    if (device->fromXmlElement(&root, QString()) != 0 || device->m_iLoadResult < 0)
        return nullptr;
    // The caller owns the device from here on and must delete it.
    return device.release();
}
