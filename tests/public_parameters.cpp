// Parameter reads and writes through libplxm.so against the scanner
// simulator: which command carries each code, the value conversions, the
// refusals before any traffic, and the library's own code 0xFF02.
#include "test_support/api_link.h"

namespace {

using apitest::Bytes;
using apitest::in_order;
using apitest::ms_since;

class Parameters : public apitest::LinkSuite {
protected:
    // Nothing reached the scanner (the library writes at once, so a short
    // pause is enough to see a stray frame).
    void expect_no_traffic()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sim_->received().size(), 0u) << sim::hex(sim_->received());
    }
};

TEST_F(Parameters, GetNumParamReadsWithTheCommandOfItsGroup)
{
    sim_->set_status(0x03, 0x42, {0x99});
    sim_->set_status(0x05, 0x82, {0xBE, 0xEF});
    sim_->set_setup(0x06, 0x41, {0x66});
    struct Case {
        int code;
        Bytes wire;
        int value;
    };
    const Case cases[] = {
        {0x0105, {'#', 0x01, 0x05}, 0x05}, // width class 0: the byte read is stored
        {0x0145, {'#', 0x01, 0x45}, 0x45},
        {0x0185, {'#', 0x01, 0x85}, 0x1234},
        {0x0205, {'C', 0x02, 0x05}, 0x07},
        {0x0241, {'C', 0x02, 0x41}, 0x01},
        {0x0281, {'C', 0x02, 0x81}, 0x0102},
        {0x0342, {'C', 0x03, 0x42}, 0x99},
        {0x0441, {'C', 0x04, 0x41}, 0x00},
        {0x0582, {'C', 0x05, 0x82}, 0xBEEF},
        {0x0641, {'#', 0x06, 0x41}, 0x66},
        {0x7A0145, {'#', 0x01, 0x45}, 0x45}, // bits above the low 16 are ignored
        {int(0xFFFF0185u), {'#', 0x01, 0x85}, 0x1234},
    };
    for (const Case &c : cases) {
        sim_->clear_records();
        int value = -1;
        EXPECT_EQ(PLXM_GetNumParam(c.code, &value), PLXM_SUCCESS) << std::hex << c.code;
        EXPECT_EQ(value, c.value) << std::hex << c.code;
        EXPECT_EQ(wire(), std::vector<Bytes>{c.wire}) << std::hex << c.code;
    }
}

TEST_F(Parameters, RefusalsComeBeforeAnyTraffic)
{
    int value = 77;
    char text[101];
    int length = 5;
    const unsigned char data[3] = {'a', 'b', 'c'};
    EXPECT_EQ(PLXM_GetNumParam(0x01C5, &value), PLXM_PARAM_INVALID); // text item
    EXPECT_EQ(PLXM_GetNumParam(0x0145, nullptr), PLXM_PARAM_INVALID);
    for (int group : {0x75, 0x76, 0x77}) {
        EXPECT_EQ(PLXM_GetNumParam(group << 8 | 0x41, &value), PLXM_PARAM_INVALID);
        EXPECT_EQ(PLXM_SetNumParam(group << 8 | 0x41, 1), PLXM_PARAM_INVALID);
        EXPECT_EQ(PLXM_GetStrParam(group << 8 | 0xC1, text, &length), PLXM_PARAM_INVALID);
        EXPECT_EQ(PLXM_SetStrParam(group << 8 | 0xC1, data, 3), PLXM_PARAM_INVALID);
    }
    EXPECT_EQ(PLXM_SetNumParam(0x0105, 1), PLXM_PARAM_INVALID); // width class 0
    EXPECT_EQ(PLXM_SetNumParam(0x01C5, 1), PLXM_PARAM_INVALID); // width class 3
    EXPECT_EQ(PLXM_SetNumParam(0xFF03, 1), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_GetStrParam(0x0145, text, &length), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_GetStrParam(0x01C5, nullptr, &length), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_GetStrParam(0x01C5, text, nullptr), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_SetStrParam(0x02C1, data, 3), PLXM_PARAM_INVALID); // group 2 is read-only as text
    EXPECT_EQ(PLXM_SetStrParam(0x0185, data, 2), PLXM_PARAM_INVALID);
    EXPECT_EQ(PLXM_SetStrParam(0x01C5, nullptr, 3), PLXM_PARAM_POINT_NULL);
    EXPECT_EQ(PLXM_SetStrParam(0x01C5, data, 0), PLXM_PARAM_POINT_NULL);
    Bytes long_text(101, 'x');
    EXPECT_EQ(PLXM_SetStrParam(0x01C5, long_text.data(), 101), PLXM_OUT_OF_SIZE);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(length, 5);
    expect_no_traffic();
}

