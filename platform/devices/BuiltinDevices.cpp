#include "platform/devices/BuiltinDevices.h"

#include "platform/vsonet/VsoNetDriver.h"

namespace platform {

std::shared_ptr<IDevice> MakeBuiltinDevice(const std::string& name)
{
    // The network driver's list comes from the host's links. The hypervisor and
    // VT-d hook drivers have no counterpart and stay absent.
    if (name == kVsoNetDeviceName)
        return std::make_shared<VsoNetDriver>();
    return nullptr;
}

} // namespace platform
