#pragma once
// The host hardware document, root element VessoraHostInfo. The collector fills
// a CHostHardwareInfo through its append operations and the accessors of the
// host-wide children; the reporter copies it and writes the copy.
#include "CHwCpu.h"
#include "CHwMemorySettings.h"
#include "CHwNetworkSettings.h"
#include "CHwOsVersion.h"
#include "HostHwDevices.h"
#include "HwFields.h"
#include "ModelNode.h"

// The generated root. Each child setter replaces the one child and takes
// ownership of its argument; null keeps the child held.
class CHostHardwareInfoBase : public vso::model::Node<CHostHardwareInfoBase> {
    VSO_MODEL_CLASS(CHostHardwareInfoBase)
    VSO_VALUE(quint32, SoundDefaultEnabled, m_uSoundDefaultEnabled)
    VSO_VALUE(quint32, UsbSupported, m_uUsbSupported)
    VSO_VALUE(bool, VtdSupported, m_bVtdSupported)
    VSO_HW_CHILD(CHwMemorySettings, MemorySettings)
    VSO_VALUE(bool, HostNotebookFlag, m_bHostNotebookFlag)
    VSO_HW_CHILD(CHwNetworkSettings, NetworkSettings)
    VSO_HW_CHILD(FloppyDisks, FloppyDisks)
    VSO_HW_CHILD(CdROMs, CdROMs)
    VSO_HW_CHILD(HardDisks, HardDisks)
    VSO_HW_CHILD(SerialPorts, SerialPorts)
    VSO_HW_CHILD(ParallelPorts, ParallelPorts)
    VSO_HW_CHILD(NetworkAdapters, NetworkAdapters)
    VSO_HW_CHILD(SoundDevices, SoundDevices)
    VSO_HW_CHILD(UsbDevices, UsbDevices)
    VSO_HW_CHILD(Printers, Printers)
    VSO_HW_CHILD(CHwCpu, Cpu)
    VSO_HW_CHILD(CHwOsVersion, OsVersion)
    VSO_HW_CHILD(GenericPciDevices, GenericPciDevices)
    VSO_HW_CHILD(GenericScsiDevices, GenericScsiDevices)
};

namespace vso::hw {

// Reaches one device list inside a root's children. It finds the list anew at
// every use, so it stays right when a child setter replaces the child that
// holds the list. Bound to its root for life: it is neither copied nor assigned.
template <class T>
class DeviceListPointer {
public:
    using List = QList<T*>;
    using Resolve = List& (*)(CHostHardwareInfoBase&);

    DeviceListPointer(CHostHardwareInfoBase* root, Resolve resolve) : m_root(root), m_resolve(resolve) {}
    DeviceListPointer(const DeviceListPointer&) = delete;
    DeviceListPointer& operator=(const DeviceListPointer&) = delete;

    List* get() const { return &m_resolve(*m_root); }
    List* operator->() const { return get(); }
    List& operator*() const { return *get(); }
    operator List*() const { return get(); }

private:
    CHostHardwareInfoBase* m_root;
    Resolve m_resolve;
};

// The items of the list element held by the root.
template <class T, auto Child, auto Items>
QList<T*>& ListOf(CHostHardwareInfoBase& root)
{
    return HeldChild(root.*Child).*Items;
}

// The items of a list element held by the root's SoundDevices.
template <class T, auto Child, auto Items>
QList<T*>& SoundListOf(CHostHardwareInfoBase& root)
{
    return HeldChild(HeldChild(root.m_lstSoundDevices).*Child).*Items;
}

} // namespace vso::hw

