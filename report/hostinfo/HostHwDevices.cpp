/*
 * Binds the device list classes to their elements and sets how items are written. Lists made with
 * the plain macro pass toDeviceXmlElement as the item writer; hard disks, network adapters and PCI
 * devices name no writer here.
 */
#include "HostHwDevices.h"

// The items of a plain list are named by their own type code.
#define VSO_HW_PLAIN_LIST(Item) VSO_OPEN_LIST(Item).writeWith(&CHwGenericDevice::toDeviceXmlElement)

// Most tables hold one open list. HardDisks adds a flag that defaults to true, and SoundDevices
// holds two lists fixed at one child each.
VSO_MODEL_TABLE(FloppyDisks, "FloppyDisks", VSO_HW_PLAIN_LIST(FloppyDisk))
VSO_MODEL_TABLE(CdROMs, "CdROMs", VSO_HW_PLAIN_LIST(CdROM))
VSO_MODEL_TABLE(HardDisks, "HardDisks", VSO_FIELD(BootCamp).byDefault(true), VSO_OPEN_LIST(HardDisk))
VSO_MODEL_TABLE(SerialPorts, "SerialPorts", VSO_HW_PLAIN_LIST(SerialPort))
VSO_MODEL_TABLE(ParallelPorts, "ParallelPorts", VSO_HW_PLAIN_LIST(ParallelPort))
VSO_MODEL_TABLE(NetworkAdapters, "NetworkAdapters", VSO_OPEN_LIST(NetworkAdapter))
VSO_MODEL_TABLE(OutputDevices, "OutputDevices", VSO_HW_PLAIN_LIST(OutputDevice))
VSO_MODEL_TABLE(MixerDevices, "MixerDevices", VSO_HW_PLAIN_LIST(MixerDevice))
VSO_MODEL_TABLE(SoundDevices, "SoundDevices", VSO_FIXED_LIST(OutputDevices, 1), VSO_FIXED_LIST(MixerDevices, 1))
VSO_MODEL_TABLE(UsbDevices, "UsbDevices", VSO_HW_PLAIN_LIST(UsbDevice))
VSO_MODEL_TABLE(Printers, "Printers", VSO_HW_PLAIN_LIST(Printer))
VSO_MODEL_TABLE(GenericPciDevices, "GenericPciDevices", VSO_OPEN_LIST(GenericPciDevice))
VSO_MODEL_TABLE(GenericScsiDevices, "GenericScsiDevices", VSO_HW_PLAIN_LIST(GenericScsiDevice))
