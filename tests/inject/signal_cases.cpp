#include "tests/inject/signal_cases.h"

#include "tests/support/files.h"
#include "tests/support/lock_files.h"
#include "tests/support/program_run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A held call lasts this long. The second signal goes out once the handler
// has been seen stopped at one of its calls for settle_ms: far less than
// the hold, far more than the handler's few calls before the held one take.
constexpr int hold_microseconds = 2000000;
constexpr int settle_ms = 300;
// Each ioctl of a held restore lasts this long: the harness looks at the port
// while the first of them is held.
constexpr int restore_hold_microseconds = 500000;

const scenario &scenario_named(const std::string &name)
{
    for (const scenario &s : scenarios())
        if (s.name == name)
            return s;
    throw std::logic_error("no scenario " + name);
}

std::string lower(const std::string &text)
{
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "take_openat_lock_2_sigterm": the phase, the call, which of its kind
// there, the signal.
std::string case_name(const std::string &phase, const std::string &key, int nth,
                      const std::string &signal)
{
    std::string name = phase;
    name += "_";
    name += key;
    name += "_";
    name += std::to_string(nth);
    name += "_";
    name += lower(signal);
    return name;
}

std::string signal_injection(const traced_call &call, int when, const std::string &signal)
{
    return "inject=" + call.name + ":signal=" + signal + ":when=" + std::to_string(when);
}

bool is_port_or_lock(const traced_call &call)
{
    return call.role == "port" || call.role == "lock" || call.name == "kill";
}

// The first signal of that name that strace put in (SI_KERNEL: not sent by
// a process); nullptr when none came.
const logged_signal *put_in(const strace_log &log, const std::string &name)
{
    for (const logged_signal &seen : log.signals)
        if (seen.name == name && seen.line.find("SI_KERNEL") != std::string::npos)
            return &seen;
    return nullptr;
}

// The index in the log of the when'th call of syscall; the log's size if none.
size_t nth_call(const strace_log &log, const std::string &syscall, int when)
{
    int nth = 0;
    for (size_t i = 0; i < log.calls.size(); ++i)
        if (log.calls[i].name == syscall && ++nth == when)
            return i;
    return log.calls.size();
}

// A line of /proc/PID/status, after its name: "t (tracing stop)".
std::optional<std::string> status_field(pid_t pid, const std::string &field)
{
    std::string status = whole_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return std::nullopt;
    size_t from = status.find_first_not_of(" \t", at + field.size() + 2);
    size_t end = status.find('\n', from);
    return status.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The number of a system call the handler's give-back may make; -1 for
// one this table does not know.
long syscall_number(const std::string &name)
{
    static const std::map<std::string, long> numbers = {
        {"ioctl", SYS_ioctl},       {"openat", SYS_openat}, {"read", SYS_read},
        {"close", SYS_close},       {"write", SYS_write},   {"flock", SYS_flock},
#ifdef SYS_unlink
        {"unlink", SYS_unlink},
#endif
#ifdef SYS_link
        {"link", SYS_link},
#endif
        {"unlinkat", SYS_unlinkat}, {"linkat", SYS_linkat},
    };
    auto found = numbers.find(name);
    return found == numbers.end() ? -1 : found->second;
}

// Stopped by its tracer at the entry of that call while the first signal is
// blocked: inside its handler (which blocks at least its own signal), held.
bool held_in_handler(pid_t pid, long call, int first)
{
    std::optional<std::string> state = status_field(pid, "State");
    std::optional<std::string> blocked = status_field(pid, "SigBlk");
    if (!state || !blocked || !state->starts_with("t"))
        return false;
    unsigned long long mask = std::strtoull(blocked->c_str(), nullptr, 16);
    if ((mask & (1ULL << (first - 1))) == 0)
        return false;
    std::string at = whole_file("/proc/" + std::to_string(pid) + "/syscall").value_or("");
    return call < 0 || (!at.empty() && std::strtol(at.c_str(), nullptr, 10) == call);
}

// Waits for the program to be held at that call in the handler of first,
// then sends it second.
std::string send_while_held(const running_program &run, const std::string &held, int second,
                            const std::string &program, int first)
{
    const double deadline = steady_seconds() + run_bound;
    const long call = syscall_number(held);
    pid_t pid = -1;
    std::string last = "nothing";
    while (steady_seconds() < deadline) {
        if (pid < 0)
            pid = traced_process(run.pid, program);
        if (pid > 0) {
            std::optional<std::string> state = status_field(pid, "State");
            if (!state || state->starts_with("Z") || state->starts_with("X"))
                return "the program ended before its give-back was seen held (last seen: " + last +
                       ")";
            last = *state + ", blocked " + status_field(pid, "SigBlk").value_or("?");
            // Held, not just passing: a call of the same kind before the
            // held one stops it only for a moment.
            if (held_in_handler(pid, call, first)) {
                usleep(settle_ms * 1000);
                if (!held_in_handler(pid, call, first))
                    continue;
                if (kill(pid, second) != 0)
                    return std::string("kill: ") + std::strerror(errno);
                return held_in_handler(pid, call, first)
                           ? "sent while the give-back was held"
                           : "sent, but the give-back was no longer held";
            }
        }
        usleep(2000);
    }
    return pid < 0 ? "the traced program was never found"
                   : "the give-back was never seen held (last seen: " + last + ")";
}

// The place among a zuvo-sim run's calls: its take from its first look at
// the port or its lock until it prints the path, its give-back after the
// SIGTERM that ends it.
enum class sim_phase { other, take, give_back };

std::vector<sim_phase> sim_phases(const strace_log &log)
{
    std::vector<sim_phase> phases(log.calls.size(), sim_phase::other);
    size_t ended = log.calls.size();
    for (const logged_signal &seen : log.signals)
        if (seen.name == "SIGTERM") {
            ended = seen.after;
            break;
        }
    bool taking = false;
    bool taken = false;
    for (size_t i = 0; i < log.calls.size(); ++i) {
        const traced_call &call = log.calls[i];
        if (i >= ended) {
            phases[i] = sim_phase::give_back;
            continue;
        }
        if (!taken && is_port_or_lock(call))
            taking = true;
        if (taking && call.name == "write" && call.role == "stdout") {
            taking = false;
            taken = true;
        }
        if (taking)
            phases[i] = sim_phase::take;
    }
    return phases;
}

// A look at the port, as a program started now would take it, while the
// traced program is held at the entry of an ioctl with that request and the
// port still has the run's working settings (38400 baud, where every former
// setting of these runs has another speed): at the restore, not at the
// set-up. "refused" when another program would have been refused the port,
// or what it would have found instead.
std::string refused_while_restore_held(const running_program &run, const std::string &program,
                                       int own, unsigned long request)
{
    const double deadline = steady_seconds() + run_bound;
    pid_t pid = -1;
    while (steady_seconds() < deadline) {
        if (pid < 0)
            pid = traced_process(run.pid, program);
        if (pid > 0) {
            std::optional<std::string> state = status_field(pid, "State");
            if (!state || state->starts_with("Z") || state->starts_with("X"))
                return "the program ended before its restore was seen held";
            std::istringstream at(
                whole_file("/proc/" + std::to_string(pid) + "/syscall").value_or(""));
            long number = -1;
            std::string descriptor;
            std::string asked;
            at >> number >> descriptor >> asked;
            struct termios now;
            if (state->starts_with("t") && number == SYS_ioctl &&
                std::strtoul(asked.c_str(), nullptr, 16) == request && tcgetattr(own, &now) == 0 &&
                cfgetospeed(&now) == B38400)
                return what_an_opener_meets(pid, own);
        }
        usleep(1000);
    }
    return "the restore was never seen held";
}

// zuvo-sim --port ended by signal put in as it prints its path, where a
// run the harness ends shows it printing it. No trigger, and failure says
// why, when it never printed it.
sim_reference sim_ended_at_path(const std::string &signal, bool with_record)
{
    sim_reference ref;
    case_record first = run_sim_port({}, true, with_record);
    for (size_t i = 0; i < first.log.calls.size(); ++i) {
        const traced_call &call = first.log.calls[i];
        if (call.name == "write" && call.role == "stdout" && call.data == device_path + "\n") {
            ref.trigger = signal_injection(call, occurrence_of(first.log, i), signal);
            break;
        }
    }
    if (ref.trigger.empty()) {
        ref.failure =
            std::string("zuvo-sim --port") + (with_record ? " with a serial record" : "") +
            " never printed its path: " + first.setup_error + first.meanwhile +
            ", standard error " + shown(first.result.err) + "; run it by hand: " + first.command;
        return ref;
    }
    ref.record = run_sim_port({{ref.trigger}}, false, with_record);
    return ref;
}

// The port of a zuvo-sim run given back whole: no file in the lock folder,
// out of exclusive mode and flock, its former settings and serial record.
bool sim_gave_back(const case_record &r)
{
    const port_record *port = r.ports.empty() ? nullptr : r.ports.data();
    return r.lock_files.empty() && port != nullptr && !port->exclusive_after &&
           !port->flocked_after && port->settings_after &&
           same_settings(*port->settings_after, port->former) && r.record_left.empty();
}

// The cases of a second signal in the handler of the first (put in by
// trigger, "inject=CALL:signal=..."): the give-back held at each call of the
// port or the lock after it, while like's second signal is sent. like gives
// each case all but the call it is held at. strace takes one injection per
// system call: the handler's own calls of the trigger's kind are left out.
std::vector<signal_case> held_give_back_cases(const strace_log &log, const std::string &trigger,
                                              const signal_case &like)
{
    std::vector<signal_case> cases;
    const logged_signal *first = put_in(log, like.signal);
    if (first == nullptr || trigger.empty())
        return cases;
    const std::string trigger_call =
        trigger.substr(std::strlen("inject="), trigger.find(':') - std::strlen("inject="));
    std::map<std::string, int> seen;
    for (size_t i = first->after; i < log.calls.size(); ++i) {
        const traced_call &call = log.calls[i];
        if (!is_port_or_lock(call) || call.name == trigger_call)
            continue;
        signal_case c = like;
        c.key = call_key(call);
        c.name = "held_at_" + c.key + "_" + std::to_string(++seen[c.key]);
        c.when = occurrence_of(log, i);
        c.injections = {trigger, "inject=" + call.name +
                                     ":delay_enter=" + std::to_string(hold_microseconds) +
                                     ":when=" + std::to_string(c.when)};
        c.syscall = call.name;
        c.reference_line = call.line;
        cases.push_back(c);
    }
    return cases;
}

} // namespace

std::string what_an_opener_meets(pid_t holder, int own)
{
    int exclusive = 0;
    if (ioctl(own, TIOCGEXCL, &exclusive) != 0 || exclusive == 0)
        return "exclusive mode was already lifted";
    // The holder's lock folder, as seen from its own mount namespace.
    const std::string lock =
        "/proc/" + std::to_string(holder) + "/root/run/lock/" + lock_name_of(device_path);
    if (whole_file(lock).value_or("") != lock_text_of(holder))
        return "its lock file was already gone";
    // An open as any program but root's makes it: without CAP_SYS_ADMIN,
    // the one power that opens through exclusive mode, yet allowed to open
    // the file (the harness's pty slaves are root's alone). It must fail as
    // the port is held (EBUSY).
    char path[PATH_MAX] = {};
    if (readlink(("/proc/self/fd/" + std::to_string(own)).c_str(), path, sizeof path - 1) <= 0)
        return "the port's path cannot be read";
    pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct powers[2] = {};
        if (syscall(SYS_capget, &header, powers) != 0)
            _exit(3);
        const unsigned admin = 1U << (CAP_SYS_ADMIN % 32);
        powers[CAP_SYS_ADMIN / 32].effective &= ~admin;
        powers[CAP_SYS_ADMIN / 32].permitted &= ~admin;
        if (syscall(SYS_capset, &header, powers) != 0)
            _exit(3);
        int opened = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        _exit(opened >= 0 ? 1 : errno == EBUSY ? 0 : 2);
    }
    int status = -1;
    (void)waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 3)
        return "no opener without CAP_SYS_ADMIN could be made";
    if (WEXITSTATUS(status) == 1)
        return "a program without CAP_SYS_ADMIN opened it";
    if (WEXITSTATUS(status) == 2)
        return "a program without CAP_SYS_ADMIN was refused it, but not as held (not EBUSY)";
    return "refused";
}

