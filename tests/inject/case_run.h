// One run of the real zuvo-test under strace, against zuvo-sim devices at
// the first candidate paths, in a private device namespace, with at most one
// fault put into it; one of zuvo-sim --port the same way; and the scenarios
// the tier runs.
//
//   program_under_test        the zuvo-test the runs start: this build's unless
//                             the tier was told another
//   sim_program               this build's zuvo-sim
//   tier_missing()            why the tier cannot run here; empty when it can
//   rerun_prefix_of(binary)   the tier's binary, with --program where it was
//                             told another zuvo-test: a case run again by hand
//   device_path               where a one-device scenario's device is
//   run_bound, harness_limit  how long a run may take, and when it is killed
//   scenario, scenarios()     how the program is started, which calls are failed
//   run_case(s, fault)        the run, and what it left behind: its streams and
//                             status, the strace log, each port's bytes, settings
//                             and exclusive mode afterwards, the lock folder
//   run_traced(s, how)        the same with any number of strace -e options,
//                             and something done while the run goes on
//   run_sim_port(how, harness_ends, with_record)
//                             zuvo-sim --port at the first candidate path
//                             under strace the same way, on a pty slave
//   traced_command(...)       the namespace's command: the program under strace,
//                             then the lock folder listed into a file
//   listed_lock_files(path)   that listing read back
//   traced_process(root, program)
//                             the process strace traces among root's
//                             descendants that runs program; -1 when none (yet)
#pragma once

#include "device/protocol.h"
#include "tests/inject/injection_plan.h"
#include "tests/inject/strace_log.h"
#include "tests/support/oracle.h"
#include "tests/support/program_run.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

extern std::string program_under_test;
extern const std::string sim_program;
std::string tier_missing();
std::string rerun_prefix_of(const std::string &binary);

// Where the device of a one-device scenario is.
inline const std::string device_path = candidate_paths[0];

#ifdef ZUVO_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// A single fault costs at most a time-out or two; strace stops the program
// at every call, and a sanitizer build starts and ends slower.
inline constexpr double run_bound = 3 * read_time_out + (sanitized ? 20.0 : 10.0);
inline constexpr double harness_limit = run_bound + 30;

// How the program is started in a scenario, and which calls are failed there.
struct scenario {
    std::string name;
    int closed_stream = -1; // 1 or 2: closed, with no /dev/null in the namespace
    call_filter keep;
    bool stale_lock = false; // the port's lock file left by a process that is gone
    // zuvo-sim's options for the devices at the first candidate paths
    std::vector<std::vector<std::string>> devices = {{}};
};
const std::vector<scenario> &scenarios();

// What one port showed after a run.
struct port_record {
    std::string received;
    std::vector<std::string> settings_seen;
    std::optional<struct termios> settings_after;
    struct termios former = {};
    bool exclusive_after = false;
    bool flocked_after = false; // another descriptor still holds flock on it
};

// What one run left behind.
struct case_record {
    program_result result;
    std::string log_text;
    strace_log log;
    std::vector<port_record> ports; // one per device, in candidate order
    // Each file in the lock folder after the run: its name, a space, its first line.
    std::vector<std::string> lock_files;
    std::string stale_lock;  // the stale lock file put in before the run, as listed
    std::string command;     // how to run it again by hand
    std::string setup_error; // the harness could not run the case
    std::string meanwhile;   // what was done while it ran, as that said
    // With a serial record on the port: what it has after the run, where that
    // is not the record as it was found; empty otherwise.
    std::string record_left;
};

case_record run_case(const scenario &s, const std::optional<injection> &fault);

// How a run is traced where one fault is not enough.
struct trace_options {
    std::vector<std::string> injections; // each given to strace with -e
    // Called once the run has started, with the started run and the
    // harness's own descriptor of each port; what it returns is kept as the
    // record's meanwhile.
    std::function<std::string(const running_program &, const std::vector<int> &ports)> meanwhile =
        {};
};
case_record run_traced(const scenario &s, const trace_options &how);

// zuvo-sim --port /dev/ttyUSB0 under strace, the slave of a pty of the
// harness's own bound there (the record's one port); once it prints its
// path it is ended by SIGTERM, as a station's user ends it, unless
// harness_ends is false (an injection ends it). how's meanwhile is done
// once the path is printed. with_record: the port has a serial record (the
// record double, preloaded), and record_left says if it is not put back.
case_record run_sim_port(const trace_options &how, bool harness_ends, bool with_record = false);

// /bin/sh -c SCRIPT: before, then argv under strace -f -o log_path with the
// options, then each file of the lock folder listed into listing ("NAME
// FIRST-LINE"); the program's exit status, or 97 when before failed.
std::vector<std::string> traced_command(const std::vector<std::string> &strace_options,
                                        const std::vector<std::string> &argv,
                                        const std::string &log_path, const std::string &listing,
                                        const std::string &before = "");
std::vector<std::string> listed_lock_files(const std::string &listing);
pid_t traced_process(pid_t root, const std::string &program);
