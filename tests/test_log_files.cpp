// The limits on the log file: size trim, date switch at midnight and the
// clean-up of old dated logs, on real files in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "config/config_record.h"
#include "log/log.h"
#ifndef _WIN32
#include "test_support/fifo_guard.h"
#endif
#include "test_support/scratch.h"

using namespace logtest;

namespace {

class LogFiles : public LogFileTest {
protected:
    void touch(const std::string &name) { write_file(dir.file(name), "x\n"); }
    std::set<std::string> names() const
    {
        std::set<std::string> s;
        for (const auto &e : fs::directory_iterator(dir.path()))
            s.insert(e.path().filename().string());
        return s;
    }
};

const char kFirst[] = "PLXM/V1/1.3.26.3\n";

// Numbered text lines cut to exactly n bytes.
std::string body(size_t n)
{
    std::string s;
    char b[16];
    for (int i = 0; s.size() < n; i++) {
        snprintf(b, sizeof b, "n=%07d\n", i);
        s += b;
    }
    s.resize(n);
    return s;
}

TEST_F(LogFiles, SizeLimitFromMaxsize)
{
    struct Case {
        int maxsize, limit;
    } cases[] = {{0, 1048576}, {-4, 1048576}, {100, 102400}, {1048576, 1073741824}, {3000000, INT32_MAX}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxsize);
        naming.maxsize = c.maxsize;
        ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
        EXPECT_EQ(c.limit, log_state_view().size_limit);
    }
}

TEST_F(LogFiles, TrimBeforeALineAtTheLimitNotBelow)
{
    naming.maxsize = 200; // 204800 bytes
    const size_t limit = 204800;
    const std::string line = "[250301-120000.000] next\n";
    for (long offset : {0L, -1L, 5000L}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
        std::string content = body(limit + offset - (sizeof kFirst - 1));
        write_file(log_file(), kFirst + content);
        LogPrint(2, "next\n");
        std::string expected = offset < 0 ? kFirst + content + line : kFirst + content.substr(102400) + line;
        std::string text = read_file(log_file());
        EXPECT_EQ(expected.size(), text.size());
        EXPECT_TRUE(expected == text);
    }
}

TEST_F(LogFiles, TrimKeepsOnlyTheFirstLineWhenLittleFollows)
{
    naming.maxsize = 100; // 102400 bytes: at most the trim step after the first line
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    write_file(log_file(), kFirst + body(102400 - (sizeof kFirst - 1)));
    LogPrint(2, "next\n");
    EXPECT_EQ(std::string(kFirst) + "[250301-120000.000] next\n", read_file(log_file()));
}

// A cut that falls inside a line takes that line too: what is kept starts
// with a whole line, at the start of logging and before a line alike.
TEST_F(LogFiles, TrimKeepsWholeLines)
{
    std::string content; // 7-byte lines: the cut at 102400 falls 4 bytes into one
    char b[16];
    for (int i = 0; content.size() < 150000; i++) {
        snprintf(b, sizeof b, "k=%04d\n", i % 10000);
        content += b;
    }
    const size_t first_whole = (102400 / 7 + 1) * 7;
    naming.maxsize = 100;
    write_file(dir.file("plxmlib.log"), kFirst + content);
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    EXPECT_TRUE(kFirst + content.substr(first_whole) == read_file(dir.file("plxmlib.log")));

    write_file(dir.file("plxmlib.log"), kFirst + content);
    LogPrint(2, "next\n");
    EXPECT_TRUE(kFirst + content.substr(first_whole) + "[250301-120000.000] next\n" ==
                read_file(dir.file("plxmlib.log")));
}

TEST_F(LogFiles, TrimAtStartOfLogging)
{
    naming.maxsize = 100;
    std::string content = body(150000);
    write_file(dir.file("plxmlib.log"), kFirst + content);
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    EXPECT_TRUE(kFirst + content.substr(102400) == read_file(dir.file("plxmlib.log")));

    // Below the limit the file is left alone.
    write_file(dir.file("plxmlib.log"), kFirst + body(1000));
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    EXPECT_EQ(kFirst + body(1000), read_file(dir.file("plxmlib.log")));
}

TEST_F(LogFiles, DatedFileSwitchesAtMidnightWithHeader)
{
    naming.datename = 1;
    clock.set(2025, 12, 31, 23, 59, 59, 900);
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    EXPECT_EQ(dir.file("plxmlib-251231.log"), log_file());
    LogHeader("V1", 1, 3, 26, 3);
    LogPrint(2, "before\n");
    clock.set(2026, 1, 1, 0, 0, 0, 50);
    LogPrint(2, "after\n");
    LogPrint(2, "again\n");

    EXPECT_EQ(std::string(kFirst) + "[251231-235959.900] before\n", read_file(dir.file("plxmlib-251231.log")));
    EXPECT_EQ(std::string(kFirst) + "[260101-000000.050] after\n[260101-000000.050] again\n",
              read_file(dir.file("plxmlib-260101.log")));
    LogStateView v = log_state_view();
    EXPECT_EQ(dir.file("plxmlib-260101.log"), v.file_path);
    EXPECT_EQ(260101, v.date_number);
}

