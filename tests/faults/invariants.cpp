#include "tests/faults/invariants.h"

#include "tests/support/files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// A time-out may end a little early by the clock of the device side, which
// sees each request only after the program made it.
constexpr double early = 0.15;
// How much longer than a time-out one wait may last on a loaded machine, and
// how much more a sanitized program's start and end add.
constexpr double late = 1.0;
constexpr double sanitized_late = 2.0;

struct check_context {
    const fault_case &c;
    const expected_run &expected;
    const run_record &record;
    double limit;
    std::vector<std::string> &failures;

    void fail(const std::string &promise, const std::string &how) const
    {
        failures.push_back(promise + ": " + how);
    }
};

std::string quoted(const std::string &bytes, size_t most = 300)
{
    if (bytes.size() <= most)
        return "\"" + c_escaped(bytes) + "\"";
    return "\"" + c_escaped(bytes.substr(0, most)) + "\"... (" + std::to_string(bytes.size()) +
           " bytes)";
}

bool is_pty(candidate_kind kind)
{
    return kind == candidate_kind::silent_pty || kind == candidate_kind::simulated;
}

bool unplugged(const device_trace &trace, size_t port)
{
    return std::any_of(trace.events.begin(), trace.events.end(), [&](const trace_event &e) {
        return e.port == static_cast<int>(port) && e.kind == event_kind::unplugged;
    });
}

// Standard output as the program's lines. A reply line carries one raw byte,
// which may itself be a line feed, so it is cut by its length.
std::vector<std::string> output_lines(const std::string &out)
{
    static const std::string reply_line(printed::res_prefix);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end;
        if (out.compare(at, reply_line.size(), reply_line) == 0 &&
            at + reply_line.size() + 1 < out.size() && out[at + reply_line.size() + 1] == '\n')
            end = at + reply_line.size() + 2;
        else
            end = std::min(out.find('\n', at), out.size() - 1) + 1;
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

void check_ended_cleanly(const check_context &x)
{
    const program_result &result = x.record.result;
    static const char *const reports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                          "runtime error:", "Sanitizer"};
    if (result.timed_out)
        x.fail("ends by itself", "still running when the harness gave up, killed");
    else if (result.signal != 0)
        x.fail("no crash", std::string("ended by signal ") + std::to_string(result.signal) + " (" +
                               strsignal(result.signal) + ")");
    for (const char *report : reports)
        if (result.err.find(report) != std::string::npos) {
            x.fail("no sanitizer report", std::string("standard error holds \"") + report + "\"");
            break;
        }
}

void check_exit_status(const check_context &x)
{
    const program_result &result = x.record.result;
    if (result.timed_out || result.signal != 0)
        return;
    if (result.status != x.expected.status)
        x.fail("exit status", "is " + std::to_string(result.status) + ", should be " +
                                  std::to_string(x.expected.status) +
                                  (x.expected.accepted < 0 ? " (no candidate identified itself)"
                                                           : " (a device was found)"));
}

void check_standard_error(const check_context &x)
{
    const std::string &err = x.record.result.err;
    if (x.expected.accepted < 0 && !err.ends_with(printed::open_failed))
        x.fail("failure reported last",
               "standard error does not end in " + quoted(printed::open_failed));
    if (err != x.expected.err)
        x.fail("standard error", quoted(err) + ", should be " + quoted(x.expected.err));
}

void check_standard_output(const check_context &x)
{
    std::vector<std::string> got = output_lines(x.record.result.out);
    std::vector<std::string> want = output_lines(x.expected.out);

    auto opened = [](const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines)
            if (line.starts_with(printed::opened_prefix))
                text += line;
        return text;
    };
    if (opened(got) != opened(want))
        x.fail("terminals opened in order, none after the one used",
               quoted(opened(got)) + ", should be " + quoted(opened(want)));

    auto replies = [](const std::vector<std::string> &lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.starts_with(printed::res_prefix);
        });
    };
    long want_replies = x.expected.accepted < 0 ? 0 : query_count;
    if (replies(got) != want_replies)
        x.fail("one reply line per pass", std::to_string(replies(got)) + " \"res = \" lines, " +
                                              std::to_string(want_replies) + " wanted");

    size_t line = 0;
    while (line < got.size() && line < want.size() && got[line] == want[line])
        ++line;
    if (line < got.size() || line < want.size()) {
        std::string passes = "";
        if (x.expected.accepted >= 0) {
            size_t pass = static_cast<size_t>(std::count_if(
                want.begin(), want.begin() + static_cast<long>(std::min(line, want.size())),
                [](const std::string &l) { return l.starts_with(printed::res_prefix); }));
            passes = " (pass " + std::to_string(pass) + ")";
        }
        x.fail("standard output",
               "line " + std::to_string(line + 1) + passes + " is " +
                   (line < got.size() ? quoted(got[line]) : std::string("missing")) +
                   ", should be " +
                   (line < want.size() ? quoted(want[line]) : std::string("nothing")));
    }
}

