#pragma once
// Kinds of device, shared by the host hardware model and the VM device model.
#include <QtGlobal>

enum VSO_DEVICE_TYPE : qint32 {
    VSO_DEV_GENERIC = 0,
    VSO_DEV_CLUSTERED = 1,
    VSO_DEV_STORAGE = 2,
    VSO_DEV_FLOPPY_DISK = 3,
    VSO_DEV_MASS_STORAGE = 4,
    VSO_DEV_CDROM = 5,
    VSO_DEV_HARD_DISK = 6,
    VSO_DEV_NET_ADAPTER = 8,
    VSO_DEV_PORT = 9,
    VSO_DEV_SERIAL_PORT = 10,
    VSO_DEV_PARALLEL_PORT = 11,
    VSO_DEV_SOUND_OUTPUT = 12,
    VSO_DEV_SOUND_MIXER = 13,
    VSO_DEV_USB_DEVICE = 15,
    VSO_DEV_PRINTER = 16,
    VSO_DEV_GENERIC_PCI = 17,
    VSO_DEV_GENERIC_SCSI = 18,
    VSO_DEV_PCI_VIDEO_ADAPTER = 20,
};
