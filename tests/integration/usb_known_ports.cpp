// The device listings of the library against the real sysfs of the rig's USB
// gadgets and hidapi over the real hidraw driver (white box: links the
// internal archive with the real hidapi calls). Runs inside the USB rig guest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "transport/hid_link.h"
#include "transport/serial_link.h"
#include "transport/transport.h"
#include "usb_rig.h"

using rig::Gadget;

namespace {

class KnownPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rig::in_rig())
            GTEST_SKIP() << "needs the USB rig: tools/rig/run-integration.sh";
        unsetenv("PLXM_COM_DIR");
        ASSERT_TRUE(rig::unplug(Gadget::Hid));
        ASSERT_TRUE(rig::unplug(Gadget::Acm));
        ASSERT_TRUE(rig::replug(Gadget::Acm));
        ASSERT_EQ(rig::host_node(Gadget::Acm), "/dev/ttyACM0");
    }
    void TearDown() override
    {
        if (!rig::in_rig())
            return;
        rig::unplug(Gadget::Acm);
        rig::unplug(Gadget::Hid);
    }
};

TEST_F(KnownPorts, TheAcmGadgetIsAKnownDeviceOnCom65)
{
    EXPECT_EQ(plat_com_number_of("/dev/ttyACM0"), 65);
    char path[64] = "";
    ASSERT_EQ(plat_com_path(65, path, sizeof path), 1);
    EXPECT_STREQ(path, "/dev/ttyACM0");

    PlatPortDevice d;
    bool seen = false;
    for (int i = 0; plat_port_device(i, &d) == 1; i++) {
        char id[256], name[256];
        port_device_instance_id(d, id, sizeof id);
        port_device_friendly_name(d, name, sizeof name);
        std::string fn = name;
        if (std::string(id).find("VID_0525&PID_A4A7") == std::string::npos)
            continue;
        seen = true;
        EXPECT_EQ(d.has_name, 1);
        EXPECT_EQ(d.com, 65);
        EXPECT_NE(fn.find("(COM65)"), std::string::npos) << fn;
    }
    EXPECT_TRUE(seen) << "no Ports device with VID_0525&PID_A4A7";

    int list[20];
    ASSERT_EQ(ListKnownPorts(list, 20), 1);
    EXPECT_EQ(list[0], 65);
    int n = ListComPorts(list, 20);
    ASSERT_GE(n, 1);
    EXPECT_NE(std::find(list, list + n, 65), list + n);

    const char *v = nullptr, *p = nullptr;
    ASSERT_EQ(FindKnownPort(65, &v, &p), 1);
    EXPECT_STREQ(v, "0525");
    EXPECT_STREQ(p, "A4A7");
    EXPECT_EQ(FindKnownPort(66, &v, &p), 0);

    EXPECT_EQ(isUsbDeviceExist("0525", "A4A7", 65), 1);
    EXPECT_EQ(isUsbDeviceExist("0525", "A4A7", -1), 1);
    EXPECT_EQ(isUsbDeviceExist("0525", "A4A7", 66), 0);
    EXPECT_EQ(isUsbDeviceExist("0416", "5011", -1), 0);
    EXPECT_EQ(isUsbDeviceExist(nullptr, nullptr, -1), 1);
}

TEST_F(KnownPorts, AnUnpluggedDeviceIsGoneFromEveryListing)
{
    ASSERT_TRUE(rig::unplug(Gadget::Acm));
    int list[20];
    EXPECT_EQ(ListKnownPorts(list, 20), -1);
    const char *v = nullptr, *p = nullptr;
    EXPECT_EQ(FindKnownPort(65, &v, &p), 0);
    EXPECT_EQ(isUsbDeviceExist("0525", "A4A7", 65), 0);
    EXPECT_EQ(isUsbDeviceExist("0525", "A4A7", -1), 0);
    EXPECT_EQ(isUsbDeviceExist(nullptr, nullptr, -1), 0);
    ASSERT_TRUE(rig::replug(Gadget::Acm));
    ASSERT_EQ(ListKnownPorts(list, 20), 1);
    EXPECT_EQ(list[0], 65);
}

// What the cdc_acm driver does with a node that is still open when the device
// leaves: reads give end of file, writes EIO, the node vanishes, and a device
// that arrives while the old node is held open gets the next number.
TEST_F(KnownPorts, ARealUnplugWhileTheNodeIsOpen)
{
    int fd = plat_serial_open("/dev/ttyACM0", 115200, 8, 0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_serial_alive(fd), 1);
    ASSERT_TRUE(rig::unplug(Gadget::Acm));
    EXPECT_EQ(plat_serial_alive(fd), 0);
    EXPECT_EQ(plat_serial_queued(fd), -1);
    char buf[16];
    EXPECT_EQ(plat_serial_read(fd, buf, sizeof buf, 200, 1), -1);
    EXPECT_EQ(plat_serial_write(fd, "x", 1, 200), -1);
    ASSERT_TRUE(rig::replug(Gadget::Acm));
    EXPECT_EQ(rig::host_node(Gadget::Acm), "/dev/ttyACM1") << "the held node's number is not reused";
    int list[20];
    ASSERT_EQ(ListKnownPorts(list, 20), 1);
    EXPECT_EQ(list[0], 66);
    EXPECT_EQ(plat_serial_close(fd), 0);
    // Once the old node is closed, the next plug gets ttyACM0 again.
    ASSERT_TRUE(rig::unplug(Gadget::Acm));
    ASSERT_TRUE(rig::replug(Gadget::Acm));
    EXPECT_EQ(rig::host_node(Gadget::Acm), "/dev/ttyACM0");
}

TEST_F(KnownPorts, HidapiFindsAndOpensTheHidGadget)
{
    EXPECT_EQ(isHidDeviceExist(), 0);
    ASSERT_TRUE(rig::replug(Gadget::Hid));
    EXPECT_EQ(isHidDeviceExist(), 1);
    Transport t(kSystemLinkKinds, nullptr, PortClaims{});
    HidLink *link = static_cast<HidLink *>(transport_state(&t, kTransportHid));
    ASSERT_NE(link, nullptr);
    char name[32] = "";
    ASSERT_EQ(OpenHidDev(link, name), Status::kOk);
    EXPECT_STREQ(name, "0525&A4AC");
    CloseHidDev(link);
    ASSERT_TRUE(rig::unplug(Gadget::Hid));
    EXPECT_EQ(isHidDeviceExist(), 0);
    EXPECT_EQ(OpenHidDev(link, name), Status::kNotOpen);
}

} // namespace
