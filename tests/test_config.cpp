// The settings record and "plxm.ini": real files parsed by inih.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "config/config_file.h"
#include "config/config_record.h"
#include "log/log.h"
#include "test_support/env.h"
#include "test_support/program_path.h"
#include "test_support/scratch.h"

using namespace logtest;

namespace {

// Runs first in its process: nothing has reset the record yet.
TEST(ConfigRecordAtLoad, AllZero)
{
    const ConfigRecord c = config_current();
    EXPECT_EQ(0, c.level);
    EXPECT_EQ(0, c.out);
    EXPECT_STREQ("", c.path);
    EXPECT_EQ(0, c.maxsize);
    EXPECT_EQ(0, c.maxnum);
    EXPECT_EQ(0, c.autoconnect);
    EXPECT_EQ(0, c.checkovt);
}

TEST(ConfigRecordReset, Defaults)
{
    ResetConfig();
    const ConfigRecord c = config_current();
    EXPECT_EQ(0, c.level);
    EXPECT_EQ(2, c.out);
    EXPECT_STREQ(".", c.path);
    EXPECT_EQ(1048576, c.maxsize);
    EXPECT_EQ(0, c.datename);
    EXPECT_EQ(100, c.maxnum);
    EXPECT_EQ(0, c.extname);
    EXPECT_EQ(1, c.autoconnect);
    EXPECT_EQ(0, c.decodep1);
    EXPECT_EQ(0, c.state_p1);
    EXPECT_EQ(0, c.cboffline);
    EXPECT_EQ(0, c.nodelayread);
    EXPECT_EQ(0, c.commonport);
    EXPECT_EQ(0, c.connect_timeout);
    EXPECT_EQ(5, c.checkovt);
    EXPECT_EQ(0, c.hidonly);
    EXPECT_EQ(kNoSuffix, c.suffix);
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        module_dir = dir.path() + "/";
        ini = dir.file("plxm.ini");
    }
    void load(const std::string &text)
    {
        write_file(ini, text);
        LoadConfigFrom(ini.c_str(), module_dir.c_str(), &rec);
    }

    ScratchDir dir;
    std::string module_dir, ini;
    ConfigRecord rec;
};

TEST_F(ConfigFile, MissingFileGivesDefaultsAndTheModuleDirectory)
{
    LoadConfigFrom(dir.file("absent.ini").c_str(), module_dir.c_str(), &rec);
    EXPECT_EQ(0, rec.level);
    EXPECT_EQ(5, rec.checkovt);
    EXPECT_EQ(module_dir, rec.path);
}

using Field = int32_t ConfigRecord::*;
const Field level = &ConfigRecord::level;
const Field out = &ConfigRecord::out;
const Field maxsize = &ConfigRecord::maxsize;
const Field maxnum = &ConfigRecord::maxnum;
const Field datename = &ConfigRecord::datename;
const Field extname = &ConfigRecord::extname;
const Field autoconnect = &ConfigRecord::autoconnect;
const Field decodep1 = &ConfigRecord::decodep1;
const Field cboffline = &ConfigRecord::cboffline;
const Field commonport = &ConfigRecord::commonport;
const Field connect_timeout = &ConfigRecord::connect_timeout;
const Field nodelayread = &ConfigRecord::nodelayread;
const Field checkovt = &ConfigRecord::checkovt;
const Field hidonly = &ConfigRecord::hidonly;
const Field suffix = &ConfigRecord::suffix;

