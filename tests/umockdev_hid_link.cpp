// The HID link through libplxm.so and the real hidapi: umockdev presents a
// hidraw device of a known scanner identity in a mock /sys and /dev. Its node
// is a pseudo-terminal; the scanner simulator sits on the far side and speaks
// 64-byte reports. Runs under umockdev-wrapper (the tests skip without it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plxm.h"
#include "sim/scanner_sim.h"
#include "test_support/public_support.h"
#include "test_support/received.h"

namespace {

using namespace std::chrono_literals;

bool under_umockdev()
{
    const char *p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, "libumockdev-preload");
}

// hidapi asks the node for its report descriptor size when it opens it.
gboolean answer_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    if (umockdev_ioctl_client_get_request(client) != HIDIOCGRDESCSIZE)
        return FALSE;
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
    if (!size) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    int value = 34;
    std::memcpy(size->data, &value, sizeof value);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

using test_support::Received;

class HidUmockdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!under_umockdev())
            GTEST_SKIP() << "needs umockdev-wrapper";
        bed_ = umockdev_testbed_new();
        ioctl_ = umockdev_ioctl_base_new();
        g_signal_connect(ioctl_, "handle-ioctl", G_CALLBACK(answer_ioctl), nullptr);
        log_dir_ = plxm_test::temp_dir("hidumock");
    }
    void TearDown() override
    {
        if (!bed_)
            return;
        PLXM_Close();
        plxm_test::write_ini("");
        for (int fd : held_)
            ::close(fd);
        g_object_unref(bed_);
        g_object_unref(ioctl_);
    }

    // A USB HID device vendor:product with its hidraw node /dev/hidraw<n>.
    // Returns the controlling end of the node, -1 on failure.
    int add_hid(unsigned vendor, unsigned product, int n)
    {
        char desc[2048];
        std::snprintf(desc, sizeof desc,
                      "P: /devices/usb%d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=%04x\n"
                      "A: idProduct=%04x\nA: manufacturer=Maker\nA: product=Scanner\nA: serial=S%d\n"
                      "A: bcdDevice=0100\n\n"
                      "P: /devices/usb%d/%d-1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                      "A: bInterfaceNumber=00\n\n"
                      "P: /devices/usb%d/%d-1:1.0/0003:%04X:%04X.000%d\nE: SUBSYSTEM=hid\n"
                      "E: HID_ID=0003:0000%04X:0000%04X\nE: HID_NAME=Maker Scanner\nE: HID_UNIQ=S%d\n\n"
                      "P: /devices/usb%d/%d-1:1.0/0003:%04X:%04X.000%d/hidraw/hidraw%d\nE: SUBSYSTEM=hidraw\n"
                      "E: DEVNAME=/dev/hidraw%d\nA: dev=241:%d\nL: device=../../../0003:%04X:%04X.000%d\n"
                      "N: hidraw%d\n",
                      n, vendor, product, n, n, n, n, n, vendor, product, n, vendor, product, n, n, n, vendor, product,
                      n, n, n, n, vendor, product, n, n);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(bed_, desc, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return -1;
        }
        std::string node = "/dev/hidraw" + std::to_string(n);
        if (!umockdev_testbed_attach_ioctl(bed_, node.c_str(), ioctl_, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return -1;
        }
        int fd = umockdev_testbed_get_dev_fd(bed_, node.c_str());
        // Keep the terminal side open, so that the controlling side does not
        // report a hang-up before the library opens the node.
        gchar *root = umockdev_testbed_get_root_dir(bed_);
        std::string link = std::string(root) + node;
        g_free(root);
        std::error_code ec;
        auto pts = std::filesystem::read_symlink(link, ec);
        if (!ec) {
            int held = ::open(pts.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (held >= 0)
                held_.push_back(held);
        }
        // Reports carry any byte value: no line discipline on the way.
        struct termios t;
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }

    std::string log() { return plxm_test::read_file(log_dir_ + "/plxmlib.log"); }

    UMockdevTestbed *bed_ = nullptr;
    UMockdevIoctlBase *ioctl_ = nullptr;
    std::vector<int> held_;
    std::string log_dir_;
};

TEST_F(HidUmockdev, PresenceFollowsTheHidTable)
{
    EXPECT_EQ(PLXM_GetDevice(), 0);
    ASSERT_GE(add_hid(0x0525, 0xA403, 1), 0); // not a scanner of the table
    EXPECT_EQ(PLXM_GetDevice(), 0);
    ASSERT_GE(add_hid(0x0525, 0xA4AC, 2), 0); // table entry 2
    EXPECT_EQ(PLXM_GetDevice(), 1);
}

TEST_F(HidUmockdev, OpenOverHidExchangesReportsAndDeliversBarcodes)
{
    int master = add_hid(0x0525, 0xA402, 0); // table entry 1: plain 64-byte reports
    ASSERT_GE(master, 0);
    sim::ScannerSim scanner([master] { return sim::hid_gadget_device(master, false); }, 0);
    ASSERT_TRUE(scanner.ok());
    scanner.set_version("HID SIM 1.0");
    plxm_test::write_ini("[LOG]\nlevel=4\nout=2\npath=" + log_dir_ + "\n");

    Received received;
    ASSERT_EQ(PLXM_Open2(1100, 115200, Received::callback, &received), PLXM_SUCCESS);
    ASSERT_TRUE(scanner.wait_for_requests(1, 2000)) << sim::hex(scanner.received()) << "\n" << log();
    EXPECT_EQ(scanner.requests()[0].bytes, (sim::Bytes{'C', 0x02, 0xC2}));
    std::string text = log();
    EXPECT_NE(text.find("HID path /dev/hidraw0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("USB HID Device 0525&A402\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("PLXM/HID SIM 1.0/", 0), 0u) << text.substr(0, 200);

    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    scanner.send_raw(sim::text("HELLO-HID"));
    EXPECT_TRUE(received.wait_for("HELLO-HID", 2000));

    EXPECT_EQ(PLXM_Close(), PLXM_SUCCESS);
    EXPECT_NE(log().find("Close HID port\n"), std::string::npos);
}

} // namespace
