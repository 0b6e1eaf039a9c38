/* Devices of the Ports class made up through SetupAPI, as a USB serial
 * driver would register them: an instance id "USB\VID_vvvv&PID_pppp\<serial>",
 * a friendly name "<product> (COM<n>)" and a COM port interface. For the
 * suites only; the library never writes the device tree. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the device (or updates the one of that id). friendly may be null:
 * the device then has no friendly name. 1 done, 0 failed. */
int port_device_add(const char *instance_id, const char *friendly);
/* Removes the device of that id. 1 removed, 0 none or failed. */
int port_device_remove(const char *instance_id);

#ifdef __cplusplus
}
#endif