TEST_F(Parameters, SetNumParamSendsOneOrTwoValueBytes)
{
    EXPECT_EQ(PLXM_SetNumParam(0x0145, 0x1FF), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_SetNumParam(0x0185, 0x123456), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_SetNumParam(0x10241, 9), PLXM_SUCCESS); // group 2 goes to the scanner
    EXPECT_EQ(wire(),
              (std::vector<Bytes>{{'!', 0x01, 0x45, 0xFF}, {'!', 0x01, 0x85, 0x34, 0x56}, {'!', 0x02, 0x41, 9}}));
    int value = 0;
    ASSERT_EQ(PLXM_GetNumParam(0x0185, &value), PLXM_SUCCESS);
    EXPECT_EQ(value, 0x3456);

    // The scanner's refusal is 0; a reply without a status byte is illegal.
    sim_->set_write_status(1);
    EXPECT_EQ(PLXM_SetNumParam(0x0145, 3), PLXM_FAIL);
    sim_->script_next(sim::Action::reply({0x22, 0x01, 0x45, 0x00}));
    EXPECT_EQ(PLXM_SetNumParam(0x0145, 3), PLXM_ILLEGAL_REPLY);
}

TEST_F(Parameters, FailedReadsLeaveTheCallersVariablesAlone)
{
    int value = 1234;
    sim_->script_next(sim::Action::reply({'$', 0x01, 0x46, 0x00}));
    EXPECT_EQ(PLXM_GetNumParam(0x0145, &value), PLXM_ILLEGAL_REPLY);
    EXPECT_EQ(value, 1234);
    char text[101] = "keep";
    int length = 4;
    sim_->script_next(sim::Action::reply({'$', 0x01, 0xC5, 0x00}));
    EXPECT_EQ(PLXM_GetStrParam(0x01C5, text, &length), PLXM_ILLEGAL_REPLY);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(length, 4);
    EXPECT_TRUE(in_order(log(), {"PLXM_GetNumParam {{{\n", " PLXM_GetNumParam -7(ILLEGAL_REPLY)\n"}));
}

TEST_F(Parameters, NoReplyControlIsSetAndClearedWithoutTraffic)
{
    ASSERT_EQ(PLXM_SetNumParam(0xFF02, 1), PLXM_SUCCESS);
    expect_no_traffic();
    // Now a control command does not wait for the answer that never comes.
    sim_->script_next(sim::Action::silent());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_StopScan(), 1);
    const unsigned char cmd[2] = {'x', 0x07};
    unsigned char reply[8];
    int length = 9;
    sim_->script_next(sim::Action::silent());
    EXPECT_EQ(PLXM_ControlCmd(cmd, 2, reply, sizeof reply, &length), PLXM_SUCCESS);
    EXPECT_EQ(length, 0);
    EXPECT_LT(ms_since(t0), 200.0);
    ASSERT_TRUE(sim_->wait_for_requests(2, 1000));

    // Value 2 clears it (only 1 sets it), and high code bits do not matter.
    ASSERT_EQ(PLXM_SetNumParam(0x5FF02, 2), PLXM_SUCCESS);
    sim_->clear_records();
    sim_->script_next(sim::Action::reply({'3', 'u', 0x02, 0x00}).after(200));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLXM_StopScan(), 1);
    EXPECT_GE(ms_since(t0), 190.0);
    EXPECT_EQ(wire(), std::vector<Bytes>{Bytes({'2', 'u', 0x02})});
}

