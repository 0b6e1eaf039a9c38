// The two port listings of the Win32 backend through Wine's registry and
// device tree: the SERIALCOMM values (Wine lists COM5 there because the
// session names it in HKLM\Software\Wine\Ports) and the Ports devices of
// SetupAPI (the simulator's USB serial device "USB\VID_0525&PID_A4A7\SIM0001",
// "Scanner simulator (COM5)", registered by the session), and the serial
// link's searches over them. Values and devices added here are removed again.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "port_devices.h"
#include "transport/serial_link.h"

namespace {

const char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// A value under SERIALCOMM for the length of a test.
class SerialCommValue {
public:
    SerialCommValue(const char *name, const char *data) : name_(name)
    {
        HKEY key;
        ok_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS;
        if (ok_) {
            ok_ = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(data),
                                 static_cast<DWORD>(strlen(data) + 1)) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    ~SerialCommValue()
    {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, name_.c_str());
            RegCloseKey(key);
        }
    }
    bool ok() const { return ok_; }

private:
    std::string name_;
    bool ok_ = false;
};

// A Ports device for the length of a test.
class PortDevice {
public:
    PortDevice(const char *id, const char *friendly) : id_(id) { ok_ = port_device_add(id, friendly) == 1; }
    ~PortDevice() { port_device_remove(id_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string id_;
    bool ok_ = false;
};

std::vector<int> listed()
{
    std::vector<int> coms;
    int n = plat_list_serial_ports(
        [](int com, void *ctx) {
            static_cast<std::vector<int> *>(ctx)->push_back(com);
            return 1;
        },
        &coms);
    EXPECT_EQ(static_cast<int>(coms.size()), n);
    return coms;
}

std::vector<PlatPortDevice> devices()
{
    std::vector<PlatPortDevice> all;
    PlatPortDevice d;
    for (int i = 0; plat_port_device(i, &d) == 1; i++)
        all.push_back(d);
    return all;
}

const PlatPortDevice *find_serial(const std::vector<PlatPortDevice> &all, const char *serial)
{
    for (const PlatPortDevice &d : all)
        if (strcmp(d.serial, serial) == 0)
            return &d;
    return nullptr;
}

TEST(Win32Ports, SerialCommListsWinesPortsAndOnlyComNames)
{
    EXPECT_EQ((std::vector<int>{5}), listed());
    SerialCommValue twelve("\\Device\\PlxmTest12", "COM12");
    SerialCommValue three("\\Device\\PlxmTest3", "COM3");
    SerialCommValue printer("\\Device\\PlxmTestLpt", "LPT1");
    SerialCommValue long_data("\\Device\\PlxmTestLong", "COM1234567"); // does not fit the 10-byte buffer
    ASSERT_TRUE(twelve.ok() && three.ok() && printer.ok() && long_data.ok());
    std::vector<int> coms = listed();
    EXPECT_EQ(3u, coms.size());
    int found[3] = {0, 0, 0};
    for (int c : coms)
        found[0] += c == 3, found[1] += c == 5, found[2] += c == 12;
    EXPECT_TRUE(found[0] == 1 && found[1] == 1 && found[2] == 1);
    // The search's candidates are in ascending order.
    int list[20];
    ASSERT_EQ(3, ListComPorts(list, 20));
    EXPECT_EQ(3, list[0]);
    EXPECT_EQ(5, list[1]);
    EXPECT_EQ(12, list[2]);
    EXPECT_EQ(2, ListComPorts(list, 2)); // no more than room
}

TEST(Win32Ports, TheRegisteredUsbSerialDeviceWithItsIdsAndComNumber)
{
    std::vector<PlatPortDevice> all = devices();
    const PlatPortDevice *sim = find_serial(all, "SIM0001");
    ASSERT_NE(nullptr, sim) << all.size() << " devices, none is SIM0001";
    EXPECT_EQ(0x0525, sim->vendor_id);
    EXPECT_EQ(0xA4A7, sim->product_id);
    EXPECT_EQ(5, sim->com);
    EXPECT_EQ(1, sim->has_name);
    EXPECT_STREQ("Scanner simulator", sim->product);
    EXPECT_STREQ("\\\\.\\COM5", sim->device);
    // The Windows text forms, rebuilt from the fields as the log shows them.
    char text[256];
    port_device_instance_id(*sim, text, sizeof text);
    EXPECT_STREQ("USB\\VID_0525&PID_A4A7\\SIM0001", text);
    port_device_friendly_name(*sim, text, sizeof text);
    EXPECT_STREQ("Scanner simulator (COM5)", text);
    // Every enumeration ends, and a fresh one sees the same devices.
    EXPECT_EQ(all.size(), devices().size());

    int list[20];
    EXPECT_EQ(1, ListKnownPorts(list, 20));
    EXPECT_EQ(5, list[0]);
    const char *vendor = nullptr, *product = nullptr;
    EXPECT_EQ(1, FindKnownPort(5, &vendor, &product));
    EXPECT_STREQ("0525", vendor);
    EXPECT_STREQ("A4A7", product);
    EXPECT_EQ(0, FindKnownPort(6, &vendor, &product));
    EXPECT_EQ(1, isUsbDeviceExist("0525", "A4A7", 5));
    EXPECT_EQ(0, isUsbDeviceExist("0525", "A4A7", 6));
    EXPECT_EQ(1, isUsbDeviceExist(nullptr, nullptr, -1));
}

TEST(Win32Ports, KnownDevicesInAscendingOrderAndTheEarlyEnd)
{
    PortDevice second("USB\\VID_0416&PID_5011\\PLXM-A", "Second scanner (COM3)");
    PortDevice unnamed("USB\\VID_0525&PID_A4A7\\PLXM-B", nullptr); // no friendly name: not matched
    PortDevice no_com("USB\\VID_0525&PID_A4A7\\PLXM-C", "Scanner without a port");
    PortDevice other("USB\\VID_1234&PID_5678\\PLXM-D", "Another device (COM9)");
    ASSERT_TRUE(second.ok() && unnamed.ok() && no_com.ok() && other.ok());

    std::vector<PlatPortDevice> all = devices();
    const PlatPortDevice *d = find_serial(all, "PLXM-B");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, d->has_name);
    EXPECT_EQ(-1, d->com);
    d = find_serial(all, "PLXM-C");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(-1, d->com);
    EXPECT_STREQ("", d->device);

    // Three matched devices (SIM0001, PLXM-A, PLXM-C), two with a COM number.
    int list[20];
    ASSERT_EQ(2, ListKnownPorts(list, 20));
    EXPECT_EQ(3, list[0]);
    EXPECT_EQ(5, list[1]);
    EXPECT_EQ(1, isUsbDeviceExist("0416", "5011", 3));

    // A fourth matched device ends the enumeration early.
    PortDevice fourth("USB\\VID_0416&PID_5011\\PLXM-E", "Fourth scanner (COM8)");
    PortDevice fifth("USB\\VID_0416&PID_5011\\PLXM-F", "Fifth scanner (COM2)");
    ASSERT_TRUE(fourth.ok() && fifth.ok());
    int n = ListKnownPorts(list, 20);
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 3);
}

} // namespace
