#pragma once
// Device-control targets ("\\.\NAME") looked up by name in one registry.
// Nothing is bound by default, so every device is absent until a stand-in or a
// test fake is bound under its name; the built-in stand-ins (BuiltinDevices.h)
// answer for their names while nothing else is bound there.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class IDevice {
public:
    virtual ~IDevice() = default;
    // Called on every open; false (after SetLastError) makes the open fail, as for a
    // driver whose device is missing.
    virtual bool Open() { return true; }
    // Answers one request; on failure returns false after SetLastError.
    virtual bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                           uint32_t* returned) = 0;
};

typedef intptr_t DeviceHandle;
inline constexpr DeviceHandle INVALID_DEVICE_HANDLE = -1;

// Names compare case-insensitively (ASCII), as Windows device names do; a leading
// "\\.\" is ignored. Binding a null device unbinds the name. Handles already open
// keep the device they were opened on, so unbinding affects later opens only.
void BindDevice(const std::string& name, std::shared_ptr<IDevice> device);
void UnbindDevice(const std::string& name);

// `path` is "\\.\NAME" or "NAME"; an unbound name without a built-in stand-in gives INVALID_DEVICE_HANDLE with
// ERROR_FILE_NOT_FOUND (2) as the last error. Handles are never 0 nor -1.
DeviceHandle OpenDevice(const std::string& path);
// False with ERROR_INVALID_HANDLE (6) for a handle that is not open.
bool CloseDevice(DeviceHandle handle);
// `*returned` is set to 0 before the device answers. False with ERROR_INVALID_HANDLE (6)
// for a handle that is not open, ERROR_INVALID_PARAMETER (87) for a null buffer with a
// non-zero size; otherwise the device's answer and last error.
bool DeviceIoControl(DeviceHandle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned);

} // namespace platform
