#pragma once
// Device enumeration (SetupAPI and Configuration Manager) over the kernel's
// device tree: sysfs under the host root. A device class names a set of sysfs
// devices; a device node (DEVINST) is one sysfs device directory; properties
// come from its attributes and `uevent`. The walks keep the Windows shape:
// while valid, read, step.
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return false;
    }
    return true;
}

// Setup classes and interface classes with a Linux counterpart.
inline constexpr GUID GUID_DEVCLASS_HIDCLASS = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
inline constexpr GUID GUID_DEVCLASS_SCSIADAPTER = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVINTERFACE_USB_HUB = {0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
inline constexpr GUID GUID_DEVINTERFACE_PARALLEL = {0x97F76EF0, 0xF883, 0x11D0, {0xAF, 0x1F, 0x00, 0x00, 0xF8, 0x00, 0x84, 0x5C}};
inline constexpr GUID GUID_DEVINTERFACE_DISK = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_CDROM = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_FLOPPY = {0x53F56311, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// The PCI bus's functions (the "PCI" enumerator of all classes).
inline constexpr GUID GUID_BUS_PCI_FUNCTIONS = {0xC8EBDFB0, 0xB510, 0x11D0, {0x80, 0xE5, 0x00, 0xA0, 0xC9, 0x25, 0x42, 0xE3}};

typedef uint32_t DEVINST;

inline constexpr uint32_t DIGCF_PRESENT = 0x2;
inline constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;

// SPDRP_* property codes; the CM_DRP_* code of the same property is one more.
inline constexpr uint32_t SPDRP_DEVICEDESC = 0;
inline constexpr uint32_t SPDRP_HARDWAREID = 1;
inline constexpr uint32_t SPDRP_COMPATIBLEIDS = 2;
inline constexpr uint32_t SPDRP_CLASS = 7;
inline constexpr uint32_t SPDRP_FRIENDLYNAME = 12;
inline constexpr uint32_t SPDRP_LOCATION_INFORMATION = 13;
inline constexpr uint32_t SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 14;
inline constexpr uint32_t SPDRP_CAPABILITIES = 15;
inline constexpr uint32_t SPDRP_ADDRESS = 28;
inline constexpr uint32_t CM_DRP_DEVICEDESC = 1;
inline constexpr uint32_t CM_DRP_HARDWAREID = 2;
inline constexpr uint32_t CM_DRP_COMPATIBLEIDS = 3;
inline constexpr uint32_t CM_DRP_CLASS = 8;
inline constexpr uint32_t CM_DRP_FRIENDLYNAME = 13;
inline constexpr uint32_t CM_DRP_LOCATION_INFORMATION = 14;
inline constexpr uint32_t CM_DRP_PHYSICAL_DEVICE_OBJECT_NAME = 15;
inline constexpr uint32_t CM_DRP_CAPABILITIES = 16;
inline constexpr uint32_t CM_DRP_ADDRESS = 29;

inline constexpr uint32_t CM_DEVCAP_REMOVABLE = 0x4;
// MAX_DEVICE_ID_LEN: identifiers hold at most 199 units and their terminating zero.
inline constexpr int MAX_DEVICE_ID_LEN = 200;

namespace devtree {

// One attribute file of a sysfs directory without its line end; false when unreadable.
bool ReadAttribute(const std::string& dir, const char* name, std::string* value);
// Raw bytes of an attribute (binary ones such as `descriptors`), at most `limit`.
bool ReadAttributeBytes(const std::string& dir, const char* name, size_t limit, std::string* value);
// The value of KEY= in the directory's `uevent`.
bool ReadUevent(const std::string& dir, const char* key, std::string* value);

// The node for a sysfs directory (its resolved path); 0 when it is not a directory.
DEVINST NodeOf(const std::string& sysfsDir);
// The sysfs directory of a node; empty for 0 or an unknown node.
std::string NodePath(DEVINST node);

// Property of a node, answered from sysfs. Strings: SPDRP code (CM code less one);
// a multi-string gives its first item. False/null when the node has no such property.
QString NodeStringProperty(DEVINST node, uint32_t spdrp);
bool NodeDwordProperty(DEVINST node, uint32_t spdrp, uint32_t* out);
// "USB\VID_046D&PID_C31C\1-1", or the subsystem in capitals and the kernel name.
QString NodeDeviceId(DEVINST node);
// Children in name order; bus levels Windows does not show (SCSI targets) are skipped
// through, and a hub's children are the devices on its ports.
std::vector<DEVINST> NodeChildren(DEVINST node);

// A class's present devices in name order; false for a class without a Linux counterpart.
struct ClassMember {
    DEVINST node = 0;
    QString devicePath;  // the interface's device path
};
bool ClassMembers(const GUID& guid, std::vector<ClassMember>* members);

} // namespace devtree

class SetupDiDeviceIterator {
public:
    SetupDiDeviceIterator(const GUID* classGuid, uint32_t flags);
    ~SetupDiDeviceIterator() = default;
    SetupDiDeviceIterator(const SetupDiDeviceIterator&) = delete;
    SetupDiDeviceIterator& operator=(const SetupDiDeviceIterator&) = delete;

    bool IsValid() const { return m_bValid; }
    void Next();
    DEVINST GetDevInst() const;
    QString GetStringProperty(uint32_t property) const;
    bool GetDwordProperty(uint32_t property, uint32_t* out) const;
    // Friendly name, else description, else location; "Unknown Device" when all are empty.
    QString GetDeviceName() const;

protected:
    void ReadElement();

    const GUID* m_pClassGuid;
    bool m_bHaveList = false;
    std::vector<devtree::ClassMember> m_List;
    uint32_t m_uIndex = 0;
    bool m_bValid = false;
};

class SetupDiInterfaceIterator : public SetupDiDeviceIterator {
public:
    explicit SetupDiInterfaceIterator(const GUID* interfaceGuid);
    void Next();
    // Null when there is none.
    QString GetDevicePath() const;

private:
    void ReadInterface();
    QString m_Detail;
    bool m_bHaveDetail = false;
};

class CmChildIterator {
public:
    explicit CmChildIterator(DEVINST parent);
    bool IsValid() const { return m_bValid; }
    void Next();
    QString GetDeviceId() const { return m_bValid ? m_DeviceId : QString(); }
    QString GetStringProperty(uint32_t cmProperty) const;
    bool GetDwordProperty(uint32_t cmProperty, uint32_t* out) const;

private:
    void ReadId();
    std::vector<DEVINST> m_Children;
    size_t m_uPos = 0;
    DEVINST m_Current = 0;
    QString m_DeviceId;
    bool m_bValid = false;
};

} // namespace platform
