#pragma once
// The disk-image interfaces: every kind of disk (flat and expanding image files,
// physical disks, partitions of a physical disk) behind one sector interface.
// Sectors are 512 bytes; sector numbers and counts are 64-bit, the byte count of
// one transfer 32-bit. An image object belongs to its caller, who destroys it
// with Release().
#include "VsoResult.h"

#include <QString>

#include <cstdint>
#include <list>

inline constexpr uint32_t SECTOR_SIZE = 512;

// Image type codes.
inline constexpr uint32_t DISK_TYPE_PLAIN = 1;
inline constexpr uint32_t DISK_TYPE_COMPRESSED = 2;
inline constexpr uint32_t DISK_TYPE_PHYSICAL = 4;
inline constexpr uint32_t DISK_TYPE_PARTITION = 5;
inline constexpr uint32_t DISK_TYPE_DETECT = 100;

// Open flags.
inline constexpr uint32_t DISK_OPEN_READ = 0x1;
inline constexpr uint32_t DISK_OPEN_WRITE = 0x2;
inline constexpr uint32_t DISK_OPEN_DENY_READ_SHARE = 0x4;
inline constexpr uint32_t DISK_OPEN_FILE_KIND_MASK = 0x3C0;
inline constexpr uint32_t DISK_OPEN_FILE_NON_CACHED = 0x000;
inline constexpr uint32_t DISK_OPEN_FILE_ORDINARY = 0x040;
inline constexpr uint32_t DISK_OPEN_FILE_NON_CACHED_2 = 0x080;
inline constexpr uint32_t DISK_OPEN_FILE_MERGED = 0x0C0;
// Withholds FILE_SHARE_WRITE; the expanding image also reads it as "no error checking".
inline constexpr uint32_t DISK_OPEN_DENY_WRITE_SHARE = 0x400;

// Progress in per mille with scale 1000; a closing call with 1005 (finished) or
// the negative result. A return of 0 asks the operation to stop. The user value
// is handed back as the caller gave it (wide enough for a pointer).
typedef int (*ProgressCallback)(int value, int scale, uintptr_t user);
inline constexpr int PROGRESS_SCALE = 1000;
inline constexpr int PROGRESS_FINISHED = 1005;

// One storage (image file or device) that holds sectors of a disk.
struct __STORAGE_PARAMETERS {
    uint32_t m_Type = 0;    // image type code of the storage
    uint64_t m_Start = 0;   // first sector of the disk inside the storage's device
    uint64_t m_Length = 0;  // sectors
    QString m_FileName;
};

// Geometry and storage description of a disk.
struct DiskParameters {
    uint32_t m_Heads = 0;
    uint32_t m_Cylinders = 0;
    uint32_t m_SectorsPerTrack = 0;
    uint64_t m_Sectors = 0;
    // Sectors per block: the expanding image's block size, the others' sectors per track.
    uint32_t m_BlockSize = 0;
    std::list<__STORAGE_PARAMETERS> m_Storages;
    uint32_t m_Reserved = 0;

    void Clear();
};

#pragma pack(push, 4)
// One element of a block table (12 bytes).
struct BLOCKS_TABLE {
    uint64_t m_Offset;  // sector of the element's data in the image file; 0 = not allocated
    uint16_t m_Owner;   // 0xFFFF = not yet assigned
    uint16_t m_Key;
};
#pragma pack(pop)
static_assert(sizeof(BLOCKS_TABLE) == 12, "BLOCKS_TABLE is a 12-byte element");

// The interface callers outside the library use. Destroyed through Release().
// Flat images, physical disks and partitions read and write past the system
// cache where the file system allows it: their transfers take whole sectors in
// buffers aligned to 512 bytes (AlignedBuffer gives such buffers).
class IDiskImage {
public:
    virtual void Release() = 0;
    virtual VSO_RESULT Create(const QString& name, const DiskParameters* params, ProgressCallback callback,
                              uintptr_t user) = 0;
    virtual VSO_RESULT Open(const QString& name, uint32_t flags, uint32_t reserved) = 0;
    virtual VSO_RESULT Close() = 0;
    virtual VSO_RESULT Write(const void* data, uint32_t bytes, uint64_t sector) = 0;
    virtual VSO_RESULT Read(void* data, uint32_t bytes, uint64_t sector) = 0;
    virtual VSO_RESULT FlushCache() = 0;
    virtual VSO_RESULT GetParameters(DiskParameters* out) = 0;
    virtual VSO_RESULT Compact(const uint8_t* usedBlocksBitmap, uint32_t blockSectors, ProgressCallback callback,
                               uintptr_t user) = 0;
    virtual VSO_RESULT Compact(ProgressCallback callback, uintptr_t user) = 0;
    virtual VSO_RESULT IncreaseCapacity(const DiskParameters* newParams, ProgressCallback callback, uintptr_t user) = 0;
    virtual VSO_RESULT DecreaseCapacity(uint64_t newSectors, ProgressCallback callback, uintptr_t user) = 0;
    virtual VSO_RESULT SetCachingPolicy(uint32_t policy) = 0;
    virtual bool IsCompactable() = 0;
    virtual QString GetDescription() = 0;

    // Creates an image object of the type (DISK_TYPE_DETECT: told from the file)
    // and opens it. The result code goes to *result when given. Null on failure,
    // with nothing left behind.
    static IDiskImage* OpenImage(const QString& name, uint32_t flags, uint32_t type, uint32_t reserved,
                                 VSO_RESULT* result);
    // Creates an object of type 1, 2, 4 or 5 and calls its Create.
    static IDiskImage* CreateImageObject(const QString& name, uint32_t type, const DiskParameters* params,
                                         ProgressCallback callback, uintptr_t user, VSO_RESULT* result);
    // Bytes of metadata a new image of the type and size starts with.
    static uint32_t GetMetadataSize(uint32_t type, uint64_t sectors);
    // Sets *type to DISK_TYPE_COMPRESSED or DISK_TYPE_PLAIN.
    static VSO_RESULT DetectImageType(const QString& name, uint32_t* type);

protected:
    ~IDiskImage() = default;
};

// The block level: transfers at resolved sectors, block tables, block creation,
// consistency check and the file name.
class IDiskImageExt : public IDiskImage {
public:
    virtual VSO_RESULT WriteDirect(const void* data, uint32_t bytes, uint64_t sector) = 0;
    virtual VSO_RESULT ReadDirect(void* data, uint32_t bytes, uint64_t sector) = 0;
    virtual VSO_RESULT FillTable(uint64_t startSector, uint32_t firstElement, std::list<BLOCKS_TABLE*>* tables,
                                 uint32_t count, uint32_t sectorsPerElement, uint32_t blockSectors, uint16_t value,
                                 uint16_t key, bool overwrite) = 0;
    virtual VSO_RESULT CreateBlock(uint64_t sector, uint64_t* newBlockSector, const void* data, uint32_t bytes) = 0;
    virtual VSO_RESULT CheckConsistency(uint32_t repair, ProgressCallback callback, uintptr_t user) = 0;
    virtual QString GetFileName() = 0;

protected:
    ~IDiskImageExt() = default;
};

// Releases an image object when it goes out of scope.
struct DiskImageReleaser {
    void operator()(IDiskImage* image) const
    {
        if (image)
            image->Release();
    }
};
