// The faults to put into a run, drawn from a fault-free run's strace log:
// every kind of call the program makes (a system call and what it acts on),
// at its first, second, middle and last invocation, failed with each error
// such a call really returns, and a few bogus successes.
//
//   run_phase                   where in a run a call falls, from the log's
//                               landmarks (the port's open, "Opened Device",
//                               the identification request, the queries)
//   phases_of(log, calls)       each program call's phase and query pass
//   plan_injections(log, calls, keep)
//                               one injection per call kind, occurrence and
//                               error, for the calls keep accepts (by kind
//                               and place)
//   strace_inject(i)            the argument of -e for it
#pragma once

#include "tests/inject/strace_log.h"

#include <functional>
#include <string>
#include <vector>

enum class run_phase {
    start,   // before any port is opened: the streams, the signal handlers
    claim,   // the port opened, before "Opened Device"
    set_up,  // from "Opened Device" to the identification request
    probe,   // the identification exchange
    queries, // the query passes
    restore, // after a port's last exchange: a rejected one's give-back, or the end
};
const char *phase_name(run_phase phase);

struct call_place {
    run_phase phase = run_phase::start;
    int pass = -1; // the query pass, in the queries phase
    int port = -1; // which opened candidate, counted from 0, from the claim on
};
std::vector<call_place> phases_of(const strace_log &log, const std::vector<size_t> &calls);

struct injection {
    std::string name;    // "ioctl_port_TCSETS_last_EINVAL"
    std::string key;     // call_key of the call it aims at
    std::string syscall; // "ioctl"
    int when = 0;        // strace's invocation number
    std::string error;   // "EINVAL"; empty for a bogus success
    std::string logged;  // the name strace logs for error ("EAGAIN" for EWOULDBLOCK)
    long retval = 0;     // the bogus success, when error is empty
    std::string signal;  // delivered with the fault ("SIGPIPE" for a write to a gone reader)
    call_place place;
    size_t reference_index = 0; // the call in the fault-free log
};

using call_filter = std::function<bool(const std::string &key, const call_place &place)>;
std::vector<injection> plan_injections(const strace_log &log, const std::vector<size_t> &calls,
                                       const call_filter &keep);
std::string strace_inject(const injection &i);
