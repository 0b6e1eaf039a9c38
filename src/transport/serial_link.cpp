// Placeholder until this part is written.
#include "transport/serial_link.h"

const ComDevice ComDeviceTable[kComDevices] = {{"Qorv", "0525", "A4A7", 115200}, {"Qorvdsp", "0416", "5011", 115200}};
int OpenComPort(int, int) { return -1; }
int FindAndOpenAsyn(int, int *) { return 0; }
int CheckPortOpenAsyn(int, int) { return -1; }
int OpenPortAsyn(int, int) { return 0; }
int CloseComPort() { return 1; }
int ListComPorts(int *, int) { return -1; }
int ListKnownPorts(int *, int) { return -1; }
int FindKnownPort(int, const char **, const char **) { return 0; }
int isUsbDeviceExist(const char *, const char *, int) { return 0; }
int ReadThread(void *) { return 0; }
