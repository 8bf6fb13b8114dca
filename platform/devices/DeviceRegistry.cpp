/*
 * Keeps one process-wide table of devices by name and one of open handles, both guarded by a
 * single mutex. OpenDevice looks the name up among the bound devices, falls back to a built-in
 * one, lets the device accept the open and only then issues a handle. DeviceIoControl and
 * CloseDevice find the device by that handle alone. Shared ownership keeps a device alive through
 * rebinding, and through a close that comes during a request.
 */
#include "platform/devices/DeviceRegistry.h"

#include "platform/devices/BuiltinDevices.h"
#include "platform/lasterror/LastError.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<IDevice>> bound;  // by normalised name
    std::map<DeviceHandle, std::shared_ptr<IDevice>> open;
    DeviceHandle nextHandle = 4;
};

Registry& TheRegistry()
{
    static Registry registry;  // never destroyed before its users: function-local static
    return registry;
}

// Bind, unbind and open go through here, so "\\.\Name" and "NAME" meet at the key "name". Only
// ASCII letters change; other bytes are compared as they are.
std::string NormalisedName(const std::string& path)
{
    static const std::string kPrefix = "\\\\.\\";
    std::string name = path.compare(0, kPrefix.size(), kPrefix) == 0 ? path.substr(kPrefix.size()) : path;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// Hands out a shared copy, so the caller can use the device after the lock is gone.
std::shared_ptr<IDevice> OpenedDevice(DeviceHandle handle)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.open.find(handle);
    return it == r.open.end() ? nullptr : it->second;
}

} // namespace

void BindDevice(const std::string& name, std::shared_ptr<IDevice> device)
{
    // UnbindDevice takes the lock itself, so it has to be called before the lock below: the mutex
    // is not recursive.
    if (!device) {
        UnbindDevice(name);
        return;
    }
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.bound[NormalisedName(name)] = std::move(device);
}

void UnbindDevice(const std::string& name)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.bound.erase(NormalisedName(name));
}

DeviceHandle OpenDevice(const std::string& path)
{
    const std::string name = NormalisedName(path);
    std::shared_ptr<IDevice> device;
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.bound.find(name);
        if (it != r.bound.end())
            device = it->second;
    }
    // A built-in device is made for this one open and never enters the bound table, so two opens
    // of the name get separate objects.
    if (!device)
        device = MakeBuiltinDevice(name);
    if (!device) {
        SetLastError(kErrorFileNotFound);
        return INVALID_DEVICE_HANDLE;
    }
    // The device's own check runs outside the lock: it may read the host.
    if (!device->Open())
        return INVALID_DEVICE_HANDLE;
    // The lock was free while the device opened, so the name may be rebound by now; the handle
    // still gets the device found above.
    std::lock_guard<std::mutex> lock(r.mutex);
    // Handle values step by 4 as Windows handles do; they are not reused.
    DeviceHandle handle = r.nextHandle;
    r.nextHandle += 4;
    r.open.emplace(handle, std::move(device));
    return handle;
}

bool CloseDevice(DeviceHandle handle)
{
    std::shared_ptr<IDevice> device;  // released outside the lock: its destructor may be anything
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.open.find(handle);
    if (it == r.open.end()) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    device = std::move(it->second);
    r.open.erase(it);
    return true;
}

bool DeviceIoControl(DeviceHandle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned)
{
    uint32_t ignored = 0;
    // Lets the device write its count without a null test.
    if (!returned)
        returned = &ignored;
    *returned = 0;
    // The lock is not held during the request: a device may take its time or call back.
    std::shared_ptr<IDevice> device = OpenedDevice(handle);
    if (!device) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if ((!in && inSize != 0) || (!out && outSize != 0)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    return device->IoControl(code, in, inSize, out, outSize, returned);
}

} // namespace platform
