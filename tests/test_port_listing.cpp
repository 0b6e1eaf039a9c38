// COM names, the system's port list, the USB serial devices and the searches
// over them, on made-up hardware: umockdev builds a /sys tree with serial
// ports and USB serial devices of the known identities and of others, with
// /dev nodes backed by pseudo-terminals, and the library reads the real
// /sys and /dev paths.
//
// umockdev works by preloading its library (LD_PRELOAD), which must be there
// from the start of the process. This program therefore starts itself again
// with the preload in place when it was not started under umockdev-wrapper,
// and skips its tests when umockdev is not installed. The umockdev library is
// loaded at run time, so building the suite does not need it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "sim/scanner_sim.h"
#include "test_support/claim_table.h"
#include "test_support/scratch.h"
#include "transport/receive_ring.h"
#include "transport/serial_link.h"
#include "transport/serial_port.h"
#include "transport/transport.h"

namespace {

namespace fs = std::filesystem;
using logtest::ScratchDir;

// ---- The few umockdev calls the tests use, bound at run time ---------------

struct Umockdev {
    void *(*testbed_new)() = nullptr;
    int (*add_from_string)(void *tb, const char *data, void **error) = nullptr;
    char *(*get_root_dir)(void *tb) = nullptr;
    int (*get_dev_fd)(void *tb, const char *devnode) = nullptr;
    void (*remove_device)(void *tb, const char *syspath) = nullptr;
    int (*in_mock_environment)() = nullptr;
    void (*object_unref)(void *object) = nullptr;
    void (*free)(void *p) = nullptr;
    bool ok = false;
};

template <typename F>
bool bind(void *lib, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

const Umockdev &umockdev()
{
    static Umockdev u = [] {
        Umockdev a;
        void *lib = dlopen("libumockdev.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (lib == nullptr)
            return a;
        a.ok = bind(lib, "umockdev_testbed_new", &a.testbed_new) &&
               bind(lib, "umockdev_testbed_add_from_string", &a.add_from_string) &&
               bind(lib, "umockdev_testbed_get_root_dir", &a.get_root_dir) &&
               bind(lib, "umockdev_testbed_get_dev_fd", &a.get_dev_fd) &&
               bind(lib, "umockdev_testbed_remove_device", &a.remove_device) &&
               bind(lib, "umockdev_in_mock_environment", &a.in_mock_environment) &&
               bind(lib, "g_object_unref", &a.object_unref) && bind(lib, "g_free", &a.free);
        return a;
    }();
    return u;
}

// One made-up machine: /sys as described, /dev nodes for the devices that ask
// for one, and an empty default port directory /dev/plxm.
class Testbed {
public:
    Testbed()
    {
        const Umockdev &u = umockdev();
        tb_ = u.testbed_new();
        char *root = u.get_root_dir(tb_);
        root_ = root;
        u.free(root);
        fs::create_directories(root_ + "/dev/plxm");
    }
    ~Testbed() { umockdev().object_unref(tb_); }
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    bool add(const std::string &record) { return umockdev().add_from_string(tb_, record.c_str(), nullptr) != 0; }
    // The far side of a device node ("/dev/ttyACM0"), -1 when it has none.
    int master(const std::string &node) { return umockdev().get_dev_fd(tb_, node.c_str()); }
    void remove(const std::string &syspath) { umockdev().remove_device(tb_, syspath.c_str()); }
    // Entry COM<n> (or any name) of the default port directory.
    void com_entry(const std::string &name, const std::string &target)
    {
        fs::create_symlink(target, root_ + "/dev/plxm/" + name);
    }
    // A node that is gone. A path missing from the test bed would reach the
    // real /dev, so a gone node is a dangling link there.
    void remove_node(const std::string &node)
    {
        fs::remove(root_ + node);
        fs::create_symlink("/nonexistent" + node, root_ + node);
    }
    // Hides the real serial nodes of this machine from the fixed COM rule:
    // every /dev/ttyS*, ttyUSB*, ttyACM* the test bed has no node for is gone.
    void seal()
    {
        for (const char *prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
            for (int k = 0; k < 32; k++) {
                std::string node = "/dev/" + std::string(prefix) + std::to_string(k);
                std::error_code ec;
                if (!fs::is_symlink(root_ + node, ec) && !fs::exists(root_ + node, ec)) {
                    fs::create_symlink("/nonexistent" + node, root_ + node);
                }
            }
        }
    }

private:
    void *tb_ = nullptr;
    std::string root_;
};

struct UsbTty {
    std::string bus; // "1-1"
    std::string vid, pid;
    std::string serial;      // "" none
    std::string product;     // "" none
    std::string tty;         // "ttyACM0"
    bool node = false;       // a /dev node backed by a pseudo-terminal
    bool usb_serial = false; // ttyUSB layout: a usb-serial port between
};

std::string usb_syspath(const std::string &bus) { return "/devices/pci0000:00/0000:00:14.0/usb1/" + bus; }

std::string usb_record(const UsbTty &d)
{
    std::string dev = usb_syspath(d.bus);
    std::string intf = dev + "/" + d.bus + ":1.0";
    std::string r = "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + d.vid +
                    "\nA: idProduct=" + d.pid + "\n";
    if (!d.serial.empty())
        r += "A: serial=" + d.serial + "\n";
    if (!d.product.empty())
        r += "A: product=" + d.product + "\n";
    r += "\nP: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n";
    std::string tty, link;
    if (d.usb_serial) {
        r += "P: " + intf + "/" + d.tty + "\nE: SUBSYSTEM=usb-serial\n\n";
        tty = intf + "/" + d.tty + "/tty/" + d.tty;
        link = "../../../" + d.tty;
    } else {
        tty = intf + "/tty/" + d.tty;
        link = "../../../" + d.bus + ":1.0";
    }
    r += "P: " + tty + "\n";
    if (d.node)
        r += "N: " + d.tty + "\n";
    r += "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + d.tty + "\nL: device=" + link + "\n\n";
    return r;
}

// A port of the platform's 8250 driver; type 0 is a placeholder without a UART.
std::string uart_record(const std::string &tty, int type, bool node)
{
    std::string r = "P: /devices/platform/serial8250/tty/" + tty + "\n";
    if (node)
        r += "N: " + tty + "\n";
    r += "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty + "\nA: type=" + std::to_string(type) +
         "\nL: device=../../../serial8250\n\n";
    return r;
}
const char kUartParent[] = "P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\n\n";

using logtest::count_of;
using logtest::wait_for;

std::vector<int> list_of(int (*lister)(int *, int), int room, int *n)
{
    std::vector<int> v(size_t(room > 0 ? room : 1), -7);
    *n = lister(v.data(), room);
    v.resize(size_t(*n > 0 ? *n : 0));
    return v;
}

// A scanner answering on the far side of a umockdev node. The test keeps the
// node itself open as well, as a device does: a pseudo-terminal whose near
// side nobody holds reads as gone on its far side.
struct NodeScanner {
    NodeScanner(Testbed &bed, const std::string &node)
    {
        held = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int master = bed.master(node);
        sim = std::make_unique<sim::ScannerSim>([master] { return sim::fd_device(master, false); }, 0);
    }
    ~NodeScanner()
    {
        sim.reset();
        if (held >= 0)
            close(held);
    }
    NodeScanner(const NodeScanner &) = delete;
    NodeScanner &operator=(const NodeScanner &) = delete;
    bool ok() const { return held >= 0 && sim->ok(); }
    sim::ScannerSim *operator->() { return sim.get(); }

    int held = -1;
    std::unique_ptr<sim::ScannerSim> sim;
};

class PortListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!umockdev().ok)
            GTEST_SKIP() << "umockdev is not installed";
        {
            // With a test bed up, its preload library must be redirecting /sys.
            Testbed probe;
            if (umockdev().in_mock_environment() == 0)
                GTEST_SKIP() << "umockdev's preload library is not loaded";
        }
        unsetenv("PLXM_COM_DIR");
        ResetConfig();
        ASSERT_EQ(Status::kOk, LogOpen(logdir.path().c_str(), 0x24, nullptr));
    }
    void TearDown() override
    {
        CloseComPort(link);
        LogOpen(nullptr, 0, nullptr);
        LogClose();
        ResetConfig();
    }
    std::string log() const { return logtest::read_file(log_state_view().file_path); }
    ReceiveRing *ring() { return &t.ring; }

