// The collector: refresh order, network adapters, sound, processor mode,
// hypervisor access, the PCI list and the hard-disk list.
#include "CDspHostInfo.h"

#include "CVtdSetup.h"
#include "DiskImage.h"
#include "GptPartitionTypes.h"
#include "IdListReader.h"
#include "Logging.h"
#include "OsInfo.h"
#include "SoundDevices.h"
#include "VmDrv.h"
#include "VsoNet.h"
#include "platform/devtree/DeviceTree.h"
#include "LogText.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/os/TextFile.h"

#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kCategory = "vvsHostInfo";

// These two ids stand for the top of the MBR and the GPT partition trees: BuildPartitionTree takes
// the groups whose parent is one of them as the first level. The GPT id is also the base to which
// a GPT entry's table index is added.
constexpr uint32_t kMbrContainer = 0x88888888u;
constexpr uint32_t kGptContainer = 0x80000000u;
constexpr uint32_t kSectorSize = 512;

// Record layout shared by PciRecordsFromHost and GetPciDevicesList: byte 0 bus, 1 device, 2
// function, 4-5 vendor id, 6-7 device id, 8 class, 9 subclass. A change here must be made in both.
constexpr uint32_t kPciRecordSize = 16;
// The room offered to the driver grows by this many records a round. The record cap is a multiple
// of it (128 rounds), so the count lands exactly on the cap.
constexpr uint32_t kPciRecordsPerStep = 32;
// The driver's "too small" answer is trusted this far and no further (4096 functions).
constexpr uint32_t kPciMaxRecords = 4096;

#define HI_LOG(function, ...) VSO_LOG(kCategory, DBG_FATAL, function, __VA_ARGS__)

// Returns 0 both for a real zero and for a failure, so callers must look at `ok`. Base 0 lets the
// prefix choose the number system: "0x0300" is read as hexadecimal, "12" as decimal. The text is
// trimmed because toUInt refuses trailing characters that are not digits.
uint32_t ReadNumber(const std::string& dir, const char* name, bool* ok)
{
    std::string text;
    *ok = false;
    if (!platform::devtree::ReadAttribute(dir, name, &text))
        return 0;
    return QByteArray::fromStdString(text).trimmed().toUInt(ok, 0);
}

// Every file of the host that is there but cannot be read is told in the log,
// with the system's answer: a fact left out is never left out in silence.
void LogUnreadableFile(const char* path, int err)
{
    HI_LOG("platform::ReadTextFile", "File '%s' cannot be read: %s.", EscapeLogText(std::string_view(path)).c_str(),
           std::strerror(err));
}

// Registered while this file's globals are initialised, so no explicit call is needed. The comma
// expression exists for its side effect; the bool is just something to initialise.
[[maybe_unused]] const bool g_bUnreadableFilesLogged = (platform::SetFileReadFailureObserver(&LogUnreadableFile), true);

