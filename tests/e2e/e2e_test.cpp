// The real zuvo-test against simulated devices at the four device paths.
// Each row of the table is one whole run in a private mount namespace whose
// /dev holds only the row's devices and null; it checks the exact bytes of both
// streams, the exit status, every byte each device received, the settings
// each port had during the run and after it, and the run's duration. Some
// rows start the program as people do (a stream closed, both streams into one
// file, a signal ignored) or act on it mid-run (a signal, the reader of its
// output gone) and check the same.
//
// With --valgrind the same rows run the program under valgrind's memcheck.
#include "device/protocol.h"
#include "sim/trace.h"
#include "tests/e2e/sim_device.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/program_run.h"
#include "tests/support/temporary_folder.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZUVO_TEST_PROGRAM
#error "ZUVO_TEST_PROGRAM must name the built zuvo-test"
#endif
#ifndef ZUVO_VALGRIND
#error "ZUVO_VALGRIND must name valgrind, or be empty"
#endif

namespace
{

bool under_valgrind = false;

// What one read from a silent port costs, and how far a run may stray from
// the waits it is made of: a time-out may end a tick early, and a loaded
// machine, or valgrind, makes everything else slower.
constexpr double time_out = 3.0;
constexpr double early = 0.1;
constexpr double late = 2.5;
constexpr double late_under_valgrind = 12.0;

// The program inherits only the three standard streams and closes every
// port it rejects, so each port it opens is descriptor 3; under valgrind 4,
// since valgrind keeps its --log-file open at 3 in the program's table.
int port_descriptor()
{
    return under_valgrind ? 4 : 3;
}

constexpr int candidate_count = static_cast<int>(candidate_paths.size());

// Bytes at a candidate path that is a regular file: request bytes and a
// version among them, so a program that wrote or read there would show it.
constexpr char left_over[] = "Dzu100\x01"
                             "AAA left here\n\xff\0";
const std::string left_over_bytes(left_over, sizeof left_over - 1);

// ---- what the program prints and sends (the oracle: tests/support/oracle.h) ----

std::string path_of(int candidate)
{
    return candidate_paths[static_cast<size_t>(candidate)];
}

// The line for a failed read on the port a run uses.
std::string failed_read()
{
    return printed::read_err(port_descriptor());
}

const std::string identified_and_driven = requests::identification + requests::queries(query_count);

// ---- the settings ----

// The working settings as a pty shows them: 38400 baud, 8 data bits, even
// parity, raw, reads bounded by 3.0 s. The pty driver drops PARENB and
// forces CS8 and CREAD, so the cflag reads B38400|CS8|CREAD|CLOCAL = 0x8bf.
const std::string pty_working_fields =
    "ispeed=38400 ospeed=38400 iflag=0x10 oflag=0x0 cflag=0x8bf lflag=0x0 vmin=0 vtime=30";

struct termios blank_settings()
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    return t;
}

// What each port had before the run: a different speed, different flags
// and control characters on every one, so that a port given another port's
// settings back is caught. PARENB is never asked for (a pty drops it) and
// CS8|CREAD always are (a pty forces them). Only the first port echoes.
struct termios former_settings_of(int candidate)
{
    struct termios t = blank_settings();
    switch (candidate) {
    case 0:
        cfsetspeed(&t, B9600);
        t.c_cflag |= CS8 | CREAD | HUPCL;
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
        t.c_cc[VINTR] = 3;
        t.c_cc[VERASE] = 0x7f;
        t.c_cc[VKILL] = 0x15;
        t.c_cc[VEOF] = 4;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        break;
    case 1:
        cfsetspeed(&t, B19200);
        t.c_cflag |= CS8 | CREAD | CLOCAL | CSTOPB;
        t.c_iflag = IGNBRK | IGNPAR;
        t.c_cc[VMIN] = 5;
        t.c_cc[VTIME] = 7;
        break;
    case 2:
        cfsetspeed(&t, B57600);
        t.c_cflag |= CS8 | CREAD | CRTSCTS | PARODD;
        t.c_iflag = IXOFF | ISTRIP;
        t.c_oflag = OPOST;
        t.c_lflag = ICANON | NOFLSH;
        t.c_cc[VEOL] = '#';
        t.c_cc[VMIN] = 2;
        t.c_cc[VTIME] = 1;
        break;
    default:
        cfsetspeed(&t, B115200);
        t.c_cflag |= CS8 | CREAD | HUPCL | CLOCAL;
        t.c_iflag = INLCR | IGNCR;
        t.c_oflag = OPOST | OCRNL;
        t.c_lflag = ISIG | TOSTOP;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 50;
        break;
    }
    return t;
}

