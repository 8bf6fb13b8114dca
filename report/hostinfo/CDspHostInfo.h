#pragma once
// The collector that describes the host computer into a host hardware model.
// On Linux every step reads the real host through the platform layer (under the
// host root); the platform's drivers are reached through the device registry.
#include "CHostHardwareInfo.h"
#include "Partition.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <map>

class CBaseNode;

class CDspHostInfo {
public:
    CDspHostInfo();
    ~CDspHostInfo();
    CDspHostInfo(const CDspHostInfo&) = delete;
    CDspHostInfo& operator=(const CDspHostInfo&) = delete;

    // Lent; valid until the next full refresh or the collector's end. Null before the first refresh.
    CHostHardwareInfo* GetHostHwInfo() const { return m_pHostHwInfo; }

    void RefreshHostInfo();
    void RefreshDevices();
    void RefreshNetworkAdapters();
    void CreateHwInfoModel();

    void GetMemorySettings();
    void GetFloppyList();
    void GetHddList();
    void GetCdRomList();
    void GetSerialPortsList();
    void GetPortsList();
    void GetSoundOutputList();
    void GetSoundInputList();
    void GetNETList();
    void GetUSBList();
    void GetScsiDevicesList();
    void GetPciDevicesList();
    void GetPrintersList();
    void GetOsVersion();
    void getSystemBitwise();
    void GetCpuCommon();
    void GetCpu();

    static void SortHddList(QList<CHwHardDisk*>* list);
    bool IsHddKnown(const QString& devicePath);
    bool AddHdd(const QString& name, const QString& devicePath, uint32_t sizeLow, uint32_t sizeHigh);
    static int BuildPartitionTree(QList<CHwHddPartition*>* list, const std::map<unsigned, CPartition::INFO>& parts,
                                  const QString& devicePath);
    void DropUnprocessedHdd();
    static void DumpParts(uint32_t level, const QList<CHwHddPartition*>& list);

    static QString GetPciDeviceName(uint32_t vendor, uint32_t device);
    static bool IsGoodUsbName(const QString& name);
    static QString GetUsbVendorProductName(uint8_t deviceClass, uint16_t vendor, uint16_t product);
    static QString MakeUsbDeviceId(const QString& location, uint16_t vendor, uint16_t product, const QString& speed,
                                   const QString& status, const QString& last);

    static int HypIoControl(uint32_t type, void* data, uint32_t* size);
    static uint32_t GetHypValue(uint32_t type);
    static int GetHostOsMode();
    static bool IsHost64Bit();

    // Never assigned: they keep the no-answer value 0xBAADC0DE.
    static const uint32_t s_uVtxState;
    static const uint32_t s_uVtxModeState;
    static const uint32_t s_uVtdState;

    static constexpr uint32_t kNoAnswer = 0xBAADC0DEu;
    static constexpr uint32_t kHypTypeHostOsMode = 2080;
    static constexpr uint32_t kHypTypeVtdEnumDevices = 2093;
    static constexpr int32_t kHypBufferTooSmall = static_cast<int32_t>(0x80000008u);

private:
    CHostHardwareInfo* m_pHostHwInfo = nullptr;
    std::map<QString, bool> m_mapHdd;
};

QString ElementToXmlText(const CBaseNode* element, const QString& rootTag);