    ScratchDir logdir;
    Transport t{kSystemLinkKinds, nullptr, PortClaims{}};
    SerialLink *link = static_cast<SerialLink *>(transport_state(&t, kTransportSerial));
};

TEST_F(PortListing, ComNamesFollowThePortDirectoryThenTheFixedRule)
{
    // A port directory of its own: under /dev umockdev hides dangling links,
    // and an entry names the port even while its device is gone.
    ScratchDir dir;
    setenv("PLXM_COM_DIR", dir.path().c_str(), 1);
    fs::create_symlink("/dev/ttyACM1", dir.file("COM3"));
    fs::create_symlink("/nonexistent", dir.file("COM40"));
    struct Case {
        int com;
        std::string path; // "": no path
    } cases[] = {
        {1, "/dev/ttyS0"},
        {32, "/dev/ttyS31"},
        {33, "/dev/ttyUSB0"},
        {64, "/dev/ttyUSB31"},
        {65, "/dev/ttyACM0"},
        {96, "/dev/ttyACM31"},
        {3, dir.file("COM3")},
        {40, dir.file("COM40")},
        {0, ""},
        {97, ""},
        {-5, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.com);
        char buf[256];
        EXPECT_EQ(c.path.empty() ? 0 : 1, plat_com_path(c.com, buf, sizeof buf));
        if (!c.path.empty()) {
            EXPECT_EQ(c.path, buf);
        }
    }
    char tiny[8];
    EXPECT_EQ(0, plat_com_path(3, tiny, sizeof tiny));
    unsetenv("PLXM_COM_DIR");

    struct Number {
        const char *node;
        int com;
    } numbers[] = {{"/dev/ttyS0", 1},     {"/dev/ttyS31", 32},   {"/dev/ttyUSB0", 33}, {"/dev/ttyACM0", 65},
                   {"/dev/ttyACM31", 96}, {"/dev/ttyACM32", -1}, {"/dev/ttyS", -1},    {"/dev/ttyS1a", -1},
                   {"/dev/ttyAMA0", -1},  {"ttyUSB2", 35},       {"/dev/pts/3", -1}};
    for (const Number &n : numbers)
        EXPECT_EQ(n.com, plat_com_number_of(n.node)) << n.node;
}