void check_requests(const check_context &x)
{
    for (size_t index = 0; index < x.c.candidates.size(); ++index) {
        candidate_kind kind = x.c.candidates[index].kind;
        std::string path = candidate_paths[index];
        if (kind == candidate_kind::absent)
            continue;
        bool tried = x.expected.tried[index];
        if (x.record.after.opens[index] != (tried ? 1 : 0))
            x.fail(tried ? "each candidate opened once" : "nothing opened after the one used",
                   path + " opened " + std::to_string(x.record.after.opens[index]) + " times");
        if (!is_pty(kind))
            continue;
        std::string got;
        for (const trace_event &event : x.record.trace.events)
            if (event.port == static_cast<int>(index) && event.kind == event_kind::received)
                got += event.bytes;
        std::string want;
        if (tried)
            want = requests::identification;
        if (static_cast<int>(index) != x.expected.accepted) {
            if (got != want)
                x.fail("one identification request to each terminal tried, nothing else",
                       path + " received " + quoted(got) + ", should be " + quoted(want));
            continue;
        }
        std::string queries = got.substr(std::min<size_t>(1, got.size()));
        bool only_queries =
            got.starts_with(want) &&
            queries.find_first_not_of(static_cast<char>(query_request)) == std::string::npos;
        // The restore may discard the last requests before they leave, but
        // only those of passes that did not wait for the device.
        size_t least = query_count;
        const std::vector<pass_print> &passes = x.expected.replay.passes;
        while (least > 0 && !passes[least - 1].request_seen && !passes[least - 1].read_failed)
            --least;
        if (unplugged(x.record.trace, index))
            least = static_cast<size_t>(x.c.candidates[index].device.hang_up_at) + 1;
        if (!only_queries || queries.size() < least || queries.size() > query_count)
            x.fail("the identification request, then one query per pass",
                   path + " received " + quoted(got) + " (" + std::to_string(queries.size()) +
                       " queries, at least " + std::to_string(least) + " wanted)");
    }
}

void check_settings(const check_context &x)
{
    for (size_t index = 0; index < x.c.candidates.size(); ++index) {
        const std::optional<struct termios> &former = x.record.former[index];
        if (!former || unplugged(x.record.trace, index))
            continue;
        const std::optional<struct termios> &after = x.record.after.settings[index];
        std::string path = candidate_paths[index];
        if (!after)
            x.fail("former settings back", path + ": its settings cannot be read");
        else if (!same_settings(*after, *former))
            x.fail("former settings back",
                   path + " has " + termios_text(*after) + ", had " + termios_text(*former));
    }
}

void check_files(const check_context &x)
{
    for (size_t index = 0; index < x.c.candidates.size(); ++index) {
        const candidate &cand = x.c.candidates[index];
        if (cand.kind != candidate_kind::regular_file)
            continue;
        const std::string &now = x.record.after.file_content[index];
        if (now != cand.file_content || x.record.after.modified[index])
            x.fail("regular files left alone", std::string(candidate_paths[index]) + " holds " +
                                                   quoted(now) + ", held " +
                                                   quoted(cand.file_content));
    }
}

