/*
 * Declares one model node per device category, each wrapping its children. Hard disks, network
 * adapters and PCI devices have item types of their own, the plain lists share CHwGenericDevice,
 * and SoundDevices holds two other list nodes. The item type chosen here has to suit the table
 * entry: the plain-list macro names a member function of CHwGenericDevice.
 */
#pragma once
// The device lists of the host hardware document. Each list element owns its
// items. The nine plain lists write each item under the element its own type
// code names, whatever list holds it.
#include "CHwGenericDevice.h"
#include "CHwGenericPciDevice.h"
#include "CHwHardDisk.h"
#include "CHwNetAdapter.h"
#include "HwFields.h"
#include "ModelNode.h"

class FloppyDisks : public vso::model::Node<FloppyDisks> {
    VSO_MODEL_CLASS(FloppyDisks)
    VSO_CHILDREN(CHwGenericDevice, FloppyDisk)
};

class CdROMs : public vso::model::Node<CdROMs> {
    VSO_MODEL_CLASS(CdROMs)
    VSO_CHILDREN(CHwGenericDevice, CdROM)
};

// The BootCamp flag belongs to the list as a whole, not to a single disk.
class HardDisks : public vso::model::Node<HardDisks> {
    VSO_MODEL_CLASS(HardDisks)
    VSO_VALUE(bool, BootCamp, m_bBootCamp)
    VSO_CHILDREN(CHwHardDisk, HardDisk)
};

class SerialPorts : public vso::model::Node<SerialPorts> {
    VSO_MODEL_CLASS(SerialPorts)
    VSO_CHILDREN(CHwGenericDevice, SerialPort)
};

class ParallelPorts : public vso::model::Node<ParallelPorts> {
    VSO_MODEL_CLASS(ParallelPorts)
    VSO_CHILDREN(CHwGenericDevice, ParallelPort)
};

// Items are CHwNetAdapter nodes, so the table uses an open list without the plain-list writer.
class NetworkAdapters : public vso::model::Node<NetworkAdapters> {
    VSO_MODEL_CLASS(NetworkAdapters)
    VSO_CHILDREN(CHwNetAdapter, NetworkAdapter)
};

class OutputDevices : public vso::model::Node<OutputDevices> {
    VSO_MODEL_CLASS(OutputDevices)
    VSO_CHILDREN(CHwGenericDevice, OutputDevice)
};

class MixerDevices : public vso::model::Node<MixerDevices> {
    VSO_MODEL_CLASS(MixerDevices)
    VSO_CHILDREN(CHwGenericDevice, MixerDevice)
};

// Follows OutputDevices and MixerDevices because its members and inline accessors name both types.
// Each getter returns null while its list is empty.
class SoundDevices : public vso::model::Node<SoundDevices> {
    VSO_MODEL_CLASS(SoundDevices)
    VSO_HW_CHILD(OutputDevices, OutputDevices)
    VSO_HW_CHILD(MixerDevices, MixerDevices)
};

class UsbDevices : public vso::model::Node<UsbDevices> {
    VSO_MODEL_CLASS(UsbDevices)
    VSO_CHILDREN(CHwGenericDevice, UsbDevice)
};

class Printers : public vso::model::Node<Printers> {
    VSO_MODEL_CLASS(Printers)
    VSO_CHILDREN(CHwGenericDevice, Printer)
};

// PCI items have their own type, while the SCSI list below uses the generic one.
class GenericPciDevices : public vso::model::Node<GenericPciDevices> {
    VSO_MODEL_CLASS(GenericPciDevices)
    VSO_CHILDREN(CHwGenericPciDevice, GenericPciDevice)
};

class GenericScsiDevices : public vso::model::Node<GenericScsiDevices> {
    VSO_MODEL_CLASS(GenericScsiDevices)
    VSO_CHILDREN(CHwGenericDevice, GenericScsiDevice)
};
