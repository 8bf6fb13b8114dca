/*
 * Fills caller-owned records with facts about the host from the platform layer, and maps family
 * codes to names and guest version codes to a memory size in megabytes. GetHostOsInfo builds a
 * composite record by handing its parts to GetCpuAndPageInfo and GetOsVersion, while
 * GetOsProductInfo turns the same kernel version and distribution name into display text. The
 * numbers are therefore the kernel's and the name beside them the distribution's. No state is kept
 * here between calls.
 */
#include "OsInfo.h"

#include "platform/cpu/Cpu.h"
#include "platform/os/OsFacts.h"

#include <algorithm>
#include <cstring>

namespace OsInfo {

namespace {

constexpr uint32_t kHostOsInfoSize = 304;

// PRETTY_NAME, which os-release defaults to "Linux"; empty when there is no os-release.
std::string DistributionName()
{
    platform::OsRelease release;
    return platform::ReadOsRelease(&release) ? release.prettyName : std::string();
}

// Copies at most size - 1 bytes without splitting a UTF-8 sequence; returns the
// bytes written including the NUL.
int CopyUtf8(const std::string& text, char* out, size_t size)
{
    // size must be at least 1: the subtraction is unsigned and would wrap at 0.
    size_t n = std::min(text.size(), size - 1);
    // text[n] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut lies
    // inside a character. With size 256 and a three-byte character starting at 254, n goes from
    // 255 to 254 and the result is 255.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<int>(n + 1);
}

} // namespace

int GetOsBitness() { return platform::KernelBitness(); }

int GetOsFamily() { return kFamilyLinux; }

void GetCpuAndPageInfo(OsCpuInfo* info)
{
    std::memset(info, 0, sizeof *info);
    info->osFamily = static_cast<uint32_t>(GetOsFamily());
    info->bitness = static_cast<uint32_t>(GetOsBitness());
    info->processorCount = platform::OnlineProcessorCount();
    info->pageSize = platform::PageSize();
}

// The record is zeroed before the kernel is queried, so a failure leaves zero numbers and an empty
// servicePack. An unknown distribution still succeeds and returns 1, for the NUL alone.
int GetOsVersion(OsVersionInfo* info)
{
    std::memset(info, 0, sizeof *info);
    platform::KernelVersion kernel;
    if (!platform::GetKernelVersion(&kernel))
        return 0;
    info->major = kernel.major;
    info->minor = kernel.minor;
    info->build = kernel.patch;
    return CopyUtf8(DistributionName(), info->servicePack, sizeof info->servicePack);
}

int ResetAndGetOsVersion(OsVersionInfo* info)
{
    std::memset(info, 0, sizeof *info);
    return GetOsVersion(info);
}

bool GetHostOsInfo(HostOsInfo* info)
{
    if (info->size != kHostOsInfoSize)
        return false;
    GetCpuAndPageInfo(&info->cpu);
    // The result is not consulted: when the kernel version cannot be read, version stays zeroed
    // and the call still returns true.
    GetOsVersion(&info->version);
    return true;
}

const char* GetOsFamilyName(const int* family)
{
    // A null pointer is looked up as 0, which matches no family and so gives "Unknown OS".
    switch (family ? *family : 0) {
    case kFamilyMac: return "Apple Mac OS X";
    case kFamilyWindows: return "Microsoft Windows";
    case kFamilyLinux: return "GNU Linux";
    default: return "Unknown OS";
    }
}

int GetDefaultGuestMemoryMb(unsigned v)
{
    // Both ends are included, so in(0x802, 0x806) accepts 0x806, while 0x807 matches no test and
    // gets the final 128.
    auto in = [v](unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    if (v == 0x801 || v == 0x8FF || v == 0xC01 || v == 0xCFF)
        return 16;
    if (v == 0xB01 || v == 0xBFF)
        return 32;
    if (in(0x802, 0x806) || in(0x901, 0x90F) || v == 0x9FF || in(0xB02, 0xB05) || v == 0xFF02 || v == 0xFFFF)
        return 64;
    if (v == 0x80A || v == 0xA03 || v == 0xA04 || v == 0xD01 || v == 0xDFF)
        return 256;
    if (v == 0x809 || v == 0x80B || v == 0xD02 || v == 0xD03 || in(0xE01, 0xE03) || v == 0xEFF)
        return 512;
    return 128;
}

bool GetOsProductInfo(OsProductInfo* info)
{
    *info = OsProductInfo();
    platform::KernelVersion kernel;
    if (!platform::GetKernelVersion(&kernel))
        return false;
    const std::string name = DistributionName();
    info->product = name.empty() ? QStringLiteral("Unknown") : QString::fromStdString(name);
    // Keeps a missing name distinguishable from a distribution whose own name is "Unknown".
    info->productFound = !name.empty();
    info->major = kernel.major;
    info->minor = kernel.minor;
    info->build = kernel.patch;
    info->text = QString("%1 Version %2.%3.%4").arg(info->product).arg(info->major).arg(info->minor).arg(info->build);
    return true;
}

} // namespace OsInfo
