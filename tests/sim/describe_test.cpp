// The line settings in words: each part of a termios record named as a
// person would say it, read from the flags a program sets.
#include "sim/trace.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Nothing set but the speed: every case adds only the flags it is about.
struct termios bare(speed_t speed)
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = 1;
    return t;
}

struct words_case {
    const char *name;
    std::function<struct termios()> settings;
    const char *words;
};

const words_case words_cases[] = {
    {"the_program_s_working_settings",
     [] {
         struct termios t = bare(B38400);
         t.c_cflag |= PARENB;
         t.c_iflag = INPCK;
         t.c_cc[VMIN] = 0;
         t.c_cc[VTIME] = 30;
         return t;
     },
     "38400 baud, 8 data bits, even parity, 1 stop bit, no flow control, raw, no echo, "
     "a read waits up to 3.0 s for the first byte"},
    {"a_fresh_usb_serial_port",
     [] {
         struct termios t = bare(B9600);
         t.c_iflag = ICRNL | IXON;
         t.c_lflag = ICANON | ECHO | ISIG;
         return t;
     },
     "9600 baud, 8 data bits, no parity, 1 stop bit, XON/XOFF flow control, canonical, echo, "
     "a read waits for a whole line"},
    {"seven_odd_two_with_hardware_flow",
     [] {
         struct termios t = bare(B115200);
         t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
         t.c_iflag = INPCK;
         return t;
     },
     "115200 baud, 7 data bits, odd parity, 2 stop bits, RTS/CTS flow control, raw, no echo, "
     "a read waits for 1 byte"},
    {"parity_sent_but_not_checked",
     [] {
         struct termios t = bare(B19200);
         t.c_cflag |= PARENB;
         return t;
     },
     "19200 baud, 8 data bits, even parity, not checked on input, 1 stop bit, no flow control, "
     "raw, no echo, a read waits for 1 byte"},
    {"mark_parity",
     [] {
         struct termios t = bare(B9600);
         t.c_cflag |= PARENB | CMSPAR | PARODD;
         t.c_iflag = INPCK;
         return t;
     },
     "9600 baud, 8 data bits, mark parity, 1 stop bit, no flow control, raw, no echo, "
     "a read waits for 1 byte"},
    {"space_parity_five_bits",
     [] {
         struct termios t = bare(B1200);
         t.c_cflag = (t.c_cflag & ~CSIZE) | CS5 | PARENB | CMSPAR;
         return t;
     },
     "1200 baud, 5 data bits, space parity, 1 stop bit, no flow control, raw, no echo, "
     "a read waits for 1 byte"},
    {"six_bits_both_flow_controls",
     [] {
         struct termios t = bare(B4800);
         t.c_cflag = (t.c_cflag & ~CSIZE) | CS6 | CRTSCTS;
         t.c_iflag = IXOFF;
         return t;
     },
     "4800 baud, 6 data bits, no parity, 1 stop bit, RTS/CTS and XON/XOFF flow control, raw, "
     "no echo, a read waits for 1 byte"},
    {"read_returns_at_once",
     [] {
         struct termios t = bare(B38400);
         t.c_cc[VMIN] = 0;
         return t;
     },
     "38400 baud, 8 data bits, no parity, 1 stop bit, no flow control, raw, no echo, "
     "a read returns at once"},
    {"read_waits_for_bytes_or_quiet",
     [] {
         struct termios t = bare(B38400);
         t.c_cc[VMIN] = 10;
         t.c_cc[VTIME] = 255;
         return t;
     },
     "38400 baud, 8 data bits, no parity, 1 stop bit, no flow control, raw, no echo, "
     "a read waits for 10 bytes or 25.5 s of quiet after a byte"},
    {"echo_without_canonical_mode",
     [] {
         struct termios t = bare(B2400);
         t.c_lflag = ECHO;
         return t;
     },
     "2400 baud, 8 data bits, no parity, 1 stop bit, no flow control, raw, echo, "
     "a read waits for 1 byte"},
};

void PrintTo(const words_case &c, std::ostream *out)
{
    *out << c.name;
}

class describe : public ::testing::TestWithParam<words_case>
{
};

TEST_P(describe, names_every_part_of_the_settings)
{
    EXPECT_EQ(describe_settings(GetParam().settings()), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(settings, describe, ::testing::ValuesIn(words_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(speed_of, finds_the_code_for_a_named_rate_only)
{
    speed_t speed = B0;
    EXPECT_TRUE(speed_of(9600, speed));
    EXPECT_EQ(speed, static_cast<speed_t>(B9600));
    EXPECT_TRUE(speed_of(4000000, speed));
    EXPECT_EQ(speed, static_cast<speed_t>(B4000000));
    speed = B0;
    EXPECT_FALSE(speed_of(12345, speed));
    EXPECT_FALSE(speed_of(9601, speed));
    EXPECT_EQ(speed, static_cast<speed_t>(B0)) << "left alone when no rate matches";
}

TEST(trace_words, follow_each_settings_line_only_when_asked)
{
    struct termios t = bare(B9600);
    for (bool in_words : {false, true}) {
        start_trace(true, in_words);
        testing::internal::CaptureStderr();
        trace_settings(t);
        std::string log = testing::internal::GetCapturedStderr();
        std::string settings = " settings " + settings_fields(t) + "\n";
        std::string words = " in words: " + describe_settings(t) + "\n";
        ASSERT_EQ(log.find(settings), 10u) << log;
        EXPECT_EQ(log.find(words) != std::string::npos, in_words) << log;
        EXPECT_EQ(log.size(), 10 + settings.size() + (in_words ? 10 + words.size() : 0)) << log;
    }
    start_trace(false);
}

} // namespace
