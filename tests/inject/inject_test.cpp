// Every system call of a run made to fail in turn. A fault-free run of the
// real zuvo-test against zuvo-sim at /dev/ttyUSB0, under strace, names the
// calls the program makes; each case then runs it again with one of them
// failed (strace -e inject=...:when=N) and holds the run to the promises that
// stand whatever the fault: the fault landed on the call it was aimed at, the
// run ends within its bounds and by itself, its exit status agrees with its
// report, the port is given back (former settings, no exclusive mode, no lock
// file) unless the failed call was the restore's own, the device receives
// nothing but the identification request and queries, and nothing crashes.
// Where the program's rules fix the whole outcome of a fault, the case is
// judged by that rule too, and says which.
//
// The cases run side by side, a few at a time (--jobs N, 4 by default); each
// failure names the command that runs the case again. --program PATH runs
// another build's zuvo-test instead of this one's.
#include "device/protocol.h"
#include "sim/trace.h"
#include "tests/e2e/sim_device.h"
#include "tests/inject/injection_plan.h"
#include "tests/inject/strace_log.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/program_run.h"
#include "tests/support/temporary_folder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#ifndef ZUVO_TEST_PROGRAM
#error "ZUVO_TEST_PROGRAM must name the built zuvo-test"
#endif
#ifndef ZUVO_STRACE
#error "ZUVO_STRACE must name strace, or be empty"
#endif
#ifndef ZUVO_WITH_DEVICES_SCRIPT
#error "ZUVO_WITH_DEVICES_SCRIPT must name scripts/with-devices"
#endif

namespace
{

#ifdef ZUVO_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// A single fault costs at most a time-out or two; strace stops the program
// at every call, and a sanitizer build starts and ends slower.
constexpr double run_bound = 3 * read_time_out + (sanitized ? 20.0 : 10.0);
constexpr double harness_limit = run_bound + 30;

// The zuvo-test the cases run: this build's, or another given by --program.
std::string program_under_test = ZUVO_TEST_PROGRAM;
// This binary and its --program, to run one case again.
std::string rerun_prefix = "zuvo_inject_tests";

const std::string device_path = candidate_paths[0];

std::string name_in_dev(size_t candidate)
{
    return std::string(candidate_paths[candidate]).substr(std::strlen("/dev/"));
}

// The port's settings before each run: another speed, other flags and
// control characters than the working ones, so a port left with the working
// settings or a zeroed record is caught, yet raw and without echo, so that a
// run whose set-up failed still talks to the device at its usual pace.
// Each port its own, so a record put back on the wrong one shows.
struct termios former_settings(size_t candidate)
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    cfsetspeed(&t, candidate == 0 ? B9600 : B19200);
    t.c_cflag |= CS8 | CREAD | HUPCL;
    t.c_iflag = IGNBRK;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = IEXTEN | NOFLSH;
    t.c_cc[VINTR] = 3;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = static_cast<cc_t>(0x15 + candidate);
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// A process id nobody has: above the kernel's limit where it leaves room,
// else one that is not in use now.
int dead_pid()
{
    int most = std::atoi(whole_file("/proc/sys/kernel/pid_max").value_or("32768").c_str());
    if (most > 0 && most < 4194304)
        return most + 1;
    int pid = 4194303;
    while (pid > 2 && (kill(pid, 0) == 0 || errno == EPERM))
        --pid;
    return pid;
}

// How the program is started in a scenario, and which calls are failed there.
struct scenario {
    std::string name;
    int closed_stream = -1; // 1 or 2: closed, with no /dev/null in the namespace
    call_filter keep;
    bool stale_lock = false; // the port's lock file left by a process that is gone
    // zuvo-sim's options for the devices at the first candidate paths
    std::vector<std::vector<std::string>> devices = {{}};
};

bool is_lock_call(const std::string &key, const call_place &)
{
    return key.find("_lock") != std::string::npos || key == "kill" || key == "readlink" ||
           key == "getpid";
}

const std::vector<scenario> &scenarios()
{
    static const std::vector<scenario> all = {
        {"plain", -1,
         [](const std::string &key, const call_place &) {
             return !key.starts_with("memfd_create");
         }},
        // The stand-in for a closed stream, where no /dev/null can serve.
        {"stdout_closed_no_null", 1,
         [](const std::string &key, const call_place &) {
             return key.starts_with("memfd_create");
         }},
        {"stderr_closed_no_null", 2,
         [](const std::string &key, const call_place &) {
             return key.starts_with("memfd_create");
         }},
        // The stale lock file's calls: read, the holder looked for, removed.
        {"stale_lock", -1, is_lock_call, true},
        // A candidate that answers wrongly, then the device: the rejected
        // port's give-back, and the next port's claim and set-up after it.
        {"rejected_first",
         -1,
         [](const std::string &, const call_place &place) {
             return (place.port == 0 && place.phase == run_phase::restore) ||
                    (place.port == 1 &&
                     (place.phase == run_phase::claim || place.phase == run_phase::set_up));
         },
         false,
         {{"--id-byte", "x"}, {}}},
    };
    return all;
}

// What one port showed after a run.
struct port_record {
    std::string received;
    std::vector<std::string> settings_seen;
    std::optional<struct termios> settings_after;
    struct termios former = {};
    bool exclusive_after = false;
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
};

std::string shell_quoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + shell_quoted(word);
    return text;
}