std::vector<signal_case> signals_at_each_call(const scenario &s, const reference_run &ref,
                                              const aim_filter &keep, const std::string &signal,
                                              const std::string &suite)
{
    std::vector<signal_case> cases;
    const strace_log &log = ref.record.log;
    std::vector<call_place> places = phases_of(log, ref.calls);
    std::map<std::string, int> seen;
    for (size_t at = 0; at < ref.calls.size(); ++at) {
        const traced_call &call = log.calls[ref.calls[at]];
        if (!keep(call, places[at]))
            continue;
        const std::string phase = places[at].phase == run_phase::claim ? "take" : "give_back";
        const std::string key = call_key(call);
        int when = occurrence_of(log, ref.calls[at]);
        signal_case c;
        c.suite = suite;
        c.name = case_name(phase, key, ++seen[phase + key], signal);
        c.where = &s;
        c.injections = {signal_injection(call, when, signal)};
        c.signal = signal;
        c.syscall = call.name;
        c.when = when;
        c.key = key;
        c.phase = std::string(phase_name(places[at].phase)) + " of candidate " +
                  std::to_string(places[at].port);
        c.reference_line = call.line;
        cases.push_back(c);
    }
    return cases;
}

query_signal first_signal_at_query(const reference_run &ref)
{
    const strace_log &log = ref.record.log;
    std::vector<call_place> places = phases_of(log, ref.calls);
    std::vector<size_t> writes;
    for (size_t at = 0; at < ref.calls.size(); ++at) {
        const traced_call &call = log.calls[ref.calls[at]];
        if (places[at].phase == run_phase::queries && call_key(call) == "write_port")
            writes.push_back(ref.calls[at]);
    }
    if (writes.empty())
        return {};
    size_t index = writes[writes.size() / 2];
    return {signal_injection(log.calls[index], occurrence_of(log, index), "SIGTERM"), index};
}

