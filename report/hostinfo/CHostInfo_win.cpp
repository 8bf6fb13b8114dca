// The collection steps that read the host directly: memory, the operating
// system and the processor. Steps without a Linux source yet leave their lists
// empty rather than report anything they did not find.
#include "CDspHostInfo.h"

#include "HostUtils.h"
#include "Logging.h"
#include "OsInfo.h"
#include "platform/cpu/Cpu.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"
#include "platform/os/TextFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <map>

#include <cmath>

#ifdef VSO_HAVE_CUPS
#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#endif

namespace {

constexpr const char* kCategory = "vvsHostInfo";
constexpr uint32_t kLongModeBit = 1u << 29;

bool HasLongMode()
{
    return (static_cast<uint32_t>(HostUtils::GetCpuidEdx(static_cast<int>(0x80000001u))) & kLongModeBit) != 0;
}

// MemTotal of /proc/meminfo in megabytes; false when it cannot be read.
bool ReadHostRamMb(uint32_t* ramMb)
{
    std::string text;
    if (!platform::ReadTextFile(platform::HostPath("/proc/meminfo"), &text, platform::kMaxAttributeFileSize))
        return false;
    for (const QByteArray& line : QByteArray(text.data(), static_cast<qsizetype>(text.size())).split('\n')) {
        if (!line.startsWith("MemTotal:"))
            continue;
        const QList<QByteArray> fields = line.mid(9).simplified().split(' ');
        bool ok = false;
        const quint64 kb = fields.value(0).toULongLong(&ok);
        if (!ok || fields.value(1) != "kB")
            return false;
        *ramMb = static_cast<uint32_t>(std::min<quint64>(kb / 1024, UINT32_MAX));
        return true;
    }
    return false;
}

QString ReadAttr(const QString& dir, const char* name)
{
    std::string text;
    if (!platform::ReadTextFile((dir + QLatin1Char('/') + QLatin1String(name)).toStdString(), &text,
                                platform::kMaxAttributeFileSize))
        return QString();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
}

uint16_t ReadHex16(const QString& dir, const char* name)
{
    return static_cast<uint16_t>(ReadAttr(dir, name).toUInt(nullptr, 16));
}

// Vendor and product names from the USB id list the system ships (usb.ids).
class UsbIdTable {
public:
    static const UsbIdTable& Instance()
    {
        static const UsbIdTable table;
        return table;
    }
    const QString* Vendor(uint16_t vendor) const
    {
        const auto it = m_vendors.find(vendor);
        return it == m_vendors.end() ? nullptr : &it->second;
    }
    const QString* Product(uint16_t vendor, uint16_t product) const
    {
        const auto it = m_products.find((static_cast<uint32_t>(vendor) << 16) | product);
        return it == m_products.end() ? nullptr : &it->second;
    }

private:
    UsbIdTable()
    {
        QFile file(QStringLiteral("/usr/share/misc/usb.ids"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return;
        uint32_t vendor = 0;
        bool inVendor = false;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine(1024));
            if (line.startsWith(QLatin1Char('#')) || line.trimmed().isEmpty())
                continue;
            bool ok = false;
            if (!line.startsWith(QLatin1Char('\t'))) {
                // Device classes and the other lists follow the vendors.
                vendor = line.left(4).toUInt(&ok, 16);
                inVendor = ok && line.size() > 4 && line[4] == QLatin1Char(' ');
                if (!inVendor && m_vendors.size() > 0)
                    break;
                if (inVendor)
                    m_vendors.emplace(static_cast<uint16_t>(vendor), line.mid(4).trimmed());
                continue;
            }
            if (!inVendor || line.startsWith(QStringLiteral("\t\t")))
                continue;
            const uint32_t product = line.mid(1, 4).toUInt(&ok, 16);
            if (ok)
                m_products.emplace((vendor << 16) | product, line.mid(5).trimmed());
        }
    }
    std::map<uint16_t, QString> m_vendors;
    std::map<uint32_t, QString> m_products;
};

const char* SpeedText(const QString& speed)
{
    if (speed == QLatin1String("1.5"))
        return "low";
    if (speed == QLatin1String("12"))
        return "full";
    if (speed == QLatin1String("480"))
        return "high";
    return "unknown";
}

} // namespace

bool CDspHostInfo::IsGoodUsbName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QStringLiteral("composite device"), Qt::CaseInsensitive) &&
           !name.contains(QStringLiteral("port_#"), Qt::CaseInsensitive) &&
           !name.contains(QStringLiteral("vessora usb device"), Qt::CaseInsensitive);
}

