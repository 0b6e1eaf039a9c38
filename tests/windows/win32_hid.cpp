// HID on Windows goes through hidapi's own Windows backend behind the seam
// of the HID link (transport/hid_backend.h). hidapi 0.13.1 looks up
// CM_Get_Device_Interface_PropertyW at start-up and fails as a whole without
// it, as under Wine 8; the build-time patch of scripts/windows/build-deps.sh
// makes that lookup optional, so that hid_init succeeds and enumerations run.
// Wine offers no HID scanner: what a device does needs real Windows.
#include <gtest/gtest.h>

#include <hidapi.h>

#include "transport/hid_backend.h"

namespace {

TEST(Win32Hid, HidapiStartsAndEnumeratesThroughTheSeam)
{
    ASSERT_EQ(0, hid_init()) << "hid_init: " << (hid_error(nullptr) ? "failed" : "");
    hid_device_info *all = hid_enumerate(0, 0); // every HID device: none under Wine, or some
    hid_free_enumeration(all);

    HidBackendInfo info[4];
    EXPECT_EQ(0, hidb_enumerate(0x0525, 0xA402, info, 4));
    EXPECT_EQ(0, hidb_enumerate(0x0525, 0xA4AC, info, 4));
    EXPECT_EQ(nullptr, hidb_open_path("\\\\?\\hid#no-such-device"));
    EXPECT_EQ(nullptr, hidb_open_path(nullptr));
    EXPECT_EQ(0, hid_exit());
}

} // namespace