TEST_F(PortListing, SystemListHasRealPortsAndUsableEntries)
{
    Testbed bed;
    ASSERT_TRUE(bed.add(kUartParent));
    ASSERT_TRUE(bed.add(uart_record("ttyS0", 4, false)));
    ASSERT_TRUE(bed.add(uart_record("ttyS1", 0, false))); // placeholder
    ASSERT_TRUE(bed.add("P: /devices/virtual/tty/tty0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/tty0\n\n"));
    ASSERT_TRUE(bed.add("P: /devices/platform/uart0\nE: SUBSYSTEM=platform\n\n"
                        "P: /devices/platform/uart0/tty/ttyAMA0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyAMA0\n"
                        "L: device=../../../uart0\n\n"));
    ASSERT_TRUE(bed.add(usb_record({"1-2", "067b", "2303", "", "", "ttyUSB1", false, true})));
    ASSERT_TRUE(bed.add(usb_record({"1-1", "0525", "a4a7", "SN0001", "Qorv Scanner", "ttyACM0", true})));
    bed.com_entry("COM7", "/dev/null");
    bed.com_entry("COM9", "/nonexistent"); // target gone: not listed
    bed.com_entry("scanner", "/dev/null"); // no COM name
    bed.com_entry("COM5", "../ttyACM0");   // the same device as ttyACM0: listed once

    // The ports come as COM numbers; entries without one ("scanner",
    // ttyAMA0) are left out.
    std::multiset<int> values;
    int n = plat_list_serial_ports(
        [](int com, void *ctx) {
            static_cast<std::multiset<int> *>(ctx)->insert(com);
            return 1;
        },
        &values);
    EXPECT_EQ(4, n);
    EXPECT_EQ((std::multiset<int>{1, 34, 5, 7}), values);

    // Values that are no COM names are skipped; the rest come sorted.
    int count = 0;
    EXPECT_EQ((std::vector<int>{1, 5, 7, 34}), list_of(ListComPorts, 20, &count));
    EXPECT_EQ(4, count);
    EXPECT_EQ(2u, list_of(ListComPorts, 2, &count).size());
}

