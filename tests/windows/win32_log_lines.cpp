// The log's files on Windows, byte for byte: every line ends in CR LF (the
// header, message lines, hex dumps, the header put into an empty file), and
// a trim keeps whole lines, so that no line loses its start or its CR.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/config_record.h"
#include "log/log.h"
#include "platform/platform.h"
#include "test_support/scratch.h"

using namespace logtest;

namespace {

class Win32LogLines : public LogFileTest {};

// Every LF has its CR before it, and every CR its LF after it.
bool all_crlf(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            return false;
    }
    return true;
}

TEST_F(Win32LogLines, EveryLineEndsInCrLf)
{
    EXPECT_STREQ("\r\n", plat_line_end());
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x24, nullptr));
    LogHeader("V1", 1, 3, 26, 3);
    LogPrint(2, "one\n");
    LogPrint(1, "two\nthree\n"); // a message of two lines
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = static_cast<unsigned char>(i);
    LogHex(4, bytes, 20);
    const std::string text = read_bytes(log_file());
    EXPECT_EQ("PLXM/V1/1.3.26.3\r\n"
              "[250301-120000.000] one\r\n"
              "[250301-120000.000] [ERR] two\r\nthree\r\n"
              "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n"
              "10 11 12 13 \r\n",
              text);
    EXPECT_TRUE(all_crlf(text));

    // The header that a line puts into a file that starts empty.
    write_file(log_file(), "");
    LogPrint(2, "after\n");
    EXPECT_EQ("PLXM/V1/1.3.26.3\r\n[250301-120000.000] after\r\n", read_bytes(log_file()));
}

TEST_F(Win32LogLines, ATrimKeepsWholeCrLfLines)
{
    LogNaming naming;
    naming.maxsize = 100; // 102400 bytes
    ASSERT_EQ(Status::kOk, LogOpen(dir.path().c_str(), 0x22, nullptr, naming));
    LogHeader("V1", 1, 3, 26, 3);
    // 39-byte lines ("[stamp] line 000000 .....\r\n"): the trim step is no
    // multiple of them, so each trim cuts into a line.
    int trims = 0;
    long last_size = 0;
    for (int i = 0; i < 12000; i++) {
        LogPrint(2, "line %06d .....\n", i);
        long size = static_cast<long>(fs::file_size(log_file()));
        trims += size < last_size;
        last_size = size;
    }
    EXPECT_GE(trims, 3);
    const std::string text = read_bytes(log_file());
    EXPECT_TRUE(all_crlf(text));
    ASSERT_EQ(0u, text.find("PLXM/V1/1.3.26.3\r\n"));
    // After the header, whole lines in unbroken order up to the last one.
    size_t at = text.find("\r\n") + 2;
    int expected = -1, lines = 0;
    bool whole = true;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        ASSERT_NE(std::string::npos, end);
        std::string line = text.substr(at, end - at);
        int n = -1;
        whole = whole && line.size() == 37 && sscanf(line.c_str(), "[250301-120000.000] line %06d .....", &n) == 1 &&
                (expected < 0 || n == expected);
        expected = n + 1;
        lines++;
        at = end + 2;
    }
    EXPECT_TRUE(whole);
    EXPECT_EQ(12000, expected);
    EXPECT_GT(lines, 100);
}

} // namespace