TEST_F(ConfigFile, ValueRules)
{
    struct Case {
        std::string text;
        Field field;
        int expected;
    } cases[] = {
        // [LOG]
        {"[LOG]\nlevel = 4\n", level, 4},
        {"[LOG]\nlevel=12\n", level, 1},
        {"[LOG]\nlevel=x\n", level, 0},
        {"[LOG]\nlevel=\n", level, 0},
        {"[LOG]\nlevel=3\nlevel=x\n", level, 3},
        {"[LOG]\nlevel=3\nlevel=5\n", level, 5},
        {"[LOG]\nLevel=4\n", level, 0},
        {"[log]\nlevel=4\n", level, 0},
        {"[PARAM]\nlevel=4\n", level, 0},
        {"level=4\n", level, 0},
        {"[LOG]\nlevel: 6\n", level, 6},
        {"[LOG]\nout=3\n", out, 3},
        {"[LOG]\nout=9x\n", out, 9},
        {"[LOG]\nout=-1\n", out, 2},
        {"[LOG]\nmaxsize=50\n", maxsize, 100},
        {"[LOG]\nmaxsize=0\n", maxsize, 1048576},
        {"[LOG]\nmaxsize=-5\n", maxsize, 1048576},
        {"[LOG]\nmaxsize=2048kb\n", maxsize, 2048},
        {"[LOG]\nmaxsize=99999999999\n", maxsize, 2147483647},
        {"[LOG]\nmaxnum=5000\n", maxnum, 1000},
        {"[LOG]\nmaxnum=0\n", maxnum, 100},
        {"[LOG]\nmaxnum=7\n", maxnum, 7},
        {"[LOG]\ndatename=yes\n", datename, 0},
        {"[LOG]\ndatename=1x\n", datename, 1},
        {"[LOG]\ndatename=2\n", datename, 0},
        {"[LOG]\nextname=1\n", extname, 1},
        {"[LOG]\nautoconnect=0\n", autoconnect, 1},
        // [PARAM]
        {"[PARAM]\nautoconnect=0\n", autoconnect, 0},
        {"[PARAM]\ndecodep1=1\n", decodep1, 1},
        {"[PARAM]\ncboffline=1\n", cboffline, 1},
        {"[PARAM]\ncommonport=1\n", commonport, 1},
        {"[PARAM]\nnodelayread=1\n", nodelayread, 1},
        {"[PARAM]\nnodelayread=on\n", nodelayread, 0},
        {"[PARAM]\nconnect_timeout=30\n", connect_timeout, 30},
        {"[PARAM]\nconnect_timeout=-1\n", connect_timeout, 0},
        {"[PARAM]\ncheckovt=3\n", checkovt, 5},
        {"[PARAM]\ncheckovt=50\n", checkovt, 50},
        {"[PARAM]\ncheckovt=700\n", checkovt, 600},
        {"[PARAM]\ncheckovt=50\ncheckovt=20\n", checkovt, 50},
        {"[PARAM]\ncheckovt=700\ncheckovt=50\n", checkovt, 600},
        {"[PARAM]\nhidonly=1 ; over HID only\n", hidonly, 1},
        {"[PARAM]\nhidonly=1\t; remark\n", hidonly, 1},
        {"[PARAM]\nsuffix=crlf\n", suffix, 0x0D0A},
        {"[PARAM]\nsuffix=CR\n", suffix, 0x0D},
        {"[PARAM]\nsuffix=lf\n", suffix, 0x0A},
        {"[PARAM]\nsuffix=0x03\n", suffix, 0x03},
        {"[PARAM]\nsuffix=9\n", suffix, 9},
        {"[PARAM]\nsuffix=lf\nsuffix=none\n", suffix, kNoSuffix},
        {"[PARAM]\nsuffix=256\n", suffix, kNoSuffix},
        {"[PARAM]\nsuffix=0x1FF\n", suffix, kNoSuffix},
        {"[PARAM]\nsuffix=tab\n", suffix, kNoSuffix},
        {"[PARAM]\nsuffix=\n", suffix, kNoSuffix},
        // Syntax handled by the parser.
        {"[LOG]\nlevel=1\n  3\n", level, 3},
        {"[LOG]\nlevel=1\n; remark\n\n\t3\n", level, 3},
        {"[LOG]\nlevel=1\n  out=1\n", level, 1},
        {"[LOG]\nlevel=1\n  out=1\n", out, 2},
        {"\xEF\xBB\xBF[LOG]\nlevel=3\n", level, 3},
        {"[LOG]\r\nlevel=3\r\n", level, 3},
        {"# comment\n[LOG]\n; level=9\nlevel=2\n", level, 2},
        {"[LOG]\nno value here\nlevel=3\n", level, 3},
        {"[LOG]\n[PARAM\nlevel=3\n", level, 3},
        // A line of more than 199 characters is read as several lines.
        {"[LOG]\n;" + std::string(198, 'x') + "level=7\n", level, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        load(c.text);
        EXPECT_EQ(c.expected, rec.*c.field);
    }
}

TEST_F(ConfigFile, PathRules)
{
    std::string logs = dir.file("logs");
    fs::create_directory(logs);
    write_file(dir.file("afile"), "");
    struct Case {
        std::string text;
        std::string path;
    } cases[] = {
        {"[LOG]\npath=" + logs + "\n", logs},
        {"[LOG]\npath = " + dir.file("afile") + "\n", dir.file("afile")},
        {"[LOG]\npath=" + dir.file("missing") + "\n", module_dir},
        {"[LOG]\npath=.\n", module_dir},
        {"[LOG]\npath=\n", module_dir},
        {"[LOG]\npath=" + logs + "\npath=" + dir.file("missing") + "\n", logs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        load(c.text);
        EXPECT_EQ(c.path, rec.path);
    }
}

TEST_F(ConfigFile, ModuleDirectoryTooLongForThePathLeavesItEmpty)
{
    std::string long_dir = "/" + std::string(3000, 'm') + "/"; // longer than the record takes
    load("[LOG]\nlevel=2\n");
    LoadConfigFrom(ini.c_str(), long_dir.c_str(), &rec);
    EXPECT_EQ(2, rec.level);
    EXPECT_STREQ("", rec.path);
}

TEST_F(ConfigFile, ResetBeforeEveryLoad)
{
    load("[LOG]\nlevel=4\n[PARAM]\ncheckovt=80\nhidonly=1\n");
    EXPECT_EQ(4, rec.level);
    load("[PARAM]\ncheckovt=10\n");
    EXPECT_EQ(0, rec.level);
    EXPECT_EQ(10, rec.checkovt);
    EXPECT_EQ(0, rec.hidonly);
}

TEST_F(ConfigFile, HandlerAcceptsEveryPair)
{
    config_reset(&rec);
    EXPECT_EQ(1, ConfigHandler(&rec, "LOG", "level", "x"));
    EXPECT_EQ(1, ConfigHandler(&rec, "NOPE", "level", "4"));
    EXPECT_EQ(1, ConfigHandler(&rec, "LOG", "unknown", "4"));
    EXPECT_EQ(0, rec.level);
}

TEST_F(ConfigFile, DumpLinesAtLevelFour)
{
    load("[LOG]\nlevel=4\nout=2\ndatename=1\nmaxsize=500\nmaxnum=9\nextname=1\n"
         "[PARAM]\nautoconnect=0\ndecodep1=1\ncboffline=1\nnodelayread=1\ncheckovt=20\n"
         "hidonly=1\ncommonport=1\nconnect_timeout=7\n");
    FakeClock clock{2025, 3, 1, 12, 0, 0, 0};
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr, config_log_naming(rec)));
    const std::string file = log_state_view().file_path;
    EXPECT_EQ(dir.file("plxmlib-250301.log"), file);
    DumpConfig(rec);
    const char *lines[] = {"config ini\n",      "  log_path %s\n",       "  log lvl 4\n",       "  out type 2\n",
                           "  datename 1\n",    "  logmaxsize 500 kb\n", "  datelogmax 9 kb\n", "  extname 1\n",
                           "  autoconnect 0\n", "  decodep1 1\n",        "  state_p1 0\n",      "  cboffline 1\n",
                           "  nodelayread 1\n", "  checkovt 20\n",       "  hidonly 1\n"};
    std::string expected;
    for (const char *l : lines) {
        std::string text = l;
        if (text == "  log_path %s\n")
            text = "  log_path " + module_dir + "\n";
        expected += "[250301-120000.000] " + text;
    }
    EXPECT_EQ(expected, read_file(file));

    // Below level 4 nothing is dumped.
    LogNaming naming = config_log_naming(rec);
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x23, nullptr, naming));
    DumpConfig(rec);
    EXPECT_EQ(expected, read_file(file));
    LogOpen(nullptr, 0, nullptr);
    LogClose();
}

