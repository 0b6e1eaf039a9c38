// The log's line output: file naming, flag decoding, filter, line layout,
// hex dumps and the header line, on real files in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "support/link_tag.h"
#include "test_support/scratch.h"

using namespace logtest;

namespace {

// The 20-character prefix of a printed line: date as yymmdd, then the time down to milliseconds.
// Whole lines are compared with it, so these tests need the clock to stand still at 2025-03-01
// 12:00:00.000.
const char kStamp[] = "[250301-120000.000] ";

using LogOutput = LogFileTest;

TEST_F(LogOutput, FileNameFormsAndDateNumber)
{
    struct Case {
        int datename;
        const char *ext;
        const char *name;
        int date_number;
    } cases[] = {
        {1, "com3", "plxmlib-250301_com3.log", 250301},
        {1, nullptr, "plxmlib-250301.log", 250301},
        {0, "com3", "plxmlib_com3.log", -1},
        {0, nullptr, "plxmlib.log", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        naming.datename = c.datename;
        ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x21, c.ext, naming));
        LogStateView v = log_state_view();
        EXPECT_EQ(dir.file(c.name), v.file_path);
        EXPECT_EQ(dir.path(), v.directory);
        EXPECT_EQ(c.date_number, v.date_number);
        EXPECT_TRUE(exists(dir.file(c.name))); // created at once, empty
        EXPECT_EQ("", read_file(dir.file(c.name)));
    }
}

TEST_F(LogOutput, TrailingSeparatorDroppedOnce)
{
    ASSERT_EQ(Status::kOk, LogOpen((dir.path() + "/").c_str(), 0x21, nullptr, naming));
    EXPECT_EQ(dir.path(), log_state_view().directory);
    ASSERT_EQ(Status::kOk, LogOpen((dir.path() + "//").c_str(), 0x21, nullptr, naming));
    EXPECT_EQ(dir.path() + "/", log_state_view().directory);
    EXPECT_EQ(dir.path() + "//plxmlib.log", log_file());
}

TEST_F(LogOutput, FlagsDecoding)
{
    struct Case {
        int flags, filter, kind;
    } cases[] = {
        {0x21, 1, 2}, {0x13, 3, 1}, {0x03, 3, 2}, {0x43, 3, 0}, {0x83, 3, 0}, {0x33, 3, 3}, {0x1F, 15, 1}, {0x74, 4, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), c.flags, nullptr, naming));
        LogStateView v = log_state_view();
        EXPECT_EQ(c.filter, v.filter_level);
        EXPECT_EQ(c.kind, v.output_kind);
        EXPECT_EQ(dir.file("plxmlib.log"), v.file_path);
    }
}

TEST_F(LogOutput, FilterZeroNamesNoFileAndWritesNothing)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x30, nullptr, naming));
    EXPECT_EQ(0, log_state_view().filter_level);
    EXPECT_EQ("", log_file());
    testing::internal::CaptureStdout();
    LogPrint(1, "error\n");
    LogPrint(0, "level zero\n");
    LogHex(1, "ab", 2);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(exists(dir.file("plxmlib.log")));
}

TEST_F(LogOutput, MissingDirectoryGivesFileNotFoundAndSilence)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x3F, nullptr, naming));
    EXPECT_EQ(Status::kFileNotFound, LogOpen(dir.file("missing").c_str(), 0x3F, nullptr, naming));
    LogStateView v = log_state_view();
    EXPECT_EQ(1, v.filter_level);
    EXPECT_EQ(2, v.output_kind);
    EXPECT_STREQ("", v.file_path);
    EXPECT_STREQ("", v.directory);
    testing::internal::CaptureStdout();
    LogPrint(1, "lost\n");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(exists(dir.file("missing")));
}

TEST_F(LogOutput, OverlongDirectoryIsRefused)
{
    std::string longdir = dir.path() + "/" + std::string(2100, 'd');
    EXPECT_EQ(Status::kFileNotFound, LogOpen(longdir.c_str(), 0x21, nullptr, naming));
    EXPECT_STREQ("", log_state_view().file_path);
}