// The PCI function records of the hypervisor's answer, made from the host's PCI
// bus where no hypervisor driver is installed: functions "DDDD:BB:DD.F". The
// record has no room for the domain, so each record's domain goes to `domains`.
std::vector<uint8_t> PciRecordsFromHost(std::vector<uint32_t>* domains)
{
    std::vector<uint8_t> records;
    uint32_t leftOut = 0;
    for (platform::SetupDiDeviceIterator it(&platform::GUID_BUS_PCI_FUNCTIONS, platform::DIGCF_PRESENT); it.IsValid();
         it.Next()) {
        const QString name = it.GetStringProperty(platform::SPDRP_LOCATION_INFORMATION);
        // "0000:01:00.0" splits into "0000", "01", "00" and "0"; a location with another number of
        // parts is not a PCI function's and is skipped.
        const QStringList parts = name.split(QRegularExpression(QStringLiteral("[:.]")));
        if (parts.size() != 4)
            continue;
        bool okDomain = false, okBus = false, okDev = false, okFn = false, okVen = false, okId = false, okClass = false;
        const uint32_t domain = parts[0].toUInt(&okDomain, 16);
        const uint32_t bus = parts[1].toUInt(&okBus, 16);
        const uint32_t dev = parts[2].toUInt(&okDev, 16);
        const uint32_t fn = parts[3].toUInt(&okFn, 16);
        const std::string dir = platform::devtree::NodePath(it.GetDevInst());
        // Place, vendor and device make the function's identity; without them it is
        // left out (an unreadable file is logged as it is read). The class only
        // gives the kind: unknown when it cannot be read.
        const uint32_t vendor = ReadNumber(dir, "vendor", &okVen);
        const uint32_t device = ReadNumber(dir, "device", &okId);
        uint32_t cls = ReadNumber(dir, "class", &okClass);
        // The limits are those of PCI addressing: 8 bits of bus, 5 of device, 3 of function. They
        // also make the narrowing casts into the record's single bytes lossless.
        if (!(okDomain && okBus && okDev && okFn && okVen && okId) || bus > 0xFF || dev > 0x1F || fn > 7)
            continue;
        // Class and subclass both become 0xFF, which matches none of the kinds in
        // GetPciDevicesList, so the function is listed as an unknown device.
        if (!okClass)
            cls = 0xFFFFFF;
        // Checked after the validity tests, so the count of functions left out covers those that
        // would have been listed.
        if (records.size() >= kPciMaxRecords * kPciRecordSize) {
            ++leftOut;
            continue;
        }
        uint8_t record[kPciRecordSize] = {};
        record[0] = static_cast<uint8_t>(bus);
        record[1] = static_cast<uint8_t>(dev);
        record[2] = static_cast<uint8_t>(fn);
        // The ids are copied in the host's byte order, and GetPciDevicesList copies them back the
        // same way. They go through memcpy because the record is a plain byte array.
        const uint16_t v = static_cast<uint16_t>(vendor), d = static_cast<uint16_t>(device);
        std::memcpy(record + 4, &v, 2);
        std::memcpy(record + 6, &d, 2);
        // The class number holds class, subclass and programming interface, a byte each: 0x030000
        // gives class 3 and subclass 0. The interface byte is not kept.
        record[8] = static_cast<uint8_t>(cls >> 16);
        record[9] = static_cast<uint8_t>(cls >> 8);
        records.insert(records.end(), record, record + kPciRecordSize);
        // Pushed together with its record and nowhere else, so domains[i] belongs to record i.
        domains->push_back(domain);
    }
    if (leftOut != 0)
        HI_LOG("CDspHostInfo::GetPciDevicesList",
               "The host has more than %" PRIu32 " PCI functions: the first %" PRIu32 " are listed, %" PRIu32
               " left out.",
               kPciMaxRecords, kPciMaxRecords, leftOut);
    return records;
}

// Vendor and device names from the PCI id list the system ships (pci.ids).
class PciIdTable {
public:
    // The list is parsed once, on the first lookup, and kept for the rest of the run.
    // Initialisation of a local static is thread-safe, and the table is constant afterwards.
    static const PciIdTable& Instance()
    {
        static const PciIdTable table;
        return table;
    }
    QString Name(uint32_t vendor, uint32_t device) const
    {
        // Vendor and device share one 32-bit key: 0x1234 and 0x0001 give 0x12340001. The vendor
        // must fit in 16 bits, or its high bits would be shifted out.
        const auto it = m_names.find((vendor << 16) | (device & 0xFFFF));
        return it == m_names.end() ? QString() : it->second;
    }

private:
    PciIdTable()
    {
        // Read without blocking and within a cap, as every other file.
        std::string text;
        // Without the list the table stays empty, Name() returns an empty string and
        // GetPciDevicesList falls back to a generic name with the ids.
        if (!platform::ReadTextFile("/usr/share/misc/pci.ids", &text, platform::kMaxSettingsFileSize))
            return;
        CIdListReader file("/usr/share/misc/pci.ids", std::move(text));
        QString vendorName;
        uint32_t vendor = 0;
        bool inVendor = false;
        for (CIdListReader::Line read; file.Next(&read);) {
            // A line too long to read may have been a vendor's: its devices are no one's.
            if (read.skipped) {
                // A skipped indented line leaves the current vendor in force; a skipped line at
                // the margin ends it, so the devices below are not filed under the vendor before
                // it.
                inVendor = inVendor && read.indented;
                continue;
            }
            const QString& line = read.text;
            if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
                continue;
            if (line.startsWith(QStringLiteral("C "))) {
                break;  // the class list follows the vendors
            }
            // A line at the margin starts a vendor, "1234  Some Maker": four hexadecimal digits,
            // then the name. If the digits do not parse, the indented lines below are ignored
            // until the next vendor.
            if (!line.startsWith(QLatin1Char('\t'))) {
                bool ok = false;
                vendor = line.left(4).toUInt(&ok, 16);
                inVendor = ok;
                vendorName = line.mid(4).trimmed();
                continue;
            }
            // Two tabs mark a subsystem entry below a device. It has to be skipped before the
            // parse below, which expects the id right after a single tab.
            if (!inVendor || line.startsWith(QStringLiteral("\t\t")))
                continue;
            bool ok = false;
            const uint32_t device = line.mid(1, 4).toUInt(&ok, 16);
            if (ok)
                m_names.emplace((vendor << 16) | device, vendorName + QLatin1Char(' ') + line.mid(5).trimmed());
        }
    }
    std::map<uint32_t, QString> m_names;
};

} // namespace

