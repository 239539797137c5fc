// The e2e tier's rows: what each run meets at the four device paths, how it
// starts, what the test does meanwhile and what the run must show; e2e_test.cpp
// is the harness that runs them.
//
//   under_valgrind                   the rows run under valgrind: set before table()
//   port_descriptor()                the descriptor each port the program opens gets
//   path_of(candidate)               a candidate path
//   former_settings_of(candidate)    the settings each port has before the run
//   expected_settings(port, former)  the settings a port must see
//   start_of(row, output_file)       the program's start for a row
//   table()                          every row
#pragma once

#include "device/protocol.h"
#include "tests/support/oracle.h"
#include "tests/support/program_run.h"
#include "tests/support/serial_records.h"

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <termios.h>
#include <vector>

extern bool under_valgrind;

// What one read from a silent port costs, and how far a run may stray from
// the waits it is made of: a time-out may end a tick early, and a loaded
// machine, or valgrind, makes everything else slower.
constexpr double time_out = read_time_out;
constexpr double early = 0.1;
constexpr double late = 2.5;
constexpr double late_under_valgrind = 12.0;

int port_descriptor();

constexpr int candidate_count = static_cast<int>(candidate_paths.size());

// Bytes at a candidate path that is a regular file: request bytes and a
// version among them, so a program that wrote or read there would show it.
constexpr char left_over[] = "Dzu100\x01"
                             "AAA left here\n\xff\0";
const std::string left_over_bytes(left_over, sizeof left_over - 1);

std::string path_of(int candidate);
struct termios former_settings_of(int candidate);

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
enum class held_by {
    none,
    locked,             // its own descriptor with flock(LOCK_EX) on the port
    exclusive,          // its own descriptor that put the port in exclusive mode (TIOCEXCL)
    lock_file,          // a lock file naming a live process (the test's own), as cu or
                        // a terminal program leaves while it holds the port
    fifo_at_lock_name,  // a FIFO where the lock file would be, as anyone may
                        // put in a lock folder that everyone may write
    link_to_stale_lock, // a symbolic link there, to a lock of a process that is gone
    dangling_link,      // a symbolic link there that leads nowhere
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
    held_by held = held_by::none;
    bool stale_lock = false; // a lock file of a process that is gone is there
    // A serial record of its own, as a real port's driver has (the record
    // double, preloaded into the run): whatever ended the run, the port has
    // its record as it was at the end. Where given, every TIOCSSERIAL it must
    // have been given, in order, as the double logs them.
    std::optional<serial_record_plan> record = std::nullopt;
    std::optional<std::vector<std::string>> record_sets = std::nullopt;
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
        lock_names_the_run,          // the lock file of the port at candidate names the run
        signal_once_claimed,         // signal as soon as the port at candidate has a lock file
                                     // and, where it has a serial record, its flag set
        replace_lock,                // another program's lock file, naming a live process,
                                     // takes the place of the run's own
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

std::vector<std::string> expected_settings(const port_plan &port, const std::string &former);
program_start start_of(const e2e_case &row, const std::string &output_file);
std::vector<e2e_case> table();
void PrintTo(const e2e_case &row, std::ostream *out);