// ---- the table ----

enum class at_path { nothing, device, file };

// What the program must do to the port at a path that holds a device.
enum class port_fate {
    untouched,           // never written to, settings never changed
    set_up_and_restored, // working settings during the run, former ones after
    unplugged,           // working settings, then the device hangs up
};

struct port_plan {
    at_path what = at_path::nothing;
    std::vector<std::string> sim_args = {};
    std::string received = {}; // every byte the device must receive
    port_fate fate = port_fate::untouched;
    // Requests sent while their replies were already waiting do not wait
    // for the device: the restore's flush discards the last of them if the
    // device has not read them yet. Up to this many may be missing at the end.
    size_t flushable = 0;
};

// How the program's standard streams are set up when it starts.
enum class streams {
    pipes,        // no input; output and error each on a pipe the test reads
    stdin_closed, // the same, one of the three closed
    stdout_closed,
    stderr_closed,
    one_file,      // output and error into one file, as > run.log 2>&1
    output_unread, // output on a pipe whose reader is gone before the start
};

// What the test does while the program runs, once the device at candidate
// has received that many bytes (and so has its working settings).
struct during_run {
    enum class act {
        nothing,
        send_signal,         // kill(2) with signal
        stop_reading_output, // take what standard output holds, close the pipe
        read_first_line,     // at once: read standard output's first line as it
                             // comes; the device at candidate has seen nothing yet
    };
    act what = act::nothing;
    int candidate = 0;
    size_t received = 0;
    int signal = 0;
};

struct e2e_case {
    std::string name;
    std::array<port_plan, candidate_count> ports;
    std::string out; // with streams::one_file, the file: both streams in order
    std::string err;
    int status = 0;
    double waits = 0;                   // seconds of time-outs and device delays in the run
    std::vector<std::string> args = {}; // passed to the program, which ignores them
    streams start = streams::pipes;
    std::vector<int> ignored = {}; // signals ignored when the program starts
    during_run during = {};
    int ended_by = 0; // the signal that must end the program; 0: it exits
};

port_plan absent()
{
    return {};
}

port_plan regular_file()
{
    return {.what = at_path::file};
}

// A device the program must set up, talk to and restore.
port_plan device(std::vector<std::string> args, std::string received)
{
    return {.what = at_path::device,
            .sim_args = std::move(args),
            .received = std::move(received),
            .fate = port_fate::set_up_and_restored};
}

// A good device that the program must never reach.
port_plan bystander()
{
    return {.what = at_path::device};
}

std::vector<std::string> expected_settings(const port_plan &port, const std::string &former)
{
    switch (port.fate) {
    case port_fate::untouched:
        return {};
    case port_fate::set_up_and_restored:
        return {pty_working_fields, former};
    case port_fate::unplugged:
        return {pty_working_fields};
    }
    return {};
}

// Enough bytes after the version text to answer every query and leave some
// waiting when the run ends; letters only, so no escape is made of them.
std::string spare_bytes()
{
    std::string bytes;
    for (int i = 0; i < query_count + 8; ++i)
        bytes += static_cast<char>('a' + i % 26);
    return bytes;
}

