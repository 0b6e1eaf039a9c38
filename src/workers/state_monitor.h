// Watches the link, reports a loss, and reconnects.
#pragma once

struct DecodeTarget;
struct LinkPort;
struct Worker;

// What BSPInit hands the state monitor thread.
struct MonitorLink {
    Worker *self;         // its state word
    DecodeTarget *target; // where "[offline]" and "[online]" go
    LinkPort *port;       // the link to close and reconnect
};

// Thread routine started by BSPInit with a MonitorLink.
int state_monitor_thread(void *link);
