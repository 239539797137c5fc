// The trace's line formats, which other programs parse, and the reader
// those programs use.
#include "sim/trace.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <vector>

namespace
{

TEST(format_traffic, puts_time_arrow_and_bytes)
{
    EXPECT_EQ(format_traffic(0.000395, "<-", "\x01"), "  0.000395 <- 01 |.|");
    EXPECT_EQ(format_traffic(1.5, "->", "Dzu100"), "  1.500000 -> 44 7a 75 31 30 30 |Dzu100|");
    EXPECT_EQ(format_traffic(123.25, "->", "A"), "123.250000 -> 41 |A|");
}

// The settings zuvo-test works with.
struct termios working_record()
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
    // cflag: B38400 017, CS8 060, CREAD 0200, PARENB 0400, CLOCAL 04000.
    EXPECT_EQ(format_settings(2.000001, working_record()),
              "  2.000001 settings ispeed=38400 ospeed=38400 iflag=0x10 oflag=0x0 cflag=0x9bf "
              "lflag=0x0 vmin=0 vtime=30");
}

TEST(format_settings, shows_another_speed_and_timing_as_they_are)
{
    // glibc keeps one speed for both directions in c_cflag.
    struct termios t = working_record();
    cfsetspeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    std::string line = format_settings(0, t);
    EXPECT_NE(line.find(" ispeed=115200 ospeed=115200 "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" vmin=1 vtime=0")) << line;
}

TEST(trace, writes_nothing_unless_asked)
{
    start_trace(false);
    testing::internal::CaptureStderr();
    trace_received("\x01");
    trace_sent("D");
    trace_settings(working_record());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(trace, writes_one_line_each_when_asked)
{
    start_trace(true);
    testing::internal::CaptureStderr();
    trace_received("\x01");
    trace_sent("Dzu100");
    trace_settings(working_record());
    std::string log = testing::internal::GetCapturedStderr();
    start_trace(false);
    std::regex expected(" *[0-9]+\\.[0-9]{6} <- 01 \\|\\.\\|\n"
                        " *[0-9]+\\.[0-9]{6} -> 44 7a 75 31 30 30 \\|Dzu100\\|\n"
                        " *[0-9]+\\.[0-9]{6} settings ispeed=38400 ospeed=38400 [^\n]* vtime=30\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

struct read_case {
    std::string line;
    std::optional<trace_entry> entry; // nothing: not a trace line
};

using kind = trace_entry::kind;
const std::string built_working_fields =
    "ispeed=38400 ospeed=38400 iflag=0x10 oflag=0x0 cflag=0x9bf lflag=0x0 vmin=0 vtime=30";

const read_case read_cases[] = {
    {"  0.000395 <- 01 |.|", trace_entry{0.000395, kind::received, "\x01"}},
    {"  1.500000 -> 44 7a 75 31 30 30 |Dzu100|", trace_entry{1.5, kind::sent, "Dzu100"}},
    {"123.250000 -> 00 0a ff |...|", trace_entry{123.25, kind::sent, std::string("\0\n\xff", 3)}},
    {"12345.000001 <- 41 |A|", trace_entry{12345.000001, kind::received, "A"}},
    {"  2.000001 settings " + built_working_fields,
     trace_entry{2.000001, kind::settings, built_working_fields}},
    {"  2.000001 in words: 38400 baud, 8 data bits",
     trace_entry{2.000001, kind::words, "38400 baud, 8 data bits"}},
    // Each of these is off by one detail.
    {"  0.000395 <- 01 |x|", std::nullopt},             // shown part not the bytes'
    {"  0.000395 <- 1 |.|", std::nullopt},              // one hex digit
    {"  0.000395 <- 0A |.|", std::nullopt},             // upper-case hex
    {"  0.000395 <- |\x01|", std::nullopt},             // no bytes
    {"  0.000395 <= 01 |.|", std::nullopt},             // no such arrow
    {" 0.000395 <- 01 |.|", std::nullopt},              // nine columns of time
    {"  0.00039 <- 01 |.|", std::nullopt},              // five decimals
    {"  0.000395 settings ispeed=38400", std::nullopt}, // fields missing
    {"  0.000395 settings " + built_working_fields + " extra=1", std::nullopt},
    {"  0.000395 in words: ", std::nullopt}, // no words
    {"zuvo-sim: unknown option: '--bogus'", std::nullopt},
    {"", std::nullopt},
};

TEST(read_trace_line, reads_what_the_writer_writes_and_nothing_else)
{
    for (const read_case &c : read_cases)
        EXPECT_EQ(read_trace_line(c.line), c.entry) << "'" << c.line << "'";
}

TEST(read_trace_line, reads_back_every_line_the_writer_makes)
{
    std::string all_bytes;
    for (int value = 0; value <= 0xff; ++value)
        all_bytes += static_cast<char>(value);
    EXPECT_EQ(read_trace_line(format_traffic(7.25, "<-", all_bytes)),
              (trace_entry{7.25, kind::received, all_bytes}));
    EXPECT_EQ(read_trace_line(format_settings(0.5, working_record())),
              (trace_entry{0.5, kind::settings, built_working_fields}));
}

TEST(read_trace, keeps_whole_lines_in_order_and_sets_the_others_apart)
{
    trace_log log = read_trace("  0.100000 <- 01 |.|\n"
                               "garbage\n"
                               "  0.200000 -> 44 |D|\n"
                               "  0.300000 <- 41 41 |AA|\n"
                               "  0.400000 <- 41"); // still being written
    ASSERT_EQ(log.entries.size(), 3u);
    EXPECT_EQ(log.entries[1], (trace_entry{0.2, kind::sent, "D"}));
    EXPECT_EQ(log.bad_lines, std::vector<std::string>{"garbage"});
    EXPECT_EQ(bytes_received(log.entries), "\x01"
                                           "AA");
}

} // namespace
