#pragma once
// The USB hub driver's port requests, answered from sysfs: a hub is opened by
// its sysfs node (the device path of its hub interface); the device on a port
// is the hub's child device at that port, whose `descriptors` attribute holds
// the device descriptor as the hub read it.
#include <QString>

#include <cstdint>
#include <string>

namespace platform {

// USB_CONNECTION_STATUS
inline constexpr uint32_t NoDeviceConnected = 0;
inline constexpr uint32_t DeviceConnected = 1;
inline constexpr uint32_t DeviceFailedEnumeration = 2;

// USB_DEVICE_SPEED
inline constexpr uint8_t UsbLowSpeed = 0;
inline constexpr uint8_t UsbFullSpeed = 1;
inline constexpr uint8_t UsbHighSpeed = 2;
inline constexpr uint8_t UsbSuperSpeed = 3;

inline constexpr uint32_t kUsbDeviceDescriptorSize = 18;
// The string descriptor request: a 12-byte header, then 258 data bytes.
inline constexpr uint32_t kUsbDescriptorRequestHeader = 12;
inline constexpr uint32_t kUsbDescriptorRequestSize = 270;

struct UsbConnectionInfo {
    uint32_t ConnectionIndex = 0;
    uint8_t DeviceDescriptor[kUsbDeviceDescriptorSize] = {};
    uint8_t CurrentConfigurationValue = 0;
    uint8_t Speed = 0;
    bool DeviceIsHub = false;
    uint16_t DeviceAddress = 0;
    uint32_t NumberOfOpenPipes = 0;
    uint32_t ConnectionStatus = NoDeviceConnected;
};

class UsbHubHandle {
public:
    // False with the last error when `hubPath` names no hub node.
    bool Open(const QString& hubPath);
    bool IsOpen() const { return !m_Dir.empty(); }
    void Close() { m_Dir.clear(); }

    // IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX. An empty port answers
    // NoDeviceConnected; a device whose descriptor is missing or short answers
    // DeviceFailedEnumeration, as a hub that could not enumerate it.
    bool ConnectionInformation(uint32_t port, UsbConnectionInfo* info) const;
    // IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION for a string descriptor:
    // fills the data area of `request` (270 bytes) and the bytes returned.
    // Index 0 answers the language list; an index the device has no string for
    // fails as a stalled request (ERROR_GEN_FAILURE).
    bool StringDescriptor(uint32_t port, uint8_t index, uint8_t* request, uint32_t* returned) const;

private:
    std::string PortDevice(uint32_t port) const;
    std::string m_Dir;
};

} // namespace platform
