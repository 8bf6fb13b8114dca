#pragma once
// What a USB hub knows about the device on one of its ports, and where a USB
// device named by its physical device object can be opened.
#include "platform/devices/DeviceRegistry.h"

#include <QString>

#include <cstdint>

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "the standard device descriptor");

namespace platform {
class UsbHubHandle;
}

class CUsbHostDevInfo {
public:
    CUsbHostDevInfo(const QString& hub, uint32_t port);
    CUsbHostDevInfo(const CUsbHostDevInfo&) = delete;
    CUsbHostDevInfo& operator=(const CUsbHostDevInfo&) = delete;

    bool IsValid() const { return m_IsValid; }
    uint32_t GetSpeed() const { return m_Speed; }
    uint16_t GetVendorId() const { return m_DeviceDescriptor.idVendor; }
    uint16_t GetProductId() const { return m_DeviceDescriptor.idProduct; }
    uint8_t GetDeviceClass() const { return m_DeviceDescriptor.bDeviceClass; }
    uint32_t GetDeviceAddress() const { return m_DeviceAddress; }
    QString GetManufacturer() const { return m_Manufacturer; }
    QString GetProduct() const { return m_Product; }

    // The device on port N of a hub named "hub path@N"; empty when there is none.
    static QString GetPdoFromName(const QString& name);

private:
    uint32_t m_Port = 0;
    uint32_t m_DeviceAddress = 0;
    uint32_t m_Speed = 0;
    USB_DEVICE_DESCRIPTOR m_DeviceDescriptor{};
    bool m_IsValid = false;
    QString m_Manufacturer;
    QString m_Product;
};

// The text of one string descriptor of the device on a hub port; empty on any failure.
QString GetStringDescriptor(const platform::UsbHubHandle& hub, uint32_t port, uint16_t index);
QString GetSymbolicLinkFromPdo(const QString& pdo);
bool isUsbDeviceStared(const QString& pdo);
uint32_t GetPortFromName(const QString& name, bool* ok);
QString GetHubFromName(const QString& name);
bool IsUsbDeviceRemovable(const QString& name);
bool UsbRequestControlForTags(platform::DeviceHandle device, const QString& text, uint32_t code);

// The 554-byte record of UsbRequestControlForTags.
inline constexpr uint32_t kUsbTagRequestSize = 554;
