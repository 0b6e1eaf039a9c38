/*
 * Adds and removes single devices through a temporary SetupAPI set, which is destroyed before
 * returning while the registered device stays. Adding creates or opens the device, then sets its
 * name, then its COM port interface, and a failed step skips the later ones. Removal finds the
 * device by the same instance id.
 */
#include "port_devices.h"

#include <windows.h>

#include <setupapi.h>
#include <string.h>

/* {4D36E978-E325-11CE-BFC1-08002BE10318}: the Ports class. */
static const GUID kPorts = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
/* {86E0D1E0-8089-11D0-9CE4-08003E301F73}: the COM port interface. */
static const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

int port_device_add(const char *instance_id, const char *friendly)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kPorts, NULL);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    SP_DEVINFO_DATA dev;
    /* SetupAPI rejects the structure unless its size is filled in first. */
    dev.cbSize = sizeof dev;
    int ok = 0;
    if (SetupDiCreateDeviceInfoA(set, instance_id, &kPorts, NULL, NULL, 0, &dev)) {
        ok = SetupDiRegisterDeviceInfo(set, &dev, 0, NULL, NULL, NULL) != 0;
    } else {
        /* Creation fails for an id that is already registered; the existing device is then opened
           and updated below. */
        ok = SetupDiOpenDeviceInfoA(set, instance_id, NULL, 0, &dev) != 0;
    }
    if (ok) {
        if (friendly) {
            ok = SetupDiSetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, (const BYTE *)friendly,
                                                   (DWORD)strlen(friendly) + 1) != 0;
        } else {
            /* A null value clears the name an earlier call may have set; a new device has none, so
               the result does not count. */
            SetupDiSetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, NULL, 0);
        }
    }
    if (ok) {
        SP_DEVICE_INTERFACE_DATA iface;
        iface.cbSize = sizeof iface;
        ok = SetupDiCreateDeviceInterfaceA(set, &dev, &kComPort, NULL, 0, &iface) != 0;
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

int port_device_remove(const char *instance_id)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kPorts, NULL);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    int ok = SetupDiOpenDeviceInfoA(set, instance_id, NULL, 0, &dev) && SetupDiRemoveDevice(set, &dev);
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}