TEST_F(LogOutput, LineLayoutOnConsoleAndFile)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x31, nullptr, naming));
    testing::internal::CaptureStdout();
    LogPrint(1, "write reply %s\n", "IO_FAILED");
    LogPrint(2, "not passed\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected = std::string(kStamp) + "[ERR] write reply IO_FAILED\n";
    EXPECT_EQ(expected, out);
    EXPECT_EQ(expected, read_file(log_file()));

    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    LogPrint(2, "main %d\n", 7);
    EXPECT_EQ(expected + kStamp + "main 7\n", read_file(log_file()));
}

TEST_F(LogOutput, LevelFilterRules)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x23, nullptr, naming));
    LogTrace("trace %d\n", 3);
    LogPrint(4, "four\n");
    LogPrint(3, "three\n");
    EXPECT_EQ(std::string(kStamp) + "three\n", read_file(log_file()));

    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr, naming));
    LogTrace("trace %d\n", 4);
    LogPrint(5, "five\n");
    std::string after = read_file(log_file());
    EXPECT_EQ(std::string(kStamp) + "three\n" + kStamp + "trace 4\n", after);

    // The level can be replaced and read back without reopening.
    LogSetLevel(5);
    EXPECT_EQ(5, LogGetLevel());
    LogPrint(5, "five\n");
    LogSetLevel(0);
    LogPrint(1, "silenced\n");
    EXPECT_EQ(after + kStamp + "five\n", read_file(log_file()));
}

TEST_F(LogOutput, LongMessageIsCutTo2047Characters)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    std::string message(3000, 'm');
    LogPrint(2, "%s\n", message.c_str());
    std::string text = read_file(log_file());
    ASSERT_EQ(2047u, text.size());
    EXPECT_EQ(std::string(kStamp) + std::string(2047 - strlen(kStamp), 'm'), text);
}

// Builds the expected dump text, with a line break only after each full row of 16. Callers add the
// break that closes a partial row. Values wrap at 256, so index 256 prints as "00" again.
std::string hex_rows(int from, int count)
{
    std::string s;
    char b[8];
    for (int i = 0; i < count; i++) {
        snprintf(b, sizeof b, "%02X ", (from + i) & 0xFF);
        s += b;
        if ((i + 1) % 16 == 0)
            s += "\n";
    }
    return s;
}

TEST_F(LogOutput, HexDumpLayout)
{
    std::vector<unsigned char> bytes(1000);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (unsigned char)i;
    struct Case {
        int count;
        std::string text;
    } cases[] = {
        {0, ""},
        {1, "00 \n"},
        {16, hex_rows(0, 16)},
        {17, hex_rows(0, 17) + "\n"},
        {665, hex_rows(0, 665) + "\n"},
        {666, hex_rows(0, 666)},
        {1000, hex_rows(0, 666)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr, naming));
        remove(log_file().c_str());
        LogHex(4, bytes.data(), c.count);
        EXPECT_EQ(c.text, read_file(log_file()));
    }
    EXPECT_EQ(2039u, hex_rows(0, 666).size());

    // A dump continues the line of a trace without its own line break.
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr, naming));
    remove(log_file().c_str());
    LogTrace(">>> ");
    LogHex(4, bytes.data(), 3);
    LogHex(5, bytes.data(), 3); // above the filter
    EXPECT_EQ(std::string(kStamp) + ">>> 00 01 02 \n", read_file(log_file()));
}

TEST_F(LogOutput, ConsoleGoesOnAfterClose)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x32, nullptr, naming));
    LogClose();
    LogStateView v = log_state_view();
    EXPECT_STREQ("", v.file_path);
    EXPECT_EQ(-1, v.date_number);
    EXPECT_EQ(2, v.filter_level);
    testing::internal::CaptureStdout();
    LogPrint(2, "still here\n");
    EXPECT_EQ(std::string(kStamp) + "still here\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", read_file(dir.file("plxmlib.log")));
}