void check_waits(const check_context &x)
{
    const device_trace &trace = x.record.trace;
    wait_seen longest = longest_wait(trace);
    if (longest.seconds > x.limit && !x.record.result.timed_out)
        x.fail("no wait longer than the time-out", "waited " + seconds_text(longest.seconds) +
                                                       " from " +
                                                       seconds_text(longest.from - trace.started) +
                                                       " on, limit " + seconds_text(x.limit));

    // And a time-out is not cut short.
    auto next_action = [&](double after) {
        for (const trace_event &event : trace.events)
            if (event.kind == event_kind::received && event.at > after)
                return event.at;
        return trace.exited;
    };
    auto at_least_timeout = [&](double from, const std::string &what) {
        double waited = next_action(from) - from;
        if (waited < read_time_out - early)
            x.fail("time-outs last " + seconds_text(read_time_out),
                   what + " went on after " + seconds_text(waited));
    };
    for (size_t index = 0; index < x.c.candidates.size(); ++index) {
        const probe_reads &probe = x.expected.probes[index];
        std::string path = candidate_paths[index];
        if (probe.requested && !probe.answered)
            at_least_timeout(probe.requested_at, path + ": the unanswered identification");
        else if (probe.answered && probe.first == identify_answer &&
                 probe.version.size() < static_cast<size_t>(version_length))
            at_least_timeout(probe.answered_at, path + ": the version text cut short");
    }
    const std::vector<pass_print> &passes = x.expected.replay.passes;
    for (size_t pass = 0; pass < passes.size() && pass < x.expected.requests.size(); ++pass)
        if (passes[pass].timed_out && !x.record.result.timed_out)
            at_least_timeout(x.expected.requests[pass],
                             "pass " + std::to_string(pass) + ", unanswered,");
}

// While it talks to a port the program holds its standard three and that
// port, nothing more: every rejected candidate has been closed.
void check_descriptors(const check_context &x)
{
    for (const descriptor_view &view : x.record.trace.views) {
        std::string when = std::string(candidate_paths[view.port]) + " at its " +
                           (view.request == query_request ? "first query" : "identification");
        if (!view.is_program) {
            x.fail("the program runs as started",
                   when + ": the process is \"" + view.comm + "\", not the program under test");
            continue;
        }
        std::string held;
        bool right = view.held.size() == static_cast<size_t>(first_free_descriptor) + 1;
        for (size_t i = 0; i < view.held.size(); ++i) {
            const held_descriptor &d = view.held[i];
            held += " " + std::to_string(d.number) + "->" + d.target;
            bool is_port_slot = d.number == first_free_descriptor;
            right = right && d.number == static_cast<int>(i) && d.is_port == is_port_slot;
        }
        if (!right)
            x.fail("no leaked descriptor", when + " the program holds" + held);
    }
    for (size_t index = 0; index < x.c.candidates.size(); ++index) {
        const probe_reads &probe = x.expected.probes[index];
        bool viewed = std::any_of(
            x.record.trace.views.begin(), x.record.trace.views.end(),
            [&](const descriptor_view &v) { return v.port == static_cast<int>(index); });
        if (probe.requested && !viewed)
            x.fail("no leaked descriptor", std::string("no look at the program's descriptors "
                                                       "when ") +
                                               candidate_paths[index] + " was asked");
    }
}

void check_determined(const check_context &x)
{
    if (!x.expected.undetermined.empty())
        x.fail("a case the harness can judge",
               x.expected.undetermined + " (the harness fell behind; not the program's doing)");
}

} // namespace

// A wait is the time between something the program did (a request reaching
// a port, or its end) and the last thing before it that could have ended a
// read: its own previous request, or a byte or hang-up on the port it talks to.
wait_seen longest_wait(const device_trace &trace)
{
    wait_seen longest;
    double last = -1;
    int current = -1;
    auto see = [&](double at) {
        if (last >= 0 && at - last > longest.seconds)
            longest = {at - last, last};
        last = at;
    };
    for (const trace_event &event : trace.events) {
        if (event.kind == event_kind::received) {
            see(event.at);
            current = event.port;
        } else if (event.port == current) {
            see(event.at);
        }
    }
    if (last >= 0)
        see(trace.exited);
    return longest;
}

double wait_limit(bool sanitized)
{
    return read_time_out + late + (sanitized ? sanitized_late : 0.0);
}

std::vector<std::string> check_run(const fault_case &c, const expected_run &expected,
                                   const run_record &record, double limit)
{
    std::vector<std::string> failures;
    check_context x{c, expected, record, limit, failures};
    check_determined(x);
    check_ended_cleanly(x);
    check_exit_status(x);
    check_standard_error(x);
    check_standard_output(x);
    check_requests(x);
    check_settings(x);
    check_files(x);
    check_waits(x);
    check_descriptors(x);
    return failures;
}