TEST_F(PortListing, PortsClassIsEveryTtyWithAUsbParent)
{
    Testbed bed;
    ASSERT_TRUE(bed.add(kUartParent));
    ASSERT_TRUE(bed.add(uart_record("ttyS0", 4, false)));
    ASSERT_TRUE(bed.add(usb_record({"1-1", "0525", "a4a7", "SN0001", "Qorv Scanner", "ttyACM0", true})));
    ASSERT_TRUE(bed.add(usb_record({"1-2", "067b", "2303", "", "", "ttyUSB1", false, true})));
    bed.com_entry("COM5", "../ttyACM0");

    // The device's numbers as fields, and the Windows text forms built from them.
    PlatPortDevice dev;
    char id[256], name[256];
    ASSERT_EQ(1, plat_port_device(0, &dev));
    EXPECT_EQ(0x0525, dev.vendor_id);
    EXPECT_EQ(0xA4A7, dev.product_id);
    EXPECT_EQ(5, dev.com);
    EXPECT_STREQ("/dev/ttyACM0", dev.device);
    port_device_instance_id(dev, id, sizeof id);
    port_device_friendly_name(dev, name, sizeof name);
    EXPECT_STREQ("USB\\VID_0525&PID_A4A7\\SN0001", id);
    EXPECT_STREQ("Qorv Scanner (COM5)", name);
    EXPECT_EQ(1, dev.has_name);
    ASSERT_EQ(1, plat_port_device(1, &dev));
    port_device_instance_id(dev, id, sizeof id);
    port_device_friendly_name(dev, name, sizeof name);
    EXPECT_STREQ("USB\\VID_067B&PID_2303\\1-2", id);
    EXPECT_STREQ("USB Serial Device (COM34)", name);
    EXPECT_EQ(34, dev.com);
    EXPECT_EQ(0, plat_port_device(2, &dev));
}

TEST_F(PortListing, KnownDevicesAreFoundByIdentityAndComNumber)
{
    Testbed bed;
    // (Port directory entries lead to nodes that exist: umockdev hides
    // dangling links under /dev.)
    ASSERT_TRUE(bed.add(usb_record({"1-1", "0525", "a4a7", "A1", "Qorv", "ttyACM0", true})));
    ASSERT_TRUE(bed.add(usb_record({"1-2", "0416", "5011", "B2", "Qorvdsp", "ttyACM1", true})));
    ASSERT_TRUE(bed.add(usb_record({"1-3", "1a86", "7523", "C3", "Other", "ttyUSB0", false, true})));
    bed.com_entry("COM7", "../ttyACM0");
    bed.com_entry("COM3", "../ttyACM1");

    int n = 0;
    EXPECT_EQ((std::vector<int>{3, 7}), list_of(ListKnownPorts, 20, &n));

    struct Find {
        int port;
        int found;
        const char *vendor;
    } finds[] = {{7, 1, "0525"}, {3, 1, "0416"}, {33, 0, nullptr}, {65, 0, nullptr}};
    for (const Find &f : finds) {
        SCOPED_TRACE(f.port);
        const char *vendor = nullptr;
        const char *product = nullptr;
        EXPECT_EQ(f.found, FindKnownPort(f.port, &vendor, &product));
        if (f.vendor != nullptr) {
            EXPECT_STREQ(f.vendor, vendor);
        }
    }

    struct Exist {
        const char *vendor, *product;
        int port, present;
    } exists[] = {
        {nullptr, nullptr, -1, 1}, {"0525", "A4A7", 7, 1}, {"0525", "A4A7", -1, 1}, {"0525", "A4A7", 3, 0},
        {"0416", "5011", 3, 1},    {"0416", "5011", 7, 0}, {"0525", "a4a7", 7, 0},  {"1A86", "7523", 33, 1},
    };
    for (const Exist &e : exists) {
        SCOPED_TRACE(std::string(e.vendor ? e.vendor : "none") + " " + std::to_string(e.port));
        EXPECT_EQ(e.present, isUsbDeviceExist(e.vendor, e.product, e.port));
    }

    bed.remove("/sys" + usb_syspath("1-1"));
    bed.remove("/sys" + usb_syspath("1-2"));
    EXPECT_EQ(0, isUsbDeviceExist(nullptr, nullptr, -1));
    list_of(ListKnownPorts, 20, &n);
    EXPECT_EQ(-1, n);
}

