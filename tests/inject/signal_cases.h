// Ending signals put into a run where it takes a port or gives it back, and
// what the run leaves behind: no file of its own in the lock folder (neither
// the lock nor its temporary name), the port with its former settings and
// out of exclusive mode, wherever the signal landed.
//
//   signal_case                   one run: which program, which strace -e
//                                 options, the call the signal is aimed at
//   signals_at_each_call(s, ref, keep, signal, phase)
//                                 a case for each call of a fault-free run that
//                                 keep accepts: signal delivered as the call
//                                 returns (strace's inject=CALL:signal=SIG)
//   first_signal_at_query(ref)    the injection of a SIGTERM amid the query
//                                 passes, and its invocation's place in the log
//   second_signal_cases(ref)      from a run ended that way: its handler's give-back
//                                 held at each of its port's and lock's calls
//                                 (delay_enter) while SIGINT is sent
//   sim_port_reference()          zuvo-sim --port on a pty slave at
//                                 /dev/ttyUSB0, ended by SIGTERM as it prints
//                                 its path; sim_port_cases(ref) a signal at
//                                 each call of its take and of its give-back
//   sim_second_reference()        the same port with a serial record, ended
//                                 by SIGQUIT as it prints its path;
//                                 sim_second_signal_cases(ref) its handler's
//                                 give-back held at each of its calls while
//                                 SIGUSR1 is sent
//   zuvo_test_restore_held(ref), sim_restore_held(ref)
//                                 a run whose restore is held at its settings
//                                 call and every ioctl after it (delay_enter):
//                                 meanwhile another program must be refused
//                                 the port, as it is before its settings are
//                                 back; judge_restore_held(c) what it broke
//   what_an_opener_meets(holder, own)
//                                 "refused" when a program opening the port
//                                 held by holder now would be refused it (in
//                                 exclusive mode, its lock naming holder, an
//                                 open without CAP_SYS_ADMIN refused with
//                                 EBUSY), or what it would find instead
//   run_signal_case(c)            the run
//   judge_signal_case(c, run)     every broken promise, one line each
#pragma once

#include "tests/inject/case_rules.h"
#include "tests/inject/case_run.h"

#include <string>
#include <vector>

struct signal_case {
    std::string suite;               // "inject_signal_plain"
    std::string name;                // "take_openat_lock_2"
    const scenario *where = nullptr; // zuvo-test's scenario; none for zuvo-sim
    std::vector<std::string> injections;
    std::string signal; // delivered at the aimed call, e.g. "SIGTERM"
    std::string syscall;
    int when = 0; // strace's invocation number of the aimed call
    std::string key;
    std::string phase;          // in words, for messages
    std::string reference_line; // the aimed call in the run it was planned from
    int second_signal = 0;      // sent while the aimed call is held (0: none)
    // zuvo-sim's: ended by the harness's SIGTERM once it printed its path,
    // or by a SIGTERM put in as it prints it (among the injections).
    bool ended_by_harness = true;
    // zuvo-sim's port has a serial record (the record double, preloaded),
    // which must be back as it was found.
    bool with_record = false;
};

// What a call of the fault-free run is, for the choice of the calls to aim at.
using aim_filter = std::function<bool(const traced_call &call, const call_place &place)>;

std::vector<signal_case> signals_at_each_call(const scenario &s, const reference_run &ref,
                                              const aim_filter &keep, const std::string &signal,
                                              const std::string &suite);

struct query_signal {
    std::string injection; // empty when the run has no query write to aim at
    size_t reference_index = 0;
};
query_signal first_signal_at_query(const reference_run &ref);

// The run that the held give-backs are planned from: plain, with the first
// SIGTERM put in; failure says why it cannot serve.
struct signal_reference {
    case_record record;
    query_signal first;
    std::string failure;
};
signal_reference make_signal_reference(const reference_run &plain);
std::vector<signal_case> second_signal_cases(const signal_reference &ref);

// zuvo-sim's run the cases are planned from: ended by a SIGTERM put in as
// it prints its path (trigger), so that its give-back's calls are counted
// alike in every run.
struct sim_reference {
    case_record record;
    std::string trigger;
    std::string failure;
};
sim_reference sim_port_reference();
std::vector<signal_case> sim_port_cases(const sim_reference &ref);
// The same with a serial record on the port and a SIGQUIT put in as it
// prints its path: its handler's give-back held at each of its port's and
// lock's calls (delay_enter) while SIGUSR1 is sent.
sim_reference sim_second_reference();
std::vector<signal_case> sim_second_signal_cases(const sim_reference &ref);

struct restore_case {
    int when = 0; // the held ioctl: strace's invocation number
    case_record record;
};
restore_case zuvo_test_restore_held(const reference_run &plain);
restore_case sim_restore_held(const sim_reference &ref);
std::vector<std::string> judge_restore_held(const restore_case &c);
std::string what_an_opener_meets(pid_t holder, int own);

case_record run_signal_case(const signal_case &c);
std::vector<std::string> judge_signal_case(const signal_case &c, const case_record &run);
