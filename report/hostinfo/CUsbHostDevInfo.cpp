/*
 * Reads what a USB hub reports about one port and resolves names of the form "hub path@port" to
 * devices. The constructor asks an opened hub for the connection record and then for two strings,
 * and fills the object only when a device that is not itself a hub is connected. The free
 * functions split a name into hub and port, GetPdoFromName walks the hub's child devices to the
 * matching port, and the removable check goes on from that result to the device's capabilities.
 * UsbRequestControlForTags stands apart: it packs a tagged text into a fixed record and sends it
 * to a device.
 */
#include "CUsbHostDevInfo.h"

#include "Logging.h"
#include "platform/devtree/DeviceTree.h"
#include "platform/devtree/UsbHub.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"

#include <QStringList>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kCategory = "vvsHostInfo";
// The text area of the tag record: 260 units, the last one the terminating zero.
constexpr qsizetype kTagTextUnits = 259;

} // namespace

// Failure shows only in the log and in IsValid(): each early return leaves the members at their
// defaults, so zero ids mean nothing until the flag is checked.
CUsbHostDevInfo::CUsbHostDevInfo(const QString& hub, uint32_t port)
{
    platform::UsbHubHandle handle;
    if (!handle.Open(hub)) {
        VSO_LOG(kCategory, DBG_FATAL, "CUsbHostDevInfo::CUsbHostDevInfo", "Error: Can't open usb hub device \"%s\" Code: %d",
                hub.toUtf8().constData(), static_cast<int>(platform::GetLastError()));
        return;
    }
    platform::UsbConnectionInfo info;
    if (!handle.ConnectionInformation(port, &info)) {
        VSO_LOG(kCategory, DBG_FATAL, "CUsbHostDevInfo::CUsbHostDevInfo",
                "Error: ioctl USB_NODE_CONNECTION_INFORMATION_EX failed \"%s\" Code: %d", hub.toUtf8().constData(),
                static_cast<int>(platform::GetLastError()));
        return;
    }
    if (info.ConnectionStatus != platform::DeviceConnected || info.DeviceIsHub) {
        VSO_LOG(kCategory, DBG_INFO, "CUsbHostDevInfo::CUsbHostDevInfo", "Info: Device at port %u is not connected to hub: %s",
                port, hub.toUtf8().constData());
        return;
    }
    m_Port = info.ConnectionIndex;
    m_DeviceAddress = info.DeviceAddress;
    m_Speed = info.Speed;
    // The struct is packed to the 18 bytes of the standard descriptor, so the raw bytes can be
    // laid over it whole. Its 16-bit fields are little-endian on the wire and read directly on a
    // little-endian host.
    std::memcpy(&m_DeviceDescriptor, info.DeviceDescriptor, sizeof m_DeviceDescriptor);
    // Set before the strings are fetched: a device whose manufacturer or product text cannot be
    // read still counts as valid, with that text empty.
    m_IsValid = true;
    m_Manufacturer = GetStringDescriptor(handle, m_Port, m_DeviceDescriptor.iManufacturer);
    m_Product = GetStringDescriptor(handle, m_Port, m_DeviceDescriptor.iProduct);
}

QString GetStringDescriptor(const platform::UsbHubHandle& hub, uint32_t port, uint16_t index)
{
    uint8_t request[platform::kUsbDescriptorRequestSize] = {};
    uint32_t returned = 0;
    if (!hub.StringDescriptor(port, static_cast<uint8_t>(index), request, &returned))
        return QString();
    // The header and at most four descriptor bytes: no text.
    if (returned <= platform::kUsbDescriptorRequestHeader + 4)
        return QString();
    const uint8_t* data = request + platform::kUsbDescriptorRequestHeader;
    // The first descriptor byte is its length, which includes the length and type bytes
    // themselves, so 2 or less means no characters follow.
    if (data[0] <= 2)
        return QString();
    // Up to the first zero unit, never past the data area (the request was zeroed).
    constexpr uint32_t kDataSize = platform::kUsbDescriptorRequestSize - platform::kUsbDescriptorRequestHeader;
    QString text;
    // Characters start after the length and type bytes, low byte first: 0x41 0x00 gives U+0041.
    // The i + 1 bound keeps the high byte inside the data area too.
    for (uint32_t i = 2; i + 1 < kDataSize; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            break;
        text.append(QChar(unit));
    }
    return text;
}

// Returns the path of the first USB device interface whose object name equals pdo. The match is
// case-sensitive, unlike the one in IsUsbDeviceRemovable.
QString GetSymbolicLinkFromPdo(const QString& pdo)
{
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_USB_DEVICE); it.IsValid(); it.Next()) {
        if (it.GetStringProperty(platform::SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) == pdo)
            return it.GetDevicePath();
    }
    return QString();
}

// True when the device's path can be opened for reading. The descriptor is closed at once, so the
// answer describes that moment and reserves nothing.
bool isUsbDeviceStared(const QString& pdo)
{
    const QString path = GetSymbolicLinkFromPdo(pdo);
    if (path.isEmpty()) {
        VSO_LOG(kCategory, DBG_FATAL, "isUsbDeviceStared", "isUsbDeviceStared() ther is no symbolic link for pdo <%s>",
                pdo.toUtf8().constData());
        return false;
    }
    int fd;
    // A signal can interrupt open() with EINTR, which says nothing about the device, so the call
    // is repeated.
    do {
        fd = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Taken from errno before the logging below, which may overwrite it.
        platform::SetLastErrorFromErrno();
        VSO_LOG(kCategory, DBG_FATAL, "isUsbDeviceStared", "isUsbDeviceStared() can't open device <%s>",
                path.toUtf8().constData());
        return false;
    }
    ::close(fd);
    return true;
}