// A known device is told by its numbers: the ids the system reads from the
// device descriptor and the COM number of its own tty. Texts the device
// supplies (serial number, product name) decide nothing, even when they
// read like an id or a COM name.
TEST_F(PortListing, DeviceTextsNeverStandForItsNumbers)
{
    {
        // A non-scanner whose serial number spells a scanner's ids (its
        // instance id then holds "0525" and "A4A7" as text).
        Testbed bed;
        ASSERT_TRUE(bed.add(usb_record({"1-1", "1234", "5678", "0525A4A7", "Qorv A4A7", "ttyACM0", true})));
        bed.com_entry("COM7", "../ttyACM0");
        NodeScanner answers(bed, "/dev/ttyACM0");
        bed.seal();
        ASSERT_TRUE(answers.ok());
        PlatPortDevice dev;
        ASSERT_EQ(1, plat_port_device(0, &dev));
        char id[256];
        port_device_instance_id(dev, id, sizeof id);
        EXPECT_STREQ("USB\\VID_1234&PID_5678\\0525A4A7", id);

        int n = 0;
        list_of(ListKnownPorts, 20, &n);
        EXPECT_EQ(-1, n);
        EXPECT_EQ(0, FindKnownPort(7, nullptr, nullptr));
        EXPECT_EQ(0, isUsbDeviceExist(nullptr, nullptr, -1));
        EXPECT_EQ(0, isUsbDeviceExist("0525", "A4A7", -1));
        int found = -5;
        EXPECT_EQ(Status::kFail, FindAndOpenAsyn(link, -1, &found));
        EXPECT_EQ(0u, answers->request_count());
    }
    {
        // A scanner whose product name carries another COM name: it is
        // reached on its own port, COM7, and COM9 is never tried.
        Testbed bed;
        ASSERT_TRUE(bed.add(usb_record({"1-1", "0525", "a4a7", "A1", "Evil (COM9)", "ttyACM0", true})));
        ASSERT_TRUE(bed.add(usb_record({"1-2", "1a86", "7523", "C3", "Other", "ttyACM1", true})));
        bed.com_entry("COM7", "../ttyACM0");
        bed.com_entry("COM9", "../ttyACM1");
        NodeScanner scanner(bed, "/dev/ttyACM0");
        NodeScanner decoy(bed, "/dev/ttyACM1");
        bed.seal();
        ASSERT_TRUE(scanner.ok());
        ASSERT_TRUE(decoy.ok());

        int n = 0;
        EXPECT_EQ((std::vector<int>{7}), list_of(ListKnownPorts, 20, &n));
        EXPECT_EQ(1, FindKnownPort(7, nullptr, nullptr));
        EXPECT_EQ(0, FindKnownPort(9, nullptr, nullptr));
        EXPECT_EQ(1, isUsbDeviceExist("0525", "A4A7", 7));
        EXPECT_EQ(0, isUsbDeviceExist("0525", "A4A7", 9));

        int found = -5;
        ASSERT_EQ(Status::kOk, FindAndOpenAsyn(link, -1, &found));
        EXPECT_EQ(7, found);
        EXPECT_EQ(7, link->current_com.load());
        EXPECT_STREQ("A4A7", link->matched_product.load());
        EXPECT_EQ(0u, decoy->request_count());
        EXPECT_EQ(0, count_of(log(), "CheckPortOpenAsyn com 9 "));
        // The presence check asks for the device on COM7 and finds it.
        plat_sleep_ms(1150);
        EXPECT_EQ(0, IsOffline(ring()));
        CloseComPort(link);
    }
}