QString CDspHostInfo::GetUsbVendorProductName(uint8_t /*deviceClass*/, uint16_t vendor, uint16_t product)
{
    const UsbIdTable& table = UsbIdTable::Instance();
    const QString* vendorName = table.Vendor(vendor);
    const QString* productName = vendorName ? table.Product(vendor, product) : nullptr;
    return QStringLiteral("%1 - %2")
        .arg(vendorName ? *vendorName : QString::asprintf("Vendor %04X", vendor),
             productName ? *productName : QString::asprintf("USB Device %04X", product));
}

QString CDspHostInfo::MakeUsbDeviceId(const QString& location, uint16_t vendor, uint16_t product, const QString& speed,
                                      const QString& status, const QString& last)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(location, QStringLiteral("%1").arg(vendor, 4, 16, QLatin1Char('0')),
             QStringLiteral("%1").arg(product, 4, 16, QLatin1Char('0')), speed, status, last);
}

// Hubs are the devices of class 9 in /sys/bus/usb/devices; the devices on a
// hub's ports are the device directories named after the hub and a port.
void CDspHostInfo::GetUSBList()
{
    const QString root = QString::fromStdString(platform::HostPath("/sys/bus/usb/devices"));
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);

    // Devices with a boot keyboard or mouse interface ("1-2:1.0" belongs to "1-2").
    QSet<QString> bootInput;
    for (const QString& name : names) {
        const int colon = name.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString dir = root + QLatin1Char('/') + name;
        const QString protocol = ReadAttr(dir, "bInterfaceProtocol");
        if (ReadAttr(dir, "bInterfaceClass") == QLatin1String("03") &&
            ReadAttr(dir, "bInterfaceSubClass") == QLatin1String("01") &&
            (protocol == QLatin1String("01") || protocol == QLatin1String("02")))
            bootInput.insert(name.left(colon));
    }

    QList<CHwGenericDevice*> old = *m_pHostHwInfo->m_plstUsbDevice;
    m_pHostHwInfo->m_plstUsbDevice->clear();

    for (const QString& hub : names) {
        const QString hubDir = root + QLatin1Char('/') + hub;
        if (hub.contains(QLatin1Char(':')) || ReadAttr(hubDir, "bDeviceClass") != QLatin1String("09"))
            continue;
        // Root hubs "usbN" have ports "N-P"; other hubs "X" have ports "X.P".
        const QString prefix = hub.startsWith(QLatin1String("usb")) ? hub.mid(3) + QLatin1Char('-')
                                                                    : hub + QLatin1Char('.');
        for (const QString& child : names) {
            if (!child.startsWith(prefix) || child.contains(QLatin1Char(':')))
                continue;
            bool ok = false;
            const uint port = child.mid(prefix.size()).toUInt(&ok);
            if (!ok)
                continue;  // a device further down the tree
            const QString dir = root + QLatin1Char('/') + child;
            if (ReadAttr(dir, "bDeviceClass") == QLatin1String("09"))
                continue;
            const uint16_t vendor = ReadHex16(dir, "idVendor");
            const uint16_t product = ReadHex16(dir, "idProduct");
            QString status = QStringLiteral("--");
            if (vendor == 0xFFFE && product == 0x0001)
                // Started when a driver has taken its first interface.
                status = QFile::exists(dir + QLatin1Char('/') + child + QStringLiteral(":1.0/driver"))
                             ? QStringLiteral("PR")
                             : QStringLiteral("PW");
            else if (bootInput.contains(child))
                status = QStringLiteral("KM");
            const QString uuid = MakeUsbDeviceId(hubDir + QLatin1Char('@') + QString::number(port) + QLatin1Char('@'),
                                                 vendor, product, QLatin1String(SpeedText(ReadAttr(dir, "speed"))),
                                                 status, QStringLiteral("Empty"));
            // Linux has no friendly name: the device's own strings come first.
            QString name;
            const QString manufacturer = ReadAttr(dir, "manufacturer");
            const QString productText = ReadAttr(dir, "product");
            if (!manufacturer.isEmpty())
                name = manufacturer + QLatin1Char(' ');
            if (!productText.isEmpty())
                name += productText;
            if (!IsGoodUsbName(name))
                name = GetUsbVendorProductName(static_cast<uint8_t>(ReadHex16(dir, "bDeviceClass")), vendor, product)
                           .trimmed();
            auto* device = new CHwGenericDevice(VSO_DEV_USB_DEVICE, name, uuid);
            for (const CHwGenericDevice* before : old) {
                if (before->getUuid() == uuid) {
                    device->setVmUuid(before->getVmUuid());
                    device->setDeviceState(before->getDeviceState());
                    break;
                }
            }
            m_pHostHwInfo->addUsbDevice(device);
        }
    }
    qDeleteAll(old);
}

