// The trace's line formats, which other programs parse.
#include "sim/trace.h"

#include <cstring>
#include <gtest/gtest.h>
#include <regex>

namespace
{

TEST(format_traffic, puts_time_arrow_and_bytes)
{
    EXPECT_EQ(format_traffic(0.000395, "<-", "\x01"), "  0.000395 <- 01 |.|");
    EXPECT_EQ(format_traffic(1.5, "->", "Dzu100"), "  1.500000 -> 44 7a 75 31 30 30 |Dzu100|");
    EXPECT_EQ(format_traffic(123.25, "->", "A"), "123.250000 -> 41 |A|");
}

struct termios working_settings()
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CLOCAL | CREAD | PARENB;
    t.c_iflag = INPCK;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 30;
    return t;
}

TEST(format_settings, shows_speeds_flags_and_timing)
{
    struct termios t = working_settings();
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "  2.000001 settings ispeed=38400 ospeed=38400 iflag=0x10 oflag=0x0 cflag=0x%x "
                  "lflag=0x0 vmin=0 vtime=30",
                  static_cast<unsigned>(t.c_cflag));
    EXPECT_EQ(format_settings(2.000001, t), expected);
}

TEST(format_settings, shows_another_speed_and_timing_as_they_are)
{
    // glibc keeps one speed for both directions in c_cflag.
    struct termios t = working_settings();
    cfsetspeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    std::string line = format_settings(0, t);
    EXPECT_NE(line.find(" ispeed=115200 ospeed=115200 "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" vmin=1 vtime=0")) << line;
}

TEST(speed_value, names_the_rate_not_the_code)
{
    EXPECT_EQ(speed_value(B0), 0u);
    EXPECT_EQ(speed_value(B9600), 9600u);
    EXPECT_EQ(speed_value(B38400), 38400u);
    EXPECT_EQ(speed_value(B115200), 115200u);
    EXPECT_EQ(speed_value(B4000000), 4000000u);
}

TEST(trace, writes_nothing_unless_asked)
{
    start_trace(false);
    testing::internal::CaptureStderr();
    trace_received("\x01");
    trace_sent("D");
    trace_settings(working_settings());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(trace, writes_one_line_each_when_asked)
{
    start_trace(true);
    testing::internal::CaptureStderr();
    trace_received("\x01");
    trace_sent("Dzu100");
    trace_settings(working_settings());
    std::string log = testing::internal::GetCapturedStderr();
    start_trace(false);
    std::regex expected(" *[0-9]+\\.[0-9]{6} <- 01 \\|\\.\\|\n"
                        " *[0-9]+\\.[0-9]{6} -> 44 7a 75 31 30 30 \\|Dzu100\\|\n"
                        " *[0-9]+\\.[0-9]{6} settings ispeed=38400 ospeed=38400 [^\n]* vtime=30\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

} // namespace