TEST_F(PortListing, KnownDeviceEnumerationEdges)
{
    int n = 0;
    {
        // No tty at all: the enumeration cannot run.
        Testbed bed;
        list_of(ListKnownPorts, 20, &n);
        EXPECT_EQ(-1, n);
    }
    {
        // A known device without a COM name counts but adds no candidate.
        Testbed bed;
        ASSERT_TRUE(bed.add(usb_record({"1-1", "0525", "a4a7", "A", "Qorv", "ttyACM40", false})));
        PlatPortDevice dev;
        ASSERT_EQ(1, plat_port_device(0, &dev));
        char name[256];
        port_device_friendly_name(dev, name, sizeof name);
        EXPECT_STREQ("Qorv", name);
        EXPECT_EQ(-1, dev.com);
        list_of(ListKnownPorts, 20, &n);
        EXPECT_EQ(-1, n);
    }
    {
        // Four of them end the enumeration early, with nothing stored.
        Testbed bed;
        for (int i = 0; i < 4; i++) {
            std::string k = std::to_string(i);
            ASSERT_TRUE(bed.add(usb_record({"1-" + k, "0525", "a4a7", k, "Qorv", "ttyACM4" + k, false})));
        }
        list_of(ListKnownPorts, 20, &n);
        EXPECT_EQ(0, n);
    }
    {
        // The fourth matched device is the last one looked at.
        Testbed bed;
        for (int i = 0; i < 5; i++) {
            std::string k = std::to_string(i);
            ASSERT_TRUE(bed.add(usb_record({"1-" + k, "0416", "5011", k, "Qorvdsp", "ttyACM" + k, false})));
        }
        EXPECT_EQ((std::vector<int>{65, 66, 67, 68}), list_of(ListKnownPorts, 20, &n));
    }
}

TEST_F(PortListing, NoListGivesFiveListingsAndNothing)
{
    Testbed bed; // no tty, and a port directory that does not exist
    setenv("PLXM_COM_DIR", "/nonexistent/plxm", 1);
    int n = 0;
    list_of(ListComPorts, 20, &n);
    EXPECT_EQ(-1, n);
    for (int mode : {-1, -2}) {
        SCOPED_TRACE(mode);
        int found = -5;
        int64_t start = plat_monotonic_ms();
        EXPECT_EQ(Status::kFail, FindAndOpenAsyn(link, mode, &found));
        int64_t took = plat_monotonic_ms() - start;
        EXPECT_GE(took, 20); // four pauses of 5 ms between five listings
        EXPECT_LT(took, 200);
        EXPECT_EQ(-5, found);
    }
    std::string text = log();
    EXPECT_EQ(2, count_of(text, "Com num -1\n"));
    EXPECT_EQ(0, count_of(text, "CheckPortOpenAsyn com"));
    unsetenv("PLXM_COM_DIR");
}

// Mode -1: the known devices, in ascending COM order; the port found is
// matched to its device, and losing that device takes the link offline.
TEST_F(PortListing, KnownDeviceSearchGoesInAscendingOrder)
{
    Testbed bed;
    ASSERT_TRUE(bed.add(usb_record({"1-1", "0525", "a4a7", "A1", "Qorv", "ttyACM0", true})));
    ASSERT_TRUE(bed.add(usb_record({"1-2", "0416", "5011", "B2", "Qorvdsp", "ttyACM1", true})));
    ASSERT_TRUE(bed.add(usb_record({"1-3", "1a86", "7523", "C3", "Other", "ttyUSB0", true, true})));
    bed.com_entry("COM7", "../ttyACM0");
    bed.com_entry("COM3", "../ttyACM1"); // nothing answers there
    NodeScanner scanner(bed, "/dev/ttyACM0");
    NodeScanner other(bed, "/dev/ttyUSB0"); // answers, but is no known device
    bed.seal();
    ASSERT_TRUE(scanner.ok());
    ASSERT_TRUE(other.ok());

    int found = -5;
    ASSERT_EQ(Status::kOk, FindAndOpenAsyn(link, -1, &found));
    EXPECT_EQ(7, found);
    EXPECT_EQ(7, link->current_com.load());
    EXPECT_STREQ("0525", link->matched_vendor.load());
    EXPECT_STREQ("A4A7", link->matched_product.load());
    std::string text = log();
    size_t first = text.find("CheckPortOpenAsyn 3 = 0\n");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, text.find("CheckPortOpenAsyn 7 = 1\n", first));
    EXPECT_NE(std::string::npos, text.find("Com num 2\n"));
    EXPECT_NE(std::string::npos, text.find("FindAndOpenAsyn success port 7\n"));
    EXPECT_EQ(0u, other->request_count());

    // The device leaves the bus; its node and line stay as they were. The
    // presence check finds it gone although another known device is there.
    bed.remove("/sys" + usb_syspath("1-1"));
    ASSERT_TRUE(wait_for([&] { return IsOffline(ring()) == 1; }, 1500));
    unsigned char buf[4];
    int got = -1;
    EXPECT_EQ(Status::kReadError, ReadDev(ring(), buf, 4, 50, &got));
    EXPECT_EQ(0, got);
    EXPECT_NE(std::string::npos, log().find("isUsbDeviceExist 0\n"));
    CloseComPort(link);
    EXPECT_EQ(-1, link->current_com.load());
    EXPECT_EQ(nullptr, link->matched_vendor.load());
}

