#pragma once
// Handle on one kernel device of the platform's drivers ("\\.\vso_hypervisor",
// "\\.\vso_vtdhook"), reached through the named-device registry. No such driver
// exists on Linux, so by default the device is absent and every open fails.
#include "platform/devices/DeviceRegistry.h"

#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct VM_MAIN_REQUEST {
    uint32_t type;
    uint32_t inSize;
    uint32_t outSize;
    uint64_t dataAddress;
    uint32_t returnedSize;
    int32_t result;
};
struct USERSPACE_LOG_REQUEST {
    uint32_t size;
    uint64_t address;
};
struct INIT_HYPERVISOR_REQUEST {
    uint32_t a, b, c, d;
};
struct VTD_HOOK_STATUS_REQUEST {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint32_t status;
};
#pragma pack(pop)
static_assert(sizeof(VM_MAIN_REQUEST) == 28, "VM_MAIN_REQUEST is a fixed 28-byte record");
static_assert(sizeof(USERSPACE_LOG_REQUEST) == 12, "USERSPACE_LOG_REQUEST is a fixed 12-byte record");
static_assert(sizeof(INIT_HYPERVISOR_REQUEST) == 16, "INIT_HYPERVISOR_REQUEST is a fixed 16-byte record");
static_assert(sizeof(VTD_HOOK_STATUS_REQUEST) == 7, "VTD_HOOK_STATUS_REQUEST is a fixed 7-byte record");

inline constexpr uint32_t HOST_IOCTL_VM_MAIN_REQUEST = 0x8F010004u;
inline constexpr uint32_t HOST_IOCTL_VM_ACTIVATE_MONITOR = 0x8F010008u;
inline constexpr uint32_t HOST_IOCTL_SET_USERSPACE_LOG = 0x8F01001Cu;
inline constexpr uint32_t HOST_IOCTL_VTD_HOOK_STATUS = 0x8F010028u;
inline constexpr uint32_t HOST_IOCTL_SET_CPU_AFFINITY = 0x8F010030u;
inline constexpr uint32_t HOST_IOCTL_SET_THREAD_PRIORITY = 0x8F010034u;
inline constexpr uint32_t HOST_IOCTL_SET_SCHED_THRESH = 0x8F010040u;
inline constexpr uint32_t HOST_IOCTL_INIT_HYPERVISOR = 0x8F010100u;

class VmDrv {
public:
    // Largest request: the copy frame is 4096 bytes and its first word holds the code.
    static constexpr uint32_t kMaxIoctlSize = 4092;
    static constexpr uint32_t kUserLogSize = 65536;

    VmDrv();
    VmDrv(const std::string& name, bool overlapped);
    ~VmDrv();
    VmDrv(const VmDrv&) = delete;
    VmDrv& operator=(const VmDrv&) = delete;

    bool Open(const std::string& name, bool overlapped);
    void Close();
    bool IsOpened() const { return m_IsOpened; }
    platform::DeviceHandle GetHandle() const { return m_Handle; }

    // 0 on success, the system error code, or -1 (not open, size above 4092).
    uint32_t Ioctl(uint32_t code, void* data, uint32_t size, uint32_t vcpu);
    bool InitHypervisor(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    bool SetCpuAffinity(uint32_t mask);
    bool SetThreadPriority(uint32_t value);
    bool SetSchedThresh(uint32_t value);

    static const char* GetIoctlName(uint32_t code);

private:
    platform::DeviceHandle vm_drv_open(const std::string& name, bool overlapped);
    void vm_drv_close(platform::DeviceHandle handle);
    uint32_t vm_drv_ioctl(platform::DeviceHandle handle, uint32_t code, void* buffer, uint32_t size, uint32_t vcpu);
    void FlushUserLog();

    platform::DeviceHandle m_Handle = 0;
    std::string m_DeviceName;
    bool m_IsOpened = false;
    bool m_UseOverlapped = false;
    char m_UserLog[kUserLogSize];
};
