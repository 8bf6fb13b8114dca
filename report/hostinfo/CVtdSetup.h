#pragma once
// Whether the VT-d hook driver has taken one PCI function for pass-through.
class CVtdSetup {
public:
    enum { HOOK_STATUS_DRIVER_INSTALLED = 0, HOOK_STATUS_NOT_HOOKED = 1, HOOK_STATUS_HOOKED = 2 };
    // 1 also when the driver is absent or gives no usable answer.
    static int GetHookStatus(int bus, int device, int function);
};
