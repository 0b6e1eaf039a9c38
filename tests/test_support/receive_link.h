// The fixture of the public receive-path suites: a scanner simulator of its
// own per test, opened in direct or hand-off mode, with or without a
// callback, and what the callback received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plxm.h"
#include "sim/scanner_sim.h"
#include "test_support/public_support.h"
#include "test_support/received.h"
#include "test_support/waits.h"

namespace rxtest {

using sim::Bytes;
using test_support::ms_since;
using test_support::wait_for;

using test_support::Received;

inline std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The numbered barcodes of sim::numbered_barcodes(n, prefix) found in text,
// in the order they appear (direct mode: pieces that arrived together may
// have been handed over as one).
inline std::vector<int> codes_in(const std::string &text, const std::string &prefix = "CODE")
{
    std::vector<int> out;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t d = at + prefix.size();
        if (d + 5 > text.size())
            break;
        int n = 0;
        bool digits = true;
        for (size_t i = d; i < d + 5; ++i) {
            digits = digits && text[i] >= '0' && text[i] <= '9';
            n = n * 10 + (text[i] - '0');
        }
        if (digits)
            out.push_back(n);
    }
    return out;
}

enum Mode { kDirect = 0, kHandOff = 1 };

class ReceiveLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_unique<sim::ScannerSim>(11);
        ASSERT_TRUE(sim_->ok());
        sim_->set_env();
        log_dir_ = plxm_test::temp_dir("rx");
    }
    void TearDown() override
    {
        PLXM_Close();
        sim_.reset();
        plxm_test::write_ini("");
    }

    // Opens the link in the mode, with the callback or without one (then
    // PLXM_ReadDecode takes the data), and forgets the open's own traffic.
    void open_link(Mode mode, bool callback = true, int level = 4)
    {
        plxm_test::write_ini("[LOG]\nlevel=" + std::to_string(level) + "\nout=2\npath=" + log_dir_ +
                             "\n[PARAM]\ndecodep1=" + std::to_string(int(mode)) + "\n");
        ASSERT_EQ(PLXM_Open2(sim_->com(), 115200, callback ? Received::callback : nullptr, &received_), PLXM_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sim_->clear_records();
        received_.clear();
        log_mark_ = log_all().size();
    }

    std::string log_all() const { return plxm_test::read_file(log_dir_ + "/plxmlib.log"); }
    // The log written since the link was opened.
    std::string log() const
    {
        std::string all = log_all();
        return all.size() >= log_mark_ ? all.substr(log_mark_) : all;
    }
    // Waits until the callback has n pieces (or timeout_ms have passed).
    bool wait_pieces(size_t n, int timeout_ms)
    {
        return wait_for([&] { return received_.size() >= n; }, timeout_ms);
    }

    std::unique_ptr<sim::ScannerSim> sim_;
    Received received_;
    std::string log_dir_;
    size_t log_mark_ = 0;
};

} // namespace rxtest
