// The test run after discovery: queries, printed replies, the restore, the exit status.
#include "app/query_run.h"
#include "device/discovery.h"
#include "device/protocol.h"
#include "serial/link.h"
#include "tests/support/oracle.h"
#include "tests/support/row_name.h"
#include "tests/unit/pty_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

// A run's waits are its time-outs (read_time_out each); it may end a little
// early by the clock, and take this much longer on a loaded machine.
constexpr double early = 0.2;
constexpr double late = 2.5;

char letter(int pass)
{
    return static_cast<char>('a' + pass % 26);
}

struct query_run_case {
    const char *name;
    device_script script;
    // Standard output after the "Opened Device" line; port is the
    // descriptor the run used, which the "Read ERR" lines show.
    std::function<std::string(int port)> replies;
    std::string received;   // every byte the device must receive
    size_t flushable = 0;   // how many of them may be missing at the end
    double waits = 0;       // seconds of time-outs in the run
    bool unplugged = false; // no settings to read back afterwards
};

const query_run_case query_run_cases[] = {
    {.name = "every_reply_byte_is_printed_raw",
     .script = {.query_reply = [](int pass) { return std::string(1, static_cast<char>(pass)); }},
     .replies =
         [](int) {
             // 0x00 and 0x0a among them
             return printed::replies(0, query_count - 1, [](int pass) { return pass; });
         },
     .received = requests::identification + requests::queries(query_count)},
    // Silent on the first and the last pass: two time-outs, one run.
    {.name = "missing_reply_repeats_the_previous_byte_and_a_zero_byte_first",
     .script = {.query_reply =
                    [](int pass) {
                        if (pass == 0 || pass == query_count - 1)
                            return std::string();
                        return std::string(1, letter(pass));
                    }},
     .replies =
         [](int port) {
             return printed::report(port, printed::passes_where(letter, [](int pass) {
                                        return pass == 0 || pass == query_count - 1;
                                    }));
         },
     .received = requests::identification + requests::queries(query_count),
     .waits = 2 * read_time_out},
    // The last reply was already waiting, so the program does not wait for
    // its last request to go out: the restore's flush may discard it first.
    {.name = "one_extra_identification_byte_shifts_every_reply_by_one_pass",
     .script = {.identify_reply = "Dzu1234",
                .query_reply = [](int pass) { return std::string(1, letter(pass)); }},
     .replies =
         [](int) {
             return printed::res('4') +
                    printed::replies(1, query_count - 1, [](int pass) { return letter(pass - 1); });
         },
     .received = requests::identification + requests::queries(query_count),
     .flushable = 1},
    // After the hang-up every read returns at once with nothing, and a
    // hung-up port costs no time-outs.
    {.name = "unplugged_device_does_not_end_the_run_early",
     .script = {.hang_up_after = 10},
     .replies =
         [](int port) {
             return printed::report(
                 port, printed::passes_where([](int) { return 'x'; }, printed::silent_from(10)));
         },
     .received = requests::identification + requests::queries(11),
     .unplugged = true},
};

void PrintTo(const query_run_case &c, std::ostream *out)
{
    *out << c.name;
}

class query_run : public ::testing::TestWithParam<query_run_case>
{
};

// Discovery and the test run, as main makes them, against one simulated device.
TEST_P(query_run, prints_every_pass_and_restores_the_port)
{
    const query_run_case &c = GetParam();
    pty_pair pty;
    put_former_settings(pty.slave);
    int status = -1;
    captured_output output;
    std::string received;
    double seconds = 0;
    {
        fake_device device(pty, c.script);
        seconds = seconds_taken([&] {
            output = capture_output([&] {
                const char *paths[] = {pty.slave_path.c_str()};
                status = test_zuvo(open_zuvo_among(paths));
            });
        });
        received = device.finish();
    }

    EXPECT_EQ(output.out, printed::opened(pty.slave_path) + c.replies(fd));
    EXPECT_EQ(output.err, printed::found("zu123"));
    EXPECT_EQ(status, 0);
    size_t least = c.received.size() - c.flushable;
    EXPECT_GE(received.size(), least);
    EXPECT_EQ(received, c.received.substr(0, std::max(received.size(), least)));
    EXPECT_GE(seconds, c.waits - early);
    EXPECT_LT(seconds, c.waits + late);
    if (!c.unplugged) {
        EXPECT_TRUE(same_settings(pty.settings(), former_settings())) << "port not restored";
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(passes, query_run, ::testing::ValuesIn(query_run_cases), by_row_name);

TEST(query_run_without_device, fails_with_status_one_and_no_line_end)
{
    int status = 0;
    captured_output output = capture_output([&] { status = test_zuvo(-1); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.err, printed::open_failed);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(fd, -1);
}

} // namespace