// The program's start for a row; output_file is where streams::one_file goes.
program_start start_of(const e2e_case &row, const std::string &output_file)
{
    program_start how;
    how.ignored_signals = row.ignored;
    switch (row.start) {
    case streams::pipes:
        break;
    case streams::stdin_closed:
        how.closed_streams = {0};
        break;
    case streams::stdout_closed:
        how.closed_streams = {1};
        break;
    case streams::stderr_closed:
        how.closed_streams = {2};
        break;
    case streams::one_file:
        how.output_file = output_file;
        break;
    case streams::output_unread:
        how.output_unread = true;
        break;
    }
    return how;
}

during_run send_signal(int signal, int candidate, size_t received)
{
    return {.what = during_run::act::send_signal,
            .candidate = candidate,
            .received = received,
            .signal = signal};
}

std::vector<e2e_case> table()
{
    using namespace printed;
    const std::string version = plain_sim::version();
    const std::string spare = spare_bytes();
    const int unplugged_after = 100;

    port_plan one_ahead = device(
        {"--extra", "X", "--silent-after", std::to_string(query_count - 1)}, identified_and_driven);
    one_ahead.flushable = 1;
    port_plan all_ahead = device({"--extra", spare, "--silent-after", "0"}, identified_and_driven);
    all_ahead.flushable = query_count;

    port_plan unplugged = device({"--hang-up-after", std::to_string(unplugged_after)},
                                 requests::identification + requests::queries(unplugged_after + 1));
    unplugged.fate = port_fate::unplugged;

    std::string after_unplug;
    for (int pass = unplugged_after; pass < query_count; ++pass)
        after_unplug += failed_read() + res(plain_sim::reply(unplugged_after - 1));

    // A device that dies mid-run: the program then waits out a time-out on
    // every pass, which is when people press Ctrl-C. The signal comes while
    // it waits for the reply to the first unanswered query.
    const int answered = 100;
    const std::string died_mid_run = requests::identification + requests::queries(answered + 1);
    auto dead_device = [&] {
        return device({"--silent-after", std::to_string(answered)}, died_mid_run);
    };
    const std::string lines_before_death =
        opened(path_of(0)) + replies(0, answered - 1, plain_sim::reply);
    auto interrupted_while_dead = [&](const std::string &name, int signal) {
        return e2e_case{.name = name,
                        .ports = {dead_device(), absent(), absent(), absent()},
                        .out = lines_before_death,
                        .err = found(version),
                        .during = send_signal(signal, 0, died_mid_run.size()),
                        .ended_by = signal};
    };

    // Answers all but the last query: one time-out, at the very end.
    auto last_pass_silent = [](int descriptor) {
        return opened(path_of(0)) + replies(0, query_count - 2, plain_sim::reply) +
               read_err(descriptor) + res(plain_sim::reply(query_count - 2));
    };
    // With a standard stream closed the program fills it before any port is
    // opened, so the port is 3. Under valgrind too: there valgrind's log file
    // takes the closed stream's number before the program starts.
    const int after_a_closed_stream = 3;
    auto last_reply_missing = [] {
        return device({"--silent-after", std::to_string(query_count - 1)}, identified_and_driven);
    };

    return {
        {.name = "no_device_at_any_path_fails_with_status_1",
         .ports = {absent(), absent(), absent(), absent()},
         .out = "",
         .err = error_opening(path_of(0)) + error_opening(path_of(1)) + error_opening(path_of(2)) +
                error_opening(path_of(3)) + open_failed,
         .status = 1},
        {.name = "first_path_absent_second_used_later_ones_never_touched",
         .ports = {absent(), device({}, identified_and_driven), bystander(), bystander()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        {.name = "two_good_devices_only_the_first_is_used",
         .ports = {device({}, identified_and_driven), bystander(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
        {.name = "only_the_last_candidate_answers",
         .ports = {absent(), absent(), absent(), device({}, identified_and_driven)},
         .out = opened(path_of(3)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + error_opening(path_of(1)) + error_opening(path_of(2)) +
                found(version)},
        {.name = "lower_case_d_is_rejected_with_its_response",
         .ports = {device({"--id-byte", "d", "--version", ""}, requests::identification),
                   device({}, identified_and_driven), absent(), absent()},
         .out = opened(path_of(0)) + opened(path_of(1)) + plain_sim::whole_run(),
         .err = response('d') + found(version)},
        {.name = "swapped_or_upper_case_prefix_is_rejected_without_a_message",
         .ports = {device({"--version", "uz100"}, requests::identification),
                   device({"--version", "ZU100"}, requests::identification),
                   device({}, identified_and_driven), absent()},
         .out =
             opened(path_of(0)) + opened(path_of(1)) + opened(path_of(2)) + plain_sim::whole_run(),
         .err = found(version)},
        {.name = "silent_port_costs_one_time_out_then_the_next_is_tried",
         .ports = {device({"--silent"}, requests::identification),
                   device({}, identified_and_driven), absent(), absent()},
         .out = opened(path_of(0)) + failed_read() + opened(path_of(1)) + plain_sim::whole_run(),
         .err = response('\0') + found(version),
         .waits = time_out},
        {.name = "d_then_silence_is_rejected_after_the_version_time_out",
         .ports = {device({"--version", ""}, requests::identification),
                   device({}, identified_and_driven), absent(), absent()},
         .out = opened(path_of(0)) + failed_read() + opened(path_of(1)) + plain_sim::whole_run(),
         .err = found(version),
         .waits = time_out},
        {.name = "stale_bytes_are_never_taken_for_an_answer",
         .ports = {device({"--stale", "Dzu999xyz"}, identified_and_driven), absent(), absent(),
                   absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
        {.name = "d_then_only_zu_after_a_pause_is_accepted_after_a_short_read",
         .ports = {device({"--version", "zu", "--version-delay", "500"}, identified_and_driven),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + failed_read() + plain_sim::whole_run(),
         .err = found("zu"),
         .waits = 0.5},
        {.name = "slow_version_text_within_the_time_out_is_accepted",
         .ports = {device({"--version-delay", "2000"}, identified_and_driven), absent(), absent(),
                   absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version),
         .waits = 2.0},
        {.name = "every_reply_byte_0_to_255_is_printed_raw",
         .ports = {device({"--reply", "counter"}, identified_and_driven), absent(), absent(),
                   absent()},
         .out = opened(path_of(0)) +
                replies(0, query_count - 1, [](int pass) { return static_cast<char>(pass); }),
         .err = found(version)},
        {.name = "device_silent_for_the_last_two_passes_repeats_the_last_reply",
         .ports = {device({"--silent-after", std::to_string(query_count - 2)},
                          identified_and_driven),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + replies(0, query_count - 3, plain_sim::reply) + failed_read() +
                res(plain_sim::reply(query_count - 3)) + failed_read() +
                res(plain_sim::reply(query_count - 3)),
         .err = found(version),
         .waits = 2 * time_out},
        // The device leaves the last query unanswered: its reply would come
        // after the restore, and the restored echo would send it back.
        {.name = "one_extra_identification_byte_shifts_every_reply_by_one_pass",
         .ports = {one_ahead, absent(), absent(), absent()},
         .out = opened(path_of(0)) + res('X') +
                replies(1, query_count - 1, [](int pass) { return plain_sim::reply(pass - 1); }),
         .err = found(version)},
        {.name = "bytes_still_waiting_at_the_end_are_discarded_by_the_restore",
         .ports = {all_ahead, absent(), absent(), absent()},
         .out = opened(path_of(0)) +
                replies(0, query_count - 1,
                        [&](int pass) { return spare[static_cast<size_t>(pass)]; }),
         .err = found(version)},
        {.name = "regular_file_at_a_candidate_path_is_left_unchanged",
         .ports = {regular_file(), device({}, identified_and_driven), absent(), absent()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        {.name = "device_unplugged_mid_run_ends_promptly",
         .ports = {unplugged, absent(), absent(), absent()},
         .out =
             opened(path_of(0)) + replies(0, unplugged_after - 1, plain_sim::reply) + after_unplug,
         .err = found(version)},
        {.name = "no_port_identifies_itself_fails_with_status_1",
         .ports = {device({"--id-byte", "d", "--version", ""}, requests::identification),
                   regular_file(), device({"--version", "uz100"}, requests::identification),
                   device({"--version", ""}, requests::identification)},
         .out = opened(path_of(0)) + opened(path_of(2)) + opened(path_of(3)) + failed_read(),
         .err = response('d') + error_opening(path_of(1)) + open_failed,
         .status = 1,
         .waits = time_out},
        {.name = "arguments_are_ignored",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version),
         .args = {"--help", "-v", "/dev/ttyACM1", ""}},

        // ---- interrupted: the port gets its former settings back first ----
        interrupted_while_dead("sigint_while_the_device_is_dead_restores_the_port", SIGINT),
        interrupted_while_dead("sigterm_while_the_device_is_dead_restores_the_port", SIGTERM),
        interrupted_while_dead("sighup_while_the_device_is_dead_restores_the_port", SIGHUP),
        {.name = "sigint_during_the_probe_of_a_silent_port_restores_it",
         .ports = {device({"--silent"}, requests::identification), bystander(), absent(), absent()},
         .out = opened(path_of(0)),
         .err = "",
         .during = send_signal(SIGINT, 0, requests::identification.size()),
         .ended_by = SIGINT},
        // As a shell starts a script's background job.
        {.name = "sigint_ignored_at_the_start_stays_ignored",
         .ports = {last_reply_missing(), absent(), absent(), absent()},
         .out = last_pass_silent(port_descriptor()),
         .err = found(version),
         .waits = time_out,
         .ignored = {SIGINT, SIGQUIT},
         .during = send_signal(SIGINT, 0, identified_and_driven.size())},
        // The next line, after the time-out, is the write that finds no reader.
        {.name = "reader_of_the_output_gone_mid_run_sigpipe_restores_the_port",
         .ports = {dead_device(), absent(), absent(), absent()},
         .out = lines_before_death,
         .err = found(version),
         .waits = time_out,
         .during = {.what = during_run::act::stop_reading_output,
                    .candidate = 0,
                    .received = died_mid_run.size()},
         .ended_by = SIGPIPE},
        // "Opened Device" is the first write to standard output, before the set-up.
        {.name = "no_output_reader_from_the_start_the_port_is_never_changed",
         .ports = {absent(), bystander(), absent(), absent()},
         .out = "",
         .err = error_opening(path_of(0)),
         .start = streams::output_unread,
         .ended_by = SIGPIPE},
        {.name = "sigpipe_ignored_the_run_goes_on_without_its_output",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = "",
         .err = found(version),
         .start = streams::output_unread,
         .ignored = {SIGPIPE}},

        // ---- closed standard streams never become the device ----
        {.name = "stdin_closed_the_port_is_descriptor_3",
         .ports = {last_reply_missing(), absent(), absent(), absent()},
         .out = last_pass_silent(after_a_closed_stream),
         .err = found(version),
         .waits = time_out,
         .start = streams::stdin_closed},
        {.name = "stdout_closed_its_lines_go_nowhere",
         .ports = {last_reply_missing(), absent(), absent(), absent()},
         .out = "",
         .err = found(version),
         .waits = time_out,
         .start = streams::stdout_closed},
        {.name = "stderr_closed_its_lines_go_nowhere",
         .ports = {last_reply_missing(), absent(), absent(), absent()},
         .out = last_pass_silent(after_a_closed_stream),
         .err = "",
         .waits = time_out,
         .start = streams::stderr_closed},

        // ---- every line leaves as soon as it is complete ----
        {.name = "both_streams_into_one_file_stand_in_the_order_they_happened",
         .ports = {device({"--id-byte", "d", "--version", ""}, requests::identification), absent(),
                   device({}, identified_and_driven), absent()},
         .out = opened(path_of(0)) + response('d') + error_opening(path_of(1)) +
                opened(path_of(2)) + found(version) + plain_sim::whole_run(),
         .err = "",
         .start = streams::one_file},
        // The next candidate is opened only after the time-out: a line held
        // back in a buffer would come with it or later.
        {.name = "pipe_reader_sees_opened_device_before_the_time_out",
         .ports = {device({"--silent"}, requests::identification),
                   device({}, identified_and_driven), absent(), absent()},
         .out = opened(path_of(0)) + failed_read() + opened(path_of(1)) + plain_sim::whole_run(),
         .err = response('\0') + found(version),
         .waits = time_out,
         .during = {.what = during_run::act::read_first_line, .candidate = 1}},
    };
}

// gtest names a row by its name, not by its bytes.
void PrintTo(const e2e_case &row, std::ostream *out)
{
    *out << row.name;
}

// ---- the harness ----

class zuvo_run : public ::testing::TestWithParam<e2e_case>
{
  protected:
    void SetUp() override
    {
        std::string cannot = namespaces_missing();
        if (cannot.empty() && under_valgrind && std::string(ZUVO_VALGRIND).empty())
            cannot = "valgrind was not found when the build was configured";
        if (!cannot.empty())
            SKIP_OR_FAIL_TIER("e2e", cannot);
        ASSERT_FALSE(folder_.path.empty());
        scratch_ = folder_.path;
    }

    temporary_folder folder_{"zuvo-e2e"};
    std::string scratch_;
};

void act_during_run(const e2e_case &row,
                    const std::array<std::unique_ptr<sim_device>, candidate_count> &sims,
                    running_program &program, std::string &out_before, double &signalled)
{
    const during_run &during = row.during;
    if (during.what == during_run::act::nothing)
        return;
    if (during.what == during_run::act::read_first_line) {
        std::string line = read_line(program.out, 30);
        ASSERT_FALSE(line.empty()) << "no first line on standard output";
        out_before = line + "\n";
        // Only now may the next candidate be opened: it has seen nothing yet.
        const sim_device &next = *sims.at(static_cast<size_t>(during.candidate));
        EXPECT_EQ(next.received(), "") << "the first line came only after the time-out";
        EXPECT_TRUE(next.settings_seen().empty()) << "the first line came only after the time-out";
        return;
    }
    const sim_device &sim = *sims.at(static_cast<size_t>(during.candidate));
    sim.wait_for(during.received, 1, 30);
    EXPECT_EQ(sim.received().size(), during.received) << "the run never got that far";
    if (during.what == during_run::act::send_signal) {
        signalled = steady_seconds();
        ASSERT_EQ(kill(program.pid, during.signal), 0);
        return;
    }
    out_before = waiting_bytes(program.out);
    close(program.out);
    program.out = -1;
}

TEST_P(zuvo_run, exact)
{
    const e2e_case &row = GetParam();
    const std::string file_path = scratch_ + "/left-over";
    const std::string valgrind_log = scratch_ + "/valgrind.log";

    std::array<std::unique_ptr<sim_device>, candidate_count> sims;
    std::array<struct termios, candidate_count> former{};
    std::vector<device_at> devices;
    struct stat file_before = {};
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        std::string name = path_of(i).substr(std::strlen("/dev/"));
        if (port.what == at_path::device) {
            auto &sim = sims[static_cast<size_t>(i)];
            sim = std::make_unique<sim_device>(port.sim_args);
            former[static_cast<size_t>(i)] = sim->put_former_settings(former_settings_of(i));
            devices.push_back({name, sim->slave_path()});
        } else if (port.what == at_path::file) {
            std::ofstream(file_path, std::ios::binary) << left_over_bytes;
            ASSERT_EQ(stat(file_path.c_str(), &file_before), 0);
            devices.push_back({name, file_path});
        }
    }

    std::vector<std::string> command;
    if (under_valgrind)
        command = {ZUVO_VALGRIND, "--error-exitcode=99", "--leak-check=full", "--vgdb=no",
                   "--log-file=" + valgrind_log};
    command.push_back(ZUVO_TEST_PROGRAM);
    command.insert(command.end(), row.args.begin(), row.args.end());
    const double late_by = under_valgrind ? late_under_valgrind : late;
    const std::string run_log = scratch_ + "/run.log";
    running_program program = start_with_devices(devices, command, start_of(row, run_log));
    std::string out_before; // what standard output held when the test acted
    double signalled = 0;
    act_during_run(row, sims, program, out_before, signalled);
    program_result run = finish_program(program, row.waits + late_by + 30);
    run.out = out_before + run.out;
    if (row.start == streams::one_file)
        run.out = whole_file(run_log).value_or("");

    // The devices log the last bytes and the restore within their poll period.
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        if (port.what == at_path::device)
            sims[static_cast<size_t>(i)]->wait_for(
                port.received.size() - port.flushable,
                expected_settings(port, settings_fields(former[static_cast<size_t>(i)])).size(),
                3.0);
    }

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, row.ended_by);
    EXPECT_EQ(run.status, row.ended_by != 0 ? -1 : row.status);
    if (signalled != 0 && row.ended_by != 0) {
        // Well before the read's own time-out would have ended the wait.
        double after_signal = program.started + run.seconds - signalled;
        EXPECT_LE(after_signal, under_valgrind ? 2.0 : 1.0) << "seconds from the signal to the end";
    }
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_GE(run.seconds, row.waits - early);
    EXPECT_LE(run.seconds, row.waits + late_by);

    for (int i = 0; i < candidate_count; ++i) {
        SCOPED_TRACE(path_of(i));
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        if (port.what == at_path::file) {
            struct stat file_after = {};
            EXPECT_EQ(whole_file(file_path).value_or(""), left_over_bytes);
            ASSERT_EQ(stat(file_path.c_str(), &file_after), 0);
            EXPECT_EQ(file_after.st_mtim.tv_sec, file_before.st_mtim.tv_sec);
            EXPECT_EQ(file_after.st_mtim.tv_nsec, file_before.st_mtim.tv_nsec);
        }
        if (port.what != at_path::device)
            continue;
        sim_device &sim = *sims[static_cast<size_t>(i)];
        const struct termios &had = former[static_cast<size_t>(i)];
        // What came is the plan in order; only a flushable tail may be missing.
        std::string received = sim.received();
        size_t least = port.received.size() - port.flushable;
        EXPECT_GE(received.size(), least);
        EXPECT_EQ(received, port.received.substr(0, std::max(received.size(), least)));
        EXPECT_EQ(sim.settings_seen(), expected_settings(port, settings_fields(had)));
        // A hung-up port has no settings to read and no input left.
        if (port.fate != port_fate::unplugged) {
            struct termios now;
            ASSERT_TRUE(sim.settings_now(now));
            EXPECT_EQ(termios_text(now), termios_text(had)) << "the port's former settings";
            EXPECT_EQ(sim.waiting_input(), 0) << "bytes left in the port's input";
        }
        EXPECT_EQ(sim.stop(), 0) << "zuvo-sim's exit status";
    }

    if (under_valgrind) {
        std::string log = whole_file(valgrind_log).value_or("");
        EXPECT_NE(log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(row, zuvo_run, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<e2e_case> &info) {
                             return info.param.name;
                         });

// No run may leave a device name behind in the host's /dev.
class host_dev_watch : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        before_ = host_device_names();
        std::sort(before_.begin(), before_.end());
    }

    void TearDown() override
    {
        std::vector<std::string> after = host_device_names();
        std::sort(after.begin(), after.end());
        std::vector<std::string> new_names;
        std::set_difference(after.begin(), after.end(), before_.begin(), before_.end(),
                            std::back_inserter(new_names));
        EXPECT_TRUE(new_names.empty())
            << "new in the host's /dev: " << ::testing::PrintToString(new_names);
    }

  private:
    std::vector<std::string> before_;
};

} // namespace

int main(int argc, char **argv)
{
    // Looked at first: the table's expected lines depend on it, and gtest
    // builds the table while it reads its own flags.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--valgrind")
            under_valgrind = true;
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--valgrind") {
            std::fprintf(stderr, "zuvo_e2e_tests: unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    ::testing::AddGlobalTestEnvironment(new host_dev_watch);
    return RUN_ALL_TESTS();
}
