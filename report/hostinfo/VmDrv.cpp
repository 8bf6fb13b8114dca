/*
 * Wraps one device handle and sends driver requests through it. Open and Close keep m_Handle and
 * m_IsOpened in step, with 0 as the closed handle. Ioctl works on a bounded stack copy of the
 * caller's data, copies the answer back, logs failures and then prints any text found in
 * m_UserLog. InitHypervisor gives the driver the address of that buffer, so the object has to stay
 * at the same place in memory while the driver may still write there.
 */
#include "VmDrv.h"

#include "Logging.h"
#include "platform/lasterror/LastError.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr const char* kCategory = "ioctl";
// Returned when a request is turned down before it reaches the device. As an unsigned value it is
// 0xFFFFFFFF, so a test against 0 covers it together with device errors.
constexpr uint32_t kFailed = static_cast<uint32_t>(-1);

struct IoctlName {
    uint32_t code;
    const char* name;
};

// Serves both the device codes and the type field inside a main request, which Ioctl looks up here
// too: type 2051 is logged as IOCTL_INIT_MONITOR.
constexpr IoctlName kIoctlNames[] = {
    {2050, "IOCTL_QUIT"}, {2051, "IOCTL_INIT_MONITOR"}, {2052, "IOCTL_EXCHG_REQUEST"},
    {2054, "IOCTL_UPDATE_GUEST_MEM"}, {2055, "IOCTL_PREPARE_MEM_INFO"}, {2056, "IOCTL_MAP_MEM"},
    {2058, "IOCTL_MODE_FEATURES"}, {2059, "IOCTL_SET_INT_GATE"}, {2060, "IOCTL_CLR_INT_GATE"},
    {2061, "IOCTL_PMM_INIT"}, {2062, "IOCTL_PMM_UNINIT"}, {2063, "IOCTL_PMM_LOCK_PAGE"},
    {2064, "IOCTL_PMM_UNLOCK_PAGE"}, {2065, "IOCTL_PMM_GET_MAX_MEMORY_FOR_VM"},
    {2066, "IOCTL_PMM_SET_MAX_MEMORY_FOR_VM"}, {2067, "IOCTL_ALLOC_SHAREBUFF"}, {2068, "IOCTL_FREE_SHAREBUFF"},
    {2069, "IOCTL_PMM_SPLIT_BLOCK"}, {2071, "IOCTL_COM_LOG"}, {2072, "IOCTL_COM_BREAK"},
    {2073, "IOCTL_CRASH_DUMP_INFO"}, {2074, "IOCTL_CRASH_DUMP_DATA"}, {2075, "IOCTL_LOAD_MONITOR"},
    {2076, "IOCTL_PMM_GET_USED_MEMORY"}, {2077, "IOCTL_CHECK_HVT_SUPPORT"},
    {2078, "IOCTL_UPDATE_MONITOR_MEM_INFO"}, {2081, "IOCTL_VTD_STATUS"}, {2082, "IOCTL_VTD_MAP_DEVICE"},
    {2083, "IOCTL_ALLOC_LOWCACHEBUFF"}, {2084, "IOCTL_FREE_LOWCACHEBUFF"}, {2086, "IOCTL_CHECK_SVM_SUPPORT"},
    {2087, "IOCTL_PMM_GET_STAT"}, {2088, "IOCTL_STOP_LOOP"}, {2089, "IOCTL_PMM_SET_QUOTA"},
    {2090, "IOCTL_POWER_SOURCE_SWITCHED"}, {2091, "IOCTL_GET_SMBIOS"}, {2092, "IOCTL_VTD_USE_DEVICE"},
    {2093, "IOCTL_VTD_ENUM_DEVICES"}, {2095, "IOCTL_VTD_CAPABILITIES"},
    {0x8F010004, "HOST_IOCTL_VM_MAIN_REQUEST"}, {0x8F010008, "HOST_IOCTL_VM_ACTIVATE_MONITOR"},
    {0x8F010010, "HOST_IOCTL_LOCK_LPT_PORT"}, {0x8F010014, "HOST_IOCTL_UNLOCK_LPT_PORT"},
    {0x8F010018, "HOST_IOCTL_GET_LPT_PORT_INFO"}, {0x8F01001C, "HOST_IOCTL_SET_USERSPACE_LOG"},
    {0x8F01002C, "HOST_IOCTL_SET_KERNEL_VARIABLE"}, {0x8F010030, "HOST_IOCTL_SET_CPU_AFFINITY"},
    {0x8F010034, "HOST_IOCTL_SET_THREAD_PRIORITY"}, {0x8F010038, "HOST_IOCTL_SET_KERNEL_SYMBOLS"},
    {0x8F010040, "HOST_IOCTL_SET_SCHED_THRESH"}, {0x8F010044, "HOST_IOCTL_VTD_SUSPEND"},
    {0x8F010048, "HOST_IOCTL_VTD_RESUME"}, {0x8F010100, "HOST_IOCTL_INIT_HYPERVISOR"},
    {0x8F010118, "HOST_IOCTL_HYPAPI_CHECK_VERSION"}, {0x8F01011C, "HOST_IOCTL_HYPAPI_GET_EVENTAPI"},
};
// Adding or dropping a row stops the build until this number is changed as well.
static_assert(sizeof(kIoctlNames) / sizeof(kIoctlNames[0]) == 55, "one name per known code");

} // namespace