// These start as the no-answer mark, which is neither 0 nor 1. Code that reads them must treat it
// as a third case, as RefreshHostInfo does for VT-d.
const uint32_t CDspHostInfo::s_uVtxState = CDspHostInfo::kNoAnswer;
const uint32_t CDspHostInfo::s_uVtxModeState = CDspHostInfo::kNoAnswer;
const uint32_t CDspHostInfo::s_uVtdState = CDspHostInfo::kNoAnswer;

CDspHostInfo::CDspHostInfo() = default;

CDspHostInfo::~CDspHostInfo()
{
    delete m_pHostHwInfo;
    m_pHostHwInfo = nullptr;
    m_mapHdd.clear();
}

// Deletes the old model with all that was collected, so pointers into it must not be kept across
// this call. The RAM size of 256 MB is a placeholder until GetMemorySettings runs.
void CDspHostInfo::CreateHwInfoModel()
{
    delete m_pHostHwInfo;
    m_pHostHwInfo = new CHostHardwareInfo();
    m_pHostHwInfo->getMemorySettings()->setHostRamSize(256);
    // A new model starts a new disk pass: disks the collector saw before must be listed again.
    m_mapHdd.clear();
}

// Full collection into a fresh model. CreateHwInfoModel has to come first because the steps write
// into m_pHostHwInfo without checking it. RefreshDevices, by contrast, keeps the model and renews
// part of it.
void CDspHostInfo::RefreshHostInfo()
{
    CreateHwInfoModel();
    // 0xBAADC0DE is the no-answer mark, not a statement of support.
    m_pHostHwInfo->setVtdSupported(s_uVtdState != 0 && s_uVtdState != kNoAnswer);
    GetMemorySettings();
    GetFloppyList();
    GetHddList();
    // GetHddList keeps known disks in place and appends new ones, so the list has to be sorted
    // again after it.
    SortHddList(m_pHostHwInfo->m_plstHardDisk);
    GetCdRomList();
    GetSerialPortsList();
    GetPortsList();
    GetSoundOutputList();
    GetSoundInputList();
    GetNETList();
    GetUSBList();
    GetScsiDevicesList();
    GetPciDevicesList();
    GetPrintersList();
    // Returns at once if the earlier call found adapters; if the list is still empty, this is a
    // second try.
    GetNETList();
    GetOsVersion();
    GetCpuCommon();
    m_pHostHwInfo->setHostNotebookFlag(false);
}

// Renews the device lists inside the existing model and does nothing before the first
// RefreshHostInfo. The SCSI list and the operating system version are left as they were collected.
void CDspHostInfo::RefreshDevices()
{
    if (m_pHostHwInfo == nullptr)
        return;
    CHostHardwareInfo* hw = m_pHostHwInfo;
    // Several collection steps return early when their list is not empty, and GetCdRomList and
    // GetPciDevicesList append without looking, so these lists must be emptied first. USB devices
    // and hard disks are left out on purpose of the loop: GetUSBList takes over settings from the
    // old entries, and GetHddList compares with the disks already listed.
    for (QList<CHwGenericDevice*>* list : {hw->m_plstPrinter.get(), hw->m_plstSerialPort.get(),
                                           hw->m_plstMixerDevice.get(), hw->m_plstOutputDevice.get(),
                                           hw->m_plstCdROM.get(), hw->m_plstFloppyDisk.get(),
                                           hw->m_plstParallelPort.get()})
        CBaseNode::clearList(*list);
    CBaseNode::clearList(*hw->m_plstGenericPciDevice);
    GetMemorySettings();
    GetUSBList();
    GetPciDevicesList();
    GetPrintersList();
    GetSoundOutputList();
    GetSoundInputList();
    GetCdRomList();
    GetSerialPortsList();
    GetHddList();
    SortHddList(hw->m_plstHardDisk);
    GetFloppyList();
    GetPortsList();
    GetCpuCommon();
    RefreshNetworkAdapters();
}

