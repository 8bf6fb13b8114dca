#pragma once
// A small kernel device tree (sysfs, /proc, /dev) in a temporary folder, made
// the way the kernel lays it out: device directories nested under
// sys/devices, class and bus folders holding links to them.
#include "support/TempDir.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

class SysfsTree {
public:
    SysfsTree() : m_dir("vso_sysfs")
    {
        const char* old = std::getenv("VSO_HOST_ROOT");
        m_hadOld = old != nullptr;
        if (m_hadOld)
            m_old = old;
        setenv("VSO_HOST_ROOT", Root().c_str(), 1);
    }
    ~SysfsTree()
    {
        if (m_hadOld)
            setenv("VSO_HOST_ROOT", m_old.c_str(), 1);
        else
            unsetenv("VSO_HOST_ROOT");
    }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    std::string Root() const { return m_dir.Path().string(); }
    std::string Path(const std::string& rel) const { return Root() + "/" + rel; }

    void Write(const std::string& rel, const std::string& content) const
    {
        const std::filesystem::path p = Path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
    // `rel` becomes a link to `target` (relative to the link's folder, as sysfs has them).
    void Link(const std::string& rel, const std::string& target) const
    {
        const std::filesystem::path p = Path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }

    // A USB device below `parentRel` (a folder under sys/devices), linked from sys/bus/usb/devices.
    struct UsbDevice {
        std::string name;  // "usb1", "1-2", "1-2.3"
        uint8_t deviceClass = 0;
        uint16_t vendor = 0, product = 0;
        std::string speed = "480";
        unsigned devnum = 1;
        std::string manufacturer, product_text, serial;
        size_t descriptorBytes = 18;  // fewer: a descriptor the hub could not read whole
        std::string removable;        // "removable", "fixed" or "" (no attribute)
    };
    std::string AddUsbDevice(const std::string& parentRel, const UsbDevice& d) const
    {
        const std::string rel = parentRel + "/" + d.name;
        Write(rel + "/uevent", "MAJOR=189\nMINOR=" + std::to_string(d.devnum) + "\nDEVNAME=bus/usb/001/" +
                                   Pad3(d.devnum) + "\nDEVTYPE=usb_device\n");
        Write(rel + "/bDeviceClass", Hex2(d.deviceClass) + "\n");
        Write(rel + "/idVendor", Hex4(d.vendor) + "\n");
        Write(rel + "/idProduct", Hex4(d.product) + "\n");
        Write(rel + "/speed", d.speed + "\n");
        Write(rel + "/busnum", "1\n");
        Write(rel + "/bcdDevice", "0100\n");
        Write(rel + "/devnum", std::to_string(d.devnum) + "\n");
        uint8_t index = 0;
        const uint8_t iManufacturer = d.manufacturer.empty() ? 0 : ++index;
        const uint8_t iProduct = d.product_text.empty() ? 0 : ++index;
        const uint8_t iSerial = d.serial.empty() ? 0 : ++index;
        if (!d.manufacturer.empty())
            Write(rel + "/manufacturer", d.manufacturer + "\n");
        if (!d.product_text.empty())
            Write(rel + "/product", d.product_text + "\n");
        if (!d.serial.empty())
            Write(rel + "/serial", d.serial + "\n");
        if (!d.removable.empty())
            Write(rel + "/removable", d.removable + "\n");
        const uint8_t desc[18] = {18,   1, 0x00, 0x02, d.deviceClass, 0, 0, 64,       Lo(d.vendor), Hi(d.vendor),
                                  Lo(d.product), Hi(d.product), 0x00, 0x01, iManufacturer, iProduct, iSerial, 1};
        // The configuration descriptors follow the device descriptor.
        std::string bytes(reinterpret_cast<const char*>(desc), 18);
        bytes += std::string("\x09\x02\x19\x00\x01\x01\x00\xe0\x00", 9);
        Write(rel + "/descriptors", bytes.substr(0, d.descriptorBytes));
        Mkdir(rel + "/power");
        Link("sys/bus/usb/devices/" + d.name, Up("sys/bus/usb/devices") + rel);
        return rel;
    }
    // An interface "<device>:1.<n>" of a USB device.
    std::string AddUsbInterface(const std::string& deviceRel, unsigned number, uint8_t cls, uint8_t sub,
                                uint8_t proto) const
    {
        const std::string device = deviceRel.substr(deviceRel.rfind('/') + 1);
        const std::string name = device + ":1." + std::to_string(number);
        const std::string rel = deviceRel + "/" + name;
        Write(rel + "/uevent", "DEVTYPE=usb_interface\n");
        Write(rel + "/bInterfaceNumber", Hex2(static_cast<uint8_t>(number)) + "\n");
        Write(rel + "/bInterfaceClass", Hex2(cls) + "\n");
        Write(rel + "/bInterfaceSubClass", Hex2(sub) + "\n");
        Write(rel + "/bInterfaceProtocol", Hex2(proto) + "\n");
        Link("sys/bus/usb/devices/" + name, Up("sys/bus/usb/devices") + rel);
        return rel;
    }

private:
    static uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
    static uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
    static std::string Hex2(uint8_t v)
    {
        char b[8];
        std::snprintf(b, sizeof b, "%02x", v);
        return b;
    }
    static std::string Hex4(uint16_t v)
    {
        char b[8];
        std::snprintf(b, sizeof b, "%04x", v);
        return b;
    }
    static std::string Pad3(unsigned v)
    {
        char b[8];
        std::snprintf(b, sizeof b, "%03u", v % 1000);
        return b;
    }
    // "../../../" that climbs from a folder `rel` to the root.
    static std::string Up(const std::string& rel)
    {
        std::string up;
        for (char c : rel + "/")
            up += c == '/' ? "../" : "";
        return up;
    }

    TempDir m_dir;
    bool m_hadOld = false;
    std::string m_old;
};

// A root hub "usb1" with a boot keyboard on port 1, a hub on port 2 (holding a
// device without strings on its port 3 and one with a short descriptor on port 4)
// and the platform's virtual USB device on port 4 of the root hub.
inline void AddUsbHost(const SysfsTree& t)
{
    const std::string pci = "sys/devices/pci0000:00/0000:00:14.0";
    const std::string usb1 = t.AddUsbDevice(pci, {"usb1", 9, 0x1d6b, 0x0002, "480", 1, "Linux Foundation", "xHCI Host Controller", "", 18, ""});
    t.AddUsbInterface(usb1, 0, 9, 0, 0);
    const std::string kbd = t.AddUsbDevice(usb1, {"1-1", 0, 0x046d, 0xc31c, "1.5", 2, "  Logitech ", "", "", 18, "removable"});
    t.AddUsbInterface(kbd, 0, 3, 1, 1);
    t.Write(kbd + "/ep_00/uevent", "DEVTYPE=usb_endpoint\n");
    const std::string hub = t.AddUsbDevice(usb1, {"1-2", 9, 0x05e3, 0x0608, "480", 3, "", "USB2.0 Hub", "", 18, "fixed"});
    t.AddUsbInterface(hub, 0, 9, 0, 0);
    // A one-character manufacturer string is too short a descriptor to carry text.
    t.AddUsbDevice(hub, {"1-2.3", 0, 0xffef, 0x5678, "480", 4, "X", "", "", 18, ""});
    t.AddUsbDevice(hub, {"1-2.4", 0, 0x1234, 0x0001, "12", 5, "Short", "", "", 10, ""});
    t.AddUsbDevice(usb1, {"1-4", 0, 0xfffe, 0x0001, "5000", 6, "", "Vessora USB Device", "", 18, "fixed"});
    t.Write("dev/bus/usb/001/006", "");
}

} // namespace testsupport