// A zero first byte marks the log buffer as empty; the rest of it need not be cleared.
VmDrv::VmDrv() { m_UserLog[0] = 0; }

// A constructor cannot return Open's result, so the caller has to ask IsOpened(), as CVtdSetup
// does.
VmDrv::VmDrv(const std::string& name, bool overlapped)
{
    m_UserLog[0] = 0;
    Open(name, overlapped);
}

VmDrv::~VmDrv() { Close(); }

// On an object that is already open this returns true without looking at the name, so changing to
// another device takes a Close() first.
bool VmDrv::Open(const std::string& name, bool overlapped)
{
    if (m_IsOpened)
        return true;
    m_DeviceName = name;
    m_Handle = vm_drv_open(name, overlapped);
    m_IsOpened = m_Handle != 0;
    return m_IsOpened;
}

// Pending log text is printed while the handle is still open. The early return makes a repeated
// call harmless, such as the destructor's after an explicit Close().
void VmDrv::Close()
{
    if (!m_IsOpened)
        return;
    FlushUserLog();
    vm_drv_close(m_Handle);
    m_Handle = 0;
    m_IsOpened = false;
}

platform::DeviceHandle VmDrv::vm_drv_open(const std::string& name, bool overlapped)
{
    // Requests here never wait for completion, so overlapped mode needs no events.
    m_UseOverlapped = overlapped;
    const platform::DeviceHandle handle = platform::OpenDevice(name);
    // The platform's invalid handle is turned into 0, the value that Open and the other handle
    // checks in this class test for.
    if (handle == platform::INVALID_DEVICE_HANDLE) {
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::vm_drv_open", "Failed to open device ('%s') handle code=%d",
                name.c_str(), static_cast<int>(platform::GetLastError()));
        return 0;
    }
    return handle;
}

void VmDrv::vm_drv_close(platform::DeviceHandle handle)
{
    if (handle == 0) {
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::vm_drv_close", "Err: Ioctl with invalid handle (!)");
        return;
    }
    platform::CloseDevice(handle);
}

// The same buffer is input and output, with one size for both, so the answer overwrites the
// request. Returns 0 on success, otherwise kFailed or the platform's error code.
uint32_t VmDrv::vm_drv_ioctl(platform::DeviceHandle handle, uint32_t code, void* buffer, uint32_t size,
                             uint32_t /*vcpu*/)
{
    if (handle == 0) {
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::vm_drv_ioctl", "vm_drv_ioctl. invalid handle. %" PRIu32, code);
        return kFailed;
    }
    uint32_t returned = 0;
    if (platform::DeviceIoControl(handle, code, buffer, size, buffer, size, &returned))
        return 0;
    const uint32_t error = platform::GetLastError();
    VSO_LOG(kCategory, DBG_FATAL, "VmDrv::vm_drv_ioctl", "vm_drv_ioctl failed with error %" PRIx32, error);
    return error;
}

