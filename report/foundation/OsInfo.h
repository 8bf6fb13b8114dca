#pragma once
// Facts of the host operating system: bitness, processors and pages, version,
// family names and the default memory of a guest.
#include <QString>

#include <cstdint>

struct OsCpuInfo {
    uint32_t osFamily;
    uint32_t bitness;  // 32, 64 or 0
    uint32_t processorCount;
    uint32_t pageSize;
    uint8_t reserved[16];
};
static_assert(sizeof(OsCpuInfo) == 32, "OsCpuInfo is a fixed 32-byte record");

struct OsVersionInfo {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    char servicePack[256];  // UTF-8, NUL-terminated
};
static_assert(sizeof(OsVersionInfo) == 268, "OsVersionInfo is a fixed 268-byte record");

struct HostOsInfo {
    uint32_t size;  // set by the caller to sizeof(HostOsInfo)
    OsCpuInfo cpu;
    OsVersionInfo version;
};
static_assert(sizeof(HostOsInfo) == 304, "HostOsInfo is a fixed 304-byte record");

// What the report shows of the operating system.
struct OsProductInfo {
    QString product;  // the distribution's name, "Unknown" when it cannot be read
    bool productFound = false;  // a name was read (it may well contain "Unknown")
    uint32_t major = 0, minor = 0, build = 0;  // kernel release
    QString text;     // "<product> Version <major>.<minor>.<build>"
};

namespace OsInfo {

inline constexpr int kFamilyMac = 7;
inline constexpr int kFamilyWindows = 8;
inline constexpr int kFamilyLinux = 9;

int GetOsBitness();
int GetOsFamily();
void GetCpuAndPageInfo(OsCpuInfo* info);
// Kernel major, minor and patch level; the distribution's name as the service-pack
// text. Returns the bytes of that text including its NUL, 0 on failure.
int GetOsVersion(OsVersionInfo* info);
int ResetAndGetOsVersion(OsVersionInfo* info);
// False, writing nothing, unless info->size is 304.
bool GetHostOsInfo(HostOsInfo* info);
const char* GetOsFamilyName(const int* family);
int GetDefaultGuestMemoryMb(unsigned osVersion);

// False when the kernel version cannot be read.
bool GetOsProductInfo(OsProductInfo* info);

} // namespace OsInfo