// Other negative modes: every listed port, placeholders and non-COM values
// left out. A hit that belongs to no known device stays online while its
// port is there, and goes offline when its node goes.
TEST_F(PortListing, ListedPortSearchAndThePresenceOfAPlainPort)
{
    Testbed bed;
    ASSERT_TRUE(bed.add(kUartParent));
    ASSERT_TRUE(bed.add(uart_record("ttyS0", 4, true))); // COM1, silent
    ASSERT_TRUE(bed.add(uart_record("ttyS1", 0, true))); // placeholder with a scanner: never tried
    ASSERT_TRUE(bed.add(usb_record({"1-3", "1a86", "7523", "C3", "Other", "ttyUSB0", true, true}))); // COM33
    bed.com_entry("scanner", "../ttyS1");
    NodeScanner placeholder(bed, "/dev/ttyS1");
    NodeScanner scanner(bed, "/dev/ttyUSB0");
    bed.seal();
    ASSERT_TRUE(scanner.ok());
    ASSERT_TRUE(placeholder.ok());

    int found = -5;
    ASSERT_EQ(Status::kOk, FindAndOpenAsyn(link, -2, &found));
    EXPECT_EQ(33, found);
    EXPECT_EQ(33, link->current_com.load());
    EXPECT_EQ(nullptr, link->matched_vendor.load());
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Com num 2\n"));
    EXPECT_NE(std::string::npos, text.find("CheckPortOpenAsyn 1 = 0\n"));
    EXPECT_NE(std::string::npos, text.find("CheckPortOpenAsyn 33 = 1\n"));
    EXPECT_EQ(0u, placeholder->request_count());

    plat_sleep_ms(1150);
    EXPECT_EQ(0, IsOffline(ring()));
    EXPECT_EQ(0, count_of(log(), "isUsbDeviceExist 0\n"));

    bed.remove_node("/dev/ttyUSB0");
    ASSERT_TRUE(wait_for([&] { return IsOffline(ring()) == 1; }, 1500));
    EXPECT_EQ(1, count_of(log(), "s_offline disconnected\n"));
}