void CDspHostInfo::RefreshNetworkAdapters()
{
    if (m_pHostHwInfo == nullptr)
        return;
    // GetNETList leaves a filled list alone, so without this the adapters would never be renewed.
    CBaseNode::clearList(*m_pHostHwInfo->m_plstNetworkAdapter);
    m_pHostHwInfo->getNetworkSettings()->setMaxVmNetAdapters(16);
    GetNETList();
}

void CDspHostInfo::GetNETList()
{
    if (!m_pHostHwInfo->m_plstNetworkAdapter->isEmpty())
        return;
    QList<BindableAdapter> list;
    const int result = VsoNet::makeBindableAdapterList(&list, true);
    // A failure is logged but does not end the step: adapters that did reach the list are still
    // added.
    if (result < 0)
        HI_LOG("CDspHostInfo::GetNETList", "makeBindableAdapterList() return error %#x, [%s]",
               static_cast<unsigned>(result), qPrintable(VsoNet::getSysErrorText()));
    for (const BindableAdapter& iface : list) {
        // Two uppercase hexadecimal digits per byte, so 2 and 10 at the start give "02:0A:".
        const QString mac = QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", iface.mac[0], iface.mac[1],
                                              iface.mac[2], iface.mac[3], iface.mac[4], iface.mac[5]);
        auto* adapter = new CHwNetAdapter(VSO_DEV_NET_ADAPTER, iface.name, iface.id, iface.index, mac,
                                          static_cast<quint16>(iface.vlan), iface.enabled);
        adapter->setType(VsoNet::isAltTypeAdapter(iface) ? 2 : 0);
        m_pHostHwInfo->addNetworkAdapter(adapter);
    }
}

namespace {

// Shared by both sound lists: `capture` picks the target list, the enumerator and the device type
// together. A filled list is kept, so a renewal needs it cleared before.
void FillSoundList(CHostHardwareInfo* hw, bool capture)
{
    QList<CHwGenericDevice*>* target = capture ? hw->m_plstMixerDevice.get() : hw->m_plstOutputDevice.get();
    if (!target->isEmpty())
        return;
    QList<SoundDevInfo> devices;
    if (capture)
        GetSoundInputDevices(&devices);
    else
        GetSoundOutputDevices(&devices);
    int counter = 0;
    bool usable = false;
    for (const SoundDevInfo& info : devices) {
        // The id is the device's position in this enumeration, "0", "1" and so on, so it can
        // change when devices come or go.
        auto* device = new CHwGenericDevice(capture ? VSO_DEV_SOUND_MIXER : VSO_DEV_SOUND_OUTPUT, info.name,
                                            QString::number(counter++));
        if (capture)
            hw->addMixerDevice(device);
        else
            hw->addOutputDevice(device);
        // Null devices are listed like the others but do not count as usable sound.
        usable = usable || !info.isNullDevice;
    }
    hw->setSoundDefaultEnabled(usable ? 1 : 0);
}

} // namespace

void CDspHostInfo::GetSoundOutputList() { FillSoundList(m_pHostHwInfo, false); }
void CDspHostInfo::GetSoundInputList() { FillSoundList(m_pHostHwInfo, true); }