TEST(ModuleDirectory, DirectoryOfTheRunningCodeWithSeparator)
{
    char buf[2048];
    std::string d = module_directory(buf, sizeof buf);
    ASSERT_FALSE(d.empty());
    EXPECT_TRUE(d.back() == '/' || d.back() == '\\') << d;
    // Linked statically into this test program: its own directory.
    std::string own = test_support::program_path();
    // If there is no separator, find_last_of returns npos, adding 1 wraps to 0, and the whole
    // string is erased.
    own.erase(own.find_last_of("/\\") + 1);
    std::error_code ec;
    // The same directory can be spelled in two ways, through a link for example, so equivalent
    // decides when the strings differ. The error code keeps it from throwing.
    EXPECT_TRUE(d == own || fs::equivalent(d, own, ec)) << d << " is not " << own;

    char small[4];
    // Four bytes cannot hold the real directory, but they do hold "./" and its terminator, which
    // is the fallback.
    EXPECT_STREQ("./", module_directory(small, sizeof small));
}

TEST(ModuleDirectory, CutAfterTheLastSeparatorOfEitherKind)
{
    // Both separators count on every platform, and whichever comes last decides:
    // "C:\\App/sub\\plxm.dll" is cut after the backslash, "C:/App\\sub/plxm.dll" after the slash.
    // A name without either gives "./".
    struct {
        const char *path, *dir;
    } cases[] = {
        {"C:\\Program Files\\App\\plxm.dll", "C:\\Program Files\\App\\"},
        {"/usr/lib/x86_64-linux-gnu/libplxm.so.1", "/usr/lib/x86_64-linux-gnu/"},
        {"C:\\App/sub\\plxm.dll", "C:\\App/sub\\"},
        {"C:/App\\sub/plxm.dll", "C:/App\\sub/"},
        {"\\\\server\\share\\plxm.dll", "\\\\server\\share\\"},
        {"plxm.dll", "./"},
        {"", "./"},
    };
    for (auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(c.dir, directory_of(c.path, buf, sizeof buf)) << c.path;
    }
    char small[8];
    // "C:\\Windows\\" needs 11 characters and a terminator, more than the 8 bytes given, so the
    // fallback comes back instead of a cut directory.
    EXPECT_STREQ("./", directory_of("C:\\Windows\\plxm.dll", small, sizeof small));
}