case_record run_case(const scenario &s, const std::optional<injection> &fault)
{
    case_record record;
    temporary_folder folder("zuvo-inject");
    if (folder.path.empty()) {
        record.setup_error = "no scratch folder under /tmp";
        return record;
    }
    const std::string log_path = folder.path + "/strace.log";
    const std::string listing = folder.path + "/lock-folder";
    std::vector<int> own;
    try {
        std::vector<std::unique_ptr<sim_device>> sims;
        std::vector<device_at> devices;
        for (size_t k = 0; k < s.devices.size(); ++k) {
            sims.push_back(std::make_unique<sim_device>(s.devices[k]));
            record.ports.emplace_back();
            record.ports[k].former = sims[k]->put_former_settings(former_settings(k));
            devices.push_back({name_in_dev(k), sims[k]->slave_path()});
            // The harness's own descriptor of the port, to ask for its
            // exclusive mode afterwards; root opens through that mode.
            own.push_back(open(sims[k]->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        }

        std::vector<std::string> strace = {ZUVO_STRACE, "-f", "-o", log_path};
        if (fault)
            strace.insert(strace.end(), {"-e", strace_inject(*fault)});
        strace.push_back(program_under_test);
        // Outside strace, so its calls are no part of the counts: the
        // namespace's /dev/null goes where the scenario says, and afterwards
        // the lock folder is listed before the namespace is gone.
        // LeakSanitizer cannot run under ptrace; the other checks can.
        std::string script =
            s.closed_stream >= 0 ? "umount /dev/null && rm /dev/null || exit 97; " : "";
        if (s.stale_lock) {
            char content[16];
            std::snprintf(content, sizeof content, "%10d", dead_pid());
            record.stale_lock = "LCK.." + name_in_dev(0) + " " + content;
            script += "printf '%s\\n' '" + std::string(content) + "' >/run/lock/LCK.." +
                      name_in_dev(0) + " || exit 97; ";
        }
        script += "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" \"$@\"; "
                  "status=$?; for f in /run/lock/* /run/lock/.[!.]*; do [ -e \"$f\" ] && "
                  "printf '%s %s\\n' \"${f##*/}\" \"$(head -n 1 \"$f\")\"; done >" +
                  shell_quoted(listing) + " 2>&1; exit $status";
        std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
        command.insert(command.end(), strace.begin(), strace.end());

        program_start how;
        if (s.closed_stream >= 0)
            how.closed_streams = {s.closed_stream};
        record.command.clear();
        std::string bindings;
        for (size_t k = 0; k < s.devices.size(); ++k) {
            record.command += "zuvo-sim --trace " + joined(s.devices[k]) + " & (it prints PTY" +
                              std::to_string(k) + "); ";
            bindings += " " + name_in_dev(k) + "=PTY" + std::to_string(k);
        }
        record.command +=
            std::string(ZUVO_WITH_DEVICES_SCRIPT) + bindings + " -- " + joined(command) +
            (s.closed_stream >= 0 ? " " + std::to_string(s.closed_stream) + ">&-" : "");
        running_program program = start_with_devices(devices, command, how);
        record.result = finish_program(program, harness_limit);

        record.log_text = whole_file(log_path).value_or("");
        record.log = read_strace_log(record.log_text);
        // The devices log the last bytes within their poll period: each is
        // waited for until it shows what the log says was written to it.
        std::vector<size_t> written(sims.size(), 0);
        int port_now = -1;
        for (const traced_call &call : record.log.calls) {
            if (call.name == "openat" && call.role == "port")
                ++port_now;
            else if (call.name == "write" && call.role == "port" && !call.failed() &&
                     port_now >= 0 && static_cast<size_t>(port_now) < written.size())
                written[static_cast<size_t>(port_now)] +=
                    static_cast<size_t>(std::max(0, std::atoi(call.result.c_str())));
        }
        for (size_t k = 0; k < sims.size(); ++k)
            sims[k]->wait_for(written[k], 0, 3.0);
        usleep(200 * 1000);
        for (size_t k = 0; k < sims.size(); ++k) {
            port_record &port = record.ports[k];
            port.received = sims[k]->received();
            port.settings_seen = sims[k]->settings_seen();
            struct termios now;
            if (sims[k]->settings_now(now))
                port.settings_after = now;
            int exclusive = 0;
            port.exclusive_after =
                own[k] >= 0 && ioctl(own[k], TIOCGEXCL, &exclusive) == 0 && exclusive;
            if (sims[k]->stop() != 0)
                record.setup_error = "zuvo-sim did not end cleanly";
        }
        std::istringstream names(whole_file(listing).value_or(""));
        for (std::string name; std::getline(names, name);)
            record.lock_files.push_back(name);
    } catch (const std::exception &e) {
        record.setup_error = e.what();
    }
    for (int descriptor : own)
        if (descriptor >= 0)
            close(descriptor);
    return record;
}

// ---- what a case must show ----

std::string shown(const std::string &bytes, size_t most = 400)
{
    std::string text;
    for (unsigned char c : bytes.substr(0, most)) {
        if (c == '\n')
            text += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else
            text += static_cast<char>(c);
    }
    return "\"" + text + (bytes.size() > most ? "\"..." : "\"");
}

struct reference_run {
    case_record record;
    std::vector<size_t> calls;
    int port = -1;       // the descriptor the port had
    std::string working; // the working settings as the device saw them
    std::vector<injection> plan;
    std::string failure; // why the fault-free run cannot serve
};

struct expectation {
    std::string rule; // the rule that fixes the outcome; empty: invariants only
    std::optional<std::string> out, err;
    std::map<size_t, std::string> received; // by port
    std::optional<int> status;
    bool untouched = false;              // no port opened, claimed or set up
    bool working_settings_after = false; // no record was read, so none is put back
    bool settings_exempt = false, exclusive_exempt = false, lock_exempt = false;
    bool input_exempt = false;
    bool stale_lock_removed = false;
    // The give-back's flush may discard a request that the program did not
    // wait for, when the give-back follows at once.
    bool last_request_flushable = false;
};

std::string other_candidates_refused()
{
    std::string err;
    for (size_t i = 1; i < candidate_paths.size(); ++i)
        err += printed::error_opening(candidate_paths[i]);
    return err;
}

// The report when pass k went unanswered: its line repeats the byte before
// it, and every later pass prints the reply of the one before it.
std::string report_one_pass_late(int port, int k)
{
    std::string out = printed::opened(device_path);
    out += printed::replies(0, k - 1, plain_sim::reply);
    out += printed::read_err(port);
    out += printed::res(k == 0 ? '\0' : plain_sim::reply(k - 1));
    out += printed::replies(k + 1, query_count - 1,
                            [](int pass) { return plain_sim::reply(pass - 1); });
    return out;
}

bool is_interrupted_wait(const injection &i)
{
    return i.error == "EINTR" &&
           (i.syscall == "read" || i.syscall == "ppoll" || i.syscall == "poll");
}

// Whether the fault aims at the first call of its kind in its phase and
// port: the claim's look at whether it is a terminal, the set-up's read of
// the former settings.
bool first_of_kind_in_phase(const reference_run &ref, const injection &i)
{
    std::vector<call_place> places = phases_of(ref.record.log, ref.calls);
    for (size_t at = 0; at < ref.calls.size(); ++at) {
        const traced_call &call = ref.record.log.calls[ref.calls[at]];
        if (places[at].phase == i.place.phase && places[at].port == i.place.port &&
            call_key(call) == i.key)
            return ref.calls[at] == i.reference_index;
    }
    return false;
}

// Which read of the identification a probe call belongs to: 0 for the
// identification byte, 1 for the version text.
int probe_read(const reference_run &ref, const injection &i)
{
    std::vector<call_place> places = phases_of(ref.record.log, ref.calls);
    int reads = 0;
    for (size_t at = 0; at < ref.calls.size() && ref.calls[at] < i.reference_index; ++at) {
        const traced_call &call = ref.record.log.calls[ref.calls[at]];
        if (places[at].phase == run_phase::probe && call.name == "read" && call.role == "port")
            ++reads;
    }
    return reads;
}

expectation expect_plain(const reference_run &ref, const injection &i)
{
    const case_record &r = ref.record;
    expectation e;
    auto same_as_reference = [&](const std::string &rule) {
        e.rule = rule;
        e.out = r.result.out;
        e.err = r.result.err;
        e.status = r.result.status;
        for (size_t k = 0; k < r.ports.size(); ++k)
            e.received[k] = r.ports[k].received;
    };
    auto refused = [&](const std::string &rule) {
        e.rule = rule;
        e.out = "";
        e.err =
            printed::error_opening(device_path) + other_candidates_refused() + printed::open_failed;
        e.status = 1;
        e.received[0] = "";
        e.untouched = true;
    };
    auto rejected_at_probe = [&](const std::string &rule, bool request_sent, bool first_read) {
        e.rule = rule;
        e.out = printed::opened(device_path) + printed::read_err(ref.port);
        e.err = (first_read ? printed::response('\0') : std::string()) +
                other_candidates_refused() + printed::open_failed;
        e.status = 1;
        e.received[0] = request_sent ? requests::identification : "";
    };
    const bool stream_write =
        i.syscall == "write" && (i.key == "write_stdout" || i.key == "write_stderr");
    const bool port_wait = (i.syscall == "read" || i.syscall == "ppoll" || i.syscall == "poll") &&
                           i.key.find("_port") != std::string::npos;
    const run_phase phase = i.place.phase;

    if (i.key == "kill" && i.error == "EPERM") {
        refused("a lock file naming a live process refuses the port, and stays");
    } else if (i.key == "kill" && i.error == "ESRCH") {
        same_as_reference("a lock file of a process that is gone is stale: it is removed");
        e.stale_lock_removed = true;
    } else if (is_interrupted_wait(i)) {
        same_as_reference("an interrupted wait is taken up again");
    } else if (stream_write) {
        e.rule = i.signal.empty()
                     ? "a lost line makes the exit status 1, after a whole run"
                     : "a write to a vanished reader ends the run by SIGPIPE, the port given back";
        if (i.signal.empty()) {
            e.status = 1;
            e.received[0] = r.ports[0].received;
        }
    } else if (i.place.port > 0 && i.place.phase == run_phase::claim &&
               (i.key == "openat_port" || i.key == "ioctl_port_TCGETS" || i.key == "flock_port")) {
        // A later candidate refused: the earlier ones' lines stand; only
        // the invariants judge it.
    } else if (i.key == "openat_port") {
        refused("a port that cannot be opened is reported and left alone");
    } else if (phase == run_phase::claim && i.key == "ioctl_port_TCGETS" &&
               first_of_kind_in_phase(ref, i)) {
        refused("a port that is no terminal is reported and left alone");
    } else if (phase == run_phase::claim && i.key == "flock_port" && i.error == "EWOULDBLOCK") {
        refused("a port another program has locked is reported and left alone");
    } else if (phase == run_phase::claim && i.syscall == "ioctl" &&
               (i.key == "ioctl_port_TIOCGEXCL" || i.key == "ioctl_port_TIOCGPTN" ||
                i.key == "ioctl_port_TIOCEXCL")) {
        same_as_reference("a terminal that cannot tell or take exclusive mode is still used");
    } else if (phase == run_phase::set_up && i.syscall == "ioctl") {
        same_as_reference("a port that refuses its settings is still tried");
        if (i.key == "ioctl_port_TCGETS" && first_of_kind_in_phase(ref, i)) {
            e.rule = "settings never read are never put back: the port keeps the working ones";
            e.working_settings_after = true;
        }
    } else if (phase == run_phase::probe && i.key == "write_port") {
        rejected_at_probe("an identification request that did not go out meets silence", false,
                          true);
    } else if (phase == run_phase::probe && port_wait) {
        int read = probe_read(ref, i);
        rejected_at_probe(read == 0 ? "a failed read of the identification byte rejects the port"
                                    : "a failed read of the version text rejects the port",
                          true, read == 0);
        e.last_request_flushable = read == 0;
    } else if (phase == run_phase::queries && i.key == "write_port") {
        e.rule = "an unanswered pass repeats the byte before it, and the device's count lags one";
        e.out = report_one_pass_late(ref.port, i.place.pass);
        e.err = r.result.err;
        e.status = 0;
        e.received[0] = requests::identification + requests::queries(query_count - 1);
    } else if (phase == run_phase::queries && port_wait) {
        e.rule = "a read that fails while the reply waits leaves that reply for the next pass, "
                 "so later replies are printed one pass late";
        e.out = report_one_pass_late(ref.port, i.place.pass);
        e.err = r.result.err;
        e.status = 0;
        e.received[0] = r.ports[0].received;
        e.last_request_flushable = i.place.pass == query_count - 1;
    } else if (phase == run_phase::restore) {
        same_as_reference("a failed step of the restore changes nothing of the report");
        e.input_exempt = i.key == "ioctl_port_TCFLSH";
        e.settings_exempt = i.key == "ioctl_port_TCSETS";
        e.exclusive_exempt = i.key == "ioctl_port_TIOCNXCL";
        // The restore checks the lock file is its own before it removes it.
        e.lock_exempt = i.key.find("_lock") != std::string::npos || i.key == "getpid";
    } else if (phase == run_phase::start && (i.syscall == "fcntl" || i.syscall == "rt_sigaction")) {
        same_as_reference("start-up's failures change nothing the device or the report shows");
    }
    return e;
}

expectation expect_closed_stream(const injection &)
{
    expectation e;
    e.rule = "with no stand-in for a closed stream no port is opened";
    e.status = 1;
    e.received[0] = "";
    e.untouched = true;
    return e;
}

int count_lines(const std::string &text, std::string_view prefix)
{
    int count = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (text.compare(at, prefix.size(), prefix) == 0)
            ++count;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return count;
}

std::vector<std::string> judge(const scenario &s, const reference_run &ref, const injection &i,
                               const case_record &c)
{
    std::vector<std::string> failures;
    auto fail = [&](const std::string &promise, const std::string &how) {
        failures.push_back(promise + ": " + how);
    };
    if (!c.setup_error.empty()) {
        fail("the harness ran the case", c.setup_error);
        return failures;
    }
    const program_result &run = c.result;
    expectation e = s.closed_stream >= 0 ? expect_closed_stream(i) : expect_plain(ref, i);

    // The fault landed on the call it was aimed at, and on no other.
    std::vector<const traced_call *> injected;
    int nth = 0;
    const traced_call *aimed = nullptr;
    for (const traced_call &call : c.log.calls) {
        if (call.injected)
            injected.push_back(&call);
        if (call.name == i.syscall && ++nth == i.when)
            aimed = &call;
    }
    if (aimed == nullptr || !aimed->injected)
        fail("the fault landed", "call " + std::to_string(i.when) + " of " + i.syscall +
                                     (aimed ? " ran unharmed: " + aimed->line : " never came"));
    else if (call_key(*aimed) != i.key)
        fail("the fault landed on the intended call",
             "it hit " + call_key(*aimed) + ", not " + i.key + ": " + aimed->line);
    else if (aimed->error != i.logged && !(i.error.empty() && aimed->result == "0"))
        fail("the fault landed as asked", aimed->line);
    if (injected.size() > 1)
        fail("one fault per run", std::to_string(injected.size()) + " calls were injected");

    // It ends by itself, in time, and not by a crash.
    if (run.timed_out)
        fail("ends by itself",
             "still running after " + std::to_string(harness_limit) + " s, killed");
    else if (run.seconds > run_bound)
        fail("ends within its bound",
             std::to_string(run.seconds) + " s, bound " + std::to_string(run_bound) + " s");
    int signal_wanted = i.signal.empty() ? 0 : SIGPIPE;
    int ended_by = run.signal != 0 ? run.signal : (run.status > 128 ? run.status - 128 : 0);
    if (!run.timed_out && ended_by != signal_wanted)
        fail("no crash", "ended by signal " + std::to_string(ended_by) + " (" +
                             strsignal(ended_by) + "), " + (signal_wanted ? "SIGPIPE" : "none") +
                             " wanted");
    if (!c.log.killed_by.empty() && c.log.killed_by != (signal_wanted ? "SIGPIPE" : ""))
        fail("no crash", "strace saw it killed by " + c.log.killed_by);
    for (const char *report : {"ERROR: AddressSanitizer", "runtime error:", "Sanitizer"})
        if (run.err.find(report) != std::string::npos)
            fail("no sanitizer report", std::string("standard error holds \"") + report + "\"");
    if (run.status == 97)
        fail("the harness ran the case", "the namespace's /dev/null could not be taken away");

    // The exit status agrees with the report.
    const std::string lost_prefix = printed::report_lost("");
    const std::string lost = lost_prefix.substr(0, lost_prefix.size() - 1);
    bool report_lost = run.err.find(lost) != std::string::npos;
    if (run.status == 0 && report_lost)
        fail("the exit status agrees with the report", "status 0 with " + shown(lost));
    if (run.status == 0 && count_lines(run.out, printed::res_prefix) != query_count)
        fail("the exit status agrees with the report",
             "status 0 with " + std::to_string(count_lines(run.out, printed::res_prefix)) +
                 " reply lines");
    if (ended_by == 0 && !run.timed_out && (i.key == "write_stdout" || i.key == "write_stderr")) {
        if (run.status != 1)
            fail("a lost line never ends with status 0",
                 "status " + std::to_string(run.status) + " after a line was lost");
    }
    if (i.signal.empty() && (i.key == "write_stdout" || i.key == "write_stderr") &&
        !i.error.empty()) {
        // The name the system gives the error, as the program prints it.
        std::map<std::string, int> numbers = {{"EIO", EIO},
                                              {"EAGAIN", EAGAIN},
                                              {"ENOSPC", ENOSPC},
                                              {"EFBIG", EFBIG},
                                              {"EPIPE", EPIPE}};
        if (numbers.contains(i.error) &&
            !run.err.ends_with(printed::report_lost(std::strerror(numbers[i.error]))))
            fail("a lost line is told last on standard error",
                 "it ends " +
                     shown(run.err.substr(run.err.size() > 120 ? run.err.size() - 120 : 0)));
    }

    std::string by = e.rule.empty() ? "" : " (" + e.rule + ")";
    for (size_t k = 0; k < c.ports.size(); ++k) {
        const port_record &port = c.ports[k];
        const std::string path = candidate_paths[k];
        const bool failed_here = static_cast<int>(k) == i.place.port;

        // Nothing reaches the device but the identification request and queries.
        const std::string &got = port.received;
        bool protocol_only = got.empty() || (got.starts_with(requests::identification) &&
                                             got.find_first_not_of(static_cast<char>(query_request),
                                                                   1) == std::string::npos &&
                                             got.size() <= 1 + static_cast<size_t>(query_count));
        if (!protocol_only)
            fail("the device receives only the identification request, then queries",
                 path + " received " + shown(got));
        const bool cut_short = e.last_request_flushable && e.received.contains(k) &&
                               !e.received[k].empty() &&
                               got == e.received[k].substr(0, e.received[k].size() - 1);
        if (e.received.contains(k) && got != e.received[k] && !cut_short)
            fail("what the device received" + by,
                 path + " received " + shown(got) + ", should be " + shown(e.received[k]));
        if (e.untouched && !port.settings_seen.empty())
            fail("a refused port is left untouched" + by,
                 path + " saw its settings change to " + port.settings_seen.front());

        // The port is given back.
        if (!port.settings_after)
            fail("former settings back", path + ": its settings cannot be read");
        else if (e.working_settings_after && failed_here) {
            if (settings_fields(*port.settings_after) != ref.working)
                fail("only a record read from the port is put back on it",
                     path + " has " + settings_fields(*port.settings_after) +
                         ", the working settings were " + ref.working +
                         " (its former: " + settings_fields(port.former) + ")");
        } else if (!(e.settings_exempt && failed_here) &&
                   !same_settings(*port.settings_after, port.former))
            fail("former settings back", path + " has " + termios_text(*port.settings_after) +
                                             ", had " + termios_text(port.former));
        if (port.exclusive_after && !(e.exclusive_exempt && failed_here))
            fail("not left in exclusive mode",
                 path + " is still in exclusive mode; later runs are refused");
    }
    // The program's own lock file, and its temporary one, go with the run;
    // another's stays unless it was stale.
    int pid = c.log.calls.empty() ? 0 : c.log.calls.front().pid;
    char own[16];
    std::snprintf(own, sizeof own, "%10d", pid);
    for (const std::string &file : c.lock_files) {
        bool other = !c.stale_lock.empty() && file == c.stale_lock;
        if (!other && !e.lock_exempt)
            fail("its lock file gone", "left in the lock folder: \"" + file + "\"" +
                                           (file.ends_with(own) ? " (its own)" : ""));
    }
    if (!c.stale_lock.empty() && e.stale_lock_removed &&
        std::find(c.lock_files.begin(), c.lock_files.end(), c.stale_lock) != c.lock_files.end())
        fail("a stale lock file does not refuse the port", "still there: \"" + c.stale_lock + "\"");

    // Where a rule fixes the outcome.
    if (e.status && !run.timed_out && ended_by == 0 && run.status != *e.status)
        fail("exit status" + by,
             std::to_string(run.status) + ", should be " + std::to_string(*e.status));
    if (e.out && run.out != *e.out)
        fail("standard output" + by, shown(run.out) + ", should be " + shown(*e.out));
    if (e.err && run.err != *e.err)
        fail("standard error" + by, shown(run.err) + ", should be " + shown(*e.err));
    if (s.closed_stream >= 0) {
        for (const traced_call &call : c.log.calls)
            if (call.name == "openat" && call.role == "port")
                fail("no port is opened without a stand-in for the closed stream", call.line);
        const std::string &working_stream = s.closed_stream == 1 ? run.err : run.out;
        if (std::count(working_stream.begin(), working_stream.end(), '\n') != 1 ||
            !working_stream.ends_with("\n"))
            fail("one line says why on the stream that works", shown(working_stream));
    }
    return failures;
}

// ---- the reference runs and the pool ----

reference_run make_reference(const scenario &s)
{
    reference_run ref;
    ref.record = run_case(s, std::nullopt);
    const case_record &r = ref.record;
    if (!r.setup_error.empty()) {
        ref.failure = r.setup_error;
        return ref;
    }
    ref.calls = program_calls(r.log);
    for (size_t index : ref.calls) {
        const traced_call &call = r.log.calls[index];
        if (call.name == "openat" && call.role == "port" && !call.failed() && ref.port < 0)
            ref.port = std::atoi(call.result.c_str());
    }
    if (!r.ports.empty() && !r.ports.back().settings_seen.empty())
        ref.working = r.ports.back().settings_seen.front();
    // Every device before the last rejected after its identification
    // request, the last one used for a whole run, every port given back.
    std::string whole;
    bool wanted = r.result.status == 0 && ref.port >= 0 && !r.ports.empty();
    for (size_t k = 0; k < r.ports.size(); ++k) {
        const port_record &port = r.ports[k];
        bool used = k + 1 == r.ports.size();
        whole += printed::opened(candidate_paths[k]);
        wanted = wanted && port.settings_after &&
                 same_settings(*port.settings_after, port.former) &&
                 port.received == requests::identification +
                                      (used ? requests::queries(query_count) : std::string());
    }
    whole += plain_sim::whole_run();
    wanted = s.closed_stream >= 0 || (wanted && r.result.out == whole);
    // Whatever the lock folder held, the stale file included, is gone.
    if (!r.lock_files.empty())
        wanted = false;
    if (!wanted || r.log.calls.empty())
        ref.failure = "the fault-free run is no whole run, or left the lock folder " +
                      std::to_string(r.lock_files.size()) + " files: status " +
                      std::to_string(r.result.status) + ", standard output " +
                      shown(r.result.out, 120) + ", standard error " + shown(r.result.err) +
                      ", the last device received " +
                      shown(r.ports.empty() ? "" : r.ports.back().received, 40) +
                      "; run it by hand: " + r.command;
    ref.plan = plan_injections(r.log, ref.calls, s.keep);
    return ref;
}

struct planned_case {
    const scenario *where;
    const reference_run *ref;
    injection fault;
    std::string full_name;
};

// The cases run ahead of the tests that judge them, a few at a time.
class case_pool
{
  public:
    void start(std::vector<planned_case> *cases, int jobs)
    {
        cases_ = cases;
        records_.resize(cases->size());
        for (int j = 0; j < jobs; ++j)
            workers_.emplace_back([this] { work(); });
    }
    ~case_pool()
    {
        {
            std::lock_guard guard(lock_);
            next_ = cases_ ? cases_->size() : 0;
        }
        for (std::thread &worker : workers_)
            worker.join();
    }
    void want(size_t index)
    {
        std::lock_guard guard(lock_);
        wanted_.push_back(index);
        ready_.notify_all();
    }
    void wanted_all_known()
    {
        std::lock_guard guard(lock_);
        all_known_ = true;
        ready_.notify_all();
    }
    const case_record &record(size_t index)
    {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return records_[index].has_value(); });
        return *records_[index];
    }

  private:
    void work()
    {
        for (;;) {
            size_t index;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [&] { return next_ < wanted_.size() || all_known_; });
                if (next_ >= wanted_.size())
                    return;
                index = wanted_[next_++];
            }
            const planned_case &c = (*cases_)[index];
            case_record record = run_case(*c.where, c.fault);
            std::lock_guard guard(lock_);
            records_[index] = std::move(record);
            ready_.notify_all();
        }
    }

    std::vector<planned_case> *cases_ = nullptr;
    std::vector<std::optional<case_record>> records_;
    std::vector<size_t> wanted_;
    size_t next_ = 0;
    bool all_known_ = false;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<std::thread> workers_;
};

