// An application that unloads the library while its link is open (dlclose
// without PLXM_Close): the call returns, the library's threads go on in code
// that stays mapped, and a later close through a new handle ends them and
// lets the library go. The program links no plxm: it loads a private copy
// of libplxm.so with dlopen, as a plug-in host would.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "plxm.h"
#include "sim/scanner_sim.h"
#include "test_support/waits.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> g_barcodes{0};

int on_barcode(const char *, int, void *)
{
    g_barcodes++;
    return 0;
}

struct Api {
    void *lib = nullptr;
    decltype(&PLXM_Open2) open2 = nullptr;
    decltype(&PLXM_Close) close = nullptr;

    bool load(const std::string &path, int flags = RTLD_NOW)
    {
        lib = dlopen(path.c_str(), flags);
        if (lib == nullptr)
            return false;
        open2 = reinterpret_cast<decltype(open2)>(dlsym(lib, "PLXM_Open2"));
        close = reinterpret_cast<decltype(close)>(dlsym(lib, "PLXM_Close"));
        return open2 != nullptr && close != nullptr;
    }
};

// Runs f on another thread; false when it has not returned within ms.
bool returns_within(int ms, const std::function<void()> &f)
{
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready)
        return true;
    ADD_FAILURE() << "the call did not return; giving up";
    std::quick_exit(1); // a hung unload cannot be cleaned up after
}

TEST(UnloadWithoutClose, ReturnsAndLeavesTheRunningLinkToTheProcess)
{
    // A private copy, so that this process alone loads it (and no plxm.ini
    // of another suite lies beside it).
    fs::path dir = fs::temp_directory_path() / ("plxm-unload-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path lib = dir / "libplxm.so.1";
    fs::copy_file(PLXM_LIBRARY_FILE, lib, fs::copy_options::overwrite_existing);

    sim::ScannerSim sim(7);
    ASSERT_TRUE(sim.ok());
    sim.set_env();

    Api first;
    ASSERT_TRUE(first.load(lib.string())) << dlerror();
    ASSERT_EQ(PLXM_SUCCESS, first.open2(sim.com(), 115200, on_barcode, nullptr));

    ASSERT_TRUE(returns_within(5000, [&] { EXPECT_EQ(0, dlclose(first.lib)); }));

    // Still loaded, its threads alive: a barcode still reaches the callback.
    void *still = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, still) << "the library was unmapped under its own threads";
    dlclose(still);
    sim.send_raw(sim::text("AFTER-UNLOAD"));
    EXPECT_TRUE(test_support::wait_for([] { return g_barcodes.load() >= 1; }, 3000));

    // A new handle reaches the same open link; its close ends the threads,
    // and then the last dlclose really unloads the library.
    Api second;
    ASSERT_TRUE(second.load(lib.string()));
    EXPECT_EQ(1, second.close());
    ASSERT_TRUE(returns_within(5000, [&] { EXPECT_EQ(0, dlclose(second.lib)); }));
    EXPECT_EQ(nullptr, dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD));

    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