signal_reference make_signal_reference(const reference_run &plain)
{
    signal_reference ref;
    ref.first = first_signal_at_query(plain);
    if (ref.first.injection.empty()) {
        ref.failure = "the fault-free run made no query write to put a SIGTERM at";
        return ref;
    }
    ref.record = run_traced(scenario_named("plain"), {{ref.first.injection}});
    const case_record &r = ref.record;
    const logged_signal *first = put_in(r.log, "SIGTERM");
    bool ended = r.result.signal == SIGTERM || r.result.status == 128 + SIGTERM;
    if (!r.setup_error.empty())
        ref.failure = r.setup_error;
    else if (first == nullptr)
        ref.failure = "the SIGTERM put in at a query write never came";
    else if (!ended || !r.lock_files.empty())
        ref.failure = "the run with a SIGTERM amid the queries did not end by it with the port "
                      "given back: status " +
                      std::to_string(r.result.status) + ", signal " +
                      std::to_string(r.result.signal) + ", " + std::to_string(r.lock_files.size()) +
                      " files in the lock folder";
    else if (second_signal_cases(ref).empty())
        ref.failure = "after the SIGTERM no call gave the port back";
    if (!ref.failure.empty())
        ref.failure += "; run it by hand: " + r.command;
    return ref;
}

