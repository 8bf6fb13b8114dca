#pragma once
// One partition of a physical disk as a disk of its own (type 5). Its name is the
// disk's device name, a colon and the partition number as the partition reader
// keys it ("/dev/sda:1", "/dev/sdb:2147483649"). All partition images of one disk
// work through one shared drive, which opens the disk once and reads its tables once.
#include "DiskImagePlain.h"
#include "Partition.h"
#include "RealHdd.h"

#include <atomic>
#include <map>

class CDrive {
public:
    // The registered drive of that name with one more reference, or a new one;
    // null when the disk cannot be opened or its tables cannot be read.
    static CDrive* GetDrive(const QString& name);
    // Takes the drive out of the registry.
    static void RemoveReference(CDrive* drive);
    // The drive registered under the name, without a reference; for tests.
    static CDrive* FindDrive(const QString& name);

    virtual ~CDrive();
    virtual uint32_t AddReference();
    // Drops a reference; the last one closes the disk and destroys the drive.
    virtual void Release();
    virtual VSO_RESULT Open(const QString& name);
    virtual VSO_RESULT GetPartitionInfo(uint32_t number, CPartition::INFO* out);
    // The disk's file layer; the disk keeps ownership.
    virtual ICommonFile* GetFile();

    uint32_t GetReferenceCount() const { return m_RefCount.load(); }

private:
    CDrive() = default;
    CDrive(const CDrive&) = delete;
    CDrive& operator=(const CDrive&) = delete;

    CPhysicalHdd m_Disk;
    std::map<unsigned, CPartition::INFO> m_Partitions;
    std::atomic<uint32_t> m_RefCount{1};
};

class CDiskPartition : public CPlainImage {
public:
    CDiskPartition();
    ~CDiskPartition() override;

    void Release() override;
    VSO_RESULT Create(const QString& name, const DiskParameters* params, ProgressCallback callback,
                      uintptr_t user) override;
    VSO_RESULT Open(const QString& name, uint32_t flags, uint32_t reserved) override;
    // Lets go of the drive; the drive's file stays open for the other partition images.
    VSO_RESULT Close() override;
    VSO_RESULT Write(const void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT Read(void* data, uint32_t bytes, uint64_t sector) override;
    VSO_RESULT GetParameters(DiskParameters* out) override;
    VSO_RESULT SetCachingPolicy(uint32_t policy) override;
    QString GetDescription() override;

private:
    // False (with a message) when the transfer would reach past the partition.
    bool InPartition(uint32_t bytes, uint64_t sector, const char* function);
    void LetGoOfDrive();

    bool m_bReadOnly = false;
    CPartition::INFO m_Partition;
    CDrive* m_pDrive = nullptr;  // the reference this image holds
};
