#pragma once
// Operating-system facts: the kernel (uname) and the distribution (/etc/os-release).
#include <cstdint>
#include <string>

namespace platform {

struct KernelVersion {
    uint32_t major = 0, minor = 0, patch = 0;  // parsed from the release
    std::string sysname, release, version, machine;
};
bool GetKernelVersion(KernelVersion* out);
// The leading numbers of a release text ("6.1.0-18-amd64" -> 6, 1, 0; missing ones 0).
void ParseKernelRelease(const std::string& release, KernelVersion* out);

struct OsRelease {
    std::string id, name, prettyName, version, versionId;
};
// HostPath("/etc/os-release"), else (when that does not exist) HostPath("/usr/lib/os-release").
// Absent ID, NAME and PRETTY_NAME take the format's defaults "linux", "Linux", "Linux".
// False with the last error when neither file can be read.
bool ReadOsRelease(OsRelease* out);

// Bits of the running kernel's architecture (64 on x86-64), 0 when unknown.
int KernelBitness();
// The same for a uname machine name: "x86_64", "aarch64" -> 64; "i686", "armv7l" -> 32.
int BitnessOfMachine(const std::string& machine);

} // namespace platform
