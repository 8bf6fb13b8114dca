/*
 * Answers questions about a USB hub's ports from sysfs attributes. Open checks that a directory is
 * a hub and keeps its resolved path, the one piece of state; both port queries join that path and
 * a port number into the child device's directory and read it on each call. While no hub is open
 * they fail with ERROR_INVALID_HANDLE.
 */
#include "platform/devtree/UsbHub.h"

#include "platform/devtree/DeviceTree.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace platform {

namespace {

bool IsDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unreadable attribute becomes an empty string, which strtoul in ConnectionInformation turns
// into 0.
std::string Attr(const std::string& dir, const char* name)
{
    std::string v;
    return devtree::ReadAttribute(dir, name, &v) ? v : std::string();
}

uint8_t SpeedCode(const std::string& speed)
{
    if (speed == "1.5")
        return UsbLowSpeed;
    if (speed == "12")
        return UsbFullSpeed;
    if (speed == "480")
        return UsbHighSpeed;
    // 5000, 10000, 20000 and anything the kernel adds later.
    return UsbSuperSpeed;
}

} // namespace

bool UsbHubHandle::Open(const QString& hubPath)
{
    // Cleared first, so a failed Open leaves the handle closed even if it held another hub before.
    m_Dir.clear();
    const std::string path = hubPath.toStdString();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string cls;
    // sysfs prints the class as two hex digits, and 09 is the USB hub class.
    if (!devtree::ReadAttribute(path, "bDeviceClass", &cls) || cls != "09") {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // PortDevice builds child names from the last path component, so the resolved path is kept: a
    // symlink's name could differ from the kernel's.
    m_Dir = devtree::NodePath(devtree::NodeOf(path));
    return !m_Dir.empty();
}

// Root hubs "usbN" have ports "N-P"; other hubs "X" have ports "X.P".
std::string UsbHubHandle::PortDevice(uint32_t port) const
{
    // A path ending in usb1 gives usb1/1-2 for port 2; one ending in 1-2 gives 1-2/1-2.3 for port
    // 3.
    const std::string hub = m_Dir.substr(m_Dir.rfind('/') + 1);
    const std::string child = hub.rfind("usb", 0) == 0 ? hub.substr(3) + "-" + std::to_string(port)
                                                      : hub + "." + std::to_string(port);
    return m_Dir + "/" + child;
}

bool UsbHubHandle::ConnectionInformation(uint32_t port, UsbConnectionInfo* info) const
{
    if (!IsOpen() || info == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *info = UsbConnectionInfo();
    info->ConnectionIndex = port;
    const std::string dev = PortDevice(port);
    // The reset above already reads NoDeviceConnected, so an empty port succeeds with only its
    // index filled in.
    if (port == 0 || !IsDir(dev))
        return true;
    std::string descriptors;
    // The size test must precede the indexing. Byte 0 is the descriptor's own length, and the cast
    // keeps a value of 0x80 or more from sign-extending; byte 1 is the type, 1 for a device.
    if (!devtree::ReadAttributeBytes(dev, "descriptors", 4096, &descriptors) ||
        descriptors.size() < kUsbDeviceDescriptorSize || static_cast<uint8_t>(descriptors[0]) < kUsbDeviceDescriptorSize ||
        descriptors[1] != 1) {
        info->ConnectionStatus = DeviceFailedEnumeration;
        return true;
    }
    std::memcpy(info->DeviceDescriptor, descriptors.data(), kUsbDeviceDescriptorSize);
    info->ConnectionStatus = DeviceConnected;
    info->DeviceIsHub = info->DeviceDescriptor[4] == 9;
    info->Speed = SpeedCode(Attr(dev, "speed"));
    info->DeviceAddress = static_cast<uint16_t>(std::strtoul(Attr(dev, "devnum").c_str(), nullptr, 10));
    info->CurrentConfigurationValue = static_cast<uint8_t>(std::strtoul(Attr(dev, "bConfigurationValue").c_str(), nullptr, 10));
    return true;
}

bool UsbHubHandle::StringDescriptor(uint32_t port, uint8_t index, uint8_t* request, uint32_t* returned) const
{
    *returned = 0;
    if (!IsOpen()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const std::string dev = PortDevice(port);
    std::string descriptors;
    if (!IsDir(dev) || !devtree::ReadAttributeBytes(dev, "descriptors", kUsbDeviceDescriptorSize, &descriptors) ||
        descriptors.size() < kUsbDeviceDescriptorSize) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    uint8_t* data = request + kUsbDescriptorRequestHeader;
    // Handled before the comparisons below, because a descriptor stores 0 for a text it lacks and
    // index 0 would match it.
    if (index == 0) {
        // The language list: US English.
        const uint8_t langs[4] = {4, 3, 0x09, 0x04};
        std::memcpy(data, langs, sizeof langs);
        *returned = kUsbDescriptorRequestHeader + sizeof langs;
        return true;
    }
    // The kernel keeps the texts of the descriptor's three string indexes.
    const char* attr = nullptr;
    if (index == static_cast<uint8_t>(descriptors[14]))
        attr = "manufacturer";
    else if (index == static_cast<uint8_t>(descriptors[15]))
        attr = "product";
    else if (index == static_cast<uint8_t>(descriptors[16]))
        attr = "serial";
    std::string text;
    if (attr == nullptr || !devtree::ReadAttribute(dev, attr, &text)) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    const QString units = QString::fromUtf8(text);
    // bLength is one byte: at most 126 units fit a descriptor.
    const qsizetype count = std::min<qsizetype>(units.size(), 126);
    // The length counts its own two leading bytes: a three-unit text gives 8, and 20 bytes
    // returned with the request header.
    data[0] = static_cast<uint8_t>(2 + 2 * count);
    data[1] = 3;
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t u = units[i].unicode();
        data[2 + 2 * i] = static_cast<uint8_t>(u & 0xFF);
        data[3 + 2 * i] = static_cast<uint8_t>(u >> 8);
    }
    *returned = kUsbDescriptorRequestHeader + data[0];
    return true;
}

} // namespace platform
