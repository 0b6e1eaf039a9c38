// Failures a person can read, through libplxm.so: the line that names the
// device and the system's reason when a serial open fails (also when another
// process holds the port), the result code names, and the settings that the
// environment names when there is no plxm.ini beside the library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plxm.h"
#include "sim/scanner_sim.h"
#include "test_support/public_support.h"

namespace {

namespace fs = std::filesystem;

class ReadableFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.ok());
        sim_.set_env();
        log_dir_ = plxm_test::temp_dir("readable");
        plxm_test::write_ini("[LOG]\nlevel=1\nout=2\npath=" + log_dir_ + "\n");
    }
    void TearDown() override
    {
        PLXM_Close();
        plxm_test::write_ini("");
        unsetenv("PLXM_INI");
        unsetenv("PLXM_LOG_LEVEL");
    }
    std::string log() { return plxm_test::read_file(log_dir_ + "/plxmlib.log"); }

    sim::ScannerSim sim_{4};
    std::string log_dir_;
};

TEST_F(ReadableFailures, AFailedOpenNamesTheDeviceAndTheReason)
{
    std::string dir = sim_.com_dir();
    std::string plain = dir + "/plain-file";
    // What the test adds to the simulator's port directory goes with it, so
    // that the simulator can remove its directory.
    struct Added {
        std::vector<std::string> paths;
        ~Added()
        {
            for (const std::string &p : paths)
                unlink(p.c_str());
        }
    } added{{dir + "/COM20", dir + "/COM21", plain}};
    fs::create_symlink("/nonexistent/ttyACM9", dir + "/COM20");
    FILE *f = fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    fs::create_symlink(plain, dir + "/COM21");
    struct Case {
        int port;
        std::string line;
    } cases[] = {
        {20, "Serial port \\\\.\\COM20 is " + dir + "/COM20: No such file or directory\n"},
        {21, "Serial port \\\\.\\COM21 is " + dir + "/COM21: not a serial device (Inappropriate ioctl for device)\n"},
        {1000, "Serial port \\\\.\\COM1000: no device is named COM1000 (no port directory entry, outside COM1-96)\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PLXM_Open2(c.port, 115200, nullptr, nullptr), PLXM_INIT_FAIL) << c.port;
        std::string text = log();
        size_t old_line = text.find("Unable to open serial port \\\\.\\COM" + std::to_string(c.port) + " specified!\n");
        size_t new_line = text.find("[ERR] " + c.line);
        EXPECT_NE(old_line, std::string::npos) << text;
        EXPECT_NE(new_line, std::string::npos) << c.line << "\n" << text;
        EXPECT_LT(old_line, new_line);
    }
}

TEST_F(ReadableFailures, APortHeldByAnotherProcessSaysSoWithItsPid)
{
    // Another process opens the scanner's node and locks it, as a second
    // application using the library would.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string node = sim_.device_path();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A program's name is its own choice, control characters and all.
        prctl(PR_SET_NAME, "hold\x1b[31mer");
        int fd = open(node.c_str(), O_RDWR | O_NOCTTY);
        char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(ok, '1');

    EXPECT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_INIT_FAIL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::string line = "Serial port \\\\.\\COM4 is " + sim_.com_entry() + ": held by another process (pid " +
                       std::to_string(child) + ", ";
    EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
    EXPECT_NE(log().find(line + "hold?[31mer)\n"), std::string::npos) << log();
    EXPECT_EQ(log().find('\x1b'), std::string::npos) << "a control character reached the log";

    // Once it has let go the port opens.
    EXPECT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
}

TEST(ResultText, NamesEveryCode)
{
    struct Case {
        int code;
        const char *name;
    } cases[] = {{1, "SUCCESS"},           {0, "FAIL"},
                 {-1, "WRITE_ERROR"},      {-2, "READ_TIMEOUT"},
                 {-3, "READ_ERROR"},       {-4, "INIT_FAIL"},
                 {-5, "DEVICE_NOT_FOUND"}, {-6, "DEVICE_BUSY"},
                 {-7, "ILLEGAL_REPLY"},    {-8, "DEVICE_IO_FAILED"},
                 {-9, "OUT_OF_SIZE"},      {-10, "PARAM_POINT_NULL"},
                 {-11, "PARAM_INVALID"},   {-12, "IMAGE_SIZE_WRONG"},
                 {-13, "FILE_NOT_FOUND"},  {-14, "CRC_ERROR"},
                 {-15, "BSP_ILLEGAL"},     {-30, "OPEN_PER_DENIED"},
                 {2, "UNKNOWN"},           {-16, "UNKNOWN"},
                 {-29, "UNKNOWN"},         {-31, "UNKNOWN"}};
    for (const Case &c : cases)
        EXPECT_STREQ(PLXM_ResultText(c.code), c.name) << c.code;
}

// ---- Settings named by the environment ------------------------------------------

// Standard output into a file for a while (the library's console output).
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string &path)
    {
        fflush(stdout);
        saved_ = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_ = -1;
};

