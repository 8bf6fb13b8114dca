#pragma once
// Volumes: free space and file-system type of the volume that holds a path.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Bytes available to the caller (statvfs f_bavail * f_frsize); false and the last error on failure.
bool FreeBytesForCaller(const std::string& path, uint64_t* out);

// The kernel's name of the file system holding `path` ("vfat", "msdos", "ntfs3",
// "ext4", "tmpfs", ...); empty with the last error on failure. The mount that holds
// the resolved path is looked up in /proc/self/mountinfo (its own namespace, not the
// host root); without it the statfs magic number names the common types.
std::string FileSystemTypeName(const std::string& path);

// The fstype of the mount in `mountinfo` (the text of /proc/self/mountinfo) whose mount
// point is the longest prefix of `resolvedPath`; the last of equal ones (it lies on top).
// Empty when none matches.
std::string FileSystemTypeFromMountInfo(const std::string& mountinfo, const std::string& resolvedPath);

// A block partition mounted in this mount namespace.
struct MountedPartition {
    std::string diskPath;    // HostPath("/dev/<disk>"), the disk that holds it
    uint32_t number = 0;     // the kernel's partition number (1, 2, ...; GPT: entry index + 1)
    bool gpt = false;        // the disk's table is a GUID partition table (protective MBR entry)
    std::string mountPoint;  // as this namespace sees it
};

// Partitions of HostPath("/proc/self/mountinfo") that HostPath("/sys/dev/block/M:m")
// knows as partitions, each once (its first mount), in mountinfo order. A disk whose
// first sector cannot be read is left out: its table type is unknown.
std::vector<MountedPartition> MountedPartitions();

} // namespace platform