TEST(ModuleDirectory, LoadConfigLooksBesideTheLibrary)
{
    char buf[2048];
    std::string d = module_directory(buf, sizeof buf);
    if (exists(d + "plxm.ini"))
        GTEST_SKIP() << "a plxm.ini lies beside the test program";
    ConfigRecord rec;
    LoadConfig(&rec);
    EXPECT_EQ(d, rec.path);
    EXPECT_EQ(0, rec.level);
}

// Without plxm.ini beside the program: what PLXM_INI and PLXM_LOG_LEVEL give.
TEST(ModuleDirectory, TheEnvironmentNamesTheSettingsWhenNoFileIsBesideTheLibrary)
{
    char buf[2048];
    std::string d = module_directory(buf, sizeof buf);
    if (exists(d + "plxm.ini"))
        GTEST_SKIP() << "a plxm.ini lies beside the test program";
    ScratchDir own;
    std::string ini = own.file("named.ini");
    write_file(ini, "[LOG]\nlevel=2\nout=3\n[PARAM]\nhidonly=1\n");
    struct Case {
        const char *ini;   // PLXM_INI, null: unset
        const char *level; // PLXM_LOG_LEVEL, null: unset
        int want_level, want_out, want_hidonly;
        std::string want_path;
    } cases[] = {
        {nullptr, nullptr, 0, 2, 0, d},
        {ini.c_str(), nullptr, 2, 3, 1, own.path() + "/"},
        {ini.c_str(), "5", 5, 3, 1, own.path() + "/"},
        {nullptr, "4", 4, 1, 0, d},                                           // alone: the console
        {nullptr, "x", 0, 2, 0, d},                                           // not a level
        {"", "3", 3, 1, 0, d},                                                // empty: no file named
        {"/nonexistent/plxm.ini", nullptr, 0, 2, 0, "/nonexistent/"},         // named but missing
        {"C:\\nonexistent\\plxm.ini", nullptr, 0, 2, 0, "C:\\nonexistent\\"}, // a Windows path
        {"relative.ini", nullptr, 0, 2, 0, "./"},
    };
    for (const Case &c : cases) {
        if (c.ini)
            test_support::set_env("PLXM_INI", c.ini);
        else
            test_support::unset_env("PLXM_INI");
        if (c.level)
            test_support::set_env("PLXM_LOG_LEVEL", c.level);
        else
            test_support::unset_env("PLXM_LOG_LEVEL");
        ConfigRecord rec;
        LoadConfig(&rec);
        std::string what = std::string(c.ini ? c.ini : "-") + " " + (c.level ? c.level : "-");
        EXPECT_EQ(c.want_level, rec.level) << what;
        EXPECT_EQ(c.want_out, rec.out) << what;
        EXPECT_EQ(c.want_hidonly, rec.hidonly) << what;
        EXPECT_EQ(c.want_path, rec.path) << what;
    }
    test_support::unset_env("PLXM_INI");
    test_support::unset_env("PLXM_LOG_LEVEL");
}

} // namespace