// Sends one request to the hypervisor driver, which is opened anew for each call. `data` serves as
// input and output, and `size` carries its length in and the returned length out. When the driver
// cannot be opened or initialised, -1 comes back with `size` untouched; GetPciDevicesList relies
// on that to recognise a host without a driver.
int CDspHostInfo::HypIoControl(uint32_t type, void* data, uint32_t* size)
{
    VmDrv drv("\\\\.\\vso_hypervisor", false);
    if (!drv.IsOpened())
        return -1;
    if (!drv.InitHypervisor(0, 0, 0, 0))
        return -1;
    VM_MAIN_REQUEST request{};
    request.type = type;
    request.inSize = *size;
    request.outSize = *size;
    request.dataAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
    request.returnedSize = 0;
    // Preset to failure, so a request that the driver leaves unanswered is not taken for a
    // success.
    request.result = -1;
    const uint32_t ioResult = drv.Ioctl(HOST_IOCTL_VM_MAIN_REQUEST, &request, sizeof(request), 0);
    if (ioResult != 0)
        request.result = -1;
    if (request.result != 0)
        HI_LOG("CDspHostInfo::HypIoControl", "Ioctl failed on HypIoControl(%" PRIu32 ") -> %" PRIx32 ", %" PRIx32,
               type, ioResult, static_cast<uint32_t>(request.result));
    *size = request.returnedSize;
    return request.result;
}

// Failure and the value kNoAnswer look the same to the caller, so this suits requests whose real
// answers cannot be that number.
uint32_t CDspHostInfo::GetHypValue(uint32_t type)
{
    uint32_t value = kNoAnswer;
    uint32_t size = sizeof(value);
    if (HypIoControl(type, &value, &size) != 0)
        value = kNoAnswer;
    return value;
}

int CDspHostInfo::GetHostOsMode()
{
    const uint32_t value = GetHypValue(kHypTypeHostOsMode);
    // The low two bits carry the mode, so an answer of 7 gives 3. IsHost64Bit takes 3 as 64-bit;
    // the fallback below returns the same 3, or 1 for other systems.
    if (value != kNoAnswer)
        return static_cast<int>(value & 3);
    const int bitness = OsInfo::GetOsBitness();
    HI_LOG("CDspHostInfo::GetHostOsMode", "Hypervisor not found on the system - reverting back to OS API (arch=%d)",
           bitness);
    return bitness == 64 ? 3 : 1;
}

bool CDspHostInfo::IsHost64Bit() { return GetHostOsMode() == 3; }

void CDspHostInfo::getSystemBitwise()
{
    CHwOsVersion* os = m_pHostHwInfo->getOsVersion();
    if (os == nullptr) {
        HI_LOG("CDspHostInfo::getSystemBitwise", "CDspHostInfo::getSystemBitwise() : CHwOsVersion is NULL!");
        return;
    }
    // The check asks the driver first and the operating system second, so this line may write to
    // the log on a host without the driver.
    os->setOsArchitecture(IsHost64Bit() ? QStringLiteral("64") : QStringLiteral("32"));
}

void CDspHostInfo::GetCpuCommon()
{
    CHwCpu* cpu = m_pHostHwInfo->getCpu();
    if (cpu == nullptr) {
        HI_LOG("CDspHostInfo::GetCpuCommon", "CDspHostInfo::GetCpu() : CHwCpu is NULL!");
        return;
    }
    // The mode state wins over the plain VT-x state: 2 if the former is 1, otherwise 1 if the
    // latter is 1, otherwise 0. The no-answer mark ends up as 0.
    cpu->setVtxMode(s_uVtxModeState == 1 ? 2 : (s_uVtxState == 1 ? 1 : 0));
    GetCpu();
}

QString CDspHostInfo::GetPciDeviceName(uint32_t vendor, uint32_t device)
{
    return PciIdTable::Instance().Name(vendor, device);
}

