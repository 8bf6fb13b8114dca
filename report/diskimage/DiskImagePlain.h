#pragma once
// The flat image (type 1): sector s of the disk is bytes s*512 .. s*512+511 of one
// file. Also the base of the physical disk and the partition image.
#include "DiskImageBase.h"

class CPlainImage : public CDiskImageBase {
public:
    static constexpr uint32_t kHeads = 16;
    static constexpr uint32_t kSectorsPerTrack = 63;

    CPlainImage();
    ~CPlainImage() override;

    void Release() override;
    VSO_RESULT Create(const QString& name, const DiskParameters* params, ProgressCallback callback,
                      uintptr_t user) override;
    VSO_RESULT Open(const QString& name, uint32_t flags, uint32_t reserved) override;
    VSO_RESULT Close() override;
    VSO_RESULT Write(const void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT Read(void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT GetParameters(DiskParameters* out) override;
    VSO_RESULT IncreaseCapacity(const DiskParameters* newParams, ProgressCallback callback, uintptr_t user) override;
    VSO_RESULT DecreaseCapacity(uint64_t newSectors, ProgressCallback callback, uintptr_t user) override;
    VSO_RESULT WriteDirect(const void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT ReadDirect(void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT FillTable(uint64_t startSector, uint32_t firstElement, std::list<BLOCKS_TABLE*>* tables, uint32_t count,
                         uint32_t sectorsPerElement, uint32_t blockSectors, uint16_t value, uint16_t key,
                         bool overwrite) override;
    VSO_RESULT CreateBlock(uint64_t sector, uint64_t* newBlockSector, const void* data, uint32_t bytes) override;
    VSO_RESULT CheckConsistency(uint32_t repair, ProgressCallback callback, uintptr_t user) override;

    // Whether a flat image file may have this many bytes.
    static bool IsAcceptedSize(uint64_t bytes);

protected:
    void SetStorage(uint32_t type, uint64_t start);
};