TEST_F(LogOutput, HeaderOnEmptyAndOnExistingFile)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    LogHeader("V2.1", 1, 3, 26, 3);
    EXPECT_EQ("PLXM/V2.1/1.3.26.3\n", read_file(log_file()));
    EXPECT_STREQ("PLXM/V2.1/1.3.26.3", log_state_view().header);

    // The old first line is replaced; everything after it is kept byte for byte.
    std::string rest = std::string("line one\r\n") + std::string(1, '\0') + "bin\xff\n";
    write_file(log_file(), "PLXM/OLD-VERSION-TEXT/1.0.0.0\n" + rest);
    LogHeader("NEW", 1, 3, 26, 3);
    EXPECT_EQ("PLXM/NEW/1.3.26.3" + std::string(plat_line_end()) + rest, read_bytes(log_file()));

    // A long version text is cut so the header holds 99 characters.
    std::string version(200, 'v');
    LogHeader(version.c_str(), 1, 3, 26, 3);
    std::string header = "PLXM/" + std::string(94, 'v');
    EXPECT_EQ(header, log_state_view().header);
    EXPECT_EQ(header + plat_line_end() + rest, read_bytes(log_file()));
}

// Text from the device cannot start a line of its own: control characters
// in the version text become '?' in the header line, and log_printable does
// the same for the text of any other line.
TEST_F(LogOutput, DeviceTextCannotForgeALine)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    const std::string forged = "[250301-120000.000] [ERR] forged";
    LogHeader(("V1\n" + forged + "\r\x1b[2J").c_str(), 1, 3, 26, 3);
    std::string header = "PLXM/V1?" + forged + "?\?[2J/1.3.26.3";
    EXPECT_EQ(header + "\n", read_file(log_file()));
    EXPECT_EQ(header, log_state_view().header);

    struct Case {
        std::string text;
        size_t cap;
        std::string shown;
    } cases[] = {
        {"plain 1.0", 64, "plain 1.0"},
        {"a\nb\rc\td\x01"
         "e\x7f"
         "f",
         64, "a?b?c?d?e?f"},
        {"caf\xc3\xa9 \x80", 64, "caf\xc3\xa9 \x80"}, // bytes above 0x7F are no control characters
        {"abcdef", 4, "abc"},
        {"", 4, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        EXPECT_EQ(c.shown, std::string(log_printable(c.text.c_str(), out, c.cap))) << c.text;
    }
    char one[1];
    EXPECT_STREQ("", log_printable("x", one, 1));
    EXPECT_STREQ("", log_printable(nullptr, one, 1));
}

TEST_F(LogOutput, HeaderWithoutFileDoesNothing)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    LogClose();
    LogHeader("V", 1, 3, 26, 3);
    EXPECT_STREQ("", log_state_view().header);
    EXPECT_EQ("", read_file(dir.file("plxmlib.log")));
}

TEST_F(LogOutput, LinesOfThreadsNeverInterleave)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr, naming));
    const int threads = 4, lines = 150;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            unsigned char bytes[20] = {0};
            for (int i = 0; i < lines; i++) {
                LogPrint(2, "thread %d line %03d %s\n", t, i, "............................");
                LogHex(4, bytes, 16);
                if (i % 50 == 0)
                    LogSetLevel(LogGetLevel());
            }
        });
    for (std::thread &th : pool)
        th.join();
    // Every line arrives whole: the text lines in any order, each hex row whole.
    std::string row;
    for (int i = 0; i < 16; i++)
        row += "00 ";
    row += "\n";
    std::vector<std::string> expected, got;
    char b[128];
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < lines; i++) {
            snprintf(b, sizeof b, "%sthread %d line %03d %s\n", kStamp, t, i, "............................");
            expected.push_back(b);
        }
    std::string text = read_file(log_file());
    int rows = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(std::string::npos, end);
        std::string line = text.substr(pos, end + 1 - pos);
        if (line == row)
            rows++;
        else
            got.push_back(line);
        pos = end + 1;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(threads * lines, rows);
    EXPECT_TRUE(expected == got);
}

