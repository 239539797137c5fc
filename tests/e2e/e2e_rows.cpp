#include "tests/e2e/e2e_rows.h"

#include "device/protocol.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/program_run.h"

#include <csignal>
#include <cstring>
#include <string>
#include <termios.h>
#include <vector>

bool under_valgrind = false;

// The program inherits only the three standard streams and closes every
// port it rejects, so each port it opens is descriptor 3; under valgrind 4,
// since valgrind keeps its --log-file open at 3 in the program's table.
int port_descriptor()
{
    return under_valgrind ? 4 : 3;
}

// ---- what the program prints and sends (the oracle: tests/support/oracle.h) ----

std::string path_of(int candidate)
{
    return candidate_paths[static_cast<size_t>(candidate)];
}

namespace
{

// The line for a failed read on the port a run uses.
std::string failed_read()
{
    return printed::read_err(port_descriptor());
}

const std::string identified_and_driven = requests::identification + requests::queries(query_count);

} // namespace

// ---- the settings ----

namespace
{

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

} // namespace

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

namespace
{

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

// A good device that another program holds: the program must leave it alone.
port_plan held_by_another(held_by how)
{
    return {.what = at_path::device, .held = how};
}

// A good device whose lock file was left by a process that has ended.
port_plan stale_locked(port_plan port)
{
    port.stale_lock = true;
    return port;
}

port_plan pty_master()
{
    return {.what = at_path::pty_master};
}

// A port whose driver has a serial record, the record double's: sets, where
// given, are every change the run must make to it, in order.
port_plan recorded(port_plan port, serial_record_plan record,
                   std::optional<std::vector<std::string>> sets)
{
    port.record = std::move(record);
    port.record_sets = std::move(sets);
    return port;
}

// A port whose record calls for the run's one change: the low-latency flag,
// every other field and flag kept; then the record as it was found.
port_plan flagged_for_the_run(port_plan port)
{
    const struct serial_struct found = distinctive_record(0);
    return recorded(std::move(port), {.start = found},
                    std::vector<std::string>{"set " + record_line(with_flag(found)),
                                             "set " + record_line(found)});
}

} // namespace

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

namespace
{

// Enough bytes after the version text to answer every query and leave some
// waiting when the run ends; letters only, so no escape is made of them.
std::string spare_bytes()
{
    std::string bytes;
    for (int i = 0; i < query_count + 8; ++i)
        bytes += static_cast<char>('a' + i % 26);
    return bytes;
}

} // namespace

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
    case streams::output_file:
        how.stdout_file = output_file;
        break;
    case streams::output_full:
        how.stdout_file = "/dev/full";
        break;
    case streams::output_stuck:
        how.output_stuck = true;
        break;
    }
    how.file_size_limit = row.file_size_limit;
    return how;
}

