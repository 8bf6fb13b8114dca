#pragma once
// A physical host disk (type 4), opened through its device name (/dev/sda,
// /dev/nvme0n1, a loop device; or a regular image file), presented as a flat image.
#include "DiskImagePlain.h"

class CPhysicalHdd : public CPlainImage {
public:
    CPhysicalHdd();
    ~CPhysicalHdd() override;

    void Release() override;
    VSO_RESULT Create(const QString& name, const DiskParameters* params, ProgressCallback callback,
                      uintptr_t user) override;
    VSO_RESULT Open(const QString& name, uint32_t flags, uint32_t reserved) override;
    VSO_RESULT FlushCache() override;
    VSO_RESULT SetCachingPolicy(uint32_t policy) override;

    // The file layer; the image keeps ownership.
    virtual ICommonFile* GetFile();
    // A geometry derived from a size alone.
    virtual VSO_RESULT CalculateParameters(uint64_t sectors);

    // Asks the driver for the geometry and the size.
    VSO_RESULT FillDiskParameters();
    // Bytes of the device's logical sector (what its partition tables count in); 512 for a file.
    uint32_t GetLogicalSectorSize() const { return m_LogicalSectorSize; }

private:
    uint32_t m_LogicalSectorSize = SECTOR_SIZE;
};
