// Placeholder until this part is written.
#include "transport/hid_link.h"

const HidDevice HidDeviceTable[kHidDevices] = {{PLXM_HID_VENDOR0, PLXM_HID_PRODUCT0, 65}, {0x0525, 0xA402, 64}, {0x0525, 0xA4AC, 64}};
int isHidDeviceExist() { return 0; }
int OpenHidDev(char *) { return -1; }
void CloseHidDev() {}
int WriteHidPort(const unsigned char *, int) { return -1; }
int HidReadThread(void *) { return 0; }