void CDspHostInfo::GetPciDevicesList()
{
    // Zero is a definite "no" and leaves the list empty; the no-answer mark goes on to ask the
    // driver.
    if (s_uVtdState == 0)
        return;
    std::vector<uint8_t> buffer;
    std::vector<uint32_t> domains;  // per record; the driver's records are all of domain 0
    uint32_t count = 0;
    uint32_t size = 0;
    // Starts as "too small" so that the first round allocates the buffer and asks.
    int result = kHypBufferTooSmall;
    while (result == kHypBufferTooSmall) {
        if (count >= kPciMaxRecords) {
            // A driver that is never satisfied.
            HI_LOG("CDspHostInfo::GetPciDevicesList",
                   "The hypervisor asks for room for more than %" PRIu32 " PCI functions: none is listed.",
                   kPciMaxRecords);
            return;
        }
        // The first round offers 32 records (512 bytes), the second 64 (1024 bytes). HypIoControl
        // overwrites `size`, so it is set again each round.
        count += kPciRecordsPerStep;
        buffer.assign(static_cast<size_t>(count) * kPciRecordSize, 0);
        size = count * kPciRecordSize;
        result = HypIoControl(kHypTypeVtdEnumDevices, buffer.data(), &size);
    }
    // -1 with an unchanged size means that HypIoControl gave up before sending the request. Where
    // the request was sent, the size has been replaced by the returned one, and a failure ends the
    // step below instead.
    if (result == -1 && size == count * kPciRecordSize) {
        // No hypervisor driver: the same records, read from the host's PCI bus.
        buffer = PciRecordsFromHost(&domains);
        size = static_cast<uint32_t>(buffer.size());
    } else if (result != 0) {
        return;
    }
    // The driver's returned size is trusted only within the buffer.
    const uint32_t records = std::min<size_t>(size, buffer.size()) / kPciRecordSize;
    // The record count was rounded down, so an incomplete record at the end is ignored: 40 bytes
    // make 2 records.
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* r = buffer.data() + static_cast<size_t>(i) * kPciRecordSize;
        const uint32_t bus = r[0], dev = r[1], fn = r[2];
        // For the driver's answer `domains` is empty, and the bounds check turns that into domain
        // 0.
        const uint32_t domain = i < domains.size() ? domains[i] : 0;
        uint16_t vendor = 0, device = 0;
        std::memcpy(&vendor, r + 4, 2);
        std::memcpy(&device, r + 6, 2);
        const uint8_t cls = r[8], sub = r[9];
        int type = 3;
        const char* fallback = "Unknown device";
        if (cls == 2) {
            type = 0;
            fallback = "Network device";
        } else if (cls == 3) {
            type = 1;
            fallback = "Display device";
        } else if (cls == 4 && (sub == 1 || sub == 3)) {
            type = 2;
            fallback = "Multimedia device";
        }
        const QString v4 = QStringLiteral("%1").arg(vendor, 4, 16, QLatin1Char('0'));
        const QString d4 = QStringLiteral("%1").arg(device, 4, 16, QLatin1Char('0'));
        // Functions of domain 0 keep the form stored reports know; another domain
        // leads, so equal cards in two domains do not share an identity.
        QString uuid = QStringLiteral("%1:%2:%3:%4.%5").arg(bus).arg(dev).arg(fn).arg(v4, d4);
        // Place numbers are decimal, ids hexadecimal: bus 1, device 0, function 0 with ids 0x1234
        // and 0x0001 gives "1:0:0:1234.0001", and the same card in domain 2 gives
        // "2:1:0:0:1234.0001".
        if (domain != 0)
            uuid.prepend(QStringLiteral("%1:").arg(domain));
        QString name = GetPciDeviceName(vendor, device);
        if (name.isEmpty())
            name = QLatin1String(fallback) + QStringLiteral(" %1:%2").arg(v4, d4);
        // In the shorter text the markers start at %2. arg() fills the lowest marker left, so the
        // bus still lands in the first place.
        if (domain != 0)
            name += QStringLiteral(" (PCI domain %1, bus %2, device %3, function %4)")
                        .arg(domain)
                        .arg(bus)
                        .arg(dev)
                        .arg(fn);
        else
            name += QStringLiteral(" (PCI bus %2, device %3, function %4)").arg(bus).arg(dev).arg(fn);
        auto* entry = new CHwGenericPciDevice();
        entry->setName(name);
        entry->setUuid(uuid);
        entry->setType(type);
        if (type == 1) {
            // The three supported display boards, by their ids.
            entry->setSupported(vendor == 0x10DE && (device == 0x05FD || device == 0x05FE || device == 0x05FF));
        }
        entry->setDeviceState(CVtdSetup::GetHookStatus(static_cast<int>(bus), static_cast<int>(dev),
                                                       static_cast<int>(fn)) == CVtdSetup::HOOK_STATUS_NOT_HOOKED
                                  ? 0
                                  : 1);
        m_pHostHwInfo->addGenericPciDevice(entry);
    }
}

