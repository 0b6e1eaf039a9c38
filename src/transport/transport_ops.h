// The six transport operations behind which the serial and HID links sit.
#pragma once

#include "transport/receive_ring.h"

struct TransportOps {
    int (*OpenDev)(int *port, const char *name, int baud, ReceiveCallback callback);
    int (*CloseDev)();
    int (*WriteDev)(const unsigned char *bytes, int count);
    int (*ReadDev)(unsigned char *buffer, int count, int timeout_ms);
    int (*ReadDevRaw)(unsigned char *buffer, int count);
    int (*IsOffline)();
};

enum TransportKind { kTransportNone = -1, kTransportSerial = 0, kTransportHid = 1 };
int transport_kind();
const char *transport_port_name();

TransportOps *GetTransportOps();
void InstallTransportOps();
// Tests: make another table current (null: none).
void transport_set_current(const TransportOps *ops);

// The operations of slots 0 to 2 (slots 3 to 5 are the receive ring's).
int OpenDev(int *port, const char *name, int baud, ReceiveCallback callback);
int CloseDev();
int WriteDev(const unsigned char *bytes, int count);

// Forwarding calls, one per slot, through which everything above the
// transport reaches it: each answers 0 while no table is current.
int transport_open(int *port, const char *name, int baud, ReceiveCallback callback);
int transport_close();
int transport_write(const unsigned char *bytes, int count);
int transport_read(unsigned char *buffer, int count, int timeout_ms);
int transport_read_raw(unsigned char *buffer, int count);
int transport_offline();

// 1 when a known serial scanner or a HID scanner is attached.
int IsDevicePresent();
