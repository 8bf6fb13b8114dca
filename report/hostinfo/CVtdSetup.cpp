/*
 * Asks the VT-d hook driver, through a handle that lives for one call, about one PCI function and
 * maps the answer to the class's own codes.
 */
#include "CVtdSetup.h"

#include "Logging.h"
#include "VmDrv.h"

int CVtdSetup::GetHookStatus(int bus, int device, int function)
{
    VmDrv drv("\\\\.\\vso_vtdhook", false);
    if (!drv.IsOpened())
        return HOOK_STATUS_NOT_HOOKED;
    VTD_HOOK_STATUS_REQUEST request{};
    // A PCI address has 8 bus, 5 device and 3 function bits; larger numbers wrap, so device 33 is
    // asked about as 1.
    request.bus = static_cast<uint8_t>(bus & 0xFF);
    request.device = static_cast<uint8_t>(device & 0x1F);
    request.function = static_cast<uint8_t>(function & 0x07);
    request.status = 0xFFFFFFFFu;
    // Only the status field decides: a failed request leaves the preset.
    drv.Ioctl(HOST_IOCTL_VTD_HOOK_STATUS, &request, sizeof(request), 0);
    const uint32_t status = request.status;
    // The driver counts the other way round from the enum: its 0 means hooked, which the enum
    // calls 2, and its 2 means installed, the enum's 0. The preset matches no case and ends in the
    // default.
    switch (status) {
    case 0:
        VSO_LOG("VtdSetup", DBG_FATAL, "CVtdSetup::GetHookStatus",
                "[CVtdSetup::GetHookStatus]\t {%d,%d,%d} - HOOK_STATUS_HOOKED", bus, device, function);
        return HOOK_STATUS_HOOKED;
    case 1:
        VSO_LOG("VtdSetup", DBG_FATAL, "CVtdSetup::GetHookStatus",
                "[CVtdSetup::GetHookStatus]\t {%d,%d,%d} - HOOK_STATUS_NOT_HOOKED", bus, device, function);
        return HOOK_STATUS_NOT_HOOKED;
    case 2:
        VSO_LOG("VtdSetup", DBG_FATAL, "CVtdSetup::GetHookStatus",
                "[CVtdSetup::GetHookStatus]\t {%d,%d,%d} - HOOK_STATUS_DRIVER_INSTALLED", bus, device, function);
        return HOOK_STATUS_DRIVER_INSTALLED;
    default:
        return HOOK_STATUS_NOT_HOOKED;
    }
}