void CDspHostInfo::GetMemorySettings()
{
    uint32_t ram = 256;
    if (!ReadHostRamMb(&ram))
        ram = 256;
    const uint32_t maxVm = HasLongMode() ? 65536 : 8192;
    CHwMemorySettings* mem = m_pHostHwInfo->getMemorySettings();
    mem->setHostRamSize(ram);
    mem->setMinVmMemory(4);
    mem->setMaxVmMemory(maxVm);
    uint32_t reserved = 0;
    if (ram <= 1048) {
        reserved = ram * 70 / 100;
        const uint32_t floor = m_pHostHwInfo->getCpu()->getMode() != 0 ? 168 : 128;
        reserved = std::max(reserved, floor);
    } else if (ram > 3072) {
        reserved = ram - 1024;
    } else {
        reserved = ram * 70 / 100;
    }
    reserved &= ~3u;
    mem->setReservedMemoryLimit(reserved);
    mem->setReservedMemoryMax(reserved);
    uint32_t recommended = 0;
    if (static_cast<int64_t>(reserved) - 228 < 64)
        recommended = 64;
    else if (reserved <= 3072)
        recommended = reserved - 228;
    else
        recommended = reserved - 315;
    mem->setRecommendedMaxMemory(recommended < maxVm ? recommended : maxVm);
}

namespace {

QStringList SysEntries(const char* dir, const QString& pattern)
{
    return QDir(QString::fromStdString(platform::HostPath(dir)))
        .entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

QString DevPath(const QString& name) { return QString::fromStdString(platform::HostPath("/dev/" + name.toStdString())); }

} // namespace

// Drives are named by their device paths: there are no drive letters here.
void CDspHostInfo::GetFloppyList()
{
    if (!m_pHostHwInfo->m_plstFloppyDisk->isEmpty())
        return;
    const QString block = QString::fromStdString(platform::HostPath("/sys/block"));
    for (const QString& name : SysEntries("/sys/block", QStringLiteral("fd*"))) {
        // 2880 sectors of 512 bytes: the 3.5-inch 1.44 MB geometry.
        if (ReadAttr(block + QLatin1Char('/') + name, "size") != QLatin1String("2880"))
            continue;
        const QString dev = DevPath(name);
        m_pHostHwInfo->addFloppyDisk(
            new CHwGenericDevice(VSO_DEV_FLOPPY_DISK, QStringLiteral("Floppy Drive (%1:)").arg(dev), dev));
    }
}

void CDspHostInfo::GetCdRomList()
{
    for (const QString& name : SysEntries("/sys/block", QStringLiteral("sr*"))) {
        const QString dev = DevPath(name);
        m_pHostHwInfo->addCdROM(new CHwGenericDevice(VSO_DEV_CDROM, QStringLiteral("%1: ").arg(dev), dev));
    }
}

void CDspHostInfo::GetSerialPortsList()
{
    if (!m_pHostHwInfo->m_plstSerialPort->isEmpty())
        return;
    const QString tty = QString::fromStdString(platform::HostPath("/sys/class/tty"));
    for (const QString& name : QDir(tty).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        const QString dir = tty + QLatin1Char('/') + name;
        // Only ports with hardware behind them; 8250 placeholders report UART type 0.
        if (!QFileInfo::exists(dir + QStringLiteral("/device/driver")))
            continue;
        if (name.startsWith(QLatin1String("ttyS")) && ReadAttr(dir, "type") == QLatin1String("0"))
            continue;
        m_pHostHwInfo->addSerialPort(new CHwGenericDevice(VSO_DEV_SERIAL_PORT, name, DevPath(name)));
    }
}

// Not yet read from the Linux host: this list stays empty.
void CDspHostInfo::GetPortsList() {}

#ifdef VSO_HAVE_CUPS
namespace {

// The print service gets a few seconds of its own ($VSO_CUPS_TIMEOUT_MS), so one
// that never answers cannot hold the report.
constexpr int kDefaultCupsTimeoutMs = 5000;

int CupsTimeoutMs()
{
    const char* text = std::getenv("VSO_CUPS_TIMEOUT_MS");
    char* end = nullptr;
    const long value = text ? std::strtol(text, &end, 10) : 0;
    return text && *text && *end == '\0' && value > 0 && value <= 600000 ? static_cast<int>(value)
                                                                          : kDefaultCupsTimeoutMs;
}

struct CupsDeadline {
    std::chrono::steady_clock::time_point end;
    bool passed = false;
};

// Asked by libcups each time a wait runs out: go on waiting until the deadline.
int KeepWaitingForCups(http_t*, void* data)
{
    auto* deadline = static_cast<CupsDeadline*>(data);
    if (std::chrono::steady_clock::now() < deadline->end)
        return 1;
    deadline->passed = true;
    return 0;
}

} // namespace
#endif

// The print system's destinations, all of them: the list has no size limit to overflow.
void CDspHostInfo::GetPrintersList()
{
    if (!m_pHostHwInfo->m_plstPrinter->isEmpty())
        return;
#ifdef VSO_HAVE_CUPS
    const int limitMs = CupsTimeoutMs();
    const auto start = std::chrono::steady_clock::now();
    CupsDeadline deadline{start + std::chrono::milliseconds(limitMs)};
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, limitMs, nullptr);
    if (http == nullptr) {
        // No print service is a normal answer; one that does not take the connection in time is worth a line.
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limitMs * 9 / 10))
            VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetPrintersList",
                    "The print service did not answer within %d ms; no printers are listed.", limitMs);
        return;
    }
    httpSetTimeout(http, std::min(1.0, limitMs / 1000.0), KeepWaitingForCups, &deadline);
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(http, &dests);
    httpClose(http);
    if (deadline.passed) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetPrintersList",
                "The print service did not answer within %d ms; no printers are listed.", limitMs);
        cupsFreeDests(count, dests);
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (dests[i].name == nullptr || dests[i].instance != nullptr)
            continue;  // an instance is the same printer with other options
        const QString name = QString::fromUtf8(dests[i].name);
        m_pHostHwInfo->addPrinter(new CHwGenericDevice(VSO_DEV_PRINTER, name, name));
    }
    cupsFreeDests(count, dests);
