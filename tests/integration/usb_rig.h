// Helpers for the suites that run inside the USB rig guest (tools/rig): plug
// control of the two USB gadgets, the host-side device nodes, scanner
// simulators that speak through the gadget side, and a recorder for the
// decode callback.
//
// The rig's /init exports where the gadgets live:
//   RIG_ACM_GADGET, RIG_ACM_UDC   CDC ACM 0525:A4A7, gadget side /dev/ttyGS0
//   RIG_HID_GADGET, RIG_HID_UDC   HID 0525:A4AC, gadget side /dev/hidg0
// Unplug is a UDC unbind (the device leaves the virtual bus and the host's
// driver sees a disconnect), replug a bind.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/scanner_sim.h"

namespace rig {

enum class Gadget { Acm, Hid };
const char *name(Gadget g); // "acm", "hid"

// True when the process runs in the rig (the gadget variables are set).
bool in_rig();

// Bound to its UDC?
bool plugged(Gadget g);
// Unbind; with wait, until the host-side node is gone (at most 10 s).
bool unplug(Gadget g, bool wait = true);
// Bind; with wait, until the host-side node exists (at most 10 s).
bool replug(Gadget g, bool wait = true);
// Host-side node ("/dev/ttyACM0", "/dev/hidraw0"), found by the USB parent's
// ids in sysfs; "" when there is none.
std::string host_node(Gadget g);

// A scanner simulator on the gadget side of g. The gadget is plugged when the
// simulator (re)plugs its device, and unplugged when the simulator unplugs it
// (ScannerSim::unplug, Action::unplug, unplug_after_blocks). When the
// simulator is destroyed the gadget is unplugged too, so that every test
// starts from a fresh enumeration.
std::unique_ptr<sim::ScannerSim> start_sim(Gadget g);

// Records what the library hands to the decode callback.
class Recorder {
public:
    static int callback(const char *data, int length, void *user);
    std::vector<std::string> items();
    void clear();
    int count(const std::string &item);
    // Waits until item has arrived n times.
    bool wait_for(const std::string &item, int timeout_ms, int n = 1);
    // Waits until at least n items have arrived.
    bool wait_items(size_t n, int timeout_ms);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

// A directory for the library's log files of one test; its content is shown by
// log_tail() and copied to $RIG_SHARE/logs/<test> at the end of the test.
std::string log_dir(const std::string &test);
std::string log_tail(const std::string &dir, size_t max_bytes = 6000);
void keep_logs(const std::string &dir, const std::string &test);

// Milliseconds of a steady clock.
double now_ms();
void sleep_ms(int ms);

} // namespace rig