TEST_F(LogFiles, NamesWithoutPlainDateNeverSwitch)
{
    struct Case {
        int datename;
        const char *ext;
        const char *name;
    } cases[] = {{1, "com3", "plxmlib-251231_com3.log"}, {0, "com3", "plxmlib_com3.log"}, {0, nullptr, "plxmlib.log"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        naming.datename = c.datename;
        clock.set(2025, 12, 31, 23, 59, 59, 900);
        ASSERT_EQ(Status::kOk, LogOpen(d.path().c_str(), 0x22, c.ext, naming));
        LogPrint(2, "before\n");
        clock.set(2026, 1, 1, 0, 0, 1, 0);
        LogPrint(2, "after\n");
        EXPECT_EQ("[251231-235959.900] before\n[260101-000001.000] after\n", read_file(d.file(c.name)));
        EXPECT_EQ(d.file(c.name), log_state_view().file_path);
        EXPECT_EQ(1, std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()));
        LogClose();
    }
}

TEST_F(LogFiles, HeaderPutIntoAFileThatStartsEmpty)
{
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    LogHeader("V1", 1, 3, 26, 3);
    remove(log_file().c_str()); // moved away between lines
    LogPrint(2, "line\n");
    EXPECT_EQ(std::string(kFirst) + "[250301-120000.000] line\n", read_file(log_file()));
}

// The log file stays open between lines, but every line goes where the name
// leads at that moment: a file moved away keeps what it had, and the name
// gets a new file (with the header), or the file put in its place.
TEST_F(LogFiles, EachLineGoesToTheFileTheNameNamesNow)
{
    const std::string line1 = "[250301-120000.000] one\n", line2 = "[250301-120000.000] two\n";
    struct Case {
        const char *what;
        bool replace; // another file put in its place, else nothing there
    } cases[] = {{"moved away", false}, {"replaced", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir d;
        ASSERT_EQ(Status::kOk, LogOpen(d.path().c_str(), 0x22, nullptr, naming));
        LogHeader("V1", 1, 3, 26, 3);
        LogPrint(2, "one\n");
        fs::rename(log_file(), d.file("moved.log"));
        if (c.replace) {
            write_file(d.file("other.log"), "other\n");
            fs::rename(d.file("other.log"), log_file());
        }
        LogPrint(2, "two\n");
        EXPECT_EQ(kFirst + line1, read_file(d.file("moved.log")));
        EXPECT_EQ(c.replace ? "other\n" + line2 : kFirst + line2, read_file(log_file()));
        LogClose();
    }
}

TEST_F(LogFiles, CleanupKeepsTheNewestDatedLogs)
{
    std::vector<std::string> all;
    char name[64];
    for (int month = 1; month <= 12 && all.size() < 103; month++)
        for (int day = 1; day <= 28 && all.size() < 103; day++) {
            snprintf(name, sizeof name, "plxmlib-24%02d%02d.log", month, day);
            all.push_back(name);
        }
    std::vector<std::string> shuffled = all;
    std::reverse(shuffled.begin(), shuffled.end());
    for (const std::string &n : shuffled)
        touch(n);

    LogCleanup(dir.path().c_str(), 100);
    std::set<std::string> expected(all.begin() + 3, all.end());
    EXPECT_EQ(expected, names());
    EXPECT_FALSE(exists(dir.file("plxmlib-240101.log")));
    EXPECT_FALSE(exists(dir.file("plxmlib-240103.log")));

    // With 100 or fewer nothing more goes.
    LogCleanup(dir.path().c_str(), 100);
    EXPECT_EQ(expected, names());
}

TEST_F(LogFiles, CleanupCases)
{
    const std::vector<std::string> mixed = {"plxmlib-250101.log", "plxmlib-250102_com3.log", "plxmlib-250103.log",
                                            "plxmlib.log",        "plxmlib_com3.log",        "other-250101.log"};
    struct Case {
        const char *what;
        std::vector<std::string> files;
        int keep;
        std::vector<std::string> deleted;
    } cases[] = {
        {"extension-named file counts but stays", mixed, 2, {"plxmlib-250101.log"}},
        {"notes file listed, not counted", {"plxmlib-250101.log", "plxmlib-250103.log", "plxmlib-notes.log"}, 2, {}},
        {"plain file of the oldest extension date is absent",
         {"plxmlib-250101_com3.log", "plxmlib-250102.log", "plxmlib-250103.log"},
         2,
         {}},
        {"keep 1", mixed, 1, {"plxmlib-250101.log"}},
        {"keep 0 deletes nothing", mixed, 0, {}},
        {"keep below 0 deletes nothing", mixed, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir d;
        for (const std::string &n : c.files)
            write_file(d.file(n), "x\n");
        LogCleanup(d.path().c_str(), c.keep);
        for (const std::string &n : c.files) {
            bool gone = std::find(c.deleted.begin(), c.deleted.end(), n) != c.deleted.end();
            EXPECT_EQ(!gone, exists(d.file(n))) << n;
        }
    }
    // Empty and missing directories are left alone.
    LogCleanup("", 1);
    LogCleanup(dir.file("missing").c_str(), 1);
}

TEST_F(LogFiles, OpenRunsCleanupWithMaxnum)
{
    for (const char *n : {"plxmlib-250101.log", "plxmlib-250102.log", "plxmlib-250103.log"})
        touch(n);
    naming.maxnum = 2;
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    EXPECT_EQ((std::set<std::string>{"plxmlib-250102.log", "plxmlib-250103.log", "plxmlib.log"}), names());
}

TEST_F(LogFiles, AllZeroRecordDeletesNothing)
{
    // The record as it stands before the first open: every field zero.
    naming = LogNaming{};
    std::set<std::string> before;
    char name[64];
    for (int day = 1; day <= 5; day++) {
        snprintf(name, sizeof name, "plxmlib-2501%02d.log", day);
        touch(name);
        before.insert(name);
    }
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x23, nullptr, naming));
    before.insert("plxmlib.log");
    EXPECT_EQ(before, names());
    EXPECT_EQ(1048576, log_state_view().size_limit);
}

} // namespace