// Mark and sweep over m_mapHdd, which maps a device path to "seen in this pass". IsHddKnown marks
// each path found, AddHdd lists the new ones, and DropUnprocessedHdd removes disks without a mark
// and resets the marks.
void CDspHostInfo::GetHddList()
{
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_DISK); it.IsValid(); it.Next()) {
        const QString path = it.GetDevicePath();
        if (path.isEmpty())
            continue;
        // Linux has no friendly name for every disk: the kernel's name stands in.
        QString name = it.GetStringProperty(platform::SPDRP_FRIENDLYNAME);
        if (name.isEmpty())
            name = it.GetStringProperty(platform::SPDRP_LOCATION_INFORMATION);
        // A size of 0 makes AddHdd ask the disk itself.
        if (!IsHddKnown(path))
            AddHdd(name, path, 0, 0);
    }
    DropUnprocessedHdd();
}

// Not a plain query: it also marks the path as seen, adding it when it is new. Call it once for
// each disk in a pass, before DropUnprocessedHdd.
bool CDspHostInfo::IsHddKnown(const QString& devicePath)
{
    const auto it = m_mapHdd.find(devicePath);
    if (it == m_mapHdd.end()) {
        m_mapHdd.emplace(devicePath, true);
        return false;
    }
    it->second = true;
    return true;
}

bool CDspHostInfo::AddHdd(const QString& name, const QString& devicePath, uint32_t sizeLow, uint32_t sizeHigh)
{
    std::unique_ptr<IDiskImage, DiskImageReleaser> image(IDiskImage::OpenImage(devicePath, 1, 4, 0, nullptr));
    if (!image)
        return false;
    // Joins the two halves: high 1 and low 0 make 4294967296 bytes. If the total is 0 and the
    // parameters cannot be read, the disk is still listed, with size 0.
    uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
    if (size == 0) {
        DiskParameters params;
        if (image->GetParameters(&params) == 0)
            size = params.m_Sectors * kSectorSize;
    }
    std::map<unsigned, CPartition::INFO> parts;
    CPartition::EnumeratePartitions(image.get(), &parts);
    // The partition entries are now in `parts`, so the disk is closed before the tree is built.
    image.reset();
    auto* disk = new CHwHardDisk(name, static_cast<qint64>(size), 0, devicePath, 0);
    BuildPartitionTree(&disk->m_lstPartition, parts, devicePath);
    m_pHostHwInfo->addHardDisk(disk);
    return true;
}

// Turns the flat partition map into a tree in two passes: first the parts are grouped by parent
// id, then each group is hung under the part whose index is that id. Because the map is ordered,
// siblings stay in key order.
int CDspHostInfo::BuildPartitionTree(QList<CHwHddPartition*>* list, const std::map<unsigned, CPartition::INFO>& parts,
                                     const QString& devicePath)
{
    std::map<uint32_t, QList<CHwHddPartition*>> groups;
    for (const auto& [key, info] : parts) {
        const bool gpt = CPartition::IsGptEntry(info);
        // GPT entries are numbered by their place in the entry array.
        const uint32_t index = gpt ? kGptContainer + info.m_TableIndex : key;
        // The name uses the plain number, the index the shifted one: GPT entry 2 of /dev/sda is
        // "/dev/sda:2" with index 0x80000002.
        const uint32_t number = gpt ? info.m_TableIndex : key;
        auto* part = new CHwHddPartition();
        part->setSystemName(devicePath + QLatin1Char(':') + QString::number(number));
        // Every sector the partition covers, its last one included.
        part->setSize(static_cast<qint64>(CPartition::GetSectorCount(info) * kSectorSize));
        part->setIndex(index);
        part->setType(gpt ? (static_cast<uint32_t>(GptPartitionTypes::GetMbrType(info.m_TypeGuid)) & 0xFF)
                          : info.m_Type);
        part->setName(gpt ? info.m_Name : QString());
        part->setActive(info.m_Bootable);
        groups[info.m_ParentId].append(part);
    }
    for (uint32_t top : {kMbrContainer, kGptContainer}) {
        const auto it = groups.find(top);
        if (it == groups.end())
            continue;
        list->append(it->second);
        // A GPT entry with table index 0 has the same number as the GPT container. Were the group
        // not erased here, that entry would find the whole top level as its own children.
        groups.erase(it);
    }
    // Iterative, so a long chain of extended boot records cannot exhaust the stack.
    std::vector<CHwHddPartition*> pending(list->begin(), list->end());
    while (!pending.empty() && !groups.empty()) {
        CHwHddPartition* part = pending.back();
        pending.pop_back();
        const auto it = groups.find(part->getIndex());
        if (it == groups.end())
            continue;
        part->m_lstPartition.append(it->second);
        pending.insert(pending.end(), it->second.begin(), it->second.end());
        // A group is hung once and then gone, so the loop ends even if parent ids form a circle.
        groups.erase(it);
    }
    // Groups without a container are not listed; they must not leak.
    for (auto& [key, group] : groups)
        qDeleteAll(group);
    return 0;
}

