#pragma once
// The stand-ins that answer for a device name while nothing is bound under it.
#include "platform/devices/DeviceRegistry.h"

#include <memory>
#include <string>

namespace platform {

// `name` lower case without "\\.\"; null when no stand-in has that name.
std::shared_ptr<IDevice> MakeBuiltinDevice(const std::string& name);

} // namespace platform
