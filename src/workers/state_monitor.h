// Watches a link, reports a loss, and reconnects.
#pragma once

struct DecodeDelivery;
struct LinkPort;
struct LinkTag;
struct Transport;
struct Worker;

// What the open hands the state monitor thread.
struct MonitorLink {
    Worker *self;             // its state word
    DecodeDelivery *delivery; // where the loss and the return are reported
    Transport *transport;     // the link to watch, close and reconnect
    LinkPort *port;           // the port it reconnects to
    LinkTag *tag;             // what the thread enters; its log filter quiets the attempts
    int autoconnect = 1;      // reconnect a lost scanner
    int cboffline = 0;        // "[offline]"/"[online]" to the decode callback
};

// Thread routine started by the open with a MonitorLink.
int state_monitor_thread(void *link);