void CDspHostInfo::DropUnprocessedHdd()
{
    QList<CHwHardDisk*>* disks = m_pHostHwInfo->m_plstHardDisk;
    for (auto it = disks->begin(); it != disks->end();) {
        const auto found = m_mapHdd.find((*it)->getUuid());
        // Seen in this pass: the disk stays, and its mark is reset so the next pass can tell
        // whether it is still there.
        if (found != m_mapHdd.end() && found->second) {
            found->second = false;
            ++it;
            continue;
        }
        // Forgetting the path lets a disk that comes back be treated as new and opened again.
        if (found != m_mapHdd.end())
            m_mapHdd.erase(found);
        delete *it;
        it = disks->erase(it);
    }
    // Marks still set here belong to paths without a listed disk, for instance one that AddHdd
    // could not open.
    for (auto& [path, processed] : m_mapHdd) {
        if (!processed)
            continue;
        HI_LOG("CDspHostInfo::DropUnprocessedHdd", "Found undeleted \"processed\" flag in the entry [%s]",
               EscapeLogText(path).constData());
        processed = false;
    }
}

// Plain string order of the device paths, so "/dev/sdaa" comes before "/dev/sdb".
void CDspHostInfo::SortHddList(QList<CHwHardDisk*>* list)
{
    std::sort(list->begin(), list->end(),
              [](const CHwHardDisk* a, const CHwHardDisk* b) { return a->getUuid() < b->getUuid(); });
}

// Logs the tree depth first, one call per nested level. The partition counter starts at 0 in each
// call and so numbers siblings, not the whole disk.
void CDspHostInfo::DumpParts(uint32_t level, const QList<CHwHddPartition*>& list)
{
    HI_LOG("CDspHostInfo::DumpParts", "Level %" PRIu32 "\n", level);
    uint32_t counter = 0;
    for (const CHwHddPartition* part : list) {
        HI_LOG("CDspHostInfo::DumpParts", "Partition %" PRIu32, counter++);
        HI_LOG("CDspHostInfo::DumpParts", "Name: %s", EscapeLogText(part->getName()).constData());
        HI_LOG("CDspHostInfo::DumpParts", "System Name: %s", EscapeLogText(part->getSystemName()).constData());
        HI_LOG("CDspHostInfo::DumpParts", "Index %" PRIu32, part->getIndex());
        HI_LOG("CDspHostInfo::DumpParts", "Size %llu", static_cast<unsigned long long>(part->getSize()));
        HI_LOG("CDspHostInfo::DumpParts", "Type %" PRIu32, part->getType());
        HI_LOG("CDspHostInfo::DumpParts", "Active %" PRIu32, part->getActive());
        if (!part->m_lstPartition.isEmpty()) {
            DumpParts(level + 1, part->m_lstPartition);
            HI_LOG("CDspHostInfo::DumpParts", "Returned to level %" PRIu32 "\n", level);
        }
    }
}

// The element is wrapped in a root tag of the caller's choice. The declaration names UTF-8 while
// the result is a QString, so whoever stores it has to encode it as UTF-8.
QString ElementToXmlText(const CBaseNode* element, const QString& rootTag)
{
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"),
                                                    QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = doc.createElement(rootTag);
    doc.appendChild(root);
    root.appendChild(element->toXmlElement(&doc));
    QString text;
    QTextStream stream(&text);
    doc.save(stream, 3);
    stream.flush();
    return text;
}