case_pool pool;

class injected_case : public ::testing::Test
{
  public:
    explicit injected_case(const planned_case *c, size_t index) : case_(c), index_(index) {}
    void TestBody() override
    {
        const case_record &record = pool.record(index_);
        std::vector<std::string> failures = judge(*case_->where, *case_->ref, case_->fault, record);
        std::string text;
        for (const std::string &failure : failures)
            text += "  " + failure + "\n";
        EXPECT_TRUE(failures.empty())
            << "fault: " << case_->fault.name << ", call " << case_->fault.when << " of "
            << case_->fault.syscall << ", in " << phase_name(case_->fault.place.phase)
            << (case_->fault.place.pass >= 0
                    ? " (pass " + std::to_string(case_->fault.place.pass) + ")"
                    : "")
            << "\n  in the fault-free run: "
            << case_->ref->record.log.calls[case_->fault.reference_index].line << "\n"
            << text << "status " << record.result.status << ", signal " << record.result.signal
            << ", " << record.result.seconds << " s\n"
            << "standard error: " << shown(record.result.err) << "\n"
            << "again by hand: " << record.command << "\n"
            << "or: " << rerun_prefix << " --gtest_filter=" << case_->full_name;
    }

  private:
    const planned_case *case_;
    size_t index_;
};