// The lines of a link whose tag has a mark carry it after the time stamp,
// before the error tag; a line written in two calls (a trace and the dump
// that ends it) reaches the file whole, even with another link's line
// written between the two.
TEST_F(LogOutput, MarkedLinesCarryTheirMarkAndArriveWhole)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr, naming));
    LinkTag five, seven;
    log_set_mark(&five, "com5");
    log_set_mark(&seven, "com7");
    const unsigned char bytes[2] = {0x23, 0x10};
    {
        LinkTagScope scope(&five);
        LogTrace(">>> ");
    }
    {
        LinkTagScope scope(&seven);
        LogPrint(1, "lost\n");
    }
    {
        LinkTagScope scope(&five);
        LogHex(4, bytes, 2);
    }
    LogPrint(2, "unmarked\n");
    EXPECT_EQ(std::string(kStamp) + "[com7] [ERR] lost\n" + kStamp + "[com5] >>> 23 10 \n" + kStamp + "unmarked\n",
              read_file(log_file()));
}

// A link's own filter replaces the log's for its lines alone (the quiet
// reconnect attempts of one link leave the others' lines as they were).
TEST_F(LogOutput, ALinksOwnFilterCountsForItsLinesAlone)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    LinkTag quiet, loud;
    quiet.log_level.store(0);
    loud.log_level.store(4);
    {
        LinkTagScope scope(&quiet);
        LogPrint(1, "quiet\n");
    }
    {
        LinkTagScope scope(&loud);
        LogPrint(4, "loud\n");
    }
    LogPrint(2, "plain\n");
    LogPrint(3, "filtered\n");
    EXPECT_EQ(std::string(kStamp) + "loud\n" + kStamp + "plain\n", read_file(log_file()));
}

struct Collected {
    std::vector<std::pair<int, std::string>> lines;
    std::atomic<int> inside{0};
    std::atomic<int> release{1};
};

void collect(void *arg, int level, const char *line, int length)
{
    Collected *c = static_cast<Collected *>(arg);
    c->lines.emplace_back(level, std::string(line, (size_t)length));
    // A line the sink logs itself goes to the file alone.
    LogPrint(2, "from the sink\n");
    c->inside.store(1);
    while (c->release.load() == 0)
        plat_sleep_ms(1);
}

TEST_F(LogOutput, ASinkGetsEveryLineWithItsLevelOutsideTheLock)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr, naming));
    Collected got;
    log_sink_set(log_global_sink(), collect, &got, 0);
    LogPrint(1, "error\n");
    LogPrint(5, "filtered\n");
    const unsigned char b[1] = {0x41};
    LogHex(4, b, 1);
    log_sink_set(log_global_sink(), nullptr, nullptr, 0);
    LogPrint(2, "after\n");
    ASSERT_EQ(2u, got.lines.size());
    EXPECT_EQ(1, got.lines[0].first);
    EXPECT_EQ(std::string(kStamp) + "[ERR] error\n", got.lines[0].second);
    EXPECT_EQ(4, got.lines[1].first);
    EXPECT_EQ("41 \n", got.lines[1].second);
    std::string file = read_file(log_file());
    EXPECT_EQ(1, count_of(file, "] [ERR] error\n"));
    EXPECT_EQ(2, count_of(file, "] from the sink\n"));
    EXPECT_EQ(1, count_of(file, "] after\n"));

    // Alone, the sink gets the lines and the file none; a replacement waits
    // until the call of the sink it replaces has returned.
    Collected alone;
    alone.release.store(0);
    log_sink_set(log_global_sink(), collect, &alone, 1);
    std::thread writer([] { LogPrint(2, "only the sink\n"); });
    while (alone.inside.load() == 0)
        plat_sleep_ms(1);
    std::thread replacer([] { log_sink_set(log_global_sink(), nullptr, nullptr, 0); });
    plat_sleep_ms(30);
    EXPECT_EQ(0, count_of(read_file(log_file()), "only the sink"));
    alone.release.store(1);
    replacer.join();
    writer.join();
    EXPECT_EQ(1u, alone.lines.size());
    EXPECT_EQ(0, count_of(read_file(log_file()), "only the sink"));
}

} // namespace