std::vector<signal_case> second_signal_cases(const signal_reference &ref)
{
    signal_case like;
    like.suite = "inject_signal_second";
    like.where = &scenario_named("plain");
    like.signal = "SIGTERM";
    like.phase = "the give-back of the handler of a SIGTERM amid the queries";
    like.second_signal = SIGINT;
    return held_give_back_cases(ref.record.log, ref.first.injection, like);
}

sim_reference sim_port_reference()
{
    sim_reference ref = sim_ended_at_path("SIGTERM", false);
    if (ref.trigger.empty())
        return ref;
    const case_record &r = ref.record;
    if (!r.setup_error.empty())
        ref.failure = r.setup_error;
    else if (!r.meanwhile.empty())
        ref.failure = "zuvo-sim --port: " + r.meanwhile + "; standard error " + shown(r.result.err);
    else if (r.result.timed_out || r.result.signal != 0 || put_in(r.log, "SIGTERM") == nullptr)
        ref.failure = "zuvo-sim --port did not end by itself at the SIGTERM";
    else if (!sim_gave_back(r))
        ref.failure = "zuvo-sim --port did not give the port back at the SIGTERM";
    else if (sim_port_cases(ref).empty())
        ref.failure = "no call of zuvo-sim's take or give-back was found in its log";
    if (!ref.failure.empty())
        ref.failure += "; run it by hand: " + r.command;
    return ref;
}

