// The frame of the exports: result code names, entry and exit lines, the
// link's ApiLock, and the exports that need no scanner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_frame.h"
#include "api/link.h"
#include "api/link_table.h"
#include "log/log.h"
#include "plxm.h"
#include "protocol/commands.h"
#include "test_support/fake_link.h"
#include "test_support/scratch.h"
#include "test_support/status_print.h"
#include "transport/exchange_lock.h"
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

// A link over the scripted kind, never opened: the frame needs only its tag
// and its ApiLock.
Link *test_link()
{
    static Link *link = new Link(fake::fake_kinds(), PortClaims{});
    return link;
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
    ASSERT_EQ(LogOpen(dir_.c_str(), 0x23, nullptr), Status::kOk);
    EXPECT_EQ(api_frame(test_link(), "PLXM_Led", Status::kFail, [] { return Status::kOk; }), Status::kOk);
    auto lines = read_lines(file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(20), "PLXM_Led {{{");
    EXPECT_EQ(lines[1].substr(20), "  }}} 1(SUCCESS)");

    ASSERT_EQ(LogOpen(dir_.c_str(), 0x22, nullptr), Status::kOk);
    std::remove(file().c_str());
    api_frame(test_link(), "PLXM_Led", Status::kFail, [] { return Status::kOk; });
    EXPECT_TRUE(read_lines(file()).empty());
}

TEST_F(LogDir, FailureExitLineIsTaggedEvenAtFilterOne)
{
    ASSERT_EQ(LogOpen(dir_.c_str(), 0x21, nullptr), Status::kOk);
    EXPECT_EQ(api_frame(test_link(), "PLXM_Led", Status::kFail, [] { return Status::kIllegalReply; }),
              Status::kIllegalReply);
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
        int in, stored;
    } modes[] = {{6, 0}, {-1, 0}, {5, 5}, {1, 1}, {0, 0}};
    for (auto &m : modes) {
        EXPECT_EQ(PLXM_OutDataMode(m.in), 1);
        EXPECT_EQ(default_link()->delivery.output_mode.load(), m.stored) << m.in;
    }
    EXPECT_EQ(PLXM_Open3(1, 2, 3, 4), 0);
    EXPECT_EQ(exchange_mutex_exists(&default_link()->transport.lock), 0);
    PLXM_UninitScan();
}

// How many bodies of two calls, one on each link given, were inside at the
// same time. A body waits up to 300 ms for the other to come in.
int most_inside(Link *a, Link *b)
{
    std::atomic<int> inside{0}, most{0}, arrived{0};
    auto call = [&](Link *link) {
        api_frame(link, "PLXM_GetDevice", Status::kFail, [&] {
            int now = ++inside;
            if (now > most)
                most = now;
            ++arrived;
            for (int i = 0; i < 300 && arrived.load() < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inside;
            return Status::kOk;
        });
    };
    std::thread ta(call, a), tb(call, b);
    ta.join();
    tb.join();
    return most.load();
}

TEST(Exports, CallsOnALinkTakeTurnsOnItsApiLock)
{
    EXPECT_EQ(most_inside(test_link(), test_link()), 1);
    EXPECT_EQ(test_link()->api_lock.word.load(), 0);
}

// The ApiLock is each link's own: calls on two links run side by side.
TEST(Exports, CallsOnTwoLinksRunSideBySide)
{
    Link other(fake::fake_kinds(), PortClaims{});
    EXPECT_EQ(most_inside(test_link(), &other), 2);
    EXPECT_EQ(test_link()->api_lock.word.load(), 0);
    EXPECT_EQ(other.api_lock.word.load(), 0);
}

TEST(LinkState, QueriesFollowTheMutexRule)
{
    ExchangeLock lock;
    ASSERT_EQ(exchange_mutex_exists(&lock), 0);
    EXPECT_EQ(bsp_try_lock(&lock), 1); // no mutex: goes on without it
    EXPECT_EQ(bsp_unlock(&lock), Status::kOk);

    ASSERT_EQ(exchange_mutex_create(&lock), Status::kOk);
    ASSERT_EQ(exchange_lock(&lock), Status::kOk);
    int other = -1;
    std::thread([&] { other = bsp_try_lock(&lock); }).join();
    EXPECT_EQ(other, 0); // held by an exchange: refused at once
    EXPECT_EQ(bsp_unlock(&lock), Status::kOk);
    std::thread([&] {
        other = bsp_try_lock(&lock);
        bsp_unlock(&lock);
    }).join();
    EXPECT_EQ(other, 1);
    exchange_mutex_destroy(&lock);

    BspSession session(nullptr);
    struct {
        int value, flag;
    } cases[] = {{1, 1}, {0, 0}, {1, 1}, {2, 0}};
    for (auto &c : cases) {
        set_no_reply_control(&session, c.value);
        EXPECT_EQ(session.no_reply_control.load(), c.flag);
    }
    lock.bulk_active = 1;
    EXPECT_EQ(bsp_bulk_active(&lock), 1);
    lock.bulk_active = 0;
}

} // namespace