// A settings file of its own in a fresh directory: the directory.
std::string own_ini(const char *tag, const char *text)
{
    std::string dir = plxm_test::temp_dir(tag);
    std::ofstream(dir + "/my.ini") << text;
    return dir;
}

TEST_F(ReadableFailures, WithoutPlxmIniTheEnvironmentNamesTheSettings)
{
    plxm_test::write_ini("");
    std::string own = own_ini("ownini", "[LOG]\nlevel=2\nout=2\n");
    std::string ini = own + "/my.ini";

    // A named file: its settings, and without a path its own directory.
    setenv("PLXM_INI", ini.c_str(), 1);
    ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
    PLXM_Close();
    std::string text = plxm_test::read_file(own + "/plxmlib.log");
    EXPECT_NE(text.find("] OpenDev 4 115200\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("] PLXM_Led {{{"), std::string::npos) << "level 2 does not show calls";

    // A level on top of it.
    setenv("PLXM_LOG_LEVEL", "3", 1);
    ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    PLXM_Close();
    EXPECT_NE(plxm_test::read_file(own + "/plxmlib.log").find("] PLXM_Led {{{\n"), std::string::npos);

    // A level alone: the console.
    unsetenv("PLXM_INI");
    setenv("PLXM_LOG_LEVEL", "2", 1);
    std::string console = own + "/console.txt";
    {
        StdoutToFile to(console);
        EXPECT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
        PLXM_Close();
        PLXM_InitLog(own.c_str(), 0); // silent again
    }
    EXPECT_NE(plxm_test::read_file(console).find("] OpenDev 4 115200\n"), std::string::npos)
        << plxm_test::read_file(console);
}

TEST_F(ReadableFailures, PlxmIniBesideTheLibraryStillWins)
{
    std::string own = own_ini("ignoredini", "[LOG]\nlevel=4\nout=2\n");
    std::string ini = own + "/my.ini";
    setenv("PLXM_INI", ini.c_str(), 1);
    setenv("PLXM_LOG_LEVEL", "4", 1);
    std::string console = own + "/console.txt";
    {
        StdoutToFile to(console);
        ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
        PLXM_Close();
    }
    EXPECT_FALSE(fs::exists(own + "/plxmlib.log"));
    EXPECT_EQ(plxm_test::read_file(console), "");
    // The file beside the library says level 1: no level-2 line.
    EXPECT_EQ(log().find("OpenDev"), std::string::npos) << log();
}

TEST_F(ReadableFailures, AnInitLogBeforeTheFirstOpenIsReplacedByTheOpensSettings)
{
    plxm_test::write_ini("");
    std::string early = plxm_test::temp_dir("early");
    ASSERT_EQ(PLXM_InitLog(early.c_str(), 0x23), PLXM_SUCCESS);
    ASSERT_EQ(PLXM_Open2(sim_.com(), 115200, nullptr, nullptr), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    // The log of the InitLog reaches the open's entry line, and ends there:
    // the open's own settings (no file: silent) took over.
    std::string text = plxm_test::read_file(early + "/plxmlib.log");
    EXPECT_NE(text.find("] PLXM_Open2 {{{\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("PLXM_Led"), std::string::npos) << text;
    // After the open it stays.
    ASSERT_EQ(PLXM_InitLog(early.c_str(), 0x23), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_Led(1), PLXM_SUCCESS);
    EXPECT_NE(plxm_test::read_file(early + "/plxmlib.log").find("PLXM_Led {{{"), std::string::npos);
}

} // namespace
