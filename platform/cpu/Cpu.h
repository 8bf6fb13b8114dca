#pragma once
// Processor facts: the CPUID instruction, the time-stamp counter and /proc/cpuinfo.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t ReadTimeStampCounter();

struct CpuInfo {
    uint32_t processorCount = 0;     // "processor" entries
    std::string vendorId;            // of the first processor
    std::string modelName;
    double mhz = 0;                  // "cpu MHz" of the first processor, 0 when absent
    std::vector<std::string> flags;  // of the first processor
};

// Parses HostPath("/proc/cpuinfo"); false with the last error when it cannot be read.
bool ReadCpuInfo(CpuInfo* out);

uint32_t OnlineProcessorCount();  // sysconf(_SC_NPROCESSORS_ONLN)
// The processors online in the host root's HostPath("/sys/devices/system/cpu/online")
// ("0-3,8"), else OnlineProcessorCount().
uint32_t HostOnlineProcessorCount();
uint32_t PageSize();              // sysconf(_SC_PAGESIZE)

} // namespace platform
