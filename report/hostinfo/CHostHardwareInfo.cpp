/*
 * Defines the field table of the host hardware root and the operations that empty and fill its
 * device lists. The constructors either start from empty lists, copy another root or read XML
 * text. Devices are then appended through list pointers that look up the current list inside the
 * root's children at each use. The lists live in those children, so copying and resetting work on
 * the children and never on the pointers.
 */
#include "CHostHardwareInfo.h"

// Entries stand in the order of the class's field declarations; only the first two are marked
// required.
VSO_MODEL_TABLE(CHostHardwareInfoBase, "VessoraHostInfo",
                VSO_HW_NUMBER(SoundDefaultEnabled).required(),
                VSO_HW_NUMBER(UsbSupported).required(),
                VSO_FIELD(VtdSupported),
                VSO_FIXED_LIST(MemorySettings, 1),
                VSO_FIELD(HostNotebookFlag),
                VSO_FIXED_LIST(NetworkSettings, 1),
                VSO_FIXED_LIST(FloppyDisks, 1),
                VSO_FIXED_LIST(CdROMs, 1),
                VSO_FIXED_LIST(HardDisks, 1),
                VSO_FIXED_LIST(SerialPorts, 1),
                VSO_FIXED_LIST(ParallelPorts, 1),
                VSO_FIXED_LIST(NetworkAdapters, 1),
                VSO_FIXED_LIST(SoundDevices, 1),
                VSO_FIXED_LIST(UsbDevices, 1),
                VSO_FIXED_LIST(Printers, 1),
                VSO_FIXED_LIST(Cpu, 1),
                VSO_FIXED_LIST(OsVersion, 1),
                VSO_FIXED_LIST(GenericPciDevices, 1),
                VSO_FIXED_LIST(GenericScsiDevices, 1))

namespace {

// Back to an empty list element; the element itself stays.
template <class L>
void EmptyDeviceList(L& list)
{
    list.clearLists();
    list.initLists();
    list.setDefaults();
}

} // namespace

CHostHardwareInfo::CHostHardwareInfo()
{
    // Qualified because virtual dispatch in a constructor stops at this class anyway.
    CHostHardwareInfo::reset();
}

CHostHardwareInfo::CHostHardwareInfo(const CHostHardwareInfoBase* other) : CHostHardwareInfoBase(other) {}

CHostHardwareInfo::CHostHardwareInfo(const QString& xmlText)
{
    fromString(xmlText);
}

// Written out because the list pointers cannot be copied, which would delete a defaulted copy
// constructor. Their initializers bind them to the new object instead.
CHostHardwareInfo::CHostHardwareInfo(const CHostHardwareInfo& other) : CHostHardwareInfoBase(other) {}

CHostHardwareInfo& CHostHardwareInfo::operator=(const CHostHardwareInfo& other)
{
    // Only the base part is assigned; the list pointers stay bound to this object and find its
    // lists afterwards.
    CHostHardwareInfoBase::operator=(other);
    return *this;
}

CHostHardwareInfo::~CHostHardwareInfo() = default;

// Device pointers taken from the lists earlier must not be used after this, since the list
// elements own their items.
void CHostHardwareInfo::reset()
{
    using vso::hw::HeldChild;
    EmptyDeviceList(HeldChild(m_lstFloppyDisks));
    EmptyDeviceList(HeldChild(m_lstCdROMs));
    EmptyDeviceList(HeldChild(m_lstHardDisks));
    EmptyDeviceList(HeldChild(m_lstSerialPorts));
    EmptyDeviceList(HeldChild(m_lstParallelPorts));
    EmptyDeviceList(HeldChild(m_lstNetworkAdapters));
    // Sound lists sit one level deeper: root, SoundDevices, then the output or mixer element.
    SoundDevices& sound = HeldChild(m_lstSoundDevices);
    EmptyDeviceList(HeldChild(sound.m_lstOutputDevices));
    sound.setDefaults();
    EmptyDeviceList(HeldChild(sound.m_lstMixerDevices));
    sound.setDefaults();
    EmptyDeviceList(HeldChild(m_lstUsbDevices));
    EmptyDeviceList(HeldChild(m_lstPrinters));
    EmptyDeviceList(HeldChild(m_lstGenericPciDevices));
    EmptyDeviceList(HeldChild(m_lstGenericScsiDevices));
    CHostHardwareInfoBase::setDefaults();
}

void CHostHardwareInfo::addFloppyDisk(CHwGenericDevice* device)
{
    // The arrow resolves the list now, so the device lands in the child currently held, even if a
    // setter has replaced it.
    m_plstFloppyDisk->append(device);
}

void CHostHardwareInfo::addCdROM(CHwGenericDevice* device)
{
    m_plstCdROM->append(device);
}

void CHostHardwareInfo::addHardDisk(CHwHardDisk* disk)
{
    m_plstHardDisk->append(disk);
}

void CHostHardwareInfo::addSerialPort(CHwGenericDevice* device)
{
    m_plstSerialPort->append(device);
}

void CHostHardwareInfo::addParallelPort(CHwGenericDevice* device)
{
    m_plstParallelPort->append(device);
}

void CHostHardwareInfo::addNetworkAdapter(CHwNetAdapter* adapter)
{
    m_plstNetworkAdapter->append(adapter);
}

void CHostHardwareInfo::addOutputDevice(CHwGenericDevice* device)
{
    // Resolves through two children, SoundDevices and its output element.
    m_plstOutputDevice->append(device);
}

void CHostHardwareInfo::addMixerDevice(CHwGenericDevice* device)
{
    m_plstMixerDevice->append(device);
}

void CHostHardwareInfo::addUsbDevice(CHwGenericDevice* device)
{
    m_plstUsbDevice->append(device);
}

void CHostHardwareInfo::addPrinter(CHwGenericDevice* device)
{
    m_plstPrinter->append(device);
}

void CHostHardwareInfo::addGenericPciDevice(CHwGenericPciDevice* device)
{
    m_plstGenericPciDevice->append(device);
}

void CHostHardwareInfo::addGenericScsiDevice(CHwGenericDevice* device)
{
    // Appending one pointer twice leaves two entries owning the same object.
    m_plstGenericScsiDevice->append(device);
}
