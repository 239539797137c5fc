// The report at the end of a run on a real port, and its status: what each
// kind of thing seen on the wire is called, and which status a script gets.
#include "device/protocol.h"
#include "sim/line_settings.h"
#include "sim/station.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using namespace std::string_literals;

std::string whole_run()
{
    return std::string(1, static_cast<char>(identify_request)) +
           std::string(query_count, static_cast<char>(query_request));
}

line_counts none_counted()
{
    return {.known = true};
}

struct report_case {
    const char *name;
    std::string received;
    int damaged;
    int breaks;
    line_counts counts;
    bool hung_up;
    std::string lines; // after the received, line and errors lines
    std::string errors_line;
    int status;
};

const std::string parity_words =
    " came with a parity error: the other side does not send even parity at 38400 baud\n";
const std::string nothing_words =
    "no byte came: see that zuvo-test runs on the station's port and that the cable is a "
    "null-modem one (a straight cable joins the two sending lines)\n";

const report_case report_cases[] = {
    {"one_whole_clean_run", whole_run(), 0, 0, none_counted(), false,
     "verdict: one whole, clean run: the station works\n", "errors: none", exit_clean_run},
    {"a_clean_run_where_the_driver_counts_nothing",
     whole_run(),
     0,
     0,
     {},
     false,
     "verdict: one whole, clean run: the station works\n",
     "errors: none",
     exit_clean_run},
    // The other side at odd parity, or 8N1: each 'A' is damaged, 0x01 is not.
    {"parity_errors_named_in_words",
     whole_run(),
     256,
     0,
     {.known = true, .parity = 256},
     false,
     "256 of 257 bytes" + parity_words + "verdict: line errors\n",
     "errors: 256 parity errors, 0 framing errors, 0 breaks, 0 overruns",
     exit_line_errors},
    {"one_parity_error_among_a_few",
     "\x01"
     "AAAAAAAAAAA",
     1,
     0,
     {.known = true, .parity = 1},
     false,
     "1 of 12 bytes" + parity_words +
         "0x01 and 11 of 256 'A' came: the run was cut short\nverdict: line errors\n",
     "errors: 1 parity error, 0 framing errors, 0 breaks, 0 overruns",
     exit_line_errors},
    {"framing_errors_name_the_speed_and_frame",
     whole_run(),
     3,
     0,
     {.known = true, .framing = 3},
     false,
     "3 of 257 bytes came with a framing error: the other side does not send at 38400 baud, or "
     "not 8 data bits, even parity and 1 stop bit\nverdict: line errors\n",
     "errors: 0 parity errors, 3 framing errors, 0 breaks, 0 overruns",
     exit_line_errors},
    // Without the driver's counts a mark cannot tell parity from framing.
    {"marks_alone_name_both_kinds",
     whole_run(),
     2,
     0,
     {},
     false,
     "2 of 257 bytes came with a parity or framing error: the other side does not send 38400 "
     "baud, 8 data bits, even parity, 1 stop bit\nverdict: line errors\n",
     "errors: 2 bytes with a parity or framing error, 0 breaks",
     exit_line_errors},
    // A driver that counts fewer errors than the kernel marked: the rest are
    // named together.
    {"marks_the_driver_did_not_sort",
     whole_run(),
     3,
     0,
     {.known = true, .parity = 1},
     false,
     "1 of 257 bytes" + parity_words +
         "2 of 257 bytes came with a parity or framing error: the other side does not send 38400 "
         "baud, 8 data bits, even parity, 1 stop bit\nverdict: line errors\n",
     "errors: 1 parity error, 0 framing errors, 0 breaks, 0 overruns",
     exit_line_errors},
    {"breaks_with_no_byte",
     "",
     0,
     2,
     {},
     false,
     "2 breaks came: the other side held its line at space, as one that is switched off, "
     "unplugged or sending a break does\n" +
         nothing_words + "verdict: line errors\n",
     "errors: 0 bytes with a parity or framing error, 2 breaks",
     exit_line_errors},
    {"overruns_counted_by_the_driver",
     whole_run(),
     0,
     0,
     {.known = true, .overruns = 4},
     false,
     "4 bytes lost to overruns: this port could not take them as fast as they came\n"
     "verdict: line errors\n",
     "errors: 0 parity errors, 0 framing errors, 0 breaks, 4 overruns",
     exit_line_errors},
    {"nothing_came", "", 0, 0, none_counted(), false, nothing_words + "verdict: no whole run\n",
     "errors: none", exit_no_whole_run},
    {"a_run_cut_short",
     "\x01"
     "AAA",
     0, 0, none_counted(), false,
     "0x01 and 3 of 256 'A' came: the run was cut short\nverdict: no whole run\n", "errors: none",
     exit_no_whole_run},
    {"identification_alone", "\x01", 0, 0, none_counted(), false,
     "0x01 and 0 of 256 'A' came: the run was cut short\nverdict: no whole run\n", "errors: none",
     exit_no_whole_run},
    {"two_whole_runs", whole_run() + whole_run(), 0, 0, none_counted(), false,
     "2 whole runs came, not one: start zuvo-sim afresh for each run it is to judge\n"
     "verdict: no whole run\n",
     "errors: none", exit_no_whole_run},
    {"a_whole_run_and_more", whole_run() + "\x01", 0, 0, none_counted(), false,
     "a whole run came, then 1 byte more\nverdict: no whole run\n", "errors: none",
     exit_no_whole_run},
    {"other_bytes_name_the_first_difference",
     "\x01"
     "AB",
     0, 0, none_counted(), false,
     "not one run: byte 3 is 0x42 where 0x41 was due\nverdict: no whole run\n", "errors: none",
     exit_no_whole_run},
    {"a_hang_up_mid_run",
     "\x01"
     "AA",
     0, 0, none_counted(), true,
     "the port hung up: its adapter was unplugged, or its driver gave it up\n"
     "0x01 and 2 of 256 'A' came: the run was cut short\nverdict: hung up\n",
     "errors: none", exit_hung_up},
    {"a_hang_up_after_a_whole_run_still_says_so", whole_run(), 0, 0, none_counted(), true,
     "the port hung up: its adapter was unplugged, or its driver gave it up\nverdict: hung up\n",
     "errors: none", exit_hung_up},
    {"line_errors_come_before_a_hang_up",
     "\x01",
     1,
     0,
     {},
     true,
     "1 of 1 byte came with a parity or framing error: the other side does not send 38400 "
     "baud, 8 data bits, even parity, 1 stop bit\n"
     "the port hung up: its adapter was unplugged, or its driver gave it up\n"
     "0x01 and 0 of 256 'A' came: the run was cut short\nverdict: line errors\n",
     "errors: 1 byte with a parity or framing error, 0 breaks",
     exit_line_errors},
};