// Parses the decimal field between the first '@' and the next one, so "hub@3@x" gives 3. A missing
// '@' or a field that is no number clears *ok and returns 0; test the flag, not the value.
uint32_t GetPortFromName(const QString& name, bool* ok)
{
    const qsizetype at = name.indexOf(QLatin1Char('@'));
    if (at < 0) {
        *ok = false;
        return 0;
    }
    return name.mid(at + 1).section(QLatin1Char('@'), 0, 0).toUInt(ok, 10);
}

// A name without '@' comes back whole, so this alone does not show that a port was given;
// GetPdoFromName checks the port first.
QString GetHubFromName(const QString& name) { return name.section(QLatin1Char('@'), 0, 0); }

QString CUsbHostDevInfo::GetPdoFromName(const QString& name)
{
    bool ok = false;
    const uint32_t port = GetPortFromName(name, &ok);
    if (!ok)
        return QString();
    const QString hub = GetHubFromName(name);
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_USB_HUB); it.IsValid(); it.Next()) {
        // Hub paths are compared without regard to case, so a name spelled differently from the
        // enumerated path still finds its hub.
        if (it.GetDevicePath().compare(hub, Qt::CaseInsensitive) != 0)
            continue;
        for (platform::CmChildIterator child(it.GetDevInst()); child.IsValid(); child.Next()) {
            const QString pdo = child.GetStringProperty(platform::CM_DRP_PHYSICAL_DEVICE_OBJECT_NAME);
            uint32_t address = 0;
            // A child whose address cannot be read is logged and passed over, so it does not hide
            // a sibling that sits on the wanted port.
            if (!child.GetDwordProperty(platform::CM_DRP_ADDRESS, &address)) {
                VSO_LOG(kCategory, DBG_FATAL, "CUsbHostDevInfo::GetPdoFromName",
                        "[HOSTINFO] Error: can not detect port for device \"%s\"", pdo.toUtf8().constData());
                continue;
            }
            // A child's address property is taken as its port number on the hub: "hub@3" selects
            // the child with address 3.
            if (address == port)
                return pdo;
        }
    }
    return QString();
}

// Removable when the device's capabilities say so; a device not found, or whose
// capabilities cannot be read, is not called removable.
bool IsUsbDeviceRemovable(const QString& name)
{
    const QString pdo = CUsbHostDevInfo::GetPdoFromName(name);
    // Stops here because an empty name could match an interface whose own object name reads as
    // empty.
    if (pdo.isEmpty())
        return false;
    for (platform::SetupDiInterfaceIterator it(&platform::GUID_DEVINTERFACE_USB_DEVICE); it.IsValid(); it.Next()) {
        if (it.GetStringProperty(platform::SPDRP_PHYSICAL_DEVICE_OBJECT_NAME).compare(pdo, Qt::CaseInsensitive) != 0)
            continue;
        uint32_t caps = 0;
        return it.GetDwordProperty(platform::SPDRP_CAPABILITIES, &caps) && (caps & platform::CM_DEVCAP_REMOVABLE) != 0;
    }
    return false;
}

// From "\\?\x@3@y|46d|c52b" this takes the path "\\?\x", the decimal 3 and the hex values 46d and
// c52b. A field that is missing or does not parse becomes 0 and the request is still sent.
bool UsbRequestControlForTags(platform::DeviceHandle device, const QString& text, uint32_t code)
{
    uint8_t record[kUsbTagRequestSize] = {};
    const QStringList bars = text.split(QLatin1Char('|'));
    const QStringList ats = text.split(QLatin1Char('@'));
    QString path = ats.value(0);
    // A text that does not fit the record is refused rather than cut.
    if (path.size() > kTagTextUnits) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        VSO_LOG(kCategory, DBG_FATAL, "UsbRequestControlForTags", "Error: ioctl %08" PRIX32 " request failed (%08" PRIX32 ")",
                code, platform::GetLastError());
        return false;
    }
    // "\\?\" becomes the object-manager form "\??\".
    if (path.size() > 1)
        path[1] = QLatin1Char('?');
    // Stores the low byte first whatever the host's byte order: 0x1234 is written as 34 12.
    const auto put16 = [&record](size_t offset, uint16_t v) {
        record[offset] = static_cast<uint8_t>(v & 0xFF);
        record[offset + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0, static_cast<uint16_t>(kUsbTagRequestSize));
    put16(2, static_cast<uint16_t>(bars.value(1).toUInt(nullptr, 16)));
    put16(4, static_cast<uint16_t>(bars.value(2).toUInt(nullptr, 16)));
    put16(6, static_cast<uint16_t>(ats.value(1).toUInt(nullptr, 10)));
    // The path starts at byte 34. The longest allowed one, 259 units, ends at byte 552 and leaves
    // the last two of the 554 bytes zero as its terminator.
    for (qsizetype i = 0; i < path.size(); ++i)
        put16(34 + 2 * static_cast<size_t>(i), path[i].unicode());
    uint32_t returned = 0;
    if (!platform::DeviceIoControl(device, code, record, kUsbTagRequestSize, nullptr, 0, &returned)) {
        VSO_LOG(kCategory, DBG_FATAL, "UsbRequestControlForTags", "Error: ioctl %08" PRIX32 " request failed (%08" PRIX32 ")",
                code, platform::GetLastError());
        return false;
    }
    return true;
}
