/*
 * Judges whether a run with one injected fault kept its promises. make_reference runs a scenario
 * without a fault, checks that run whole and draws the faults from it; judge then takes this
 * reference, one of its faults and the record of the faulted run. judge first gets an expectation,
 * chosen from the fault's call, error, phase and port, or one fixed answer when a standard stream
 * was closed. It then checks invariants that hold under whatever rule was chosen, and last the
 * outputs and status the expectation fixes. Everything passes through arguments, and broken
 * promises are collected as text. judge does not look at the reference's failure, so its caller
 * has to.
 */
#include "tests/inject/case_rules.h"

#include "device/protocol.h"
#include "sim/trace.h"
#include "tests/support/files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

// Cuts after most bytes and puts the dots outside the closing quote, so a cut text differs from
// one that ends in dots. Quotes and backslashes stay as they are: the result is for reading, not
// for turning back into bytes.
std::string shown(const std::string &bytes, size_t most)
{
    std::string text;
    // Unsigned, so that a byte such as 0xff compares as 255 and prints as \xff; as a signed char
    // it would be negative and print with more digits.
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

namespace
{
// ---- what a case must show ----

struct expectation {
    // Goes into the failure messages, so that a reader sees why the outcome was wanted.
    std::string rule; // the rule that fixes the outcome; empty: invariants only
    // Unset means the text is not compared; set to "" means the stream must be empty.
    std::optional<std::string> out, err;
    // The key is an index into candidate_paths. A port without an entry has its bytes held to the
    // protocol alone.
    std::map<size_t, std::string> received; // by port
    std::optional<int> status;
    bool untouched = false;              // no port opened, claimed or set up
    bool working_settings_after = false; // no record was read, so none is put back
    // The settings and exclusive exemptions hold for the port the fault struck and for no other;
    // the lock exemption covers the whole lock folder.
    bool settings_exempt = false, exclusive_exempt = false, lock_exempt = false;
    bool input_exempt = false;
    // Has an effect where the scenario placed a stale lock file; judge then wants it gone from the
    // folder.
    bool stale_lock_removed = false;
    // The give-back's flush may discard a request that the program did not
    // wait for, when the give-back follows at once.
    bool last_request_flushable = false;
};

// Starts at 1 because callers report candidate 0 themselves, and keeps the order of
// candidate_paths, since standard error is compared whole.
std::string other_candidates_refused()
{
    std::string err;
    for (size_t i = 1; i < candidate_paths.size(); ++i)
        err += printed::error_opening(candidate_paths[i]);
    return err;
}

// The report when pass k went unanswered: its reply, still on its way,
// is what the next pass reads, and so on to the end.
std::string report_one_pass_late(int port, int k)
{
    // With k = 3, pass 2 has reply 2, pass 3 is silent and repeats reply 2, pass 4 prints reply 3
    // and pass 5 reply 4.
    auto reply = [k](int pass) { return plain_sim::reply(pass < k ? pass : pass - 1); };
    auto silent = [k](int pass) { return pass == k; };
    return printed::opened(device_path) +
           printed::report(port, printed::passes_where(reply, silent));
}

// Goes by the call's name and not its key, so a wait on whatever descriptor counts.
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
    // Runs parallel to ref.calls: places[at] describes the log entry numbered ref.calls[at]. Both
    // indexes are needed below, and mixing them up would compare different calls.
    std::vector<call_place> places = phases_of(ref.record.log, ref.calls);
    for (size_t at = 0; at < ref.calls.size(); ++at) {
        const traced_call &call = ref.record.log.calls[ref.calls[at]];
        // The first call that matches in phase, port and key settles the answer: it is the faulted
        // one or an earlier one of the same kind.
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
    // Counts the port reads of the probe that come before the faulted call. The faulted read is
    // not counted itself, and neither are polls, so a poll between the first and the second read
    // gives 1. The loop stops at the first call not before the fault, which needs ref.calls in log
    // order.
    std::vector<call_place> places = phases_of(ref.record.log, ref.calls);
    int reads = 0;
    for (size_t at = 0; at < ref.calls.size() && ref.calls[at] < i.reference_index; ++at) {
        const traced_call &call = ref.record.log.calls[ref.calls[at]];
        if (places[at].phase == run_phase::probe && call.name == "read" && call.role == "port")
            ++reads;
    }
    return reads;
}

// The first branch that matches wins, so the narrow cases stand before the wide ones, and moving a
// branch can change the rule for a fault. A fault that matches none gets an empty expectation and
// is judged by the invariants alone.
expectation expect_plain(const reference_run &ref, const injection &i)
{
    const case_record &r = ref.record;
    expectation e;
    // Fixes both streams, the status and the bytes of every port to those of the fault-free run.
    // Branches that need an exemption set it after this.
    auto same_as_reference = [&](const std::string &rule) {
        e.rule = rule;
        e.out = r.result.out;
        e.err = r.result.err;
        e.status = r.result.status;
        for (size_t k = 0; k < r.ports.size(); ++k)
            e.received[k] = r.ports[k].received;
    };
    // The first candidate fails before anything is sent: no line on standard output, one error
    // line per candidate in order, then the closing line. The empty entry for port 0 demands that
    // the device received nothing, whereas no entry would leave it uncompared.
    auto refused = [&](const std::string &rule) {
        e.rule = rule;
        e.out = "";
        e.err =
            printed::error_opening(device_path) + other_candidates_refused() + printed::open_failed;
        e.status = 1;
        e.received[0] = "";
        e.untouched = true;
    };
    // The port was opened, so its line stands on standard output before the read error. When the
    // first read failed, the identification byte is still zero and is reported as such; when the
    // second failed, that byte was right and standard error has no line about it.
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
    // The key must name the port too, since reads and polls of other descriptors share these
    // system calls.
    const bool port_wait = (i.syscall == "read" || i.syscall == "ppoll" || i.syscall == "poll") &&
                           i.key.find("_port") != std::string::npos;
    const run_phase phase = i.place.phase;

    // kill fails with EPERM when the process exists but may not be signalled, so the lock's holder
    // lives; ESRCH means that no process has that id.
    if (i.key == "kill" && i.error == "EPERM") {
        refused("a lock file naming a live process refuses the port, and stays");
    } else if (i.key == "kill" && i.error == "ESRCH") {
        same_as_reference("a lock file of a process that is gone is stale: it is removed");
        e.stale_lock_removed = true;
    } else if (i.syscall == "renameat2" && i.error == "ENOENT") {
        // Has to come before the branch for the other renameat2 errors, which would expect the run
        // to go on without a lock file.
        same_as_reference("a stale lock gone since the look gets a second look, and is taken over");
        e.stale_lock_removed = true;
    } else if (i.syscall == "renameat2") {
        // Leaves stale_lock_removed unset, so judge accepts the stale file in the folder
        // afterwards.
        same_as_reference("a stale lock that cannot be taken over holds nothing: the run goes on "
                          "without a lock file, and the stale one stays");
    } else if (is_interrupted_wait(i)) {
        // Stands ahead of the probe and query branches: they would take the same read for a failed
        // one and expect a rejected port or late replies.
        same_as_reference("an interrupted wait is taken up again");
    } else if (stream_write) {
        // Neither stream's text is fixed here, because it depends on which line was lost. With a
        // signal the status and the bytes stay open as well, since the run may end at any line;
        // judge checks the signal itself.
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
        // Reached for the first candidate, since the branch above has taken a claim's failed open
        // on a later one.
        refused("a port that cannot be opened is reported and left alone");
    } else if (phase == run_phase::claim && i.key == "ioctl_port_TCGETS" &&
               first_of_kind_in_phase(ref, i)) {
        // A later TCGETS of the claim matches no branch and is left to the invariants, because the
        // look that decides whether the port is a terminal has already succeeded.
        refused("a port that is no terminal is reported and left alone");
    } else if (phase == run_phase::claim && i.key == "flock_port" && i.error == "EWOULDBLOCK") {
        // Other flock errors do not say that somebody holds the port, so they get no rule.
        refused("a port another program has locked is reported and left alone");
    } else if (phase == run_phase::claim && i.syscall == "ioctl" &&
               (i.key == "ioctl_port_TIOCGEXCL" || i.key == "ioctl_port_TIOCGPTN" ||
                i.key == "ioctl_port_TIOCEXCL")) {
        same_as_reference("a terminal that cannot tell or take exclusive mode is still used");
    } else if (phase == run_phase::claim && i.key == "ioctl_port_TIOCGSERIAL") {
        same_as_reference("a port without a low-latency mode to set is used as it is");
    } else if (phase == run_phase::set_up && i.syscall == "ioctl") {
        same_as_reference("a port that refuses its settings is still tried");
        // When the first read of the settings fails there is no former record to put back. The
        // report is still that of the reference, but judge then compares the port with the working
        // settings instead of its former ones.
        if (i.key == "ioctl_port_TCGETS" && first_of_kind_in_phase(ref, i)) {
            e.rule = "settings never read are never put back: the port keeps the working ones";
            e.working_settings_after = true;
        }
    } else if (phase == run_phase::probe && i.key == "write_port") {
        // The request is marked as not sent, so the device must have received nothing, and the
        // read that follows counts as the failed first read.
        rejected_at_probe("an identification request that did not go out meets silence", false,
                          true);
    } else if (phase == run_phase::probe && port_wait) {
        int read = probe_read(ref, i);
        rejected_at_probe(read == 0 ? "a failed read of the identification byte rejects the port"
                                    : "a failed read of the version text rejects the port",
                          true, read == 0);
        // If the first read failed, nothing shows that the device had taken the request before the
        // port was flushed. If the second failed, the identification byte had already arrived, so
        // the request must have been received.
        e.last_request_flushable = read == 0;
    } else if (phase == run_phase::queries && i.key == "write_port") {
        // One request is missing, so the device gets query_count - 1 of them. With pass 3 unsent,
        // the request of pass 4 is the device's next one and brings the reply meant for pass 3.
        e.rule = "an unanswered pass repeats the byte before it, and the device's count lags one";
        e.out = report_one_pass_late(ref.port, i.place.pass);
        e.err = r.result.err;
        e.status = 0;
        e.received[0] = requests::identification + requests::queries(query_count - 1);
    } else if (phase == run_phase::queries && port_wait) {
        // The printed text is the same as for a request that was not sent, but here every request
        // went out, so the full count is expected at the device.
        e.rule = "a read that fails while the reply waits leaves that reply for the next pass, "
                 "so later replies are printed one pass late";
        e.out = report_one_pass_late(ref.port, i.place.pass);
        e.err = r.result.err;
        e.status = 0;
        e.received[0] = r.ports[0].received;
        // From the failed pass on, each read finds the reply before it
        // waiting, so the last request is never waited for: the restore's
        // flush may discard it before the device read it, whichever pass
        // failed.
        e.last_request_flushable = true;
    } else if (phase == run_phase::restore) {
        // Each exemption excuses the one thing the failed step was to give back; the rest of the
        // restore is still demanded.
        same_as_reference("a failed step of the restore changes nothing of the report");
        e.input_exempt = i.key == "ioctl_port_TCFLSH";
        e.settings_exempt = i.key == "ioctl_port_TCSETS";
        e.exclusive_exempt = i.key == "ioctl_port_TIOCNXCL";
        // The restore checks the lock file is its own before it removes it.
        e.lock_exempt = i.key.find("_lock") != std::string::npos || i.key == "getpid";
    } else if (phase == run_phase::start && (i.syscall == "fcntl" || i.syscall == "rt_sigaction")) {
        same_as_reference("start-up's failures change nothing the device or the report shows");
    }
    // With no rule chosen, the optional fields are unset and judge skips their comparisons.
    return e;
}

expectation expect_closed_stream(const injection & /*fault*/)
{
    expectation e;
    e.rule = "with no stand-in for a closed stream no port is opened";
    e.status = 1;
    e.received[0] = "";
    e.untouched = true;
    return e;
}

// A last line without a newline counts too: "a1\nb\na2" with prefix "a" is looked at from 0, 3 and
// 5 and gives 2. Empty text gives 0.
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
        // After a final newline this equals the text's size and ends the loop, so no empty line is
        // counted behind it.
        at = end + 1;
    }
    return count;
}

} // namespace