std::vector<signal_case> sim_port_cases(const sim_reference &ref)
{
    std::vector<signal_case> cases;
    const strace_log &log = ref.record.log;
    std::vector<sim_phase> phases = sim_phases(log);
    std::map<std::string, int> seen;
    for (size_t i = 0; i < log.calls.size(); ++i) {
        const traced_call &call = log.calls[i];
        if (phases[i] == sim_phase::other || !is_port_or_lock(call))
            continue;
        const bool take = phases[i] == sim_phase::take;
        const std::string phase = take ? "take" : "give_back";
        const std::string key = call_key(call);
        const int nth = ++seen[phase + key];
        // SIGTERM only asks the event loop to end the run, which gives the
        // port back itself; SIGQUIT ends it from the handler. In the
        // give-back the loop already ends it: only the handler's way is new.
        // The give-back's calls are counted from a run ended as it prints
        // its path: those cases end that way too, and strace takes one
        // injection per system call.
        std::vector<std::string> signals = {"SIGQUIT"};
        if (take)
            signals.insert(signals.begin(), "SIGTERM");
        else if (call.name == "write")
            continue;
        for (const std::string &signal : signals) {
            signal_case c;
            c.suite = "inject_signal_sim_port";
            c.key = key;
            c.name = case_name(phase, key, nth, signal);
            c.when = occurrence_of(log, i);
            c.injections = {signal_injection(call, c.when, signal)};
            if (!take)
                c.injections.insert(c.injections.begin(), ref.trigger);
            c.ended_by_harness = take;
            c.signal = signal;
            c.syscall = call.name;
            c.phase = take ? "zuvo-sim's take and set-up of the port"
                           : "zuvo-sim's give-back after a SIGTERM as it printed its path";
            c.reference_line = call.line;
            cases.push_back(c);
        }
    }
    return cases;
}

case_record run_signal_case(const signal_case &c)
{
    trace_options how{c.injections};
    if (c.second_signal != 0) {
        int second = c.second_signal;
        std::string held = c.syscall;
        // zuvo-test's cases start with a SIGTERM, zuvo-sim's with a SIGQUIT.
        std::string program = c.where != nullptr ? program_under_test : sim_program;
        int first = c.where != nullptr ? SIGTERM : SIGQUIT;
        how.meanwhile = [second, held, program, first](const running_program &run,
                                                       const std::vector<int> &) {
            return send_while_held(run, held, second, program, first);
        };
    }
    if (c.where == nullptr)
        return run_sim_port(how, c.ended_by_harness, c.with_record);
    return run_traced(*c.where, how);
}