// Sends a copy of the data and returns the device's own result, 0 for success. A main request also
// carries a result inside its record; that one is logged here, and the caller reads it from the
// data.
uint32_t VmDrv::Ioctl(uint32_t code, void* data, uint32_t size, uint32_t vcpu)
{
    if (!m_IsOpened) {
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::Ioctl", "VmDrv::Ioctl invalid state");
        return kFailed;
    }
    // Drops older text so that what is flushed at the end belongs to this request.
    m_UserLog[0] = 0;
    if (size > kMaxIoctlSize) {
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::Ioctl",
                "Ioctl buffer size exceeded supported maximum value (%" PRIu32 ">%" PRIu32 ") code=%" PRIu32, size,
                kMaxIoctlSize, code);
        return kFailed;
    }
    // The frame is 4096 bytes with the code in the first four, which leaves 4092 for the data;
    // kMaxIoctlSize must not exceed that.
    uint32_t frame[1024];
    frame[0] = code;
    auto* copy = reinterpret_cast<uint8_t*>(&frame[1]);
    if (size != 0)
        std::memcpy(copy, data, size);
    const uint32_t result = vm_drv_ioctl(m_Handle, code, copy, size, vcpu);
    // The copy goes back even after a failure, so the caller sees whatever the driver changed and
    // otherwise its own values; CVtdSetup's preset status depends on this. For the activate
    // request the caller's data stays as it was sent.
    if (code != HOST_IOCTL_VM_ACTIVATE_MONITOR && size != 0)
        std::memcpy(data, copy, size);

    // The size test keeps the copy below from reading past a short buffer. The record is taken
    // from data after the copy back, so its result is the driver's answer.
    const bool isMain = code == HOST_IOCTL_VM_MAIN_REQUEST && size >= sizeof(VM_MAIN_REQUEST);
    VM_MAIN_REQUEST main{};
    if (isMain)
        std::memcpy(&main, data, sizeof(main));
    if (result != 0 || (isMain && main.result != 0)) {
        // A main request the hypervisor refused is a failure, even when the device answered.
        const bool failed = result != 0 || (isMain && main.result != 0);
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::Ioctl",
                "   %s %s %s(code %" PRId32 ",%" PRIx32 ") ptr=0x%016" PRIxPTR "  size=0x%016" PRIx64 " vcpu=%" PRIu32,
                GetIoctlName(code), GetIoctlName(isMain ? main.type : code), failed ? "FAILURE" : "SUCCESS",
                static_cast<int32_t>(result), isMain ? static_cast<uint32_t>(main.result) : 0u,
                reinterpret_cast<uintptr_t>(data), static_cast<uint64_t>(size), vcpu);
    }
    FlushUserLog();
    return result;
}

// Calls vm_drv_ioctl directly, then registers m_UserLog through Ioctl. A failed registration is
// logged there but does not change the result: true means the hypervisor request itself succeeded.
bool VmDrv::InitHypervisor(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    if (!m_IsOpened)
        return false;
    INIT_HYPERVISOR_REQUEST init{a, b, c, d};
    const uint32_t error = vm_drv_ioctl(m_Handle, HOST_IOCTL_INIT_HYPERVISOR, &init, sizeof(init), 0);
    if (error != 0) {
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::InitHypervisor",
                "VmDrv::InitHypervisor: failed to initialize hypervisor: 0x%" PRIx32, error);
        return false;
    }
    m_UserLog[0] = 0;
    // The address is widened through uintptr_t, so the 64-bit field is filled properly in a 32-bit
    // build too.
    USERSPACE_LOG_REQUEST log{kUserLogSize, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_UserLog))};
    Ioctl(HOST_IOCTL_SET_USERSPACE_LOG, &log, sizeof(log), 0);
    return true;
}

bool VmDrv::SetCpuAffinity(uint32_t mask)
{
    // The answer is copied into the by-value parameter, so the caller's mask is not touched.
    if (Ioctl(HOST_IOCTL_SET_CPU_AFFINITY, &mask, sizeof(mask), 0) != 0) {
        VSO_LOG(kCategory, DBG_FATAL, "VmDrv::SetCpuAffinity", "Cpu Affinity configuration failed");
        return false;
    }
    return true;
}

bool VmDrv::SetThreadPriority(uint32_t value)
{
    return Ioctl(HOST_IOCTL_SET_THREAD_PRIORITY, &value, sizeof(value), 0) == 0;
}

bool VmDrv::SetSchedThresh(uint32_t value) { return Ioctl(HOST_IOCTL_SET_SCHED_THRESH, &value, sizeof(value), 0) == 0; }

// Searches the table from the start and gives a fixed text for an unknown code, never null, so the
// result can go straight to a %s.
const char* VmDrv::GetIoctlName(uint32_t code)
{
    for (const IoctlName& entry : kIoctlNames) {
        if (entry.code == code)
            return entry.name;
    }
    return "<undefined>";
}

void VmDrv::FlushUserLog()
{
    // Nothing was written since the last reset. Clearing the first byte again below keeps the same
    // text from being printed twice.
    if (m_UserLog[0] == 0)
        return;
    // The driver may fill the whole buffer without a terminator.
    m_UserLog[kUserLogSize - 1] = 0;
    OutputLogLine(m_UserLog, nullptr);
    m_UserLog[0] = 0;
}
