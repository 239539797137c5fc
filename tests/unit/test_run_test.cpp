// The test run after discovery: queries, printed replies, the restore, the exit status.
#include "app/test_run.h"
#include "device/discovery.h"
#include "device/protocol.h"
#include "serial/link.h"
#include "tests/unit/pty_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

struct run_result {
    int status = -1;
    captured_output output;
    std::string received;
    double seconds = 0;
};

// Discovery and the test run, as main makes them, against one simulated device.
run_result run_against(pty_pair &pty, device_script script)
{
    put_former_settings(pty.slave);
    run_result run;
    {
        fake_device device(pty, std::move(script));
        run.seconds = seconds_taken([&] {
            run.output = capture_output([&] {
                const char *paths[] = {pty.slave_path.c_str()};
                run.status = test_zuvo(open_zuvo_among(paths));
            });
        });
        run.received = device.finish();
    }
    return run;
}

std::string res_line(char reply)
{
    return std::string("res = ") + reply + "\n";
}

std::string discovery_out(const pty_pair &pty)
{
    return "Opened Device " + pty.slave_path + "\n";
}

const std::string queries(query_count, 'A');

TEST(test_run, every_reply_byte_is_printed_raw)
{
    pty_pair pty;
    run_result run = run_against(
        pty, {.query_reply = [](int pass) { return std::string(1, static_cast<char>(pass)); }});

    std::string expected = discovery_out(pty);
    for (int pass = 0; pass < query_count; ++pass)
        expected += res_line(static_cast<char>(pass)); // 0x00 and 0x0a among them
    EXPECT_EQ(run.output.out, expected);
    EXPECT_EQ(run.output.err, "Found ZUVO Version : zu123\n");
    EXPECT_EQ(run.received, "\x01" + queries);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(same_settings(pty.settings(), former_settings())) << "port not restored";
    close(fd);
}

TEST(test_run, missing_reply_repeats_the_previous_byte_and_a_zero_byte_first)
{
    // Silent on the first and the last pass: two time-outs, one run.
    pty_pair pty;
    run_result run = run_against(pty, {.query_reply = [](int pass) {
                                     if (pass == 0 || pass == query_count - 1)
                                         return std::string();
                                     return std::string(1, static_cast<char>('a' + pass % 26));
                                 }});

    std::string expected = discovery_out(pty) + read_err_line(fd) + res_line('\0');
    for (int pass = 1; pass < query_count - 1; ++pass)
        expected += res_line(static_cast<char>('a' + pass % 26));
    expected += read_err_line(fd) + res_line(static_cast<char>('a' + (query_count - 2) % 26));
    EXPECT_EQ(run.output.out, expected);
    EXPECT_EQ(run.received, "\x01" + queries);
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(run.seconds, 5.8);
    EXPECT_LT(run.seconds, 9.0);
    EXPECT_TRUE(same_settings(pty.settings(), former_settings()));
    close(fd);
}

TEST(test_run, one_extra_identification_byte_shifts_every_reply_by_one_pass)
{
    pty_pair pty;
    run_result run =
        run_against(pty, {.identify_reply = "Dzu1234", .query_reply = [](int pass) {
                              return std::string(1, static_cast<char>('a' + pass % 26));
                          }});

    std::string expected = discovery_out(pty) + res_line('4');
    for (int pass = 1; pass < query_count; ++pass)
        expected += res_line(static_cast<char>('a' + (pass - 1) % 26));
    EXPECT_EQ(run.output.out, expected);
    // The last reply was already waiting, so the program does not wait for
    // its last request to go out: the restore's flush may discard it first.
    std::string all = "\x01" + queries;
    EXPECT_TRUE(run.received == all || run.received == all.substr(0, all.size() - 1))
        << run.received.size() << " bytes received";
    EXPECT_EQ(run.status, 0);
    close(fd);
}

TEST(test_run, unplugged_device_does_not_end_the_run_early)
{
    pty_pair pty;
    run_result run = run_against(pty, {.hang_up_after = 10});

    // After the hang-up every read returns at once with nothing.
    std::string expected = discovery_out(pty);
    for (int pass = 0; pass < 10; ++pass)
        expected += res_line('x');
    for (int pass = 10; pass < query_count; ++pass)
        expected += read_err_line(fd) + res_line('x');
    EXPECT_EQ(run.output.out, expected);
    EXPECT_EQ(run.received.substr(0, 11), "\x01" + std::string(10, 'A'));
    EXPECT_EQ(run.status, exit_ran);
    EXPECT_LT(run.seconds, 3.0) << "a hung-up port must not cost time-outs";
    close(fd);
}

TEST(test_run, no_device_fails_with_status_one_and_no_line_end)
{
    int status = 0;
    captured_output output = capture_output([&] { status = test_zuvo(-1); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.err, "ZUVO Open Failed");
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(fd, -1);
}

} // namespace