TEST_F(Parameters, TextParametersRead)
{
    sim_->set_setup(0x03, 0xC1, sim::text("GROUP3"));
    sim_->set_status(0x04, 0xC1, sim::text("GROUP4"));
    sim_->set_setup(0x01, 0xC6, Bytes());
    struct Case {
        int code;
        Bytes wire;
        std::string text;
    };
    const Case cases[] = {
        {0x01C5, {'#', 0x01, 0xC5}, "SETUP-TEXT"}, {0x02C1, {'C', 0x02, 0xC1}, "STATUS-TEXT"},
        {0x03C1, {'#', 0x03, 0xC1}, "GROUP3"}, // group 3 texts are setup reads
        {0x04C1, {'C', 0x04, 0xC1}, "GROUP4"},     {0x01C6, {'#', 0x01, 0xC6}, ""},
    };
    for (const Case &c : cases) {
        sim_->clear_records();
        char text[101];
        memset(text, 'Z', sizeof text);
        int length = -1;
        EXPECT_EQ(PLXM_GetStrParam(c.code, text, &length), PLXM_SUCCESS) << std::hex << c.code;
        EXPECT_EQ(length, int(c.text.size()));
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(wire(), std::vector<Bytes>{c.wire}) << std::hex << c.code;
    }
    EXPECT_NE(log().find("GetStrParam SETUP-TEXT\n"), std::string::npos);

    // The caller gets the text as it came; the log line shows its control
    // characters as '?', so the text cannot start a line of its own.
    sim_->set_setup(0x01, 0xC5, sim::text("A\n[250101-000000.000] [ERR] forged"));
    char text[101];
    int length = 0;
    ASSERT_EQ(PLXM_GetStrParam(0x01C5, text, &length), PLXM_SUCCESS);
    EXPECT_EQ(std::string(text), "A\n[250101-000000.000] [ERR] forged");
    EXPECT_NE(log().find("GetStrParam A?[250101-000000.000] [ERR] forged\n"), std::string::npos);
    EXPECT_EQ(log().find("\n[250101-000000.000]"), std::string::npos);
}

TEST_F(Parameters, TextReadLimitIsWhatTheReplyCopyHolds)
{
    // 96 value bytes fit the 100-byte copy of the reply behind group, item
    // and length; 97 do not and give -9 with nothing copied.
    std::string fits(96, 'q');
    sim_->set_setup(0x01, 0xC7, sim::text(fits));
    char text[101];
    int length = 0;
    ASSERT_EQ(PLXM_GetStrParam(0x01C7, text, &length), PLXM_SUCCESS);
    EXPECT_EQ(length, 96);
    EXPECT_EQ(std::string(text), fits);

    sim_->set_setup(0x01, 0xC7, sim::text(std::string(97, 'r')));
    length = 3;
    EXPECT_EQ(PLXM_GetStrParam(0x01C7, text, &length), PLXM_OUT_OF_SIZE);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::string(text), fits);
}

TEST_F(Parameters, TextParametersWrite)
{
    Bytes hundred(100, 'h');
    const unsigned char zero = 0;
    EXPECT_EQ(PLXM_SetStrParam(0x01C5, reinterpret_cast<const unsigned char *>("HELLO"), 5), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_SetStrParam(0x01C5, hundred.data(), 100), PLXM_SUCCESS);
    EXPECT_EQ(PLXM_SetStrParam(0x401C6, &zero, 1), PLXM_SUCCESS); // one zero byte: the empty text
    Bytes long_frame(5 + 100, 'h');
    const unsigned char head[5] = {'!', 0x01, 0xC5, 0x00, 100};
    std::copy(head, head + 5, long_frame.begin());
    EXPECT_EQ(wire(),
              (std::vector<Bytes>{
                  {'!', 0x01, 0xC5, 0x00, 0x05, 'H', 'E', 'L', 'L', 'O'}, long_frame, {'!', 0x01, 0xC6, 0x00, 0x00}}));
    char text[101];
    int length = 0;
    ASSERT_EQ(PLXM_GetStrParam(0x01C5, text, &length), PLXM_OUT_OF_SIZE); // 100 do not come back
    sim_->set_write_status(2);
    EXPECT_EQ(PLXM_SetStrParam(0x01C5, reinterpret_cast<const unsigned char *>("X"), 1), PLXM_FAIL);
}

} // namespace