// A search skips the ports other links of the process hold: they are neither
// opened nor probed (a probe would take the holder's bytes). With every
// candidate held, the search finds nothing.
TEST_F(PortListing, ASearchSkipsThePortsOtherLinksHold)
{
    Testbed bed;
    ASSERT_TRUE(bed.add(usb_record({"1-1", "0525", "a4a7", "A1", "Qorv", "ttyACM0", true})));
    ASSERT_TRUE(bed.add(usb_record({"1-2", "0416", "5011", "B2", "Qorvdsp", "ttyACM1", true})));
    bed.com_entry("COM7", "../ttyACM0");
    bed.com_entry("COM3", "../ttyACM1");
    NodeScanner com7(bed, "/dev/ttyACM0");
    NodeScanner com3(bed, "/dev/ttyACM1");
    bed.seal();
    ASSERT_TRUE(com7.ok());
    ASSERT_TRUE(com3.ok());

    test_support::ClaimTable table;
    Transport first(kSystemLinkKinds, nullptr, table.claims());
    Transport second(kSystemLinkKinds, nullptr, table.claims());
    Transport third(kSystemLinkKinds, nullptr, table.claims());
    auto serial = [](Transport &x) { return static_cast<SerialLink *>(transport_state(&x, kTransportSerial)); };

    int found = -5;
    ASSERT_EQ(Status::kOk, FindAndOpenAsyn(serial(first), -1, &found));
    EXPECT_EQ(3, found);
    EXPECT_EQ((std::vector<std::string>{"com3"}), table.keys_of(&first));
    ASSERT_TRUE(com3->wait_for_requests(1, 1000));

    size_t mark = log().size();
    found = -5;
    ASSERT_EQ(Status::kOk, FindAndOpenAsyn(serial(second), -1, &found));
    EXPECT_EQ(7, found);
    EXPECT_EQ(7, serial(second)->current_com.load());
    EXPECT_EQ((std::vector<std::string>{"com7"}), table.keys_of(&second));
    std::string text = log().substr(mark);
    EXPECT_NE(std::string::npos, text.find("CheckPortOpenAsyn 3 held by another scanner\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("CheckPortOpenAsyn com 3 ")) << text;
    EXPECT_NE(std::string::npos, text.find("FindAndOpenAsyn success port 7\n")) << text;
    plat_sleep_ms(50);
    EXPECT_EQ(1u, com3->request_count()) << "the held port was probed";

    mark = log().size();
    found = -5;
    EXPECT_EQ(Status::kFail, FindAndOpenAsyn(serial(third), -1, &found));
    EXPECT_EQ(-5, found);
    text = log().substr(mark);
    EXPECT_EQ(0, count_of(text, "CheckPortOpenAsyn com ")) << text;
    EXPECT_EQ(1u, com3->request_count());
    EXPECT_EQ(1u, com7->request_count());

    // The ports come back with their holders' close.
    CloseComPort(serial(first));
    EXPECT_TRUE(table.keys_of(&first).empty());
    ASSERT_EQ(Status::kOk, FindAndOpenAsyn(serial(third), -1, &found));
    EXPECT_EQ(3, found);
    CloseComPort(serial(third));
    CloseComPort(serial(second));
}

TEST_F(PortListing, CommonPortSearchTakesTheLowestPortThatOpens)
{
    Testbed bed;
    ASSERT_TRUE(bed.add(kUartParent));
    ASSERT_TRUE(bed.add(uart_record("ttyS2", 4, false))); // COM3: no node, does not open
    ASSERT_TRUE(bed.add(uart_record("ttyS4", 4, true)));  // COM5
    ASSERT_TRUE(bed.add(usb_record({"1-3", "1a86", "7523", "C3", "Other", "ttyUSB0", true, true})));
    bed.seal();
    t.settings.commonport = 1;
    int found = -5;
    ASSERT_EQ(Status::kOk, FindAndOpenAsyn(link, -3, &found));
    EXPECT_EQ(5, found);
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("CheckPortOpenAsyn 3 = -1\n"));
    EXPECT_NE(std::string::npos, text.find("CheckPortOpenAsyn 5 = 1\n"));
}

} // namespace

// The test bed's own worker thread and its creator share strings without a
// lock that ThreadSanitizer can see (inside umockdev and GLib, not the
// library under test).
extern "C" const char *__tsan_default_suppressions() { return "race:libumockdev.so\nrace:libglib-2.0.so\n"; }

// Starts the program again with umockdev's preload library when it is not in
// place yet (it must be loaded before anything else runs).
int main(int argc, char **argv)
{
    const char *preload = getenv("LD_PRELOAD");
    bool preloaded = preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr;
    if (!preloaded && getenv("PLXM_UMOCKDEV_RESTARTED") == nullptr) {
        std::string value = "libumockdev-preload.so.0";
        if (preload != nullptr && preload[0] != 0)
            value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        // AddressSanitizer wants to come first; the preload comes before it.
        const char *asan = getenv("ASAN_OPTIONS");
        std::string options = asan != nullptr && asan[0] != 0 ? std::string(asan) + ":" : std::string();
        setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
        setenv("PLXM_UMOCKDEV_RESTARTED", "1", 1);
        execv("/proc/self/exe", argv);
        // Could not start again: run as we are; the tests skip.
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
