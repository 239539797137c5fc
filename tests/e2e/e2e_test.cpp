// The real zuvo-test against simulated devices at the four device paths.
// Each row of the table is one whole run in a private mount namespace whose
// /dev holds only the row's devices and null; it checks the exact bytes of both
// streams, the exit status, every byte each device received, the settings
// each port had during the run and after it (its settings, its exclusive
// mode, its lock file), and the run's duration. Some
// rows start the program as people do (a stream closed, both streams into one
// file, a signal ignored, a full disk, no /dev/null) or act on it mid-run (a
// signal, the reader of its output gone, another program on its port) and
// check the same.
//
// With --valgrind the same rows run the program under valgrind's memcheck.
#include "device/protocol.h"
#include "sim/trace.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/lock_files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/program_run.h"
#include "tests/support/row_name.h"
#include "tests/support/sim_device.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/through_emulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
constexpr double time_out = read_time_out;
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

enum class at_path {
    nothing,
    device,
    file,
    pty_master, // a new pseudo-terminal's master side at each open, as /dev/ptmx
};

// Where a port's master opens: the devpts instance's own ptmx, which works
// from any path it is bound at, unlike /dev/ptmx.
constexpr char pty_master_source[] = "/dev/pts/ptmx";

// Another program that holds the port at a path before the run and keeps it
// until the end, as a terminal program does.
enum class port_hold {
    none,
    locked,    // its own descriptor with flock(LOCK_EX) on the port
    exclusive, // its own descriptor that put the port in exclusive mode (TIOCEXCL)
    lock_file, // a lock file naming a live process (the test's own), as cu or
               // a terminal program leaves while it holds the port
};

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
    port_hold held = port_hold::none;
    bool stale_lock = false; // a lock file of a process that is gone is there
};

// How the program's standard streams are set up when it starts.
enum class streams {
    pipes,        // no input; output and error each on a pipe the test reads
    stdin_closed, // the same, one of the three closed
    stdout_closed,
    stderr_closed,
    one_file,      // output and error into one file, as > run.log 2>&1
    output_unread, // output on a pipe whose reader is gone before the start
    output_file,   // output alone into a file, as > run.log; error on a pipe
    output_full,   // output on /dev/full: a disk with no space left
    output_stuck,  // output on a pipe already full: the first line waits
};

