// Placeholder until this part is written.
#include "transport/transport_ops.h"

int transport_kind() { return kTransportNone; }
const char *transport_port_name() { return ""; }
TransportOps *GetTransportOps() { return nullptr; }
void InstallTransportOps() {}
void transport_set_current(const TransportOps *) {}
int OpenDev(int *, const char *, int, ReceiveCallback) { return 0; }
int CloseDev() { return 1; }
int WriteDev(const unsigned char *, int) { return -1; }
int transport_open(int *, const char *, int, ReceiveCallback) { return 0; }
int transport_close() { return 0; }
int transport_write(const unsigned char *, int) { return 0; }
int transport_read(unsigned char *, int, int) { return 0; }
int transport_read_raw(unsigned char *, int) { return 0; }
int transport_offline() { return 0; }
int IsDevicePresent() { return 0; }