#endif
}

void CDspHostInfo::GetScsiDevicesList()
{
    if (!m_pHostHwInfo->m_plstGenericScsiDevice->isEmpty())
        return;
    const QString scsi = QString::fromStdString(platform::HostPath("/sys/bus/scsi/devices"));
    for (const QString& name : QDir(scsi).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        const QString dir = scsi + QLatin1Char('/') + name;
        bool ok = false;
        const int type = ReadAttr(dir, "type").toInt(&ok);
        // Disks, optical drives and optical memory are listed elsewhere; hosts and targets have no type.
        if (!ok || type == 0 || type == 5 || type == 7 || type == 14)
            continue;
        const QString label = (ReadAttr(dir, "vendor") + QLatin1Char(' ') + ReadAttr(dir, "model")).simplified();
        const QStringList generic = QDir(dir + QStringLiteral("/scsi_generic")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        const QString path = generic.isEmpty() ? dir : DevPath(generic.first());
        m_pHostHwInfo->addGenericScsiDevice(new CHwGenericDevice(VSO_DEV_GENERIC_SCSI, label, path));
    }
}

void CDspHostInfo::GetOsVersion()
{
    OsProductInfo info;
    if (!OsInfo::GetOsProductInfo(&info)) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetOsVersion",
                "CDspHostInfo::GetOsVersion() : GetVersionEx() failed. Err=%d",
                static_cast<int>(platform::GetLastError()));
        return;
    }
    CHwOsVersion* os = m_pHostHwInfo->getOsVersion();
    if (os == nullptr) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetOsVersion", "CDspHostInfo::GetOsVersion() : CHwOsVersion is NULL!");
        return;
    }
    os->setType(2);
    os->setMajor(info.major);
    os->setMinor(info.minor);
    os->setSubMinor(info.build);
    if (!info.product.contains(QStringLiteral("Unknown"))) {
        os->setStringPresentation(QStringLiteral("%1 Version %2.%3.%4")
                                      .arg(info.product)
                                      .arg(info.major)
                                      .arg(info.minor)
                                      .arg(info.build));
    } else {
        os->setStringPresentation(QString());
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetOsVersion", "Windows Unknown OS.");
    }
    getSystemBitwise();
}

void CDspHostInfo::GetCpu()
{
    const int mode = HasLongMode() ? 1 : 0;
    platform::CpuInfo info;
    if (!platform::ReadCpuInfo(&info) || info.processorCount == 0) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetCpu", "CDspHostInfo::GetCpu() : There is returned 0 processors!");
        return;
    }
    CHwCpu* cpu = m_pHostHwInfo->getCpu();
    if (cpu == nullptr) {
        VSO_LOG(kCategory, DBG_FATAL, "CDspHostInfo::GetCpu", "CDspHostInfo::GetCpu() : CHwCpu is NULL!");
        return;
    }
    cpu->setNumber(info.processorCount);
    cpu->setModel(QString::fromStdString(info.modelName).simplified());
    cpu->setMode(mode);
    cpu->setSpeed(info.mhz > 0 && info.mhz < 4294967295.0 ? static_cast<uint32_t>(info.mhz) : 0);
}