class CHostHardwareInfo : public CHostHardwareInfoBase {
public:
    // Every device list empty (reset).
    CHostHardwareInfo();
    // A copy through text of `other`; the defaults when it is null. The copy's
    // result is in m_iLoadResult and getErrorMessage.
    explicit CHostHardwareInfo(const CHostHardwareInfoBase* other);
    // Reads the text; a failed read leaves its error text and warnings in the object.
    explicit CHostHardwareInfo(const QString& xmlText);
    CHostHardwareInfo(const CHostHardwareInfo& other);
    CHostHardwareInfo& operator=(const CHostHardwareInfo& other);
    ~CHostHardwareInfo() override;

    // Empties the device lists and sets the four root values to their defaults.
    // No child is replaced: memory, network, processor and OS values stay.
    void reset() override;

    // Each appends without any check (null and repeats included); the list element takes ownership.
    void addFloppyDisk(CHwGenericDevice* device);
    void addCdROM(CHwGenericDevice* device);
    void addHardDisk(CHwHardDisk* disk);
    void addSerialPort(CHwGenericDevice* device);
    void addParallelPort(CHwGenericDevice* device);
    void addNetworkAdapter(CHwNetAdapter* adapter);
    void addOutputDevice(CHwGenericDevice* device);
    void addMixerDevice(CHwGenericDevice* device);
    void addUsbDevice(CHwGenericDevice* device);
    void addPrinter(CHwGenericDevice* device);
    void addGenericPciDevice(CHwGenericPciDevice* device);
    void addGenericScsiDevice(CHwGenericDevice* device);

private:
    using Root = CHostHardwareInfoBase;

public:
    // The device lists inside the children, for the collector; each list element owns its items.
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstFloppyDisk{
        this, &vso::hw::ListOf<CHwGenericDevice, &Root::m_lstFloppyDisks, &FloppyDisks::m_lstFloppyDisk>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstCdROM{
        this, &vso::hw::ListOf<CHwGenericDevice, &Root::m_lstCdROMs, &CdROMs::m_lstCdROM>};
    vso::hw::DeviceListPointer<CHwHardDisk> m_plstHardDisk{
        this, &vso::hw::ListOf<CHwHardDisk, &Root::m_lstHardDisks, &HardDisks::m_lstHardDisk>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstSerialPort{
        this, &vso::hw::ListOf<CHwGenericDevice, &Root::m_lstSerialPorts, &SerialPorts::m_lstSerialPort>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstParallelPort{
        this, &vso::hw::ListOf<CHwGenericDevice, &Root::m_lstParallelPorts, &ParallelPorts::m_lstParallelPort>};
    vso::hw::DeviceListPointer<CHwNetAdapter> m_plstNetworkAdapter{
        this, &vso::hw::ListOf<CHwNetAdapter, &Root::m_lstNetworkAdapters,
                                &NetworkAdapters::m_lstNetworkAdapter>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstOutputDevice{
        this, &vso::hw::SoundListOf<CHwGenericDevice, &SoundDevices::m_lstOutputDevices,
                                     &OutputDevices::m_lstOutputDevice>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstMixerDevice{
        this, &vso::hw::SoundListOf<CHwGenericDevice, &SoundDevices::m_lstMixerDevices,
                                     &MixerDevices::m_lstMixerDevice>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstUsbDevice{
        this, &vso::hw::ListOf<CHwGenericDevice, &Root::m_lstUsbDevices, &UsbDevices::m_lstUsbDevice>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstPrinter{
        this, &vso::hw::ListOf<CHwGenericDevice, &Root::m_lstPrinters, &Printers::m_lstPrinter>};
    vso::hw::DeviceListPointer<CHwGenericPciDevice> m_plstGenericPciDevice{
        this, &vso::hw::ListOf<CHwGenericPciDevice, &Root::m_lstGenericPciDevices,
                                &GenericPciDevices::m_lstGenericPciDevice>};
    vso::hw::DeviceListPointer<CHwGenericDevice> m_plstGenericScsiDevice{
        this, &vso::hw::ListOf<CHwGenericDevice, &Root::m_lstGenericScsiDevices,
                                &GenericScsiDevices::m_lstGenericScsiDevice>};
};