// Goes on after a broken promise, so one run can yield several lines. An empty result means that
// every check held.
std::vector<std::string> judge(const scenario &s, const reference_run &ref, const injection &i,
                               const case_record &c)
{
    std::vector<std::string> failures;
    auto fail = [&](const std::string &promise, const std::string &how) {
        failures.push_back(promise + ": " + how);
    };
    // A record with a set-up error may be half filled, so the other checks would blame the program
    // for the harness's trouble.
    if (!c.setup_error.empty()) {
        fail("the harness ran the case", c.setup_error);
        return failures;
    }
    const program_result &run = c.result;
    expectation e = s.closed_stream >= 0 ? expect_closed_stream(i) : expect_plain(ref, i);

    // The fault landed on the call it was aimed at, and on no other.
    std::vector<const traced_call *> injected;
    // Counts from 1 the calls that share the fault's name, as i.when does. The count goes up on a
    // matching name alone, so with when = 3 the third such call is the aimed one.
    int nth = 0;
    const traced_call *aimed = nullptr;
    for (const traced_call &call : c.log.calls) {
        if (call.injected)
            injected.push_back(&call);
        if (call.name == i.syscall && ++nth == i.when)
            aimed = &call;
    }
    // The order matters: the later branches read aimed, which the first has shown not to be null.
    // A fault without an error, a signal alone, may also be logged with the result 0.
    if (aimed == nullptr || !aimed->injected)
        fail("the fault landed",
             "call " + std::to_string(i.when) + " of " + i.syscall +
                 (aimed != nullptr ? " ran unharmed: " + aimed->line : " never came"));
    else if (call_key(*aimed) != i.key)
        fail("the fault landed on the intended call",
             "it hit " + call_key(*aimed) + ", not " + i.key + ": " + aimed->line);
    else if (aimed->error != i.logged && !(i.error.empty() && aimed->result == "0"))
        fail("the fault landed as asked", aimed->line);
    // Counted apart from the aimed call, so that a second injection shows even when the first one
    // landed right.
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
    // The program runs beneath a shell, which turns death by signal n into status 128 + n: status
    // 141 gives 141 - 128 = 13, SIGPIPE. A signal that ended the shell itself is taken first.
    int ended_by = run.signal != 0 ? run.signal : (run.status > 128 ? run.status - 128 : 0);
    if (!run.timed_out && ended_by != signal_wanted)
        fail("no crash", "ended by signal " + std::to_string(ended_by) + " (" +
                             strsignal(ended_by) + "), " +
                             (signal_wanted != 0 ? "SIGPIPE" : "none") + " wanted");
    // An empty killed_by passes even where SIGPIPE was wanted, since the check above has already
    // demanded that signal.
    if (!c.log.killed_by.empty() && c.log.killed_by != (signal_wanted != 0 ? "SIGPIPE" : ""))
        fail("no crash", "strace saw it killed by " + c.log.killed_by);
    // The last word catches the other sanitizers as well, so an AddressSanitizer report gives two
    // failures.
    for (const char *report : {"ERROR: AddressSanitizer", "runtime error:", "Sanitizer"})
        if (run.err.find(report) != std::string::npos)
            fail("no sanitizer report", std::string("standard error holds \"") + report + "\"");
    // The shell text placed before the program exits with 97 when it fails, so the program was not
    // started.
    if (run.status == 97)
        fail("the harness ran the case", "the namespace's /dev/null could not be taken away");

    // The exit status agrees with the report.
    const std::string lost_prefix = printed::report_lost("");
    // Without its last character, the line for an empty error can be found inside a line that
    // names one.
    const std::string lost = lost_prefix.substr(0, lost_prefix.size() - 1);
    bool report_lost = run.err.find(lost) != std::string::npos;
    if (run.status == 0 && report_lost)
        fail("the exit status agrees with the report", "status 0 with " + shown(lost));
    // Holds for every fault, with or without a rule: status 0 promises exactly query_count reply
    // lines.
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
        // Errors outside the table are skipped, which also keeps the [] lookup from adding a zero
        // entry. The line must come at the very end, so anything printed after it fails.
        if (numbers.contains(i.error) &&
            !run.err.ends_with(printed::report_lost(std::strerror(numbers[i.error]))))
            fail("a lost line is told last on standard error",
                 "it ends " +
                     shown(run.err.substr(run.err.size() > 120 ? run.err.size() - 120 : 0)));
    }

    // The low-latency flag goes back only where it was set: a pty refuses
    // both the read and the write of its serial record, so after a write that
    // failed no second one (a give-back) may follow, and none without a read.
    int records_read = 0;
    int records_written = 0;
    for (const traced_call &call : c.log.calls) {
        if (call.name != "ioctl" || call.role != "port")
            continue;
        // A failed read gives no record to write back, so it earns no write; writes below count
        // even when they failed. One good read and two writes make 2 > 1, which fails.
        if (call.request == "TIOCGSERIAL" && !call.failed())
            ++records_read;
        if (call.request == "TIOCSSERIAL") {
            ++records_written;
            if (!call.failed())
                fail("a pty refuses the low-latency flag", call.line);
        }
    }
    if (records_written > records_read)
        fail("the low-latency flag is given back only where it was set",
             std::to_string(records_written) + " writes of the serial record after " +
                 std::to_string(records_read) + " reads");

    std::string by = e.rule.empty() ? "" : " (" + e.rule + ")";
    for (size_t k = 0; k < c.ports.size(); ++k) {
        const port_record &port = c.ports[k];
        const std::string path = candidate_paths[k];
        // The same index k serves c.ports, candidate_paths and e.received. The exemptions are tied
        // to this flag, so a fault on one port does not excuse another that was not given back.
        const bool failed_here = static_cast<int>(k) == i.place.port;

        // Nothing reaches the device but the identification request and queries.
        const std::string &got = port.received;
        // Empty is allowed, for a port that was not reached. Otherwise the search starts at index
        // 1, behind the one-byte identification request, and accepts nothing but query bytes, at
        // most query_count of them.
        bool protocol_only = got.empty() || (got.starts_with(requests::identification) &&
                                             got.find_first_not_of(static_cast<char>(query_request),
                                                                   1) == std::string::npos &&
                                             got.size() <= 1 + static_cast<size_t>(query_count));
        if (!protocol_only)
            fail("the device receives only the identification request, then queries",
                 path + " received " + shown(got));
        // Forgives exactly one missing byte at the end: where the identification and 5 queries are
        // due, 4 queries pass and 3 do not. The check for an empty expectation keeps size() - 1
        // from wrapping round.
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
            // Compared as text, because the reference has the working settings in the form in
            // which the device reported them.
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
    // The process id is padded to ten places, as in the lock file's content, so 1234 has six
    // spaces before it. It adds a hint to the message; the file is a failure either way.
    std::snprintf(own, sizeof own, "%10d", pid);
    for (const std::string &file : c.lock_files) {
        // Compares name and content together, so a file of the same name that holds another
        // process id counts as left behind by the program.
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
        // Stream 1 closed leaves standard error to carry the message; otherwise stream 2 was
        // closed and standard output carries it.
        const std::string &working_stream = s.closed_stream == 1 ? run.err : run.out;
        if (std::count(working_stream.begin(), working_stream.end(), '\n') != 1 ||
            !working_stream.ends_with("\n"))
            fail("one line says why on the stream that works", shown(working_stream));
    }
    return failures;
}