void PrintTo(const report_case &c, std::ostream *out)
{
    *out << c.name;
}

class station_report : public ::testing::TestWithParam<report_case>
{
};

TEST_P(station_report, names_what_came_and_gives_its_status)
{
    const report_case &c = GetParam();
    line_tally tally;
    tally.received = c.received;
    tally.damaged = c.damaged;
    tally.breaks = c.breaks;
    struct termios line = working_line_settings();
    station_verdict verdict = judge_station(tally, c.counts, c.hung_up, line);
    std::string bytes =
        std::to_string(c.received.size()) + (c.received.size() == 1 ? " byte" : " bytes");
    EXPECT_EQ(verdict.report, "received: " + bytes + "\nline: " + describe_settings(line) + "\n" +
                                  c.errors_line + "\n" + c.lines);
    EXPECT_EQ(verdict.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(runs, station_report, ::testing::ValuesIn(report_cases), by_row_name);

TEST(station_report, names_the_settings_the_line_had)
{
    line_tally tally;
    tally.received = whole_run();
    station_verdict verdict = judge_station(tally, none_counted(), false, working_line_settings());
    EXPECT_NE(verdict.report.find("\nline: 38400 baud, 8 data bits, even parity, 1 stop bit, no "
                                  "flow control, raw, no echo, a read waits for 1 byte\n"),
              std::string::npos)
        << verdict.report;
}

TEST(station_statuses, keep_their_documented_values)
{
    // A script tells the verdicts apart by these alone; 2 is a bad option.
    int statuses[] = {exit_clean_run,   exit_port_unusable, 2,           exit_port_held,
                      exit_line_errors, exit_no_whole_run,  exit_hung_up};
    for (size_t i = 0; i < std::size(statuses); ++i)
        EXPECT_EQ(statuses[i], static_cast<int>(i));
}

} // namespace