namespace
{

during_run signal_once_claimed(int signal, int candidate)
{
    return {.what = during_run::act::signal_once_claimed, .candidate = candidate, .signal = signal};
}

during_run send_signal(int signal, int candidate, size_t received)
{
    return {.what = during_run::act::send_signal,
            .candidate = candidate,
            .received = received,
            .signal = signal};
}

} // namespace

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

    // A run ended while its first line waits on a reader that stalled, once
    // it has claimed the port: the device has seen nothing of it.
    auto stuck_on_opened_device = [&](const std::string &name, int signal) {
        return e2e_case{.name = name,
                        .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
                        .out = "",
                        .err = "",
                        .start = streams::output_stuck,
                        .during = signal_once_claimed(signal, 0),
                        .ended_by = signal,
                        .again_out = opened(path_of(0)) + plain_sim::whole_run(),
                        .again_err = found(version)};
    };

    const std::vector<std::string> no_change = {};
    // The same, on a port with a serial record: it is back as it was found.
    auto record_back_while_dead = [&](const std::string &name, int signal) {
        e2e_case row = interrupted_while_dead(name, signal);
        row.ports[0] = flagged_for_the_run(row.ports[0]);
        return row;
    };
    // An ending signal the double sends itself, at the Nth change of the
    // record: "N after SIG", "N before SIG".
    auto signal_at_set = [](const std::string &when, int signal) {
        return serial_record_plan{.start = distinctive_record(0),
                                  .signal = when + " " + std::to_string(signal)};
    };

    // Answers all but the last query: one time-out, at the very end.
    auto last_pass_silent = [](int descriptor) {
        return opened(path_of(0)) +
               report(descriptor, passes_where(plain_sim::reply, silent_from(query_count - 1)));
    };
    // With a standard stream closed the program fills it before any port is
    // opened, so the port is 3. Under valgrind too: there valgrind's log file
    // takes the closed stream's number before the program starts.
    const int after_a_closed_stream = 3;
    auto last_reply_missing = [] {
        return device({"--silent-after", std::to_string(query_count - 1)}, identified_and_driven);
    };

    // Silent for the last two passes: six seconds in which something else
    // can happen to the port, and a second wait that begins after it did.
    auto last_two_replies_missing = [] {
        return device({"--silent-after", std::to_string(query_count - 2)}, identified_and_driven);
    };
    const std::string last_two_passes_silent =
        opened(path_of(0)) +
        report(port_descriptor(), passes_where(plain_sim::reply, silent_from(query_count - 2)));
    // The moment the first of those two waits has begun.
    const size_t first_silent_request = identified_and_driven.size() - 1;

    // A log file that may not grow past limit bytes: the line that crosses
    // it is written up to the limit, and its rest is refused. The queries
    // made by then are those whose lines began within the limit.
    const std::string whole_output = opened(path_of(0)) + plain_sim::whole_run();
    const size_t log_limit = 1000;
    auto queries_within = [&](size_t limit) {
        size_t written = opened(path_of(0)).size();
        int passes = 0;
        while (written <= limit && passes < query_count)
            written += res(plain_sim::reply(passes++)).size();
        return passes;
    };
    const std::string driven_to_the_limit =
        requests::identification + requests::queries(queries_within(log_limit));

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
        // The version read waits for the rest of its text until 3.0 s after the D.
        {.name = "d_then_only_zu_after_a_pause_is_accepted_after_the_time_out",
         .ports = {device({"--version", "zu", "--version-delay", "500"}, identified_and_driven),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + failed_read() + plain_sim::whole_run(),
         .err = found("zu"),
         .waits = time_out},
        // As a USB adapter hands on each byte as it comes off a 38400 baud line.
        {.name = "answers_a_byte_at_a_time_at_the_lines_pace_make_a_whole_run",
         .ports = {device({"--byte-gap", "286"}, identified_and_driven), absent(), absent(),
                   absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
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
         .ports = {last_two_replies_missing(), absent(), absent(), absent()},
         .out = last_two_passes_silent,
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
         .out = opened(path_of(0)) +
                report(port_descriptor(),
                       passes_where(plain_sim::reply, silent_from(unplugged_after))),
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
        // Not only the ways a person ends a program: a supervisor's timer or
        // its own signals, and a fault in the program itself.
        interrupted_while_dead("sigalrm_while_the_device_is_dead_restores_the_port", SIGALRM),
        interrupted_while_dead("sigusr1_while_the_device_is_dead_restores_the_port", SIGUSR1),
        interrupted_while_dead("sigabrt_while_the_device_is_dead_restores_the_port", SIGABRT),
        interrupted_while_dead("realtime_signal_while_the_device_is_dead_restores_the_port",
                               SIGRTMIN + 1),
        interrupted_while_dead("last_realtime_signal_while_the_device_is_dead_restores_the_port",
                               SIGRTMAX),
        {.name = "sigxfsz_at_the_log_files_size_limit_restores_the_port",
         .ports = {device({}, driven_to_the_limit), absent(), absent(), absent()},
         .out = whole_output.substr(0, log_limit),
         .err = found(version),
         .start = streams::output_file,
         .ended_by = SIGXFSZ,
         .file_size_limit = static_cast<long>(log_limit)},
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
        // Ended between the claim and the set-up: the claim is given back all
        // the same, so the next run finds the device.
        {.name = "killed_by_sigpipe_on_opened_device_the_next_run_finds_the_device",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = "",
         .err = "",
         .start = streams::output_unread,
         .ended_by = SIGPIPE,
         .again_out = opened(path_of(0)) + plain_sim::whole_run(),
         .again_err = found(version)},
        stuck_on_opened_device("sigterm_while_opened_device_waits_the_next_run_finds_the_device",
                               SIGTERM),
        stuck_on_opened_device("sigint_while_opened_device_waits_the_next_run_finds_the_device",
                               SIGINT),
        // The flag comes with the claim, before the first line: a signal
        // while that line waits gives it back with the rest of the claim.
        [&] {
            e2e_case row = stuck_on_opened_device(
                "sigterm_while_opened_device_waits_gives_the_serial_record_back", SIGTERM);
            row.ports[0] = flagged_for_the_run(row.ports[0]);
            return row;
        }(),
        {.name = "sigpipe_ignored_the_run_goes_on_and_fails_for_its_lost_output",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = "",
         .err = found(version) + printed::report_lost("Broken pipe"),
         .status = 1,
         .start = streams::output_unread,
         .ignored = {SIGPIPE}},

        // ---- the serial record: the driver's low-latency flag, for the run only ----
        {.name = "serial_record_gets_the_low_latency_flag_alone_and_comes_back_field_for_field",
         .ports = {flagged_for_the_run(device({}, identified_and_driven)), absent(), absent(),
                   absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
        {.name = "serial_record_whose_flag_is_already_set_is_left_alone",
         .ports = {recorded(device({}, identified_and_driven),
                            {.start = with_flag(distinctive_record(0))}, no_change),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
        {.name = "serial_record_that_cannot_be_read_is_never_changed",
         .ports = {recorded(device({}, identified_and_driven),
                            {.start = distinctive_record(0), .refuse_get = true}, no_change),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
        {.name = "serial_record_that_refuses_the_flag_is_never_given_back",
         .ports = {recorded(device({}, identified_and_driven),
                            {.start = distinctive_record(0), .refuse_set = true},
                            std::vector<std::string>{
                                "set refused " + record_line(with_flag(distinctive_record(0)))}),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
        // The next port is opened at the descriptor number the rejected one
        // had, and its own record calls for no change.
        {.name = "rejected_candidates_serial_record_never_reaches_a_next_port_without_one",
         .ports = {flagged_for_the_run(
                       device({"--id-byte", "d", "--version", ""}, requests::identification)),
                   recorded(device({}, identified_and_driven),
                            {.start = distinctive_record(1), .refuse_get = true}, no_change),
                   absent(), absent()},
         .out = opened(path_of(0)) + opened(path_of(1)) + plain_sim::whole_run(),
         .err = response('d') + found(version)},
        {.name = "rejected_candidates_serial_record_never_reaches_a_next_port_whose_flag_is_set",
         .ports = {flagged_for_the_run(device({"--version", "uz100"}, requests::identification)),
                   recorded(device({}, identified_and_driven),
                            {.start = with_flag(distinctive_record(1))}, no_change),
                   absent(), absent()},
         .out = opened(path_of(0)) + opened(path_of(1)) + plain_sim::whole_run(),
         .err = found(version)},
        // Every ending signal gives the record back.
        record_back_while_dead("sighup_gives_the_serial_record_back", SIGHUP),
        record_back_while_dead("sigint_gives_the_serial_record_back", SIGINT),
        record_back_while_dead("sigquit_gives_the_serial_record_back", SIGQUIT),
        record_back_while_dead("sigpipe_gives_the_serial_record_back", SIGPIPE),
        record_back_while_dead("sigterm_gives_the_serial_record_back", SIGTERM),
        record_back_while_dead("sigalrm_gives_the_serial_record_back", SIGALRM),
        record_back_while_dead("sigusr1_gives_the_serial_record_back", SIGUSR1),
        record_back_while_dead("sigusr2_gives_the_serial_record_back", SIGUSR2),
        record_back_while_dead("sigvtalrm_gives_the_serial_record_back", SIGVTALRM),
        record_back_while_dead("sigprof_gives_the_serial_record_back", SIGPROF),
        record_back_while_dead("sigio_gives_the_serial_record_back", SIGIO),
        record_back_while_dead("sigpwr_gives_the_serial_record_back", SIGPWR),
        record_back_while_dead("sigstkflt_gives_the_serial_record_back", SIGSTKFLT),
        record_back_while_dead("sigxcpu_gives_the_serial_record_back", SIGXCPU),
        record_back_while_dead("sigxfsz_gives_the_serial_record_back", SIGXFSZ),
        record_back_while_dead("sigabrt_gives_the_serial_record_back", SIGABRT),
        record_back_while_dead("sigsegv_gives_the_serial_record_back", SIGSEGV),
        record_back_while_dead("sigbus_gives_the_serial_record_back", SIGBUS),
        record_back_while_dead("sigfpe_gives_the_serial_record_back", SIGFPE),
        record_back_while_dead("sigill_gives_the_serial_record_back", SIGILL),
        record_back_while_dead("sigtrap_gives_the_serial_record_back", SIGTRAP),
        record_back_while_dead("sigsys_gives_the_serial_record_back", SIGSYS),
        record_back_while_dead("realtime_signal_gives_the_serial_record_back", SIGRTMIN + 1),
        record_back_while_dead("last_realtime_signal_gives_the_serial_record_back", SIGRTMAX),
        // Right as the flag is set, the last step of the hold: nothing is
        // printed yet, and the port has seen nothing of the run but that.
        {.name = "signal_right_after_the_low_latency_flag_is_set_gives_the_record_back",
         .ports = {recorded({.what = at_path::device}, signal_at_set("1 after", SIGTERM),
                            std::nullopt),
                   bystander(), absent(), absent()},
         .out = "",
         .err = "",
         .ended_by = SIGTERM},
        // A second ending signal while the handler of the first gives the port
        // back, sent from inside the record's give-back (after exclusive
        // mode's mark is taken, before the mode is lifted), waits until the
        // give-back is whole. The first one, raised again with the lower
        // number, ends the run.
        [&] {
            e2e_case row = interrupted_while_dead(
                "second_signal_during_the_handlers_give_back_waits_for_it", SIGINT);
            row.ports[0] = recorded(row.ports[0], signal_at_set("2 before", SIGTERM), std::nullopt);
            return row;
        }(),
        // At each moment of the give-back that follows the record's: the
        // rest of the port is given back all the same, exclusive mode and
        // lock file included, at the end of a run and for a rejected port.
        {.name = "signal_as_the_record_goes_back_at_the_end_still_gives_the_whole_port_back",
         .ports = {recorded(device({}, identified_and_driven), signal_at_set("2 before", SIGTERM),
                            std::nullopt),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version),
         .ended_by = SIGTERM},
        {.name = "signal_once_the_record_is_back_at_the_end_still_gives_the_whole_port_back",
         .ports = {recorded(device({}, identified_and_driven), signal_at_set("2 after", SIGTERM),
                            std::nullopt),
                   absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version),
         .ended_by = SIGTERM},
        {.name = "signal_as_a_rejected_ports_record_goes_back_still_gives_the_whole_port_back",
         .ports = {recorded(device({"--id-byte", "d", "--version", ""}, requests::identification),
                            signal_at_set("2 before", SIGINT), std::nullopt),
                   bystander(), absent(), absent()},
         .out = opened(path_of(0)),
         .err = response('d'),
         .ended_by = SIGINT},
        {.name = "signal_once_a_rejected_ports_record_is_back_still_gives_the_whole_port_back",
         .ports = {recorded(device({"--id-byte", "d", "--version", ""}, requests::identification),
                            signal_at_set("2 after", SIGQUIT), std::nullopt),
                   bystander(), absent(), absent()},
         .out = opened(path_of(0)),
         .err = response('d'),
         .ended_by = SIGQUIT},

        // ---- a report that cannot be kept fails the run, which goes on to its end ----
        {.name = "output_on_a_full_disk_the_run_ends_whole_and_fails",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = "",
         .err = found(version) + printed::report_lost("No space left on device"),
         .status = 1,
         .start = streams::output_full},
        {.name = "log_file_at_its_size_limit_mid_run_the_run_ends_whole_and_fails",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = whole_output.substr(0, log_limit),
         .err = found(version) + printed::report_lost("File too large"),
         .status = 1,
         .start = streams::output_file,
         .ignored = {SIGXFSZ},
         .file_size_limit = static_cast<long>(log_limit)},

        // ---- a port another program holds is left to it ----
        {.name = "port_locked_by_another_program_is_refused_untouched_and_the_next_used",
         .ports = {held_by_another(held_by::locked), device({}, identified_and_driven), absent(),
                   absent()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        {.name = "port_in_exclusive_mode_is_refused_untouched_and_the_next_used",
         .ports = {held_by_another(held_by::exclusive), absent(), device({}, identified_and_driven),
                   absent()},
         .out = opened(path_of(2)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + error_opening(path_of(1)) + found(version)},
        {.name =
             "port_held_by_a_lock_file_of_a_live_process_is_refused_untouched_and_the_next_used",
         .ports = {held_by_another(held_by::lock_file), device({}, identified_and_driven), absent(),
                   absent()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        // Nothing but a regular file is anybody's lock: whatever else stands
        // there is looked at without waiting and holds the port.
        {.name = "fifo_at_a_lock_files_name_is_refused_within_bounds_and_the_next_used",
         .ports = {held_by_another(held_by::fifo_at_lock_name), device({}, identified_and_driven),
                   absent(), absent()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        // A link is nobody's lock either, wherever it leads: never followed
        // to a stale lock and replaced, never read as no lock at all.
        {.name = "link_at_a_lock_files_name_to_a_stale_lock_is_refused_and_the_next_used",
         .ports = {held_by_another(held_by::link_to_stale_lock), device({}, identified_and_driven),
                   absent(), absent()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        {.name = "dangling_link_at_a_lock_files_name_is_refused_and_the_next_used",
         .ports = {held_by_another(held_by::dangling_link), device({}, identified_and_driven),
                   absent(), absent()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        {.name = "stale_lock_file_of_a_process_gone_does_not_hold_the_port",
         .ports = {stale_locked(device({}, identified_and_driven)), absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = found(version)},
        // Looked at while the run waits out its last reply.
        {.name = "own_lock_file_names_the_run_while_it_holds_the_port",
         .ports = {last_reply_missing(), absent(), absent(), absent()},
         .out = last_pass_silent(port_descriptor()),
         .err = found(version),
         .waits = time_out,
         .during = {.what = during_run::act::lock_names_the_run,
                    .candidate = 0,
                    .received = identified_and_driven.size()}},
        // Taken over while the run waits out its last reply, as by a program
        // that judged it stale: a lock that no longer names the run is not its
        // to remove.
        {.name = "lock_file_another_program_put_in_place_of_the_runs_is_never_removed",
         .ports = {last_reply_missing(), absent(), absent(), absent()},
         .out = last_pass_silent(port_descriptor()),
         .err = found(version),
         .waits = time_out,
         .during = {.what = during_run::act::replace_lock,
                    .candidate = 0,
                    .received = identified_and_driven.size()}},
        // Another device at the same name in a namespace of its own: neither
        // flock nor exclusive mode can stop the second run, the lock alone does.
        {.name = "second_run_at_another_device_of_the_same_name_is_refused_by_the_lock_alone",
         .ports = {last_two_replies_missing(), absent(), absent(), absent()},
         .out = last_two_passes_silent,
         .err = found(version),
         .waits = 2 * time_out,
         .during = {.what = during_run::act::start_another_run_elsewhere,
                    .candidate = 0,
                    .received = first_silent_request},
         .other_err = error_opening(path_of(0)) + error_opening(path_of(1)) +
                      error_opening(path_of(2)) + error_opening(path_of(3)) + open_failed},
        // The second starts while the first waits for a reply that never comes.
        {.name = "second_zuvo_test_on_the_same_port_finds_it_taken_and_sends_nothing",
         .ports = {last_two_replies_missing(), absent(), absent(), absent()},
         .out = last_two_passes_silent,
         .err = found(version),
         .waits = 2 * time_out,
         .during = {.what = during_run::act::start_another_run,
                    .candidate = 0,
                    .received = first_silent_request},
         .other_err = error_opening(path_of(0)) + error_opening(path_of(1)) +
                      error_opening(path_of(2)) + error_opening(path_of(3)) + open_failed},

        // ---- no wait outlasts its bound, whatever the port's settings ----
        // A pseudo-terminal's master ignores VMIN and VTIME.
        {.name = "pty_master_at_a_candidate_path_is_given_up_after_the_time_out",
         .ports = {pty_master(), device({}, identified_and_driven), absent(), absent()},
         .out = opened(path_of(0)) + failed_read() + opened(path_of(1)) + plain_sim::whole_run(),
         .err = response('\0') + found(version),
         .waits = time_out},
        {.name = "vmin_1_put_on_the_port_mid_run_still_ends_each_wait_in_time",
         .ports = {last_two_replies_missing(), absent(), absent(), absent()},
         .out = last_two_passes_silent,
         .err = found(version),
         .waits = 2 * time_out,
         .during = {.what = during_run::act::put_vmin_one,
                    .candidate = 0,
                    .received = first_silent_request}},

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
        // Where there is no /dev/null the stream is still held, never left to
        // the port: the device receives the requests and nothing else.
        {.name = "no_dev_null_stdin_closed_the_port_is_still_descriptor_3",
         .ports = {last_reply_missing(), absent(), absent(), absent()},
         .out = last_pass_silent(after_a_closed_stream),
         .err = found(version),
         .waits = time_out,
         .start = streams::stdin_closed,
         .without_null = true},
        {.name = "no_dev_null_stdout_closed_its_lines_never_reach_the_device",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = "",
         .err = found(version),
         .start = streams::stdout_closed,
         .without_null = true},
        {.name = "no_dev_null_stderr_closed_its_lines_never_reach_the_device",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = opened(path_of(0)) + plain_sim::whole_run(),
         .err = "",
         .start = streams::stderr_closed,
         .without_null = true},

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