std::vector<std::string> judge_signal_case(const signal_case &c, const case_record &run)
{
    std::vector<std::string> failures;
    auto fail = [&](const std::string &promise, const std::string &how) {
        failures.push_back(promise + ": " + how);
    };
    if (!run.setup_error.empty()) {
        fail("the harness ran the case", run.setup_error);
        return failures;
    }
    const strace_log &log = run.log;
    const program_result &result = run.result;

    // The signal came where it was aimed: right as that call returned; a
    // held call was held, and the second signal was sent meanwhile.
    size_t aimed = nth_call(log, c.syscall, c.when);
    if (aimed == log.calls.size())
        fail("the aimed call came",
             "call " + std::to_string(c.when) + " of " + c.syscall + " never came");
    else if (call_key(log.calls[aimed]) != c.key)
        fail("the aimed call came", "it was " + log.calls[aimed].line + ", not a " + c.key);
    if (c.second_signal == 0) {
        const logged_signal *landed = put_in(log, c.signal);
        // As the aimed call returns, or later where the program blocks it.
        if (aimed < log.calls.size() && (landed == nullptr || landed->after < aimed + 1))
            fail("the signal landed as the aimed call returned",
                 landed == nullptr
                     ? c.signal + " never came"
                     : c.signal + " came after call " + std::to_string(landed->after) +
                           ", before " + std::to_string(aimed + 1));
    } else {
        if (put_in(log, c.signal) == nullptr)
            fail("the first signal landed", c.signal + " never came");
        // Held back until the give-back is whole, it may never be delivered:
        // the first signal, raised again, ends the process before it.
        if (run.meanwhile != "sent while the give-back was held")
            fail("the second signal came while the give-back was held", run.meanwhile);
    }

    // It ends by itself, in time, as the signal says, and not by a crash.
    if (result.timed_out)
        fail("ends by itself",
             "still running after " + std::to_string(harness_limit) + " s, killed");
    else if (result.seconds > run_bound + hold_microseconds / 1e6)
        fail("ends within its bound", std::to_string(result.seconds) + " s");
    int ended_by =
        result.signal != 0 ? result.signal : (result.status > 128 ? result.status - 128 : 0);
    std::vector<int> endings;
    if (c.where == nullptr && c.signal == "SIGTERM")
        endings = {0}; // zuvo-sim ends its run itself at a SIGTERM
    else if (c.where == nullptr && c.second_signal != 0)
        endings = {SIGQUIT, c.second_signal};
    else if (c.where == nullptr)
        endings = {SIGQUIT};
    else if (c.second_signal != 0)
        endings = {SIGTERM, c.second_signal};
    else
        endings = {SIGTERM};
    if (!result.timed_out && std::find(endings.begin(), endings.end(), ended_by) == endings.end())
        fail("ends as the signal says", ended_by == 0
                                            ? "exited with status " + std::to_string(result.status)
                                            : std::string("ended by ") + strsignal(ended_by));
    if (result.status == 97)
        fail("the harness ran the case", "the set-up before the program failed");
    for (const char *report : {"ERROR: AddressSanitizer", "runtime error:", "Sanitizer"})
        if (result.err.find(report) != std::string::npos)
            fail("no sanitizer report", std::string("standard error holds \"") + report + "\"");

    // The port is given back.
    for (size_t k = 0; k < run.ports.size(); ++k) {
        const port_record &port = run.ports[k];
        const std::string path = candidate_paths[k];
        if (!port.settings_after)
            fail("former settings back", path + ": its settings cannot be read");
        else if (!same_settings(*port.settings_after, port.former))
            fail("former settings back", path + " has " + termios_text(*port.settings_after) +
                                             ", had " + termios_text(port.former));
        if (port.exclusive_after)
            fail("not left in exclusive mode",
                 path + " is still in exclusive mode; later runs are refused");
        if (port.flocked_after)
            fail("not left locked with flock", path + " is still locked");
    }
    if (!run.record_left.empty())
        fail("the serial record back as it was found", "the port has " + run.record_left);
    // No file of the run outlives it: only a stale lock put there before
    // the run may still be there.
    int pid = log.calls.empty() ? 0 : log.calls.front().pid;
    for (const std::string &file : run.lock_files)
        if (run.stale_lock.empty() || file != run.stale_lock)
            fail("no file of the run left in the lock folder",
                 "\"" + file + "\"" +
                     (file.ends_with(" " + std::to_string(pid)) ? " (naming the run)" : ""));
    return failures;
}