// Reports trouble through failure instead of throwing. After a set-up error it returns with no
// calls and an empty plan, since there is no usable log to draw faults from.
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
        // The test for a negative port keeps the descriptor of the first successful open; a later
        // candidate does not replace it.
        if (call.name == "openat" && call.role == "port" && !call.failed() && ref.port < 0)
            ref.port = number_in(call.result);
    }
    // The last device is the one used for the whole run, and the first change it saw is the
    // program's set-up.
    if (!r.ports.empty() && !r.ports.back().settings_seen.empty())
        ref.working = r.ports.back().settings_seen.front();
    // Every device before the last rejected after its identification
    // request, the last one used for a whole run, every port given back.
    std::string whole;
    bool wanted = r.result.status == 0 && ref.port >= 0 && !r.ports.empty();
    for (size_t k = 0; k < r.ports.size(); ++k) {
        const port_record &port = r.ports[k];
        // With two devices the first must have received the identification request alone and the
        // second that request and query_count queries, while standard output has both opened lines
        // before the run's text.
        bool used = k + 1 == r.ports.size();
        whole += printed::opened(candidate_paths[k]);
        wanted = wanted && port.settings_after &&
                 same_settings(*port.settings_after, port.former) &&
                 port.received == requests::identification +
                                      (used ? requests::queries(query_count) : std::string());
    }
    whole += plain_sim::whole_run();
    // With a closed stream no whole run can be demanded, so the checks above are dropped; the one
    // for an empty lock folder still follows.
    wanted = s.closed_stream >= 0 || (wanted && r.result.out == whole);
    // Whatever the lock folder held, the stale file included, is gone.
    if (!r.lock_files.empty())
        wanted = false;
    // An empty log fails as well, because no fault could be drawn from it.
    if (!wanted || r.log.calls.empty())
        ref.failure = "the fault-free run is no whole run, or left the lock folder " +
                      std::to_string(r.lock_files.size()) + " files: status " +
                      std::to_string(r.result.status) + ", standard output " +
                      shown(r.result.out, 120) + ", standard error " + shown(r.result.err) +
                      ", the last device received " +
                      shown(r.ports.empty() ? "" : r.ports.back().received, 40) +
                      "; run it by hand: " + r.command;
    // The plan is drawn even when failure is set, so a plan with entries is no sign that the
    // reference can serve.
    ref.plan = plan_injections(r.log, ref.calls, s.keep);
    return ref;
}