// What the test does while the program runs, once the device at candidate
// has received that many bytes (and so has its working settings).
struct during_run {
    enum class act {
        nothing,
        send_signal,                 // kill(2) with signal
        stop_reading_output,         // take what standard output holds, close the pipe
        read_first_line,             // at once: read standard output's first line as it
                                     // comes; the device at candidate has seen nothing yet
        put_vmin_one,                // another descriptor of the port puts VMIN 1, VTIME 0
                                     // on it, as a terminal program started meanwhile would
        start_another_run,           // a second zuvo-test at the same devices, run to its end
        start_another_run_elsewhere, // a second zuvo-test whose candidate is another
                                     // device of the same name, sharing only the
                                     // lock folder, run to its end
        look_at_lock,                // the lock file of the port at candidate names the run
        signal_once_claimed,         // signal as soon as the port at candidate has a lock file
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
    int ended_by = 0;           // the signal that must end the program; 0: it exits
    long file_size_limit = -1;  // RLIMIT_FSIZE, for the file its output goes to
    bool without_null = false;  // the namespace's /dev has no null at all
    std::string other_err = {}; // act::start_another_run: all the second run prints
    // Once the run has ended, a second zuvo-test at the same devices must
    // find the device again and print these; empty: no second run.
    std::string again_out = {};
    std::string again_err = {};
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

// A good device that another program holds: the program must leave it alone.
port_plan held_by_another(port_hold how)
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
        {.name = "sigpipe_ignored_the_run_goes_on_and_fails_for_its_lost_output",
         .ports = {device({}, identified_and_driven), absent(), absent(), absent()},
         .out = "",
         .err = found(version) + printed::report_lost("Broken pipe"),
         .status = 1,
         .start = streams::output_unread,
         .ignored = {SIGPIPE}},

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
         .ports = {held_by_another(port_hold::locked), device({}, identified_and_driven), absent(),
                   absent()},
         .out = opened(path_of(1)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + found(version)},
        {.name = "port_in_exclusive_mode_is_refused_untouched_and_the_next_used",
         .ports = {held_by_another(port_hold::exclusive), absent(),
                   device({}, identified_and_driven), absent()},
         .out = opened(path_of(2)) + plain_sim::whole_run(),
         .err = error_opening(path_of(0)) + error_opening(path_of(1)) + found(version)},
        {.name =
             "port_held_by_a_lock_file_of_a_live_process_is_refused_untouched_and_the_next_used",
         .ports = {held_by_another(port_hold::lock_file), device({}, identified_and_driven),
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
         .during = {.what = during_run::act::look_at_lock,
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

// The lock file other serial programs look for, for the port at a candidate
// path, in the folder the run's namespace has as /run/lock.
std::string lock_path_for(const std::string &lock_folder, int candidate)
{
    return lock_folder + "/" + lock_name_of(path_of(candidate));
}

// Another program's hold on a port, as the row says.
class port_holder
{
  public:
    port_holder(const std::string &path, port_hold how, std::string lock_path)
        : how_(how), lock_path_(std::move(lock_path))
    {
        if (how == port_hold::none)
            return;
        if (how == port_hold::lock_file) {
            std::ofstream(lock_path_, std::ios::binary) << lock_text_of(getpid());
            return;
        }
        port_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (port_ < 0)
            throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        bool held = how == port_hold::locked ? flock(port_, LOCK_EX | LOCK_NB) == 0
                                             : ioctl(port_, TIOCEXCL) == 0;
        if (!held)
            throw std::runtime_error("cannot hold " + path + ": " + std::strerror(errno));
    }
    ~port_holder()
    {
        if (port_ < 0)
            return;
        if (how_ == port_hold::exclusive)
            (void)ioctl(port_, TIOCNXCL);
        close(port_);
    }
    port_holder(const port_holder &) = delete;
    port_holder &operator=(const port_holder &) = delete;

    // Whether the port is still held as it was: the program's refusal must
    // not have lifted the exclusive mode, nor taken the lock over.
    bool still_held(const std::string &path) const
    {
        if (how_ == port_hold::lock_file)
            return whole_file(lock_path_) == lock_text_of(getpid());
        if (how_ == port_hold::exclusive) {
            int exclusive = 0;
            return ioctl(port_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
        }
        int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        bool refused = flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(other);
        return refused;
    }

    bool holds_by_lock_file() const
    {
        return how_ == port_hold::lock_file;
    }

  private:
    port_hold how_;
    std::string lock_path_;
    int port_ = -1;
};

// Everything a row's run meets: the devices at the paths and what they had
// before, the regular file, the other programs' holds, the lock folder.
struct placed_devices {
    std::array<std::unique_ptr<sim_device>, candidate_count> sims;
    std::array<struct termios, candidate_count> former{};
    std::vector<device_at> at_paths;
    std::string file_path;
    struct stat file_before = {};
    std::array<std::unique_ptr<port_holder>, candidate_count> holders;
    std::string lock_folder;
};

void place_devices(const e2e_case &row, const std::string &scratch, placed_devices &placed)
{
    placed.file_path = scratch + "/left-over";
    placed.lock_folder = scratch + "/locks";
    ASSERT_EQ(mkdir(placed.lock_folder.c_str(), 0755), 0) << std::strerror(errno);
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        std::string name = path_of(i).substr(std::strlen("/dev/"));
        if (port.what == at_path::device) {
            auto &sim = placed.sims[static_cast<size_t>(i)];
            sim = std::make_unique<sim_device>(port.sim_args);
            placed.former[static_cast<size_t>(i)] = sim->put_former_settings(former_settings_of(i));
            placed.at_paths.push_back({name, sim->slave_path()});
            placed.holders[static_cast<size_t>(i)] = std::make_unique<port_holder>(
                sim->slave_path(), port.held, lock_path_for(placed.lock_folder, i));
            if (port.stale_lock)
                std::ofstream(lock_path_for(placed.lock_folder, i), std::ios::binary)
                    << lock_text_of(gone_process());
        } else if (port.what == at_path::file) {
            std::ofstream(placed.file_path, std::ios::binary) << left_over_bytes;
            ASSERT_EQ(stat(placed.file_path.c_str(), &placed.file_before), 0);
            placed.at_paths.push_back({name, placed.file_path});
        } else if (port.what == at_path::pty_master) {
            placed.at_paths.push_back({name, pty_master_source});
        }
    }
}

// The command that starts the program for a row: under valgrind with its
// log at log, and behind a shell that takes /dev/null away where the row asks.
std::vector<std::string> command_of(const e2e_case &row, const std::string &log)
{
    std::vector<std::string> command;
    if (under_valgrind)
        command.insert(command.end(), {ZUVO_VALGRIND, "--error-exitcode=99", "--leak-check=full",
                                       "--vgdb=no", "--log-file=" + log});
    command.push_back(ZUVO_TEST_PROGRAM);
    command.insert(command.end(), row.args.begin(), row.args.end());
    if (!row.without_null)
        return command;
    // Inside the namespace, before the program starts: its /dev/null goes.
    // The shell comes first, so the program behind it gets its emulator
    // (a cross build's) here.
    std::vector<std::string> shell = {"/bin/sh", "-c",
                                      "umount /dev/null && rm /dev/null && exec \"$@\"", "sh"};
    std::vector<std::string> program = through_emulator(command);
    shell.insert(shell.end(), program.begin(), program.end());
    return shell;
}

double late_by()
{
    return under_valgrind ? late_under_valgrind : late;
}

void check_valgrind_log(const std::string &path)
{
    if (!under_valgrind)
        return;
    std::string log = whole_file(path).value_or("");
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << log;
}

// What the test saw and did while the program ran.
struct acted {
    std::string out_before; // what standard output held when the test acted
    double signalled = 0;
    std::string interposed_settings;         // act::put_vmin_one: as the device saw them
    std::optional<program_result> other;     // act::start_another_run(_elsewhere)
    std::string other_received;              // act::start_another_run_elsewhere: what
    std::vector<std::string> other_settings; // its own device received and saw
};

// The second run of act::start_another_run_elsewhere: a device of its own at
// the same name, and nothing shared with the first but the lock folder.
program_result run_elsewhere(const e2e_case &row, const placed_devices &placed,
                             const std::string &valgrind_log, acted &seen)
{
    sim_device own({});
    (void)own.put_former_settings(former_settings_of(row.during.candidate));
    program_start how;
    how.lock_folder = placed.lock_folder;
    running_program other = start_with_devices(
        {{path_of(row.during.candidate).substr(std::strlen("/dev/")), own.slave_path()}},
        command_of(row, valgrind_log), how);
    program_result result = finish_program(other, late_by() + 30);
    own.wait_for(0, 0, 0.5);
    seen.other_received = own.received();
    seen.other_settings = own.settings_seen();
    EXPECT_FALSE(own.exclusive_now()) << "the second run's own device";
    EXPECT_EQ(own.stop(), 0) << "the second run's own zuvo-sim";
    return result;
}

void act_during_run(const e2e_case &row, const placed_devices &placed, running_program &program,
                    const std::function<program_result()> &run_another,
                    const std::function<program_result()> &run_another_elsewhere, acted &seen)
{
    const during_run &during = row.during;
    switch (during.what) {
    case during_run::act::nothing:
        return;
    case during_run::act::read_first_line: {
        std::string line = read_line(program.out, 30);
        ASSERT_FALSE(line.empty()) << "no first line on standard output";
        seen.out_before = line + "\n";
        // Only now may the next candidate be opened: it has seen nothing yet.
        const sim_device &next = *placed.sims.at(static_cast<size_t>(during.candidate));
        EXPECT_EQ(next.received(), "") << "the first line came only after the time-out";
        EXPECT_TRUE(next.settings_seen().empty()) << "the first line came only after the time-out";
        return;
    }
    case during_run::act::signal_once_claimed: {
        // The lock file is the last thing the claim makes before the first
        // line; a run that never makes one is signalled all the same.
        const std::string lock = lock_path_for(placed.lock_folder, during.candidate);
        double deadline = steady_seconds() + 10;
        while (access(lock.c_str(), F_OK) != 0 && steady_seconds() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(whole_file(lock), lock_text_of(program.pid)) << "no lock file while claimed";
        seen.signalled = steady_seconds();
        ASSERT_EQ(kill(program.pid, during.signal), 0);
        // Ended before its output is read: room in the pipe would let the
        // waiting line out ahead of the signal.
        siginfo_t ended = {};
        (void)waitid(P_PID, static_cast<id_t>(program.pid), &ended, WEXITED | WNOWAIT);
        return;
    }
    default:
        break;
    }
    const sim_device &sim = *placed.sims.at(static_cast<size_t>(during.candidate));
    sim.wait_for(during.received, 1, 30);
    EXPECT_EQ(sim.received().size(), during.received) << "the run never got that far";
    switch (during.what) {
    case during_run::act::send_signal:
        seen.signalled = steady_seconds();
        ASSERT_EQ(kill(program.pid, during.signal), 0);
        return;
    case during_run::act::put_vmin_one: {
        // A descriptor of its own: the program's settings are not touched
        // through the program's descriptor.
        int other = open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0) << std::strerror(errno);
        struct termios t;
        ASSERT_EQ(tcgetattr(other, &t), 0);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
        ASSERT_EQ(tcgetattr(other, &t), 0);
        close(other);
        seen.interposed_settings = settings_fields(t);
        return;
    }
    case during_run::act::start_another_run:
        seen.other = run_another();
        return;
    case during_run::act::start_another_run_elsewhere:
        seen.other = run_another_elsewhere();
        return;
    case during_run::act::look_at_lock:
        // The run holds the port under the one name every serial program uses.
        EXPECT_EQ(whole_file(lock_path_for(placed.lock_folder, during.candidate)),
                  lock_text_of(program.pid))
            << "the port in use has no lock file naming the run";
        return;
    case during_run::act::stop_reading_output:
        seen.out_before = waiting_bytes(program.out);
        close(program.out);
        program.out = -1;
        return;
    case during_run::act::nothing:
    case during_run::act::read_first_line:
    case during_run::act::signal_once_claimed:
        return;
    }
}

// The settings each device must have seen, the one put on by another
// descriptor mid-run among them.
std::array<std::vector<std::string>, candidate_count>
settings_wanted_of(const e2e_case &row, const placed_devices &placed, const acted &seen)
{
    std::array<std::vector<std::string>, candidate_count> settings_wanted;
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        auto &wanted = settings_wanted[static_cast<size_t>(i)];
        wanted = expected_settings(port, settings_fields(placed.former[static_cast<size_t>(i)]));
        if (!seen.interposed_settings.empty() && i == row.during.candidate && !wanted.empty())
            wanted.insert(wanted.begin() + 1, seen.interposed_settings);
    }
    return settings_wanted;
}

// Whatever ended the run, each port is as the row says: the bytes it
// received, the settings it saw and has now, no exclusive mode left.
void check_port(const e2e_case &row, int i, placed_devices &placed,
                const std::vector<std::string> &settings_wanted)
{
    SCOPED_TRACE(path_of(i));
    const port_plan &port = row.ports[static_cast<size_t>(i)];
    if (port.what == at_path::file) {
        struct stat file_after = {};
        EXPECT_EQ(whole_file(placed.file_path).value_or(""), left_over_bytes);
        ASSERT_EQ(stat(placed.file_path.c_str(), &file_after), 0);
        EXPECT_EQ(file_after.st_mtim.tv_sec, placed.file_before.st_mtim.tv_sec);
        EXPECT_EQ(file_after.st_mtim.tv_nsec, placed.file_before.st_mtim.tv_nsec);
    }
    if (port.what != at_path::device)
        return;
    sim_device &sim = *placed.sims[static_cast<size_t>(i)];
    const struct termios &had = placed.former[static_cast<size_t>(i)];
    // What came is the plan in order; only a flushable tail may be missing.
    std::string received = sim.received();
    size_t least = port.received.size() - port.flushable;
    EXPECT_GE(received.size(), least);
    EXPECT_EQ(received, port.received.substr(0, std::max(received.size(), least)));
    EXPECT_EQ(sim.settings_seen(), settings_wanted);
    const port_holder &holder = *placed.holders[static_cast<size_t>(i)];
    if (port.held != port_hold::none) {
        EXPECT_TRUE(holder.still_held(sim.slave_path())) << "the other program's hold on its port";
    }
    if (port.held != port_hold::exclusive) {
        EXPECT_FALSE(sim.exclusive_now()) << "the port is left in exclusive mode";
    }
    // A hung-up port has no settings to read and no input left.
    if (port.fate != port_fate::unplugged) {
        struct termios now;
        ASSERT_TRUE(sim.settings_now(now));
        EXPECT_EQ(termios_text(now), termios_text(had)) << "the port's former settings";
        EXPECT_EQ(sim.waiting_input(), 0) << "bytes left in the port's input";
    }
    EXPECT_EQ(sim.stop(), 0) << "zuvo-sim's exit status";
}

// The entries of a folder, as paths, in order.
std::vector<std::string> entries_under(const std::string &folder)
{
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        entries.push_back(entry.path().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Only the other programs' locks are left: the run's own lock is gone,
// whatever ended it, and so is the stale one it found.
void check_lock_folder(const placed_devices &placed)
{
    std::vector<std::string> wanted;
    for (int i = 0; i < candidate_count; ++i) {
        const auto &holder = placed.holders[static_cast<size_t>(i)];
        if (holder && holder->holds_by_lock_file())
            wanted.push_back(lock_path_for(placed.lock_folder, i));
    }
    std::vector<std::string> left = entries_under(placed.lock_folder);
    EXPECT_EQ(left, wanted) << "lock files left behind";
}

TEST_P(zuvo_run, exact)
{
    const e2e_case &row = GetParam();
    placed_devices placed;
    ASSERT_NO_FATAL_FAILURE(place_devices(row, scratch_, placed));

    // The run, and what the test does while it lasts.
    const std::string valgrind_log = scratch_ + "/valgrind.log";
    const std::string other_valgrind_log = scratch_ + "/valgrind-other.log";
    const std::string run_log = scratch_ + "/run.log";
    program_start how = start_of(row, run_log);
    how.lock_folder = placed.lock_folder;
    program_start plain_start;
    plain_start.lock_folder = placed.lock_folder;
    auto run_another = [&] {
        running_program other =
            start_with_devices(placed.at_paths, command_of(row, other_valgrind_log), plain_start);
        return finish_program(other, late_by() + 30);
    };
    acted seen;
    auto run_another_elsewhere = [&] {
        return run_elsewhere(row, placed, other_valgrind_log, seen);
    };
    running_program program =
        start_with_devices(placed.at_paths, command_of(row, valgrind_log), how);
    act_during_run(row, placed, program, run_another, run_another_elsewhere, seen);
    program_result run = finish_program(program, row.waits + late_by() + 30);
    run.out = seen.out_before + run.out;
    if (row.start == streams::one_file || row.start == streams::output_file)
        run.out = whole_file(run_log).value_or("");
    std::optional<program_result> again;
    if (!row.again_out.empty()) {
        running_program next =
            start_with_devices(placed.at_paths, command_of(row, other_valgrind_log), plain_start);
        again = finish_program(next, late_by() + 30);
    }

    // The devices log the last bytes and the restore within their poll period.
    const auto settings_wanted = settings_wanted_of(row, placed, seen);
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        if (port.what == at_path::device)
            placed.sims[static_cast<size_t>(i)]->wait_for(
                port.received.size() - port.flushable,
                settings_wanted[static_cast<size_t>(i)].size(), trace_catch_up);
    }

    // The checks: the run itself, then the second run, then every port.
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, row.ended_by);
    EXPECT_EQ(run.status, row.ended_by != 0 ? -1 : row.status);
    if (seen.signalled != 0 && row.ended_by != 0) {
        // Well before the read's own time-out would have ended the wait.
        double after_signal = program.started + run.seconds - seen.signalled;
        EXPECT_LE(after_signal, under_valgrind ? 2.0 : 1.0) << "seconds from the signal to the end";
    }
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_GE(run.seconds, row.waits - early);
    EXPECT_LE(run.seconds, row.waits + late_by());
    check_valgrind_log(valgrind_log);

    if (seen.other.has_value() || again.has_value()) {
        SCOPED_TRACE("the second zuvo-test");
        const program_result &second = seen.other.has_value() ? *seen.other : *again;
        EXPECT_FALSE(second.timed_out);
        EXPECT_EQ(second.signal, 0);
        EXPECT_EQ(second.status, again.has_value() ? 0 : 1);
        EXPECT_EQ(second.out, again.has_value() ? row.again_out : "");
        EXPECT_EQ(second.err, again.has_value() ? row.again_err : row.other_err);
        check_valgrind_log(other_valgrind_log);
    }
    if (row.during.what == during_run::act::start_another_run_elsewhere) {
        EXPECT_EQ(seen.other_received, "") << "the second run wrote to a port the lock holds";
        EXPECT_TRUE(seen.other_settings.empty()) << "the second run set up a port the lock holds";
    }

    for (int i = 0; i < candidate_count; ++i)
        check_port(row, i, placed, settings_wanted[static_cast<size_t>(i)]);
    check_lock_folder(placed);
}

// Under valgrind, and in a coverage build, the rows with a file size limit
// are left out: the limit binds every file the process writes, valgrind's log
// and gcov's counts too, and cut short they cannot say what they should. The
// normal and sanitizer builds run them.
#ifdef ZUVO_PROGRAM_WRITES_COUNTS
constexpr bool program_writes_counts = true;
#else
constexpr bool program_writes_counts = false;
#endif

// Under qemu-user (the cross builds' emulator) two kinds of rows are left out:
// it does not pass a terminal's exclusive-mode query (TIOCGEXCL) on, so a port
// held that way looks free, and it prints a line of its own on standard error
// when the program ends by SIGABRT. This machine's own build runs them.
#ifdef ZUVO_EMULATED
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif

bool emulator_cannot_judge(const e2e_case &row)
{
    return row.ended_by == SIGABRT ||
           std::any_of(row.ports.begin(), row.ports.end(),
                       [](const port_plan &port) { return port.held == port_hold::exclusive; });
}

std::vector<e2e_case> rows_for_this_run()
{
    std::vector<e2e_case> rows = table();
    if (under_valgrind || program_writes_counts)
        std::erase_if(rows, [](const e2e_case &row) { return row.file_size_limit >= 0; });
    if (emulated)
        std::erase_if(rows, emulator_cannot_judge);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(row, zuvo_run, ::testing::ValuesIn(rows_for_this_run()), by_row_name);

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