restore_case zuvo_test_restore_held(const reference_run &plain)
{
    restore_case c;
    const strace_log &log = plain.record.log;
    std::vector<call_place> places = phases_of(log, plain.calls);
    for (size_t at = 0; at < plain.calls.size(); ++at) {
        const traced_call &call = log.calls[plain.calls[at]];
        if (places[at].phase == run_phase::restore && places[at].port == 0 &&
            call_key(call) == "ioctl_port_TCSETS")
            c.when = occurrence_of(log, plain.calls[at]);
    }
    if (c.when == 0) {
        c.record.setup_error = "no restore of the settings in the fault-free run";
        return c;
    }
    trace_options how;
    how.injections = {"inject=ioctl:delay_enter=" + std::to_string(restore_hold_microseconds) +
                      ":when=" + std::to_string(c.when) + "+"};
    how.meanwhile = [](const running_program &run, const std::vector<int> &ports) {
        if (ports.empty() || ports[0] < 0)
            return std::string("no descriptor of the port");
        return refused_while_restore_held(run, program_under_test, ports[0], TCSETS);
    };
    c.record = run_traced(scenario_named("plain"), how);
    return c;
}

restore_case sim_restore_held(const sim_reference &ref)
{
    restore_case c;
    const strace_log &log = ref.record.log;
    std::vector<sim_phase> phases = sim_phases(log);
    for (size_t i = 0; i < log.calls.size() && c.when == 0; ++i)
        if (phases[i] == sim_phase::give_back && call_key(log.calls[i]) == "ioctl_port_TCSETSW")
            c.when = occurrence_of(log, i);
    if (c.when == 0) {
        c.record.setup_error = "no restore of the settings in the run ended by SIGTERM";
        return c;
    }
    trace_options how;
    how.meanwhile = [](const running_program &run, const std::vector<int> &ports) {
        if (ports.empty() || ports[0] < 0)
            return std::string("no descriptor of the port");
        return refused_while_restore_held(run, sim_program, ports[0], TCSETSW);
    };
    how.injections = {ref.trigger,
                      "inject=ioctl:delay_enter=" + std::to_string(restore_hold_microseconds) +
                          ":when=" + std::to_string(c.when) + "+"};
    c.record = run_sim_port(how, false);
    return c;
}

std::vector<std::string> judge_restore_held(const restore_case &c)
{
    std::vector<std::string> failures;
    const case_record &run = c.record;
    if (!run.setup_error.empty())
        return {"the harness ran the case: " + run.setup_error};
    if (run.meanwhile != "refused")
        failures.push_back("another program is refused the port until its settings are back: " +
                           run.meanwhile);
    if (run.result.timed_out || run.result.signal != 0)
        failures.push_back("ends by itself");
    for (const port_record &port : run.ports) {
        if (!port.settings_after || !same_settings(*port.settings_after, port.former))
            failures.push_back("former settings back");
        if (port.exclusive_after)
            failures.push_back("not left in exclusive mode");
    }
    if (!run.lock_files.empty())
        failures.push_back("no file of the run left in the lock folder");
    return failures;
}

sim_reference sim_second_reference()
{
    // With a serial record, as counted in every run planned from it.
    sim_reference ref = sim_ended_at_path("SIGQUIT", true);
    if (ref.trigger.empty())
        return ref;
    const case_record &r = ref.record;
    if (!r.setup_error.empty())
        ref.failure = r.setup_error;
    else if ((r.result.signal != SIGQUIT && r.result.status != 128 + SIGQUIT) ||
             put_in(r.log, "SIGQUIT") == nullptr)
        ref.failure = "zuvo-sim --port did not end by the SIGQUIT put in as it printed its path";
    else if (!sim_gave_back(r))
        ref.failure = "zuvo-sim --port did not give the port back at the SIGQUIT";
    else if (sim_second_signal_cases(ref).empty())
        ref.failure = "after the SIGQUIT no call gave the port back";
    if (!ref.failure.empty())
        ref.failure += "; run it by hand: " + r.command;
    return ref;
}

std::vector<signal_case> sim_second_signal_cases(const sim_reference &ref)
{
    signal_case like;
    like.suite = "inject_signal_sim_second";
    like.signal = "SIGQUIT";
    like.phase = "the give-back of zuvo-sim's handler of a SIGQUIT as it printed its path";
    like.second_signal = SIGUSR1;
    like.ended_by_harness = false;
    like.with_record = true;
    return held_give_back_cases(ref.record.log, ref.trigger, like);
}
