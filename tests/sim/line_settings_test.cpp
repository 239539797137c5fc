// The line settings: the speed table, which changes count as changes, and
// the settings in words, each part of a termios record named as a person
// would say it, read from the flags a program sets.
#include "sim/line_settings.h"
#include "sim/trace.h"
#include "tests/support/row_name.h"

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

INSTANTIATE_TEST_SUITE_P(settings, describe, ::testing::ValuesIn(words_cases), by_row_name);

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

TEST(speed_value, names_the_rate_not_the_code)
{
    // glibc's cfsetspeed also takes a rate in baud and puts its code on the
    // record: its table, not ours, says which code stands for which rate.
    for (unsigned long rate : {0ul, 50ul, 9600ul, 38400ul, 57600ul, 115200ul, 4000000ul}) {
        struct termios t = {};
        ASSERT_EQ(cfsetspeed(&t, static_cast<speed_t>(rate)), 0) << rate;
        EXPECT_EQ(speed_value(cfgetospeed(&t)), rate);
    }
    // A code Linux has no rate for is shown as it is.
    EXPECT_EQ(speed_value(07777), 07777u);
}

// Set apart from the settings as the simulator first saw them, a change is
// one the trace's line shows, so the simulator logs a line exactly when it
// differs from the one before.
struct change_case {
    const char *name;
    std::function<void(struct termios &)> change;
    bool shown;
};

const change_case change_cases[] = {
    {"speed", [](struct termios &t) { cfsetspeed(&t, B9600); }, true},
    {"input_flags", [](struct termios &t) { t.c_iflag |= IXON; }, true},
    {"output_flags", [](struct termios &t) { t.c_oflag |= OPOST; }, true},
    {"control_flags", [](struct termios &t) { t.c_cflag |= CSTOPB; }, true},
    {"local_flags", [](struct termios &t) { t.c_lflag |= ECHO; }, true},
    {"vmin", [](struct termios &t) { t.c_cc[VMIN] = 0; }, true},
    {"vtime", [](struct termios &t) { t.c_cc[VTIME] = 30; }, true},
    {"interrupt_character", [](struct termios &t) { t.c_cc[VINTR] = 'x'; }, false},
    {"end_of_file_character", [](struct termios &t) { t.c_cc[VEOF] = 'x'; }, false},
    {"line_discipline", [](struct termios &t) { t.c_line = 1; }, false},
    {"nothing", [](struct termios &) {}, false},
};

void PrintTo(const change_case &c, std::ostream *out)
{
    *out << c.name;
}

class same_line : public ::testing::TestWithParam<change_case>
{
};

TEST_P(same_line, settings_differ_exactly_where_the_trace_line_does)
{
    const struct termios before = bare(B38400);
    struct termios after = before;
    GetParam().change(after);
    EXPECT_EQ(same_line_settings(before, after), !GetParam().shown);
    EXPECT_EQ(same_line_settings(after, before), !GetParam().shown);
    EXPECT_EQ(settings_fields(before) == settings_fields(after), !GetParam().shown)
        << settings_fields(after);
}

INSTANTIATE_TEST_SUITE_P(settings, same_line, ::testing::ValuesIn(change_cases), by_row_name);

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