// gtest's filter, read the way gtest reads it: positive patterns before a
// '-', negative ones after, each a glob with * and ?.
bool glob_matches(const char *pattern, const char *text)
{
    if (*pattern == '\0')
        return *text == '\0';
    if (*pattern == '*')
        return glob_matches(pattern + 1, text) ||
               (*text != '\0' && glob_matches(pattern, text + 1));
    return *text != '\0' && (*pattern == '?' || *pattern == *text) &&
           glob_matches(pattern + 1, text + 1);
}

bool filter_selects(const std::string &filter, const std::string &name)
{
    auto any_of = [&](const std::string &patterns) {
        std::istringstream parts(patterns);
        for (std::string part; std::getline(parts, part, ':');)
            if (glob_matches(part.c_str(), name.c_str()))
                return true;
        return false;
    };
    size_t minus = filter.find('-');
    std::string positive = filter.substr(0, minus);
    std::string negative = minus == std::string::npos ? "" : filter.substr(minus + 1);
    return (positive.empty() || any_of(positive)) && !any_of(negative);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int jobs = 4;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--jobs" && i + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--program" && i + 1 < argc)
            program_under_test = argv[++i];
        else {
            std::fprintf(stderr, "zuvo_inject_tests: unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }

    std::string missing = namespaces_missing();
    if (std::string(ZUVO_STRACE).empty())
        missing = "no strace (Debian package strace)";
    static std::vector<reference_run> references;
    static std::vector<planned_case> cases;
    if (missing.empty()) {
        references.reserve(scenarios().size());
        for (const scenario &s : scenarios())
            references.push_back(make_reference(s));
        for (size_t k = 0; k < scenarios().size(); ++k)
            for (const injection &fault : references[k].plan)
                cases.push_back({&scenarios()[k], &references[k], fault,
                                 "inject_" + scenarios()[k].name + "." + fault.name});
    }

    if (!missing.empty()) {
        ::testing::RegisterTest("inject", "tier_can_run", nullptr, nullptr, __FILE__, __LINE__,
                                [missing]() -> ::testing::Test * {
                                    struct skipped : ::testing::Test {
                                        std::string why;
                                        void TestBody() override
                                        {
                                            SKIP_OR_FAIL_TIER("inject", why);
                                        }
                                    };
                                    auto *t = new skipped;
                                    t->why = missing;
                                    return t;
                                });
    }
    for (size_t k = 0; k < references.size(); ++k) {
        const reference_run *ref = &references[k];
        std::string suite = "inject_" + scenarios()[k].name;
        ::testing::RegisterTest(suite.c_str(), "fault_free_run_is_whole", nullptr, nullptr,
                                __FILE__, __LINE__, [ref]() -> ::testing::Test * {
                                    struct whole : ::testing::Test {
                                        const reference_run *ref = nullptr;
                                        void TestBody() override
                                        {
                                            EXPECT_EQ(ref->failure, "");
                                            EXPECT_FALSE(ref->plan.empty()) << "no call to fail";
                                        }
                                    };
                                    auto *t = new whole;
                                    t->ref = ref;
                                    return t;
                                });
    }
    rerun_prefix = argv[0];
    if (program_under_test != ZUVO_TEST_PROGRAM)
        rerun_prefix += " --program " + program_under_test;
    pool.start(&cases, jobs);
    const std::string filter = GTEST_FLAG_GET(filter);
    for (size_t index = 0; index < cases.size(); ++index) {
        const planned_case *c = &cases[index];
        std::string suite = "inject_" + c->where->name;
        ::testing::RegisterTest(
            suite.c_str(), c->fault.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [c, index]() -> ::testing::Test * { return new injected_case(c, index); });
        if (!GTEST_FLAG_GET(list_tests) && filter_selects(filter, c->full_name))
            pool.want(index);
    }
    pool.wanted_all_known();
    return RUN_ALL_TESTS();
}
