// Running the real zuvo-test at the real device paths, inside a private
// mount namespace whose /dev holds only null and the devices a test gives it.
//
//   start_program(command, how)            fork and exec command with no
//                                          input, its output on pipes, every
//                                          signal at its default and no core
//                                          file, or otherwise as how says
//   start_with_devices(devices, command, how)  the same, through scripts/with-devices
//   read_line(stream, limit)               one line from a pipe, "" past the limit
//   finish_program(program, limit)         collect both streams and the exit
//                                          status; kills it past the limit,
//                                          counted from the call
//   run_with_devices(devices, command)     the two together
//   namespaces_missing()                   why with-devices cannot run here,
//                                          empty when it can; probed once
//   host_device_names()                    ttyUSB*/ttyACM* on the host's /dev
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// One name in the namespace's /dev and what is bound there: a pty slave
// path, a regular file, anything that can be bind-mounted.
struct device_at {
    std::string name; // e.g. "ttyUSB0"
    std::string source;
};

// How a program is started, where a test needs other than the usual: standard
// input from /dev/null, standard output and error on pipes the test reads,
// every signal at its default action, no limit on the size of a file.
struct program_start {
    std::vector<int> closed_streams = {}; // of 0, 1, 2: closed instead
    bool output_unread = false;           // standard output a pipe nobody reads
    // Standard output a pipe already full when the program starts, read only
    // by finish_program: its first line waits, as behind a stalled reader.
    bool output_stuck = false;
    std::string output_file = {}; // both outputs into this file (> file 2>&1)
    std::string stdout_file = {}; // standard output alone into this file (> file)
    std::vector<int> ignored_signals = {};
    // SIGKILL to it once the thread that started it ends (the kernel's
    // parent-death signal), so that a test killed at its time-out leaves
    // nothing running. Off by default: a child started from a thread that
    // ends before the child should would die with that thread.
    bool dies_with_starter = false;
    long file_size_limit = -1; // RLIMIT_FSIZE in bytes (ulimit -f); -1: none
    // start_with_devices: the folder bound at /run/lock in the namespace, so
    // a test can place locks and look at the program's; empty: a fresh one.
    std::string lock_folder = {};
};

struct running_program {
    pid_t pid = -1;
    int out = -1; // read ends of the pipes on its standard output and error;
                  // a test that closes one early sets it to -1
    int err = -1;
    double started = 0; // steady-clock seconds
    size_t filler = 0;  // output_stuck: bytes in the pipe before the start,
                        // which finish_program leaves out
};

struct program_result {
    int status = -1; // exit status, or -1 when it did not exit normally
    int signal = 0;  // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;      // from start to exit
    double output_ended = 0; // from start until both streams had ended, as the
                             // program closed them (before its namespace is gone)
};

running_program start_program(const std::vector<std::string> &command,
                              const program_start &how = {});
running_program start_with_devices(const std::vector<device_at> &devices,
                                   const std::vector<std::string> &command,
                                   const program_start &how = {});
std::string read_line(int stream, double limit_seconds);
program_result finish_program(running_program &program, double limit_seconds);
program_result run_with_devices(const std::vector<device_at> &devices,
                                const std::vector<std::string> &command, double limit_seconds = 60);

const std::string &namespaces_missing();
std::vector<std::string> host_device_names();

double steady_seconds();