#ifndef _WIN32 // FIFOs and links of POSIX; the Windows form is in tests/windows/win32_system.cpp
// A log file replaced by a link is never opened through it: the file the
// link names keeps every byte, whatever the log does (create, trim at start,
// header, per-line trim, append), and a line meant for it is dropped. A FIFO
// in its place is refused the same way instead of being waited on.
TEST_F(LogFiles, ALinkOrFifoInPlaceOfTheLogIsNeverFollowedOrWaitedOn)
{
    ScratchDir elsewhere;
    const std::string victim = elsewhere.file("victim.txt");
    const std::string content = "victim first line\n" + body(240027 - 18);
    struct Case {
        const char *what;
        int datename;
        const char *ext;
        const char *name;
        bool fifo;
        bool dangling;
    } cases[] = {
        {"plain name", 0, nullptr, "plxmlib.log", false, false},
        {"dated name", 1, nullptr, "plxmlib-250301.log", false, false},
        {"extension name", 0, "com3", "plxmlib_com3.log", false, false},
        {"link to nothing", 0, nullptr, "plxmlib.log", false, true},
        {"FIFO", 0, nullptr, "plxmlib.log", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir d;
        const std::string file = d.file(c.name);
        write_file(victim, content);
        fs::remove(elsewhere.file("missing.txt"));
        if (c.fifo)
            ASSERT_TRUE(test_support::make_fifo(file));
        else
            fs::create_symlink(c.dangling ? elsewhere.file("missing.txt") : victim, file);
        naming.datename = c.datename;
        naming.maxsize = 100; // the victim is over the limit
        test_support::FifoCall r = test_support::call_beside_fifo(c.fifo ? file : d.file("none"), [&] {
            int opened = LogOpen(d.path().c_str(), 0x24, c.ext, naming) == Status::kOk ? 1 : 0;
            LogHeader("V1", 1, 3, 26, 3);
            LogPrint(2, "a line\n");
            LogHex(4, "\x01\x02", 2);
            return opened;
        });
        EXPECT_EQ(1, r.result);
        EXPECT_FALSE(r.stuck);
        EXPECT_EQ(file, log_file());
        EXPECT_STREQ("", log_state_view().header); // the header could not be written
        EXPECT_TRUE(read_file(victim) == content);
        EXPECT_FALSE(exists(elsewhere.file("missing.txt")));
        EXPECT_EQ(c.fifo, fs::is_fifo(fs::symlink_status(file)));
        EXPECT_EQ(!c.fifo, fs::is_symlink(fs::symlink_status(file)));
    }

    // A link put in place of the file after it was opened is not followed
    // either: the line is dropped, and the next one goes into a new file once
    // the link is gone.
    {
        ScratchDir d;
        naming.datename = 0;
        naming.maxsize = 0;
        write_file(victim, content);
        ASSERT_EQ(Status::kOk, LogOpen(d.path().c_str(), 0x22, nullptr, naming));
        const std::string file = log_file();
        LogPrint(2, "first\n");
        fs::rename(file, d.file("kept.log"));
        fs::create_symlink(victim, file);
        LogPrint(2, "through the link\n");
        EXPECT_TRUE(read_file(victim) == content);
        EXPECT_EQ("[250301-120000.000] first\n", read_file(d.file("kept.log")));
        fs::remove(file);
        LogPrint(2, "after\n");
        EXPECT_EQ("[250301-120000.000] after\n", read_file(file));
        LogClose();
    }

    // The clean-up removes a dated name that is a link, never what it names.
    write_file(victim, content);
    fs::create_symlink(victim, dir.file("plxmlib-250101.log"));
    touch("plxmlib-250102.log");
    LogCleanup(dir.path().c_str(), 1);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.file("plxmlib-250101.log"))));
    EXPECT_TRUE(read_file(victim) == content);
}
#endif
