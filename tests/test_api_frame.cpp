// The frame of the exports: result code names, entry and exit lines, the
// lock, and the exports that need no scanner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_frame.h"
#include "log/log.h"
#include "plxm.h"
#include "protocol/commands.h"
#include "protocol/exchange_lock.h"
#include "test_support/scratch.h"
#include "workers/decode_reader.h"

namespace {

// A file that cannot be opened gives an empty list, which the tests use to show that nothing was
// logged.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LogDir : public ::testing::Test {
protected:
    // Runs before scratch_ is destroyed, so the log is switched away while its directory still
    // exists.
    void TearDown() override { LogOpen(nullptr, 0, nullptr); }
    std::string file() const { return scratch_.file("plxmlib.log"); }
    logtest::ScratchDir scratch_;
    // Must stay declared after scratch_, because members are initialised in that order and this
    // one reads scratch_.
    const std::string dir_ = scratch_.path();
};

// The unknown codes include direct neighbours of named ones, such as -16 beside -15, and -29 and
// -31 around -30, so a table shifted by one entry would show.
TEST(ResultCodeName, NamesAndUnknown)
{
    struct {
        int code;
        const char *name;
    } cases[] = {
        {1, "SUCCESS"},           {0, "FAIL"},    {-1, "WRITE_ERROR"}, {-7, "ILLEGAL_REPLY"}, {-15, "BSP_ILLEGAL"},
        {-30, "OPEN_PER_DENIED"}, {2, "UNKNOWN"}, {-16, "UNKNOWN"},    {-29, "UNKNOWN"},      {-31, "UNKNOWN"}};
    for (auto &c : cases)
        EXPECT_STREQ(ResultCodeName(c.code), c.name) << c.code;
}

TEST_F(LogDir, SuccessWritesEntryAndExitAtLevelThree)
{
    ASSERT_EQ(LogOpen(dir_.c_str(), 0x23, nullptr), 1);
    EXPECT_EQ(api_frame("PLXM_Led", 0, [] { return 1; }), 1);
    auto lines = read_lines(file());
    ASSERT_EQ(lines.size(), 2u);
    // The first 20 characters of a line are skipped so that the comparison covers just the text
    // after them.
    EXPECT_EQ(lines[0].substr(20), "PLXM_Led {{{");
    EXPECT_EQ(lines[1].substr(20), "  }}} 1(SUCCESS)");

    ASSERT_EQ(LogOpen(dir_.c_str(), 0x22, nullptr), 1);
    // Removes what the first half wrote; otherwise its two lines would still be there and the
    // empty check would fail.
    std::remove(file().c_str());
    api_frame("PLXM_Led", 0, [] { return 1; });
    EXPECT_TRUE(read_lines(file()).empty());
}

// At 0x21 a failing call leaves one line instead of two. With no entry line above it, that line
// has to name the export itself.
TEST_F(LogDir, FailureExitLineIsTaggedEvenAtFilterOne)
{
    ASSERT_EQ(LogOpen(dir_.c_str(), 0x21, nullptr), 1);
    EXPECT_EQ(api_frame("PLXM_Led", 0, [] { return -7; }), -7);
    auto lines = read_lines(file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "[ERR]  PLXM_Led -7(ILLEGAL_REPLY)");
}

TEST(Exports, LibraryExportsThatNeedNoScanner)
{
    char text[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(PLXM_GetApiVersion(nullptr), 0);
    EXPECT_EQ(PLXM_GetApiVersion(text), 1);
    EXPECT_STREQ(text, "1.3.26.3");

    struct {
        // 6 and -1 are accepted with result 1 but stored as 0, while 5 is kept. The closing 0
        // leaves the global mode at 0 for later tests.
        int in, stored;
    } modes[] = {{6, 0}, {-1, 0}, {5, 5}, {1, 1}, {0, 0}};
    for (auto &m : modes) {
        EXPECT_EQ(PLXM_OutDataMode(m.in), 1);
        EXPECT_EQ(g_output_mode.load(), m.stored) << m.in;
    }
    EXPECT_EQ(PLXM_Open3(1, 2, 3, 4), 0);
    EXPECT_EQ(exchange_mutex_exists(), 0);
    PLXM_UninitScan();
}

// Each call counts itself in, stays for 20 ms and counts itself out. If the two overlapped, the
// count would reach 2 and most would record it.
TEST(Exports, CallsTakeTurnsOnTheApiLock)
{
    std::atomic<int> inside{0}, most{0};
    auto call = [&] {
        api_frame("PLXM_GetDevice", 0, [&] {
            int now = ++inside;
            if (now > most)
                most = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --inside;
            return 1;
        });
    };
    std::thread a(call), b(call);
    a.join();
    b.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(ApiLock.word.load(), 0);
}

TEST(LinkState, QueriesFollowTheMutexRule)
{
    ASSERT_EQ(exchange_mutex_exists(), 0);
    EXPECT_EQ(bsp_try_lock(), 1); // no mutex: goes on without it
    EXPECT_EQ(bsp_unlock(), 0);

    ASSERT_EQ(exchange_mutex_create(), 0);
    ASSERT_EQ(exchange_lock(), 0);
    int other = -1;
    // Tried from a second thread because this one holds the mutex through exchange_lock.
    std::thread([&] { other = bsp_try_lock(); }).join();
    EXPECT_EQ(other, 0); // held by an exchange: refused at once
    // Releases what exchange_lock took; the next attempt succeeding shows that both work on the
    // same mutex.
    EXPECT_EQ(bsp_unlock(), 0);
    std::thread([&] {
        other = bsp_try_lock();
        // Unlocked by the thread that locked it, before that thread ends, so the mutex is free
        // when it is destroyed.
        bsp_unlock();
    }).join();
    EXPECT_EQ(other, 1);
    exchange_mutex_destroy();

    struct {
        // Only 1 sets the flag. The 1 before the 2 matters: it shows that 2 clears the flag
        // instead of leaving an earlier 0 in place.
        int value, flag;
    } cases[] = {{1, 1}, {0, 0}, {1, 1}, {2, 0}};
    for (auto &c : cases) {
        set_no_reply_control(c.value);
        EXPECT_EQ(no_reply_control.load(), c.flag);
    }
    bulk_active = 1;
    EXPECT_EQ(bsp_bulk_active(), 1);
    bulk_active = 0;
}

} // namespace
