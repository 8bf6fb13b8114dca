/*
 * Describes an open block device or image file as a disk geometry plus a length in bytes. Regular
 * files get 512-byte sectors and the default heads and sectors; block devices are asked for their
 * own. Both outputs are written at the end, so a failure leaves them unchanged.
 */
#include "BlockDevice.h"

#include "FileSyscalls.h"
#include "platform/lasterror/LastError.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>

namespace {
// What disk drivers report for disks without a geometry of their own.
constexpr uint32_t kDefaultHeads = 255;
constexpr uint32_t kDefaultSectorsPerTrack = 63;
} // namespace

bool QueryDriveGeometry(int fd, DISK_GEOMETRY* geometry, uint64_t* lengthBytes)
{
    CFileSyscalls& sys = FileSyscalls();
    mode_t mode = 0;
    if (sys.FStatMode(fd, &mode) < 0)
        return false;
    if (!S_ISBLK(mode) && !S_ISREG(mode)) {
        platform::SetLastError(platform::ERROR_INVALID_FUNCTION);
        return false;
    }
    const int64_t size = sys.Size(fd);
    if (size < 0)
        return false;

    uint32_t bytesPerSector = 512;
    uint32_t heads = kDefaultHeads;
    uint32_t sectorsPerTrack = kDefaultSectorsPerTrack;
    if (S_ISBLK(mode)) {
        int logical = 0;
        // The sector size is required of a block device, unlike the geometry below, because the
        // cylinder count is derived from it.
        if (sys.Ioctl(fd, BLKSSZGET, &logical) < 0)
            return false;
        if (logical > 0)
            bytesPerSector = static_cast<uint32_t>(logical);
        struct hd_geometry chs = {};
        // Loop devices and many NVMe drivers have no geometry: the default one then.
        if (sys.Ioctl(fd, HDIO_GETGEO, &chs) == 0 && chs.heads != 0 && chs.sectors != 0) {
            heads = chs.heads;
            sectorsPerTrack = chs.sectors;
        }
    }
    geometry->BytesPerSector = bytesPerSector;
    geometry->MediaType = FixedMedia;
    geometry->TracksPerCylinder = heads;
    geometry->SectorsPerTrack = sectorsPerTrack;
    // Rounded down: 10,000,000,000 bytes are 19,531,250 sectors of 512, and divided by 255 * 63 =
    // 16065 that gives 1215 cylinders. The tail is counted only in `lengthBytes`.
    geometry->Cylinders = static_cast<int64_t>(static_cast<uint64_t>(size) / bytesPerSector / (heads * sectorsPerTrack));
    *lengthBytes = static_cast<uint64_t>(size);
    return true;
}
