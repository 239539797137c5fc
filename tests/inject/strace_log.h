// A log that `strace -f -o FILE` wrote, read back as the program's system
// calls, each named by what it acted on, so that a fault can be aimed at one
// call of a fault-free run and then found again in the run it was put into.
//
//   read_strace_log(text)     every finished call in order, with the signals
//                             and the way the traced process ended
//   program_calls(log)        the calls from the program's own first one on
//                             (its first look at a standard stream), the
//                             loader's and the C library's start-up left out
//                             (each also with its place among the calls)
//   call_key(call)            e.g. "write_stdout", "ioctl_port_TCSETS",
//                             "openat_port", "rt_sigaction"
//   occurrence_of(log, index) which invocation of its system call a call is,
//                             counted from 1 over the whole log, as strace's
//                             when= counts them
//   number_in(text)           the decimal number text begins with, 0 if none
#pragma once

#include <optional>
#include <string>
#include <vector>

struct traced_call {
    int pid = 0;
    std::string name;   // "ioctl"
    std::string args;   // "3, TCGETS, {...}"
    std::string result; // "0", "-1", "?"
    std::string error;  // "EIO" when the call failed
    bool injected = false;
    std::string role;    // what its descriptor or path is: "port", "stdout", "lock", ...
    std::string request; // an ioctl's request, "TCSETS"
    std::string data;    // the bytes a write or read moved, unescaped
    std::string path;    // the first path a call names (open, readlink, link, unlink)
    std::string line;    // the log's own line, for messages

    bool failed() const
    {
        return !error.empty();
    }
};

// A signal as strace saw it delivered, and where among the calls.
struct logged_signal {
    int pid = 0;
    std::string name; // "SIGTERM"
    std::string line; // "--- SIGTERM {si_signo=SIGTERM, si_code=SI_KERNEL} ---"
    size_t after = 0; // how many calls had finished before it
};

struct strace_log {
    std::vector<traced_call> calls;
    std::vector<std::string> signals_seen; // "SIGPIPE" for each "--- SIGPIPE ... ---"
    std::vector<logged_signal> signals;    // the same, each with its place
    std::string killed_by;                 // "SIGSEGV" from "+++ killed by SIGSEGV +++"
    std::optional<int> exited_with;        // from "+++ exited with N +++"
};

strace_log read_strace_log(const std::string &text);
std::vector<size_t> program_calls(const strace_log &log);
std::string call_key(const traced_call &call);
int occurrence_of(const strace_log &log, size_t index);
int number_in(const std::string &text);
