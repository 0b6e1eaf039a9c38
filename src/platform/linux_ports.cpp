// Placeholder until this part is written.
#include "platform/platform.h"
int plat_com_path(int, char *, int) { return 0; }
int plat_com_number_of(const char *) { return -1; }
int plat_list_serial_ports(int (*)(const char *, void *), void *) { return -1; }
int plat_port_device(int, PlatPortDevice *) { return -1; }
