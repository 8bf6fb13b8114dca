#pragma once
// What the disk driver tells about a disk: the drive geometry and the length.
// Block devices answer from the kernel (BLKGETSIZE64, BLKSSZGET, HDIO_GETGEO where
// the driver has it); a regular image file answers like a disk of its size.
#include <cstdint>

inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
inline constexpr uint32_t FixedMedia = 12;

struct DISK_GEOMETRY {
    int64_t Cylinders;
    uint32_t MediaType;
    uint32_t TracksPerCylinder;
    uint32_t SectorsPerTrack;
    uint32_t BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24, "DISK_GEOMETRY is 24 bytes");

// False with the last error set when the descriptor is neither a block device
// nor a regular file, or the kernel does not answer. `*lengthBytes` is the true
// size; the geometry's cylinders leave out a last partial cylinder.
bool QueryDriveGeometry(int fd, DISK_GEOMETRY* geometry, uint64_t* lengthBytes);
